// The struct module: values packed to and from bytes through the binary-value layer.
#include <cstring>

#include "py/argcheck.h"
#include "py/objarray.h"
#include "py/objfun.h"
#include "py/objmodule.h"
#include "py/objstr.h"
#include "py/objtuple.h"
#include "py/runtime.h"

namespace {

// The byte-order prefix; '=' is consumed but leaves no valid code after it.
char get_fmt_type(const char **fmt) {
    // Looks at the first character and steps over it just when it is a prefix. An exclamation mark
    // is turned into '>', so later code has one name for that order.
    char t = **fmt;
    switch (t) {
        case '!':
            t = '>';
            break;
        case '<':
        case '>':
        case '@':
        case '=':
            break;
        default:
            // The character is already an item or the end of the text, so the pointer stays where
            // it is.
            return '@';
    }
    ++*fmt;
    return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves the pointer on the first character that is not a digit. There is no end pointer, so the
// text must be followed by a non-digit.
size_t get_fmt_num(const char **p) {
    size_t n = 0;
    while (is_digit(**p)) {
        size_t d = size_t(**p - '0');
        // Tests whether n * 10 + d still fits, without computing it. If the limit were 255, n = 25
        // would pass with d = 5, as 250 / 10 = 25, and fail with d = 6, as 249 / 10 = 24.
        if (n > (SIZE_MAX - d) / 10) {
            zv_raise_ValueError(ZV_ERROR_TEXT("struct count too large"));
        }
        n = n * 10 + d;
        ++*p;
    }
    return n;
}

// A borrowed view of the format text; it owns nothing and must not outlive the string.
struct fmt_t {
    const char *text;
    size_t len;
};

fmt_t fmt_of(zv_obj_t o) {
    size_t len;
    const char *s = reinterpret_cast<const char *>(zv_obj_str_get_data(zv_obj_str_intern_checked(o), &len));
    return {s, len};
}

// Walks the items of a format: f(code, count) for each.
template <typename F>
char each_item(fmt_t fmt, F &&f) {
    const char *p = fmt.text;
    const char *end = fmt.text + fmt.len;
    // The prefix is recognised just at the very start and holds for the whole format.
    char type = get_fmt_type(&p);
    while (p < end) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            ++p;  // whitespace between items is allowed, as Python programs write it
            continue;
        }
        // An item without digits counts once, while a written 0 is passed on as 0.
        size_t count = 1;
        if (is_digit(*p)) {
            count = get_fmt_num(&p);
            if (p == end) {
                zv_raise_ValueError(ZV_ERROR_TEXT("repeat count given without format specifier"));
            }
        }
        // The code must follow its count directly, since whitespace is skipped just between items.
        char code = *p++;
        if (type == '=') {
            zv_raise_ValueError(ZV_ERROR_TEXT("bad typecode"));
        }
        // For s the count is a length in bytes, so the callbacks handle it without asking the
        // binary layer for a size.
        if (code != 's') {
            zv_binary_get_size(type, code, nullptr);  // rejects unknown codes
        }
        f(type, code, count);
    }
    return type;
}

// Adds up the layout that packing and unpacking follow, so a change to alignment or counting here
// must be made in them too. With a 4-byte, 4-aligned i, the format bi gives 1 for b, rounds up to
// 4, then adds 4 for a total of 8.
size_t calcsize(fmt_t fmt) {
    size_t size = 0;
    each_item(fmt, [&](char type, char code, size_t count) {
        if (code == 's') {
            if (size > SIZE_MAX - count) {
                zv_raise_ValueError(ZV_ERROR_TEXT("total struct size too long"));
            }
            size += count;
            return;
        }
        size_t align;
        size_t sz = zv_binary_get_size(type, code, &align);
        // A count of 0 still aligns: '0i' pads a structure's end, as Python programs expect.
        size = (size + align - 1) / align * align;
        // Rounding again changes nothing while the size is already a multiple of the alignment.
        for (size_t i = 0; i < count; ++i) {
            size = (size + align - 1) / align * align;
            if (size > SIZE_MAX - sz) {
                zv_raise_ValueError(ZV_ERROR_TEXT("total struct size too long"));
            }
            size += sz;
        }
    });
    return size;
}

