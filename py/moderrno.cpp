// The errno module: the error numbers this firmware raises (the platform's values, not
// the host's) and errorcode, number to name.
#include "py/runtime.h"

namespace {

#define ERRNO_LIST(X) \
    X(EPERM, 1) X(ENOENT, 2) X(EIO, 5) X(EBADF, 9) X(EAGAIN, 11) X(ENOMEM, 12) X(EACCES, 13) X(EEXIST, 17) \
    X(ENODEV, 19) X(EISDIR, 21) X(EINVAL, 22) X(ENOSPC, 28) X(EROFS, 30) X(EOPNOTSUPP, 95) X(ECONNRESET, 104) \
    X(ENOBUFS, 105) X(ECONNREFUSED, 111) X(EADDRINUSE, 112) X(ECONNABORTED, 113) X(ETIMEDOUT, 116) \
    X(EHOSTUNREACH, 118) X(EINPROGRESS, 119) X(EALREADY, 120) X(ENOTCONN, 128)

#define ERRNO_CODE(name, num) {ZV_ROM_INT(num), ZV_ROM_QSTR(ZV_QSTR_##name)},
const zv_rom_map_elem_t errorcode_table[] = {ERRNO_LIST(ERRNO_CODE)};
// Int keys: the table must not claim that all its keys are interned strings.
constexpr size_t kErrorCodes = sizeof(errorcode_table) / sizeof(errorcode_table[0]);
const zv_obj_dict_t errorcode_dict = {
    {&zv_type_dict}, {0, 1, 1, kErrorCodes, kErrorCodes, const_cast<zv_map_elem_t *>(errorcode_table)}};

#define ERRNO_CONST(name, num) {ZV_ROM_QSTR(ZV_QSTR_##name), ZV_ROM_INT(num)},
const zv_rom_map_elem_t errno_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_errno)},
    {ZV_ROM_QSTR(ZV_QSTR_errorcode), ZV_ROM_PTR(&errorcode_dict)},
    ERRNO_LIST(ERRNO_CONST)};
ZV_DEFINE_CONST_DICT(errno_module_dict, errno_module_table);

}  // namespace

extern const zv_obj_module_t zv_module_errno;
const zv_obj_module_t zv_module_errno = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&errno_module_dict)};
