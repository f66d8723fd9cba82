// collections.deque: a fixed-capacity ring of objects. One slot always stays empty so
// that i_get == i_put means empty without a separate count.
#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/sequence.h"

// Implements a double-ended queue as an array of alloc slots walked modulo alloc: i_get is the
// leftmost item and i_put the slot after the rightmost. Methods resolve self to its native part
// with native_deque, then work from these two indexes, which also give the length and the bounds
// of iteration. Construction sets up an empty ring and fills it through zv_obj_deque_extend, which
// goes through zv_obj_deque_append, so one place decides what a full ring does on the right.
extern const zv_obj_type_t zv_type_deque;

struct zv_obj_deque_t {
    zv_obj_base_t base;
    // Slots in the ring, one more than the maximum length asked for; at least 1, so the modulo
    // arithmetic never divides by zero.
    size_t alloc;
    size_t i_get;
    size_t i_put;
    zv_obj_t *items;
    uint32_t flags;
};

// With this bit set, adding to a full deque raises IndexError; without it the item at the opposite
// end is dropped to make room.
enum : uint32_t { DEQUE_CHECK_OVERFLOW = 1 };

zv_obj_t zv_obj_deque_append(zv_obj_t self, zv_obj_t x);
zv_obj_t zv_obj_deque_appendleft(zv_obj_t self, zv_obj_t x);
zv_obj_t zv_obj_deque_extend(zv_obj_t self, zv_obj_t iterable);
zv_obj_t zv_obj_new_deque_it(zv_obj_t self, zv_obj_iter_buf_t *iter_buf);

namespace {

zv_obj_deque_t *native_deque(zv_obj_t self) {
    zv_obj_t native = zv_obj_cast_to_native_base(self, &zv_type_deque);
    if (native == ZV_OBJ_NULL) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("descriptor requires a 'deque' object but received a '%s'"),
                                zv_obj_get_type_str(self));
    }
    return zv_obj_to_ptr<zv_obj_deque_t>(native);
}

// Adding alloc before subtracting keeps the unsigned value from going below zero once the ring has
// wrapped: with alloc 5, i_get 3 and i_put 1 this is (1 + 5 - 3) % 5 = 3.
size_t deque_len(const zv_obj_deque_t *d) { return (d->i_put + d->alloc - d->i_get) % d->alloc; }

[[noreturn]] void raise_full() { zv_raise_IndexError(ZV_ERROR_TEXT("deque is full")); }

zv_obj_t deque_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 2, 3, false);
    zv_int_t maxlen = zv_obj_get_int(args[1]);
    if (maxlen < 0) {
        zv_raise_type(&zv_type_ValueError);
    }
    auto *d = zv_obj_malloc<zv_obj_deque_t>(type);
    d->alloc = size_t(maxlen) + 1;
    d->i_get = 0;
    d->i_put = 0;
    d->items = nullptr;  // the ring's allocation may collect: nothing stale to scan
    d->flags = 0;
    d->items = m_new<zv_obj_t>(d->alloc);
    for (size_t i = 0; i < d->alloc; ++i) {
        d->items[i] = ZV_OBJ_NULL;
    }
    // The flags are set before the initial items go in, so with overflow checking on, an iterable
    // longer than maxlen raises here instead of keeping its last items.
    if (n_args > 2) {
        d->flags = uint32_t(zv_obj_get_int(args[2]));
    }
    zv_obj_t self = zv_obj_from_ptr(d);
    zv_obj_deque_extend(self, args[0]);
    return self;
}

zv_obj_t deque_unary_op(zv_unary_op_t op, zv_obj_t self) {
    zv_obj_deque_t *d = native_deque(self);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(d->i_get != d->i_put);
        case ZV_UNARY_OP_LEN:
            return zv_obj_new_small_int(zv_int_t(deque_len(d)));
        default:
            return ZV_OBJ_NULL;
    }
}

zv_obj_t deque_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    if (value == ZV_OBJ_NULL) {
        return ZV_OBJ_NULL;  // deleting: the runtime reports it unsupported
    }
    zv_obj_deque_t *d = native_deque(self);
    size_t i = zv_get_index(zv_obj_get_type(self), deque_len(d), index, false);
    // Index 0 is the leftmost item: with alloc 5 and i_get 3, index 2 lands on slot 0.
    size_t slot = (d->i_get + i) % d->alloc;
    if (value == ZV_OBJ_SENTINEL) {
        return d->items[slot];
    }
    d->items[slot] = value;
    return zv_const_none;
}

// Walks the live ring, not a snapshot: items appended on the right during the walk are reached
// too, since i_put is re-read at each step.
zv_obj_t deque_it_iternext(zv_obj_t it_in) {
    auto *it = zv_obj_to_ptr<zv_obj_polymorph_iter_t>(it_in);
    zv_obj_deque_t *d = zv_obj_to_ptr<zv_obj_deque_t>(it->obj);
    // a cursor left behind by pops that wrapped past it would otherwise never meet i_put
    if (it->index >= d->alloc || it->index == d->i_put) {
        return ZV_OBJ_STOP_ITERATION;
    }
    zv_obj_t o = d->items[it->index];
    it->index = (it->index + 1) % d->alloc;
    if (o == ZV_OBJ_NULL) {
        return ZV_OBJ_STOP_ITERATION;  // a slot emptied by a pop while iterating
    }
    return o;
}

