// Raising Python exceptions from native code. Every helper ends in nlr_jump with the
// exception object; none returns.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "py/messages.h"
#include "py/obj.h"

// Exception types (hierarchy in objexcept.cpp).
extern const zv_obj_type_t zv_type_BaseException;
extern const zv_obj_type_t zv_type_Exception;
extern const zv_obj_type_t zv_type_GeneratorExit;
extern const zv_obj_type_t zv_type_KeyboardInterrupt;
extern const zv_obj_type_t zv_type_ReloadException;
extern const zv_obj_type_t zv_type_SystemExit;
extern const zv_obj_type_t zv_type_ArithmeticError;
extern const zv_obj_type_t zv_type_AssertionError;
extern const zv_obj_type_t zv_type_AttributeError;
extern const zv_obj_type_t zv_type_EOFError;
extern const zv_obj_type_t zv_type_ImportError;
extern const zv_obj_type_t zv_type_LookupError;
extern const zv_obj_type_t zv_type_MemoryError;
extern const zv_obj_type_t zv_type_NameError;
extern const zv_obj_type_t zv_type_UnboundLocalError;
extern const zv_obj_type_t zv_type_OSError;
extern const zv_obj_type_t zv_type_RuntimeError;
extern const zv_obj_type_t zv_type_StopAsyncIteration;
extern const zv_obj_type_t zv_type_StopIteration;
extern const zv_obj_type_t zv_type_SyntaxError;
extern const zv_obj_type_t zv_type_TypeError;
extern const zv_obj_type_t zv_type_ValueError;
extern const zv_obj_type_t zv_type_Warning;
extern const zv_obj_type_t zv_type_OverflowError;
extern const zv_obj_type_t zv_type_ZeroDivisionError;
extern const zv_obj_type_t zv_type_IndexError;
extern const zv_obj_type_t zv_type_KeyError;
extern const zv_obj_type_t zv_type_ConnectionError;
extern const zv_obj_type_t zv_type_TimeoutError;
extern const zv_obj_type_t zv_type_BrokenPipeError;
extern const zv_obj_type_t zv_type_NotImplementedError;
extern const zv_obj_type_t zv_type_IndentationError;
extern const zv_obj_type_t zv_type_UnicodeError;
extern const zv_obj_type_t zv_type_FutureWarning;
extern const zv_obj_type_t zv_type_BluetoothError;
extern const zv_obj_type_t zv_type_RoleError;
extern const zv_obj_type_t zv_type_SecurityError;
extern const zv_obj_type_t zv_type_traceback;

// Where an exception passed: three words per frame (source file qstr, line, block qstr),
// innermost frame first. alloc and len count words.
struct zv_obj_traceback_t {
    zv_obj_base_t base;
    uint16_t alloc;
    uint16_t len;
    size_t *data;
};
// Shared, read-only, no entries: what a fresh exception starts with.
extern const zv_obj_traceback_t zv_const_empty_traceback_obj;

// The native part of every exception.
struct zv_obj_exception_t {
    zv_obj_base_t base;
    zv_obj_tuple_t *args;
    zv_obj_traceback_t *traceback;  // or the shared empty one, or null
    zv_obj_t cause;
    zv_obj_t context;
    bool suppress_context;
    bool marked;
};

