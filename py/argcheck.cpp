// Argument checks and validators for built-in functions.
#include "py/argcheck.h"

#include "py/runtime_raise.h"

// Checks the arguments of built-in functions and turns a mismatch into a Python exception. A
// function with plain arguments has its counts checked against a packed signature; one with named
// arguments has them spread by zv_arg_parse_all over an output array that follows its table of
// allowed arguments. The validators then test single values and hand them back, so a call can
// stand inside an expression. All of this relies on the raise functions not returning: after a
// raise, no code here stops a bad value from being used.
void zv_arg_check_num_sig(size_t n_args, size_t n_kw, uint32_t sig) {
    // The minimum sits from bit 17 up, the maximum in bits 1 to 16 and the keyword flag in bit 0.
    // One to three arguments with keywords allowed is 0x20007.
    size_t n_min = sig >> 17;
    size_t n_max = (sig >> 1) & 0xffff;
    if (n_kw != 0 && (sig & 1) == 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function doesn't take keyword arguments"));
    }
    // A fixed count gets one message for both too few and too many; a range tells the two apart.
    // With 1 to 3 allowed, 0 arguments report 1 missing and 4 report at most 3.
    if (n_min == n_max) {
        if (n_args != n_min) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("function takes %d positional arguments but %d were given"),
                int(n_min), int(n_args));
        }
    } else if (n_args < n_min) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("function missing %d required positional arguments"),
            int(n_min - n_args));
    } else if (n_args > n_max) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("function expected at most %d arguments, got %d"), int(n_max),
            int(n_args));
    }
}

// The maximum is cut to 16 bits, so SIZE_MAX for "no limit" becomes 65535. The minimum isn't cut
// and must stay below 32768 to fit above it.
void zv_arg_check_num(size_t n_args, size_t n_kw, size_t n_args_min, size_t n_args_max, bool takes_kw) {
    zv_arg_check_num_sig(n_args, n_kw, (uint32_t(n_args_min) << 17) | (uint32_t(n_args_max & 0xffff) << 1) |
        (takes_kw ? 1u : 0u));
}

// Fills out_vals, which needs room for n_allowed entries, in table order: a positional value
// first, then a keyword of that name, then the default. For a required a and a b defaulting to 5,
// the call f(1) gives 1 and 5. An exception can leave the array partly filled.
void zv_arg_parse_all(size_t n_pos, const zv_obj_t *pos, zv_map_t *kw_args, size_t n_allowed,
    const zv_arg_t *allowed, zv_arg_val_t *out_vals) {
    // Both counts are compared with what the caller passed once the table is done; a shortfall
    // means that some argument matched no entry.
    size_t pos_found = 0;
    size_t kws_found = 0;
    for (size_t i = 0; i < n_allowed; ++i) {
        zv_obj_t given;
        if (i < n_pos) {
            if ((allowed[i].flags & ZV_ARG_KW_ONLY) != 0) {
                zv_raise_TypeError(ZV_ERROR_TEXT("extra positional arguments given"));
            }
            pos_found++;
            given = pos[i];
        } else {
            zv_map_elem_t *kw = kw_args != nullptr && kw_args->used != 0
                ? zv_map_lookup(kw_args, zv_obj_new_qstr(allowed[i].qst), ZV_MAP_LOOKUP)
                : nullptr;
            if (kw == nullptr) {
                if ((allowed[i].flags & ZV_ARG_REQUIRED) != 0) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%q' argument required"), qstr(allowed[i].qst));
                }
                // The default is copied whole, without the conversion below, so the table must set
                // the member that fits the argument's kind.
                out_vals[i] = allowed[i].defval;
                continue;
            }
            kws_found++;
            given = kw->value;
        }
        // The mask drops the required and keyword-only flags, leaving the kind. Any object works
        // as a bool through its truth value, and kinds not listed pass through as objects.
        switch (allowed[i].flags & ZV_ARG_KIND_MASK) {
            case ZV_ARG_BOOL:
                out_vals[i].u_bool = zv_obj_is_true(given);
                break;
            case ZV_ARG_INT:
                out_vals[i].u_int = zv_obj_get_int(given);
                break;
            default:
                out_vals[i].u_obj = given;
                break;
        }
    }
    if (pos_found < n_pos) {
        zv_raise_TypeError(ZV_ERROR_TEXT("extra positional arguments given"));
    }
    size_t n_kw = kw_args != nullptr ? kw_args->used : 0;
    // Some keyword was not used, and this search is only for the best message. It starts at n_pos
    // because earlier entries were filled by position: f(1, a=2) with a as first entry reports a
    // as unexpected.
    if (kws_found < n_kw) {
        for (size_t k = 0; k < kw_args->alloc; ++k) {
            // The table may have more slots than entries, so empty ones are passed over.
            if (!zv_map_slot_is_filled(kw_args, k)) {
                continue;
            }
            zv_obj_t key = kw_args->table[k].key;
            bool known = false;
            for (size_t i = n_pos; i < n_allowed; ++i) {
                if (zv_obj_is_qstr(key) && zv_obj_qstr_value(key) == allowed[i].qst) {
                    known = true;
                    break;
                }
            }
            if (!known) {
                if (zv_obj_is_qstr(key)) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("unexpected keyword argument '%q'"), zv_obj_qstr_value(key));
                }
                zv_raise_TypeError(ZV_ERROR_TEXT("unexpected keyword argument"));
            }
        }
        // Reached when each key is a wanted name, yet fewer were found than given, as when a fixed
        // table holds the same keyword twice.
        zv_raise_TypeError(ZV_ERROR_TEXT("extra keyword arguments given"));
    }
}

