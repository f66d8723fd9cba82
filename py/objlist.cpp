// The list type: storage policy, methods, slicing, operators and the sort.
#include "py/objlist.h"

#include <cstring>
#include <utility>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/sequence.h"
#include "py/stackctrl.h"

namespace {

// Floor for the capacity of a list. Since it is never zero, the doubling in zv_obj_list_append
// always makes room.
constexpr size_t kMinAlloc = 4;

// Plain cast without a type check: o must already be known to be a native list. Values of unknown
// type go through self_list or list_or_null.
zv_obj_list_t *as_list(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_list_t>(o); }

// self as a list: a list, or the native part of an instance of a list subclass.
zv_obj_list_t *self_list(zv_obj_t self) {
    // The exact type is tested first, so ordinary lists skip the base-class lookup that instances
    // of subclasses need.
    if (zv_obj_is_exact_type(self, &zv_type_list)) {
        return as_list(self);
    }
    zv_obj_t native = zv_obj_is_obj(self) ? zv_obj_cast_to_native_base(self, &zv_type_list) : ZV_OBJ_NULL;
    if (native == ZV_OBJ_NULL) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor requires a 'list' object but received a '%s'"),
            zv_obj_get_type_str(self));
    }
    return as_list(native);
}

// A list or list-subclass instance as its list part, else null.
zv_obj_list_t *list_or_null(zv_obj_t o) {
    if (zv_obj_is_exact_type(o, &zv_type_list)) {
        return as_list(o);
    }
    if (zv_obj_is_obj(o) && o != ZV_OBJ_NULL) {
        zv_obj_t native = zv_obj_cast_to_native_base(o, &zv_type_list);
        return native != ZV_OBJ_NULL ? as_list(native) : nullptr;
    }
    return nullptr;
}

// Allocates cleared slots, so unused capacity starts out as nulls. The caller must have made sure
// that alloc * sizeof(zv_obj_t) does not overflow, as zv_obj_new_list does.
zv_obj_t *new_items(size_t alloc) {
    auto *items = static_cast<zv_obj_t *>(m_malloc(alloc * sizeof(zv_obj_t)));
    memset(items, 0, alloc * sizeof(zv_obj_t));
    return items;
}

// Changes the capacity to exactly `alloc` (>= len), zeroing new slots.
void set_alloc(zv_obj_list_t *l, size_t alloc) {
    // Tested by division, before the multiplication below could wrap round and ask for too small a
    // block.
    if (alloc > SIZE_MAX / sizeof(zv_obj_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    auto *items = static_cast<zv_obj_t *>(m_realloc(l->items, alloc * sizeof(zv_obj_t)));
    // Runs only when growing; on a shrink l->alloc is already at or above alloc. The fields of l
    // change only after m_realloc has returned.
    for (size_t i = l->alloc; i < alloc; ++i) {
        items[i] = ZV_OBJ_NULL;
    }
    l->items = items;
    l->alloc = alloc;
}

// Grows to exactly `needed`, with no spare room, unlike append (doubles) and extend (adds
// kMinAlloc). It may move l->items, so pointers into the array must be read again afterwards.
void ensure_alloc(zv_obj_list_t *l, size_t needed) {
    if (needed > l->alloc) {
        set_alloc(l, needed);
    }
}

// After removing items: halve when the list uses less than half of a capacity above 4.
void maybe_shrink(zv_obj_list_t *l) {
    // With capacity 16, a length of 8 keeps the block and a length of 7 halves it to 8. The new
    // capacity stays above len, so no live item is cut off. An odd start such as capacity 5 with
    // one item would halve to 2 and is held at 4.
    if (l->alloc > kMinAlloc && l->len < l->alloc / 2) {
        size_t alloc = l->alloc / 2;
        set_alloc(l, alloc < kMinAlloc ? kMinAlloc : alloc);
    }
}

// Removes the item at i, moving the tail down.
zv_obj_t remove_at(zv_obj_list_t *l, size_t i) {
    // i must be below len. The item is read first because the memmove overwrites its slot.
    zv_obj_t r = l->items[i];
    memmove(l->items + i, l->items + i + 1, (l->len - i - 1) * sizeof(zv_obj_t));
    l->len -= 1;
    // The last slot still holds a duplicate of the moved item; clearing it keeps the slots past
    // len null.
    l->items[l->len] = ZV_OBJ_NULL;
    maybe_shrink(l);
    return r;
}

void list_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);
void list_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "[...]", list_print_items);
}

