;; A sample validation code. validate_block ignores its parameters and
;; returns, packed as (length << 32) | pointer, a TARNO-encoded
;; ValidationResult that lives in its data segment:
;;   head_data "demo" (compact length 4 = 0x10), no new validation code,
;;   no upward or horizontal messages, 7 processed downward messages,
;;   hrmp watermark 42.
(module
  (memory (export "memory") 2)
  (global (export "__heap_base") i32 (i32.const 65536))
  (data (i32.const 1024) "\10demo\00\00\00\07\00\00\00\2a\00\00\00")
  (func (export "validate_block") (param $params i32) (param $len i32) (result i64)
    (i64.or
      (i64.shl (i64.const 16) (i64.const 32))
      (i64.const 1024))))
