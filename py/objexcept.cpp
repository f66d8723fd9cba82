// Built-in exception types and exception objects (the record the traceback support
// extends: args, traceback, cause, context, two flags).
#include <cstdarg>
#include <cstring>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/runtime_raise.h"
#include "py/objtype.h"
#include "py/parse.h"
#include "py/print.h"

// Used when an exception or a traceback cannot be allocated. Both live outside the heap
// and are no GC roots, so they never point into it: the emergency exception keeps the
// empty argument tuple, no cause or context, and the emergency traceback's entries sit
// in a static array.
static zv_obj_exception_t emergency_exception;
static zv_obj_traceback_t emergency_traceback;
// Each frame takes three words (file, line, block), so the static array holds 8 frames, 24 words
// in all.
constexpr size_t kEmergencyTracebackWords = 3 * 8;
static size_t emergency_traceback_words[kEmergencyTracebackWords];

// A shared constant that stands for "no traceback yet". The const_cast below only fits it to the
// field's type: nothing may write through that pointer, so code that adds entries has to swap in
// another traceback first.
const zv_obj_traceback_t zv_const_empty_traceback_obj = {{&zv_type_traceback}, 0, 0, nullptr};
static zv_obj_traceback_t *empty_traceback() {
    return const_cast<zv_obj_traceback_t *>(&zv_const_empty_traceback_obj);
}

// Identity is the only mark of the static record. Each place that would store a heap pointer in an
// exception tests this first.
static bool is_emergency(const zv_obj_exception_t *e) { return e == &emergency_exception; }

// Every field gets a value because the memory may be fresh from the allocator or the static record
// left over from an earlier failure. The empty tuple and the empty traceback are shared constants,
// so this step itself cannot fail.
void zv_obj_exception_initialize0(zv_obj_exception_t *e, const zv_obj_type_t *type) {
    e->base.type = type;
    e->args = const_cast<zv_obj_tuple_t *>(&zv_const_empty_tuple_obj);
    e->traceback = empty_traceback();
    e->cause = ZV_OBJ_NULL;
    e->context = ZV_OBJ_NULL;
    e->suppress_context = false;
    e->marked = false;
}

// Never returns null. With the heap unusable or full, the static record is reset and handed out,
// which discards whatever exception it described before; there is only one of it.
static zv_obj_exception_t *alloc_exception(const zv_obj_type_t *type) {
    auto *e = static_cast<zv_obj_exception_t *>(
        gc_alloc_possible() ? m_malloc_maybe(sizeof(zv_obj_exception_t)) : nullptr);
    if (e == nullptr) {
        e = &emergency_exception;
    }
    zv_obj_exception_initialize0(e, type);
    return e;
}

static zv_obj_t exception_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    if (n_kw != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function doesn't take keyword arguments"));
    }
    return zv_obj_new_exception_args(type, n_args, args);
}

// Does not raise on lack of memory, since it is used to build the very errors that report it. If
// the record is allocated but the tuple is not, the exception keeps its type and shows empty
// arguments.
zv_obj_t zv_obj_new_exception_args(const zv_obj_type_t *type, size_t n_args, const zv_obj_t *args) {
    zv_obj_exception_t *e = alloc_exception(type);
    // The emergency record is no heap object and no root: it never points into the heap.
    if (n_args > 0 && !is_emergency(e)) {
        // The items follow the tuple header in one block, so the size is the header plus n_args
        // object slots.
        auto *t = static_cast<zv_obj_tuple_t *>(
            m_malloc_maybe(sizeof(zv_obj_tuple_t) + n_args * sizeof(zv_obj_t)));
        if (t != nullptr) {
            t->base.type = &zv_type_tuple;
            t->len = n_args;
            for (size_t i = 0; i < n_args; ++i) {
                t->items[i] = args[i];
            }
            e->args = t;
        }
    }
    return zv_obj_from_ptr(e);
}

zv_obj_t zv_obj_new_exception(const zv_obj_type_t *type) { return zv_obj_new_exception_args(type, 0, nullptr); }

zv_obj_t zv_obj_new_exception_arg1(const zv_obj_type_t *type, zv_obj_t arg) {
    return zv_obj_new_exception_args(type, 1, &arg);
}

