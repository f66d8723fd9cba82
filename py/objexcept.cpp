// Built-in exception types and exception objects (the record the traceback support
// extends: args, traceback, cause, context, two flags).
#include <cstring>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/obj.h"
#include "py/runtime_raise.h"
#include "py/objtype.h"
#include "py/parse.h"
#include "py/print.h"

// Used when an exception cannot be allocated: a static record, reset at each use.
static zv_obj_exception_t emergency_exception;

static zv_obj_exception_t *alloc_exception(const zv_obj_type_t *type) {
    auto *e = static_cast<zv_obj_exception_t *>(
        gc_alloc_possible() ? m_malloc_maybe(sizeof(zv_obj_exception_t)) : nullptr);
    if (e == nullptr) {
        e = &emergency_exception;
        std::memset(e, 0, sizeof(*e));
    }
    e->base.type = type;
    e->args = const_cast<zv_obj_tuple_t *>(&zv_const_empty_tuple_obj);
    e->traceback = nullptr;
    e->cause = ZV_OBJ_NULL;
    e->context = ZV_OBJ_NULL;
    return e;
}

static zv_obj_t exception_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    if (n_kw != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function doesn't take keyword arguments"));
    }
    return zv_obj_new_exception_args(type, n_args, args);
}

zv_obj_t zv_obj_new_exception_args(const zv_obj_type_t *type, size_t n_args, const zv_obj_t *args) {
    zv_obj_exception_t *e = alloc_exception(type);
    // The emergency record is no heap object and no root: it never points into the heap.
    if (n_args > 0 && e != &emergency_exception) {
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
struct msg_buf_t {
    char *buf;
    size_t len;
    size_t alloc;
};
void msg_buf_strn(void *data, const char *str, size_t len) {
    auto *m = static_cast<msg_buf_t *>(data);
    if (m->buf == nullptr) {
        return;
    }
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
    if (fmt_len > sizeof(fmt_text)) {
        fmt_len = 1;
        fmt_text[0] = '\0';
    } else {
        decompress(fmt, fmt_text);
    }
    msg_buf_t m = {static_cast<char *>(m_malloc_maybe_without_collect(fmt_len)), 0, fmt_len};
    if (m.buf == nullptr) {
        s->data = reinterpret_cast<const byte *>("");
        s->len = 0;
    } else {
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
    s->hash = qstr_compute_hash(s->data, s->len);
    return zv_obj_new_exception_arg1(type, zv_obj_from_ptr(s));
}

zv_obj_t zv_obj_new_exception_msg(const zv_obj_type_t *type, zv_rom_error_text_t msg) {
    if (msg == nullptr) {
        return zv_obj_new_exception(type);
    }
    return exception_from_text_builder(type, msg, nullptr);
}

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

bool zv_obj_is_exception_instance(zv_obj_t o) {
    return zv_obj_is_obj(o) && o != ZV_OBJ_NULL && zv_obj_is_exception_type(zv_obj_from_ptr(zv_obj_get_type(o)));
}

bool zv_obj_exception_match(zv_obj_t exc, const zv_obj_type_t *type) {
    const zv_obj_type_t *t = zv_obj_is_exception_type(exc) ? zv_obj_to_ptr<const zv_obj_type_t>(exc)
                                                           : zv_obj_get_type(exc);
    return zv_obj_is_subclass_fast(t, type);
}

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

zv_obj_t zv_obj_exception_get_value(zv_obj_t exc) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    return e->args->len == 0 ? zv_const_none : e->args->items[0];
}

// --- printing ------------------------------------------------------------------------------------
static const char *errno_text(zv_int_t n) {
    switch (n) {
        case 1: return "Operation not permitted";
        case 2: return "No such file/directory";
        case 5: return "Input/output error";
        case 9: return "EBADF";
        case 11: return "EAGAIN";
        case 12: return "ENOMEM";
        case 13: return "Permission denied";
        case 17: return "File exists";
        case 19: return "No such device";
        case 21: return "EISDIR";
        case 22: return "Invalid argument";
        case 28: return "No space left on device";
        case 30: return "Read-only filesystem";
        case 95: return "EOPNOTSUPP";
        case 104: return "ECONNRESET";
        case 105: return "ENOBUFS";
        case 111: return "ECONNREFUSED";
        case 112: return "EADDRINUSE";
        case 113: return "ECONNABORTED";
        case 116: return "ETIMEDOUT";
        case 118: return "EHOSTUNREACH";
        case 119: return "EINPROGRESS";
        case 120: return "EALREADY";
        case 128: return "ENOTCONN";
        default: return nullptr;
    }
}

void zv_obj_exception_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    zv_obj_exception_t *e = zv_obj_exception_get_native(o);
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
        zv_print_str(print, ": ");
    }
    size_t n = e->args->len;
    if (n == 0) {
        return;
    }
    if (e->base.type == &zv_type_OSError && n <= 2 && zv_obj_is_small_int(e->args->items[0])) {
        zv_int_t err = zv_obj_small_int_value(e->args->items[0]);
        const char *text = errno_text(err);
        if (text != nullptr) {
            zv_printf(print, "[Errno %d] %s", int(err), text);
            if (n == 2) {
                zv_print_str(print, ": ");
                zv_obj_print_helper(print, e->args->items[1], PRINT_STR);
            }
            return;
        }
    }
    if (n == 1) {
        zv_obj_print_helper(print, e->args->items[0], PRINT_STR);
    } else {
        zv_obj_print_helper(print, zv_obj_from_ptr(e->args), PRINT_REPR);
    }
}

// --- the types -----------------------------------------------------------------------------------
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_BaseException, ZV_QSTR_BaseException, ZV_TYPEFLAG_NONE,
    make_new, exception_make_new, print, zv_obj_exception_print);

#define ZV_DEFINE_EXCEPTION(name, base) \
    ZV_DEFINE_CONST_OBJ_TYPE(zv_type_##name, ZV_QSTR_##name, ZV_TYPEFLAG_NONE, \
        make_new, exception_make_new, print, zv_obj_exception_print, parent, &zv_type_##base)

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

void zv_obj_print_exception(const zv_print_t *print, zv_obj_t exc) {
    size_t n = 0;
    size_t *tb = nullptr;
    zv_obj_exception_get_traceback(exc, &n, &tb);
    if (n >= 3) {
        zv_print_str(print, "Traceback (most recent call last):\n");
        // entries are kept innermost first
        for (size_t i = n; i >= 3; i -= 3) {
            zv_printf(print, "  File \"%s\", line %u", qstr_str(tb[i - 3]), unsigned(tb[i - 2]));
            if (tb[i - 1] != ZV_QSTR_NULL) {
                zv_printf(print, ", in %s", qstr_str(tb[i - 1]));
            }
            zv_print_str(print, "\n");
        }
    }
    zv_obj_print_helper(print, exc, PRINT_EXC);
    zv_print_str(print, "\n");
}
