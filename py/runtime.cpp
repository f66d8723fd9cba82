// The runtime state of a run and the operations on objects that the interpreter and
// native code share.
#include "py/runtime.h"

#include <cmath>
#include <cstring>

#include "py/builtinimport.h"
#include "py/gc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objcomplex.h"
#include "py/objfloat.h"
#include "py/objint.h"
#include "py/objlist.h"
#include "py/objtype.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/state.h"
#include "py/vstr.h"

// --- lifecycle -----------------------------------------------------------------------------

void zv_init(void) {
    // The roots are wiped first, so no pointer of an earlier run survives. qstr_init must come
    // after, because it stores its last pool in one of these words, and the dict below already
    // needs qstrs.
    std::memset(&zv_state_ctx.roots, 0, sizeof(zv_state_ctx.roots));
    qstr_init();
    // One dict serves as globals and locals of the main module; zv_load_name relies on this
    // identity to skip a second search.
    zv_obj_t main_dict = zv_obj_new_dict(4);
    zv_obj_subscr(main_dict, zv_obj_new_qstr(ZV_QSTR___name__), zv_obj_new_qstr(ZV_QSTR___main__));
    ZV_STATE_ROOTS(dict_main) = main_dict;
    zv_globals_set(zv_obj_to_ptr<zv_obj_dict_t>(main_dict));
    zv_locals_set(zv_obj_to_ptr<zv_obj_dict_t>(main_dict));
    // Both exceptions are made up front, so scheduling one later only fetches an existing object.
    // While its root is null, the matching zv_sched call does nothing.
    ZV_STATE_ROOTS(keyboard_interrupt_obj) = zv_obj_new_exception(&zv_type_KeyboardInterrupt);
    ZV_STATE_ROOTS(reload_exception_obj) = zv_obj_new_exception(&zv_type_ReloadException);
    zv_import_init();
}

// Detaches the namespaces and discards a scheduled exception, so a later zv_handle_pending finds
// nothing to raise. Without reload_exception_obj, zv_sched_reload has no effect.
void zv_deinit(void) {
    zv_globals_set(nullptr);
    zv_locals_set(nullptr);
    ZV_STATE_ROOTS(dict_main) = nullptr;
    ZV_STATE_ROOTS(pending_exception) = nullptr;
    ZV_STATE_ROOTS(reload_exception_obj) = nullptr;  // other threads may look for it
}

// --- pending work --------------------------------------------------------------------------

void zv_handle_pending(bool raise_exc) {
    // The slot is emptied before the raise, so an exception is delivered once. With raise_exc
    // false it is discarded, not kept for later. Background work is reached only when nothing was
    // raised.
    zv_obj_t exc = ZV_STATE_ROOTS(pending_exception);
    if (exc != ZV_OBJ_NULL) {
        ZV_STATE_ROOTS(pending_exception) = nullptr;
        if (raise_exc) {
            zv_raise_o(exc);
        }
    }
    zv_handle_pending_background();
}

// There is one slot and no queue: an exception scheduled before the previous one is handled
// replaces it.
void zv_sched_exception(zv_obj_t exc) { ZV_STATE_ROOTS(pending_exception) = exc; }

void zv_sched_reload(void) {
    zv_obj_t exc = ZV_STATE_ROOTS(reload_exception_obj);
    if (exc != ZV_OBJ_NULL) zv_sched_exception(exc);
}

void zv_sched_keyboard_interrupt(void) {
    zv_obj_t exc = ZV_STATE_ROOTS(keyboard_interrupt_obj);
    if (exc != ZV_OBJ_NULL) {
        // the one instance is raised again and again: each time with a fresh traceback
        zv_obj_exception_clear_traceback(exc);
        zv_sched_exception(exc);
    }
}

// --- names ----------------------------------------------------------------------------------

