// The parser: a table-driven descent over an explicit rule stack (no recursion, so
// nesting depth is bounded by the heap, not the machine stack), building the tree in
// chunks and simplifying it on the way.
#include "py/parse.h"

#include <errno.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "py/malloc.h"
#include "py/map.h"
#include "py/nlr.h"
#include "py/objint.h"
#include "py/parsenum.h"
#include "py/runtime_raise.h"

// --- grammar tables -----------------------------------------------------------------------
#define ZV_GRAMMAR_FLAG_NONE 0x00
// The two flag bits equal RULE_ACT_ALLOW_IDENT and RULE_ACT_ADD_BLANK, because build_tables ORs
// them into the action byte unchanged.
#define ZV_GRAMMAR_FLAG_IDENT 0x40
#define ZV_GRAMMAR_FLAG_BLANK 0x80
// An argument word holds its kind in the top four bits and a token or rule id in the low twelve:
// 0x2005 is rule 5, and 0x3005 is the same rule when it may be absent. The kinds must agree with
// the RULE_ARG_ values below.
#define ZV_GRAMMAR_TOK(t) uint16_t(0x1000 | ZV_TOKEN_##t)
#define ZV_GRAMMAR_RULE(r) uint16_t(0x2000 | RULE_##r)
#define ZV_GRAMMAR_OPT_RULE(r) uint16_t(0x3000 | RULE_##r)

// The action byte has the rule kind in bits 4 and 5, flags in bits 6 and 7, and in the low four
// bits the argument count or, for a list, the list form. 0x23 is an and-rule with three arguments.
// An or-rule or and-rule can have at most 15 arguments, since a 16th would spill into the kind
// bits.
enum : uint8_t {
    RULE_ACT_ARG_MASK = 0x0f,
    RULE_ACT_KIND_MASK = 0x30,
    RULE_ACT_OR = 0x10,
    RULE_ACT_AND = 0x20,
    RULE_ACT_LIST = 0x30,
    RULE_ACT_ALLOW_IDENT = 0x40,
    RULE_ACT_ADD_BLANK = 0x80,
};
enum : uint16_t {
    RULE_ARG_KIND_MASK = 0xf000,
    RULE_ARG_ARG_MASK = 0x0fff,
    RULE_ARG_TOK = 0x1000,
    RULE_ARG_RULE = 0x2000,
    RULE_ARG_OPT_RULE = 0x3000,
};

namespace {
// The exact number of argument words in the whole grammar. Adding or removing an argument means
// changing this number too, or the static_assert below stops the build.
constexpr size_t kNumArgs = 452;

// offset[r] is where the arguments of rule r begin in args. One byte cannot reach 452, so from
// rule 100 on it holds the position less 256: a start at word 300 is stored as 44, and rule_args
// adds the 256 back.
struct grammar_tables_t {
    uint8_t act[RULE_NUMBER_OF];
    uint8_t offset[RULE_NUMBER_OF];
    uint16_t args[kNumArgs];
    bool ok;
};

// Picks the kind from single characters of its spelled name. A second letter R separates the
// or-rule from the other O kind, which is list form 2. For an L name the fifth character decides:
// an underscore gives form 3, and the end of a four-letter name gives form 1.
constexpr uint8_t act_of(const char *kind, size_t n_args) {
    // kind names as in grammar.h; list kinds carry their list form in the low bits
    switch (kind[0]) {
        case 'A': return uint8_t(RULE_ACT_AND | n_args);
        case 'O': return kind[1] == 'R' ? uint8_t(RULE_ACT_OR | n_args) : uint8_t(RULE_ACT_LIST | 2);
        case 'L': return kind[4] == '_' ? uint8_t(RULE_ACT_LIST | 3) : uint8_t(RULE_ACT_LIST | 1);
        default: return 0;
    }
}

// Fills the tables at compile time, one macro block for each grammar entry. Entry r becomes rule
// r, so the RULE_ ids must follow the order of ZV_GRAMMAR_RULES. The leading 0 in the block's
// array keeps it from being empty for a rule without arguments, and is left out of the count. A
// rule below 100 must start at word 255 or before, and a later one between 256 and 511; otherwise
// ok turns false.
constexpr grammar_tables_t build_tables() {
    grammar_tables_t t{};
    t.ok = true;
    size_t n = 0;
    size_t r = 0;
#define ZV_GRAMMAR_BUILD_(name, kind, flags, ...) \
    { \
        const uint16_t a[] = {0 __VA_OPT__(, ) __VA_ARGS__}; \
        size_t k = sizeof(a) / sizeof(a[0]) - 1; \
        t.act[r] = uint8_t(act_of(#kind, k) | (flags)); \
        size_t off = r >= 100 ? n - 256 : n; \
        if (off > 255 || (r >= 100 && n < 256)) { \
            t.ok = false; \
        } \
        t.offset[r] = uint8_t(off); \
        for (size_t i = 0; i < k; ++i) { \
            t.args[n++] = a[i + 1]; \
        } \
        ++r; \
    }
    ZV_GRAMMAR_RULES(ZV_GRAMMAR_BUILD_)
#undef ZV_GRAMMAR_BUILD_
    if (n != kNumArgs || r != RULE_NUMBER_OF) {
        t.ok = false;
    }
    return t;
}

constexpr grammar_tables_t tables = build_tables();
static_assert(tables.ok, "the argument table has 452 words and its offsets fit the byte table");
}  // namespace

static const uint8_t *const rule_act_table = tables.act;
static const uint8_t *const rule_arg_offset_table = tables.offset;
static const uint16_t *const rule_arg_combined_table = tables.args;

static const char *const rule_names[RULE_NUMBER_OF] = {
#define ZV_GRAMMAR_NAME_(name, ...) #name,
    ZV_GRAMMAR_RULES(ZV_GRAMMAR_NAME_)
#undef ZV_GRAMMAR_NAME_
};

const char *zv_parse_rule_name(unsigned rule) { return rule < RULE_NUMBER_OF ? rule_names[rule] : "?"; }

static const uint16_t *rule_args(unsigned rule) {
    return &rule_arg_combined_table[rule_arg_offset_table[rule] + (rule >= 100 ? 256 : 0)];
}

// --- weak stand-ins for services other parts provide ----------------------------------------
// The errno numbers the errno module names (the platform's values). The module may
// take this over with its own table; the numbers are the same.
namespace {
// Brace initialisation rejects at compile time a qstr id above 65535 or an errno number above
// 32767, so nothing is cut off without notice.
struct module_const_t {
    uint16_t name;
    int16_t value;
};
constexpr module_const_t errno_consts[] = {
    {ZV_QSTR_EPERM, EPERM},
    {ZV_QSTR_ENOENT, ENOENT},
    {ZV_QSTR_EIO, EIO},
    {ZV_QSTR_EBADF, EBADF},
    {ZV_QSTR_EAGAIN, EAGAIN},
    {ZV_QSTR_ENOMEM, ENOMEM},
    {ZV_QSTR_EACCES, EACCES},
    {ZV_QSTR_EEXIST, EEXIST},
    {ZV_QSTR_ENODEV, ENODEV},
    {ZV_QSTR_EISDIR, EISDIR},
    {ZV_QSTR_EINVAL, EINVAL},
    {ZV_QSTR_ENOSPC, ENOSPC},
    {ZV_QSTR_EROFS, EROFS},
    {ZV_QSTR_EOPNOTSUPP, EOPNOTSUPP},
    {ZV_QSTR_ECONNRESET, ECONNRESET},
    {ZV_QSTR_ENOBUFS, ENOBUFS},
    {ZV_QSTR_ECONNREFUSED, ECONNREFUSED},
    {ZV_QSTR_EADDRINUSE, EADDRINUSE},
    {ZV_QSTR_ECONNABORTED, ECONNABORTED},
    {ZV_QSTR_ETIMEDOUT, ETIMEDOUT},
    {ZV_QSTR_EHOSTUNREACH, EHOSTUNREACH},
    {ZV_QSTR_EINPROGRESS, EINPROGRESS},
    {ZV_QSTR_EALREADY, EALREADY},
    {ZV_QSTR_ENOTCONN, ENOTCONN},
};
static_assert(sizeof(errno_consts) / sizeof(errno_consts[0]) == 24);
}  // namespace

[[gnu::weak]] bool zv_parse_module_constant(qstr module, qstr attr, zv_obj_t *value) {
    if (module != ZV_QSTR_errno) {
        return false;
    }
    for (const module_const_t &c : errno_consts) {
        if (c.name == attr) {
            *value = zv_obj_new_small_int(c.value);
            return true;
        }
    }
    return false;
}

// --- node helpers ---------------------------------------------------------------------------
static zv_parse_node_t token_leaf(zv_token_kind_t k) { return zv_parse_node_new_leaf(ZV_PARSE_NODE_TOKEN, k); }

// Decides which nodes count as constants. The set has to stay in step with
// zv_parse_node_convert_to_obj, which handles the same shapes and relies on this test having
// passed.
bool zv_parse_node_is_const(zv_parse_node_t pn) {
    if (ZV_PARSE_NODE_IS_SMALL_INT(pn) || ZV_PARSE_NODE_IS_STRING(pn)) {
        return true;
    }
    if (ZV_PARSE_NODE_IS_TOKEN(pn)) {
        uintptr_t k = ZV_PARSE_NODE_LEAF_ARG(pn);
        return k == ZV_TOKEN_ELLIPSIS || k == ZV_TOKEN_KW_FALSE || k == ZV_TOKEN_KW_NONE || k == ZV_TOKEN_KW_TRUE;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_const_object)) {
        return true;
    }
    // Empty parentheses keep an atom_paren node with a null child, which stands for the constant
    // (). With content the node is not a constant.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_paren)) {
        return ZV_PARSE_NODE_IS_NULL(ZV_PARSE_NODE_STRUCT(pn)->nodes[0]);
    }
    return false;
}

