// `str` and `bytes`: construction, operators, the method table and bytes indexing.
#include "py/objstr.h"
#include "py/objint.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objslice.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/sequence.h"

// Builds, inspects and combines immutable text and byte strings, with one implementation behind
// both types. A value is either an interned handle or a heap object with pointer, length and hash;
// zv_obj_str_get_data hides the difference. Methods typically pass the receiver through str_self
// and operands through arg_data, work on raw bytes, and count characters by UTF-8 when the
// receiver is str. Results go through new_trusted or zv_obj_new_str_type_from_vstr, which reuse
// interned text. The shared binary_op slot also marks a type as one of the two, which
// zv_obj_is_str depends on.
zv_obj_t zv_str_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value);
zv_obj_t zv_str_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf);

// --- construction and access -----------------------------------------------------------------

const byte *zv_obj_str_get_data(zv_obj_t o, size_t *len) {
    // An interned value is a handle and not a pointer, so it must be tested before the cast. The
    // address returned is borrowed from the pool or the object and must not be written through.
    if (zv_obj_is_qstr(o)) {
        return qstr_data(zv_obj_qstr_value(o), len);
    }
    auto *s = zv_obj_to_ptr<zv_obj_str_t>(o);
    *len = s->len;
    return s->data;
}

const char *zv_obj_str_get_str(zv_obj_t o) {
    // Bytes share this layout but are refused. The length is dropped below, so text with a NUL
    // inside looks shorter to a C caller.
    if (!zv_obj_is_str(o)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert '%s' object to str implicitly"),
                          zv_obj_get_type_str(o));
    }
    size_t len;
    // Objects made here always keep a NUL after their bytes.
    return reinterpret_cast<const char *>(zv_obj_str_get_data(o, &len));
}

size_t zv_obj_str_get_hash(zv_obj_t o) {
    if (zv_obj_is_qstr(o)) {
        return qstr_hash(zv_obj_qstr_value(o));
    }
    auto *s = zv_obj_to_ptr<zv_obj_str_t>(o);
    // Zero in the field stands for not yet computed. The value worked out below is returned
    // without being stored, so such an object repeats the work on the next call.
    if (s->hash != 0) {
        return s->hash;
    }
    return qstr_compute_hash(s->data, s->len);
}

zv_obj_t zv_obj_new_str_copy(const zv_obj_type_t *type, const byte *data, size_t len) {
    // len + 1 would wrap to zero for SIZE_MAX, giving a tiny block and a huge copy.
    if (len == SIZE_MAX) {
        m_malloc_fail(len);
    }
    auto *s = zv_obj_malloc<zv_obj_str_t>(type);
    byte *copy = static_cast<byte *>(m_malloc_without_collect(len + 1));
    // data may be null for an empty value, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (len > 0) {
        std::memcpy(copy, data, len);
    }
    // The NUL is not counted in len. zv_obj_str_get_str depends on it when it hands the data out
    // as a C string.
    copy[len] = 0;
    s->data = copy;
    s->len = len;
    s->hash = qstr_compute_hash(copy, len);
    return zv_obj_from_ptr(s);
}

namespace {

[[noreturn]] void raise_bad_utf8() { zv_raise_msg(&zv_type_UnicodeError, ZV_ERROR_TEXT("invalid utf-8 text")); }

// Whatever is not str counts as bytes, so the answer has meaning just for a type already known to
// be one of the two.
bool is_bytes_type(const zv_obj_type_t *t) { return t != &zv_type_str; }

zv_obj_t empty_of(const zv_obj_type_t *type) {
    return type == &zv_type_str ? zv_obj_new_qstr(ZV_QSTR_) : zv_obj_from_ptr(&zv_const_empty_bytes_obj);
}

// A value of type over text known to be valid for it (an interned str when there is one).
zv_obj_t new_trusted(const zv_obj_type_t *type, const byte *data, size_t len) {
    // The lookup does not add to the pool; zero means the text is not there. Reusing an entry lets
    // zv_obj_str_equal settle two interned strings by their handles. Nothing is validated here, so
    // text for str must already be valid UTF-8.
    if (type == &zv_type_str) {
        qstr q = qstr_find_strn(reinterpret_cast<const char *>(data), len);
        if (q != 0) {
            return zv_obj_new_qstr(q);
        }
    } else if (len == 0 && type == &zv_type_bytes) {
        return zv_obj_from_ptr(&zv_const_empty_bytes_obj);
    }
    return zv_obj_new_str_copy(type, data, len);
}

// A new object sharing src's buffer (src a heap str/bytes whose data stays put).
zv_obj_t new_sharing(const zv_obj_type_t *type, zv_obj_t src) {
    size_t len;
    // The new header points at src's bytes, trailing NUL included, so nothing is copied. The hash
    // depends on the bytes alone and carries over between str and bytes. Sharing works because
    // neither kind changes its bytes after creation.
    const byte *d = zv_obj_str_get_data(src, &len);
    auto *s = zv_obj_malloc<zv_obj_str_t>(type);
    s->data = d;
    s->len = len;
    s->hash = zv_obj_str_get_hash(src);
    return zv_obj_from_ptr(s);
}

}  // namespace

zv_obj_t zv_obj_new_str(const char *data, size_t len) {
    // Text from outside is checked here. The methods below cut at character boundaries, so their
    // pieces stay valid and can go straight to new_trusted.
    if (!utf8_check(reinterpret_cast<const byte *>(data), len)) {
        raise_bad_utf8();
    }
    return new_trusted(&zv_type_str, reinterpret_cast<const byte *>(data), len);
}

zv_obj_t zv_obj_new_str_via_qstr(const char *data, size_t len) {
    // Text above QSTR_MAX_LEN does not go into the pool and becomes an ordinary string, which is
    // checked as UTF-8 on that path.
    if (len > QSTR_MAX_LEN) {
        return zv_obj_new_str(data, len);
    }
    return zv_obj_new_qstr(qstr_from_strn(data, len));
}

zv_obj_t zv_obj_new_bytes(const byte *data, size_t len) {
    if (len == 0) {
        return zv_obj_from_ptr(&zv_const_empty_bytes_obj);
    }
    return zv_obj_new_str_copy(&zv_type_bytes, data, len);
}

zv_obj_t zv_obj_new_str_of_type(const zv_obj_type_t *type, const byte *data, size_t len) {
    // Just str needs the UTF-8 check; bytes may hold arbitrary values.
    if (type == &zv_type_str) {
        return zv_obj_new_str(reinterpret_cast<const char *>(data), len);
    }
    return new_trusted(type, data, len);
}

zv_obj_t zv_obj_new_str_type_from_vstr(const zv_obj_type_t *type, vstr_t *vstr) {
    // Takes over the vstr's contents: on each way out it is left empty, either cleared or with its
    // buffer moved into the object, so the caller must not read the text from it afterwards. No
    // UTF-8 check is made for str; zv_obj_new_str_from_vstr does that first.
    if (type == &zv_type_str) {
        qstr q = qstr_find_strn(vstr->buf, vstr->len);
        if (q != 0) {
            vstr_clear(vstr);
            return zv_obj_new_qstr(q);
        }
    }
    if (vstr->len == 0 && type == &zv_type_bytes) {
        vstr_clear(vstr);
        return zv_obj_from_ptr(&zv_const_empty_bytes_obj);
    }
    // A fixed buffer is not the vstr's to give away, so its bytes are copied; adopting it would
    // tie the object to memory with another owner.
    if (vstr->fixed_buf) {
        zv_obj_t r = zv_obj_new_str_copy(type, reinterpret_cast<const byte *>(vstr->buf), vstr->len);
        vstr_clear(vstr);
        return r;
    }
    auto *s = zv_obj_malloc<zv_obj_str_t>(type);
    byte *data;
    // An empty vstr may have no buffer, yet the object needs one byte for its NUL.
    if (vstr->buf == nullptr) {
        data = static_cast<byte *>(m_malloc_without_collect(1));
    } else if (vstr->alloc == vstr->len + 1) {
        data = reinterpret_cast<byte *>(vstr->buf);  // already the exact size
    } else {
        // Resizing to len + 1 drops spare capacity and, when the buffer was exactly full, makes
        // room for the NUL. With len 5 and alloc 16 the block shrinks to 6.
        data = static_cast<byte *>(m_realloc(vstr->buf, vstr->len + 1));
    }
    data[vstr->len] = 0;
    s->data = data;
    s->len = vstr->len;
    s->hash = qstr_compute_hash(data, s->len);
    // Detached, the buffer now belongs to the new object alone, and a later vstr_clear has nothing
    // to free.
    vstr->buf = nullptr;
    vstr->len = 0;
    vstr->alloc = 0;
    return zv_obj_from_ptr(s);
}

zv_obj_t zv_obj_new_str_from_vstr(vstr_t *vstr) {
    if (!utf8_check(reinterpret_cast<const byte *>(vstr->buf), vstr->len)) {
        // The raise does not return, so the buffer has to be released first.
        vstr_clear(vstr);
        raise_bad_utf8();
    }
    return zv_obj_new_str_type_from_vstr(&zv_type_str, vstr);
}

// Skips the check for callers that built the text from valid pieces, such as hex digits or
// vstr_add_char output.
zv_obj_t zv_obj_new_str_from_utf8_vstr(vstr_t *vstr) { return zv_obj_new_str_type_from_vstr(&zv_type_str, vstr); }

zv_obj_t zv_obj_new_bytes_from_vstr(vstr_t *vstr) { return zv_obj_new_str_type_from_vstr(&zv_type_bytes, vstr); }