// The message text builder: grows by (needed + 16) and truncates when it cannot.
namespace {
// len counts the text without its terminator, and len + 1 <= alloc holds between calls, so the
// final NUL can be written without another check.
struct msg_buf_t {
    char *buf;
    size_t len;
    size_t alloc;
};
// A print callback: zv_vprintf hands over the message in pieces and each is appended here. It
// cannot report failure, so text that does not fit is cut and the message stays usable.
void msg_buf_strn(void *data, const char *str, size_t len) {
    auto *m = static_cast<msg_buf_t *>(data);
    if (m->buf == nullptr) {
        return;
    }
    // The 1 is for the NUL. With alloc 10, len 8 and a piece of 5 bytes, 14 exceeds 10, so 30
    // bytes are requested; if that fails, len becomes 10 - 1 - 8 = 1 and one byte is copied.
    if (m->len + len + 1 > m->alloc) {
        size_t want = m->len + len + 1 + 16;
        char *grown = static_cast<char *>(m_realloc_maybe(m->buf, want, true));
        if (grown != nullptr) {
            m->buf = grown;
            m->alloc = want;
        } else {
            len = m->alloc - 1 - m->len;  // keep room for the NUL
        }
    }
    std::memcpy(m->buf + m->len, str, len);
    m->len += len;
}
}  // namespace

// Builds the str object by hand and falls back step by step as memory runs out: no heap or no str
// object gives an exception without arguments, no text buffer gives an empty message, and a failed
// growth gives a cut one. The exception type survives in each case.
static zv_obj_t exception_from_text_builder(const zv_obj_type_t *type, zv_rom_error_text_t fmt, va_list *args) {
    if (!gc_alloc_possible()) {
        return zv_obj_new_exception(type);
    }
    auto *s = static_cast<zv_obj_str_t *>(m_malloc_maybe(sizeof(zv_obj_str_t)));
    if (s == nullptr) {
        return zv_obj_new_exception(type);
    }
    s->base.type = &zv_type_str;
    char fmt_text[ZORVIN_MESSAGE_EXPAND_BUF];
    size_t fmt_len = decompress_length(fmt);
    // A text too long for the stack buffer is replaced by an empty one. The length counts the NUL,
    // hence 1 here, which also keeps the allocation below from being zero bytes.
    if (fmt_len > sizeof(fmt_text)) {
        fmt_len = 1;
        fmt_text[0] = '\0';
    } else {
        decompress(fmt, fmt_text);
    }
    // The capacity starts at the size of the unformatted text, enough for a message without
    // arguments; longer results grow in msg_buf_strn.
    msg_buf_t m = {static_cast<char *>(m_malloc_maybe_without_collect(fmt_len)), 0, fmt_len};
    if (m.buf == nullptr) {
        s->data = reinterpret_cast<const byte *>("");
        s->len = 0;
    } else {
        // Without arguments the text is copied as it is, so a percent sign in a plain message is
        // not taken for a conversion.
        if (args != nullptr) {
            zv_print_t print = {&m, msg_buf_strn};
            zv_vprintf(&print, fmt_text, *args);
        } else {
            msg_buf_strn(&m, fmt_text, std::strlen(fmt_text));
        }
        m.buf[m.len] = '\0';
        s->data = reinterpret_cast<const byte *>(m.buf);
        s->len = m.len;
    }
    // The str was filled in field by field, so its hash has to be computed here, after the final
    // bytes and length are known.
    s->hash = qstr_compute_hash(s->data, s->len);
    return zv_obj_new_exception_arg1(type, zv_obj_from_ptr(s));
}

zv_obj_t zv_obj_new_exception_msg(const zv_obj_type_t *type, zv_rom_error_text_t msg) {
    if (msg == nullptr) {
        return zv_obj_new_exception(type);
    }
    return exception_from_text_builder(type, msg, nullptr);
}

// The builder takes a pointer to a va_list. Where va_list is an array type, a parameter of that
// type has decayed to a pointer and its address has the wrong type; a local copy avoids this and
// leaves the caller's list unconsumed.
zv_obj_t zv_obj_new_exception_msg_vlist(const zv_obj_type_t *type, zv_rom_error_text_t fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    zv_obj_t e = exception_from_text_builder(type, fmt, &copy);
    va_end(copy);
    return e;
}

zv_obj_t zv_obj_new_exception_msg_varg(const zv_obj_type_t *type, zv_rom_error_text_t fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zv_obj_t e = zv_obj_new_exception_msg_vlist(type, fmt, ap);
    va_end(ap);
    return e;
}

// --- queries ------------------------------------------------------------------------------------
static bool is_exception_type_record(const zv_obj_type_t *t) {
    return ZV_OBJ_TYPE_HAS_SLOT(t, make_new) && ZV_OBJ_TYPE_GET_SLOT(t, make_new) == exception_make_new;
}

// zv_obj_is_subclass_fast lives with the class model (objtype.cpp): bases may be tuples.

bool zv_obj_is_exception_type(zv_obj_t o) {
    if (!zv_obj_is_exact_type(o, &zv_type_type)) {
        return false;
    }
    auto *t = zv_obj_to_ptr<const zv_obj_type_t>(o);
    return is_exception_type_record(t) || zv_obj_is_subclass_fast(t, &zv_type_BaseException);
}

// Small ints and other immediate values have no object header, and null has no type, so both are
// ruled out before the type is looked up.
bool zv_obj_is_exception_instance(zv_obj_t o) {
    return zv_obj_is_obj(o) && o != ZV_OBJ_NULL && zv_obj_is_exception_type(zv_obj_from_ptr(zv_obj_get_type(o)));
}

