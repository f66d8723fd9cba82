// str over UTF-8: lengths, indexing, slicing and iteration count code points.
#include <cstring>

#include "py/objstr.h"
#include "py/malloc.h"
#include "py/objslice.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/sequence.h"

// Walks UTF-8 bytes so that strings behave as sequences of code points. Counting, stepping,
// indexing and iterating all rest on telling continuation bytes apart from character starts.
// Subscripting turns an index or slice bound into a byte pointer, then copies out the bytes
// between character starts; iteration keeps a byte offset instead, so it need not recount from the
// front. Apart from utf8_check, the helpers take well-formed text for granted, so bytes have to be
// checked before they get here.
unichar utf8_get_char(const byte *s) {
    unichar c = *s;
    if (c < 0x80) {
        return c;
    }
    size_t extra;
    if (c >= 0xf0) {
        c &= 0x07;
        extra = 3;
    } else if (c >= 0xe0) {
        c &= 0x0f;
        extra = 2;
    } else {
        c &= 0x1f;
        extra = 1;
    }
    // The lead byte has been masked down to its payload bits, and each continuation byte adds six
    // more. For E2 82 AC the lead leaves 2, the second byte makes 2 * 64 + 2 = 130, and the third
    // makes 130 * 64 + 44 = 8364, which is U+20AC.
    for (size_t i = 1; i <= extra; ++i) {
        c = (c << 6) | (s[i] & 0x3f);
    }
    return c;
}

// Has no end pointer to stop it: the scan ends at the first byte that is not a continuation. The
// byte after the last character must therefore be readable and not a continuation byte, as a
// terminating zero is.
const byte *utf8_next_char(const byte *s) {
    ++s;
    while (utf8_is_cont(*s)) {
        ++s;
    }
    return s;
}

// Counts character starts in [s, ptr), so a pointer to a start gives that character's index and a
// pointer to the end gives the length. In the bytes 61 C3 A9 62, the pointer to 62 gives 2.
size_t utf8_ptr_to_index(const byte *s, const byte *ptr) {
    size_t n = 0;
    for (; s < ptr; ++s) {
        n += !utf8_is_cont(*s);
    }
    return n;
}

size_t utf8_charlen(const byte *str, size_t len) { return utf8_ptr_to_index(str, str + len); }

// Tests the shape of the text, a lead byte followed by the number of continuation bytes it
// announces; the decoded value is not looked at.
bool utf8_check(const byte *p, size_t len) {
    const byte *end = p + len;
    while (p < end) {
        byte c = *p++;
        size_t extra;
        if (c < 0x80) {
            continue;
        } else if (c < 0xc0) {
            return false;  // continuation without a lead
        } else if (c < 0xe0) {
            extra = 1;
        } else if (c < 0xf0) {
            extra = 2;
        } else if (c < 0xf8) {
            extra = 3;
        } else {
            return false;
        }
        // Tested before the loop so that the loop cannot read beyond the buffer. A final C3 needs
        // one more byte and has none, so it fails here.
        if (size_t(end - p) < extra) {
            return false;
        }
        for (size_t i = 0; i < extra; ++i) {
            if (!utf8_is_cont(*p++)) {
                return false;
            }
        }
    }
    return true;
}

// With is_slice set, an index beyond either end is clamped to that end; without it, the same index
// raises. Negative indices count from the end: in 61 C3 A9, index -1 steps back over A9 and stops
// at C3.
const byte *str_index_to_ptr(const byte *data, size_t len, zv_obj_t index, bool is_slice) {
    zv_obj_t n = zv_obj_index_maybe(index);
    if (n == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("string indices must be integers, not %s"),
            zv_obj_get_type_str(index));
    }
    zv_int_t i;
    if (zv_obj_is_exact_type(n, &zv_type_int)) {
        // beyond the small ints, so beyond any text's length
        if (!is_slice) {
            zv_raise_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("cannot fit '%s' into an index-sized integer"),
                zv_obj_get_type_str(index));
        }
        // For a slice only the sign of such a number matters: a negative one clamps to the start,
        // a positive one to the end.
        bool neg = zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, n, zv_obj_new_small_int(0)));
        return neg ? data : data + len;
    }
    zv_obj_get_int_maybe(n, &i);
    const byte *end = data + len;
    const byte *s;
    if (i < 0) {
        // walk back from the end over character starts
        s = end;
        while (i < 0) {
            if (s == data) {
                if (is_slice) {
                    return data;
                }
                zv_raise_IndexError(ZV_ERROR_TEXT("string index out of range"));
            }
            --s;
            if (!utf8_is_cont(*s)) {
                ++i;
            }
        }
        return s;
    }
    s = data;
    for (; i > 0; --i) {
        if (s >= end) {
            break;
        }
        s = utf8_next_char(s);
    }
    // The end is a valid slice bound but not a valid index: for "ab", 2 raises here as an index
    // and comes back as the end pointer for a slice.
    if (s >= end && !is_slice) {
        zv_raise_IndexError(ZV_ERROR_TEXT("string index out of range"));
    }
    return s > end ? end : s;
}

