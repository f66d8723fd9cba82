// Generic operations on objects: type lookup, printing, truth, equality, integers,
// indices, length, subscripts, buffers, protocols and identity.
#include "py/obj.h"
#include "py/objint.h"
#include "py/objstr.h"

#include <cstring>

#include "py/malloc.h"
#include "py/messages.h"
#include "py/nlr.h"
#include "py/runtime_raise.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/stackctrl.h"

// Background callbacks and the Ctrl-C check belong to later parts; until they exist
// printing has nothing to run first.
__attribute__((weak)) void zv_handle_pending_background() {}
__attribute__((weak)) bool zv_keyboard_interrupt_pending() { return false; }

// The caller must already have ruled out small ints and heap pointers: nothing here checks for
// them, and any word that is not a float is simply mapped to one of the table's types.
const zv_obj_type_t *zv_obj_get_type_immediate(zv_obj_t o) {
    // Bits 3-4 of a qstr/immediate word: qstrs land on 0 or 2, None on 1, bools on 3.
    static const zv_obj_type_t *const immediate_types[4] = {&zv_type_str, &zv_type_NoneType, &zv_type_str,
                                                             &zv_type_bool};
    // Floats go first because their bits 3-4 belong to the value and would pick an arbitrary table
    // entry. For the rest, a word with those bits equal to 01 gives index 1, NoneType.
    if (!zv_obj_is_float(o)) {
        return immediate_types[(zv_obj_word(o) >> 3) & 3];
    }
    return &zv_type_float;
}

const char *zv_obj_get_type_str(zv_obj_t o) { return qstr_str(zv_obj_get_type(o)->name); }

// num_bytes covers the whole object, header included. The type word is all that gets written, so
// the caller must fill in the other fields.
zv_obj_base_t *zv_obj_malloc_helper(size_t num_bytes, const zv_obj_type_t *type) {
    auto *base = static_cast<zv_obj_base_t *>(m_malloc(num_bytes));
    base->type = type;
    return base;
}

// The type stored here is what zv_obj_finalise later matches against the finaliser table.
zv_obj_base_t *zv_obj_malloc_with_finaliser_helper(size_t num_bytes, const zv_obj_type_t *type) {
    auto *base = static_cast<zv_obj_base_t *>(m_malloc_with_finaliser(num_bytes));
    base->type = type;
    return base;
}

// --- finalisers --------------------------------------------------------------------------
namespace {
// Entries fill the table from the front and are not removed, so the first null type marks the end
// of the used part.
struct finaliser_entry_t {
    const zv_obj_type_t *type;
    zv_native_finaliser_t fin;
};
constexpr size_t kMaxFinalisers = 32;
finaliser_entry_t finalisers[kMaxFinalisers];
}  // namespace

// Registering a type again replaces its function, since its own entry is met before the first free
// one. The result is false once 32 other types hold the table.
bool zv_obj_register_finaliser(const zv_obj_type_t *type, zv_native_finaliser_t fin) {
    for (auto &e : finalisers) {
        if (e.type == type || e.type == nullptr) {
            e.type = type;
            e.fin = fin;
            return true;
        }
    }
    return false;
}

void zv_obj_finalise(zv_obj_t o) {
    // Null and immediate words have no header to read a type from.
    if (o == ZV_OBJ_NULL || !zv_obj_is_obj(o)) {
        return;
    }
    const zv_obj_type_t *type = zv_obj_to_ptr<zv_obj_base_t>(o)->type;
    if (type == nullptr) {
        return;  // allocated but never initialised
    }
    for (const auto &e : finalisers) {
        if (e.type == nullptr) {
            break;
        }
        // The match is on the exact type: an object of a derived type does not pick up its base's
        // finaliser. A type without an entry is passed over silently.
        if (e.type == type) {
            e.fin(o);
            return;
        }
    }
}

// --- printing ----------------------------------------------------------------------------
void zv_obj_print_helper(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    // Containers print their items by coming back through here, so the stack is checked on entry
    // to each level.
    zv_cstack_check();
    zv_handle_pending_background();
    // With an interrupt pending, the object is left out of the output and no exception is raised
    // at this point.
    if (zv_keyboard_interrupt_pending()) {
        return;
    }
    if (o == ZV_OBJ_NULL) {
        zv_print_str(print, "(nil)");
        return;
    }
    const zv_obj_type_t *type = zv_obj_get_type(o);
    // The low seven bits carry the print kind, so the top bit is masked off before comparing.
    // Types must opt in to JSON by flag; otherwise their ordinary text would end up in the output.
    if ((kind & 0x7f) == PRINT_JSON && !(type->flags & ZV_TYPEFLAG_JSON_PRINTABLE)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %q to %q"), qstr(type->name),
                          qstr(ZV_QSTR_json));
    }
    if (ZV_OBJ_TYPE_HAS_SLOT(type, print)) {
        ZV_OBJ_TYPE_GET_SLOT(type, print)(print, o, kind);
    } else {
        zv_printf(print, "<%q>", qstr(type->name));
    }
}