// Accepts either an exception class or an instance: a class is compared itself, anything else by
// its type. Both forms therefore match the same parents, for example KeyError against LookupError.
bool zv_obj_exception_match(zv_obj_t exc, const zv_obj_type_t *type) {
    const zv_obj_type_t *t = zv_obj_is_exception_type(exc) ? zv_obj_to_ptr<const zv_obj_type_t>(exc)
                                                           : zv_obj_get_type(exc);
    return zv_obj_is_subclass_fast(t, type);
}

// Code that reads or changes args, traceback or chain fields goes through this first, because a
// user-class instance has a different layout from the record it wraps.
zv_obj_exception_t *zv_obj_exception_get_native(zv_obj_t exc) {
    // A user-class instance keeps the exception record as its native part.
    if (zv_obj_get_type(exc)->flags & ZV_TYPEFLAG_USER_CLASS) {
        zv_obj_t native = zv_obj_instance_get_native(exc);
        if (native != ZV_OBJ_NULL) {
            return zv_obj_to_ptr<zv_obj_exception_t>(native);
        }
    }
    return zv_obj_to_ptr<zv_obj_exception_t>(exc);
}

// Only the first argument counts, so an exception made with (1, 2) yields 1, and one made without
// arguments yields None.
zv_obj_t zv_obj_exception_get_value(zv_obj_t exc) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    return e->args->len == 0 ? zv_const_none : e->args->items[0];
}

// --- errno descriptions ------------------------------------------------------------------------
zv_rom_error_text_t zv_common_errno_to_str(zv_int_t n) {
    switch (n) {
        case 1: return ZV_ERROR_TEXT("Operation not permitted");
        case 2: return ZV_ERROR_TEXT("No such file/directory");
        case 5: return ZV_ERROR_TEXT("Input/output error");
        case 9: return ZV_ERROR_TEXT("EBADF");
        case 11: return ZV_ERROR_TEXT("EAGAIN");
        case 12: return ZV_ERROR_TEXT("ENOMEM");
        case 13: return ZV_ERROR_TEXT("Permission denied");
        case 17: return ZV_ERROR_TEXT("File exists");
        case 19: return ZV_ERROR_TEXT("No such device");
        case 21: return ZV_ERROR_TEXT("EISDIR");
        case 22: return ZV_ERROR_TEXT("Invalid argument");
        case 28: return ZV_ERROR_TEXT("No space left on device");
        case 30: return ZV_ERROR_TEXT("Read-only filesystem");
        case 95: return ZV_ERROR_TEXT("EOPNOTSUPP");
        case 104: return ZV_ERROR_TEXT("ECONNRESET");
        case 105: return ZV_ERROR_TEXT("ENOBUFS");
        case 111: return ZV_ERROR_TEXT("ECONNREFUSED");
        case 112: return ZV_ERROR_TEXT("EADDRINUSE");
        case 113: return ZV_ERROR_TEXT("ECONNABORTED");
        case 116: return ZV_ERROR_TEXT("ETIMEDOUT");
        case 118: return ZV_ERROR_TEXT("EHOSTUNREACH");
        case 119: return ZV_ERROR_TEXT("EINPROGRESS");
        case 120: return ZV_ERROR_TEXT("EALREADY");
        case 128: return ZV_ERROR_TEXT("ENOTCONN");
        default: return nullptr;
    }
}

// Prints a message-table text, formatted with the arguments.
static void print_text(const zv_print_t *print, zv_rom_error_text_t text, ...) {
    char buf[ZORVIN_MESSAGE_EXPAND_BUF];
    // A text that would overflow the stack buffer is dropped whole; nothing is printed for it.
    if (decompress_length(text) > sizeof(buf)) {
        return;
    }
    decompress(text, buf);
    va_list ap;
    va_start(ap, text);
    zv_vprintf(print, buf, ap);
    va_end(ap);
}