qstr zv_obj_str_get_qstr(zv_obj_t o) {
    if (zv_obj_is_qstr(o)) {
        return zv_obj_qstr_value(o);
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(o, &len);
    // Unlike new_trusted, this adds the text to the pool when it is not there yet.
    return qstr_from_strn(reinterpret_cast<const char *>(d), len);
}

bool zv_obj_str_equal(zv_obj_t a, zv_obj_t b) {
    // The pool keeps one entry per text, so different handles already mean different text.
    if (zv_obj_is_qstr(a) && zv_obj_is_qstr(b)) {
        return a == b;
    }
    // With a heap string involved, unequal hashes settle the answer early. That needs the pool's
    // stored hash and qstr_compute_hash to agree for equal text. Equal hashes prove nothing, so
    // length and bytes are still compared.
    if (zv_obj_str_get_hash(a) != zv_obj_str_get_hash(b)) {
        return false;
    }
    size_t la, lb;
    const byte *da = zv_obj_str_get_data(a, &la);
    const byte *db = zv_obj_str_get_data(b, &lb);
    return la == lb && std::memcmp(da, db, la) == 0;
}

zv_obj_t zv_obj_str_intern_checked(zv_obj_t o) {
    // get_codec and bytes_fromhex also use this function as their type check and rely on the
    // TypeError for an argument that is not str.
    if (!zv_obj_is_str(o)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert '%s' object to str implicitly"),
                          zv_obj_get_type_str(o));
    }
    return zv_obj_new_qstr(zv_obj_str_get_qstr(o));
}

// --- shared helpers ---------------------------------------------------------------------------------

namespace {

const zv_obj_type_t *type_of(zv_obj_t o) { return zv_obj_get_type(o); }

// self as str or bytes: itself, or the native part of an instance of a subclass.
zv_obj_t str_self(zv_obj_t o) {
    // Native values return at once. For others the str base is tried before the bytes base, and
    // methods go on with the native part, so their results are plain str or bytes and not
    // instances of the subclass.
    if (zv_obj_is_str_or_bytes(o)) {
        return o;
    }
    if (zv_obj_is_obj(o) && o != ZV_OBJ_NULL) {
        zv_obj_t native = zv_obj_cast_to_native_base(o, &zv_type_str);
        if (native == ZV_OBJ_NULL) {
            native = zv_obj_cast_to_native_base(o, &zv_type_bytes);
        }
        if (native != ZV_OBJ_NULL) {
            return native;
        }
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("descriptor requires a 'str' object but received a '%s'"),
        zv_obj_get_type_str(o));
}

[[noreturn]] void raise_wrong_arg_type(zv_obj_t self, zv_obj_t arg) {
    if (zv_obj_is_str(self)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("must be str, not %s"), zv_obj_get_type_str(arg));
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("a bytes-like object is required, not '%s'"),
                      zv_obj_get_type_str(arg));
}

// The bytes of an argument that must match self's kind: str for str; for bytes any
// bytes or object with a readable buffer.
const byte *arg_data(zv_obj_t self, zv_obj_t arg, size_t *len) {
    bool self_str = zv_obj_is_str(self);
    // A subclass instance is unwrapped to the native part of self's kind first, so the tests below
    // see a plain value.
    if (!zv_obj_is_str_or_bytes(arg) && zv_obj_is_obj(arg) && arg != ZV_OBJ_NULL) {
        zv_obj_t native = zv_obj_cast_to_native_base(arg, self_str ? &zv_type_str : &zv_type_bytes);
        if (native != ZV_OBJ_NULL) {
            arg = native;
        }
    }
    if (zv_obj_is_str_or_bytes(arg) && zv_obj_is_str(arg) == self_str) {
        return zv_obj_str_get_data(arg, len);
    }
    // str is kept out explicitly: its type has a buffer slot too, so without this test a bytes
    // method would accept text without complaint.
    if (!self_str && !zv_obj_is_str(arg)) {
        zv_buffer_info_t info;
        if (zv_get_buffer(arg, &info, ZV_BUFFER_READ)) {
            *len = info.len;
            return static_cast<const byte *>(info.buf);
        }
    }
    raise_wrong_arg_type(self, arg);
}

// The range from tab to carriage return covers \t, \n, \v, \f and \r, which with the space is the
// default set in str_strip_impl.
bool is_ascii_space(byte c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Setting bit 0x20 folds upper case onto lower, 0x41 to 0x61. Bytes from 0x80 up stay above 'z',
// so no part of a multi-byte character passes as a letter.
bool is_ascii_alpha(byte c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(byte c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(byte c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(byte c) { return c >= 'a' && c <= 'z'; }

// Offset of the character at char_index (counting from the start) of valid text.
size_t char_to_byte(const byte *d, size_t len, size_t char_index) {
    const byte *p = d;
    const byte *end = d + len;
    // Stops at the end of the text when fewer characters remain. For the bytes C3 A9 61, index 1
    // gives offset 2.
    while (char_index > 0 && p < end) {
        p = utf8_next_char(p);
        --char_index;
    }
    return size_t(p - d);
}

// Resolve optional start/end arguments (character positions for str) to a byte
// range of self's data. False when the range is empty beyond use (start after end).
// A start/end argument clamped to [-1 - n, n + 1]: an int beyond any length acts like
// any other out-of-range position.
long long range_arg(zv_obj_t o, size_t n) {
    zv_obj_t v = zv_obj_index_maybe(o);
    if (v == ZV_OBJ_NULL) {
        zv_raise_TypeError(ZV_ERROR_TEXT("slice indices must be integers or None or have an __index__ method"));
    }
    // One past the length on either side is enough to count as out of range, and values this small
    // cannot overflow the additions in get_range. With n 3, 100 becomes 4 and -100 becomes -4.
    long long lim = static_cast<long long>(n) + 1;
    long long x;
    // For an int too wide for long long just the sign still matters.
    if (!zv_obj_int_get_ll_checked(v, &x)) {
        x = zv_obj_int_sign(v) < 0 ? -lim : lim;
    }
    return x > lim ? lim : x < -lim ? -lim : x;
}

bool get_range(zv_obj_t self, const byte *d, size_t len, size_t n_args, const zv_obj_t *args, size_t first,
               size_t *bstart, size_t *bend) {
    bool is_str = zv_obj_is_str(self);
    // n counts characters for str and bytes for bytes. The arguments are resolved in that unit and
    // converted to byte offsets at the end.
    size_t n = is_str ? utf8_charlen(d, len) : len;
    long long s = 0;
    long long e = static_cast<long long>(n);
    if (n_args > first && args[first] != zv_const_none) {
        s = range_arg(args[first], n);
        // A start beyond the end is deliberately not pulled back to n, unlike the end below. For
        // 'abc', start 3 gives an empty range in which an empty needle still matches, while 4
        // exceeds e and makes the function return false.
        if (s < 0) {
            s += static_cast<long long>(n);
            if (s < 0) {
                s = 0;
            }
        }
    }
    if (n_args > first + 1 && args[first + 1] != zv_const_none) {
        e = range_arg(args[first + 1], n);
        if (e < 0) {
            e += static_cast<long long>(n);
            if (e < 0) {
                e = 0;
            }
        } else if (e > static_cast<long long>(n)) {
            e = static_cast<long long>(n);
        }
    }
    if (s > e) {
        return false;
    }
    // Equal counts mean pure ASCII, where positions are offsets already. Otherwise the end is
    // walked from the start offset, so the prefix is not decoded twice.
    if (is_str && n != len) {
        *bstart = char_to_byte(d, len, size_t(s));
        *bend = *bstart + char_to_byte(d + *bstart, len - *bstart, size_t(e - s));
    } else {
        *bstart = size_t(s);
        *bend = size_t(e);
    }
    return true;
}

// Byte offset of needle in hay (first or last), or -1.
zv_int_t find_subbytes(const byte *hay, size_t hlen, const byte *needle, size_t nlen, bool reverse) {
    // This also keeps hlen - nlen in the reverse search from wrapping. An empty needle passes and
    // matches at 0, or at hlen in reverse.
    if (nlen > hlen) {
        return -1;
    }
    if (!reverse) {
        for (size_t i = 0; i + nlen <= hlen; ++i) {
            if (std::memcmp(hay + i, needle, nlen) == 0) {
                return zv_int_t(i);
            }
        }
    } else {
        // The test comes before the decrement, so the unsigned index runs down to 0 and stops.
        // With hlen 5 and nlen 2 it tries 3, 2, 1, 0.
        for (size_t i = hlen - nlen + 1; i-- > 0;) {
            if (std::memcmp(hay + i, needle, nlen) == 0) {
                return zv_int_t(i);
            }
        }
    }
    return -1;
}

zv_obj_t index_result(zv_obj_t self, const byte *d, size_t pos) {
    // For str the byte offset is turned back into a character index: in C3 A9 61 a match at offset
    // 2 has index 1.
    if (zv_obj_is_str(self)) {
        return zv_obj_new_small_int(zv_int_t(utf8_ptr_to_index(d, d + pos)));
    }
    return zv_obj_new_small_int(zv_int_t(pos));
}

zv_obj_t str_finder(size_t n_args, const zv_obj_t *args, bool reverse, bool is_index) {
    zv_obj_t self = str_self(args[0]);
    size_t len, nlen;
    const byte *d = zv_obj_str_get_data(self, &len);
    const byte *needle = arg_data(self, args[1], &nlen);
    size_t bs, be;
    // Stays -1 both for a range get_range refuses and for an absent needle, so the two end alike:
    // -1 from find, ValueError from index.
    zv_int_t pos = -1;
    if (get_range(self, d, len, n_args, args, 2, &bs, &be)) {
        // Searching bytes is enough for str too. Lead and continuation bytes have separate value
        // ranges in UTF-8, so valid text cannot match in the middle of a character.
        pos = find_subbytes(d + bs, be - bs, needle, nlen, reverse);
        if (pos >= 0) {
            // The search began at bs; the position reported counts from the start of the whole
            // text.
            pos += zv_int_t(bs);
        }
    }
    if (pos < 0) {
        if (is_index) {
            zv_raise_ValueError(ZV_ERROR_TEXT("substring not found"));
        }
        return zv_obj_new_small_int(-1);
    }
    return index_result(self, d, size_t(pos));
}

zv_obj_t str_find(size_t n_args, const zv_obj_t *args) { return str_finder(n_args, args, false, false); }
zv_obj_t str_rfind(size_t n_args, const zv_obj_t *args) { return str_finder(n_args, args, true, false); }
zv_obj_t str_index(size_t n_args, const zv_obj_t *args) { return str_finder(n_args, args, false, true); }
zv_obj_t str_rindex(size_t n_args, const zv_obj_t *args) { return str_finder(n_args, args, true, true); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_find_obj, 2, 4, str_find);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_rfind_obj, 2, 4, str_rfind);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_index_obj, 2, 4, str_index);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_rindex_obj, 2, 4, str_rindex);

zv_obj_t str_count(size_t n_args, const zv_obj_t *args) {
    zv_obj_t self = str_self(args[0]);
    size_t len, nlen;
    const byte *d = zv_obj_str_get_data(self, &len);
    const byte *needle = arg_data(self, args[1], &nlen);
    size_t bs, be;
    if (!get_range(self, d, len, n_args, args, 2, &bs, &be)) {
        return zv_obj_new_small_int(0);
    }
    // An empty needle fits before each character and at the end, so 'abc' counts 4. It is handled
    // apart because the loop below would not advance with nlen 0.
    if (nlen == 0) {
        size_t n = zv_obj_is_str(self) ? utf8_charlen(d + bs, be - bs) : be - bs;
        return zv_obj_new_small_int(zv_int_t(n + 1));
    }
    zv_int_t count = 0;
    for (size_t i = bs; i + nlen <= be;) {
        if (std::memcmp(d + i, needle, nlen) == 0) {
            ++count;
            // Stepping over the whole match counts occurrences that do not overlap: 'aa' in 'aaaa'
            // gives 2, not 3.
            i += nlen;
        } else {
            ++i;
        }
    }
    return zv_obj_new_small_int(count);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_count_obj, 2, 4, str_count);

zv_obj_t str_starts_ends(size_t n_args, const zv_obj_t *args, bool ends) {
    zv_obj_t self = str_self(args[0]);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    size_t bs, be;
    // The outcome is kept and not acted on yet, so a prefix of the wrong type still raises when
    // the range is unusable.
    bool in_range = get_range(self, d, len, n_args, args, 2, &bs, &be);
    size_t n_tests = 1;
    const zv_obj_t *tests = &args[1];
    if (zv_obj_is_exact_type(args[1], &zv_type_tuple)) {
        auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(args[1]);
        n_tests = t->len;
        tests = t->items;
    } else if (!zv_obj_is_str_or_bytes(args[1]) && zv_obj_is_str(self) &&
               zv_obj_cast_to_native_base(args[1], &zv_type_str) == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError,
            ZV_ERROR_TEXT("%s first arg must be str or a tuple of str, not %s"),
            ends ? "endswith" : "startswith", zv_obj_get_type_str(args[1]));
    }
    for (size_t k = 0; k < n_tests; ++k) {
        size_t plen;
        const byte *p = arg_data(self, tests[k], &plen);
        // The length test comes first, since be - plen would point before the range for a longer
        // suffix. An empty tuple runs no round and yields False, while an empty prefix matches as
        // long as the range is usable.
        if (in_range && plen <= be - bs &&
            std::memcmp(ends ? d + be - plen : d + bs, p, plen) == 0) {
            return zv_const_true;
        }
    }
    return zv_const_false;
}
zv_obj_t str_startswith(size_t n_args, const zv_obj_t *args) { return str_starts_ends(n_args, args, false); }
zv_obj_t str_endswith(size_t n_args, const zv_obj_t *args) { return str_starts_ends(n_args, args, true); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_startswith_obj, 2, 4, str_startswith);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_endswith_obj, 2, 4, str_endswith);

