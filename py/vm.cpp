// The bytecode interpreter.
//
// One call runs one frame. The value stack, the locals and the exception stack live in
// the frame's code state on the Python stack. An exception raised while the frame runs
// lands in zv_execute_bytecode's handler, which picks the innermost exception-stack
// entry, resets the value stack to its level, pushes the exception and resumes at its
// handler. A finally block (and a with block's exit) also runs as a subroutine of the
// same frame: return and break/continue through it push a marker that END_FINALLY and
// WITH_CLEANUP read to carry on where the unwinding left off:
//   None                 the block was entered normally
//   exception object     re-raise it
//   small int -1         (below it: the return value) carry on returning
//   small int n >= 0     (below it: the jump target) carry on unwinding n more entries
#include "py/vm.h"

#include <cstring>

#include "py/bc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objgenerator.h"
#include "py/objlist.h"
#include "py/objset.h"
#include "py/objslice.h"
#include "py/objtype.h"
#include "py/qstr.h"
#include "py/parse.h"
#include "py/runtime.h"
#include "py/stackctrl.h"

namespace {

// exc_sp_idx: entries in use in the low 15 bits; the top bit says that the innermost
// entry's handler is running (an exception raised there leaves that entry behind).
constexpr uint16_t kInExceptBlock = 0x8000;
constexpr uintptr_t kTagInExcept = 1;  // val_sp bit 0: kInExceptBlock at set-up
constexpr uintptr_t kTagFinally = 2;   // val_sp bit 1: a finally or with entry

constexpr size_t kIterNSlots = sizeof(zv_obj_iter_buf_t) / sizeof(zv_obj_t);
static_assert(kIterNSlots == 4, "a for-loop iterator takes four stack slots");

inline zv_obj_t *val_sp_ptr(zv_obj_t *tagged) {
    return reinterpret_cast<zv_obj_t *>(reinterpret_cast<uintptr_t>(tagged) & ~uintptr_t(3));
}
inline uintptr_t val_sp_tag(zv_obj_t *tagged) { return reinterpret_cast<uintptr_t>(tagged) & 3; }

inline zv_uint_t decode_uint(const byte *&ip) {
    zv_uint_t v = 0;
    byte b;
    do {
        b = *ip++;
        v = (v << 7) | (b & 0x7f);
    } while (b & 0x80);
    return v;
}

inline zv_int_t decode_jump(const byte *&ip, bool is_signed) {
    zv_int_t v;
    if (ip[0] & 0x80) {
        v = zv_int_t((ip[0] & 0x7f) | (zv_uint_t(ip[1]) << 7));
        if (is_signed) {
            v -= 0x4000;
        }
        ip += 2;
    } else {
        v = ip[0];
        if (is_signed) {
            v -= 0x40;
        }
        ip += 1;
    }
    return v;
}

[[noreturn]] void raise_unbound_local() {
    zv_raise_msg(&zv_type_UnboundLocalError, ZV_ERROR_TEXT("local variable referenced before assignment"));
}

[[noreturn]] void raise_unbound_free() {
    zv_raise_msg(&zv_type_NameError, ZV_ERROR_TEXT("free variable referenced before assignment"));
}

// What `raise X` raises: an instance of X when X is a type.
zv_obj_t make_raise_obj(zv_obj_t o) {
    if (zv_obj_is_exception_type(o)) {
        o = zv_call_function_n_kw(o, 0, 0, nullptr);
    }
    if (!zv_obj_is_exception_instance(o)) {
        return zv_obj_new_exception_msg(&zv_type_TypeError, ZV_ERROR_TEXT("exceptions must derive from BaseException"));
    }
    return o;
}

// Where the last lookup of each instruction found its key, by the instruction's
// address: a probe of that one slot, checked against the key, saves the hash walk
// for globals, builtins and instance members. A stale entry only costs a full lookup.
uint16_t map_cache[256];

inline zv_map_elem_t *cached_lookup(zv_map_t *map, zv_obj_t key, size_t slot) {
    size_t pos = map_cache[slot];
    if (pos < map->alloc && map->table[pos].key == key) {
        return &map->table[pos];
    }
    zv_map_elem_t *e = zv_map_lookup(map, key, ZV_MAP_LOOKUP);
    if (e != nullptr) {
        map_cache[slot] = uint16_t(e - map->table);
    }
    return e;
}

inline size_t cache_slot(const byte *ip) { return (reinterpret_cast<uintptr_t>(ip) >> 1) & 0xff; }

// What each LOAD_METHOD on an instance last found: a function of the class taken with
// self. Valid while the class is the same and no class dict changed (the epoch), and the
// instance has no member of that name; the class dict holds the function meanwhile.
struct method_site_t {
    const zv_obj_type_t *type;
    uint32_t epoch;
    qstr attr;
    zv_obj_t fun;
};
method_site_t method_sites[256];

// A small interned-key table is scanned in line; others take the full lookup.
inline bool has_member(zv_map_t *map, zv_obj_t key) {
    if (map->all_keys_are_qstrs && map->alloc <= 12) {
        for (size_t i = 0, n = map->alloc; i < n; ++i) {
            if (map->table[i].key == key) {
                return true;
            }
        }
        return false;
    }
    return zv_map_lookup(map, key, ZV_MAP_LOOKUP) != nullptr;
}

// Where each STORE_ATTR last added a new member, and where that key's probe starts: the
// instances of a class get their members in the same order, so the next instance's
// table takes the key in the same slot. The slot is right when the table has the same
// size, the slot is empty and every slot from the start up to it holds another key,
// which is exactly where the full lookup would put it.
struct add_cache_entry_t {
    zv_obj_t key;
    uint16_t alloc;
    uint8_t start;
    uint8_t pos;
};
add_cache_entry_t add_cache[256];

inline zv_map_elem_t *cached_add(zv_map_t *map, zv_obj_t key, size_t slot) {
    const add_cache_entry_t &c = add_cache[slot];
    if (c.key != key || c.alloc != map->alloc || !map->all_keys_are_qstrs) {
        return nullptr;
    }
    zv_map_elem_t *table = map->table;
    if (table[c.pos].key != ZV_OBJ_NULL) {
        return nullptr;
    }
    for (size_t i = c.start; i != c.pos; i = i + 1 == c.alloc ? 0 : i + 1) {
        zv_obj_t k = table[i].key;
        if (k == ZV_OBJ_NULL || k == ZV_OBJ_SENTINEL || k == key) {
            return nullptr;
        }
    }
    map->used += 1;
    table[c.pos].key = key;
    return &table[c.pos];
}

void remember_add(const zv_map_t *map, zv_obj_t key, size_t slot, const zv_map_elem_t *e) {
    if (map->alloc <= 0xff && !map->is_ordered) {
        size_t start = qstr_hash(zv_obj_qstr_value(key)) % map->alloc;
        add_cache[slot] = {key, uint16_t(map->alloc), uint8_t(start), uint8_t(e - map->table)};
    }
}

// An instance of a user class without __getattribute__/__setattr__ of its own.
inline zv_obj_instance_t *plain_instance(zv_obj_t o) {
    if (!zv_obj_is_obj(o)) {
        return nullptr;
    }
    const zv_obj_type_t *t = zv_obj_to_ptr<zv_obj_base_t>(o)->type;
    if ((t->flags & (ZV_TYPEFLAG_USER_CLASS | ZV_TYPEFLAG_SPECIAL_ACCESSORS)) != ZV_TYPEFLAG_USER_CLASS) {
        return nullptr;
    }
    return zv_obj_to_ptr<zv_obj_instance_t>(o);
}

// The result of a small-int binary op when it stays in the small range; null otherwise.
inline zv_obj_t small_int_fast(unsigned op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_int_t a = zv_obj_small_int_value(lhs);
    zv_int_t b = zv_obj_small_int_value(rhs);
    switch (op) {
        case ZV_BINARY_OP_LESS: return zv_obj_new_bool(a < b);
        case ZV_BINARY_OP_MORE: return zv_obj_new_bool(a > b);
        case ZV_BINARY_OP_EQUAL: return zv_obj_new_bool(a == b);
        case ZV_BINARY_OP_LESS_EQUAL: return zv_obj_new_bool(a <= b);
        case ZV_BINARY_OP_MORE_EQUAL: return zv_obj_new_bool(a >= b);
        case ZV_BINARY_OP_NOT_EQUAL: return zv_obj_new_bool(a != b);
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD: {
            zv_int_t r = a + b;  // both 31-bit: cannot overflow the machine word
            return zv_small_int_fits(r) ? zv_obj_new_small_int(r) : ZV_OBJ_NULL;
        }
        case ZV_BINARY_OP_SUBTRACT:
        case ZV_BINARY_OP_INPLACE_SUBTRACT: {
            zv_int_t r = a - b;
            return zv_small_int_fits(r) ? zv_obj_new_small_int(r) : ZV_OBJ_NULL;
        }
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            zv_int_t r;
            if (__builtin_mul_overflow(a, b, &r) || !zv_small_int_fits(r)) {
                return ZV_OBJ_NULL;
            }
            return zv_obj_new_small_int(r);
        }
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_INPLACE_FLOOR_DIVIDE: {
            if (b == 0) {
                return ZV_OBJ_NULL;  // the runtime raises
            }
            zv_int_t q = a / b;  // -2^30 / -1 fits the word; the fit check catches it
            if ((a % b != 0) && ((a < 0) != (b < 0))) {
                q -= 1;
            }
            return zv_small_int_fits(q) ? zv_obj_new_small_int(q) : ZV_OBJ_NULL;
        }
        case ZV_BINARY_OP_MODULO:
        case ZV_BINARY_OP_INPLACE_MODULO: {
            if (b == 0) {
                return ZV_OBJ_NULL;
            }
            zv_int_t m = a % b;
            if (m != 0 && ((m < 0) != (b < 0))) {
                m += b;
            }
            return zv_obj_new_small_int(m);
        }
        case ZV_BINARY_OP_AND:
        case ZV_BINARY_OP_INPLACE_AND: return zv_obj_new_small_int(a & b);
        case ZV_BINARY_OP_OR:
        case ZV_BINARY_OP_INPLACE_OR: return zv_obj_new_small_int(a | b);
        case ZV_BINARY_OP_XOR:
        case ZV_BINARY_OP_INPLACE_XOR: return zv_obj_new_small_int(a ^ b);
        default: return ZV_OBJ_NULL;
    }
}

