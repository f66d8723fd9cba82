// dict and OrderedDict over one map: methods, views, operators and printing.
#include "py/objdict.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objset.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

namespace {

// Implements the mapping types on top of zv_map_t: a dict object is a type header plus one map,
// whose is_ordered flag decides whether entries sit in insertion order or at hashed slots. Methods
// resolve self to its native dict through self_dict, or self_dict_mutable before a change, while
// type slots cast directly with as_dict. Forward walks that may meet gaps go through next_elem.
// Views hold the native dict and a kind, and create iterators or temporary sets on demand, so they
// follow later changes. The exported functions near the end also serve the methods and operators.
zv_obj_dict_t *as_dict(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_dict_t>(o); }

bool is_native_dict_type(const zv_obj_type_t *t) { return t == &zv_type_dict || t == &zv_type_ordereddict; }

// The dict part of o (itself, or the native part of a subclass instance), else null.
zv_obj_dict_t *dict_or_null(zv_obj_t o) {
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return nullptr;
    }
    const zv_obj_type_t *t = zv_obj_get_type(o);
    if (is_native_dict_type(t)) {
        return as_dict(o);
    }
    // OrderedDict names dict as its parent in its type definition, so this one subclass test also
    // admits classes derived from OrderedDict.
    if (!zv_obj_type_is_user_class(t) || !zv_obj_is_subclass_fast(t, &zv_type_dict)) {
        return nullptr;
    }
    // A method may run before the native part was built (from __init__).
    zv_obj_t native = zv_obj_instance_get_native(o);
    return native != ZV_OBJ_NULL && is_native_dict_type(zv_obj_get_type(native)) ? as_dict(native) : nullptr;
}

// Gate for methods, which can be called through the class with an arbitrary first argument, as in
// dict.keys(5): an object without a dict part raises TypeError.
zv_obj_dict_t *self_dict(zv_obj_t self) {
    zv_obj_dict_t *d = dict_or_null(self);
    if (d == nullptr) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor requires a 'dict' object but received a '%s'"),
            zv_obj_get_type_str(self));
    }
    return d;
}

// Must run before a lookup that could add or remove an entry, since store does not repeat the
// test.
void check_not_fixed(zv_obj_dict_t *d) {
    if (d->map.is_fixed) {
        zv_raise_TypeError(ZV_ERROR_TEXT("'dict' object doesn't support item assignment"));
    }
}

zv_obj_dict_t *self_dict_mutable(zv_obj_t self) {
    zv_obj_dict_t *d = self_dict(self);
    check_not_fixed(d);
    return d;
}

// The next live slot at or after *cur, or null at the end. Re-reads the table each step:
// the code the caller runs between steps may have changed it.
zv_map_elem_t *next_elem(zv_map_t *map, size_t *cur) {
    while (*cur < map->alloc) {
        // The cursor moves on before the slot is tested, so the next call resumes after the entry
        // returned. The pointer may go stale once the table changes; callers that run other code
        // copy key and value first.
        size_t i = (*cur)++;
        if (zv_map_slot_is_filled(map, i)) {
            return &map->table[i];
        }
    }
    return nullptr;
}

// Adds the key or overwrites its value; the returned slot is used at once, before the table can
// move. Callers must have ruled out a fixed map.
void store(zv_obj_dict_t *d, zv_obj_t key, zv_obj_t value) {
    zv_map_lookup(&d->map, key, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = value;
}

// --- printing -----------------------------------------------------------------------------------

void print_json_key(const zv_print_t *print, zv_obj_t key, zv_print_kind_t kind) {
    if (zv_obj_is_str(key)) {
        zv_obj_print_helper(print, key, kind);
        return;
    }
    // JSON object names are strings: other keys are quoted as they print
    zv_print_str(print, "\"");
    zv_obj_print_helper(print, key, kind);
    zv_print_str(print, "\"");
}

void dict_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_dict_t *d = as_dict(o);
    bool json = (kind & 0x7f) == PRINT_JSON;
    // JSON passes its own kind down, higher bits included. Otherwise items print as repr even
    // under str(), so a string key shows with quotes.
    zv_print_kind_t item_kind = json ? kind : PRINT_REPR;
    bool wrapped = !json && zv_obj_get_type(o) != &zv_type_dict;
    if (wrapped) {
        zv_print_str(print, qstr_str(zv_obj_get_type(o)->name));
        zv_print_str(print, "(");
    }
    zv_print_str(print, "{");
    bool first = true;
    size_t cur = 0;
    for (zv_map_elem_t *e; (e = next_elem(&d->map, &cur)) != nullptr;) {
        // Copied out because printing the key can run user code that changes the table and leaves
        // e stale.
        zv_obj_t key = e->key, value = e->value;
        if (!first) {
            zv_print_item_separator(print, item_kind);
        }
        first = false;
        if (json) {
            print_json_key(print, key, item_kind);
        } else {
            zv_obj_print_helper(print, key, item_kind);
        }
        zv_print_key_separator(print, item_kind);
        zv_obj_print_helper(print, value, item_kind);
    }
    zv_print_str(print, "}");
    if (wrapped) {
        zv_print_str(print, ")");
    }
}

