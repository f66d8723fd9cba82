// The object word, type records and the generic operations on objects.
//
// Every value is one 32-bit word (zv_obj_t). Forms, tested in this order:
//   small int   ...xxx1   value v as (v << 1) | 1, v in [-2^30, 2^30)
//   pointer     ...xx00   address of a record whose first word is its type
//   qstr        top 9 bits 0, low nibble 0110: (q << 4) | 6
//   immediate   top 9 bits 0, low nibble 1110: None 0x0e, False 0x1e, True 0x3e
//   float       any other ...x10 word: ((bits(f) & ~3) | 2) - 0x7f800000
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "py/config.h"
#include "py/print.h"
#include "py/qstr.h"

typedef void *zv_obj_t;
typedef intptr_t zv_int_t;
typedef uintptr_t zv_uint_t;
typedef float zv_float_t;
typedef uint8_t byte;

static_assert(sizeof(zv_obj_t) == 4, "the object word is 32 bits, as on the chip");
static_assert(sizeof(zv_float_t) == 4, "floats are single precision");

inline zv_uint_t zv_obj_word(zv_obj_t o) { return reinterpret_cast<zv_uint_t>(o); }
inline zv_obj_t zv_obj_from_word(zv_uint_t w) { return reinterpret_cast<zv_obj_t>(w); }

#define ZV_OBJ_NULL (static_cast<zv_obj_t>(nullptr))
// Marker for slot protocols (attribute store/delete, subscript load); never a value.
#define ZV_OBJ_SENTINEL (reinterpret_cast<zv_obj_t>(zv_uint_t(4)))
// What an iternext slot returns when the iterator is exhausted.
#define ZV_OBJ_STOP_ITERATION ZV_OBJ_NULL

// --- small ints ---------------------------------------------------------------------
#define ZV_SMALL_INT_MIN (-(zv_int_t(1) << 30))
#define ZV_SMALL_INT_MAX ((zv_int_t(1) << 30) - 1)
inline bool zv_small_int_fits(long long v) { return v >= ZV_SMALL_INT_MIN && v <= ZV_SMALL_INT_MAX; }
// The word-sized test: one add and compare instead of two 64-bit compares.
inline bool zv_small_int_fits(zv_int_t v) { return zv_uint_t(v) + (zv_uint_t(1) << 30) < (zv_uint_t(1) << 31); }
inline bool zv_obj_is_small_int(zv_obj_t o) { return (zv_obj_word(o) & 1) != 0; }
inline zv_obj_t zv_obj_new_small_int(zv_int_t v) { return zv_obj_from_word((zv_uint_t(v) << 1) | 1); }
inline zv_int_t zv_obj_small_int_value(zv_obj_t o) { return zv_int_t(zv_obj_word(o)) >> 1; }
#define ZV_OBJ_NEW_SMALL_INT(v) (zv_obj_new_small_int(v))
#define ZV_OBJ_SMALL_INT_VALUE(o) (zv_obj_small_int_value(o))

// --- interned strings and immediates ------------------------------------------------
#define ZV_OBJ_QSTR_LIMIT (zv_uint_t(1) << 19)  // keeps the top nine bits 0
inline bool zv_obj_is_qstr(zv_obj_t o) { return (zv_obj_word(o) & 0xff80000f) == 6; }
inline bool zv_obj_is_immediate_obj(zv_obj_t o) { return (zv_obj_word(o) & 0xff80000f) == 0xe; }
inline zv_obj_t zv_obj_new_qstr(qstr q) { return zv_obj_from_word((zv_uint_t(q) << 4) | 6); }
inline qstr zv_obj_qstr_value(zv_obj_t o) { return zv_obj_word(o) >> 4; }
#define ZV_OBJ_NEW_QSTR(q) (zv_obj_new_qstr(q))
#define ZV_OBJ_QSTR_VALUE(o) (zv_obj_qstr_value(o))
#define ZV_OBJ_NEW_IMMEDIATE_OBJ(k) (zv_obj_from_word((zv_uint_t(k) << 4) | 0xe))