// --- split family -------------------------------------------------------------------------------------

void parse_split_args(size_t n_args, const zv_obj_t *args, zv_map_t *kw, zv_obj_t *sep, zv_int_t *maxsplit) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_sep, ZV_ARG_OBJ, {.u_rom_obj = nullptr}},
        {ZV_QSTR_maxsplit, ZV_ARG_INT, {.u_int = -1}},
    };
    zv_arg_val_t vals[2];
    // n_args includes the receiver, hence 3 for two arguments.
    if (n_args > 3) {
        zv_raise_TypeError(ZV_ERROR_TEXT("split() takes at most 2 arguments"));
    }
    // Parsing starts past the receiver. A missing sep arrives as null and is stored as None below,
    // which leaves the splitter one value to test for.
    zv_arg_parse_all(n_args - 1, args + 1, kw, 2, allowed, vals);
    *sep = vals[0].u_obj == ZV_OBJ_NULL ? zv_const_none : vals[0].u_obj;
    *maxsplit = vals[1].u_int;
}

zv_obj_t str_split_impl(size_t n_args, const zv_obj_t *args, zv_map_t *kw, bool reverse) {
    zv_obj_t self = str_self(args[0]);
    const zv_obj_type_t *type = type_of(self);
    zv_obj_t sep;
    zv_int_t maxsplit;
    parse_split_args(n_args, args, kw, &sep, &maxsplit);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    zv_obj_t res = zv_obj_new_list(0, nullptr);
    // Without a separator, runs of white space divide the text and no empty pieces arise: '  a  b
    // ' gives 'a' and 'b'.
    if (sep == zv_const_none) {
        if (!reverse) {
            size_t i = 0;
            for (;;) {
                while (i < len && is_ascii_space(d[i])) {
                    ++i;
                }
                if (i >= len) {
                    break;
                }
                // The white space before the remainder is already skipped, so 'a  b c ' with
                // maxsplit 1 gives 'a' and 'b c '.
                if (maxsplit == 0) {
                    // the rest as it stands, trailing white space included
                    zv_obj_list_append(res, new_trusted(type, d + i, len - i));
                    break;
                }
                size_t j = i;
                while (j < len && !is_ascii_space(d[j])) {
                    ++j;
                }
                zv_obj_list_append(res, new_trusted(type, d + i, j - i));
                // A negative maxsplit is not counted down, so it cannot reach zero and sets no
                // limit.
                if (maxsplit > 0) {
                    --maxsplit;
                }
                i = j;
            }
            return res;
        }
        // from the right: collect reversed, then turn around
        size_t e = len;
        for (;;) {
            while (e > 0 && is_ascii_space(d[e - 1])) {
                --e;
            }
            if (e == 0) {
                break;
            }
            // Seen from the right, the remainder keeps its leading white space and has lost its
            // trailing: ' a b ' with maxsplit 1 ends as ' a' and 'b'.
            if (maxsplit == 0) {
                zv_obj_list_append(res, new_trusted(type, d, e));
                break;
            }
            size_t s = e;
            while (s > 0 && !is_ascii_space(d[s - 1])) {
                --s;
            }
            zv_obj_list_append(res, new_trusted(type, d + s, e - s));
            if (maxsplit > 0) {
                --maxsplit;
            }
            e = s;
        }
    } else {
        size_t slen;
        const byte *sd = arg_data(self, sep, &slen);
        // An empty separator would match without consuming text, and the loops below would not
        // advance.
        if (slen == 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("empty separator"));
        }
        if (!reverse) {
            size_t i = 0;
            for (;;) {
                // A used-up maxsplit is treated as not found, which sends the rest through the
                // same final append. Unlike the white space case, empty pieces are kept: 'a,,b' on
                // ',' gives 'a', '' and 'b'.
                zv_int_t p = maxsplit == 0 ? -1 : find_subbytes(d + i, len - i, sd, slen, false);
                if (p < 0) {
                    zv_obj_list_append(res, new_trusted(type, d + i, len - i));
                    break;
                }
                zv_obj_list_append(res, new_trusted(type, d + i, size_t(p)));
                i += size_t(p) + slen;
                if (maxsplit > 0) {
                    --maxsplit;
                }
            }
            return res;
        }
        size_t e = len;
        for (;;) {
            // Searching d[0..e) finds the last separator left of the previous cut. 'a,b,c' with
            // maxsplit 1 is cut at 3, which appends 'c' and then 'a,b'; the swap below puts them
            // in order.
            zv_int_t p = maxsplit == 0 ? -1 : find_subbytes(d, e, sd, slen, true);
            if (p < 0) {
                zv_obj_list_append(res, new_trusted(type, d, e));
                break;
            }
            zv_obj_list_append(res, new_trusted(type, d + p + slen, e - size_t(p) - slen));
            e = size_t(p);
            if (maxsplit > 0) {
                --maxsplit;
            }
        }
    }
    // Both right-to-left branches arrive here, the forward ones having returned. Swapping from the
    // ends inward restores the text's order, and an odd middle item stays put.
    auto *l = zv_obj_to_ptr<zv_obj_list_t>(res);
    for (size_t i = 0; i < l->len / 2; ++i) {
        zv_obj_t t = l->items[i];
        l->items[i] = l->items[l->len - 1 - i];
        l->items[l->len - 1 - i] = t;
    }
    return res;
}
zv_obj_t str_split(size_t n_args, const zv_obj_t *args, zv_map_t *kw) { return str_split_impl(n_args, args, kw, false); }
zv_obj_t str_rsplit(size_t n_args, const zv_obj_t *args, zv_map_t *kw) { return str_split_impl(n_args, args, kw, true); }
ZV_DEFINE_CONST_FUN_OBJ_KW(str_split_obj, 1, str_split);
ZV_DEFINE_CONST_FUN_OBJ_KW(str_rsplit_obj, 1, str_rsplit);

