// Callable objects and argument binding for bytecode calls.
#include "py/objfun.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objgenerator.h"
#include "py/pystack.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/scope.h"
#include "py/state.h"
#include "py/vm.h"

// Argument arrays may be null when empty, which memcpy does not allow.
static inline void copy_words(zv_obj_t *dst, const zv_obj_t *src, size_t n) {
    if (n != 0) {
        std::memcpy(dst, src, n * sizeof(zv_obj_t));
    }
}

zv_obj_t zv_obj_new_dict(size_t n) {
    auto *d = zv_obj_malloc<zv_obj_dict_t>(&zv_type_dict);
    zv_map_init(&d->map, n);
    return zv_obj_from_ptr(d);
}

// --- names ---------------------------------------------------------------------------------

static qstr fun_bc_name(const zv_obj_fun_bc_t *f) {
    // The name index sits behind two variable-length headers, so both are decoded just to move ip
    // forward; the next number read is the index that is turned into the qstr.
    const byte *ip = f->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    size_t n_info, n_cell;
    zv_bc_decode_size(&ip, &n_info, &n_cell);
    return zv_obj_fun_bc_qstr(f, zv_decode_uint(&ip));
}

// A closure keeps no name, so the search goes on in the function it wraps. A type not listed here
// gives ZV_QSTR_ and no error.
qstr zv_obj_fun_get_name(zv_obj_t fun) {
    const zv_obj_type_t *t = zv_obj_get_type(fun);
    if (t == &zv_type_closure) {
        return zv_obj_fun_get_name(zv_obj_to_ptr<zv_obj_closure_t>(fun)->fun);
    }
    // These three types share the zv_obj_fun_bc_t layout, because zv_make_function_from_proto_fun
    // only swaps the type pointer, so one cast serves them all.
    if (t == &zv_type_fun_bc || t == &zv_type_gen_wrap || t == &zv_type_coro_wrap) {
        return fun_bc_name(zv_obj_to_ptr<zv_obj_fun_bc_t>(fun));
    }
    return ZV_QSTR_;
}

// --- bytecode functions ----------------------------------------------------------------------

// A function whose call is "copy exactly the positionals into fresh locals": no keyword
// parameters, no star parameters, no cells. Calls that match skip binding altogether.
static void cache_plain_call(zv_obj_fun_bc_t *f) {
    // Decodes the headers once, when the function object is made, so that a plain call in
    // fun_bc_call need not read the bytecode header again.
    const byte *ip = f->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    size_t n_info, n_cell;
    zv_bc_decode_size(&ip, &n_info, &n_cell);
    f->opcodes = ip + n_info + n_cell;
    // Both casts may narrow. For a plain function the stored counts are exact, since the test
    // below demands that they fit in 16 and 8 bits.
    f->n_state = uint16_t(sig.n_state);
    f->n_exc_stack = uint8_t(sig.n_exc_stack);
    const size_t binding_flags = ZV_SCOPE_FLAG_VARARGS | ZV_SCOPE_FLAG_VARKEYWORDS | ZV_SCOPE_FLAG_DEFKWARGS;
    // Positional defaults do not spoil plainness: with two positionals, one of them defaulted,
    // plain_n_args is 2, and a call with one argument takes the binding path instead. Cells do
    // spoil it, because their slots must be wrapped after the arguments are stored. The strict
    // comparison keeps a real count from being equal to the marker.
    bool plain = sig.n_state <= 0xffff && sig.n_exc_stack <= 0xff && sig.n_pos_args < ZV_FUN_BC_NOT_PLAIN &&
        sig.n_kwonly_args == 0 && (sig.scope_flags & binding_flags) == 0 && n_cell == 0 &&
        (sig.scope_flags & ZV_SCOPE_FLAG_GENERATOR) == 0;
    f->plain_n_args = plain ? uint8_t(sig.n_pos_args) : ZV_FUN_BC_NOT_PLAIN;
}