void list_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_list_t *l = as_list(o);
    // Only the low seven bits decide whether this is JSON, but the whole of kind is passed on to
    // the items. In other modes the items print as repr, so strings inside a list show their
    // quotes even under str().
    bool json = (kind & 0x7f) == PRINT_JSON;
    zv_print_str(print, "[");
    // printing an item can run user code that changes the list: re-read each step
    for (size_t i = 0; i < l->len; ++i) {
        if (i > 0) {
            zv_print_item_separator(print, json ? kind : PRINT_REPR);
        }
        zv_obj_print_helper(print, l->items[i], json ? kind : PRINT_REPR);
    }
    zv_print_str(print, "]");
}

// The type argument is ignored and the result is a plain list. With an argument the items are
// collected into a new list, so list(x) never returns x itself.
zv_obj_t list_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 0, 1, false);
    if (n_args == 0) {
        return zv_obj_new_list(0, nullptr);
    }
    return zv_obj_list_from_iterable(args[0]);
}

zv_obj_t list_unary_op(zv_unary_op_t op, zv_obj_t o) {
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(as_list(o)->len != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(as_list(o)->len));
        default: return ZV_OBJ_NULL;
    }
}

// Lexicographic comparison re-reading both lists at every step: an item's __eq__ or
// __lt__ may change either list.
bool list_cmp(zv_binary_op_t op, zv_obj_list_t *a, zv_obj_list_t *b) {
    zv_cstack_check();  // self-containing or deeply nested lists recurse through here
    // Lists of different length can't be equal, so this answers == and != without calling any
    // item's __eq__. The ordering operators still have to look at the items.
    if ((op == ZV_BINARY_OP_EQUAL || op == ZV_BINARY_OP_NOT_EQUAL) && a->len != b->len) {
        return op == ZV_BINARY_OP_NOT_EQUAL;
    }
    // a < b is computed as b > a, which leaves only MORE and MORE_EQUAL below. For [1, 2] < [1, 3]
    // the lists are swapped, the first difference is at index 1, and 3 > 2 gives true.
    if (op == ZV_BINARY_OP_LESS || op == ZV_BINARY_OP_LESS_EQUAL) {
        std::swap(a, b);
        op = op == ZV_BINARY_OP_LESS ? ZV_BINARY_OP_MORE : ZV_BINARY_OP_MORE_EQUAL;
    }
    size_t i = 0;
    for (; i < a->len && i < b->len; ++i) {
        zv_obj_t x = a->items[i], y = b->items[i];
        // Identity counts as equality, so an object that is not equal to itself, such as a NaN,
        // still matches when both lists hold the same object.
        if (x == y || zv_obj_equal(x, y)) {
            continue;
        }
        // The equality call may have shortened a list. The pair is then no longer part of both,
        // and the lengths decide instead.
        if (i >= a->len || i >= b->len) {
            break;
        }
        switch (op) {
            case ZV_BINARY_OP_EQUAL: return false;
            case ZV_BINARY_OP_NOT_EQUAL: return true;
            default: return zv_obj_is_true(zv_binary_op(op, x, y));
        }
    }
    // No differing pair was found, so one list is a prefix of the other and the longer one is
    // greater: [1, 2] > [1] compares 2 > 1.
    switch (op) {
        case ZV_BINARY_OP_EQUAL: return a->len == b->len;
        case ZV_BINARY_OP_NOT_EQUAL: return a->len != b->len;
        case ZV_BINARY_OP_MORE: return a->len > b->len;
        default: return a->len >= b->len;
    }
}

// Reads a repeat count. False makes the operator unsupported, and floats are refused before any
// conversion is tried. Negative counts become 0, so [1] * -2 is an empty list.
bool repeat_count(zv_obj_t rhs, zv_int_t *n) {
    if (zv_obj_is_float(rhs) || !zv_obj_get_int_maybe(rhs, n)) {
        return false;
    }
    if (*n < 0) {
        *n = 0;
    }
    return true;
}

