// The builtins module: the functions and names every program sees.
#include <cmath>
#include <cstring>

#include "extmod/vfs.h"
#include "py/argcheck.h"
#include "py/builtinimport.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objcomplex.h"
#include "py/objint.h"
#include "py/objarray.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/objrange.h"
#include "py/objset.h"
#include "py/sequence.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/stream.h"
#include "py/vstr.h"
#include "supervisor/shared/serial.h"

namespace {

// Implements the functions of the builtins module and the constant table that binds them, and the
// built-in types and exceptions, to their names. A function receives object arguments, checks or
// unpacks them, and hands the real work to the runtime's operators, iterators and printers.
// Keyword-taking functions read their options through kw_get, attribute functions turn names into
// qstrs through attr_name, and text is gathered in a vstr before it becomes a string or goes out.
// Errors are raised rather than returned. The one state kept between calls here is the runtime's
// stop_iteration_arg, which next() clears before use.
void stdout_strn(void *data, const char *str, size_t len) {
    (void)data;
    zv_hal_stdout_tx_strn_cooked(str, len);
}

}  // namespace

// The print target used when print() has no file. Its context pointer is null because stdout_strn
// ignores that argument.
const zv_print_t zv_stdout_print = {nullptr, stdout_strn};

namespace {

// Looks up one keyword argument. A call without keywords (null map) and a map lacking q both give
// ZV_OBJ_NULL, so callers can tell an option left out from one passed as None; min() and max()
// need that for default=None.
zv_obj_t kw_get(zv_map_t *kw, qstr q) {
    if (kw == nullptr) {
        return ZV_OBJ_NULL;
    }
    zv_map_elem_t *e = zv_map_lookup(kw, zv_obj_new_qstr(q), ZV_MAP_LOOKUP);
    return e != nullptr ? e->value : ZV_OBJ_NULL;
}

// Works in three stages: check the keywords, build the whole text in a vstr, then send it to its
// target. A bad keyword, sep or end therefore raises before anything has been written.
zv_obj_t builtin_print(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_obj_t sep = kw_get(kw, ZV_QSTR_sep);
    zv_obj_t end = kw_get(kw, ZV_QSTR_end);
    if (kw != nullptr) {
        // The map is a table with gaps, so the loop runs over the allocated slots and not over a
        // count of entries.
        for (size_t i = 0; i < kw->alloc; ++i) {
            if (!zv_map_slot_is_filled(kw, i)) {
                continue;
            }
            zv_obj_t k = kw->table[i].key;
            // Qstr objects for the same name compare equal as plain values, so no string
            // comparison is needed. A new keyword for print() must be added to this condition or
            // it is rejected here.
            if (k != zv_obj_new_qstr(ZV_QSTR_sep) && k != zv_obj_new_qstr(ZV_QSTR_end) &&
                k != zv_obj_new_qstr(ZV_QSTR_file) && k != zv_obj_new_qstr(ZV_QSTR_flush)) {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' is an invalid keyword argument for print()"),
                    zv_obj_str_get_str(k));
            }
        }
    }
    // Defaults for sep and end, kept when the option is missing or None. Data and length are
    // replaced together, so an empty string prints nothing and a string holding a NUL byte is
    // written whole.
    size_t sep_len = 1, end_len = 1;
    const char *sep_data = " ", *end_data = "\n";
    if (sep != ZV_OBJ_NULL && sep != zv_const_none) {
        if (!zv_obj_is_str(sep)) {
            zv_raise_TypeError(ZV_ERROR_TEXT("sep must be None or a string"));
        }
        sep_data = reinterpret_cast<const char *>(zv_obj_str_get_data(sep, &sep_len));
    }
    if (end != ZV_OBJ_NULL && end != zv_const_none) {
        if (!zv_obj_is_str(end)) {
            zv_raise_TypeError(ZV_ERROR_TEXT("end must be None or a string"));
        }
        end_data = reinterpret_cast<const char *>(zv_obj_str_get_data(end, &end_len));
    }
    // One write per call, so a line is not interleaved with other output.
    vstr_t v;
    zv_print_t p;
    // Ties p to v: whatever is printed through p is appended to v. The 32 is only the starting
    // size.
    vstr_init_print(&v, 32, &p);
    for (size_t i = 0; i < n_args; ++i) {
        // The separator goes before every item but the first, so print(1, 2) gives "1 2" and then
        // end. With no arguments the loop does nothing and only end is written.
        if (i > 0) {
            zv_print_strn(&p, sep_data, sep_len, 0, ' ', 0);
        }
        // PRINT_STR selects the str() form of the item; builtin_repr uses the same helper with
        // PRINT_REPR.
        zv_obj_print_helper(&p, args[i], PRINT_STR);
    }
    zv_print_strn(&p, end_data, end_len, 0, ' ', 0);
    zv_obj_t file = kw_get(kw, ZV_QSTR_file);
    if (file == ZV_OBJ_NULL || file == zv_const_none) {
        zv_print_strn(&zv_stdout_print, v.buf, v.len, 0, ' ', 0);
    } else if (zv_get_stream(file) != nullptr && zv_get_stream(file)->write != nullptr) {
        // A native stream takes the buffer directly, with no string object built for it.
        zv_stream_write(file, v.buf, v.len, ZV_STREAM_RW_WRITE);
    } else {
        // Any object with a write method takes the text, as with CPython.
        zv_obj_t dest[3];
        // Method call layout: zv_load_method fills dest[0] with the function and dest[1] with
        // self, and the argument follows in dest[2]. The 1 in the call counts that argument alone,
        // without self.
        zv_load_method(file, ZV_QSTR_write, dest);
        dest[2] = zv_obj_new_str(v.buf, v.len);
        zv_call_method_n_kw(1, 0, dest);
    }
    // Must come after all three output branches, since each of them reads v.buf.
    vstr_clear(&v);
    zv_obj_t flush = kw_get(kw, ZV_QSTR_flush);
    // Flushing applies only to an explicit file. With the default output a true flush argument is
    // accepted and has no further effect.
    if (flush != ZV_OBJ_NULL && zv_obj_is_true(flush) && file != ZV_OBJ_NULL && file != zv_const_none) {
        zv_obj_t dest[2];
        // A file need not have a flush method: dest[0] stays ZV_OBJ_NULL when there is none, and
        // the request is dropped without an error.
        zv_load_method_maybe(file, ZV_QSTR_flush, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            zv_call_method_n_kw(0, 0, dest);
        }
    }
    return zv_const_none;
}
// The 0 is the least number of positional arguments, which lets print() run with none.
ZV_DEFINE_CONST_FUN_OBJ_KW(builtin_print_obj, 0, builtin_print);

