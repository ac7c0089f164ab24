;; Uses a post-MVP instruction (i32.extend8_s): compiled with wat2wasm's
;; default features, and refused by the module reader.
(module
  (memory (export "memory") 1)
  (func (export "validate_block") (param i32 i32) (result i64)
    local.get 0
    i32.extend8_s
    drop
    i64.const 0))