// Call this only on a node that zv_parse_node_is_const accepts. The last cases do not check what
// they get: another token would come out as None and another node as the empty tuple.
zv_obj_t zv_parse_node_convert_to_obj(zv_parse_node_t pn) {
    if (ZV_PARSE_NODE_IS_SMALL_INT(pn)) {
        return zv_obj_new_small_int(ZV_PARSE_NODE_LEAF_SMALL_INT(pn));
    }
    if (ZV_PARSE_NODE_IS_STRING(pn)) {
        return zv_obj_new_qstr(ZV_PARSE_NODE_LEAF_ARG(pn));
    }
    if (ZV_PARSE_NODE_IS_TOKEN(pn)) {
        switch (ZV_PARSE_NODE_LEAF_ARG(pn)) {
            case ZV_TOKEN_ELLIPSIS: return zv_const_ellipsis;
            case ZV_TOKEN_KW_FALSE: return zv_const_false;
            case ZV_TOKEN_KW_TRUE: return zv_const_true;
            default: return zv_const_none;
        }
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_const_object)) {
        return zv_parse_node_const_object(ZV_PARSE_NODE_STRUCT(pn));
    }
    return zv_const_empty_tuple;  // atom_paren with no content
}

// Truth is that of the constant's object, so 0, None and () count as false. A node that is not
// constant fails this test and the one below as well, so a false answer here does not mean the
// value is true.
bool zv_parse_node_is_const_false(zv_parse_node_t pn) {
    return zv_parse_node_is_const(pn) && !zv_obj_is_true(zv_parse_node_convert_to_obj(pn));
}

bool zv_parse_node_is_const_true(zv_parse_node_t pn) {
    return zv_parse_node_is_const(pn) && zv_obj_is_true(zv_parse_node_convert_to_obj(pn));
}

// Small ints sit in the leaf itself, while larger ints and floats sit in a const_object node. The
// keywords True and False are token leaves and do not count as numbers, so True + 1 is not folded.
// On false, *o is not written.
bool zv_parse_node_get_number_maybe(zv_parse_node_t pn, zv_obj_t *o) {
    if (ZV_PARSE_NODE_IS_SMALL_INT(pn)) {
        *o = zv_obj_new_small_int(ZV_PARSE_NODE_LEAF_SMALL_INT(pn));
        return true;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_const_object)) {
        zv_obj_t v = zv_parse_node_const_object(ZV_PARSE_NODE_STRUCT(pn));
        if (zv_obj_is_int(v) || zv_obj_is_float(v)) {
            *o = v;
            return true;
        }
    }
    return false;
}

// Gives one view of the shapes a list can take, since the parser lets a single element stand for
// itself. Null is no items, a node of the wanted kind gives its children, and another node is a
// list of one. In that last case *nodes points at the caller's own variable and is valid only as
// long as that is.
size_t zv_parse_node_extract_list(zv_parse_node_t *pn, size_t pn_kind, zv_parse_node_t **nodes) {
    if (ZV_PARSE_NODE_IS_NULL(*pn)) {
        *nodes = nullptr;
        return 0;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(*pn, unsigned(pn_kind))) {
        zv_parse_node_struct_t *pns = ZV_PARSE_NODE_STRUCT(*pn);
        *nodes = pns->nodes;
        return ZV_PARSE_NODE_STRUCT_NUM_NODES(pns);
    }
    *nodes = pn;
    return 1;
}

// --- parser state -----------------------------------------------------------------------------
namespace {
// A rule waiting for a child to finish. arg_i tells where to resume: 0 for a rule not yet started,
// otherwise one more than the argument last tried.
struct rule_stack_t {
    uint32_t src_line_rule;  // source line in the upper 24 bits, rule id in the low 8
    uint32_t arg_i;
};

struct parser_t {
    size_t rule_stack_alloc;
    size_t rule_stack_top;
    rule_stack_t *rule_stack;
    size_t result_stack_alloc;
    size_t result_stack_top;
    zv_parse_node_t *result_stack;
    zv_lexer_t *lexer;
    zv_parse_tree_t tree;
    zv_parse_chunk_t *cur_chunk;
    zv_map_t consts;
    zv_parse_input_kind_t input_kind;
};

struct lexer_release_t {
    nlr_jump_callback_node_t node;  // first: the callback receives its address
    zv_lexer_t *lexer;
};
}  // namespace

// Lines share a 32-bit word with an 8-bit rule id, so later lines are recorded as 16777215. The
// child count of a node is packed the same way, hence the equal limit below.
constexpr uint32_t kMaxLine = 0xffffff;
constexpr size_t kMaxChildren = 0xffffff;
constexpr size_t kMaxChunkGrow = 4096;  // bytes a chunk may reach by growing in place

// Runs when parsing raises as well as when it ends normally. zv_parse therefore owns the lexer
// once it is called, and its caller must not free it.
static void release_lexer(void *node) {
    auto *r = static_cast<lexer_release_t *>(node);
    zv_lexer_free(r->lexer);
    r->lexer = nullptr;
}

// Chooses the message from the token the parser is stuck on, so it has to be called before the
// lexer moves on. The cases have no break because the raising call does not return.
[[noreturn]] static void raise_syntax_error(parser_t *parser) {
    const zv_lexer_t *lex = parser->lexer;
    switch (lex->tok_kind) {
        case ZV_TOKEN_INDENT:
            zv_lexer_raise_syntax_error(lex, &zv_type_IndentationError, ZV_ERROR_TEXT("unexpected indent"));
        case ZV_TOKEN_DEDENT_MISMATCH:
            zv_lexer_raise_syntax_error(lex, &zv_type_IndentationError,
                                        ZV_ERROR_TEXT("unindent doesn't match any outer indent level"));
        case ZV_TOKEN_MALFORMED_FSTRING:
            zv_lexer_raise_syntax_error(lex, &zv_type_SyntaxError, ZV_ERROR_TEXT("malformed f-string"));
        default:
            zv_lexer_raise_syntax_error(lex, &zv_type_SyntaxError, ZV_ERROR_TEXT("invalid syntax"));
    }
}