// Values taken (packing) or produced (unpacking) by the format.
size_t count_values(fmt_t fmt) {
    size_t n = 0;
    each_item(fmt, [&](char, char code, size_t count) {
        // An s item is one value whatever its length, and x has none: 3i2s4x counts 3 + 1 + 0 = 4.
        n += code == 's' ? 1 : code == 'x' ? 0 : count;
    });
    return n;
}

// Where an item of code starts: aligned relative to the packed data's start under '@'.
template <typename P>
P item_start(char type, char code, P base, P p) {
    size_t align;
    zv_binary_get_size(type, code, &align);
    // Measured from the start of the data, not from its memory address, so the layout does not
    // depend on where the buffer lies. Offset 1 with alignment 4 becomes 4; with alignment 1
    // nothing moves.
    size_t off = size_t(p - base);
    return base + (off + align - 1) / align * align;
}

[[noreturn]] void raise_too_small() { zv_raise_RuntimeError(ZV_ERROR_TEXT("buffer too small")); }

void pack_into(fmt_t fmt, byte *p, byte *end_p, size_t n_args, const zv_obj_t *args) {
    // Goes through the format three times: for the size, for the number of values and then for the
    // writing. The first two passes are why the last one needs no bounds tests on p or args.
    size_t size = calcsize(fmt);
    if (size > size_t(end_p - p)) {
        raise_too_small();
    }
    // Checked before any byte is written, so a failing pack_into leaves the buffer as it was.
    size_t needed = count_values(fmt);
    if (needed != n_args) {
        zv_raise_ValueError_varg(ZV_ERROR_TEXT("pack expected %d values, got %d"), int(needed), int(n_args));
    }
    byte *base = p;
    size_t i = 0;
    each_item(fmt, [&](char type, char code, size_t count) {
        if (code == 's') {
            zv_buffer_info_t info;
            if (!zv_obj_get_buffer_any(args[i], &info, ZV_BUFFER_READ)) {
                zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
            }
            ++i;
            // Longer data is cut and shorter data padded with zeros: 5s with three bytes writes
            // those and two zeros, 2s with abc writes ab.
            size_t n = info.len < count ? info.len : count;
            if (n > 0) {
                std::memcpy(p, info.buf, n);
            }
            std::memset(p + n, 0, count - n);
            p += count;
            return;
        }
        // Runs even for a count of 0, which matches the padding that calcsize adds.
        p = item_start(type, code, base, p);
        for (size_t k = 0; k < count; ++k) {
            zv_obj_t v = zv_const_none;
            // A pad item takes no argument, so None is passed on in its place.
            if (code != 'x') {
                v = args[i++];
            }
            zv_binary_set_val(type, code, v, base, &p);
        }
    });
}

// exact demands that the buffer has the format's size, as unpack does; otherwise extra bytes at
// the end are ignored.
zv_obj_t unpack_from(fmt_t fmt, const byte *p, size_t avail, bool exact) {
    size_t size = calcsize(fmt);
    if (exact ? avail != size : avail < size) {
        if (exact) {
            zv_raise_RuntimeError(ZV_ERROR_TEXT("unpack requires a buffer of the format's size"));
        }
        raise_too_small();
    }
    // Comes after the size test, so a large repeat count meets a short buffer before a tuple is
    // allocated for it.
    size_t n = count_values(fmt);
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(zv_obj_new_tuple(n, nullptr));
    const byte *base = p;
    size_t i = 0;
    each_item(fmt, [&](char type, char code, size_t count) {
        if (code == 's') {
            t->items[i++] = zv_obj_new_bytes(p, count);
            p += count;
            return;
        }
        p = item_start(type, code, base, p);
        for (size_t k = 0; k < count; ++k) {
            // Pad items are read too, because the call moves p along; their value is then dropped
            // and takes no tuple slot.
            zv_obj_t v = zv_binary_get_val(type, code, base, &p);
            if (code != 'x') {
                t->items[i++] = v;
            }
        }
    });
    return zv_obj_from_ptr(t);
}

// A negative offset counts from the end.
size_t buffer_offset(zv_obj_t off_in, size_t len) {
    zv_int_t off = zv_obj_get_int(off_in);
    // With length 10, -4 becomes 6, while -12 is still negative after the addition and raises.
    if (off < 0) {
        off += zv_int_t(len);
        if (off < 0) {
            raise_too_small();
        }
    }
    // An offset equal to the length is allowed and leaves zero bytes, enough for an empty format.
    if (size_t(off) > len) {
        raise_too_small();
    }
    return size_t(off);
}

