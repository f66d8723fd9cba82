// array, bytearray and memoryview over one record: packed machine values behind the
// buffer protocol, and the binary-value layer that encodes them.
#include "py/objarray.h"
#include "py/objslice.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objfloat.h"
#include "py/objint.h"
#include "py/objstr.h"
#include "py/objtuple.h"
#include "py/objtype.h"
#include "py/objlist.h"
#include "py/objmodule.h"
#include "py/runtime.h"

namespace {

// The three Python types share one zv_obj_array_t, and base.type tells them apart. In an array or
// bytearray, items is the start of the storage, len counts the items in use and free counts the
// spare slots after them. In a memoryview, free is instead the offset of its first item, counted
// in items, and the typecode also carries a writable bit. The helpers code_of, item_size and
// array_bytes hide these differences. Methods that accept views call check_not_released first, and
// item access goes through load_item and store_item down to the zv_binary functions.
bool is_view(const zv_obj_array_t *a) { return a->base.type == &zv_type_memoryview; }
bool is_bytearray(const zv_obj_array_t *a) { return a->base.type == &zv_type_bytearray; }

// A view of a C buffer reaches it through this record, which every view derived from
// it shares: one release cuts them all off.
struct fixed_anchor_t {
    // Null once the view, or one derived from it, has been released; is_released tests for this.
    byte *buf;
};

// In such a view items points to the anchor and not to the data, so code that reaches for the
// bytes must go through array_bytes. The mask drops the writable bit before the comparison.
bool is_fixed(const zv_obj_array_t *a) { return is_view(a) && (a->typecode & 0x7f) == ZV_OBJ_ARRAY_TYPECODE_FIXED; }

// A view counts as released in two ways: it was released itself and carries the RELEASED code, or
// it shares an anchor whose buffer another view has let go. Arrays and bytearrays cannot be
// released.
bool is_released(const zv_obj_array_t *a) {
    if (!is_view(a)) {
        return false;
    }
    unsigned code = a->typecode & 0x7f;
    return code == ZV_OBJ_ARRAY_TYPECODE_RELEASED ||
           (code == ZV_OBJ_ARRAY_TYPECODE_FIXED && static_cast<const fixed_anchor_t *>(a->items)->buf == nullptr);
}

// Call this before using a view's len or bytes. A slice of a C-buffer view keeps its old length
// after a sibling is released, so without the check it would index from a null base.
void check_not_released(const zv_obj_array_t *a) {
    if (is_released(a)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("operation forbidden on released memoryview object"));
    }
}

// The element code proper: a view's writable bit dropped, a C-buffer view as bytes.
char code_of(const zv_obj_array_t *a) {
    if (!is_view(a)) {
        return char(a->typecode);
    }
    return is_fixed(a) ? 'B' : char(a->typecode & 0x7f);
}

// The result is at least 1, because zv_binary_get_size raises for a code it does not know. Callers
// can therefore divide by it.
size_t item_size(const zv_obj_array_t *a) { return zv_binary_get_size('@', code_of(a), nullptr); }

// Codes whose items compare as plain bytes.
bool is_byte_code(char c) { return c == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY || c == 'B'; }

// Gives the address of item 0. For a view that is the base plus free items: an 'h' view with free
// 3 starts 6 bytes in. For an array or bytearray free must not be added, since there it counts
// spare slots. Fetch the pointer again after array_reserve, which may switch to a new block.
byte *array_bytes(zv_obj_array_t *a) {
    if (!is_view(a)) {
        return static_cast<byte *>(a->items);
    }
    byte *base = is_fixed(a) ? static_cast<fixed_anchor_t *>(a->items)->buf : static_cast<byte *>(a->items);
    return base + size_t(a->free) * item_size(a);
}

// Multiplies with an overflow check. With a 32-bit size_t, 0x40000001 items of 4 bytes would wrap
// to 4 bytes and the later copies would run past the block. array_repeat also uses it to multiply
// a length by a repeat count.
size_t checked_bytes(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        m_malloc_fail(SIZE_MAX);
    }
    return n * size;
}

// Makes an array whose n items are in use and zeroed, with no spare slots. Callers that fill it by
// appending pass 0; those that copy into it pass the final length. The byte count is checked
// before the object is allocated.
zv_obj_array_t *array_new(const zv_obj_type_t *type, char typecode, size_t n) {
    size_t size = zv_binary_get_size('@', typecode, nullptr);
    size_t nbytes = checked_bytes(n, size);
    auto *a = zv_obj_malloc<zv_obj_array_t>(type);
    a->typecode = uint8_t(typecode);
    a->free = 0;
    a->len = n;
    // Never null, so that the memory calls below see a valid pointer even for 0 bytes.
    a->items = m_malloc_without_collect(nbytes > 0 ? nbytes : 1);
    std::memset(a->items, 0, nbytes > 0 ? nbytes : 1);
    return a;
}

// The type follows from the element code, so a bytearray gives a bytearray and the other codes
// give an array. The items are zero until the caller fills them.
zv_obj_array_t *array_new_like(const zv_obj_array_t *a, size_t n) {
    char code = code_of(a);
    return array_new(code == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY ? &zv_type_bytearray : &zv_type_array, code, n);
}

// str and bytes expose their bytes even where their type has no buffer slot yet.
bool buffer_of(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    // A write request skips this shortcut and is left to the object's own buffer slot.
    if ((flags & ZV_BUFFER_WRITE) == 0 && zv_obj_is_str_or_bytes(o)) {
        size_t len;
        info->buf = const_cast<byte *>(zv_obj_str_get_data(o, &len));
        info->len = len;
        info->typecode = 'B';
        return true;
    }
    return zv_get_buffer(o, info, flags);
}

// Room for n more items after len. New storage is taken rather than the old resized:
// a memoryview may still point at the old block, which the collector then keeps for it.
// Returns the byte distance the storage moved by, for a caller holding a pointer into it.
void array_reserve(zv_obj_array_t *a, size_t n, size_t min_extra) {
    // On return free is at least n, and the caller then raises len and lowers free by what it
    // used. Enough spare room means the block stays where it is.
    if (a->free >= n) {
        return;
    }
    // The new block has exactly extra spare slots; the old spare ones are not added. A full array
    // of 5 items that appends one with min_extra 8 gets 13 slots, and after the append has len 6
    // and free 7.
    size_t extra = n < min_extra ? min_extra : n;
    if (a->len > SIZE_MAX - extra || a->len + extra > (SIZE_MAX >> 1)) {
        m_malloc_fail(SIZE_MAX);
    }
    if (extra > 0xffffff) {
        m_malloc_fail(SIZE_MAX);  // beyond what the spare-slot count can record
    }
    size_t size = item_size(a);
    size_t old_bytes = a->len * size;
    size_t new_bytes = checked_bytes(a->len + extra, size);
    byte *p = static_cast<byte *>(m_malloc_without_collect(new_bytes));
    if (old_bytes > 0) {
        std::memcpy(p, a->items, old_bytes);
    }
    // Spare slots start out as zero bytes, as they do in array_new.
    std::memset(p + old_bytes, 0, new_bytes - old_bytes);
    a->items = p;
    a->free = uint32_t(extra);
}

// Appends n whole items of raw bytes (src may lie in a's own storage).
void array_append_raw(zv_obj_array_t *a, const byte *src, size_t n, size_t min_extra) {
    // Returning here also keeps a null source pointer, which an empty buffer may have, away from
    // the copy.
    if (n == 0) {
        return;
    }
    size_t size = item_size(a);
    const byte *old = static_cast<const byte *>(a->items);
    // When an array is extended with itself, src points into the block that array_reserve may
    // replace. The offset is taken beforehand and applied to the new block, where the old items
    // sit at the same places.
    bool own = src >= old && src < old + a->len * size;
    size_t src_off = size_t(src - old);
    array_reserve(a, n, min_extra);
    if (own) {
        src = static_cast<const byte *>(a->items) + src_off;
    }
    std::memmove(static_cast<byte *>(a->items) + a->len * size, src, n * size);
    a->len += n;
    a->free -= uint32_t(n);
}

byte byte_value(zv_obj_t v) {
    // Saturating turns an integer too large for a machine word into an extreme value, which then
    // fails the range test and raises the same ValueError as 256 would.
    zv_int_t i = zv_obj_get_int_saturated(v);
    if (i < 0 || i > 255) {
        zv_raise_ValueError(ZV_ERROR_TEXT("byte must be in range(0, 256)"));
    }
    return byte(i);
}

// Stores one Python value as item index of a's storage.
void store_item(zv_obj_array_t *a, size_t index, zv_obj_t v) {
    // The index is not checked against len, because array_append_one stores into the reserved slot
    // just past the end. The caller must make sure that the slot exists.
    char code = code_of(a);
    // bytearrays and byte views refuse a bad byte with ValueError, arrays with OverflowError
    if (code == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY || (code == 'B' && is_view(a))) {
        array_bytes(a)[index] = byte_value(v);
        return;
    }
    zv_binary_set_val_array(code, array_bytes(a), index, v);
}

// Byte codes take a short path to a small int; other codes are decoded by zv_binary_get_val_array.
// The index must already be below len.
zv_obj_t load_item(zv_obj_array_t *a, size_t index) {
    char code = code_of(a);
    if (is_byte_code(code)) {
        return zv_obj_new_small_int(array_bytes(a)[index]);
    }
    return zv_binary_get_val_array(code, array_bytes(a), index);
}

void array_append_one(zv_obj_array_t *a, zv_obj_t v) {
    array_reserve(a, 1, 8);  // arrays grow 8 items at a time
    // Stored before the length grows, so a refused value leaves the array as it was.
    store_item(a, a->len, v);
    a->len += 1;
    a->free -= 1;
}

