// Hash maps (open addressing, linear probing) and ordered maps (insertion-order
// arrays), plus the member table of sets.
#include "py/map.h"

#include <cstdlib>
#include <cstring>

#include "py/malloc.h"
#include "py/messages.h"
#include "py/runtime_raise.h"

// Stores key-value pairs and set members in tables that grow through the sizes below. A map lookup
// rejects or answers what it can by comparing words, then either scans an ordered array or probes
// from hash modulo capacity, and the same call finds, adds or removes. Removal leaves a sentinel
// where a probe path may continue, and adds reuse such slots. Hashing and comparing can run user
// code, so both lookups and rehashes compare the table's state before and after those calls. Sets
// repeat the hash scheme with bare keys and no ordered form.
const uint16_t hash_allocation_sizes[34] = {
    0, 2, 4, 6, 8, 10, 12, 17, 23, 29, 37, 47, 59, 73, 97, 127, 167, 223, 293, 389, 521, 691, 919, 1223,
    1627, 2161, 3229, 4831, 7243, 10861, 16273, 24407, 36607, 54907,
};

// Returns the first listed size that is at least x, so 13 gives 17. Past the list, 54908 gives
// 54908 + 27454 = 82362, made odd as 82363. The bound keeps that sum within size_t, and 0 reports
// that it would not fit.
size_t get_hash_alloc_greater_or_equal_to(size_t x) {
    for (uint16_t s : hash_allocation_sizes) {
        if (s >= x) {
            return s;
        }
    }
    // Past the table: grow by half, odd so the modulus spreads hashes.
    if (x > (SIZE_MAX - 1) / 3 * 2) {
        return 0;
    }
    return (x + x / 2) | 1;
}

// A lookup may call user code (__eq__, __hash__) that changes the map under it; after
// such a call the probe restarts, and a map that keeps changing raises instead of
// looping for ever.
static constexpr int kMaxLookupRestarts = 16;

// Hash tables up to this size are searched by a scan when every key is interned.
static constexpr size_t kLinearScanMaxAlloc = 12;

[[noreturn]] static void raise_changed() {
    zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("dict changed during lookup"));
}