zv_obj_t str_splitlines(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {{ZV_QSTR_keepends, ZV_ARG_BOOL, {.u_bool = false}}};
    zv_arg_val_t vals[1];
    zv_arg_parse_all(n_args - 1, args + 1, kw, 1, allowed, vals);
    zv_obj_t self = str_self(args[0]);
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    zv_obj_t res = zv_obj_new_list(0, nullptr);
    size_t i = 0;
    // A final line break adds no empty last line, because the loop ends once i reaches len: 'a\n'
    // gives one item and empty text gives none.
    while (i < len) {
        size_t j = i;
        while (j < len && d[j] != '\n' && d[j] != '\r') {
            ++j;
        }
        size_t end = j;
        if (j < len) {
            // A carriage return followed by a newline is one break of two bytes. end stays before
            // the break while j moves past it, so keepends just chooses where the piece closes.
            j += (d[j] == '\r' && j + 1 < len && d[j + 1] == '\n') ? 2 : 1;
        }
        zv_obj_list_append(res, new_trusted(type, d + i, (vals[0].u_bool ? j : end) - i));
        i = j;
    }
    return res;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(str_splitlines_obj, 1, str_splitlines);

// The bytes of one item joined by a str (strs only) or by bytes (any bytes-like object);
// null when the item is neither.
const byte *join_item_data(zv_obj_t item, bool self_str, size_t *len) {
    if (zv_obj_is_str_or_bytes(item)) {
        // The wrong kind comes back as null, which str_join turns into a TypeError naming the
        // item's position.
        return zv_obj_is_str(item) == self_str ? zv_obj_str_get_data(item, len) : nullptr;
    }
    zv_buffer_info_t info;
    if (self_str || !zv_get_buffer(item, &info, ZV_BUFFER_READ)) {
        return nullptr;
    }
    *len = info.len;
    // Null already means a wrong type to the caller, so an empty buffer, whose own pointer may be
    // null, gets a non-null address.
    return info.len > 0 ? static_cast<const byte *>(info.buf) : reinterpret_cast<const byte *>("");
}

zv_obj_t str_join(zv_obj_t self, zv_obj_t iterable) {
    self = str_self(self);
    const zv_obj_type_t *type = type_of(self);
    size_t n;
    zv_obj_t *items;
    // Tuples and lists are read in place. Other iterables are drained into a list first, because
    // the items are walked twice: once for the length and once for the text.
    if (zv_obj_is_exact_type(iterable, &zv_type_tuple)) {
        n = zv_obj_to_ptr<zv_obj_tuple_t>(iterable)->len;
        items = zv_obj_to_ptr<zv_obj_tuple_t>(iterable)->items;
    } else {
        zv_obj_t list = iterable;
        if (!zv_obj_is_exact_type(iterable, &zv_type_list)) {
            list = zv_obj_new_list(0, nullptr);
            zv_obj_iter_buf_t buf;
            zv_obj_t it = zv_getiter(iterable, &buf);
            for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
                zv_obj_list_append(list, x);
            }
        }
        n = zv_obj_to_ptr<zv_obj_list_t>(list)->len;
        items = zv_obj_to_ptr<zv_obj_list_t>(list)->items;
    }
    size_t slen;
    const byte *sd = zv_obj_str_get_data(self, &slen);
    bool self_str = zv_obj_is_str(self);
    // the final length first, so the text is built in one allocation
    size_t total = 0;
    bool copied = false;
    for (size_t i = 0; i < n; ++i) {
        // Unwrapping subclass instances here lets the second pass call join_item_data without
        // repeating the cast.
        if (!zv_obj_is_str_or_bytes(items[i]) && zv_obj_is_obj(items[i]) && items[i] != ZV_OBJ_NULL) {
            zv_obj_t native = zv_obj_cast_to_native_base(items[i], self_str ? &zv_type_str : &zv_type_bytes);
            if (native != ZV_OBJ_NULL) {
                // The copy is made at the first replacement, so a sequence of plain strings costs
                // none.
                if (!copied) {
                    // never write into the caller's sequence
                    zv_obj_t *c = static_cast<zv_obj_t *>(m_malloc(n * sizeof(zv_obj_t)));
                    std::memcpy(c, items, n * sizeof(zv_obj_t));
                    items = c;
                    copied = true;
                }
                items[i] = native;
            }
        }
        size_t l;
        // Wrong items are found in this pass, before the output buffer exists, so raising leaves
        // nothing to release.
        if (join_item_data(items[i], self_str, &l) == nullptr) {
            if (self_str) {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("sequence item %d: expected str instance, %s found"),
                    int(i), zv_obj_get_type_str(items[i]));
            }
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("sequence item %d: expected a bytes-like object, %s found"),
                int(i), zv_obj_get_type_str(items[i]));
        }
        // Separators go between items: three items of length 2 with a separator of length 1 give 2
        // + 3 + 3 = 8.
        total += l + (i > 0 ? slen : 0);
    }
    vstr_t v;
    // The extra byte is for the NUL written by the final conversion. With no items the text stays
    // empty and the result is an empty value of self's type.
    vstr_init(&v, total + 1);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            vstr_add_strn(&v, reinterpret_cast<const char *>(sd), slen);
        }
        size_t l;
        const byte *d = join_item_data(items[i], self_str, &l);
        vstr_add_strn(&v, reinterpret_cast<const char *>(d), l);
    }
    return zv_obj_new_str_type_from_vstr(type, &v);
}
ZV_DEFINE_CONST_FUN_OBJ_2(str_join_obj, str_join);

// --- strip ------------------------------------------------------------------------------------

enum class strip_side { both, left, right };

// Walks the set one character at a time, finding each length from the continuation bytes that
// follow, and compares whole characters. In the set C3 A9 C3 A8, the character C3 A8 fails at 0
// and matches at 2; a byte shared by two characters is no match by itself.
bool char_in_set(const byte *set, size_t set_len, const byte *c, size_t clen) {
    for (size_t i = 0; i + clen <= set_len;) {
        size_t l = 1;
        while (i + l < set_len && utf8_is_cont(set[i + l])) {
            ++l;
        }
        if (l == clen && std::memcmp(set + i, c, clen) == 0) {
            return true;
        }
        i += l;
    }
    return false;
}

zv_obj_t str_strip_impl(size_t n_args, const zv_obj_t *args, strip_side side) {
    zv_obj_t self = str_self(args[0]);
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    const byte *set = reinterpret_cast<const byte *>(" \t\n\r\v\f");
    // The literal's closing NUL is left out; counting it would make NUL bytes strippable for
    // bytes.
    size_t set_len = 6;
    // None and a missing argument keep the white space default. An empty set is accepted and
    // strips nothing.
    if (n_args > 1 && args[1] != zv_const_none) {
        set = arg_data(self, args[1], &set_len);
    }
    // For str the set and the text are walked by character, so a multi-byte
    // character is removed whole or not at all.
    bool by_char = zv_obj_is_str(self);
    size_t s = 0;
    size_t e = len;
    if (side != strip_side::right) {
        while (s < e) {
            size_t l = by_char ? size_t(utf8_next_char(d + s) - (d + s)) : 1;
            bool hit = by_char ? char_in_set(set, set_len, d + s, l) : std::memchr(set, d[s], set_len) != nullptr;
            if (!hit) {
                break;
            }
            s += l;
        }
    }
    if (side != strip_side::left) {
        // Works on what the left pass left over. If that consumed the whole text, s equals e and
        // this loop does not run.
        while (e > s) {
            size_t c = e - 1;
            if (by_char) {
                // Backs up to the lead byte so that the last character is tested whole: for 61 C3
                // A9 with e at 3, c moves from 2 to 1.
                while (c > s && utf8_is_cont(d[c])) {
                    --c;
                }
            }
            bool hit = by_char ? char_in_set(set, set_len, d + c, e - c) : std::memchr(set, d[c], set_len) != nullptr;
            if (!hit) {
                break;
            }
            e = c;
        }
    }
    // Nothing was removed, so the immutable receiver is returned without a copy.
    if (s == 0 && e == len) {
        return self;
    }
    if (s == e) {
        return empty_of(type);
    }
    return new_trusted(type, d + s, e - s);
}
zv_obj_t str_strip(size_t n_args, const zv_obj_t *args) { return str_strip_impl(n_args, args, strip_side::both); }
zv_obj_t str_lstrip(size_t n_args, const zv_obj_t *args) { return str_strip_impl(n_args, args, strip_side::left); }
zv_obj_t str_rstrip(size_t n_args, const zv_obj_t *args) { return str_strip_impl(n_args, args, strip_side::right); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_strip_obj, 1, 2, str_strip);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_lstrip_obj, 1, 2, str_lstrip);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_rstrip_obj, 1, 2, str_rstrip);

// --- replace, partition ---------------------------------------------------------------------------

zv_obj_t str_replace(size_t n_args, const zv_obj_t *args) {
    zv_obj_t self = str_self(args[0]);
    const zv_obj_type_t *type = type_of(self);
    size_t len, olen, nlen;
    const byte *d = zv_obj_str_get_data(self, &len);
    const byte *od = arg_data(self, args[1], &olen);
    const byte *nd = arg_data(self, args[2], &nlen);
    // A negative count sets no limit, and the loops below count down just from positive values so
    // that it stays negative.
    zv_int_t max = n_args > 3 ? zv_obj_get_int(args[3]) : -1;
    if (max == 0) {
        return self;
    }
    bool by_char = zv_obj_is_str(self);
    // two passes: count (for the length), then build
    size_t total = 0;
    vstr_t v;
    v.buf = nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        // Both passes have to take the same decisions, so the state starts afresh in each. The
        // first adds up lengths; the second writes into a buffer of that size.
        zv_int_t left = max;
        size_t i = 0;
        size_t out = 0;
        auto emit = [&](const byte *p, size_t l) {
            if (pass == 1) {
                vstr_add_strn(&v, reinterpret_cast<const char *>(p), l);
            }
            out += l;
        };
        // With an empty pattern, 'ab' and '-' give '-a-b-'. With a count of 2 the loop ends after
        // '-a-b' and the emit behind it adds nothing.
        if (olen == 0) {
            // before every character and at the end
            while (left != 0) {
                emit(nd, nlen);
                if (left > 0) {
                    --left;
                }
                // Testing after the insertion puts a replacement at the end of the text as well,
                // so an empty receiver yields one replacement.
                if (i >= len) {
                    break;
                }
                size_t l = by_char ? size_t(utf8_next_char(d + i) - (d + i)) : 1;
                emit(d + i, l);
                i += l;
            }
            emit(d + i, len - i);
        } else {
            while (left != 0) {
                zv_int_t p = find_subbytes(d + i, len - i, od, olen, false);
                if (p < 0) {
                    break;
                }
                emit(d + i, size_t(p));
                emit(nd, nlen);
                // The search goes on in the source text behind the match, so inserted text is not
                // scanned again and replacing 'a' by 'aa' comes to an end.
                i += size_t(p) + olen;
                if (left > 0) {
                    --left;
                }
            }
            emit(d + i, len - i);
        }
        if (pass == 0) {
            // With a non-empty pattern i moves just when a match is consumed, so 0 means there was
            // none. Returning here comes before the buffer is set up.
            if (olen > 0 && i == 0) {
                return self;  // nothing to replace
            }
            total = out;
            vstr_init(&v, total + 1);
        }
    }
    return zv_obj_new_str_type_from_vstr(type, &v);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_replace_obj, 3, 4, str_replace);

