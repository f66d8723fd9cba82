// Generators and coroutines.
//
// The generator object embeds the function's whole activation, so a resumption runs the
// interpreter straight on it: nothing is allocated per resumption, and a suspended
// generator costs its one block.
#include "py/objgenerator.h"

#include "py/nlr.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace {

// The cast checks nothing itself, so callers must already know that the object is a generator or
// coroutine instance.
inline zv_obj_gen_instance_t *as_gen(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_gen_instance_t>(o); }

// Both types share one instance layout and differ only in type pointer and method table. The match
// is exact, so zv_resume drives an object of another type through its iterator slot or its
// methods.
inline bool is_gen_instance(zv_obj_t o) {
    return zv_obj_is_exact_type(o, &zv_type_gen_instance) || zv_obj_is_exact_type(o, &zv_type_coro_instance);
}

// A generator suspended at a yield keeps that yield's slot on its value stack. While ip is
// non-null and the body is not running, sp at this position therefore means the body has not
// started.
inline zv_obj_t *empty_stack_sp(zv_code_state_t *cs) { return &cs->state[0] - 1; }

// What a throw hands to the generator: a class is instantiated, an instance used as is.
zv_obj_t make_raisable(zv_obj_t o) {
    // Calling a class can return something that is not an exception, so the instance check comes
    // after this call. A bad argument yields a TypeError object that is returned, not raised, and
    // zv_resume passes it on through *ret.
    if (zv_obj_is_exception_type(o)) {
        o = zv_call_function_n_kw(o, 0, 0, nullptr);
    }
    if (!zv_obj_is_exception_instance(o)) {
        return zv_obj_new_exception_msg(&zv_type_TypeError, ZV_ERROR_TEXT("exceptions must derive from BaseException"));
    }
    return o;
}

// An exception (here the stack check of the interpreter's entry) that leaves the resumption
// before the interpreter installed its handler must not leave the generator marked running.
// The frame has not run, so it stays resumable and keeps what was pending.
struct running_guard_t {
    // running_guard_undo casts the pointer it receives straight to running_guard_t, so node has to
    // stay the first member.
    nlr_jump_callback_node_t node;
    zv_obj_gen_instance_t *gen;
    zv_obj_t pending;
};

// Puts back the non-null value pend_exc held before the resumption, because null is what marks a
// generator as running.
void running_guard_undo(void *node) {
    auto *g = static_cast<running_guard_t *>(node);
    g->gen->pend_exc = g->pending;
}

// Resumptions nest several interpreter frames between two stack checks, and the recursion
// error itself needs room to be built: a resumption stops this much short of the limit.
constexpr size_t kResumeHeadroom = 1024;

// The stack grows downwards, so top - here is what is in use. With a limit of 8192, 7167 bytes in
// use pass, while 7168 + 1024 reaches the limit and raises. Testing top > here first keeps the
// unsigned difference from wrapping to a huge size.
[[gnu::always_inline]] inline void check_resume_stack() {
    char *here = static_cast<char *>(__builtin_frame_address(0));
    char *top = ZV_STATE_THREAD(stack_top);
    size_t limit = ZV_STATE_THREAD(stack_limit);
    if (top > here && size_t(top - here) + kResumeHeadroom >= limit) {
        zv_cstack_overflow();
    }
}

[[noreturn]] void raise_running() {
    zv_raise_ValueError(ZV_ERROR_TEXT("generator already executing"));
}

}  // namespace

// --- creation ----------------------------------------------------------------------------

