// Import of modules from files: name.py (or a package directory with __init__.py) found
// through the file system's import probe on the search path, compiled and run once in
// its own globals, then kept by name.
#include "py/builtinimport.h"

#include <cstring>

#include "extmod/vfs.h"
#include "py/compile.h"
#include "py/emitglue.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/parse.h"
#include "py/runtime.h"
#include "py/state.h"
#include "py/vstr.h"

namespace {

// The current directory, then the drive's root and its library folder.
const char* const kSearchPath[] = {"", "/", "/lib"};

zv_map_t* loaded() {
  if (ZV_STATE_ROOTS(loaded_modules) == nullptr) ZV_STATE_ROOTS(loaded_modules) = zv_obj_new_dict(4);
  return &static_cast<zv_obj_dict_t*>(ZV_STATE_ROOTS(loaded_modules))->map;
}

zv_obj_t loaded_get(qstr name) {
  zv_map_elem_t* e = zv_map_lookup(loaded(), zv_obj_new_qstr(name), ZV_MAP_LOOKUP);
  return e != nullptr ? e->value : ZV_OBJ_NULL;
}

void loaded_set(qstr name, zv_obj_t module) {
  zv_map_lookup(loaded(), zv_obj_new_qstr(name), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = module;
}

void loaded_remove(qstr name) { zv_map_lookup(loaded(), zv_obj_new_qstr(name), ZV_MAP_LOOKUP_REMOVE_IF_FOUND); }

void dict_set(zv_obj_t dict, qstr key, zv_obj_t value) {
  zv_map_lookup(&zv_obj_to_ptr<zv_obj_dict_t>(dict)->map, zv_obj_new_qstr(key), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value =
      value;
}

struct globals_restore_t {
  nlr_jump_callback_node_t node;
  zv_obj_dict_t* globals;
  zv_obj_dict_t* locals;
};

void restore_globals(void* p) {
  auto* r = static_cast<globals_restore_t*>(p);
  zv_globals_set(r->globals);
  zv_locals_set(r->locals);
}

// Runs the file in the module's globals; the caller's globals come back either way.
void exec_file(const char* path, zv_obj_t module) {
  globals_restore_t r;
  r.globals = zv_globals_get();
  r.locals = zv_locals_get();
  nlr_push_jump_callback(&r.node, restore_globals);
  zv_obj_dict_t* g = zv_obj_to_ptr<zv_obj_module_t>(module)->globals;
  zv_globals_set(g);
  zv_locals_set(g);
  qstr src = qstr_from_str(path);
  zv_lexer_t* lex = zv_lexer_new_from_file(src);
  zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
  zv_module_context_t* context = nullptr;
  zv_raw_code_t* rc = zv_compile_to_raw_code(&tree, src, false, &context);
  zv_obj_t fun = zv_make_function_from_proto_fun(rc, context, nullptr);
  zv_call_function_0(fun);
  nlr_pop_jump_callback(true);
}

struct unregister_t {
  nlr_jump_callback_node_t node;
  qstr name;
};

void unregister(void* p) { loaded_remove(static_cast<unregister_t*>(p)->name); }

zv_obj_t new_module(qstr name, const char* file) {
  zv_obj_t dict = zv_obj_new_dict(4);
  dict_set(dict, ZV_QSTR___name__, zv_obj_new_qstr(name));
  if (file != nullptr) dict_set(dict, ZV_QSTR___file__, zv_obj_new_str(file, strlen(file)));
  auto* m = zv_obj_malloc<zv_obj_module_t>(&zv_type_module);
  m->globals = zv_obj_to_ptr<zv_obj_dict_t>(dict);
  return zv_obj_from_ptr(m);
}

// Loads `full` (dotted) whose last part is `leaf`, looking in `dir` ("" = the current
// directory) or along the search path when dir is null. Null when there is no file.
zv_obj_t load(qstr full, const char* leaf, size_t leaf_len, const char* dir) {
  for (size_t i = 0; i < (dir != nullptr ? 1 : sizeof(kSearchPath) / sizeof(kSearchPath[0])); ++i) {
    const char* base = dir != nullptr ? dir : kSearchPath[i];
    vstr_t path;
    vstr_init(&path, 32);
    vstr_add_str(&path, base);
    if (path.len > 0 && path.buf[path.len - 1] != '/') vstr_add_char(&path, '/');
    vstr_add_strn(&path, leaf, leaf_len);
    const char* file = nullptr;
    bool package = false;
    zv_import_stat_t st = zv_vfs_import_stat(vstr_null_terminated_str(&path));
    size_t stem = path.len;
    if (st == ZV_IMPORT_STAT_DIR) {
      vstr_add_str(&path, "/__init__.py");
      if (zv_vfs_import_stat(vstr_null_terminated_str(&path)) == ZV_IMPORT_STAT_FILE) {
        file = vstr_null_terminated_str(&path);
        package = true;
      }
    }
    if (file == nullptr) {
      path.len = stem;
      vstr_add_str(&path, ".py");
      if (zv_vfs_import_stat(vstr_null_terminated_str(&path)) == ZV_IMPORT_STAT_FILE) {
        file = vstr_null_terminated_str(&path);
      }
    }
    if (file == nullptr) continue;
    zv_obj_t module = new_module(full, file);
    if (package) {
      dict_set(zv_obj_from_ptr(zv_obj_to_ptr<zv_obj_module_t>(module)->globals), ZV_QSTR___path__,
          zv_obj_new_str(path.buf, stem));
    }
    // Registered before it runs, so a module that imports itself (or a cycle) finds it;
    // a failed run leaves nothing behind.
    loaded_set(full, module);
    unregister_t u;
    u.name = full;
    nlr_push_jump_callback(&u.node, unregister);
    exec_file(file, module);
    nlr_pop_jump_callback(false);
    return module;
  }
  return ZV_OBJ_NULL;
}

// The directory of a loaded package, or null for a plain module.
const char* package_dir(zv_obj_t module) {
  if (!zv_obj_is_type(module, &zv_type_module)) return nullptr;
  zv_map_elem_t* e = zv_map_lookup(&zv_obj_to_ptr<zv_obj_module_t>(module)->globals->map,
      zv_obj_new_qstr(ZV_QSTR___path__), ZV_MAP_LOOKUP);
  if (e == nullptr || !zv_obj_is_str(e->value)) return nullptr;
  return zv_obj_str_get_str(e->value);
}

}  // namespace

zv_obj_t zv_import_from_files(qstr name, zv_obj_t fromlist) {
  const char* s = qstr_str(name);
  size_t len = strlen(s);
  zv_obj_t top = ZV_OBJ_NULL;
  zv_obj_t parent = ZV_OBJ_NULL;
  zv_obj_t module = ZV_OBJ_NULL;
  for (size_t start = 0; start <= len;) {
    size_t end = start;
    while (end < len && s[end] != '.') ++end;
    qstr full = qstr_from_strn(s, end);
    module = loaded_get(full);
    if (module == ZV_OBJ_NULL) {
      const char* pdir = nullptr;
      if (parent != ZV_OBJ_NULL) {
        pdir = package_dir(parent);
        if (pdir == nullptr) {
          zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("no module named '%q'"), full);
        }
      }
      module = load(full, s + start, end - start, pdir);
      if (module == ZV_OBJ_NULL) {
        if (parent == ZV_OBJ_NULL) return ZV_OBJ_NULL;
        zv_raise_msg_varg(&zv_type_ImportError, ZV_ERROR_TEXT("no module named '%q'"), full);
      }
      if (parent != ZV_OBJ_NULL) {
        dict_set(zv_obj_from_ptr(zv_obj_to_ptr<zv_obj_module_t>(parent)->globals), qstr_from_strn(s + start, end - start),
            module);
      }
    }
    if (top == ZV_OBJ_NULL) top = module;
    parent = module;
    start = end + 1;
  }
  // "import a.b" binds a; "from a.b import c" wants a.b, and c may be a submodule.
  bool want_leaf = fromlist != ZV_OBJ_NULL && fromlist != zv_const_none && zv_obj_is_true(fromlist);
  if (!want_leaf) return top;
  const char* pdir = package_dir(module);
  if (pdir != nullptr && zv_obj_is_type(fromlist, &zv_type_tuple)) {
    auto* names = zv_obj_to_ptr<zv_obj_tuple_t>(fromlist);
    zv_map_t* globals = &zv_obj_to_ptr<zv_obj_module_t>(module)->globals->map;
    for (size_t i = 0; i < names->len; ++i) {
      if (!zv_obj_is_str(names->items[i])) continue;
      size_t n;
      const char* sub = reinterpret_cast<const char*>(zv_obj_str_get_data(names->items[i], &n));
      if (n == 1 && sub[0] == '*') continue;
      qstr subq = qstr_from_strn(sub, n);
      if (zv_map_lookup(globals, zv_obj_new_qstr(subq), ZV_MAP_LOOKUP) != nullptr) continue;
      vstr_t full;
      vstr_init(&full, len + n + 2);
      vstr_add_strn(&full, s, len);
      vstr_add_char(&full, '.');
      vstr_add_strn(&full, sub, n);
      qstr fq = qstr_from_strn(full.buf, full.len);
      zv_obj_t child = loaded_get(fq);
      if (child == ZV_OBJ_NULL) child = load(fq, sub, n, package_dir(module));
      if (child != ZV_OBJ_NULL) dict_set(zv_obj_from_ptr(zv_obj_to_ptr<zv_obj_module_t>(module)->globals), subq, child);
    }
  }
  return module;
}