zv_obj_t list_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    // The left operand is cast unchecked and must be a native list. The right one goes through
    // list_or_null in + and the comparisons, so it may also be an instance of a list subclass.
    zv_obj_list_t *a = as_list(lhs);
    switch (op) {
        case ZV_BINARY_OP_ADD: {
            zv_obj_list_t *b = list_or_null(rhs);
            if (b == nullptr) {
                return ZV_OBJ_NULL;
            }
            size_t alen = a->len, blen = b->len;
            // Written as a subtraction so that the check can't overflow itself; after it, alen +
            // blen is a valid item count.
            if (blen > SIZE_MAX / sizeof(zv_obj_t) - alen) {
                m_malloc_fail(SIZE_MAX);
            }
            zv_obj_t r = zv_obj_new_list(alen + blen, nullptr);
            memcpy(as_list(r)->items, a->items, alen * sizeof(zv_obj_t));
            memcpy(as_list(r)->items + alen, b->items, blen * sizeof(zv_obj_t));
            return r;
        }
        case ZV_BINARY_OP_INPLACE_ADD:
            // Unlike +, += takes any iterable, because it goes through extend. It changes the list
            // in place and returns the same object.
            zv_obj_list_extend(lhs, rhs);
            return lhs;
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_REVERSE_MULTIPLY: {
            zv_int_t n;
            if (!repeat_count(rhs, &n)) {
                return ZV_OBJ_NULL;
            }
            // The helper works in bytes, so the size is divided back into items. Three items
            // repeated twice give six slots, and new_list fills them with None before they are
            // overwritten.
            size_t bytes = zv_seq_multiply_len(sizeof(zv_obj_t), a->len, n);
            zv_obj_t r = zv_obj_new_list(bytes / sizeof(zv_obj_t), nullptr);
            zv_seq_multiply(a->items, sizeof(zv_obj_t), a->len, size_t(n), as_list(r)->items);
            return r;
        }
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            zv_int_t n;
            if (!repeat_count(rhs, &n)) {
                return ZV_OBJ_NULL;
            }
            size_t bytes = zv_seq_multiply_len(sizeof(zv_obj_t), a->len, n);
            size_t new_len = bytes / sizeof(zv_obj_t);
            // Reached for a count of zero or less and for an empty list. Clearing also gives back
            // the capacity, and the copying below can then rely on at least one item and one
            // repeat.
            if (new_len == 0) {
                zv_obj_list_clear(lhs);
                return lhs;
            }
            // Must come before the multiply, which uses a->items as both source and destination
            // and needs room for the full result.
            ensure_alloc(a, new_len);
            // the first copy is the list itself; later ones are read from it
            zv_seq_multiply(a->items, sizeof(zv_obj_t), a->len, size_t(n), a->items);
            // Set only after the copying, since the call above needs the old length as the size of
            // the pattern. For [1, 2] *= 3 it copies a pattern of 2 and the length then becomes 6.
            a->len = new_len;
            return lhs;
        }
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_NOT_EQUAL:
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_MORE_EQUAL: {
            zv_obj_list_t *b = list_or_null(rhs);
            if (b == nullptr) {
                return ZV_OBJ_NULL;  // the other operand may know; equality then falls back to identity
            }
            return zv_obj_new_bool(list_cmp(op, a, b));
        }
        case ZV_BINARY_OP_CONTAINS:
            // The length and the item are read again on each pass because an item's __eq__ may
            // change the list.
            for (size_t i = 0; i < a->len; ++i) {
                if (a->items[i] == rhs || zv_obj_equal(a->items[i], rhs)) {
                    return zv_const_true;
                }
            }
            return zv_const_false;
        default: return ZV_OBJ_NULL;
    }
}

// The items of a value assigned to a slice, copied when they alias the list itself.
void slice_source(zv_obj_list_t *self, zv_obj_t value, size_t *len, zv_obj_t **items) {
    zv_obj_list_t *vl = list_or_null(value);
    if (vl != nullptr) {
        *len = vl->len;
        *items = vl->items;
    } else if (zv_obj_is_exact_type(value, &zv_type_tuple)) {
        // A tuple can't change, so its array is used directly without a copy.
        zv_obj_get_array(value, len, items);
        return;
    } else {
        // Any other iterable is collected into a new list. Nothing else uses that list's array, so
        // it can't alias self.
        vl = as_list(zv_obj_list_from_iterable(value));
        *len = vl->len;
        *items = vl->items;
        return;
    }
    // Happens for a[1:1] = a. assign_slice may reallocate self's array or shift its tail before it
    // reads the source, which would spoil items taken straight from it.
    if (vl == self) {
        // An empty list still asks for one slot, so the allocation size is never zero.
        auto *copy = static_cast<zv_obj_t *>(m_malloc((*len == 0 ? 1 : *len) * sizeof(zv_obj_t)));
        memcpy(copy, *items, *len * sizeof(zv_obj_t));
        *items = copy;
    }
}