namespace {

zv_obj_t str_char_at(const byte *s) {
    const byte *e = utf8_next_char(s);
    return zv_obj_new_str_via_qstr(reinterpret_cast<const char *>(s), size_t(e - s));
}

}  // namespace

// str[i] and str[a:b:c].
zv_obj_t zv_str_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value);
zv_obj_t zv_str_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    if (value != ZV_OBJ_SENTINEL) {
        return ZV_OBJ_NULL;  // immutable
    }
    size_t len;
    const byte *d = zv_obj_str_get_data(self, &len);
    if (zv_obj_is_slice(index)) {
        auto *sl = zv_obj_to_ptr<zv_obj_slice_t>(index);
        if (sl->step == zv_const_none || (zv_obj_is_small_int(sl->step) && zv_obj_small_int_value(sl->step) == 1)) {
            // unit step: walk the text once per bound, no character table needed
            const byte *a = sl->start == zv_const_none ? d : str_index_to_ptr(d, len, sl->start, true);
            const byte *b = sl->stop == zv_const_none ? d + len : str_index_to_ptr(d, len, sl->stop, true);
            // Equal or crossed bounds, as in "abc"[2:1], must be caught before b - a is turned
            // into an unsigned length.
            if (b <= a) {
                return zv_obj_new_qstr(ZV_QSTR_);
            }
            return zv_obj_new_str_of_type(&zv_type_str, a, size_t(b - a));
        }
        size_t n_chars = utf8_charlen(d, len);
        zv_bound_slice_t bs;
        zv_obj_slice_indices(index, zv_int_t(n_chars), &bs);
        size_t count = zv_seq_slice_len(&bs);
        // character starts, so each step is a lookup
        const byte **starts = static_cast<const byte **>(m_malloc((n_chars + 1) * sizeof(const byte *)));
        size_t k = 0;
        for (const byte *p = d; p < d + len; p = utf8_next_char(p)) {
            starts[k++] = p;
        }
        starts[k] = d + len;
        vstr_t v;
        vstr_init(&v, count + 1);
        zv_int_t i = bs.start;
        // i may run in either direction over the table of starts. For "héllo"[::2] count is 3 and
        // i takes 0, 2 and 4, giving "hlo".
        for (size_t n = 0; n < count; ++n, i += bs.step) {
            const byte *c = starts[i];
            vstr_add_strn(&v, reinterpret_cast<const char *>(c), size_t(utf8_next_char(c) - c));
        }
        m_free(starts);
        return zv_obj_new_str_from_utf8_vstr(&v);
    }
    return str_char_at(str_index_to_ptr(d, len, index, false));
}

namespace {

struct str_it_t {
    zv_obj_base_t base;
    zv_obj_t str;
    size_t cur;  // byte offset
};

zv_obj_t str_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<str_it_t>(self);
    size_t len;
    const byte *d = zv_obj_str_get_data(it->str, &len);
    if (it->cur >= len) {
        return ZV_OBJ_STOP_ITERATION;
    }
    const byte *s = d + it->cur;
    // Moving on by whole characters keeps cur on a character start. For "éa" it goes 0, 2, 3, and
    // 3 equals the length, which ends the iteration.
    it->cur = size_t(utf8_next_char(s) - d);
    return str_char_at(s);
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_str_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, str_it_iternext);

zv_obj_t zv_str_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf);
zv_obj_t zv_str_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    static_assert(sizeof(str_it_t) <= sizeof(zv_obj_iter_buf_t));
    // A buffer from the caller saves a heap allocation; the assertion above makes sure that the
    // iterator fits in it.
    str_it_t *it = iter_buf != nullptr ? reinterpret_cast<str_it_t *>(iter_buf) : zv_obj_malloc<str_it_t>(&zv_type_str_it);
    it->base.type = &zv_type_str_it;
    it->str = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}