namespace {
// The containers being printed, outermost first. Deeper nesting than this is not
// tracked: the stack check ends a cycle there instead.
constexpr size_t repr_track = 32;
// Slots below min(repr_depth, 32) are live; anything above is left over from earlier prints and
// must not be read. repr_depth itself may go past 32.
zv_obj_t repr_active[repr_track];
size_t repr_depth;
}  // namespace

// Prints a container through body while guarding against cycles. For a list that holds itself, the
// outer call stores it in slot 0 and sets the depth to 1; the inner call finds it there, prints
// the ellipsis and returns with the depth unchanged.
void zv_obj_print_guarded(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind, const char *ellipsis,
                          void (*body)(const zv_print_t *, zv_obj_t, zv_print_kind_t)) {
    size_t tracked = repr_depth < repr_track ? repr_depth : repr_track;
    for (size_t i = 0; i < tracked; ++i) {
        if (repr_active[i] == o) {
            // JSON has no way to write a cycle, so it raises. This happens before the depth is
            // raised for this call, so the handlers of the outer calls alone bring the count back
            // to zero.
            if ((kind & 0x7f) == PRINT_JSON) {
                zv_raise_ValueError(ZV_ERROR_TEXT("Circular reference detected"));
            }
            zv_print_str(print, ellipsis);
            return;
        }
    }
    // Past the last slot the object is not recorded but the depth still counts, which keeps each
    // increment paired with one decrement.
    if (repr_depth < repr_track) {
        repr_active[repr_depth] = o;
    }
    ++repr_depth;
    nlr_buf_t nlr;
    // The depth is static, so an exception leaving body without this handler would leave it too
    // high, and later prints would take stale entries for active containers.
    if (nlr_push(&nlr) == 0) {
        body(print, o, kind);
        nlr_pop();
        --repr_depth;
    } else {
        // The jump has already unlinked this handler, so there is no nlr_pop here and the rethrow
        // goes to the next outer one.
        --repr_depth;
        nlr_jump(nlr.ret_val);
    }
}

void zv_obj_print(zv_obj_t o, zv_print_kind_t kind) { zv_obj_print_helper(&zv_plat_print, o, kind); }

// --- truth and equality ----------------------------------------------------------------------
bool zv_obj_is_true(zv_obj_t o) {
    if (o == zv_const_false || o == zv_const_none) {
        return false;
    }
    if (o == zv_const_true) {
        return true;
    }
    if (zv_obj_is_small_int(o)) {
        return zv_obj_small_int_value(o) != 0;
    }
    const zv_obj_type_t *type = zv_obj_get_type(o);
    // The type's own truth rule comes first, then its length, and an object with neither is true.
    // A null result means the type does not answer this operation.
    if (ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_BOOL, o);
        if (r != ZV_OBJ_NULL) {
            // The slot is expected to return a bool object: anything other than True itself counts
            // as false.
            return r == zv_const_true;
        }
    }
    zv_obj_t len = zv_obj_len_maybe(o);
    if (len != ZV_OBJ_NULL) {
        // Comparing words is enough, as zero has a single small-int form.
        return len != zv_obj_new_small_int(0);
    }
    return true;
}

bool zv_obj_is_callable(zv_obj_t o) {
    const zv_obj_type_t *t = zv_obj_get_type(o);
    // For a user class the answer depends on whether the class lookup finds __call__, not on the
    // type's call slot.
    if (t->flags & ZV_TYPEFLAG_USER_CLASS) {
        zv_obj_t dest[2] = {ZV_OBJ_NULL, ZV_OBJ_NULL};
        zv_obj_class_lookup_t lk = {o, ZV_QSTR___call__, 0, dest, false, nullptr, ZV_OBJ_NULL};
        zv_obj_class_lookup(&lk, t);
        return dest[0] != ZV_OBJ_NULL;
    }
    return ZV_OBJ_TYPE_HAS_SLOT(t, call);
}