zv_obj_t str_partition_impl(zv_obj_t self, zv_obj_t sep, bool reverse) {
    self = str_self(self);
    const zv_obj_type_t *type = type_of(self);
    size_t len, slen;
    const byte *d = zv_obj_str_get_data(self, &len);
    const byte *sd = arg_data(self, sep, &slen);
    if (slen == 0) {
        zv_raise_ValueError(ZV_ERROR_TEXT("empty separator"));
    }
    zv_obj_t items[3];
    zv_int_t p = find_subbytes(d, len, sd, slen, reverse);
    zv_obj_t empty = empty_of(type);
    if (p < 0) {
        // When the separator is absent, partition gives the text and two empties, while rpartition
        // gives two empties and the text.
        items[0] = reverse ? empty : self;
        items[1] = empty;
        items[2] = reverse ? self : empty;
    } else {
        // For 'a=b=c' and '=', partition has p 1 and gives 'a', '=', 'b=c'; rpartition has p 3 and
        // gives 'a=b', '=', 'c'.
        items[0] = new_trusted(type, d, size_t(p));
        // The caller's separator object is reused when it already has self's type. A subclass
        // instance or another kind of buffer is turned into a plain value from its bytes.
        items[1] = zv_obj_is_str_or_bytes(sep) && type_of(sep) == type ? sep : new_trusted(type, sd, slen);
        items[2] = new_trusted(type, d + p + slen, len - size_t(p) - slen);
    }
    return zv_obj_new_tuple(3, items);
}
zv_obj_t str_partition(zv_obj_t self, zv_obj_t sep) { return str_partition_impl(self, sep, false); }
zv_obj_t str_rpartition(zv_obj_t self, zv_obj_t sep) { return str_partition_impl(self, sep, true); }
ZV_DEFINE_CONST_FUN_OBJ_2(str_partition_obj, str_partition);
ZV_DEFINE_CONST_FUN_OBJ_2(str_rpartition_obj, str_rpartition);

// --- padding ------------------------------------------------------------------------------------

enum class pad_kind { center, left, right };

zv_obj_t str_pad(size_t n_args, const zv_obj_t *args, pad_kind kind) {
    zv_obj_t self = str_self(args[0]);
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    zv_int_t width = zv_obj_get_int(args[1]);
    const byte *fill = reinterpret_cast<const byte *>(" ");
    size_t fill_len = 1;
    bool is_str = zv_obj_is_str(self);
    if (n_args > 2) {
        fill = arg_data(self, args[2], &fill_len);
        // Counted in characters for str, so a two-byte fill such as C3 A9 is accepted and fill_len
        // is then 2.
        size_t n = is_str ? utf8_charlen(fill, fill_len) : fill_len;
        if (n != 1) {
            zv_raise_TypeError(ZV_ERROR_TEXT("The fill character must be exactly one character long"));
        }
    }
    // widths count characters, so non-ASCII text lines up like ASCII text
    size_t n_chars = is_str ? utf8_charlen(d, len) : len;
    // A width at or below the present one, negative ones included, returns the receiver. This also
    // keeps the unsigned subtraction below from wrapping.
    if (width <= zv_int_t(n_chars)) {
        return self;
    }
    size_t pad = size_t(width) - n_chars;
    // pad_kind names the side the text goes to, so right puts the padding on the left. Centring
    // gives the odd unit to the right: 'a' in width 4 has pad 3, split into 1 and 2.
    size_t left = kind == pad_kind::center ? pad / 2 : kind == pad_kind::right ? pad : 0;
    size_t right = pad - left;
    vstr_t v;
    // pad counts characters while len counts bytes, so the padding is scaled by fill_len.
    vstr_init(&v, len + pad * fill_len + 1);
    for (size_t i = 0; i < left; ++i) {
        vstr_add_strn(&v, reinterpret_cast<const char *>(fill), fill_len);
    }
    vstr_add_strn(&v, reinterpret_cast<const char *>(d), len);
    for (size_t i = 0; i < right; ++i) {
        vstr_add_strn(&v, reinterpret_cast<const char *>(fill), fill_len);
    }
    return zv_obj_new_str_type_from_vstr(type, &v);
}
zv_obj_t str_center(size_t n_args, const zv_obj_t *args) { return str_pad(n_args, args, pad_kind::center); }
zv_obj_t str_ljust(size_t n_args, const zv_obj_t *args) { return str_pad(n_args, args, pad_kind::left); }
zv_obj_t str_rjust(size_t n_args, const zv_obj_t *args) { return str_pad(n_args, args, pad_kind::right); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_center_obj, 2, 3, str_center);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_ljust_obj, 2, 3, str_ljust);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_rjust_obj, 2, 3, str_rjust);

zv_obj_t str_zfill(zv_obj_t self, zv_obj_t width_in) {
    self = str_self(self);
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    zv_int_t width = zv_obj_get_int(width_in);
    size_t n_chars = zv_obj_is_str(self) ? utf8_charlen(d, len) : len;
    if (width <= zv_int_t(n_chars)) {
        return self;
    }
    size_t pad = size_t(width) - n_chars;
    vstr_t v;
    vstr_init(&v, len + pad + 1);
    size_t i = 0;
    // The sign stays in front of the zeros and counts towards the width: '-42' in width 5 has pad
    // 2 and gives '-0042'.
    if (len > 0 && (d[0] == '+' || d[0] == '-')) {
        vstr_add_byte(&v, d[0]);
        i = 1;
    }
    for (size_t k = 0; k < pad; ++k) {
        vstr_add_byte(&v, '0');
    }
    vstr_add_strn(&v, reinterpret_cast<const char *>(d + i), len - i);
    return zv_obj_new_str_type_from_vstr(type, &v);
}
ZV_DEFINE_CONST_FUN_OBJ_2(str_zfill_obj, str_zfill);

// --- case and classes (ASCII letters only) ---------------------------------------------------------

enum class case_op { lower, upper, swap, capitalize, title };

zv_obj_t str_case(zv_obj_t self, case_op op) {
    self = str_self(self);
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    vstr_t v;
    // Changing the case of ASCII letters keeps the byte length, so the output is sized up front
    // and filled by index.
    vstr_init_len(&v, len);
    bool prev_cased = false;
    for (size_t i = 0; i < len; ++i) {
        byte c = d[i];
        bool up;
        switch (op) {
            case case_op::lower: up = false; break;
            case case_op::upper: up = true; break;
            case case_op::swap: up = is_ascii_lower(c); break;
            // Just the first byte can be raised. When it is no letter the capital is not passed
            // on: '1AB' gives '1ab'.
            case case_op::capitalize: up = i == 0; break;
            // Title case raises a letter that follows a non-letter, so "it's" becomes "It'S".
            // Bytes of multi-byte characters count as non-letters too.
            default: up = !prev_cased; break;
        }
        prev_cased = is_ascii_alpha(c);
        if (is_ascii_alpha(c)) {
            // The two cases differ in bit 0x20: 'a' is 0x61 and 'A' is 0x41. Other bytes pass
            // unchanged, which keeps UTF-8 sequences intact.
            c = up ? byte(c & ~0x20) : byte(c | 0x20);
        }
        v.buf[i] = char(c);
    }
    return zv_obj_new_str_type_from_vstr(type, &v);
}
zv_obj_t str_lower(zv_obj_t self) { return str_case(self, case_op::lower); }
zv_obj_t str_upper(zv_obj_t self) { return str_case(self, case_op::upper); }
zv_obj_t str_swapcase(zv_obj_t self) { return str_case(self, case_op::swap); }
zv_obj_t str_capitalize(zv_obj_t self) { return str_case(self, case_op::capitalize); }
zv_obj_t str_title(zv_obj_t self) { return str_case(self, case_op::title); }
ZV_DEFINE_CONST_FUN_OBJ_1(str_lower_obj, str_lower);
ZV_DEFINE_CONST_FUN_OBJ_1(str_upper_obj, str_upper);
ZV_DEFINE_CONST_FUN_OBJ_1(str_swapcase_obj, str_swapcase);
ZV_DEFINE_CONST_FUN_OBJ_1(str_capitalize_obj, str_capitalize);
ZV_DEFINE_CONST_FUN_OBJ_1(str_title_obj, str_title);

