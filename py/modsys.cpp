// A first sys module: the standard streams and exit. The rest comes with the full module.
#include "py/objfun.h"
#include "py/runtime.h"
#include "shared/runtime/sys_stdio.h"

namespace {

zv_obj_t sys_exit(size_t n_args, const zv_obj_t *args) {
    if (n_args == 0) {
        zv_raise_type(&zv_type_SystemExit);
    }
    zv_raise_o(zv_obj_new_exception_arg1(&zv_type_SystemExit, args[0]));
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(sys_exit_obj, 0, 1, sys_exit);

const zv_rom_map_elem_t sys_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_sys)},
    {ZV_ROM_QSTR(ZV_QSTR_stdin), ZV_ROM_PTR(&zv_sys_stdin_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stdout), ZV_ROM_PTR(&zv_sys_stdout_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stderr), ZV_ROM_PTR(&zv_sys_stderr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_exit), ZV_ROM_PTR(&sys_exit_obj)},
};
ZV_DEFINE_CONST_DICT(sys_module_dict, sys_module_table);

}  // namespace

const zv_obj_module_t zv_module_sys = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&sys_module_dict)};
