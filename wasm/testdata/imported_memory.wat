(module
  (import "env" "memory" (memory 17 65536))
  (import "env" "ext_log" (func $log (param i32)))
  (func (export "validate_block") (param i32 i32) (result i64)
    i32.const 0
    call $log
    i64.const 0))