// Taking the predicate as a template argument gives each test its own function of one argument,
// the shape the method objects below are built from.
template <bool (*pred)(byte)> zv_obj_t str_is_all(zv_obj_t self) {
    self = str_self(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    // Empty text has to be caught here, since the loop would find no counterexample and report
    // True.
    if (len == 0) {
        return zv_const_false;
    }
    for (size_t i = 0; i < len; ++i) {
        // Bytes from 0x80 up satisfy none of the four predicates used below, so text with a
        // non-ASCII character yields False.
        if (!pred(d[i])) {
            return zv_const_false;
        }
    }
    return zv_const_true;
}
bool is_ascii_alnum(byte c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
ZV_DEFINE_CONST_FUN_OBJ_1(str_isspace_obj, str_is_all<is_ascii_space>);
ZV_DEFINE_CONST_FUN_OBJ_1(str_isalpha_obj, str_is_all<is_ascii_alpha>);
ZV_DEFINE_CONST_FUN_OBJ_1(str_isdigit_obj, str_is_all<is_ascii_digit>);
ZV_DEFINE_CONST_FUN_OBJ_1(str_isalnum_obj, str_is_all<is_ascii_alnum>);

zv_obj_t str_is_case(zv_obj_t self, bool upper) {
    self = str_self(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    bool any = false;
    for (size_t i = 0; i < len; ++i) {
        // Non-letters are passed over, but at least one letter is required: 'A1' is upper case,
        // '12' is neither upper nor lower.
        if (is_ascii_alpha(d[i])) {
            if (upper ? is_ascii_lower(d[i]) : is_ascii_upper(d[i])) {
                return zv_const_false;
            }
            any = true;
        }
    }
    return zv_obj_new_bool(any);
}
zv_obj_t str_isupper(zv_obj_t self) { return str_is_case(self, true); }
zv_obj_t str_islower(zv_obj_t self) { return str_is_case(self, false); }
ZV_DEFINE_CONST_FUN_OBJ_1(str_isupper_obj, str_isupper);
ZV_DEFINE_CONST_FUN_OBJ_1(str_islower_obj, str_islower);

// --- encodings -----------------------------------------------------------------------------------

enum class codec { utf8, ascii, latin1 };

codec get_codec(size_t n_args, const zv_obj_t *args, size_t at) {
    // at is the index of the encoding name in args; without one the encoding is UTF-8.
    if (n_args <= at) {
        return codec::utf8;
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(zv_obj_str_intern_checked(args[at]), &len);
    char name[16];
    size_t n = 0;
    // Underscores become hyphens and ASCII letters lower case, so 'UTF_8' compares as 'utf-8'. At
    // most 15 characters are copied, leaving room for the NUL.
    for (size_t i = 0; i < len && n < sizeof(name) - 1; ++i) {
        char c = char(d[i]);
        name[n++] = c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
    }
    name[n] = 0;
    // A name of 16 bytes or more was cut short above and must not be judged by its beginning, so
    // it goes straight to the error.
    if (len < sizeof(name)) {
        if (!std::strcmp(name, "utf-8") || !std::strcmp(name, "utf8")) {
            return codec::utf8;
        }
        if (!std::strcmp(name, "ascii") || !std::strcmp(name, "us-ascii")) {
            return codec::ascii;
        }
        if (!std::strcmp(name, "latin-1") || !std::strcmp(name, "latin1") || !std::strcmp(name, "iso-8859-1")) {
            return codec::latin1;
        }
    }
    zv_raise_msg_varg(&zv_type_LookupError, ZV_ERROR_TEXT("unknown encoding: %s"), reinterpret_cast<const char *>(d));
}

}  // namespace

// Text of bytes in an encoding; shares the buffer where the bytes are already the text.
zv_obj_t zv_str_decode(zv_obj_t src, size_t n_args, const zv_obj_t *args, size_t at);
zv_obj_t zv_str_decode(zv_obj_t src, size_t n_args, const zv_obj_t *args, size_t at) {
    // The encoding is settled before the source is read, so an unknown name raises first.
    codec c = get_codec(n_args, args, at);
    size_t len;
    const byte *d;
    // True for a native bytes object, whose buffer the new str may share because it does not
    // change. Other sources may be writable, and a str sharing their buffer would change with
    // them, so they are copied.
    bool own = zv_obj_is_str_or_bytes(src) && !zv_obj_is_str(src);
    if (own) {
        d = zv_obj_str_get_data(src, &len);
    } else {
        zv_buffer_info_t info;
        zv_get_buffer(src, &info, ZV_BUFFER_READ | ZV_BUFFER_RAISE_IF_UNSUPPORTED);
        d = static_cast<const byte *>(info.buf);
        len = info.len;
    }
    if (c == codec::latin1) {
        vstr_t v;
        vstr_init(&v, len + 1);
        for (size_t i = 0; i < len; ++i) {
            // A Latin-1 byte is its own code point, and those from 0x80 take two bytes in UTF-8:
            // E9 becomes C3 A9. The text may therefore outgrow the first allocation.
            vstr_add_char(&v, d[i]);
        }
        return zv_obj_new_str_from_utf8_vstr(&v);
    }
    if (c == codec::ascii) {
        // ASCII is a subset of UTF-8, so text that passes here needs no further check.
        for (size_t i = 0; i < len; ++i) {
            if (d[i] >= 0x80) {
                zv_raise_msg(&zv_type_UnicodeError, ZV_ERROR_TEXT("'ascii' codec can't decode byte"));
            }
        }
    } else if (!utf8_check(d, len)) {
        raise_bad_utf8();
    }
    // An interned entry is preferred over sharing, since it needs no new object.
    qstr q = qstr_find_strn(reinterpret_cast<const char *>(d), len);
    if (q != 0) {
        return zv_obj_new_qstr(q);
    }
    if (own && !zv_obj_is_qstr(src)) {
        return new_sharing(&zv_type_str, src);
    }
    return zv_obj_new_str_copy(&zv_type_str, d, len);
}

namespace {

zv_obj_t str_encode_to_bytes(zv_obj_t s, size_t n_args, const zv_obj_t *args, size_t at) {
    codec c = get_codec(n_args, args, at);
    size_t len;
    const byte *d = zv_obj_str_get_data(s, &len);
    // A str already holds UTF-8, so both encodings hand out the stored bytes, and ascii adds just
    // the range test.
    if (c == codec::utf8 || c == codec::ascii) {
        if (c == codec::ascii) {
            for (size_t i = 0; i < len; ++i) {
                if (d[i] >= 0x80) {
                    zv_raise_msg(&zv_type_UnicodeError, ZV_ERROR_TEXT("'ascii' codec can't encode character"));
                }
            }
        }
        if (len == 0) {
            return zv_obj_from_ptr(&zv_const_empty_bytes_obj);
        }
        if (zv_obj_is_qstr(s)) {
            // the pool's text stays put for the run: share it
            auto *b = zv_obj_malloc<zv_obj_str_t>(&zv_type_bytes);
            b->data = d;
            b->len = len;
            b->hash = zv_obj_str_get_hash(s);
            return zv_obj_from_ptr(b);
        }
        // Interned text took the branch above, so s is a heap str here, the kind of source
        // new_sharing expects.
        return new_sharing(&zv_type_bytes, s);
    }
    vstr_t v;
    vstr_init(&v, len + 1);
    // Walks by character, since a Latin-1 byte may come from two UTF-8 bytes: C3 A9 decodes to E9
    // and is written as one byte. The output cannot be longer than the input.
    for (const byte *p = d; p < d + len; p = utf8_next_char(p)) {
        unichar ch = utf8_get_char(p);
        if (ch > 0xff) {
            zv_raise_msg(&zv_type_UnicodeError, ZV_ERROR_TEXT("'latin-1' codec can't encode character"));
        }
        vstr_add_byte(&v, byte(ch));
    }
    return zv_obj_new_bytes_from_vstr(&v);
}

zv_obj_t str_encode(size_t n_args, const zv_obj_t *args) { return str_encode_to_bytes(str_self(args[0]), n_args, args, 1); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_encode_obj, 1, 3, str_encode);

zv_obj_t bytes_decode(size_t n_args, const zv_obj_t *args) { return zv_str_decode(str_self(args[0]), n_args, args, 1); }
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(bytes_decode_obj, 1, 3, bytes_decode);

zv_obj_t bytes_hex(size_t n_args, const zv_obj_t *args) {
    size_t len;
    const byte *d = zv_obj_str_get_data(str_self(args[0]), &len);
    char sep = 0;
    if (n_args > 1) {
        size_t sl;
        const byte *s = zv_obj_str_get_data(args[1], &sl);
        if (!zv_obj_is_str_or_bytes(args[1]) || sl != 1) {
            zv_raise_ValueError(ZV_ERROR_TEXT("sep must be length 1."));
        }
        sep = char(s[0]);
    }
    vstr_t v;
    // Room for two digits and a separator per byte; what stays unused is trimmed by the final
    // conversion.
    vstr_init(&v, len * 3 + 1);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        if (i > 0 && sep != 0) {
            vstr_add_byte(&v, byte(sep));
        }
        // The high four bits come first: AF gives 'a' and then 'f'.
        vstr_add_byte(&v, byte(digits[d[i] >> 4]));
        vstr_add_byte(&v, byte(digits[d[i] & 15]));
    }
    return zv_obj_new_str_from_utf8_vstr(&v);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(bytes_hex_obj, 1, 2, bytes_hex);

int hex_digit(byte c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Folds upper case after the digits are dealt with: 'F' is 0x46, becomes 0x66 and yields 15.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

zv_obj_t bytes_fromhex(zv_obj_t cls, zv_obj_t s) {
    (void)cls;
    size_t len;
    const byte *d = zv_obj_str_get_data(zv_obj_str_intern_checked(s), &len);
    vstr_t v;
    vstr_init(&v, len / 2 + 1);
    for (size_t i = 0; i < len;) {
        // White space is skipped between pairs but not inside one: '1 2' fails at position 1,
        // where the second digit should be.
        if (is_ascii_space(d[i])) {
            ++i;
            continue;
        }
        int hi = hex_digit(d[i]);
        // A lone last digit gets -1 without reading past the end, and the error then names the
        // position after it: 3 for 'abc'.
        int lo = i + 1 < len ? hex_digit(d[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            size_t at = hi < 0 ? i : i + 1;
            zv_raise_msg_varg(&zv_type_ValueError,
                ZV_ERROR_TEXT("non-hexadecimal number found in fromhex() arg at position %d"), int(at));
        }
        vstr_add_byte(&v, byte(hi * 16 + lo));
        i += 2;
    }
    return zv_obj_new_bytes_from_vstr(&v);
}
ZV_DEFINE_CONST_FUN_OBJ_2(bytes_fromhex_fun_obj, bytes_fromhex);
// As a class method it receives the type first. bytes_fromhex ignores it, so the result is plain
// bytes whichever class it is called on.
const zv_obj_static_class_method_t bytes_fromhex_obj = {{&zv_type_classmethod}, ZV_ROM_PTR(&bytes_fromhex_fun_obj)};

zv_obj_t str_format_method(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    if (!zv_obj_is_str(args[0])) {
        // a subclass instance: format its text
        zv_obj_t *copy = static_cast<zv_obj_t *>(m_malloc(n_args * sizeof(zv_obj_t)));
        // args belongs to the caller, so the receiver is replaced in a copy.
        std::memcpy(copy, args, n_args * sizeof(zv_obj_t));
        copy[0] = str_self(args[0]);
        return zv_obj_str_format(n_args, copy, kw);
    }
    return zv_obj_str_format(n_args, args, kw);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(str_format_obj, 1, str_format_method);

zv_obj_t str_expandtabs(size_t n_args, const zv_obj_t *args) {
    zv_obj_t self = str_self(args[0]);
    zv_int_t tab = n_args > 1 ? zv_obj_get_int(args[1]) : 8;
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    vstr_t v;
    vstr_init(&v, len + 1);
    size_t col = 0;
    bool is_str = zv_obj_is_str(self);
    for (size_t i = 0; i < len; ++i) {
        byte c = d[i];
        if (c == '\t') {
            // A size of zero or less drops the tab without output, and the test keeps the modulo
            // below from dividing by zero.
            if (tab > 0) {
                // Fills up to the next multiple of the tab size, at least one space: with size 8,
                // column 1 adds 7 and column 8 adds 8.
                size_t n = size_t(tab) - col % size_t(tab);
                for (size_t k = 0; k < n; ++k) {
                    vstr_add_byte(&v, ' ');
                }
                col += n;
            }
        } else {
            vstr_add_byte(&v, c);
            if (c == '\n' || c == '\r') {
                col = 0;
            } else if (!is_str || !utf8_is_cont(c)) {
                // For str, continuation bytes do not move the column, so C3 A9 takes one; for
                // bytes each byte counts.
                ++col;
            }
        }
    }
    return zv_obj_new_str_type_from_vstr(type_of(self), &v);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(str_expandtabs_obj, 1, 2, str_expandtabs);

// One table for both types; each type's dictionary is a window of it.
const zv_rom_map_elem_t str_bytes_methods[] = {
    {ZV_ROM_QSTR(ZV_QSTR_hex), ZV_ROM_PTR(&bytes_hex_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_fromhex), ZV_ROM_PTR(&bytes_fromhex_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_decode), ZV_ROM_PTR(&bytes_decode_obj)},
    // str's window starts here
    {ZV_ROM_QSTR(ZV_QSTR_find), ZV_ROM_PTR(&str_find_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rfind), ZV_ROM_PTR(&str_rfind_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_index), ZV_ROM_PTR(&str_index_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rindex), ZV_ROM_PTR(&str_rindex_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_join), ZV_ROM_PTR(&str_join_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_split), ZV_ROM_PTR(&str_split_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_splitlines), ZV_ROM_PTR(&str_splitlines_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rsplit), ZV_ROM_PTR(&str_rsplit_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_startswith), ZV_ROM_PTR(&str_startswith_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_endswith), ZV_ROM_PTR(&str_endswith_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_strip), ZV_ROM_PTR(&str_strip_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_lstrip), ZV_ROM_PTR(&str_lstrip_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rstrip), ZV_ROM_PTR(&str_rstrip_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_replace), ZV_ROM_PTR(&str_replace_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_count), ZV_ROM_PTR(&str_count_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_partition), ZV_ROM_PTR(&str_partition_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rpartition), ZV_ROM_PTR(&str_rpartition_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_center), ZV_ROM_PTR(&str_center_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ljust), ZV_ROM_PTR(&str_ljust_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rjust), ZV_ROM_PTR(&str_rjust_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_zfill), ZV_ROM_PTR(&str_zfill_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_expandtabs), ZV_ROM_PTR(&str_expandtabs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_lower), ZV_ROM_PTR(&str_lower_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_upper), ZV_ROM_PTR(&str_upper_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_swapcase), ZV_ROM_PTR(&str_swapcase_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_capitalize), ZV_ROM_PTR(&str_capitalize_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_title), ZV_ROM_PTR(&str_title_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isspace), ZV_ROM_PTR(&str_isspace_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isalpha), ZV_ROM_PTR(&str_isalpha_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isdigit), ZV_ROM_PTR(&str_isdigit_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isalnum), ZV_ROM_PTR(&str_isalnum_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isupper), ZV_ROM_PTR(&str_isupper_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_islower), ZV_ROM_PTR(&str_islower_obj)},
    // bytes' window ends here
    {ZV_ROM_QSTR(ZV_QSTR_format), ZV_ROM_PTR(&str_format_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_encode), ZV_ROM_PTR(&str_encode_obj)},
};
constexpr size_t n_methods = sizeof(str_bytes_methods) / sizeof(str_bytes_methods[0]);
// Index of the find entry. The three entries before it are for bytes alone, so adding or removing
// one there means changing this number.
constexpr size_t str_first = 3;
// Leaves out format and encode at the end, which are for str alone. Methods for both types belong
// between the two groups.
constexpr size_t bytes_count = n_methods - 2;

// Both dictionaries point into the one constant table, so nothing is copied. The const_cast just
// satisfies the map's field type; the entries must not be written.
const zv_obj_dict_t str_locals_dict = {{&zv_type_dict},
    {1, 1, 1, n_methods - str_first, n_methods - str_first, const_cast<zv_map_elem_t *>(str_bytes_methods + str_first)}};
const zv_obj_dict_t bytes_locals_dict = {{&zv_type_dict},
    {1, 1, 1, bytes_count, bytes_count, const_cast<zv_map_elem_t *>(str_bytes_methods)}};

// --- type slots ---------------------------------------------------------------------------------

void str_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    size_t len;
    const byte *data = zv_obj_str_get_data(o, &len);
    bool is_bytes = !zv_obj_is_str(o);
    unsigned k = kind & 0x7f;
    // JSON output has a form for str alone. Bytes print raw for PRINT_RAW and otherwise with the b
    // prefix and quotes, while str is quoted just for repr and JSON.
    if (k == PRINT_JSON && !is_bytes) {
        zv_str_print_json(print, data, len);
    } else if (k == PRINT_RAW || (k != PRINT_REPR && !is_bytes)) {
        print->print_strn(print->data, reinterpret_cast<const char *>(data), len);
    } else {
        if (is_bytes) {
            zv_print_str(print, "b");
        }
        zv_str_print_quoted(print, data, len, is_bytes);
    }
}

zv_obj_t str_unary_op(zv_unary_op_t op, zv_obj_t o) {
    size_t len;
    const byte *d = zv_obj_str_get_data(o, &len);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(len != 0);
        case ZV_UNARY_OP_LEN:
            // The length is in characters for str: C3 A9 61 has length 2 as str and 3 as bytes.
            return zv_obj_new_small_int(zv_int_t(zv_obj_is_str(o) ? utf8_charlen(d, len) : len));
        case ZV_UNARY_OP_HASH:
            return zv_obj_new_small_int(zv_int_t(zv_obj_str_get_hash(o)));
        default:
            return ZV_OBJ_NULL;
    }
}

zv_obj_t str_repeat_n(zv_obj_t self, zv_int_t n) {
    const zv_obj_type_t *type = type_of(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    // Zero and negative counts give the empty value of the type, as does an empty source.
    if (n < 1 || len == 0) {
        return empty_of(type);
    }
    if (n == 1) {
        return self;
    }
    size_t total = zv_seq_multiply_len(1, len, n);
    vstr_t v;
    vstr_init_len(&v, total);
    zv_seq_multiply(d, 1, len, size_t(n), v.buf);
    return zv_obj_new_str_type_from_vstr(type, &v);
}

int str_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    // A non-zero return refuses the request. Buffers may be shared between a str and a bytes
    // object, so a write through one would change the other.
    if (flags & ZV_BUFFER_WRITE) {
        return 1;  // immutable
    }
    size_t len;
    info->buf = const_cast<byte *>(zv_obj_str_get_data(o, &len));
    info->len = len;
    info->typecode = 'B';
    return 0;
}

zv_obj_t bytes_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    // ZV_OBJ_SENTINEL marks a read. Other values ask for a store or a deletion, which an immutable
    // type declines with null.
    if (value != ZV_OBJ_SENTINEL) {
        return ZV_OBJ_NULL;
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    if (zv_obj_is_slice(index)) {
        zv_bound_slice_t b;
        // True means the slice is one unbroken span that can be copied in one go. The call also
        // brings stop up to start for an empty span, so the subtraction does not go negative.
        if (zv_seq_get_fast_slice_indexes(len, index, &b)) {
            return new_trusted(type_of(self), d + b.start, size_t(b.stop - b.start));
        }
        // The number of rounds is fixed first, so i may leave the data after the last read without
        // being used: with length 5 and step -2 it reads 4, 2, 0 and ends at -2.
        size_t n = zv_seq_slice_len(&b);
        vstr_t v;
        vstr_init_len(&v, n);
        zv_int_t i = b.start;
        for (size_t k = 0; k < n; ++k, i += b.step) {
            v.buf[k] = char(d[i]);
        }
        return zv_obj_new_str_type_from_vstr(type_of(self), &v);
    }
    // A plain index yields the byte's value as an int, not a bytes object of length one.
    size_t i = zv_get_index(type_of(self), len, index, false);
    return zv_obj_new_small_int(d[i]);
}

// State of a walk over bytes. It keeps the object and not its data pointer, which is fetched again
// at each step; cur is the next position to read. The struct has to fit in zv_obj_iter_buf_t,
// because bytes_getiter may place it there.
struct bytes_it_t {
    zv_obj_base_t base;
    zv_obj_t bytes;
    size_t cur;
};

zv_obj_t bytes_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<bytes_it_t>(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(it->bytes, &len);
    // cur stays at len once it gets there, so further calls keep reporting the end.
    if (it->cur >= len) {
        return ZV_OBJ_STOP_ITERATION;
    }
    return zv_obj_new_small_int(d[it->cur++]);
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytes_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext,
    bytes_it_iternext);

namespace {

zv_obj_t bytes_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    static_assert(sizeof(bytes_it_t) <= sizeof(zv_obj_iter_buf_t));
    // A caller's buffer saves a heap object, but the iterator then lasts just as long as that
    // buffer. Without one it goes on the heap.
    bytes_it_t *it = iter_buf != nullptr ? reinterpret_cast<bytes_it_t *>(iter_buf)
                                         : zv_obj_malloc<bytes_it_t>(&zv_type_bytes_it);
    // Has to be set here for the buffer case, where no allocation has filled in the type.
    it->base.type = &zv_type_bytes_it;
    it->bytes = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_t str_to_str(zv_obj_t x) {
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 16, &p);
    zv_obj_print_helper(&p, x, PRINT_STR);
    // The printed text is checked as UTF-8, since an object's printer may emit arbitrary bytes.
    return zv_obj_new_str_from_vstr(&v);
}

zv_obj_t bytes_from_object(zv_obj_t x) {
    if (zv_obj_is_exact_type(x, &zv_type_bytes)) {
        return x;
    }
    zv_int_t n;
    // An integer asks for that many zero bytes, so 3 gives three of them. The second test turns
    // floats away even if the conversion accepts them.
    if (zv_obj_get_int_maybe(x, &n) && !zv_obj_is_float(x)) {
        if (n < 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("negative count"));
        }
        vstr_t v;
        vstr_init_len(&v, size_t(n));
        std::memset(v.buf, 0, size_t(n));
        return zv_obj_new_bytes_from_vstr(&v);
    }
    // Must come before the buffer test: str exposes a buffer and would otherwise be converted
    // without an encoding.
    if (zv_obj_is_str(x)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("string argument without an encoding"));
    }
    zv_obj_t dest[2];
    zv_load_method_maybe(x, ZV_QSTR___bytes__, dest);
    // __bytes__ takes precedence over the buffer and over iteration. Its result must be exactly
    // bytes; an instance of a subclass is refused.
    if (dest[0] != ZV_OBJ_NULL) {
        zv_obj_t r = zv_call_method_n_kw(0, 0, dest);
        if (!zv_obj_is_exact_type(r, &zv_type_bytes)) {
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("__bytes__ returned non-bytes (type %s)"),
                zv_obj_get_type_str(r));
        }
        return r;
    }
    zv_buffer_info_t info;
    if (zv_get_buffer(x, &info, ZV_BUFFER_READ)) {
        return zv_obj_new_bytes(static_cast<const byte *>(info.buf), info.len);
    }
    vstr_t v;
    vstr_init(&v, 16);
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(x, &buf);
    for (zv_obj_t item; (item = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        zv_int_t b = zv_obj_get_int_saturated(item);
        // The range is tested before the cast to byte, where 256 would wrap to 0.
        if (b < 0 || b > 255) {
            zv_raise_ValueError(ZV_ERROR_TEXT("bytes must be in range(0, 256)"));
        }
        vstr_add_byte(&v, byte(b));
    }
    return zv_obj_new_bytes_from_vstr(&v);
}

zv_obj_t str_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    if (n_kw != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("keyword arguments not supported"));
    }
    if (n_args > 3) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%s() takes at most 3 arguments (%d given)"),
            type == &zv_type_str ? "str" : "bytes", int(n_args));
    }
    if (n_args == 0) {
        return empty_of(type);
    }
    if (type == &zv_type_str) {
        if (n_args == 1) {
            if (zv_obj_is_str(args[0])) {
                return args[0];
            }
            return str_to_str(args[0]);
        }
        if (zv_obj_is_str(args[0])) {
            zv_raise_TypeError(ZV_ERROR_TEXT("decoding str is not supported"));
        }
        // With two or three arguments the first is decoded, and 1 is the index of the encoding
        // name in args. The bytes branch below uses the same index for encoding.
        return zv_str_decode(args[0], n_args, args, 1);
    }
    if (n_args == 1) {
        return bytes_from_object(args[0]);
    }
    if (!zv_obj_is_str(args[0])) {
        zv_raise_TypeError(ZV_ERROR_TEXT("encoding without a string argument"));
    }
    return str_encode_to_bytes(args[0], n_args, args, 1);
}

}  // namespace

