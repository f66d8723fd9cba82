// The bytecode interpreter.
#pragma once
#include "py/objfun.h"

enum zv_vm_return_kind_t {
    ZV_VM_RETURN_NORMAL,     // result in *code_state->sp
    ZV_VM_RETURN_YIELD,      // yielded value in *code_state->sp
    ZV_VM_RETURN_EXCEPTION,  // exception in code_state->state[0]
};

// Runs the frame from code_state->ip until it returns, yields or raises. inject_exc
// (generators) is raised at the resumption point; pass null otherwise. The frame's
// module globals are in force while it runs and the caller's are restored after.
zv_vm_return_kind_t zv_execute_bytecode(zv_code_state_t *code_state, zv_obj_t inject_exc);

// Source line of the instruction before ip in the frame's function (for tracebacks).
size_t zv_code_state_line(const zv_code_state_t *code_state, const byte *ip);

// Drops what the interpreter remembers of class members (the method epoch starts over).
void zv_vm_forget_method_sites();