// Asks a's type alone to compare a with b; null means it has no answer and the caller may try the
// other operand. yes is the result for equal operands, so for a != test it is False.
static zv_obj_t equality_pass(zv_binary_op_t op, zv_obj_t a, zv_obj_t b, zv_obj_t yes, zv_obj_t no) {
    const zv_obj_type_t *ta = zv_obj_get_type(a);
    if (!ZV_OBJ_TYPE_HAS_SLOT(ta, binary_op)) {
        return ZV_OBJ_NULL;
    }
    // Unless its flag says it handles any type, a comparison function is not handed a foreign
    // operand, so it may assume both share its layout.
    if (!(ta->flags & ZV_TYPEFLAG_EQ_ANY_TYPE) && zv_obj_get_type(b) != ta) {
        return ZV_OBJ_NULL;
    }
    zv_binary_op_fun_t fun = ZV_OBJ_TYPE_GET_SLOT(ta, binary_op);
    // A type with its own != is asked first; if it declines, the answer is derived from == below.
    if (op == ZV_BINARY_OP_NOT_EQUAL && (ta->flags & ZV_TYPEFLAG_EQ_OWN_NE)) {
        zv_obj_t r = fun(ZV_BINARY_OP_NOT_EQUAL, a, b);
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    }
    zv_obj_t r = fun(ZV_BINARY_OP_EQUAL, a, b);
    if (r == ZV_OBJ_NULL) {
        return ZV_OBJ_NULL;
    }
    // The == result is passed on as it is and need not be a bool. For != it is reduced to a truth
    // value and inverted through yes and no.
    if (op == ZV_BINARY_OP_EQUAL) {
        return r;
    }
    return zv_obj_is_true(r) ? yes : no;
}

zv_obj_t zv_obj_equal_not_equal(zv_binary_op_t op, zv_obj_t o1, zv_obj_t o2) {
    zv_obj_t yes = op == ZV_BINARY_OP_EQUAL ? zv_const_true : zv_const_false;
    zv_obj_t no = op == ZV_BINARY_OP_EQUAL ? zv_const_false : zv_const_true;
    bool swapped_only = false;
    // Identity settles equality except for types flagged irreflexive, where a value may differ
    // from itself as a NaN does; those go on to their own comparison.
    if (o1 == o2) {
        if (zv_obj_is_small_int(o1) || !(zv_obj_get_type(o1)->flags & ZV_TYPEFLAG_EQ_IRREFLEXIVE)) {
            return yes;
        }
    }
    if (zv_obj_is_str(o1)) {
        if (zv_obj_is_str(o2)) {
            size_t l1, l2;
            const byte *d1 = zv_obj_str_get_data(o1, &l1);
            const byte *d2 = zv_obj_str_get_data(o2, &l2);
            // Lengths are compared first, so memcmp stays within both strings.
            return l1 == l2 && std::memcmp(d1, d2, l1) == 0 ? yes : no;
        }
        swapped_only = true;
    } else if (zv_obj_is_small_int(o1)) {
        // Equal small ints are the same word and returned above, so two that get here differ.
        if (zv_obj_is_small_int(o2)) {
            return no;
        }
        // A small int or string on the left leaves the decision to the other operand: 1 == x is
        // asked as x == 1 of x's type.
        swapped_only = true;
    }
    zv_obj_t r = ZV_OBJ_NULL;
    if (!swapped_only) {
        r = equality_pass(op, o1, o2, yes, no);
    }
    if (r == ZV_OBJ_NULL) {
        r = equality_pass(op, o2, o1, yes, no);
    }
    if (r != ZV_OBJ_NULL) {
        return r;
    }
    // With no answer from either side, equality falls back to identity.
    return o1 == o2 ? yes : no;
}

bool zv_obj_equal(zv_obj_t o1, zv_obj_t o2) {
    return zv_obj_equal_not_equal(ZV_BINARY_OP_EQUAL, o1, o2) == zv_const_true;
}