void dict_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "{...}", dict_print_items);
}

// --- construction -------------------------------------------------------------------------------

zv_obj_t dict_update_impl(zv_obj_dict_t *d, size_t n_args, const zv_obj_t *args, size_t n_kw, const zv_obj_t *kw);

// n is the number of entries to make room for. zv_obj_dict_init stamps the plain dict type, so the
// OrderedDict type and the ordered flag must be set after it, and before the first entry is
// stored.
zv_obj_t new_dict_of_type(const zv_obj_type_t *type, size_t n) {
    auto *d = zv_obj_malloc<zv_obj_dict_t>(&zv_type_dict);
    zv_obj_dict_init(d, n);
    if (type == &zv_type_ordereddict) {
        d->base.type = type;
        d->map.is_ordered = 1;
    }
    return zv_obj_from_ptr(d);
}

zv_obj_t dict_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 0, 1, true);
    zv_obj_t o = new_dict_of_type(type, 0);
    if (n_args + n_kw != 0) {
        dict_update_impl(as_dict(o), n_args, args, n_kw, args + n_args);
    }
    return o;
}

// Stores every (key, value) pair that iterating `seq` yields.
void update_from_pairs(zv_obj_dict_t *d, zv_obj_t seq) {
    zv_obj_t it = zv_getiter(seq, nullptr);
    size_t index = 0;
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION; ++index) {
        zv_obj_t pair_it = zv_getiter(x, nullptr);
        zv_obj_t kv[2];
        size_t n = 0;
        for (zv_obj_t y; (y = zv_iternext_allow_raise(pair_it)) != ZV_OBJ_STOP_ITERATION; ++n) {
            // Elements past the second are counted but not kept, so kv cannot overflow and the
            // error reports the true length: an element "abc" gives length 3.
            if (n < 2) {
                kv[n] = y;
            }
        }
        if (n != 2) {
            zv_raise_ValueError_varg(ZV_ERROR_TEXT("dictionary update sequence element #%d has length %d; 2 is required"),
                int(index), int(n));
        }
        // Checked again for each pair because the iterators may have run user code since the last
        // check. Pairs stored before an error stay in the dict.
        check_not_fixed(d);
        store(d, kv[0], kv[1]);
    }
}

zv_obj_t dict_update_impl(zv_obj_dict_t *d, size_t n_args, const zv_obj_t *args, size_t n_kw, const zv_obj_t *kw) {
    check_not_fixed(d);
    if (n_args > 1) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("update expected at most 1 argument, got %d"), int(n_args));
    }
    if (n_args == 1) {
        zv_obj_dict_t *other = dict_or_null(args[0]);
        if (other == d) {
            // nothing changes
        } else if (other != nullptr) {
            size_t cur = 0;
            for (zv_map_elem_t *e; (e = next_elem(&other->map, &cur)) != nullptr;) {
                // The entry is copied before the store, whose hashing and comparing can run user
                // code that changes other.
                zv_obj_t key = e->key, value = e->value;
                store(d, key, value);
            }
        } else {
            update_from_pairs(d, args[0]);
        }
    }
    // Keywords go in last, so they win over the positional argument: dict({'a': 1}, a=2) holds 2.
    // Each pair takes two array slots, key then value.
    for (size_t i = 0; i < n_kw; ++i) {
        store(d, kw[2 * i], kw[2 * i + 1]);
    }
    return zv_const_none;
}

// --- operators -----------------------------------------------------------------------------------

zv_obj_t dict_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_obj_dict_t *d = as_dict(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(d->map.used != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(d->map.used));
        default: return ZV_OBJ_NULL;
    }
}

// Sizes are compared first, which lets the unordered case check one direction only: if a's entries
// are all found in b and the counts match, b can have no extra key.
bool dict_equal(zv_obj_dict_t *a, zv_obj_dict_t *b) {
    if (a == b) {
        return true;
    }
    if (a->map.used != b->map.used) {
        return false;
    }
    // Ordered maps keep live entries packed at 0 to used - 1, so position i can be compared
    // directly. Both bounds are re-read at each step because zv_obj_equal may run code that
    // shrinks a dict.
    if (a->map.is_ordered && b->map.is_ordered) {
        // two ordered dicts: the same entries in the same order
        for (size_t i = 0; i < a->map.used && i < b->map.used; ++i) {
            zv_obj_t ka = a->map.table[i].key, va = a->map.table[i].value;
            zv_obj_t kb = b->map.table[i].key, vb = b->map.table[i].value;
            if (!zv_obj_equal(ka, kb) || !zv_obj_equal(va, vb)) {
                return false;
            }
        }
        return a->map.used == b->map.used;
    }
    size_t cur = 0;
    for (zv_map_elem_t *e; (e = next_elem(&a->map, &cur)) != nullptr;) {
        zv_obj_t key = e->key, value = e->value;
        zv_map_elem_t *f = zv_map_lookup(&b->map, key, ZV_MAP_LOOKUP);
        if (f == nullptr || !zv_obj_equal(value, f->value)) {
            return false;
        }
    }
    return a->map.used == b->map.used;
}