// A source with a buffer is copied as raw bytes, without converting items; other iterables are
// converted one by one through array_append_one. If an item is refused halfway, those before it
// stay in the array.
void array_extend_from(zv_obj_array_t *a, zv_obj_t src) {
    zv_buffer_info_t info;
    if (!zv_obj_is_str(src) && buffer_of(src, &info, ZV_BUFFER_READ)) {
        // Two arrays must have the same element code, since a raw copy would reinterpret the
        // bytes. A bytearray takes the bytes of an array of whatever kind.
        if (!is_bytearray(a) && zv_obj_is_type(src, &zv_type_array) &&
            code_of(zv_obj_to_ptr<zv_obj_array_t>(src)) != code_of(a)) {
            zv_raise_TypeError(ZV_ERROR_TEXT("can only extend with array of same kind"));
        }
        size_t size = item_size(a);
        // The byte length becomes an item count, rounded down: 5 bytes give an 'h' array 2 items.
        // array_construct and array_frombytes raise for such a length instead.
        array_append_raw(a, static_cast<const byte *>(info.buf), info.len / size, 0);
        return;
    }
    if (zv_obj_is_str(src) && is_bytearray(a)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("expected an iterable of ints, not str"));
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(src, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        array_append_one(a, x);
    }
}

// Fills a new array from an initializer: raw bytes from a bytes-like source, else items.
void array_construct(zv_obj_array_t *a, zv_obj_t src) {
    zv_buffer_info_t info;
    // Typed arrays take raw bytes only from bytes and bytearray objects here, so array('h',
    // b'\x01\x00') holds the single item 1. A bytearray takes the raw bytes of other buffers too,
    // including those of a typed array.
    if ((is_bytearray(a) || zv_obj_is_exact_type(src, &zv_type_bytes) || zv_obj_is_type(src, &zv_type_bytearray)) &&
        !zv_obj_is_str(src) && buffer_of(src, &info, ZV_BUFFER_READ)) {
        size_t size = item_size(a);
        if (info.len % size != 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("bytes length not a multiple of item size"));
        }
        array_append_raw(a, static_cast<const byte *>(info.buf), info.len / size, 0);
        return;
    }
    if (zv_obj_is_str(src) && is_bytearray(a)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("expected an iterable of ints, not str"));
    }
    // Any other source gives items, converted one by one (an array of another kind too).
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(src, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        array_append_one(a, x);
    }
}

// Sorts out the forms of the constructor in order: no argument, a count, a string, then a buffer
// or iterable. The order matters, because an object that offers a buffer must be copied even if it
// could also serve as an integer.
zv_obj_t bytearray_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 0, 3, false);
    if (n_args == 0) {
        return zv_obj_from_ptr(array_new(&zv_type_bytearray, ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY, 0));
    }
    zv_obj_t src = args[0];
    zv_buffer_info_t src_info;
    // A null count means that the source is no integer. Strings and buffers are ruled out before
    // zv_obj_index_maybe is asked.
    zv_obj_t count = zv_obj_is_str(src) || zv_get_buffer(src, &src_info, ZV_BUFFER_READ) ? ZV_OBJ_NULL
                                                                                       : zv_obj_index_maybe(src);
    if (count != ZV_OBJ_NULL) {
        if (n_args > 1) {
            zv_raise_TypeError(ZV_ERROR_TEXT("wrong number or type of arguments"));
        }
        zv_int_t n = zv_obj_get_int(count);
        if (n < 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("negative count"));
        }
        // A count gives that many zero bytes, so bytearray(3) holds three zeros.
        return zv_obj_from_ptr(array_new(&zv_type_bytearray, ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY, size_t(n)));
    }
    if (zv_obj_is_str(src)) {
        if (n_args == 1) {
            zv_raise_TypeError(ZV_ERROR_TEXT("string argument without an encoding"));
        }
        size_t len;
        const byte *d = zv_obj_str_get_data(src, &len);
        return zv_obj_new_bytearray(len, d);
    }
    zv_obj_array_t *a = array_new(&zv_type_bytearray, ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY, 0);
    array_construct(a, src);
    return zv_obj_from_ptr(a);
}

// Codes an array may hold: the table less the struct-only ones.
char array_code_arg(zv_obj_t code_in) {
    size_t len;
    const byte *s = zv_obj_str_get_data(zv_obj_str_intern_checked(code_in), &len);
    // The length test comes first, so that s[0] is not examined for an empty string. Pad bytes and
    // half floats are refused here although zv_binary_get_size knows their sizes.
    if (len != 1 || s[0] == 'x' || s[0] == 'e' || s[0] < 'A') {
        zv_raise_ValueError(ZV_ERROR_TEXT("bad typecode (must be b, B, h, H, i, I, l, L, q, Q, f or d)"));
    }
    // Called for its check alone: it raises ValueError for a letter that is no element code. The
    // size is not needed here.
    zv_binary_get_size('@', char(s[0]), nullptr);
    return char(s[0]);
}

zv_obj_t array_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 2, false);
    char code = array_code_arg(args[0]);
    zv_obj_array_t *a = array_new(&zv_type_array, code, 0);
    if (n_args == 2) {
        array_construct(a, args[1]);
    }
    return zv_obj_from_ptr(a);
}

zv_obj_t memoryview_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 1, false);
    zv_obj_t src = args[0];
    // A view of a view copies the whole record, so offset, length, element code and writable bit
    // carry over. For a C buffer the anchor is shared as well, and releasing one view then ends
    // the other.
    if (zv_obj_is_type(src, &zv_type_memoryview)) {
        auto *other = zv_obj_to_ptr<zv_obj_array_t>(src);
        check_not_released(other);
        auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
        *v = *other;
        return zv_obj_from_ptr(v);
    }
    zv_buffer_info_t info;
    if (!buffer_of(src, &info, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
    }
    zv_buffer_info_t winfo;
    // Writability is found by asking for the buffer a second time with read and write access. A
    // refusal is no error and just makes the view read-only.
    bool writable = !zv_obj_is_str_or_bytes(src) && zv_get_buffer(src, &winfo, ZV_BUFFER_RW);
    char code = char(info.typecode);
    // A bytearray's own code, or none at all, is shown to Python as unsigned bytes, so that
    // code_of and the format attribute give 'B'.
    if (code == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY || code == 0) {
        code = 'B';
    }
    size_t size = zv_binary_get_size('@', code, nullptr);
    // The length is passed in items, not bytes: an 'i' array of 3 items reports 12 bytes and gives
    // a view of length 3.
    return zv_obj_new_memoryview(uint8_t(code | (writable ? ZV_OBJ_ARRAY_TYPECODE_FLAG_RW : 0)), info.len / size,
        info.buf);
}

void bytearray_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    zv_print_str(print, "bytearray(b");
    // An empty bytearray prints from a literal, because one made by reference may hold whatever
    // pointer its creator passed in.
    zv_str_print_quoted(print, a->len > 0 ? static_cast<const byte *>(a->items) : reinterpret_cast<const byte *>(""), a->len, true);
    zv_print_str(print, ")");
}

void array_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    zv_printf(print, "array('%c'", code_of(a));
    if (a->len > 0) {
        zv_print_str(print, ", [");
        for (size_t i = 0; i < a->len; ++i) {
            if (i > 0) {
                zv_print_str(print, ", ");
            }
            // Items print by their repr after decoding, so the output has the form of a
            // constructor call, such as array('h', [1, -2]). An empty array leaves the list out.
            zv_obj_print_helper(print, load_item(a, i), PRINT_REPR);
        }
        zv_print_str(print, "]");
    }
    zv_print_str(print, ")");
}

void memoryview_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    // Printing does not raise for a released view, unlike its length or items, so such an object
    // can still be shown.
    zv_printf(print, is_released(a) ? "<released memory at %p>" : "<memory at %p>", o);
}

// Serves all three types; the release check has no effect on arrays and bytearrays. A null result
// tells the runtime that the operator is not supported.
zv_obj_t array_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            check_not_released(a);
            return zv_obj_new_bool(a->len != 0);
        case ZV_UNARY_OP_LEN:
            check_not_released(a);
            return zv_obj_new_small_int(zv_int_t(a->len));
        default:
            return ZV_OBJ_NULL;
    }
}

// Returns 0 on success and 1 on refusal. A released view refuses instead of raising, so code that
// merely probes for a buffer sees an object without one. Arrays and bytearrays grant write access
// without a test.
int array_get_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    if (is_view(a)) {
        if (is_released(a)) {
            return 1;
        }
        if ((flags & ZV_BUFFER_WRITE) && (a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0) {
            return 1;
        }
    }
    info->buf = array_bytes(a);
    // The buffer length is in bytes while len counts items. Consumers in this code divide by the
    // item size to get back.
    info->len = a->len * item_size(a);
    info->typecode = code_of(a);
    return 0;
}

bool bytes_find(const byte *hay, size_t hlen, const byte *needle, size_t nlen) {
    if (nlen == 0) {
        return true;
    }
    // Writing the bound as i + nlen <= hlen avoids an unsigned hlen - nlen, which would wrap for a
    // needle longer than the contents.
    for (size_t i = 0; i + nlen <= hlen; ++i) {
        if (std::memcmp(hay + i, needle, nlen) == 0) {
            return true;
        }
    }
    return false;
}

// Item-wise comparison of two arrays: -1, 0, 1, as sequences compare.
int compare_items(zv_obj_array_t *a, zv_obj_array_t *b, bool eq_only) {
    // The first unequal pair decides, and the length counts only when the shorter array is a
    // prefix of the other: [1, 2] comes before [1, 2, 0], while [3] comes after both. With eq_only
    // a nonzero result just means different, which spares the items an ordering comparison they
    // may not support.
    size_t n = a->len < b->len ? a->len : b->len;
    for (size_t i = 0; i < n; ++i) {
        zv_obj_t x = load_item(a, i);
        zv_obj_t y = load_item(b, i);
        if (!zv_obj_equal(x, y)) {
            if (eq_only) {
                return 1;
            }
            return zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, x, y)) ? -1 : 1;
        }
    }
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

