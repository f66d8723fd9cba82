// Generators and coroutines: the object that holds a suspended activation, its resume
// protocol, and delegation (yield from, await) to any iterator.
#pragma once
#include <cstddef>

#include "py/objfun.h"
#include "py/vm.h"

// Functions made from generator or async raw code carry these types instead of
// `function`; calling one builds the generator object.
extern const zv_obj_type_t zv_type_gen_wrap;
extern const zv_obj_type_t zv_type_coro_wrap;
extern const zv_obj_type_t zv_type_gen_instance;
extern const zv_obj_type_t zv_type_coro_instance;

// One heap block: this header, then the activation (code state header, n_state slots,
// the exception stack).
struct zv_obj_gen_instance_t {
    zv_obj_base_t base;
    // None: nothing pending; else thrown in at the next resumption. Null while running.
    zv_obj_t pend_exc;
    zv_code_state_t code_state;
};
static_assert(sizeof(zv_obj_gen_instance_t) == 28, "8 + the code state header");

// The call slot of the wrapper types: binds the arguments (errors are raised here, not
// at the first resumption); no bytecode runs.
zv_obj_t gen_wrap_call(zv_obj_t fun, size_t n_args, size_t n_kw, const zv_obj_t *args);

// One resumption. *ret receives the yielded value, the return value or the exception.
zv_vm_return_kind_t zv_obj_gen_resume(zv_obj_t gen, zv_obj_t send_value, zv_obj_t throw_value, zv_obj_t *ret);

// Resumes and turns the outcome into a value or a raise. Exhaustion: StopIteration(value)
// when raise_stop_iteration, else the stop marker with the value in stop_iteration_arg.
zv_obj_t gen_resume_and_raise(zv_obj_t gen, zv_obj_t send_value, zv_obj_t throw_value, bool raise_stop_iteration);

// Resumes any delegate of yield from / await. Exactly one of send_value and throw_value
// is non-null.
zv_vm_return_kind_t zv_resume(zv_obj_t obj, zv_obj_t send_value, zv_obj_t throw_value, zv_obj_t *ret);
