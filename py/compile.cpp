// The compiler: scope analysis and code generation over the parse tree.
//
// The same tree walk runs in four passes per scope; the emitter decides what each
// pass does with the calls, so every function here must make the same calls (and
// allocate the same labels) in every pass.
#include "py/compile.h"

#include <cstring>

#include "py/bc.h"
#include "py/emit.h"
#include "py/emitglue.h"
#include "py/malloc.h"
#include "py/messages.h"
#include "py/nlr.h"
#include "py/pystack.h"
#include "py/runtime_raise.h"
#include "py/scope.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace {

// Turns a parse tree into bytecode. zv_compile_to_raw_code links a scope for the module and
// compile_all_passes then walks the scopes: the first pass records names and discovers nested
// scopes, scope_compute_slots numbers the variables, and the later passes measure and emit.
// compile_node dispatches on the rule through a table; expression functions leave one value on the
// run-time stack and statements leave it balanced. The functions share one compiler_t, which holds
// the current scope, labels, loop targets and the first error. That error is raised at the very
// end, after the working memory is released.
typedef zv_parse_node_t pn_t;
typedef zv_parse_node_struct_t pns_t;

// Stands for "not inside a loop". comp_next_label hands out at most MAX_LABELS - 2, so a real
// label cannot equal it, even with the for-loop flag set.
constexpr uint16_t NO_LABEL = 0xffff;
// Labels stay below the for-loop flag, so a flagged break label is never ambiguous.
constexpr size_t MAX_LABELS = ZV_BC_LABEL_FOR_LOOP_FLAG;
// Exception blocks an unwind jump can leave: the count byte keeps bit 7 for the flag.
constexpr size_t MAX_UNWIND_DEPTH = 127;
// Cell slots and closed-over counts are single bytes in the bytecode.
constexpr size_t MAX_CELL_SLOT = 255;
// close_over_variables_etc checks this before it emits a closure, because a larger count could not
// be written into the single byte.
constexpr size_t MAX_CLOSED_OVER = 255;
// Bits of the star bitmap, which must fit a small int.
constexpr size_t MAX_STAR_ARG_INDEX = 29;

// An augmented assignment visits its target twice. The load visit evaluates the container and
// index, leaves them on the stack and pushes the old value; the store visit uses what was left
// there. So in f()[i] += 1 the call f() runs once.
enum assign_kind_t { ASSIGN_STORE = 0, ASSIGN_AUG_LOAD = 1, ASSIGN_AUG_STORE = 2 };

enum id_op_t { ID_OP_LOAD, ID_OP_STORE, ID_OP_DELETE };

// One instance lives for the whole compilation. The error, the scope list and the emitter span all
// scopes, whereas compile_scope resets the label, loop and exception-level fields at the start of
// each pass over a scope.
struct compiler_t {
    uint8_t is_repl;
    uint8_t pass;
    // Set once a * parameter has been met, after which names and defaults are keyword-only. It is
    // used both when parameters are declared and when their defaults are compiled.
    uint8_t have_star;
    // Null while all is well. Functions that record an error simply return, so loops over children
    // test comp_ok to stop early.
    zv_obj_t compile_error;
    // Zero means the line is not known; the traceback then falls back to the line of the scope
    // being compiled.
    size_t compile_error_line;
    size_t cur_line;  // line of the innermost rule node being compiled, for errors at leaves
    // Restarts at 0 for each pass over a scope, so a construct gets the same label number in every
    // pass as long as the walk is the same.
    uint16_t next_label;
    // Counts the keyword-only defaults already stored in the map of the def or lambda at hand.
    // Zero also tells that the map has not been started yet.
    uint16_t num_dict_params;
    uint16_t num_default_params;
    uint16_t break_label;
    uint16_t continue_label;
    // Number of exception blocks open at this point of the code being generated, a compile-time
    // mirror of the block stack at run time. It must be back at 0 when a scope ends.
    uint16_t cur_except_level;
    // The value of cur_except_level when the innermost loop was entered. The difference between
    // the two is the number of blocks that a break or continue has to unwind.
    uint16_t break_continue_except_level;
    // Scopes in order of discovery, so a parent comes before its children. The first pass appends
    // to this list while compile_all_passes is walking it, and that is how nested bodies get their
    // turn.
    scope_t *scope_head;
    scope_t *scope_tail;  // appending stays constant-time however many scopes there are
    scope_t *scope_cur;
    emit_t *emit;
    zv_emit_common_t emit_common;
};

// --- errors ----------------------------------------------------------------------------

void compile_error_obj(compiler_t *comp, pn_t pn, zv_obj_t exc) {
    // The first error wins, together with its line. Later ones may be mere consequences of it, as
    // the walk can run on for a while before a caller looks at comp_ok.
    if (comp->compile_error != ZV_OBJ_NULL) {
        return;
    }
    comp->compile_error = exc;
    if (ZV_PARSE_NODE_IS_STRUCT(pn)) {
        comp->compile_error_line = ZV_PARSE_NODE_STRUCT(pn)->source_line;
    } else if (!ZV_PARSE_NODE_IS_NULL(pn)) {
        // a leaf has no line of its own: the rule around it does
        comp->compile_error_line = comp->cur_line;
    }
}

void compile_syntax_error(compiler_t *comp, pn_t pn, zv_rom_error_text_t msg) {
    // Checked here as well as in compile_error_obj, so that no exception object is allocated just
    // to be dropped.
    if (comp->compile_error == ZV_OBJ_NULL) {
        compile_error_obj(comp, pn, zv_obj_new_exception_msg(&zv_type_SyntaxError, msg));
    }
}

bool comp_ok(const compiler_t *comp) { return comp->compile_error == ZV_OBJ_NULL; }

// --- small helpers -------------------------------------------------------------------------

uint16_t comp_next_label(compiler_t *comp) {
    if (comp->next_label >= MAX_LABELS - 1) {
        // Keep handing out a valid label; the error stops the compilation.
        compile_error_obj(comp, ZV_PARSE_NODE_NULL,
            zv_obj_new_exception_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("function too big: too many labels")));
        return uint16_t(MAX_LABELS - 2);
    }
    return comp->next_label++;
}

pns_t *as_struct(pn_t pn) { return ZV_PARSE_NODE_STRUCT(pn); }
size_t num_nodes(const pns_t *pns) { return ZV_PARSE_NODE_STRUCT_NUM_NODES(pns); }
unsigned kind_of(const pns_t *pns) { return ZV_PARSE_NODE_STRUCT_KIND(pns); }
qstr leaf_qstr(pn_t pn) { return qstr(ZV_PARSE_NODE_LEAF_ARG(pn)); }
zv_token_kind_t leaf_token(pn_t pn) { return zv_token_kind_t(ZV_PARSE_NODE_LEAF_ARG(pn)); }
bool is_id(pn_t pn, qstr q) { return ZV_PARSE_NODE_IS_ID(pn) && leaf_qstr(pn) == q; }

// Lets callers treat optional, single and repeated children alike: they count on a null node
// giving no entries, a node of another kind giving itself as the one entry, and a node of the
// given rule giving its children. The node is passed by address because a lone entry is returned
// as a pointer to it, so that variable must outlive the use of nodes.
size_t extract_list(pn_t *pn, unsigned rule, pn_t **nodes) {
    return zv_parse_node_extract_list(pn, rule, nodes);
}

// A comprehension or generator expression: element, then a comp_for.
bool has_comp_for(const pns_t *pns) {
    // The child count alone is not enough: (a, b) has two children as well, and it is the kind of
    // the second that tells it from (a for a in b).
    return num_nodes(pns) == 2 && ZV_PARSE_NODE_IS_STRUCT_KIND(pns->nodes[1], RULE_comp_for);
}

// --- names ----------------------------------------------------------------------------------

// A store or delete in the scope pass: a new name is local in function-like scopes.
id_info_t *get_id_for_modification(scope_t *scope, qstr qst) {
    id_info_t *id = scope_find_or_add_id(scope, qst, ID_INFO_KIND_GLOBAL_IMPLICIT);
    // A name already declared global or nonlocal, or already local, keeps its kind. In a function
    // that reads x and later assigns it, the read records x as an implicit global and the
    // assignment turns that same entry into a local. The earlier read is then compiled as a local
    // too, since code is generated from the kinds in later passes.
    if (id->kind == ID_INFO_KIND_GLOBAL_IMPLICIT) {
        id->kind = scope_kind_is_func_like(scope->kind) ? ID_INFO_KIND_LOCAL : ID_INFO_KIND_GLOBAL_IMPLICIT_ASSIGNED;
    }
    return id;
}

void compile_id_op(compiler_t *comp, qstr qst, id_op_t op) {
    // Looks in the current scope alone. Names from enclosing functions are found here as well,
    // because the scope pass gave this scope its own entry for them and marked it free.
    id_info_t *id = scope_find(comp->scope_cur, qst);
    if (id == nullptr) {
        // Every name was recorded in the scope pass; missing means the passes diverged.
        compile_error_obj(comp, ZV_PARSE_NODE_NULL,
            zv_obj_new_exception_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("compiler passes disagree on a name")));
        return;
    }
    emit_t *e = comp->emit;
    id_info_kind_t kind = id_info_kind_t(id->kind);
    if (comp->scope_cur->kind == SCOPE_CLASS && kind == ID_INFO_KIND_LOCAL) {
        // Only the implicit __class__ is local in a class body, and it has no slot
        // unless a method captures it: the body's own uses go through the namespace.
        kind = ID_INFO_KIND_GLOBAL_IMPLICIT_ASSIGNED;
    }
    // The last argument of the global calls selects between direct access to the module's globals
    // (1) and lookup by name through the current namespace (0). Class bodies and modules need the
    // second form, since their assignments go to a namespace rather than to a slot.
    switch (kind) {
        case ID_INFO_KIND_GLOBAL_EXPLICIT:
            if (op == ID_OP_LOAD) {
                zv_emit_bc_load_global(e, qst, 1);
            } else if (op == ID_OP_STORE) {
                zv_emit_bc_store_global(e, qst, 1);
            } else {
                zv_emit_bc_delete_global(e, qst, 1);
            }
            break;
        case ID_INFO_KIND_LOCAL:
        case ID_INFO_KIND_CELL:
        case ID_INFO_KIND_FREE: {
            // 0 addresses the slot itself; 1 goes through the cell held in the slot, so that the
            // function owning the variable and its closures see the same value.
            int k = kind == ID_INFO_KIND_LOCAL ? 0 : 1;
            if (op == ID_OP_LOAD) {
                zv_emit_bc_load_local(e, qst, id->local_num, k);
            } else if (op == ID_OP_STORE) {
                zv_emit_bc_store_local(e, qst, id->local_num, k);
            } else {
                zv_emit_bc_delete_local(e, qst, id->local_num, k);
            }
            break;
        }
        default:  // implicit globals, assigned or not: looked up by name
            if (op == ID_OP_LOAD) {
                zv_emit_bc_load_global(e, qst, 0);
            } else if (op == ID_OP_STORE) {
                zv_emit_bc_store_global(e, qst, 0);
            } else {
                zv_emit_bc_delete_global(e, qst, 0);
            }
            break;
    }
}

// In the scope pass a read just makes sure that the name has an entry. Implicit global is a
// provisional answer: a later store can make it local, and the search through enclosing scopes can
// make it free.
void compile_load_id(compiler_t *comp, qstr qst) {
    if (comp->pass == ZV_PASS_SCOPE) {
        scope_find_or_add_id(comp->scope_cur, qst, ID_INFO_KIND_GLOBAL_IMPLICIT);
    } else {
        compile_id_op(comp, qst, ID_OP_LOAD);
    }
}

void compile_store_id(compiler_t *comp, qstr qst) {
    if (comp->pass == ZV_PASS_SCOPE) {
        get_id_for_modification(comp->scope_cur, qst);
    } else {
        compile_id_op(comp, qst, ID_OP_STORE);
    }
}

// Deleting counts as binding, so a name that a function merely deletes is local to it, as an
// assigned name would be.
void compile_delete_id(compiler_t *comp, qstr qst) {
    if (comp->pass == ZV_PASS_SCOPE) {
        get_id_for_modification(comp->scope_cur, qst);
    } else {
        compile_id_op(comp, qst, ID_OP_DELETE);
    }
}

// --- scopes --------------------------------------------------------------------------------

qstr scope_simple_name_for(scope_kind_t kind, pn_t pn) {
    switch (kind) {
        case SCOPE_MODULE: return ZV_QSTR__lt_module_gt_;
        case SCOPE_LAMBDA: return ZV_QSTR__lt_lambda_gt_;
        case SCOPE_LIST_COMP: return ZV_QSTR__lt_listcomp_gt_;
        case SCOPE_DICT_COMP: return ZV_QSTR__lt_dictcomp_gt_;
        case SCOPE_SET_COMP: return ZV_QSTR__lt_setcomp_gt_;
        case SCOPE_GEN_EXPR: return ZV_QSTR__lt_genexpr_gt_;
        // The parser puts the defined name first in both rules, so one case serves functions and
        // classes.
        default:  // function and class: the defined name is the rule's first child
            return leaf_qstr(as_struct(pn)->nodes[0]);
    }
}

// Linking at the tail keeps children behind their parent. compile_all_passes depends on it: when
// it reaches a nested scope, the names of the scopes around it have already been recorded, and a
// search for a captured variable can be answered.
scope_t *scope_new_and_link(compiler_t *comp, scope_kind_t kind, pn_t pn, uint16_t emit_options) {
    scope_t *scope = scope_new(kind, pn, scope_simple_name_for(kind, pn), emit_options);
    // For the module scope scope_cur is still null, so its parent is null and searches outward end
    // there.
    scope->parent = comp->scope_cur;
    scope->next = nullptr;
    if (comp->scope_head == nullptr) {
        comp->scope_head = scope;
    } else {
        comp->scope_tail->next = scope;
    }
    comp->scope_tail = scope;
    return scope;
}

// The scope a rule keeps in its blank slot (the last child).
scope_t *blank_slot_scope(pns_t *pns) {
    // The last child of these rules holds a raw scope pointer in place of a parse node, so it must
    // not be handed to compile_node. It is written in the scope pass and read back in the later
    // ones, which therefore reach the same scope_t without a search.
    return reinterpret_cast<scope_t *>(pns->nodes[num_nodes(pns) - 1]);
}
void set_blank_slot_scope(pns_t *pns, scope_t *scope) {
    pns->nodes[num_nodes(pns) - 1] = reinterpret_cast<pn_t>(scope);
}

// --- forward declarations ------------------------------------------------------------------

void compile_node(compiler_t *comp, pn_t pn);
void compile_generic_all_nodes(compiler_t *comp, pns_t *pns);
void c_assign(compiler_t *comp, pn_t pn, assign_kind_t kind);
void c_if_cond(compiler_t *comp, pn_t pn, bool jump_if, uint16_t label);
void compile_trailer_paren_helper(compiler_t *comp, pn_t pn_arglist, bool is_method_call, size_t n_positional_extra);
void compile_comprehension(compiler_t *comp, pns_t *pns, scope_kind_t kind);
void compile_atom_expr_normal(compiler_t *comp, pns_t *pns);

// --- exception levels and loops ----------------------------------------------------------

void compile_increase_except_level(compiler_t *comp, uint16_t label, int kind) {
    zv_emit_bc_setup_block(comp->emit, label, kind);
    comp->cur_except_level++;
    // Keeps the deepest nesting seen in the scope, which sets how much room for blocks its frame
    // needs. A try with both except and finally reaches 2.
    if (comp->cur_except_level > comp->scope_cur->exc_stack_size) {
        comp->scope_cur->exc_stack_size = comp->cur_except_level;
    }
}

// END_FINALLY is emitted while the block still counts as open, since it is the instruction that
// closes it.
void compile_decrease_except_level(compiler_t *comp) {
    zv_emit_bc_end_finally(comp->emit);
    comp->cur_except_level--;
}

// What a loop must put back when it ends. Each loop function keeps a copy in a C++ local, so
// nested source loops form a stack by themselves.
struct loop_state_t {
    uint16_t break_label;
    uint16_t continue_label;
    uint16_t except_level;
};

loop_state_t loop_save(const compiler_t *comp) {
    return loop_state_t{comp->break_label, comp->continue_label, comp->break_continue_except_level};
}

void loop_restore(compiler_t *comp, const loop_state_t &s) {
    comp->break_label = s.break_label;
    comp->continue_label = s.continue_label;
    comp->break_continue_except_level = s.except_level;
}

// Also notes the present exception level, so that blocks opened around the loop are left alone by
// a break and those opened inside it are unwound.
void loop_enter(compiler_t *comp, uint16_t break_label, uint16_t continue_label) {
    comp->break_label = break_label;
    comp->continue_label = continue_label;
    comp->break_continue_except_level = comp->cur_except_level;
}

// --- making functions -----------------------------------------------------------------------

void close_over_variables_etc(compiler_t *comp, pn_t pn, scope_t *this_scope, size_t n_pos_defaults,
    size_t n_kw_defaults) {
    // The flag tells that keyword-only parameters have default values, which the created function
    // carries in a map.
    if (n_kw_defaults > 0) {
        this_scope->scope_flags |= ZV_SCOPE_FLAG_DEFKWARGS;
    }
    this_scope->num_def_pos_args = uint16_t(n_pos_defaults);

    size_t n_closed = 0;
    scope_t *cur = comp->scope_cur;
    // Module variables are globals and are not captured through cells, so the search is skipped
    // there.
    if (cur->kind != SCOPE_MODULE) {
        // The outer loop runs over the enclosing scope's names and the inner one over the new
        // scope's. scope_compute_slots numbers free variables with the same nesting, so the first
        // cell pushed lands in slot 0 and so on. If the enclosing scope lists a before c and the
        // inner function uses c before a, both places still take a first. Change one and the other
        // must follow.
        for (size_t i = 0; i < cur->id_info_len; i++) {
            id_info_t *id = &cur->id_info[i];
            if (id->kind != ID_INFO_KIND_CELL && id->kind != ID_INFO_KIND_FREE) {
                continue;
            }
            for (size_t j = 0; j < this_scope->id_info_len; j++) {
                id_info_t *id2 = &this_scope->id_info[j];
                if (id2->kind == ID_INFO_KIND_FREE && id2->qst == id->qst) {
                    // the slot holds the cell object itself
                    zv_emit_bc_load_local(comp->emit, id->qst, id->local_num, 0);
                    n_closed++;
                }
            }
        }
    }
    if (n_closed > MAX_CLOSED_OVER) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("too many variables closed over"));
        return;
    }
    // In the scope pass a newly linked scope has no names yet, so nothing is closed over and the
    // plain form is taken. The choice settles in the later passes, when the names and their kinds
    // are known.
    if (n_closed > 0) {
        zv_emit_bc_make_closure(comp->emit, this_scope, n_closed, n_pos_defaults, n_kw_defaults);
    } else {
        zv_emit_bc_make_function(comp->emit, this_scope, n_pos_defaults, n_kw_defaults);
    }
}