zv_obj_t builtin_len(zv_obj_t o) { return zv_obj_len(o); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_len_obj, builtin_len);

// Prints the object's repr form into a growing buffer and makes a string from it. The string has
// to be made before vstr_clear gives the buffer up.
zv_obj_t builtin_repr(zv_obj_t o) {
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 16, &p);
    zv_obj_print_helper(&p, o, PRINT_REPR);
    zv_obj_t r = zv_obj_new_str(v.buf, v.len);
    vstr_clear(&v);
    return r;
}
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_repr_obj, builtin_repr);

zv_obj_t builtin_ascii(zv_obj_t o) { return zv_obj_ascii_repr(o); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_ascii_obj, builtin_ascii);

// format(value) and format(value, spec) share one path: without a second argument the spec keeps
// length 0. The value is formatted into a vstr, which is then turned into the result string.
zv_obj_t builtin_format(size_t n_args, const zv_obj_t *args) {
    const char *spec = "";
    size_t spec_len = 0;
    if (n_args > 1) {
        // The text is fetched first and its length separately, because the formatter takes both.
        spec = zv_obj_str_get_str(args[1]);
        zv_obj_str_get_data(args[1], &spec_len);
    }
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 16, &p);
    zv_obj_format_value(&p, args[0], spec, spec_len);
    return zv_obj_new_str_from_vstr(&v);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(builtin_format_obj, 1, 2, builtin_format);

zv_obj_t builtin_abs(zv_obj_t o) { return zv_unary_op(ZV_UNARY_OP_ABS, o); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_abs_obj, builtin_abs);

zv_obj_t builtin_hash(zv_obj_t o) { return zv_unary_op(ZV_UNARY_OP_HASH, o); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_hash_obj, builtin_hash);

zv_obj_t builtin_id(zv_obj_t o) { return zv_obj_id(o); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_id_obj, builtin_id);

zv_obj_t builtin_callable(zv_obj_t o) { return zv_obj_new_bool(zv_obj_is_callable(o)); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_callable_obj, builtin_callable);

// Passes no iterator buffer because the iterator is returned to the program and outlives this
// call. Functions that finish the loop themselves, such as sum(), lend a buffer from their own
// stack frame instead.
zv_obj_t builtin_iter(zv_obj_t o) { return zv_getiter(o, nullptr); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_iter_obj, builtin_iter);