// Runs the frame inside the caller's handler; an exception leaves by a jump.
// code_state->ip holds the start of the instruction being run, so the handler knows
// where the exception arose.
zv_vm_return_kind_t run(zv_code_state_t *code_state, zv_obj_t inject_exc) {
    // Filled once: C++ has no array designators for the label table.
    static const void *entry_table[256];
    if (entry_table[0] == nullptr) {
        for (auto &e : entry_table) {
            e = &&entry_default;
        }
        entry_table[ZV_BC_LOAD_CONST_STRING] = &&entry_LOAD_CONST_STRING;
        entry_table[ZV_BC_LOAD_NAME] = &&entry_LOAD_NAME;
        entry_table[ZV_BC_LOAD_GLOBAL] = &&entry_LOAD_GLOBAL;
        entry_table[ZV_BC_LOAD_ATTR] = &&entry_LOAD_ATTR;
        entry_table[ZV_BC_LOAD_METHOD] = &&entry_LOAD_METHOD;
        entry_table[ZV_BC_LOAD_SUPER_METHOD] = &&entry_LOAD_SUPER_METHOD;
        entry_table[ZV_BC_STORE_NAME] = &&entry_STORE_NAME;
        entry_table[ZV_BC_STORE_GLOBAL] = &&entry_STORE_GLOBAL;
        entry_table[ZV_BC_STORE_ATTR] = &&entry_STORE_ATTR;
        entry_table[ZV_BC_DELETE_NAME] = &&entry_DELETE_NAME;
        entry_table[ZV_BC_DELETE_GLOBAL] = &&entry_DELETE_GLOBAL;
        entry_table[ZV_BC_IMPORT_NAME] = &&entry_IMPORT_NAME;
        entry_table[ZV_BC_IMPORT_FROM] = &&entry_IMPORT_FROM;
        entry_table[ZV_BC_MAKE_CLOSURE] = &&entry_MAKE_CLOSURE;
        entry_table[ZV_BC_MAKE_CLOSURE_DEFARGS] = &&entry_MAKE_CLOSURE_DEFARGS;
        entry_table[ZV_BC_LOAD_CONST_SMALL_INT] = &&entry_LOAD_CONST_SMALL_INT;
        entry_table[ZV_BC_LOAD_CONST_OBJ] = &&entry_LOAD_CONST_OBJ;
        entry_table[ZV_BC_LOAD_FAST_N] = &&entry_LOAD_FAST_N;
        entry_table[ZV_BC_LOAD_DEREF] = &&entry_LOAD_DEREF;
        entry_table[ZV_BC_STORE_FAST_N] = &&entry_STORE_FAST_N;
        entry_table[ZV_BC_STORE_DEREF] = &&entry_STORE_DEREF;
        entry_table[ZV_BC_DELETE_FAST] = &&entry_DELETE_FAST;
        entry_table[ZV_BC_DELETE_DEREF] = &&entry_DELETE_DEREF;
        entry_table[ZV_BC_BUILD_TUPLE] = &&entry_BUILD_TUPLE;
        entry_table[ZV_BC_BUILD_LIST] = &&entry_BUILD_LIST;
        entry_table[ZV_BC_BUILD_MAP] = &&entry_BUILD_MAP;
        entry_table[ZV_BC_BUILD_SET] = &&entry_BUILD_SET;
        entry_table[ZV_BC_BUILD_SLICE] = &&entry_BUILD_SLICE;
        entry_table[ZV_BC_STORE_COMP] = &&entry_STORE_COMP;
        entry_table[ZV_BC_UNPACK_SEQUENCE] = &&entry_UNPACK_SEQUENCE;
        entry_table[ZV_BC_UNPACK_EX] = &&entry_UNPACK_EX;
        entry_table[ZV_BC_MAKE_FUNCTION] = &&entry_MAKE_FUNCTION;
        entry_table[ZV_BC_MAKE_FUNCTION_DEFARGS] = &&entry_MAKE_FUNCTION_DEFARGS;
        entry_table[ZV_BC_CALL_FUNCTION] = &&entry_CALL_FUNCTION;
        entry_table[ZV_BC_CALL_FUNCTION_VAR_KW] = &&entry_CALL_FUNCTION_VAR_KW;
        entry_table[ZV_BC_CALL_METHOD] = &&entry_CALL_METHOD;
        entry_table[ZV_BC_CALL_METHOD_VAR_KW] = &&entry_CALL_METHOD_VAR_KW;
        entry_table[ZV_BC_UNWIND_JUMP] = &&entry_UNWIND_JUMP;
        entry_table[ZV_BC_JUMP] = &&entry_JUMP;
        entry_table[ZV_BC_POP_JUMP_IF_TRUE] = &&entry_POP_JUMP_IF_TRUE;
        entry_table[ZV_BC_POP_JUMP_IF_FALSE] = &&entry_POP_JUMP_IF_FALSE;
        entry_table[ZV_BC_JUMP_IF_TRUE_OR_POP] = &&entry_JUMP_IF_TRUE_OR_POP;
        entry_table[ZV_BC_JUMP_IF_FALSE_OR_POP] = &&entry_JUMP_IF_FALSE_OR_POP;
        entry_table[ZV_BC_SETUP_WITH] = &&entry_SETUP_WITH;
        entry_table[ZV_BC_SETUP_EXCEPT] = &&entry_SETUP_EXCEPT;
        entry_table[ZV_BC_SETUP_FINALLY] = &&entry_SETUP_FINALLY;
        entry_table[ZV_BC_POP_EXCEPT_JUMP] = &&entry_POP_EXCEPT_JUMP;
        entry_table[ZV_BC_FOR_ITER] = &&entry_FOR_ITER;
        entry_table[ZV_BC_LOAD_CONST_FALSE] = &&entry_LOAD_CONST_FALSE;
        entry_table[ZV_BC_LOAD_CONST_NONE] = &&entry_LOAD_CONST_NONE;
        entry_table[ZV_BC_LOAD_CONST_TRUE] = &&entry_LOAD_CONST_TRUE;
        entry_table[ZV_BC_LOAD_NULL] = &&entry_LOAD_NULL;
        entry_table[ZV_BC_LOAD_BUILD_CLASS] = &&entry_LOAD_BUILD_CLASS;
        entry_table[ZV_BC_LOAD_SUBSCR] = &&entry_LOAD_SUBSCR;
        entry_table[ZV_BC_STORE_SUBSCR] = &&entry_STORE_SUBSCR;
        entry_table[ZV_BC_DUP_TOP] = &&entry_DUP_TOP;
        entry_table[ZV_BC_DUP_TOP_TWO] = &&entry_DUP_TOP_TWO;
        entry_table[ZV_BC_POP_TOP] = &&entry_POP_TOP;
        entry_table[ZV_BC_ROT_TWO] = &&entry_ROT_TWO;
        entry_table[ZV_BC_ROT_THREE] = &&entry_ROT_THREE;
        entry_table[ZV_BC_WITH_CLEANUP] = &&entry_WITH_CLEANUP;
        entry_table[ZV_BC_END_FINALLY] = &&entry_END_FINALLY;
        entry_table[ZV_BC_GET_ITER] = &&entry_GET_ITER;
        entry_table[ZV_BC_GET_ITER_STACK] = &&entry_GET_ITER_STACK;
        entry_table[ZV_BC_STORE_MAP] = &&entry_STORE_MAP;
        entry_table[ZV_BC_RETURN_VALUE] = &&entry_RETURN_VALUE;
        entry_table[ZV_BC_RAISE_LAST] = &&entry_RAISE_LAST;
        entry_table[ZV_BC_RAISE_OBJ] = &&entry_RAISE_OBJ;
        entry_table[ZV_BC_RAISE_FROM] = &&entry_RAISE_FROM;
        entry_table[ZV_BC_YIELD_VALUE] = &&entry_YIELD_VALUE;
        entry_table[ZV_BC_YIELD_FROM] = &&entry_YIELD_FROM;
        entry_table[ZV_BC_IMPORT_STAR] = &&entry_IMPORT_STAR;
        for (unsigned i = 0x70; i <= 0xaf; ++i) {
            entry_table[i] = &&entry_LOAD_CONST_SMALL_INT_MULTI;
        }
        for (unsigned i = 0xb0; i <= 0xbf; ++i) {
            entry_table[i] = &&entry_LOAD_FAST_MULTI;
        }
        for (unsigned i = 0xc0; i <= 0xcf; ++i) {
            entry_table[i] = &&entry_STORE_FAST_MULTI;
        }
        for (unsigned i = 0xd0; i <= 0xd3; ++i) {
            entry_table[i] = &&entry_UNARY_OP_MULTI;
        }
        for (unsigned i = 0xd7; i <= 0xf9; ++i) {
            entry_table[i] = &&entry_BINARY_OP_MULTI;
        }
    }

    zv_obj_fun_bc_t *const fun_bc = code_state->fun_bc;
    const uint16_t *const qstr_table = fun_bc->context->constants.qstr_table;
    zv_obj_t *const obj_table = fun_bc->context->constants.obj_table;
    zv_obj_t *const fastn = &code_state->state[code_state->n_state - 1];  // local k: fastn[-k]
    zv_exc_stack_t *const exc_stack = zv_code_state_exc_stack(code_state);

    const byte *ip = code_state->ip;
    zv_obj_t *sp = code_state->sp;
    zv_exc_stack_t *exc_sp = exc_stack + (code_state->exc_sp_idx & ~kInExceptBlock) - 1;
    uint16_t in_except = code_state->exc_sp_idx & kInExceptBlock;
    zv_uint_t unum;
    zv_obj_t obj;

#define SYNC_EXC() (code_state->exc_sp_idx = uint16_t((exc_sp - exc_stack + 1) | in_except))
#define DISPATCH()                                                                         \
    do {                                                                                   \
        code_state->ip = ip;                                                               \
        goto *entry_table[*ip++];                                                          \
    } while (0)
#define DISPATCH_WITH_PEND_EXC_CHECK()                                                     \
    do {                                                                                   \
        if (ZV_STATE_ROOTS(pending_exception) != nullptr) {                                \
            code_state->ip = ip;                                                           \
            zv_handle_pending(true);                                                       \
        }                                                                                  \
        DISPATCH();                                                                        \
    } while (0)
#define TOP() (*sp)
#define SET_TOP(v) (*sp = (v))
#define PUSH(v)                                                                            \
    do {                                                                                   \
        zv_obj_t v_ = (v);                                                                 \
        *++sp = v_;                                                                        \
    } while (0)
#define POP() (*sp--)
#define DECODE_QSTR (qstr(qstr_table[decode_uint(ip)]))
#define PUSH_EXC_BLOCK(is_finally)                                                          \
    do {                                                                                   \
        zv_uint_t ulab_ = zv_uint_t(decode_jump(ip, false));                                \
        ++exc_sp;                                                                          \
        exc_sp->handler = ip + ulab_;                                                      \
        exc_sp->val_sp = reinterpret_cast<zv_obj_t *>(reinterpret_cast<uintptr_t>(sp) |     \
            ((is_finally) ? kTagFinally : 0) | (in_except ? kTagInExcept : 0));            \
        exc_sp->prev_exc = ZV_OBJ_NULL;                                                    \
        in_except = 0;                                                                     \
        SYNC_EXC();                                                                        \
    } while (0)
#define POP_EXC_BLOCK()                                                                     \
    do {                                                                                   \
        in_except = (val_sp_tag(exc_sp->val_sp) & kTagInExcept) ? kInExceptBlock : 0;      \
        --exc_sp;                                                                          \
        SYNC_EXC();                                                                        \
    } while (0)
// Drop the running finally's marker under the new unwinding's top value.
#define CANCEL_ACTIVE_FINALLY()                                                             \
    do {                                                                                   \
        if (zv_obj_is_small_int(sp[-1])) {                                                 \
            sp[-2] = sp[0];                                                                \
            sp -= 2;                                                                       \
        } else {                                                                           \
            sp[-1] = sp[0];                                                                \
            --sp;                                                                          \
        }                                                                                  \
    } while (0)

    if (inject_exc != ZV_OBJ_NULL) {
        // A generator resumed by throw() or close(): a delegation passes it on, a yield
        // raises it where it stopped.
        if (*ip == ZV_BC_YIELD_FROM) {
            code_state->ip = ip++;
            obj = inject_exc;
            goto yield_from;
        }
        if (sp != &code_state->state[0] - 1) {
            code_state->ip = ip - 1;
        }
        zv_raise_o(make_raise_obj(inject_exc));
    }
    DISPATCH();

entry_default:
    zv_raise_msg_varg(&zv_type_NotImplementedError, ZV_ERROR_TEXT("opcode 0x%02x"), unsigned(ip[-1]));

entry_LOAD_CONST_FALSE:
    PUSH(zv_const_false);
    DISPATCH();
entry_LOAD_CONST_NONE:
    PUSH(zv_const_none);
    DISPATCH();
entry_LOAD_CONST_TRUE:
    PUSH(zv_const_true);
    DISPATCH();
entry_LOAD_CONST_SMALL_INT: {
    const byte *p = ip;
    zv_int_t v = zv_decode_sint(&p);
    ip = p;
    PUSH(zv_obj_new_small_int(v));
    DISPATCH();
}
entry_LOAD_CONST_SMALL_INT_MULTI:
    PUSH(zv_obj_new_small_int(zv_int_t(ip[-1]) - 0x80));
    DISPATCH();
entry_LOAD_CONST_STRING:
    PUSH(zv_obj_new_qstr(DECODE_QSTR));
    DISPATCH();
entry_LOAD_CONST_OBJ:
    PUSH(obj_table[decode_uint(ip)]);
    DISPATCH();
entry_LOAD_NULL:
    PUSH(ZV_OBJ_NULL);
    DISPATCH();

entry_LOAD_FAST_MULTI:
    obj = fastn[-zv_int_t(ip[-1] - ZV_BC_LOAD_FAST_MULTI)];
    goto load_check;
entry_LOAD_FAST_N:
    obj = fastn[-zv_int_t(decode_uint(ip))];
load_check:
    if (obj == ZV_OBJ_NULL) {
        raise_unbound_local();
    }
    PUSH(obj);
    DISPATCH();
entry_LOAD_DEREF:
    obj = zv_obj_cell_get(fastn[-zv_int_t(decode_uint(ip))]);
    if (obj == ZV_OBJ_NULL) {
        raise_unbound_free();
    }
    PUSH(obj);
    DISPATCH();
entry_STORE_FAST_MULTI:
    fastn[-zv_int_t(ip[-1] - ZV_BC_STORE_FAST_MULTI)] = POP();
    DISPATCH();
entry_STORE_FAST_N:
    fastn[-zv_int_t(decode_uint(ip))] = POP();
    DISPATCH();
entry_STORE_DEREF:
    zv_obj_cell_set(fastn[-zv_int_t(decode_uint(ip))], POP());
    DISPATCH();
entry_DELETE_FAST:
    unum = decode_uint(ip);
    if (fastn[-zv_int_t(unum)] == ZV_OBJ_NULL) {
        raise_unbound_local();
    }
    fastn[-zv_int_t(unum)] = ZV_OBJ_NULL;
    DISPATCH();
entry_DELETE_DEREF:
    unum = decode_uint(ip);
    if (zv_obj_cell_get(fastn[-zv_int_t(unum)]) == ZV_OBJ_NULL) {
        raise_unbound_free();
    }
    zv_obj_cell_set(fastn[-zv_int_t(unum)], ZV_OBJ_NULL);
    DISPATCH();

entry_LOAD_NAME:
    if (zv_locals_get() != zv_globals_get()) {
        PUSH(zv_load_name(DECODE_QSTR));
        DISPATCH();
    }
entry_LOAD_GLOBAL: {
    size_t slot = cache_slot(ip);
    qstr q = DECODE_QSTR;
    zv_obj_t key = zv_obj_new_qstr(q);
    zv_obj_dict_t *g = zv_globals_get();
    zv_map_elem_t *e = g != nullptr ? cached_lookup(&g->map, key, slot) : nullptr;
    if (e == nullptr && ZV_STATE_ROOTS(builtins_override) == nullptr) {
        e = cached_lookup(&zv_module_builtins.globals->map, key, slot ^ 0x80);
    }
    PUSH(e != nullptr ? e->value : zv_load_global(q));
    DISPATCH();
}
entry_STORE_NAME:
    zv_store_name(DECODE_QSTR, POP());
    DISPATCH();
entry_STORE_GLOBAL:
    zv_store_global(DECODE_QSTR, POP());
    DISPATCH();
entry_DELETE_NAME:
    zv_delete_name(DECODE_QSTR);
    DISPATCH();
entry_DELETE_GLOBAL:
    zv_delete_global(DECODE_QSTR);
    DISPATCH();
entry_LOAD_ATTR: {
    size_t slot = cache_slot(ip);
    qstr q = DECODE_QSTR;
    zv_obj_instance_t *inst = plain_instance(TOP());
    if (inst != nullptr) {
        zv_map_elem_t *e = cached_lookup(&inst->members, zv_obj_new_qstr(q), slot);
        if (e != nullptr) {
            SET_TOP(e->value);
            DISPATCH();
        }
    }
    SET_TOP(zv_load_attr(TOP(), q));
    DISPATCH();
}
entry_LOAD_METHOD: {
    size_t slot = cache_slot(ip);
    qstr q = DECODE_QSTR;
    zv_obj_instance_t *inst = plain_instance(*sp);
    if (inst != nullptr) {
        // by site and class, so a call site that sees a few classes keeps them all
        method_site_t &m = method_sites[(slot ^ (reinterpret_cast<uintptr_t>(inst->base.type) >> 4)) & 0xff];
        zv_obj_t self = *sp;
        if (m.type == inst->base.type && m.attr == q && m.epoch == method_cache_epoch &&
            !has_member(&inst->members, zv_obj_new_qstr(q))) {
            sp[0] = m.fun;
            sp[1] = self;
        } else if (zv_obj_instance_load_method_fast(self, q, sp)) {
            if (sp[1] == self) {
                // a function of the class, called with self: the same for every instance
                m = {inst->base.type, method_cache_epoch, q, sp[0]};
            }
        } else {
            zv_load_method(self, q, sp);
        }
    } else {
        zv_load_method(*sp, q, sp);
    }
    sp += 1;
    DISPATCH();
}
entry_LOAD_SUPER_METHOD:
    sp -= 1;
    zv_load_super_method(DECODE_QSTR, sp - 1);
    DISPATCH();
entry_STORE_ATTR: {
    size_t slot = cache_slot(ip);
    qstr q = DECODE_QSTR;
    zv_obj_instance_t *inst = plain_instance(TOP());
    if (inst != nullptr && sp[-1] != ZV_OBJ_NULL) {
        // On a class without accessors nothing else can claim the name: an existing
        // member is overwritten, a new one added (but the exception chaining fields
        // live in the native part).
        zv_obj_t key = zv_obj_new_qstr(q);
        zv_map_t *members = &inst->members;
        size_t pos = map_cache[slot];
        zv_map_elem_t *e;
        if (pos < members->alloc && members->table[pos].key == key) {
            e = &members->table[pos];
        } else if (zv_obj_exception_native_attr(q)) {
            e = cached_lookup(members, key, slot);
        } else if ((e = cached_add(members, key, slot)) == nullptr) {
            e = zv_map_lookup(members, key, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND);
            if (e->value == ZV_OBJ_NULL) {
                remember_add(members, key, slot, e);
            } else {
                map_cache[slot] = uint16_t(e - members->table);
            }
        }
        if (e != nullptr) {
            e->value = sp[-1];
            sp -= 2;
            DISPATCH();
        }
    }
    sp -= 2;
    zv_store_attr(sp[2], q, sp[1]);
    DISPATCH();
}
entry_LOAD_BUILD_CLASS:
    PUSH(zv_load_build_class());
    DISPATCH();
entry_LOAD_SUBSCR:
    obj = POP();
    if (zv_obj_is_small_int(obj) && zv_obj_is_obj(TOP())) {
        // list[i] and tuple[i] in range: the item, as the subscript slot would give it
        const zv_obj_type_t *t = zv_obj_to_ptr<zv_obj_base_t>(TOP())->type;
        zv_int_t i = zv_obj_small_int_value(obj);
        if (t == &zv_type_list) {
            auto *l = zv_obj_to_ptr<zv_obj_list_t>(TOP());
            size_t at = i < 0 ? size_t(i) + l->len : size_t(i);
            if (at < l->len) {
                SET_TOP(l->items[at]);
                DISPATCH();
            }
        } else if (t == &zv_type_tuple) {
            auto *tu = zv_obj_to_ptr<zv_obj_tuple_t>(TOP());
            size_t at = i < 0 ? size_t(i) + tu->len : size_t(i);
            if (at < tu->len) {
                SET_TOP(tu->items[at]);
                DISPATCH();
            }
        }
    }
    SET_TOP(zv_obj_subscr(TOP(), obj, ZV_OBJ_SENTINEL));
    DISPATCH();
entry_STORE_SUBSCR:
    sp -= 3;
    // a null value is a deletion
    if (zv_obj_is_small_int(sp[3]) && sp[1] != ZV_OBJ_NULL && zv_obj_is_exact_type(sp[2], &zv_type_list)) {
        auto *l = zv_obj_to_ptr<zv_obj_list_t>(sp[2]);
        zv_int_t i = zv_obj_small_int_value(sp[3]);
        size_t at = i < 0 ? size_t(i) + l->len : size_t(i);
        if (at < l->len) {
            l->items[at] = sp[1];
            DISPATCH();
        }
    }
    zv_store_subscr_or_delete(sp[2], sp[3], sp[1]);
    DISPATCH();

entry_IMPORT_NAME: {
    qstr q = DECODE_QSTR;
    obj = POP();
    SET_TOP(zv_import_name(q, obj, TOP()));
    DISPATCH();
}
entry_IMPORT_FROM: {
    qstr q = DECODE_QSTR;
    obj = zv_import_from(TOP(), q);
    PUSH(obj);
    DISPATCH();
}
entry_IMPORT_STAR:
    zv_import_all(POP());
    DISPATCH();

entry_DUP_TOP:
    obj = TOP();
    PUSH(obj);
    DISPATCH();
entry_DUP_TOP_TWO:
    sp += 2;
    sp[0] = sp[-2];
    sp[-1] = sp[-3];
    DISPATCH();
entry_POP_TOP:
    sp -= 1;
    DISPATCH();
entry_ROT_TWO:
    obj = sp[0];
    sp[0] = sp[-1];
    sp[-1] = obj;
    DISPATCH();
entry_ROT_THREE:
    obj = sp[0];
    sp[0] = sp[-1];
    sp[-1] = sp[-2];
    sp[-2] = obj;
    DISPATCH();

entry_JUMP: {
    zv_int_t d = decode_jump(ip, true);
    ip += d;
    if (d < 0) {
        DISPATCH_WITH_PEND_EXC_CHECK();
    }
    DISPATCH();
}
entry_POP_JUMP_IF_TRUE: {
    zv_int_t d = decode_jump(ip, true);
    obj = POP();
    if (obj == zv_const_true || (obj != zv_const_false && zv_obj_is_true(obj))) {
        ip += d;
        if (d < 0) {
            DISPATCH_WITH_PEND_EXC_CHECK();
        }
    }
    DISPATCH();
}
entry_POP_JUMP_IF_FALSE: {
    zv_int_t d = decode_jump(ip, true);
    obj = POP();
    if (obj == zv_const_false || (obj != zv_const_true && !zv_obj_is_true(obj))) {
        ip += d;
        if (d < 0) {
            DISPATCH_WITH_PEND_EXC_CHECK();
        }
    }
    DISPATCH();
}
entry_JUMP_IF_TRUE_OR_POP: {
    zv_int_t d = decode_jump(ip, false);
    if (zv_obj_is_true(TOP())) {
        ip += d;
    } else {
        sp--;
    }
    DISPATCH();
}
entry_JUMP_IF_FALSE_OR_POP: {
    zv_int_t d = decode_jump(ip, false);
    if (zv_obj_is_true(TOP())) {
        sp--;
    } else {
        ip += d;
    }
    DISPATCH();
}

entry_SETUP_WITH: {
    obj = TOP();
    // (ctx) -> (__exit__, self, result of __enter__)
    zv_load_method_maybe(obj, ZV_QSTR___exit__, sp);
    zv_load_method_maybe(obj, ZV_QSTR___enter__, sp + 2);
    if (sp[0] == ZV_OBJ_NULL || sp[2] == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object does not support the context manager protocol"),
            zv_obj_get_type_str(obj));
    }
    zv_obj_t ret = zv_call_method_n_kw(0, 0, sp + 2);
    sp += 1;
    PUSH_EXC_BLOCK(true);
    PUSH(ret);
    DISPATCH();
}
entry_SETUP_EXCEPT:
    PUSH_EXC_BLOCK(false);
    DISPATCH();