// Hands out node memory by moving a mark through the current chunk. A chunk may grow but must not
// move, because finished nodes point at each other by address. With 24-byte nodes, the first
// request makes a chunk of 24 bytes, which then grows to 48, 96 and 192 while the heap has room
// behind it.
static void *parser_alloc(parser_t *parser, size_t num_bytes) {
    zv_parse_chunk_t *chunk = parser->cur_chunk;
    if (chunk != nullptr && chunk->union_.used + num_bytes > chunk->alloc) {
        // Growing in place costs a walk over the whole allocation, so a chunk doubles
        // (and stops at kMaxChunkGrow) instead of growing node by node: parse time
        // stays linear in the size of the source.
        size_t grow = chunk->alloc > num_bytes ? chunk->alloc : num_bytes;
        void *grown = nullptr;
        if (chunk->alloc + grow <= kMaxChunkGrow) {
            grown = m_realloc_maybe(chunk, sizeof(zv_parse_chunk_t) + chunk->alloc + grow, false);
        }
        if (grown != nullptr) {
            chunk->alloc += grow;
        } else {
            // Retire it at its used size and start a new one.
            size_t used = chunk->union_.used;
            (void)m_realloc_maybe(chunk, sizeof(zv_parse_chunk_t) + used, false);
            chunk->alloc = used;
            // used and next share storage, so the size has to be saved before this store
            // overwrites it. The list built here is what zv_parse_tree_clear later frees.
            chunk->union_.next = parser->tree.chunk;
            parser->tree.chunk = chunk;
            parser->cur_chunk = chunk = nullptr;
        }
    }
    if (chunk == nullptr) {
        size_t alloc = num_bytes > 16 ? num_bytes : 16;
        chunk = static_cast<zv_parse_chunk_t *>(m_malloc(sizeof(zv_parse_chunk_t) + alloc));
        chunk->alloc = alloc;
        chunk->union_.used = 0;
        parser->cur_chunk = chunk;
    }
    byte *ret = chunk->data + chunk->union_.used;
    chunk->union_.used += num_bytes;
    return ret;
}

// Gives a node's memory back when it is the last thing allocated in the current chunk.
static void parser_free_last(parser_t *parser, zv_parse_node_t pn) {
    zv_parse_chunk_t *chunk = parser->cur_chunk;
    if (chunk == nullptr || !ZV_PARSE_NODE_IS_STRUCT(pn)) {
        return;
    }
    zv_parse_node_struct_t *pns = ZV_PARSE_NODE_STRUCT(pn);
    size_t size = sizeof(zv_parse_node_struct_t) + sizeof(zv_parse_node_t) * ZV_PARSE_NODE_STRUCT_NUM_NODES(pns);
    // The mark moves back only if the node ends exactly at it. Memory of a node further down stays
    // taken until the tree is cleared. Freeing several nodes thus works best in the reverse of
    // their allocation order, as build_tuple_from_stack does it.
    if (reinterpret_cast<byte *>(pns) + size == chunk->data + chunk->union_.used) {
        chunk->union_.used -= size;
    }
}

// A full stack grows by half its size, so a long list or deep nesting costs linear
// time; when the heap has no room for that, by the 16 entries that are the minimum.
static void *grow_stack(void *stack, size_t *alloc, size_t elem_size) {
    // Starting from 32 entries the sizes are 48, then 72, then 108. The block may move, so a
    // pointer into either stack must not be used after a push.
    size_t n = *alloc + (*alloc / 2 > 16 ? *alloc / 2 : 16);
    void *p = m_realloc_maybe(stack, n * elem_size, true);
    if (p == nullptr) {
        n = *alloc + 16;
        p = m_realloc(stack, n * elem_size);
    }
    *alloc = n;
    return p;
}

static void push_rule(parser_t *parser, size_t src_line, unsigned rule_id, size_t arg_i) {
    if (parser->rule_stack_top >= parser->rule_stack_alloc) {
        parser->rule_stack = static_cast<rule_stack_t *>(
            grow_stack(parser->rule_stack, &parser->rule_stack_alloc, sizeof(rule_stack_t)));
    }
    uint32_t line = src_line > kMaxLine ? kMaxLine : uint32_t(src_line);
    rule_stack_t *rs = &parser->rule_stack[parser->rule_stack_top++];
    rs->src_line_rule = (line << 8) | rule_id;
    rs->arg_i = uint32_t(arg_i);
}

// Starts a child rule at its first argument, on the line of the current token. The mask drops the
// difference between required and optional; the waiting and-rule looks at it again if the child
// fails.
static void push_rule_from_arg(parser_t *parser, uint16_t arg) {
    push_rule(parser, parser->lexer->tok_line, arg & RULE_ARG_ARG_MASK, 0);
}

// The main loop pops a rule before working on it, so a rule that must wait for a child pushes
// itself back with its next argument index. There is no check for an empty stack here; the loop
// condition takes care of that.
static void pop_rule(parser_t *parser, unsigned *rule_id, size_t *arg_i, size_t *src_line) {
    rule_stack_t *rs = &parser->rule_stack[--parser->rule_stack_top];
    *rule_id = rs->src_line_rule & 0xff;
    *src_line = rs->src_line_rule >> 8;
    *arg_i = rs->arg_i;
}

// n counts outwards from the top. The rule being finished is already popped, so 0 is its nearest
// waiting ancestor. n must be below rule_stack_top.
static unsigned peek_rule(const parser_t *parser, size_t n) {
    return parser->rule_stack[parser->rule_stack_top - 1 - n].src_line_rule & 0xff;
}

static void push_result_node(parser_t *parser, zv_parse_node_t pn) {
    if (parser->result_stack_top >= parser->result_stack_alloc) {
        parser->result_stack = static_cast<zv_parse_node_t *>(
            grow_stack(parser->result_stack, &parser->result_stack_alloc, sizeof(zv_parse_node_t)));
    }
    parser->result_stack[parser->result_stack_top++] = pn;
}

static zv_parse_node_t pop_result(parser_t *parser) { return parser->result_stack[--parser->result_stack_top]; }

static zv_parse_node_t peek_result(const parser_t *parser, size_t pos) {
    return parser->result_stack[parser->result_stack_top - 1 - pos];
}

// The single child slot holds an object pointer, not a node. Code that walks the tree must test
// for RULE_const_object before it treats nodes[0] as a child.
static zv_parse_node_t make_node_const_object(parser_t *parser, size_t src_line, zv_obj_t obj) {
    auto *pns = static_cast<zv_parse_node_struct_t *>(
        parser_alloc(parser, sizeof(zv_parse_node_struct_t) + sizeof(zv_parse_node_t)));
    pns->source_line = uint32_t(src_line);
    pns->kind_num_nodes = RULE_const_object | (1 << 8);
    pns->nodes[0] = reinterpret_cast<zv_parse_node_t>(obj);
    return reinterpret_cast<zv_parse_node_t>(pns);
}

// A small int fits in the leaf and takes no chunk memory; other objects need a const_object node.
static zv_parse_node_t make_node_obj(parser_t *parser, size_t src_line, zv_obj_t obj) {
    if (zv_obj_is_small_int(obj)) {
        return zv_parse_node_new_small_int(zv_obj_small_int_value(obj));
    }
    return make_node_const_object(parser, src_line, obj);
}

// Turns the current token into a node. The text is read from the lexer's buffer, so this has to
// come before zv_lexer_to_next.
static void push_result_token(parser_t *parser, unsigned rule_id) {
    zv_lexer_t *lex = parser->lexer;
    zv_parse_node_t pn;
    const char *text = lex->vstr.buf;
    size_t len = lex->vstr.len;
    switch (lex->tok_kind) {
        case ZV_TOKEN_NAME: {
            qstr id = qstr_from_strn(text, len);
            pn = zv_parse_node_new_leaf(ZV_PARSE_NODE_ID, id);
            // A name matched as an atom is a use of a value, so a declared constant replaces it
            // here; names matched directly by other rules stay names. The map fills as parsing
            // goes on, so only uses after the const() declaration are replaced.
            if (rule_id == RULE_atom && parser->consts.used != 0) {
                zv_map_elem_t *elem = zv_map_lookup(&parser->consts, zv_obj_new_qstr(id), ZV_MAP_LOOKUP);
                if (elem != nullptr) {
                    pn = make_node_obj(parser, lex->tok_line, elem->value);
                }
            }
            break;
        }
        case ZV_TOKEN_INTEGER:
            pn = make_node_obj(parser, lex->tok_line, zv_parse_num_integer(text, len, 0, lex));
            break;
        case ZV_TOKEN_FLOAT_OR_IMAG:
            pn = make_node_const_object(parser, lex->tok_line, zv_parse_num_decimal(text, len, true, false, lex));
            break;
        case ZV_TOKEN_STRING: {
            // Strings of up to 10 bytes are interned. A longer one becomes a string leaf only if
            // its text is a qstr already, and otherwise gets its own str object, which keeps long
            // texts from filling the qstr table.
            qstr q = len <= 10 ? qstr_from_strn(text, len) : qstr_find_strn(text, len);
            if (len == 0) {
                q = ZV_QSTR_;
            }
            if (q != ZV_QSTR_NULL) {
                pn = zv_parse_node_new_leaf(ZV_PARSE_NODE_STRING, q);
            } else {
                pn = make_node_const_object(parser, lex->tok_line,
                                            zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte *>(text), len));
            }
            break;
        }
        case ZV_TOKEN_BYTES:
            pn = make_node_const_object(parser, lex->tok_line,
                                        zv_obj_new_bytes(reinterpret_cast<const byte *>(text), len));
            break;
        default:
            // Just the token kind is kept, which is enough for keywords and operators because they
            // carry no text.
            pn = token_leaf(lex->tok_kind);
            break;
    }
    push_result_node(parser, pn);
}