// def_args is null or points to two entries: a tuple of positional defaults and a dict of
// keyword-only defaults, either of which may be ZV_OBJ_NULL. They are flattened into extra_args
// with the dict last: defaults (1, 2) and a dict give [1, 2, dict]. bind_general finds the dict at
// the default count from the signature, so the tuple's length must agree with that count.
zv_obj_t zv_obj_new_fun_bc(const zv_obj_t *def_args, const byte *bytecode, const zv_module_context_t *context,
    zv_raw_code_t *const *child_table) {
    size_t n_def = 0;
    size_t n_extra = 0;
    zv_obj_t def_tuple = def_args != nullptr ? def_args[0] : ZV_OBJ_NULL;
    zv_obj_t def_kw = def_args != nullptr ? def_args[1] : ZV_OBJ_NULL;
    if (def_tuple != ZV_OBJ_NULL) {
        n_def = zv_obj_to_ptr<zv_obj_tuple_t>(def_tuple)->len;
        n_extra = n_def;
    }
    if (def_kw != ZV_OBJ_NULL) {
        n_extra += 1;
    }
    auto *f = zv_obj_malloc_var<zv_obj_fun_bc_t>(n_extra * sizeof(zv_obj_t), &zv_type_fun_bc);
    f->context = context;
    f->child_table = child_table;
    f->bytecode = bytecode;
    // Needs f->bytecode, so it must come after that store.
    cache_plain_call(f);
    if (n_def != 0) {
        copy_words(f->extra_args, zv_obj_to_ptr<zv_obj_tuple_t>(def_tuple)->items, n_def);
    }
    if (def_kw != ZV_OBJ_NULL) {
        f->extra_args[n_def] = def_kw;
    }
    return zv_obj_from_ptr(f);
}

zv_obj_t zv_make_function_from_proto_fun(const zv_raw_code_t *rc, const void *context, const zv_obj_t *def_args) {
    if (rc->kind != ZV_CODE_BYTECODE) {
        zv_raise_NotImplementedError(ZV_ERROR_TEXT("unsupported code kind"));
    }
    zv_obj_t f =
        zv_obj_new_fun_bc(def_args, rc->fun_data, static_cast<const zv_module_context_t *>(context), rc->children);
    // The object is built as an ordinary function and then retagged, which changes the call slot
    // to gen_wrap_call. Async is tested first, so code that is both async and a generator becomes
    // a coro_wrap.
    if (rc->is_async) {
        zv_obj_to_ptr<zv_obj_base_t>(f)->type = &zv_type_coro_wrap;
    } else if (rc->is_generator) {
        zv_obj_to_ptr<zv_obj_base_t>(f)->type = &zv_type_gen_wrap;
    }
    return f;
}

zv_obj_t zv_make_closure_from_proto_fun(const zv_raw_code_t *rc, const void *context, zv_uint_t n_closed_over,
    const zv_obj_t *args) {
    zv_obj_t fun;
    // Bit 0x100 says that args begins with the two default entries; the low eight bits count the
    // closed-over values. With 0x102, args holds the defaults tuple, the defaults dict and two
    // closed values, so the pointer moves on by 2 before the closure copies those two.
    if ((n_closed_over & 0x100) != 0) {
        fun = zv_make_function_from_proto_fun(rc, context, args);
        args += 2;
    } else {
        fun = zv_make_function_from_proto_fun(rc, context, nullptr);
    }
    return zv_obj_new_closure(fun, n_closed_over & 0xff, args);
}

size_t zv_code_state_size(const zv_obj_fun_bc_t *fun, size_t *n_state_out) {
    const byte *ip = fun->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    *n_state_out = sig.n_state;
    // One block holds the header, the value slots and the exception stack entries. fun_bc_call
    // computes the same sum in both of its paths, so a change to the frame layout has to reach all
    // three places.
    return sizeof(zv_code_state_t) + sig.n_state * sizeof(zv_obj_t) + sig.n_exc_stack * sizeof(zv_exc_stack_t);
}

static void setup_code_state_sig(zv_code_state_t *cs, const zv_bc_signature_t &sig, const byte *ip, size_t n_args,
    size_t n_kw, const zv_obj_t *args);
static void bind_general(zv_code_state_t *cs, zv_obj_t *fast, const zv_bc_signature_t &sig, const byte *info,
    size_t n_args, size_t n_kw, const zv_obj_t *args);

