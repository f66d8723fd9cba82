// set and frozenset: methods, the set algebra operators, hashing and printing.
#include "py/objset.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

namespace {

// The hash of frozenset() and the start of every frozenset's hash: fixed, so it is
// the same on every run.
constexpr zv_uint_t kFrozensetHashBase = 0x2f3a6b5dU;

// The cast is unchecked, so o must already be a native set or frozenset; a subclass instance has
// to go through set_or_null first.
zv_obj_set_t *as_set(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_set_t>(o); }

// Compares exact types, so a class derived from set does not count as native here.
bool is_native_set_type(const zv_obj_type_t *t) { return t == &zv_type_set || t == &zv_type_frozenset; }

// The set part of o (itself, or the native part of a subclass instance), else null.
zv_obj_set_t *set_or_null(zv_obj_t o) {
    // Called with arbitrary operands, so values that are not heap objects are turned away before
    // anything is read from them.
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return nullptr;
    }
    const zv_obj_type_t *t = zv_obj_get_type(o);
    if (is_native_set_type(t)) {
        return as_set(o);
    }
    // The native part is read only from instances of user classes that derive from set or
    // frozenset; other objects give null.
    if (!zv_obj_type_is_user_class(t) ||
        !(zv_obj_is_subclass_fast(t, &zv_type_set) || zv_obj_is_subclass_fast(t, &zv_type_frozenset))) {
        return nullptr;
    }
    zv_obj_t native = zv_obj_instance_get_native(o);
    // The native slot may be empty or hold something else, so its type is tested before the cast.
    return native != ZV_OBJ_NULL && is_native_set_type(zv_obj_get_type(native)) ? as_set(native) : nullptr;
}

// Resolves the receiver of a method. For a subclass instance the result is its native part, a
// different object from self, and changes go there.
zv_obj_set_t *self_set(zv_obj_t self) {
    zv_obj_set_t *s = set_or_null(self);
    if (s == nullptr) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor requires a 'set' object but received a '%s'"),
            zv_obj_get_type_str(self));
    }
    return s;
}

// The result is of a native type: anything other than set or frozenset falls back to a plain set.
// n is handed to zv_set_init as the initial size, which copy_of relies on.
zv_obj_set_t *new_set_of_type(const zv_obj_type_t *type, size_t n) {
    auto *s = zv_obj_malloc<zv_obj_set_t>(is_native_set_type(type) ? type : &zv_type_set);
    zv_set_init(&s->set, n);
    return s;
}

// An equal item already present stays and the new one is dropped, so adding a duplicate changes
// nothing.
void add(zv_obj_set_t *s, zv_obj_t item) { zv_set_lookup(&s->set, item, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND); }

// A miss on an empty table can come back without item having been hashed, so callers that must
// reject unhashable items hash them on a miss themselves.
bool contains(zv_obj_set_t *s, zv_obj_t item) { return zv_set_lookup(&s->set, item, ZV_MAP_LOOKUP) != ZV_OBJ_NULL; }

// Adds the items of any iterable to s. A set operand, subclass instances included, is read
// straight from its table, so an __iter__ defined by the subclass is not consulted. If the
// iterable raises midway, the items added so far remain in s.
void add_all(zv_obj_set_t *s, zv_obj_t iterable) {
    zv_obj_set_t *other = set_or_null(iterable);
    if (other != nullptr) {
        // Adding a set to itself changes nothing, and returning here avoids walking a table while
        // inserting into it.
        if (other == s) {
            return;
        }
        for (size_t i = 0; i < other->set.alloc; ++i) {
            if (zv_set_slot_is_filled(&other->set, i)) {
                add(s, other->set.table[i]);
            }
        }
        return;
    }
    // The iterator may live in this stack buffer, so it must not be used after this function
    // returns.
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(iterable, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        add(s, x);
    }
}