#define zv_const_none (ZV_OBJ_NEW_IMMEDIATE_OBJ(0))
#define zv_const_false (ZV_OBJ_NEW_IMMEDIATE_OBJ(1))
#define zv_const_true (ZV_OBJ_NEW_IMMEDIATE_OBJ(3))
inline zv_obj_t zv_obj_new_bool(bool b) { return b ? zv_const_true : zv_const_false; }

// --- pointers -------------------------------------------------------------------------
inline bool zv_obj_is_obj(zv_obj_t o) { return (zv_obj_word(o) & 3) == 0; }
template <typename T = void> inline T *zv_obj_to_ptr(zv_obj_t o) { return static_cast<T *>(o); }
inline zv_obj_t zv_obj_from_ptr(const void *p) { return const_cast<void *>(p); }
#define ZV_OBJ_TO_PTR(o) (static_cast<void *>(o))
#define ZV_OBJ_FROM_PTR(p) (zv_obj_from_ptr(p))

// --- floats ---------------------------------------------------------------------------
#define ZV_OBJ_FLOAT_NAN_WORD (zv_uint_t(0x00400002))  // the quiet NaN 0x7fc00000
inline bool zv_obj_is_float(zv_obj_t o) {
    zv_uint_t w = zv_obj_word(o);
    return (w & 3) == 2 && (w & 0xff800007) != 6;
}
inline zv_obj_t zv_obj_new_float(zv_float_t f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    if ((bits & 0x7f800000) == 0x7f800000 && (bits & 0x007fffff) != 0) {
        return zv_obj_from_word(ZV_OBJ_FLOAT_NAN_WORD);
    }
    return zv_obj_from_word(((bits & ~uint32_t(3)) | 2) - uint32_t(0x7f800000));
}
inline zv_float_t zv_obj_float_get(zv_obj_t o) {
    uint32_t t = uint32_t(zv_obj_word(o)) + uint32_t(0x7f800000);
    // The two dropped mantissa bits are refilled from the two above them.
    return std::bit_cast<zv_float_t>((t & ~uint32_t(3)) | ((t >> 2) & 3));
}

// --- operator codes ---------------------------------------------------------------------
enum zv_unary_op_t : unsigned {
    ZV_UNARY_OP_POSITIVE, ZV_UNARY_OP_NEGATIVE, ZV_UNARY_OP_INVERT, ZV_UNARY_OP_NOT,
    ZV_UNARY_OP_BOOL, ZV_UNARY_OP_LEN, ZV_UNARY_OP_HASH, ZV_UNARY_OP_ABS,
    ZV_UNARY_OP_INT_MAYBE, ZV_UNARY_OP_FLOAT_MAYBE, ZV_UNARY_OP_COMPLEX_MAYBE, ZV_UNARY_OP_SIZEOF,
};

