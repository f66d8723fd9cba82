// Scopes: creation, name lookup and closing over enclosing functions' names.
#include "py/scope.h"

#include "py/emitglue.h"
#include "py/malloc.h"
#include "py/runtime_raise.h"

// Keeps an array of name records for each scope and works out which names are shared between
// nested scopes. Lookups scan one scope's array, and the parent links lead outwards to the
// outermost scope. Closing over a name walks those links to the scope that binds it and changes
// the kinds of the records on the way. Record pointers point into the array, so adding a name to a
// scope can leave earlier pointers into it stale.
scope_t *scope_new(scope_kind_t kind, scope_parse_node_t pn, qstr simple_name, uint16_t emit_options) {
    scope_t *scope = m_new_obj<scope_t>();
    scope->kind = kind;
    scope->pn = pn;
    scope->raw_code = zv_emit_glue_new_raw_code();
    scope->simple_name = qstr_to_u16(simple_name);
    scope->emit_options = emit_options;
    scope->id_info_alloc = SCOPE_ID_INFO_ALLOC_INIT;
    scope->id_info = m_new<id_info_t>(scope->id_info_alloc);
    return scope;
}

// The array goes first, as its address is read from the scope. raw_code is not freed here.
void scope_free(scope_t *scope) {
    m_free(scope->id_info);
    m_free(scope);
}

id_info_t *scope_find(scope_t *scope, qstr qst) {
    for (size_t i = 0; i < scope->id_info_len; i++) {
        if (scope->id_info[i].qst == qst) {
            return &scope->id_info[i];
        }
    }
    return nullptr;
}

// An existing record keeps its kind; the caller has to change it if another is wanted.
id_info_t *scope_find_or_add_id(scope_t *scope, qstr qst, id_info_kind_t kind, bool *added) {
    id_info_t *id = scope_find(scope, qst);
    if (added != nullptr) {
        *added = id == nullptr;
    }
    if (id != nullptr) {
        return id;
    }
    // Capacity runs 4, 10, 16 and so on up to 65530; the next step, 65536, no longer fits uint16_t
    // and raises MemoryError.
    if (scope->id_info_len >= scope->id_info_alloc) {
        // Slot numbers are 16 bits, so the record count stays within them too.
        size_t alloc = size_t(scope->id_info_alloc) + SCOPE_ID_INFO_ALLOC_GROW;
        if (alloc > 0xffff) {
            m_malloc_fail(alloc * sizeof(id_info_t));
        }
        scope->id_info = static_cast<id_info_t *>(m_realloc(scope->id_info, alloc * sizeof(id_info_t)));
        scope->id_info_alloc = uint16_t(alloc);
    }
    id = &scope->id_info[scope->id_info_len++];
    id->kind = kind;
    id->flags = 0;
    id->local_num = 0;
    id->qst = qst;
    return id;
}

id_info_t *scope_find_global(scope_t *scope, qstr qst) {
    while (scope->parent != nullptr) {
        scope = scope->parent;
    }
    return scope_find(scope, qst);
}

// Makes qst free in every scope from `scope` up to (not including) `target`, where a
// local becomes a cell.
static void scope_close_over_in_parents(scope_t *scope, scope_t *target, qstr qst) {
    // target must be scope itself or one of its ancestors. If it is scope itself, the loop does
    // nothing.
    for (scope_t *s = scope; s != target; s = s->parent) {
        id_info_t *id = scope_find_or_add_id(s, qst, ID_INFO_KIND_FREE);
        if (id->kind != ID_INFO_KIND_FREE) {
            // A scope in between that only read the name as a global passes it through.
            id->kind = ID_INFO_KIND_FREE;
        }
    }
    id_info_t *id = scope_find(target, qst);
    // The caller has already found the name in target, so id is not null. A cell or free record
    // there can already be shared and stays as it is.
    if (id->kind == ID_INFO_KIND_LOCAL) {
        id->kind = ID_INFO_KIND_CELL;
    }
}

void scope_check_to_close_over(scope_t *scope, id_info_t *id) {
    if (scope->parent == nullptr) {
        return;
    }
    // The loop stops short of the outermost scope, so names bound there remain globals.
    for (scope_t *s = scope->parent; s->parent != nullptr; s = s->parent) {
        id_info_t *found = scope_find(s, id->qst);
        if (found == nullptr) {
            continue;
        }
        // The nearest scope that knows the name decides: with any other kind there, such as an
        // explicit global, id is left alone and the search ends.
        if (found->kind == ID_INFO_KIND_LOCAL || found->kind == ID_INFO_KIND_CELL
            || found->kind == ID_INFO_KIND_FREE) {
            id->kind = ID_INFO_KIND_FREE;
            // New records go only into the enclosing scopes, so id stays valid.
            scope_close_over_in_parents(scope->parent, s, id->qst);
        }
        return;
    }
}