// --- print slot --------------------------------------------------------------------------------
void zv_obj_exception_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(o);
    // The subclass flag travels in the same value as the kind, so it is masked off before the kind
    // is compared.
    unsigned k = kind & 0x7f;
    bool subclass = (kind & PRINT_EXC_SUBCLASS) != 0;
    if (k == PRINT_REPR) {
        if (!subclass) {
            zv_printf(print, "%q", qstr(e->base.type->name));
        }
        zv_obj_print_helper(print, zv_obj_from_ptr(e->args), PRINT_REPR);
        return;
    }
    if (k == PRINT_EXC) {
        if (!subclass) {
            zv_printf(print, "%q", qstr(e->base.type->name));
        }
        // Written before the argument count is looked at, so an exception without arguments prints
        // as its name, a colon and a space.
        zv_print_str(print, ": ");
    }
    size_t n = e->args->len;
    if (n == 0) {
        return;
    }
    // Applies to OSError itself with one or two arguments; derived types such as TimeoutError
    // print like other exceptions. OSError(2) prints "[Errno 2] No such file/directory", and a
    // second argument follows after a colon. An unknown number falls through to the general form.
    if (e->base.type == &zv_type_OSError && n <= 2 && zv_obj_is_small_int(e->args->items[0])) {
        zv_int_t err = zv_obj_small_int_value(e->args->items[0]);
        zv_rom_error_text_t text = zv_common_errno_to_str(err);
        if (text != nullptr) {
            zv_printf(print, "[Errno %d] ", int(err));
            print_text(print, text);
            if (n == 2) {
                zv_print_str(print, ": ");
                zv_obj_print_helper(print, e->args->items[1], PRINT_STR);
            }
            return;
        }
    }
    if (n == 1) {
        // A missing key shows as the key itself would be written: KeyError: ''
        bool key = zv_obj_is_subclass_fast(e->base.type, &zv_type_KeyError);
        zv_obj_print_helper(print, e->args->items[0], key ? PRINT_REPR : PRINT_STR);
    } else {
        zv_obj_print_helper(print, zv_obj_from_ptr(e->args), PRINT_REPR);
    }
}

// --- attributes ---------------------------------------------------------------------------------
static zv_obj_t or_none(zv_obj_t o) { return o == ZV_OBJ_NULL ? zv_const_none : o; }

static zv_obj_t arg_or_none(const zv_obj_exception_t *e, size_t i) {
    return i < e->args->len ? e->args->items[i] : zv_const_none;
}

static bool traceback_is_empty(const zv_obj_traceback_t *tb) {
    return tb == nullptr || tb == &zv_const_empty_traceback_obj;
}

// Leaving dest[0] untouched tells the caller that the attribute was not found here. Unset fields
// are stored as null internally, but Python code must see None, so the cases convert on the way
// out.
static void exception_load_attr(zv_obj_t self, zv_obj_exception_t *e, qstr attr, zv_obj_t *dest) {
    (void)self;
    bool os_error = zv_obj_is_subclass_fast(e->base.type, &zv_type_OSError);
    switch (attr) {
        case ZV_QSTR_args:
            dest[0] = zv_obj_from_ptr(e->args);
            return;
        case ZV_QSTR___cause__:
            dest[0] = or_none(e->cause);
            return;
        case ZV_QSTR___context__:
            dest[0] = or_none(e->context);
            return;
        case ZV_QSTR___suppress_context__:
            dest[0] = zv_obj_new_bool(e->suppress_context);
            return;
        case ZV_QSTR___traceback__:
            // The shared empty traceback is an internal placeholder and is shown as None.
            dest[0] = traceback_is_empty(e->traceback) ? zv_const_none : zv_obj_from_ptr(e->traceback);
            return;
        case ZV_QSTR_value:
            // This tests for the exact type of the native record, while code below also accepts
            // types derived from SystemExit.
            if (e->base.type == &zv_type_StopIteration) {
                dest[0] = arg_or_none(e, 0);
            }
            return;
        case ZV_QSTR_code:
            if (zv_obj_is_subclass_fast(e->base.type, &zv_type_SystemExit)) {
                dest[0] = arg_or_none(e, 0);
            }
            return;
        default:
            break;
    }
    if (!os_error) {
        return;
    }
    size_t n = e->args->len;
    // The OSError names are views of the argument tuple, computed on each read: nothing is stored
    // separately. Positions 0, 1, 2 and 4 give errno, strerror, filename and filename2, with None
    // where the tuple is too short.
    switch (attr) {
        case ZV_QSTR_errno:
            dest[0] = arg_or_none(e, 0);
            break;
        case ZV_QSTR_strerror:
            if (n >= 2) {
                // With OSError(2) alone there is no second argument, so the text comes from the
                // errno table as a new str. With OSError(2, "x") the given "x" wins.
                dest[0] = e->args->items[1];
            } else if (n == 1 && zv_obj_is_small_int(e->args->items[0])) {
                zv_rom_error_text_t text = zv_common_errno_to_str(zv_obj_small_int_value(e->args->items[0]));
                char buf[ZORVIN_MESSAGE_EXPAND_BUF];
                if (text == nullptr || decompress_length(text) > sizeof(buf)) {
                    dest[0] = zv_const_none;
                } else {
                    decompress(text, buf);
                    dest[0] = zv_obj_new_str(buf, std::strlen(buf));
                }
            } else {
                dest[0] = zv_const_none;
            }
            break;
        case ZV_QSTR_filename:
            dest[0] = n >= 3 ? e->args->items[2] : zv_const_none;
            break;
        case ZV_QSTR_filename2:
            dest[0] = n >= 5 ? e->args->items[4] : zv_const_none;
            break;
        default:
            break;
    }
}

