// The json module. Encoding is the JSON print kind of each type plus separators; decoding
// is one iterative scanner pulling a byte at a time, so nesting costs heap, not C stack.
#include <errno.h>

#include <cstring>

#include "py/argcheck.h"
#include "py/objarray.h"
#include "py/objdict.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/parsenum.h"
#include "py/runtime.h"
#include "py/stream.h"
#include "py/vstr.h"

// Converts script values to JSON text and back, publishing dump, dumps, load and loads. Both
// encoders share one helper that sets the separators and then lets the print code write either
// into a string or to a stream. Both decoders fill a json_stream_t with a byte source and hand it
// to json_scan, which builds the result container by container. The scanner works with one byte of
// lookahead: json_stream_next loads it and take consumes it, so the first byte must be loaded
// before the first take. Malformed input ends in a ValueError, and stream failures in an OSError.
extern const zv_obj_module_t zv_module_json;

namespace {

// --- encoding ---------------------------------------------------------------------------

// Stream errors must reach the caller: a dump that lost bytes is not a success.
void json_stream_write(void *self, const char *buf, size_t len) {
    int err = 0;
    zv_obj_t stream = static_cast<zv_obj_t>(self);
    zv_uint_t n = zv_stream_write_exactly(stream, buf, len, &err);
    if (err != 0) {
        zv_raise_OSError(err);
    }
    // A short count can arrive without an error code, so it is reported as EIO.
    if (n != len) {
        zv_raise_OSError(EIO);
    }
}

// mode is the number of leading positional arguments to skip before keywords are parsed: 1 for
// dumps, which takes the value, and 2 for dump, which takes the value and the stream. It also
// chooses where the text goes.
zv_obj_t mod_json_dump_helper(size_t n_args, const zv_obj_t *args, zv_map_t *kw_args, size_t mode) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_separators, ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_rom_obj = zv_const_none}},
    };
    zv_arg_val_t vals[1];
    zv_arg_parse_all(n_args - mode, args + mode, kw_args, 1, allowed, vals);

    zv_print_ext_t ext;
    ext.item_separator = ", ";
    ext.item_separator_len = 2;
    ext.key_separator = ": ";
    ext.key_separator_len = 2;
    if (vals[0].u_obj != zv_const_none) {
        zv_obj_t *seps;
        // A list has its length checked here; other values are left to zv_obj_get_array_fixed_n
        // with the expected length of 2.
        if (zv_obj_is_type(vals[0].u_obj, &zv_type_list)) {
            size_t n;
            zv_obj_list_get(vals[0].u_obj, &n, &seps);
            if (n != 2) {
                zv_raise_ValueError(ZV_ERROR_TEXT("separators must be a pair"));
            }
        } else {
            zv_obj_get_array_fixed_n(vals[0].u_obj, 2, &seps);
        }
        if (!zv_obj_is_str(seps[0]) || !zv_obj_is_str(seps[1])) {
            zv_raise_TypeError(ZV_ERROR_TEXT("separators must be strings"));
        }
        size_t len;
        // The separators are borrowed pointers with explicit lengths. The strings are held by the
        // caller's argument, and printing is over before this function returns.
        ext.item_separator = reinterpret_cast<const char *>(zv_obj_str_get_data(seps[0], &len));
        ext.item_separator_len = len;
        ext.key_separator = reinterpret_cast<const char *>(zv_obj_str_get_data(seps[1], &len));
        ext.key_separator_len = len;
    }
    // The print code receives just a pointer to ext.base, so the PRINT_EXT_SINK flag has to tell
    // it that the separators are there to be read.
    auto kind = zv_print_kind_t(PRINT_JSON | PRINT_EXT_SINK);
    // dumps collects its text in a vstr. vstr_init_print sets up the printer for that, where the
    // dump path below fills in data and print_strn by hand.
    if (mode == 1) {
        vstr_t vstr;
        vstr_init_print(&vstr, 8, &ext.base);
        zv_obj_print_helper(&ext.base, args[0], kind);
        return zv_obj_new_str_from_utf8_vstr(&vstr);
    }
    // Tested before printing starts, so an object without write support raises here and not after
    // part of the output.
    zv_get_stream_raise(args[1], ZV_STREAM_OP_WRITE);
    ext.base.data = args[1];
    ext.base.print_strn = json_stream_write;
    zv_obj_print_helper(&ext.base, args[0], kind);
    return zv_const_none;
}