// Advances the iterator one step. At the end it returns the default if one was given, otherwise it
// raises StopIteration, carrying the generator's return value when there is one.
zv_obj_t builtin_next(size_t n_args, const zv_obj_t *args) {
    // An exhausted generator leaves its return value in stop_iteration_arg.
    ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
    // This form may raise StopIteration itself or return the ZV_OBJ_STOP_ITERATION marker; the
    // code below turns the marker into the exception a program expects.
    zv_obj_t r = zv_iternext_allow_raise(args[0]);
    if (r == ZV_OBJ_STOP_ITERATION) {
        if (n_args > 1) {
            return args[1];
        }
        // Read and cleared before raising, so the shared slot does not keep the object alive or
        // show it to a later reader.
        zv_obj_t v = static_cast<zv_obj_t>(ZV_STATE_ROOTS(stop_iteration_arg));
        ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
        if (v != ZV_OBJ_NULL) {
            zv_raise_type_arg(&zv_type_StopIteration, v);
        }
        zv_raise_type(&zv_type_StopIteration);
    }
    return r;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(builtin_next_obj, 1, 2, builtin_next);

// Turns an attribute name object into the interned qstr that the attribute calls take. It raises
// TypeError for anything but a str, and passes the length along so that the name need not end at a
// NUL.
qstr attr_name(zv_obj_t o) {
    if (!zv_obj_is_str(o)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("attribute name must be string"));
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(o, &len);
    return qstr_from_strn(reinterpret_cast<const char *>(d), len);
}

// With two arguments a missing attribute raises inside zv_load_method. With three, the protected
// lookup reports it as a null dest[0] and the default is returned.
zv_obj_t builtin_getattr(size_t n_args, const zv_obj_t *args) {
    qstr q = attr_name(args[1]);
    zv_obj_t dest[2];
    if (n_args > 2) {
        zv_load_method_protected(args[0], q, dest, false);
        if (dest[0] == ZV_OBJ_NULL) {
            return args[2];
        }
    } else {
        zv_load_method(args[0], q, dest);
    }
    // A lookup yields either a plain value (dest[1] null) or a function with its self. The second
    // kind is joined into a bound method, so that f = getattr(o, "m") can be called later without
    // naming o again.
    return dest[1] == ZV_OBJ_NULL ? dest[0] : zv_obj_new_bound_meth(dest[0], dest[1]);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(builtin_getattr_obj, 2, 3, builtin_getattr);

// Uses the same protected lookup as the three-argument getattr(), so the attribute is really
// looked up and a property's getter may run.
zv_obj_t builtin_hasattr(zv_obj_t o, zv_obj_t name) {
    zv_obj_t dest[2];
    zv_load_method_protected(o, attr_name(name), dest, false);
    return zv_obj_new_bool(dest[0] != ZV_OBJ_NULL);
}
ZV_DEFINE_CONST_FUN_OBJ_2(builtin_hasattr_obj, builtin_hasattr);

zv_obj_t builtin_setattr(zv_obj_t o, zv_obj_t name, zv_obj_t value) {
    zv_store_attr(o, attr_name(name), value);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_3(builtin_setattr_obj, builtin_setattr);

// Deletion is a store of ZV_OBJ_NULL, which is why there is no separate delete call. Storing None
// would instead leave the attribute in place.
zv_obj_t builtin_delattr(zv_obj_t o, zv_obj_t name) {
    zv_store_attr(o, attr_name(name), ZV_OBJ_NULL);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(builtin_delattr_obj, builtin_delattr);

// Encodes one code point as UTF-8. The range check keeps the result within four bytes, the size of
// buf: chr(65) takes one byte and chr(0x10ffff) takes all four.
zv_obj_t builtin_chr(zv_obj_t o) {
    zv_int_t c = zv_obj_get_int(o);
    if (c < 0 || c > 0x10ffff) {
        zv_raise_ValueError(ZV_ERROR_TEXT("chr() arg not in range(0x110000)"));
    }
    char buf[4];
    vstr_t v;
    vstr_init_fixed_buf(&v, sizeof buf, buf);
    vstr_add_char(&v, uint32_t(c));
    // The length comes from v, since buf has no terminating NUL.
    return zv_obj_new_str(buf, v.len);
}
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_chr_obj, builtin_chr);

// Accepts a one-byte bytes-like object or a str holding exactly one character. The str is decoded
// by hand from UTF-8; an empty or longer argument falls through to the TypeError at the end.
zv_obj_t builtin_ord(zv_obj_t o) {
    size_t len;
    const byte *d = zv_obj_str_get_data(o, &len);
    if (!zv_obj_is_str(o)) {
        if (len == 1) {
            return zv_obj_new_small_int(d[0]);
        }
    } else if (len > 0) {
        // one code point in UTF-8
        zv_int_t c = d[0];
        // The lead byte tells how many bytes the character takes, and the mask strips its marker
        // bits. The tests run from the largest down, because a lead byte of 0xf0 or more would
        // also pass the smaller ones.
        size_t n = 1;
        if (c >= 0xf0) {
            c &= 0x07;
            n = 4;
        } else if (c >= 0xe0) {
            c &= 0x0f;
            n = 3;
        } else if (c >= 0xc0) {
            c &= 0x1f;
            n = 2;
        }
        // Equal lengths mean the string ends with its first character. For "ab" n is 1 and len is
        // 2, so it is refused.
        if (n == len) {
            for (size_t i = 1; i < n; ++i) {
                // Each following byte adds six bits. For the bytes 0xc3 0xa9 the lead leaves 3,
                // and 3 * 64 + 0x29 gives 233.
                c = (c << 6) | (d[i] & 0x3f);
            }
            return zv_obj_new_small_int(c);
        }
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("ord() expected a character, but string of length %u found"),
        unsigned(len));
}
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_ord_obj, builtin_ord);

// Adds the items from left to right onto a start value, which may come by position or by keyword
// but not both. An empty iterable returns the start value itself, 0 by default.
zv_obj_t builtin_sum(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_obj_t start = kw_get(kw, ZV_QSTR_start);
    if (n_args > 2 || (n_args == 2 && start != ZV_OBJ_NULL)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("sum() takes at most 2 arguments"));
    }
    zv_obj_t acc = n_args > 1 ? args[1] : start != ZV_OBJ_NULL ? start : zv_obj_new_small_int(0);
    // Only the start value is tested. Strings among the items are left to the add operator, which
    // meets them with the default start of 0.
    if (zv_obj_is_str_or_bytes(acc)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("sum() can't sum strings [use ''.join(seq) instead]"));
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(args[0], &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        acc = zv_binary_op(ZV_BINARY_OP_ADD, acc, x);
    }
    return acc;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(builtin_sum_obj, 1, builtin_sum);

// Shared body of min() and max(): op is the comparison by which a new item beats the best one so
// far, and it also picks the name in the error text. A single argument is iterated; several are
// compared with each other.
zv_obj_t min_max(size_t n_args, const zv_obj_t *args, zv_map_t *kw, zv_binary_op_t op) {
    zv_obj_t key = kw_get(kw, ZV_QSTR_key);
    zv_obj_t deflt = kw_get(kw, ZV_QSTR_default);
    // key=None means the same as no key, whereas default=None is kept as a real default and can be
    // returned.
    if (key == zv_const_none) {
        key = ZV_OBJ_NULL;
    }
    zv_obj_t best = ZV_OBJ_NULL, best_key = ZV_OBJ_NULL;
    // The key function runs once per item, and its result is stored beside the item so that it is
    // not computed again. The comparison is strict, so of equal items the first one wins: max(1,
    // 1.0) returns 1.
    auto consider = [&](zv_obj_t x) {
        zv_obj_t k = key != ZV_OBJ_NULL ? zv_call_function_1(key, x) : x;
        if (best == ZV_OBJ_NULL || zv_obj_is_true(zv_binary_op(op, k, best_key))) {
            best = x;
            best_key = k;
        }
    };
    if (n_args == 1) {
        zv_obj_iter_buf_t buf;
        zv_obj_t it = zv_getiter(args[0], &buf);
        for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
            consider(x);
        }
        // A null best after the loop means that the iterable gave no items, since consider()
        // accepts the first one without comparing.
        if (best == ZV_OBJ_NULL) {
            if (deflt != ZV_OBJ_NULL) {
                return deflt;
            }
            zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("%s() arg is an empty sequence"),
                op == ZV_BINARY_OP_LESS ? "min" : "max");
        }
        return best;
    }
    if (deflt != ZV_OBJ_NULL) {
        zv_raise_TypeError(ZV_ERROR_TEXT("Cannot specify a default with multiple positional arguments"));
    }
    for (size_t i = 0; i < n_args; ++i) {
        consider(args[i]);
    }
    return best;
}