// --- integers ----------------------------------------------------------------------------------
zv_obj_t zv_obj_index_maybe(zv_obj_t o) {
    // Bools are returned unchanged, so callers must be ready for True and False as well as int
    // objects.
    if (zv_obj_is_int_or_bool(o)) {
        return o;
    }
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (zv_obj_is_instance_type(type)) {
        // Only __index__ makes an object an integer here: __int__ is for int() alone.
        zv_obj_t dest[2];
        zv_load_method_maybe(o, ZV_QSTR___index__, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            zv_obj_t r = zv_call_method_n_kw(0, 0, dest);
            if (!zv_obj_is_int_or_bool(r)) {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("__index__ returned non-int (type %s)"),
                                  zv_obj_get_type_str(r));
            }
            return r;
        }
        // Without __index__, an instance can still count as an integer through a native int base.
        return zv_obj_cast_to_native_base(o, &zv_type_int);
    }
    // Floats are refused before their unary op is asked, so 2.0 is not accepted as an index.
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, unary_op) || zv_obj_is_float(o)) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_INT_MAYBE, o);
    return r != ZV_OBJ_NULL && zv_obj_is_int_or_bool(r) ? r : ZV_OBJ_NULL;
}

// False means the object is not an integer. An __index__ that returns a non-int still raises
// instead of giving false.
bool zv_obj_get_int_maybe(zv_obj_t o, zv_int_t *value) {
    if (zv_obj_is_small_int(o)) {
        *value = zv_obj_small_int_value(o);
        return true;
    }
    zv_obj_t n = zv_obj_index_maybe(o);
    if (n == ZV_OBJ_NULL) {
        return false;
    }
    // Bools are immediates, not int objects, so they are mapped to 0 and 1 before the int accessor
    // is used.
    if (n == zv_const_false) {
        *value = 0;
    } else if (n == zv_const_true) {
        *value = 1;
    } else {
        *value = zv_obj_int_get_checked(n);
    }
    return true;
}

zv_int_t zv_obj_get_int(zv_obj_t o) {
    zv_int_t v;
    if (!zv_obj_get_int_maybe(o, &v)) {
        zv_raise_TypeError_int_conversion(o);
    }
    return v;
}

zv_int_t zv_obj_get_int_truncated(zv_obj_t o) {
    if (zv_obj_is_small_int(o)) {
        return zv_obj_small_int_value(o);
    }
    // Truncation applies to exact ints. Bools, int subclasses and objects with __index__ take the
    // checked path.
    if (zv_obj_is_exact_type(o, &zv_type_int)) {
        return zv_obj_int_get_truncated(o);
    }
    return zv_obj_get_int(o);
}

// --- sequences ----------------------------------------------------------------------------------
void zv_obj_get_array(zv_obj_t o, size_t *len, zv_obj_t **items) {
    // Lists join this once they exist.
    if (zv_obj_is_exact_type(o, &zv_type_tuple)) {
        // The items pointer refers to the tuple's own storage, so it is good only while the tuple
        // is alive.
        auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(o);
        *len = t->len;
        *items = t->items;
        return;
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("object '%s' isn't a tuple or list"),
                      zv_obj_get_type_str(o));
}

void zv_obj_get_array_fixed_n(zv_obj_t o, size_t n, zv_obj_t **items) {
    size_t len;
    zv_obj_get_array(o, &len, items);
    // Once this passes, the caller may read items[0] to items[n - 1] without a further check.
    if (len != n) {
        zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("requested length %d but object has length %d"),
                          int(n), int(len));
    }
}

// Turns a Python index into an offset. With len 5, -1 becomes 4 and -6 becomes -1, which is out of
// range. A slice bound is clamped instead: -9 gives 0 and 9 gives 5.
size_t zv_get_index(const zv_obj_type_t *type, size_t len, zv_obj_t index, bool is_slice) {
    long long v;
    zv_obj_t n = index;
    if (zv_obj_is_small_int(index)) {
        v = zv_obj_small_int_value(index);
    } else if ((n = zv_obj_index_maybe(index)) == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%q indices must be integers, not %s"),
                          qstr(type->name), zv_obj_get_type_str(index));
    } else if (!zv_obj_int_get_ll_checked(n, &v)) {
        // An int beyond 64 bits is out of range for any sequence, not an overflow.
        if (!is_slice) {
            zv_raise_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("cannot fit '%s' into an index-sized integer"),
                              zv_obj_get_type_str(index));
        }
        // Stand at a value that clamps to the right end. With len 5 a huge negative becomes -11,
        // then -6 once the length is added, and clamps to 0; a huge positive becomes 5.
        v = zv_obj_int_sign(n) < 0 ? -1 - static_cast<long long>(len) * 2 : static_cast<long long>(len);
    }
    if (v < 0) {
        v += static_cast<long long>(len);
    }
    if (is_slice) {
        // A slice bound may equal len, one past the last item, while a plain index must stay below
        // it.
        if (v < 0) {
            v = 0;
        } else if (v > static_cast<long long>(len)) {
            v = static_cast<long long>(len);
        }
    } else if (v < 0 || v >= static_cast<long long>(len)) {
        if (type == &zv_type_bytes) {
            zv_raise_msg(&zv_type_IndexError, ZV_ERROR_TEXT("index out of range"));
        }
        zv_raise_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("%q index out of range"), qstr(type->name));
    }
    return size_t(v);
}