// --- constant folding -------------------------------------------------------------------------
// Folding follows Python's integer and single-precision float semantics; anything it
// cannot reproduce exactly here (results beyond 64 bits, complex results, unsupported
// operands) gives null and the expression stays for run time.
static bool obj_to_ll(zv_obj_t o, long long *v) {
    // False means either not an int or an int too large for long long. A caller that needs to know
    // which must ask zv_obj_is_int, as fold_unary_op does.
    return zv_obj_is_int(o) && zv_obj_int_get_ll_checked(o, v);
}

static zv_obj_t new_int_ll(long long v) { return zv_obj_new_int_from_ll(v); }

static zv_obj_t fold_float(zv_binary_op_t op, zv_float_t a, zv_float_t b) {
    switch (op) {
        case ZV_BINARY_OP_ADD: return zv_obj_new_float(a + b);
        case ZV_BINARY_OP_SUBTRACT: return zv_obj_new_float(a - b);
        case ZV_BINARY_OP_MULTIPLY: return zv_obj_new_float(a * b);
        case ZV_BINARY_OP_TRUE_DIVIDE:
            return b == 0 ? ZV_OBJ_NULL : zv_obj_new_float(a / b);
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_MODULO: {
            if (b == 0 || !std::isfinite(a) || !std::isfinite(b)) {
                return ZV_OBJ_NULL;  // the run-time rules for these are the float type's
            }
            // fmod gives the sign of a, while Python wants the sign of b. For -7.0 and 3.0, mod is
            // -1 and div is -2; the signs differ, so the correction below makes them 2 and -3.
            zv_float_t mod = std::fmod(a, b);
            zv_float_t div = (a - mod) / b;
            if (mod != 0 && ((b < 0) != (mod < 0))) {
                mod += b;
                div -= 1;
            }
            if (op == ZV_BINARY_OP_MODULO) {
                // A zero remainder takes the sign of the divisor: 6.0 % -3.0 is -0.0.
                return zv_obj_new_float(mod == 0 ? std::copysign(zv_float_t(0), b) : mod);
            }
            zv_float_t floordiv = std::floor(div);
            // div should be whole already, but rounding can leave it just under the right value.
            // Should it come out as 2.9999, floor gives 2 and the gap of more than a half brings
            // it back to 3.
            if (div - floordiv > zv_float_t(0.5)) {
                floordiv += 1;
            }
            return zv_obj_new_float(div == 0 ? std::copysign(zv_float_t(0), a / b) : floordiv);
        }
        case ZV_BINARY_OP_POWER:
            if (a == 0 && b < 0) {
                return ZV_OBJ_NULL;  // ZeroDivisionError at run time
            }
            if (a < 0 && b != std::floor(b)) {
                return ZV_OBJ_NULL;  // a complex result is never folded
            }
            return zv_obj_new_float(std::pow(a, b));
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t fold_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    long long a, b;
    // The integer path needs both operands within 64 bits. Otherwise at least one must be a float
    // and the other is converted. The || may stop before b is read, so the branch reads each
    // operand again. An int beyond 64 bits fails there too and gives null, even next to a float.
    if (!obj_to_ll(lhs, &a) || !obj_to_ll(rhs, &b)) {
        zv_float_t fa, fb;
        if (zv_obj_is_float(lhs)) {
            fa = zv_obj_float_get(lhs);
        } else if (obj_to_ll(lhs, &a)) {
            fa = zv_float_t(a);
        } else {
            return ZV_OBJ_NULL;
        }
        if (zv_obj_is_float(rhs)) {
            fb = zv_obj_float_get(rhs);
        } else if (obj_to_ll(rhs, &b)) {
            fb = zv_float_t(b);
        } else {
            return ZV_OBJ_NULL;
        }
        return fold_float(op, fa, fb);
    }
    long long r;
    switch (op) {
        case ZV_BINARY_OP_OR: return new_int_ll(a | b);
        case ZV_BINARY_OP_XOR: return new_int_ll(a ^ b);
        case ZV_BINARY_OP_AND: return new_int_ll(a & b);
        case ZV_BINARY_OP_LSHIFT:
            if (b < 0) {
                return ZV_OBJ_NULL;
            }
            // Tested before the size of the shift, so 0 << 100 folds to 0, whereas 1 << 100 is
            // left for run time.
            if (a == 0) {
                return new_int_ll(0);
            }
            if (b >= 63) {
                return ZV_OBJ_NULL;
            }
            // The shift is done unsigned because signed overflow has no defined result before
            // C++20, and shifting back shows whether bits were lost. 3 << 62 comes out as a
            // negative number, and shifting that right by 62 gives -1 instead of 3, so it is not
            // folded.
            r = static_cast<long long>(static_cast<unsigned long long>(a) << b);
            return (r >> b) == a ? new_int_ll(r) : ZV_OBJ_NULL;
        case ZV_BINARY_OP_RSHIFT:
            if (b < 0) {
                return ZV_OBJ_NULL;
            }
            // A C++ shift by 64 or more is undefined, so the result of shifting out all the bits
            // is given directly: -5 >> 100 is -1 and 5 >> 100 is 0.
            return new_int_ll(b >= 64 ? (a < 0 ? -1 : 0) : (a >> b));
        case ZV_BINARY_OP_ADD:
            return __builtin_add_overflow(a, b, &r) ? ZV_OBJ_NULL : new_int_ll(r);
        case ZV_BINARY_OP_SUBTRACT:
            return __builtin_sub_overflow(a, b, &r) ? ZV_OBJ_NULL : new_int_ll(r);
        case ZV_BINARY_OP_MULTIPLY:
            return __builtin_mul_overflow(a, b, &r) ? ZV_OBJ_NULL : new_int_ll(r);
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_MODULO: {
            // LLONG_MIN / -1 does not fit in long long and would be undefined here, for the
            // remainder as well.
            if (b == 0 || (a == LLONG_MIN && b == -1)) {
                return ZV_OBJ_NULL;
            }
            long long q = a / b;
            long long m = a % b;
            // C++ rounds the quotient towards zero and Python rounds it down. -7 and 2 give q = -3
            // and m = -1, which become -4 and 1; -4 * 2 + 1 is -7 again.
            if (m != 0 && ((m < 0) != (b < 0))) {
                q -= 1;
                m += b;
            }
            return new_int_ll(op == ZV_BINARY_OP_FLOOR_DIVIDE ? q : m);
        }
        case ZV_BINARY_OP_TRUE_DIVIDE:
            // The result is a float even when the division is exact: 6 / 3 folds to 2.0.
            return b == 0 ? ZV_OBJ_NULL : zv_obj_new_float(zv_float_t(a) / zv_float_t(b));
        case ZV_BINARY_OP_POWER: {
            // A negative exponent gives a float: 2 ** -1 is 0.5. Zero to a negative power comes
            // back null from fold_float.
            if (b < 0) {
                return fold_float(op, zv_float_t(a), zv_float_t(b));
            }
            long long result = 1;
            long long base = a;
            // Repeated squaring, one bit of b at a time. For 3 ** 5, result becomes 3, base goes
            // to 9 and then 81, and result ends as 243. The loop leaves before squaring once more,
            // because an overflow in a square nobody needs would reject a result that fits.
            for (;;) {
                if (b & 1) {
                    if (__builtin_mul_overflow(result, base, &result)) {
                        return ZV_OBJ_NULL;
                    }
                }
                b >>= 1;
                if (b == 0) {
                    break;
                }
                if (__builtin_mul_overflow(base, base, &base)) {
                    return ZV_OBJ_NULL;
                }
            }
            return new_int_ll(result);
        }
        default:
            return ZV_OBJ_NULL;
    }
}

// arg must be an int or a float, as zv_parse_node_get_number_maybe guarantees: what is not an int
// is read as a float without another test.
static zv_obj_t fold_unary_op(zv_token_kind_t tok, zv_obj_t arg) {
    long long a;
    bool is_int = obj_to_ll(arg, &a);
    if (!is_int && zv_obj_is_int(arg)) {
        // beyond 64 bits: exact through the int type
        if (tok == ZV_TOKEN_OP_MINUS) {
            return zv_obj_int_unary_op(ZV_UNARY_OP_NEGATIVE, arg);
        }
        return tok == ZV_TOKEN_OP_TILDE ? zv_obj_int_unary_op(ZV_UNARY_OP_INVERT, arg) : arg;
    }
    switch (tok) {
        case ZV_TOKEN_OP_PLUS:
            return arg;
        case ZV_TOKEN_OP_MINUS:
            if (is_int) {
                // The negated minimum does not fit in long long. The literal -9223372036854775808
                // does not come this way: its operand is already beyond long long and is negated
                // by the int type above.
                return a == LLONG_MIN ? ZV_OBJ_NULL : new_int_ll(-a);
            }
            return zv_obj_new_float(-zv_obj_float_get(arg));
        case ZV_TOKEN_OP_TILDE:
            return is_int ? new_int_ll(~a) : ZV_OBJ_NULL;
        default:
            return ZV_OBJ_NULL;
    }
}

// Runs one folding step under a handler: null when it failed in any way.
template <typename F>
static zv_obj_t fold_guarded(F fn) {
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        // A raise inside fn lands back at nlr_push with a nonzero result. The exception is
        // dropped, and the expression stays in the tree to be evaluated when the program runs. On
        // the normal path nlr_pop must come before the return, or a later raise would jump into a
        // frame that is gone.
        zv_obj_t r = fn();
        nlr_pop();
        return r;
    }
    return ZV_OBJ_NULL;
}