static zv_obj_t fun_bc_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    // zv_execute_bytecode checks the machine stack first thing.
    auto *self = zv_obj_to_ptr<zv_obj_fun_bc_t>(self_in);
    zv_code_state_t *cs;
    // The quick path, for a plain function called with its exact positional count: every frame
    // field is set from the cached values and nothing is decoded.
    if (n_args == self->plain_n_args && n_kw == 0) {
        const size_t n_state = self->n_state;
        cs = static_cast<zv_code_state_t *>(zv_pystack_alloc(
            sizeof(zv_code_state_t) + n_state * sizeof(zv_obj_t) + self->n_exc_stack * sizeof(zv_exc_stack_t)));
        cs->fun_bc = self;
        cs->n_state = uint16_t(n_state);
        cs->exc_sp_idx = 0;
        // The value stack starts empty, with sp one below state[0], and grows upwards, while
        // locals are numbered downwards from the last slot. With n_state 6 and two arguments, they
        // land in state[5] and state[4], and state[0] to state[3] are cleared.
        cs->sp = &cs->state[0] - 1;
        cs->ip = self->opcodes;
        // Straight stores: the frame is a handful of slots, too few for memset and a
        // vectorised copy to pay for their set-up. (The empty asm keeps the compiler
        // from turning the loop back into a library call.)
        zv_obj_t *slot = cs->state;
        zv_obj_t *fast = &cs->state[n_state - 1];  // local k is fast[-k]
        // Only the slots without an argument are cleared; the rest are overwritten just below.
        size_t n_clear = n_state - n_args;
        while (n_clear >= 4) {
            slot[0] = slot[1] = slot[2] = slot[3] = ZV_OBJ_NULL;
            slot += 4;
            n_clear -= 4;
            asm("" : "+r"(slot));
        }
        // Clears what the groups of four left over: for n_clear 7 the loop does one round, and
        // case 3 falls through to clear the last three.
        switch (n_clear) {
            case 3: slot[2] = ZV_OBJ_NULL; [[fallthrough]];
            case 2: slot[1] = ZV_OBJ_NULL; [[fallthrough]];
            case 1: slot[0] = ZV_OBJ_NULL; [[fallthrough]];
            default: break;
        }
        // Up to three arguments are stored by falling through from the highest one; more than
        // three go through the loop.
        switch (n_args) {
            case 3: fast[-2] = args[2]; [[fallthrough]];
            case 2: fast[-1] = args[1]; [[fallthrough]];
            case 1: fast[0] = args[0]; [[fallthrough]];
            case 0: break;
            default:
                for (size_t i = 0; i < n_args; ++i) {
                    fast[-zv_int_t(i)] = args[i];
                    asm("" : "+r"(fast));
                }
        }
    } else {
        const byte *ip = self->bytecode;
        zv_bc_signature_t sig;
        zv_bc_decode_signature(&ip, &sig);
        // cs->n_state has 16 bits, so a larger frame is refused before anything is allocated; a
        // cut-off count would put the locals in the wrong slots.
        if (sig.n_state > 0xffff) {
            zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("function frame too large"));
        }
        size_t size =
            sizeof(zv_code_state_t) + sig.n_state * sizeof(zv_obj_t) + sig.n_exc_stack * sizeof(zv_exc_stack_t);
        cs = static_cast<zv_code_state_t *>(zv_pystack_alloc(size));
        cs->fun_bc = self;
        cs->n_state = uint16_t(sig.n_state);
        setup_code_state_sig(cs, sig, ip, n_args, n_kw, args);
    }
    // The interpreter makes the function's globals current and restores the caller's.
    zv_vm_return_kind_t kind = zv_execute_bytecode(cs, ZV_OBJ_NULL);
    zv_obj_t result;
    if (kind == ZV_VM_RETURN_NORMAL) {
        // On a normal return the value is on top of the frame's stack, so it has to be read before
        // the frame is freed.
        result = *cs->sp;
    } else if (kind == ZV_VM_RETURN_EXCEPTION) {
        // The interpreter leaves the exception object in state[0]. It is copied out and the frame
        // released first, because raising leaves this function without reaching the free at the
        // end.
        result = cs->state[0];
        zv_pystack_free(cs);
        zv_raise_o(result);
    } else {
        zv_pystack_free(cs);
        zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("yield from a plain function"));
    }
    zv_pystack_free(cs);
    return result;
}

static void fun_bc_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<function %q at %p>", zv_obj_fun_get_name(o), o);
}