// Stores into a slice, or deletes it when value is ZV_OBJ_NULL; deletion is treated as assigning
// zero items. Contiguous slices may change the length of the list, stepped ones only when
// deleting.
void assign_slice(zv_obj_list_t *l, zv_obj_t slice, zv_obj_t value) {
    size_t src_len;
    zv_obj_t *src;
    if (value == ZV_OBJ_NULL) {
        src_len = 0;
        src = nullptr;
    } else {
        // an iterable argument may run code that changes the list: collect it first
        slice_source(l, value, &src_len, &src);
    }
    zv_bound_slice_t b;
    // True means a contiguous span, which can be replaced as a block. Otherwise b still holds the
    // start and step that the code further down uses.
    if (zv_seq_get_fast_slice_indexes(l->len, slice, &b)) {
        size_t start = size_t(b.start), stop = size_t(b.stop);
        size_t old_span = stop - start;
        size_t tail = l->len - stop;
        if (src_len > old_span) {
            size_t new_len = l->len + (src_len - old_span);
            // Grow before moving, as the array may change address. For a[1:3] = four items on a
            // list of 6, old_span is 2, the tail of 3 moves from index 3 to 5, and the length
            // becomes 8.
            ensure_alloc(l, new_len);
            memmove(l->items + start + src_len, l->items + stop, tail * sizeof(zv_obj_t));
            l->len = new_len;
        } else if (src_len < old_span) {
            // Here the tail moves down. For a[1:4] = one item on a list of 6, the last 2 items
            // move from index 4 to 2, the length becomes 4, and slots 4 and 5 are cleared.
            memmove(l->items + start + src_len, l->items + stop, tail * sizeof(zv_obj_t));
            size_t new_len = l->len - (old_span - src_len);
            memset(l->items + new_len, 0, (l->len - new_len) * sizeof(zv_obj_t));
            l->len = new_len;
        }
        if (src_len != 0) {
            // The span now has exactly src_len slots. When the sizes already matched, nothing was
            // moved and this only overwrites.
            memcpy(l->items + start, src, src_len * sizeof(zv_obj_t));
        }
        return;
    }
    size_t n = zv_seq_slice_len(&b);
    if (value != ZV_OBJ_NULL) {
        // A stepped slice can't stretch, so the counts must match. The check comes before the
        // first store, so a mismatch leaves the list unchanged.
        if (src_len != n) {
            zv_raise_ValueError_varg(ZV_ERROR_TEXT("attempt to assign sequence of size %d to extended slice of size %d"),
                int(src_len), int(n));
        }
        zv_int_t i = b.start;
        for (size_t k = 0; k < n; ++k, i += b.step) {
            l->items[i] = src[k];
        }
        return;
    }
    // Must return here: n - 1 below would wrap round for an empty selection.
    if (n == 0) {
        return;
    }
    // Delete every step-th item: walk the span upwards and compact.
    zv_int_t lo = b.step > 0 ? b.start : b.start + zv_int_t(n - 1) * b.step;
    // A negative step selects the same items from the other end, so it is turned into an upward
    // walk. Start 5, step -2 and n 3 give lo = 1 and stride 2: items 1, 3 and 5.
    zv_int_t stride = b.step > 0 ? b.step : -b.step;
    size_t w = size_t(lo);
    for (size_t r = size_t(lo); r < l->len; ++r) {
        // Drops r when it lies between the first and last selected index and on the stride. With
        // lo 1, stride 2, n 3 and a length of 7, items 2, 4 and 6 move to slots 1, 2 and 3, and w
        // ends at 4.
        bool drop = r <= size_t(lo) + (n - 1) * size_t(stride) && (r - size_t(lo)) % size_t(stride) == 0;
        if (!drop) {
            l->items[w++] = l->items[r];
        }
    }
    memset(l->items + w, 0, (l->len - w) * sizeof(zv_obj_t));
    l->len = w;
    maybe_shrink(l);
}

// One entry point for three operations: value is ZV_OBJ_SENTINEL to read, ZV_OBJ_NULL to delete,
// and anything else to store.
zv_obj_t list_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    zv_obj_list_t *l = as_list(self);
    if (zv_obj_is_slice(index)) {
        if (value == ZV_OBJ_SENTINEL) {
            zv_bound_slice_t b;
            if (zv_seq_get_fast_slice_indexes(l->len, index, &b)) {
                // new_list copies the items, so changing the slice later does not affect this
                // list.
                return zv_obj_new_list(size_t(b.stop - b.start), l->items + b.start);
            }
            return zv_seq_extract_slice(l->items, &b);
        }
        assign_slice(l, index, value);
        return zv_const_none;
    }
    size_t i = zv_get_index(&zv_type_list, l->len, index, false);
    if (value == ZV_OBJ_SENTINEL) {
        return l->items[i];
    }
    if (value == ZV_OBJ_NULL) {
        remove_at(l, i);
        return zv_const_none;
    }
    l->items[i] = value;
    return zv_const_none;
}