zv_obj_t builtin_min(size_t n_args, const zv_obj_t *args, zv_map_t *kw) { return min_max(n_args, args, kw, ZV_BINARY_OP_LESS); }
ZV_DEFINE_CONST_FUN_OBJ_KW(builtin_min_obj, 1, builtin_min);
zv_obj_t builtin_max(size_t n_args, const zv_obj_t *args, zv_map_t *kw) { return min_max(n_args, args, kw, ZV_BINARY_OP_MORE); }
ZV_DEFINE_CONST_FUN_OBJ_KW(builtin_max_obj, 1, builtin_max);

// Collects the items into a list and sorts that list in place. The keyword map is passed on
// untouched, so its options are checked and applied by the list sort.
zv_obj_t builtin_sorted(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    if (n_args != 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("sorted expected 1 argument"));
    }
    zv_obj_t l = zv_obj_list_from_iterable(args[0]);
    zv_obj_list_sort(1, &l, kw);
    return l;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(builtin_sorted_obj, 1, builtin_sorted);

zv_obj_t builtin_divmod(zv_obj_t a, zv_obj_t b) { return zv_binary_op(ZV_BINARY_OP_DIVMOD, a, b); }
ZV_DEFINE_CONST_FUN_OBJ_2(builtin_divmod_obj, builtin_divmod);