namespace {

// A null dict counts as not found, because the builtins override may be unset and zv_deinit clears
// globals and locals.
zv_map_elem_t *dict_find(zv_obj_dict_t *d, qstr qst) {
    if (d == nullptr) {
        return nullptr;
    }
    return zv_map_lookup(&d->map, zv_obj_new_qstr(qst), ZV_MAP_LOOKUP);
}

[[noreturn]] void raise_name_error(qstr qst) {
    zv_raise_msg_varg(&zv_type_NameError, ZV_ERROR_TEXT("name '%q' is not defined"), qst);
}

void dict_store(zv_obj_dict_t *d, qstr qst, zv_obj_t value) {
    zv_obj_subscr(zv_obj_from_ptr(d), zv_obj_new_qstr(qst), value);
}

// Lookup and removal are one map operation; null means the name was absent. Unlike dict_find, this
// needs a dict that is not null.
void dict_delete(zv_obj_dict_t *d, qstr qst) {
    if (zv_map_lookup(&d->map, zv_obj_new_qstr(qst), ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) {
        raise_name_error(qst);
    }
}

}  // namespace

// Undoes zv_names_switch. As a jump callback it puts the old namespaces back even when the code in
// between is left by an exception.
static void names_restore_callback(void *p) {
    auto *saved = static_cast<zv_names_saved_t *>(p);
    zv_globals_set(saved->globals);
    zv_locals_set(saved->locals);
}

// The old pair is saved before the callback is registered, since the callback reads it from there.
// The record is linked in through its node, so it must stay alive and in place until that callback
// is popped.
void zv_names_switch(zv_names_saved_t *saved, zv_obj_dict_t *globals, zv_obj_dict_t *locals) {
    saved->globals = zv_globals_get();
    saved->locals = zv_locals_get();
    nlr_push_jump_callback(&saved->node, names_restore_callback);
    zv_globals_set(globals);
    zv_locals_set(locals);
}

// The override dict wins over the built-in module. A miss returns ZV_OBJ_NULL instead of raising,
// which leaves the NameError to zv_load_global.
zv_obj_t zv_builtins_lookup(qstr qst) {
    zv_map_elem_t *e = dict_find(static_cast<zv_obj_dict_t *>(ZV_STATE_ROOTS(builtins_override)), qst);
    if (e != nullptr) {
        return e->value;
    }
    e = dict_find(zv_module_builtins.globals, qst);
    return e != nullptr ? e->value : ZV_OBJ_NULL;
}

zv_obj_t zv_load_global(qstr qst) {
    zv_map_elem_t *e = dict_find(zv_globals_get(), qst);
    if (e != nullptr) {
        return e->value;
    }
    zv_obj_t o = zv_builtins_lookup(qst);
    if (o == ZV_OBJ_NULL) {
        raise_name_error(qst);
    }
    return o;
}

// The search order is locals, globals, builtins. At module level the first two are the same dict,
// and the test avoids searching it twice.
zv_obj_t zv_load_name(qstr qst) {
    zv_obj_dict_t *locals = zv_locals_get();
    if (locals != zv_globals_get()) {
        zv_map_elem_t *e = dict_find(locals, qst);
        if (e != nullptr) {
            return e->value;
        }
    }
    return zv_load_global(qst);
}

zv_obj_t zv_load_build_class(void) { return zv_load_global(ZV_QSTR___build_class__); }

void zv_store_name(qstr qst, zv_obj_t obj) { dict_store(zv_locals_get(), qst, obj); }
void zv_store_global(qstr qst, zv_obj_t obj) { dict_store(zv_globals_get(), qst, obj); }
void zv_delete_name(qstr qst) { dict_delete(zv_locals_get(), qst); }
void zv_delete_global(qstr qst) { dict_delete(zv_globals_get(), qst); }

// --- numbers ----------------------------------------------------------------------------------

namespace {

// Integer operands (ints and bools) as 64 bits, for repetition counts; an int beyond
// that cannot be a size.
bool get_ll(zv_obj_t o, long long *v) {
    // False means the operand is no integer, so the caller tries another meaning of the operator;
    // an integer wider than 64 bits raises instead.
    if (!zv_obj_is_int_or_bool(o)) {
        return false;
    }
    if (!zv_obj_int_get_ll_checked(o, v)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("cannot fit 'int' into an index-sized integer"));
    }
    return true;
}

bool get_float(zv_obj_t o, zv_float_t *f) {
    if (zv_obj_is_float(o)) {
        *f = zv_obj_float_get(o);
        return true;
    }
    if (zv_obj_is_int_or_bool(o)) {
        *f = zv_obj_int_as_float_impl(o);
        return true;
    }
    return false;
}

// ZV_OBJ_NULL means op has no float meaning, a shift for example, and zv_binary_op goes on to the
// type slots. The divisions test for zero first, because the C++ operators would give inf or nan
// where Python raises.
zv_obj_t float_binary(zv_binary_op_t op, zv_float_t a, zv_float_t b) {
    switch (op) {
        case ZV_BINARY_OP_ADD: return zv_obj_new_float(a + b);
        case ZV_BINARY_OP_SUBTRACT: return zv_obj_new_float(a - b);
        case ZV_BINARY_OP_MULTIPLY: return zv_obj_new_float(a * b);
        case ZV_BINARY_OP_TRUE_DIVIDE:
            if (b == 0) zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("float division by zero"));
            return zv_obj_new_float(a / b);
        case ZV_BINARY_OP_FLOOR_DIVIDE:
            if (b == 0) zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("float divmod()"));
            // The helper writes back through its arguments, quotient into a and remainder into b.
            // Only the quotient is needed here; divmod in zv_binary_op uses both.
            zv_obj_float_divmod(&a, &b);
            return zv_obj_new_float(a);
        case ZV_BINARY_OP_MODULO:
            if (b == 0) zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("float modulo"));
            return zv_obj_new_float(zv_float_mod(a, b));
        case ZV_BINARY_OP_POWER:
            // 0.0 ** -1.0 raises, while an exponent of -inf goes on to std::pow, which returns
            // inf.
            if (a == 0 && b < 0 && !std::isinf(b)) zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("0.0 cannot be raised to a negative power"));
            // With a = -4.0 and b = 0.5, floor(b) is 0 and differs from b, so the root is taken as
            // a complex number; std::pow would return nan. Infinite operands stay with std::pow.
            if (a < 0 && std::isfinite(a) && b != std::floor(b) && std::isfinite(b)) {
                return zv_obj_complex_binary_op(ZV_BINARY_OP_POWER, a, 0, zv_obj_new_float(b));  // a complex root
            }
            return zv_obj_new_float(std::pow(a, b));
        case ZV_BINARY_OP_LESS: return zv_obj_new_bool(a < b);
        case ZV_BINARY_OP_MORE: return zv_obj_new_bool(a > b);
        case ZV_BINARY_OP_EQUAL: return zv_obj_new_bool(a == b);
        case ZV_BINARY_OP_LESS_EQUAL: return zv_obj_new_bool(a <= b);
        case ZV_BINARY_OP_MORE_EQUAL: return zv_obj_new_bool(a >= b);
        case ZV_BINARY_OP_NOT_EQUAL: return zv_obj_new_bool(a != b);
        default: return ZV_OBJ_NULL;
    }
}

// The operator number indexes the table directly, so the strings must keep the enum's order; a
// number past the end prints as "?".
const char *binary_op_symbol(zv_binary_op_t op) {
    static const char *const names[] = {"<", ">", "==", "<=", ">=", "!=", "in", "is", "exception match",
        "|=", "^=", "&=", "<<=", ">>=", "+=", "-=", "*=", "@=", "//=", "/=", "%=", "**=",
        "|", "^", "&", "<<", ">>", "+", "-", "*", "@", "//", "/", "%", "** or pow()", "divmod()"};
    return op < sizeof(names) / sizeof(names[0]) ? names[op] : "?";
}

zv_obj_t str_concat(zv_obj_t a, zv_obj_t b) {
    size_t la, lb;
    const byte *da = zv_obj_str_get_data(a, &la);
    const byte *db = zv_obj_str_get_data(b, &lb);
    vstr_t v;
    vstr_init(&v, la + lb + 1);
    vstr_add_strn(&v, reinterpret_cast<const char *>(da), la);
    vstr_add_strn(&v, reinterpret_cast<const char *>(db), lb);
    zv_obj_t r = zv_obj_is_str(a) ? zv_obj_new_str(v.buf, v.len)
                                  : zv_obj_new_bytes(reinterpret_cast<const byte *>(v.buf), v.len);
    vstr_clear(&v);
    return r;
}

zv_obj_t str_repeat(zv_obj_t s, long long n) {
    size_t l;
    const byte *d = zv_obj_str_get_data(s, &l);
    // A zero or negative count gives an empty value of the same kind, so "ab" * -1 is "".
    // Returning here also keeps l nonzero for the division below.
    if (n <= 0 || l == 0) {
        return zv_obj_is_str(s) ? zv_obj_new_qstr(ZV_QSTR_) : zv_obj_new_bytes(nullptr, 0);
    }
    if (size_t(n) > (size_t(1) << 28) / l) {
        m_malloc_fail(size_t(-1));
    }
    vstr_t v;
    vstr_init(&v, l * size_t(n) + 1);
    for (long long i = 0; i < n; ++i) {
        vstr_add_strn(&v, reinterpret_cast<const char *>(d), l);
    }
    zv_obj_t r = zv_obj_is_str(s) ? zv_obj_new_str(v.buf, v.len)
                                  : zv_obj_new_bytes(reinterpret_cast<const byte *>(v.buf), v.len);
    vstr_clear(&v);
    return r;
}

// A missing slot and a NotImplemented result both come back as ZV_OBJ_NULL, so callers need one
// test before trying the next rule. Only the type of lhs is asked; callers swap the operands to
// ask the other side.
zv_obj_t try_slot(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    const zv_obj_type_t *t = zv_obj_get_type(lhs);
    if (!ZV_OBJ_TYPE_HAS_SLOT(t, binary_op)) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(t, binary_op)(op, lhs, rhs);
    return r == zv_const_notimplemented ? ZV_OBJ_NULL : r;
}