static void fun_bc_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only
    }
    auto *self = zv_obj_to_ptr<zv_obj_fun_bc_t>(self_in);
    // A load arrives with dest[0] null. A name other than these two leaves it null, which is how
    // the caller learns that nothing was found.
    if (attr == ZV_QSTR___name__) {
        dest[0] = zv_obj_new_qstr(fun_bc_name(self));
    } else if (attr == ZV_QSTR___globals__) {
        dest[0] = self->context->globals != ZV_OBJ_NULL ? self->context->globals : zv_const_none;
    }
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_bc, ZV_QSTR_function, ZV_TYPEFLAG_BINDS_SELF,
    print, fun_bc_print, call, fun_bc_call, attr, fun_bc_attr);

// A bytecode function whose call builds a generator (or coroutine) object.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_gen_wrap, ZV_QSTR_generator, ZV_TYPEFLAG_BINDS_SELF,
    print, fun_bc_print, call, gen_wrap_call, attr, fun_bc_attr);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_coro_wrap, ZV_QSTR_coroutine, ZV_TYPEFLAG_BINDS_SELF,
    print, fun_bc_print, call, gen_wrap_call, attr, fun_bc_attr);

// --- argument binding ----------------------------------------------------------------------

static bool kw_name_matches(zv_obj_t name, qstr q) {
    // Interned names are compared by number alone. A name that is not interned, such as one built
    // at run time, is compared by length and bytes, so binding does not have to intern it.
    if (zv_obj_is_qstr(name)) {
        return zv_obj_qstr_value(name) == q;
    }
    size_t len, qlen;
    const byte *d = zv_obj_str_get_data(name, &len);
    const byte *qd = qstr_data(q, &qlen);
    return len == qlen && std::memcmp(d, qd, len) == 0;
}