zv_obj_t gen_wrap_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    // Calling a generator function runs none of its body. It sizes the activation from the
    // prelude, binds the arguments into it and returns the suspended object.
    auto *fun = zv_obj_to_ptr<zv_obj_fun_bc_t>(self_in);
    const byte *ip = fun->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    // The code state keeps n_state in 16 bits and finds its exception stack at state[n_state], so
    // a truncated count would place that stack inside the slots.
    if (sig.n_state > 0xffff || sig.n_exc_stack > 0x7fff) {
        zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("function frame too large"));
    }
    const zv_obj_type_t *type =
        fun->base.type == &zv_type_coro_wrap ? &zv_type_coro_instance : &zv_type_gen_instance;
    // Room for the two arrays behind the header, slots first. With 10 slots and 2 exception
    // entries this is 10 * 4 + 2 * 12 = 64 bytes.
    size_t extra = sig.n_state * sizeof(zv_obj_t) + sig.n_exc_stack * sizeof(zv_exc_stack_t);
    auto *gen = zv_obj_malloc_var<zv_obj_gen_instance_t>(extra, type);
    // pend_exc has three states: None when idle, null while the body runs, and otherwise an
    // exception waiting for the next resumption.
    gen->pend_exc = zv_const_none;
    zv_code_state_t *cs = &gen->code_state;
    cs->fun_bc = fun;
    cs->n_state = uint16_t(sig.n_state);
    // Relies on fun_bc and n_state set just above. A binding error surfaces here, at the call, and
    // not at the first resumption.
    zv_setup_code_state(cs, n_args, n_kw, args);
    return zv_obj_from_ptr(gen);
}

// --- resumption ----------------------------------------------------------------------------

zv_vm_return_kind_t zv_obj_gen_resume(zv_obj_t self_in, zv_obj_t send_value, zv_obj_t throw_value, zv_obj_t *ret) {
    // Runs before any state changes, so a recursion error leaves the generator as it was.
    check_resume_stack();
    zv_obj_gen_instance_t *self = as_gen(self_in);
    zv_code_state_t *cs = &self->code_state;
    // A null ip marks a finished generator. Resuming it again reports a normal return of None,
    // which next() turns into StopIteration.
    if (cs->ip == nullptr) {
        *ret = zv_const_none;
        return ZV_VM_RETURN_NORMAL;
    }
    // Reached when the body, directly or through something it calls, resumes its own generator. It
    // must come before the write to *cs->sp, which would overwrite a live slot of the running
    // frame.
    if (self->pend_exc == ZV_OBJ_NULL) {
        raise_running();
    }
    if (cs->sp != empty_stack_sp(cs)) {
        // the slot of the value it last yielded becomes the value of that yield
        *cs->sp = send_value;
    } else if (send_value != ZV_OBJ_NULL && send_value != zv_const_none) {
        // Before the first yield there is no slot to receive a value, so only None or null is
        // accepted. pend_exc is still untouched here, and the generator can be started afterwards.
        zv_raise_TypeError(ZV_ERROR_TEXT("can't send non-None value to a just-started generator"));
    }
    // An exception left by pend_throw takes precedence over throw_value: after pend_throw(E1), a
    // throw(E2) injects E1. With nothing pending, throw_value is used, which is null for a plain
    // resumption.
    zv_obj_t pending = self->pend_exc;
    self->pend_exc = ZV_OBJ_NULL;
    zv_obj_t inject = pending == zv_const_none ? throw_value : pending;

    running_guard_t guard;
    guard.gen = self;
    guard.pending = pending;
    // Registered only once pend_exc is null, and needed only for a jump that bypasses the return
    // below. An exception the interpreter handles comes back as a return kind instead.
    nlr_push_jump_callback(&guard.node, running_guard_undo);
    zv_vm_return_kind_t kind = zv_execute_bytecode(cs, inject);
    // The guard lives in this C frame, so it must be unregistered before returning. pend_exc then
    // becomes None and not `pending`, since that exception has been delivered.
    nlr_pop_jump_callback(false);
    self->pend_exc = zv_const_none;

    switch (kind) {
        // sp stays on the yielded slot. That tells the next resumption that the body has started,
        // and where to store the sent value.
        case ZV_VM_RETURN_YIELD:
            *ret = *cs->sp;
            *cs->sp = zv_const_none;  // a suspended generator does not pin what it yielded
            return ZV_VM_RETURN_YIELD;
        case ZV_VM_RETURN_NORMAL:
            cs->ip = nullptr;
            *ret = *cs->sp;
            return ZV_VM_RETURN_NORMAL;
        case ZV_VM_RETURN_EXCEPTION:
        default: {
            cs->ip = nullptr;
            // For an exception, the interpreter leaves the object in the first slot, not at sp.
            zv_obj_t exc = cs->state[0];
            // A StopIteration escaping the body would look to the consumer like ordinary
            // exhaustion, for example from an uncaught next() on an empty iterator. It becomes a
            // RuntimeError that keeps the original as cause and context.
            if (zv_obj_exception_match(exc, &zv_type_StopIteration)) {
                zv_obj_t e = zv_obj_new_exception_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("generator raised StopIteration"));
                zv_obj_exception_set_cause(e, exc);
                zv_obj_exception_set_context(e, exc);
                exc = e;
            }
            *ret = exc;
            return ZV_VM_RETURN_EXCEPTION;
        }
    }
}

