// The parser: tokens into a parse tree, simplified and constant-folded on the way.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/grammar.h"
#include "py/lexer.h"
#include "py/obj.h"

// A parse node is one word:
//   0            null (an absent optional part)
//   ...xxx1      small int, value in the upper 31 bits (the small-int object word)
//   ...0010      identifier, qstr in the upper 28 bits
//   ...0110      interned string constant, qstr in the upper 28 bits
//   ...1010      token leaf, token kind in the upper 28 bits
//   ...xx00      pointer to a rule node (zv_parse_node_struct_t)
typedef uintptr_t zv_parse_node_t;

enum : zv_parse_node_t {
    ZV_PARSE_NODE_NULL = 0,
    ZV_PARSE_NODE_SMALL_INT = 0x1,
    ZV_PARSE_NODE_ID = 0x02,
    ZV_PARSE_NODE_STRING = 0x06,
    ZV_PARSE_NODE_TOKEN = 0x0a,
};

// Rule ids: RULE_file_input (0) ... RULE_yield_arg_from (175).
enum zv_parse_rule_id_t : uint8_t {
#define ZV_GRAMMAR_ENUM_(name, ...) RULE_##name,
    ZV_GRAMMAR_RULES(ZV_GRAMMAR_ENUM_)
#undef ZV_GRAMMAR_ENUM_
    RULE_NUMBER_OF,
};
static_assert(RULE_const_object == 58 && RULE_yield_arg_from == 175 && RULE_NUMBER_OF == 176);

struct zv_parse_node_struct_t {
    uint32_t source_line;
    uint32_t kind_num_nodes;  // rule id in the low 8 bits, child count above
    zv_parse_node_t nodes[];
};

inline bool ZV_PARSE_NODE_IS_NULL(zv_parse_node_t pn) { return pn == ZV_PARSE_NODE_NULL; }
inline bool ZV_PARSE_NODE_IS_LEAF(zv_parse_node_t pn) { return (pn & 3) != 0; }
inline bool ZV_PARSE_NODE_IS_STRUCT(zv_parse_node_t pn) { return pn != ZV_PARSE_NODE_NULL && (pn & 3) == 0; }
inline bool ZV_PARSE_NODE_IS_SMALL_INT(zv_parse_node_t pn) { return (pn & 1) != 0; }
inline bool ZV_PARSE_NODE_IS_ID(zv_parse_node_t pn) { return (pn & 0x0f) == ZV_PARSE_NODE_ID; }
inline bool ZV_PARSE_NODE_IS_STRING(zv_parse_node_t pn) { return (pn & 0x0f) == ZV_PARSE_NODE_STRING; }
inline bool ZV_PARSE_NODE_IS_TOKEN(zv_parse_node_t pn) { return (pn & 0x0f) == ZV_PARSE_NODE_TOKEN; }
inline bool ZV_PARSE_NODE_IS_TOKEN_KIND(zv_parse_node_t pn, zv_token_kind_t k) {
    return pn == ((zv_parse_node_t(k) << 4) | ZV_PARSE_NODE_TOKEN);
}
// Kind of a leaf: ZV_PARSE_NODE_SMALL_INT or ID/STRING/TOKEN.
inline zv_parse_node_t ZV_PARSE_NODE_LEAF_KIND(zv_parse_node_t pn) {
    return (pn & 1) ? ZV_PARSE_NODE_SMALL_INT : (pn & 0x0f);
}
inline uintptr_t ZV_PARSE_NODE_LEAF_ARG(zv_parse_node_t pn) { return pn >> 4; }
inline zv_int_t ZV_PARSE_NODE_LEAF_SMALL_INT(zv_parse_node_t pn) { return zv_int_t(pn) >> 1; }
inline zv_parse_node_t zv_parse_node_new_leaf(zv_parse_node_t kind, uintptr_t arg) {
    return kind == ZV_PARSE_NODE_SMALL_INT ? ((arg << 1) | 1) : ((arg << 4) | kind);
}
inline zv_parse_node_t zv_parse_node_new_small_int(zv_int_t v) { return (zv_parse_node_t(v) << 1) | 1; }
inline zv_parse_node_struct_t *ZV_PARSE_NODE_STRUCT(zv_parse_node_t pn) {
    return reinterpret_cast<zv_parse_node_struct_t *>(pn);
}
inline unsigned ZV_PARSE_NODE_STRUCT_KIND(const zv_parse_node_struct_t *pns) { return pns->kind_num_nodes & 0xff; }
inline size_t ZV_PARSE_NODE_STRUCT_NUM_NODES(const zv_parse_node_struct_t *pns) { return pns->kind_num_nodes >> 8; }
inline bool ZV_PARSE_NODE_IS_STRUCT_KIND(zv_parse_node_t pn, unsigned rule) {
    return ZV_PARSE_NODE_IS_STRUCT(pn) && ZV_PARSE_NODE_STRUCT_KIND(ZV_PARSE_NODE_STRUCT(pn)) == rule;
}
// Rule id of a struct node, or -1 for a leaf or null.
inline int zv_parse_node_rule(zv_parse_node_t pn) {
    return ZV_PARSE_NODE_IS_STRUCT(pn) ? int(ZV_PARSE_NODE_STRUCT_KIND(ZV_PARSE_NODE_STRUCT(pn))) : -1;
}
// The object held by a RULE_const_object node.
inline zv_obj_t zv_parse_node_const_object(const zv_parse_node_struct_t *pns) {
    return reinterpret_cast<zv_obj_t>(pns->nodes[0]);
}

