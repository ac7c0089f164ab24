;; Functions for the single-pass code generator's harder paths, run on
;; both tiers by compiler/baseline/baseline_test.cc: more live values than
;; registers, arguments on the stack, several results through calls,
;; indirect calls, import stubs and the host entry, many locals, local
;; references deep in the operand stack, blocks with parameters.
(module
  (type $many (func (param i32 i64 f32 f64 i32 i64 f32 f64 i32 i64 f32 f64 i32 i64 f32 f64 i32 i64 f32 f64) (result i64 f64 i32)))
  (import "env" "host_many" (func $host_many (type $many)))
  (import "peer" "many" (func $peer_many (type $many)))
  (memory (export "memory") 1)
  (table 2 funcref)
  (elem (i32.const 0) $many $host_many)

  ;; The i64 result weighs the integers by position, the f64 the floats;
  ;; the i32 is the xor of the i32 parameters and the i64 ones, wrapped.
  (func $many (export "many") (type $many)
    i64.const 0
    local.get 0 i64.extend_i32_s i64.const 1 i64.mul i64.add
    local.get 1 i64.const 2 i64.mul i64.add
    local.get 4 i64.extend_i32_s i64.const 5 i64.mul i64.add
    local.get 5 i64.const 6 i64.mul i64.add
    local.get 8 i64.extend_i32_s i64.const 9 i64.mul i64.add
    local.get 9 i64.const 10 i64.mul i64.add
    local.get 12 i64.extend_i32_s i64.const 13 i64.mul i64.add
    local.get 13 i64.const 14 i64.mul i64.add
    local.get 16 i64.extend_i32_s i64.const 17 i64.mul i64.add
    local.get 17 i64.const 18 i64.mul i64.add
    f64.const 0
    local.get 2 f64.promote_f32 f64.const 3 f64.mul f64.add
    local.get 3 f64.const 4 f64.mul f64.add
    local.get 6 f64.promote_f32 f64.const 7 f64.mul f64.add
    local.get 7 f64.const 8 f64.mul f64.add
    local.get 10 f64.promote_f32 f64.const 11 f64.mul f64.add
    local.get 11 f64.const 12 f64.mul f64.add
    local.get 14 f64.promote_f32 f64.const 15 f64.mul f64.add
    local.get 15 f64.const 16 f64.mul f64.add
    local.get 18 f64.promote_f32 f64.const 19 f64.mul f64.add
    local.get 19 f64.const 20 f64.mul f64.add
    i32.const 0
    local.get 0 i32.xor
    local.get 1 i32.wrap_i64 i32.xor
    local.get 4 i32.xor
    local.get 5 i32.wrap_i64 i32.xor
    local.get 8 i32.xor
    local.get 9 i32.wrap_i64 i32.xor
    local.get 12 i32.xor
    local.get 13 i32.wrap_i64 i32.xor
    local.get 16 i32.xor
    local.get 17 i32.wrap_i64 i32.xor
  )

  (func (export "call_many") (param $x i32) (result i64 f64 i32)
    local.get $x i32.const 3 i32.mul i32.const 0 i32.add
    local.get $x i64.extend_i32_s i64.const 2048 i64.mul i64.const -1 i64.add
    local.get $x f32.convert_i32_s f32.const 2.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -3.25 f64.add
    local.get $x i32.const 7 i32.mul i32.const 4 i32.add
    local.get $x i64.extend_i32_s i64.const 32768 i64.mul i64.const -5 i64.add
    local.get $x f32.convert_i32_s f32.const 6.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -7.25 f64.add
    local.get $x i32.const 11 i32.mul i32.const 8 i32.add
    local.get $x i64.extend_i32_s i64.const 524288 i64.mul i64.const -9 i64.add
    local.get $x f32.convert_i32_s f32.const 10.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -11.25 f64.add
    local.get $x i32.const 15 i32.mul i32.const 12 i32.add
    local.get $x i64.extend_i32_s i64.const 8388608 i64.mul i64.const -13 i64.add
    local.get $x f32.convert_i32_s f32.const 14.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -15.25 f64.add
    local.get $x i32.const 19 i32.mul i32.const 16 i32.add
    local.get $x i64.extend_i32_s i64.const 134217728 i64.mul i64.const -17 i64.add
    local.get $x f32.convert_i32_s f32.const 18.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -19.25 f64.add
    call $many)
  (func (export "call_host_many") (param $x i32) (result i64 f64 i32)
    local.get $x i32.const 3 i32.mul i32.const 0 i32.add
    local.get $x i64.extend_i32_s i64.const 2048 i64.mul i64.const -1 i64.add
    local.get $x f32.convert_i32_s f32.const 2.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -3.25 f64.add
    local.get $x i32.const 7 i32.mul i32.const 4 i32.add
    local.get $x i64.extend_i32_s i64.const 32768 i64.mul i64.const -5 i64.add
    local.get $x f32.convert_i32_s f32.const 6.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -7.25 f64.add
    local.get $x i32.const 11 i32.mul i32.const 8 i32.add
    local.get $x i64.extend_i32_s i64.const 524288 i64.mul i64.const -9 i64.add
    local.get $x f32.convert_i32_s f32.const 10.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -11.25 f64.add
    local.get $x i32.const 15 i32.mul i32.const 12 i32.add
    local.get $x i64.extend_i32_s i64.const 8388608 i64.mul i64.const -13 i64.add
    local.get $x f32.convert_i32_s f32.const 14.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -15.25 f64.add
    local.get $x i32.const 19 i32.mul i32.const 16 i32.add
    local.get $x i64.extend_i32_s i64.const 134217728 i64.mul i64.const -17 i64.add
    local.get $x f32.convert_i32_s f32.const 18.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -19.25 f64.add
    call $host_many)
  (func (export "call_peer_many") (param $x i32) (result i64 f64 i32)
    local.get $x i32.const 3 i32.mul i32.const 0 i32.add
    local.get $x i64.extend_i32_s i64.const 2048 i64.mul i64.const -1 i64.add
    local.get $x f32.convert_i32_s f32.const 2.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -3.25 f64.add
    local.get $x i32.const 7 i32.mul i32.const 4 i32.add
    local.get $x i64.extend_i32_s i64.const 32768 i64.mul i64.const -5 i64.add
    local.get $x f32.convert_i32_s f32.const 6.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -7.25 f64.add
    local.get $x i32.const 11 i32.mul i32.const 8 i32.add
    local.get $x i64.extend_i32_s i64.const 524288 i64.mul i64.const -9 i64.add
    local.get $x f32.convert_i32_s f32.const 10.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -11.25 f64.add
    local.get $x i32.const 15 i32.mul i32.const 12 i32.add
    local.get $x i64.extend_i32_s i64.const 8388608 i64.mul i64.const -13 i64.add
    local.get $x f32.convert_i32_s f32.const 14.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -15.25 f64.add
    local.get $x i32.const 19 i32.mul i32.const 16 i32.add
    local.get $x i64.extend_i32_s i64.const 134217728 i64.mul i64.const -17 i64.add
    local.get $x f32.convert_i32_s f32.const 18.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -19.25 f64.add
    call $peer_many)
  (func (export "call_many_indirect") (param $x i32) (param $slot i32) (result i64 f64 i32)
    local.get $x i32.const 3 i32.mul i32.const 0 i32.add
    local.get $x i64.extend_i32_s i64.const 2048 i64.mul i64.const -1 i64.add
    local.get $x f32.convert_i32_s f32.const 2.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -3.25 f64.add
    local.get $x i32.const 7 i32.mul i32.const 4 i32.add
    local.get $x i64.extend_i32_s i64.const 32768 i64.mul i64.const -5 i64.add
    local.get $x f32.convert_i32_s f32.const 6.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -7.25 f64.add
    local.get $x i32.const 11 i32.mul i32.const 8 i32.add
    local.get $x i64.extend_i32_s i64.const 524288 i64.mul i64.const -9 i64.add
    local.get $x f32.convert_i32_s f32.const 10.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -11.25 f64.add
    local.get $x i32.const 15 i32.mul i32.const 12 i32.add
    local.get $x i64.extend_i32_s i64.const 8388608 i64.mul i64.const -13 i64.add
    local.get $x f32.convert_i32_s f32.const 14.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -15.25 f64.add
    local.get $x i32.const 19 i32.mul i32.const 16 i32.add
    local.get $x i64.extend_i32_s i64.const 134217728 i64.mul i64.const -17 i64.add
    local.get $x f32.convert_i32_s f32.const 18.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -19.25 f64.add
    local.get $slot
    call_indirect (type $many))
  ;; Values live across a call: all of them leave the registers.
  (func (export "live_across_call") (param $x i32) (result i64)
    local.get $x i64.extend_i32_u i64.const 1 i64.add
    local.get $x i64.extend_i32_u i64.const 1001 i64.add
    local.get $x i64.extend_i32_u i64.const 2001 i64.add
    local.get $x i64.extend_i32_u i64.const 3001 i64.add
    local.get $x i64.extend_i32_u i64.const 4001 i64.add
    local.get $x i64.extend_i32_u i64.const 5001 i64.add
    local.get $x i64.extend_i32_u i64.const 6001 i64.add
    local.get $x i64.extend_i32_u i64.const 7001 i64.add
    local.get $x i32.const 3 i32.mul i32.const 0 i32.add
    local.get $x i64.extend_i32_s i64.const 2048 i64.mul i64.const -1 i64.add
    local.get $x f32.convert_i32_s f32.const 2.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -3.25 f64.add
    local.get $x i32.const 7 i32.mul i32.const 4 i32.add
    local.get $x i64.extend_i32_s i64.const 32768 i64.mul i64.const -5 i64.add
    local.get $x f32.convert_i32_s f32.const 6.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -7.25 f64.add
    local.get $x i32.const 11 i32.mul i32.const 8 i32.add
    local.get $x i64.extend_i32_s i64.const 524288 i64.mul i64.const -9 i64.add
    local.get $x f32.convert_i32_s f32.const 10.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -11.25 f64.add
    local.get $x i32.const 15 i32.mul i32.const 12 i32.add
    local.get $x i64.extend_i32_s i64.const 8388608 i64.mul i64.const -13 i64.add
    local.get $x f32.convert_i32_s f32.const 14.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -15.25 f64.add
    local.get $x i32.const 19 i32.mul i32.const 16 i32.add
    local.get $x i64.extend_i32_s i64.const 134217728 i64.mul i64.const -17 i64.add
    local.get $x f32.convert_i32_s f32.const 18.5 f32.mul
    local.get $x f64.convert_i32_s f64.const -19.25 f64.add
    call $many
    drop i64.trunc_f64_s i64.add
    i64.add
    i64.xor
    i64.sub
    i64.mul
    i64.add
    i64.xor
    i64.sub
    i64.mul
  )
  ;; Arguments computed into registers that are other arguments' places.
  (func $mix (param i32 i32 i32 i32 i32) (result i32)
    local.get 0 local.get 1 i32.const 2 i32.mul i32.sub local.get 2 i32.const 3 i32.mul i32.add
    local.get 3 i32.const 4 i32.mul i32.sub local.get 4 i32.const 5 i32.mul i32.add)
  (func $float_mix (param f64 f64 f64) (result f64)
    local.get 0 local.get 1 f64.const 2 f64.mul f64.sub local.get 2 f64.const 4 f64.mul f64.add)
  (func (export "shuffle_call") (param $a i32) (param $b i32) (result i32)
    i32.const 5 local.get $a i32.const 3 i32.mul i32.sub
    local.get $b i32.const 2 i32.add
    local.get $a local.get $b i32.mul
    local.get $b i32.const 3 i32.sub
    local.get $a i32.const 4 i32.xor
    call $mix)
  (func $sub2 (param i32 i32) (result i32) local.get 0 local.get 1 i32.const 2 i32.mul i32.sub)
  (func (export "swap_call") (param $a i32) (param $b i32) (result i32)
    local.get $a i32.const 11 i32.add
    local.get $b i32.const 13 i32.add
    local.get $a i32.const 1 i32.sub
    local.get $b i32.const 2 i32.sub
    call $sub2
    i32.add i32.add)
  (func (export "shuffle_float_call") (param $x f64) (result f64)
    f64.const 5 local.get $x f64.const 3 f64.mul f64.sub
    local.get $x f64.const 7 f64.add
    local.get $x local.get $x f64.mul
    call $float_mix)

  ;; A leaf whose locals take argument registers, some of them other
  ;; parameters' (r8 and r9 swap), and a stack parameter in a register.
  (func $leaf (export "leaf_params") (param $p0 i32) (param $p1 i32) (param $p2 i32) (param $p3 i32)
        (param $p4 i32) (param $p5 i32) (param $p6 i32) (param $p7 i32) (result i32)
    (local $i i32) (local $acc i32)
    loop
      local.get $acc i32.const 31 i32.mul
      local.get $p7 i32.const 1 i32.rotl i32.add
      local.get $p7 i32.const 2 i32.rotl i32.xor
      local.get $p7 i32.const 3 i32.rotl i32.add
      local.get $p7 i32.const 4 i32.rotl i32.xor
      local.get $p7 i32.const 5 i32.rotl i32.add
      local.get $p7 i32.const 6 i32.rotl i32.xor
      local.get $p6 i32.const 1 i32.rotl i32.add
      local.get $p6 i32.const 2 i32.rotl i32.xor
      local.get $p6 i32.const 3 i32.rotl i32.add
      local.get $p6 i32.const 4 i32.rotl i32.xor
      local.get $p6 i32.const 5 i32.rotl i32.add
      local.get $p3 i32.const 1 i32.rotl i32.add
      local.get $p3 i32.const 2 i32.rotl i32.xor
      local.get $p3 i32.const 3 i32.rotl i32.add
      local.get $p3 i32.const 4 i32.rotl i32.xor
      local.get $p4 i32.const 1 i32.rotl i32.add
      local.get $p4 i32.const 2 i32.rotl i32.xor
      local.get $p5 i32.const 1 i32.rotl i32.add
      local.get $p2 i32.const 1 i32.rotl i32.add
      local.get $p1 i32.const 1 i32.rotl i32.add
      local.set $acc
      local.get $i i32.const 1 i32.add local.tee $i
      local.get $p0 i32.lt_u
      br_if 0
    end
    local.get $acc)
  (func (export "call_leaf") (param $x i32) (result i32)
    i32.const 50
    local.get $x i32.const 4 i32.mul
    local.get $x i32.const 7 i32.mul
    local.get $x i32.const 10 i32.mul
    local.get $x i32.const 13 i32.mul
    local.get $x i32.const 16 i32.mul
    local.get $x i32.const 19 i32.mul
    local.get $x i32.const 22 i32.mul
    call $leaf)

  ;; Twenty values live at once, integer and float: more than registers.
  (func (export "pressure") (param $a i32) (param $b i32) (result i32)
    local.get $a i32.const 1 i32.mul local.get $b i32.add
    local.get $a i32.const 2 i32.mul local.get $b i32.add
    local.get $a i32.const 3 i32.mul local.get $b i32.add
    local.get $a i32.const 4 i32.mul local.get $b i32.add
    local.get $a i32.const 5 i32.mul local.get $b i32.add
    local.get $a i32.const 6 i32.mul local.get $b i32.add
    local.get $a i32.const 7 i32.mul local.get $b i32.add
    local.get $a i32.const 8 i32.mul local.get $b i32.add
    local.get $a i32.const 9 i32.mul local.get $b i32.add
    local.get $a i32.const 10 i32.mul local.get $b i32.add
    local.get $a i32.const 11 i32.mul local.get $b i32.add
    local.get $a i32.const 12 i32.mul local.get $b i32.add
    local.get $a i32.const 13 i32.mul local.get $b i32.add
    local.get $a i32.const 14 i32.mul local.get $b i32.add
    local.get $a i32.const 15 i32.mul local.get $b i32.add
    local.get $a i32.const 16 i32.mul local.get $b i32.add
    local.get $a i32.const 17 i32.mul local.get $b i32.add
    local.get $a i32.const 18 i32.mul local.get $b i32.add
    local.get $a i32.const 19 i32.mul local.get $b i32.add
    local.get $a i32.const 20 i32.mul local.get $b i32.add
    i32.xor
    i32.add
    i32.sub
    i32.mul
    i32.or
    i32.xor
    i32.add
    i32.sub
    i32.mul
    i32.or
    i32.xor
    i32.add
    i32.sub
    i32.mul
    i32.or
    i32.xor
    i32.add
    i32.sub
    i32.mul
  )
  (func $float_pressure (export "float_pressure") (param $a f64) (param $b f64) (result f64)
    local.get $a f64.const 1 f64.mul local.get $b f64.sub
    local.get $a f64.const 2 f64.mul local.get $b f64.sub
    local.get $a f64.const 3 f64.mul local.get $b f64.sub
    local.get $a f64.const 4 f64.mul local.get $b f64.sub
    local.get $a f64.const 5 f64.mul local.get $b f64.sub
    local.get $a f64.const 6 f64.mul local.get $b f64.sub
    local.get $a f64.const 7 f64.mul local.get $b f64.sub
    local.get $a f64.const 8 f64.mul local.get $b f64.sub
    local.get $a f64.const 9 f64.mul local.get $b f64.sub
    local.get $a f64.const 10 f64.mul local.get $b f64.sub
    local.get $a f64.const 11 f64.mul local.get $b f64.sub
    local.get $a f64.const 12 f64.mul local.get $b f64.sub
    local.get $a f64.const 13 f64.mul local.get $b f64.sub
    local.get $a f64.const 14 f64.mul local.get $b f64.sub
    local.get $a f64.const 15 f64.mul local.get $b f64.sub
    local.get $a f64.const 16 f64.mul local.get $b f64.sub
    local.get $a f64.const 17 f64.mul local.get $b f64.sub
    local.get $a f64.const 18 f64.mul local.get $b f64.sub
    local.get $a f64.const 19 f64.mul local.get $b f64.sub
    local.get $a f64.const 20 f64.mul local.get $b f64.sub
    f64.add
    f64.sub
    f64.mul
    f64.min
    f64.max
    f64.add
    f64.sub
    f64.mul
    f64.min
    f64.max
    f64.add
    f64.sub
    f64.mul
    f64.min
    f64.max
    f64.add
    f64.sub
    f64.mul
    f64.min
  )
  ;; Float locals in registers live across calls that use every register.
  (func (export "float_loop_calls") (param $n i32) (param $x f64) (result f64)
    (local $acc f64) (local $t f64)
    loop
      local.get $acc local.get $x f64.add local.set $acc
      local.get $x local.get $acc call $float_pressure local.get $acc f64.mul local.set $t
      local.get $t local.get $acc f64.sub local.get $x f64.div local.set $acc
      local.get $n i32.const 1 i32.sub local.tee $n
      br_if 0
    end
    local.get $acc local.get $t f64.add)

  ;; Forty locals: the declared ones start at zero on every call, whatever
  ;; an earlier call left in the frame.
  (func (export "many_locals") (param $x i32) (result i64)
    (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
    local.get $x
    if
      local.get $x i64.extend_i32_u i64.const 1 i64.mul local.set 1
      local.get $x i64.extend_i32_u i64.const 4 i64.mul local.set 4
      local.get $x i64.extend_i32_u i64.const 7 i64.mul local.set 7
      local.get $x i64.extend_i32_u i64.const 10 i64.mul local.set 10
      local.get $x i64.extend_i32_u i64.const 13 i64.mul local.set 13
      local.get $x i64.extend_i32_u i64.const 16 i64.mul local.set 16
      local.get $x i64.extend_i32_u i64.const 19 i64.mul local.set 19
      local.get $x i64.extend_i32_u i64.const 22 i64.mul local.set 22
      local.get $x i64.extend_i32_u i64.const 25 i64.mul local.set 25
      local.get $x i64.extend_i32_u i64.const 28 i64.mul local.set 28
      local.get $x i64.extend_i32_u i64.const 31 i64.mul local.set 31
      local.get $x i64.extend_i32_u i64.const 34 i64.mul local.set 34
      local.get $x i64.extend_i32_u i64.const 37 i64.mul local.set 37
      local.get $x i64.extend_i32_u i64.const 40 i64.mul local.set 40
    end
    i64.const 0
    local.get 1 i64.const 1 i64.mul i64.add
    local.get 2 i64.const 2 i64.mul i64.add
    local.get 3 i64.const 3 i64.mul i64.add
    local.get 4 i64.const 4 i64.mul i64.add
    local.get 5 i64.const 5 i64.mul i64.add
    local.get 6 i64.const 6 i64.mul i64.add
    local.get 7 i64.const 7 i64.mul i64.add
    local.get 8 i64.const 8 i64.mul i64.add
    local.get 9 i64.const 9 i64.mul i64.add
    local.get 10 i64.const 10 i64.mul i64.add
    local.get 11 i64.const 11 i64.mul i64.add
    local.get 12 i64.const 12 i64.mul i64.add
    local.get 13 i64.const 13 i64.mul i64.add
    local.get 14 i64.const 14 i64.mul i64.add
    local.get 15 i64.const 15 i64.mul i64.add
    local.get 16 i64.const 16 i64.mul i64.add
    local.get 17 i64.const 17 i64.mul i64.add
    local.get 18 i64.const 18 i64.mul i64.add
    local.get 19 i64.const 19 i64.mul i64.add
    local.get 20 i64.const 20 i64.mul i64.add
    local.get 21 i64.const 21 i64.mul i64.add
    local.get 22 i64.const 22 i64.mul i64.add
    local.get 23 i64.const 23 i64.mul i64.add
    local.get 24 i64.const 24 i64.mul i64.add
    local.get 25 i64.const 25 i64.mul i64.add
    local.get 26 i64.const 26 i64.mul i64.add
    local.get 27 i64.const 27 i64.mul i64.add
    local.get 28 i64.const 28 i64.mul i64.add
    local.get 29 i64.const 29 i64.mul i64.add
    local.get 30 i64.const 30 i64.mul i64.add
    local.get 31 i64.const 31 i64.mul i64.add
    local.get 32 i64.const 32 i64.mul i64.add
    local.get 33 i64.const 33 i64.mul i64.add
    local.get 34 i64.const 34 i64.mul i64.add
    local.get 35 i64.const 35 i64.mul i64.add
    local.get 36 i64.const 36 i64.mul i64.add
    local.get 37 i64.const 37 i64.mul i64.add
    local.get 38 i64.const 38 i64.mul i64.add
    local.get 39 i64.const 39 i64.mul i64.add
    local.get 40 i64.const 40 i64.mul i64.add
  )

  ;; References to a local below many other values keep the value the
  ;; local had when they were read.
  (func (export "deep_local_refs") (param $x i32) (result i32)
    local.get $x
    i32.const 1
    i32.const 8
    i32.const 15
    i32.const 22
    i32.const 29
    i32.const 36
    i32.const 43
    i32.const 50
    i32.const 57
    i32.const 64
    i32.const 71
    i32.const 78
    i32.const 85
    i32.const 92
    i32.const 99
    i32.const 106
    i32.const 113
    i32.const 120
    i32.const 127
    i32.const 134
    local.get $x
    local.get $x i32.const 3 i32.mul local.tee $x
    local.get $x i32.const 5 i32.add local.set $x
    local.get $x
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
    i32.sub
    i32.add
    i32.xor
  )

  ;; Blocks, loops and ifs with parameters and several results.
  (func (export "block_params") (param $a i32) (param $b i32) (result i32 i64)
    local.get $a local.get $b
    local.get $a
    if (param i32 i32) (result i32 i32)
      i32.add i32.const 7
    else
      i32.sub i32.const 9
    end
    block (param i32 i32) (result i32 i64)
      i32.mul
      local.get $b i64.extend_i32_s
      local.get $b i32.const 3 i32.and
      br_table 0 1 0 1
    end)
  (func (export "loop_params") (param $n i32) (result i64 i32)
    i64.const 1 local.get $n
    loop (param i64 i32) (result i64 i32)
      local.set $n
      local.get $n i64.extend_i32_u i64.const 3 i64.mul i64.add
      local.get $n i32.const 1 i32.sub
      local.get $n
      br_if 0
    end)

  ;; Division and shifts with operands in every kind of place.
  (func (export "arith") (param $a i32) (param $b i32) (param $c i64) (result i64)
    local.get $a i32.const -1 i32.div_s
    local.get $a i32.const -1 i32.rem_s i32.add
    local.get $a local.get $b i32.rem_u i32.add
    local.get $b local.get $a i32.shl i32.add
    local.get $a local.get $b i32.rotr local.get $b i32.shr_u i32.add
    i64.extend_i32_s
    local.get $c i64.const 7 i64.div_s i64.add
    local.get $c local.get $b i64.extend_i32_s i64.div_u i64.add
    local.get $c local.get $c i64.rotl i64.add
    local.get $c i64.clz local.get $c i64.ctz i64.add local.get $c i64.popcnt i64.add i64.add
  )

  ;; Loads read in place by the instruction after them, with the address in
  ;; an operand register, in a local's register (also the local the result
  ;; goes to) and constant; the last one out of bounds when $q is negative.
  ;; The loop, run once, has the optimising tier compile it.
  (func (export "folded_loads") (param $p i32) (param $q i32) (result i64)
    (local $acc i32) (local $wide i64) (local $f f64)
    (loop $once
    (i32.store (local.get $p) (i32.add (i32.mul (local.get $q) (i32.const 3)) (i32.const 1)))
    (i64.store offset=8 (local.get $p) (i64.shl (i64.extend_i32_s (local.get $q)) (i64.const 33)))
    (f64.store offset=16 (local.get $p) (f64.convert_i32_s (local.get $q)))
    (local.set $acc (local.get $p))
    (local.set $acc (i32.sub (local.get $q) (i32.load (local.get $acc))))
    (local.set $acc (i32.xor (local.get $acc) (i32.load (local.get $p))))
    (local.set $acc (i32.mul (local.get $acc) (i32.load (i32.add (local.get $p) (i32.const 0)))))
    (local.set $acc (i32.add (local.get $acc) (i32.lt_s (local.get $q) (i32.load (local.get $p)))))
    (local.set $acc (i32.add (local.get $acc) (i32.and (i32.const 0xFF0) (i32.load (local.get $p)))))
    (local.set $wide (i64.add (i64.extend_i32_u (local.get $acc)) (i64.load offset=8 (local.get $p))))
    (local.set $wide (i64.or (local.get $wide) (i64.load (i32.const 8))))
    (local.set $f (f64.mul (f64.convert_i32_s (local.get $acc)) (f64.load offset=16 (local.get $p))))
    (local.set $f (f64.div (local.get $f) (f64.load offset=16 (local.get $p))))
    (local.set $acc (i32.add (local.get $acc) (f64.gt (local.get $f) (f64.load offset=16 (local.get $p)))))
    (if (i32.lt_s (local.get $q) (i32.const 0))
      (then (local.set $acc (i32.add (local.get $acc) (i32.load offset=65536 (local.get $p)))))))
    (i64.add (i64.add (local.get $wide) (i64.extend_i32_s (local.get $acc))) (i64.trunc_f64_s (local.get $f)))
  )
)
