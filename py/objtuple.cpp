// The tuple type: construction, printing, hashing, comparison, slicing and search.
#include "py/objtuple.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/sequence.h"
#include "py/stackctrl.h"

namespace {

// Implements immutable tuples as a length followed by the items in the same block, and a variant
// whose fields can also be read by name. The type's slots cast their own operand directly, while
// an object of unknown type goes through a checked conversion that also finds the tuple held
// inside a subclass instance. Plain tuples of length zero share one constant object, so code that
// fills a new tuple must not write to it and code that frees one must leave it alone. The named
// variant reuses the operators, subscripting and iteration, and keeps a pointer to its field names
// in the word after its last item.
zv_obj_tuple_t *as_tuple(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_tuple_t>(o); }

// Tells whether the object itself can be cast to a tuple record. Instances of user classes are
// refused even when they derive from tuple, because their tuple sits in a separate native slot and
// a direct cast would read the wrong fields.
bool is_tuple_layout(zv_obj_t o) {
    if (zv_obj_is_exact_type(o, &zv_type_tuple) || zv_obj_is_exact_type(o, &zv_type_attrtuple)) {
        return true;
    }
    // named tuples are tuple records under a native type whose parent is tuple
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return false;
    }
    const zv_obj_type_t *t = zv_obj_get_type(o);
    return !zv_obj_type_is_user_class(t) && ZV_OBJ_TYPE_HAS_SLOT(t, parent) &&
           ZV_OBJ_TYPE_GET_SLOT(t, parent) == &zv_type_tuple;
}

// Guards methods that can be reached through the class with a foreign first argument, as in
// tuple.count([], 1).
zv_obj_tuple_t *self_tuple(zv_obj_t self) {
    zv_obj_tuple_t *t = zv_obj_tuple_or_null(self);
    if (t == nullptr) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor requires a 'tuple' object but received a '%s'"),
            zv_obj_get_type_str(self));
    }
    return t;
}

void tuple_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);
void tuple_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "(...)", tuple_print_items);
}

void tuple_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_tuple_t *t = as_tuple(o);
    bool json = (kind & 0x7f) == PRINT_JSON;
    zv_print_str(print, json ? "[" : "(");
    // Outside JSON the items are printed in repr form whatever the caller asked for, so
    // str(("a",)) keeps the quotes around a. JSON passes its own kind down so that nested values
    // stay JSON.
    if (!json) {
        kind = PRINT_REPR;
    }
    for (size_t i = 0; i < t->len; ++i) {
        if (i > 0) {
            zv_print_item_separator(print, kind);
        }
        zv_obj_print_helper(print, t->items[i], kind);
    }
    // Without the comma a single item would read as a parenthesised expression: (1,) against (1).
    // JSON needs no such mark and prints [1].
    if (t->len == 1 && !json) {
        zv_print_str(print, ",");
    }
    zv_print_str(print, json ? "]" : ")");
}

// An exact tuple is returned as it is, since sharing an immutable object cannot be noticed through
// its contents. An instance of a subclass fails that test, is iterated like any other iterable,
// and yields a plain tuple.
zv_obj_t tuple_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 0, 1, false);
    if (n_args == 0) {
        return zv_const_empty_tuple;
    }
    if (zv_obj_is_exact_type(args[0], &zv_type_tuple)) {
        return args[0];
    }
    // Collect into a temporary array (4 slots, doubled when full), then copy.
    size_t alloc = 4, len = 0;
    auto *tmp = static_cast<zv_obj_t *>(m_malloc(alloc * sizeof(zv_obj_t)));
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(args[0], &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        if (len == alloc) {
            tmp = static_cast<zv_obj_t *>(m_realloc(tmp, alloc * 2 * sizeof(zv_obj_t)));
            alloc *= 2;
        }
        tmp[len++] = x;
    }
    // Copies just len slots, so five items that grew the buffer from four to eight slots still
    // give a tuple of five.
    zv_obj_t r = zv_obj_new_tuple(len, tmp);
    m_free(tmp);
    return r;
}

