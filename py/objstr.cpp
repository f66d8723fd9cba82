// `str` and `bytes`, as far as interned strings, printing and messages need them.
#include <cstring>

#include "py/malloc.h"
#include "py/obj.h"
#include "py/vstr.h"
#include "py/runtime_raise.h"

const byte *zv_obj_str_get_data(zv_obj_t o, size_t *len) {
    if (zv_obj_is_qstr(o)) {
        return qstr_data(zv_obj_qstr_value(o), len);
    }
    auto *s = zv_obj_to_ptr<zv_obj_str_t>(o);
    *len = s->len;
    return s->data;
}

const char *zv_obj_str_get_str(zv_obj_t o) {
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
    if (s->hash != 0) {
        return s->hash;
    }
    return qstr_compute_hash(s->data, s->len);
}

zv_obj_t zv_obj_new_str_copy(const zv_obj_type_t *type, const byte *data, size_t len) {
    if (len == SIZE_MAX) {
        m_malloc_fail(len);
    }
    auto *s = zv_obj_malloc<zv_obj_str_t>(type);
    byte *copy = static_cast<byte *>(m_malloc_without_collect(len + 1));
    if (len > 0) {
        std::memcpy(copy, data, len);
    }
    copy[len] = 0;
    s->data = copy;
    s->len = len;
    s->hash = qstr_compute_hash(copy, len);
    return zv_obj_from_ptr(s);
}

zv_obj_t zv_obj_new_str(const char *data, size_t len) {
    qstr q = qstr_find_strn(data, len);
    if (q != 0) {
        return zv_obj_new_qstr(q);
    }
    return zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte *>(data), len);
}

zv_obj_t zv_obj_new_bytes(const byte *data, size_t len) {
    if (len == 0) {
        return zv_obj_from_ptr(&zv_const_empty_bytes_obj);
    }
    return zv_obj_new_str_copy(&zv_type_bytes, data, len);
}

static void str_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    size_t len;
    const byte *data = zv_obj_str_get_data(o, &len);
    bool is_bytes = zv_obj_is_exact_type(o, &zv_type_bytes);
    unsigned k = kind & 0x7f;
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

static zv_obj_t str_unary_op(zv_unary_op_t op, zv_obj_t o) {
    size_t len;
    zv_obj_str_get_data(o, &len);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(len != 0);
        case ZV_UNARY_OP_LEN:
            return zv_obj_new_small_int(zv_int_t(len));
        case ZV_UNARY_OP_HASH:
            return zv_obj_new_small_int(zv_int_t(zv_obj_str_get_hash(o)));
        default:
            return ZV_OBJ_NULL;
    }
}

zv_obj_t zv_obj_str_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs);
zv_obj_t zv_obj_str_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    const zv_obj_type_t *tl = zv_obj_get_type(lhs);
    if (tl != zv_obj_get_type(rhs)) {
        return ZV_OBJ_NULL;
    }
    size_t l1, l2;
    const byte *d1 = zv_obj_str_get_data(lhs, &l1);
    const byte *d2 = zv_obj_str_get_data(rhs, &l2);
    int c = std::memcmp(d1, d2, l1 < l2 ? l1 : l2);
    if (c == 0) {
        c = l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
    }
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(l1 == l2 && c == 0);
        case ZV_BINARY_OP_NOT_EQUAL:
            return zv_obj_new_bool(!(l1 == l2 && c == 0));
        case ZV_BINARY_OP_LESS:
            return zv_obj_new_bool(c < 0);
        case ZV_BINARY_OP_MORE:
            return zv_obj_new_bool(c > 0);
        case ZV_BINARY_OP_LESS_EQUAL:
            return zv_obj_new_bool(c <= 0);
        case ZV_BINARY_OP_MORE_EQUAL:
            return zv_obj_new_bool(c >= 0);
        default:
            return ZV_OBJ_NULL;
    }
}

static int str_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    if (flags & ZV_BUFFER_WRITE) {
        return 1;  // immutable
    }
    size_t len;
    info->buf = const_cast<byte *>(zv_obj_str_get_data(o, &len));
    info->len = len;
    info->typecode = 'B';
    return 0;
}

static zv_obj_t str_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)n_kw;
    if (n_args == 0) {
        return type == &zv_type_str ? zv_obj_new_qstr(ZV_QSTR_) : zv_obj_from_ptr(&zv_const_empty_bytes_obj);
    }
    if (zv_obj_get_type(args[0]) == type) {
        return args[0];
    }
    if (type == &zv_type_str && n_args == 1) {
        // str(x): what print shows
        vstr_t v;
        zv_print_t p;
        vstr_init_print(&v, 16, &p);
        zv_obj_print_helper(&p, args[0], PRINT_STR);
        zv_obj_t r = zv_obj_new_str(v.buf, v.len);
        vstr_clear(&v);
        return r;
    }
    zv_raise_NotImplementedError(ZV_ERROR_TEXT("conversion not supported yet"));
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_str, ZV_QSTR_str, ZV_TYPEFLAG_JSON_PRINTABLE,
    make_new, str_make_new, print, str_print, unary_op, str_unary_op, binary_op, zv_obj_str_binary_op,
    buffer, str_buffer);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytes, ZV_QSTR_bytes, ZV_TYPEFLAG_NONE,
    make_new, str_make_new, print, str_print, unary_op, str_unary_op, binary_op, zv_obj_str_binary_op,
    buffer, str_buffer);

const zv_obj_str_t zv_const_empty_bytes_obj = {{&zv_type_bytes}, 0x1505 & 0xff, 0,
                                               reinterpret_cast<const byte *>("")};

bool zv_obj_is_str(zv_obj_t o) {
    if (zv_obj_is_qstr(o)) {
        return true;
    }
    if (!zv_obj_is_obj(o) || o == ZV_OBJ_NULL) {
        return false;
    }
    const zv_obj_type_t *t = zv_obj_to_ptr<zv_obj_base_t>(o)->type;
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
    return ZV_OBJ_TYPE_HAS_SLOT(t, binary_op) && ZV_OBJ_TYPE_GET_SLOT(t, binary_op) == zv_obj_str_binary_op;
}