entry_SETUP_FINALLY:
    PUSH_EXC_BLOCK(true);
    DISPATCH();

entry_WITH_CLEANUP:
    // (..., __exit__, self, marker): call __exit__ and keep only the marker
    if (TOP() == zv_const_none) {
        sp[1] = zv_const_none;
        sp[2] = zv_const_none;
        sp -= 2;
        zv_call_method_n_kw(3, 0, sp);
        SET_TOP(zv_const_none);
    } else if (zv_obj_is_small_int(TOP())) {
        // (..., __exit__, self, data, marker) for return and unwind jumps alike
        zv_obj_t data = sp[-1];
        zv_obj_t cause = sp[0];
        sp[-1] = zv_const_none;
        sp[0] = zv_const_none;
        sp[1] = zv_const_none;
        zv_call_method_n_kw(3, 0, sp - 3);
        sp[-3] = data;
        sp[-2] = cause;
        sp -= 2;
    } else {
        // (..., __exit__, self, exc): __exit__(type, exc, None); true swallows it
        sp[1] = sp[0];
        sp[0] = zv_obj_from_ptr(zv_obj_get_type(sp[0]));
        sp[2] = zv_const_none;
        sp -= 2;
        zv_obj_t ret = zv_call_method_n_kw(3, 0, sp);
        if (zv_obj_is_true(ret)) {
            SET_TOP(zv_const_none);
        } else {
            sp[0] = sp[3];
        }
    }
    DISPATCH();