zv_obj_t dict_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_obj_dict_t *d = as_dict(lhs);
    switch (op) {
        case ZV_BINARY_OP_CONTAINS:
        {
            bool found = zv_map_lookup(&d->map, rhs, ZV_MAP_LOOKUP) != nullptr;
            if (!found) {
                zv_obj_hash(rhs);  // the lookup may not have hashed it: unhashable still raises
            }
            return zv_obj_new_bool(found);
        }
        case ZV_BINARY_OP_EQUAL: {
            zv_obj_dict_t *other = dict_or_null(rhs);
            if (other == nullptr) {
                return ZV_OBJ_NULL;  // the other operand gets its turn, then identity
            }
            return zv_obj_new_bool(dict_equal(d, other));
        }
        case ZV_BINARY_OP_OR: {
            if (dict_or_null(rhs) == nullptr) {
                return ZV_OBJ_NULL;
            }
            // The copy has the native type of lhs and is writable even when lhs is fixed. The
            // right side is stored second, so its values win: {1: 'a'} | {1: 'b'} is {1: 'b'}.
            zv_obj_t r = zv_obj_dict_copy(lhs);
            dict_update_impl(as_dict(r), 1, &rhs, 0, nullptr);
            return r;
        }
        case ZV_BINARY_OP_INPLACE_OR:
            // Unlike the | operator above, this also takes an iterable of pairs on the right.
            dict_update_impl(d, 1, &rhs, 0, nullptr);
            return lhs;
        default:
            return ZV_OBJ_NULL;
    }
}

// One slot serves three operations, chosen by value: the sentinel reads, null deletes, and an
// object stores.
zv_obj_t dict_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    if (value == ZV_OBJ_SENTINEL) {
        return zv_obj_dict_get(self, index);
    }
    if (value == ZV_OBJ_NULL) {
        return zv_obj_dict_delete(self, index);
    }
    return zv_obj_dict_store(self, index, value);
}

// --- iteration ---------------------------------------------------------------------------------------

enum view_kind_t : size_t { VIEW_ITEMS = 0, VIEW_KEYS = 1, VIEW_VALUES = 2 };

// Fits an iter_buf: walking a dict allocates nothing.
struct dict_iter_t {
    zv_obj_base_t base;
    zv_obj_t dict;  // the native dict
    size_t cur;
    size_t used;  // at the start: a change of size ends the walk with RuntimeError
};
// A caller's iter_buf is reinterpreted as this struct, so a larger struct would write past it.
static_assert(sizeof(dict_iter_t) <= sizeof(zv_obj_iter_buf_t));

// Shared by the three forward iterators. The test compares counts, so replacing a value during a
// walk is allowed, and a delete followed by an insert between two steps is not detected.
zv_map_elem_t *dict_iter_step(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<dict_iter_t>(self);
    zv_map_t *map = &as_dict(it->dict)->map;
    if (map->used != it->used) {
        zv_raise_RuntimeError(ZV_ERROR_TEXT("dictionary changed size during iteration"));
    }
    return next_elem(map, &it->cur);
}

zv_obj_t dict_keys_iternext(zv_obj_t self) {
    zv_map_elem_t *e = dict_iter_step(self);
    return e == nullptr ? ZV_OBJ_STOP_ITERATION : e->key;
}
zv_obj_t dict_values_iternext(zv_obj_t self) {
    zv_map_elem_t *e = dict_iter_step(self);
    return e == nullptr ? ZV_OBJ_STOP_ITERATION : e->value;
}
zv_obj_t dict_items_iternext(zv_obj_t self) {
    zv_map_elem_t *e = dict_iter_step(self);
    if (e == nullptr) {
        return ZV_OBJ_STOP_ITERATION;
    }
    zv_obj_t kv[2] = {e->key, e->value};
    return zv_obj_new_tuple(2, kv);
}

// reversed(d): the keys from the end of the table (the newest first in an OrderedDict).
zv_obj_t dict_reversed_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<dict_iter_t>(self);
    zv_map_t *map = &as_dict(it->dict)->map;
    if (map->used != it->used) {
        zv_raise_RuntimeError(ZV_ERROR_TEXT("dictionary changed size during iteration"));
    }
    // cur counts down from the table's end; a table that shrank meanwhile is re-clamped
    if (it->cur > map->alloc) {
        it->cur = map->alloc;
    }
    while (it->cur > 0) {
        // cur is one past the next slot to look at: it drops before the read, so starting at 3
        // visits slots 2, 1 and 0, and 0 means the end.
        size_t i = --it->cur;
        if (zv_map_slot_is_filled(map, i)) {
            return map->table[i].key;
        }
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_reversekeyiterator, ZV_QSTR_dict_reversekeyiterator,
    ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, dict_reversed_iternext);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_keyiterator, ZV_QSTR_dict_keyiterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, dict_keys_iternext);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_valueiterator, ZV_QSTR_dict_valueiterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, dict_values_iternext);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_itemiterator, ZV_QSTR_dict_itemiterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, dict_items_iternext);