// One parameter's default value (the scope pass declares the names separately).
void compile_funcdef_lambdef_param(compiler_t *comp, pn_t pn) {
    // From here on, defaults belong to keyword-only parameters and go into the map instead of the
    // tuple. The star parameter itself has no default.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_typedargslist_star)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_varargslist_star)) {
        comp->have_star = true;
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_typedargslist_dbl_star)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_varargslist_dbl_star)) {
        return;
    }
    pn_t pn_id = pn;
    pn_t pn_default = ZV_PARSE_NODE_NULL;
    // A parameter of a def has its default as child 2, one of a lambda as child 1. A bare name is
    // a leaf and has none.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_typedargslist_name)) {
        pn_id = as_struct(pn)->nodes[0];
        pn_default = as_struct(pn)->nodes[2];
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_varargslist_name)) {
        pn_id = as_struct(pn)->nodes[0];
        pn_default = as_struct(pn)->nodes[1];
    }
    if (ZV_PARSE_NODE_IS_NULL(pn_default)) {
        // def f(a=1, b) is refused, as b could not be left out to reach the default of a. After a
        // star the rule is lifted, so def f(*, a=1, b) is accepted: those arguments are given by
        // name.
        if (!comp->have_star && comp->num_default_params > 0) {
            compile_syntax_error(comp, pn, ZV_ERROR_TEXT("non-default argument follows default argument"));
        }
        return;
    }
    // Positional defaults are left on the stack one by one and gathered into a tuple later, either
    // when the first keyword-only default appears or at the end of the parameter list.
    if (!comp->have_star) {
        comp->num_default_params++;
        compile_node(comp, pn_default);
        return;
    }
    // Happens once, at the first keyword-only default. For def f(a=1, *, b=2) the 1 becomes a
    // tuple, an empty map follows, and then 2 and the name b are stored into it. Without
    // positional defaults a null holds the tuple's place, so the map is found at the same depth
    // either way.
    if (comp->num_dict_params == 0) {
        // The positional defaults go into their tuple before the keyword map starts.
        if (comp->num_default_params > 0) {
            zv_emit_bc_build(comp->emit, comp->num_default_params, ZV_EMIT_BUILD_TUPLE);
        } else {
            zv_emit_bc_load_null(comp->emit);
        }
        zv_emit_bc_build(comp->emit, 0, ZV_EMIT_BUILD_MAP);
    }
    // The value goes first and the key second, the order in which STORE_MAP takes them in the
    // other places that build maps here.
    compile_node(comp, pn_default);
    zv_emit_bc_load_const_str(comp->emit, leaf_qstr(pn_id));
    zv_emit_bc_store_map(comp->emit);
    comp->num_dict_params++;
}

// Pushes the defaults and makes the function for a def or lambda.
void compile_funcdef_lambdef(compiler_t *comp, pn_t pn, scope_t *scope, pn_t pn_params, unsigned list_rule) {
    // Saved because a default can hold a lambda with defaults of its own, as in def f(a=lambda
    // x=1: x). The inner one would otherwise disturb the counts of the outer.
    uint8_t old_have_star = comp->have_star;
    uint16_t old_num_dict_params = comp->num_dict_params;
    uint16_t old_num_default_params = comp->num_default_params;

    comp->have_star = false;
    comp->num_dict_params = 0;
    comp->num_default_params = 0;
    pn_t *params;
    size_t n = extract_list(&pn_params, list_rule, &params);
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        compile_funcdef_lambdef_param(comp, params[i]);
    }
    if (comp_ok(comp)) {
        // Positional defaults with no keyword-only ones: the tuple has not been built yet, and a
        // null stands in for the missing map. With no defaults at all nothing is pushed, and the
        // zero counts tell the emitter so.
        if (comp->num_default_params > 0 && comp->num_dict_params == 0) {
            zv_emit_bc_build(comp->emit, comp->num_default_params, ZV_EMIT_BUILD_TUPLE);
            zv_emit_bc_load_null(comp->emit);
        }
        close_over_variables_etc(comp, pn, scope, comp->num_default_params, comp->num_dict_params);
    }

    comp->have_star = old_have_star;
    comp->num_dict_params = old_num_dict_params;
    comp->num_default_params = old_num_default_params;
}

// Creates the function object without walking the body, which waits for its own turn in the scope
// list. It returns the name instead of storing it, because decorators and async handling have work
// to do before the store.
qstr compile_funcdef_helper(compiler_t *comp, pns_t *pns, uint16_t emit_options) {
    if (comp->pass == ZV_PASS_SCOPE) {
        set_blank_slot_scope(pns, scope_new_and_link(comp, SCOPE_FUNCTION, pn_t(pns), emit_options));
    }
    scope_t *fscope = blank_slot_scope(pns);
    compile_funcdef_lambdef(comp, pn_t(pns), fscope, pns->nodes[1], RULE_typedargslist);
    return fscope->simple_name;
}

// Builds a call of the class builder with the body function and the class name as its first two
// arguments. For class A(B, metaclass=M) that makes three positional arguments and one keyword
// argument, which is why the call helper is told of two extras that are already pushed.
qstr compile_classdef_helper(compiler_t *comp, pns_t *pns, uint16_t emit_options) {
    if (comp->pass == ZV_PASS_SCOPE) {
        set_blank_slot_scope(pns, scope_new_and_link(comp, SCOPE_CLASS, pn_t(pns), emit_options));
    }
    scope_t *cscope = blank_slot_scope(pns);
    zv_emit_bc_load_build_class(comp->emit);
    close_over_variables_etc(comp, pn_t(pns), cscope, 0, 0);
    qstr cname = leaf_qstr(pns->nodes[0]);
    zv_emit_bc_load_const_str(comp->emit, cname);
    pn_t pn_args = pns->nodes[1];
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_args, RULE_classdef_2)) {
        pn_args = as_struct(pn_args)->nodes[0];  // `class A():`
    }
    compile_trailer_paren_helper(comp, pn_args, false, 2);
    return cname;
}

// --- statements ---------------------------------------------------------------------------

void compile_funcdef(compiler_t *comp, pns_t *pns) {
    qstr fname = compile_funcdef_helper(comp, pns, ZV_EMIT_OPT_NONE);
    compile_store_id(comp, fname);
}

void compile_classdef(compiler_t *comp, pns_t *pns) {
    qstr cname = compile_classdef_helper(comp, pns, ZV_EMIT_OPT_NONE);
    compile_store_id(comp, cname);
}

// The flags go on the scope that compile_funcdef_helper has just linked, so that call must come
// first. The body is walked later, and compile_async_stmt then finds the flag already set. An
// async function is a generator even if it contains no await.
void mark_async(compiler_t *comp, pns_t *pns_funcdef) {
    if (comp->pass == ZV_PASS_SCOPE) {
        blank_slot_scope(pns_funcdef)->scope_flags |= ZV_SCOPE_FLAG_GENERATOR | ZV_SCOPE_FLAG_ASYNC;
    }
}

// Pushes the decorators in source order, then the function or class, and then calls once per
// decorator. For @a above @b the stack is a, b, f: the first call gives b(f) and the second
// a(b(f)).
void compile_decorated(compiler_t *comp, pns_t *pns) {
    pn_t *decorators;
    size_t n = extract_list(&pns->nodes[0], RULE_decorators, &decorators);
    uint16_t emit_options = ZV_EMIT_OPT_NONE;
    size_t n_compiled = 0;
    for (size_t i = 0; i < n; i++) {
        pns_t *dec = as_struct(decorators[i]);
        pn_t *names;
        size_t n_names = extract_list(&dec->nodes[0], RULE_dotted_name, &names);
        // Handled before anything is emitted for this decorator, so it leaves no value on the
        // stack and is left out of n_compiled. The option it sets travels with the new scope.
        if (is_id(names[0], ZV_QSTR_zorvin)) {
            // compile-time options, not run-time calls
            if (n_names == 2 && is_id(names[1], ZV_QSTR_bytecode) && ZV_PARSE_NODE_IS_NULL(dec->nodes[1])) {
                emit_options = ZV_EMIT_OPT_BYTECODE;
            } else {
                compile_syntax_error(comp, decorators[i], ZV_ERROR_TEXT("invalid decorator"));
                return;
            }
            continue;
        }
        compile_load_id(comp, leaf_qstr(names[0]));
        for (size_t j = 1; j < n_names; j++) {
            zv_emit_bc_attr(comp->emit, leaf_qstr(names[j]), ZV_EMIT_ATTR_LOAD);
        }
        // For a decorator with arguments this trailer is a call, so what stays on the stack is the
        // result of that call and not the function named.
        if (!ZV_PARSE_NODE_IS_NULL(dec->nodes[1])) {
            compile_node(comp, dec->nodes[1]);
        }
        n_compiled++;
    }

    pns_t *body = as_struct(pns->nodes[1]);
    qstr name;
    if (kind_of(body) == RULE_classdef) {
        name = compile_classdef_helper(comp, body, emit_options);
    } else if (kind_of(body) == RULE_funcdef) {
        name = compile_funcdef_helper(comp, body, emit_options);
    } else {  // async_funcdef
        pns_t *fdef = as_struct(body->nodes[0]);
        name = compile_funcdef_helper(comp, fdef, emit_options);
        mark_async(comp, fdef);
    }
    // n_compiled and not n: option decorators pushed nothing, and a call for one of them would
    // consume an unrelated value.
    for (size_t i = 0; i < n_compiled; i++) {
        zv_emit_bc_call_function(comp->emit, 1, 0, 0);
    }
    compile_store_id(comp, name);
}

void c_del_stmt(compiler_t *comp, pn_t pn);

void c_del_trailer_target(compiler_t *comp, pns_t *pns) {
    // x.a / x[i] after any leading trailers
    compile_node(comp, pns->nodes[0]);
    // Only the last trailer is deleted; the ones before it are loaded to reach the object. del
    // a.b[c].d loads a, then .b, then [c], and deletes d from the result.
    pn_t pn_last = pns->nodes[1];
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_atom_expr_trailers)) {
        pns_t *tr = as_struct(pn_last);
        size_t n = num_nodes(tr);
        for (size_t i = 0; i + 1 < n; i++) {
            compile_node(comp, tr->nodes[i]);
        }
        pn_last = tr->nodes[n - 1];
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_trailer_bracket)) {
        compile_node(comp, as_struct(pn_last)->nodes[0]);
        zv_emit_bc_subscr(comp->emit, ZV_EMIT_SUBSCR_DELETE);
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_trailer_period)) {
        // A target ending in a call, such as del f(), matches neither form and is an error.
        zv_emit_bc_attr(comp->emit, leaf_qstr(as_struct(pn_last)->nodes[0]), ZV_EMIT_ATTR_DELETE);
    } else {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("can't delete expression"));
    }
}

void c_del_stmt(compiler_t *comp, pn_t pn) {
    if (ZV_PARSE_NODE_IS_ID(pn)) {
        compile_delete_id(comp, leaf_qstr(pn));
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_expr_normal)) {
        c_del_trailer_target(comp, as_struct(pn));
        return;
    }
    // del (a, b) deletes the items one by one, and the recursion allows further nesting. A
    // generator expression and empty parentheses fall through to the error.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_paren)) {
        pn_t inner = as_struct(pn)->nodes[0];
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_testlist_comp) && !has_comp_for(as_struct(inner))) {
            pns_t *tl = as_struct(inner);
            for (size_t i = 0; i < num_nodes(tl) && comp_ok(comp); i++) {
                c_del_stmt(comp, tl->nodes[i]);
            }
            return;
        }
    }
    compile_syntax_error(comp, pn, ZV_ERROR_TEXT("can't delete expression"));
}

void compile_del_stmt(compiler_t *comp, pns_t *pns) {
    pn_t *targets;
    size_t n = extract_list(&pns->nodes[0], RULE_exprlist, &targets);
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        c_del_stmt(comp, targets[i]);
    }
}

void compile_break_continue(compiler_t *comp, pns_t *pns, uint16_t label, zv_rom_error_text_t outside_msg) {
    // The label doubles as the test for being inside a loop. compile_scope resets it, so a break
    // in a function defined within a loop does not see the loop around the definition.
    if (label == NO_LABEL) {
        compile_syntax_error(comp, pn_t(pns), outside_msg);
        return;
    }
    // Counts the blocks opened since the loop began. In a loop at level 0, a break inside a try
    // that is inside a with has depth 2, and both blocks are left properly on the way to the
    // label.
    size_t depth = size_t(comp->cur_except_level - comp->break_continue_except_level);
    if (depth > MAX_UNWIND_DEPTH) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("too many nested blocks to leave"));
        return;
    }
    zv_emit_bc_unwind_jump(comp->emit, label, depth);
}

void compile_break_stmt(compiler_t *comp, pns_t *pns) {
    compile_break_continue(comp, pns, comp->break_label, ZV_ERROR_TEXT("'break' outside loop"));
}

void compile_continue_stmt(compiler_t *comp, pns_t *pns) {
    compile_break_continue(comp, pns, comp->continue_label, ZV_ERROR_TEXT("'continue' outside loop"));
}

void compile_return_stmt(compiler_t *comp, pns_t *pns) {
    if (!scope_kind_is_func_like(comp->scope_cur->kind)) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("'return' outside function"));
        return;
    }
    if (ZV_PARSE_NODE_IS_NULL(pns->nodes[0])) {
        zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    } else {
        compile_node(comp, pns->nodes[0]);
    }
    zv_emit_bc_return_value(comp->emit);
}

void compile_yield_stmt(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    // A yield expression has a result, the value sent in by the caller. As a statement nobody uses
    // it, so it is dropped to keep the stack balanced.
    zv_emit_bc_pop_top(comp->emit);
}

// The operand count selects the form: 0 for a bare raise, 1 for raise X, and 2 for raise X from Y,
// with X pushed first.
void compile_raise_stmt(compiler_t *comp, pns_t *pns) {
    pn_t arg = pns->nodes[0];
    if (ZV_PARSE_NODE_IS_NULL(arg)) {
        zv_emit_bc_raise_varargs(comp->emit, 0);
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_raise_stmt_arg)) {
        compile_node(comp, as_struct(arg)->nodes[0]);
        compile_node(comp, as_struct(arg)->nodes[1]);
        zv_emit_bc_raise_varargs(comp->emit, 2);
    } else {
        compile_node(comp, arg);
        zv_emit_bc_raise_varargs(comp->emit, 1);
    }
}

// The qstr of a dotted name, joined with dots (a single name as it stands).
qstr dotted_name_qstr(compiler_t *comp, pn_t pn) {
    if (ZV_PARSE_NODE_IS_ID(pn)) {
        return leaf_qstr(pn);
    }
    (void)comp;
    pns_t *pns = as_struct(pn);
    size_t n = num_nodes(pns);
    // Starts with the dots, one fewer than the parts, and then adds the part lengths: a.bc.d gives
    // 2 + 4 = 6.
    size_t len = n - 1;
    for (size_t i = 0; i < n; i++) {
        len += qstr_len(leaf_qstr(pns->nodes[i]));
    }
    // Scratch space that a jump out of here gives back by itself.
    char *buf = static_cast<char *>(zv_pystack_alloc(len));
    char *p = buf;
    for (size_t i = 0; i < n; i++) {
        if (i > 0) {
            *p++ = '.';
        }
        size_t l;
        const uint8_t *d = qstr_data(leaf_qstr(pns->nodes[i]), &l);
        std::memcpy(p, d, l);
        p += l;
    }
    // Interned before the scratch space is given back, since the bytes are read from it.
    qstr q = qstr_from_strn(buf, len);
    zv_pystack_free(buf);
    return q;
}

// level, fromlist None, IMPORT_NAME; for `import a.b.c as d` also the attribute walk.
// Returns the name to store.
qstr do_import_name(compiler_t *comp, pn_t pn, bool is_as) {
    // Plain imports are absolute, hence level 0. With no fromlist the import yields the top
    // package, so import a.b.c stores a under the name a. With import a.b.c as d the result is
    // still a, and .b and .c are loaded from it to reach the module that d should name.
    zv_emit_bc_load_const_small_int(comp->emit, 0);
    zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    qstr full = dotted_name_qstr(comp, pn);
    zv_emit_bc_import(comp->emit, full, ZV_EMIT_IMPORT_NAME);
    // A single name needs no attribute walk: the imported module is also the one to store.
    if (ZV_PARSE_NODE_IS_ID(pn)) {
        return full;
    }
    pns_t *pns = as_struct(pn);
    if (is_as) {
        for (size_t i = 1; i < num_nodes(pns); i++) {
            zv_emit_bc_attr(comp->emit, leaf_qstr(pns->nodes[i]), ZV_EMIT_ATTR_LOAD);
        }
    }
    return leaf_qstr(pns->nodes[0]);
}

void compile_import_name(compiler_t *comp, pns_t *pns) {
    pn_t *names;
    size_t n = extract_list(&pns->nodes[0], RULE_dotted_as_names, &names);
    for (size_t i = 0; i < n; i++) {
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(names[i], RULE_dotted_as_name)) {
            pns_t *as = as_struct(names[i]);
            do_import_name(comp, as->nodes[0], true);
            compile_store_id(comp, leaf_qstr(as->nodes[1]));
        } else {
            // Each name is imported and stored before the next one begins, so earlier imports of
            // the same statement stay bound if a later one fails.
            compile_store_id(comp, do_import_name(comp, names[i], false));
        }
    }
}