// Tells array_compare whether rhs is a zv_obj_array_t and may be cast to one. Having a buffer is
// not enough, since bytes objects have one too.
bool is_array_obj(zv_obj_t o) {
    return zv_obj_is_type(o, &zv_type_array) || zv_obj_is_type(o, &zv_type_bytearray) ||
           zv_obj_is_type(o, &zv_type_memoryview);
}

zv_obj_t array_compare(zv_binary_op_t op, zv_obj_array_t *a, zv_obj_t rhs) {
    zv_buffer_info_t rinfo;
    // An object that cannot be compared is simply unequal. For the ordering operators null is
    // returned, meaning not supported.
    if (zv_obj_is_str(rhs) || !buffer_of(rhs, &rinfo, ZV_BUFFER_READ)) {
        return op == ZV_BINARY_OP_EQUAL ? zv_const_false : ZV_OBJ_NULL;
    }
    int c;
    char rcode = char(rinfo.typecode);
    // Both sides must hold unsigned bytes for memcmp to give the item order. Code 'b' is left out
    // because its items are signed: the byte 0xff is -1 there and must sort below 0.
    if (is_byte_code(code_of(a)) && is_byte_code(rcode)) {
        const byte *l = array_bytes(a);
        size_t n = a->len < rinfo.len ? a->len : rinfo.len;
        // memcmp is skipped for an empty overlap, where a pointer might be null. On a tie the
        // shorter side is smaller, so b'ab' against b'abc' compares 2 equal bytes and then yields
        // -1. Here rinfo.len is also the item count, as the items are one byte wide.
        c = n == 0 ? 0 : std::memcmp(l, rinfo.buf, n);
        if (c == 0) {
            c = a->len < rinfo.len ? -1 : a->len > rinfo.len ? 1 : 0;
        }
    } else if (is_array_obj(rhs)) {
        auto *b = zv_obj_to_ptr<zv_obj_array_t>(rhs);
        check_not_released(b);
        c = compare_items(a, b, op == ZV_BINARY_OP_EQUAL);
    } else {
        return op == ZV_BINARY_OP_EQUAL ? zv_const_false : ZV_OBJ_NULL;
    }
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(c == 0);
        case ZV_BINARY_OP_LESS:
            return zv_obj_new_bool(c < 0);
        case ZV_BINARY_OP_LESS_EQUAL:
            return zv_obj_new_bool(c <= 0);
        case ZV_BINARY_OP_MORE:
            return zv_obj_new_bool(c > 0);
        default:
            // What remains is MORE_EQUAL, since array_binary_op sends only the five comparison
            // operators here.
            return zv_obj_new_bool(c >= 0);
    }
}

// A copy of a's items repeated n times; for the in-place form a itself grows.
zv_obj_t array_repeat(zv_obj_array_t *a, zv_obj_t self, size_t n, bool in_place) {
    size_t size = item_size(a);
    size_t old_bytes = a->len * size;
    // Both products are checked, first the item count and then its size in bytes, so the plain
    // multiplications below cannot wrap.
    size_t total = checked_bytes(a->len, n);
    checked_bytes(total, size);
    if (in_place) {
        // Growing reserves just the missing slots. A count of 0 shrinks the array and turns its
        // items into spare slots, while a count of 1 changes nothing.
        if (total > a->len) {
            array_reserve(a, total - a->len, 0);
        } else {
            a->free = uint32_t(a->free + a->len - total);
        }
        byte *p = static_cast<byte *>(a->items);
        // Starts after the existing items and copies them block by block. Three 2-byte items times
        // 3 give total 9, so the 6 bytes are copied to offsets 6 and 12. If the array is empty,
        // both offset and limit are 0 and the loop ends at once. The pointer is read after the
        // reserve, which may have moved the storage.
        for (size_t off = old_bytes; off < total * size; off += old_bytes) {
            std::memcpy(p + off, p, old_bytes);
        }
        a->free -= uint32_t(total > a->len ? total - a->len : 0);
        a->len = total;
        return self;
    }
    zv_obj_array_t *r = array_new_like(a, total);
    for (size_t off = 0; off < total * size; off += old_bytes) {
        std::memcpy(static_cast<byte *>(r->items) + off, array_bytes(a), old_bytes);
    }
    return zv_obj_from_ptr(r);
}

zv_obj_t array_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(lhs);
    // This check covers the left operand for all the operators below.
    check_not_released(a);
    zv_buffer_info_t rinfo;
    switch (op) {
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD: {
            if (is_view(a)) {
                return ZV_OBJ_NULL;
            }
            // Unlike extend, + and += demand a buffer on the right, so adding a list raises here
            // even though array_extend_from could iterate over it.
            if (!buffer_of(rhs, &rinfo, ZV_BUFFER_READ) || zv_obj_is_str(rhs)) {
                zv_raise_TypeError(ZV_ERROR_TEXT("can't concat this type to an array"));
            }
            if (!is_bytearray(a) && zv_obj_is_type(rhs, &zv_type_array) &&
                code_of(zv_obj_to_ptr<zv_obj_array_t>(rhs)) != code_of(a)) {
                zv_raise_TypeError(ZV_ERROR_TEXT("bad argument type for built-in operation"));
            }
            // The in-place form must return the same object. Its append path also copes with a
            // right side that lies in this array's own storage.
            if (op == ZV_BINARY_OP_INPLACE_ADD) {
                array_extend_from(a, rhs);
                return lhs;
            }
            size_t size = item_size(a);
            size_t extra = rinfo.len / size;
            if (a->len > SIZE_MAX - extra) {
                m_malloc_fail(SIZE_MAX);
            }
            zv_obj_array_t *r = array_new_like(a, a->len + extra);
            if (a->len > 0) {
                std::memcpy(r->items, array_bytes(a), a->len * size);
            }
            if (extra > 0) {
                std::memcpy(static_cast<byte *>(r->items) + a->len * size, rinfo.buf, extra * size);
            }
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_REVERSE_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            // A view never owns or resizes its storage.
            zv_obj_t times = zv_obj_is_float(rhs) ? ZV_OBJ_NULL : zv_obj_index_maybe(rhs);
            if (is_view(a) || times == ZV_OBJ_NULL) {
                return ZV_OBJ_NULL;
            }
            // A count too large for a machine word saturates instead of failing to convert, and
            // the size checks or the allocator then refuse it. On an empty array the result is
            // still empty.
            zv_int_t count = zv_obj_get_int_saturated(times);
            // As for every sequence, a count below 1 gives an empty result.
            size_t n = count < 0 ? 0 : size_t(count);
            return array_repeat(a, lhs, n, op == ZV_BINARY_OP_INPLACE_MULTIPLY);
        }
        case ZV_BINARY_OP_CONTAINS: {
            // For a bytearray, a buffer on the right is searched for as a run of bytes, and an
            // integer as a single byte. Arrays and views take the loop below, which compares item
            // by item.
            if (is_bytearray(a)) {
                if (buffer_of(rhs, &rinfo, ZV_BUFFER_READ)) {
                    return zv_obj_new_bool(bytes_find(array_bytes(a), a->len, static_cast<const byte *>(rinfo.buf), rinfo.len));
                }
                if (zv_obj_is_int(rhs)) {
                    zv_int_t v = zv_obj_get_int_saturated(rhs);
                    if (v < 0 || v > 255) {
                        zv_raise_ValueError(ZV_ERROR_TEXT("byte must be in range(0, 256)"));
                    }
                    return zv_obj_new_bool(a->len > 0 && std::memchr(array_bytes(a), int(v), a->len) != nullptr);
                }
                zv_raise_TypeError(ZV_ERROR_TEXT("a bytes-like object is required"));
            }
            for (size_t i = 0; i < a->len; ++i) {
                if (zv_obj_equal(load_item(a, i), rhs)) {
                    return zv_const_true;
                }
            }
            return zv_const_false;
        }
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_MORE_EQUAL:
            if (is_view(a) && op != ZV_BINARY_OP_EQUAL) {
                return ZV_OBJ_NULL;  // views only compare for equality
            }
            return array_compare(op, a, rhs);
        default:
            return ZV_OBJ_NULL;
    }
}

// A private array of a's kind holding the items of value (a slice source).
zv_obj_array_t *slice_source(zv_obj_array_t *a, zv_obj_t value) {
    // An integer is turned away early and a string gets this message too. Buffers and other
    // iterables go on to array_extend_from.
    if (zv_obj_is_str(value) || zv_obj_is_int(value) || zv_obj_is_bool(value)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("can assign only bytes, buffers, or iterables of ints in range(0, 256)"));
    }
    char code = code_of(a);
    // Arrays and views of unsigned bytes also get a bytearray as the copy. Its items have the same
    // width, bad values raise ValueError, and a typed array is accepted as a source of raw bytes.
    zv_obj_array_t *src = array_new(is_byte_code(code) ? &zv_type_bytearray : &zv_type_array,
        is_byte_code(code) ? char(ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY) : code, 0);
    array_extend_from(src, value);
    return src;
}

