;; The smallest validation code: a memory, and an entry point that returns
;; an empty result.
(module
  (memory (export "memory") 1)
  (func (export "validate_block") (param i32 i32) (result i64)
    i64.const 0))