void compile_import_from(compiler_t *comp, pns_t *pns) {
    pn_t pn_source = pns->nodes[0];
    pn_t pn_rel = ZV_PARSE_NODE_NULL;
    pn_t pn_mod = ZV_PARSE_NODE_NULL;
    // Sorts out the three shapes of the source: dots followed by a module (from ..a), dots alone
    // (from .), and a module alone. Whatever is missing stays null.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_source, RULE_import_from_2b)) {
        pn_rel = as_struct(pn_source)->nodes[0];
        pn_mod = as_struct(pn_source)->nodes[1];
    } else if (ZV_PARSE_NODE_IS_TOKEN_KIND(pn_source, ZV_TOKEN_DEL_PERIOD)
        || ZV_PARSE_NODE_IS_TOKEN_KIND(pn_source, ZV_TOKEN_ELLIPSIS)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(pn_source, RULE_one_or_more_period_or_ellipsis)) {
        pn_rel = pn_source;
    } else {
        pn_mod = pn_source;
    }
    zv_int_t level = 0;
    pn_t *dots;
    size_t n_dots = extract_list(&pn_rel, RULE_one_or_more_period_or_ellipsis, &dots);
    for (size_t i = 0; i < n_dots; i++) {
        // The lexer joins three dots into one token, so from ....x arrives as an ellipsis and a
        // period and gives 3 + 1 = 4.
        level += ZV_PARSE_NODE_IS_TOKEN_KIND(dots[i], ZV_TOKEN_ELLIPSIS) ? 3 : 1;
    }
    qstr mod = ZV_PARSE_NODE_IS_NULL(pn_mod) ? qstr(ZV_QSTR_) : dotted_name_qstr(comp, pn_mod);

    if (ZV_PARSE_NODE_IS_TOKEN_KIND(pns->nodes[1], ZV_TOKEN_OP_STAR)) {
        // Function locals get their slots at compile time, so names that become known when the
        // import runs could not be placed there.
        if (comp->scope_cur->kind != SCOPE_MODULE) {
            compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("import * not at module level"));
            return;
        }
        zv_emit_bc_load_const_small_int(comp->emit, level);
        zv_emit_bc_load_const_str(comp->emit, ZV_QSTR__star_);
        zv_emit_bc_build(comp->emit, 1, ZV_EMIT_BUILD_TUPLE);
        zv_emit_bc_import(comp->emit, mod, ZV_EMIT_IMPORT_NAME);
        zv_emit_bc_import(comp->emit, ZV_QSTR_NULL, ZV_EMIT_IMPORT_STAR);
        return;
    }

    zv_emit_bc_load_const_small_int(comp->emit, level);
    pn_t *names;
    size_t n = extract_list(&pns->nodes[1], RULE_import_as_names, &names);
    // The names go into a tuple that is passed as the fromlist. A fromlist that is not empty makes
    // the import return the innermost module instead of the top package.
    for (size_t i = 0; i < n; i++) {
        zv_emit_bc_load_const_str(comp->emit, leaf_qstr(as_struct(names[i])->nodes[0]));
    }
    zv_emit_bc_build(comp->emit, n, ZV_EMIT_BUILD_TUPLE);
    zv_emit_bc_import(comp->emit, mod, ZV_EMIT_IMPORT_NAME);
    // IMPORT_FROM leaves the module on the stack beneath the value it fetches. The module thus
    // serves all the names, and one pop after the loop removes it.
    for (size_t i = 0; i < n; i++) {
        pns_t *item = as_struct(names[i]);
        qstr name = leaf_qstr(item->nodes[0]);
        zv_emit_bc_import(comp->emit, name, ZV_EMIT_IMPORT_FROM);
        compile_store_id(comp, ZV_PARSE_NODE_IS_NULL(item->nodes[1]) ? name : leaf_qstr(item->nodes[1]));
    }
    zv_emit_bc_pop_top(comp->emit);
}

void compile_declare_global(compiler_t *comp, pn_t pn, qstr qst) {
    // Undecided serves as a probe: an entry that comes back with that kind was added just now. A
    // name already used, assigned or declared as a parameter in this scope comes back with another
    // kind and is refused, while repeating a global declaration is harmless.
    id_info_t *id = scope_find_or_add_id(comp->scope_cur, qst, ID_INFO_KIND_UNDECIDED);
    if (id->kind != ID_INFO_KIND_UNDECIDED && id->kind != ID_INFO_KIND_GLOBAL_EXPLICIT) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("identifier redefined as global"));
        return;
    }
    id->kind = ID_INFO_KIND_GLOBAL_EXPLICIT;
    // The module's own entry for the name, if there is one, becomes explicit too, so that both
    // scopes use direct global access for the same variable.
    id_info_t *id_mod = scope_find_global(comp->scope_cur, qst);
    if (id_mod != nullptr) {
        id_mod->kind = ID_INFO_KIND_GLOBAL_EXPLICIT;
    }
}

void compile_declare_nonlocal(compiler_t *comp, pn_t pn, qstr qst) {
    id_info_t *id = scope_find_or_add_id(comp->scope_cur, qst, ID_INFO_KIND_UNDECIDED);
    if (id->kind == ID_INFO_KIND_UNDECIDED) {
        // Gives the fresh entry the kind that the search outward starts from. The enclosing scopes
        // have been walked by now, so their locals are known; if the search finds none, the kind
        // is unchanged and the declaration is an error. An entry that is already free comes from
        // an earlier declaration and is accepted.
        id->kind = ID_INFO_KIND_GLOBAL_IMPLICIT;
        scope_check_to_close_over(comp->scope_cur, id);
        if (id->kind == ID_INFO_KIND_GLOBAL_IMPLICIT) {
            compile_syntax_error(comp, pn, ZV_ERROR_TEXT("no binding for nonlocal found"));
        }
    } else if (id->kind != ID_INFO_KIND_FREE) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("identifier redefined as nonlocal"));
    }
}

void compile_global_nonlocal_stmt(compiler_t *comp, pns_t *pns) {
    // Declarations generate no code. They must take effect in the scope pass, in source order,
    // because they depend on whether the name was used before them.
    if (comp->pass != ZV_PASS_SCOPE) {
        return;
    }
    bool is_nonlocal = kind_of(pns) == RULE_nonlocal_stmt;
    if (is_nonlocal && comp->scope_cur->kind == SCOPE_MODULE) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("can't declare nonlocal in outer code"));
        return;
    }
    pn_t *names;
    size_t n = extract_list(&pns->nodes[0], RULE_name_list, &names);
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        if (is_nonlocal) {
            compile_declare_nonlocal(comp, pn_t(pns), leaf_qstr(names[i]));
        } else {
            compile_declare_global(comp, pn_t(pns), leaf_qstr(names[i]));
        }
    }
}

void compile_assert_stmt(compiler_t *comp, pns_t *pns) {
    // With optimisation on, the condition and message are not compiled, so their side effects
    // vanish and their names are not recorded. The level has to stay the same for the whole
    // compilation, or the passes would differ.
    if (zv_compile_get_optimise_level() != 0) {
        return;
    }
    uint16_t l_ok = comp_next_label(comp);
    // Jumps past the raise when the condition holds. The message is therefore evaluated just when
    // the assertion fails.
    c_if_cond(comp, pns->nodes[0], true, l_ok);
    zv_emit_bc_load_global(comp->emit, ZV_QSTR_AssertionError, 1);
    // With a message the exception is made by calling AssertionError(message); without one the
    // class itself is raised.
    if (!ZV_PARSE_NODE_IS_NULL(pns->nodes[1])) {
        compile_node(comp, pns->nodes[1]);
        zv_emit_bc_call_function(comp->emit, 1, 0, 0);
    }
    zv_emit_bc_raise_varargs(comp->emit, 1);
    zv_emit_bc_label_assign(comp->emit, l_ok);
}

// Searches the tree for a yield that would belong to the function holding this node. It is meant
// for code that is being dropped, since nested scopes are skipped by rule and not through their
// scope objects.
bool contains_yield(pn_t pn) {
    if (!ZV_PARSE_NODE_IS_STRUCT(pn)) {
        return false;
    }
    pns_t *pns = as_struct(pn);
    unsigned k = ZV_PARSE_NODE_STRUCT_KIND(pns);
    if (k == RULE_yield_expr) {
        return true;
    }
    if (k == RULE_funcdef || k == RULE_lambdef || k == RULE_lambdef_nocond || k == RULE_classdef) {
        return false;  // their yields are their own
    }
    for (size_t i = 0, n = ZV_PARSE_NODE_STRUCT_NUM_NODES(pns); i < n; ++i) {
        if (contains_yield(pns->nodes[i])) {
            return true;
        }
    }
    return false;
}

// Code that is never compiled (if False: ...) still makes its function a generator.
void note_dropped_code(compiler_t *comp, pn_t pn) {
    // def f(): followed by if False: yield must still return a generator when called, though no
    // yield instruction is emitted. The flag is set in the scope pass, so the later passes find it
    // in place.
    scope_kind_t k = comp->scope_cur->kind;
    if (comp->pass == ZV_PASS_SCOPE && (k == SCOPE_FUNCTION || k == SCOPE_LAMBDA) && contains_yield(pn)) {
        comp->scope_cur->scope_flags |= ZV_SCOPE_FLAG_GENERATOR;
    }
}

void compile_if_stmt(compiler_t *comp, pns_t *pns) {
    uint16_t l_end = comp_next_label(comp);
    pn_t *elifs;
    size_t n_elif = extract_list(&pns->nodes[2], RULE_if_stmt_elif_list, &elifs);
    // Becomes true once a branch with a constant true condition has been compiled. What follows it
    // can't be reached and is dropped.
    bool done = false;

    if (zv_parse_node_is_const_false(pns->nodes[0])) {
        note_dropped_code(comp, pns->nodes[1]);
    } else {
        uint16_t l_fail = comp_next_label(comp);
        c_if_cond(comp, pns->nodes[0], false, l_fail);
        compile_node(comp, pns->nodes[1]);
        // For a constant true condition c_if_cond emitted no jump to l_fail, so the label can stay
        // unassigned. The number was taken all the same, in every pass alike.
        if (zv_parse_node_is_const_true(pns->nodes[0])) {
            done = true;
        } else {
            // Without elif or else the end comes right after this body, and control simply falls
            // through to it.
            if (n_elif > 0 || !ZV_PARSE_NODE_IS_NULL(pns->nodes[3])) {
                zv_emit_bc_jump(comp->emit, l_end);
            }
            zv_emit_bc_label_assign(comp->emit, l_fail);
        }
    }
    for (size_t i = 0; i < n_elif; i++) {
        pns_t *elif = as_struct(elifs[i]);
        // Branches after a constant true one, and those with a constant false condition, produce
        // no code but are still searched for yields.
        if (done || zv_parse_node_is_const_false(elif->nodes[0])) {
            note_dropped_code(comp, elif->nodes[1]);
            continue;
        }
        uint16_t l_fail = comp_next_label(comp);
        c_if_cond(comp, elif->nodes[0], false, l_fail);
        compile_node(comp, elif->nodes[1]);
        if (zv_parse_node_is_const_true(elif->nodes[0])) {
            done = true;
            continue;
        }
        zv_emit_bc_jump(comp->emit, l_end);
        zv_emit_bc_label_assign(comp->emit, l_fail);
    }
    if (!done) {
        compile_node(comp, pns->nodes[3]);
    } else {
        note_dropped_code(comp, pns->nodes[3]);
    }
    zv_emit_bc_label_assign(comp->emit, l_end);
}

// The condition is placed after the body, so an iteration costs one conditional jump back to
// l_top. The first entry jumps ahead to the test. A break goes to l_break, behind the else part,
// and so skips it.
void compile_while_stmt(compiler_t *comp, pns_t *pns) {
    loop_state_t saved = loop_save(comp);
    uint16_t l_break = comp_next_label(comp);
    uint16_t l_continue = comp_next_label(comp);
    loop_enter(comp, l_break, l_continue);

    pn_t cond = pns->nodes[0];
    if (!zv_parse_node_is_const_false(cond)) {
        uint16_t l_top = comp_next_label(comp);
        // while True needs no first test: control falls into the body, and c_if_cond at the bottom
        // emits an unconditional jump back.
        if (!zv_parse_node_is_const_true(cond)) {
            zv_emit_bc_jump(comp->emit, l_continue);
        }
        zv_emit_bc_label_assign(comp->emit, l_top);
        compile_node(comp, pns->nodes[1]);
        zv_emit_bc_label_assign(comp->emit, l_continue);
        // A continue lands just before this test, so the condition is checked again as at the end
        // of a normal round.
        c_if_cond(comp, cond, true, l_top);
    } else {
        note_dropped_code(comp, pns->nodes[1]);
    }

    // Restored before the else part is compiled, because a break written there belongs to the loop
    // outside this one.
    loop_restore(comp, saved);
    compile_node(comp, pns->nodes[2]);
    zv_emit_bc_label_assign(comp->emit, l_break);
}

// for x in range(start, stop, step) without an iterator: the counter (and a computed
// stop value) stay on the stack.
void compile_for_stmt_range(compiler_t *comp, pn_t pn_var, pn_t pn_start, pn_t pn_stop, pn_t pn_step,
    pn_t pn_body, pn_t pn_else) {
    loop_state_t saved = loop_save(comp);
    uint16_t l_break = comp_next_label(comp);
    uint16_t l_continue = comp_next_label(comp);
    loop_enter(comp, l_break, l_continue);
    uint16_t l_top = comp_next_label(comp);
    uint16_t l_entry = comp_next_label(comp);

    // A small constant stop is loaded afresh for each test. Another expression is evaluated once
    // and kept below the counter, so its side effects happen once and later changes to its
    // variables don't move the limit.
    bool stop_on_stack = !ZV_PARSE_NODE_IS_SMALL_INT(pn_stop);
    if (stop_on_stack) {
        compile_node(comp, pn_stop);
    }
    compile_node(comp, pn_start);
    // The test comes before the first round too, so an empty range such as range(0) does not run
    // the body.
    zv_emit_bc_jump(comp->emit, l_entry);
    zv_emit_bc_label_assign(comp->emit, l_top);
    // The loop variable gets a copy, and the counter proper stays on the stack. Assigning to the
    // variable in the body therefore doesn't change how many rounds are run, as with a real range
    // object.
    zv_emit_bc_dup_top(comp->emit);
    c_assign(comp, pn_var, ASSIGN_STORE);
    compile_node(comp, pn_body);
    zv_emit_bc_label_assign(comp->emit, l_continue);
    compile_node(comp, pn_step);
    zv_emit_bc_binary_op(comp->emit, ZV_BINARY_OP_INPLACE_ADD);
    zv_emit_bc_label_assign(comp->emit, l_entry);
    if (stop_on_stack) {
        // From (stop, i) this makes (stop, i, stop, i) and then (stop, i, i, stop). The comparison
        // reads i < stop, consumes its two operands and leaves the working pair for the next
        // round.
        zv_emit_bc_dup_top_two(comp->emit);
        zv_emit_bc_rot_two(comp->emit);
    } else {
        zv_emit_bc_dup_top(comp->emit);
        compile_node(comp, pn_stop);
    }
    // The direction must be known at compile time, which match_range_call ensures by accepting a
    // constant step other than 0. With range(5, 0, -2) the test is i > 0: 5, 3 and 1 pass and -1
    // ends the loop.
    bool step_positive = ZV_PARSE_NODE_LEAF_SMALL_INT(pn_step) > 0;
    zv_emit_bc_binary_op(comp->emit, step_positive ? ZV_BINARY_OP_LESS : ZV_BINARY_OP_MORE);
    zv_emit_bc_pop_jump_if(comp->emit, true, l_top);
    loop_restore(comp, saved);

    uint16_t l_end = 0;
    // The values still on the stack when the loop ends: the counter, and the stop value if it was
    // kept there.
    int n_pop = stop_on_stack ? 2 : 1;
    // The loop's values must go before the else part runs. That path then jumps over the pops at
    // l_break, which serve the break path, and the stack count is put back to what a break leaves
    // there. Without an else, both endings share those pops.
    if (!ZV_PARSE_NODE_IS_NULL(pn_else)) {
        for (int i = 0; i < n_pop; i++) {
            zv_emit_bc_pop_top(comp->emit);
        }
        compile_node(comp, pn_else);
        l_end = comp_next_label(comp);
        zv_emit_bc_jump(comp->emit, l_end);
        zv_emit_bc_adjust_stack_size(comp->emit, n_pop);
    }
    zv_emit_bc_label_assign(comp->emit, l_break);
    for (int i = 0; i < n_pop; i++) {
        zv_emit_bc_pop_top(comp->emit);
    }
    if (!ZV_PARSE_NODE_IS_NULL(pn_else)) {
        zv_emit_bc_label_assign(comp->emit, l_end);
    }
}

// The call `range(...)` in a for statement that the counter form can replace, with its
// arguments filled in; false otherwise.
bool match_range_call(pn_t pn_iter, pn_t *start, pn_t *stop, pn_t *step) {
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(pn_iter, RULE_atom_expr_normal)) {
        return false;
    }
    pns_t *pns = as_struct(pn_iter);
    // Exactly one trailer is accepted. range(3)[::2] has a list of trailers and takes the general
    // path.
    if (!is_id(pns->nodes[0], ZV_QSTR_range) || !ZV_PARSE_NODE_IS_STRUCT_KIND(pns->nodes[1], RULE_trailer_paren)) {
        return false;
    }
    pn_t pn_args = as_struct(pns->nodes[1])->nodes[0];
    pn_t *args;
    size_t n = extract_list(&pn_args, RULE_arglist, &args);
    if (n < 1 || n > 3) {
        return false;
    }
    // A star argument or a keyword leaves the number or meaning of the arguments open until run
    // time, so the real range has to deal with them.
    for (size_t i = 0; i < n; i++) {
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(args[i], RULE_arglist_star)
            || ZV_PARSE_NODE_IS_STRUCT_KIND(args[i], RULE_arglist_dbl_star)
            || ZV_PARSE_NODE_IS_STRUCT_KIND(args[i], RULE_argument)) {
            return false;
        }
    }
    *start = zv_parse_node_new_small_int(0);
    *step = zv_parse_node_new_small_int(1);
    // range(10) sets just the stop and keeps start 0 and step 1, while range(2, 10, 3) sets all
    // three. The caller uses the outputs only when the result is true.
    if (n == 1) {
        *stop = args[0];
    } else {
        *start = args[0];
        *stop = args[1];
        if (n == 3) {
            // A step that isn't a constant gives no direction for the end test. A step of 0 is
            // left to the real range, which raises the error at run time.
            if (!ZV_PARSE_NODE_IS_SMALL_INT(args[2]) || ZV_PARSE_NODE_LEAF_SMALL_INT(args[2]) == 0) {
                return false;
            }
            *step = args[2];
        }
    }
    return true;
}

void compile_for_stmt(compiler_t *comp, pns_t *pns) {
    pn_t start, stop, step;
    // Taken for a plain name as the target; tuples, attributes and subscripts go through the
    // iterator form below.
    if (ZV_PARSE_NODE_IS_ID(pns->nodes[0]) && match_range_call(pns->nodes[1], &start, &stop, &step)) {
        compile_for_stmt_range(comp, pns->nodes[0], start, stop, step, pns->nodes[2], pns->nodes[3]);
        return;
    }
    loop_state_t saved = loop_save(comp);
    uint16_t l_break = comp_next_label(comp);
    uint16_t l_continue = comp_next_label(comp);
    // The flag marks a break that leaves a loop with its iterator still on the stack. l_break lies
    // behind FOR_ITER_END, so the jump itself has to discard the iterator. The while, range and
    // async loops keep no such iterator and use plain labels.
    loop_enter(comp, uint16_t(l_break | ZV_BC_LABEL_FOR_LOOP_FLAG), l_continue);
    uint16_t l_pop = comp_next_label(comp);

    compile_node(comp, pns->nodes[1]);
    zv_emit_bc_get_iter(comp->emit, true);
    zv_emit_bc_label_assign(comp->emit, l_continue);
    // When the iterator runs out, control goes to l_pop and then through the else part. A break
    // goes to l_break directly.
    zv_emit_bc_for_iter(comp->emit, l_pop);
    c_assign(comp, pns->nodes[0], ASSIGN_STORE);
    compile_node(comp, pns->nodes[2]);
    zv_emit_bc_jump(comp->emit, l_continue);
    zv_emit_bc_label_assign(comp->emit, l_pop);
    zv_emit_bc_for_iter_end(comp->emit);

    // The else part is outside the loop, so a break or continue in it must find the labels of the
    // loop around.
    loop_restore(comp, saved);
    compile_node(comp, pns->nodes[3]);
    zv_emit_bc_label_assign(comp->emit, l_break);
}