zv_obj_t zv_obj_str_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    // Operators that accept a right operand of another kind return from the first switch. The
    // others need matching operands, which are fetched between the two switches.
    const zv_obj_type_t *tl = type_of(lhs);
    switch (op) {
        case ZV_BINARY_OP_MODULO:
            return zv_str_modulo_format(lhs, rhs);
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY:
        case ZV_BINARY_OP_REVERSE_MULTIPLY: {
            zv_int_t n;
            // Null declines the operation. Floats are excluded by name, so 'ab' * 2.0 is not taken
            // as a repeat of 2.
            if (zv_obj_is_float(rhs) || !zv_obj_get_int_maybe(rhs, &n)) {
                return ZV_OBJ_NULL;
            }
            return str_repeat_n(lhs, n);
        }
        case ZV_BINARY_OP_CONTAINS: {
            size_t len, nlen;
            const byte *d = zv_obj_str_get_data(lhs, &len);
            if (!zv_obj_is_str(lhs)) {
                zv_int_t b;
                // lhs is the container. For bytes an integer asks for a byte value, so 97 in
                // b'abc' is True; other operands go on to the substring search.
                if (zv_obj_is_int(rhs) || zv_obj_is_bool(rhs)) {
                    b = zv_obj_get_int_saturated(rhs);
                    if (b < 0 || b > 255) {
                        zv_raise_ValueError(ZV_ERROR_TEXT("byte must be in range(0, 256)"));
                    }
                    return zv_obj_new_bool(len > 0 && std::memchr(d, int(b), len) != nullptr);
                }
            } else if (!zv_obj_is_str(rhs)) {
                zv_raise_msg_varg(&zv_type_TypeError,
                    ZV_ERROR_TEXT("'in <string>' requires string as left operand, not %s"), zv_obj_get_type_str(rhs));
            }
            const byte *nd = arg_data(lhs, rhs, &nlen);
            // An empty needle is found at offset 0, so it is contained in empty text too.
            return zv_obj_new_bool(find_subbytes(d, len, nd, nlen, false) >= 0);
        }
        default:
            break;
    }
    // the rest take the same kind on both sides; bytes also any readable buffer
    size_t l1, l2;
    const byte *d1 = zv_obj_str_get_data(lhs, &l1);
    const byte *d2;
    if (tl == type_of(rhs)) {
        d2 = zv_obj_str_get_data(rhs, &l2);
    } else if (is_bytes_type(tl) && !zv_obj_is_str(rhs)) {
        zv_buffer_info_t info;
        if (zv_obj_is_str_or_bytes(rhs) || !zv_get_buffer(rhs, &info, ZV_BUFFER_READ)) {
            return ZV_OBJ_NULL;
        }
        d2 = static_cast<const byte *>(info.buf);
        l2 = info.len;
    } else {
        // str against bytes ends here even when the stored bytes agree.
        return ZV_OBJ_NULL;
    }
    switch (op) {
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD: {
            // rhs can stand for the sum just when it has the same type; empty bytes plus another
            // buffer must still produce bytes. lhs needs no such test below, having the result's
            // type already.
            if (l1 == 0 && tl == type_of(rhs)) {
                return rhs;
            }
            if (l2 == 0) {
                return lhs;
            }
            vstr_t v;
            // Two valid texts joined stay valid, so the result needs no UTF-8 check.
            vstr_init_len(&v, l1 + l2);
            std::memcpy(v.buf, d1, l1);
            std::memcpy(v.buf + l1, d2, l2);
            return zv_obj_new_str_type_from_vstr(tl, &v);
        }
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_NOT_EQUAL: {
            // The cheap tests come first: length, then hash, then the bytes. Hashes are read just
            // for equal types, since a foreign buffer has none.
            bool eq = l1 == l2 && (tl != type_of(rhs) || zv_obj_str_get_hash(lhs) == zv_obj_str_get_hash(rhs)) &&
                      std::memcmp(d1, d2, l1) == 0;
            return zv_obj_new_bool(op == ZV_BINARY_OP_EQUAL ? eq : !eq);
        }
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE_EQUAL:
            // Comparing raw bytes works for str as well, because UTF-8 byte order equals code
            // point order.
            return zv_obj_new_bool(zv_seq_cmp_bytes(op, d1, l1, d2, l2));
        default:
            return ZV_OBJ_NULL;
    }
}