namespace {

// Indexed by view_kind_t, so the order must follow its values: items, keys, values. view_names
// relies on the same order.
const zv_obj_type_t *const view_iter_types[3] = {
    &zv_type_dict_itemiterator, &zv_type_dict_keyiterator, &zv_type_dict_valueiterator};

zv_obj_t new_dict_iter(zv_obj_dict_t *d, size_t kind, zv_obj_iter_buf_t *iter_buf) {
    const zv_obj_type_t *type = view_iter_types[kind];
    // A supplied buffer avoids the heap, and the iterator then lives no longer than that buffer.
    // Callers that pass null get a heap object.
    dict_iter_t *it = iter_buf != nullptr ? reinterpret_cast<dict_iter_t *>(iter_buf) : zv_obj_malloc<dict_iter_t>(type);
    it->base.type = type;
    it->dict = zv_obj_from_ptr(d);
    it->cur = 0;
    it->used = d->map.used;
    return zv_obj_from_ptr(it);
}

zv_obj_t dict_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    return new_dict_iter(as_dict(o), VIEW_KEYS, iter_buf);
}

// --- views -----------------------------------------------------------------------------------------

struct dict_view_t {
    zv_obj_base_t base;
    zv_obj_t dict;  // the native dict
    size_t kind;
};

// Stores the native dict rather than self, so later uses can cast without resolving a subclass
// instance. Nothing is copied: the view shows the dict as it is when used.
zv_obj_t new_view(zv_obj_t self, size_t kind) {
    auto *v = zv_obj_malloc<dict_view_t>(&zv_type_dict_view);
    v->dict = zv_obj_from_ptr(self_dict(self));
    v->kind = kind;
    return zv_obj_from_ptr(v);
}

const qstr view_names[3] = {ZV_QSTR_dict_items, ZV_QSTR_dict_keys, ZV_QSTR_dict_values};

void view_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *v = zv_obj_to_ptr<dict_view_t>(o);
    zv_print_str(print, qstr_str(view_names[v->kind]));
    zv_print_str(print, "([");
    zv_obj_t it = new_dict_iter(as_dict(v->dict), v->kind, nullptr);
    bool first = true;
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        if (!first) {
            zv_print_str(print, ", ");
        }
        first = false;
        zv_obj_print_helper(print, x, PRINT_REPR);
    }
    zv_print_str(print, "])");
}

void view_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "...", view_print_items);
}

zv_obj_t view_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    auto *v = zv_obj_to_ptr<dict_view_t>(o);
    return new_dict_iter(as_dict(v->dict), v->kind, iter_buf);
}

zv_obj_t view_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *v = zv_obj_to_ptr<dict_view_t>(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(as_dict(v->dict)->map.used != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(as_dict(v->dict)->map.used));
        default: return ZV_OBJ_NULL;
    }
}

// A new set of the items iterating o yields.
zv_obj_t set_of(zv_obj_t o) {
    zv_obj_t s = zv_obj_new_set(0, nullptr);
    zv_obj_t it = zv_getiter(o, nullptr);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        // Duplicates collapse and an unhashable object raises TypeError, so an items view with a
        // list among its values cannot take part.
        zv_obj_set_store(s, x);
    }
    return s;
}

// Decides which right-hand operands can be compared with a view. Exact types are required, so an
// instance of a set subclass is not accepted.
bool is_set_like(zv_obj_t o) {
    if (zv_obj_is_exact_type(o, &zv_type_dict_view)) {
        return zv_obj_to_ptr<dict_view_t>(o)->kind != VIEW_VALUES;
    }
    return zv_obj_is_exact_type(o, &zv_type_set) || zv_obj_is_exact_type(o, &zv_type_frozenset);
}