void compile_try_except(compiler_t *comp, pn_t pn_body, size_t n_except, pn_t *excepts, pn_t pn_else) {
    uint16_t l_handler = comp_next_label(comp);
    uint16_t l_success = comp_next_label(comp);
    uint16_t l_done = comp_next_label(comp);

    compile_increase_except_level(comp, l_handler, ZV_EMIT_SETUP_BLOCK_EXCEPT);
    compile_node(comp, pn_body);
    // Normal end of the body: leaves the block and skips the handlers, landing at the else part.
    zv_emit_bc_pop_except_jump(comp->emit, l_success, false);
    zv_emit_bc_label_assign(comp->emit, l_handler);
    zv_emit_bc_start_except_handler(comp->emit);  // the exception is on the stack

    // The clauses are tried in source order. Each works on a copy of the exception, so the
    // original is still there for the next clause if the type doesn't match.
    for (size_t i = 0; i < n_except; i++) {
        pns_t *clause = as_struct(excepts[i]);
        uint16_t l_next = comp_next_label(comp);
        qstr bound = ZV_QSTR_NULL;
        if (ZV_PARSE_NODE_IS_NULL(clause->nodes[0])) {
            // A bare except matches everything, so clauses after it could not be reached.
            if (i + 1 != n_except) {
                compile_syntax_error(comp, excepts[i], ZV_ERROR_TEXT("default 'except' must be last"));
                comp->cur_except_level--;
                return;
            }
        } else {
            pn_t pn_type = clause->nodes[0];
            if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_type, RULE_try_stmt_as_name)) {
                bound = leaf_qstr(as_struct(pn_type)->nodes[1]);
                pn_type = as_struct(pn_type)->nodes[0];
            }
            zv_emit_bc_dup_top(comp->emit);
            compile_node(comp, pn_type);
            zv_emit_bc_binary_op(comp->emit, ZV_BINARY_OP_EXCEPTION_MATCH);
            zv_emit_bc_pop_jump_if(comp->emit, false, l_next);
        }

        // The exception is consumed in both branches: popped when it has no name, or taken by the
        // store into the name.
        if (bound == ZV_QSTR_NULL) {
            zv_emit_bc_pop_top(comp->emit);
            compile_node(comp, clause->nodes[1]);
        } else {
            // the name is unbound after the handler, also when the body raises
            compile_store_id(comp, bound);
            uint16_t l_finally = comp_next_label(comp);
            // A finally block of its own around the handler body, so the unbinding also runs when
            // the body returns, breaks or raises.
            compile_increase_except_level(comp, l_finally, ZV_EMIT_SETUP_BLOCK_FINALLY);
            compile_node(comp, clause->nodes[1]);
            zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
            zv_emit_bc_label_assign(comp->emit, l_finally);
            zv_emit_bc_adjust_stack_size(comp->emit, 1);  // a return value may be in transit
            // The name is set to None before the delete. If the handler body has already deleted
            // it, the delete below would otherwise fail for want of a value.
            zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
            compile_store_id(comp, bound);
            compile_delete_id(comp, bound);
            zv_emit_bc_adjust_stack_size(comp->emit, -1);
            compile_decrease_except_level(comp);
        }
        // Handled: leaves the handler's block and goes past the else part, which is for bodies
        // that ended without an exception.
        zv_emit_bc_pop_except_jump(comp->emit, l_done, true);
        zv_emit_bc_label_assign(comp->emit, l_next);
        zv_emit_bc_adjust_stack_size(comp->emit, 1);  // the unmatched exception is still there
    }

    compile_decrease_except_level(comp);  // END_FINALLY re-raises an unmatched exception
    zv_emit_bc_end_except_handler(comp->emit);
    zv_emit_bc_label_assign(comp->emit, l_success);
    // Compiled after the block is closed, so an exception raised in the else part isn't caught by
    // the clauses of this same try.
    compile_node(comp, pn_else);
    zv_emit_bc_label_assign(comp->emit, l_done);
}

void compile_try_finally(compiler_t *comp, pn_t pn_body, size_t n_except, pn_t *excepts, pn_t pn_else,
    pn_t pn_finally) {
    uint16_t l_finally = comp_next_label(comp);
    // The finally block is opened first and so encloses the body, the handlers and the else part
    // alike. Whatever way they are left, control comes through l_finally.
    compile_increase_except_level(comp, l_finally, ZV_EMIT_SETUP_BLOCK_FINALLY);
    if (n_except == 0) {
        zv_emit_bc_adjust_stack_size(comp->emit, 3);  // room for an unwind jump's state
        compile_node(comp, pn_body);
        zv_emit_bc_adjust_stack_size(comp->emit, -3);
    } else {
        compile_try_except(comp, pn_body, n_except, excepts, pn_else);
    }
    // None on the stack tells END_FINALLY that nothing is pending, and execution carries on below.
    // An exception arrives with the exception itself in this place and is raised again after the
    // finally code. The finally code is thus emitted once for all exits.
    zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    zv_emit_bc_label_assign(comp->emit, l_finally);
    compile_node(comp, pn_finally);
    compile_decrease_except_level(comp);
}

// Three shapes of what follows the body: finally alone, except clauses with an else or finally
// part, and except clauses alone. The last shape has no wrapper node, so the list is read straight
// from child 1.
void compile_try_stmt(compiler_t *comp, pns_t *pns) {
    pn_t pn_rest = pns->nodes[1];
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_rest, RULE_try_stmt_finally)) {
        compile_try_finally(comp, pns->nodes[0], 0, nullptr, ZV_PARSE_NODE_NULL, as_struct(pn_rest)->nodes[0]);
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_rest, RULE_try_stmt_except_and_more)) {
        pns_t *more = as_struct(pn_rest);
        pn_t *excepts;
        size_t n = extract_list(&more->nodes[0], RULE_try_stmt_except_list, &excepts);
        if (ZV_PARSE_NODE_IS_NULL(more->nodes[2])) {
            compile_try_except(comp, pns->nodes[0], n, excepts, more->nodes[1]);
        } else {
            compile_try_finally(comp, pns->nodes[0], n, excepts, more->nodes[1], as_struct(more->nodes[2])->nodes[0]);
        }
        return;
    }
    pn_t *excepts;
    size_t n = extract_list(&pns->nodes[1], RULE_try_stmt_except_list, &excepts);
    compile_try_except(comp, pns->nodes[0], n, excepts, ZV_PARSE_NODE_NULL);
}

// Handles the first item and recurses for the rest, so with a, b: body behaves as with a: holding
// with b: body. When the items run out, the body is compiled, and the managers are closed in
// reverse order as the recursion returns.
void compile_with_stmt_helper(compiler_t *comp, size_t n, pn_t *items, pn_t body) {
    if (n == 0) {
        compile_node(comp, body);
        return;
    }
    uint16_t l_end = comp_next_label(comp);
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(items[0], RULE_with_item)) {
        pns_t *item = as_struct(items[0]);
        compile_node(comp, item->nodes[0]);
        // The block opens after the context expression, so a failure there doesn't call the exit
        // method. The result of entering is on the stack afterwards, to be stored or popped.
        compile_increase_except_level(comp, l_end, ZV_EMIT_SETUP_BLOCK_WITH);
        // Stored inside the block: if the assignment to the as target raises, the manager is still
        // closed.
        c_assign(comp, item->nodes[1], ASSIGN_STORE);
    } else {
        compile_node(comp, items[0]);
        compile_increase_except_level(comp, l_end, ZV_EMIT_SETUP_BLOCK_WITH);
        zv_emit_bc_pop_top(comp->emit);
    }
    compile_with_stmt_helper(comp, n - 1, items + 1, body);
    // Calls the exit method for normal and exceptional endings alike; END_FINALLY in the next call
    // then continues or raises again.
    zv_emit_bc_with_cleanup(comp->emit, l_end);
    compile_decrease_except_level(comp);
}

void compile_with_stmt(compiler_t *comp, pns_t *pns) {
    pn_t *items;
    size_t n = extract_list(&pns->nodes[0], RULE_with_stmt_list, &items);
    compile_with_stmt_helper(comp, n, items, pns->nodes[1]);
}

// GET_ITER, None, YIELD_FROM: drive the awaitable on the stack.
void compile_yield_from(compiler_t *comp) {
    // The None pushed after the iterator is the first value sent into it, as needed to start a
    // generator.
    zv_emit_bc_get_iter(comp->emit, false);
    zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    zv_emit_bc_yield(comp->emit, ZV_EMIT_YIELD_FROM);
}

// Replaces the object on the stack by the awaited result of calling its method without arguments.
// Callers that need the object afterwards duplicate it first.
void compile_await_object_method(compiler_t *comp, qstr method) {
    zv_emit_bc_load_method(comp->emit, method, false);
    zv_emit_bc_call_method(comp->emit, 0, 0, 0);
    compile_yield_from(comp);
}

// The async iterator stays at the bottom of the loop's stack for its whole life. A round awaits
// __anext__ on a copy of it inside an except block, stores the result and leaves the block before
// the body runs. StopAsyncIteration ends the loop; other exceptions are raised again.
void compile_async_for_stmt(compiler_t *comp, pns_t *pns) {
    loop_state_t saved = loop_save(comp);
    uint16_t l_break = comp_next_label(comp);
    uint16_t l_continue = comp_next_label(comp);
    loop_enter(comp, l_break, l_continue);
    uint16_t l_else = comp_next_label(comp);
    uint16_t l_exc = comp_next_label(comp);
    uint16_t l_body = comp_next_label(comp);
    uint16_t l_reraise = comp_next_label(comp);

    compile_node(comp, pns->nodes[1]);
    zv_emit_bc_load_method(comp->emit, ZV_QSTR___aiter__, false);
    zv_emit_bc_call_method(comp->emit, 0, 0, 0);

    zv_emit_bc_label_assign(comp->emit, l_continue);
    // Opened anew in each round, since l_continue comes before it. The body lies outside it, so a
    // StopAsyncIteration raised by the body isn't taken for the end of the loop, and a continue
    // has no block of this loop to unwind.
    compile_increase_except_level(comp, l_exc, ZV_EMIT_SETUP_BLOCK_EXCEPT);
    zv_emit_bc_dup_top(comp->emit);
    compile_await_object_method(comp, ZV_QSTR___anext__);
    c_assign(comp, pns->nodes[0], ASSIGN_STORE);
    zv_emit_bc_pop_except_jump(comp->emit, l_body, false);

    zv_emit_bc_label_assign(comp->emit, l_exc);
    zv_emit_bc_start_except_handler(comp->emit);
    zv_emit_bc_dup_top(comp->emit);
    zv_emit_bc_load_global(comp->emit, ZV_QSTR_StopAsyncIteration, 1);
    zv_emit_bc_binary_op(comp->emit, ZV_BINARY_OP_EXCEPTION_MATCH);
    zv_emit_bc_pop_jump_if(comp->emit, false, l_reraise);
    zv_emit_bc_pop_top(comp->emit);
    // The iterator is exhausted: the exception has been popped and control goes to the else part.
    zv_emit_bc_pop_except_jump(comp->emit, l_else, true);

    zv_emit_bc_label_assign(comp->emit, l_reraise);
    zv_emit_bc_adjust_stack_size(comp->emit, 1);  // the exception, when jumped to
    compile_decrease_except_level(comp);
    zv_emit_bc_end_except_handler(comp->emit);

    zv_emit_bc_label_assign(comp->emit, l_body);
    compile_node(comp, pns->nodes[2]);
    zv_emit_bc_jump(comp->emit, l_continue);

    loop_restore(comp, saved);
    // The normal end runs the else part and falls into l_break. A break lands there directly, so
    // both ways reach the pop of the iterator.
    zv_emit_bc_label_assign(comp->emit, l_else);
    compile_node(comp, pns->nodes[3]);
    zv_emit_bc_label_assign(comp->emit, l_break);
    zv_emit_bc_pop_top(comp->emit);  // the async iterator
}

void compile_async_with_stmt_helper(compiler_t *comp, size_t n, pn_t *items, pn_t body) {
    if (n == 0) {
        compile_node(comp, body);
        return;
    }
    emit_t *e = comp->emit;
    uint16_t l_finally = comp_next_label(comp);
    uint16_t l_no_exc = comp_next_label(comp);
    uint16_t l_unwind = comp_next_label(comp);
    uint16_t l_end = comp_next_label(comp);

    if (ZV_PARSE_NODE_IS_STRUCT_KIND(items[0], RULE_with_item)) {
        pns_t *item = as_struct(items[0]);
        compile_node(comp, item->nodes[0]);
        // One copy is used up by __aenter__; the other stays on the stack until __aexit__ is
        // called on it.
        zv_emit_bc_dup_top(e);
        compile_await_object_method(comp, ZV_QSTR___aenter__);
        // The assignment comes before the finally block is opened, so the block's handler can
        // count on the manager lying just below whatever it receives.
        c_assign(comp, item->nodes[1], ASSIGN_STORE);
    } else {
        compile_node(comp, items[0]);
        zv_emit_bc_dup_top(e);
        compile_await_object_method(comp, ZV_QSTR___aenter__);
        zv_emit_bc_pop_top(e);
    }

    compile_increase_except_level(comp, l_finally, ZV_EMIT_SETUP_BLOCK_FINALLY);
    zv_emit_bc_adjust_stack_size(e, 3);  // room for an unwind jump's state
    // Further items are nested inside this one's block, so they are closed first.
    compile_async_with_stmt_helper(comp, n - 1, items + 1, body);
    zv_emit_bc_adjust_stack_size(e, -3);

    // Normal exit: (mgr) becomes (None, mgr) and __aexit__ gets three Nones.
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    // The None beneath the manager is what END_FINALLY will find once __aexit__ has used up the
    // manager, meaning that nothing is pending.
    zv_emit_bc_rot_two(e);
    zv_emit_bc_jump(e, l_no_exc);

    // (mgr, exc) for an exception, (mgr, X, INT) for a return or unwind jump.
    zv_emit_bc_label_assign(e, l_finally);
    // Tells the two cases apart by testing the top value: an exception matches BaseException,
    // while the integer of a return or unwind jump doesn't.
    zv_emit_bc_dup_top(e);
    zv_emit_bc_load_global(e, ZV_QSTR_BaseException, 1);
    zv_emit_bc_binary_op(e, ZV_BINARY_OP_EXCEPTION_MATCH);
    zv_emit_bc_pop_jump_if(e, false, l_unwind);

    // Exception: __aexit__(type, exc, None); a true result swallows it.
    zv_emit_bc_dup_top(e);
    // Traced from (mgr, exc, exc), with the top at the right: rotating three gives (exc, mgr, exc)
    // and rotating two gives (exc, exc, mgr). Loading the method replaces mgr by the method and
    // its self. Two more rotations of three bring the second exc above them, giving (exc, method,
    // self, exc), ready for the arguments.
    zv_emit_bc_rot_three(e);
    zv_emit_bc_rot_two(e);
    zv_emit_bc_load_method(e, ZV_QSTR___aexit__, false);
    zv_emit_bc_rot_three(e);
    zv_emit_bc_rot_three(e);
    zv_emit_bc_dup_top(e);
    zv_emit_bc_attr(e, ZV_QSTR___class__, ZV_EMIT_ATTR_LOAD);
    // Puts the class below the exception, so the arguments read type, exc, None from the bottom
    // up.
    zv_emit_bc_rot_two(e);
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    zv_emit_bc_call_method(e, 3, 0, 0);
    compile_yield_from(comp);
    // A false result jumps with exc still on the stack, and END_FINALLY raises it again. A true
    // one replaces exc by None, which swallows it.
    zv_emit_bc_pop_jump_if(e, false, l_end);
    zv_emit_bc_pop_top(e);
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    zv_emit_bc_jump(e, l_end);
    zv_emit_bc_adjust_stack_size(e, 2);  // (mgr, X, INT) at the unwind label

    zv_emit_bc_label_assign(e, l_unwind);
    // (mgr, X, INT) becomes (INT, mgr, X) and then (X, INT, mgr). The manager is now on top, as on
    // the normal path, so both share the call below and the pending jump waits beneath it.
    zv_emit_bc_rot_three(e);
    zv_emit_bc_rot_three(e);
    zv_emit_bc_label_assign(e, l_no_exc);
    zv_emit_bc_load_method(e, ZV_QSTR___aexit__, false);
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    zv_emit_bc_dup_top(e);
    zv_emit_bc_dup_top(e);
    zv_emit_bc_call_method(e, 3, 0, 0);
    compile_yield_from(comp);
    // The result of __aexit__ matters for an exception alone; after a normal end, return or jump
    // it is dropped.
    zv_emit_bc_pop_top(e);
    zv_emit_bc_adjust_stack_size(e, -1);

    // (None), (exc) or (X, INT): END_FINALLY carries on accordingly.
    zv_emit_bc_label_assign(e, l_end);
    compile_decrease_except_level(comp);
}

void compile_async_stmt(compiler_t *comp, pns_t *pns) {
    pns_t *inner = as_struct(pns->nodes[0]);
    // An async def needs no enclosing async function, so it is dealt with before the check that
    // the other two forms have to pass.
    if (kind_of(inner) == RULE_funcdef) {
        qstr fname = compile_funcdef_helper(comp, inner, ZV_EMIT_OPT_NONE);
        mark_async(comp, inner);
        compile_store_id(comp, fname);
        return;
    }
    // For an async function the flag is already there, because mark_async sets it before the body
    // gets its turn.
    if (!(comp->scope_cur->scope_flags & ZV_SCOPE_FLAG_GENERATOR)) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("async for/with outside async function"));
        return;
    }
    if (kind_of(inner) == RULE_for_stmt) {
        compile_async_for_stmt(comp, inner);
    } else {
        pn_t *items;
        size_t n = extract_list(&inner->nodes[0], RULE_with_stmt_list, &items);
        compile_async_with_stmt_helper(comp, n, items, inner->nodes[1]);
    }
}

// --- assignment -----------------------------------------------------------------------------