// Tuples may nest and are searched in order up to the first match, so an invalid entry after the
// match raises nothing. An empty tuple matches nothing.
bool exception_match_any(zv_obj_t exc, zv_obj_t classinfo) {
    if (zv_obj_is_exact_type(classinfo, &zv_type_tuple)) {
        auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(classinfo);
        for (size_t i = 0; i < t->len; ++i) {
            if (exception_match_any(exc, t->items[i])) {
                return true;
            }
        }
        return false;
    }
    if (!zv_obj_is_exception_type(classinfo)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("catching classes that do not inherit from BaseException is not allowed"));
    }
    return zv_obj_exception_match(exc, zv_obj_to_ptr<const zv_obj_type_t>(classinfo));
}

bool is_tuple_or_list(zv_obj_t o) {
    return zv_obj_is_exact_type(o, &zv_type_tuple) || zv_obj_is_exact_type(o, &zv_type_list);
}

// For a list the result points into its own storage, not at a copy. Code that may run Python
// between uses must fetch it again, as seq_compare does.
void items_of(zv_obj_t seq, size_t *len, zv_obj_t **items) {
    if (zv_obj_is_exact_type(seq, &zv_type_list)) {
        auto *l = zv_obj_to_ptr<zv_obj_list_t>(seq);
        *len = l->len;
        *items = l->items;
        return;
    }
    zv_obj_get_array(seq, len, items);
}

// Lexicographic order of two tuples (or two lists): the first unequal items decide.
zv_obj_t seq_compare(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    // (1, 2, 3) < (1, 3) stops at index 1 and returns the result of 2 < 3. If one side runs out
    // first, the lengths decide: (1, 2) < (1, 2, 0) becomes 2 < 3, which is True.
    size_t la, lb;
    zv_obj_t *a, *b;
    items_of(lhs, &la, &a);
    items_of(rhs, &lb, &b);
    size_t i = 0;
    for (; i < la && i < lb; ++i) {
        // Identity is tested first, so an object that is not equal to itself, such as a nan, still
        // matches itself at the same position.
        if (!(a[i] == b[i] || zv_obj_equal(a[i], b[i]))) {
            return zv_binary_op(op, a[i], b[i]);
        }
        // a comparison may have changed a list under us
        items_of(lhs, &la, &a);
        items_of(rhs, &lb, &b);
    }
    // Only the four ordering operators get here, as zv_binary_op answers == and != earlier;
    // default therefore stands for >=.
    switch (op) {
        case ZV_BINARY_OP_LESS: return zv_obj_new_bool(la < lb);
        case ZV_BINARY_OP_MORE: return zv_obj_new_bool(la > lb);
        case ZV_BINARY_OP_LESS_EQUAL: return zv_obj_new_bool(la <= lb);
        default: return zv_obj_new_bool(la >= lb);
    }
}

zv_obj_t tuple_concat(zv_obj_t lhs, zv_obj_t rhs) {
    size_t la, lb;
    zv_obj_t *a, *b;
    items_of(lhs, &la, &a);
    items_of(rhs, &lb, &b);
    zv_obj_t r = zv_obj_new_tuple(la + lb, nullptr);
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(r);
    for (size_t i = 0; i < la; ++i) {
        t->items[i] = a[i];
    }
    for (size_t i = 0; i < lb; ++i) {
        t->items[la + i] = b[i];
    }
    return r;
}

zv_obj_t tuple_repeat(zv_obj_t seq, long long n) {
    size_t len;
    zv_obj_t *items;
    items_of(seq, &len, &items);
    // An empty product is the shared empty tuple, and leaving here keeps len nonzero for the
    // division below.
    if (n <= 0 || len == 0) {
        return zv_const_empty_tuple;
    }
    if (size_t(n) > (size_t(1) << 28) / len) {
        m_malloc_fail(size_t(-1));
    }
    zv_obj_t r = zv_obj_new_tuple(len * size_t(n), nullptr);
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(r);
    for (size_t k = 0; k < size_t(n); ++k) {
        for (size_t i = 0; i < len; ++i) {
            // Copy k starts at k * len: for a pair repeated three times, k = 2 and i = 1 fill slot
            // 5, the last one.
            t->items[k * len + i] = items[i];
        }
    }
    return r;
}

}  // namespace

zv_obj_t zv_unary_op(zv_unary_op_t op, zv_obj_t arg) {
    // NOT depends on truth alone, so it is answered here for every type and its result is a real
    // bool.
    if (op == ZV_UNARY_OP_NOT) {
        return zv_obj_new_bool(!zv_obj_is_true(arg));
    }
    if (zv_obj_is_small_int(arg)) {
        zv_int_t v = zv_obj_small_int_value(arg);
        switch (op) {
            case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(v != 0);
            case ZV_UNARY_OP_HASH:
            case ZV_UNARY_OP_POSITIVE:
            case ZV_UNARY_OP_INT_MAYBE: return arg;
            // Negation is widened first, because the negated lowest small int lies one above the
            // highest and needs a full int object. ~v stays within the small range, so it is built
            // directly.
            case ZV_UNARY_OP_NEGATIVE: return zv_obj_new_int_from_ll(-static_cast<long long>(v));
            case ZV_UNARY_OP_INVERT: return zv_obj_new_small_int(~v);
            case ZV_UNARY_OP_ABS: return zv_obj_new_int_from_ll(v < 0 ? -static_cast<long long>(v) : v);
            default: break;
        }
    }
    if (zv_obj_is_float(arg)) {
        zv_float_t f = zv_obj_float_get(arg);
        switch (op) {
            case ZV_UNARY_OP_NEGATIVE: return zv_obj_new_float(-f);
            case ZV_UNARY_OP_POSITIVE: return arg;
            case ZV_UNARY_OP_ABS: return zv_obj_new_float(std::fabs(f));
            default: break;
        }
    }
    const zv_obj_type_t *type = zv_obj_get_type(arg);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(op, arg);
        // Null and NotImplemented both mean that the type passed on this operator, so the general
        // answers below still get their turn.
        if (r != ZV_OBJ_NULL && r != zv_const_notimplemented) {
            return r;
        }
    }
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(zv_obj_is_true(arg));
        case ZV_UNARY_OP_LEN: return zv_obj_len(arg);
        case ZV_UNARY_OP_HASH: return zv_obj_new_int_from_ll(zv_int_t(zv_obj_hash(arg)));
        case ZV_UNARY_OP_POSITIVE:
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("bad operand type for unary +: '%s'"), zv_obj_get_type_str(arg));
        case ZV_UNARY_OP_NEGATIVE:
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("bad operand type for unary -: '%s'"), zv_obj_get_type_str(arg));
        case ZV_UNARY_OP_INVERT:
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("bad operand type for unary ~: '%s'"), zv_obj_get_type_str(arg));
        case ZV_UNARY_OP_ABS:
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("bad operand type for abs(): '%s'"), zv_obj_get_type_str(arg));
        default:
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("unsupported operation on '%s'"), zv_obj_get_type_str(arg));
    }
}