enum zv_binary_op_t : unsigned {
    ZV_BINARY_OP_LESS, ZV_BINARY_OP_MORE, ZV_BINARY_OP_EQUAL, ZV_BINARY_OP_LESS_EQUAL,
    ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_NOT_EQUAL, ZV_BINARY_OP_IN, ZV_BINARY_OP_IS,
    ZV_BINARY_OP_EXCEPTION_MATCH,
    ZV_BINARY_OP_INPLACE_OR, ZV_BINARY_OP_INPLACE_XOR, ZV_BINARY_OP_INPLACE_AND,
    ZV_BINARY_OP_INPLACE_LSHIFT, ZV_BINARY_OP_INPLACE_RSHIFT, ZV_BINARY_OP_INPLACE_ADD,
    ZV_BINARY_OP_INPLACE_SUBTRACT, ZV_BINARY_OP_INPLACE_MULTIPLY, ZV_BINARY_OP_INPLACE_MAT_MULTIPLY,
    ZV_BINARY_OP_INPLACE_FLOOR_DIVIDE, ZV_BINARY_OP_INPLACE_TRUE_DIVIDE, ZV_BINARY_OP_INPLACE_MODULO,
    ZV_BINARY_OP_INPLACE_POWER,
    ZV_BINARY_OP_OR, ZV_BINARY_OP_XOR, ZV_BINARY_OP_AND, ZV_BINARY_OP_LSHIFT, ZV_BINARY_OP_RSHIFT,
    ZV_BINARY_OP_ADD, ZV_BINARY_OP_SUBTRACT, ZV_BINARY_OP_MULTIPLY, ZV_BINARY_OP_MAT_MULTIPLY,
    ZV_BINARY_OP_FLOOR_DIVIDE, ZV_BINARY_OP_TRUE_DIVIDE, ZV_BINARY_OP_MODULO, ZV_BINARY_OP_POWER,
    ZV_BINARY_OP_DIVMOD, ZV_BINARY_OP_CONTAINS,
    ZV_BINARY_OP_REVERSE_OR, ZV_BINARY_OP_REVERSE_XOR, ZV_BINARY_OP_REVERSE_AND,
    ZV_BINARY_OP_REVERSE_LSHIFT, ZV_BINARY_OP_REVERSE_RSHIFT, ZV_BINARY_OP_REVERSE_ADD,
    ZV_BINARY_OP_REVERSE_SUBTRACT, ZV_BINARY_OP_REVERSE_MULTIPLY, ZV_BINARY_OP_REVERSE_MAT_MULTIPLY,
    ZV_BINARY_OP_REVERSE_FLOOR_DIVIDE, ZV_BINARY_OP_REVERSE_TRUE_DIVIDE, ZV_BINARY_OP_REVERSE_MODULO,
    ZV_BINARY_OP_REVERSE_POWER,
    ZV_BINARY_OP_NOT_IN, ZV_BINARY_OP_IS_NOT,
};
static_assert(ZV_BINARY_OP_POWER == 34 && ZV_BINARY_OP_CONTAINS == 36 && ZV_BINARY_OP_IS_NOT == 51);

// --- records ---------------------------------------------------------------------------
struct zv_obj_type_t;

// Every heap or read-only object starts with this.
struct zv_obj_base_t {
    const zv_obj_type_t *type;
};

// Space an iterator may be built in without allocating (on the machine stack).
struct zv_obj_iter_buf_t {
    zv_obj_base_t base;
    zv_obj_t buf[3];
};

// Buffer protocol.
struct zv_buffer_info_t {
    void *buf;
    size_t len;
    int typecode;  // array/struct code of the elements, 'B' for bytes
};
enum : unsigned {
    ZV_BUFFER_READ = 1,
    ZV_BUFFER_WRITE = 2,
    ZV_BUFFER_RW = 3,
    ZV_BUFFER_RAISE_IF_UNSUPPORTED = 4,
};

typedef zv_obj_t (*zv_make_new_fun_t)(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args);
typedef void (*zv_print_fun_t)(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);
typedef zv_obj_t (*zv_call_fun_t)(zv_obj_t fun, size_t n_args, size_t n_kw, const zv_obj_t *args);
typedef zv_obj_t (*zv_unary_op_fun_t)(zv_unary_op_t op, zv_obj_t o);
typedef zv_obj_t (*zv_binary_op_fun_t)(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs);
// dest[0] null: load into dest; dest[0] sentinel: store dest[1] (delete if null); a
// handled store/delete sets dest[0] to null.
typedef void (*zv_attr_fun_t)(zv_obj_t self, qstr attr, zv_obj_t *dest);
// value null: delete; sentinel: load; else store.
typedef zv_obj_t (*zv_subscr_fun_t)(zv_obj_t self, zv_obj_t index, zv_obj_t value);
typedef zv_obj_t (*zv_getiter_fun_t)(zv_obj_t self, zv_obj_iter_buf_t *iter_buf);
typedef zv_obj_t (*zv_iternext_fun_t)(zv_obj_t self);
typedef int (*zv_buffer_fun_t)(zv_obj_t self, zv_buffer_info_t *info, unsigned flags);

struct zv_getiter_iternext_custom_t {
    zv_getiter_fun_t getiter;
    zv_iternext_fun_t iternext;
};