// Stores value (null deletes) into the n items of slice b. Only an array or bytearray
// with a step of 1 changes size; a view keeps its length.
void slice_store(zv_obj_array_t *a, const zv_bound_slice_t &b, size_t n, zv_obj_t value) {
    size_t old_len = a->len;
    size_t size = item_size(a);
    if (value == ZV_OBJ_NULL) {
        // keep every item the slice does not name, in order
        byte *p = array_bytes(a);
        size_t out = 0;
        long long step = b.step;
        for (size_t i = 0; i < old_len; ++i) {
            // d is the distance from the slice start, measured in the direction of the step. An
            // item is named if d is a multiple of the step and fewer than n steps away. For del
            // a[4::-2] on 6 items, n is 3: items 4, 2 and 0 have distances 0, 2 and 4 and go, and
            // items 1, 3 and 5 close up to the front.
            long long d = step > 0 ? (long long)i - b.start : (long long)b.start - (long long)i;
            bool named = d >= 0 && d % (step > 0 ? step : -step) == 0 &&
                         size_t(d / (step > 0 ? step : -step)) < n;
            if (!named) {
                // out never passes i, so an item moves down or stays, and no item is overwritten
                // before it has been read.
                std::memmove(p + out * size, p + i * size, size);
                ++out;
            }
        }
        a->free += uint32_t(old_len - out);
        a->len = out;
        return;
    }
    // A private copy of the source first: it may be this very array.
    zv_obj_array_t *src = slice_source(a, value);
    size_t m = src->len;
    const byte *s = static_cast<const byte *>(src->items);
    // In these cases items are replaced where they stand, so the source must have exactly n of
    // them.
    if (b.step != 1 || is_view(a)) {
        if (m != n) {
            if (is_view(a)) {
                zv_raise_ValueError(ZV_ERROR_TEXT("memoryview assignment: lvalue and rvalue have different structures"));
            }
            zv_raise_msg_varg(&zv_type_ValueError,
                ZV_ERROR_TEXT("attempt to assign bytes of size %d to extended slice of size %d"), int(m), int(n));
        }
        byte *p = array_bytes(a);
        long long at = b.start;
        for (size_t k = 0; k < n; ++k, at += b.step) {
            std::memcpy(p + size_t(at) * size, s + k * size, size);
        }
        return;
    }
    size_t start = size_t(b.start);
    // The items after the slice. An empty slice such as a[2:2] has n 0, so the new items are
    // inserted and everything from item 2 on is tail.
    size_t tail = old_len - start - n;
    // Growth comes before the moves, so that the tail has room, and array_bytes is called
    // afterwards because the block may have changed. Shrinking is recorded only at the end, once
    // the tail has moved down.
    if (m > n) {
        array_reserve(a, m - n, 0);
        a->len += m - n;
        a->free -= uint32_t(m - n);
    }
    byte *p = array_bytes(a);
    // Assigning 3 items to a[1:3] of a 5-item array gives start 1, n 2, m 3 and tail 2: items 3
    // and 4 move to 4 and 5, then the new ones fill 1 to 3. The ranges may overlap, hence memmove,
    // and the tail must move before the source is copied in.
    std::memmove(p + (start + m) * size, p + (start + n) * size, tail * size);
    if (m > 0) {
        std::memcpy(p + start * size, s, m * size);
    }
    if (m < n) {
        a->len -= n - m;
        a->free += uint32_t(n - m);
    }
}

zv_obj_t array_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(self);
    check_not_released(a);
    // The value argument selects the operation: ZV_OBJ_SENTINEL reads, null deletes and anything
    // else is stored. Both refusals for views come before the index is looked at.
    if (value == ZV_OBJ_NULL && is_view(a)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("cannot delete memory"));
    }
    if (value != ZV_OBJ_SENTINEL && is_view(a) && (a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("cannot modify read-only memory"));
    }
    size_t size = item_size(a);
    if (zv_obj_is_slice(index)) {
        zv_bound_slice_t b;
        zv_obj_slice_indices(index, zv_int_t(a->len), &b);
        long long span = b.step > 0 ? (long long)b.stop - b.start : (long long)b.start - b.stop;
        long long astep = b.step > 0 ? b.step : -(long long)b.step;
        // Divides rounding up, with the step made positive. a[1:8:3] has span 7, so (7 + 2) / 3
        // gives 3 items at 1, 4 and 7. A start already at or past the stop gives 0.
        size_t n = span > 0 ? size_t((span + astep - 1) / astep) : 0;
        if (value != ZV_OBJ_SENTINEL) {
            slice_store(a, b, n, value);
            return zv_const_none;
        }
        if (is_view(a)) {
            if (b.step != 1) {
                zv_raise_NotImplementedError(ZV_ERROR_TEXT("memoryview slices need a step of 1"));
            }
            // A slice of a view is a view of the same memory.
            size_t start = size_t(a->free) + (n > 0 ? size_t(b.start) : 0);
            if (start > 0xffffff) {
                zv_raise_OverflowError_varg(ZV_ERROR_TEXT("memoryview offset too large"));
            }
            auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
            *v = *a;
            // The record copy has already carried over the typecode with its writable bit and the
            // items pointer, so only the offset and length differ.
            v->free = uint32_t(start);
            v->len = n;
            return zv_obj_from_ptr(v);
        }
        zv_obj_array_t *r = array_new_like(a, n);
        const byte *src = array_bytes(a);
        byte *dst = static_cast<byte *>(r->items);
        // Signed, because with a negative step the position goes below 0 after the last item has
        // been copied.
        long long at = b.start;
        for (size_t k = 0; k < n; ++k, at += b.step) {
            std::memcpy(dst + k * size, src + size_t(at) * size, size);
        }
        return zv_obj_from_ptr(r);
    }
    size_t i = zv_get_index(a->base.type, a->len, index, false);
    if (value == ZV_OBJ_SENTINEL) {
        return load_item(a, i);
    }
    if (value == ZV_OBJ_NULL) {
        // Closes the gap and turns the freed slot into a spare one. The block itself is kept.
        byte *p = array_bytes(a);
        std::memmove(p + i * size, p + (i + 1) * size, (a->len - i - 1) * size);
        a->len -= 1;
        a->free += 1;
        return zv_const_none;
    }
    store_item(a, i, value);
    return zv_const_none;
}

// Refers to the array object and a position, not to a data pointer, so iteration goes on correctly
// when an append moves the storage.
struct array_it_t {
    zv_obj_base_t base;
    zv_obj_t array;
    size_t cur;
};
// array_getiter builds the iterator inside the caller's buffer when it gets one, so the struct
// must not outgrow it.
static_assert(sizeof(array_it_t) <= sizeof(zv_obj_iter_buf_t));

zv_obj_t array_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<array_it_t>(self);
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(it->array);
    check_not_released(a);
    // The length is read at every step: the array may grow or the view be released.
    if (it->cur < a->len) {
        return load_item(a, it->cur++);
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_array_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, array_it_iternext);