entry_END_FINALLY:
    POP_EXC_BLOCK();
    if (TOP() == zv_const_none) {
        sp--;
    } else if (zv_obj_is_small_int(TOP())) {
        zv_int_t cause = zv_obj_small_int_value(POP());
        if (cause < 0) {
            goto unwind_return;
        }
        unum = zv_uint_t(cause);
        goto unwind_jump;
    } else {
        zv_raise_o(TOP());
    }
    DISPATCH();

entry_UNWIND_JUMP: {
    zv_int_t d = decode_jump(ip, true);
    PUSH(zv_obj_from_ptr(ip + d));  // relative to the end of the offset, before the count byte
    unum = *ip++;
}
unwind_jump:
    // (..., dest_ip) with unum entries still to leave (bit 7: drop an iterator too)
    while ((unum & 0x7f) > 0) {
        unum -= 1;
        if (val_sp_tag(exc_sp->val_sp) & kTagFinally) {
            if (exc_sp->handler >= ip) {
                // run the finally that is not running yet; it comes back here
                PUSH(zv_obj_new_small_int(zv_int_t(unum)));
                ip = exc_sp->handler;
                DISPATCH();
            }
            CANCEL_ACTIVE_FINALLY();
        }
        POP_EXC_BLOCK();
    }
    ip = static_cast<const byte *>(POP());
    if (unum != 0) {
        sp -= kIterNSlots;
    }
    DISPATCH_WITH_PEND_EXC_CHECK();

