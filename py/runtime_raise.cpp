// The raising helpers: build the exception, then nlr_jump with it.
#include "py/runtime_raise.h"

#include <cstring>

#include "py/nlr.h"

// Builds an exception object from a type plus an argument, message or format, then jumps with it
// to the active handler. Every helper ends up in zv_raise_o, so control leaves through nlr_jump
// and never comes back to the caller. The fixed-type helpers only choose the type, while the
// variadic ones format their text first, because nothing placed after the jump would run.
void zv_raise_o(zv_obj_t exc) { nlr_jump(exc); }

void zv_raise_type(const zv_obj_type_t *type) { zv_raise_o(zv_obj_new_exception(type)); }

void zv_raise_type_arg(const zv_obj_type_t *type, zv_obj_t arg) {
    zv_raise_o(zv_obj_new_exception_arg1(type, arg));
}

void zv_raise_msg(const zv_obj_type_t *type, zv_rom_error_text_t msg) {
    zv_raise_o(zv_obj_new_exception_msg(type, msg));
}

void zv_raise_msg_varg(const zv_obj_type_t *type, zv_rom_error_text_t fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zv_obj_t e = zv_obj_new_exception_msg_vlist(type, fmt, ap);
    // va_end has to come before the raise: zv_raise_o does not return, so the list could not be
    // closed afterwards.
    va_end(ap);
    zv_raise_o(e);
}

// The text must be non-null and zero-terminated, since strlen measures it. It is not used as a
// format, so a % in it stays as it is.
void zv_raise_msg_str(const zv_obj_type_t *type, const char *text) {
    // Plain text is not a message-table entry: copy it into a str.
    zv_raise_type_arg(type, zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte *>(text), std::strlen(text)));
}

void zv_raise_ValueError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_ValueError, msg); }
void zv_raise_TypeError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_TypeError, msg); }
void zv_raise_AttributeError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_AttributeError, msg); }
void zv_raise_RuntimeError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_RuntimeError, msg); }
void zv_raise_IndexError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_IndexError, msg); }
void zv_raise_NotImplementedError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_NotImplementedError, msg); }
void zv_raise_ZeroDivisionError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_ZeroDivisionError, msg); }

// A variadic function cannot pass its "..." on to another one, so the steps of zv_raise_msg_varg
// are expanded in each body. The macro needs the last named parameter to be called fmt.
#define RAISE_VARG(type)                                                   \
    va_list ap;                                                            \
    va_start(ap, fmt);                                                     \
    zv_obj_t e = zv_obj_new_exception_msg_vlist(&zv_type_##type, fmt, ap); \
    va_end(ap);                                                            \
    zv_raise_o(e)

void zv_raise_OverflowError_varg(zv_rom_error_text_t fmt, ...) { RAISE_VARG(OverflowError); }
void zv_raise_ValueError_varg(zv_rom_error_text_t fmt, ...) { RAISE_VARG(ValueError); }
void zv_raise_TypeError_varg(zv_rom_error_text_t fmt, ...) { RAISE_VARG(TypeError); }

void zv_raise_StopIteration(zv_obj_t value) {
    // None gives an exception without arguments, any other value becomes its single argument. No
    // else is needed because zv_raise_type does not return.
    if (value == zv_const_none) {
        zv_raise_type(&zv_type_StopIteration);
    }
    zv_raise_type_arg(&zv_type_StopIteration, value);
}

void zv_raise_OSError(int errno_) { zv_raise_type_arg(&zv_type_OSError, zv_obj_new_small_int(errno_)); }

void zv_raise_OSError_msg(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_OSError, msg); }

void zv_raise_OSError_errno_str(int errno_, zv_obj_t text) {
    zv_obj_t args[2] = {zv_obj_new_small_int(errno_), text};
    zv_raise_o(zv_obj_new_exception_args(&zv_type_OSError, 2, args));
}

void zv_raise_ConnectionError(zv_rom_error_text_t msg) { zv_raise_msg(&zv_type_ConnectionError, msg); }

void zv_raise_TypeError_int_conversion(zv_obj_t arg) {
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %s to int"), zv_obj_get_type_str(arg));
}

void zv_raise_recursion_depth() {
    zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("maximum recursion depth exceeded"));
}

// Also called by scope_find_or_add_id when a name table would outgrow its 16-bit count, so no
// allocation need have been tried. The cast gives the variadic call the type that %u expects.
void m_malloc_fail(size_t num_bytes) {
    zv_raise_msg_varg(&zv_type_MemoryError, ZV_ERROR_TEXT("memory allocation failed, allocating %u bytes"),
                      unsigned(num_bytes));
}