namespace {

zv_obj_t array_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    check_not_released(zv_obj_to_ptr<zv_obj_array_t>(o));
    // With a caller's buffer nothing is allocated, and the iterator lives only as long as that
    // buffer. Without one it goes on the heap. Both paths set the fields below, the type included.
    array_it_t *it = iter_buf != nullptr ? reinterpret_cast<array_it_t *>(iter_buf) : zv_obj_malloc<array_it_t>(&zv_type_array_it);
    it->base.type = &zv_type_array_it;
    it->array = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_array_t *self_of(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_array_t>(o); }

zv_obj_t array_append(zv_obj_t self, zv_obj_t arg) {
    array_append_one(self_of(self), arg);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_append_obj, array_append);

zv_obj_t array_extend(zv_obj_t self, zv_obj_t arg) {
    array_extend_from(self_of(self), arg);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_extend_obj, array_extend);

zv_obj_t array_insert(zv_obj_t self, zv_obj_t index_in, zv_obj_t value) {
    zv_obj_array_t *a = self_of(self);
    zv_int_t i = zv_obj_get_int_saturated(index_in);
    zv_int_t len = zv_int_t(a->len);
    // A position outside the array is clamped and does not raise. With 3 items, -1 inserts before
    // the last, -9 at the front and 10 at the end.
    if (i < 0) {
        i += len;
        if (i < 0) {
            i = 0;
        }
    }
    if (i > len) {
        i = len;
    }
    // Converted first, so a bad value leaves the array as it was.
    zv_obj_array_t *one = array_new_like(a, 1);
    store_item(one, 0, value);
    array_reserve(a, 1, 8);
    size_t size = item_size(a);
    // Read after array_reserve, which may have replaced the block.
    byte *p = array_bytes(a);
    std::memmove(p + (size_t(i) + 1) * size, p + size_t(i) * size, (a->len - size_t(i)) * size);
    std::memcpy(p + size_t(i) * size, one->items, size);
    a->len += 1;
    a->free -= 1;
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_3(array_insert_obj, array_insert);

// The index must be below len, or the tail length would wrap. Views on the same storage keep their
// own length and see the shifted bytes.
void remove_at(zv_obj_array_t *a, size_t i) {
    size_t size = item_size(a);
    byte *p = array_bytes(a);
    std::memmove(p + i * size, p + (i + 1) * size, (a->len - i - 1) * size);
    a->len -= 1;
    a->free += 1;
}

zv_obj_t array_pop(size_t n_args, const zv_obj_t *args) {
    zv_obj_array_t *a = self_of(args[0]);
    if (a->len == 0) {
        zv_raise_IndexError(ZV_ERROR_TEXT("pop from empty array"));
    }
    size_t i = a->len - 1;
    if (n_args > 1) {
        i = zv_get_index(a->base.type, a->len, args[1], false);
    }
    // The value is read before remove_at overwrites its slot.
    zv_obj_t v = load_item(a, i);
    remove_at(a, i);
    return v;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(array_pop_obj, 1, 2, array_pop);

// The index of the first item equal to value, or len.
size_t find_item(zv_obj_array_t *a, zv_obj_t value) {
    for (size_t i = 0; i < a->len; ++i) {
        if (zv_obj_equal(load_item(a, i), value)) {
            return i;
        }
    }
    return a->len;
}

zv_obj_t array_remove(zv_obj_t self, zv_obj_t value) {
    zv_obj_array_t *a = self_of(self);
    if (is_bytearray(a)) {
        // Called only for its range check, so that a value that is no byte raises the range error
        // and not the message that it was not found.
        byte_value(value);
    }
    size_t i = find_item(a, value);
    if (i == a->len) {
        zv_raise_ValueError(is_bytearray(a) ? ZV_ERROR_TEXT("value not found in bytearray")
                                            : ZV_ERROR_TEXT("array.remove(x): x not in array"));
    }
    remove_at(a, i);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_remove_obj, array_remove);

zv_obj_t array_reverse(zv_obj_t self) {
    zv_obj_array_t *a = self_of(self);
    size_t size = item_size(a);
    byte *p = array_bytes(a);
    // Large enough for the widest element, 8 bytes for 'q', 'Q' and 'd'. A wider code in
    // zv_binary_get_size would need a larger buffer.
    byte tmp[8];
    // j is one past the right-hand item. With 5 items the pairs 0 and 4, then 1 and 3 are swapped,
    // and the loop stops at i 2, j 3 with the middle one in place. Lengths 0 and 1 do nothing.
    for (size_t i = 0, j = a->len; i + 1 < j; ++i, --j) {
        std::memcpy(tmp, p + i * size, size);
        std::memcpy(p + i * size, p + (j - 1) * size, size);
        std::memcpy(p + (j - 1) * size, tmp, size);
    }
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(array_reverse_obj, array_reverse);

zv_obj_t array_clear(zv_obj_t self) {
    zv_obj_array_t *a = self_of(self);
    a->free += uint32_t(a->len);
    a->len = 0;
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(array_clear_obj, array_clear);

zv_obj_t array_copy(zv_obj_t self) {
    zv_obj_array_t *a = self_of(self);
    zv_obj_array_t *r = array_new_like(a, a->len);
    if (a->len > 0) {
        std::memcpy(r->items, array_bytes(a), a->len * item_size(a));
    }
    return zv_obj_from_ptr(r);
}
ZV_DEFINE_CONST_FUN_OBJ_1(array_copy_obj, array_copy);

// Counts equal items of a typed array. The count and index methods of a bytearray are different
// functions, which bytes_forward passes to the bytes type.
zv_obj_t array_count(zv_obj_t self, zv_obj_t value) {
    zv_obj_array_t *a = self_of(self);
    zv_int_t n = 0;
    for (size_t i = 0; i < a->len; ++i) {
        n += zv_obj_equal(load_item(a, i), value) ? 1 : 0;
    }
    return zv_obj_new_small_int(n);
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_count_obj, array_count);

zv_obj_t array_index(zv_obj_t self, zv_obj_t value) {
    zv_obj_array_t *a = self_of(self);
    size_t i = find_item(a, value);
    if (i == a->len) {
        zv_raise_ValueError(ZV_ERROR_TEXT("array.index(x): x not in array"));
    }
    return zv_obj_new_small_int(zv_int_t(i));
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_index_obj, array_index);

zv_obj_t array_tolist(zv_obj_t self) {
    zv_obj_array_t *a = self_of(self);
    // Needed because memoryviews use this method as well, through memoryview_attr. The same goes
    // for array_tobytes.
    check_not_released(a);
    zv_obj_t list = zv_obj_new_list(0, nullptr);
    for (size_t i = 0; i < a->len; ++i) {
        zv_obj_list_append(list, load_item(a, i));
    }
    return list;
}
ZV_DEFINE_CONST_FUN_OBJ_1(array_tolist_obj, array_tolist);

zv_obj_t array_tobytes(zv_obj_t self) {
    zv_obj_array_t *a = self_of(self);
    check_not_released(a);
    return zv_obj_new_bytes(array_bytes(a), a->len * item_size(a));
}
ZV_DEFINE_CONST_FUN_OBJ_1(array_tobytes_obj, array_tobytes);

// Appends the machine form of whole items, with no conversion. The length is checked first, so a
// refused source leaves the array unchanged: 3 bytes cannot extend an 'h' array.
zv_obj_t array_frombytes(zv_obj_t self, zv_obj_t src) {
    zv_obj_array_t *a = self_of(self);
    zv_buffer_info_t info;
    if (zv_obj_is_str(src) || !buffer_of(src, &info, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("a bytes-like object is required"));
    }
    size_t size = item_size(a);
    if (info.len % size != 0) {
        zv_raise_ValueError(ZV_ERROR_TEXT("bytes length not a multiple of item size"));
    }
    array_append_raw(a, static_cast<const byte *>(info.buf), info.len / size, 0);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(array_frombytes_obj, array_frombytes);

void array_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // A non-null dest[0] means an attribute is being stored or deleted. Returning with dest
    // untouched refuses it, so these attributes are read-only.
    if (dest[0] != ZV_OBJ_NULL) {
        return;
    }
    zv_obj_array_t *a = self_of(self);
    if (attr == ZV_QSTR_typecode) {
        char c = code_of(a);
        dest[0] = zv_obj_new_str_via_qstr(&c, 1);
    } else if (attr == ZV_QSTR_itemsize) {
        dest[0] = zv_obj_new_small_int(zv_int_t(item_size(a)));
    }
}

// The methods of typed arrays. Several entries are shared with bytearray_locals_table, so a change
// to one of those functions affects both types.
const zv_rom_map_elem_t array_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&array_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_extend), ZV_ROM_PTR(&array_extend_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_insert), ZV_ROM_PTR(&array_insert_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&array_pop_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&array_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_reverse), ZV_ROM_PTR(&array_reverse_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_count), ZV_ROM_PTR(&array_count_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_index), ZV_ROM_PTR(&array_index_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tolist), ZV_ROM_PTR(&array_tolist_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tobytes), ZV_ROM_PTR(&array_tobytes_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_frombytes), ZV_ROM_PTR(&array_frombytes_obj)},
};
ZV_DEFINE_CONST_DICT(array_locals_dict, array_locals_table);

// The bytes methods, for a bytearray: they run on a bytes copy of the contents, with
// bytes-like arguments copied to bytes too, and bytes results come back as bytearrays.
zv_obj_t as_bytes_arg(zv_obj_t o) {
    // A released view yields no buffer and is passed on as it is. Other objects, such as integers
    // or None, also go through unchanged.
    if (zv_obj_is_type(o, &zv_type_bytearray) || zv_obj_is_type(o, &zv_type_memoryview) ||
        zv_obj_is_type(o, &zv_type_array)) {
        zv_buffer_info_t info;
        if (zv_get_buffer(o, &info, ZV_BUFFER_READ)) {
            return zv_obj_new_bytes(static_cast<const byte *>(info.buf), info.len);
        }
    }
    if (zv_obj_is_exact_type(o, &zv_type_tuple)) {
        // startswith/endswith take a tuple of prefixes
        auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(o);
        // A new tuple is built, so the caller's own is not changed when the prefixes are replaced.
        zv_obj_t r = zv_obj_new_tuple(t->len, t->items);
        auto *rt = zv_obj_to_ptr<zv_obj_tuple_t>(r);
        for (size_t i = 0; i < rt->len; ++i) {
            rt->items[i] = as_bytes_arg(rt->items[i]);
        }
        return r;
    }
    return o;
}

zv_obj_t as_bytearray_result(zv_obj_t r) {
    // Only exact bytes objects are wrapped. Results such as an index, a bool or the str from
    // decode fall through to the end and are returned as they are.
    if (zv_obj_is_exact_type(r, &zv_type_bytes)) {
        size_t len;
        const byte *d = zv_obj_str_get_data(r, &len);
        return zv_obj_new_bytearray(len, d);
    }
    if (zv_obj_is_exact_type(r, &zv_type_list) || zv_obj_is_exact_type(r, &zv_type_tuple)) {
        // a fresh container from split or partition: its parts become bytearrays
        size_t n;
        zv_obj_t *items;
        if (zv_obj_is_exact_type(r, &zv_type_list)) {
            zv_obj_list_get(r, &n, &items);
        } else {
            zv_obj_get_array(r, &n, &items);
        }
        for (size_t i = 0; i < n; ++i) {
            if (zv_obj_is_exact_type(items[i], &zv_type_bytes)) {
                // The parts are replaced inside the container itself, which is acceptable only
                // while the forwarded method hands out a container that nobody else holds.
                items[i] = as_bytearray_result(items[i]);
            }
        }
    }
    return r;
}

// Counts slots after the method and self: one for a positional argument and two, key and value,
// for a keyword. It sets the size of the call array, so the check in bytes_forward must stay in
// step with it.
constexpr size_t kMaxForwardArgs = 8;

zv_obj_t bytes_forward(qstr name, size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_obj_array_t *a = self_of(args[0]);
    size_t n_kw = kw != nullptr ? kw->used : 0;
    if (n_args - 1 + 2 * n_kw > kMaxForwardArgs) {
        zv_raise_TypeError(ZV_ERROR_TEXT("too many arguments"));
    }
    zv_obj_t call[2 + kMaxForwardArgs];
    // The contents can be taken straight from items because a bytearray has no offset and its
    // items are single bytes. The bytes method works on that copy and cannot change the bytearray.
    // The method and its self go into call[0] and call[1].
    zv_load_method(zv_obj_new_bytes(static_cast<const byte *>(a->items), a->len), name, call);
    for (size_t i = 1; i < n_args; ++i) {
        call[1 + i] = name == ZV_QSTR_join ? args[i] : as_bytes_arg(args[i]);
    }
    if (name == ZV_QSTR_join) {
        // the parts may be bytearrays: give the bytes join bytes
        zv_obj_t list = zv_obj_new_list(0, nullptr);
        zv_obj_iter_buf_t buf;
        zv_obj_t it = zv_getiter(args[1], &buf);
        for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
            zv_obj_list_append(list, as_bytes_arg(x));
        }
        call[2] = list;
    }
    // Keywords start right after the positional arguments. With self and one argument n_args is 2:
    // the argument sits in call[2] and the first key goes to call[3].
    size_t at = 1 + n_args;
    if (kw != nullptr) {
        // The map is a hash table with gaps, so the loop runs over its allocated slots and skips
        // the empty ones. The number of filled ones must equal kw->used, from which n_kw was
        // taken.
        for (size_t i = 0; i < kw->alloc; ++i) {
            if (zv_map_slot_is_filled(kw, i)) {
                call[at++] = kw->table[i].key;
                call[at++] = as_bytes_arg(kw->table[i].value);
            }
        }
    }
    return as_bytearray_result(zv_call_method_n_kw(n_args - 1, n_kw, call));
}

// The name is used three times: for the C++ function, for the function object and for the interned
// string that looks up the bytes method. It must therefore be spelled exactly as in Python.
#define ZV_BYTEARRAY_FORWARD(name)                                                  \
    zv_obj_t bytearray_##name(size_t n_args, const zv_obj_t *args, zv_map_t *kw) { \
        return bytes_forward(ZV_QSTR_##name, n_args, args, kw);                     \
    }                                                                               \
    ZV_DEFINE_CONST_FUN_OBJ_KW(bytearray_##name##_obj, 1, bytearray_##name);

// A name added here also needs a ZV_BYTEARRAY_ENTRY in bytearray_locals_table, or Python code
// cannot reach it.
ZV_BYTEARRAY_FORWARD(hex)
ZV_BYTEARRAY_FORWARD(decode)
ZV_BYTEARRAY_FORWARD(find)
ZV_BYTEARRAY_FORWARD(rfind)
ZV_BYTEARRAY_FORWARD(index)
ZV_BYTEARRAY_FORWARD(rindex)
ZV_BYTEARRAY_FORWARD(join)
ZV_BYTEARRAY_FORWARD(split)
ZV_BYTEARRAY_FORWARD(splitlines)
ZV_BYTEARRAY_FORWARD(rsplit)
ZV_BYTEARRAY_FORWARD(startswith)
ZV_BYTEARRAY_FORWARD(endswith)
ZV_BYTEARRAY_FORWARD(strip)
ZV_BYTEARRAY_FORWARD(lstrip)
ZV_BYTEARRAY_FORWARD(rstrip)
ZV_BYTEARRAY_FORWARD(replace)
ZV_BYTEARRAY_FORWARD(count)
ZV_BYTEARRAY_FORWARD(partition)
ZV_BYTEARRAY_FORWARD(rpartition)
ZV_BYTEARRAY_FORWARD(center)
ZV_BYTEARRAY_FORWARD(ljust)
ZV_BYTEARRAY_FORWARD(rjust)
ZV_BYTEARRAY_FORWARD(zfill)
ZV_BYTEARRAY_FORWARD(expandtabs)
ZV_BYTEARRAY_FORWARD(lower)
ZV_BYTEARRAY_FORWARD(upper)
ZV_BYTEARRAY_FORWARD(swapcase)
ZV_BYTEARRAY_FORWARD(capitalize)
ZV_BYTEARRAY_FORWARD(title)
ZV_BYTEARRAY_FORWARD(isspace)
ZV_BYTEARRAY_FORWARD(isalpha)
ZV_BYTEARRAY_FORWARD(isdigit)
ZV_BYTEARRAY_FORWARD(isalnum)
ZV_BYTEARRAY_FORWARD(isupper)
ZV_BYTEARRAY_FORWARD(islower)

zv_obj_t bytearray_fromhex(zv_obj_t cls, zv_obj_t text) {
    (void)cls;
    zv_obj_t dest[3];
    // The parsing is left to bytes.fromhex, whose result is then wrapped. The load fills the first
    // two slots and the text goes into the third.
    zv_load_method(zv_obj_from_ptr(&zv_type_bytes), ZV_QSTR_fromhex, dest);
    dest[2] = text;
    return as_bytearray_result(zv_call_method_n_kw(1, 0, dest));
}
ZV_DEFINE_CONST_FUN_OBJ_2(bytearray_fromhex_fun_obj, bytearray_fromhex);
// The classmethod wrapper makes the runtime pass the class as first argument, which the function
// ignores: the result is a plain bytearray.
const zv_obj_static_class_method_t bytearray_fromhex_obj = {{&zv_type_classmethod}, ZV_ROM_PTR(&bytearray_fromhex_fun_obj)};

#define ZV_BYTEARRAY_ENTRY(name) {ZV_ROM_QSTR(ZV_QSTR_##name), ZV_ROM_PTR(&bytearray_##name##_obj)},

const zv_rom_map_elem_t bytearray_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&array_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_extend), ZV_ROM_PTR(&array_extend_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_insert), ZV_ROM_PTR(&array_insert_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pop), ZV_ROM_PTR(&array_pop_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&array_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_reverse), ZV_ROM_PTR(&array_reverse_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_clear), ZV_ROM_PTR(&array_clear_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_copy), ZV_ROM_PTR(&array_copy_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_fromhex), ZV_ROM_PTR(&bytearray_fromhex_obj)},
    ZV_BYTEARRAY_ENTRY(hex) ZV_BYTEARRAY_ENTRY(decode) ZV_BYTEARRAY_ENTRY(find) ZV_BYTEARRAY_ENTRY(rfind)
    ZV_BYTEARRAY_ENTRY(index) ZV_BYTEARRAY_ENTRY(rindex) ZV_BYTEARRAY_ENTRY(join) ZV_BYTEARRAY_ENTRY(split)
    ZV_BYTEARRAY_ENTRY(splitlines) ZV_BYTEARRAY_ENTRY(rsplit) ZV_BYTEARRAY_ENTRY(startswith)
    ZV_BYTEARRAY_ENTRY(endswith) ZV_BYTEARRAY_ENTRY(strip) ZV_BYTEARRAY_ENTRY(lstrip) ZV_BYTEARRAY_ENTRY(rstrip)
    ZV_BYTEARRAY_ENTRY(replace) ZV_BYTEARRAY_ENTRY(count) ZV_BYTEARRAY_ENTRY(partition)
    ZV_BYTEARRAY_ENTRY(rpartition) ZV_BYTEARRAY_ENTRY(center) ZV_BYTEARRAY_ENTRY(ljust) ZV_BYTEARRAY_ENTRY(rjust)
    ZV_BYTEARRAY_ENTRY(zfill) ZV_BYTEARRAY_ENTRY(expandtabs) ZV_BYTEARRAY_ENTRY(lower) ZV_BYTEARRAY_ENTRY(upper)
    ZV_BYTEARRAY_ENTRY(swapcase) ZV_BYTEARRAY_ENTRY(capitalize) ZV_BYTEARRAY_ENTRY(title)
    ZV_BYTEARRAY_ENTRY(isspace) ZV_BYTEARRAY_ENTRY(isalpha) ZV_BYTEARRAY_ENTRY(isdigit)
    ZV_BYTEARRAY_ENTRY(isalnum) ZV_BYTEARRAY_ENTRY(isupper) ZV_BYTEARRAY_ENTRY(islower)
};
ZV_DEFINE_CONST_DICT(bytearray_locals_dict, bytearray_locals_table);