// Translates the return kind for callers that expect a value or a raised exception. The flag
// selects how the end is signalled: a raised StopIteration, or a sentinel that needs no exception
// object.
zv_obj_t gen_resume_and_raise(zv_obj_t self_in, zv_obj_t send_value, zv_obj_t throw_value, bool raise_stop_iteration) {
    zv_obj_t ret;
    switch (zv_obj_gen_resume(self_in, send_value, throw_value, &ret)) {
        case ZV_VM_RETURN_YIELD:
            return ret;
        case ZV_VM_RETURN_EXCEPTION:
            zv_raise_o(ret);
        case ZV_VM_RETURN_NORMAL:
        default:
            if (raise_stop_iteration) {
                zv_raise_StopIteration(ret);
            }
            // The return value travels beside the sentinel in this root, with null standing for
            // None. zv_resume maps null back to None.
            ZV_STATE_ROOTS(stop_iteration_arg) = ret == zv_const_none ? nullptr : ret;
            return ZV_OBJ_STOP_ITERATION;
    }
}

// --- delegation ------------------------------------------------------------------------------

zv_vm_return_kind_t zv_resume(zv_obj_t obj, zv_obj_t send_value, zv_obj_t throw_value, zv_obj_t *ret) {
    // Here an exception from the delegate comes back as a return kind. On the method paths below
    // it propagates as a raise, so the caller has to handle both.
    if (is_gen_instance(obj)) {
        return zv_obj_gen_resume(obj, send_value, throw_value, ret);
    }
    const zv_obj_type_t *type = zv_obj_get_type(obj);
    if (send_value == zv_const_none && ZV_OBJ_TYPE_HAS_SLOT(type, iter)) {
        // The stream flag doubles as the mask for the whole field. Any other kind leaves next null
        // and falls through to the method lookup.
        unsigned kind = type->flags & ZV_TYPEFLAG_ITER_SLOT_IS_STREAM;
        zv_iternext_fun_t next = nullptr;
        if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_NEXT || kind == ZV_TYPEFLAG_ITER_SLOT_IS_STREAM) {
            next = ZV_OBJ_TYPE_GET_ITERNEXT(type);
        } else if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_PAIR) {
            next = ZV_OBJ_TYPE_GET_ITER_PAIR(type)->iternext;
        }
        if (next != nullptr) {
            // Cleared first, so that a value left by an earlier iterator is not taken for this
            // one's return value.
            ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
            zv_obj_t r = next(obj);
            if (r != ZV_OBJ_STOP_ITERATION) {
                *ret = r;
                return ZV_VM_RETURN_YIELD;
            }
            zv_obj_t v = static_cast<zv_obj_t>(ZV_STATE_ROOTS(stop_iteration_arg));
            *ret = v == ZV_OBJ_NULL ? zv_const_none : v;
            return ZV_VM_RETURN_NORMAL;
        }
    }
    // Holds the method and self as filled by the lookup, then one argument in dest[2].
    zv_obj_t dest[3];
    if (send_value == zv_const_none) {
        // A StopIteration that __next__ raises reaches the interpreter, which takes it as
        // the delegate's return.
        zv_load_method_maybe(obj, ZV_QSTR___next__, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            *ret = zv_call_method_n_kw(0, 0, dest);
            return ZV_VM_RETURN_YIELD;
        }
    }
    // A null send_value means a throw. None also arrives here when the object has no __next__, and
    // then becomes send(None).
    if (send_value != ZV_OBJ_NULL) {
        zv_load_method(obj, ZV_QSTR_send, dest);
        dest[2] = send_value;
        *ret = zv_call_method_n_kw(1, 0, dest);
        return ZV_VM_RETURN_YIELD;
    }
    // a throw
    if (zv_obj_is_exception_instance(throw_value) && zv_obj_exception_match(throw_value, &zv_type_GeneratorExit)) {
        // close takes no argument, so the GeneratorExit itself is not handed over, and its result
        // counts as the delegate's return. A GeneratorExit class, as opposed to an instance, goes
        // to the throw branch.
        zv_load_method_maybe(obj, ZV_QSTR_close, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            *ret = zv_call_method_n_kw(0, 0, dest);
            return ZV_VM_RETURN_NORMAL;
        }
    } else {
        zv_load_method_maybe(obj, ZV_QSTR_throw, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            dest[2] = throw_value;
            *ret = zv_call_method_n_kw(1, 0, dest);
            return ZV_VM_RETURN_YIELD;
        }
    }
    // The delegate offers no method for this exception, so it is handed back as the outcome of the
    // delegation.
    zv_obj_t exc = make_raisable(throw_value);
    if (zv_obj_exception_match(exc, &zv_type_StopIteration)) {
        exc = zv_obj_new_exception_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("generator raised StopIteration"));
    }
    *ret = exc;
    return ZV_VM_RETURN_EXCEPTION;
}