zv_obj_t tuple_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_obj_tuple_t *t = as_tuple(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(t->len != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(t->len));
        case ZV_UNARY_OP_HASH: {
            zv_cstack_check();  // nested tuples hash recursively
            zv_uint_t h = zv_uint_t(reinterpret_cast<uintptr_t>(&zv_const_empty_tuple_obj));
            for (size_t i = 0; i < t->len; ++i) {
                // Addition does not depend on order, so (1, 2) and (2, 1) get the same hash and
                // are told apart by comparison. Equal tuples have equal item hashes and therefore
                // equal sums.
                h += zv_obj_hash(t->items[i]);
            }
            return zv_obj_new_small_int(zv_int_t(h & zv_uint_t(ZV_SMALL_INT_MAX)));
        }
        default: return ZV_OBJ_NULL;
    }
}

zv_obj_t tuple_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_obj_tuple_t *a = as_tuple(lhs);
    switch (op) {
        case ZV_BINARY_OP_ADD: {
            zv_obj_tuple_t *b = zv_obj_tuple_or_null(rhs);
            if (b == nullptr) {
                return ZV_OBJ_NULL;
            }
            // The limit is written as a subtraction so that the two lengths are not added until
            // the total is known to fit in a byte count.
            if (b->len > SIZE_MAX / sizeof(zv_obj_t) - a->len) {
                m_malloc_fail(SIZE_MAX);
            }
            zv_obj_t r = zv_obj_new_tuple(a->len + b->len, nullptr);
            // When both operands are empty the result is the shared constant, which has no items
            // to fill and must not be written to.
            if (r != zv_const_empty_tuple) {
                memcpy(as_tuple(r)->items, a->items, a->len * sizeof(zv_obj_t));
                memcpy(as_tuple(r)->items + a->len, b->items, b->len * sizeof(zv_obj_t));
            }
            return r;
        }
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_REVERSE_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            zv_int_t n;
            // Floats are refused before the integer conversion, so multiplying by 2.0 is
            // unsupported rather than treated as 2.
            if (zv_obj_is_float(rhs) || !zv_obj_get_int_maybe(rhs, &n)) {
                return ZV_OBJ_NULL;
            }
            if (n <= 0 || a->len == 0) {
                return zv_const_empty_tuple;
            }
            // Only an exact tuple may be returned unchanged; an attribute tuple multiplied by 1
            // has to come back as a new plain tuple.
            if (n == 1 && zv_obj_is_exact_type(lhs, &zv_type_tuple)) {
                return lhs;
            }
            // The length helper works in bytes, hence the division below: with 8-byte words, 3
            // items times 2 give 48 bytes and so 6 items.
            size_t bytes = zv_seq_multiply_len(sizeof(zv_obj_t), a->len, n);
            zv_obj_t r = zv_obj_new_tuple(bytes / sizeof(zv_obj_t), nullptr);
            zv_seq_multiply(a->items, sizeof(zv_obj_t), a->len, size_t(n), as_tuple(r)->items);
            return r;
        }
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_NOT_EQUAL:
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_MORE_EQUAL: {
            zv_obj_tuple_t *b = zv_obj_tuple_or_null(rhs);
            if (b == nullptr) {
                return ZV_OBJ_NULL;  // the other operand may know; equality then falls back to identity
            }
            return zv_obj_new_bool(zv_seq_cmp_objs(op, a->items, a->len, b->items, b->len));
        }
        case ZV_BINARY_OP_CONTAINS:
            for (size_t i = 0; i < a->len; ++i) {
                // Identity is tried first, so an item that does not compare equal to itself, such
                // as a NaN, is still found.
                if (a->items[i] == rhs || zv_obj_equal(a->items[i], rhs)) {
                    return zv_const_true;
                }
            }
            return zv_const_false;
        default: return ZV_OBJ_NULL;
    }
}

