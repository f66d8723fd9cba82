// Scopes and the names they know: the data the compiler's first pass builds and the
// later passes (and the bytecode emitter) read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "py/qstr.h"

struct zv_raw_code_t;

// The compiler's passes, in the order they run over each scope.
enum pass_kind_t : uint8_t {
    ZV_PASS_SCOPE = 1,       // find scopes and names
    ZV_PASS_STACK_SIZE = 2,  // measure the stack, count children
    ZV_PASS_CODE_SIZE = 3,   // measure the code
    ZV_PASS_EMIT = 4,        // write it (repeated until the sizes are stable)
};

enum scope_kind_t : uint8_t {
    SCOPE_MODULE = 0,
    SCOPE_CLASS = 1,
    SCOPE_LAMBDA = 2,
    SCOPE_LIST_COMP = 3,
    SCOPE_DICT_COMP = 4,
    SCOPE_SET_COMP = 5,
    SCOPE_GEN_EXPR = 6,
    SCOPE_FUNCTION = 7,
};
// Kinds from here on have fast locals.
constexpr scope_kind_t SCOPE_FUNC_LIKE_START = SCOPE_LAMBDA;
inline bool scope_kind_is_func_like(scope_kind_t k) { return k >= SCOPE_FUNC_LIKE_START; }

// scope_flags; the low five bits go into the bytecode signature as they stand.
enum : uint16_t {
    ZV_SCOPE_FLAG_GENERATOR = 0x01,
    ZV_SCOPE_FLAG_VARKEYWORDS = 0x02,
    ZV_SCOPE_FLAG_VARARGS = 0x04,
    ZV_SCOPE_FLAG_DEFKWARGS = 0x08,
    ZV_SCOPE_FLAG_ASYNC = 0x10,
};

// emit_options
enum : uint16_t {
    ZV_EMIT_OPT_NONE = 0,
    ZV_EMIT_OPT_BYTECODE = 1,
};

enum id_info_kind_t : uint8_t {
    ID_INFO_KIND_UNDECIDED = 0,
    ID_INFO_KIND_GLOBAL_IMPLICIT = 1,
    ID_INFO_KIND_GLOBAL_IMPLICIT_ASSIGNED = 2,
    ID_INFO_KIND_GLOBAL_EXPLICIT = 3,
    ID_INFO_KIND_LOCAL = 4,
    ID_INFO_KIND_CELL = 5,
    ID_INFO_KIND_FREE = 6,
};

// id_info_t flags
enum : uint8_t {
    ID_FLAG_IS_PARAM = 0x01,
    ID_FLAG_IS_STAR_PARAM = 0x02,
    ID_FLAG_IS_DBL_STAR_PARAM = 0x04,
};

struct id_info_t {
    uint8_t kind;   // id_info_kind_t
    uint8_t flags;
    uint16_t local_num;  // slot of a local, cell or free variable
    qstr qst;
};

// Word-sized parse node (the parser's zv_parse_node_t); kept opaque here.
typedef uintptr_t scope_parse_node_t;

struct scope_t {
    scope_kind_t kind;
    scope_t *parent;
    scope_t *next;
    scope_parse_node_t pn;
    zv_raw_code_t *raw_code;
    uint16_t simple_name;  // qstr
    uint16_t scope_flags;
    uint16_t emit_options;
    uint16_t num_pos_args;
    uint16_t num_kwonly_args;
    uint16_t num_def_pos_args;
    uint16_t num_locals;
    uint16_t stack_size;
    uint16_t exc_stack_size;
    uint16_t id_info_alloc;
    uint16_t id_info_len;
    id_info_t *id_info;
};

constexpr uint16_t SCOPE_ID_INFO_ALLOC_INIT = 4;
constexpr uint16_t SCOPE_ID_INFO_ALLOC_GROW = 6;

// A new scope with its raw code (kind RESERVED). The arrays live on the heap
// until scope_free.
scope_t *scope_new(scope_kind_t kind, scope_parse_node_t pn, qstr simple_name, uint16_t emit_options);
void scope_free(scope_t *scope);

// The record for qst, or null.
id_info_t *scope_find(scope_t *scope, qstr qst);
// The record for qst, added with the given kind (flags 0, slot 0) when new.
// *added, if given, says whether it was new.
id_info_t *scope_find_or_add_id(scope_t *scope, qstr qst, id_info_kind_t kind, bool *added = nullptr);
// The record for qst in the outermost scope, or null.
id_info_t *scope_find_global(scope_t *scope, qstr qst);
// Offered every implicit global after a scope's first pass: a name bound in an
// enclosing function becomes free here (and in every scope between), a cell there.
void scope_check_to_close_over(scope_t *scope, id_info_t *id);
