;; Imports from "env" a function that no host function provides.
(module
  (import "env" "ext_nothing_here" (func $missing))
  (memory (export "memory") 1)
  (global (export "__heap_base") i32 (i32.const 1024))
  (func (export "validate_block") (param i32 i32) (result i64)
    (call $missing)
    (i64.const 0)))