zv_obj_t zv_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    switch (op) {
        case ZV_BINARY_OP_IS: return zv_obj_new_bool(lhs == rhs);
        case ZV_BINARY_OP_IS_NOT: return zv_obj_new_bool(lhs != rhs);
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_NOT_EQUAL: return zv_obj_equal_not_equal(op, lhs, rhs);
        case ZV_BINARY_OP_EXCEPTION_MATCH: return zv_obj_new_bool(exception_match_any(lhs, rhs));
        case ZV_BINARY_OP_IN:
        case ZV_BINARY_OP_NOT_IN: {
            bool found;
            zv_obj_t r = ZV_OBJ_NULL;
            if (zv_obj_is_type(rhs, &zv_type_dict)) {
                zv_obj_hash(lhs);  // unhashable keys raise TypeError
                r = zv_obj_new_bool(zv_map_lookup(&zv_obj_to_ptr<zv_obj_dict_t>(rhs)->map, lhs, ZV_MAP_LOOKUP) != nullptr);
            } else {
                // The container stands on the right of "in", so its type is asked, with the
                // container as first operand.
                r = try_slot(ZV_BINARY_OP_CONTAINS, rhs, lhs);
            }
            if (r != ZV_OBJ_NULL) {
                found = zv_obj_is_true(r);
            } else {
                // search by iteration
                zv_obj_iter_buf_t buf;
                // No slot answered, so the items are walked up to the first identical or equal
                // one. When rhs is itself an iterator, this uses up the items that were looked at.
                zv_obj_t it = zv_getiter(rhs, &buf);
                found = false;
                for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
                    if (x == lhs || zv_obj_equal(x, lhs)) {
                        found = true;
                        break;
                    }
                }
            }
            return zv_obj_new_bool(op == ZV_BINARY_OP_IN ? found : !found);
        }
        default: break;
    }

    // Numbers: the in-place forms are the plain ones.
    zv_binary_op_t plain = op;
    // Both operator blocks run in the same order, so shifting by their distance maps one onto the
    // other. By the positions in binary_op_symbol, += is 14, and 14 - 9 + 22 = 27, which is +.
    if (op >= ZV_BINARY_OP_INPLACE_OR && op <= ZV_BINARY_OP_INPLACE_POWER) {
        plain = zv_binary_op_t(op - ZV_BINARY_OP_INPLACE_OR + ZV_BINARY_OP_OR);
    }
    long long a, b;
    if (zv_obj_is_int_or_bool(lhs) && zv_obj_is_int_or_bool(rhs)) {
        zv_obj_t r = zv_obj_int_binary_op(plain, lhs, rhs);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    } else if (plain <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_float(rhs) && zv_obj_is_int_or_bool(lhs)) {
        return zv_obj_int_compare_float(plain, lhs, zv_obj_float_get(rhs));  // exact, also for big ints
    } else if (plain <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_float(lhs) && zv_obj_is_int_or_bool(rhs)) {
        // The helper takes the int as its left operand, so the operands trade places and the
        // operator is mirrored: 1.5 < 2 becomes 2 > 1.5.
        static const zv_binary_op_t swapped[] = {ZV_BINARY_OP_MORE, ZV_BINARY_OP_LESS, ZV_BINARY_OP_EQUAL,
            ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_LESS_EQUAL, ZV_BINARY_OP_NOT_EQUAL};
        return zv_obj_int_compare_float(swapped[plain], rhs, zv_obj_float_get(lhs));
    } else if ((zv_obj_is_float(lhs) || zv_obj_is_int_or_bool(lhs)) && zv_obj_is_complex(rhs)) {
        zv_float_t fa = 0;
        // The real left operand becomes a complex with imaginary part 0. A complex on the left is
        // left to the slot lookup below.
        get_float(lhs, &fa);
        zv_obj_t r = zv_obj_complex_binary_op(plain, fa, 0, rhs);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    } else if (zv_obj_is_float(lhs) || zv_obj_is_float(rhs)) {
        zv_float_t fa, fb;
        if (get_float(lhs, &fa) && get_float(rhs, &fb)) {
            // divmod yields a pair, so it is handled apart from float_binary: divmod(7.0, 2.0)
            // turns fa and fb into 3.0 and 1.0.
            if (plain == ZV_BINARY_OP_DIVMOD) {
                if (fb == 0) zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("float divmod()"));
                zv_obj_float_divmod(&fa, &fb);
                zv_obj_t items[2] = {zv_obj_new_float(fa), zv_obj_new_float(fb)};
                return zv_obj_new_tuple(2, items);
            }
            zv_obj_t r = float_binary(plain, fa, fb);
            if (r != ZV_OBJ_NULL) {
                return r;
            }
        }
    }

    // The operator as written goes first, so a mutable type can update itself in place. If it
    // declines, the plain form is tried, and a += b is computed as a + b.
    zv_obj_t r = try_slot(op, lhs, rhs);
    if (r != ZV_OBJ_NULL) {
        return r;
    }
    if (plain != op) {
        r = try_slot(plain, lhs, rhs);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    }
    // Both sides must have the same exact type; a tuple compared with a list is not ordered here
    // and goes on to the mirrored attempt below.
    if (is_tuple_or_list(lhs) && zv_obj_get_type(lhs) == zv_obj_get_type(rhs) && plain <= ZV_BINARY_OP_MORE_EQUAL &&
        plain != ZV_BINARY_OP_EQUAL) {
        return seq_compare(plain, lhs, rhs);
    }
    if (zv_obj_is_exact_type(lhs, &zv_type_tuple)) {
        if (plain == ZV_BINARY_OP_ADD && zv_obj_is_exact_type(rhs, &zv_type_tuple)) {
            return tuple_concat(lhs, rhs);
        }
        // get_ll comes last in the test because it raises for an oversized int; it may only see a
        // value that is meant as a repeat count.
        if (plain == ZV_BINARY_OP_MULTIPLY && get_ll(rhs, &b)) {
            return tuple_repeat(lhs, b);
        }
    }
    if (zv_obj_is_str_or_bytes(lhs)) {
        if (plain == ZV_BINARY_OP_ADD && zv_obj_get_type(lhs) == zv_obj_get_type(rhs)) {
            return str_concat(lhs, rhs);
        }
        if (plain == ZV_BINARY_OP_MULTIPLY && get_ll(rhs, &b)) {
            return str_repeat(lhs, b);
        }
    }
    if (plain == ZV_BINARY_OP_MULTIPLY && zv_obj_is_str_or_bytes(rhs) && get_ll(lhs, &a)) {
        return str_repeat(rhs, a);
    }
    if (plain == ZV_BINARY_OP_MULTIPLY && is_tuple_or_list(rhs) && zv_obj_is_int_or_bool(lhs)) {
        // The swap sends 3 * seq through the rules for a sequence on the left. It cannot repeat
        // itself, since the right operand is then an integer.
        return zv_binary_op(ZV_BINARY_OP_MULTIPLY, rhs, lhs);  // n * seq is seq * n
    }
    // the reflected operation of the right operand
    if (plain >= ZV_BINARY_OP_OR && plain <= ZV_BINARY_OP_POWER) {
        // Asks the right operand's type with the reverse operator and that operand first. divmod
        // lies beyond POWER in the table order, so it gets no such attempt and goes straight to
        // the TypeError.
        r = try_slot(zv_binary_op_t(plain - ZV_BINARY_OP_OR + ZV_BINARY_OP_REVERSE_OR), rhs, lhs);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    } else if (plain <= ZV_BINARY_OP_MORE_EQUAL) {
        static const zv_binary_op_t swapped[] = {ZV_BINARY_OP_MORE, ZV_BINARY_OP_LESS, ZV_BINARY_OP_EQUAL,
            ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_LESS_EQUAL};
        // Comparisons have no reverse operators, so the mirrored one is used: a < b asks b > a
        // before giving up. The table can end at >= because != has returned long before.
        r = try_slot(swapped[plain], rhs, lhs);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' not supported between instances of '%s' and '%s'"),
            binary_op_symbol(op), zv_obj_get_type_str(lhs), zv_obj_get_type_str(rhs));
    }
    // The message shows the plain operator, so a failed += is reported as +.
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("unsupported operand type(s) for %s: '%s' and '%s'"),
        binary_op_symbol(plain), zv_obj_get_type_str(lhs), zv_obj_get_type_str(rhs));
}