// The %q in the error messages takes a qstr, so a name that is not interned gets interned here.
// bind_general calls this only when it is about to raise.
static qstr kw_name_qstr_for_msg(zv_obj_t name) {
    if (zv_obj_is_qstr(name)) {
        return zv_obj_qstr_value(name);
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(name, &len);
    return qstr_from_strn(reinterpret_cast<const char *>(d), len);
}

// The caller must have set cs->fun_bc and cs->n_state already: the first supplies the bytecode,
// and the second fixes where local 0 lies. zv_code_state_size reports the slot count to store.
void zv_setup_code_state(zv_code_state_t *cs, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    const byte *ip = cs->fun_bc->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    setup_code_state_sig(cs, sig, ip, n_args, n_kw, args);
}

// ip: just past the signature.
static void setup_code_state_sig(zv_code_state_t *cs, const zv_bc_signature_t &sig, const byte *ip, size_t n_args,
    size_t n_kw, const zv_obj_t *args) {
    // After the two sizes come the name block, one byte for each cell and then the opcodes. With
    // n_info 5 and n_cell 2, the cell bytes start 5 bytes on and the opcodes 7 bytes on.
    size_t n_info, n_cell;
    zv_bc_decode_size(&ip, &n_info, &n_cell);
    const byte *info = ip;
    const byte *cell_info = info + n_info;
    const byte *opcodes = cell_info + n_cell;
    size_t n_state = cs->n_state;
    cs->exc_sp_idx = 0;
    cs->sp = &cs->state[0] - 1;
    cs->ip = opcodes;
    // The clearing must come before binding, because bind_general takes a null slot to mean that
    // the parameter has no value yet.
    std::memset(cs->state, 0, n_state * sizeof(zv_obj_t));
    zv_obj_t *fast = &cs->state[n_state - 1];  // local k is fast[-k]

    const size_t A = sig.n_pos_args;
    const size_t K = sig.n_kwonly_args;
    const size_t flags = sig.scope_flags;
    if (n_kw == 0 && n_args == A && K == 0 &&
        (flags & (ZV_SCOPE_FLAG_VARARGS | ZV_SCOPE_FLAG_VARKEYWORDS | ZV_SCOPE_FLAG_DEFKWARGS)) == 0) {
        // The common call: exactly the positionals.
        for (size_t i = 0; i < n_args; ++i) {
            fast[-zv_int_t(i)] = args[i];
        }
    } else {
        bind_general(cs, fast, sig, info, n_args, n_kw, args);
    }
    // Each cell byte is the number of a local that is kept in a cell. Wrapping comes after binding
    // so that a captured parameter's cell starts with its argument; a captured local without a
    // value gets a cell holding null.
    for (const byte *c = cell_info; c < opcodes; ++c) {
        zv_obj_t *slot = &fast[-zv_int_t(*c)];
        *slot = zv_obj_new_cell(*slot);
    }
}

// Handles each call that is not an exact positional match. Locals run in the order positionals,
// keyword-only, star tuple, keyword dict. For f(a, b=2, *rest, c, **kw), A is 2, K is 1 and D is
// 1, so rest is local 3 and kw is local 4. Calling f(1, c=5, d=6) stores 1 in local 0, an empty
// tuple in local 3, 5 in local 2 and d in the dict, and then fills b from extra_args[0].
static void bind_general(zv_code_state_t *cs, zv_obj_t *fast, const zv_bc_signature_t &sig, const byte *info,
    size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_obj_fun_bc_t *self = cs->fun_bc;
    const size_t A = sig.n_pos_args;
    const size_t K = sig.n_kwonly_args;
    const size_t D = sig.n_def_pos_args;
    const size_t flags = sig.scope_flags;
    const bool has_varargs = (flags & ZV_SCOPE_FLAG_VARARGS) != 0;
    const bool has_varkw = (flags & ZV_SCOPE_FLAG_VARKEYWORDS) != 0;
    const bool has_defkw = (flags & ZV_SCOPE_FLAG_DEFKWARGS) != 0;
    const byte *arg_names = info;
    // The name block starts with the function's own name. Decoding it leaves arg_names at the
    // first of the A + K parameter names, which are in the same order as the locals.
    qstr fname = zv_obj_fun_bc_qstr(self, zv_decode_uint(&arg_names));
    // Worked out before n_args is cut down to A below: the name and value pairs follow all the
    // positionals that were passed, surplus ones included.
    const zv_obj_t *kwargs = args + n_args;
    size_t varargs_local = A + K;
    size_t varkw_local = A + K + (has_varargs ? 1 : 0);

    if (n_args > A) {
        if (!has_varargs) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() takes %d positional arguments but %d were given"), fname,
                int(A), int(n_args));
        }
        // With A 2 and five arguments, the tuple takes args[2] to args[4], and n_args drops to 2
        // so that the copy below stays within the positional locals.
        fast[-zv_int_t(varargs_local)] = zv_obj_new_tuple(n_args - A, args + A);
        n_args = A;
    } else if (has_varargs) {
        fast[-zv_int_t(varargs_local)] = zv_const_empty_tuple;
    }

    for (size_t i = 0; i < n_args; ++i) {
        fast[-zv_int_t(i)] = args[i];
    }

    if (n_kw == 0 && !has_defkw) {
        // Written as a sum because the counts are unsigned and A - D - n_args could wrap. With A
        // 3, D 1 and one argument, 2 < 3 holds and one argument is reported missing.
        if (n_args + D < A) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() missing %d required positional arguments"), fname,
                int(A - D - n_args));
        }
        // Defaults belong to the last D positionals. With A 4, D 2 and three arguments, only local
        // 3 is open, and it takes extra_args[2 - 1], the second default.
        for (size_t i = n_args; i < A; ++i) {
            fast[-zv_int_t(i)] = self->extra_args[D - (A - i)];
        }
        // No keywords were passed and there are no keyword defaults, so no keyword-only parameter
        // can have a value.
        if (K > 0) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() missing %d required keyword-only arguments"), fname, int(K));
        }
        if (has_varkw) {
            fast[-zv_int_t(varkw_local)] = zv_obj_new_dict(0);
        }
    } else {
        zv_obj_t kw_dict = ZV_OBJ_NULL;
        if (has_varkw) {
            kw_dict = zv_obj_new_dict(n_kw);
            fast[-zv_int_t(varkw_local)] = kw_dict;
        }
        for (size_t k = 0; k < n_kw; ++k) {
            zv_obj_t name = kwargs[2 * k];
            zv_obj_t value = kwargs[2 * k + 1];
            const byte *an = arg_names;
            size_t j = 0;
            // Names are variable-length numbers, so each keyword walks the list from its start. On
            // a match j is also the number of the local to fill; j == A + K means that no
            // parameter has that name.
            for (; j < A + K; ++j) {
                qstr q = zv_obj_fun_bc_qstr(self, zv_decode_uint(&an));
                if (kw_name_matches(name, q)) {
                    break;
                }
            }
            if (j == A + K) {
                if (kw_dict == ZV_OBJ_NULL) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() got an unexpected keyword argument '%q'"), fname,
                        kw_name_qstr_for_msg(name));
                }
                zv_map_lookup(&zv_obj_to_ptr<zv_obj_dict_t>(kw_dict)->map, name, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value =
                    value;
                continue;
            }
            // A filled slot means that a positional or an earlier keyword already supplied this
            // parameter, as in f(1, a=2) where a is the first one.
            if (fast[-zv_int_t(j)] != ZV_OBJ_NULL) {
                zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() got multiple values for argument '%q'"), fname,
                    kw_name_qstr_for_msg(name));
            }
            fast[-zv_int_t(j)] = value;
        }
        // Defaults go in only after the keywords. Filled earlier, they would make a keyword for a
        // defaulted parameter look like a second value. With A 3 and D 1, local 2 takes
        // extra_args[0] if it is still null.
        for (size_t i = A - D; i < A; ++i) {
            if (fast[-zv_int_t(i)] == ZV_OBJ_NULL) {
                fast[-zv_int_t(i)] = self->extra_args[i - (A - D)];
            }
        }
        size_t missing = 0;
        for (size_t i = 0; i < A; ++i) {
            missing += fast[-zv_int_t(i)] == ZV_OBJ_NULL;
        }
        if (missing != 0) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() missing %d required positional arguments"), fname,
                int(missing));
        }
        if (K > 0) {
            const byte *an = arg_names;
            // Steps over the positional names one at a time, since their encoded lengths vary, to
            // reach the first keyword-only name.
            for (size_t i = 0; i < A; ++i) {
                an = zv_decode_uint_skip(an);
            }
            zv_obj_t defkw = has_defkw ? self->extra_args[D] : ZV_OBJ_NULL;
            for (size_t i = A; i < A + K; ++i) {
                qstr q = zv_obj_fun_bc_qstr(self, zv_decode_uint(&an));
                if (fast[-zv_int_t(i)] != ZV_OBJ_NULL) {
                    continue;
                }
                zv_map_elem_t *e = nullptr;
                if (defkw != ZV_OBJ_NULL) {
                    e = zv_map_lookup(&zv_obj_to_ptr<zv_obj_dict_t>(defkw)->map, zv_obj_new_qstr(q), ZV_MAP_LOOKUP);
                }
                // Neither the call nor the defaults dict has a value. The error names the first
                // such parameter and ends the binding there.
                if (e == nullptr) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q() missing required keyword argument '%q'"), fname, q);
                }
                fast[-zv_int_t(i)] = e->value;
            }
        }
    }

}