// One entry of a type's trailing slot array; which member is live follows from
// which slot index names the entry.
union zv_type_slot_t {
    zv_make_new_fun_t make_new;
    zv_print_fun_t print;
    zv_call_fun_t call;
    zv_unary_op_fun_t unary_op;
    zv_binary_op_fun_t binary_op;
    zv_attr_fun_t attr;
    zv_subscr_fun_t subscr;
    zv_getiter_fun_t iter;  // or iternext / a pair, as the type flags say
    zv_iternext_fun_t iternext;
    const zv_getiter_iternext_custom_t *iter_pair;
    zv_buffer_fun_t buffer;
    const void *protocol;  // record whose first field is a uint16 qstr naming the protocol
    const void *parent;    // base type, or a tuple of base types
    const void *locals_dict;  // zv_obj_dict_t *
};
static_assert(sizeof(zv_type_slot_t) == sizeof(void *));

// Type flags.
enum : uint16_t {
    ZV_TYPEFLAG_NONE = 0,
    ZV_TYPEFLAG_HAS_SUBCLASS = 0x0001,
    ZV_TYPEFLAG_SPECIAL_ACCESSORS = 0x0002,
    ZV_TYPEFLAG_EQ_IRREFLEXIVE = 0x0004,
    ZV_TYPEFLAG_EQ_ANY_TYPE = 0x0008,
    ZV_TYPEFLAG_EQ_OWN_NE = 0x0010,
    ZV_TYPEFLAG_BINDS_SELF = 0x0020,
    ZV_TYPEFLAG_NATIVE_FUN = 0x0040,
    ZV_TYPEFLAG_ITER_SLOT_IS_NEXT = 0x0080,
    ZV_TYPEFLAG_ITER_SLOT_IS_PAIR = 0x0100,
    ZV_TYPEFLAG_ITER_SLOT_IS_STREAM = 0x0180,
    ZV_TYPEFLAG_USER_CLASS = 0x0200,
    ZV_TYPEFLAG_STACK_SLICE_OK = 0x0400,
    ZV_TYPEFLAG_JSON_PRINTABLE = 0x0800,
    ZV_TYPEFLAG_FINAL = 0x1000,  // no class may derive from it
};

// The header fields of a type record, shared by the record and its read-only form.
#define ZV_OBJ_TYPE_HEADER_FIELDS_ \
    zv_obj_base_t base;  /* always &zv_type_type */ \
    uint16_t flags; \
    uint16_t name;  /* qstr */ \
    uint8_t slot_index_make_new; \
    uint8_t slot_index_print; \
    uint8_t slot_index_call; \
    uint8_t slot_index_unary_op; \
    uint8_t slot_index_binary_op; \
    uint8_t slot_index_attr; \
    uint8_t slot_index_subscr; \
    uint8_t slot_index_iter; \
    uint8_t slot_index_buffer; \
    uint8_t slot_index_protocol; \
    uint8_t slot_index_parent; \
    uint8_t slot_index_locals_dict;

struct zv_obj_type_t {
    ZV_OBJ_TYPE_HEADER_FIELDS_
    zv_type_slot_t slots[];  // only the present slots, in index order
};
static_assert(sizeof(zv_obj_type_t) == 20, "20 bytes plus 4 per present slot");

// Slot access: ZV_OBJ_TYPE_HAS_SLOT(t, print), ZV_OBJ_TYPE_GET_SLOT(t, print) (the
// slot must be present), ZV_OBJ_TYPE_GET_SLOT_OR_NULL(t, print).
#define ZV_OBJ_TYPE_HAS_SLOT(t, f) ((t)->slot_index_##f != 0)
#define ZV_OBJ_TYPE_GET_SLOT(t, f) ((t)->slots[(t)->slot_index_##f - 1].f)
#define ZV_OBJ_TYPE_GET_SLOT_OR_NULL(t, f) \
    (ZV_OBJ_TYPE_HAS_SLOT(t, f) ? ZV_OBJ_TYPE_GET_SLOT(t, f) : decltype(ZV_OBJ_TYPE_GET_SLOT(t, f))(nullptr))