// Makes a new view of the same memory with another element code. An 'h' view of 6 items at offset
// 2 covers 12 bytes from byte 4 on, so as 'i' it has 3 items at offset 1. No bytes are converted,
// and the writable bit carries over.
zv_obj_t memoryview_cast(zv_obj_t self, zv_obj_t code_in) {
    zv_obj_array_t *a = self_of(self);
    check_not_released(a);
    char code = array_code_arg(code_in);
    size_t old_size = item_size(a);
    size_t new_size = zv_binary_get_size('@', code, nullptr);
    size_t nbytes = a->len * old_size;
    if (nbytes % new_size != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("memoryview: length is not a multiple of itemsize"));
    }
    size_t start_byte = size_t(a->free) * old_size;
    if (start_byte % new_size != 0) {
        // the offset counts items of the new size, which cannot express this start
        zv_raise_TypeError(ZV_ERROR_TEXT("memoryview: start is not a multiple of itemsize"));
    }
    // A C-buffer view holds its marker in the typecode and an anchor in items. Giving it an
    // element code would make array_bytes take the anchor itself for the data.
    if (is_fixed(a)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("memoryview: this view cannot be cast"));
    }
    auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
    v->typecode = uint8_t(code | (a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW));
    v->free = uint32_t(start_byte / new_size);
    v->len = nbytes / new_size;
    v->items = a->items;
    return zv_obj_from_ptr(v);
}
ZV_DEFINE_CONST_FUN_OBJ_2(memoryview_cast_obj, memoryview_cast);

zv_obj_t memoryview_hex(size_t n_args, const zv_obj_t *args) {
    // The bytes copy also brings the release check with it. The optional separator is handed on to
    // the hex method of bytes.
    zv_obj_t b = array_tobytes(args[0]);
    zv_obj_t dest[4];
    zv_load_method(b, ZV_QSTR_hex, dest);
    if (n_args > 1) {
        dest[2] = args[1];
    }
    return zv_call_method_n_kw(n_args - 1, 0, dest);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(memoryview_hex_obj, 1, 2, memoryview_hex);

zv_obj_t memoryview_release_method(zv_obj_t self) {
    zv_obj_memoryview_release(self);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(memoryview_release_obj, memoryview_release_method);

void memoryview_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only attributes
    }
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(self);
    // Answered before any release check, so a view can be released twice without an error. The
    // other methods can be looked up on a released view too, and raise when they are called.
    if (attr == ZV_QSTR_release) {
        dest[0] = zv_obj_from_ptr(&memoryview_release_obj);
        dest[1] = self;
        return;
    }
    const zv_obj_fun_builtin_fixed_t *method = nullptr;
    if (attr == ZV_QSTR_readonly) {
        check_not_released(a);
        dest[0] = zv_obj_new_bool((a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0);
    } else if (attr == ZV_QSTR_nbytes) {
        check_not_released(a);
        dest[0] = zv_obj_new_small_int(zv_int_t(a->len * item_size(a)));
    } else if (attr == ZV_QSTR_itemsize) {
        check_not_released(a);
        dest[0] = zv_obj_new_small_int(zv_int_t(item_size(a)));
    } else if (attr == ZV_QSTR_format) {
        check_not_released(a);
        char c = code_of(a);
        dest[0] = zv_obj_new_str_via_qstr(&c, 1);
    } else if (attr == ZV_QSTR_tobytes) {
        method = &array_tobytes_obj;
    } else if (attr == ZV_QSTR_tolist) {
        method = &array_tolist_obj;
    } else if (attr == ZV_QSTR_cast) {
        method = &memoryview_cast_obj;
    } else if (attr == ZV_QSTR_hex) {
        dest[0] = zv_obj_from_ptr(&memoryview_hex_obj);
        dest[1] = self;
    }
    if (method != nullptr) {
        // A method is returned as a pair: the function in dest[0] and the object to bind in
        // dest[1]. Plain attributes set dest[0] alone.
        dest[0] = zv_obj_from_ptr(method);
        dest[1] = self;
    }
}

}  // namespace