void c_assign_tuple(compiler_t *comp, pn_t pn_whole, size_t n, pn_t *targets) {
    // The value n means that no starred target was found, since real indexes are below n.
    size_t star_index = n;
    for (size_t i = 0; i < n; i++) {
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(targets[i], RULE_star_expr)) {
            if (star_index != n) {
                compile_syntax_error(comp, targets[i], ZV_ERROR_TEXT("multiple *x in assignment"));
                return;
            }
            star_index = i;
        }
    }
    (void)pn_whole;
    if (star_index != n) {
        // Passes how many targets stand before and after the star: a, *b, c has n = 3 and the star
        // at 1, so one before and one after, and b receives whatever is left between them.
        zv_emit_bc_unpack_ex(comp->emit, star_index, n - 1 - star_index);
    } else {
        zv_emit_bc_unpack_sequence(comp->emit, n);
    }
    // The unpack instructions leave the first item on top, so storing from left to right takes the
    // items in order.
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        if (i == star_index) {
            c_assign(comp, as_struct(targets[i])->nodes[0], ASSIGN_STORE);
        } else {
            c_assign(comp, targets[i], ASSIGN_STORE);
        }
    }
}

// x.a, x[i] (after any leading trailers) as the target.
void c_assign_atom_expr(compiler_t *comp, pns_t *pns, assign_kind_t kind) {
    pn_t pn_last = pns->nodes[1];
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_atom_expr_trailers)) {
        pns_t *tr = as_struct(pn_last);
        size_t n = num_nodes(tr);
        pn_last = tr->nodes[n - 1];
        // On the store half of an augmented assignment the object is on the stack already, and
        // evaluating it again would repeat its side effects.
        if (kind != ASSIGN_AUG_STORE) {
            compile_node(comp, pns->nodes[0]);
            for (size_t i = 0; i + 1 < n; i++) {
                compile_node(comp, tr->nodes[i]);
            }
        }
    } else if (kind != ASSIGN_AUG_STORE) {
        compile_node(comp, pns->nodes[0]);
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_trailer_bracket)) {
        if (kind == ASSIGN_AUG_STORE) {
            // The stack is (x, i, new) here, while a store expects (new, x, i) with the index on
            // top. The rotation moves the new value below the other two.
            zv_emit_bc_rot_three(comp->emit);
            zv_emit_bc_subscr(comp->emit, ZV_EMIT_SUBSCR_STORE);
        } else {
            compile_node(comp, as_struct(pn_last)->nodes[0]);
            if (kind == ASSIGN_AUG_LOAD) {
                // (x, i) becomes (x, i, x, i), and the load turns the upper pair into the old
                // value. The lower pair waits for the store.
                zv_emit_bc_dup_top_two(comp->emit);
                zv_emit_bc_subscr(comp->emit, ZV_EMIT_SUBSCR_LOAD);
            } else {
                zv_emit_bc_subscr(comp->emit, ZV_EMIT_SUBSCR_STORE);
            }
        }
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn_last, RULE_trailer_period)) {
        qstr attr = leaf_qstr(as_struct(pn_last)->nodes[0]);
        if (kind == ASSIGN_AUG_LOAD) {
            zv_emit_bc_dup_top(comp->emit);
            zv_emit_bc_attr(comp->emit, attr, ZV_EMIT_ATTR_LOAD);
        } else {
            if (kind == ASSIGN_AUG_STORE) {
                // From (x, new) to (new, x): the store takes the object from the top and the value
                // below it.
                zv_emit_bc_rot_two(comp->emit);
            }
            zv_emit_bc_attr(comp->emit, attr, ZV_EMIT_ATTR_STORE);
        }
        return;
    }
    compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("can't assign to expression"));
}

void c_assign(compiler_t *comp, pn_t pn, assign_kind_t kind) {
    if (ZV_PARSE_NODE_IS_ID(pn)) {
        // For a name the load half is an ordinary read. In the scope pass the store half that
        // follows makes the name local to a function.
        if (kind == ASSIGN_AUG_LOAD) {
            compile_load_id(comp, leaf_qstr(pn));
        } else {
            compile_store_id(comp, leaf_qstr(pn));
        }
        return;
    }
    if (!ZV_PARSE_NODE_IS_STRUCT(pn)) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("can't assign to literal"));
        return;
    }
    pns_t *pns = as_struct(pn);
    unsigned rule = kind_of(pns);
    if (rule == RULE_atom_expr_normal) {
        c_assign_atom_expr(comp, pns, kind);
        return;
    }
    bool is_tuple_form = false;
    size_t n = 0;
    pn_t *targets = nullptr;
    // A bare a, b = ... and the target list of a for statement have different rules but the same
    // shape, with the targets as direct children.
    if (rule == RULE_testlist_star_expr || rule == RULE_exprlist) {
        is_tuple_form = true;
        n = num_nodes(pns);
        targets = pns->nodes;
    } else if (rule == RULE_atom_paren || rule == RULE_atom_bracket) {
        pn_t inner = pns->nodes[0];
        if (ZV_PARSE_NODE_IS_NULL(inner)) {
            // `[] = x` unpacks nothing; `() = x` is not a target
            is_tuple_form = rule == RULE_atom_bracket;
        } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_testlist_comp)) {
            // A comprehension in brackets has a node of the same rule but isn't a target, so it
            // stays unaccepted and gets the general message.
            is_tuple_form = !has_comp_for(as_struct(inner));
            n = num_nodes(as_struct(inner));
            targets = as_struct(inner)->nodes;
        } else if (rule == RULE_atom_bracket) {
            is_tuple_form = true;  // [a]
            n = 1;
            targets = &pns->nodes[0];
        }
    } else if (rule == RULE_star_expr) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("starred assignment target must be in a list or tuple"));
        return;
    }
    if (!is_tuple_form) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("can't assign to expression"));
        return;
    }
    // Names, attributes and subscripts have been dealt with above; a tuple or list such as in a, b
    // += 1 has no single old value to operate on.
    if (kind != ASSIGN_STORE) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("illegal expression for augmented assignment"));
        return;
    }
    c_assign_tuple(comp, pn, n, targets);
}

// Two values with no star among them. A star would make the number of values unknown, and the
// direct form in compile_expr_stmt needs exactly two.
bool is_plain_pair(pn_t pn) {
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_testlist_star_expr)) {
        return false;
    }
    pns_t *pns = as_struct(pn);
    return num_nodes(pns) == 2 && !ZV_PARSE_NODE_IS_STRUCT_KIND(pns->nodes[0], RULE_star_expr)
        && !ZV_PARSE_NODE_IS_STRUCT_KIND(pns->nodes[1], RULE_star_expr);
}

// A name, x.a, x[i] or one of them in parentheses: no tuple or list of targets.
bool is_single_target(pn_t pn) {
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_testlist_star_expr) || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_bracket)) {
        return false;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_paren)) {
        pn_t inner = as_struct(pn)->nodes[0];
        return !ZV_PARSE_NODE_IS_NULL(inner) && !ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_testlist_comp)
            && is_single_target(inner);
    }
    // True for everything that isn't a tuple or list, even for a call. Whether it can really be
    // assigned to is left to c_assign.
    return true;
}

// A name, x.a or x[i], possibly in parentheses.
bool is_annotatable_target(pn_t pn) {
    if (ZV_PARSE_NODE_IS_ID(pn)) {
        return true;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_paren)) {
        pn_t inner = as_struct(pn)->nodes[0];
        return !ZV_PARSE_NODE_IS_NULL(inner) && is_annotatable_target(inner);
    }
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_atom_expr_normal)) {
        return false;
    }
    // The last trailer decides: a.b(c).d can be annotated, a.b(c) cannot.
    pn_t last = as_struct(pn)->nodes[1];
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(last, RULE_atom_expr_trailers)) {
        pns_t *tr = as_struct(last);
        last = tr->nodes[num_nodes(tr) - 1];
    }
    return ZV_PARSE_NODE_IS_STRUCT_KIND(last, RULE_trailer_period)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(last, RULE_trailer_bracket);
}

// A docstring or lone literal used as a statement has no effect, so no code is made for it. A name
// is not included, as reading it can raise NameError.
bool is_constant_statement(pn_t pn) {
    if (ZV_PARSE_NODE_IS_NULL(pn)) {
        return true;
    }
    if (ZV_PARSE_NODE_IS_LEAF(pn)) {
        return !ZV_PARSE_NODE_IS_ID(pn);
    }
    return ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_const_object);
}

void compile_expr_stmt(compiler_t *comp, pns_t *pns) {
    pn_t target = pns->nodes[0];
    pn_t rest = pns->nodes[1];
    emit_t *e = comp->emit;
    if (ZV_PARSE_NODE_IS_NULL(rest)) {
        // Echoes at the outermost level of interactive input; expressions inside a function typed
        // at the prompt are dropped as usual. The printing function is loaded first because a call
        // expects its callee below the argument.
        if (comp->is_repl && comp->scope_cur->kind == SCOPE_MODULE) {
            compile_load_id(comp, ZV_QSTR___repl_print__);
            compile_node(comp, target);
            zv_emit_bc_call_function(e, 1, 0, 0);
            zv_emit_bc_pop_top(e);
        } else if (!is_constant_statement(target)) {
            compile_node(comp, target);
            zv_emit_bc_pop_top(e);
        }
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(rest, RULE_annassign)) {
        pns_t *ann = as_struct(rest);
        if (!is_single_target(target)) {
            // `a, b: T = v` would otherwise unpack v as if there were no annotation
            compile_syntax_error(comp, target, ZV_ERROR_TEXT("only single target (not tuple or list) can be annotated"));
            return;
        }
        if (ZV_PARSE_NODE_IS_NULL(ann->nodes[1]) && !is_annotatable_target(target)) {
            // without a value nothing would check that `f(): T` names a target at all
            compile_syntax_error(comp, target, ZV_ERROR_TEXT("illegal target for annotation"));
            return;
        }
        if (!ZV_PARSE_NODE_IS_NULL(ann->nodes[1])) {
            // The annotation expression itself is not compiled, so it isn't evaluated and its
            // names aren't recorded.
            compile_node(comp, ann->nodes[1]);
            c_assign(comp, target, ASSIGN_STORE);
        } else if (comp->pass == ZV_PASS_SCOPE && ZV_PARSE_NODE_IS_ID(target)
            && scope_kind_is_func_like(comp->scope_cur->kind)) {
            // x: int without a value emits nothing, but in a function it makes x local. A later
            // read before an assignment then fails instead of finding a global.
            get_id_for_modification(comp->scope_cur, leaf_qstr(target));
        }
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(rest, RULE_expr_stmt_augassign)) {
        pns_t *aug = as_struct(rest);
        // The load leaves what the store will need beneath the old value; the right side and the
        // operation then work above it.
        c_assign(comp, target, ASSIGN_AUG_LOAD);
        compile_node(comp, aug->nodes[1]);
        unsigned tok = unsigned(leaf_token(aug->nodes[0]));
        // The operation is computed from the token kind, so the augmented-assignment tokens and
        // the in-place operations must be declared in the same order. A kind inserted among either
        // shifts the result.
        zv_emit_bc_binary_op(e, zv_binary_op_t(tok - 62));
        c_assign(comp, target, ASSIGN_AUG_STORE);
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(rest, RULE_expr_stmt_assign_list)) {
        // a = b = c: the value once, then each target left to right
        pns_t *list = as_struct(rest);
        size_t n = num_nodes(list);
        // For a = b = c the list holds b and c, so n is 2. c is evaluated, a copy is stored in a
        // (i = 0), and the value itself goes to b (i = 1).
        compile_node(comp, list->nodes[n - 1]);
        for (size_t i = 0; i < n && comp_ok(comp); i++) {
            pn_t t = i == 0 ? target : list->nodes[i - 1];
            // The last target takes the value itself, so nothing is left on the stack.
            if (i + 1 < n) {
                zv_emit_bc_dup_top(e);
            }
            c_assign(comp, t, ASSIGN_STORE);
        }
        return;
    }
    if (is_plain_pair(target) && is_plain_pair(rest)) {
        // a, b = c, d without a tuple
        pns_t *t = as_struct(target);
        pns_t *v = as_struct(rest);
        // Both values are computed before either store, so a, b = b, a swaps. From (c, d) the
        // rotation brings c to the top for the first target, which keeps the stores in
        // left-to-right order.
        compile_node(comp, v->nodes[0]);
        compile_node(comp, v->nodes[1]);
        zv_emit_bc_rot_two(e);
        c_assign(comp, t->nodes[0], ASSIGN_STORE);
        c_assign(comp, t->nodes[1], ASSIGN_STORE);
        return;
    }
    compile_node(comp, rest);
    c_assign(comp, target, ASSIGN_STORE);
}

// --- expressions -------------------------------------------------------------------------

void compile_build_tuple_of(compiler_t *comp, pns_t *pns) {
    // Items are pushed from left to right and gathered at once, so the tuple needs stack room for
    // all of them.
    size_t n = num_nodes(pns);
    for (size_t i = 0; i < n; i++) {
        compile_node(comp, pns->nodes[i]);
    }
    zv_emit_bc_build(comp->emit, n, ZV_EMIT_BUILD_TUPLE);
}

void compile_namedexpr_helper(compiler_t *comp, pn_t pn_target, pn_t pn_value) {
    if (!ZV_PARSE_NODE_IS_ID(pn_target)) {
        compile_syntax_error(comp, pn_target, ZV_ERROR_TEXT("can't assign to expression"));
        return;
    }
    qstr target = leaf_qstr(pn_target);
    compile_node(comp, pn_value);
    // One copy goes to the name and the other stays as the value of the whole expression.
    zv_emit_bc_dup_top(comp->emit);

    scope_t *cur = comp->scope_cur;
    // The range test relies on the comprehension kinds standing together in the enum, from the
    // list form to the generator expression.
    if (comp->pass == ZV_PASS_SCOPE && cur->kind >= SCOPE_LIST_COMP && cur->kind <= SCOPE_GEN_EXPR) {
        // the name belongs to the scope around the comprehension
        id_info_t *id_parent = get_id_for_modification(cur->parent, target);
        // If the outer scope declared the name global, the comprehension must write the same
        // global and not look for a captured variable.
        if (id_parent->kind == ID_INFO_KIND_GLOBAL_EXPLICIT) {
            scope_find_or_add_id(cur, target, ID_INFO_KIND_GLOBAL_EXPLICIT)->kind = ID_INFO_KIND_GLOBAL_EXPLICIT;
        } else if (cur->parent->kind == SCOPE_MODULE) {
            compile_declare_global(comp, pn_target, target);
        } else {
            id_info_t *id = scope_find(cur, target);
            // The name may have been read earlier in the comprehension, which left an implicit
            // global entry. Undecided makes it look new, so the nonlocal declaration below does
            // not reject it as a redefinition.
            if (id != nullptr && id->kind == ID_INFO_KIND_GLOBAL_IMPLICIT) {
                id->kind = ID_INFO_KIND_UNDECIDED;
            }
            // The outer scope has just been given a local of this name, so the search for a
            // binding has something to find.
            compile_declare_nonlocal(comp, pn_target, target);
        }
    }
    compile_store_id(comp, target);
}

void compile_namedexpr(compiler_t *comp, pns_t *pns) {
    compile_namedexpr_helper(comp, pns->nodes[0], pns->nodes[1]);
}

void compile_test_if_expr(compiler_t *comp, pns_t *pns) {
    // The tree for a if c else b keeps a as the first child and puts c and b together in the
    // second. The condition is still tested first.
    pns_t *pns_else = as_struct(pns->nodes[1]);
    uint16_t l_fail = comp_next_label(comp);
    uint16_t l_end = comp_next_label(comp);
    c_if_cond(comp, pns_else->nodes[0], false, l_fail);
    compile_node(comp, pns->nodes[0]);
    zv_emit_bc_jump(comp->emit, l_end);
    zv_emit_bc_label_assign(comp->emit, l_fail);
    zv_emit_bc_adjust_stack_size(comp->emit, -1);  // only one of the branches pushes
    compile_node(comp, pns_else->nodes[1]);
    zv_emit_bc_label_assign(comp->emit, l_end);
}

void compile_lambdef(compiler_t *comp, pns_t *pns) {
    if (comp->pass == ZV_PASS_SCOPE) {
        set_blank_slot_scope(pns, scope_new_and_link(comp, SCOPE_LAMBDA, pn_t(pns), ZV_EMIT_OPT_NONE));
    }
    compile_funcdef_lambdef(comp, pn_t(pns), blank_slot_scope(pns), pns->nodes[0], RULE_varargslist);
}

// Leaves the value of the operand that decides, not a truth value. In a or b, a true a jumps to
// the end and stays on the stack; a false one is popped and b becomes the result.
void compile_or_and_test(compiler_t *comp, pns_t *pns) {
    bool is_or = kind_of(pns) == RULE_or_test;
    uint16_t l_end = comp_next_label(comp);
    size_t n = num_nodes(pns);
    for (size_t i = 0; i < n; i++) {
        compile_node(comp, pns->nodes[i]);
        if (i + 1 < n) {
            zv_emit_bc_jump_if_or_pop(comp->emit, is_or, l_end);
        }
    }
    zv_emit_bc_label_assign(comp->emit, l_end);
}

void compile_not_test_2(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    zv_emit_bc_unary_op(comp->emit, ZV_UNARY_OP_NOT);
}

void emit_comparison_op(compiler_t *comp, pn_t pn_op) {
    emit_t *e = comp->emit;
    if (ZV_PARSE_NODE_IS_TOKEN(pn_op)) {
        zv_binary_op_t op;
        switch (leaf_token(pn_op)) {
            case ZV_TOKEN_OP_LESS: op = ZV_BINARY_OP_LESS; break;
            case ZV_TOKEN_OP_MORE: op = ZV_BINARY_OP_MORE; break;
            case ZV_TOKEN_OP_DBL_EQUAL: op = ZV_BINARY_OP_EQUAL; break;
            case ZV_TOKEN_OP_LESS_EQUAL: op = ZV_BINARY_OP_LESS_EQUAL; break;
            case ZV_TOKEN_OP_MORE_EQUAL: op = ZV_BINARY_OP_MORE_EQUAL; break;
            case ZV_TOKEN_OP_NOT_EQUAL: op = ZV_BINARY_OP_NOT_EQUAL; break;
            // The parser gives a plain token just for these operators, so what remains here is in.
            // The two-word forms come as nodes and are handled below.
            default: op = ZV_BINARY_OP_IN; break;  // 'in'
        }
        zv_emit_bc_binary_op(e, op);
        return;
    }
    pns_t *pns = as_struct(pn_op);
    // not in and is not have no operation of their own: the plain test is done and its result
    // negated.
    if (kind_of(pns) == RULE_comp_op_not_in) {
        zv_emit_bc_binary_op(e, ZV_BINARY_OP_IN);
        zv_emit_bc_unary_op(e, ZV_UNARY_OP_NOT);
    } else {  // comp_op_is, with or without `not`
        zv_emit_bc_binary_op(e, ZV_BINARY_OP_IS);
        if (!ZV_PARSE_NODE_IS_NULL(pns->nodes[0])) {
            zv_emit_bc_unary_op(e, ZV_UNARY_OP_NOT);
        }
    }
}

