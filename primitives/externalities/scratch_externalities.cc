/*
 * Answers extension calls from an owned ExtensionSet and turns the storage, transaction, commit
 * and access-counter calls defined here into panics. The three extension methods return the set's
 * result unchanged. The others pass their own name to refuse, which appends the refusal text
 * chosen at construction and does not come back, so they change no state first.
 */
#include "primitives/externalities/scratch_externalities.h"

#include <string>
#include <string_view>

#include "support/panic.h"

namespace kp_externalities {
// Being [[noreturn]], this lets the callers below that have a result type end without a return
// statement; if it ever returned, they would run off their end. With the default text,
// refuse("storage") panics with "storage: scratch externalities hold no storage".
void ScratchExternalities::refuse(std::string_view operation) const {
  kex::panic(std::string(operation) + refusal_);
}

// Looks up by the stored identity only. The object found may report a different one, which the
// typed lookup has to check.
std::optional<AnyExtension> ScratchExternalities::find_extension(ExtensionTypeId id) {
  return extensions_.find(id);
}

// Takes the extension by value, so after a refusal it is destroyed and the caller cannot try again
// with it.
kex::Result<void, ExternalitiesError> ScratchExternalities::add_extension(
    ExtensionTypeId id, std::unique_ptr<Extension> extension) {
  return extensions_.add(id, std::move(extension));
}

kex::Result<void, ExternalitiesError> ScratchExternalities::remove_extension(ExtensionTypeId id) {
  return extensions_.remove(id);
}

// Keep each literal equal to its method's name, since the panic text is what tells a reader which
// operation was called.
void ScratchExternalities::set_offchain_storage() { refuse("set_offchain_storage"); }
std::optional<Bytes> ScratchExternalities::storage(std::span<const std::uint8_t>) { refuse("storage"); }
std::optional<Bytes> ScratchExternalities::storage_hash(std::span<const std::uint8_t>) {
  refuse("storage_hash");
}
std::optional<Bytes> ScratchExternalities::child_storage_hash(const ChildTrieRef&,
                                                              std::span<const std::uint8_t>) {
  refuse("child_storage_hash");
}
std::optional<Bytes> ScratchExternalities::child_storage(const ChildTrieRef&, std::span<const std::uint8_t>) {
  refuse("child_storage");
}
std::optional<Bytes> ScratchExternalities::next_storage_key(std::span<const std::uint8_t>) {
  refuse("next_storage_key");
}
std::optional<Bytes> ScratchExternalities::next_child_storage_key(const ChildTrieRef&,
                                                                  std::span<const std::uint8_t>) {
  refuse("next_child_storage_key");
}
RemovalSummary ScratchExternalities::kill_child_storage(const ChildTrieRef&) { refuse("kill_child_storage"); }
RemovalSummary ScratchExternalities::clear_prefix(std::span<const std::uint8_t>) { refuse("clear_prefix"); }
RemovalSummary ScratchExternalities::clear_child_prefix(const ChildTrieRef&, std::span<const std::uint8_t>) {
  refuse("clear_child_prefix");
}
void ScratchExternalities::place_storage(Bytes, std::optional<Bytes>) { refuse("place_storage"); }
// Inherited defaults can end here too: remove_child_storage panics under the name
// place_child_storage.
void ScratchExternalities::place_child_storage(const ChildTrieRef&, Bytes, std::optional<Bytes>) {
  refuse("place_child_storage");
}
Bytes ScratchExternalities::storage_root(StateVersion) { refuse("storage_root"); }
Bytes ScratchExternalities::child_storage_root(const ChildTrieRef&, StateVersion) {
  refuse("child_storage_root");
}
void ScratchExternalities::storage_append(Bytes, Bytes) { refuse("storage_append"); }
void ScratchExternalities::storage_start_transaction() { refuse("storage_start_transaction"); }
// This panics even though the signature has an error for a missing transaction, so handling
// NoOpenTransaction does not get a caller past it.
kex::Result<void, NoOpenTransaction> ScratchExternalities::storage_rollback_transaction() {
  refuse("storage_rollback_transaction");
}
kex::Result<void, NoOpenTransaction> ScratchExternalities::storage_commit_transaction() {
  refuse("storage_commit_transaction");
}
void ScratchExternalities::wipe() { refuse("wipe"); }
void ScratchExternalities::commit() { refuse("commit"); }
ReadWriteCounters ScratchExternalities::read_write_count() { refuse("read_write_count"); }
void ScratchExternalities::reset_read_write_count() { refuse("reset_read_write_count"); }
std::vector<TrackedKey> ScratchExternalities::get_whitelist() { refuse("get_whitelist"); }
void ScratchExternalities::set_whitelist(std::vector<TrackedKey>) { refuse("set_whitelist"); }
std::vector<KeyAccessCounters> ScratchExternalities::get_read_and_written_keys() {
  refuse("get_read_and_written_keys");
}

}  // namespace kp_externalities
