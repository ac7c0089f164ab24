;; Validation code without a memory: the executor refuses to ready it.
(module
  (func (export "validate_block") (param i32 i32) (result i64)
    i64.const 0))