bool zv_parse_node_is_const(zv_parse_node_t pn);
bool zv_parse_node_is_const_false(zv_parse_node_t pn);
bool zv_parse_node_is_const_true(zv_parse_node_t pn);
// A small int, or a constant int or float object.
bool zv_parse_node_get_number_maybe(zv_parse_node_t pn, zv_obj_t *o);
zv_obj_t zv_parse_node_convert_to_obj(zv_parse_node_t pn);  // pn must be a constant
// Null: 0 nodes; a node of rule pn_kind: its children; anything else: itself.
size_t zv_parse_node_extract_list(zv_parse_node_t *pn, size_t pn_kind, zv_parse_node_t **nodes);

struct zv_parse_chunk_t {
    size_t alloc;  // bytes of data
    union {
        size_t used;              // while it is the current chunk
        zv_parse_chunk_t *next;   // once retired into the tree's list
    } union_;
    byte data[];
};

struct zv_parse_tree_t {
    zv_parse_node_t root;
    zv_parse_chunk_t *chunk;
};

enum zv_parse_input_kind_t {
    ZV_PARSE_SINGLE_INPUT = 0,
    ZV_PARSE_FILE_INPUT = 1,
    ZV_PARSE_EVAL_INPUT = 2,
};

// Parses the whole input; the lexer (holding its first token) is freed in every outcome.
// Raises SyntaxError/IndentationError (with a traceback entry: file, line), MemoryError,
// or what the lexer raises.
zv_parse_tree_t zv_parse(zv_lexer_t *lex, zv_parse_input_kind_t input_kind);
void zv_parse_tree_clear(zv_parse_tree_t *tree);

// For fuzzers and tools: lex and parse buf[0..len) as a module under a handler; true
// when it parsed, false when an exception was raised (and is returned in *exc if given).
// Needs a heap and a stack limit; frees the tree.
bool zv_parse_buffer_checked(const char *buf, size_t len, zv_parse_input_kind_t kind, zv_obj_t *exc);

// Name of a rule id ("file_input", ...), for printing trees.
const char *zv_parse_rule_name(unsigned rule);

// Compile-time module constants (name.attr replaced by an int): the modules that have
// them provide this; the default knows none.
bool zv_parse_module_constant(qstr module, qstr attr, zv_obj_t *value);

// Prints the tree, one node per line, indented by depth (for tests and debugging).
void zv_parse_node_print(const zv_print_t *print, zv_parse_node_t pn, size_t indent);

// Tracebacks (defined with the exceptions): syntax errors get their location this way.
void zv_obj_exception_add_traceback(zv_obj_t self_in, qstr file, size_t line, qstr block);
// Words of the traceback, three per entry (file, line, block), innermost first.
void zv_obj_exception_get_traceback(zv_obj_t self_in, size_t *n, size_t **values);