// --- attributes ---------------------------------------------------------------------------------

void zv_convert_member_lookup(zv_obj_t self, const zv_obj_type_t *type, zv_obj_t member, zv_obj_t *dest) {
    // Fills a pair: dest[0] is the value or function, dest[1] the object to pass as first
    // argument. dest[1] is written only when something is bound, so callers must set it to
    // ZV_OBJ_NULL beforehand, as zv_load_method_maybe does.
    const zv_obj_type_t *mt = zv_obj_get_type(member);
    if (mt == &zv_type_staticmethod) {
        dest[0] = zv_obj_to_ptr<zv_obj_static_class_method_t>(member)->fun;
    } else if (mt == &zv_type_classmethod) {
        dest[0] = zv_obj_to_ptr<zv_obj_static_class_method_t>(member)->fun;
        // A classmethod receives the type the lookup began with, which may be a subclass of the
        // one that holds the method.
        dest[1] = zv_obj_from_ptr(type);
    } else if (mt == &zv_type_property) {
        // A property is evaluated during the lookup: its getter runs now and dest[0] takes the
        // result, so loading an attribute can run Python code and raise.
        zv_obj_t getter = zv_obj_to_ptr<zv_obj_property_t>(member)->proxy[0];
        if (getter == zv_const_none) {
            zv_raise_AttributeError(ZV_ERROR_TEXT("unreadable attribute"));
        }
        dest[0] = zv_call_function_1(getter, self);
    } else if ((mt->flags & (ZV_TYPEFLAG_BINDS_SELF | ZV_TYPEFLAG_NATIVE_FUN)) != 0 && self != ZV_OBJ_NULL) {
        dest[0] = member;
        dest[1] = self;
    } else {
        dest[0] = member;
    }
}

namespace {

// The member named attr in type's locals or those of its bases (depth first).
zv_obj_t type_find_member(const zv_obj_type_t *type, qstr attr) {
    // The loop follows a single parent, recursion a tuple of them. After 64 steps along one chain
    // the walk ends as a miss.
    for (int depth = 0; type != nullptr && depth < 64; ++depth) {
        if (ZV_OBJ_TYPE_HAS_SLOT(type, locals_dict)) {
            auto *d = static_cast<const zv_obj_dict_t *>(ZV_OBJ_TYPE_GET_SLOT(type, locals_dict));
            zv_map_elem_t *e = zv_map_lookup(const_cast<zv_map_t *>(&d->map), zv_obj_new_qstr(attr), ZV_MAP_LOOKUP);
            if (e != nullptr) {
                return e->value;
            }
        }
        if (!ZV_OBJ_TYPE_HAS_SLOT(type, parent)) {
            return ZV_OBJ_NULL;
        }
        const void *parent = ZV_OBJ_TYPE_GET_SLOT(type, parent);
        // The parent slot holds one type or a tuple of types. Both start with an object header, so
        // its type word tells which it is.
        if (parent != nullptr && static_cast<const zv_obj_base_t *>(parent)->type == &zv_type_tuple) {
            auto *t = static_cast<const zv_obj_tuple_t *>(parent);
            for (size_t i = 0; i < t->len; ++i) {
                // The whole ancestry of one base is searched before the next base, so the order in
                // the tuple decides when two bases define the same name.
                zv_obj_t m = type_find_member(zv_obj_to_ptr<const zv_obj_type_t>(t->items[i]), attr);
                if (m != ZV_OBJ_NULL) {
                    return m;
                }
            }
            return ZV_OBJ_NULL;
        }
        type = static_cast<const zv_obj_type_t *>(parent);
    }
    return ZV_OBJ_NULL;
}

// Members of built-in types, by (type, name): their records and tables are read-only and
// outlive every run, so an entry never goes stale. Types made at run time stay out, as
// a freed one's address can be reused.
struct native_member_cache_entry_t {
    const zv_obj_type_t *type;
    qstr attr;
    zv_obj_t member;
};
constexpr size_t kNativeMemberCacheSize = 128;
// The table starts zeroed, and a real type is never null, so an unused entry cannot match. Each
// key has one possible place; a collision replaces the older entry.
native_member_cache_entry_t native_member_cache[kNativeMemberCacheSize];

zv_obj_t native_find_member(const zv_obj_type_t *type, qstr attr) {
    uintptr_t h = (reinterpret_cast<uintptr_t>(type) >> 3) ^ (uintptr_t(attr) * 0x9e3779b1u >> 9);
    native_member_cache_entry_t *c = &native_member_cache[h % kNativeMemberCacheSize];
    if (c->type == type && c->attr == attr) {
        return c->member;
    }
    zv_obj_t member = type_find_member(type, attr);
    // An entry is kept only if type and member both lie outside the heap and the type's own member
    // table is fixed. Misses are not stored, so a failed lookup repeats the full search.
    if (member != ZV_OBJ_NULL && !gc_ptr_on_heap(type) && ZV_OBJ_TYPE_HAS_SLOT(type, locals_dict) &&
        static_cast<const zv_obj_dict_t *>(ZV_OBJ_TYPE_GET_SLOT(type, locals_dict))->map.is_fixed &&
        !gc_ptr_on_heap(member)) {
        *c = {type, attr, member};
    }
    return member;
}

}  // namespace

