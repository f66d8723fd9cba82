// The sys module: a read-only table of constants and functions; path, argv and modules
// live in the runtime state (rebuilt every run) and are reached through the module's
// attribute delegation.
#include "py/objint.h"
#include "py/objfun.h"
#include "py/objmodule.h"
#include "py/objtuple.h"
#include "py/runtime.h"
#include "py/state.h"
#include "py/stream.h"
#include "py/vstr.h"
#include "shared/runtime/sys_stdio.h"

namespace {

zv_obj_t sys_exit(size_t n_args, const zv_obj_t *args) {
    if (n_args == 0) {
        zv_raise_type(&zv_type_SystemExit);
    }
    zv_raise_o(zv_obj_new_exception_arg1(&zv_type_SystemExit, args[0]));
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(sys_exit_obj, 0, 1, sys_exit);

// print_exception(exc, file=sys.stdout): the traceback and the exception, as the
// runner prints an uncaught one.
zv_obj_t sys_print_exception(size_t n_args, const zv_obj_t *args) {
    zv_obj_t exc = args[0];
    if (!zv_obj_is_exception_instance(exc)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not an exception"),
            zv_obj_get_type_str(exc));
    }
    if (n_args == 1 || args[1] == zv_const_none) {
        zv_obj_print_exception(&zv_sys_stdout_print, exc);
        return zv_const_none;
    }
    zv_obj_t write[3];
    zv_load_method_maybe(args[1], ZV_QSTR_write, write);
    if (write[0] == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not a writable stream"),
            zv_obj_get_type_str(args[1]));
    }
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 64, &p);
    zv_obj_print_exception(&p, exc);
    write[2] = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte *>(v.buf), v.len);
    zv_call_method_n_kw(1, 0, write);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(sys_print_exception_obj, 1, 2, sys_print_exception);

// Constant tuples in flash: the tuple record with its items in place.
template <size_t N>
struct const_tuple_t {
    zv_obj_base_t base;
    size_t len;
    zv_obj_t items[N];
};

// An attribute tuple keeps its field names after the items.
template <size_t N>
struct const_attrtuple_t {
    zv_obj_base_t base;
    size_t len;
    zv_obj_t items[N];
    const qstr *fields;
};

const const_tuple_t<3> version_info_obj = {
    {&zv_type_tuple}, 3, {zv_obj_new_small_int(3), zv_obj_new_small_int(4), zv_obj_new_small_int(0)}};

const const_tuple_t<4> impl_version_obj = {{&zv_type_tuple}, 4,
    {zv_obj_new_small_int(10), zv_obj_new_small_int(3), zv_obj_new_small_int(0), zv_obj_new_qstr(ZV_QSTR_)}};

// Compiled-module files accepted: format 6, sub-version 3, no native architecture.
constexpr zv_int_t kZvbVersion = 6 | (3 << 8) | (0 << 10);

const qstr impl_fields[] = {ZV_QSTR_name, ZV_QSTR_version, ZV_QSTR__machine, ZV_QSTR__zvb};

const const_attrtuple_t<4> implementation_obj = {{&zv_type_attrtuple}, 4,
    {zv_obj_new_qstr(ZV_QSTR_emberlyn), zv_obj_from_ptr(&impl_version_obj),
        zv_obj_new_qstr(ZV_QSTR_nRF5340_space_DK_space_with_space_nrf5340), zv_obj_new_small_int(kZvbVersion)},
    impl_fields};

// 2**31 - 1 does not fit a small int: a big int with fixed digits.
const mpz_dig_t maxsize_digits[] = {0xffff, 0x7fff};
const zv_obj_int_t maxsize_obj = {{&zv_type_int}, {0, 1, 2, 2, const_cast<mpz_dig_t *>(maxsize_digits)}};

const zv_rom_map_elem_t sys_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_sys)},
    {ZV_ROM_QSTR(ZV_QSTR_version),
        ZV_ROM_QSTR(ZV_QSTR_3_dot_4_dot_0_semicolon__space_Emberlyn_space_10_dot_3_dot_0_hyphen_alpha_dot_2_space_on_space_2026_hyphen_05_hyphen_15)},
    {ZV_ROM_QSTR(ZV_QSTR_version_info), ZV_ROM_PTR(&version_info_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_implementation), ZV_ROM_PTR(&implementation_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_platform), ZV_ROM_QSTR(ZV_QSTR_Zephyr)},
    {ZV_ROM_QSTR(ZV_QSTR_byteorder), ZV_ROM_QSTR(ZV_QSTR_little)},
    {ZV_ROM_QSTR(ZV_QSTR_maxsize), ZV_ROM_PTR(&maxsize_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_exit), ZV_ROM_PTR(&sys_exit_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_print_exception), ZV_ROM_PTR(&sys_print_exception_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stdin), ZV_ROM_PTR(&zv_sys_stdin_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stdout), ZV_ROM_PTR(&zv_sys_stdout_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stderr), ZV_ROM_PTR(&zv_sys_stderr_obj)},
};
ZV_DEFINE_CONST_DICT(sys_module_dict, sys_module_table);

const qstr sys_mutable_keys[] = {ZV_QSTR_path, 0};

}  // namespace

const zv_obj_module_t zv_module_sys = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&sys_module_dict)};

void zv_module_sys_attr(qstr attr, zv_obj_t *dest) {
    if (dest[0] == ZV_OBJ_NULL) {
        // argv and modules are fixed objects of the run (their contents change, not they).
        if (attr == ZV_QSTR_argv) {
            dest[0] = static_cast<zv_obj_t>(ZV_STATE_ROOTS(sys_argv));
            return;
        }
        if (attr == ZV_QSTR_modules) {
            dest[0] = zv_obj_from_ptr(zv_sys_modules());
            return;
        }
    }
    zv_module_generic_attr(attr, dest, sys_mutable_keys, reinterpret_cast<zv_obj_t *>(ZV_STATE_ROOTS(sys_mutable)));
}