zv_obj_t mod_json_dumps(size_t n_args, const zv_obj_t *args, zv_map_t *kw_args) {
    return mod_json_dump_helper(n_args, args, kw_args, 1);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(mod_json_dumps_obj, 1, mod_json_dumps);

zv_obj_t mod_json_dump(size_t n_args, const zv_obj_t *args, zv_map_t *kw_args) {
    return mod_json_dump_helper(n_args, args, kw_args, 2);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(mod_json_dump_obj, 2, mod_json_dump);

// --- decoding ---------------------------------------------------------------------------

constexpr size_t kReadintoChunk = 64;

// Input state of the scanner. read is called with stream_obj and delivers one byte into cur, which
// hides three kinds of source: a native stream, an object with a readinto method, and a range of
// memory. Fields of the sources not in use stay zero.
struct json_stream_t {
    zv_obj_t stream_obj;
    zv_stream_read_fun_t read;
    int errcode;
    // Call slots for readinto: the looked-up method fills the front ones and slot 2 takes the
    // buffer argument.
    zv_obj_t python_readinto[3];
    zv_obj_t bytearray_obj;
    // Unread part of the bytearray. Equal values mean it is empty, which is also the zeroed
    // starting state, so the first read refills it.
    size_t start, end;
    const uint8_t *text, *text_end;  // a buffer source
    // The lookahead byte: already read from the source, not yet taken by the scanner.
    uint8_t cur;
    bool at_end;  // kept apart from cur so a NUL byte is not taken for the end
};

json_stream_t *stream_of(zv_obj_t self) { return static_cast<json_stream_t *>(zv_obj_to_ptr(self)); }

zv_uint_t json_python_readinto(zv_obj_t self, void *buf, zv_uint_t size, int *errcode) {
    (void)size;  // the scanner asks for one byte at a time
    json_stream_t *s = stream_of(self);
    if (s->start == s->end) {
        s->python_readinto[2] = s->bytearray_obj;
        zv_obj_t ret = zv_call_method_n_kw(1, 0, s->python_readinto);
        // None means that no data is ready yet. It becomes EAGAIN, which json_stream_next raises
        // as an OSError, so the parse is abandoned and not resumed.
        if (ret == zv_const_none) {
            *errcode = EAGAIN;
            return ZV_STREAM_ERROR;
        }
        zv_int_t n = zv_obj_get_int(ret);
        // a count past the buffer would read bytes nobody wrote
        if (n < 0 || size_t(n) > kReadintoChunk) {
            zv_raise_ValueError(ZV_ERROR_TEXT("readinto returned an invalid count"));
        }
        s->start = 0;
        s->end = size_t(n);
        if (n == 0) {
            return 0;
        }
    }
    auto *array = zv_obj_to_ptr<zv_obj_array_t>(s->bytearray_obj);
    *static_cast<uint8_t *>(buf) = static_cast<const uint8_t *>(array->items)[s->start++];
    return 1;
}

zv_uint_t json_buffer_read(zv_obj_t self, void *buf, zv_uint_t size, int *errcode) {
    (void)size;
    (void)errcode;
    json_stream_t *s = stream_of(self);
    if (s->text == s->text_end) {
        return 0;
    }
    *static_cast<uint8_t *>(buf) = *s->text++;
    return 1;
}

// Loads the next byte into cur, or sets at_end, which nothing clears again. A failed read that
// left no error code is raised as EIO.
uint8_t json_stream_next(json_stream_t *s) {
    s->errcode = 0;
    zv_uint_t n = s->read(s->stream_obj, &s->cur, 1, &s->errcode);
    if (n == ZV_STREAM_ERROR || s->errcode != 0) {
        zv_raise_OSError(s->errcode != 0 ? s->errcode : EIO);
    }
    if (n == 0) {
        s->cur = 0;
        s->at_end = true;
    }
    return s->cur;
}

[[noreturn]] void fail() { zv_raise_ValueError(ZV_ERROR_TEXT("syntax error in JSON")); }

// Takes the current character and moves on; the end of input is malformed here.
uint8_t take(json_stream_t *s) {
    if (s->at_end) {
        fail();
    }
    // Saved first because the next call overwrites cur. Reaching the end in that call is no error:
    // the last byte is still returned, and just a further take fails.
    uint8_t c = s->cur;
    json_stream_next(s);
    return c;
}

// Reads four digits of either case, the most significant first: 00e9 gives 0, 0, 14 and then 14 *
// 16 + 9 = 233.
unsigned read_hex4(json_stream_t *s) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = take(s);
        if (c >= 'A' && c <= 'Z') {
            c = uint8_t(c - 'A' + 'a');
        }
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = unsigned(c - 'a' + 10);
        } else {
            fail();  // not a hex digit: the code point would be made up
        }
        v = v * 16 + d;
    }
    return v;
}

