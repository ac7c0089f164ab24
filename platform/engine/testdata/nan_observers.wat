;; NaN bits where they can be seen: every function returns the bits of a
;; value that went through the place its name says. Inputs are signalling
;; NaNs with a payload, so a result shows whether it was canonicalised,
;; quieted, or passed through.
(module
  (memory 1)
  (global $g (mut f64) (f64.const 0))
  (func $bits (param f64) (result i64) (i64.reinterpret_f64 (local.get 0)))

  ;; A Raw value that only meets arithmetic and comparisons on the way.
  (func (export "through_locals_and_loop") (param $x f64) (param $n i32) (result i64)
    (local $acc f64)
    (local.set $acc (f64.mul (local.get $x) (f64.const 1)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (f64.sub (local.get $acc) (f64.const 0)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (i64.reinterpret_f64 (local.get $acc)))

  ;; The loop's accumulator starts from the parameter (Opaque) and takes
  ;; Raw values inside: no iteration returns the parameter's own bits.
  (func (export "loop_from_param") (param $x f64) (param $n i32) (result f64)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $x (f64.add (local.get $x) (f64.const 1)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $x))

  ;; A local that takes a loaded value on one path and a Raw one on the
  ;; other holds bits that must pass unchanged: only the Raw one is canonical.
  (func (export "local_loaded_or_computed") (param $x f64) (param $pick i32) (result i64)
    (local $t f64)
    (f64.store (i32.const 0) (local.get $x))
    (if (local.get $pick)
      (then (local.set $t (f64.load (i32.const 0))))
      (else (local.set $t (f64.add (local.get $x) (f64.const 1)))))
    (i64.reinterpret_f64 (local.get $t)))

  ;; A Raw value copied from local to local, then stored; and a copy of the
  ;; parameter into a local that held a Raw value before.
  (func (export "copied_local_stored") (param $x f64) (param $param_last i32) (result i64)
    (local $a f64) (local $b f64)
    (local.set $a (f64.mul (local.get $x) (f64.const 1)))
    (local.set $b (local.get $a))
    (if (local.get $param_last) (then (local.set $b (local.get $x))))
    (f64.store (i32.const 16) (local.get $b))
    (i64.load (i32.const 16)))

  ;; A select between a loaded value (Opaque) and a Raw one, stored.
  (func (export "mixed_select_stored") (param $x f64) (param $pick i32) (result i64)
    (f64.store (i32.const 0) (local.get $x))
    (f64.store (i32.const 8)
      (select (f64.load (i32.const 0)) (f64.add (local.get $x) (f64.const 1)) (local.get $pick)))
    (i64.load (i32.const 8)))

  ;; A block result merging a parameter and a Raw value, then negated.
  (func (export "mixed_block_negated") (param $x f64) (param $pick i32) (result i64)
    (i64.reinterpret_f64
      (f64.neg
        (block (result f64)
          (br_if 0 (local.get $x) (local.get $pick))
          (drop)
          (f64.div (local.get $x) (f64.const 2))))))

  (func (export "abs_of_raw") (param $x f32) (result i32)
    (i32.reinterpret_f32 (f32.abs (f32.sqrt (local.get $x)))))
  (func (export "copysign_from_raw") (param $x f32) (result i32)
    (i32.reinterpret_f32
      (f32.copysign (f32.const 1) (f32.neg (f32.neg (f32.min (local.get $x) (f32.const 0)))))))
  (func (export "neg_of_param") (param $x f64) (result i64)
    (i64.reinterpret_f64 (f64.neg (local.get $x))))
  (func (export "call_argument") (param $x f64) (result i64)
    (call $bits (f64.mul (local.get $x) (f64.const 1))))
  (func (export "global_set") (param $x f64) (result i64)
    (global.set $g (f64.add (local.get $x) (f64.const 0)))
    (i64.reinterpret_f64 (global.get $g)))
  (func (export "promoted") (param $x f32) (result f64)
    (f64.promote_f32 (local.get $x)))
  (func (export "constant_passes") (result i32)
    (i32.reinterpret_f32 (f32.const nan:0x200001)))
  (func $two (export "two_results") (param $x f64) (result f64 f64)
    (f64.sub (local.get $x) (f64.const 0)) (local.get $x))
  (func (export "two_results_called") (param $x f64) (result i64)
    local.get $x
    call $two
    drop
    call $bits)
  (func (export "comparison_only") (param $x f64) (result i32)
    (f64.ne (f64.add (local.get $x) (f64.const 1)) (f64.add (local.get $x) (f64.const 1)))))