// --- Python methods ----------------------------------------------------------------------------

namespace {

// The slot used by native iteration: exhaustion returns the sentinel, so a loop's end does not
// build a StopIteration.
zv_obj_t gen_instance_iternext(zv_obj_t self) { return gen_resume_and_raise(self, zv_const_none, ZV_OBJ_NULL, false); }

// The iter slot as a method: exhaustion raises StopIteration with the return value.
zv_obj_t gen_instance_next(zv_obj_t self) { return gen_resume_and_raise(self, zv_const_none, ZV_OBJ_NULL, true); }
ZV_DEFINE_CONST_FUN_OBJ_1(gen_instance_next_obj, gen_instance_next);

zv_obj_t gen_instance_send(zv_obj_t self, zv_obj_t value) {
    return gen_resume_and_raise(self, value, ZV_OBJ_NULL, true);
}
ZV_DEFINE_CONST_FUN_OBJ_2(gen_instance_send_obj, gen_instance_send);

// The argument count of 2 to 4 includes the generator in args[0].
zv_obj_t gen_instance_throw(size_t n_args, const zv_obj_t *args) {
    // throw(type, value): the value is what is thrown, when there is one
    zv_obj_t exc = args[1];
    if (n_args > 2 && args[2] != zv_const_none) {
        exc = args[2];
    }
    // Made raisable here, outside the generator: a bad argument is the caller's error
    // and must not land in (and finish) the generator.
    if (zv_obj_is_exception_type(exc)) {
        exc = zv_call_function_n_kw(exc, 0, 0, nullptr);
    }
    if (!zv_obj_is_exception_instance(exc)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("exceptions must derive from BaseException"));
    }
    // None as the sent value gets past the just-started check, so an exception can be thrown into
    // a generator that has not begun.
    return gen_resume_and_raise(args[0], zv_const_none, exc, true);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(gen_instance_throw_obj, 2, 4, gen_instance_throw);

zv_obj_t gen_instance_close(zv_obj_t self_in) {
    zv_obj_gen_instance_t *self = as_gen(self_in);
    zv_code_state_t *cs = &self->code_state;
    if (cs->ip == nullptr) {
        return zv_const_none;
    }
    if (self->pend_exc == ZV_OBJ_NULL) {
        raise_running();
    }
    // With an exception pending, even an unstarted generator is resumed. zv_obj_gen_resume then
    // injects that exception in place of the GeneratorExit made below.
    if (cs->sp == empty_stack_sp(cs) && self->pend_exc == zv_const_none) {
        // never started: nothing in the body can see the close
        cs->ip = nullptr;
        return zv_const_none;
    }
    // A fresh exception each time: the generator may keep the one it caught, and its
    // traceback and context live on the heap.
    zv_obj_t exit = zv_obj_new_exception(&zv_type_GeneratorExit);
    zv_obj_t ret;
    // Letting GeneratorExit escape and returning normally both count as closed. Another exception
    // goes on to the caller, and a yield is an error that leaves the generator suspended, not
    // finished.
    switch (zv_obj_gen_resume(self_in, zv_const_none, exit, &ret)) {
        case ZV_VM_RETURN_YIELD:
            zv_raise_RuntimeError(ZV_ERROR_TEXT("generator ignored GeneratorExit"));
        case ZV_VM_RETURN_EXCEPTION:
            if (zv_obj_exception_match(ret, &zv_type_GeneratorExit)) {
                return zv_const_none;
            }
            zv_raise_o(ret);
        case ZV_VM_RETURN_NORMAL:
        default:
            return zv_const_none;
    }
}
ZV_DEFINE_CONST_FUN_OBJ_1(gen_instance_close_obj, gen_instance_close);

// Swaps the pending exception without running the body; the next resumption delivers it. Passing
// None cancels one, and the previous value is returned, None if there was none.
zv_obj_t gen_instance_pend_throw(zv_obj_t self_in, zv_obj_t exc) {
    zv_obj_gen_instance_t *self = as_gen(self_in);
    if (self->pend_exc == ZV_OBJ_NULL) {
        raise_running();
    }
    zv_obj_t prev = self->pend_exc;
    self->pend_exc = exc;
    return prev;
}
ZV_DEFINE_CONST_FUN_OBJ_2(gen_instance_pend_throw_obj, gen_instance_pend_throw);

// A coroutine is its own await iterator, so zv_resume can drive the result through its direct
// path.
zv_obj_t coro_instance_await(zv_obj_t self) { return self; }
ZV_DEFINE_CONST_FUN_OBJ_1(coro_instance_await_obj, coro_instance_await);

void gen_instance_print(const zv_print_t *print, zv_obj_t self, zv_print_kind_t kind) {
    (void)kind;
    // The name is read from the function's prelude, so it is available whether the generator is
    // fresh, suspended or finished.
    zv_obj_t fun = zv_obj_from_ptr(as_gen(self)->code_state.fun_bc);
    const char *fmt = zv_obj_is_exact_type(self, &zv_type_coro_instance) ? "<coroutine object '%q' at %p>"
                                                                           : "<generator object '%q' at %p>";
    zv_printf(print, fmt, zv_obj_fun_get_name(fun), self);
}

const zv_rom_map_elem_t gen_instance_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_close), ZV_ROM_PTR(&gen_instance_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_send), ZV_ROM_PTR(&gen_instance_send_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_throw), ZV_ROM_PTR(&gen_instance_throw_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pend_throw), ZV_ROM_PTR(&gen_instance_pend_throw_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___next__), ZV_ROM_PTR(&gen_instance_next_obj)},
};
ZV_DEFINE_CONST_DICT(gen_instance_locals_dict, gen_instance_locals_table);

// Repeats the generator's methods and adds __await__, which plain generators do not have in their
// table.
const zv_rom_map_elem_t coro_instance_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_close), ZV_ROM_PTR(&gen_instance_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_send), ZV_ROM_PTR(&gen_instance_send_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_throw), ZV_ROM_PTR(&gen_instance_throw_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pend_throw), ZV_ROM_PTR(&gen_instance_pend_throw_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___await__), ZV_ROM_PTR(&coro_instance_await_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___next__), ZV_ROM_PTR(&gen_instance_next_obj)},
};
ZV_DEFINE_CONST_DICT(coro_instance_locals_dict, coro_instance_locals_table);

}  // namespace

// The flag says the iter slot holds the iternext function itself, which is what lets zv_resume and
// native loops call it without a method lookup.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_gen_instance, ZV_QSTR_generator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    print, gen_instance_print, iternext, gen_instance_iternext, locals_dict, &gen_instance_locals_dict);

// Same functions as the generator type; a separate type object is what the printing and
// gen_wrap_call use to tell the two apart.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_coro_instance, ZV_QSTR_coroutine, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    print, gen_instance_print, iternext, gen_instance_iternext, locals_dict, &coro_instance_locals_dict);