// o itself when it is a set; otherwise a temporary set of its items (*temp set, for
// the caller to clear when done).
zv_obj_set_t *as_set_operand(zv_obj_t o, bool *temp) {
    // When *temp is false the result is the caller's own set and must be treated as read-only.
    // When it is true, the items were hashed into a new plain set, which also drops duplicates:
    // [2, 2, 3] becomes {2, 3}.
    zv_obj_set_t *s = set_or_null(o);
    *temp = s == nullptr;
    if (s == nullptr) {
        s = new_set_of_type(&zv_type_set, 0);
        add_all(s, o);
    }
    return s;
}

void done_with_operand(zv_obj_set_t *s, bool temp) {
    // Without this test an operand that is a real set would be emptied by the operation that
    // merely read it.
    if (temp) {
        zv_set_clear(&s->set);
    }
}

// Every item of a also in b. Slots are re-read each step: an item's __eq__ may change a.
bool is_subset(zv_obj_set_t *a, zv_obj_set_t *b) {
    // A set is a subset of itself, so no item needs to be hashed or compared.
    if (a == b) {
        return true;
    }
    // An empty a runs through without a miss and counts as a subset of anything. With a = {1, 5}
    // and b = {1, 2}, the missing 5 ends the walk with false.
    for (size_t i = 0; i < a->set.alloc; ++i) {
        if (zv_set_slot_is_filled(&a->set, i) && !contains(b, a->set.table[i])) {
            return false;
        }
    }
    return true;
}

// The same table (capacity and slots) under a new object: nothing is hashed again.
zv_obj_set_t *copy_of(zv_obj_set_t *s, const zv_obj_type_t *type) {
    // The new table needs exactly the same capacity, because an item's slot depends on its hash
    // and the table size; at another size, lookups would miss the copied items.
    zv_obj_set_t *r = new_set_of_type(type, s->set.alloc);
    // With no slots there may be no table either, and memcpy must not be given null pointers even
    // for zero bytes.
    if (s->set.alloc != 0) {
        std::memcpy(r->set.table, s->set.table, s->set.alloc * sizeof(zv_obj_t));
    }
    // The raw copy bypasses zv_set_lookup, which otherwise keeps the count, so the count is
    // carried over by hand.
    r->set.used = s->set.used;
    return r;
}

void clear(zv_obj_set_t *s) { zv_set_clear(&s->set); }

