;; A valid host import, then one from a module other than "env".
(module
  (import "env" "ext_hashing_twox_64_version_1" (func (param i64) (result i32)))
  (import "other" "f" (func))
  (memory (export "memory") 1))
