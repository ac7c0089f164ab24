#include "primitives/externalities/scratch_externalities.h"

#include <string>
#include <string_view>

#include "support/panic.h"

namespace kp_externalities {
namespace {

[[noreturn]] void no_storage(std::string_view operation) {
  kex::panic(std::string(operation) + ": scratch externalities hold no storage");
}

}  // namespace

std::optional<AnyExtension> ScratchExternalities::find_extension(ExtensionTypeId id) { return extensions_.find(id); }

kex::Result<void, ExternalitiesError> ScratchExternalities::add_extension(ExtensionTypeId id,
                                                                          std::unique_ptr<Extension> extension) {
  return extensions_.add(id, std::move(extension));
}

kex::Result<void, ExternalitiesError> ScratchExternalities::remove_extension(ExtensionTypeId id) {
  return extensions_.remove(id);
}

void ScratchExternalities::set_offchain_storage() { no_storage("set_offchain_storage"); }
std::optional<Bytes> ScratchExternalities::storage(std::span<const std::uint8_t>) { no_storage("storage"); }
std::optional<Bytes> ScratchExternalities::storage_hash(std::span<const std::uint8_t>) {
  no_storage("storage_hash");
}
std::optional<Bytes> ScratchExternalities::child_storage_hash(const ChildTrieRef&, std::span<const std::uint8_t>) {
  no_storage("child_storage_hash");
}
std::optional<Bytes> ScratchExternalities::child_storage(const ChildTrieRef&, std::span<const std::uint8_t>) {
  no_storage("child_storage");
}
std::optional<Bytes> ScratchExternalities::next_storage_key(std::span<const std::uint8_t>) {
  no_storage("next_storage_key");
}
std::optional<Bytes> ScratchExternalities::next_child_storage_key(const ChildTrieRef&,
                                                                  std::span<const std::uint8_t>) {
  no_storage("next_child_storage_key");
}
RemovalSummary ScratchExternalities::kill_child_storage(const ChildTrieRef&) { no_storage("kill_child_storage"); }
RemovalSummary ScratchExternalities::clear_prefix(std::span<const std::uint8_t>) { no_storage("clear_prefix"); }
RemovalSummary ScratchExternalities::clear_child_prefix(const ChildTrieRef&, std::span<const std::uint8_t>) {
  no_storage("clear_child_prefix");
}
void ScratchExternalities::place_storage(Bytes, std::optional<Bytes>) { no_storage("place_storage"); }
void ScratchExternalities::place_child_storage(const ChildTrieRef&, Bytes, std::optional<Bytes>) {
  no_storage("place_child_storage");
}
Bytes ScratchExternalities::storage_root(StateVersion) { no_storage("storage_root"); }
Bytes ScratchExternalities::child_storage_root(const ChildTrieRef&, StateVersion) {
  no_storage("child_storage_root");
}
void ScratchExternalities::storage_append(Bytes, Bytes) { no_storage("storage_append"); }
void ScratchExternalities::storage_start_transaction() { no_storage("storage_start_transaction"); }
kex::Result<void, NoOpenTransaction> ScratchExternalities::storage_rollback_transaction() {
  no_storage("storage_rollback_transaction");
}
kex::Result<void, NoOpenTransaction> ScratchExternalities::storage_commit_transaction() {
  no_storage("storage_commit_transaction");
}
void ScratchExternalities::wipe() { no_storage("wipe"); }
void ScratchExternalities::commit() { no_storage("commit"); }
ReadWriteCounters ScratchExternalities::read_write_count() { no_storage("read_write_count"); }
void ScratchExternalities::reset_read_write_count() { no_storage("reset_read_write_count"); }
std::vector<TrackedKey> ScratchExternalities::get_whitelist() { no_storage("get_whitelist"); }
void ScratchExternalities::set_whitelist(std::vector<TrackedKey>) { no_storage("set_whitelist"); }
std::vector<KeyAccessCounters> ScratchExternalities::get_read_and_written_keys() {
  no_storage("get_read_and_written_keys");
}

}  // namespace kp_externalities
