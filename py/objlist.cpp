// A growable array of objects: indexing, assignment, append, len, +, ==, iteration.
#include "py/objlist.h"

#include "py/malloc.h"
#include "py/objfun.h"
#include "py/runtime.h"

namespace {

zv_obj_list_t *as_list(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_list_t>(o); }

void list_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_list_t *l = as_list(o);
    bool json = (kind & 0x7f) == PRINT_JSON;
    zv_print_str(print, "[");
    for (size_t i = 0; i < l->len; ++i) {
        if (i > 0) {
            zv_print_str(print, ", ");
        }
        zv_obj_print_helper(print, l->items[i], json ? kind : PRINT_REPR);
    }
    zv_print_str(print, "]");
}

zv_obj_t list_unary_op(zv_unary_op_t op, zv_obj_t o) {
    switch (op) {
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(as_list(o)->len != 0);
        case ZV_UNARY_OP_LEN: return zv_obj_new_small_int(zv_int_t(as_list(o)->len));
        default: return ZV_OBJ_NULL;
    }
}

zv_obj_t list_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_obj_list_t *a = as_list(lhs);
    switch (op) {
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD: {
            if (!zv_obj_is_type(rhs, &zv_type_list)) {
                return ZV_OBJ_NULL;
            }
            zv_obj_list_t *b = as_list(rhs);
            if (op == ZV_BINARY_OP_INPLACE_ADD) {
                size_t n = b->len;
                for (size_t i = 0; i < n; ++i) {
                    zv_obj_list_append(lhs, b->items[i]);
                }
                return lhs;
            }
            zv_obj_t r = zv_obj_new_list(a->len + b->len, nullptr);
            for (size_t i = 0; i < a->len; ++i) {
                as_list(r)->items[i] = a->items[i];
            }
            for (size_t i = 0; i < b->len; ++i) {
                as_list(r)->items[a->len + i] = b->items[i];
            }
            return r;
        }
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            zv_int_t n;
            if (!zv_obj_get_int_maybe(rhs, &n) || zv_obj_is_bool(rhs) || zv_obj_is_float(rhs)) {
                return ZV_OBJ_NULL;
            }
            if (n < 0) {
                n = 0;
            }
            if (a->len != 0 && size_t(n) > (size_t(1) << 28) / a->len) {
                m_malloc_fail(size_t(-1));
            }
            zv_obj_t r = zv_obj_new_list(a->len * size_t(n), nullptr);
            for (size_t k = 0; k < size_t(n); ++k) {
                for (size_t i = 0; i < a->len; ++i) {
                    as_list(r)->items[k * a->len + i] = a->items[i];
                }
            }
            return r;
        }
        case ZV_BINARY_OP_EQUAL: {
            if (!zv_obj_is_type(rhs, &zv_type_list)) {
                return zv_const_false;
            }
            zv_obj_list_t *b = as_list(rhs);
            if (a->len != b->len) {
                return zv_const_false;
            }
            for (size_t i = 0; i < a->len && i < b->len; ++i) {
                if (!zv_obj_equal(a->items[i], b->items[i])) {
                    return zv_const_false;
                }
            }
            return zv_const_true;
        }
        case ZV_BINARY_OP_CONTAINS:
            for (size_t i = 0; i < a->len; ++i) {
                if (zv_obj_equal(a->items[i], rhs)) {
                    return zv_const_true;
                }
            }
            return zv_const_false;
        default: return ZV_OBJ_NULL;
    }
}

zv_obj_t list_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    zv_obj_list_t *l = as_list(self);
    size_t i = zv_get_index(&zv_type_list, l->len, index, false);
    if (value == ZV_OBJ_SENTINEL) {
        return l->items[i];
    }
    if (value == ZV_OBJ_NULL) {
        for (size_t k = i + 1; k < l->len; ++k) {
            l->items[k - 1] = l->items[k];
        }
        l->len -= 1;
        l->items[l->len] = ZV_OBJ_NULL;
        return zv_const_none;
    }
    l->items[i] = value;
    return zv_const_none;
}

struct list_it_t {
    zv_obj_base_t base;
    zv_obj_t list;
    size_t cur;
};

zv_obj_t list_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<list_it_t>(self);
    zv_obj_list_t *l = as_list(it->list);
    if (it->cur < l->len) {
        return l->items[it->cur++];
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_list_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, list_it_iternext);

namespace {
zv_obj_t list_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    static_assert(sizeof(list_it_t) <= sizeof(zv_obj_iter_buf_t));
    list_it_t *it = iter_buf != nullptr ? reinterpret_cast<list_it_t *>(iter_buf)
                                        : zv_obj_malloc<list_it_t>(&zv_type_list_it);
    it->base.type = &zv_type_list_it;
    it->list = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_t list_append_fun(zv_obj_t self, zv_obj_t item) { return zv_obj_list_append(self, item); }
ZV_DEFINE_CONST_FUN_OBJ_2(list_append_obj, list_append_fun);

zv_obj_t list_pop_fun(size_t n_args, const zv_obj_t *args) {
    zv_obj_list_t *l = as_list(args[0]);
    if (l->len == 0) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop from empty list"));
    }
    size_t i = n_args > 1 ? zv_get_index(&zv_type_list, l->len, args[1], false) : l->len - 1;
    zv_obj_t r = l->items[i];
    for (size_t k = i + 1; k < l->len; ++k) {
        l->items[k - 1] = l->items[k];
    }
    l->len -= 1;
    l->items[l->len] = ZV_OBJ_NULL;
    return r;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(list_pop_obj, 1, 2, list_pop_fun);

const zv_rom_map_elem_t list_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&list_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&list_pop_obj)},
};
ZV_DEFINE_CONST_DICT(list_locals_dict, list_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_list, ZV_QSTR_list, ZV_TYPEFLAG_JSON_PRINTABLE, print, list_print,
    unary_op, list_unary_op, binary_op, list_binary_op, subscr, list_subscr, iter, list_getiter,
    locals_dict, &list_locals_dict);

zv_obj_t zv_obj_new_list(size_t n, const zv_obj_t *items) {
    auto *l = zv_obj_malloc<zv_obj_list_t>(&zv_type_list);
    l->alloc = n < 4 ? 4 : n;
    l->items = static_cast<zv_obj_t *>(m_malloc(l->alloc * sizeof(zv_obj_t)));
    l->len = n;
    for (size_t i = 0; i < n; ++i) {
        l->items[i] = items != nullptr ? items[i] : zv_const_none;
    }
    for (size_t i = n; i < l->alloc; ++i) {
        l->items[i] = ZV_OBJ_NULL;
    }
    return zv_obj_from_ptr(l);
}

zv_obj_t zv_obj_list_append(zv_obj_t self, zv_obj_t item) {
    zv_obj_list_t *l = as_list(self);
    if (l->len >= l->alloc) {
        size_t alloc = l->alloc * 2;
        auto *items = static_cast<zv_obj_t *>(m_realloc(l->items, alloc * sizeof(zv_obj_t)));
        for (size_t i = l->alloc; i < alloc; ++i) {
            items[i] = ZV_OBJ_NULL;
        }
        l->items = items;
        l->alloc = alloc;
    }
    l->items[l->len++] = item;
    return zv_const_none;
}