// The iter slot read as the member the type flags name.
#define ZV_OBJ_TYPE_GET_ITERNEXT(t) ((t)->slots[(t)->slot_index_iter - 1].iternext)
#define ZV_OBJ_TYPE_GET_ITER_PAIR(t) ((t)->slots[(t)->slot_index_iter - 1].iter_pair)

// Building read-only type records with only the slots they use:
//   ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bool, ZV_QSTR_bool, 0x0808,
//       make_new, bool_make_new, print, bool_print, parent, &zv_type_int);
// lays out {base, flags, name, indices..., slots...} with the slots in the order given.
enum zv_slot_id_t : uint8_t {
    ZV_SLOT_ID_make_new, ZV_SLOT_ID_print, ZV_SLOT_ID_call, ZV_SLOT_ID_unary_op,
    ZV_SLOT_ID_binary_op, ZV_SLOT_ID_attr, ZV_SLOT_ID_subscr, ZV_SLOT_ID_iter,
    ZV_SLOT_ID_buffer, ZV_SLOT_ID_protocol, ZV_SLOT_ID_parent, ZV_SLOT_ID_locals_dict,
    ZV_SLOT_ID_COUNT,
    // iter-slot aliases, for types whose flags say the slot is iternext or a pair
    ZV_SLOT_ID_iternext = ZV_SLOT_ID_iter, ZV_SLOT_ID_iter_pair = ZV_SLOT_ID_iter,
};

template <size_t N>
constexpr uint8_t zv_slot_index_of(const zv_slot_id_t (&ids)[N], zv_slot_id_t id) {
    for (size_t i = 0; i < N; ++i) {
        if (ids[i] == id) {
            return uint8_t(i + 1);
        }
    }
    return 0;
}
template <size_t N>
constexpr bool zv_slot_ids_unique(const zv_slot_id_t (&ids)[N]) {
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (ids[i] == ids[j]) {
                return false;
            }
        }
    }
    return true;
}

#define ZV_PAIRS_1_(m, k, v) m(k, v)
#define ZV_PAIRS_2_(m, k, v, ...) m(k, v) ZV_PAIRS_1_(m, __VA_ARGS__)
#define ZV_PAIRS_3_(m, k, v, ...) m(k, v) ZV_PAIRS_2_(m, __VA_ARGS__)
#define ZV_PAIRS_4_(m, k, v, ...) m(k, v) ZV_PAIRS_3_(m, __VA_ARGS__)
#define ZV_PAIRS_5_(m, k, v, ...) m(k, v) ZV_PAIRS_4_(m, __VA_ARGS__)
#define ZV_PAIRS_6_(m, k, v, ...) m(k, v) ZV_PAIRS_5_(m, __VA_ARGS__)
#define ZV_PAIRS_7_(m, k, v, ...) m(k, v) ZV_PAIRS_6_(m, __VA_ARGS__)
#define ZV_PAIRS_8_(m, k, v, ...) m(k, v) ZV_PAIRS_7_(m, __VA_ARGS__)
#define ZV_PAIRS_9_(m, k, v, ...) m(k, v) ZV_PAIRS_8_(m, __VA_ARGS__)
#define ZV_PAIRS_10_(m, k, v, ...) m(k, v) ZV_PAIRS_9_(m, __VA_ARGS__)
#define ZV_PAIRS_11_(m, k, v, ...) m(k, v) ZV_PAIRS_10_(m, __VA_ARGS__)
#define ZV_PAIRS_12_(m, k, v, ...) m(k, v) ZV_PAIRS_11_(m, __VA_ARGS__)
#define ZV_PAIRS_PICK_(_1, _1b, _2, _2b, _3, _3b, _4, _4b, _5, _5b, _6, _6b, _7, _7b, _8, _8b, \
    _9, _9b, _10, _10b, _11, _11b, _12, _12b, name, ...) name
#define ZV_FOR_EACH_PAIR(m, ...) ZV_PAIRS_PICK_(__VA_ARGS__, ZV_PAIRS_12_, _, ZV_PAIRS_11_, _, \
    ZV_PAIRS_10_, _, ZV_PAIRS_9_, _, ZV_PAIRS_8_, _, ZV_PAIRS_7_, _, ZV_PAIRS_6_, _, ZV_PAIRS_5_, _, \
    ZV_PAIRS_4_, _, ZV_PAIRS_3_, _, ZV_PAIRS_2_, _, ZV_PAIRS_1_, _)(m, __VA_ARGS__)