// In-place forms on s: the others are iterated or looked up; s may be among them.
void difference_update(zv_obj_set_t *s, zv_obj_t other) {
    zv_obj_set_t *o = set_or_null(other);
    // Removing a set from itself empties it. Doing so at once avoids deleting from the table that
    // the loop below would be walking.
    if (o == s) {
        clear(s);
        return;
    }
    if (o != nullptr) {
        for (size_t i = 0; i < o->set.alloc; ++i) {
            if (zv_set_slot_is_filled(&o->set, i)) {
                zv_set_lookup(&s->set, o->set.table[i], ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
            }
        }
        return;
    }
    // Any other iterable is consumed item by item without building a set. For s = {1, 2, 3} and
    // [2, 9] this leaves {1, 3}, since the absent 9 is ignored. Removals made before an exception
    // stay made.
    zv_obj_t it = zv_getiter(other, nullptr);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        zv_set_lookup(&s->set, x, ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
    }
}

// Keeps the items of s that are also in other. The surviving objects are those of s, not the equal
// ones from other. A non-set operand is first turned into a set, so that each item of s can be
// looked up in it.
void intersection_update(zv_obj_set_t *s, zv_obj_t other) {
    bool temp;
    zv_obj_set_t *o = as_set_operand(other, &temp);
    // Only a real set operand can be s itself, so there is no temporary to clear on this return.
    if (o == s) {
        return;
    }
    // built aside and swapped in, so s stays whole if a comparison raises
    zv_set_t result;
    zv_set_init(&result, 0);
    for (size_t i = 0; i < s->set.alloc; ++i) {
        if (zv_set_slot_is_filled(&s->set, i)) {
            zv_obj_t item = s->set.table[i];
            if (contains(o, item)) {
                zv_set_lookup(&result, item, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND);
            }
        }
    }
    // The temporary is released only after the last lookup in it. s then takes over the table of
    // result through the struct copy, so result must not be cleared afterwards.
    done_with_operand(o, temp);
    zv_set_clear(&s->set);
    s->set = result;
}

// Toggles each item of other in s: present ones are removed, absent ones added. The operand must
// be a set, because a repeated item would be toggled twice and cancel out. With s = {1, 2} and [2,
// 3, 3], the temporary {2, 3} removes 2 and adds 3, giving {1, 3}.
void symmetric_difference_update(zv_obj_set_t *s, zv_obj_t other) {
    bool temp;
    zv_obj_set_t *o = as_set_operand(other, &temp);
    // Every item would be toggled out, so the result is empty; clearing also avoids changing the
    // table during its own walk.
    if (o == s) {
        clear(s);
        return;
    }
    for (size_t i = 0; i < o->set.alloc; ++i) {
        if (zv_set_slot_is_filled(&o->set, i)) {
            zv_set_lookup(&s->set, o->set.table[i], ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND_OR_REMOVE_IF_FOUND);
        }
    }
    done_with_operand(o, temp);
}

// --- printing, construction, operators ------------------------------------------------------------

void set_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_obj_set_t *s = as_set(o);
    bool frozen = zv_obj_get_type(o) == &zv_type_frozenset;
    // An empty set cannot be shown as braces alone, since {} is the display of an empty dict.
    if (s->set.used == 0) {
        zv_print_str(print, frozen ? "frozenset()" : "set()");
        return;
    }
    if (frozen) {
        zv_print_str(print, "frozenset(");
    }
    zv_print_str(print, "{");
    bool first = true;
    for (size_t i = 0; i < s->set.alloc; ++i) {
        if (!zv_set_slot_is_filled(&s->set, i)) {
            continue;
        }
        if (!first) {
            zv_print_str(print, ", ");
        }
        first = false;
        // Items are printed as repr whatever kind was asked for, so strings inside a set keep
        // their quotes.
        zv_obj_print_helper(print, s->set.table[i], PRINT_REPR);
    }
    zv_print_str(print, "}");
    if (frozen) {
        zv_print_str(print, ")");
    }
}

void set_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "{...}", set_print_items);
}

// Takes at most one positional argument and no keywords. A frozenset is filled here through
// add_all, which does not check mutability; the refusal lives in self_mutable, on the method path.
zv_obj_t set_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 0, 1, false);
    zv_obj_set_t *s = new_set_of_type(type, 0);
    if (n_args == 1) {
        add_all(s, args[0]);
    }
    return zv_obj_from_ptr(s);
}

// Serves both native types, so o is cast directly. Returning ZV_OBJ_NULL reports an operation that
// is not supported.
zv_obj_t set_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_obj_set_t *s = as_set(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(s->set.used != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(s->set.used));
        case ZV_UNARY_OP_HASH: {
            if (zv_obj_get_type(o) != &zv_type_frozenset) {
                return ZV_OBJ_NULL;  // a set changes: unhashable
            }
            // a sum does not depend on the order of the table
            zv_uint_t h = kFrozensetHashBase;
            for (size_t i = 0; i < s->set.alloc; ++i) {
                if (zv_set_slot_is_filled(&s->set, i)) {
                    h += zv_obj_hash(s->set.table[i]);
                }
            }
            // Shifting left drops the top bit and the signed shift back extends the next one,
            // leaving a value one bit narrower than the word for the small int. With 32-bit words,
            // 0x80000001 becomes 2 and then 1.
            return zv_obj_new_small_int(zv_int_t(h << 1) >> 1);
        }
        default: return ZV_OBJ_NULL;
    }
}