zv_obj_t tuple_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    if (value != ZV_OBJ_SENTINEL) {
        return ZV_OBJ_NULL;  // immutable
    }
    zv_obj_tuple_t *t = as_tuple(self);
    if (zv_obj_is_slice(index)) {
        zv_bound_slice_t b;
        if (zv_seq_get_fast_slice_indexes(t->len, index, &b)) {
            // Taking the whole of an exact tuple, as t[:] does, needs no copy. Other contiguous
            // ranges are copied straight from the item array.
            if (b.start == 0 && size_t(b.stop) == t->len && zv_obj_is_exact_type(self, &zv_type_tuple)) {
                return self;
            }
            return zv_obj_new_tuple(size_t(b.stop - b.start), t->items + b.start);
        }
        size_t n = zv_seq_slice_len(&b);
        zv_obj_t r = zv_obj_new_tuple(n, nullptr);
        zv_int_t i = b.start;
        // Steps other than the contiguous case are picked one by one. (10, 20, 30, 40)[::-2]
        // starts at 3 with n = 2 and gives (40, 20). When n is 0 the loop does not run, so the
        // shared empty tuple is not touched.
        for (size_t k = 0; k < n; ++k, i += b.step) {
            as_tuple(r)->items[k] = t->items[i];
        }
        return r;
    }
    return t->items[zv_get_index(&zv_type_tuple, t->len, index, false)];
}

zv_obj_t tuple_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<zv_obj_polymorph_iter_t>(self);
    zv_obj_tuple_t *t = as_tuple(it->obj);
    if (it->index < t->len) {
        return t->items[it->index++];
    }
    return ZV_OBJ_STOP_ITERATION;
}



zv_obj_t tuple_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    return zv_obj_new_polymorph_iter(tuple_it_iternext, o, 0, iter_buf);
}

zv_obj_t tuple_count_fun(zv_obj_t self, zv_obj_t value) {
    zv_obj_tuple_t *t = self_tuple(self);
    return zv_seq_count_obj(t->items, t->len, value);
}
ZV_DEFINE_CONST_FUN_OBJ_2(tuple_count_obj, tuple_count_fun);

zv_obj_t tuple_index_fun(size_t n_args, const zv_obj_t *args) {
    zv_obj_tuple_t *t = self_tuple(args[0]);
    return zv_seq_index_obj(t->items, t->len, n_args, args);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(tuple_index_obj, 2, 4, tuple_index_fun);

const zv_rom_map_elem_t tuple_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_count), ZV_ROM_PTR(&tuple_count_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_index), ZV_ROM_PTR(&tuple_index_obj)},
};
ZV_DEFINE_CONST_DICT(tuple_locals_dict, tuple_locals_table);

// --- attribute tuples ---------------------------------------------------------------------------

const qstr *attrtuple_fields(zv_obj_tuple_t *t) {
    // The names pointer occupies the slot just past len, where zv_obj_new_attrtuple put it. A
    // plain tuple has no such slot, so this must be called on attribute tuples only, and len must
    // stay as it was at creation.
    const qstr *fields;
    memcpy(&fields, &t->items[t->len], sizeof(fields));
    return fields;
}

void attrtuple_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_obj_tuple_t *t = as_tuple(o);
    zv_obj_attrtuple_print_helper(print, attrtuple_fields(t), t);
}

void attrtuple_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // A null dest[0] asks for a load. Leaving dest untouched refuses a store or delete, and an
    // unknown name leaves it null for the caller to deal with.
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only
    }
    zv_obj_tuple_t *t = as_tuple(self);
    const qstr *fields = attrtuple_fields(t);
    for (size_t i = 0; i < t->len; ++i) {
        if (fields[i] == attr) {
            dest[0] = t->items[i];
            return;
        }
    }
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_tuple, ZV_QSTR_tuple, ZV_TYPEFLAG_JSON_PRINTABLE, make_new, tuple_make_new,
    print, tuple_print, unary_op, tuple_unary_op, binary_op, tuple_binary_op, subscr, tuple_subscr,
    iter, tuple_getiter, locals_dict, &tuple_locals_dict);