void compile_comparison(compiler_t *comp, pns_t *pns) {
    size_t n = num_nodes(pns);
    emit_t *e = comp->emit;
    // The children alternate between operands and operators: a < b has 3, and a < b < c has 5 and
    // needs the short-circuit exit.
    bool chained = n > 3;
    uint16_t l_fail = chained ? comp_next_label(comp) : 0;
    compile_node(comp, pns->nodes[0]);
    for (size_t i = 1; i + 1 < n; i += 2) {
        bool last = i + 2 >= n;
        compile_node(comp, pns->nodes[i + 1]);
        if (!last) {
            // For a < b < c: (a, b) becomes (b, a, b), and the comparison leaves (b, result). A
            // true result is popped and b is the left operand of the next test, so b is evaluated
            // once. A false one jumps to l_fail with b still beneath it.
            zv_emit_bc_dup_top(e);
            zv_emit_bc_rot_three(e);
        }
        emit_comparison_op(comp, pns->nodes[i]);
        if (!last) {
            zv_emit_bc_jump_if_or_pop(e, false, l_fail);
        }
    }
    if (chained) {
        uint16_t l_end = comp_next_label(comp);
        zv_emit_bc_jump(e, l_end);
        zv_emit_bc_label_assign(e, l_fail);
        zv_emit_bc_adjust_stack_size(e, 1);  // the spare operand under the result
        // Brings the spare operand above the false result and drops it, so both paths end with
        // just the result.
        zv_emit_bc_rot_two(e);
        zv_emit_bc_pop_top(e);
        zv_emit_bc_label_assign(e, l_end);
    }
}

void compile_star_expr(compiler_t *comp, pns_t *pns) {
    // Stars in assignment targets and call arguments are taken apart by their own functions, so
    // one that arrives here stands where a single value is needed.
    compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("*x must be assignment target"));
}

void compile_binary_chain(compiler_t *comp, pns_t *pns) {
    // These three rules hold one operator each, so the rule names the operation and the children
    // are operands alone.
    zv_binary_op_t op = kind_of(pns) == RULE_expr ? ZV_BINARY_OP_OR
        : kind_of(pns) == RULE_xor_expr          ? ZV_BINARY_OP_XOR
                                                 : ZV_BINARY_OP_AND;
    // Applying the operator after each further operand makes the chain group from the left.
    compile_node(comp, pns->nodes[0]);
    for (size_t i = 1; i < num_nodes(pns); i++) {
        compile_node(comp, pns->nodes[i]);
        zv_emit_bc_binary_op(comp->emit, op);
    }
}

// These rules mix operators of equal rank, so tokens alternate with operands. a - b + c has 5
// children and is computed as (a - b) + c.
void compile_operator_chain(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    for (size_t i = 1; i + 1 < num_nodes(pns); i += 2) {
        compile_node(comp, pns->nodes[i + 1]);
        unsigned tok = unsigned(leaf_token(pns->nodes[i]));
        // As with augmented assignment, a fixed offset leads from token to operation, so the two
        // enums must keep these operators in the same order.
        zv_emit_bc_binary_op(comp->emit, zv_binary_op_t(tok - 36));
    }
}

void compile_factor_2(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[1]);
    zv_token_kind_t tok = leaf_token(pns->nodes[0]);
    // The grammar allows plus, minus and tilde here, so the last case needs no test.
    zv_unary_op_t op = tok == ZV_TOKEN_OP_PLUS ? ZV_UNARY_OP_POSITIVE
        : tok == ZV_TOKEN_OP_MINUS             ? ZV_UNARY_OP_NEGATIVE
                                               : ZV_UNARY_OP_INVERT;
    zv_emit_bc_unary_op(comp->emit, op);
}

void compile_power(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    compile_node(comp, pns->nodes[1]);
    zv_emit_bc_binary_op(comp->emit, ZV_BINARY_OP_POWER);
}

void compile_atom_expr_await(compiler_t *comp, pns_t *pns) {
    scope_kind_t k = comp->scope_cur->kind;
    // Class bodies, modules and comprehension scopes are refused, since the suspension needs a
    // function that can become a generator.
    if (k != SCOPE_FUNCTION && k != SCOPE_LAMBDA) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("'await' outside function"));
        return;
    }
    // Child 1 holds the trailers. In await f(x) the call belongs to the operand, so it is made
    // before the result is awaited.
    if (ZV_PARSE_NODE_IS_NULL(pns->nodes[1])) {
        compile_node(comp, pns->nodes[0]);
    } else {
        compile_atom_expr_normal(comp, pns);
    }
    // The result of __await__ is driven as it stands, without the GET_ITER that compile_yield_from
    // puts in front.
    zv_emit_bc_load_method(comp->emit, ZV_QSTR___await__, false);
    zv_emit_bc_call_method(comp->emit, 0, 0, 0);
    zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    zv_emit_bc_yield(comp->emit, ZV_EMIT_YIELD_FROM);
}

// A plain dict display as the argument of OrderedDict(...): its first item (null for
// `{}`) and the items after it.
bool ordered_dict_items(pn_t pn_arg, pn_t *first, size_t *n_rest, pn_t **rest) {
    *first = ZV_PARSE_NODE_NULL;
    *n_rest = 0;
    // A false result isn't an error: the caller then compiles the call in the ordinary way. That
    // covers other arguments, sets and comprehensions.
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(pn_arg, RULE_atom_brace)) {
        return false;
    }
    pn_t inner = as_struct(pn_arg)->nodes[0];
    if (ZV_PARSE_NODE_IS_NULL(inner)) {
        return true;
    }
    // A display with one item has no wrapper around it, so the item is the inner node itself.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_dictorsetmaker_item)) {
        *first = inner;
        return true;
    }
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_dictorsetmaker)) {
        return false;
    }
    pns_t *dsm = as_struct(inner);
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(dsm->nodes[1], RULE_dictorsetmaker_list)
        || !ZV_PARSE_NODE_IS_STRUCT_KIND(dsm->nodes[0], RULE_dictorsetmaker_item)) {
        return false;
    }
    size_t n = extract_list(&as_struct(dsm->nodes[1])->nodes[0], RULE_dictorsetmaker_list2, rest);
    // Mixed displays such as {1: 2, 3} are turned down here and get their error message from
    // compile_atom_brace.
    for (size_t i = 0; i < n; i++) {
        if (!ZV_PARSE_NODE_IS_STRUCT_KIND((*rest)[i], RULE_dictorsetmaker_item)) {
            return false;
        }
    }
    *first = dsm->nodes[0];
    *n_rest = n;
    return true;
}

void compile_trailers_from(compiler_t *comp, size_t i, size_t n, pn_t *trailers) {
    for (; i < n; i++) {
        // A name followed by a call is compiled as a method call, which pushes the function and
        // its self without making a bound method object. In a.b.c(1), .b is an ordinary load and
        // .c(1) is the pair. The additional step of i skips the parentheses already used.
        if (i + 1 < n && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[i], RULE_trailer_period)
            && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[i + 1], RULE_trailer_paren)) {
            zv_emit_bc_load_method(comp->emit, leaf_qstr(as_struct(trailers[i])->nodes[0]), false);
            compile_trailer_paren_helper(comp, as_struct(trailers[i + 1])->nodes[0], true, 0);
            i++;
        } else {
            compile_node(comp, trailers[i]);
        }
    }
}

void compile_atom_expr_normal(compiler_t *comp, pns_t *pns) {
    pn_t atom = pns->nodes[0];
    pn_t *trailers;
    size_t n = extract_list(&pns->nodes[1], RULE_atom_expr_trailers, &trailers);
    emit_t *e = comp->emit;
    size_t i = 0;

    // Limited to a call without arguments in a plain function; super with arguments is an ordinary
    // call.
    if (n > 0 && is_id(atom, ZV_QSTR_super) && comp->scope_cur->kind == SCOPE_FUNCTION
        && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[0], RULE_trailer_paren)
        && ZV_PARSE_NODE_IS_NULL(as_struct(trailers[0])->nodes[0])) {
        // super() -> super(__class__, <first parameter>); `super` itself is the callee
        // (and what LOAD_SUPER_METHOD consumes below the two)
        compile_node(comp, atom);
        // In the scope pass this read is what makes the method ask for __class__. The search
        // outward then finds the entry in the class scope and captures it, and compile_scope makes
        // the class body hand out the cell.
        compile_load_id(comp, ZV_QSTR___class__);
        scope_t *s = comp->scope_cur;
        bool found = false;
        // Parameters are declared before the body is walked, so the first flagged entry is the
        // first parameter, whatever its name.
        for (size_t k = 0; k < s->id_info_len; k++) {
            if (s->id_info[k].flags & ID_FLAG_IS_PARAM) {
                compile_load_id(comp, s->id_info[k].qst);
                found = true;
                break;
            }
        }
        if (!found) {
            compile_syntax_error(comp, trailers[0], ZV_ERROR_TEXT("super() can't find self"));
            return;
        }
        // super().m(...) is looked up directly with the three values on the stack, with no super
        // object being made. Trailers 0 to 2 are used up by then, so i is 3. In other uses the
        // object is made by a call with two arguments, and the remaining trailers apply to it.
        if (n >= 3 && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[1], RULE_trailer_period)
            && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[2], RULE_trailer_paren)) {
            zv_emit_bc_load_method(e, leaf_qstr(as_struct(trailers[1])->nodes[0]), true);
            compile_trailer_paren_helper(comp, as_struct(trailers[2])->nodes[0], true, 0);
            i = 3;
        } else {
            zv_emit_bc_call_function(e, 2, 0, 0);
            i = 1;
        }
        compile_trailers_from(comp, i, n, trailers);
        return;
    }

    if (n > 0 && is_id(atom, ZV_QSTR_OrderedDict) && ZV_PARSE_NODE_IS_STRUCT_KIND(trailers[0], RULE_trailer_paren)) {
        pn_t first;
        size_t n_rest;
        pn_t *rest = nullptr;
        if (ordered_dict_items(as_struct(trailers[0])->nodes[0], &first, &n_rest, &rest)) {
            // no intermediate dict, so the literal's order survives
            compile_load_id(comp, ZV_QSTR_OrderedDict);
            zv_emit_bc_call_function(e, 0, 0, 0);
            if (!ZV_PARSE_NODE_IS_NULL(first)) {
                compile_node(comp, first);  // value, key
                zv_emit_bc_store_map(e);
            }
            for (size_t k = 0; k < n_rest; k++) {
                compile_node(comp, rest[k]);
                zv_emit_bc_store_map(e);
            }
            compile_trailers_from(comp, 1, n, trailers);
            return;
        }
    }

    compile_node(comp, atom);
    compile_trailers_from(comp, 0, n, trailers);
}

// A keyword argument (name=value), as opposed to the positional forms an `argument`
// node also holds (a lone generator expression, name := value).
bool is_keyword_argument(pn_t arg) {
    // An argument node also covers forms without a keyword, so the kind of its second child has to
    // be looked at.
    if (!ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_argument)) {
        return false;
    }
    pn_t second = as_struct(arg)->nodes[1];
    return !ZV_PARSE_NODE_IS_STRUCT_KIND(second, RULE_comp_for) && !ZV_PARSE_NODE_IS_STRUCT_KIND(second, RULE_argument_3);
}

// Pushes the arguments and emits the call. Positional and star arguments go first, then
// the keyword pairs: the call reads n_pos positionals and then n_kw pairs, and the star
// bitmap counts positionals (extras included), so a star argument written after a
// keyword one is moved ahead of the pairs (evaluated before them, as CPython does).
void compile_trailer_paren_helper(compiler_t *comp, pn_t pn_arglist, bool is_method_call, size_t n_positional_extra) {
    pn_t *args;
    size_t n_args = extract_list(&pn_arglist, RULE_arglist, &args);
    // Starts from the arguments the caller has pushed already, so positions in the star bitmap
    // match the real stack order.
    size_t n_positional = n_positional_extra;
    size_t n_keyword = 0;
    size_t star_flags = 0;
    size_t star_bitmap = 0;
    emit_t *e = comp->emit;

    bool seen_keyword = false;
    bool seen_dbl_star = false;
    for (size_t i = 0; i < n_args; i++) {
        pn_t arg = args[i];
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_arglist_dbl_star)) {
            seen_dbl_star = true;
            continue;
        }
        if (is_keyword_argument(arg)) {
            // Catches f(a.b=1): the parser accepts an expression before the equals sign.
            if (!ZV_PARSE_NODE_IS_ID(as_struct(arg)->nodes[0])) {
                compile_syntax_error(comp, arg, ZV_ERROR_TEXT("LHS of keyword arg must be an id"));
                return;
            }
            seen_keyword = true;
            continue;
        }
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_arglist_star)) {
            if (seen_dbl_star) {
                compile_syntax_error(comp, arg, ZV_ERROR_TEXT("* arg after **"));
                return;
            }
            // A higher index would set a bit outside the bitmap's range. The limit counts
            // positionals up to the star; those after the last star don't matter to it.
            if (n_positional > MAX_STAR_ARG_INDEX) {
                compile_syntax_error(comp, arg, ZV_ERROR_TEXT("too many args"));
                return;
            }
            star_flags |= 1;
            // In f(a, *b, c, *d) the stars are at 1 and 3, which gives 2 + 8 = 10. For class
            // A(*bases), with two extras, the star is at 2 and gives 4.
            star_bitmap |= size_t(1) << n_positional;
            compile_node(comp, as_struct(arg)->nodes[0]);
            n_positional++;
            continue;
        }
        if (seen_dbl_star) {
            compile_syntax_error(comp, arg, ZV_ERROR_TEXT("positional arg after **"));
            return;
        }
        if (seen_keyword) {
            compile_syntax_error(comp, arg, ZV_ERROR_TEXT("positional arg after keyword arg"));
            return;
        }
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_argument)) {
            pns_t *pns_arg = as_struct(arg);
            pn_t second = pns_arg->nodes[1];
            if (ZV_PARSE_NODE_IS_STRUCT_KIND(second, RULE_comp_for)) {
                if (n_args > 1 || n_positional_extra > 0) {
                    // only a lone generator argument may drop its parentheses
                    compile_syntax_error(comp, arg, ZV_ERROR_TEXT("generator expression must be parenthesized"));
                    return;
                }
                // In f(x for x in y) the parser keeps the generator as an argument node, which has
                // the shape that compile_comprehension expects.
                compile_comprehension(comp, pns_arg, SCOPE_GEN_EXPR);
            } else {
                compile_namedexpr_helper(comp, pns_arg->nodes[0], as_struct(second)->nodes[0]);
            }
        } else {
            compile_node(comp, arg);
        }
        n_positional++;
    }
    for (size_t i = 0; i < n_args && comp_ok(comp); i++) {
        pn_t arg = args[i];
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_arglist_dbl_star)) {
            star_flags |= 2;
            // A double-star mapping takes the place of one keyword pair, with null where the name
            // would be, so it counts as one in n_keyword.
            zv_emit_bc_load_null(e);
            compile_node(comp, as_struct(arg)->nodes[0]);
            n_keyword++;
        } else if (is_keyword_argument(arg)) {
            zv_emit_bc_load_const_str(e, leaf_qstr(as_struct(arg)->nodes[0]));
            compile_node(comp, as_struct(arg)->nodes[1]);
            n_keyword++;
        }
    }
    if (!comp_ok(comp)) {
        return;
    }
    if (star_flags != 0) {
        // Pushed last, so it is on top when the call reads it. A call with just ** pushes a bitmap
        // of 0, because the call looks for one as soon as either flag is set.
        zv_emit_bc_load_const_small_int(e, zv_int_t(star_bitmap));
    }
    if (n_positional > 255 || n_keyword > 255) {
        compile_syntax_error(comp, pn_arglist, ZV_ERROR_TEXT("too many args"));
        return;
    }
    if (is_method_call) {
        zv_emit_bc_call_method(e, n_positional, n_keyword, star_flags);
    } else {
        zv_emit_bc_call_function(e, n_positional, n_keyword, star_flags);
    }
}

void compile_trailer_paren(compiler_t *comp, pns_t *pns) {
    compile_trailer_paren_helper(comp, pns->nodes[0], false, 0);
}

void compile_trailer_bracket(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    zv_emit_bc_subscr(comp->emit, ZV_EMIT_SUBSCR_LOAD);
}

void compile_trailer_period(compiler_t *comp, pns_t *pns) {
    zv_emit_bc_attr(comp->emit, leaf_qstr(pns->nodes[0]), ZV_EMIT_ATTR_LOAD);
}

// The part of a slice after the first colon (start is already on the stack).
void compile_slice_rest(compiler_t *comp, pns_t *pns3) {
    emit_t *e = comp->emit;
    pn_t rest = pns3->nodes[0];
    if (ZV_PARSE_NODE_IS_NULL(rest)) {
        zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
        zv_emit_bc_build(e, 2, ZV_EMIT_BUILD_SLICE);
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(rest, RULE_subscript_3c)) {  // x[a::step]
        zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
        pn_t step = as_struct(rest)->nodes[0];
        if (ZV_PARSE_NODE_IS_NULL(step)) {
            zv_emit_bc_build(e, 2, ZV_EMIT_BUILD_SLICE);
        } else {
            compile_node(comp, step);
            zv_emit_bc_build(e, 3, ZV_EMIT_BUILD_SLICE);
        }
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(rest, RULE_subscript_3d)) {  // x[a:b:...]
        pns_t *d = as_struct(rest);
        compile_node(comp, d->nodes[0]);
        // The step can come wrapped in a node for its own colon; inside the wrapper it may be
        // null, as in x[a:b:].
        pn_t step = ZV_PARSE_NODE_IS_STRUCT_KIND(d->nodes[1], RULE_sliceop) ? as_struct(d->nodes[1])->nodes[0]
                                                                            : d->nodes[1];
        if (ZV_PARSE_NODE_IS_NULL(step)) {
            zv_emit_bc_build(e, 2, ZV_EMIT_BUILD_SLICE);
        } else {
            compile_node(comp, step);
            zv_emit_bc_build(e, 3, ZV_EMIT_BUILD_SLICE);
        }
    } else {
        compile_node(comp, rest);
        zv_emit_bc_build(e, 2, ZV_EMIT_BUILD_SLICE);
    }
}

void compile_subscript_2(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[0]);
    compile_slice_rest(comp, as_struct(pns->nodes[1]));
}