// \uXXXX, the backslash and u already taken. A pair of surrogates is one code point; a
// lone one has no UTF-8 form.
unsigned read_unicode_escape(json_stream_t *s) {
    unsigned cp = read_hex4(s);
    // The low half of a pair cannot come first.
    if (cp >= 0xdc00 && cp <= 0xdfff) {
        fail();
    }
    if (cp >= 0xd800 && cp <= 0xdbff) {
        // The second escape must follow directly. The order of the two calls matters, and ||
        // guarantees it: first the backslash, then the u.
        if (take(s) != '\\' || take(s) != 'u') {
            fail();
        }
        unsigned lo = read_hex4(s);
        if (lo < 0xdc00 || lo > 0xdfff) {
            fail();
        }
        // Each half carries ten bits. For d83d and de00 that is 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600.
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
    }
    return cp;
}

// Expects the opening quote to be taken already and takes the closing one itself; input that ends
// in between fails in take. vstr is scratch space shared with scan_number, hence the reset.
zv_obj_t scan_string(json_stream_t *s, vstr_t *vstr) {
    vstr_reset(vstr);
    for (;;) {
        uint8_t c = take(s);
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            c = take(s);
            switch (c) {
                case 'b': c = 8; break;
                case 'f': c = 12; break;
                case 'n': c = 10; break;
                case 'r': c = 13; break;
                case 't': c = 9; break;
                case 'u':
                    // The code point is appended as a whole character, and continue skips the
                    // single-byte append below.
                    vstr_add_char(vstr, read_unicode_escape(s));
                    continue;
                default: break;  // \" \\ \/ and anything else stand for themselves
            }
        }
        // Other bytes are passed through one by one, so multi-byte UTF-8 characters reach the
        // string undecoded.
        vstr_add_byte(vstr, c);
    }
    return zv_obj_new_str_of_type(&zv_type_str, reinterpret_cast<const byte *>(vstr_str(vstr)), vstr_len(vstr));
}

// Sorts characters without checking their order. Signs are accepted in any place because exponents
// have them too, as in 1e-5, and the number parser judges the finished text. is_float is set but
// not cleared, so one dot or exponent decides for the whole number.
bool is_number_char(uint8_t c, bool *is_float) {
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
        return true;
    }
    if (c == '.' || c == 'e' || c == 'E') {
        *is_float = true;
        return true;
    }
    return false;
}

zv_obj_t scan_number(json_stream_t *s, vstr_t *vstr, uint8_t first) {
    vstr_reset(vstr);
    vstr_add_byte(vstr, first);
    bool is_float = false;
    // A number has no closing mark, so it ends at the first foreign byte, which stays in cur for
    // the scanner: 12.5, leaves the comma. The end test covers a number that is the last thing in
    // the input.
    while (!s->at_end && is_number_char(s->cur, &is_float)) {
        vstr_add_byte(vstr, s->cur);
        json_stream_next(s);
    }
    // 10 and 10.0 therefore come out as different types.
    if (is_float) {
        return zv_parse_num_decimal(vstr_str(vstr), vstr_len(vstr), false, false, nullptr);
    }
    return zv_parse_num_integer(vstr_str(vstr), vstr_len(vstr), 10, nullptr);
}

// The caller has used up the first letter to choose the word, so true is checked here as rue.
void expect_rest(json_stream_t *s, const char *rest) {
    for (; *rest != 0; ++rest) {
        if (take(s) != uint8_t(*rest)) {
            fail();
        }
    }
}