// The three types share the unary, binary, subscript, iterator and buffer functions, which tell
// them apart by base.type. A change to one of these must be checked against all three.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_array, ZV_QSTR_array, ZV_TYPEFLAG_NONE,
    make_new, array_make_new, print, array_print, unary_op, array_unary_op,
    binary_op, array_binary_op, attr, array_attr, subscr, array_subscr, iter, array_getiter, buffer, array_get_buffer,
    locals_dict, &array_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytearray, ZV_QSTR_bytearray, ZV_TYPEFLAG_EQ_ANY_TYPE,
    make_new, bytearray_make_new, print, bytearray_print, unary_op, array_unary_op,
    binary_op, array_binary_op, subscr, array_subscr, iter, array_getiter, buffer, array_get_buffer,
    locals_dict, &bytearray_locals_dict);

// This type has no method table, so a new method or attribute has to be added to memoryview_attr.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_memoryview, ZV_QSTR_memoryview, ZV_TYPEFLAG_EQ_ANY_TYPE | ZV_TYPEFLAG_FINAL,
    make_new, memoryview_make_new, print, memoryview_print, unary_op, array_unary_op,
    binary_op, array_binary_op, attr, memoryview_attr, subscr, array_subscr, iter, array_getiter,
    buffer, array_get_buffer);

namespace {
const zv_rom_map_elem_t array_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_array)},
    {ZV_ROM_QSTR(ZV_QSTR_array), ZV_ROM_PTR(&zv_type_array)},
};
ZV_DEFINE_CONST_DICT(array_module_dict, array_module_table);
}  // namespace

// A const object at namespace scope has internal linkage in C++ unless it is declared extern, so
// this declaration comes before the definition.
extern const zv_obj_module_t zv_module_array;
const zv_obj_module_t zv_module_array = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&array_module_dict)};

// Copies n bytes from items. With a null pointer the bytes stay zero, as array_new left them.
zv_obj_t zv_obj_new_bytearray(size_t n, const void *items) {
    zv_obj_array_t *a = array_new(&zv_type_bytearray, ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY, n);
    if (items != nullptr && n > 0) {
        std::memcpy(a->items, items, n);
    }
    return zv_obj_from_ptr(a);
}

zv_obj_t zv_obj_new_bytearray_of_zeros(size_t n) {
    return zv_obj_from_ptr(array_new(&zv_type_bytearray, ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY, n));
}

// Wraps the caller's memory without a copy, so writes go straight into it. It starts with no spare
// slots; growing beyond n moves the contents to a new block, and from then on the two are
// separate. The memory must stay valid for as long as the object uses it.
zv_obj_t zv_obj_new_bytearray_by_ref(size_t n, void *items) {
    auto *a = zv_obj_malloc<zv_obj_array_t>(&zv_type_bytearray);
    a->typecode = ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY;
    a->free = 0;
    a->len = n;
    a->items = items;
    return zv_obj_from_ptr(a);
}

// The length counts items, and the typecode must already include the writable bit if writes are
// allowed. The offset starts at 0, so items must point at the first item itself.
zv_obj_t zv_obj_new_memoryview(uint8_t typecode, size_t nitems, void *items) {
    auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
    v->typecode = typecode;
    v->free = 0;
    v->len = nitems;
    v->items = items;
    return zv_obj_from_ptr(v);
}

// Makes a view of memory that its owner may take back later. Here len counts bytes, since such
// views have byte items. Slices and copies made from the view share the anchor, so the owner can
// end them together with zv_obj_memoryview_release.
zv_obj_t zv_obj_memoryview_new_fixed(void *buf, size_t len, bool writable) {
    auto *anchor = static_cast<fixed_anchor_t *>(m_malloc(sizeof(fixed_anchor_t)));
    anchor->buf = static_cast<byte *>(buf);
    return zv_obj_new_memoryview(uint8_t(ZV_OBJ_ARRAY_TYPECODE_FIXED | (writable ? ZV_OBJ_ARRAY_TYPECODE_FLAG_RW : 0)),
        len, anchor);
}

void zv_obj_memoryview_release(zv_obj_t view) {
    if (!zv_obj_is_type(view, &zv_type_memoryview)) {
        return;
    }
    auto *v = zv_obj_to_ptr<zv_obj_array_t>(view);
    // Clearing the shared anchor ends the views derived from this one and those it was derived
    // from. It has to happen before items is dropped below. For other memory only this one view is
    // released.
    if (is_fixed(v)) {
        static_cast<fixed_anchor_t *>(v->items)->buf = nullptr;
    }
    // Drop the pointer too, so a kept view neither reaches nor keeps the old buffer.
    v->typecode = ZV_OBJ_ARRAY_TYPECODE_RELEASED;
    v->free = 0;
    v->len = 0;
    v->items = nullptr;
}

// --- binary values ----------------------------------------------------------------------


namespace {

[[noreturn]] void raise_bad_typecode() { zv_raise_ValueError(ZV_ERROR_TEXT("bad typecode")); }

[[noreturn]] void raise_field_overflow(size_t size) {
    zv_raise_OverflowError_varg(ZV_ERROR_TEXT("value out of range for a %d-byte field"), int(size));
}

// In ASCII the capitals end at 90, so lowercase codes count as signed: 'h' is signed and 'H' is
// not. The bytearray code is replaced by 'B' before it gets here.
bool code_is_signed(char c) { return c > 90; }

bool code_is_float(char c) { return c == 'e' || c == 'f' || c == 'd'; }

// Range check of a machine integer for a field of size bytes.
void small_int_overflow_check(zv_int_t v, size_t size, bool is_signed) {
    if (v == 0) {
        return;
    }
    if (is_signed) {
        // Wider signed fields are not checked. For 4 bytes the limit below would be 1 << 31, which
        // does not fit a 32-bit zv_int_t.
        if (size >= 4) {
            return;
        }
        // One byte gives a limit of 128, so -128 to 127 pass. The unsigned branch allows 0 to 255
        // for one byte and refuses negative values at every size.
        zv_int_t lim = zv_int_t(1) << (8 * size - 1);
        if (v < -lim || v >= lim) {
            raise_field_overflow(size);
        }
    } else {
        if (v < 0 || (size < 4 && v >= (zv_int_t(1) << (8 * size)))) {
            raise_field_overflow(size);
        }
    }
}

zv_float_t float_of(zv_obj_t val) {
    zv_float_t f;
    if (!zv_obj_get_float_maybe(val, &f)) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("can't convert %s to float"), zv_obj_get_type_str(val));
    }
    return f;
}

// Writes an integer value (range-checked) into size bytes at p in the given order.
void store_int(char code, size_t size, bool big_endian, byte *p, zv_obj_t val) {
    bool is_signed = code_is_signed(code);
    // Integers held as big numbers are written digit by digit into the field and range-checked on
    // the way. Other values, small integers among them, go through a machine word below.
    if (zv_obj_is_exact_type(val, &zv_type_int)) {
        auto *big = zv_obj_to_ptr<zv_obj_int_t>(val);
        if (!mpz_as_bytes(&big->mpz, big_endian, is_signed, size, p)) {
            raise_field_overflow(size);
        }
        return;
    }
    zv_int_t v = zv_obj_get_int(val);
    small_int_overflow_check(v, size, is_signed);
    zv_binary_set_int(size, big_endian, p, zv_uint_t(v));
    // zv_binary_set_int writes no more bytes than a machine word has, so the upper part of a wider
    // field is still unset. With 4-byte words, -2 as a little-endian 'q' is fe ff ff ff followed
    // by four ff bytes; 2 would be followed by zeros.
    if (size > sizeof(zv_uint_t)) {
        // The rest is sign extension.
        byte fill = (is_signed && v < 0) ? 0xff : 0x00;
        if (big_endian) {
            std::memset(p, fill, size - sizeof(zv_uint_t));
            zv_binary_set_int(sizeof(zv_uint_t), true, p + size - sizeof(zv_uint_t), zv_uint_t(v));
        } else {
            std::memset(p + sizeof(zv_uint_t), fill, size - sizeof(zv_uint_t));
        }
    }
}

zv_obj_t int_value(char code, size_t size, const byte *p, bool big_endian) {
    long long v = zv_binary_get_int(size, code_is_signed(code), big_endian, p);
    if (code_is_signed(code)) {
        return zv_obj_new_int_from_ll(v);
    }
    // The bits arrive in a signed type and are reinterpreted here: eight ff bytes read as 'Q' come
    // in as -1 and give 18446744073709551615.
    return zv_obj_new_int_from_ull(static_cast<unsigned long long>(v));
}

