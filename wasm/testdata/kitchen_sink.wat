;; One of nearly everything the reader accepts: every section kind but data
;; count, imports of each kind, nested control, br_table, call_indirect,
;; loads and stores, float constants with NaN payloads.
(module
  (type $binary (func (param i32 i32) (result i32)))
  (type $void (func))
  (import "env" "ext_print" (func $print (param i32)))
  (import "env" "base" (global $base i32))
  (import "env" "table" (table 1 funcref))
  (memory (export "memory") 2 16)
  (global $counter (mut i32) (i32.const 0))
  (global $wide i64 (i64.const -1))
  (global $pi f64 (f64.const 3.141592653589793))
  (export "add" (func $add))
  (export "counter" (global $counter))
  (start $init)
  (elem (i32.const 0) $add)
  (func $add (type $binary) (local $t i64) (local f32 f32)
    local.get 0
    local.get 1
    i32.add)
  (func $init (type $void)
    global.get $base
    global.set $counter)
  (func $control (param $x i32) (result i32) (local i32)
    block $outer (result i32)
      loop $again
        local.get $x
        i32.eqz
        br_if $again
        block $a
          block $b
            local.get $x
            br_table $a $b $a
          end
          unreachable
        end
      end
      local.get $x
      if (result i32)
        i32.const 1
      else
        i32.const 2
      end
      local.get $x
      local.get 1
      i32.const 0
      call_indirect (type $binary)
      drop
    end)
  (func $memory_ops (param i32)
    local.get 0
    local.get 0
    i64.load32_u offset=8 align=4
    i64.store offset=4294967295
    local.get 0
    f32.const nan:0x200001
    f32.store align=1
    local.get 0
    f64.const -nan:0x4000000000001
    f64.store
    memory.size
    memory.grow
    drop
    i32.const -2147483648
    i64.const -9223372036854775808
    i64.const 9223372036854775807
    i64.add
    drop
    call $print)
  (data (i32.const 16) "hello\00world"))
