// The zorvin module: const() for code that calls it at run time (the parser folds the
// declarations itself).
#include "py/objfun.h"
#include "py/runtime.h"

namespace {

zv_obj_t zorvin_const(zv_obj_t value) { return value; }
ZV_DEFINE_CONST_FUN_OBJ_1(zorvin_const_obj, zorvin_const);

const zv_rom_map_elem_t zorvin_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_zorvin)},
    {ZV_ROM_QSTR(ZV_QSTR_const), ZV_ROM_PTR(&zorvin_const_obj)},
};
ZV_DEFINE_CONST_DICT(zorvin_module_dict, zorvin_module_table);

}  // namespace

extern const zv_obj_module_t zv_module_zorvin;
const zv_obj_module_t zv_module_zorvin = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&zorvin_module_dict)};