// str and bytes share their slots except for subscr, iter and locals_dict. The common binary_op is
// more than reuse: zv_obj_is_str_or_bytes recognises a type by it, so replacing it with a wrapper
// in one of them would stop that type from being recognised.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_str, ZV_QSTR_str, ZV_TYPEFLAG_JSON_PRINTABLE,
    make_new, str_make_new, print, str_print, unary_op, str_unary_op, binary_op, zv_obj_str_binary_op,
    subscr, zv_str_subscr, iter, zv_str_getiter, buffer, str_buffer, locals_dict, &str_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytes, ZV_QSTR_bytes, ZV_TYPEFLAG_NONE,
    make_new, str_make_new, print, str_print, unary_op, str_unary_op, binary_op, zv_obj_str_binary_op,
    subscr, bytes_subscr, iter, bytes_getiter, buffer, str_buffer, locals_dict, &bytes_locals_dict);

// Handed out for zero-length bytes, so those need no allocation. data points at a literal, which
// makes it non-null and gives it the usual NUL.
const zv_obj_str_t zv_const_empty_bytes_obj = {{&zv_type_bytes}, 0x1505 & 0xff, 0,
                                               reinterpret_cast<const byte *>("")};

bool zv_obj_is_str(zv_obj_t o) {
    // Interned text is a str without an object behind it, so it is settled before the type pointer
    // is followed.
    if (zv_obj_is_qstr(o)) {
        return true;
    }
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return false;
    }
    const zv_obj_type_t *t = zv_obj_to_ptr<zv_obj_base_t>(o)->type;
    // A type counts as str when it uses this operator function and is not bytes; a further type
    // installing the same function would count as str too.
    return ZV_OBJ_TYPE_HAS_SLOT(t, binary_op) && ZV_OBJ_TYPE_GET_SLOT(t, binary_op) == zv_obj_str_binary_op &&
           t != &zv_type_bytes;
}

bool zv_obj_is_str_or_bytes(zv_obj_t o) {
    if (zv_obj_is_qstr(o)) {
        return true;
    }
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return false;
    }
    const zv_obj_type_t *t = zv_obj_to_ptr<zv_obj_base_t>(o)->type;
    // The same test without the exclusion: str passes both functions, bytes just this one.
    return ZV_OBJ_TYPE_HAS_SLOT(t, binary_op) && ZV_OBJ_TYPE_GET_SLOT(t, binary_op) == zv_obj_str_binary_op;
}
