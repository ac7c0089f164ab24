;; Imports a global from "env".
(module
  (import "env" "g" (global i32))
  (memory (export "memory") 1))