zv_obj_t list_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<zv_obj_polymorph_iter_t>(self);
    zv_obj_list_t *l = as_list(it->obj);
    // The length is read at every step and no snapshot is taken: items appended during a loop are
    // visited too, and a list that shrinks ends the loop early.
    if (it->index < l->len) {
        return l->items[it->index++];
    }
    return ZV_OBJ_STOP_ITERATION;
}


zv_obj_t list_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    return zv_obj_new_polymorph_iter(list_it_iternext, o, 0, iter_buf);
}

// --- methods ------------------------------------------------------------------------------------

zv_obj_t list_append_fun(zv_obj_t self, zv_obj_t item) {
    // self_list checks and unwraps self first, because the zv_obj_list_* functions cast it without
    // a check. The other method wrappers do the same.
    return zv_obj_list_append(zv_obj_from_ptr(self_list(self)), item);
}
ZV_DEFINE_CONST_FUN_OBJ_2(list_append_obj, list_append_fun);

zv_obj_t list_extend_fun(zv_obj_t self, zv_obj_t other) {
    return zv_obj_list_extend(zv_obj_from_ptr(self_list(self)), other);
}
ZV_DEFINE_CONST_FUN_OBJ_2(list_extend_obj, list_extend_fun);

zv_obj_t list_insert_fun(zv_obj_t self, zv_obj_t index, zv_obj_t item) {
    return zv_obj_list_insert(zv_obj_from_ptr(self_list(self)), index, item);
}
ZV_DEFINE_CONST_FUN_OBJ_3(list_insert_obj, list_insert_fun);

