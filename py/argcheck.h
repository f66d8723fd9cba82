// Argument checks for built-in functions: signature counts, descriptor-driven parsing
// and the value validators every built-in module uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/map.h"
#include "py/obj.h"

// Describes a parameter of a built-in as a small record: a kind in the low byte of the flags,
// options in the bits above it, and a default. Both parse functions take an array of these
// records, and their output array has the same union type as the defaults. The validators work on
// one value at a time and have a value as their result, so a call can stand inside an expression.
enum : uint16_t {
    ZV_ARG_BOOL = 0x001,
    ZV_ARG_INT = 0x002,
    ZV_ARG_OBJ = 0x003,
    // Kinds are numbers, not bits: BOOL | INT gives 0x003, which is OBJ, so mask first and then
    // compare for equality.
    ZV_ARG_KIND_MASK = 0x0ff,
    ZV_ARG_REQUIRED = 0x100,
    ZV_ARG_KW_ONLY = 0x200,
};

union zv_arg_val_t {
    bool u_bool;
    zv_int_t u_int;
    zv_obj_t u_obj;
    const void *u_rom_obj;
};
// Stops the build if a member is wider than a pointer, such as a 64-bit zv_int_t on a 32-bit
// target.
static_assert(sizeof(zv_arg_val_t) == sizeof(void *));

struct zv_arg_t {
    uint16_t qst;
    uint16_t flags;
    zv_arg_val_t defval;
};

// sig as in zv_obj_fun_builtin_var_t.
void zv_arg_check_num_sig(size_t n_args, size_t n_kw, uint32_t sig);
void zv_arg_check_num(size_t n_args, size_t n_kw, size_t n_args_min, size_t n_args_max, bool takes_kw);
void zv_arg_parse_all(size_t n_pos, const zv_obj_t *pos, zv_map_t *kw_args, size_t n_allowed,
    const zv_arg_t *allowed, zv_arg_val_t *out_vals);
// args: n_pos positionals, then n_kw key/value pairs.
void zv_arg_parse_all_kw_array(size_t n_pos, size_t n_kw, const zv_obj_t *args, size_t n_allowed,
    const zv_arg_t *allowed, zv_arg_val_t *out_vals);

zv_int_t zv_arg_validate_int_min(zv_int_t i, zv_int_t min, qstr arg_name);
zv_int_t zv_arg_validate_int_range(zv_int_t i, zv_int_t min, zv_int_t max, qstr arg_name);
zv_int_t zv_arg_validate_index_range(zv_int_t index, zv_int_t min, zv_int_t max, qstr arg_name);
size_t zv_arg_validate_length(size_t length, size_t required, qstr arg_name);
size_t zv_arg_validate_length_min(size_t length, size_t min, qstr arg_name);
size_t zv_arg_validate_length_max(size_t length, size_t max, qstr arg_name);
size_t zv_arg_validate_length_range(size_t length, size_t min, size_t max, qstr arg_name);
zv_obj_t zv_arg_validate_type(zv_obj_t obj, const zv_obj_type_t *type, qstr arg_name);
zv_obj_t zv_arg_validate_type_or_none(zv_obj_t obj, const zv_obj_type_t *type, qstr arg_name);
zv_int_t zv_arg_validate_type_int(zv_obj_t obj, qstr arg_name);
zv_float_t zv_arg_validate_type_float(zv_obj_t obj, qstr arg_name);
// The limits are integers, so a fractional bound such as 0.5 would arrive as 0.
zv_float_t zv_arg_validate_float_range(zv_float_t f, zv_int_t min, zv_int_t max, qstr arg_name);
zv_float_t zv_arg_validate_obj_float_range(zv_obj_t obj, zv_int_t min, zv_int_t max, qstr arg_name);
zv_float_t zv_arg_validate_obj_float_non_negative(zv_obj_t obj, zv_float_t default_for_null, qstr arg_name);
[[noreturn]] void zv_arg_error_invalid(qstr arg_name);
[[noreturn]] void zv_arg_error_unimpl_kw();
