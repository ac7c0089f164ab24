;; Uses the host's heap: validate_block allocates 16 bytes, frees them,
;; allocates 16 bytes again and returns both addresses (8 bytes, little
;; endian). malloc_too_large asks for one byte more than the largest block;
;; malloc_grows for a block that needs the memory to grow by 256 pages.
(module
  (import "env" "ext_allocator_malloc_version_1" (func $malloc (param i32) (result i32)))
  (import "env" "ext_allocator_free_version_1" (func $free (param i32)))
  (memory (export "memory") 1)
  (global (export "__heap_base") i32 (i32.const 1025))
  (func (export "validate_block") (param i32 i32) (result i64)
    (local $first i32) (local $second i32)
    (local.set $first (call $malloc (i32.const 16)))
    (call $free (local.get $first))
    (local.set $second (call $malloc (i32.const 16)))
    (i32.store (local.get $second) (local.get $first))
    (i32.store offset=4 (local.get $second) (local.get $second))
    (i64.or (i64.shl (i64.const 8) (i64.const 32)) (i64.extend_i32_u (local.get $second))))
  (func (export "malloc_too_large") (param i32 i32) (result i64)
    (drop (call $malloc (i32.const 33554433)))
    (i64.const 0))
  (func (export "malloc_grows") (param i32 i32) (result i64)
    (drop (call $malloc (i32.const 16777216)))
    (i64.const 0)))
