;; Recursion through call_indirect: every call goes through the table, whose
;; member the limiter points at a thunk.
(module
  (type $step (func (param i32) (result i32)))
  (table 1 funcref)
  (elem (i32.const 0) $rec)
  (func $rec (type $step) (param $n i32) (result i32)
    local.get $n
    i32.eqz
    if (result i32)
      i32.const 0
    else
      local.get $n
      i32.const 1
      i32.sub
      i32.const 0
      call_indirect (type $step)
      i32.const 1
      i32.add
    end)
  (func (export "run") (result i32)
    i32.const 10
    i32.const 0
    call_indirect (type $step)))