// The range covers codes 9 to 13, so vertical tab and form feed count too. It applies to text
// after the value, not to gaps inside it.
bool is_json_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// top is the innermost open container, stack holds those around it, and key is a dict key waiting
// for its value. In {"a":[1]} the brace makes a dict top and "a" becomes key; the bracket stores a
// new list under it and pushes the dict; 1 is appended; the closing bracket pops the dict; the
// last brace finds the stack empty and sets result, which ends the loop.
zv_obj_t json_scan(json_stream_t *s, bool return_first_json) {
    vstr_t vstr;
    vstr_init(&vstr, 8);
    zv_obj_t stack = ZV_OBJ_NULL;
    zv_obj_t top = ZV_OBJ_NULL;
    zv_obj_t key = ZV_OBJ_NULL;
    zv_obj_t result = ZV_OBJ_NULL;
    // Loads the lookahead that take hands out. Empty input sets at_end here and fails in the first
    // take.
    json_stream_next(s);
    while (result == ZV_OBJ_NULL) {
        uint8_t c = take(s);
        zv_obj_t value;
        switch (c) {
            case '\t': case '\n': case '\r': case ' ': case ',': case ':':
                continue;  // separators are not checked
            case '"':
                value = scan_string(s, &vstr);
                break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                value = scan_number(s, &vstr, c);
                break;
            case 't':
                expect_rest(s, "rue");
                value = zv_const_true;
                break;
            case 'f':
                expect_rest(s, "alse");
                value = zv_const_false;
                break;
            case 'n':
                expect_rest(s, "ull");
                value = zv_const_none;
                break;
            case '[':
            case '{': {
                zv_obj_t next = c == '[' ? zv_obj_new_list(0, nullptr) : zv_obj_new_dict(0);
                // A new container is linked into its parent before it is filled, so closing it
                // just has to bring the parent back.
                if (top != ZV_OBJ_NULL) {
                    if (zv_obj_is_type(top, &zv_type_list)) {
                        zv_obj_list_append(top, next);
                    } else {
                        if (key == ZV_OBJ_NULL) {
                            fail();
                        }
                        zv_obj_dict_store(top, key, next);
                        // The key is used up before the inner container starts, which is why one
                        // variable serves all depths.
                        key = ZV_OBJ_NULL;
                    }
                    // Created at the first nesting, so a flat document does without it.
                    if (stack == ZV_OBJ_NULL) {
                        stack = zv_obj_new_list(0, nullptr);
                    }
                    zv_obj_list_append(stack, top);
                }
                top = next;
                continue;
            }
            case ']':
            case '}': {
                if (top == ZV_OBJ_NULL) {
                    fail();
                }
                key = ZV_OBJ_NULL;  // a key left without a value belongs to the closing dict
                size_t depth = 0;
                zv_obj_t *items;
                if (stack != ZV_OBJ_NULL) {
                    zv_obj_list_get(stack, &depth, &items);
                }
                if (depth > 0) {
                    top = zv_obj_list_pop(stack, -1);
                } else {
                    result = top;
                }
                continue;
            }
            default:
                fail();
        }
        // With no container open, a plain value is the whole document.
        if (top == ZV_OBJ_NULL) {
            result = value;
        } else if (zv_obj_is_type(top, &zv_type_list)) {
            zv_obj_list_append(top, value);
        } else if (key != ZV_OBJ_NULL) {
            zv_obj_dict_store(top, key, value);
            key = ZV_OBJ_NULL;
        } else {
            // In a dict, a value that finds no key waiting becomes the key for the next one.
            key = value;
        }
    }
    // loads allows just whitespace after the value, while load stops at the first complete one. By
    // then take has already read one byte beyond it, if there was one.
    if (!return_first_json) {
        while (!s->at_end && is_json_space(s->cur)) {
            json_stream_next(s);
        }
        if (!s->at_end) {
            fail();
        }
    }
    vstr_clear(&vstr);
    return result;
}

zv_obj_t _mod_json_load(zv_obj_t source, bool return_first_json) {
    json_stream_t s;
    // Zeroing leaves at_end false and the readinto buffer empty, which the readers rely on.
    memset(&s, 0, sizeof(s));
    // A native stream is read directly; other objects must have a readinto method.
    if (zv_get_stream(source) != nullptr) {
        s.read = zv_get_stream_raise(source, ZV_STREAM_OP_READ)->read;
        s.stream_obj = zv_stream_native_obj(source);
    } else {
        zv_load_method(source, ZV_QSTR_readinto, s.python_readinto);
        // on the heap, not the stack: readinto may keep the buffer it was given
        s.bytearray_obj = zv_obj_new_bytearray_of_zeros(kReadintoChunk);
        s.read = json_python_readinto;
        // The reader finds its state through this pointer into the current stack frame, so it is
        // valid just while json_scan runs.
        s.stream_obj = zv_obj_from_ptr(&s);
    }
    return json_scan(&s, return_first_json);
}

zv_obj_t mod_json_load(zv_obj_t source) { return _mod_json_load(source, true); }
ZV_DEFINE_CONST_FUN_OBJ_1(mod_json_load_obj, mod_json_load);

zv_obj_t mod_json_loads(zv_obj_t text) {
    zv_buffer_info_t info;
    zv_get_buffer(text, &info, ZV_BUFFER_READ | ZV_BUFFER_RAISE_IF_UNSUPPORTED);
    json_stream_t s;
    memset(&s, 0, sizeof(s));
    // The scanner reads straight from the argument's buffer, with explicit bounds, so a NUL byte
    // does not end the text.
    s.text = static_cast<const uint8_t *>(info.buf);
    s.text_end = s.text + info.len;
    s.read = json_buffer_read;
    s.stream_obj = zv_obj_from_ptr(&s);
    return json_scan(&s, false);
}
ZV_DEFINE_CONST_FUN_OBJ_1(mod_json_loads_obj, mod_json_loads);

const zv_rom_map_elem_t json_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_json)},
    {ZV_ROM_QSTR(ZV_QSTR_dump), ZV_ROM_PTR(&mod_json_dump_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_dumps), ZV_ROM_PTR(&mod_json_dumps_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_load), ZV_ROM_PTR(&mod_json_load_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_loads), ZV_ROM_PTR(&mod_json_loads_obj)},
};
ZV_DEFINE_CONST_DICT(json_module_dict, json_module_table);

}  // namespace

const zv_obj_module_t zv_module_json = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&json_module_dict)};