entry_POP_EXCEPT_JUMP: {
    POP_EXC_BLOCK();
    zv_int_t d = decode_jump(ip, false);
    ip += d;
    DISPATCH_WITH_PEND_EXC_CHECK();
}

entry_GET_ITER:
    SET_TOP(zv_getiter(TOP(), nullptr));
    DISPATCH();
entry_GET_ITER_STACK: {
    obj = TOP();
    auto *iter_buf = reinterpret_cast<zv_obj_iter_buf_t *>(sp);
    sp += kIterNSlots - 1;
    obj = zv_getiter(obj, iter_buf);
    if (obj != zv_obj_from_ptr(iter_buf)) {
        // a heap iterator: slot 0 null, slot 1 the iterator
        sp[-3] = ZV_OBJ_NULL;
        sp[-2] = obj;
    }
    DISPATCH();
}
entry_FOR_ITER: {
    zv_int_t d = decode_jump(ip, false);
    code_state->sp = sp;
    obj = sp[-3] == ZV_OBJ_NULL ? sp[-2] : zv_obj_from_ptr(&sp[-3]);
    zv_obj_t value = zv_iternext_allow_raise(obj);
    if (value == ZV_OBJ_STOP_ITERATION) {
        sp -= kIterNSlots;
        ip += d;
    } else {
        PUSH(value);
    }
    DISPATCH_WITH_PEND_EXC_CHECK();
}