zv_obj_t builtin_pow(size_t n_args, const zv_obj_t *args) {
    if (n_args > 2) {
        return zv_obj_int_pow3(args[0], args[1], args[2]);  // never builds the full power
    }
    return zv_binary_op(ZV_BINARY_OP_POWER, args[0], args[1]);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(builtin_pow_obj, 2, 3, builtin_pow);

// hex, oct and bin: the int's text with its base prefix after the sign.
zv_obj_t int_text(zv_obj_t in, int base, const char *prefix) {
    zv_obj_t o = zv_obj_index_maybe(in);
    if (o == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object cannot be interpreted as an integer"),
            zv_obj_get_type_str(in));
    }
    // Room for 40 characters covers usual values without a heap allocation. The formatter may
    // point buf at a larger block when the text does not fit, as with bin() of a number of 64
    // bits.
    char stack_buf[40];
    char *buf = stack_buf;
    size_t size = sizeof(stack_buf);
    size_t len;
    zv_obj_int_formatted(&buf, &size, &len, o, base, prefix, 'a', 0);
    zv_obj_t r = zv_obj_new_str(buf, len);
    // A changed pointer means the text lives on the heap and belongs to this function. It is freed
    // only after the string has been made from it.
    if (buf != stack_buf) {
        m_free(buf);
    }
    return r;
}
zv_obj_t builtin_hex(zv_obj_t o) { return int_text(o, 16, "0x"); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_hex_obj, builtin_hex);
zv_obj_t builtin_oct(zv_obj_t o) { return int_text(o, 8, "0o"); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_oct_obj, builtin_oct);
zv_obj_t builtin_bin(zv_obj_t o) { return int_text(o, 2, "0b"); }
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_bin_obj, builtin_bin);

// round(int, ndigits < 0) rounds half to even at a power of ten; a float rounds to
// the nearest even int, or keeps its type with ndigits.
zv_obj_t builtin_round(size_t n_args, const zv_obj_t *args) {
    zv_obj_t x = args[0];
    // ndigits=None counts as not given, so round(2.5, None) returns an int just as round(2.5)
    // does.
    bool have_nd = n_args > 1 && args[1] != zv_const_none;
    if (zv_obj_is_int_or_bool(x)) {
        x = zv_obj_int_binary_op(ZV_BINARY_OP_ADD, x, zv_obj_new_small_int(0));  // bools as ints
        // An int has no decimals to drop, so zero or more digits leave it unchanged.
        if (!have_nd || zv_obj_get_int(args[1]) >= 0) {
            return x;
        }
        // The rounding step as an int object: ndigits of -2 gives 100. Object arithmetic is used
        // from here on, so large ints work too.
        zv_obj_t p = zv_binary_op(ZV_BINARY_OP_POWER, zv_obj_new_small_int(10),
            zv_obj_new_int_from_ll(-static_cast<long long>(zv_obj_get_int(args[1]))));
        // Python's divmod rounds the quotient down, so the remainder lies from 0 up to p - 1 even
        // for a negative x. The comparison below depends on that.
        zv_obj_t qr = zv_binary_op(ZV_BINARY_OP_DIVMOD, x, p);
        zv_obj_t *items;
        zv_obj_get_array_fixed_n(qr, 2, &items);
        zv_obj_t q = items[0];
        // compare twice the remainder with the step: above, or equal with an odd quotient, rounds up
        zv_obj_t twice = zv_binary_op(ZV_BINARY_OP_MULTIPLY, items[1], zv_obj_new_small_int(2));
        zv_obj_t c = zv_binary_op(ZV_BINARY_OP_SUBTRACT, twice, p);
        int sign = zv_obj_int_sign(c);
        // Only the lowest bit matters, so a truncated value of a very large quotient is enough.
        bool odd = zv_obj_int_get_truncated(q) & 1;
        // With ndigits -1, 25 gives quotient 2 and remainder 5: a tie with an even quotient, so
        // 20. 35 gives 3 and 5, a tie with an odd quotient, so 40. -15 gives -2 and 5, so -20.
        if (sign > 0 || (sign == 0 && odd)) {
            q = zv_binary_op(ZV_BINARY_OP_ADD, q, zv_obj_new_small_int(1));
        }
        return zv_binary_op(ZV_BINARY_OP_MULTIPLY, q, p);
    }
    if (zv_obj_is_float(x)) {
        double f = zv_obj_float_get(x);
        if (!have_nd) {
            // In the default rounding mode nearbyint sends ties to the even neighbour: 2.5 becomes
            // 2 and 3.5 becomes 4.
            return zv_obj_new_int_from_float(zv_float_t(std::nearbyint(f)));
        }
        zv_int_t nd = zv_obj_get_int(args[1]);
        // Infinities and NaN have no digits to round, and beyond 60 decimals the value is returned
        // as it is, which also bounds the power of ten below.
        if (!std::isfinite(f) || nd > 60) {
            return x;
        }
        // Rounding to a step this large gives zero, with the sign of f kept.
        if (nd < -60) {
            return zv_obj_new_float(std::signbit(f) ? -0.0f : 0.0f);
        }
        // The exponent is made positive and the code divides for negative digits, because 100 is
        // exact in binary and 0.01 is not.
        double scale = std::pow(10.0, double(nd > 0 ? nd : -nd));
        // round(0.125, 2) scales to 12.5, rounds to 12 and returns 0.12. round(1234.0, -2) goes
        // through 12.34 to 12 and returns 1200.0. With ndigits 0 the scale is 1 and the result
        // stays a float.
        double r = nd > 0 ? std::nearbyint(f * scale) / scale : std::nearbyint(f / scale) * scale;
        return zv_obj_new_float(zv_float_t(r));
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("type %s doesn't define __round__ method"),
        zv_obj_get_type_str(x));
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(builtin_round_obj, 1, 2, builtin_round);

// Stops at the first false item, so the rest of an iterator is left unread. An empty iterable
// gives True.
zv_obj_t builtin_all(zv_obj_t o) {
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(o, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        if (!zv_obj_is_true(x)) {
            return zv_const_false;
        }
    }
    return zv_const_true;
}
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_all_obj, builtin_all);