// --- closures and cells -------------------------------------------------------------------------

zv_obj_t zv_obj_new_closure(zv_obj_t fun, size_t n_closed, const zv_obj_t *closed) {
    // The closed values are copied into the object's own tail, so the caller's array is not needed
    // after this returns.
    auto *c = zv_obj_malloc_var<zv_obj_closure_t>(n_closed * sizeof(zv_obj_t), &zv_type_closure);
    c->fun = fun;
    c->n_closed = n_closed;
    copy_words(c->closed, closed, n_closed);
    return zv_obj_from_ptr(c);
}

static zv_obj_t closure_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *self = zv_obj_to_ptr<zv_obj_closure_t>(self_in);
    // The closed values go in front of the caller's positionals, and a keyword counts twice
    // because it is a name and a value. Two closed values, one positional and one keyword make 5
    // words, which just fit stack_buf; the wrapped function then sees three positionals and one
    // keyword. A sixth word moves the buffer to the heap.
    size_t n_total = self->n_closed + n_args + 2 * n_kw;
    constexpr size_t STACK_SLOTS = 5;
    zv_obj_t stack_buf[STACK_SLOTS];
    zv_obj_t *buf = n_total <= STACK_SLOTS ? stack_buf : m_new<zv_obj_t>(n_total);
    copy_words(buf, self->closed, self->n_closed);
    copy_words(buf + self->n_closed, args, n_args + 2 * n_kw);
    zv_obj_t res = zv_call_function_n_kw(self->fun, self->n_closed + n_args, n_kw, buf);
    if (buf != stack_buf) {
        m_free(buf);
    }
    return res;
}