#define ZV_TYPE_SLOT_ID_(k, v) ZV_SLOT_ID_##k,
#define ZV_TYPE_SLOT_VAL_(k, v) zv_type_slot_t{.k = v},

// A read-only type record with N slots: the same bytes as a zv_obj_type_t followed by its
// slots, as a complete object, for compilers that refuse to initialise a flexible array.
template <size_t N>
struct zv_obj_type_with_slots_t {
    ZV_OBJ_TYPE_HEADER_FIELDS_
    zv_type_slot_t slots[N];
};
static_assert(offsetof(zv_obj_type_with_slots_t<1>, slots) == offsetof(zv_obj_type_t, slots));
static_assert(sizeof(zv_obj_type_with_slots_t<3>) == sizeof(zv_obj_type_t) + 3 * sizeof(zv_type_slot_t));

#if defined(__clang__)
// The record is its own object and `sym` names the same bytes as a zv_obj_type_t, so
// `extern const zv_obj_type_t sym;` declarations and `&sym` constants stay as they are.
// clang gives an alias internal linkage unless it says extern itself, so here every
// type record has external linkage: a name used twice fails to link in this build.
#define ZV_OBJ_TYPE_RECORD_(sym, n_slots, ...) \
    [[maybe_unused]] static const zv_obj_type_with_slots_t<n_slots> sym##_record_ __asm__(#sym "_record_") = \
        __VA_ARGS__; \
    extern const zv_obj_type_t sym __attribute__((alias(#sym "_record_")))
#else
#define ZV_OBJ_TYPE_RECORD_(sym, n_slots, ...) const zv_obj_type_t sym = __VA_ARGS__
#endif

#define ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(sym, name_, flags_) \
    const zv_obj_type_t sym = {{&zv_type_type}, uint16_t(flags_), uint16_t(name_), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}

#define ZV_DEFINE_CONST_OBJ_TYPE(sym, name_, flags_, ...) \
    constexpr zv_slot_id_t sym##_slot_ids_[] = {ZV_FOR_EACH_PAIR(ZV_TYPE_SLOT_ID_, __VA_ARGS__)}; \
    static_assert(zv_slot_ids_unique(sym##_slot_ids_), "slot given twice in " #sym); \
    ZV_OBJ_TYPE_RECORD_(sym, sizeof(sym##_slot_ids_) / sizeof(sym##_slot_ids_[0]), \
        {{&zv_type_type}, uint16_t(flags_), uint16_t(name_), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_make_new), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_print), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_call), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_unary_op), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_binary_op), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_attr), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_subscr), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_iter), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_buffer), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_protocol), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_parent), \
        zv_slot_index_of(sym##_slot_ids_, ZV_SLOT_ID_locals_dict), \
        {ZV_FOR_EACH_PAIR(ZV_TYPE_SLOT_VAL_, __VA_ARGS__)}})

// --- built-in types and singletons ----------------------------------------------------------
extern const zv_obj_type_t zv_type_type;
extern const zv_obj_type_t zv_type_object;
extern const zv_obj_type_t zv_type_NoneType;
extern const zv_obj_type_t zv_type_bool;
extern const zv_obj_type_t zv_type_int;
extern const zv_obj_type_t zv_type_float;
extern const zv_obj_type_t zv_type_str;
extern const zv_obj_type_t zv_type_bytes;
extern const zv_obj_type_t zv_type_tuple;
extern const zv_obj_type_t zv_type_singleton;

// Ellipsis and NotImplemented: read-only records holding their name.
struct zv_obj_singleton_t {
    zv_obj_base_t base;
    qstr name;
};
extern const zv_obj_singleton_t zv_const_ellipsis_obj;
extern const zv_obj_singleton_t zv_const_notimplemented_obj;
#define zv_const_ellipsis (ZV_OBJ_FROM_PTR(&zv_const_ellipsis_obj))
#define zv_const_notimplemented (ZV_OBJ_FROM_PTR(&zv_const_notimplemented_obj))