// True means the rule's single result is already on the result stack and nothing is left to build.
// False means a node is still needed, from *num_args operands, which may be fewer than before.
static bool fold_logical_constants(parser_t *parser, unsigned rule_id, size_t *num_args) {
    if (rule_id == RULE_or_test || rule_id == RULE_and_test) {
        // or: a true operand ends the chain, false ones vanish; and: the other way round
        size_t n = *num_args;
        zv_parse_node_t *base = &parser->result_stack[parser->result_stack_top - n];
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            zv_parse_node_t pn = base[i];
            bool last = i + 1 == n;
            bool ends = rule_id == RULE_or_test ? zv_parse_node_is_const_true(pn) : zv_parse_node_is_const_false(pn);
            bool drops = rule_id == RULE_or_test ? zv_parse_node_is_const_false(pn) : zv_parse_node_is_const_true(pn);
            // In 0 or x or 5 or y, the 0 is dropped, x is kept, and 5 is kept and ends the chain,
            // so x or 5 remains. The last operand is kept even if it would otherwise vanish,
            // because the chain can evaluate to it: x or 0 gives 0 when x is false. Survivors are
            // moved down in place, which works because kept does not run ahead of i.
            if (last || ends) {
                base[kept++] = pn;
                break;
            }
            if (!drops) {
                base[kept++] = pn;
            }
        }
        parser->result_stack_top -= n - kept;
        if (kept == 1) {
            return true;
        }
        *num_args = kept;
        return false;
    }
    if (rule_id == RULE_not_test_2) {
        // not gives a bool whatever its operand is, so a constant operand turns into one of the
        // two keyword tokens. Other operands leave the stack as it was.
        zv_parse_node_t pn = peek_result(parser, 0);
        if (zv_parse_node_is_const_false(pn)) {
            pop_result(parser);
            push_result_node(parser, token_leaf(ZV_TOKEN_KW_TRUE));
            return true;
        }
        if (zv_parse_node_is_const_true(pn)) {
            pop_result(parser);
            push_result_node(parser, token_leaf(ZV_TOKEN_KW_FALSE));
            return true;
        }
    }
    return false;
}

// Tries to replace the top num_args results by one number. Results are popped only after the whole
// calculation has succeeded, so on false the stack is untouched and an ordinary node can be built
// from it.
static bool fold_constants(parser_t *parser, unsigned rule_id, size_t num_args) {
    zv_obj_t result = ZV_OBJ_NULL;
    zv_parse_node_t *args = &parser->result_stack[parser->result_stack_top - num_args];
    if (rule_id == RULE_expr || rule_id == RULE_xor_expr || rule_id == RULE_and_expr || rule_id == RULE_power) {
        zv_binary_op_t op = rule_id == RULE_expr ? ZV_BINARY_OP_OR
                            : rule_id == RULE_xor_expr ? ZV_BINARY_OP_XOR
                            : rule_id == RULE_and_expr ? ZV_BINARY_OP_AND
                                                       : ZV_BINARY_OP_POWER;
        zv_obj_t acc;
        // Operands are folded from left to right, all or nothing. 1 | 2 | x meets the x after
        // working out 3, throws that away and keeps the expression as written.
        if (!zv_parse_node_get_number_maybe(args[0], &acc)) {
            return false;
        }
        for (size_t i = 1; i < num_args; ++i) {
            zv_obj_t rhs;
            if (!zv_parse_node_get_number_maybe(args[i], &rhs)) {
                return false;
            }
            acc = fold_guarded([&] { return fold_binary_op(op, acc, rhs); });
            if (acc == ZV_OBJ_NULL) {
                return false;
            }
        }
        result = acc;
    } else if (rule_id == RULE_shift_expr || rule_id == RULE_arith_expr || rule_id == RULE_term) {
        zv_obj_t acc;
        if (!zv_parse_node_get_number_maybe(args[0], &acc)) {
            return false;
        }
        // Operands and operator tokens alternate here, so a complete chain has an odd count: 1 + 2
        // - 3 is five results, with numbers at the even positions.
        if ((num_args & 1) == 0) {
            return false;
        }
        for (size_t i = 1; i + 1 < num_args; i += 2) {
            zv_obj_t rhs;
            if (!zv_parse_node_get_number_maybe(args[i + 1], &rhs)) {
                return false;
            }
            zv_token_kind_t tok = zv_token_kind_t(ZV_PARSE_NODE_LEAF_ARG(args[i]));
            if (!ZV_PARSE_NODE_IS_TOKEN(args[i]) || tok < ZV_TOKEN_OP_DBL_LESS || tok > ZV_TOKEN_OP_PERCENT) {
                return false;
            }
            // The test above limits tok to the tokens from OP_DBL_LESS to OP_PERCENT. Subtracting
            // 36 gives the matching binary operator, so the token and operator enums must list
            // this range in the same order and keep this distance.
            auto op = zv_binary_op_t(tok - 36);
            acc = fold_guarded([&] { return fold_binary_op(op, acc, rhs); });
            if (acc == ZV_OBJ_NULL) {
                return false;
            }
        }
        result = acc;
    } else if (rule_id == RULE_factor_2) {
        zv_obj_t arg;
        if (num_args != 2 || !zv_parse_node_get_number_maybe(args[1], &arg) || !ZV_PARSE_NODE_IS_TOKEN(args[0])) {
            return false;
        }
        auto tok = zv_token_kind_t(ZV_PARSE_NODE_LEAF_ARG(args[0]));
        result = fold_guarded([&] { return fold_unary_op(tok, arg); });
        if (result == ZV_OBJ_NULL) {
            return false;
        }
    } else if (rule_id == RULE_atom_expr_normal) {
        // Takes one plain name followed by a single .attr, such as errno.EIO, and asks
        // zv_parse_module_constant for it. A value that is not an int is not folded.
        if (num_args != 2 || !ZV_PARSE_NODE_IS_ID(args[0]) || !ZV_PARSE_NODE_IS_STRUCT_KIND(args[1], RULE_trailer_period)) {
            return false;
        }
        zv_parse_node_struct_t *trailer = ZV_PARSE_NODE_STRUCT(args[1]);
        zv_obj_t value;
        if (!zv_parse_module_constant(ZV_PARSE_NODE_LEAF_ARG(args[0]), ZV_PARSE_NODE_LEAF_ARG(trailer->nodes[0]),
                                      &value) ||
            !zv_obj_is_int(value)) {
            return false;
        }
        result = value;
    } else {
        return false;
    }

    if (zv_obj_is_exact_type(result, &zv_type_int) || zv_obj_is_small_int(result) || zv_obj_is_float(result)) {
        for (size_t i = 0; i < num_args; ++i) {
            pop_result(parser);
        }
        push_result_node(parser, make_node_obj(parser, 0, result));
        return true;
    }
    return false;  // complex or anything else stays as written
}