static void closure_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<function %q at %p>", zv_obj_fun_get_name(o), o);
}

static void closure_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;
    }
    // Loads are passed to the wrapped function, so a closure answers __name__ and __globals__ with
    // that function's values.
    zv_load_method_maybe(zv_obj_to_ptr<zv_obj_closure_t>(self_in)->fun, attr, dest);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_closure, ZV_QSTR_function, ZV_TYPEFLAG_BINDS_SELF,
    print, closure_print, call, closure_call, attr, closure_attr);

// Makes the box that takes the place of a captured local in the frame; obj may be null when that
// local has no value yet.
zv_obj_t zv_obj_new_cell(zv_obj_t obj) {
    auto *c = zv_obj_malloc<zv_obj_cell_t>(&zv_type_cell);
    c->obj = obj;
    return zv_obj_from_ptr(c);
}

ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(zv_type_cell, ZV_QSTR_, ZV_TYPEFLAG_NONE);

// --- bound methods -----------------------------------------------------------------------------

zv_obj_t zv_obj_new_bound_meth(zv_obj_t meth, zv_obj_t self) {
    auto *b = zv_obj_malloc<zv_obj_bound_meth_t>(&zv_type_bound_meth);
    b->meth = meth;
    b->self = self;
    return zv_obj_from_ptr(b);
}

static zv_obj_t bound_meth_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *self = zv_obj_to_ptr<zv_obj_bound_meth_t>(self_in);
    size_t n = n_args + 2 * n_kw;
    // One slot more than the caller's words, for self in front. For obj.m(1, k=2), n is 3 and the
    // buffer holds self, 1, k and 2, passed on as two positionals and one keyword.
    auto *buf = static_cast<zv_obj_t *>(zv_pystack_alloc((n + 1) * sizeof(zv_obj_t)));
    buf[0] = self->self;
    copy_words(buf + 1, args, n);
    zv_obj_t res = zv_call_function_n_kw(self->meth, n_args + 1, n_kw, buf);
    zv_pystack_free(buf);
    return res;
}

static void bound_meth_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *self = zv_obj_to_ptr<zv_obj_bound_meth_t>(o);
    zv_printf(print, "<bound_method %p ", o);
    zv_obj_print_helper(print, self->self, PRINT_REPR);
    zv_print_str(print, ".");
    zv_obj_print_helper(print, self->meth, PRINT_REPR);
    zv_print_str(print, ">");
}

static zv_obj_t bound_meth_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *self = zv_obj_to_ptr<zv_obj_bound_meth_t>(o);
    if (op == ZV_UNARY_OP_HASH) {
        // Built from the two parts and not from this object's own address, so two bound methods
        // made from the same function and self hash alike.
        return zv_obj_new_small_int(zv_int_t((zv_obj_word(self->meth) ^ zv_obj_word(self->self)) >> 2));
    }
    return ZV_OBJ_NULL;
}

static zv_obj_t bound_meth_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op != ZV_BINARY_OP_EQUAL || !zv_obj_is_exact_type(rhs, &zv_type_bound_meth)) {
        return ZV_OBJ_NULL;
    }
    auto *a = zv_obj_to_ptr<zv_obj_bound_meth_t>(lhs);
    auto *b = zv_obj_to_ptr<zv_obj_bound_meth_t>(rhs);
    // self is compared by its object word, not by value: the same method taken from two separate
    // but equal lists compares unequal.
    return zv_obj_new_bool(a->self == b->self && zv_obj_equal(a->meth, b->meth));
}

static void bound_meth_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;
    }
    auto *self = zv_obj_to_ptr<zv_obj_bound_meth_t>(self_in);
    if (attr == ZV_QSTR___self__) {
        dest[0] = self->self;
        return;
    }
    if (attr == ZV_QSTR___func__) {
        dest[0] = self->meth;
        return;
    }
    // Other names are looked up on the function, so a bound method shows that function's __name__.
    zv_load_method_maybe(self->meth, attr, dest);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bound_meth, ZV_QSTR_bound_method, ZV_TYPEFLAG_EQ_ANY_TYPE,
    print, bound_meth_print, call, bound_meth_call, unary_op, bound_meth_unary_op, binary_op,
    bound_meth_binary_op, attr, bound_meth_attr);