void zv_load_method_maybe(zv_obj_t obj, qstr attr, zv_obj_t *dest) {
    // Cleared first because the steps below write only what they find. At the end a null dest[0]
    // means no such attribute, and a null dest[1] means there is nothing to bind.
    dest[0] = ZV_OBJ_NULL;
    dest[1] = ZV_OBJ_NULL;
    const zv_obj_type_t *type = zv_obj_get_type(obj);
    if (attr == ZV_QSTR___class__) {
        dest[0] = zv_obj_from_ptr(type);
        return;
    }
    if (ZV_OBJ_TYPE_HAS_SLOT(type, attr)) {
        ZV_OBJ_TYPE_GET_SLOT(type, attr)(obj, attr, dest);
        // For a user class the slot's answer is final, even a miss. A built-in type may answer
        // only some names in its slot, so a miss there goes on to its member table.
        if (dest[0] != ZV_OBJ_NULL || zv_obj_type_is_user_class(type)) {
            return;
        }
    }
    zv_obj_t member = zv_obj_type_is_user_class(type) ? type_find_member(type, attr) : native_find_member(type, attr);
    if (member != ZV_OBJ_NULL) {
        zv_convert_member_lookup(obj, type, member, dest);
        return;
    }
    if (zv_obj_is_exception_instance(obj)) {
        // the native part's fields, until exceptions get their own attribute slot
        zv_obj_exception_t *e = zv_obj_exception_get_native(obj);
        switch (attr) {
            case ZV_QSTR_args:
                // An unset field is given a real object, here the empty tuple and None further
                // down, because a null word in dest[0] would read as a missing attribute.
                dest[0] = e->args != nullptr ? zv_obj_from_ptr(e->args) : zv_const_empty_tuple;
                break;
            case ZV_QSTR___cause__:
                dest[0] = e->cause != ZV_OBJ_NULL ? e->cause : zv_const_none;
                break;
            case ZV_QSTR___context__:
                dest[0] = e->context != ZV_OBJ_NULL ? e->context : zv_const_none;
                break;
            case ZV_QSTR___suppress_context__:
                dest[0] = zv_obj_new_bool(e->suppress_context);
                break;
            case ZV_QSTR_value:
                // value, errno and code exist only on their own exception classes; on others dest
                // stays null and the caller sees no such attribute.
                if (zv_obj_exception_match(obj, &zv_type_StopIteration)) {
                    zv_obj_t v = zv_obj_exception_get_value(obj);
                    dest[0] = v != ZV_OBJ_NULL ? v : zv_const_none;
                }
                break;
            case ZV_QSTR_errno:
                if (zv_obj_exception_match(obj, &zv_type_OSError)) {
                    zv_obj_t v = zv_obj_exception_get_value(obj);
                    dest[0] = v != ZV_OBJ_NULL ? v : zv_const_none;
                }
                break;
            case ZV_QSTR_code:
                if (zv_obj_exception_match(obj, &zv_type_SystemExit)) {
                    zv_obj_t v = zv_obj_exception_get_value(obj);
                    dest[0] = v != ZV_OBJ_NULL ? v : zv_const_none;
                }
                break;
            default:
                break;
        }
        return;
    }
    // Built-in containers answer the item and membership dunders from their slots.
    zv_obj_native_dunder_lookup(obj, attr, dest);
}

[[noreturn]] static void raise_no_attr(zv_obj_t obj, qstr attr) {
    if (zv_obj_is_exact_type(obj, &zv_type_type)) {
        zv_raise_msg_varg(&zv_type_AttributeError, ZV_ERROR_TEXT("type object '%q' has no attribute '%q'"),
            qstr(zv_obj_to_ptr<zv_obj_type_t>(obj)->name), attr);
    }
    zv_raise_msg_varg(&zv_type_AttributeError, ZV_ERROR_TEXT("'%s' object has no attribute '%q'"),
        zv_obj_get_type_str(obj), attr);
}

void zv_load_method(zv_obj_t base, qstr attr, zv_obj_t *dest) {
    zv_load_method_maybe(base, attr, dest);
    if (dest[0] == ZV_OBJ_NULL) {
        raise_no_attr(base, attr);
    }
}

void zv_load_method_protected(zv_obj_t obj, qstr attr, zv_obj_t *dest, bool catch_all_exc) {
    nlr_buf_t nlr;
    // Getters and attr slots can raise, so the lookup runs under a handler. nlr_push returns 0 on
    // the first pass and nonzero when a jump lands here; only the first path pops the handler
    // itself.
    if (nlr_push(&nlr) == 0) {
        zv_load_method_maybe(obj, attr, dest);
        nlr_pop();
    } else {
        // Without catch_all_exc only AttributeError counts as not found, and others are raised
        // again. dest is cleared afterwards because the interrupted lookup may have left it half
        // written.
        if (!catch_all_exc && !zv_obj_exception_match(static_cast<zv_obj_t>(nlr.ret_val), &zv_type_AttributeError)) {
            nlr_jump(nlr.ret_val);
        }
        dest[0] = ZV_OBJ_NULL;
        dest[1] = ZV_OBJ_NULL;
    }
}

zv_obj_t zv_load_attr(zv_obj_t base, qstr attr) {
    zv_obj_t dest[2];
    zv_load_method(base, attr, dest);
    // A null dest[1] means a plain value. Otherwise function and receiver are wrapped into one
    // object; code that calls at once, like zv_iternext_allow_raise, uses the pair directly and
    // avoids that allocation.
    if (dest[1] == ZV_OBJ_NULL) {
        return dest[0];
    }
    return zv_obj_new_bound_meth(dest[0], dest[1]);
}

__attribute__((weak)) void zv_load_super_method(qstr attr, zv_obj_t *dest) {
    (void)attr;
    (void)dest;
    zv_raise_msg(&zv_type_NotImplementedError, ZV_ERROR_TEXT("super() is not built in yet"));
}

void zv_store_attr(zv_obj_t base, qstr attr, zv_obj_t value) {
    const zv_obj_type_t *type = zv_obj_get_type(base);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, attr)) {
        // The same slot serves loads, stores and deletes. The sentinel in dest[0] tells it to
        // store dest[1], or to delete when that is null; the slot sets dest[0] to null once it has
        // done so.
        zv_obj_t dest[2] = {ZV_OBJ_SENTINEL, value};
        ZV_OBJ_TYPE_GET_SLOT(type, attr)(base, attr, dest);
        if (dest[0] == ZV_OBJ_NULL) {
            return;
        }
    }
    if (value == ZV_OBJ_NULL) {
        raise_no_attr(base, attr);
    }
    zv_raise_msg_varg(&zv_type_AttributeError, ZV_ERROR_TEXT("'%s' object has no attribute '%q'"),
        zv_obj_get_type_str(base), attr);
}

void zv_store_subscr_or_delete(zv_obj_t base, zv_obj_t index, zv_obj_t value) { zv_obj_subscr(base, index, value); }

// --- calls ---------------------------------------------------------------------------------------

void zv_raise_not_callable(zv_obj_t fun) {
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not callable"), zv_obj_get_type_str(fun));
}