entry_BUILD_TUPLE:
    unum = decode_uint(ip);
    sp -= unum;
    PUSH(zv_obj_new_tuple(unum, sp + 1));
    DISPATCH();
entry_BUILD_LIST:
    unum = decode_uint(ip);
    sp -= unum;
    PUSH(zv_obj_new_list(unum, sp + 1));
    DISPATCH();
entry_BUILD_MAP:
    unum = decode_uint(ip);
    PUSH(zv_obj_new_dict(unum));
    DISPATCH();
entry_STORE_MAP:
    sp -= 2;
    zv_obj_subscr(sp[0], sp[2], sp[1]);
    DISPATCH();
entry_BUILD_SLICE: {
    unum = decode_uint(ip);
    zv_obj_t step = zv_const_none;
    if (unum == 3) {
        step = POP();
    }
    zv_obj_t stop = POP();
    SET_TOP(zv_obj_new_slice(TOP(), stop, step));
    DISPATCH();
}
entry_BUILD_SET:
    unum = decode_uint(ip);
    sp -= unum;
    PUSH(zv_obj_new_set(unum, sp + 1));
    DISPATCH();
entry_STORE_COMP:
    unum = decode_uint(ip);
    obj = sp[-zv_int_t(unum >> 2)];
    if ((unum & 3) == 0) {
        zv_obj_list_append(obj, sp[0]);
        sp--;
    } else if ((unum & 3) == 1) {
        zv_obj_subscr(obj, sp[0], sp[-1]);
        sp -= 2;
    } else {
        zv_obj_set_store(obj, sp[0]);
        sp--;
    }
    DISPATCH();
