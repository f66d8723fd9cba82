// collections.namedtuple: types made at run time whose instances are plain tuple records
// with the fields also readable by name.
#include <cstring>

#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/objtuple.h"
#include "py/runtime.h"

// A type object made on the heap with its slot array and field names in the same block. The common
// header comes first, so a pointer to it also serves as a plain type pointer. The order of fields
// is the order of items in each instance.
struct zv_obj_namedtuple_type_t {
    ZV_OBJ_TYPE_HEADER_FIELDS_
    zv_type_slot_t slots[8];
    size_t n_fields;
    qstr fields[];
};
// 14 words less the 8 slots and the count leaves 5 for the header. A layout change that adds
// padding or resizes the header stops the build here.
static_assert(sizeof(zv_obj_namedtuple_type_t) == 14 * sizeof(void *), "header, 8 slots and the count");

// An instance is a tuple record whose type is the named-tuple type.
typedef zv_obj_tuple_t zv_obj_namedtuple_t;

zv_obj_namedtuple_type_t *zv_obj_new_namedtuple_base(size_t n_fields, const zv_obj_t *fields);
zv_obj_t zv_obj_new_namedtuple_type(qstr name, size_t n_fields, const zv_obj_t *fields);
int zv_obj_namedtuple_find_field(const zv_obj_namedtuple_type_t *type, qstr name);

namespace {

// zv_obj_str_get_qstr takes any object for a str: check first
qstr checked_qstr(zv_obj_t o) { return zv_obj_qstr_value(zv_obj_str_intern_checked(o)); }

// The cast is unchecked, so self's own type must be one built by zv_obj_new_namedtuple_type; for
// another type, n_fields and fields would be read from unrelated memory.
const zv_obj_namedtuple_type_t *nt_type(zv_obj_t self) {
    return reinterpret_cast<const zv_obj_namedtuple_type_t *>(zv_obj_get_type(self));
}

void namedtuple_print(const zv_print_t *print, zv_obj_t self, zv_print_kind_t kind) {
    (void)kind;
    const zv_obj_namedtuple_type_t *t = nt_type(self);
    zv_printf(print, "%q", qstr(t->name));
    zv_obj_attrtuple_print_helper(print, t->fields, zv_obj_to_ptr<zv_obj_namedtuple_t>(self));
}

void namedtuple_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // Non-null dest[0] means a store or delete. Both are refused for every name, field or not,
    // which keeps instances as immutable as tuples.
    if (dest[0] != ZV_OBJ_NULL) {
        zv_raise_AttributeError(ZV_ERROR_TEXT("can't set attribute"));
    }
    int i = zv_obj_namedtuple_find_field(nt_type(self), attr);
    if (i >= 0) {
        dest[0] = zv_obj_to_ptr<zv_obj_namedtuple_t>(self)->items[i];
    }
    // anything else goes on to the parent tuple (count, index)
}

// Positional arguments fill the first items and keywords fill the rest by name. args holds n_args
// values followed by n_kw key and value pairs, so pair k starts at n_args + 2 * k.
zv_obj_t namedtuple_make_new(const zv_obj_type_t *type_in, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *type = reinterpret_cast<const zv_obj_namedtuple_type_t *>(type_in);
    size_t n = type->n_fields;
    // Checking the total first makes a later search for gaps needless. With exactly n arguments,
    // each going to a different item, all n items end up filled. For fields x and y, (1, y=2)
    // passes, while (1, x=2) has the right count but finds x already taken.
    if (n_args + n_kw != n) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("function takes %d positional arguments but %d were given"), int(n),
                                int(n_args + n_kw));
    }
    // not zv_obj_new_tuple: with no fields that is the shared read-only empty tuple
    auto *nt = zv_obj_malloc_var<zv_obj_namedtuple_t>(n * sizeof(zv_obj_t), type_in);
    nt->len = n;
    zv_obj_t t = zv_obj_from_ptr(nt);
    for (size_t i = 0; i < n; ++i) {
        // Null marks an item still waiting for its keyword. No null remains when the object is
        // returned.
        nt->items[i] = i < n_args ? args[i] : ZV_OBJ_NULL;
    }
    for (size_t k = 0; k < n_kw; ++k) {
        zv_obj_t key = args[n_args + 2 * k];
        qstr kq = zv_obj_str_get_qstr(key);
        int i = zv_obj_namedtuple_find_field(type, kq);
        if (i < 0) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("unexpected keyword argument '%q'"), kq);
        }
        if (nt->items[i] != ZV_OBJ_NULL) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("function got multiple values for argument '%q'"), kq);
        }
        nt->items[i] = args[n_args + 2 * k + 1];
    }
    return t;
}