void zv_arg_parse_all_kw_array(size_t n_pos, size_t n_kw, const zv_obj_t *args, size_t n_allowed,
    const zv_arg_t *allowed, zv_arg_val_t *out_vals) {
    zv_map_t kw_map;
    // The keywords follow the positional values as key and value pairs: with 2 positional and 1
    // keyword, args[2] is the key and args[3] its value. The cast needs a map element to be laid
    // out as just such a pair.
    zv_map_init_fixed_table(&kw_map, n_kw, reinterpret_cast<const zv_map_elem_t *>(args + n_pos));
    zv_arg_parse_all(n_pos, args, &kw_map, n_allowed, allowed, out_vals);
}

zv_int_t zv_arg_validate_int_min(zv_int_t i, zv_int_t min, qstr arg_name) {
    if (i < min) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q must be >= %d"), arg_name, int(min));
    }
    return i;
}

// Both ends are allowed: for 0 to 10, 0 and 10 pass and 11 raises.
zv_int_t zv_arg_validate_int_range(zv_int_t i, zv_int_t min, zv_int_t max, qstr arg_name) {
    if (i < min || i > max) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q must be %d-%d"), arg_name, int(min), int(max));
    }
    return i;
}

// The same inclusive test as zv_arg_validate_int_range, but raising IndexError, which Python code
// expects from a bad subscript.
zv_int_t zv_arg_validate_index_range(zv_int_t index, zv_int_t min, zv_int_t max, qstr arg_name) {
    if (index < min || index > max) {
        zv_raise_o(zv_obj_new_exception_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("%q must be %d-%d"), arg_name,
            int(min), int(max)));
    }
    return index;
}

size_t zv_arg_validate_length(size_t length, size_t required, qstr arg_name) {
    if (length != required) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q length must be %d"), arg_name, int(required));
    }
    return length;
}

size_t zv_arg_validate_length_min(size_t length, size_t min, qstr arg_name) {
    if (length < min) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q length must be >= %d"), arg_name, int(min));
    }
    return length;
}

size_t zv_arg_validate_length_max(size_t length, size_t max, qstr arg_name) {
    if (length > max) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q length must be <= %d"), arg_name, int(max));
    }
    return length;
}