entry_UNPACK_SEQUENCE:
    unum = decode_uint(ip);
    zv_unpack_sequence(sp[0], unum, sp);
    sp += unum - 1;
    DISPATCH();
entry_UNPACK_EX:
    unum = decode_uint(ip);
    zv_unpack_ex(sp[0], unum, sp);
    sp += (unum & 0xff) + ((unum >> 8) & 0xff);
    DISPATCH();

entry_MAKE_FUNCTION:
    PUSH(zv_make_function_from_proto_fun(fun_bc->child_table[decode_uint(ip)], fun_bc->context, nullptr));
    DISPATCH();
entry_MAKE_FUNCTION_DEFARGS:
    unum = decode_uint(ip);
    sp -= 1;
    SET_TOP(zv_make_function_from_proto_fun(fun_bc->child_table[unum], fun_bc->context, sp));
    DISPATCH();
entry_MAKE_CLOSURE: {
    unum = decode_uint(ip);
    zv_uint_t n_closed = *ip++;
    sp -= n_closed - 1;
    SET_TOP(zv_make_closure_from_proto_fun(fun_bc->child_table[unum], fun_bc->context, n_closed, sp));
    DISPATCH();
}
entry_MAKE_CLOSURE_DEFARGS: {
    unum = decode_uint(ip);
    zv_uint_t n_closed = *ip++;
    sp -= 2 + n_closed - 1;
    SET_TOP(zv_make_closure_from_proto_fun(fun_bc->child_table[unum], fun_bc->context, 0x100 | n_closed, sp));
    DISPATCH();
}

entry_CALL_FUNCTION:
    unum = decode_uint(ip);
    sp -= (unum & 0xff) + ((unum >> 7) & 0x1fe);
    code_state->sp = sp;
    SET_TOP(zv_call_function_n_kw(*sp, unum & 0xff, (unum >> 8) & 0xff, sp + 1));
    DISPATCH_WITH_PEND_EXC_CHECK();
entry_CALL_FUNCTION_VAR_KW:
    unum = decode_uint(ip);
    sp -= (unum & 0xff) + ((unum >> 7) & 0x1fe) + 1;
    code_state->sp = sp;
    SET_TOP(zv_call_method_n_kw_var(false, unum, sp));
    DISPATCH_WITH_PEND_EXC_CHECK();
entry_CALL_METHOD:
    unum = decode_uint(ip);
    sp -= (unum & 0xff) + ((unum >> 7) & 0x1fe) + 1;
    code_state->sp = sp;
    SET_TOP(zv_call_method_n_kw(unum & 0xff, (unum >> 8) & 0xff, sp));
    DISPATCH_WITH_PEND_EXC_CHECK();
entry_CALL_METHOD_VAR_KW:
    unum = decode_uint(ip);
    sp -= (unum & 0xff) + ((unum >> 7) & 0x1fe) + 2;
    code_state->sp = sp;
    SET_TOP(zv_call_method_n_kw_var(true, unum, sp));
    DISPATCH_WITH_PEND_EXC_CHECK();

entry_RETURN_VALUE:
unwind_return:
    // run the finally blocks that are not running yet, innermost first
    while (exc_sp >= exc_stack) {
        if (val_sp_tag(exc_sp->val_sp) & kTagFinally) {
            if (exc_sp->handler >= ip) {
                // (..., X, [iterators,] ret_val): the value goes right above X
                zv_obj_t *finally_sp = val_sp_ptr(exc_sp->val_sp);
                finally_sp[1] = sp[0];
                sp = &finally_sp[1];
                PUSH(zv_obj_new_small_int(-1));
                ip = exc_sp->handler;
                DISPATCH();
            }
            CANCEL_ACTIVE_FINALLY();
        }
        POP_EXC_BLOCK();
    }
    code_state->sp = sp;
    code_state->ip = ip;
    return ZV_VM_RETURN_NORMAL;

entry_RAISE_LAST: {
    // the innermost exception being handled
    obj = ZV_OBJ_NULL;
    for (zv_exc_stack_t *e = exc_sp; e >= exc_stack; --e) {
        if (e->prev_exc != ZV_OBJ_NULL) {
            obj = e->prev_exc;
            break;
        }
    }
    if (obj == ZV_OBJ_NULL) {
        obj = zv_obj_new_exception_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("no active exception to reraise"));
    }
    zv_raise_o(obj);
}
entry_RAISE_OBJ:
    zv_raise_o(make_raise_obj(TOP()));
entry_RAISE_FROM: {
    zv_obj_t from = POP();
    obj = make_raise_obj(TOP());
    if (from != zv_const_none) {
        from = make_raise_obj(from);
    }
    zv_obj_exception_set_cause(obj, from);
    zv_raise_o(obj);
}

entry_YIELD_VALUE:
    code_state->ip = ip;
    code_state->sp = sp;
    return ZV_VM_RETURN_YIELD;

entry_YIELD_FROM:
    obj = ZV_OBJ_NULL;
