;; Recursion from the start function, which runs at instantiation.
(module
  (global $result (mut i32) (i32.const 0))
  (func $rec (param $n i32) (result i32)
    local.get $n
    i32.eqz
    if (result i32)
      i32.const 0
    else
      local.get $n
      i32.const 1
      i32.sub
      call $rec
      i32.const 1
      i32.add
    end)
  (func $start
    i32.const 10
    call $rec
    global.set $result)
  (start $start))