// Recognises NAME = const(value) and records the value for push_result_token. True means the
// statement is finished. False leaves two results on the stack in either case, so the caller can
// go on to build the assignment with the same num_args.
static bool fold_const_declaration(parser_t *parser, unsigned rule_id, size_t num_args) {
    if (rule_id != RULE_expr_stmt || num_args != 2) {
        return false;
    }
    zv_parse_node_t target = peek_result(parser, 1);
    zv_parse_node_t value = peek_result(parser, 0);
    if (!ZV_PARSE_NODE_IS_ID(target) || !ZV_PARSE_NODE_IS_STRUCT_KIND(value, RULE_atom_expr_normal)) {
        return false;
    }
    zv_parse_node_struct_t *call = ZV_PARSE_NODE_STRUCT(value);
    if (ZV_PARSE_NODE_STRUCT_NUM_NODES(call) != 2 || !ZV_PARSE_NODE_IS_ID(call->nodes[0]) ||
        ZV_PARSE_NODE_LEAF_ARG(call->nodes[0]) != ZV_QSTR_const ||
        !ZV_PARSE_NODE_IS_STRUCT_KIND(call->nodes[1], RULE_trailer_paren)) {
        return false;
    }
    zv_parse_node_t arg = ZV_PARSE_NODE_STRUCT(call->nodes[1])->nodes[0];
    // The argument was folded before it got here, so const(4 * 2) arrives as 8 and passes. So does
    // const(A + 1) if A was declared earlier with a number. Something known only at run time is a
    // SyntaxError on the line of the call.
    if (!zv_parse_node_is_const(arg)) {
        zv_obj_t exc = zv_obj_new_exception_msg(&zv_type_SyntaxError, ZV_ERROR_TEXT("constant must be a constant value"));
        zv_obj_exception_add_traceback(exc, parser->lexer->source_name, call->source_line, ZV_QSTR_NULL);
        zv_raise_o(exc);
    }
    qstr id = ZV_PARSE_NODE_LEAF_ARG(target);
    zv_map_lookup(&parser->consts, zv_obj_new_qstr(id), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value =
        zv_parse_node_convert_to_obj(arg);
    pop_result(parser);
    pop_result(parser);
    size_t len;
    const char *name = reinterpret_cast<const char *>(qstr_data(id, &len));
    if (len > 0 && name[0] == '_') {
        // A private constant has no run-time variable.
        auto *pns = static_cast<zv_parse_node_struct_t *>(parser_alloc(parser, sizeof(zv_parse_node_struct_t)));
        pns->source_line = call->source_line;
        pns->kind_num_nodes = RULE_pass_stmt;
        push_result_node(parser, reinterpret_cast<zv_parse_node_t>(pns));
        return true;
    }
    push_result_node(parser, target);
    push_result_node(parser, arg);
    return false;  // the assignment remains, with the value in place of the call
}

static bool build_tuple_from_stack(parser_t *parser, size_t src_line, size_t num_args) {
    // Looks at the whole list before changing anything, because a single operand that is not
    // constant means the caller needs the stack as it is.
    for (size_t i = 0; i < num_args; ++i) {
        if (!zv_parse_node_is_const(peek_result(parser, i))) {
            return false;
        }
    }
    zv_obj_t tuple = zv_obj_new_tuple(num_args, nullptr);
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(tuple);
    // Results come off the stack last item first, so the tuple is filled from its end. The value
    // is read before the node's memory is given back, since the tuple node made below may reuse
    // it.
    for (size_t i = num_args; i > 0; --i) {
        zv_parse_node_t pn = pop_result(parser);
        t->items[i - 1] = zv_parse_node_convert_to_obj(pn);
        parser_free_last(parser, pn);
    }
    push_result_node(parser, make_node_const_object(parser, src_line, tuple));
    return true;
}

// Finishes a rule by replacing its num_args results with one. The order matters: comma forms are
// straightened first, then logic and arithmetic are folded, then const() is recorded, and what is
// left becomes a tuple object or a node. Each step returns early if it has put the final result on
// the stack.
static void push_result_rule(parser_t *parser, size_t src_line, unsigned rule_id, size_t num_args) {
    if (rule_id == RULE_atom_paren) {
        zv_parse_node_t pn = peek_result(parser, 0);
        // Empty parentheses and a testlist_comp still need the atom_paren node. A constant tuple
        // such as (1, 2) has become a const_object by now and passes through like another
        // bracketed value.
        if (!ZV_PARSE_NODE_IS_NULL(pn) && !ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_testlist_comp)) {
            return;  // (x) is x
        }
    } else if (rule_id == RULE_testlist_comp) {
        zv_parse_node_t pn = peek_result(parser, 0);
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_testlist_comp_3b)) {
            pop_result(parser);  // (x,): the trailing comma leaves one item
            num_args -= 1;
        } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_testlist_comp_3c)) {
            // The testlist_comp_3c node lies on the stack twice and already holds the first item.
            // Both entries go and one comes back, renamed to testlist_comp; the rename changes the
            // kind byte and leaves the child count above it alone.
            pop_result(parser);
            pop_result(parser);
            zv_parse_node_struct_t *pns = ZV_PARSE_NODE_STRUCT(pn);
            pns->kind_num_nodes = (pns->kind_num_nodes & ~uint32_t(0xff)) | RULE_testlist_comp;
            push_result_node(parser, pn);
            return;
        }
    } else if (rule_id == RULE_testlist_comp_3c) {
        // For (a, b, c), this rule has matched b and c, and a lies just below them on the stack.
        // Counting three gives one node or tuple with the full list.
        num_args += 1;  // the first item belongs to the enclosing testlist_comp
    }

    if (fold_logical_constants(parser, rule_id, &num_args)) {
        return;
    }
    if (fold_constants(parser, rule_id, num_args)) {
        return;
    }
    if (fold_const_declaration(parser, rule_id, num_args)) {
        return;
    }

    // Tuples of constants become tuple objects.
    size_t top = parser->rule_stack_top;
    // A testlist_comp is a tuple only directly inside parentheses. Under another rule its items
    // have to stay separate nodes.
    bool in_paren = top >= 1 && peek_rule(parser, 0) == RULE_atom_paren;
    if ((rule_id == RULE_testlist_comp && in_paren) || rule_id == RULE_testlist_star_expr ||
        rule_id == RULE_testlist || rule_id == RULE_subscriptlist) {
        if (build_tuple_from_stack(parser, src_line, num_args)) {
            return;
        }
    } else if (rule_id == RULE_testlist_comp_3c && top >= 3 && peek_rule(parser, 0) == RULE_testlist_comp_3b &&
               peek_rule(parser, 1) == RULE_testlist_comp && peek_rule(parser, 2) == RULE_atom_paren) {
        if (build_tuple_from_stack(parser, src_line, num_args)) {
            // The tuple has taken the items these two waiting rules were to collect, so they must
            // not run again. Next to be popped is atom_paren, which finds one constant and leaves
            // it as it is.
            parser->rule_stack_top -= 2;  // testlist_comp_3b and testlist_comp are done
            return;
        }
    }

    if (num_args > kMaxChildren) {
        zv_lexer_raise_syntax_error(parser->lexer, &zv_type_SyntaxError, ZV_ERROR_TEXT("too many items"));
    }
    auto *pns = static_cast<zv_parse_node_struct_t *>(
        parser_alloc(parser, sizeof(zv_parse_node_struct_t) + sizeof(zv_parse_node_t) * num_args));
    pns->source_line = uint32_t(src_line);
    pns->kind_num_nodes = uint32_t(rule_id) | uint32_t(num_args << 8);
    // The last child is on top, so the slots are filled from the end and keep source order.
    for (size_t i = num_args; i > 0; --i) {
        pns->nodes[i - 1] = pop_result(parser);
    }
    zv_parse_node_t pn = reinterpret_cast<zv_parse_node_t>(pns);
    push_result_node(parser, pn);
    // This node swallowed the first item, which the enclosing testlist_comp still counts as its
    // own result. The second copy fills that place until testlist_comp removes it.
    if (rule_id == RULE_testlist_comp_3c) {
        push_result_node(parser, pn);  // keeps the count of the enclosing rules right
    }
}