// str and bytes objects (heap or read-only). hash 0 = not computed yet.
struct zv_obj_str_t {
    zv_obj_base_t base;
    size_t hash;
    size_t len;
    const byte *data;
};
extern const zv_obj_str_t zv_const_empty_bytes_obj;

// Integers beyond the small-int range (py/objint.h); always normalised back to small ints.
struct zv_obj_int_t;
zv_int_t zv_obj_int_get_checked(zv_obj_t o);    // OverflowError if not a machine word
// The hash of an integer value; floats with integral values hash the same way.
zv_int_t zv_hash_int64(long long v);
zv_int_t zv_obj_int_get_truncated(zv_obj_t o);  // the low machine word

struct zv_obj_tuple_t {
    zv_obj_base_t base;
    size_t len;
    zv_obj_t items[];
};
extern const zv_obj_tuple_t zv_const_empty_tuple_obj;
#define zv_const_empty_tuple (ZV_OBJ_FROM_PTR(&zv_const_empty_tuple_obj))

// --- form and type tests -------------------------------------------------------------------
const zv_obj_type_t *zv_obj_get_type_immediate(zv_obj_t o);  // neither a pointer nor a small int
// Inline for the two common kinds: every dispatch asks.
inline const zv_obj_type_t *zv_obj_get_type(zv_obj_t o) {
    if (zv_obj_is_obj(o)) {
        return zv_obj_to_ptr<zv_obj_base_t>(o)->type;
    }
    if (zv_obj_is_small_int(o)) {
        return &zv_type_int;
    }
    return zv_obj_get_type_immediate(o);
}
inline bool zv_obj_is_exact_type(zv_obj_t o, const zv_obj_type_t *t) {
    return zv_obj_is_obj(o) && o != ZV_OBJ_NULL && zv_obj_to_ptr<zv_obj_base_t>(o)->type == t;
}
inline bool zv_obj_is_type(zv_obj_t o, const zv_obj_type_t *t) { return zv_obj_is_exact_type(o, t); }
bool zv_obj_is_str(zv_obj_t o);  // interned, or an object whose type has the str binary_op
bool zv_obj_is_str_or_bytes(zv_obj_t o);
inline bool zv_obj_is_bool(zv_obj_t o) { return o == zv_const_false || o == zv_const_true; }
inline bool zv_obj_is_int(zv_obj_t o) { return zv_obj_is_small_int(o) || zv_obj_is_exact_type(o, &zv_type_int); }

// --- construction ------------------------------------------------------------------------------
// A zeroed heap object with its type word set; MemoryError on failure.
zv_obj_base_t *zv_obj_malloc_helper(size_t num_bytes, const zv_obj_type_t *type);
// The same, with the heap's finaliser bit set: the collector calls zv_obj_finalise first.
zv_obj_base_t *zv_obj_malloc_with_finaliser_helper(size_t num_bytes, const zv_obj_type_t *type);
template <typename T> inline T *zv_obj_malloc(const zv_obj_type_t *type) {
    return reinterpret_cast<T *>(zv_obj_malloc_helper(sizeof(T), type));
}
template <typename T> inline T *zv_obj_malloc_var(size_t n_extra_bytes, const zv_obj_type_t *type) {
    return reinterpret_cast<T *>(zv_obj_malloc_helper(sizeof(T) + n_extra_bytes, type));
}

zv_obj_t zv_obj_new_int(zv_int_t value);                     // a big int when it does not fit
zv_obj_t zv_obj_new_int_from_uint(zv_uint_t value);
zv_obj_t zv_obj_new_str(const char *data, size_t len);        // an interned string if one exists
zv_obj_t zv_obj_new_str_copy(const zv_obj_type_t *type, const byte *data, size_t len);  // always a fresh object
zv_obj_t zv_obj_new_bytes(const byte *data, size_t len);
zv_obj_t zv_obj_new_tuple(size_t n, const zv_obj_t *items);    // items may be null: all None... filled by caller
const byte *zv_obj_str_get_data(zv_obj_t o, size_t *len);     // str (interned or not) and bytes
const char *zv_obj_str_get_str(zv_obj_t o);                   // NUL-terminated view; TypeError if not a str
size_t zv_obj_str_get_hash(zv_obj_t o);
zv_obj_t zv_identity(zv_obj_t o);