// The block comes back zeroed, which makes each key null and so each slot empty; place_fresh and
// the probe loops depend on that to stop.
static zv_map_elem_t *new_table(size_t n) {
    if (n > SIZE_MAX / sizeof(zv_map_elem_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    return static_cast<zv_map_elem_t *>(m_malloc(n * sizeof(zv_map_elem_t)));
}

// A table stored right after its map record, in the owner's block (instance members):
// it goes away with the owner and is never freed by itself. (Should a separate table
// happen to start there, it is merely left for the collector.)
static bool table_is_inline(const zv_map_t *map) {
    return map->table == reinterpret_cast<const zv_map_elem_t *>(map + 1);
}

// Reads map->alloc to know how much of an inline table to wipe, so callers must release before
// they change alloc or table.
static void release_table(zv_map_t *map) {
    if (table_is_inline(map)) {
        std::memset(map->table, 0, map->alloc * sizeof(zv_map_elem_t));  // no stale references
    } else {
        m_free(map->table);
    }
}

// Only the record is written. Whatever is in the n elements behind it is taken as it stands, so
// nonzero bytes there would look like live keys.
void zv_map_init_inline(zv_map_t *map, size_t n) {
    map->table = reinterpret_cast<zv_map_elem_t *>(map + 1);
    map->alloc = n;
    map->used = 0;
    map->all_keys_are_qstrs = 1;
    map->is_fixed = 0;
    map->is_ordered = 0;
}

void zv_map_init(zv_map_t *map, size_t n) {
    map->table = n == 0 ? nullptr : new_table(n);
    map->alloc = n;
    map->used = 0;
    map->all_keys_are_qstrs = 1;
    map->is_fixed = 0;
    map->is_ordered = 0;
}

// Used equals alloc because each entry counts as live, and the keys must all be interned strings
// since lookups trust that flag. The const_cast only fits the field's type: is_fixed makes a
// changing lookup abort and keeps deinit and clear from releasing the table.
void zv_map_init_fixed_table(zv_map_t *map, size_t n, const zv_map_elem_t *table) {
    map->alloc = n;
    map->used = n;
    map->all_keys_are_qstrs = 1;
    map->is_fixed = 1;
    map->is_ordered = 1;
    map->table = const_cast<zv_map_elem_t *>(table);
}

zv_map_t *zv_map_new(size_t n) {
    auto *map = static_cast<zv_map_t *>(m_malloc(sizeof(zv_map_t)));
    zv_map_init(map, n);
    return map;
}

// The table pointer is left as it was, so the map must be initialised again before anything is
// added to it. zv_map_clear, in contrast, leaves a map ready for use.
void zv_map_deinit(zv_map_t *map) {
    if (!map->is_fixed) {
        release_table(map);
    }
    map->used = 0;
    map->alloc = 0;
}

// Frees the record too, so it suits maps from zv_map_new and not a record embedded in a larger
// object.
void zv_map_free(zv_map_t *map) {
    zv_map_deinit(map);
    m_free(map);
}

// is_ordered is kept, so an ordered map stays ordered. A map with an inline table does not go back
// to it: the next add allocates a separate one. A fixed map merely lets go of its table and
// becomes writable.
void zv_map_clear(zv_map_t *map) {
    if (!map->is_fixed) {
        release_table(map);
    }
    map->alloc = 0;
    map->used = 0;
    map->all_keys_are_qstrs = 1;
    map->is_fixed = 0;
    map->table = nullptr;
}

// The hash of a key as the map sees it.
static size_t key_hash(zv_obj_t key) {
    // Interned strings take their stored hash and never reach zv_obj_hash, the path on which a
    // user's __hash__ can run. A plain string must hash the same as the interned one with equal
    // text, or lookups that mix the two would miss.
    if (zv_obj_is_qstr(key)) {
        return qstr_hash(zv_obj_qstr_value(key));
    }
    return zv_obj_hash(key);
}

// Place a key known to be absent into a fresh table (no comparisons needed).
static size_t place_fresh(zv_map_elem_t *table, size_t alloc, size_t hash) {
    // With alloc 4 and hash 7 the probe starts at slot 3 and wraps to 0 if that is taken. The loop
    // ends only at an empty slot, which the larger new table guarantees.
    size_t pos = hash % alloc;
    while (table[pos].key != ZV_OBJ_NULL) {
        pos = pos + 1 == alloc ? 0 : pos + 1;
    }
    return pos;
}

void zv_map_rehash(zv_map_t *map) {
    size_t old_alloc = map->alloc;
    // Moves up one step of the size list: an empty map gets 2 slots, and a table of 12 grows to
    // 17.
    size_t new_alloc = get_hash_alloc_greater_or_equal_to(old_alloc + 1);
    if (new_alloc == 0) {
        m_malloc_fail(SIZE_MAX);
    }
    zv_map_elem_t *old_table = map->table;
    size_t old_used = map->used;
    // Allocate first: on failure the map is left as it was.
    zv_map_elem_t *table = new_table(new_alloc);
    // Worked out afresh from the live keys, so a map whose other keys have since been removed gets
    // its word-only comparisons back.
    bool all_qstrs = true;
    size_t used = 0;
    for (size_t i = 0; i < old_alloc; ++i) {
        zv_obj_t key = old_table[i].key;
        if (key == ZV_OBJ_NULL || key == ZV_OBJ_SENTINEL) {
            continue;
        }
        size_t h = key_hash(key);
        if (map->table != old_table || map->alloc != old_alloc || map->used != old_used) {
            m_free(table);  // a __hash__ changed the map: the old table may be gone
            raise_changed();
        }
        size_t pos = place_fresh(table, new_alloc, h);
        table[pos].key = old_table[i].key;
        table[pos].value = old_table[i].value;
        used += 1;
        if (!zv_obj_is_qstr(key)) {
            all_qstrs = false;
        }
    }
    // The old table is released only after its entries are copied, and while alloc still holds the
    // old size. An inline table is wiped here and the map moves to a separate block.
    release_table(map);
    map->alloc = new_alloc;
    map->used = used;
    map->all_keys_are_qstrs = all_qstrs;
    map->table = table;
}

static zv_map_elem_t *ordered_lookup(zv_map_t *map, zv_obj_t key, zv_map_lookup_kind_t kind,
                                     bool compare_only_words) {
    // Sixteen restarts are allowed; the seventeenth detected change raises.
    int restarts = 0;
restart:
    for (size_t i = 0; i < map->used; ++i) {
        zv_map_elem_t *elem = &map->table[i];
        bool match = elem->key == key;
        if (!match && !compare_only_words) {
            zv_map_elem_t *table = map->table;
            size_t used = map->used;
            size_t alloc = map->alloc;
            zv_obj_t seen = elem->key;
            match = zv_obj_equal(seen, key);
            // The comparison may have moved or freed the table, so the saved pointer and counts
            // are checked first and table[i] is read only if they still agree. On a change the
            // scan starts over, since elem may be stale.
            if (map->table != table || map->used != used || map->alloc != alloc || table[i].key != seen) {
                if (++restarts > kMaxLookupRestarts) {
                    raise_changed();
                }
                goto restart;
            }
        }
        if (!match) {
            continue;
        }
        if (kind == ZV_MAP_LOOKUP_REMOVE_IF_FOUND) {
            zv_obj_t value = elem->value;
            // Closes the gap to keep insertion order. With 5 entries and i = 1, used becomes 4,
            // three elements move down, and slot 4 carries the removed value back. The next add
            // overwrites that slot, so the caller must read the value before then.
            map->used -= 1;
            std::memmove(elem, elem + 1, (map->used - i) * sizeof(zv_map_elem_t));
            zv_map_elem_t *past = &map->table[map->used];
            past->key = ZV_OBJ_NULL;
            past->value = value;
            return past;
        }
        return elem;
    }
    if (!(kind & ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)) {
        return nullptr;
    }
    if (map->used == map->alloc) {
        size_t grow = ZORVIN_MAP_ORDERED_GROW;
        if (map->alloc > SIZE_MAX / sizeof(zv_map_elem_t) - grow) {
            m_malloc_fail(SIZE_MAX);
        }
        auto *table = static_cast<zv_map_elem_t *>(
            m_realloc(map->table, (map->alloc + grow) * sizeof(zv_map_elem_t)));
        // The added slots are cleared because only the old part of the block holds entries.
        std::memset(table + map->alloc, 0, grow * sizeof(zv_map_elem_t));
        map->table = table;
        map->alloc += grow;
    }
    zv_map_elem_t *elem = &map->table[map->used];
    map->used += 1;
    elem->key = key;
    elem->value = ZV_OBJ_NULL;
    if (!zv_obj_is_qstr(key)) {
        map->all_keys_are_qstrs = 0;
    }
    return elem;
}

// Used counts live entries only, so taking over a deleted slot raises it just as an empty one
// does. The value is reset because a deleted slot still holds its old one.
static zv_map_elem_t *fill_slot(zv_map_t *map, zv_map_elem_t *slot, zv_obj_t key) {
    map->used += 1;
    slot->key = key;
    slot->value = ZV_OBJ_NULL;
    if (!zv_obj_is_qstr(key)) {
        map->all_keys_are_qstrs = 0;
    }
    return slot;
}

zv_map_elem_t *zv_map_lookup(zv_map_t *map, zv_obj_t key, zv_map_lookup_kind_t kind) {
    // This covers adds as well, even when the key is already present.
    if (map->is_fixed && kind != ZV_MAP_LOOKUP) {
        std::abort();  // read-only tables never change
    }
    // When set, two keys are equal only if their words are, so no comparison can call user code.
    bool compare_only_words = map->all_keys_are_qstrs;
    if (compare_only_words && !zv_obj_is_qstr(key)) {
        if (zv_obj_is_str(key)) {
            compare_only_words = false;  // may equal an interned key by content
        } else if (kind == ZV_MAP_LOOKUP || kind == ZV_MAP_LOOKUP_REMOVE_IF_FOUND) {
            return nullptr;  // no such key among interned strings, and no hashing needed
        }
    }
    if (map->is_ordered) {
        return ordered_lookup(map, key, kind, compare_only_words);
    }
    bool add = (kind & ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND) != 0;
    if (compare_only_words && map->alloc <= kLinearScanMaxAlloc && !(kind & ZV_MAP_LOOKUP_REMOVE_IF_FOUND)) {
        // Instance members and small class dicts: a word scan beats the hash and the
        // modulus, above all for the misses of method lookups. Adds still go where the
        // hash puts them, so the table stays a valid hash table.
        zv_map_elem_t *table = map->table;
        for (size_t i = 0, n = map->alloc; i < n; ++i) {
            if (table[i].key == key) {
                return &table[i];
            }
        }
        if (!add) {
            return nullptr;
        }
    }
    if (map->alloc == 0) {
        if (!add) {
            return nullptr;
        }
        zv_map_rehash(map);
    }
    // Hashed once, as the value does not depend on the capacity. The call may change the map,
    // which is why alloc is read only afterwards, and again on each pass.
    size_t hash = key_hash(key);
    int restarts = 0;
    for (;;) {
        size_t alloc = map->alloc;
        if (alloc == 0) {
            // A __hash__ cleared the map: start it again.
            if (!add) {
                return nullptr;
            }
            zv_map_rehash(map);
            continue;
        }
        size_t start = hash % alloc;
        size_t pos = start;
        // Remembers the first deleted slot, but the probe goes on: the key may still sit further
        // along, and filling the slot at once could store it twice.
        zv_map_elem_t *avail = nullptr;
        bool restarted = false;
        for (;;) {
            zv_map_elem_t *slot = &map->table[pos];
            // An empty slot ends the probe path, so the key cannot be stored beyond it.
            if (slot->key == ZV_OBJ_NULL) {
                if (!add) {
                    return nullptr;
                }
                return fill_slot(map, avail != nullptr ? avail : slot, key);
            }
            if (slot->key == ZV_OBJ_SENTINEL) {
                if (avail == nullptr) {
                    avail = slot;
                }
            } else {
                bool match = slot->key == key;
                if (!match && !compare_only_words) {
                    zv_map_elem_t *table = map->table;
                    size_t used = map->used;
                    zv_obj_t seen = slot->key;
                    match = zv_obj_equal(seen, key);
                    // Table and sizes are compared before table[pos] is read, so a replaced table
                    // is not touched. A mismatch restarts the probe from the current capacity.
                    if (map->table != table || map->alloc != alloc || map->used != used || table[pos].key != seen) {
                        if (++restarts > kMaxLookupRestarts) {
                            raise_changed();
                        }
                        restarted = true;
                        break;
                    }
                }
                if (match) {
                    if (kind & ZV_MAP_LOOKUP_REMOVE_IF_FOUND) {
                        map->used -= 1;
                        // With keys in slots 1 and 2 of 4, removing the one in 1 leaves a
                        // sentinel, because the key in 2 may have been pushed there from 1.
                        // Removing the one in 2 empties it, as slot 3 is empty. The value stays in
                        // the slot for the caller.
                        size_t next = pos + 1 == alloc ? 0 : pos + 1;
                        // Empty only when no other key's probe path can run through here.
                        slot->key = map->table[next].key == ZV_OBJ_NULL ? ZV_OBJ_NULL : ZV_OBJ_SENTINEL;
                    }
                    return slot;
                }
            }
            pos = pos + 1 == alloc ? 0 : pos + 1;
            // Back at the start, the table has no empty slot. An add takes a deleted slot if one
            // was seen; otherwise the table grows and the probe runs again with the same hash.
            if (pos == start) {
                if (!add) {
                    return nullptr;
                }
                if (avail != nullptr) {
                    return fill_slot(map, avail, key);
                }
                zv_map_rehash(map);
                restarted = true;
                break;
            }
        }
        if (!restarted) {
            return nullptr;
        }
    }
}

// --- sets ----------------------------------------------------------------------------------
void zv_set_init(zv_set_t *set, size_t n) {
    set->alloc = n;
    set->used = 0;
    set->table = nullptr;
    // With n of 0 no table is allocated, and the first add gets one of 2 slots through
    // zv_set_rehash.
    if (n > 0) {
        if (n > SIZE_MAX / sizeof(zv_obj_t)) {
            m_malloc_fail(SIZE_MAX);
        }
        set->table = static_cast<zv_obj_t *>(m_malloc(n * sizeof(zv_obj_t)));
    }
}

void zv_set_rehash(zv_set_t *set) {
    size_t old_alloc = set->alloc;
    zv_obj_t *old_table = set->table;
    size_t old_used = set->used;
    size_t new_alloc = get_hash_alloc_greater_or_equal_to(old_alloc + 1);
    if (new_alloc == 0 || new_alloc > SIZE_MAX / sizeof(zv_obj_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    auto *table = static_cast<zv_obj_t *>(m_malloc(new_alloc * sizeof(zv_obj_t)));
    size_t used = 0;
    for (size_t i = 0; i < old_alloc; ++i) {
        zv_obj_t item = old_table[i];
        if (item == ZV_OBJ_NULL || item == ZV_OBJ_SENTINEL) {
            continue;
        }
        size_t h = zv_obj_hash(item);
        // Hashing an item may have changed the set, so the new table is dropped and the error
        // raised before old_table is read again.
        if (set->table != old_table || set->alloc != old_alloc || set->used != old_used) {
            m_free(table);
            raise_changed();
        }
        size_t pos = h % new_alloc;
        while (table[pos] != ZV_OBJ_NULL) {
            pos = pos + 1 == new_alloc ? 0 : pos + 1;
        }
        table[pos] = item;
        used += 1;
    }
    set->alloc = new_alloc;
    set->used = used;
    set->table = table;
    m_free(old_table);
}

zv_obj_t zv_set_lookup(zv_set_t *set, zv_obj_t item, zv_map_lookup_kind_t kind) {
    // The two bits are independent: with both set, the call toggles, removing an item that is
    // present and adding one that is not.
    bool add = (kind & 1) != 0;
    bool remove = (kind & 2) != 0;
    if (set->alloc == 0) {
        if (!add) {
            return ZV_OBJ_NULL;
        }
        zv_set_rehash(set);
    }
    size_t hash = zv_obj_hash(item);
    int restarts = 0;
    for (;;) {
        size_t alloc = set->alloc;
        if (alloc == 0) {
            if (!add) {
                return ZV_OBJ_NULL;
            }
            zv_set_rehash(set);
            continue;
        }
        size_t start = hash % alloc;
        size_t pos = start;
        zv_obj_t *avail = nullptr;
        bool restarted = false;
        for (;;) {
            zv_obj_t *slot = &set->table[pos];
            zv_obj_t elem = *slot;
            if (elem == ZV_OBJ_NULL) {
                if (!add) {
                    return ZV_OBJ_NULL;
                }
                *(avail != nullptr ? avail : slot) = item;
                set->used += 1;
                return item;
            }
            if (elem == ZV_OBJ_SENTINEL) {
                if (avail == nullptr) {
                    avail = slot;
                }
            } else {
                zv_obj_t *table = set->table;
                size_t used = set->used;
                bool match = elem == item || zv_obj_equal(elem, item);
                if (set->table != table || set->alloc != alloc || set->used != used || table[pos] != elem) {
                    if (++restarts > kMaxLookupRestarts) {
                        raise_changed();
                    }
                    restarted = true;
                    break;
                }
                if (match) {
                    if (remove) {
                        set->used -= 1;
                        size_t next = pos + 1 == alloc ? 0 : pos + 1;
                        *slot = set->table[next] == ZV_OBJ_NULL ? ZV_OBJ_NULL : ZV_OBJ_SENTINEL;
                    }
                    // Returns the stored member, which may be a different object from the equal
                    // item passed in. An add returns the item itself, and a miss returns null.
                    return elem;
                }
            }
            pos = pos + 1 == alloc ? 0 : pos + 1;
            if (pos == start) {
                if (!add) {
                    return ZV_OBJ_NULL;
                }
                if (avail != nullptr) {
                    *avail = item;
                    set->used += 1;
                    return item;
                }
                zv_set_rehash(set);
                restarted = true;
                break;
            }
        }
        if (!restarted) {
            return ZV_OBJ_NULL;
        }
    }
}

// Takes the first live member in slot order, which follows hashes and not insertion, and returns
// null for an empty set. No hashing or comparing is needed, so no user code runs.
zv_obj_t zv_set_remove_first(zv_set_t *set) {
    for (size_t pos = 0; pos < set->alloc; ++pos) {
        zv_obj_t elem = set->table[pos];
        if (elem != ZV_OBJ_NULL && elem != ZV_OBJ_SENTINEL) {
            set->used -= 1;
            size_t next = pos + 1 == set->alloc ? 0 : pos + 1;
            // Follows the same rule as removal by lookup, so members further along a probe path
            // can still be found.
            set->table[pos] = set->table[next] == ZV_OBJ_NULL ? ZV_OBJ_NULL : ZV_OBJ_SENTINEL;
            return elem;
        }
    }
    return ZV_OBJ_NULL;
}

// Leaves the state that zv_set_init gives for n of 0, so the set can be filled again.
void zv_set_clear(zv_set_t *set) {
    m_free(set->table);
    set->alloc = 0;
    set->used = 0;
    set->table = nullptr;
}