void compile_subscript_3(compiler_t *comp, pns_t *pns) {
    // An omitted start is None, so the rest can assume that one value is on the stack.
    zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
    compile_slice_rest(comp, pns);
}

// Value below, key on top: callers follow this with STORE_MAP, and the comprehension store takes
// the same layout.
void compile_dictorsetmaker_item(compiler_t *comp, pns_t *pns) {
    compile_node(comp, pns->nodes[1]);  // value
    compile_node(comp, pns->nodes[0]);  // key
}

void compile_atom_paren(compiler_t *comp, pns_t *pns) {
    pn_t inner = pns->nodes[0];
    if (ZV_PARSE_NODE_IS_NULL(inner)) {
        // () has no inner node. It is built as an empty tuple and not through the list of items.
        zv_emit_bc_build(comp->emit, 0, ZV_EMIT_BUILD_TUPLE);
        return;
    }
    pns_t *tl = as_struct(inner);  // a testlist_comp: the parser drops other parentheses
    if (has_comp_for(tl)) {
        compile_comprehension(comp, tl, SCOPE_GEN_EXPR);
    } else {
        compile_build_tuple_of(comp, tl);
    }
}

void compile_atom_bracket(compiler_t *comp, pns_t *pns) {
    pn_t inner = pns->nodes[0];
    emit_t *e = comp->emit;
    // Three shapes: nothing inside, a list of items or a comprehension, and one lone item, for
    // which the parser makes no list node.
    if (ZV_PARSE_NODE_IS_NULL(inner)) {
        zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_LIST);
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_testlist_comp)) {
        pns_t *tl = as_struct(inner);
        if (has_comp_for(tl)) {
            compile_comprehension(comp, tl, SCOPE_LIST_COMP);
        } else {
            for (size_t i = 0; i < num_nodes(tl); i++) {
                compile_node(comp, tl->nodes[i]);
            }
            zv_emit_bc_build(e, num_nodes(tl), ZV_EMIT_BUILD_LIST);
        }
    } else {
        compile_node(comp, inner);
        zv_emit_bc_build(e, 1, ZV_EMIT_BUILD_LIST);
    }
}

void compile_atom_brace(compiler_t *comp, pns_t *pns) {
    pn_t inner = pns->nodes[0];
    emit_t *e = comp->emit;
    if (ZV_PARSE_NODE_IS_NULL(inner)) {
        zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_MAP);
        return;
    }
    pn_t first = inner;
    pn_t *rest = nullptr;
    size_t n_rest = 0;
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(inner, RULE_dictorsetmaker)) {
        pns_t *dsm = as_struct(inner);
        // The first item settles whether this is a dict or a set, and later items must agree with
        // it. A single item has no wrapper, in which case it is the inner node itself and n_rest
        // stays 0.
        first = dsm->nodes[0];
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(dsm->nodes[1], RULE_comp_for)) {
            bool is_dict = ZV_PARSE_NODE_IS_STRUCT_KIND(first, RULE_dictorsetmaker_item);
            compile_comprehension(comp, dsm, is_dict ? SCOPE_DICT_COMP : SCOPE_SET_COMP);
            return;
        }
        n_rest = extract_list(&as_struct(dsm->nodes[1])->nodes[0], RULE_dictorsetmaker_list2, &rest);
    }
    bool is_dict = ZV_PARSE_NODE_IS_STRUCT_KIND(first, RULE_dictorsetmaker_item);
    size_t n = n_rest + 1;
    if (is_dict) {
        // The map is made first and filled pair by pair, so a long dict display doesn't need stack
        // space for all its items. A set is built after all its values are pushed.
        zv_emit_bc_build(e, n, ZV_EMIT_BUILD_MAP);
    }
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        pn_t item = i == 0 ? first : rest[i - 1];
        bool item_is_pair = ZV_PARSE_NODE_IS_STRUCT_KIND(item, RULE_dictorsetmaker_item);
        if (is_dict && !item_is_pair) {
            compile_syntax_error(comp, item, ZV_ERROR_TEXT("expecting key:value for dict"));
            return;
        }
        if (!is_dict && item_is_pair) {
            compile_syntax_error(comp, item, ZV_ERROR_TEXT("expecting just a value for set"));
            return;
        }
        compile_node(comp, item);
        if (is_dict) {
            zv_emit_bc_store_map(e);
        }
    }
    if (!is_dict) {
        zv_emit_bc_build(e, n, ZV_EMIT_BUILD_SET);
    }
}

void compile_yield_expr(compiler_t *comp, pns_t *pns) {
    scope_kind_t k = comp->scope_cur->kind;
    // Comprehensions have scopes of their own and are refused here, as are class bodies and
    // modules.
    if (k != SCOPE_FUNCTION && k != SCOPE_LAMBDA) {
        compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("'yield' outside function"));
        return;
    }
    pn_t arg = pns->nodes[0];
    if (ZV_PARSE_NODE_IS_NULL(arg)) {
        zv_emit_bc_load_const_tok(comp->emit, ZV_TOKEN_KW_NONE);
        zv_emit_bc_yield(comp->emit, ZV_EMIT_YIELD_VALUE);
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(arg, RULE_yield_arg_from)) {
        // The flag was put on the scope before its body was walked, so it can be relied on here.
        if (comp->scope_cur->scope_flags & ZV_SCOPE_FLAG_ASYNC) {
            compile_syntax_error(comp, pn_t(pns), ZV_ERROR_TEXT("'yield from' inside async function"));
            return;
        }
        compile_node(comp, as_struct(arg)->nodes[0]);
        compile_yield_from(comp);
    } else {
        compile_node(comp, arg);
        zv_emit_bc_yield(comp->emit, ZV_EMIT_YIELD_VALUE);
    }
}

void compile_const_object(compiler_t *comp, pns_t *pns) {
    zv_emit_bc_load_const_obj(comp->emit, zv_parse_node_const_object(pns));
}

void compile_pass_stmt(compiler_t *, pns_t *) {}

// Compiles a comprehension as a function that is called on the spot with one argument. Its scope
// hangs in the blank slot of the first for clause. The outermost iterable is evaluated here, in
// the enclosing scope; the rest runs in the new one.
void compile_comprehension(compiler_t *comp, pns_t *pns, scope_kind_t kind) {
    pns_t *comp_for = as_struct(pns->nodes[1]);
    if (comp->pass == ZV_PASS_SCOPE) {
        set_blank_slot_scope(comp_for, scope_new_and_link(comp, kind, pn_t(pns), ZV_EMIT_OPT_NONE));
    }
    scope_t *cscope = blank_slot_scope(comp_for);
    close_over_variables_etc(comp, pn_t(pns), cscope, 0, 0);
    compile_node(comp, comp_for->nodes[1]);  // outermost iterable, in this scope
    // A generator expression runs later, so its iterator is obtained now and an object that can't
    // be iterated fails where the expression is written. The other forms get their iterator inside
    // the function.
    if (kind == SCOPE_GEN_EXPR) {
        zv_emit_bc_get_iter(comp->emit, false);
    }
    zv_emit_bc_call_function(comp->emit, 1, 0, 0);
}

// --- dispatch --------------------------------------------------------------------------------

typedef void (*compile_function_t)(compiler_t *, pns_t *);

// Indexed by rule number, so the entries must stand in the order of the rule enum. The size is
// fixed by RULE_const_object; a missing entry at the end would be null and not a compile error.
constexpr compile_function_t compile_function[RULE_const_object + 1] = {
    compile_generic_all_nodes,     // file_input
    compile_generic_all_nodes,     // file_input_2
    compile_decorated,             // decorated
    compile_funcdef,               // funcdef
    compile_generic_all_nodes,     // simple_stmt_2
    compile_expr_stmt,             // expr_stmt
    compile_build_tuple_of,        // testlist_star_expr
    compile_del_stmt,              // del_stmt
    compile_pass_stmt,             // pass_stmt
    compile_break_stmt,            // break_stmt
    compile_continue_stmt,         // continue_stmt
    compile_return_stmt,           // return_stmt
    compile_yield_stmt,            // yield_stmt
    compile_raise_stmt,            // raise_stmt
    compile_import_name,           // import_name
    compile_import_from,           // import_from
    compile_global_nonlocal_stmt,  // global_stmt
    compile_global_nonlocal_stmt,  // nonlocal_stmt
    compile_assert_stmt,           // assert_stmt
    compile_async_stmt,            // async_stmt
    compile_if_stmt,               // if_stmt
    compile_while_stmt,            // while_stmt
    compile_for_stmt,              // for_stmt
    compile_try_stmt,              // try_stmt
    compile_with_stmt,             // with_stmt
    compile_generic_all_nodes,     // suite_block_stmts
    compile_namedexpr,             // namedexpr_test
    compile_test_if_expr,          // test_if_expr
    compile_lambdef,               // lambdef
    compile_lambdef,               // lambdef_nocond
    compile_or_and_test,           // or_test
    compile_or_and_test,           // and_test
    compile_not_test_2,            // not_test_2
    compile_comparison,            // comparison
    compile_star_expr,             // star_expr
    compile_binary_chain,          // expr
    compile_binary_chain,          // xor_expr
    compile_binary_chain,          // and_expr
    compile_operator_chain,        // shift_expr
    compile_operator_chain,        // arith_expr
    compile_operator_chain,        // term
    compile_factor_2,              // factor_2
    compile_power,                 // power
    compile_atom_expr_await,       // atom_expr_await
    compile_atom_expr_normal,      // atom_expr_normal
    compile_atom_paren,            // atom_paren
    compile_atom_bracket,          // atom_bracket
    compile_atom_brace,            // atom_brace
    compile_trailer_paren,         // trailer_paren
    compile_trailer_bracket,       // trailer_bracket
    compile_trailer_period,        // trailer_period
    compile_build_tuple_of,        // subscriptlist
    compile_subscript_2,           // subscript_2
    compile_subscript_3,           // subscript_3
    compile_build_tuple_of,        // testlist
    compile_dictorsetmaker_item,   // dictorsetmaker_item
    compile_classdef,              // classdef
    compile_yield_expr,            // yield_expr
    compile_const_object,          // const_object
};
// Spot checks that the enum and the table above haven't drifted apart. A rule added or moved must
// be matched in the table and here.
static_assert(RULE_yield_expr == 57 && RULE_classdef == 56 && RULE_testlist == 54 && RULE_decorated == 2);

void compile_generic_all_nodes(compiler_t *comp, pns_t *pns) {
    size_t n = num_nodes(pns);
    for (size_t i = 0; i < n; i++) {
        // An error in one child ends the walk, because the state that later children rely on may
        // be incomplete.
        compile_node(comp, pns->nodes[i]);
        if (!comp_ok(comp)) {
            break;
        }
    }
}

void compile_node(compiler_t *comp, pn_t pn) {
    // Optional parts of the grammar are null, so callers can pass them on without a test. Nothing
    // is pushed for them, which matters where a value is expected.
    if (ZV_PARSE_NODE_IS_NULL(pn)) {
        return;
    }
    zv_cstack_check();  // the tree walk recurses as deep as the source nests
    emit_t *e = comp->emit;
    if (ZV_PARSE_NODE_IS_SMALL_INT(pn)) {
        zv_emit_bc_load_const_small_int(e, ZV_PARSE_NODE_LEAF_SMALL_INT(pn));
        return;
    }
    if (ZV_PARSE_NODE_IS_LEAF(pn)) {
        switch (ZV_PARSE_NODE_LEAF_KIND(pn)) {
            case ZV_PARSE_NODE_ID:
                compile_load_id(comp, leaf_qstr(pn));
                break;
            case ZV_PARSE_NODE_STRING:
                zv_emit_bc_load_const_str(e, leaf_qstr(pn));
                break;
            default: {  // token
                zv_token_kind_t tok = leaf_token(pn);
                // An empty line in the source arrives as a lone newline token and makes no code.
                // Other tokens that get here are constants such as None or the ellipsis.
                if (tok != ZV_TOKEN_NEWLINE) {
                    zv_emit_bc_load_const_tok(e, tok);
                }
                break;
            }
        }
        return;
    }
    pns_t *pns = as_struct(pn);
    zv_emit_bc_set_source_line(e, pns->source_line);
    size_t outer_line = comp->cur_line;
    if (pns->source_line != 0) {  // folded constants carry line 0
        comp->cur_line = pns->source_line;
    }
    unsigned rule = kind_of(pns);
    // Rules numbered above the table's end have no code of their own and just pass on to their
    // children.
    if (rule <= RULE_const_object) {
        compile_function[rule](comp, pns);
    } else {
        compile_generic_all_nodes(comp, pns);
    }
    // Restored so that an error at a leaf that follows this child is reported on the line of the
    // rule around it.
    comp->cur_line = outer_line;
}

// --- comprehension bodies -------------------------------------------------------------------

void compile_scope_comp_iter(compiler_t *comp, pns_t *comp_for, pn_t pn_element, size_t for_depth) {
    emit_t *e = comp->emit;
    // Emits one for level of a comprehension: fetch, store into the target, conditions, then
    // either the element or a deeper level. The iterator is on the stack when it is called and
    // gone at its end.
    uint16_t l_top = comp_next_label(comp);
    uint16_t l_end = comp_next_label(comp);
    zv_emit_bc_label_assign(e, l_top);
    zv_emit_bc_for_iter(e, l_end);
    c_assign(comp, comp_for->nodes[0], ASSIGN_STORE);

    pn_t tail = comp_for->nodes[2];
    // Follows the clauses written after this for. Conditions are dealt with in the loop, a further
    // for by recursion, and the end of the chain compiles the element.
    for (;;) {
        if (ZV_PARSE_NODE_IS_NULL(tail)) {
            compile_node(comp, pn_element);
            if (comp->scope_cur->kind == SCOPE_GEN_EXPR) {
                zv_emit_bc_yield(e, ZV_EMIT_YIELD_VALUE);
                zv_emit_bc_pop_top(e);
            } else {
                // The collection lies below the iterators, and the distance grows by four slots
                // for each for level. At depth 0 it is 5, one iterator and the element on top;
                // with a nested for it is 9.
                zv_emit_bc_store_comp(e, comp->scope_cur->kind, 4 * for_depth + 5);
            }
            break;
        }
        pns_t *t = as_struct(tail);
        if (kind_of(t) == RULE_comp_if) {
            // A failed condition goes straight to the next item of the loop it belongs to, as
            // continue would.
            c_if_cond(comp, t->nodes[0], false, l_top);
            tail = t->nodes[1];
            continue;
        }
        // a nested `for`
        compile_node(comp, t->nodes[1]);
        zv_emit_bc_get_iter(e, true);
        compile_scope_comp_iter(comp, t, pn_element, for_depth + 1);
        break;
    }
    zv_emit_bc_jump(e, l_top);
    zv_emit_bc_label_assign(e, l_end);
    zv_emit_bc_for_iter_end(e);
}

// --- condition jumps ---------------------------------------------------------------------

void c_if_cond(compiler_t *comp, pn_t pn, bool jump_if, uint16_t label) {
    emit_t *e = comp->emit;
    // A constant condition becomes a plain jump or nothing at all. Callers that test the same
    // constants know when their label stays unused.
    if (zv_parse_node_is_const_false(pn)) {
        if (!jump_if) {
            zv_emit_bc_jump(e, label);
        }
        return;
    }
    if (zv_parse_node_is_const_true(pn)) {
        if (jump_if) {
            zv_emit_bc_jump(e, label);
        }
        return;
    }
    if (ZV_PARSE_NODE_IS_STRUCT(pn)) {
        pns_t *pns = as_struct(pn);
        unsigned rule = kind_of(pns);
        if (rule == RULE_or_test || rule == RULE_and_test) {
            zv_emit_bc_set_source_line(e, pns->source_line);
            size_t n = num_nodes(pns);
            // `or` jumping on false and `and` jumping on true need a local exit
            bool short_circuit = (rule == RULE_or_test) != jump_if;
            if (short_circuit) {
                uint16_t l_local = comp_next_label(comp);
                for (size_t i = 0; i + 1 < n; i++) {
                    c_if_cond(comp, pns->nodes[i], !jump_if, l_local);
                }
                c_if_cond(comp, pns->nodes[n - 1], jump_if, label);
                zv_emit_bc_label_assign(e, l_local);
            } else {
                for (size_t i = 0; i < n; i++) {
                    c_if_cond(comp, pns->nodes[i], jump_if, label);
                }
            }
            return;
        }
        if (rule == RULE_not_test_2) {
            // not is compiled away by turning the jump sense round, so double negation costs
            // nothing.
            c_if_cond(comp, pns->nodes[0], !jump_if, label);
            return;
        }
    }
    // Other expressions are evaluated in full and the jump pops the value, so the stack is level
    // on both paths.
    compile_node(comp, pn);
    zv_emit_bc_pop_jump_if(e, jump_if, label);
}

// --- scopes: parameters, slots, passes ---------------------------------------------------

void compile_scope_func_param(compiler_t *comp, pn_t pn) {
    scope_t *scope = comp->scope_cur;
    // A ** parameter has to be the last, so meeting another one after it is an error.
    if (scope->scope_flags & ZV_SCOPE_FLAG_VARKEYWORDS) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("invalid syntax"));
        return;
    }
    qstr name = ZV_QSTR_NULL;
    uint8_t flags = ID_FLAG_IS_PARAM;
    pn_t pn_name = pn;
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_typedargslist_name)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_varargslist_name)) {
        pn_name = as_struct(pn)->nodes[0];
    }
    if (ZV_PARSE_NODE_IS_ID(pn_name)) {
        name = leaf_qstr(pn_name);
        // The counts give the function's signature: names before the star are filled by position,
        // those after it by name alone.
        if (comp->have_star) {
            scope->num_kwonly_args++;
        } else {
            scope->num_pos_args++;
        }
    } else if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_typedargslist_star)
        || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_varargslist_star)) {
        if (comp->have_star) {
            compile_syntax_error(comp, pn, ZV_ERROR_TEXT("invalid syntax"));
            return;
        }
        comp->have_star = true;
        pn_t star = as_struct(pn)->nodes[0];
        // A star parameter with an annotation has its name inside another node; the annotation is
        // ignored.
        if (ZV_PARSE_NODE_IS_STRUCT_KIND(star, RULE_tfpdef)) {
            star = as_struct(star)->nodes[0];
        }
        // A bare * just separates the keyword-only parameters: it sets have_star but declares no
        // name and takes no extra arguments.
        if (!ZV_PARSE_NODE_IS_NULL(star)) {
            scope->scope_flags |= ZV_SCOPE_FLAG_VARARGS;
            name = leaf_qstr(star);
            flags = ID_FLAG_IS_PARAM | ID_FLAG_IS_STAR_PARAM;
        }
    } else {  // ** parameter
        scope->scope_flags |= ZV_SCOPE_FLAG_VARKEYWORDS;
        name = leaf_qstr(as_struct(pn)->nodes[0]);
        flags = ID_FLAG_IS_PARAM | ID_FLAG_IS_DBL_STAR_PARAM;
    }
    if (name == ZV_QSTR_NULL) {
        return;
    }
    bool added;
    id_info_t *id = scope_find_or_add_id(scope, name, ID_INFO_KIND_LOCAL, &added);
    // An entry that already exists means an earlier parameter of the same name. Nothing else can
    // have made one, as the body has not been walked yet.
    if (!added) {
        compile_syntax_error(comp, pn, ZV_ERROR_TEXT("argument name reused"));
        return;
    }
    // The flags are needed later: compile_atom_expr_normal looks for the first parameter with
    // them, and scope_compute_slots uses them to keep arguments in the leading slots.
    id->flags = flags;
}

