// Module objects: a globals dict behind attribute access, the tables of modules built
// into the firmware, and the writable corners of the read-only ones (builtins, sys).
#include "py/objmodule.h"

#include <cstring>

#include "py/objfun.h"
#include "py/runtime.h"
#include "py/state.h"

// Declared here because the two tables below take the addresses of these modules.
extern const zv_obj_module_t zv_module_storage;
extern const zv_obj_module_t zv_module_errno;
extern const zv_obj_module_t zv_module_zorvin;
extern const zv_obj_module_t zv_module_collections;
extern const zv_obj_module_t zv_module_math;
extern const zv_obj_module_t zv_module_os;
extern const zv_obj_module_t zv_module_json;
extern const zv_obj_module_t zv_module_struct;
extern const zv_obj_module_t zv_module_array;

namespace {

// Looks up without adding, so null means the name is absent and a read never changes the map.
zv_map_elem_t* map_find(zv_map_t* map, qstr q) { return zv_map_lookup(map, zv_obj_new_qstr(q), ZV_MAP_LOOKUP); }

// Takes both names from the globals at print time, so rebinding __name__ or __file__ changes the
// output. A missing or non-string name prints as "?", and a missing or non-string file drops the
// "from" part.
void module_print(const zv_print_t* print, zv_obj_t o, zv_print_kind_t kind) {
  (void)kind;
  auto* m = zv_obj_to_ptr<zv_obj_module_t>(o);
  zv_map_elem_t* name = map_find(&m->globals->map, ZV_QSTR___name__);
  zv_map_elem_t* file = map_find(&m->globals->map, ZV_QSTR___file__);
  const char* n = name != nullptr && zv_obj_is_str(name->value) ? zv_obj_str_get_str(name->value) : "?";
  if (file != nullptr && zv_obj_is_str(file->value)) {
    zv_printf(print, "<module '%s' from '%s'>", n, zv_obj_str_get_str(file->value));
  } else {
    zv_printf(print, "<module '%s'>", n);
  }
}

// Readers pass false and must accept null, so the dict is allocated only once a write or delete on
// builtins asks for it. It lives in the runtime state roots, because the builtins globals
// themselves are read-only.
zv_obj_dict_t* builtins_override(bool create) {
  if (ZV_STATE_ROOTS(builtins_override) == nullptr && create) {
    ZV_STATE_ROOTS(builtins_override) = zv_obj_new_dict(4);
  }
  return static_cast<zv_obj_dict_t*>(ZV_STATE_ROOTS(builtins_override));
}

// Handles load, store and delete through dest. A null dest[0] asks for a load and receives the
// value there; otherwise dest[1] is the value to store, or null to delete, and setting dest[0] to
// null reports success. Returning with dest otherwise untouched tells the caller that nothing was
// done.
void module_attr(zv_obj_t self, qstr attr, zv_obj_t* dest) {
  auto* m = zv_obj_to_ptr<zv_obj_module_t>(self);
  bool is_builtins = m == &zv_module_builtins;
  if (dest[0] == ZV_OBJ_NULL) {
    // The override goes first so that a rebound built-in name hides the read-only entry of the
    // same name.
    if (is_builtins) {
      zv_obj_dict_t* over = builtins_override(false);
      zv_map_elem_t* e = over != nullptr ? map_find(&over->map, attr) : nullptr;
      if (e != nullptr) {
        dest[0] = e->value;
        return;
      }
    }
    zv_map_elem_t* e = map_find(&m->globals->map, attr);
    if (e != nullptr) {
      dest[0] = e->value;
      return;
    }
    // Tested after the globals, so an entry really named __dict__ would win over the dict itself.
    if (attr == ZV_QSTR___dict__) {
      dest[0] = zv_obj_from_ptr(m->globals);
      return;
    }
    // The module's own __getattr__ function runs only for names not found above. Asking for
    // __getattr__ itself is excluded, so probing whether a module has one reports absence instead
    // of calling anything.
    if (attr != ZV_QSTR___getattr__) {
      zv_map_elem_t* ga = map_find(&m->globals->map, ZV_QSTR___getattr__);
      if (ga != nullptr) {
        dest[0] = zv_call_function_1(ga->value, zv_obj_new_qstr(attr));
        return;
      }
    }
    if (m == &zv_module_sys) zv_module_sys_attr(attr, dest);
    return;
  }
  // A fixed map is a constant table that can't take new entries, so a write has to land elsewhere:
  // in the override for builtins, or in the runtime state for sys.
  if (m->globals->map.is_fixed) {
    if (is_builtins) {
      // Rebinding a built-in name reaches every later name lookup through the override.
      zv_map_t* over = &builtins_override(true)->map;
      // A delete removes only the override entry, after which the original built-in is visible
      // again. With no such entry dest[0] stays set, and the delete counts as not done.
      if (dest[1] == ZV_OBJ_NULL) {
        if (zv_map_lookup(over, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) return;
      } else {
        zv_map_lookup(over, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = dest[1];
      }
      dest[0] = ZV_OBJ_NULL;
    } else if (m == &zv_module_sys) {
      zv_module_sys_attr(attr, dest);
    }
    return;  // otherwise read-only: the caller raises AttributeError
  }
  if (dest[1] == ZV_OBJ_NULL) {
    if (zv_map_lookup(&m->globals->map, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) {
      zv_raise_o(zv_obj_new_exception_arg1(&zv_type_KeyError, zv_obj_new_qstr(attr)));
    }
  } else {
    zv_map_lookup(&m->globals->map, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = dest[1];
  }
  dest[0] = ZV_OBJ_NULL;
}

// Pairs an import name with its constant module object. The tables are also the source for the
// name listing and for the built-in test.
struct builtin_entry_t {
  qstr name;
  const zv_obj_module_t* module;
};

// Found before any file on the search path.
const builtin_entry_t kBuiltinModules[] = {
    {ZV_QSTR_builtins, &zv_module_builtins},
    {ZV_QSTR_gc, &zv_module_gc},
    {ZV_QSTR_math, &zv_module_math},
    {ZV_QSTR_os, &zv_module_os},
    {ZV_QSTR_storage, &zv_module_storage},
    {ZV_QSTR_struct, &zv_module_struct},
    {ZV_QSTR_sys, &zv_module_sys},
    {ZV_QSTR_traceback, &zv_module_traceback},
    {ZV_QSTR_zorvin, &zv_module_zorvin},
};

// A file on the search path replaces these.
const builtin_entry_t kExtensibleModules[] = {
    {ZV_QSTR_array, &zv_module_array},
    {ZV_QSTR_collections, &zv_module_collections},
    {ZV_QSTR_errno, &zv_module_errno},
    {ZV_QSTR_io, &zv_module_io},
    {ZV_QSTR_json, &zv_module_json},
};

// Linear search giving the module or null. Taking the array by reference keeps its length N in the
// type, so a table can grow without a count to update.
template <size_t N>
const zv_obj_module_t* find(const builtin_entry_t (&table)[N], qstr name) {
  for (const builtin_entry_t& e : table) {
    if (e.name == name) return e.module;
  }
  return nullptr;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_module, ZV_QSTR_module, ZV_TYPEFLAG_NONE, print, module_print, attr, module_attr);

zv_obj_t zv_obj_new_module(qstr name) {
  zv_map_t* modules = &zv_sys_modules()->map;
  zv_map_elem_t* e = zv_map_lookup(modules, zv_obj_new_qstr(name), ZV_MAP_LOOKUP);
  // The existing object is returned as it is, with its globals kept, so asking twice for one name
  // gives the same module.
  if (e != nullptr) return e->value;
  zv_obj_t globals = zv_obj_new_dict(4);
  // Stores __name__ before the module is registered, so whoever finds it in sys.modules can
  // already read its name.
  zv_obj_subscr(globals, zv_obj_new_qstr(ZV_QSTR___name__), zv_obj_new_qstr(name));
  auto* m = zv_obj_malloc<zv_obj_module_t>(&zv_type_module);
  m->globals = zv_obj_to_ptr<zv_obj_dict_t>(globals);
  zv_obj_t mod = zv_obj_from_ptr(m);
  zv_map_lookup(modules, zv_obj_new_qstr(name), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = mod;
  return mod;
}

// Returns null when the chosen table lacks the name, so a caller can go on searching elsewhere.
// The module is not entered in sys.modules here.
zv_obj_t zv_module_get_builtin(qstr name, bool extensible) {
  // The alias is replaced before the search, so both names give the very same sys object. It
  // applies to the normal table only.
  if (!extensible && name == ZV_QSTR_usys) name = ZV_QSTR_sys;
  const zv_obj_module_t* m = extensible ? find(kExtensibleModules, name) : find(kBuiltinModules, name);
  if (m == nullptr) return ZV_OBJ_NULL;
  zv_obj_t mod = zv_obj_from_ptr(m);
  // Runs on every successful call, not just the first, so a module's __init__ must tolerate being
  // repeated.
  zv_map_elem_t* init = map_find(&m->globals->map, ZV_QSTR___init__);
  if (init != nullptr) zv_call_function_0(init->value);
  return mod;
}

// Compares object addresses, not names: a module loaded from a file called json is not taken for
// the built-in json.
bool zv_module_is_builtin(zv_obj_t module) {
  if (!zv_obj_is_type(module, &zv_type_module)) return false;
  const auto* m = zv_obj_to_ptr<zv_obj_module_t>(module);
  for (const builtin_entry_t& e : kBuiltinModules) {
    if (e.module == m) return true;
  }
  for (const builtin_entry_t& e : kExtensibleModules) {
    if (e.module == m) return true;
  }
  return false;
}

void zv_module_generic_attr(qstr attr, zv_obj_t* dest, const qstr* keys, zv_obj_t* values) {
  // keys and values run in parallel, and key 0 ends the list, so values needs one slot for each
  // key before it. An unlisted attr leaves dest as it was, which the caller sees as not handled.
  for (size_t i = 0; keys[i] != 0; ++i) {
    if (keys[i] != attr) continue;
    if (dest[0] == ZV_OBJ_NULL) {
      dest[0] = values[i];
    } else if (dest[1] != ZV_OBJ_NULL || values[i] != ZV_OBJ_NULL) {
      values[i] = dest[1];  // null deletes: a later read finds nothing
      dest[0] = ZV_OBJ_NULL;
    }  // deleting what is already gone is left to the caller's AttributeError
    return;
  }
}

size_t zv_module_builtin_count(bool extensible) {
  return extensible ? sizeof(kExtensibleModules) / sizeof(kExtensibleModules[0])
                    : sizeof(kBuiltinModules) / sizeof(kBuiltinModules[0]);
}

// i must be below zv_module_builtin_count for the same flag; it is not checked here.
qstr zv_module_builtin_name(bool extensible, size_t i) {
  return extensible ? kExtensibleModules[i].name : kBuiltinModules[i].name;
}

zv_obj_dict_t* zv_builtins_override(void) { return builtins_override(false); }

// Creates the dict on first use, so callers can use the result without a null test, unlike
// zv_builtins_override.
zv_obj_dict_t* zv_sys_modules(void) {
  if (ZV_STATE_ROOTS(loaded_modules) == nullptr) ZV_STATE_ROOTS(loaded_modules) = zv_obj_new_dict(4);
  return static_cast<zv_obj_dict_t*>(ZV_STATE_ROOTS(loaded_modules));
}