zv_obj_t zv_obj_len_maybe(zv_obj_t o) {
    if (zv_obj_is_str_or_bytes(o)) {
        size_t len;
        const byte *d = zv_obj_str_get_data(o, &len);
        // Strings count characters and bytes count bytes: a two-byte UTF-8 character has length 1
        // as str, but its encoding has length 2 as bytes.
        return zv_obj_new_small_int(zv_int_t(zv_obj_is_str(o) ? utf8_charlen(d, len) : len));
    }
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        // A null from the slot passes through and means the type has no length.
        return ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_LEN, o);
    }
    return ZV_OBJ_NULL;
}

zv_obj_t zv_obj_len(zv_obj_t o) {
    zv_obj_t len = zv_obj_len_maybe(o);
    if (len == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("object of type '%s' has no len()"),
                          zv_obj_get_type_str(o));
    }
    return len;
}

// One entry serves three operations, told apart by value: null deletes, the sentinel loads, and
// anything else is stored.
zv_obj_t zv_obj_subscr(zv_obj_t o, zv_obj_t index, zv_obj_t value) {
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, subscr)) {
        zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, subscr)(o, index, value);
        // A null from the slot means this operation is not supported, and the code below picks the
        // matching error message.
        if (r != ZV_OBJ_NULL) {
            return r;
        }
    }
    if (value == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object doesn't support item deletion"),
                          zv_obj_get_type_str(o));
    } else if (value == ZV_OBJ_SENTINEL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object isn't subscriptable"),
                          zv_obj_get_type_str(o));
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object doesn't support item assignment"),
                      zv_obj_get_type_str(o));
}

zv_obj_t zv_identity(zv_obj_t o) { return o; }

zv_obj_t zv_obj_id(zv_obj_t o) {
    // Pointers may lie above the small-int range; every other word is its own id.
    return zv_obj_new_int_from_uint(zv_obj_word(o));
}

zv_uint_t zv_obj_hash(zv_obj_t o) {
    if (zv_obj_is_small_int(o)) {
        // A small int is its own hash; a negative one wraps, so -1 becomes the largest zv_uint_t.
        return zv_uint_t(zv_obj_small_int_value(o));
    }
    if (zv_obj_is_str(o)) {
        return zv_obj_str_get_hash(o);
    }
    const zv_obj_type_t *type = zv_obj_get_type(o);
    // A type with no unary operations hashes by its object word, that is, by identity.
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        return zv_obj_word(o);
    }
    zv_obj_t h = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_HASH, o);
    // Having the slot but declining the hash operation is how a type says it is unhashable.
    if (h == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("unhashable type: '%s'"), zv_obj_get_type_str(o));
    }
    return zv_uint_t(zv_obj_get_int_truncated(h));
}

// --- buffers and protocols -------------------------------------------------------------------------
bool zv_get_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    const zv_obj_type_t *type = zv_obj_get_type(o);
    // The slot returns 0 on success. It is passed just the access bits; the raise flag is handled
    // here.
    if (ZV_OBJ_TYPE_HAS_SLOT(type, buffer) && ZV_OBJ_TYPE_GET_SLOT(type, buffer)(o, info, flags & ZV_BUFFER_RW) == 0) {
        return true;
    }
    if (flags & ZV_BUFFER_RAISE_IF_UNSUPPORTED) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
    }
    return false;
}

// Returns null both for a type without a protocol and for one whose protocol has another name.
const void *zv_proto_get(uint16_t name, zv_obj_t o) {
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, protocol)) {
        return nullptr;
    }
    const void *proto = ZV_OBJ_TYPE_GET_SLOT(type, protocol);
    uint16_t proto_name;
    // A protocol table must start with its 16-bit name. memcpy reads it without assuming the
    // table's type or alignment.
    std::memcpy(&proto_name, proto, sizeof(proto_name));
    return proto_name == name ? proto : nullptr;
}

const void *zv_proto_get_or_throw(uint16_t name, zv_obj_t o) {
    const void *proto = zv_proto_get(name, o);
    if (proto == nullptr) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object doesn't support '%q' protocol"),
                          zv_obj_get_type_str(o), qstr(name));
    }
    return proto;
}