// Cause or context: None (unset) or an exception instance.
static zv_obj_t chain_value(qstr attr, zv_obj_t v) {
    if (v == zv_const_none) {
        return ZV_OBJ_NULL;
    }
    if (!zv_obj_is_exception_instance(v)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%q must be None or derive from %q, not %s"), attr,
            qstr(ZV_QSTR_BaseException), zv_obj_get_type_str(v));
    }
    return v;
}

// On entry dest[1] is the new value, null for a deletion. Setting dest[0] to null at the end
// reports success; the early returns leave it alone, which the caller reads as "not stored".
static void exception_store_attr(zv_obj_exception_t *e, qstr attr, zv_obj_t *dest) {
    zv_obj_t v = dest[1];
    if (v == ZV_OBJ_NULL) {
        return;  // no deletion of these
    }
    switch (attr) {
        case ZV_QSTR___cause__:
            v = chain_value(attr, v);
            // The static record may not refer to heap objects, so the value is checked and then
            // dropped for it. The store still counts as done.
            if (!is_emergency(e)) {
                e->cause = v;
            }
            // Giving a cause, even None, hides the implicit context when the exception is printed.
            e->suppress_context = true;
            break;
        case ZV_QSTR___context__:
            v = chain_value(attr, v);
            if (!is_emergency(e)) {
                e->context = v;
            }
            break;
        case ZV_QSTR___suppress_context__:
            e->suppress_context = zv_obj_is_true(v);
            break;
        case ZV_QSTR___traceback__:
            if (v == zv_const_none) {
                // Permitted for the static record as well, because the empty traceback is not in
                // the heap.
                e->traceback = empty_traceback();
            } else if (zv_obj_is_exact_type(v, &zv_type_traceback)) {
                if (!is_emergency(e)) {
                    e->traceback = zv_obj_to_ptr<zv_obj_traceback_t>(v);
                }
            } else {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%q must be a %q or None, not %s"), attr,
                    qstr(ZV_QSTR_traceback), zv_obj_get_type_str(v));
            }
            break;
        default:
            return;
    }
    dest[0] = ZV_OBJ_NULL;
}

// Lets other code set these fields on an instance by name. False means that the name is not one of
// them, that self has no native exception part, or that the store was refused; a value of the
// wrong type raises instead.
bool zv_obj_exception_store_native_attr(zv_obj_t self, qstr attr, zv_obj_t value) {
    if (!zv_obj_exception_native_attr(attr)) {
        return false;
    }
    zv_obj_t native = zv_obj_cast_to_native_base(self, &zv_type_BaseException);
    if (native == ZV_OBJ_NULL) {
        return false;
    }
    // The sentinel is the attribute protocol's marker for a store. The helper replaces it with
    // null on success, which is what the return value tests.
    zv_obj_t dest[2] = {ZV_OBJ_SENTINEL, value};
    exception_store_attr(zv_obj_to_ptr<zv_obj_exception_t>(native), attr, dest);
    return dest[0] == ZV_OBJ_NULL;
}

// One slot handles both directions: null in dest[0] asks for a load, the sentinel for a store or a
// deletion.
static void exception_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(self);
    if (dest[0] == ZV_OBJ_NULL) {
        exception_load_attr(self, e, attr, dest);
    } else if (dest[0] == ZV_OBJ_SENTINEL) {
        exception_store_attr(e, attr, dest);
    }
}

// --- the types -----------------------------------------------------------------------------------
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_BaseException, ZV_QSTR_BaseException, ZV_TYPEFLAG_NONE,
    make_new, exception_make_new, print, zv_obj_exception_print, attr, exception_attr);

