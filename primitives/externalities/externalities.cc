/*
 * Default bodies for two transaction-index operations; each panics with its name, so an
 * implementation supporting them must override.
 */
#include "primitives/externalities/externalities.h"

#include "support/panic.h"

namespace kp_externalities {

void Externalities::storage_index_transaction() { kex::panic("not implemented: storage_index_transaction"); }

void Externalities::storage_renew_transaction_index() {
  kex::panic("not implemented: storage_renew_transaction_index");
}

}  // namespace kp_externalities