zv_obj_t set_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_obj_set_t *a = as_set(lhs);
    // Membership is handled before the operand check below, because here rhs is an item and need
    // not be a set.
    if (op == ZV_BINARY_OP_CONTAINS) {
        bool r = contains(a, rhs);
        if (!r && a->set.alloc == 0) {
            zv_obj_hash(rhs);  // unhashable items raise TypeError even on an empty set
        }
        return zv_obj_new_bool(r);
    }
    // Operators accept only sets, unlike the methods: {1} | [2] yields ZV_OBJ_NULL here, while
    // union([2]) iterates the list.
    zv_obj_set_t *b = set_or_null(rhs);
    if (b == nullptr) {
        // the other operand gets its turn (a keys view, a class with __eq__), then identity
        return ZV_OBJ_NULL;
    }
    // New results take the type of the left operand, so a frozenset | set gives a frozenset. Only
    // a plain set is changed in place; for a frozenset the in-place cases fall through and build a
    // new object.
    const zv_obj_type_t *type = zv_obj_get_type(lhs);
    bool in_place = type == &zv_type_set;
    switch (op) {
        // Sizes are compared first, which settles many cases without hashing. {1, 2} < {1, 3}
        // fails at 2 < 2, while {1, 2} < {1, 2, 3} goes on to look up both items.
        case ZV_BINARY_OP_LESS: return zv_obj_new_bool(a->set.used < b->set.used && is_subset(a, b));
        case ZV_BINARY_OP_MORE: return zv_obj_new_bool(a->set.used > b->set.used && is_subset(b, a));
        case ZV_BINARY_OP_LESS_EQUAL: return zv_obj_new_bool(a->set.used <= b->set.used && is_subset(a, b));
        case ZV_BINARY_OP_MORE_EQUAL: return zv_obj_new_bool(a->set.used >= b->set.used && is_subset(b, a));
        // Equal counts plus one-way inclusion are enough, as items are distinct. The types are not
        // compared, so a set equals a frozenset with the same items.
        case ZV_BINARY_OP_EQUAL: return zv_obj_new_bool(a->set.used == b->set.used && is_subset(a, b));
        case ZV_BINARY_OP_INPLACE_OR:
            // lhs itself is returned, so other references to the same set see the change.
            if (in_place) {
                add_all(a, rhs);
                return lhs;
            }
            [[fallthrough]];
        case ZV_BINARY_OP_OR: {
            zv_obj_set_t *r = copy_of(a, type);
            add_all(r, rhs);
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_INPLACE_XOR:
            if (in_place) {
                symmetric_difference_update(a, rhs);
                return lhs;
            }
            [[fallthrough]];
        case ZV_BINARY_OP_XOR: {
            zv_obj_set_t *r = copy_of(a, type);
            symmetric_difference_update(r, rhs);
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_INPLACE_AND:
            if (in_place) {
                intersection_update(a, rhs);
                return lhs;
            }
            [[fallthrough]];
        case ZV_BINARY_OP_AND: {
            zv_obj_set_t *r = copy_of(a, type);
            intersection_update(r, rhs);
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_INPLACE_SUBTRACT:
            if (in_place) {
                difference_update(a, rhs);
                return lhs;
            }
            [[fallthrough]];
        case ZV_BINARY_OP_SUBTRACT: {
            zv_obj_set_t *r = copy_of(a, type);
            // For a set minus itself the copy is passed as its own operand, so difference_update
            // clears it at once instead of removing items one by one.
            difference_update(r, b == a ? zv_obj_from_ptr(r) : rhs);
            return zv_obj_from_ptr(r);
        }
        default: return ZV_OBJ_NULL;
    }
}

// --- iteration ----------------------------------------------------------------------------------------

struct set_iter_t {
    zv_obj_base_t base;
    zv_obj_t set;  // the native set
    // Index of the next table slot to examine, not the number of items returned.
    size_t cur;
    size_t used;  // at the start: a change of size ends the walk with RuntimeError
};
// set_getiter reinterprets the caller's buffer as this struct, so a field that made it too large
// would write past the buffer; this stops the build instead.
static_assert(sizeof(set_iter_t) <= sizeof(zv_obj_iter_buf_t));

zv_obj_t set_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<set_iter_t>(self);
    zv_set_t *s = &as_set(it->set)->set;
    // Checked on every call, including the one that would end the walk. Only the count is
    // compared, so removing one item and adding another between steps does not raise.
    if (s->used != it->used) {
        zv_raise_RuntimeError(ZV_ERROR_TEXT("Set changed size during iteration"));
    }
    // cur moves on before the slot is tested, so the next call resumes after the returned item.
    // With items 7 and 9 in slots 1 and 3 of four, the calls return 7 (cur 2), 9 (cur 4), then
    // stop.
    while (it->cur < s->alloc) {
        size_t i = it->cur++;
        if (zv_set_slot_is_filled(s, i)) {
            return s->table[i];
        }
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_set_iterator, ZV_QSTR_set_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext,
    set_it_iternext);

namespace {

// Uses the caller's buffer when there is one, else allocates. The type is set explicitly because
// the buffer arrives without one. o must be a native set, since it is cast to take the starting
// count.
zv_obj_t set_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    set_iter_t *it = iter_buf != nullptr ? reinterpret_cast<set_iter_t *>(iter_buf)
                                         : zv_obj_malloc<set_iter_t>(&zv_type_set_iterator);
    it->base.type = &zv_type_set_iterator;
    it->set = o;
    it->cur = 0;
    it->used = as_set(o)->set.used;
    return zv_obj_from_ptr(it);
}

// --- methods --------------------------------------------------------------------------------------------

// Methods that change the set refuse a frozenset.
zv_obj_set_t *self_mutable(zv_obj_t self) {
    // The check is on the native part, so instances of a set subclass pass and those of a
    // frozenset subclass are refused.
    zv_obj_set_t *s = self_set(self);
    if (zv_obj_get_type(zv_obj_from_ptr(s)) != &zv_type_set) {
        zv_raise_TypeError(ZV_ERROR_TEXT("'frozenset' object is immutable"));
    }
    return s;
}

zv_obj_t set_add(zv_obj_t self, zv_obj_t item) {
    add(self_mutable(self), item);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_add_obj, set_add);

zv_obj_t set_clear(zv_obj_t self) {
    clear(self_mutable(self));
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(set_clear_obj, set_clear);

// The type is read from the native part, so copying a subclass instance gives a plain set or
// frozenset. Items are shared, not copied.
zv_obj_t set_copy(zv_obj_t self) {
    zv_obj_set_t *s = self_set(self);
    return zv_obj_from_ptr(copy_of(s, zv_obj_get_type(zv_obj_from_ptr(s))));
}
ZV_DEFINE_CONST_FUN_OBJ_1(set_copy_obj, set_copy);

zv_obj_t set_discard(zv_obj_t self, zv_obj_t item) {
    if (zv_set_lookup(&self_mutable(self)->set, item, ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == ZV_OBJ_NULL) {
        zv_obj_hash(item);  // an empty set did not hash it: unhashable is still a TypeError
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_discard_obj, set_discard);

zv_obj_t set_remove(zv_obj_t self, zv_obj_t item) {
    if (zv_set_lookup(&self_mutable(self)->set, item, ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == ZV_OBJ_NULL) {
        // Hashing first makes an unhashable item raise TypeError rather than the KeyError below,
        // even when the set is empty.
        zv_obj_hash(item);
        zv_raise_type_arg(&zv_type_KeyError, item);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_remove_obj, set_remove);

zv_obj_t set_pop(zv_obj_t self) {
    zv_obj_t item = zv_set_remove_first(&self_mutable(self)->set);
    // Null means there was nothing to remove, which Python reports as KeyError.
    if (item == ZV_OBJ_NULL) {
        zv_raise_msg(&zv_type_KeyError, ZV_ERROR_TEXT("pop from an empty set"));
    }
    return item;
}
ZV_DEFINE_CONST_FUN_OBJ_1(set_pop_obj, set_pop);

zv_obj_t set_contains(zv_obj_t self, zv_obj_t item) {
    bool r = contains(self_set(self), item);
    // A hit proves the item was hashed; after a miss it is hashed here, so unhashable items raise
    // TypeError on an empty set too.
    if (!r) {
        zv_obj_hash(item);
    }
    return zv_obj_new_bool(r);
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_contains_obj, set_contains);

// args[0] is the receiver, guaranteed by the minimum of one argument in the registration; with no
// further arguments the set is unchanged. Operands are applied in order, and a later one that
// raises leaves the earlier changes in place.
zv_obj_t set_update(size_t n_args, const zv_obj_t *args) {
    zv_obj_set_t *s = self_mutable(args[0]);
    for (size_t i = 1; i < n_args; ++i) {
        add_all(s, args[i]);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_update_obj, 1, set_update);

zv_obj_t set_difference_update(size_t n_args, const zv_obj_t *args) {
    zv_obj_set_t *s = self_mutable(args[0]);
    for (size_t i = 1; i < n_args; ++i) {
        difference_update(s, args[i]);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_difference_update_obj, 1, set_difference_update);

// Each operand narrows s further, so only items common to all of them remain.
zv_obj_t set_intersection_update(size_t n_args, const zv_obj_t *args) {
    zv_obj_set_t *s = self_mutable(args[0]);
    for (size_t i = 1; i < n_args; ++i) {
        intersection_update(s, args[i]);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_intersection_update_obj, 1, set_intersection_update);

zv_obj_t set_symmetric_difference_update(zv_obj_t self, zv_obj_t other) {
    symmetric_difference_update(self_mutable(self), other);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_symmetric_difference_update_obj, set_symmetric_difference_update);

// The new-object forms: a copy of self (same type) changed in place.
typedef void (*set_update_fun_t)(zv_obj_set_t *s, zv_obj_t other);

// Runs one of the in-place helpers over a copy, leaving self untouched. {1, 2, 3} with
// difference_update and operands [1] and [2] goes through {2, 3} to {3}.
zv_obj_t new_from(size_t n_args, const zv_obj_t *args, set_update_fun_t fun) {
    zv_obj_set_t *s = self_set(args[0]);
    zv_obj_set_t *r = copy_of(s, zv_obj_get_type(zv_obj_from_ptr(s)));
    // Letting the copy stand for self holds at later positions too: union only grows it, while
    // difference and intersection only shrink it. Symmetric difference depends on having a single
    // operand, because s ^ x ^ s is x, not the empty set.
    for (size_t i = 1; i < n_args; ++i) {
        // a set minus itself: the copy stands for self
        zv_obj_t other = set_or_null(args[i]) == s ? zv_obj_from_ptr(r) : args[i];
        fun(r, other);
    }
    return zv_obj_from_ptr(r);
}

zv_obj_t set_union(size_t n_args, const zv_obj_t *args) { return new_from(n_args, args, add_all); }
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_union_obj, 1, set_union);
zv_obj_t set_difference(size_t n_args, const zv_obj_t *args) { return new_from(n_args, args, difference_update); }
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_difference_obj, 1, set_difference);
zv_obj_t set_intersection(size_t n_args, const zv_obj_t *args) { return new_from(n_args, args, intersection_update); }
ZV_DEFINE_CONST_FUN_OBJ_VAR(set_intersection_obj, 1, set_intersection);
// Takes exactly one operand and packs it in the argument layout new_from expects, with self first.
zv_obj_t set_symmetric_difference(zv_obj_t self, zv_obj_t other) {
    zv_obj_t args[2] = {self, other};
    return new_from(2, args, symmetric_difference_update);
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_symmetric_difference_obj, set_symmetric_difference);

// Iterates other and looks up in self, so no temporary set is built and the first common item ends
// the walk. An empty other gives true.
zv_obj_t set_isdisjoint(zv_obj_t self, zv_obj_t other) {
    zv_obj_set_t *s = self_set(self);
    zv_obj_t it = zv_getiter(other, nullptr);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        if (contains(s, x)) {
            return zv_const_false;
        }
    }
    return zv_const_true;
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_isdisjoint_obj, set_isdisjoint);

// Accepts any iterable, unlike the <= operator. Lookups go into other, so a non-set is turned into
// a set first, and the answer is taken before that temporary is cleared.
zv_obj_t set_issubset(zv_obj_t self, zv_obj_t other) {
    zv_obj_set_t *s = self_set(self);
    bool temp;
    zv_obj_set_t *o = as_set_operand(other, &temp);
    bool r = is_subset(s, o);
    done_with_operand(o, temp);
    return zv_obj_new_bool(r);
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_issubset_obj, set_issubset);

// The mirror of set_issubset: the items of other are looked up in self. A non-set is still
// collected in full first, so an unhashable item raises even if an earlier one is missing from
// self.
zv_obj_t set_issuperset(zv_obj_t self, zv_obj_t other) {
    zv_obj_set_t *s = self_set(self);
    bool temp;
    zv_obj_set_t *o = as_set_operand(other, &temp);
    bool r = is_subset(o, s);
    done_with_operand(o, temp);
    return zv_obj_new_bool(r);
}
ZV_DEFINE_CONST_FUN_OBJ_2(set_issuperset_obj, set_issuperset);

// Operators are not listed here, as they reach set_binary_op through the type's slot. The methods
// that change a set appear only in this table.
const zv_rom_map_elem_t set_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___contains__), ZV_ROM_PTR(&set_contains_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_add), ZV_ROM_PTR(&set_add_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_clear), ZV_ROM_PTR(&set_clear_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_copy), ZV_ROM_PTR(&set_copy_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_difference), ZV_ROM_PTR(&set_difference_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_difference_update), ZV_ROM_PTR(&set_difference_update_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_discard), ZV_ROM_PTR(&set_discard_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_intersection), ZV_ROM_PTR(&set_intersection_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_intersection_update), ZV_ROM_PTR(&set_intersection_update_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isdisjoint), ZV_ROM_PTR(&set_isdisjoint_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_issubset), ZV_ROM_PTR(&set_issubset_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_issuperset), ZV_ROM_PTR(&set_issuperset_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&set_pop_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&set_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_symmetric_difference), ZV_ROM_PTR(&set_symmetric_difference_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_symmetric_difference_update), ZV_ROM_PTR(&set_symmetric_difference_update_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_union), ZV_ROM_PTR(&set_union_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_update), ZV_ROM_PTR(&set_update_obj)},
};
ZV_DEFINE_CONST_DICT(set_locals_dict, set_locals_table);

// The function objects are shared with set: they resolve self with self_set, and those returning a
// new set keep the native type of self, so union on a frozenset gives a frozenset.
const zv_rom_map_elem_t frozenset_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___contains__), ZV_ROM_PTR(&set_contains_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_copy), ZV_ROM_PTR(&set_copy_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_difference), ZV_ROM_PTR(&set_difference_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_intersection), ZV_ROM_PTR(&set_intersection_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isdisjoint), ZV_ROM_PTR(&set_isdisjoint_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_issubset), ZV_ROM_PTR(&set_issubset_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_issuperset), ZV_ROM_PTR(&set_issuperset_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_symmetric_difference), ZV_ROM_PTR(&set_symmetric_difference_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_union), ZV_ROM_PTR(&set_union_obj)},
};
ZV_DEFINE_CONST_DICT(frozenset_locals_dict, frozenset_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_set, ZV_QSTR_set, ZV_TYPEFLAG_EQ_ANY_TYPE, make_new, set_make_new,
    print, set_print, unary_op, set_unary_op, binary_op, set_binary_op, iter, set_getiter,
    locals_dict, &set_locals_dict);

// Shares its slot functions with set and differs in name and method table. The shared code tells
// the two apart by exact type for hashing, in-place operators and printing.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_frozenset, ZV_QSTR_frozenset, ZV_TYPEFLAG_EQ_ANY_TYPE, make_new, set_make_new,
    print, set_print, unary_op, set_unary_op, binary_op, set_binary_op, iter, set_getiter,
    locals_dict, &frozenset_locals_dict);

// n only sizes the table; duplicates in items collapse, so 1, 1, 2 gives a set of two. With n of
// 0, items is not read.
zv_obj_t zv_obj_new_set(size_t n, const zv_obj_t *items) {
    zv_obj_set_t *s = new_set_of_type(&zv_type_set, n);
    for (size_t i = 0; i < n; ++i) {
        add(s, items[i]);
    }
    return zv_obj_from_ptr(s);
}

// Works on the native part of self and raises TypeError if there is none. It goes through self_set
// rather than self_mutable, so the type is not tested for mutability.
void zv_obj_set_store(zv_obj_t self, zv_obj_t item) { add(self_set(self), item); }