// The types share one constructor, printer and attribute handler and differ only in name and
// parent. Special cases such as errno or code are picked inside the handlers by type. The parent
// links decide what an except clause matches.
#define ZV_DEFINE_EXCEPTION(name, base) \
    ZV_DEFINE_CONST_OBJ_TYPE(zv_type_##name, ZV_QSTR_##name, ZV_TYPEFLAG_NONE, \
        make_new, exception_make_new, print, zv_obj_exception_print, attr, exception_attr, \
        parent, &zv_type_##base)

ZV_DEFINE_EXCEPTION(Exception, BaseException);
ZV_DEFINE_EXCEPTION(GeneratorExit, BaseException);
ZV_DEFINE_EXCEPTION(KeyboardInterrupt, BaseException);
ZV_DEFINE_EXCEPTION(ReloadException, BaseException);
ZV_DEFINE_EXCEPTION(SystemExit, BaseException);
ZV_DEFINE_EXCEPTION(ArithmeticError, Exception);
ZV_DEFINE_EXCEPTION(AssertionError, Exception);
ZV_DEFINE_EXCEPTION(AttributeError, Exception);
ZV_DEFINE_EXCEPTION(EOFError, Exception);
ZV_DEFINE_EXCEPTION(ImportError, Exception);
ZV_DEFINE_EXCEPTION(LookupError, Exception);
ZV_DEFINE_EXCEPTION(MemoryError, Exception);
ZV_DEFINE_EXCEPTION(NameError, Exception);
ZV_DEFINE_EXCEPTION(UnboundLocalError, NameError);
ZV_DEFINE_EXCEPTION(OSError, Exception);
ZV_DEFINE_EXCEPTION(RuntimeError, Exception);
ZV_DEFINE_EXCEPTION(StopAsyncIteration, Exception);
ZV_DEFINE_EXCEPTION(StopIteration, Exception);
ZV_DEFINE_EXCEPTION(SyntaxError, Exception);
ZV_DEFINE_EXCEPTION(TypeError, Exception);
ZV_DEFINE_EXCEPTION(ValueError, Exception);
ZV_DEFINE_EXCEPTION(Warning, Exception);
ZV_DEFINE_EXCEPTION(BluetoothError, Exception);
ZV_DEFINE_EXCEPTION(OverflowError, ArithmeticError);
ZV_DEFINE_EXCEPTION(ZeroDivisionError, ArithmeticError);
ZV_DEFINE_EXCEPTION(IndexError, LookupError);
ZV_DEFINE_EXCEPTION(KeyError, LookupError);
ZV_DEFINE_EXCEPTION(ConnectionError, OSError);
ZV_DEFINE_EXCEPTION(TimeoutError, OSError);
ZV_DEFINE_EXCEPTION(BrokenPipeError, ConnectionError);
ZV_DEFINE_EXCEPTION(NotImplementedError, RuntimeError);
ZV_DEFINE_EXCEPTION(IndentationError, SyntaxError);
ZV_DEFINE_EXCEPTION(UnicodeError, ValueError);
ZV_DEFINE_EXCEPTION(FutureWarning, Warning);
ZV_DEFINE_EXCEPTION(RoleError, BluetoothError);
ZV_DEFINE_EXCEPTION(SecurityError, BluetoothError);

// --- tracebacks ----------------------------------------------------------------------------------
static void traceback_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<%q object at %p>", qstr(ZV_QSTR_traceback), o);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_traceback, ZV_QSTR_traceback, ZV_TYPEFLAG_NONE, print, traceback_print);

// The static traceback has fixed storage and a length reset to 0, so taking it again discards the
// entries it held. A heap traceback starts without storage, and the first entry allocates it.
static zv_obj_traceback_t *new_traceback(bool emergency_only) {
    zv_obj_traceback_t *tb = nullptr;
    if (!emergency_only && gc_alloc_possible()) {
        tb = static_cast<zv_obj_traceback_t *>(m_malloc_maybe(sizeof(zv_obj_traceback_t)));
    }
    if (tb == nullptr) {
        tb = &emergency_traceback;
        tb->base.type = &zv_type_traceback;
        tb->alloc = uint16_t(kEmergencyTracebackWords);
        tb->len = 0;
        tb->data = emergency_traceback_words;
        return tb;
    }
    tb->base.type = &zv_type_traceback;
    tb->alloc = 0;
    tb->len = 0;
    tb->data = nullptr;
    return tb;
}

// Called for one frame at a time, innermost first, while an exception travels outwards. When
// memory or room is lacking, the entry is silently dropped so that the original exception keeps
// going.
void zv_obj_exception_add_traceback(zv_obj_t exc, qstr file, size_t line, qstr block) {
    if (!zv_obj_is_exception_instance(exc)) {
        return;
    }
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    zv_obj_traceback_t *tb = e->traceback;
    // The shared empty traceback is constant, so the first entry must swap in a writable one. The
    // static exception gets the static traceback, since it may not point into the heap.
    if (traceback_is_empty(tb)) {
        tb = new_traceback(is_emergency(e));
        e->traceback = tb;
    }
    // Storage grows by exactly one entry: alloc goes 0, 3, 6 and so on. It is a 16-bit count, so
    // growth stops at 65535 words, or 21845 entries.
    if (size_t(tb->len) + 3 > tb->alloc) {
        if (tb == &emergency_traceback) {
            return;  // fixed room: the outer frames are lost
        }
        size_t words = size_t(tb->alloc) + 3;
        if (words > UINT16_MAX) {
            return;
        }
        auto *d = static_cast<size_t *>(
            gc_alloc_possible() ? m_realloc_maybe(tb->data, words * sizeof(size_t), true) : nullptr);
        if (d == nullptr) {
            return;
        }
        // Both fields change only after the reallocation has succeeded, so a failure leaves the
        // existing entries intact.
        tb->data = d;
        tb->alloc = uint16_t(words);
    }
    tb->data[tb->len] = file;
    tb->data[tb->len + 1] = line;
    tb->data[tb->len + 2] = block;
    tb->len = uint16_t(tb->len + 3);
}

// The count is in words, three per entry, and the pointer leads into the traceback itself. Adding
// an entry may move that storage, so it must not be kept across such a call.
void zv_obj_exception_get_traceback(zv_obj_t exc, size_t *n, size_t **words) {
    *n = 0;
    *words = nullptr;
    if (!zv_obj_is_exception_instance(exc)) {
        return;
    }
    zv_obj_traceback_t *tb = zv_obj_exception_get_native(exc)->traceback;
    if (!traceback_is_empty(tb)) {
        *n = tb->len;
        *words = tb->data;
    }
}

// Resets more than the traceback: cause, context and both flags go back to their initial state,
// while type and arguments stay.
void zv_obj_exception_clear_traceback(zv_obj_t exc) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    e->traceback = empty_traceback();
    e->cause = ZV_OBJ_NULL;
    e->context = ZV_OBJ_NULL;
    e->suppress_context = false;
    e->marked = false;
}

