// ScratchExternalities: an Externalities that holds extensions and no
// storage. The runtime-version call hands one, empty, to its reader; tests use
// one as the current externalities; the execution worker's validation-only
// externalities are one with their own refusal text. Every storage operation
// panics with "{operation}" followed by the refusal (by default ": scratch
// externalities hold no storage"), except those with a default in the
// interface, which keep it.
#pragma once

#include <string>
#include <string_view>

#include "primitives/externalities/externalities.h"

namespace kp_externalities {

class ScratchExternalities : public Externalities {
 public:
  static constexpr std::string_view kDefaultRefusal = ": scratch externalities hold no storage";

  ScratchExternalities() = default;
  explicit ScratchExternalities(ExtensionSet extensions, std::string refusal = std::string(kDefaultRefusal))
      : extensions_(std::move(extensions)), refusal_(std::move(refusal)) {}

  std::optional<AnyExtension> find_extension(ExtensionTypeId id) override;
  kex::Result<void, ExternalitiesError> add_extension(ExtensionTypeId id,
                                                      std::unique_ptr<Extension> extension) override;
  kex::Result<void, ExternalitiesError> remove_extension(ExtensionTypeId id) override;

  void set_offchain_storage() override;
  std::optional<Bytes> storage(std::span<const std::uint8_t> key) override;
  std::optional<Bytes> storage_hash(std::span<const std::uint8_t> key) override;
  std::optional<Bytes> child_storage_hash(const ChildTrieRef& child,
                                          std::span<const std::uint8_t> key) override;
  std::optional<Bytes> child_storage(const ChildTrieRef& child, std::span<const std::uint8_t> key) override;
  std::optional<Bytes> next_storage_key(std::span<const std::uint8_t> key) override;
  std::optional<Bytes> next_child_storage_key(const ChildTrieRef& child,
                                              std::span<const std::uint8_t> key) override;
  RemovalSummary kill_child_storage(const ChildTrieRef& child) override;
  RemovalSummary clear_prefix(std::span<const std::uint8_t> prefix) override;
  RemovalSummary clear_child_prefix(const ChildTrieRef& child, std::span<const std::uint8_t> prefix) override;
  void place_storage(Bytes key, std::optional<Bytes> value) override;
  void place_child_storage(const ChildTrieRef& child, Bytes key, std::optional<Bytes> value) override;
  Bytes storage_root(StateVersion version) override;
  Bytes child_storage_root(const ChildTrieRef& child, StateVersion version) override;
  void storage_append(Bytes key, Bytes encoded_item) override;
  void storage_start_transaction() override;
  kex::Result<void, NoOpenTransaction> storage_rollback_transaction() override;
  kex::Result<void, NoOpenTransaction> storage_commit_transaction() override;
  void wipe() override;
  void commit() override;
  ReadWriteCounters read_write_count() override;
  void reset_read_write_count() override;
  std::vector<TrackedKey> get_whitelist() override;
  void set_whitelist(std::vector<TrackedKey> keys) override;
  std::vector<KeyAccessCounters> get_read_and_written_keys() override;

 private:
  [[noreturn]] void refuse(std::string_view operation) const;

  ExtensionSet extensions_;
  std::string refusal_ = std::string(kDefaultRefusal);
};

}  // namespace kp_externalities