zv_obj_t zv_call_function_0(zv_obj_t fun) { return zv_call_function_n_kw(fun, 0, 0, nullptr); }
zv_obj_t zv_call_function_1(zv_obj_t fun, zv_obj_t arg) { return zv_call_function_n_kw(fun, 1, 0, &arg); }
zv_obj_t zv_call_function_2(zv_obj_t fun, zv_obj_t arg1, zv_obj_t arg2) {
    zv_obj_t args[2] = {arg1, arg2};
    return zv_call_function_n_kw(fun, 2, 0, args);
}


namespace {

// A word array at the top of the Python stack that grows in place (nothing else is
// allocated above it while it is filled; a callee's frames are gone again by then).
struct arg_buf_t {
    zv_obj_t *items;
    size_t len;
    size_t alloc;
};

void arg_buf_push(arg_buf_t *b, zv_obj_t o) {
    // Grows by freeing the block and asking for twice the size. The stack pointer falls back to
    // the block's start, so the new block begins at the same address with its items still in
    // place, and nothing is copied.
    if (b->len == b->alloc) {
        size_t alloc = b->alloc * 2;
        zv_pystack_free(b->items);
        b->items = static_cast<zv_obj_t *>(zv_pystack_alloc(alloc * sizeof(zv_obj_t)));
        b->alloc = alloc;
    }
    b->items[b->len++] = o;
}

}  // namespace

zv_obj_t zv_call_method_n_kw_var(bool have_self, size_t n_args_n_kw, const zv_obj_t *args) {
    // One word packs two counts: positional arguments in the low byte, keyword pairs in the next.
    // 0x203 means 3 positional and 2 keyword arguments, so the star bitmap is at pos[3 + 4].
    size_t n_args = n_args_n_kw & 0xff;
    size_t n_kw = (n_args_n_kw >> 8) & 0xff;
    zv_obj_t fun = args[0];
    zv_obj_t self = have_self ? args[1] : ZV_OBJ_NULL;
    const zv_obj_t *pos = args + (have_self ? 2 : 1);
    zv_uint_t star_bitmap = zv_uint_t(zv_obj_small_int_value(pos[n_args + 2 * n_kw]));

    arg_buf_t b;
    // Room for self, the arguments as written and 8 spare words; longer unpacked sequences make
    // arg_buf_push grow it. The size is at least 9, so doubling always makes progress.
    b.alloc = 1 + n_args + 2 * n_kw + 8;
    b.items = static_cast<zv_obj_t *>(zv_pystack_alloc(b.alloc * sizeof(zv_obj_t)));
    b.len = 0;
    void *const base = b.items;
    if (self != ZV_OBJ_NULL) {
        arg_buf_push(&b, self);
    }
    for (size_t i = 0; i < n_args; ++i) {
        // Bit i marks positional argument i as starred. For f(a, *b, c) the bitmap is 0b10, and
        // only pos[1] is spread out.
        if (star_bitmap & (zv_uint_t(1) << i)) {
            zv_obj_t seq = pos[i];
            if (zv_obj_is_exact_type(seq, &zv_type_tuple) || zv_obj_is_exact_type(seq, &zv_type_list)) {
                size_t len;
                zv_obj_t *items;
                items_of(seq, &len, &items);
                for (size_t k = 0; k < len; ++k) {
                    arg_buf_push(&b, items[k]);
                }
            } else {
                // Other iterables may run Python code whose frames lie above the buffer. Those are
                // gone again before each push, which arg_buf_push needs in order to grow.
                zv_obj_t it = zv_getiter(seq, nullptr);
                for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
                    arg_buf_push(&b, x);
                }
            }
        } else {
            arg_buf_push(&b, pos[i]);
        }
    }
    // All words pushed so far are positional. From here on keys and values alternate, so the
    // keyword count is half of what gets added.
    size_t n_pos_total = b.len;
    const zv_obj_t *kw = pos + n_args;
    for (size_t i = 0; i < n_kw; ++i) {
        zv_obj_t key = kw[2 * i];
        zv_obj_t value = kw[2 * i + 1];
        // A null key marks a **mapping, whose pairs are spread into the same buffer.
        if (key != ZV_OBJ_NULL) {
            arg_buf_push(&b, key);
            arg_buf_push(&b, value);
            continue;
        }
        // **mapping
        if (zv_obj_is_type(value, &zv_type_dict)) {
            zv_map_t *map = &zv_obj_to_ptr<zv_obj_dict_t>(value)->map;
            // alloc is the size of the table, not the number of entries, so unfilled slots have to
            // be skipped.
            for (size_t k = 0; k < map->alloc; ++k) {
                if (!zv_map_slot_is_filled(map, k)) {
                    continue;
                }
                if (!zv_obj_is_str(map->table[k].key)) {
                    zv_raise_TypeError(ZV_ERROR_TEXT("keywords must be strings"));
                }
                arg_buf_push(&b, map->table[k].key);
                arg_buf_push(&b, map->table[k].value);
            }
        } else {
            zv_obj_t dest[2];
            // Any other mapping needs only keys() and indexing; the sentinel passed to
            // zv_obj_subscr asks for a load.
            zv_load_method(value, ZV_QSTR_keys, dest);
            zv_obj_t it = zv_getiter(zv_call_method_n_kw(0, 0, dest), nullptr);
            for (zv_obj_t k; (k = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
                if (!zv_obj_is_str(k)) {
                    zv_raise_TypeError(ZV_ERROR_TEXT("keywords must be strings"));
                }
                zv_obj_t v = zv_obj_subscr(value, k, ZV_OBJ_SENTINEL);
                arg_buf_push(&b, k);
                arg_buf_push(&b, v);
            }
        }
    }
    zv_obj_t r = zv_call_function_n_kw(fun, n_pos_total, (b.len - n_pos_total) / 2, b.items);
    // Reached on a normal return only. After an exception the catching handler rewinds the Python
    // stack, so no cleanup is needed here.
    zv_pystack_free(base);
    return r;
}

// --- iteration ---------------------------------------------------------------------------------

