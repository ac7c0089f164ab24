;; Recursion through direct calls: "run" calls $rec with 10, which recurses
;; down to 0 (eleven frames of $rec).
(module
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
  (func (export "run") (result i32)
    i32.const 10
    call $rec))
