// Import: each part of a dotted name is taken from sys.modules, a built-in module, or a
// file or directory found along sys.path (the parent's __path__ for later parts), run
// once in its own globals and kept in sys.modules.
#include "py/builtinimport.h"

#include <cstring>

#include "extmod/vfs.h"
#include "py/compile.h"
#include "py/emitglue.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objlist.h"
#include "py/objmodule.h"
#include "py/objtuple.h"
#include "py/parse.h"
#include "py/persistentcode.h"
#include "py/runtime.h"
#include "py/state.h"
#include "py/vstr.h"

namespace {

constexpr const char kSourceSuffix[] = ".py";
constexpr const char kCompiledSuffix[] = ".zvb";

zv_map_t* modules_map() { return &zv_sys_modules()->map; }

zv_obj_t module_globals_get(zv_obj_t module, qstr key) {
  zv_map_elem_t* e =
      zv_map_lookup(&zv_obj_to_ptr<zv_obj_module_t>(module)->globals->map, zv_obj_new_qstr(key), ZV_MAP_LOOKUP);
  return e != nullptr ? e->value : ZV_OBJ_NULL;
}

void module_globals_set(zv_obj_t module, qstr key, zv_obj_t value) {
  zv_map_lookup(&zv_obj_to_ptr<zv_obj_module_t>(module)->globals->map, zv_obj_new_qstr(key),
      ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)
      ->value = value;
}

// sys.path's entries; an orderly error when it was deleted or rebound to a non-list.
void search_path(size_t* len, zv_obj_t** items) {
  zv_obj_t path = static_cast<zv_obj_t>(ZV_STATE_ROOTS(sys_mutable)[0]);
  if (path != ZV_OBJ_NULL && zv_obj_is_type(path, &zv_type_list)) {
    zv_obj_list_get(path, len, items);
    return;
  }
  if (path != ZV_OBJ_NULL && zv_obj_is_type(path, &zv_type_tuple)) {
    zv_obj_tuple_get(path, len, items);
    return;
  }
  zv_raise_msg(&zv_type_ImportError, ZV_ERROR_TEXT("sys.path must be a list"));
}

enum class found_t { none, dir, file };

// Tries path + suffix; on success path keeps the suffix.
bool try_file(vstr_t* path, const char* suffix) {
  size_t stem = path->len;
  vstr_add_str(path, suffix);
  if (zv_import_stat(vstr_null_terminated_str(path)) == ZV_IMPORT_STAT_FILE) return true;
  path->len = stem;
  return false;
}

// path (without extension): a package directory (path unchanged) or a module file
// (path gets its suffix). A directory wins unless it has no initialiser and a module
// file of the same name sits beside it.
found_t stat_module(vstr_t* path) {
  size_t stem = path->len;
  if (zv_import_stat(vstr_null_terminated_str(path)) == ZV_IMPORT_STAT_DIR) {
    vstr_add_str(path, "/__init__");
    bool has_init = try_file(path, kSourceSuffix) || try_file(path, kCompiledSuffix);
    path->len = stem;
    if (has_init) return found_t::dir;
    if (try_file(path, kSourceSuffix) || try_file(path, kCompiledSuffix)) return found_t::file;
    return found_t::dir;
  }
  if (try_file(path, kSourceSuffix) || try_file(path, kCompiledSuffix)) return found_t::file;
  return found_t::none;
}


bool ends_with(const char* s, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

// Runs the file in the module's globals (as globals and locals); the caller's come
// back either way.
void do_load(zv_obj_t module, const char* path, size_t len) {
  module_globals_set(module, ZV_QSTR___file__, zv_obj_new_str(path, len));
  zv_obj_dict_t* g = zv_obj_to_ptr<zv_obj_module_t>(module)->globals;
  zv_names_saved_t saved;
  zv_names_switch(&saved, g, g);
  qstr src = qstr_from_strn(path, len);
  zv_module_context_t* context = nullptr;
  zv_raw_code_t* rc = nullptr;
  if (ends_with(path, len, kCompiledSuffix)) {
    zv_compiled_module_t cm;
    cm.context = m_new_obj<zv_module_context_t>();
    cm.context->globals = zv_obj_from_ptr(g);
    zv_raw_code_load_file(src, &cm);
    context = cm.context;
    rc = cm.rc;
  } else {
    zv_lexer_t* lex = zv_lexer_new_from_file(src);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    rc = zv_compile_to_raw_code(&tree, src, false, &context);
  }
  zv_obj_t fun = zv_make_function_from_proto_fun(rc, context, nullptr);
  zv_call_function_0(fun);
  zv_names_restore();
}

struct unregister_t {
  nlr_jump_callback_node_t node;
  qstr name;
};

void unregister(void* p) {
  zv_map_lookup(modules_map(), zv_obj_new_qstr(static_cast<unregister_t*>(p)->name), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
}

// Makes the module `full` from what stat_module found at path and runs it; a module
// that raises leaves no entry in sys.modules, and the parent learns of it only on success.
zv_obj_t load_found(qstr full, qstr leaf, vstr_t* path, found_t kind, zv_obj_t parent) {
  zv_obj_t module = zv_obj_new_module(full);
  unregister_t u;
  u.name = full;
  nlr_push_jump_callback(&u.node, unregister);
  if (kind == found_t::dir) {
    module_globals_set(module, ZV_QSTR___path__, zv_obj_new_str(path->buf, path->len));
    vstr_add_str(path, "/__init__");
    if (try_file(path, kSourceSuffix) || try_file(path, kCompiledSuffix)) do_load(module, path->buf, path->len);
  } else {
    do_load(module, path->buf, path->len);
  }
  nlr_pop_jump_callback(false);
  // The compiler's leftovers go before the importer carries on.
  gc_collect();
  if (parent != ZV_OBJ_NULL) module_globals_set(parent, leaf, module);
  return module;
}

[[noreturn]] void raise_not_found(qstr name) {
  zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("No module named '%q'"), name);
}

zv_obj_t find_top(qstr full) {
  zv_obj_t module = zv_module_get_builtin(full, false);
  if (module != ZV_OBJ_NULL) return module;
  size_t n;
  zv_obj_t* entries;
  search_path(&n, &entries);
  for (size_t i = 0; i < n; ++i) {
    if (!zv_obj_is_str(entries[i])) continue;
    size_t elen;
    const char* entry = reinterpret_cast<const char*>(zv_obj_str_get_data(entries[i], &elen));
    vstr_t path;
    vstr_init(&path, elen + 16);
    if (elen > 0) {
      vstr_add_strn(&path, entry, elen);
      if (entry[elen - 1] != '/') vstr_add_char(&path, '/');
    }
    vstr_add_str(&path, qstr_str(full));
    found_t kind = stat_module(&path);
    if (kind != found_t::none) return load_found(full, full, &path, kind, ZV_OBJ_NULL);
  }
  module = zv_module_get_builtin(full, true);
  if (module == ZV_OBJ_NULL) raise_not_found(full);
  return module;
}

zv_obj_t find_child(zv_obj_t parent, qstr full, qstr leaf) {
  if (zv_module_is_builtin(parent)) {
    zv_obj_t sub = module_globals_get(parent, leaf);
    if (sub != ZV_OBJ_NULL && zv_obj_is_type(sub, &zv_type_module)) return sub;
  }
  zv_obj_t dir = zv_obj_is_type(parent, &zv_type_module) ? module_globals_get(parent, ZV_QSTR___path__) : ZV_OBJ_NULL;
  if (dir == ZV_OBJ_NULL || !zv_obj_is_str(dir)) raise_not_found(full);
  size_t dlen;
  const char* d = reinterpret_cast<const char*>(zv_obj_str_get_data(dir, &dlen));
  vstr_t path;
  vstr_init(&path, dlen + 16);
  vstr_add_strn(&path, d, dlen);
  vstr_add_char(&path, '/');
  vstr_add_str(&path, qstr_str(leaf));
  found_t kind = stat_module(&path);
  if (kind == found_t::none) raise_not_found(full);
  return load_found(full, leaf, &path, kind, parent);
}

// The absolute name for a relative import of `name` at `level` from `globals`.
qstr resolve_relative(const char* name, size_t len, zv_obj_t globals, size_t level) {
  if (globals == ZV_OBJ_NULL || globals == zv_const_none) {
    globals = zv_obj_from_ptr(zv_globals_get());
  } else if (!zv_obj_is_type(globals, &zv_type_dict)) {
    zv_raise_TypeError(ZV_ERROR_TEXT("globals must be a dict"));
  }
  zv_map_t* g = &zv_obj_to_ptr<zv_obj_dict_t>(globals)->map;
  zv_map_elem_t* e = zv_map_lookup(g, zv_obj_new_qstr(ZV_QSTR___name__), ZV_MAP_LOOKUP);
  if (e == nullptr || !zv_obj_is_str(e->value)) {
    zv_raise_msg(&zv_type_ImportError, ZV_ERROR_TEXT("attempted relative import with no known parent package"));
  }
  size_t blen;
  const char* base = reinterpret_cast<const char*>(zv_obj_str_get_data(e->value, &blen));
  // A package's own __init__ is its parent for one level.
  size_t strip = level;
  bool is_package = zv_map_lookup(g, zv_obj_new_qstr(ZV_QSTR___path__), ZV_MAP_LOOKUP) != nullptr;
  if (is_package) --strip;
  // A top-level module (the main program too) has no package at all; inside one, too
  // many dots climb out of it.
  bool in_package = is_package || memchr(base, '.', blen) != nullptr;
  for (; strip > 0; --strip) {
    while (blen > 0 && base[blen - 1] != '.') --blen;
    if (blen == 0) break;
    --blen;  // the dot
  }
  if (blen == 0) {
    if (in_package) {
      zv_raise_msg(&zv_type_ImportError, ZV_ERROR_TEXT("attempted relative import beyond top-level package"));
    }
    zv_raise_msg(&zv_type_ImportError, ZV_ERROR_TEXT("attempted relative import with no known parent package"));
  }
  vstr_t full;
  vstr_init(&full, blen + len + 2);
  vstr_add_strn(&full, base, blen);
  if (len > 0) {
    vstr_add_char(&full, '.');
    vstr_add_strn(&full, name, len);
  }
  return qstr_from_strn(full.buf, full.len);
}

bool path_is_empty() {
  zv_obj_t path = static_cast<zv_obj_t>(ZV_STATE_ROOTS(sys_mutable)[0]);
  size_t n;
  zv_obj_t* items;
  if (path != ZV_OBJ_NULL && zv_obj_is_type(path, &zv_type_list)) {
    zv_obj_list_get(path, &n, &items);
    return n == 0;
  }
  return false;  // an unusable sys.path is reported where it is walked
}

zv_obj_t import_impl(const char* name, size_t len, zv_obj_t globals, zv_obj_t fromlist, zv_int_t level) {
  if (level < 0) zv_raise_ValueError(ZV_ERROR_TEXT("level must be >= 0"));
  qstr full_name;
  if (level > 0) {
    full_name = resolve_relative(name, len, globals, size_t(level));
  } else {
    if (len == 0) zv_raise_ValueError(ZV_ERROR_TEXT("Empty module name"));
    full_name = qstr_from_strn(name, len);
  }
  const char* s = qstr_str(full_name);
  size_t slen = qstr_len(full_name);
  bool use_cache = !path_is_empty();
  zv_obj_t top = ZV_OBJ_NULL;
  zv_obj_t module = ZV_OBJ_NULL;
  for (size_t start = 0; start <= slen;) {
    size_t end = start;
    while (end < slen && s[end] != '.') ++end;
    if (end == start) zv_raise_ValueError(ZV_ERROR_TEXT("Empty module name"));
    qstr full = qstr_from_strn(s, end);
    // A name is never a path: "a/b", "a\\b" or a NUL must not reach other files.
    for (size_t i = start; i < end; ++i) {
      if (s[i] == '/' || s[i] == '\\' || s[i] == '\0') raise_not_found(full);
    }
    qstr leaf = qstr_from_strn(s + start, end - start);
    zv_map_elem_t* cached = use_cache ? zv_map_lookup(modules_map(), zv_obj_new_qstr(full), ZV_MAP_LOOKUP) : nullptr;
    if (cached != nullptr) {
      module = cached->value;
      // None in sys.modules blocks the name, as a way to hide a module.
      if (module == zv_const_none) {
        zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("import of %q halted; None in sys.modules"), full);
      }
    } else if (module == ZV_OBJ_NULL) {
      module = find_top(full);
    } else {
      module = find_child(module, full, leaf);
    }
    if (top == ZV_OBJ_NULL) top = module;
    start = end + 1;
  }
  bool want_leaf = fromlist != ZV_OBJ_NULL && fromlist != zv_const_none && zv_obj_is_true(fromlist);
  return want_leaf ? module : top;
}

zv_obj_t call_import(qstr name, zv_obj_t fromlist, zv_obj_t level) {
  zv_obj_dict_t* over = zv_builtins_override();
  zv_map_elem_t* e =
      over != nullptr ? zv_map_lookup(&over->map, zv_obj_new_qstr(ZV_QSTR___import__), ZV_MAP_LOOKUP) : nullptr;
  if (e != nullptr && e->value != zv_obj_from_ptr(&zv_builtin___import___obj)) {
    zv_obj_t args[5] = {zv_obj_new_qstr(name), zv_obj_from_ptr(zv_globals_get()), zv_obj_from_ptr(zv_locals_get()),
        fromlist, level};
    return zv_call_function_n_kw(e->value, 5, 0, args);
  }
  const char* s = qstr_str(name);
  return import_impl(s, strlen(s), ZV_OBJ_NULL, fromlist, zv_obj_get_int(level));
}

// Whether the package directory holds a module or package `name`.
bool has_submodule(zv_obj_t dir, qstr name) {
  size_t dlen;
  const char* d = reinterpret_cast<const char*>(zv_obj_str_get_data(dir, &dlen));
  vstr_t path;
  vstr_init(&path, dlen + 16);
  vstr_add_strn(&path, d, dlen);
  vstr_add_char(&path, '/');
  vstr_add_str(&path, qstr_str(name));
  return stat_module(&path) != found_t::none;
}

}  // namespace