// Keys and items views take part in set algebra and comparisons as the set of what
// they list (values views have no set form).
zv_obj_t view_set_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    switch (op) {
        case ZV_BINARY_OP_OR:
        case ZV_BINARY_OP_AND:
        case ZV_BINARY_OP_SUBTRACT:
        case ZV_BINARY_OP_XOR:
        case ZV_BINARY_OP_INPLACE_OR:
        case ZV_BINARY_OP_INPLACE_AND:
        case ZV_BINARY_OP_INPLACE_SUBTRACT:
        case ZV_BINARY_OP_INPLACE_XOR: {
            // In-place operators give a new set and leave the dict alone: they are mapped to the
            // plain operator at the same offset in its group. This depends on the in-place group
            // being numbered below the plain one and both listing their operators in the same
            // order.
            zv_binary_op_t plain = op >= ZV_BINARY_OP_OR ? op : zv_binary_op_t(op - ZV_BINARY_OP_INPLACE_OR + ZV_BINARY_OP_OR);
            return zv_binary_op(plain, set_of(lhs), set_of(rhs));
        }
        case ZV_BINARY_OP_REVERSE_OR:
        case ZV_BINARY_OP_REVERSE_AND:
        case ZV_BINARY_OP_REVERSE_SUBTRACT:
        case ZV_BINARY_OP_REVERSE_XOR:
            // In a reversed operator lhs is the view but stands on the right of the expression, so
            // the sets are swapped back: {1, 2, 3} - d.keys() with the single key 2 gives {1, 3}.
            return zv_binary_op(zv_binary_op_t(op - ZV_BINARY_OP_REVERSE_OR + ZV_BINARY_OP_OR), set_of(rhs), set_of(lhs));
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE_EQUAL:
            // Comparisons, unlike the algebra above, need a set-like right side; null hands the
            // decision back to the runtime, so keys == [1] is not answered here.
            if (!is_set_like(rhs)) {
                return ZV_OBJ_NULL;
            }
            return zv_binary_op(op, set_of(lhs), set_of(rhs));
        default:
            return ZV_OBJ_NULL;
    }
}

zv_obj_t view_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    auto *v = zv_obj_to_ptr<dict_view_t>(lhs);
    // A values view supports no operator but in; its equality is left to the runtime.
    if (op != ZV_BINARY_OP_CONTAINS) {
        return v->kind == VIEW_VALUES ? ZV_OBJ_NULL : view_set_op(op, lhs, rhs);
    }
    zv_map_t *map = &as_dict(v->dict)->map;
    switch (v->kind) {
        case VIEW_KEYS:
            return zv_obj_new_bool(zv_map_lookup(map, rhs, ZV_MAP_LOOKUP) != nullptr);
        case VIEW_ITEMS: {
            // an item is in the view when it is a pair whose key maps to an equal value
            if (!zv_obj_is_exact_type(rhs, &zv_type_tuple) || zv_obj_to_ptr<zv_obj_tuple_t>(rhs)->len != 2) {
                return zv_const_false;
            }
            zv_obj_t *kv = zv_obj_to_ptr<zv_obj_tuple_t>(rhs)->items;
            zv_map_elem_t *e = zv_map_lookup(map, kv[0], ZV_MAP_LOOKUP);
            return zv_obj_new_bool(e != nullptr && zv_obj_equal(e->value, kv[1]));
        }
        default: {
            // Values have no index, so they are searched in order; a comparison that resizes the
            // dict ends the search with RuntimeError.
            zv_obj_t it = new_dict_iter(as_dict(v->dict), VIEW_VALUES, nullptr);
            for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
                if (zv_obj_equal(x, rhs)) {
                    return zv_const_true;
                }
            }
            return zv_const_false;
        }
    }
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict_view, ZV_QSTR_dict_view, ZV_TYPEFLAG_EQ_ANY_TYPE, print, view_print,
    unary_op, view_unary_op, binary_op, view_binary_op, iter, view_getiter);