// --- the main loop ----------------------------------------------------------------------------
static void *alloc_stack_halving(size_t *alloc, size_t elem_size) {
    // For 64 entries it tries 64, 32, 16 and so on down to 2, and stores the size it got in *alloc
    // so that later growth starts from the right number. If even the last attempt fails,
    // MemoryError is raised.
    for (size_t n = *alloc; n >= 2; n /= 2) {
        void *p = m_malloc_maybe(n * elem_size);
        if (p != nullptr) {
            *alloc = n;
            return p;
        }
    }
    zv_raise_msg(&zv_type_MemoryError, ZV_ERROR_TEXT("memory allocation failed, heap is locked or full"));
}

// Parses the whole input and takes over the lexer. Each turn of the loop pops one rule and carries
// on from its arg_i, and a child reports back through the result stack and backtrack. Errors are
// raised. On success the caller owns the tree and frees it with zv_parse_tree_clear.
zv_parse_tree_t zv_parse(zv_lexer_t *lex, zv_parse_input_kind_t input_kind) {
    lexer_release_t release;
    release.lexer = lex;
    // Registered before the first allocation, because from here on a raise must still free the
    // lexer.
    nlr_push_jump_callback(&release.node, release_lexer);

    parser_t parser;
    std::memset(&parser, 0, sizeof(parser));
    parser.lexer = lex;
    parser.input_kind = input_kind;
    parser.rule_stack_alloc = 64;
    parser.rule_stack = static_cast<rule_stack_t *>(alloc_stack_halving(&parser.rule_stack_alloc, sizeof(rule_stack_t)));
    parser.result_stack_alloc = 32;
    parser.result_stack =
        static_cast<zv_parse_node_t *>(alloc_stack_halving(&parser.result_stack_alloc, sizeof(zv_parse_node_t)));
    zv_map_init(&parser.consts, 0);

    unsigned top_rule = input_kind == ZV_PARSE_SINGLE_INPUT ? RULE_single_input
                        : input_kind == ZV_PARSE_FILE_INPUT ? RULE_file_input
                                                            : RULE_eval_input;
    push_rule(&parser, lex->tok_line, top_rule, 0);

    // True when the rule just finished failed without taking a token. The rule popped next has to
    // react to it: try another alternative, fill in a null, end a list, pass the failure on or
    // raise.
    bool backtrack = false;
    while (parser.rule_stack_top > 0) {
        unsigned rule_id;
        size_t arg_i;
        size_t rule_src_line;
        pop_rule(&parser, &rule_id, &arg_i, &rule_src_line);
        uint8_t act = rule_act_table[rule_id];
        const uint16_t *arg = rule_args(rule_id);
        size_t n = act & RULE_ACT_ARG_MASK;

        switch (act & RULE_ACT_KIND_MASK) {
            case RULE_ACT_OR: {
                if (arg_i > 0 && !backtrack) {
                    break;  // an alternative matched
                }
                backtrack = false;
                size_t i = arg_i;
                for (; i < n; ++i) {
                    uint16_t a = arg[i];
                    if ((a & RULE_ARG_KIND_MASK) == RULE_ARG_TOK) {
                        if (lex->tok_kind == (a & RULE_ARG_ARG_MASK)) {
                            push_result_token(&parser, rule_id);
                            zv_lexer_to_next(lex);
                            break;
                        }
                    } else {
                        // For the last alternative the or-rule does not push itself back. Whether
                        // that child matches or fails, the answer is also the answer of this rule
                        // and goes straight to its parent.
                        if (i + 1 < n) {
                            push_rule(&parser, rule_src_line, rule_id, i + 1);
                        }
                        push_rule_from_arg(&parser, a);
                        break;
                    }
                }
                if (i == n) {
                    backtrack = true;
                }
                break;
            }

            case RULE_ACT_AND: {
                if (backtrack) {
                    // arg_i was stored as one past the child, so arg_i - 1 is the argument that
                    // failed. An absent optional part leaves a null result, which keeps the
                    // children at fixed positions. Beyond the first argument a required part must
                    // match, because tokens cannot be handed back to the lexer.
                    if ((arg[arg_i - 1] & RULE_ARG_KIND_MASK) == RULE_ARG_OPT_RULE) {
                        push_result_node(&parser, ZV_PARSE_NODE_NULL);
                        backtrack = false;
                    } else if (arg_i == 1) {
                        break;  // nothing consumed: this rule fails too
                    } else {
                        raise_syntax_error(&parser);
                    }
                }
                bool descended = false;
                for (size_t i = arg_i; i < n; ++i) {
                    uint16_t a = arg[i];
                    if ((a & RULE_ARG_KIND_MASK) == RULE_ARG_TOK) {
                        if (lex->tok_kind == (a & RULE_ARG_ARG_MASK)) {
                            // Among the tokens of an and-rule, only names leave a result; others
                            // are implied by the rule itself. The count of children further down
                            // skips the same tokens, and the two must agree.
                            if (lex->tok_kind == ZV_TOKEN_NAME) {
                                push_result_token(&parser, rule_id);
                            }
                            zv_lexer_to_next(lex);
                        } else if (i == 0) {
                            backtrack = true;
                            descended = true;  // i.e. done with this rule
                            break;
                        } else {
                            raise_syntax_error(&parser);
                        }
                    } else {
                        // Waits at the argument after this one. When the child has finished, this
                        // rule is popped again and goes on from there.
                        push_rule(&parser, rule_src_line, rule_id, i + 1);
                        push_rule_from_arg(&parser, a);
                        descended = true;
                        break;
                    }
                }
                if (descended) {
                    break;
                }

                // Every argument matched: build the node.
                if (input_kind != ZV_PARSE_SINGLE_INPUT && rule_id == RULE_expr_stmt &&
                    ZV_PARSE_NODE_IS_NULL(peek_result(&parser, 0))) {
                    // The expression lies under the null of the missing assignment part. A plain
                    // name is left alone, since reading it can fail at run time. Otherwise a pass
                    // statement takes the place of the constant, so the enclosing block still gets
                    // its one result. Single input keeps the constant.
                    zv_parse_node_t p = peek_result(&parser, 1);
                    if ((ZV_PARSE_NODE_IS_LEAF(p) && !ZV_PARSE_NODE_IS_ID(p)) ||
                        ZV_PARSE_NODE_IS_STRUCT_KIND(p, RULE_const_object)) {
                        // A lonely constant (a docstring, say) does nothing.
                        pop_result(&parser);
                        pop_result(&parser);
                        push_result_rule(&parser, rule_src_line, RULE_pass_stmt, 0);
                        break;
                    }
                }
                size_t num_children = 0;
                size_t num_not_null = 0;
                zv_parse_node_t the_one = ZV_PARSE_NODE_NULL;
                // Walks the arguments backwards in step with the results from the top of the
                // stack. Absent optional parts count as children too, since they left a null.
                for (size_t i = n; i > 0; --i) {
                    uint16_t a = arg[i - 1];
                    if ((a & RULE_ARG_KIND_MASK) == RULE_ARG_TOK && (a & RULE_ARG_ARG_MASK) != ZV_TOKEN_NAME) {
                        continue;
                    }
                    zv_parse_node_t pn = peek_result(&parser, num_children);
                    if (!ZV_PARSE_NODE_IS_NULL(pn)) {
                        num_not_null += 1;
                        the_one = pn;
                    }
                    num_children += 1;
                }
                // A rule that allows it vanishes when just one child has content: with three
                // results of which two are null, all three are removed and the one goes back.
                if (num_not_null == 1 && (act & RULE_ACT_ALLOW_IDENT)) {
                    parser.result_stack_top -= num_children;
                    push_result_node(&parser, the_one);
                } else {
                    // Such a node ends in an extra null child that the grammar does not list, so
                    // its child count is one higher than the arguments suggest.
                    if (act & RULE_ACT_ADD_BLANK) {
                        push_result_node(&parser, ZV_PARSE_NODE_NULL);
                        num_children += 1;
                    }
                    push_result_rule(&parser, rule_src_line, rule_id, num_children);
                }
                break;
            }

            default: {  // list
                // arg_i counts attempts from 0. With a separator, even attempts are items and odd
                // ones separators; in form 2 each attempt is an item.
                size_t list_kind = n & 3;  // 1: separated; 2: item item*; 3: separated, may end in a separator
                bool has_sep = list_kind != 2;
                bool sep_is_token = has_sep && (arg[1] & RULE_ARG_KIND_MASK) == RULE_ARG_TOK;
                bool had_trailing_sep = false;
                size_t failed_at = 0;  // 1-based attempt that failed, 0 while going on
                if (backtrack) {
                    backtrack = false;
                    // The list was pushed back with the attempt number plus one, so arg_i is
                    // already the 1-based number that failed_at uses.
                    failed_at = arg_i;
                } else {
                    for (;;) {
                        // Forms 1 and 3 have their low bit set, so the index switches between 0,
                        // the item, and 1, the separator. In form 2 that bit is clear and the
                        // index stays 0.
                        uint16_t a = arg[arg_i & 1 & list_kind];
                        if ((a & RULE_ARG_KIND_MASK) == RULE_ARG_TOK) {
                            if (lex->tok_kind == (a & RULE_ARG_ARG_MASK)) {
                                // A separator token leaves no result, which is why the count below
                                // has to be halved.
                                if ((arg_i & 1 & list_kind) == 0) {
                                    push_result_token(&parser, rule_id);
                                }
                                zv_lexer_to_next(lex);
                                arg_i += 1;
                                continue;
                            }
                            failed_at = arg_i + 1;
                        } else {
                            push_rule(&parser, rule_src_line, rule_id, arg_i + 1);
                            push_rule_from_arg(&parser, a);
                        }
                        break;
                    }
                }
                if (failed_at == 0) {
                    break;  // descended into an item or separator rule
                }
                if (failed_at == 1) {
                    backtrack = true;  // not even one item
                    break;
                }
                // An odd attempt is an item. In a, b, followed by nothing more, attempts 1 to 4
                // succeed and attempt 5 fails, so the list ended in a separator. That is allowed
                // in form 3 and a syntax error in form 1.
                if (has_sep && (failed_at & 1) == 1) {
                    // an item after a separator is missing
                    if (list_kind == 3) {
                        had_trailing_sep = true;
                    } else {
                        raise_syntax_error(&parser);
                    }
                }
                // The attempts that succeeded. With token separators, a, b has 3 and a, b, has 4,
                // and both come to 2 items. Where the separator is a rule it left a result of its
                // own, so 1 + 2 keeps its count of 3.
                size_t count = failed_at - 1;
                if (sep_is_token) {
                    count = (count + 1) / 2;
                }
                // With a trailing separator even a single item gets a node, which is how x, stays
                // different from x.
                if (count == 1 && !had_trailing_sep) {
                    break;  // a single element stands for itself
                }
                push_result_rule(&parser, rule_src_line, rule_id, count);
                break;
            }
        }
    }

    zv_map_deinit(&parser.consts);

    // Besides a failed top rule, this catches input left over after a complete parse. It has to
    // come before the lexer is released, because the error is reported from the lexer's position.
    if (lex->tok_kind != ZV_TOKEN_END || parser.result_stack_top == 0 || backtrack) {
        raise_syntax_error(&parser);
    }

    // Read the root before the result stack is freed below.
    parser.tree.root = parser.result_stack[0];
    if (parser.cur_chunk != nullptr) {
        zv_parse_chunk_t *chunk = parser.cur_chunk;
        // The chunk still in use gets the treatment of a retired one: its unused end is given back
        // and it joins the list. Again the used size must be read before next overwrites it.
        size_t used = chunk->union_.used;
        (void)m_realloc_maybe(chunk, sizeof(zv_parse_chunk_t) + used, false);
        chunk->alloc = used;
        chunk->union_.next = parser.tree.chunk;
        parser.tree.chunk = chunk;
    }
    m_free(parser.rule_stack);
    m_free(parser.result_stack);
    // The callback record lives in this function's frame, so it has to be unregistered before
    // returning or a later raise would use dead stack memory.
    nlr_pop_jump_callback(true);  // frees the lexer
    return parser.tree;
}