zv_obj_t struct_calcsize(zv_obj_t fmt_in) { return zv_obj_new_int_from_uint(zv_uint_t(calcsize(fmt_of(fmt_in)))); }
ZV_DEFINE_CONST_FUN_OBJ_1(struct_calcsize_obj, struct_calcsize);

zv_obj_t struct_pack(size_t n_args, const zv_obj_t *args) {
    fmt_t fmt = fmt_of(args[0]);
    size_t size = calcsize(fmt);
    // The scratch buffer starts as zeros, so alignment gaps that packing skips come out as zeros.
    zv_obj_t buf = zv_obj_new_bytearray_of_zeros(size);
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(buf);
    byte *p = static_cast<byte *>(a->items);
    pack_into(fmt, p, p + size, n_args - 1, args + 1);
    return zv_obj_new_bytes(p, size);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(struct_pack_obj, 1, struct_pack);

zv_obj_t struct_pack_into(size_t n_args, const zv_obj_t *args) {
    fmt_t fmt = fmt_of(args[0]);
    zv_buffer_info_t info;
    if (!zv_get_buffer(args[1], &info, ZV_BUFFER_WRITE)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with a writable buffer required"));
    }
    size_t off = buffer_offset(args[2], info.len);
    byte *p = static_cast<byte *>(info.buf);
    // The end stays that of the whole buffer, so pack_into sees just the room behind the offset.
    // At least three arguments are required, which keeps n_args - 3 from wrapping.
    pack_into(fmt, p + off, p + info.len, n_args - 3, args + 3);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(struct_pack_into_obj, 3, struct_pack_into);

zv_obj_t struct_unpack(size_t n_args, const zv_obj_t *args) {
    (void)n_args;  // a third argument is accepted and ignored
    fmt_t fmt = fmt_of(args[0]);
    zv_buffer_info_t info;
    if (!zv_obj_get_buffer_any(args[1], &info, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
    }
    return unpack_from(fmt, static_cast<const byte *>(info.buf), info.len, true);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(struct_unpack_obj, 2, 3, struct_unpack);

zv_obj_t struct_unpack_from(size_t n_args, const zv_obj_t *pos, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_format, ZV_ARG_REQUIRED | ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NULL}},
        {ZV_QSTR_buffer, ZV_ARG_REQUIRED | ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NULL}},
        {ZV_QSTR_offset, ZV_ARG_INT, {.u_int = 0}},
    };
    zv_arg_val_t vals[3];
    zv_arg_parse_all(n_args, pos, kw, 3, allowed, vals);
    fmt_t fmt = fmt_of(vals[0].u_obj);
    zv_buffer_info_t info;
    if (!zv_obj_get_buffer_any(vals[1].u_obj, &info, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
    }
    // The parsed offset is boxed again so that buffer_offset can serve this function and pack_into
    // alike.
    size_t off = buffer_offset(zv_obj_new_int(vals[2].u_int), info.len);
    return unpack_from(fmt, static_cast<const byte *>(info.buf) + off, info.len - off, false);
}
// The minimum is 0 because the arguments may all be given by keyword; the required flags in the
// table enforce format and buffer.
ZV_DEFINE_CONST_FUN_OBJ_KW(struct_unpack_from_obj, 0, struct_unpack_from);

const zv_rom_map_elem_t struct_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_struct)},
    {ZV_ROM_QSTR(ZV_QSTR_calcsize), ZV_ROM_PTR(&struct_calcsize_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pack), ZV_ROM_PTR(&struct_pack_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pack_into), ZV_ROM_PTR(&struct_pack_into_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_unpack), ZV_ROM_PTR(&struct_unpack_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_unpack_from), ZV_ROM_PTR(&struct_unpack_from_obj)},
};
ZV_DEFINE_CONST_DICT(struct_module_dict, struct_module_table);

}  // namespace

// Gives the const definition below external linkage, which it would not have by itself.
extern const zv_obj_module_t zv_module_struct;
const zv_obj_module_t zv_module_struct = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&struct_module_dict)};