// Runs before the body in the scope pass, so parameters have the first entries in the name list,
// in source order.
void compile_scope_params(compiler_t *comp, pn_t pn_params, unsigned list_rule) {
    comp->have_star = false;
    pn_t *params;
    size_t n = extract_list(&pn_params, list_rule, &params);
    for (size_t i = 0; i < n && comp_ok(comp); i++) {
        compile_scope_func_param(comp, params[i]);
    }
}

// Returns true when the pass is complete.
bool compile_scope(compiler_t *comp, scope_t *scope, pass_kind_t pass) {
    // Everything that steers the walk is reset here, because the passes have to start alike to
    // make the same calls and hand out the same labels.
    comp->pass = pass;
    comp->scope_cur = scope;
    comp->next_label = 0;
    comp->cur_except_level = 0;
    comp->break_label = NO_LABEL;
    comp->continue_label = NO_LABEL;
    comp->break_continue_except_level = 0;
    comp->cur_line = ZV_PARSE_NODE_IS_STRUCT(pn_t(scope->pn)) ? ZV_PARSE_NODE_STRUCT(pn_t(scope->pn))->source_line : 0;
    // The sizes are maxima collected during the walks, so they start from zero in the first pass
    // and are kept after it.
    if (pass == ZV_PASS_SCOPE) {
        scope->stack_size = 0;
        scope->exc_stack_size = 0;
    }
    emit_t *e = comp->emit;
    zv_emit_bc_start_pass(e, pass, scope);

    pn_t pn = pn_t(scope->pn);
    // For eval the value of the expression is what the code returns. The other modules return
    // None, pushed after the statements.
    if (ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_eval_input)) {
        compile_node(comp, as_struct(pn)->nodes[0]);
    } else if (scope->kind == SCOPE_MODULE) {
        compile_node(comp, pn);
        zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    } else if (scope->kind == SCOPE_FUNCTION) {
        pns_t *pns = as_struct(pn);
        if (pass == ZV_PASS_SCOPE) {
            // Parameters are declared once. In later passes their entries exist, and declaring
            // them again would be reported as reused names.
            compile_scope_params(comp, pns->nodes[1], RULE_typedargslist);
        }
        compile_node(comp, pns->nodes[3]);
        // The return for a body that runs off its end. It is emitted even if the body finishes
        // with a return of its own.
        zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    } else if (scope->kind == SCOPE_LAMBDA) {
        pns_t *pns = as_struct(pn);
        if (pass == ZV_PASS_SCOPE) {
            compile_scope_params(comp, pns->nodes[0], RULE_varargslist);
        }
        compile_node(comp, pns->nodes[1]);
        // A lambda with a yield is a generator: its expression is run for the yields, and its
        // value is replaced by None.
        if (scope->scope_flags & ZV_SCOPE_FLAG_GENERATOR) {
            zv_emit_bc_pop_top(e);
            zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
        }
    } else if (scope->kind == SCOPE_CLASS) {
        pns_t *pns = as_struct(pn);
        if (pass == ZV_PASS_SCOPE) {
            // Gives methods an entry to capture when they use __class__ or super(). If none does,
            // it stays local and takes no slot.
            scope_find_or_add_id(scope, ZV_QSTR___class__, ID_INFO_KIND_LOCAL);
        }
        // The body starts with two ordinary stores into the class namespace: the module's __name__
        // becomes __module__, and the class name becomes __qualname__.
        compile_load_id(comp, ZV_QSTR___name__);
        compile_store_id(comp, ZV_QSTR___module__);
        zv_emit_bc_load_const_str(e, leaf_qstr(pns->nodes[0]));
        compile_store_id(comp, ZV_QSTR___qualname__);
        compile_node(comp, pns->nodes[2]);
        id_info_t *id = scope_find(scope, ZV_QSTR___class__);
        // If a method captured __class__, the body returns the cell so that the class can be put
        // into it once it exists. Otherwise it returns None, as there is nothing to fill in.
        if (id->kind == ID_INFO_KIND_LOCAL) {
            zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
        } else {
            zv_emit_bc_load_local(e, ZV_QSTR___class__, id->local_num, 0);  // the cell itself
        }
    } else {  // comprehensions and generator expressions
        pns_t *pns = as_struct(pn);
        pns_t *comp_for = as_struct(pns->nodes[1]);
        if (pass == ZV_PASS_SCOPE) {
            // the iterator argument: a name no user code can write
            id_info_t *id = scope_find_or_add_id(scope, ZV_QSTR_, ID_INFO_KIND_LOCAL);
            // Marked as a parameter, so it gets the first slot, where the call in
            // compile_comprehension delivers the iterable.
            id->flags = ID_FLAG_IS_PARAM;
            scope->num_pos_args = 1;
        }
        // The collection is pushed before the iterator and stays at the bottom. When the loops are
        // over it is the one value left, and the return below hands it out.
        if (scope->kind == SCOPE_LIST_COMP) {
            zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_LIST);
        } else if (scope->kind == SCOPE_DICT_COMP) {
            zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_MAP);
        } else if (scope->kind == SCOPE_SET_COMP) {
            zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_SET);
        }
        if (scope->kind == SCOPE_GEN_EXPR) {
            // the argument is already an iterator: a four-slot frame with null first
            zv_emit_bc_load_null(e);
            compile_load_id(comp, ZV_QSTR_);
            zv_emit_bc_load_null(e);
            zv_emit_bc_load_null(e);
        } else {
            compile_load_id(comp, ZV_QSTR_);
            zv_emit_bc_get_iter(e, true);
        }
        compile_scope_comp_iter(comp, comp_for, pns->nodes[0], 0);
        // A generator expression has passed on its elements by yielding, so it has no collection
        // and returns None.
        if (scope->kind == SCOPE_GEN_EXPR) {
            zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
        }
    }

    zv_emit_bc_return_value(e);
    // False means that code sizes changed during this pass, and the caller runs the emit pass
    // again.
    bool complete = zv_emit_bc_end_pass(e);
    // Catches an unequal number of opened and closed blocks. After a source error the count may be
    // off because functions returned early, so it is checked for clean walks only.
    if (comp->cur_except_level != 0 && comp_ok(comp)) {
        compile_error_obj(comp, pn, zv_obj_new_exception_msg(&zv_type_RuntimeError,
            ZV_ERROR_TEXT("compiler left an exception block open")));
    }
    return complete;
}

// Slots for locals, cells and free variables, once every scope's names are known.
void scope_compute_slots(compiler_t *comp, scope_t *scope) {
    comp->scope_cur = scope;  // errors here belong to this scope's block
    if (scope->scope_flags & ZV_SCOPE_FLAG_VARARGS) {
        // the * parameter follows all positional and keyword-only parameters
        id_info_t *last_plain = nullptr;
        // Walks from the back, remembering the last plain parameter, until it meets the star
        // parameter, and swaps the two. For def f(a, *args, b) the order a, args, b becomes a, b,
        // args. Entries with other flags, such as the ** parameter and body locals, are passed
        // over.
        for (size_t i = scope->id_info_len; i-- > 0;) {
            id_info_t *id = &scope->id_info[i];
            if (id->flags & ID_FLAG_IS_STAR_PARAM) {
                if (last_plain != nullptr) {
                    id_info_t tmp = *last_plain;
                    *last_plain = *id;
                    *id = tmp;
                }
                break;
            }
            if (last_plain == nullptr && id->flags == ID_FLAG_IS_PARAM) {
                last_plain = id;
            }
        }
    }

    bool func_like = scope_kind_is_func_like(scope->kind);
    size_t n_locals = 0;
    for (size_t i = 0; i < scope->id_info_len; i++) {
        id_info_t *id = &scope->id_info[i];
        // Skipped as a plain local, so a class that doesn't need it spends no slot. If it was
        // captured, the loop for cells below gives it one.
        if (scope->kind == SCOPE_CLASS && id->qst == ZV_QSTR___class__) {
            continue;
        }
        // Names that are still implicit once all scopes have been searched can only be globals, so
        // a function may load them directly. Class and module scopes keep the lookup by name,
        // because their own namespace comes first.
        if (func_like && id->kind == ID_INFO_KIND_GLOBAL_IMPLICIT) {
            id->kind = ID_INFO_KIND_GLOBAL_EXPLICIT;
        }
        // Parameters are numbered with the locals even when captured, because arguments are
        // delivered to the leading slots by position.
        if (id->kind == ID_INFO_KIND_LOCAL || (id->flags & ID_FLAG_IS_PARAM)) {
            id->local_num = uint16_t(n_locals++);
        }
    }
    // Captured variables that are not parameters come after the plain locals, in a loop of their
    // own, so parameters stay in front.
    for (size_t i = 0; i < scope->id_info_len; i++) {
        id_info_t *id = &scope->id_info[i];
        if (id->kind == ID_INFO_KIND_CELL && !(id->flags & ID_FLAG_IS_PARAM)) {
            id->local_num = uint16_t(n_locals++);
        }
    }

    size_t n_free = 0;
    if (scope->parent != nullptr) {
        scope_t *parent = scope->parent;
        // The order is set by the parent's list and must agree with the order in which
        // close_over_variables_etc pushes the cells.
        for (size_t i = 0; i < parent->id_info_len; i++) {
            id_info_t *pid = &parent->id_info[i];
            if (pid->kind != ID_INFO_KIND_CELL && pid->kind != ID_INFO_KIND_FREE) {
                continue;
            }
            for (size_t j = 0; j < scope->id_info_len; j++) {
                id_info_t *id = &scope->id_info[j];
                if (id->kind == ID_INFO_KIND_FREE && id->qst == pid->qst) {
                    id->local_num = uint16_t(n_free++);
                }
            }
        }
    }
    // With free variables x and y, a parameter a and a local b, the numbers so far are x 0, y 1, a
    // 0 and b 1. The shift by two moves a to 2 and b to 3. num_pos_args grows from 1 to 3 and the
    // scope has 4 slots.
    if (n_free > 0) {
        // free variables arrive as hidden leading positional arguments
        for (size_t i = 0; i < scope->id_info_len; i++) {
            id_info_t *id = &scope->id_info[i];
            if (id->kind != ID_INFO_KIND_FREE || (id->flags & ID_FLAG_IS_PARAM)) {
                id->local_num = uint16_t(id->local_num + n_free);
            }
        }
        scope->num_pos_args = uint16_t(scope->num_pos_args + n_free);
        n_locals += n_free;
    }
    // The slot numbers above were cut to 16 bits, so a larger total would have made some of them
    // wrong; the error stops them from being used.
    if (n_locals > 0xffff) {
        compile_syntax_error(comp, pn_t(scope->pn), ZV_ERROR_TEXT("too many local variables"));
        return;
    }
    scope->num_locals = uint16_t(n_locals);

    for (size_t i = 0; i < scope->id_info_len; i++) {
        id_info_t *id = &scope->id_info[i];
        if (id->kind == ID_INFO_KIND_CELL && id->local_num > MAX_CELL_SLOT) {
            // the cell list stores slots as single bytes
            compile_syntax_error(comp, pn_t(scope->pn), ZV_ERROR_TEXT("too many local variables for a closure"));
            return;
        }
    }
}

// All passes over all scopes; compile errors are recorded in comp, anything raised on
// the way (emitter limits, MemoryError) leaves by a jump.
void compile_all_passes(compiler_t *comp) {
    // Pass 1: every scope, in order of discovery.
    size_t max_labels = 0;
    // Compiling a scope may append the ones nested in it, and this loop then reaches them. It ends
    // when no new ones turn up.
    for (scope_t *s = comp->scope_head; s != nullptr && comp_ok(comp); s = s->next) {
        compile_scope(comp, s, ZV_PASS_SCOPE);
        // Names left implicit after the walk are looked for in the enclosing functions. A hit
        // makes the name free here and a cell in the scope that owns it.
        for (size_t i = 0; i < s->id_info_len; i++) {
            if (s->id_info[i].kind == ID_INFO_KIND_GLOBAL_IMPLICIT) {
                scope_check_to_close_over(s, &s->id_info[i]);
            }
        }
        // One label table serves all scopes, so it has to fit the largest. The first pass can tell
        // the size, because later passes hand out the same numbers.
        if (comp->next_label > max_labels) {
            max_labels = comp->next_label;
        }
    }
    if (comp_ok(comp)) {
        // A loop of its own, after all scopes are walked: a function nested further down can still
        // turn a local of an earlier scope into a cell, which changes the slots.
        for (scope_t *s = comp->scope_head; s != nullptr && comp_ok(comp); s = s->next) {
            scope_compute_slots(comp, s);
        }
    }
    if (comp_ok(comp)) {
        zv_emit_bc_set_max_num_labels(comp->emit, max_labels);
    }

    // Passes 2 to 4, one scope at a time; the emit pass repeats until sizes settle.
    for (scope_t *s = comp->scope_head; s != nullptr && comp_ok(comp); s = s->next) {
        // These passes need final slots and kinds, also for scopes further down the list, because
        // making a closure looks at the names of the inner scope.
        compile_scope(comp, s, ZV_PASS_STACK_SIZE);
        if (!comp_ok(comp)) {
            break;
        }
        compile_scope(comp, s, ZV_PASS_CODE_SIZE);
        // The body is empty because the work is in the condition; an error also ends the
        // repetition.
        while (comp_ok(comp) && !compile_scope(comp, s, ZV_PASS_EMIT)) {
        }
    }
}

size_t pn_line(pn_t pn) {
    return ZV_PARSE_NODE_IS_STRUCT(pn) ? ZV_PARSE_NODE_STRUCT(pn)->source_line : 1;
}

}  // namespace

zv_raw_code_t *zv_compile_to_raw_code(zv_parse_tree_t *parse_tree, qstr source_file, bool is_repl,
    zv_module_context_t **context_out) {
    zv_module_context_t *context = m_new_obj<zv_module_context_t>();
    // Code made from this tree will run with the globals that are current now, at compile time,
    // and not those current when it is called.
    context->globals = zv_obj_from_ptr(ZV_STATE_ROOTS(dict_globals));

    compiler_t comp_state;
    // Zero gives the starting state: no error, an empty scope list, no current scope. The two loop
    // labels have another neutral value and are set below.
    std::memset(&comp_state, 0, sizeof(comp_state));
    compiler_t *comp = &comp_state;
    comp->is_repl = is_repl;
    comp->break_label = NO_LABEL;
    comp->continue_label = NO_LABEL;
    zv_emit_common_init(&comp->emit_common, source_file);

    // Made first, with no current scope, so it heads the list and has no parent.
    scope_t *module_scope = scope_new_and_link(comp, SCOPE_MODULE, parse_tree->root, ZV_EMIT_OPT_NONE);
    comp->emit = zv_emit_bc_new(&comp->emit_common);

    // An exception from below (an emitter limit, MemoryError) becomes the first error,
    // so it gets the traceback entry and the tree is still cleared.
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        compile_all_passes(comp);
        // An error recorded earlier takes precedence over what was raised later. Either way,
        // control comes out below with the error in compile_error, and the cleanup is shared.
        nlr_pop();
    } else if (comp->compile_error == ZV_OBJ_NULL) {
        comp->compile_error = static_cast<zv_obj_t>(nlr.ret_val);
        comp->compile_error_line = 0;
    }

    zv_obj_t error = comp->compile_error;
    if (error != ZV_OBJ_NULL) {
        // scope_cur is null if the failure came before a scope was started; the module then stands
        // in for it.
        scope_t *cur = comp->scope_cur != nullptr ? comp->scope_cur : module_scope;
        // The recorded line is preferred, with the first line of the scope as the fallback for
        // errors that have no place in the source.
        size_t line = comp->compile_error_line != 0 ? comp->compile_error_line : pn_line(pn_t(cur->pn));
        zv_obj_exception_add_traceback(error, source_file, line, cur->simple_name);
    } else {
        size_t n_qstrs = zv_emit_common_num_qstrs(&comp->emit_common);
        size_t n_objs = comp->emit_common.const_obj_list.len;
        // Rounds the 16-bit table up to a multiple of the object size, so the object table behind
        // it is aligned. With 3 names and 4-byte objects, 6 bytes become (6 + 3) / 4 * 4 = 8.
        size_t qstr_bytes = (n_qstrs * sizeof(uint16_t) + sizeof(zv_obj_t) - 1) / sizeof(zv_obj_t) * sizeof(zv_obj_t);
        // Both tables share one block, so the name table's address is the one that keeps them
        // alive.
        byte *block = static_cast<byte *>(m_malloc(qstr_bytes + n_objs * sizeof(zv_obj_t)));
        context->constants.qstr_table = reinterpret_cast<uint16_t *>(block);
        context->constants.obj_table = reinterpret_cast<zv_obj_t *>(block + qstr_bytes);
        context->constants.qstr_table_len = uint16_t(n_qstrs);
        context->constants.obj_table_len = uint16_t(n_objs);
        zv_emit_common_fill_qstr_table(&comp->emit_common, context->constants.qstr_table);
        // Copied because the emitter's own list is released below, while the running code needs
        // the constants for as long as the context exists.
        for (size_t i = 0; i < n_objs; i++) {
            context->constants.obj_table[i] = comp->emit_common.const_obj_list.items[i];
        }
    }

    // Fetched before the scopes are freed, since the pointer is kept in the module scope.
    zv_raw_code_t *rc = module_scope->raw_code;
    // All working memory is released before the error is raised, because the raise does not come
    // back. The tree is cleared here for the caller in both cases.
    zv_emit_bc_free(comp->emit);
    zv_emit_common_deinit(&comp->emit_common);
    zv_parse_tree_clear(parse_tree);
    for (scope_t *s = comp->scope_head; s != nullptr;) {
        // Read before the scope is freed, as the link is part of it.
        scope_t *next = s->next;
        scope_free(s);
        s = next;
    }
    // On an error the caller's context pointer is left untouched; it is set on success alone.
    if (error != ZV_OBJ_NULL) {
        zv_raise_o(error);
    }
    *context_out = context;
    return rc;
}
