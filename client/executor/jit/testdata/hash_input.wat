;; Imports its memory, as validation code does. validate_block returns the
;; BLAKE2b-256 hash of its input; hash_whole_space asks the host to hash
;; 4 GiB - 1 bytes from address 0.
(module
  (import "env" "memory" (memory 1))
  (import "env" "ext_hashing_blake2_256_version_1" (func $blake2_256 (param i64) (result i32)))
  (global (export "__heap_base") i32 (i32.const 2048))
  (func $pack (param $ptr i32) (param $len i32) (result i64)
    (i64.or
      (i64.shl (i64.extend_i32_u (local.get $len)) (i64.const 32))
      (i64.extend_i32_u (local.get $ptr))))
  (func (export "validate_block") (param $ptr i32) (param $len i32) (result i64)
    (call $pack (call $blake2_256 (call $pack (local.get $ptr) (local.get $len))) (i32.const 32)))
  (func (export "hash_whole_space") (param i32 i32) (result i64)
    (call $pack (call $blake2_256 (call $pack (i32.const 0) (i32.const -1))) (i32.const 32))))