yield_from: {
    // (..., delegate, value to send); obj: the exception to throw in, or null
    zv_obj_t send = POP();
    code_state->sp = sp;  // where a StopIteration from the delegate puts its value
    if (obj != ZV_OBJ_NULL) {
        obj = make_raise_obj(obj);
        send = ZV_OBJ_NULL;
    }
    zv_obj_t ret;
    zv_vm_return_kind_t kind = zv_resume(TOP(), send, obj, &ret);
    if (kind == ZV_VM_RETURN_YIELD) {
        // suspend on this instruction: the next resumption repeats it
        PUSH(ret);
        code_state->sp = sp;
        return ZV_VM_RETURN_YIELD;
    }
    if (kind == ZV_VM_RETURN_NORMAL) {
        SET_TOP(ret);
        if (obj != ZV_OBJ_NULL && zv_obj_exception_match(obj, &zv_type_GeneratorExit)) {
            zv_raise_o(obj);  // closing goes on outward even if the delegate swallowed it
        }
        DISPATCH();
    }
    sp -= 1;
    code_state->sp = sp;
    zv_raise_o(ret);
}

entry_UNARY_OP_MULTI:
    obj = TOP();
    if (ip[-1] == unsigned(ZV_BC_UNARY_OP_MULTI) + unsigned(ZV_UNARY_OP_NOT)) {
        SET_TOP(zv_obj_new_bool(!zv_obj_is_true(obj)));
    } else {
        SET_TOP(zv_unary_op(zv_unary_op_t(ip[-1] - ZV_BC_UNARY_OP_MULTI), obj));
    }
    DISPATCH();
entry_BINARY_OP_MULTI: {
    unsigned op = unsigned(ip[-1]) - ZV_BC_BINARY_OP_MULTI;
    zv_obj_t rhs = POP();
    zv_obj_t lhs = TOP();
    if (zv_obj_is_small_int(lhs) && zv_obj_is_small_int(rhs)) {
        zv_obj_t r = small_int_fast(op, lhs, rhs);
        if (r != ZV_OBJ_NULL) {
            SET_TOP(r);
            DISPATCH();
        }
    }
    SET_TOP(zv_binary_op(zv_binary_op_t(op), lhs, rhs));
    DISPATCH();
}

#undef SYNC_EXC
#undef DISPATCH
#undef DISPATCH_WITH_PEND_EXC_CHECK
#undef TOP
#undef SET_TOP
#undef PUSH
#undef POP
#undef DECODE_QSTR
#undef PUSH_EXC_BLOCK
#undef POP_EXC_BLOCK
#undef CANCEL_ACTIVE_FINALLY
}

void add_traceback_entry(zv_code_state_t *code_state, zv_obj_t exc) {
    const zv_obj_fun_bc_t *fun = code_state->fun_bc;
    zv_bc_prelude_t prelude;
    zv_bc_prelude_decode(fun->bytecode, &prelude);
    size_t offset = size_t(code_state->ip - prelude.opcodes);
    size_t line = zv_bc_get_source_line(prelude.line_info, prelude.line_info_top, offset);
    const uint16_t *qt = fun->context->constants.qstr_table;
    zv_obj_exception_add_traceback(exc, qt[0], line, qt[prelude.qstr_block_name_idx]);
}

}  // namespace

void zv_vm_forget_method_sites() { std::memset(method_sites, 0, sizeof(method_sites)); }

size_t zv_code_state_line(const zv_code_state_t *code_state, const byte *ip) {
    zv_bc_prelude_t prelude;
    zv_bc_prelude_decode(code_state->fun_bc->bytecode, &prelude);
    return zv_bc_get_source_line(prelude.line_info, prelude.line_info_top, size_t(ip - prelude.opcodes));
}

zv_vm_return_kind_t zv_execute_bytecode(zv_code_state_t *code_state, zv_obj_t inject_exc) {
    zv_cstack_check();
    zv_obj_dict_t *globals = static_cast<zv_obj_dict_t *>(code_state->fun_bc->context->globals);
    code_state->old_globals = zv_globals_get();
    if (globals != nullptr) {
        zv_globals_set(globals);
    }
    zv_obj_t volatile pending_inject = inject_exc;
    for (;;) {
        nlr_buf_t nlr;
        if (nlr_push(&nlr) == 0) {
            zv_obj_t inj = pending_inject;
            pending_inject = ZV_OBJ_NULL;
            zv_vm_return_kind_t kind = run(code_state, inj);
            nlr_pop();
            zv_globals_set(code_state->old_globals);
            return kind;
        }
        zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
        byte op = *code_state->ip;
        // A delegate that is no generator finishes by raising StopIteration: its value
        // is what the delegation evaluates to.
        if (op == ZV_BC_YIELD_FROM && zv_obj_is_exception_instance(exc) &&
            zv_obj_exception_match(exc, &zv_type_StopIteration)) {
            *code_state->sp = zv_obj_exception_get_value(exc);
            code_state->ip += 1;
            continue;
        }
        // A re-raise keeps the traceback it has.
        if (op != ZV_BC_END_FINALLY && op != ZV_BC_RAISE_LAST && zv_obj_is_exception_instance(exc)) {
            add_traceback_entry(code_state, exc);
        }
        zv_exc_stack_t *exc_stack = zv_code_state_exc_stack(code_state);
        size_t idx = code_state->exc_sp_idx & ~kInExceptBlock;
        bool in_except = (code_state->exc_sp_idx & kInExceptBlock) != 0;
        // Raised while a handler of this frame runs: that exception is its context.
        for (size_t i = idx; i > 0; --i) {
            if (exc_stack[i - 1].prev_exc != ZV_OBJ_NULL) {
                zv_obj_exception_set_context(exc, exc_stack[i - 1].prev_exc);
                break;
            }
        }
        // An exception in a running handler leaves that handler's entry behind; so does
        // one in a finally (or __exit__ call) entered without an exception, whose entry
        // stays until END_FINALLY: it must not run a second time.
        while (idx > 0) {
            const zv_exc_stack_t &top = exc_stack[idx - 1];
            bool running_finally = (val_sp_tag(top.val_sp) & kTagFinally) != 0 && top.handler <= code_state->ip;
            if (!in_except && !running_finally) {
                break;
            }
            in_except = (val_sp_tag(top.val_sp) & kTagInExcept) != 0;
            --idx;
        }
        if (idx == 0) {
            code_state->exc_sp_idx = 0;
            code_state->state[0] = exc;
            zv_globals_set(code_state->old_globals);
            return ZV_VM_RETURN_EXCEPTION;
        }
        zv_exc_stack_t *e = &exc_stack[idx - 1];
        code_state->exc_sp_idx = uint16_t(idx | kInExceptBlock);
        code_state->ip = e->handler;
        zv_obj_t *sp = val_sp_ptr(e->val_sp);
        e->prev_exc = exc;
        *++sp = exc;
        code_state->sp = sp;
    }
}