// Accepts the field names as one string or as a sequence. A string is split by its own split
// method without arguments, so "x y" gives the two fields x and y.
zv_obj_t namedtuple_fun(zv_obj_t name_in, zv_obj_t fields_in) {
    qstr name = checked_qstr(name_in);
    if (zv_obj_is_str(fields_in)) {
        fields_in = zv_call_function_0(zv_load_attr(fields_in, ZV_QSTR_split));
    }
    size_t n;
    zv_obj_t *items;
    if (zv_obj_is_type(fields_in, &zv_type_list)) {
        zv_obj_list_get(fields_in, &n, &items);
    } else {
        zv_obj_get_array(fields_in, &n, &items);
    }
    return zv_obj_new_namedtuple_type(name, n, items);
}

}  // namespace

extern const zv_obj_fun_builtin_fixed_t zv_namedtuple_obj;
ZV_DEFINE_CONST_FUN_OBJ_2(zv_namedtuple_obj, namedtuple_fun);

zv_obj_namedtuple_type_t *zv_obj_new_namedtuple_base(size_t n_fields, const zv_obj_t *fields) {
    // Guards the size sum below: a count whose byte total would wrap past SIZE_MAX would otherwise
    // get a block too small for its names.
    if (n_fields > (SIZE_MAX - sizeof(zv_obj_namedtuple_type_t)) / sizeof(qstr)) {
        m_malloc_fail(SIZE_MAX);
    }
    size_t bytes = sizeof(zv_obj_namedtuple_type_t) + n_fields * sizeof(qstr);
    auto *t = static_cast<zv_obj_namedtuple_type_t *>(m_malloc0(bytes));
    memset(t, 0, bytes);
    t->n_fields = n_fields;
    for (size_t i = 0; i < n_fields; ++i) {
        // Names are interned, so later lookups compare plain integers and never characters.
        t->fields[i] = checked_qstr(fields[i]);
    }
    return t;
}

// Fills in the type by hand. Each slot_index is one more than the position in slots, so the slot
// at position 0 has index 1; keep each pair in step when adding or moving one.
zv_obj_t zv_obj_new_namedtuple_type(qstr name, size_t n_fields, const zv_obj_t *fields) {
    zv_obj_namedtuple_type_t *t = zv_obj_new_namedtuple_base(n_fields, fields);
    const zv_obj_type_t *tuple = &zv_type_tuple;
    t->base.type = &zv_type_type;
    t->flags = ZV_TYPEFLAG_EQ_ANY_TYPE;
    t->name = uint16_t(name);
    t->slot_index_make_new = 1;
    t->slots[0].make_new = namedtuple_make_new;
    t->slot_index_print = 2;
    t->slots[1].print = namedtuple_print;
    t->slot_index_unary_op = 3;
    // The tuple's own operations can be borrowed for unary, binary, subscript and iteration
    // because an instance has exactly the tuple layout: a length and then the items.
    t->slots[2].unary_op = ZV_OBJ_TYPE_GET_SLOT(tuple, unary_op);
    t->slot_index_binary_op = 4;
    t->slots[3].binary_op = ZV_OBJ_TYPE_GET_SLOT(tuple, binary_op);
    t->slot_index_attr = 5;
    t->slots[4].attr = namedtuple_attr;
    t->slot_index_subscr = 6;
    t->slots[5].subscr = ZV_OBJ_TYPE_GET_SLOT(tuple, subscr);
    t->slot_index_iter = 7;
    t->slots[6].iter = ZV_OBJ_TYPE_GET_SLOT(tuple, iter);
    t->slot_index_parent = 8;
    t->slots[7].parent = tuple;
    return zv_obj_from_ptr(t);
}

// Gives the item position of a field, or -1. The search is linear and the first match wins.
// Callers use the result directly as an index into items, so the sign must be tested first.
int zv_obj_namedtuple_find_field(const zv_obj_namedtuple_type_t *type, qstr name) {
    for (size_t i = 0; i < type->n_fields; ++i) {
        if (type->fields[i] == name) {
            return int(i);
        }
    }
    return -1;
}
