// The dict type as far as read-only tables need it (module globals, type locals).
#include "py/map.h"
#include "py/runtime_raise.h"

static void dict_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);
static void dict_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_print_guarded(print, o, kind, "{...}", dict_print_items);
}

static void dict_print_items(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    auto *d = zv_obj_to_ptr<zv_obj_dict_t>(o);
    bool json = (kind & 0x7f) == PRINT_JSON;
    zv_print_kind_t item_kind = json ? kind : PRINT_REPR;
    zv_print_str(print, "{");
    bool first = true;
    for (size_t i = 0; i < d->map.alloc; ++i) {
        if (!zv_map_slot_is_filled(&d->map, i)) {
            continue;
        }
        if (!first) {
            zv_print_str(print, ", ");
        }
        first = false;
        zv_obj_print_helper(print, d->map.table[i].key, item_kind);
        zv_print_str(print, ": ");
        zv_obj_print_helper(print, d->map.table[i].value, item_kind);
    }
    zv_print_str(print, "}");
}

static zv_obj_t dict_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *d = zv_obj_to_ptr<zv_obj_dict_t>(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(d->map.used != 0);
        case ZV_UNARY_OP_LEN:
            return zv_obj_new_small_int(zv_int_t(d->map.used));
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t dict_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    auto *d = zv_obj_to_ptr<zv_obj_dict_t>(self);
    if (value != ZV_OBJ_SENTINEL) {
        if (d->map.is_fixed) {
            zv_raise_TypeError(ZV_ERROR_TEXT("'dict' object doesn't support item assignment"));
        }
        if (value == ZV_OBJ_NULL) {
            zv_map_elem_t *e = zv_map_lookup(&d->map, index, ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
            if (e == nullptr) {
                zv_raise_type_arg(&zv_type_KeyError, index);
            }
        } else {
            zv_map_lookup(&d->map, index, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = value;
        }
        return zv_const_none;
    }
    zv_map_elem_t *e = zv_map_lookup(&d->map, index, ZV_MAP_LOOKUP);
    if (e == nullptr) {
        zv_raise_type_arg(&zv_type_KeyError, index);
    }
    return e->value;
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_dict, ZV_QSTR_dict, ZV_TYPEFLAG_JSON_PRINTABLE,
    print, dict_print, unary_op, dict_unary_op, subscr, dict_subscr);
