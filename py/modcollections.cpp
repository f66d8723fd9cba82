// The collections module: deque, namedtuple and OrderedDict.
#include "py/objdict.h"
#include "py/objfun.h"
#include "py/runtime.h"

// Binds the collections names to a constant module object; the extern declaration gives that const
// object external linkage, which C++ would otherwise deny it.
extern const zv_obj_module_t zv_module_collections;
extern const zv_obj_type_t zv_type_deque;
extern const zv_obj_fun_builtin_fixed_t zv_namedtuple_obj;

namespace {

// Types are entered directly, while namedtuple is a function object that creates types.
const zv_rom_map_elem_t collections_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_collections)},
    {ZV_ROM_QSTR(ZV_QSTR_OrderedDict), ZV_ROM_PTR(&zv_type_ordereddict)},
    {ZV_ROM_QSTR(ZV_QSTR_deque), ZV_ROM_PTR(&zv_type_deque)},
    {ZV_ROM_QSTR(ZV_QSTR_namedtuple), ZV_ROM_PTR(&zv_namedtuple_obj)},
};
ZV_DEFINE_CONST_DICT(collections_module_dict, collections_module_table);

}  // namespace

const zv_obj_module_t zv_module_collections = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&collections_module_dict)};