namespace {

// Iterating a dict yields its keys in table order.
struct dict_it_t {
    zv_obj_base_t base;
    zv_obj_t dict;
    size_t cur;
    size_t used;  // at the start: a change of size ends the iteration with RuntimeError
};

zv_obj_t dict_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<dict_it_t>(self);
    zv_map_t *map = &zv_obj_to_ptr<zv_obj_dict_t>(it->dict)->map;
    // Checked before each step, since adding or removing keys may rebuild the table and leave cur
    // pointing at an unrelated slot. Only the number of entries is compared.
    if (map->used != it->used) {
        zv_raise_RuntimeError(ZV_ERROR_TEXT("dictionary changed size during iteration"));
    }
    while (it->cur < map->alloc) {
        size_t i = it->cur++;
        if (zv_map_slot_is_filled(map, i)) {
            return map->table[i].key;
        }
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, dict_it_iternext);

zv_obj_t zv_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (type == &zv_type_dict) {
        static_assert(sizeof(dict_it_t) <= sizeof(zv_obj_iter_buf_t));
        // A caller's buffer saves a heap object but ties the iterator to the buffer's lifetime, so
        // it suits loops that end before the caller returns. The type word is set below because
        // such a buffer arrives without one.
        dict_it_t *it = iter_buf != nullptr ? reinterpret_cast<dict_it_t *>(iter_buf) : zv_obj_malloc<dict_it_t>(&zv_type_dict_it);
        it->base.type = &zv_type_dict_it;
        it->dict = o;
        it->cur = 0;
        it->used = zv_obj_to_ptr<zv_obj_dict_t>(o)->map.used;
        return zv_obj_from_ptr(it);
    }
    if (ZV_OBJ_TYPE_HAS_SLOT(type, iter)) {
        // IS_STREAM doubles as the mask for the bits that tell how the iter slot is to be read, so
        // the other kinds are compared with the masked value.
        unsigned kind = type->flags & ZV_TYPEFLAG_ITER_SLOT_IS_STREAM;
        // A stream is its own iterator; its slot holds the line-reading iternext.
        if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_NEXT || kind == ZV_TYPEFLAG_ITER_SLOT_IS_STREAM) {
            return o;
        }
        if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_PAIR) {
            return ZV_OBJ_TYPE_GET_ITER_PAIR(type)->getiter(o, iter_buf);
        }
        if (kind == 0) {
            // Kind 0 means the slot is a getiter function. Null from it is no error: iteration by
            // subscript below still gets its turn.
            zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, iter)(o, iter_buf);
            if (r != ZV_OBJ_NULL) {
                return r;
            }
        }
    }
    if (ZV_OBJ_TYPE_HAS_SLOT(type, subscr)) {
        return zv_obj_generic_subscript_getiter(o, iter_buf);
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not iterable"), zv_obj_get_type_str(o));
}

// The end is reported by returning ZV_OBJ_STOP_ITERATION, so native loops need no handler for it.
// Other exceptions pass through to the caller.
zv_obj_t zv_iternext_allow_raise(zv_obj_t o) {
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, iter)) {
        unsigned kind = type->flags & ZV_TYPEFLAG_ITER_SLOT_IS_STREAM;
        if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_NEXT || kind == ZV_TYPEFLAG_ITER_SLOT_IS_STREAM) {
            return ZV_OBJ_TYPE_GET_ITERNEXT(type)(o);
        }
        if (kind == ZV_TYPEFLAG_ITER_SLOT_IS_PAIR) {
            return ZV_OBJ_TYPE_GET_ITER_PAIR(type)->iternext(o);
        }
    }
    // An object with __next__: StopIteration ends the iteration.
    zv_obj_t dest[2];
    zv_load_method_maybe(o, ZV_QSTR___next__, dest);
    if (dest[0] == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not an iterator"), zv_obj_get_type_str(o));
    }
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_obj_t r = zv_call_method_n_kw(0, 0, dest);
        // The handler must be gone before returning; left linked, a later jump would land in a
        // frame that no longer exists.
        nlr_pop();
        return r;
    }
    zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
    if (zv_obj_exception_match(exc, &zv_type_StopIteration)) {
        // its value, as an exhausted generator leaves it (next() raises it again)
        zv_obj_t v = zv_obj_exception_get_value(exc);
        // None is stored as null, so zv_iternext raises a bare StopIteration for it instead of one
        // that carries None.
        ZV_STATE_ROOTS(stop_iteration_arg) = v == zv_const_none ? nullptr : v;
        return ZV_OBJ_STOP_ITERATION;
    }
    nlr_jump(exc);
}

zv_obj_t zv_iternext(zv_obj_t o) {
    // Cleared before the step so a value left by an earlier iterator is not attached to this
    // StopIteration, and cleared again once read.
    ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
    zv_obj_t r = zv_iternext_allow_raise(o);
    if (r == ZV_OBJ_STOP_ITERATION) {
        zv_obj_t v = static_cast<zv_obj_t>(ZV_STATE_ROOTS(stop_iteration_arg));
        ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
        if (v != ZV_OBJ_NULL) {
            zv_raise_type_arg(&zv_type_StopIteration, v);
        }
        zv_raise_type(&zv_type_StopIteration);
    }
    return r;
}

void zv_unpack_sequence(zv_obj_t seq, size_t num, zv_obj_t *items) {
    // Items are stored in reverse: a, b, c = (1, 2, 3) fills items with 3, 2, 1. Exact tuples and
    // lists have their length checked before anything is written; with other iterables an error
    // can come after some slots are filled.
    if (zv_obj_is_exact_type(seq, &zv_type_tuple) || zv_obj_is_exact_type(seq, &zv_type_list)) {
        size_t len;
        zv_obj_t *src;
        items_of(seq, &len, &src);
        if (len < num) {
            zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("not enough values to unpack (expected %u, got %u)"),
                unsigned(num), unsigned(len));
        }
        if (len > num) {
            zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("too many values to unpack (expected %u)"), unsigned(num));
        }
        for (size_t i = 0; i < num; ++i) {
            items[i] = src[num - 1 - i];
        }
        return;
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(seq, &buf);
    for (size_t i = 0; i < num; ++i) {
        zv_obj_t x = zv_iternext_allow_raise(it);
        if (x == ZV_OBJ_STOP_ITERATION) {
            zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("not enough values to unpack (expected %u, got %u)"),
                unsigned(num), unsigned(i));
        }
        items[num - 1 - i] = x;
    }
    // One more step is needed to know that the iterator has ended; when there are too many values,
    // it consumes one of them.
    if (zv_iternext_allow_raise(it) != ZV_OBJ_STOP_ITERATION) {
        zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("too many values to unpack (expected %u)"), unsigned(num));
    }
}

void zv_unpack_ex(zv_obj_t seq, size_t num, zv_obj_t *items) {
    // num packs the counts around the starred name: the low byte before it, the next byte after
    // it. For a, *b, c it is 0x101, and the values 1 to 5 turn items into 5, [2, 3, 4], 1.
    size_t num_left = num & 0xff;
    size_t num_right = (num >> 8) & 0xff;
    // Where the right-hand part begins depends on the total length, so everything is collected
    // into a list first, whatever the type of seq.
    zv_obj_t all = zv_obj_new_list(0, nullptr);
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(seq, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        zv_obj_list_append(all, x);
    }
    auto *l = zv_obj_to_ptr<zv_obj_list_t>(all);
    size_t len = l->len;
    // The starred name may receive nothing: two values for a, *b, c are enough and leave b an
    // empty list.
    if (len < num_left + num_right) {
        zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("not enough values to unpack (expected at least %u, got %u)"),
            unsigned(num_left + num_right), unsigned(len));
    }
    for (size_t i = 0; i < num_right; ++i) {
        items[i] = l->items[len - 1 - i];
    }
    items[num_right] = zv_obj_new_list(len - num_left - num_right, l->items + num_left);
    for (size_t i = 0; i < num_left; ++i) {
        items[num_right + 1 + i] = l->items[num_left - 1 - i];
    }
}

