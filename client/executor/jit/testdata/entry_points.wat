;; No imports; one page of memory of its own. validate_block echoes its input;
;; the other exports exercise the checks around a call.
(module
  (memory (export "memory") 1)
  (table (export "__indirect_function_table") 1 funcref)
  (global (export "__heap_base") i32 (i32.const 1024))
  (func (export "validate_block") (param $ptr i32) (param $len i32) (result i64)
    (i64.or
      (i64.shl (i64.extend_i32_u (local.get $len)) (i64.const 32))
      (i64.extend_i32_u (local.get $ptr))))
  ;; Four bytes ending exactly at the end of the page.
  (func (export "exact_end") (param i32 i32) (result i64)
    (i64.const 0x0000_0004_0000_fffc))
  ;; Four bytes, one past the end.
  (func (export "past_end") (param i32 i32) (result i64)
    (i64.const 0x0000_0004_0000_fffd))
  (func (export "trap") (param i32 i32) (result i64)
    unreachable)
  (func (export "wrong_result") (param i32 i32) (result i32)
    (i32.const 0))
  (func (export "three_params") (param i32 i32 i32) (result i64)
    (i64.const 0)))
