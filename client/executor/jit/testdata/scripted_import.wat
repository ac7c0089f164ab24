;; Calls one host import of the test's choosing and returns its result.
(module
  (import "env" "scripted" (func $scripted (param i64) (result i64)))
  (memory (export "memory") 1)
  (func (export "call") (param i64) (result i64)
    (call $scripted (local.get 0))))
