;; Imports a host function under a type other than its own.
(module
  (import "env" "ext_hashing_blake2_256_version_1" (func (param i32) (result i32)))
  (memory (export "memory") 1))