zv_obj_t list_pop_fun(size_t n_args, const zv_obj_t *args) {
    zv_obj_list_t *l = self_list(args[0]);
    // Without an argument the index is -1, which zv_obj_list_pop turns into the last item.
    return zv_obj_list_pop(zv_obj_from_ptr(l), n_args > 1 ? zv_obj_get_int(args[1]) : -1);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(list_pop_obj, 1, 2, list_pop_fun);

zv_obj_t list_remove_fun(zv_obj_t self, zv_obj_t value) {
    return zv_obj_list_remove(zv_obj_from_ptr(self_list(self)), value);
}
ZV_DEFINE_CONST_FUN_OBJ_2(list_remove_obj, list_remove_fun);

zv_obj_t list_clear_fun(zv_obj_t self) { return zv_obj_list_clear(zv_obj_from_ptr(self_list(self))); }
ZV_DEFINE_CONST_FUN_OBJ_1(list_clear_obj, list_clear_fun);

zv_obj_t list_copy_fun(zv_obj_t self) {
    zv_obj_list_t *l = self_list(self);
    return zv_obj_new_list(l->len, l->items);
}
ZV_DEFINE_CONST_FUN_OBJ_1(list_copy_obj, list_copy_fun);

zv_obj_t list_count_fun(zv_obj_t self, zv_obj_t value) {
    zv_obj_list_t *l = self_list(self);
    // not zv_seq_count_obj: an item's __eq__ may change the list
    size_t n = 0;
    for (size_t i = 0; i < l->len; ++i) {
        if (l->items[i] == value || zv_obj_equal(l->items[i], value)) {
            ++n;
        }
    }
    return zv_obj_new_int(zv_int_t(n));
}
ZV_DEFINE_CONST_FUN_OBJ_2(list_count_obj, list_count_fun);

// args is laid out as in the index() call: list, value, then optional start and stop. Returns the
// first match and raises ValueError when there is none, so a returned index is below the current
// length.
size_t list_find(zv_obj_list_t *l, size_t n_args, const zv_obj_t *args) {
    size_t start = n_args > 2 ? zv_seq_clamp_index(args[2], l->len, 0) : 0;
    // Without a stop argument only the live length bounds the search. The loop tests l->len as
    // well, since __eq__ may shorten the list after stop was computed.
    size_t stop = n_args > 3 ? zv_seq_clamp_index(args[3], l->len, l->len) : SIZE_MAX;
    for (size_t i = start; i < stop && i < l->len; ++i) {
        if (l->items[i] == args[1] || zv_obj_equal(l->items[i], args[1])) {
            return i;
        }
    }
    zv_raise_ValueError(ZV_ERROR_TEXT("object not in sequence"));
}

zv_obj_t list_index_fun(size_t n_args, const zv_obj_t *args) {
    return zv_obj_new_int(zv_int_t(list_find(self_list(args[0]), n_args, args)));
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(list_index_obj, 2, 4, list_index_fun);

zv_obj_t list_reverse_fun(zv_obj_t self) {
    zv_obj_list_t *l = self_list(self);
    // j is one past the right-hand item. With 5 items this swaps 0 with 4 and 1 with 3 and leaves
    // the middle one alone; lists of 0 or 1 items never enter the loop.
    for (size_t i = 0, j = l->len; i + 1 < j; ++i, --j) {
        std::swap(l->items[i], l->items[j - 1]);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(list_reverse_obj, list_reverse_fun);

ZV_DEFINE_CONST_FUN_OBJ_KW(list_sort_obj, 1, zv_obj_list_sort);

const zv_rom_map_elem_t list_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&list_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_clear), ZV_ROM_PTR(&list_clear_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_copy), ZV_ROM_PTR(&list_copy_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_count), ZV_ROM_PTR(&list_count_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_extend), ZV_ROM_PTR(&list_extend_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_index), ZV_ROM_PTR(&list_index_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_insert), ZV_ROM_PTR(&list_insert_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&list_pop_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&list_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_reverse), ZV_ROM_PTR(&list_reverse_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sort), ZV_ROM_PTR(&list_sort_obj)},
};
ZV_DEFINE_CONST_DICT(list_locals_dict, list_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_list, ZV_QSTR_list, ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE, make_new, list_make_new,
    print, list_print, unary_op, list_unary_op, binary_op, list_binary_op, subscr, list_subscr,
    iter, list_getiter, locals_dict, &list_locals_dict);

// Sets up list storage in memory the caller provides. The n items start as None rather than null,
// so the list is valid before the caller fills it.
void zv_obj_list_init(zv_obj_list_t *l, size_t n) {
    l->base.type = &zv_type_list;
    l->alloc = n < kMinAlloc ? kMinAlloc : n;
    l->items = new_items(l->alloc);
    l->len = n;
    for (size_t i = 0; i < n; ++i) {
        l->items[i] = zv_const_none;
    }
}

// Makes a list with its own array. A null items leaves n Nones for the caller to overwrite;
// otherwise the items are copied, but not the objects they refer to.
zv_obj_t zv_obj_new_list(size_t n, const zv_obj_t *items) {
    if (n > SIZE_MAX / sizeof(zv_obj_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    auto *l = zv_obj_malloc<zv_obj_list_t>(&zv_type_list);
    zv_obj_list_init(l, n);
    if (items != nullptr && n != 0) {
        memcpy(l->items, items, n * sizeof(zv_obj_t));
    }
    return zv_obj_from_ptr(l);
}

zv_obj_t zv_obj_list_append(zv_obj_t self, zv_obj_t item) {
    zv_obj_list_t *l = as_list(self);
    if (l->len >= l->alloc) {
        // Capacity goes 4, 8, 16 and so on, which keeps the average cost of an append constant.
        set_alloc(l, l->alloc * 2);
    }
    l->items[l->len++] = item;
    return zv_const_none;
}

zv_obj_t zv_obj_list_extend(zv_obj_t self, zv_obj_t iterable) {
    zv_obj_list_t *l = as_list(self);
    zv_obj_list_t *other = list_or_null(iterable);
    if (other != nullptr) {
        // read the other length first: it may be this list
        size_t n = other->len;
        // kMinAlloc is subtracted as well, because the new capacity below is the combined length
        // plus that many spare slots.
        if (n > SIZE_MAX / sizeof(zv_obj_t) - l->len - kMinAlloc) {
            m_malloc_fail(SIZE_MAX);
        }
        if (l->len + n > l->alloc) {
            // Length 3, capacity 4 and 5 new items give a capacity of 12, with 4 slots to spare.
            set_alloc(l, l->len + n + kMinAlloc);
        }
        // other->items is read only now: when a list extends itself, set_alloc may just have moved
        // the array.
        memmove(l->items + l->len, other->items, n * sizeof(zv_obj_t));
        l->len += n;
        return zv_const_none;
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(iterable, &buf);
    // Items are appended as they arrive, so those taken before the iterator raises stay in the
    // list.
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        zv_obj_list_append(self, x);
    }
    return zv_const_none;
}

zv_obj_t zv_obj_list_insert(zv_obj_t self, zv_obj_t index, zv_obj_t item) {
    zv_obj_list_t *l = as_list(self);
    zv_int_t v = zv_obj_get_int(index);
    long long i = v;
    // Out-of-range positions are clamped, not refused: on a list of 3, index -1 becomes 2, -9
    // becomes 0 and 9 becomes 3.
    if (i < 0) {
        i += (long long)l->len;
        if (i < 0) {
            i = 0;
        }
    }
    if (i > (long long)l->len) {
        i = (long long)l->len;
    }
    zv_obj_list_append(self, zv_const_none);  // grows by the append policy
    // len already counts the appended placeholder, hence the -1. Inserting at 2 into a list of 3
    // moves one item, from slot 2 to slot 3, over the None.
    memmove(l->items + i + 1, l->items + i, (l->len - 1 - size_t(i)) * sizeof(zv_obj_t));
    l->items[i] = item;
    return zv_const_none;
}

zv_obj_t zv_obj_list_pop(zv_obj_t self, zv_int_t index) {
    zv_obj_list_t *l = as_list(self);
    if (l->len == 0) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop from empty list"));
    }
    long long i = index;
    if (i < 0) {
        i += (long long)l->len;
    }
    // A negative index has had the length added once, so on a list of 3 the values -3 to 2 are
    // accepted. Unlike insert, there is no clamping.
    if (i < 0 || i >= (long long)l->len) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop index out of range"));
    }
    return remove_at(l, size_t(i));
}

zv_obj_t zv_obj_list_remove(zv_obj_t self, zv_obj_t value) {
    // Builds the argument layout list_find expects; with a count of 2 it searches the whole list.
    zv_obj_t args[2] = {self, value};
    zv_obj_list_t *l = as_list(self);
    remove_at(l, list_find(l, 2, args));
    return zv_const_none;
}

zv_obj_t zv_obj_list_clear(zv_obj_t self) {
    zv_obj_list_t *l = as_list(self);
    l->len = 0;
    l->items = static_cast<zv_obj_t *>(m_realloc(l->items, kMinAlloc * sizeof(zv_obj_t)));
    l->alloc = kMinAlloc;
    memset(l->items, 0, kMinAlloc * sizeof(zv_obj_t));
    return zv_const_none;
}

// Hands out the list's own array, not a copy. The pointer holds only until an operation
// reallocates the array, such as an append or a shrinking removal.
void zv_obj_list_get(zv_obj_t self, size_t *len, zv_obj_t **items) {
    zv_obj_list_t *l = as_list(self);
    *len = l->len;
    *items = l->items;
}

// Can only shorten: a larger n is ignored. The capacity stays as it is and the dropped slots are
// cleared.
void zv_obj_list_set_len(zv_obj_t self, size_t n) {
    zv_obj_list_t *l = as_list(self);
    if (n < l->len) {
        memset(l->items + n, 0, (l->len - n) * sizeof(zv_obj_t));
        l->len = n;
    }
}

void zv_obj_list_store(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    zv_obj_list_t *l = as_list(self);
    l->items[zv_get_index(&zv_type_list, l->len, index, false)] = value;
}

zv_obj_t zv_obj_list_from_iterable(zv_obj_t iterable) {
    zv_obj_t l = zv_obj_new_list(0, nullptr);
    zv_obj_list_extend(l, iterable);
    return l;
}

// --- sort -----------------------------------------------------------------------------------------
//
// A stable merge sort over (key, item) pairs held apart from the list: the list is
// emptied for the duration, so a key function or __lt__ that changes it cannot reach
// the array being sorted. Keys are computed once per item.

namespace {

struct sort_pair_t {
    zv_obj_t key;
    zv_obj_t item;
};

// The only comparison the sort uses is "less than" on keys. It may run user code, which can raise
// and leave the sort half way.
bool pair_less(const sort_pair_t &a, const sort_pair_t &b) {
    return zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, a.key, b.key));
}

