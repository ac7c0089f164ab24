// Externalities: the interface through which host functions reach the state
// of the execution in progress. The execution worker makes one object current
// on its thread for each call of the validation code (ambientslot); host
// functions use only its extension operations (slots 0 to 2). The storage
// operations exist so that every implementation has the same shape; no host
// function of this system calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "primitives/externalities/extension.h"
#include "primitives/externalities/externalities_error.h"
#include "support/result.h"

namespace kp_externalities {

using Bytes = std::vector<std::uint8_t>;

// The trie state version byte: 0 values inline, 1 long values by hash.
using StateVersion = std::uint8_t;

// The descriptor of a child trie.
struct ChildTrieRef {
  Bytes storage_key;
};

// What a prefix or child-trie removal did: where to continue, if it stopped
// early, and three counts.
struct RemovalSummary {
  std::optional<Bytes> cursor;
  std::uint32_t backend_deletions = 0;
  std::uint32_t unique_deletions = 0;
  std::uint32_t loops = 0;
};

struct ReadWriteCounters {
  std::uint32_t reads = 0;
  std::uint32_t repeat_reads = 0;
  std::uint32_t writes = 0;
  std::uint32_t repeat_writes = 0;
};

struct TrackedKey {
  Bytes key;
  bool has_been_read = false;
  bool has_been_written = false;
};

struct KeyAccessCounters {
  Bytes key;
  std::uint32_t reads = 0;
  std::uint32_t writes = 0;
  bool whitelisted = false;
};

// A transaction was committed or rolled back with none open.
struct NoOpenTransaction {};

// 37 operations in a fixed order. Those with a body here have a default;
// every implementation supplies the others.
class Externalities {
 public:
  virtual ~Externalities() = default;

  // 0: the extension stored under `id`, as an any-view, or nothing.
  virtual std::optional<AnyExtension> find_extension(ExtensionTypeId id) = 0;
  // 1: ExtensionAlreadyRegistered when `id` is taken (the new one is destroyed).
  virtual kex::Result<void, ExternalitiesError> add_extension(ExtensionTypeId id,
                                                              std::unique_ptr<Extension> extension) = 0;
  // 2: ExtensionIsNotRegistered(id) when there is none.
  virtual kex::Result<void, ExternalitiesError> remove_extension(ExtensionTypeId id) = 0;

  virtual void set_offchain_storage() = 0;                                           // 3
  virtual std::optional<Bytes> storage(std::span<const std::uint8_t> key) = 0;       // 4
  virtual std::optional<Bytes> storage_hash(std::span<const std::uint8_t> key) = 0;  // 5
  virtual std::optional<Bytes> child_storage_hash(const ChildTrieRef& child,
                                                  std::span<const std::uint8_t> key) = 0;  // 6
  virtual std::optional<Bytes> child_storage(const ChildTrieRef& child,
                                             std::span<const std::uint8_t> key) = 0;  // 7
  virtual void write_storage(Bytes key, Bytes value) {                                // 8
    place_storage(std::move(key), std::move(value));
  }
  virtual void write_child_storage(const ChildTrieRef& child, Bytes key, Bytes value) {  // 9
    place_child_storage(child, std::move(key), std::move(value));
  }
  virtual void remove_storage(std::span<const std::uint8_t> key) {  // 10
    place_storage(Bytes(key.begin(), key.end()), std::nullopt);
  }
  virtual void remove_child_storage(const ChildTrieRef& child, std::span<const std::uint8_t> key) {  // 11
    place_child_storage(child, Bytes(key.begin(), key.end()), std::nullopt);
  }
  virtual bool has_storage(std::span<const std::uint8_t> key) { return storage(key).has_value(); }  // 12
  virtual bool has_child_storage(const ChildTrieRef& child, std::span<const std::uint8_t> key) {    // 13
    return child_storage(child, key).has_value();
  }
  virtual std::optional<Bytes> next_storage_key(std::span<const std::uint8_t> key) = 0;  // 14
  virtual std::optional<Bytes> next_child_storage_key(const ChildTrieRef& child,
                                                      std::span<const std::uint8_t> key) = 0;  // 15
  virtual RemovalSummary kill_child_storage(const ChildTrieRef& child) = 0;                    // 16
  virtual RemovalSummary clear_prefix(std::span<const std::uint8_t> prefix) = 0;               // 17
  virtual RemovalSummary clear_child_prefix(const ChildTrieRef& child,
                                            std::span<const std::uint8_t> prefix) = 0;  // 18
  virtual void place_storage(Bytes key, std::optional<Bytes> value) = 0;                // 19
  virtual void place_child_storage(const ChildTrieRef& child, Bytes key,
                                   std::optional<Bytes> value) = 0;                       // 20
  virtual Bytes storage_root(StateVersion version) = 0;                                   // 21
  virtual Bytes child_storage_root(const ChildTrieRef& child, StateVersion version) = 0;  // 22
  virtual void storage_append(Bytes key, Bytes encoded_item) = 0;                         // 23
  virtual void storage_start_transaction() = 0;                                           // 24
  virtual kex::Result<void, NoOpenTransaction> storage_rollback_transaction() = 0;        // 25
  virtual kex::Result<void, NoOpenTransaction> storage_commit_transaction() = 0;          // 26
  virtual void storage_index_transaction();                                               // 27
  virtual void storage_renew_transaction_index();                                         // 28
  virtual void wipe() = 0;                                                                // 29
  virtual void commit() = 0;                                                              // 30
  virtual ReadWriteCounters read_write_count() = 0;                                       // 31
  virtual void reset_read_write_count() = 0;                                              // 32
  virtual std::vector<TrackedKey> get_whitelist() = 0;                                    // 33
  virtual void set_whitelist(std::vector<TrackedKey> keys) = 0;                           // 34
  virtual std::optional<std::uint32_t> recorded_proof_size() { return std::nullopt; }     // 35
  virtual std::vector<KeyAccessCounters> get_read_and_written_keys() = 0;                 // 36
};

// The extension of type T on `externalities`, or null: find_extension with
// T's identity, then the object is used as a T only if it reports that same
// identity.
template <class T>
T* extension_of(Externalities& externalities) {
  std::optional<AnyExtension> found = externalities.find_extension(T::kTypeId);
  if (!found || found->type_id != T::kTypeId) return nullptr;
  return static_cast<T*>(found->object);
}

}  // namespace kp_externalities