// The mirror of builtin_all: it stops at the first true item and gives False for an empty
// iterable.
zv_obj_t builtin_any(zv_obj_t o) {
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(o, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        if (zv_obj_is_true(x)) {
            return zv_const_true;
        }
    }
    return zv_const_false;
}
ZV_DEFINE_CONST_FUN_OBJ_1(builtin_any_obj, builtin_any);

// Hands out the current globals dict itself, not a copy, so a program that changes it changes its
// own global names.
zv_obj_t builtin_globals() { return zv_obj_from_ptr(zv_globals_get()); }
ZV_DEFINE_CONST_FUN_OBJ_0(builtin_globals_obj, builtin_globals);
zv_obj_t builtin_locals() { return zv_obj_from_ptr(zv_locals_get()); }
ZV_DEFINE_CONST_FUN_OBJ_0(builtin_locals_obj, builtin_locals);

}  // namespace

namespace {

// A function defined above becomes visible to programs only through its entry here. Types are
// listed directly, so int or list is both the type and what a program calls to convert a value.
const zv_rom_map_elem_t builtins_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_builtins)},
    // the ones hot loops look up first
    {ZV_ROM_QSTR(ZV_QSTR_print), ZV_ROM_PTR(&builtin_print_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_range), ZV_ROM_PTR(&zv_type_range)},
    {ZV_ROM_QSTR(ZV_QSTR_len), ZV_ROM_PTR(&builtin_len_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_int), ZV_ROM_PTR(&zv_type_int)},
    {ZV_ROM_QSTR(ZV_QSTR_str), ZV_ROM_PTR(&zv_type_str)},
    {ZV_ROM_QSTR(ZV_QSTR_bool), ZV_ROM_PTR(&zv_type_bool)},
    {ZV_ROM_QSTR(ZV_QSTR_float), ZV_ROM_PTR(&zv_type_float)},
    {ZV_ROM_QSTR(ZV_QSTR_complex), ZV_ROM_PTR(&zv_type_complex)},
    {ZV_ROM_QSTR(ZV_QSTR_list), ZV_ROM_PTR(&zv_type_list)},
    {ZV_ROM_QSTR(ZV_QSTR_tuple), ZV_ROM_PTR(&zv_type_tuple)},
    {ZV_ROM_QSTR(ZV_QSTR_dict), ZV_ROM_PTR(&zv_type_dict)},
    {ZV_ROM_QSTR(ZV_QSTR_set), ZV_ROM_PTR(&zv_type_set)},
    {ZV_ROM_QSTR(ZV_QSTR_frozenset), ZV_ROM_PTR(&zv_type_frozenset)},
    {ZV_ROM_QSTR(ZV_QSTR_type), ZV_ROM_PTR(&zv_type_type)},
    {ZV_ROM_QSTR(ZV_QSTR_object), ZV_ROM_PTR(&zv_type_object)},
    {ZV_ROM_QSTR(ZV_QSTR_bytes), ZV_ROM_PTR(&zv_type_bytes)},
    {ZV_ROM_QSTR(ZV_QSTR_bytearray), ZV_ROM_PTR(&zv_type_bytearray)},
    {ZV_ROM_QSTR(ZV_QSTR_memoryview), ZV_ROM_PTR(&zv_type_memoryview)},
    {ZV_ROM_QSTR(ZV_QSTR___build_class__), ZV_ROM_PTR(&zv_builtin___build_class___obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isinstance), ZV_ROM_PTR(&zv_builtin_isinstance_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_issubclass), ZV_ROM_PTR(&zv_builtin_issubclass_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_property), ZV_ROM_PTR(&zv_type_property)},
    {ZV_ROM_QSTR(ZV_QSTR_staticmethod), ZV_ROM_PTR(&zv_type_staticmethod)},
    {ZV_ROM_QSTR(ZV_QSTR_classmethod), ZV_ROM_PTR(&zv_type_classmethod)},
    {ZV_ROM_QSTR(ZV_QSTR_super), ZV_ROM_PTR(&zv_type_super)},
    {ZV_ROM_QSTR(ZV_QSTR_repr), ZV_ROM_PTR(&builtin_repr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ascii), ZV_ROM_PTR(&builtin_ascii_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_format), ZV_ROM_PTR(&builtin_format_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_abs), ZV_ROM_PTR(&builtin_abs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_min), ZV_ROM_PTR(&builtin_min_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_max), ZV_ROM_PTR(&builtin_max_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sum), ZV_ROM_PTR(&builtin_sum_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sorted), ZV_ROM_PTR(&builtin_sorted_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_enumerate), ZV_ROM_PTR(&zv_type_enumerate)},
    {ZV_ROM_QSTR(ZV_QSTR_zip), ZV_ROM_PTR(&zv_type_zip)},
    {ZV_ROM_QSTR(ZV_QSTR_map), ZV_ROM_PTR(&zv_type_map)},
    {ZV_ROM_QSTR(ZV_QSTR_filter), ZV_ROM_PTR(&zv_type_filter)},
    {ZV_ROM_QSTR(ZV_QSTR_reversed), ZV_ROM_PTR(&zv_type_reversed)},
    {ZV_ROM_QSTR(ZV_QSTR_slice), ZV_ROM_PTR(&zv_type_slice)},
    {ZV_ROM_QSTR(ZV_QSTR_iter), ZV_ROM_PTR(&builtin_iter_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_next), ZV_ROM_PTR(&builtin_next_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getattr), ZV_ROM_PTR(&builtin_getattr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_setattr), ZV_ROM_PTR(&builtin_setattr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_hasattr), ZV_ROM_PTR(&builtin_hasattr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_delattr), ZV_ROM_PTR(&builtin_delattr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_id), ZV_ROM_PTR(&builtin_id_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_hash), ZV_ROM_PTR(&builtin_hash_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_callable), ZV_ROM_PTR(&builtin_callable_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_chr), ZV_ROM_PTR(&builtin_chr_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_open), ZV_ROM_PTR(&zv_builtin_open_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ord), ZV_ROM_PTR(&builtin_ord_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_divmod), ZV_ROM_PTR(&builtin_divmod_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pow), ZV_ROM_PTR(&builtin_pow_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_hex), ZV_ROM_PTR(&builtin_hex_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_oct), ZV_ROM_PTR(&builtin_oct_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_bin), ZV_ROM_PTR(&builtin_bin_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_round), ZV_ROM_PTR(&builtin_round_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_all), ZV_ROM_PTR(&builtin_all_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_any), ZV_ROM_PTR(&builtin_any_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_globals), ZV_ROM_PTR(&builtin_globals_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_locals), ZV_ROM_PTR(&builtin_locals_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___import__), ZV_ROM_PTR(&zv_builtin___import___obj)},
    {ZV_ROM_QSTR(ZV_QSTR___repl_print__), ZV_ROM_PTR(&zv_builtin___repl_print___obj)},
    {ZV_ROM_QSTR(ZV_QSTR_dir), ZV_ROM_PTR(&zv_builtin_dir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_help), ZV_ROM_PTR(&zv_builtin_help_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_input), ZV_ROM_PTR(&zv_builtin_input_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_compile), ZV_ROM_PTR(&zv_builtin_compile_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_eval), ZV_ROM_PTR(&zv_builtin_eval_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_exec), ZV_ROM_PTR(&zv_builtin_exec_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_Ellipsis), ZV_ROM_PTR(&zv_const_ellipsis_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_NotImplemented), ZV_ROM_PTR(&zv_const_notimplemented_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_BaseException), ZV_ROM_PTR(&zv_type_BaseException)},
    {ZV_ROM_QSTR(ZV_QSTR_Exception), ZV_ROM_PTR(&zv_type_Exception)},
    {ZV_ROM_QSTR(ZV_QSTR_GeneratorExit), ZV_ROM_PTR(&zv_type_GeneratorExit)},
    {ZV_ROM_QSTR(ZV_QSTR_KeyboardInterrupt), ZV_ROM_PTR(&zv_type_KeyboardInterrupt)},
    {ZV_ROM_QSTR(ZV_QSTR_SystemExit), ZV_ROM_PTR(&zv_type_SystemExit)},
    {ZV_ROM_QSTR(ZV_QSTR_ArithmeticError), ZV_ROM_PTR(&zv_type_ArithmeticError)},
    {ZV_ROM_QSTR(ZV_QSTR_AssertionError), ZV_ROM_PTR(&zv_type_AssertionError)},
    {ZV_ROM_QSTR(ZV_QSTR_AttributeError), ZV_ROM_PTR(&zv_type_AttributeError)},
    {ZV_ROM_QSTR(ZV_QSTR_EOFError), ZV_ROM_PTR(&zv_type_EOFError)},
    {ZV_ROM_QSTR(ZV_QSTR_ImportError), ZV_ROM_PTR(&zv_type_ImportError)},
    {ZV_ROM_QSTR(ZV_QSTR_LookupError), ZV_ROM_PTR(&zv_type_LookupError)},
    {ZV_ROM_QSTR(ZV_QSTR_MemoryError), ZV_ROM_PTR(&zv_type_MemoryError)},
    {ZV_ROM_QSTR(ZV_QSTR_NameError), ZV_ROM_PTR(&zv_type_NameError)},
    {ZV_ROM_QSTR(ZV_QSTR_UnboundLocalError), ZV_ROM_PTR(&zv_type_UnboundLocalError)},
    {ZV_ROM_QSTR(ZV_QSTR_OSError), ZV_ROM_PTR(&zv_type_OSError)},
    {ZV_ROM_QSTR(ZV_QSTR_RuntimeError), ZV_ROM_PTR(&zv_type_RuntimeError)},
    {ZV_ROM_QSTR(ZV_QSTR_StopAsyncIteration), ZV_ROM_PTR(&zv_type_StopAsyncIteration)},
    {ZV_ROM_QSTR(ZV_QSTR_StopIteration), ZV_ROM_PTR(&zv_type_StopIteration)},
    {ZV_ROM_QSTR(ZV_QSTR_SyntaxError), ZV_ROM_PTR(&zv_type_SyntaxError)},
    {ZV_ROM_QSTR(ZV_QSTR_TypeError), ZV_ROM_PTR(&zv_type_TypeError)},
    {ZV_ROM_QSTR(ZV_QSTR_ValueError), ZV_ROM_PTR(&zv_type_ValueError)},
    {ZV_ROM_QSTR(ZV_QSTR_Warning), ZV_ROM_PTR(&zv_type_Warning)},
    {ZV_ROM_QSTR(ZV_QSTR_OverflowError), ZV_ROM_PTR(&zv_type_OverflowError)},
    {ZV_ROM_QSTR(ZV_QSTR_ZeroDivisionError), ZV_ROM_PTR(&zv_type_ZeroDivisionError)},
    {ZV_ROM_QSTR(ZV_QSTR_IndexError), ZV_ROM_PTR(&zv_type_IndexError)},
    {ZV_ROM_QSTR(ZV_QSTR_KeyError), ZV_ROM_PTR(&zv_type_KeyError)},
    {ZV_ROM_QSTR(ZV_QSTR_ConnectionError), ZV_ROM_PTR(&zv_type_ConnectionError)},
    {ZV_ROM_QSTR(ZV_QSTR_TimeoutError), ZV_ROM_PTR(&zv_type_TimeoutError)},
    {ZV_ROM_QSTR(ZV_QSTR_BrokenPipeError), ZV_ROM_PTR(&zv_type_BrokenPipeError)},
    {ZV_ROM_QSTR(ZV_QSTR_NotImplementedError), ZV_ROM_PTR(&zv_type_NotImplementedError)},
    {ZV_ROM_QSTR(ZV_QSTR_IndentationError), ZV_ROM_PTR(&zv_type_IndentationError)},
    {ZV_ROM_QSTR(ZV_QSTR_UnicodeError), ZV_ROM_PTR(&zv_type_UnicodeError)},
    {ZV_ROM_QSTR(ZV_QSTR_FutureWarning), ZV_ROM_PTR(&zv_type_FutureWarning)},
};
ZV_DEFINE_CONST_DICT(builtins_dict, builtins_table);

}  // namespace

// The module's globals field takes a non-const dict pointer, hence the cast. The dict is still
// constant data and must not be written through it.
const zv_obj_module_t zv_module_builtins = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&builtins_dict)};