// --- finalisers -------------------------------------------------------------------------------
// Called by the collector for every object allocated with the finaliser bit (see
// zv_obj_malloc_with_finaliser_helper) before its memory is reused. A type that needs
// cleanup registers its native finaliser once with zv_obj_register_finaliser; once the
// interpreter exists, this hook also calls a user class's __del__. The collector runs
// it with the heap locked: a finaliser must not allocate, and it must not keep `self`.
typedef void (*zv_native_finaliser_t)(zv_obj_t self);
void zv_obj_finalise(zv_obj_t o);
// Register the native finaliser of a type (a small fixed table: types are few).
bool zv_obj_register_finaliser(const zv_obj_type_t *type, zv_native_finaliser_t fin);

// --- generic operations -------------------------------------------------------------------------
const char *zv_obj_get_type_str(zv_obj_t o);
void zv_obj_print_helper(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind);
// Prints container o through body, or `ellipsis` when o is already being printed further
// out (a container that holds itself); JSON output raises ValueError there instead.
void zv_obj_print_guarded(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind, const char *ellipsis,
                          void (*body)(const zv_print_t *, zv_obj_t, zv_print_kind_t));
void zv_obj_print(zv_obj_t o, zv_print_kind_t kind);
bool zv_obj_is_true(zv_obj_t o);
bool zv_obj_is_callable(zv_obj_t o);
zv_obj_t zv_obj_equal_not_equal(zv_binary_op_t op, zv_obj_t o1, zv_obj_t o2);
bool zv_obj_equal(zv_obj_t o1, zv_obj_t o2);
// The int an object stands for as an integer (ints, bools, __index__), or null.
zv_obj_t zv_obj_index_maybe(zv_obj_t o);
bool zv_obj_get_int_maybe(zv_obj_t o, zv_int_t *value);
zv_int_t zv_obj_get_int(zv_obj_t o);
// zv_obj_get_int for range checks: an int beyond the machine word saturates to the word's
// minimum or maximum instead of raising OverflowError, so the caller's ValueError applies.
zv_int_t zv_obj_get_int_saturated(zv_obj_t o);
zv_int_t zv_obj_get_int_truncated(zv_obj_t o);
void zv_obj_get_array(zv_obj_t o, size_t *len, zv_obj_t **items);
void zv_obj_get_array_fixed_n(zv_obj_t o, size_t n, zv_obj_t **items);
size_t zv_get_index(const zv_obj_type_t *type, size_t len, zv_obj_t index, bool is_slice);
zv_obj_t zv_obj_len_maybe(zv_obj_t o);
zv_obj_t zv_obj_len(zv_obj_t o);
zv_obj_t zv_obj_subscr(zv_obj_t o, zv_obj_t index, zv_obj_t value);
zv_obj_t zv_obj_id(zv_obj_t o);
// An iterator over o[0], o[1], ... ending at IndexError or StopIteration; built in
// iter_buf when one is given, else on the heap. Its type's iter slot is the iternext.
zv_obj_t zv_obj_generic_subscript_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf);
extern const zv_obj_type_t zv_type_getitem_iter;
// Hash of a key as maps and sets see it (small int: itself; str: its qstr hash; no
// unary_op slot: address); TypeError if unhashable.
zv_uint_t zv_obj_hash(zv_obj_t o);
bool zv_get_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags);
const void *zv_proto_get(uint16_t name, zv_obj_t o);
const void *zv_proto_get_or_throw(uint16_t name, zv_obj_t o);

// Pending work that printing runs first (background callbacks, Ctrl-C).
// Until their subsystems exist these are weak no-ops (see obj.cpp).
void zv_handle_pending_background();
bool zv_keyboard_interrupt_pending();