// Both limits are inclusive, so equal limits demand one exact length.
size_t zv_arg_validate_length_range(size_t length, size_t min, size_t max, qstr arg_name) {
    if (length < min || length > max) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q length must be %d-%d"), arg_name, int(min), int(max));
    }
    return length;
}

// Compares the type itself, so an instance of a subclass is refused.
zv_obj_t zv_arg_validate_type(zv_obj_t obj, const zv_obj_type_t *type, qstr arg_name) {
    if (zv_obj_get_type(obj) != type) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q must be of type %q, not %s"), arg_name, qstr(type->name),
            zv_obj_get_type_str(obj));
    }
    return obj;
}

// None comes back unchanged, so the caller must test for it before using the result as the given
// type.
zv_obj_t zv_arg_validate_type_or_none(zv_obj_t obj, const zv_obj_type_t *type, qstr arg_name) {
    if (obj == zv_const_none) {
        return obj;
    }
    return zv_arg_validate_type(obj, type, arg_name);
}

zv_int_t zv_arg_validate_type_int(zv_obj_t obj, qstr arg_name) {
    zv_int_t v;
    if (!zv_obj_get_int_maybe(obj, &v)) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q must be of type %q, not %s"), arg_name, qstr(ZV_QSTR_int),
            zv_obj_get_type_str(obj));
    }
    return v;
}

// Leaves out untouched when it returns false. An integer is accepted too, though a large one may
// be rounded on conversion.
static bool obj_float_maybe(zv_obj_t obj, zv_float_t *out) {
    if (zv_obj_is_float(obj)) {
        *out = zv_obj_float_get(obj);
        return true;
    }
    zv_int_t v;
    if (zv_obj_get_int_maybe(obj, &v)) {
        *out = zv_float_t(v);
        return true;
    }
    return false;
}

zv_float_t zv_arg_validate_type_float(zv_obj_t obj, qstr arg_name) {
    zv_float_t f;
    if (!obj_float_maybe(obj, &f)) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("%q must be of type %q, not %s"), arg_name, qstr(ZV_QSTR_float),
            zv_obj_get_type_str(obj));
    }
    return f;
}

// The limits are integers so that the message can print them with %d; the value itself is compared
// as a float.
zv_float_t zv_arg_validate_float_range(zv_float_t f, zv_int_t min, zv_int_t max, qstr arg_name) {
    // A NaN fails both comparisons, so it is rejected too.
    if (!(f >= zv_float_t(min) && f <= zv_float_t(max))) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q must be %d-%d"), arg_name, int(min), int(max));
    }
    return f;
}

// The type is settled first, so a wrong type raises TypeError and only a number out of range
// raises ValueError.
zv_float_t zv_arg_validate_obj_float_range(zv_obj_t obj, zv_int_t min, zv_int_t max, qstr arg_name) {
    return zv_arg_validate_float_range(zv_arg_validate_type_float(obj, arg_name), min, max, arg_name);
}

zv_float_t zv_arg_validate_obj_float_non_negative(zv_obj_t obj, zv_float_t default_for_null, qstr arg_name) {
    // The null object means the argument was left out. None is a real object and goes to the type
    // check, which refuses it.
    zv_float_t f = obj == ZV_OBJ_NULL ? default_for_null : zv_arg_validate_type_float(obj, arg_name);
    // Written as a negated comparison so that NaN is refused as well; the default goes through the
    // same test.
    if (!(f >= 0)) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("%q must be >= %d"), arg_name, 0);
    }
    return f;
}

void zv_arg_error_invalid(qstr arg_name) { zv_raise_ValueError_varg(ZV_ERROR_TEXT("invalid %q"), arg_name); }

void zv_arg_error_unimpl_kw() { zv_raise_NotImplementedError(ZV_ERROR_TEXT("keyword argument(s) not implemented")); }