void insertion_sort(sort_pair_t *p, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        sort_pair_t x = p[i];
        size_t j = i;
        // The strict test stops at an equal key, so x stays behind earlier items with the same
        // key.
        while (j > 0 && pair_less(x, p[j - 1])) {
            p[j] = p[j - 1];
            --j;
        }
        p[j] = x;
    }
}

// Sorts p[0..n) using tmp[0..n/2+1) as scratch; depth is log2(n).
void merge_sort(sort_pair_t *p, sort_pair_t *tmp, size_t n) {
    if (n <= 8) {
        insertion_sort(p, n);
        return;
    }
    zv_cstack_check();
    size_t mid = n / 2;
    merge_sort(p, tmp, mid);
    merge_sort(p + mid, tmp, n - mid);
    // If the right half starts no lower than the left half ends, there is nothing to merge. Input
    // already in order needs just this one comparison per merge.
    if (!pair_less(p[mid], p[mid - 1])) {
        return;  // already in order
    }
    // Only the left half is set aside. The write position is k = i + (j - mid), which stays below
    // j while left items remain, so unread right items are not overwritten.
    memcpy(tmp, p, mid * sizeof(sort_pair_t));
    size_t i = 0, j = mid, k = 0;
    while (i < mid && j < n) {
        // the right item goes first only when strictly smaller: equal keys keep their order
        if (pair_less(p[j], tmp[i])) {
            p[k++] = p[j++];
        } else {
            p[k++] = tmp[i++];
        }
    }
    // Only left items need copying back; any right items that remain are already in their final
    // place.
    while (i < mid) {
        p[k++] = tmp[i++];
    }
}

