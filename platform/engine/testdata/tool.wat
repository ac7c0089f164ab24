;; For the command-line tool's tests.
(module
  (import "host" "note" (func $note (param i32 f64)))
  (func (export "pair") (param i64 f32) (result i64) (call $note (i32.const -3) (f64.const 1.5)) (local.get 0))
  (func (export "neg") (param f32) (result f32) (f32.neg (local.get 0)))
  (func (export "boom") (result i32) (i32.div_u (i32.const 1) (i32.const 0)))
  (func (export "nothing"))
)
