(module (import "host" "value" (func (result i32))))