// Links the exception being handled to a newly raised one. The first context stays, so raising the
// same exception again does not overwrite it. The static record takes part on neither side: it may
// not point into the heap, and its content changes whenever it is reused.
void zv_obj_exception_set_context(zv_obj_t exc, zv_obj_t handled) {
    if (exc == handled || !zv_obj_is_exception_instance(exc) || !zv_obj_is_exception_instance(handled)) {
        return;
    }
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    if (is_emergency(e) || is_emergency(zv_obj_exception_get_native(handled)) || e->context != ZV_OBJ_NULL) {
        return;
    }
    // exc may already lie on handled's chain (re-raising an old exception): cut there.
    // The walk is bounded by a chain already cut this way, or by a hand-made cycle.
    zv_obj_t o = handled;
    for (size_t steps = 0; steps < 10000; ++steps) {
        zv_obj_exception_t *oe = zv_obj_exception_get_native(o);
        zv_obj_t next = oe->context;
        if (next == ZV_OBJ_NULL || !zv_obj_is_exception_instance(next)) {
            break;
        }
        // Suppose B has context A and A is raised while B is handled. The walk finds A after B and
        // clears B's link, and then A gets context B. Without the cut the two would point at each
        // other.
        if (next == exc) {
            oe->context = ZV_OBJ_NULL;
            break;
        }
        o = next;
    }
    e->context = handled;
}

// None is stored as null but still sets the flag, which is how "raise X from None" hides the
// context.
void zv_obj_exception_set_cause(zv_obj_t exc, zv_obj_t cause) {
    if (!zv_obj_is_exception_instance(exc)) {
        return;
    }
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    if (!is_emergency(e)) {
        e->cause = cause == zv_const_none ? ZV_OBJ_NULL : cause;
    }
    e->suppress_context = true;
}

// --- printing ------------------------------------------------------------------------------------
// The exception printed before exc and whether it is exc's cause (else its context).
static zv_obj_t chained_of(zv_obj_t exc, bool *is_cause) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    zv_obj_t next = ZV_OBJ_NULL;
    *is_cause = false;
    if (!e->suppress_context && e->context != ZV_OBJ_NULL && e->context != zv_const_none) {
        next = e->context;
    } else if (e->cause != ZV_OBJ_NULL && e->cause != zv_const_none) {
        next = e->cause;
        *is_cause = true;
    }
    return next != ZV_OBJ_NULL && zv_obj_is_exception_instance(next) ? next : ZV_OBJ_NULL;
}

// Also accepts objects that are no exceptions: these have no traceback entries, so just the object
// is printed.
static void print_one(const zv_print_t *print, zv_obj_t exc, zv_int_t limit) {
    size_t n = 0;
    size_t *tb = nullptr;
    zv_obj_exception_get_traceback(exc, &n, &tb);
    size_t entries = n / 3;
    if (entries > 0) {
        // entries are kept innermost first: index entries-1 is the outermost
        size_t first = entries;  // one past the outermost entry printed
        size_t last = 0;         // innermost entry printed
        // With 5 entries, limit 2 sets last to 3 and prints indexes 4 and 3, the two outermost.
        // Limit -2 sets first to 2 and prints 1 and 0, the two innermost. Zero, or a limit at
        // least as large as the count, prints all of them.
        if (limit > 0 && size_t(limit) < entries) {
            last = entries - size_t(limit);
        } else if (limit < 0 && zv_uint_t(0) - zv_uint_t(limit) < entries) {
            first = zv_uint_t(0) - zv_uint_t(limit);  // |limit|, also for the most negative limit
        }
        print_text(print, ZV_ERROR_TEXT("Traceback (most recent call last):\n"));
        // Counts down so that the innermost frame comes last, as the heading says. The index stays
        // one above the entry, which lets an unsigned counter stop at 0.
        for (size_t i = first; i > last; --i) {
            const size_t *w = &tb[(i - 1) * 3];
            print_text(print, ZV_ERROR_TEXT("  File \"%q\", line %u"), qstr(w[0]), unsigned(w[1]));
            if (w[2] != ZV_QSTR_NULL) {
                print_text(print, ZV_ERROR_TEXT(", in %q\n"), qstr(w[2]));
            } else {
                zv_print_str(print, "\n");
            }
        }
    }
    // A __str__ that raises must not take the printer (and the console's last word on
    // the run) with it.
    nlr_buf_t nlr;
    // nlr_push returns 0 when the handler is set and comes back with another value after a raise.
    // The handler must be popped on the normal path only, as a jump has already removed it.
    if (nlr_push(&nlr) == 0) {
        zv_obj_print_helper(print, exc, PRINT_EXC);
        nlr_pop();
    } else {
        print_text(print, ZV_ERROR_TEXT(": <exception str() failed>"));
    }
    zv_print_str(print, "\n");
}