void reverse_pairs(sort_pair_t *p, size_t n) {
    for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
        std::swap(p[i], p[j - 1]);
    }
}

}  // namespace

zv_obj_t zv_obj_list_sort(size_t n_args, const zv_obj_t *args, zv_map_t *kwargs) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_key, ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_rom_obj = zv_const_none}},
        {ZV_QSTR_reverse, ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_rom_obj = zv_const_false}},
    };
    zv_arg_val_t vals[2];
    zv_arg_parse_all(n_args - 1, args + 1, kwargs, 2, allowed, vals);
    zv_obj_list_t *l = self_list(args[0]);
    zv_obj_t key = vals[0].u_obj;
    bool reverse = zv_obj_is_true(vals[1].u_obj);
    // Returns before any key call, so the key function is not run for a list of one item.
    if (l->len < 2) {
        return zv_const_none;
    }

    // Detach the items; the list stays a valid empty list meanwhile.
    size_t n = l->len, alloc = l->alloc;
    zv_obj_t *items = l->items;
    // This block also serves as a marker: its address is compared after the sort to find out
    // whether the list was touched.
    zv_obj_t *empty = new_items(kMinAlloc);
    l->items = empty;
    l->len = 0;
    l->alloc = kMinAlloc;

    // The GC sees these through the machine stack (items, pairs) while detached.
    sort_pair_t *volatile pairs = nullptr;
    nlr_buf_t nlr;
    // The key function and the comparisons can raise, and the jump then lands in the else branch.
    // pairs is volatile because it is assigned after this point and read there; the other locals
    // used there keep the values set before.
    if (nlr_push(&nlr) == 0) {
        // One block holds the n pairs followed by the merge scratch: 10 items take 10 + 5 + 1 = 16
        // pairs.
        pairs = static_cast<sort_pair_t *>(m_malloc((n + n / 2 + 1) * sizeof(sort_pair_t)));
        for (size_t i = 0; i < n; ++i) {
            // Reads the detached array, which code run by the key function can't reach through the
            // list. Without a key function the item is its own key.
            pairs[i].item = items[i];
            pairs[i].key = key == zv_const_none ? items[i] : zv_call_function_1(key, items[i]);
        }
        // reverse=True: sort the reversed sequence and reverse back, so equal keys keep order
        if (reverse) {
            // For keys 1(a), 1(b), 0(c) the reversed order is c, b, a; the stable sort leaves it
            // so, and reversing back gives a, b, c: descending, with a still before b.
            reverse_pairs(pairs, n);
        }
        merge_sort(pairs, pairs + n, n);
        if (reverse) {
            reverse_pairs(pairs, n);
        }
        nlr_pop();
    } else {
        // Put the original items back (unsorted but complete) and re-raise.
        l->items = items;
        l->len = n;
        l->alloc = alloc;
        // Still null when the allocation itself raised.
        if (pairs != nullptr) {
            m_free(pairs);
        }
        nlr_jump(nlr.ret_val);
    }
    // Looked at before the list gets its own array back, while its fields still show what user
    // code left in them.
    bool modified = l->items != empty || l->len != 0 || l->alloc != kMinAlloc;
    for (size_t i = 0; i < n; ++i) {
        // The sorted items go into the original array, so the list keeps its capacity.
        items[i] = pairs[i].item;
    }
    m_free(pairs);
    l->items = items;
    l->len = n;
    l->alloc = alloc;
    // Raised only after the list is whole again, so the caller gets the error together with a
    // complete, sorted list. Whatever was put into the temporary list is dropped.
    if (modified) {
        zv_raise_ValueError(ZV_ERROR_TEXT("list modified during sort"));
    }
    return zv_const_none;
}
