// One map structure for dicts, globals, attributes and the read-only tables in flash,
// and a simpler one for set members.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"

struct zv_map_elem_t {
    zv_obj_t key;    // null: empty slot; ZV_OBJ_SENTINEL: deleted slot
    zv_obj_t value;
};

struct zv_map_t {
    size_t all_keys_are_qstrs : 1;
    size_t is_fixed : 1;    // read-only (in flash, or owned by someone else)
    size_t is_ordered : 1;  // linear array in insertion order
    size_t used : (8 * sizeof(size_t) - 3);
    size_t alloc;
    zv_map_elem_t *table;
};

struct zv_set_t {
    size_t alloc;
    size_t used;
    zv_obj_t *table;
};

enum zv_map_lookup_kind_t : unsigned {
    ZV_MAP_LOOKUP = 0,
    ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND = 1,
    ZV_MAP_LOOKUP_REMOVE_IF_FOUND = 2,
    ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND_OR_REMOVE_IF_FOUND = 3,  // sets only
};

// A slot is live when its key is neither empty nor deleted.
inline bool zv_map_slot_is_filled(const zv_map_t *map, size_t pos) {
    zv_obj_t k = map->table[pos].key;
    return k != ZV_OBJ_NULL && k != ZV_OBJ_SENTINEL;
}
inline bool zv_set_slot_is_filled(const zv_set_t *set, size_t pos) {
    zv_obj_t k = set->table[pos];
    return k != ZV_OBJ_NULL && k != ZV_OBJ_SENTINEL;
}

// The capacity steps: first value >= x, past the list (x + x/2) | 1. Returns 0 when
// the next size does not fit a size_t (callers raise MemoryError).
size_t get_hash_alloc_greater_or_equal_to(size_t x);
extern const uint16_t hash_allocation_sizes[34];

void zv_map_init(zv_map_t *map, size_t n);
void zv_map_init_fixed_table(zv_map_t *map, size_t n, const zv_map_elem_t *table);
// The owner's block holds n elements right after the map record (zeroed).
void zv_map_init_inline(zv_map_t *map, size_t n);
zv_map_t *zv_map_new(size_t n);
void zv_map_deinit(zv_map_t *map);
void zv_map_free(zv_map_t *map);
void zv_map_clear(zv_map_t *map);
// Add: the caller stores the value into the returned element (null for a new key).
// Remove: the returned element still holds the removed value.
// A key comparison may run user code that changes this map: the probe is restarted
// when that happened, and RuntimeError("dict changed during lookup"-style) is raised
// when the map keeps changing under it.
zv_map_elem_t *zv_map_lookup(zv_map_t *map, zv_obj_t key, zv_map_lookup_kind_t kind);
void zv_map_rehash(zv_map_t *map);

void zv_set_init(zv_set_t *set, size_t n);
zv_obj_t zv_set_lookup(zv_set_t *set, zv_obj_t item, zv_map_lookup_kind_t kind);
void zv_set_rehash(zv_set_t *set);
zv_obj_t zv_set_remove_first(zv_set_t *set);
void zv_set_clear(zv_set_t *set);

// A read-only dict object over a fixed table (module globals, type locals).
struct zv_obj_dict_t {
    zv_obj_base_t base;
    zv_map_t map;
};
extern const zv_obj_type_t zv_type_dict;

// Flash tables: const zv_rom_map_elem_t table[] = {{ZV_ROM_QSTR(ZV_QSTR_name), value}, ...};
// ZV_DEFINE_CONST_DICT(name, table);
typedef zv_map_elem_t zv_rom_map_elem_t;
#define ZV_ROM_QSTR(q) (zv_obj_new_qstr(q))
#define ZV_ROM_INT(i) (zv_obj_new_small_int(i))
#define ZV_ROM_PTR(p) (zv_obj_from_ptr(p))
#define ZV_DEFINE_CONST_MAP(map_name, table_name) \
    const zv_map_t map_name = {1, 1, 1, sizeof(table_name) / sizeof(table_name[0]), \
        sizeof(table_name) / sizeof(table_name[0]), const_cast<zv_map_elem_t *>(table_name)}
#define ZV_DEFINE_CONST_DICT(dict_name, table_name) \
    const zv_obj_dict_t dict_name = {{&zv_type_dict}, {1, 1, 1, sizeof(table_name) / sizeof(table_name[0]), \
        sizeof(table_name) / sizeof(table_name[0]), const_cast<zv_map_elem_t *>(table_name)}}