bool zv_obj_is_exception_type(zv_obj_t o);
bool zv_obj_is_exception_instance(zv_obj_t o);
bool zv_obj_is_subclass_fast(const zv_obj_type_t *object, const zv_obj_type_t *classinfo);
bool zv_obj_exception_match(zv_obj_t exc, const zv_obj_type_t *type);
zv_obj_t zv_obj_exception_get_value(zv_obj_t exc);
// The traceback listing (outermost call first) with the chained exceptions before it,
// then "Type: message". limit > 0: the limit outermost entries; < 0: the |limit|
// innermost ones (still outermost first); 0: all.
void zv_obj_print_exception(const zv_print_t *print, zv_obj_t exc);
void zv_obj_print_exception_with_limit(const zv_print_t *print, zv_obj_t exc, zv_int_t limit);
// Tracebacks. Recording never raises: without memory entries are dropped.
void zv_obj_exception_add_traceback(zv_obj_t exc, qstr file, size_t line, qstr block);
void zv_obj_exception_get_traceback(zv_obj_t exc, size_t *n, size_t **words);
// Empty traceback, no cause or context, both flags clear.
void zv_obj_exception_clear_traceback(zv_obj_t exc);
// A pre-allocated instance with no arguments (the KeyboardInterrupt and reload objects).
void zv_obj_exception_initialize0(zv_obj_exception_t *exc, const zv_obj_type_t *type);
// The implicit context of exc raised while `handled` was being handled (no-op if exc
// already has one, is `handled` itself, or is the emergency exception). A chain that
// leads back to exc is cut, so contexts never form a cycle this way.
void zv_obj_exception_set_context(zv_obj_t exc, zv_obj_t handled);
// raise exc from cause (None clears it); both forms suppress the context.
void zv_obj_exception_set_cause(zv_obj_t exc, zv_obj_t cause);
// Stores __cause__, __context__, __suppress_context__ or __traceback__ into the native
// part of a user-class exception instance; false if attr is none of them or self has no
// exception part.
bool zv_obj_exception_store_native_attr(zv_obj_t self, qstr attr, zv_obj_t value);
// The names that store_native_attr claims.
inline bool zv_obj_exception_native_attr(qstr attr) {
    return attr == ZV_QSTR___cause__ || attr == ZV_QSTR___context__ || attr == ZV_QSTR___suppress_context__ ||
           attr == ZV_QSTR___traceback__;
}
// Description of an errno value: a text for the common ones, the symbolic name for the
// others the errno module names, else null.
zv_rom_error_text_t zv_common_errno_to_str(zv_int_t errno_);
zv_obj_exception_t *zv_obj_exception_get_native(zv_obj_t exc);
void zv_obj_exception_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);

// Construction never fails for lack of memory: the emergency exception is used then.
zv_obj_t zv_obj_new_exception(const zv_obj_type_t *type);
zv_obj_t zv_obj_new_exception_args(const zv_obj_type_t *type, size_t n_args, const zv_obj_t *args);
zv_obj_t zv_obj_new_exception_arg1(const zv_obj_type_t *type, zv_obj_t arg);
zv_obj_t zv_obj_new_exception_msg(const zv_obj_type_t *type, zv_rom_error_text_t msg);
zv_obj_t zv_obj_new_exception_msg_varg(const zv_obj_type_t *type, zv_rom_error_text_t fmt, ...);
zv_obj_t zv_obj_new_exception_msg_vlist(const zv_obj_type_t *type, zv_rom_error_text_t fmt, va_list args);

[[noreturn]] void zv_raise_o(zv_obj_t exc);
[[noreturn]] void zv_raise_type(const zv_obj_type_t *type);
[[noreturn]] void zv_raise_type_arg(const zv_obj_type_t *type, zv_obj_t arg);
[[noreturn]] void zv_raise_msg(const zv_obj_type_t *type, zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_msg_varg(const zv_obj_type_t *type, zv_rom_error_text_t fmt, ...);
[[noreturn]] void zv_raise_msg_str(const zv_obj_type_t *type, const char *text);  // plain text
[[noreturn]] void zv_raise_ValueError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_TypeError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_AttributeError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_RuntimeError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_IndexError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_NotImplementedError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_ZeroDivisionError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_OverflowError_varg(zv_rom_error_text_t fmt, ...);
[[noreturn]] void zv_raise_ValueError_varg(zv_rom_error_text_t fmt, ...);
[[noreturn]] void zv_raise_TypeError_varg(zv_rom_error_text_t fmt, ...);
[[noreturn]] void zv_raise_StopIteration(zv_obj_t value);
[[noreturn]] void zv_raise_OSError(int errno_);
[[noreturn]] void zv_raise_OSError_msg(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_OSError_errno_str(int errno_, zv_obj_t text);  // OSError(errno, text)
[[noreturn]] void zv_raise_ConnectionError(zv_rom_error_text_t msg);
[[noreturn]] void zv_raise_TypeError_int_conversion(zv_obj_t arg);
[[noreturn]] void zv_raise_recursion_depth();
// The memory error of the heap: MemoryError (allocation of num_bytes failed).
[[noreturn]] void m_malloc_fail(size_t num_bytes);