void store_val(char code, size_t size, bool big_endian, byte *p, zv_obj_t val) {
    switch (code) {
        case 'e': {
            zv_float_t f = float_of(val);
            uint16_t h = zv_binary_half_from_float_bits(std::bit_cast<uint32_t>(f));
            // The difference f - f is 0 only for finite values, so real infinities and NaNs are
            // packed normally. 65504 still fits as 0x7bff, while 65520 rounds up to 0x7c00 and is
            // refused.
            if ((h & 0x7fff) == 0x7c00 && f - f == 0) {
                // a finite value beyond binary16's range would silently become infinity
                zv_raise_OverflowError_varg(ZV_ERROR_TEXT("float too large to pack with e format"));
            }
            zv_binary_set_int(2, big_endian, p, h);
            return;
        }
        case 'f':
            zv_binary_set_int(4, big_endian, p, std::bit_cast<uint32_t>(float_of(val)));
            return;
        case 'd': {
            // The value is widened to double and written as two 4-byte halves, because a machine
            // word may hold just 32 bits. Big-endian puts the high half first: 1.0 is 3f f0
            // followed by six zero bytes.
            uint64_t bits = std::bit_cast<uint64_t>(double(float_of(val)));
            zv_binary_set_int(4, big_endian, p + (big_endian ? 4 : 0), uint32_t(bits));
            zv_binary_set_int(4, big_endian, p + (big_endian ? 0 : 4), uint32_t(bits >> 32));
            return;
        }
        case 'x':
            *p = 0;
            return;
        default:
            store_int(code, size, big_endian, p, val);
    }
}

zv_obj_t load_val(char code, size_t size, bool big_endian, const byte *p) {
    switch (code) {
        case 'e':
            return zv_obj_new_float(std::bit_cast<zv_float_t>(
                zv_binary_float_bits_from_half(uint16_t(zv_binary_get_int(2, false, big_endian, p)))));
        case 'f':
            return zv_obj_new_float(std::bit_cast<zv_float_t>(uint32_t(zv_binary_get_int(4, false, big_endian, p))));
        case 'd':
            // Runtime floats have the size of a uint32_t, as the bit_cast for 'f' requires, so
            // reading a double rounds it to that precision.
            return zv_obj_new_float(zv_float_t(std::bit_cast<double>(
                static_cast<uint64_t>(zv_binary_get_int(8, false, big_endian, p)))));
        case 'x':
            return zv_const_none;
        default:
            return int_value(code, size, p, big_endian);
    }
}

}  // namespace

// The one table of element codes, which array_code_arg also uses to validate. Sizes do not depend
// on struct_type, so 'l' takes 4 bytes even in native mode. Only '@' has alignment, equal to the
// size; the other modes report 1.
size_t zv_binary_get_size(char struct_type, char val_type, size_t *palign) {
    size_t size;
    switch (val_type) {
        case ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY:
        case 'b':
        case 'B':
        case 'x':
            size = 1;
            break;
        case 'h':
        case 'H':
        case 'e':
            size = 2;
            break;
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'f':
            size = 4;
            break;
        case 'q':
        case 'Q':
        case 'd':
            size = 8;
            break;
        default:
            raise_bad_typecode();
    }
    if (palign != nullptr) {
        *palign = struct_type == '@' ? size : 1;
    }
    return size;
}

long long zv_binary_get_int(size_t size, bool is_signed, bool big_endian, const byte *src) {
    unsigned long long v = 0;
    for (size_t i = 0; i < size; ++i) {
        // Takes the most significant byte first in either order. The little-endian bytes fe ff
        // give 0xff, then 0xfffe.
        v = (v << 8) | src[big_endian ? i : size - 1 - i];
    }
    // If the top bit of the field is set, the bits above it are filled with ones: 0xfffe from 2
    // bytes becomes -2. Eight-byte fields are left out because they are already full, and a shift
    // by 64 would be undefined.
    if (is_signed && size < 8 && (v >> (8 * size - 1)) & 1) {
        v |= ~0ULL << (8 * size);
    }
    return static_cast<long long>(v);
}

// Writes the low bytes of val. In a field wider than zv_uint_t the remaining bytes are not
// touched: these are the last ones in little-endian and the first ones in big-endian. store_int
// fills them in.
void zv_binary_set_int(size_t val_sz, bool big_endian, byte *dest, zv_uint_t val) {
    size_t n = val_sz < sizeof(val) ? val_sz : sizeof(val);
    for (size_t i = 0; i < n; ++i) {
        dest[big_endian ? val_sz - 1 - i : i] = byte(val >> (8 * i));
    }
}

// Array items are read as little-endian, and zv_binary_set_val_array writes them that way; the two
// must stay in step. The index counts items, and the caller must have checked it.
zv_obj_t zv_binary_get_val_array(char typecode, const void *p, size_t index) {
    size_t size = zv_binary_get_size('@', typecode, nullptr);
    return load_val(typecode == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY ? 'B' : typecode, size, false,
        static_cast<const byte *>(p) + index * size);
}

void zv_binary_set_val_array(char typecode, void *p, size_t index, zv_obj_t val) {
    size_t size = zv_binary_get_size('@', typecode, nullptr);
    store_val(typecode == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY ? 'B' : typecode, size, false,
        static_cast<byte *>(p) + index * size, val);
}

void zv_binary_set_val_array_from_int(char typecode, void *p, size_t index, zv_int_t val) {
    size_t size = zv_binary_get_size('@', typecode, nullptr);
    byte *d = static_cast<byte *>(p) + index * size;
    // The integer becomes a float object for these codes, since store_int would write its integer
    // bits. Other codes get the range check of store_int.
    if (code_is_float(typecode)) {
        store_val(typecode, size, false, d, zv_obj_new_float(zv_float_t(val)));
        return;
    }
    store_int(typecode == ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY ? 'B' : typecode, size, false, d, zv_obj_new_int(val));
}

// Reads one struct field and moves *ptr past it, padding included, so that successive calls walk
// through a record. No length is passed in, so the caller must make sure that the padded field
// lies within its data.
zv_obj_t zv_binary_get_val(char struct_type, char val_type, const byte *p_base, const byte **ptr) {
    size_t align;
    size_t size = zv_binary_get_size(struct_type, val_type, &align);
    const byte *p = *ptr;
    if (struct_type == '@') {
        // Rounds up to the alignment relative to p_base, not to the memory address. An 'i' after
        // one byte has off 1, and (1 + 3) / 4 * 4 moves it to 4; an offset of 4 stays.
        size_t off = size_t(p - p_base);
        p = p_base + (off + align - 1) / align * align;
    }
    *ptr = p + size;
    return load_val(val_type, size, struct_type == '>', p);
}

void zv_binary_set_val(char struct_type, char val_type, zv_obj_t val, byte *p_base, byte **ptr) {
    size_t align;
    size_t size = zv_binary_get_size(struct_type, val_type, &align);
    byte *p = *ptr;
    if (struct_type == '@') {
        size_t off = size_t(p - p_base);
        // Bytes skipped as padding are not written, so the caller has to clear the buffer if they
        // should be zero.
        p = p_base + (off + align - 1) / align * align;
    }
    *ptr = p + size;
    store_val(val_type, size, struct_type == '>', p, val);
}

// Splits the binary32 bits into sign, exponent and fraction and rounds the fraction from 23 bits
// to 10. For 1.0, 0x3f800000, the exponent 127 becomes 15 and the result is 0x3c00.
uint16_t zv_binary_half_from_float_bits(uint32_t bits) {
    uint16_t sign = uint16_t((bits >> 16) & 0x8000);
    uint32_t e = (bits >> 23) & 0xff;
    uint32_t m = bits & 0x7fffff;
    if (e == 255) {
        // An infinity stays one; a NaN keeps its top fraction bits and stays quiet.
        return uint16_t(sign | 0x7c00 | (m != 0 ? 0x200 | (m >> 13) : 0));
    }
    if (e == 0) {
        return sign;  // binary32 subnormals are far below binary16's range
    }
    // Changes the exponent bias from 127 to 15. Results from 1 to 30 are normal binary16 numbers,
    // and 0 or less needs a subnormal.
    int ee = int(e) - 112;
    if (ee >= 31) {
        return uint16_t(sign | 0x7c00);  // the caller refuses finite values that get here
    }
    uint32_t h;
    uint32_t rem;
    uint32_t half;
    if (ee <= 0) {
        // A subnormal has no implicit leading 1, so it is made explicit in m and shifted into the
        // fraction. 2^-15 has ee 0 and shift 14: 0x800000 >> 14 is 0x200.
        unsigned shift = unsigned(14 - ee);
        // From a shift of 25 on, the 24-bit significand is below half of the smallest step and
        // rounds to zero. Leaving early also keeps the shift count below the width of the type.
        if (shift > 25) {
            return sign;
        }
        m |= 0x800000;
        h = m >> shift;
        rem = m & ((1u << shift) - 1);
        half = 1u << (shift - 1);
    } else {
        h = (uint32_t(ee) << 10) | (m >> 13);
        rem = m & 0x1fff;
        half = 0x1000;
    }
    // Round to nearest, ties to even; a carry may move into the exponent (up to infinity).
    if (rem > half || (rem == half && (h & 1))) {
        ++h;
    }
    return uint16_t(sign | h);
}

// Widening is exact, so nothing is rounded. A normal number gets its exponent raised by 112:
// 0x3c00 becomes 127 << 23, which is 1.0.
uint32_t zv_binary_float_bits_from_half(uint16_t half) {
    uint32_t sign = uint32_t(half & 0x8000) << 16;
    uint32_t e = (half >> 10) & 0x1f;
    uint32_t m = half & 0x3ff;
    if (e == 31) {
        // Exponent 31 marks infinity or NaN. The fraction is kept, so a NaN stays a NaN.
        return sign | 0x7f800000 | (m << 13);
    }
    if (e == 0) {
        if (m == 0) {
            return sign;
        }
        uint32_t exp = 113;
        // A binary16 subnormal is a normal number in binary32, so the fraction is shifted up until
        // its leading 1 reaches the implicit position. For 0x0001 that takes 10 steps and exp ends
        // at 103, which is 2^-24. Zero was handled above, or the loop would not end.
        while ((m & 0x400) == 0) {
            m <<= 1;
            --exp;
        }
        return sign | (exp << 23) | ((m & 0x3ff) << 13);
    }
    return sign | ((e + 112) << 23) | (m << 13);
}

// Offers buffer_of to other code, which thereby reads str and bytes the same way as the types
// here.
bool zv_obj_get_buffer_any(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) { return buffer_of(o, info, flags); }