// --- built-in functions --------------------------------------------------------------------------

static void builtin_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<built-in function at %p>", o);
}

static zv_obj_t builtin_0_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)args;
    zv_arg_check_num_sig(n_args, n_kw, zv_obj_fun_make_sig(0, 0, false));
    return zv_obj_to_ptr<zv_obj_fun_builtin_fixed_t>(self)->fun._0();
}
static zv_obj_t builtin_1_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    // The check must come before args is indexed: it does not come back when the count is not
    // exactly one or a keyword was passed. The wrappers for two and three arguments rely on the
    // same order.
    zv_arg_check_num_sig(n_args, n_kw, zv_obj_fun_make_sig(1, 1, false));
    return zv_obj_to_ptr<zv_obj_fun_builtin_fixed_t>(self)->fun._1(args[0]);
}
static zv_obj_t builtin_2_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num_sig(n_args, n_kw, zv_obj_fun_make_sig(2, 2, false));
    return zv_obj_to_ptr<zv_obj_fun_builtin_fixed_t>(self)->fun._2(args[0], args[1]);
}
static zv_obj_t builtin_3_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num_sig(n_args, n_kw, zv_obj_fun_make_sig(3, 3, false));
    return zv_obj_to_ptr<zv_obj_fun_builtin_fixed_t>(self)->fun._3(args[0], args[1], args[2]);
}

zv_obj_t zv_obj_fun_builtin_var_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *self = zv_obj_to_ptr<zv_obj_fun_builtin_var_t>(self_in);
    zv_arg_check_num_sig(n_args, n_kw, self->sig);
    // The low bit of sig marks a function that accepts keywords, and this picks which member of
    // the fun union is called.
    if ((self->sig & 1) != 0) {
        zv_map_t kw_map;
        // The name and value pairs behind the positionals serve directly as the map's table,
        // without a copy. The map lives on this stack frame and its table belongs to the caller,
        // so neither may be kept after the call.
        zv_map_init_fixed_table(&kw_map, n_kw, reinterpret_cast<const zv_map_elem_t *>(args + n_args));
        return self->fun.kw(n_args, args, &kw_map);
    }
    return self->fun.var(n_args, args);
}

constexpr uint16_t BUILTIN_FLAGS = ZV_TYPEFLAG_BINDS_SELF | ZV_TYPEFLAG_NATIVE_FUN;
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_builtin_0, ZV_QSTR_function, BUILTIN_FLAGS, print, builtin_print, call,
    builtin_0_call);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_builtin_1, ZV_QSTR_function, BUILTIN_FLAGS, print, builtin_print, call,
    builtin_1_call);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_builtin_2, ZV_QSTR_function, BUILTIN_FLAGS, print, builtin_print, call,
    builtin_2_call);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_builtin_3, ZV_QSTR_function, BUILTIN_FLAGS, print, builtin_print, call,
    builtin_3_call);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_fun_builtin_var, ZV_QSTR_function, BUILTIN_FLAGS, print, builtin_print, call,
    zv_obj_fun_builtin_var_call);

// --- checked functions ---------------------------------------------------------------------------

zv_obj_t zv_obj_new_checked_fun(const zv_obj_type_t *type, zv_obj_t fun) {
    auto *c = zv_obj_malloc<zv_obj_checked_fun_t>(&zv_type_checked_fun);
    c->type = type;
    c->fun = fun;
    return zv_obj_from_ptr(c);
}

static zv_obj_t checked_fun_call(zv_obj_t self_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *self = zv_obj_to_ptr<zv_obj_checked_fun_t>(self_in);
    // The type must be exactly the stored one, so an instance of a subclass is refused too. A call
    // without positionals skips the test and is left to the wrapped function's own argument check.
    if (n_args > 0 && zv_obj_get_type(args[0]) != self->type) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("argument 'self' must be '%q', not '%s'"), qstr(self->type->name),
            zv_obj_get_type_str(args[0]));
    }
    return zv_call_function_n_kw(self->fun, n_args, n_kw, args);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_checked_fun, ZV_QSTR_function, ZV_TYPEFLAG_BINDS_SELF, print, builtin_print, call,
    checked_fun_call);