zv_obj_t deque_pop(zv_obj_t self) {
    zv_obj_deque_t *d = native_deque(self);
    if (d->i_get == d->i_put) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop from an empty deque"));
    }
    // i_put points past the last item, so it steps back first; adding alloc - 1 is a step of minus
    // one that wraps from 0 to alloc - 1.
    d->i_put = (d->i_put + d->alloc - 1) % d->alloc;
    zv_obj_t o = d->items[d->i_put];
    d->items[d->i_put] = ZV_OBJ_NULL;
    return o;
}
ZV_DEFINE_CONST_FUN_OBJ_1(deque_pop_obj, deque_pop);

zv_obj_t deque_popleft(zv_obj_t self) {
    zv_obj_deque_t *d = native_deque(self);
    if (d->i_get == d->i_put) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop from an empty deque"));
    }
    zv_obj_t o = d->items[d->i_get];
    d->items[d->i_get] = ZV_OBJ_NULL;
    d->i_get = (d->i_get + 1) % d->alloc;
    return o;
}
ZV_DEFINE_CONST_FUN_OBJ_1(deque_popleft_obj, deque_popleft);

ZV_DEFINE_CONST_FUN_OBJ_2(deque_append_obj, zv_obj_deque_append);
ZV_DEFINE_CONST_FUN_OBJ_2(deque_appendleft_obj, zv_obj_deque_appendleft);
ZV_DEFINE_CONST_FUN_OBJ_2(deque_extend_obj, zv_obj_deque_extend);

const zv_rom_map_elem_t deque_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&deque_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_appendleft), ZV_ROM_PTR(&deque_appendleft_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_extend), ZV_ROM_PTR(&deque_extend_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&deque_pop_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_popleft), ZV_ROM_PTR(&deque_popleft_obj)},
};
ZV_DEFINE_CONST_DICT(deque_locals_dict, deque_locals_table);

}  // namespace

zv_obj_t zv_obj_deque_append(zv_obj_t self, zv_obj_t x) {
    zv_obj_deque_t *d = native_deque(self);
    size_t next = (d->i_put + 1) % d->alloc;
    // The ring is full when the slot after i_put is i_get. This is tested before the store, so a
    // refused append leaves the deque unchanged.
    if ((d->flags & DEQUE_CHECK_OVERFLOW) && next == d->i_get) {
        raise_full();
    }
    d->items[d->i_put] = x;
    d->i_put = next;
    // The spare slot went to x, so the oldest item is given up: with alloc 4, i_get 0 and i_put 3,
    // i_put wraps to 0 and i_get moves to 1, leaving three items. With maxlen 0 alloc is 1 and x
    // itself is discarded.
    if (next == d->i_get) {
        d->i_get = (d->i_get + 1) % d->alloc;
    }
    return zv_const_none;
}

zv_obj_t zv_obj_deque_appendleft(zv_obj_t self, zv_obj_t x) {
    zv_obj_deque_t *d = native_deque(self);
    size_t slot = (d->i_get + d->alloc - 1) % d->alloc;
    if ((d->flags & DEQUE_CHECK_OVERFLOW) && slot == d->i_put) {
        raise_full();
    }
    d->items[slot] = x;
    d->i_get = slot;
    // The new item took the spare slot, so the rightmost item is given up and its slot becomes the
    // spare one.
    if (d->i_put == slot) {
        d->i_put = (d->i_put + d->alloc - 1) % d->alloc;
    }
    return zv_const_none;
}

zv_obj_t zv_obj_deque_extend(zv_obj_t self, zv_obj_t iterable) {
    zv_obj_deque_t *d = native_deque(self);
    if (zv_obj_cast_to_native_base(iterable, &zv_type_deque) == zv_obj_from_ptr(d)) {
        // extending with itself: append the items it holds now, not the ones it gains.
        // Appends write past the old right end, so original slot j is overwritten only
        // after it has been read.
        size_t n = deque_len(d), first = d->i_get;
        for (size_t i = 0; i < n; ++i) {
            zv_obj_deque_append(self, d->items[(first + i) % d->alloc]);
        }
        return zv_const_none;
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(iterable, &buf);
    for (zv_obj_t item; (item = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        zv_obj_deque_append(self, item);
    }
    return zv_const_none;
}

zv_obj_t zv_obj_new_deque_it(zv_obj_t self, zv_obj_iter_buf_t *iter_buf) {
    zv_obj_deque_t *d = native_deque(self);
    return zv_obj_new_polymorph_iter(deque_it_iternext, zv_obj_from_ptr(d), d->i_get, iter_buf);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_deque, ZV_QSTR_deque, ZV_TYPEFLAG_NONE, make_new, deque_make_new, unary_op,
                         deque_unary_op, subscr, deque_subscr, iter, zv_obj_new_deque_it, locals_dict,
                         &deque_locals_dict);