namespace {
// The chain exc, its cause or context, theirs, ... as far as it goes without meeting an
// exception already in it (every member is marked while it is printed). The first
// members are kept here; deeper ones are found again by walking.
constexpr size_t kChainKept = 32;
// len counts the whole chain and may exceed the 32 kept members. The fixed array means that
// printing needs no heap for the chain, which matters when the error is a lack of memory.
struct chain_t {
    zv_obj_t kept[kChainKept];
    size_t len;
};

// For index 33 the walk starts at kept[31] and takes two steps. It follows the links as they are
// now, so it may give null if the chain became shorter in the meantime.
zv_obj_t chain_at(const chain_t &c, size_t i) {
    if (i < kChainKept) {
        return c.kept[i];
    }
    zv_obj_t o = c.kept[kChainKept - 1];
    bool is_cause;
    for (size_t k = kChainKept - 1; k < i && o != ZV_OBJ_NULL; ++k) {
        o = chained_of(o, &is_cause);
    }
    return o;
}

void set_marks(const chain_t &c, bool on) {
    zv_obj_t o = c.kept[0];
    bool is_cause;
    for (size_t i = 0; i < c.len && o != ZV_OBJ_NULL; ++i) {
        zv_obj_exception_get_native(o)->marked = on;
        o = chained_of(o, &is_cause);
    }
}
}  // namespace

// Works in two passes: first it follows the links from the newest exception and marks each one,
// then it prints from the oldest back to exc, so that the exception that ended the run comes last.
// The limit applies to each traceback separately.
void zv_obj_print_exception_with_limit(const zv_print_t *print, zv_obj_t exc, zv_int_t limit) {
    if (!zv_obj_is_exception_instance(exc)) {
        print_one(print, exc, limit);
        return;
    }
    chain_t chain;
    chain.len = 0;
    zv_obj_t o = exc;
    // The mark stops the walk at an exception seen before. For A, B, A it ends with len 2, so a
    // cycle made by hand cannot loop forever.
    while (o != ZV_OBJ_NULL && !zv_obj_exception_get_native(o)->marked) {
        zv_obj_exception_get_native(o)->marked = true;
        if (chain.len < kChainKept) {
            chain.kept[chain.len] = o;
        }
        ++chain.len;
        bool is_cause;
        o = chained_of(o, &is_cause);
    }
    if (chain.len == 0) {
        // Already being printed further out (a __str__ printing its own exception).
        print_one(print, exc, limit);
        return;
    }
    // Printing may run Python code and raise through here. The marks then have to be cleared
    // before the exception goes on, or a later print would take these exceptions for ones in
    // progress and leave out their chain.
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        for (size_t i = chain.len; i > 0; --i) {
            zv_obj_t cur = chain_at(chain, i - 1);
            if (cur == ZV_OBJ_NULL) {
                continue;  // a __str__ rewrote the chain while it was printed
            }
            print_one(print, cur, limit);
            if (i > 1) {
                bool is_cause = false;
                // The link belongs to the newer of the two exceptions, so that one is asked
                // whether the exception just printed is its cause or its context.
                zv_obj_t newer = chain_at(chain, i - 2);
                if (newer != ZV_OBJ_NULL) {
                    chained_of(newer, &is_cause);
                }
                zv_print_str(print, "\n");
                print_text(print, is_cause
                    ? ZV_ERROR_TEXT("The above exception was the direct cause of the following exception:")
                    : ZV_ERROR_TEXT("During handling of the above exception, another exception occurred:"));
                zv_print_str(print, "\n\n");
            }
        }
        nlr_pop();
    } else {
        set_marks(chain, false);
        nlr_jump(nlr.ret_val);
    }
    set_marks(chain, false);
}

void zv_obj_print_exception(const zv_print_t *print, zv_obj_t exc) {
    // A limit of 0 means that all traceback entries are printed.
    zv_obj_print_exception_with_limit(print, exc, 0);
}