// There is no make_new slot, so calling this type raises and it is refused as a base class; both
// of those paths test for that slot.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_attrtuple, ZV_QSTR_tuple, ZV_TYPEFLAG_EQ_ANY_TYPE, print, attrtuple_print,
    unary_op, tuple_unary_op, binary_op, tuple_binary_op, attr, attrtuple_attr, subscr, tuple_subscr,
    iter, tuple_getiter, parent, &zv_type_tuple, locals_dict, &tuple_locals_dict);

const zv_obj_tuple_t zv_const_empty_tuple_obj = {{&zv_type_tuple}, 0, {}};

// With items null the slots are set to None, so the tuple holds valid objects until the caller
// fills it. A request for zero items returns the shared constant, which callers must not modify.
zv_obj_t zv_obj_new_tuple(size_t n, const zv_obj_t *items) {
    if (n == 0) {
        return zv_const_empty_tuple;
    }
    // Bounds n so that the header plus the items cannot wrap round to a small allocation.
    if (n > (SIZE_MAX - sizeof(zv_obj_tuple_t)) / sizeof(zv_obj_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    auto *t = zv_obj_malloc_var<zv_obj_tuple_t>(n * sizeof(zv_obj_t), &zv_type_tuple);
    t->len = n;
    for (size_t i = 0; i < n; ++i) {
        t->items[i] = items != nullptr ? items[i] : zv_const_none;
    }
    return zv_obj_from_ptr(t);
}

// Does no type check, so the caller must already know that t has the tuple layout. The returned
// pointer leads into the tuple itself and is valid only as long as the tuple is.
void zv_obj_tuple_get(zv_obj_t t, size_t *len, zv_obj_t **items) {
    zv_obj_tuple_t *p = as_tuple(t);
    *len = p->len;
    *items = p->items;
}

void zv_obj_tuple_del(zv_obj_t t) {
    // The empty tuple is a constant shared by many holders and does not come from the heap.
    if (t != zv_const_empty_tuple) {
        m_free(zv_obj_to_ptr(t));
    }
}

zv_obj_tuple_t *zv_obj_tuple_or_null(zv_obj_t o) {
    if (is_tuple_layout(o)) {
        return as_tuple(o);
    }
    if (zv_obj_is_obj(o) && o != ZV_OBJ_NULL) {
        // The tuple part of a subclass instance may not have been built yet; the cast then reports
        // null, and this function returns null as it does for an unrelated object.
        zv_obj_t native = zv_obj_cast_to_native_base(o, &zv_type_tuple);
        return native != ZV_OBJ_NULL ? as_tuple(native) : nullptr;
    }
    return nullptr;
}

zv_obj_t zv_obj_new_attrtuple(const qstr *fields, size_t n, const zv_obj_t *items) {
    // The extra slot holds the pointer to the names. Because of it, even n == 0 needs a block of
    // its own and cannot use the shared empty tuple.
    auto *t = zv_obj_malloc_var<zv_obj_tuple_t>((n + 1) * sizeof(zv_obj_t), &zv_type_attrtuple);
    t->len = n;
    for (size_t i = 0; i < n; ++i) {
        t->items[i] = items[i];
    }
    memcpy(&t->items[n], &fields, sizeof(fields));
    return zv_obj_from_ptr(t);
}

// Prints fields as name=value with the values in repr form, for example (a=1, b='x'). A single
// field gets no trailing comma, as its name already marks the form.
void zv_obj_attrtuple_print_helper(const zv_print_t *print, const qstr *fields, zv_obj_tuple_t *o) {
    zv_print_str(print, "(");
    for (size_t i = 0; i < o->len; ++i) {
        if (i > 0) {
            zv_print_str(print, ", ");
        }
        zv_printf(print, "%q=", fields[i]);
        zv_obj_print_helper(print, o->items[i], PRINT_REPR);
    }
    zv_print_str(print, ")");
}