void zv_import_init(void) {
  zv_obj_t entries[3] = {zv_obj_new_qstr(ZV_QSTR_), zv_obj_new_str("/", 1), zv_obj_new_str("/lib", 4)};
  ZV_STATE_ROOTS(sys_mutable)[0] = zv_obj_new_list(3, entries);
  ZV_STATE_ROOTS(sys_argv) = zv_obj_new_list(0, nullptr);
  ZV_STATE_ROOTS(loaded_modules) = zv_obj_new_dict(4);
  ZV_STATE_ROOTS(builtins_override) = nullptr;
}

zv_obj_t zv_builtin___import__(size_t n_args, const zv_obj_t* args) {
  if (!zv_obj_is_str(args[0])) zv_raise_TypeError(ZV_ERROR_TEXT("module name must be a str"));
  size_t len;
  const char* name = reinterpret_cast<const char*>(zv_obj_str_get_data(args[0], &len));
  zv_obj_t globals = n_args > 1 ? args[1] : ZV_OBJ_NULL;
  zv_obj_t fromlist = n_args > 3 ? args[3] : ZV_OBJ_NULL;
  zv_int_t level = n_args > 4 ? zv_obj_get_int(args[4]) : 0;
  return import_impl(name, len, globals, fromlist, level);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin___import___obj, 1, 5, zv_builtin___import__);