// Frees the chunks, and with them all the nodes. next is read before its chunk is freed. A second
// call finds an empty list and does nothing, but root is not reset and must not be followed
// afterwards.
void zv_parse_tree_clear(zv_parse_tree_t *tree) {
    zv_parse_chunk_t *chunk = tree->chunk;
    while (chunk != nullptr) {
        zv_parse_chunk_t *next = chunk->union_.next;
        m_free(chunk);
        chunk = next;
    }
    tree->chunk = nullptr;
}

// Tests whether a buffer parses and throws the tree away. Creating the lexer is inside the handler
// too, so its errors are also reported through the result. exc may be null; otherwise it receives
// the exception, or null on success.
bool zv_parse_buffer_checked(const char *buf, size_t len, zv_parse_input_kind_t kind, zv_obj_t *exc) {
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, buf, len, 0);
        zv_parse_tree_t tree = zv_parse(lex, kind);
        zv_parse_tree_clear(&tree);
        nlr_pop();
        if (exc != nullptr) {
            *exc = ZV_OBJ_NULL;
        }
        return true;
    }
    if (exc != nullptr) {
        *exc = static_cast<zv_obj_t>(nlr.ret_val);
    }
    return false;
}

// --- printing -----------------------------------------------------------------------------------
void zv_parse_node_print(const zv_print_t *print, zv_parse_node_t pn, size_t indent) {
    for (size_t i = 0; i < indent; ++i) {
        zv_print_str(print, " ");
    }
    if (ZV_PARSE_NODE_IS_NULL(pn)) {
        zv_print_str(print, "NULL\n");
    } else if (ZV_PARSE_NODE_IS_SMALL_INT(pn)) {
        zv_printf(print, "int(%d)\n", int(ZV_PARSE_NODE_LEAF_SMALL_INT(pn)));
    } else if (ZV_PARSE_NODE_IS_LEAF(pn)) {
        uintptr_t arg = ZV_PARSE_NODE_LEAF_ARG(pn);
        switch (ZV_PARSE_NODE_LEAF_KIND(pn)) {
            case ZV_PARSE_NODE_ID: zv_printf(print, "id(%s)\n", qstr_str(arg)); break;
            case ZV_PARSE_NODE_STRING: zv_printf(print, "str(%s)\n", qstr_str(arg)); break;
            default: zv_printf(print, "tok(%u)\n", unsigned(arg)); break;
        }
    } else {
        zv_parse_node_struct_t *pns = ZV_PARSE_NODE_STRUCT(pn);
        unsigned kind = ZV_PARSE_NODE_STRUCT_KIND(pns);
        // Has to be handled before the loop over children, since the slot of this node holds an
        // object and not a node.
        if (kind == RULE_const_object) {
            zv_printf(print, "literal const(");
            zv_obj_print_helper(print, zv_parse_node_const_object(pns), PRINT_REPR);
            zv_print_str(print, ")\n");
            return;
        }
        size_t n = ZV_PARSE_NODE_STRUCT_NUM_NODES(pns);
        zv_printf(print, "%s(%u) (n=%u)\n", zv_parse_rule_name(kind), unsigned(pns->source_line), unsigned(n));
        for (size_t i = 0; i < n; ++i) {
            // Unlike the parser, this recurses: the machine stack grows with the depth of the
            // tree, and each level is indented by two more spaces.
            zv_parse_node_print(print, pns->nodes[i], indent + 2);
        }
    }
}