namespace {

// --- methods ----------------------------------------------------------------------------------------

zv_obj_t dict_clear(zv_obj_t self) {
    zv_obj_dict_t *d = self_dict_mutable(self);
    zv_map_clear(&d->map);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(dict_clear_obj, dict_clear);

zv_obj_t dict_copy(zv_obj_t self) { return zv_obj_dict_copy(self); }
ZV_DEFINE_CONST_FUN_OBJ_1(dict_copy_obj, dict_copy);

zv_obj_t dict_fromkeys(size_t n_args, const zv_obj_t *args) {
    zv_obj_t cls = args[0];
    // args[0] is the class, supplied by the classmethod wrapper below, so the optional value is
    // the third argument. The same object is stored under every key, not a copy per key.
    zv_obj_t value = n_args > 2 ? args[2] : zv_const_none;
    zv_obj_t len = zv_obj_len_maybe(args[1]);
    // The length is a sizing hint: an iterable without one, such as a generator, starts from 0 and
    // the map grows as keys arrive.
    size_t n = len != ZV_OBJ_NULL && zv_obj_is_small_int(len) ? size_t(zv_obj_small_int_value(len)) : 0;
    zv_obj_t r;
    const zv_obj_type_t *type = zv_obj_to_ptr<zv_obj_type_t>(cls);
    if (is_native_dict_type(type)) {
        r = new_dict_of_type(type, n);
    } else {
        // A subclass is built by calling it without arguments. Its result must contain a dict,
        // which self_dict_mutable checks; keys then go straight to the native map and an
        // overridden __setitem__ is not called.
        r = zv_call_function_n_kw(cls, 0, 0, nullptr);
    }
    zv_obj_dict_t *d = self_dict_mutable(r);
    zv_obj_t it = zv_getiter(args[1], nullptr);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        store(d, x, value);
    }
    return r;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(dict_fromkeys_fun_obj, 2, 3, dict_fromkeys);
const zv_obj_static_class_method_t dict_fromkeys_obj = {{&zv_type_classmethod}, ZV_ROM_PTR(&dict_fromkeys_fun_obj)};

// get, pop and setdefault: one lookup of the kind given.
zv_obj_t dict_get_helper(size_t n_args, const zv_obj_t *args, zv_map_lookup_kind_t kind) {
    // A plain read works on a fixed dict, while pop and setdefault are refused there even if they
    // would change nothing.
    zv_obj_dict_t *d = kind == ZV_MAP_LOOKUP ? self_dict(args[0]) : self_dict_mutable(args[0]);
    zv_map_elem_t *e = zv_map_lookup(&d->map, args[1], kind);
    if (e == nullptr) {
        // an unhashable key is a TypeError, not a miss (popping from an empty dict never looks)
        if (kind != ZV_MAP_LOOKUP_REMOVE_IF_FOUND || d->map.used != 0) {
            zv_obj_hash(args[1]);
        }
        if (kind == ZV_MAP_LOOKUP_REMOVE_IF_FOUND && n_args < 3) {
            zv_raise_type_arg(&zv_type_KeyError, args[1]);
        }
        return n_args > 2 ? args[2] : zv_const_none;
    }
    // After a removal this still reads the returned slot, so zv_map_lookup must leave the value
    // there and nothing may touch the map in between.
    zv_obj_t value = e->value;
    // A null value marks an entry that the lookup has just added. It must be filled before the
    // dict is used again, because null is not a Python object. An existing value is left alone.
    if (kind == ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND && value == ZV_OBJ_NULL) {
        value = e->value = n_args > 2 ? args[2] : zv_const_none;
    }
    return value;
}

zv_obj_t dict_get(size_t n_args, const zv_obj_t *args) { return dict_get_helper(n_args, args, ZV_MAP_LOOKUP); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(dict_get_obj, 2, 3, dict_get);

zv_obj_t dict_pop(size_t n_args, const zv_obj_t *args) {
    return dict_get_helper(n_args, args, ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(dict_pop_obj, 2, 3, dict_pop);

zv_obj_t dict_setdefault(size_t n_args, const zv_obj_t *args) {
    return dict_get_helper(n_args, args, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(dict_setdefault_obj, 2, 3, dict_setdefault);

// An ordered dict gives up its last entry, or with last false its first.
zv_obj_t popitem_impl(zv_obj_t self, bool last) {
    zv_obj_dict_t *d = self_dict_mutable(self);
    zv_map_t *map = &d->map;
    if (map->used == 0) {
        zv_raise_msg(&zv_type_KeyError, ZV_ERROR_TEXT("popitem(): dictionary is empty"));
    }
    zv_obj_t kv[2];
    // The map's flag decides, not the method's type: dict.popitem on an OrderedDict takes this
    // branch too, with last true.
    if (map->is_ordered) {
        size_t i = last ? map->used - 1 : 0;
        kv[0] = map->table[i].key;
        kv[1] = map->table[i].value;
        // Closes the gap: with three entries and i = 0, two entries move down. With i = 2 the size
        // is 0 and nothing moves.
        std::memmove(&map->table[i], &map->table[i + 1], (map->used - i - 1) * sizeof(zv_map_elem_t));
        map->used -= 1;
        // The vacated last slot is cleared so it does not keep the objects reachable or count as
        // filled.
        map->table[map->used].key = ZV_OBJ_NULL;
        map->table[map->used].value = ZV_OBJ_NULL;
    } else {
        size_t cur = 0;
        zv_map_elem_t *e = next_elem(map, &cur);
        kv[0] = e->key;
        kv[1] = e->value;
        // The sentinel marks a removed entry, distinct from the null of an unused slot, so that
        // lookups for keys placed beyond it by a collision can go on searching.
        e->key = ZV_OBJ_SENTINEL;
        e->value = ZV_OBJ_NULL;
        map->used -= 1;
    }
    return zv_obj_new_tuple(2, kv);
}

zv_obj_t dict_popitem(zv_obj_t self) { return popitem_impl(self, true); }
ZV_DEFINE_CONST_FUN_OBJ_1(dict_popitem_obj, dict_popitem);

zv_obj_t odict_popitem(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_last, ZV_ARG_BOOL, {.u_bool = true}},
    };
    zv_arg_val_t vals[1];
    zv_arg_parse_all(n_args - 1, args + 1, kw, 1, allowed, vals);
    return popitem_impl(args[0], vals[0].u_bool);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(odict_popitem_obj, 1, odict_popitem);

zv_obj_t dict_update(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_obj_dict_t *d = self_dict_mutable(args[0]);
    // the keyword pairs follow the positionals in the caller's array
    return dict_update_impl(d, n_args - 1, args + 1, kw->used, args + n_args);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(dict_update_obj, 1, dict_update);

zv_obj_t dict_keys(zv_obj_t self) { return new_view(self, VIEW_KEYS); }
ZV_DEFINE_CONST_FUN_OBJ_1(dict_keys_obj, dict_keys);
zv_obj_t dict_values(zv_obj_t self) { return new_view(self, VIEW_VALUES); }
ZV_DEFINE_CONST_FUN_OBJ_1(dict_values_obj, dict_values);
zv_obj_t dict_items(zv_obj_t self) { return new_view(self, VIEW_ITEMS); }
ZV_DEFINE_CONST_FUN_OBJ_1(dict_items_obj, dict_items);

// Starts past the last slot that can be live, as dict_reversed_iternext counts down before
// reading. An unordered table has live slots scattered up to alloc, so its walk begins there.
zv_obj_t dict_reversed(zv_obj_t self) {
    zv_obj_dict_t *d = self_dict(self);
    auto *it = zv_obj_malloc<dict_iter_t>(&zv_type_dict_reversekeyiterator);
    it->dict = zv_obj_from_ptr(d);
    // an ordered map's live entries are its first `used`
    it->cur = d->map.is_ordered ? d->map.used : d->map.alloc;
    it->used = d->map.used;
    return zv_obj_from_ptr(it);
}
ZV_DEFINE_CONST_FUN_OBJ_1(dict_reversed_obj, dict_reversed);

// Lets Python code call the special method by name, for example from a subclass's own __getitem__,
// through the same function that serves the [] syntax.
zv_obj_t dict_getitem(zv_obj_t self, zv_obj_t key) { return zv_obj_dict_get(self, key); }
ZV_DEFINE_CONST_FUN_OBJ_2(dict_getitem_obj, dict_getitem);
zv_obj_t dict_setitem(zv_obj_t self, zv_obj_t key, zv_obj_t value) { return zv_obj_dict_store(self, key, value); }
ZV_DEFINE_CONST_FUN_OBJ_3(dict_setitem_obj, dict_setitem);
zv_obj_t dict_delitem(zv_obj_t self, zv_obj_t key) { return zv_obj_dict_delete(self, key); }
ZV_DEFINE_CONST_FUN_OBJ_2(dict_delitem_obj, dict_delitem);

zv_obj_t odict_move_to_end(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_key, ZV_ARG_REQUIRED | ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NULL}},
        {ZV_QSTR_last, ZV_ARG_BOOL, {.u_bool = true}},
    };
    zv_obj_t self = args[0];
    // self_dict would accept a plain dict, whose slots are placed by hash and must not be moved,
    // so the ordered flag is tested here.
    zv_obj_dict_t *d = dict_or_null(self);
    if (d == nullptr || !d->map.is_ordered) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor 'move_to_end' for 'OrderedDict' objects doesn't apply to a '%s' object"),
            zv_obj_get_type_str(self));
    }
    check_not_fixed(d);
    zv_arg_val_t vals[2];
    zv_arg_parse_all(n_args - 1, args + 1, kw, 2, allowed, vals);
    zv_obj_t key = vals[0].u_obj;
    zv_map_elem_t *e = zv_map_lookup(&d->map, key, ZV_MAP_LOOKUP);
    if (e == nullptr) {
        zv_raise_type_arg(&zv_type_KeyError, key);
    }
    zv_map_t *map = &d->map;
    size_t i = size_t(e - map->table);
    // Saved before the shift overwrites its slot. Moving the first of a, b, c to the end shifts b
    // and c down, then writes a at index 2; moving c to the front shifts a and b up, then writes c
    // at index 0.
    zv_map_elem_t moved = *e;
    if (vals[1].u_bool) {
        std::memmove(&map->table[i], &map->table[i + 1], (map->used - i - 1) * sizeof(zv_map_elem_t));
        map->table[map->used - 1] = moved;
    } else {
        std::memmove(&map->table[1], &map->table[0], i * sizeof(zv_map_elem_t));
        map->table[0] = moved;
    }
    // used does not change, so a walk in progress carries on without an error, though it may then
    // repeat or miss an entry.
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(odict_move_to_end_obj, 1, odict_move_to_end);

// Entries shared by both tables. The last line ends with a comma so that a table can list its own
// entries after it; popitem is left out because the two types use different functions.
#define DICT_COMMON_METHODS \
    {ZV_ROM_QSTR(ZV_QSTR___delitem__), ZV_ROM_PTR(&dict_delitem_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR___getitem__), ZV_ROM_PTR(&dict_getitem_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR___reversed__), ZV_ROM_PTR(&dict_reversed_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR___setitem__), ZV_ROM_PTR(&dict_setitem_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_clear), ZV_ROM_PTR(&dict_clear_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_copy), ZV_ROM_PTR(&dict_copy_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_fromkeys), ZV_ROM_PTR(&dict_fromkeys_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_get), ZV_ROM_PTR(&dict_get_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_items), ZV_ROM_PTR(&dict_items_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_keys), ZV_ROM_PTR(&dict_keys_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&dict_pop_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_setdefault), ZV_ROM_PTR(&dict_setdefault_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_update), ZV_ROM_PTR(&dict_update_obj)}, \
    {ZV_ROM_QSTR(ZV_QSTR_values), ZV_ROM_PTR(&dict_values_obj)},

const zv_rom_map_elem_t dict_locals_table[] = {
    DICT_COMMON_METHODS
    {ZV_ROM_QSTR(ZV_QSTR_popitem), ZV_ROM_PTR(&dict_popitem_obj)},
};
ZV_DEFINE_CONST_DICT(dict_locals_dict, dict_locals_table);

const zv_rom_map_elem_t odict_locals_table[] = {
    DICT_COMMON_METHODS
    {ZV_ROM_QSTR(ZV_QSTR_move_to_end), ZV_ROM_PTR(&odict_move_to_end_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_popitem), ZV_ROM_PTR(&odict_popitem_obj)},
};
ZV_DEFINE_CONST_DICT(odict_locals_dict, odict_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict, ZV_QSTR_dict, ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE,
    make_new, dict_make_new, print, dict_print, unary_op, dict_unary_op, binary_op, dict_binary_op,
    subscr, dict_subscr, iter, dict_getiter, locals_dict, &dict_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_ordereddict, ZV_QSTR_OrderedDict, ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE,
    make_new, dict_make_new, print, dict_print, unary_op, dict_unary_op, binary_op, dict_binary_op,
    subscr, dict_subscr, iter, dict_getiter, parent, &zv_type_dict, locals_dict, &odict_locals_dict);

// A null table suffices for an empty map: next_elem stops at once when alloc is 0, and
// zv_obj_dict_copy skips its memcpy.
const zv_obj_dict_t zv_const_empty_dict_obj = {{&zv_type_dict}, {1, 1, 0, 0, 0, nullptr}};

// --- the interface for the rest of the firmware -----------------------------------------------------

void zv_obj_dict_init(zv_obj_dict_t *dict, size_t n) {
    dict->base.type = &zv_type_dict;
    zv_map_init(&dict->map, n);
}

// Gives direct access to the map inside the dict object, bypassing the fixed check, so a caller
// that writes must test is_fixed itself.
zv_map_t *zv_obj_dict_get_map(zv_obj_t self) { return &self_dict(self)->map; }

size_t zv_obj_dict_len(zv_obj_t self) { return self_dict(self)->map.used; }

zv_obj_t zv_obj_dict_get(zv_obj_t self, zv_obj_t key) {
    zv_map_elem_t *e = zv_map_lookup(&self_dict(self)->map, key, ZV_MAP_LOOKUP);
    if (e == nullptr) {
        // the lookup may not have hashed it: an unhashable key is a TypeError, not a miss
        zv_obj_hash(key);
        zv_raise_type_arg(&zv_type_KeyError, key);
    }
    return e->value;
}

zv_obj_t zv_obj_dict_store(zv_obj_t self, zv_obj_t key, zv_obj_t value) {
    store(self_dict_mutable(self), key, value);
    return zv_const_none;
}

zv_obj_t zv_obj_dict_delete(zv_obj_t self, zv_obj_t key) {
    zv_obj_dict_t *d = self_dict_mutable(self);
    if (zv_map_lookup(&d->map, key, ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) {
        // Hashing comes before KeyError so that an unhashable key, such as a list, raises
        // TypeError even if the lookup did not hash it.
        zv_obj_hash(key);
        zv_raise_type_arg(&zv_type_KeyError, key);
    }
    return zv_const_none;
}

zv_obj_t zv_obj_dict_copy(zv_obj_t self) {
    zv_obj_dict_t *src = self_dict(self);
    // The copy takes the native part's type, so copying a subclass instance gives a plain dict or
    // an OrderedDict.
    auto *d = zv_obj_malloc<zv_obj_dict_t>(zv_obj_get_type(zv_obj_from_ptr(src)));
    d->map.all_keys_are_qstrs = src->map.all_keys_are_qstrs;
    d->map.is_ordered = src->map.is_ordered;
    d->map.is_fixed = 0;
    d->map.used = src->map.used;
    d->map.alloc = src->map.alloc;
    d->map.table = nullptr;
    if (src->map.alloc != 0) {
        d->map.table = m_new<zv_map_elem_t>(src->map.alloc);
        // The whole table is copied, free and removed slots included. A hashed entry's slot
        // depends on the table size, so keeping alloc and positions avoids rehashing. Keys and
        // values are shared with the source.
        std::memcpy(d->map.table, src->map.table, src->map.alloc * sizeof(zv_map_elem_t));
    }
    return zv_obj_from_ptr(d);
}

// True for the exact types, not for subclass instances, so a caller may treat o as a zv_obj_dict_t
// directly. The null test comes before the type is read.
bool zv_obj_is_dict_or_ordereddict(zv_obj_t o) {
    return zv_obj_is_obj(o) && o != ZV_OBJ_NULL && is_native_dict_type(zv_obj_get_type(o));
}