zv_obj_t zv_import_name(qstr name, zv_obj_t fromlist, zv_obj_t level) { return call_import(name, fromlist, level); }

zv_obj_t zv_import_from(zv_obj_t module, qstr name) {
  zv_obj_t dest[2];
  // A module __getattr__ that raises AttributeError means "no such name" here.
  zv_load_method_protected(module, name, dest, false);
  if (dest[0] != ZV_OBJ_NULL) return dest[1] == ZV_OBJ_NULL ? dest[0] : zv_obj_new_bound_meth(dest[0], dest[1]);
  // A submodule not loaded yet: import package.name and take the leaf.
  if (zv_obj_is_type(module, &zv_type_module)) {
    zv_obj_t pkg = module_globals_get(module, ZV_QSTR___name__);
    zv_obj_t dir = module_globals_get(module, ZV_QSTR___path__);
    if (pkg != ZV_OBJ_NULL && zv_obj_is_str(pkg) && dir != ZV_OBJ_NULL && zv_obj_is_str(dir) && has_submodule(dir, name)) {
      size_t plen;
      const char* p = reinterpret_cast<const char*>(zv_obj_str_get_data(pkg, &plen));
      const char* n = qstr_str(name);
      size_t nlen = strlen(n);
      vstr_t full;
      vstr_init(&full, plen + nlen + 2);
      vstr_add_strn(&full, p, plen);
      vstr_add_char(&full, '.');
      vstr_add_strn(&full, n, nlen);
      return import_impl(full.buf, full.len, ZV_OBJ_NULL, zv_const_true, 0);
    }
  }
  zv_obj_t from = zv_obj_is_type(module, &zv_type_module) ? module_globals_get(module, ZV_QSTR___name__) : ZV_OBJ_NULL;
  if (from != ZV_OBJ_NULL && zv_obj_is_str(from)) {
    zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("cannot import name '%q' from '%s'"), name,
        zv_obj_str_get_str(from));
  }
  zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("cannot import name '%q'"), name);
}

void zv_import_all(zv_obj_t module) {
  if (!zv_obj_is_type(module, &zv_type_module)) return;
  zv_map_t* map = &zv_obj_to_ptr<zv_obj_module_t>(module)->globals->map;
  for (size_t i = 0; i < map->alloc; ++i) {
    if (!zv_map_slot_is_filled(map, i)) continue;
    zv_obj_t key = map->table[i].key;
    if (zv_obj_is_qstr(key) && qstr_str(zv_obj_qstr_value(key))[0] != '_') {
      zv_store_name(zv_obj_qstr_value(key), map->table[i].value);
    }
  }
}
