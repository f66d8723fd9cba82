// Maps and sets: capacity steps, probing, deleted slots, growth, ordered and fixed
// maps, key equality across types, and lookups whose __eq__ changes the map.
#include <random>
#include <set>
#include <sstream>

#include "objects_fixture.h"
#include "py/objint.h"
#include "py/gc.h"
#include "py/state.h"

using namespace objtest;

namespace {

// Drives the hash table behind maps and sets and checks where keys land, not only whether they are
// found. Small ints serve as keys because their starting slot is simply the value modulo the
// capacity, so expected layouts can be worked out by hand and compared through dump. Nearly all
// operations go through one lookup function whose mode argument selects find, add or remove. The
// tests go from capacity steps and slot reuse, with a Python model as reference, to ordered and
// fixed maps, keys whose comparison alters the map, and sets.
zv_obj_t I(zv_int_t v) { return zv_obj_new_small_int(v); }

// The table as text: "." empty, "D" deleted, else the small-int key.
std::string dump(const zv_map_t& m) {
  // The capacity comes first, so growth shows in a failed comparison: "2: D 1" is a table of two
  // with one deleted slot. Every key that is neither empty nor deleted is decoded as a small int,
  // so maps with other keys must not be passed here.
  std::string out = std::to_string(m.alloc) + ":";
  for (size_t i = 0; i < m.alloc; ++i) {
    zv_obj_t k = m.table[i].key;
    out += ' ';
    if (k == ZV_OBJ_NULL) out += '.';
    else if (k == ZV_OBJ_SENTINEL) out += 'D';
    else out += std::to_string(zv_obj_small_int_value(k));
  }
  return out;
}

TEST(MapSizes, CapacityStepsAndBeyond) {
  const size_t steps[] = {0, 2, 4, 6, 8, 10, 12, 17, 23, 29, 37, 47, 59, 73, 97, 127, 167, 223, 293, 389, 521,
                          691, 919, 1223, 1627, 2161, 3229, 4831, 7243, 10861, 16273, 24407, 36607, 54907};
  // The steps are written out again on purpose, and a third copy sits in the Python model below; a
  // change to the sequence has to reach all of them.
  for (size_t i = 0; i < 34; ++i) EXPECT_EQ(hash_allocation_sizes[i], steps[i]);
  struct Case {
    size_t x, want;
  } cases[] = {{0, 0}, {1, 2}, {2, 2}, {3, 4}, {11, 12}, {13, 17}, {54906, 54907}, {54907, 54907},
               {54908, 82363}, {82364, 123547}, {100000, 150001}};
  // Past the last step the size is x plus half of x, made odd: 54908 + 27454 = 82362, which
  // becomes 82363.
  for (const auto& c : cases) EXPECT_EQ(get_hash_alloc_greater_or_equal_to(c.x), c.want) << c.x;
  // Sizes that would wrap on 32 bits are refused rather than wrapped.
  EXPECT_EQ(get_hash_alloc_greater_or_equal_to(SIZE_MAX - 5), 0u);
}

class Map : public ObjTest {};

TEST_F(Map, EmptyMapHasNoTableAndGrowsThroughEveryStep) {
  zv_map_t m;
  zv_map_init(&m, 0);
  EXPECT_EQ(m.table, nullptr);
  EXPECT_EQ(m.alloc, 0u);
  // Looking into an empty map finds nothing and must not allocate a table either, which the
  // repeated capacity check confirms.
  EXPECT_EQ(zv_map_lookup(&m, I(1), ZV_MAP_LOOKUP), nullptr);
  EXPECT_EQ(m.alloc, 0u);
  for (zv_int_t n = 1; n <= 8000; ++n) {
    // An add returns the slot and leaves the value to the caller. It is written at once, because a
    // later add can move the table and leave the pointer stale.
    zv_map_lookup(&m, I(n * 7), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(n);
    // Growth only when every slot is live: the first step at or above the count.
    ASSERT_EQ(m.alloc, get_hash_alloc_greater_or_equal_to(size_t(n))) << n;
    ASSERT_EQ(m.used, size_t(n));
  }
  // By now the table has been rebuilt many times; each key must still be reachable with the value
  // it was given.
  for (zv_int_t n = 1; n <= 8000; ++n) {
    zv_map_elem_t* e = zv_map_lookup(&m, I(n * 7), ZV_MAP_LOOKUP);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->value, I(n));
  }
  EXPECT_FALSE(m.all_keys_are_qstrs);
  zv_map_deinit(&m);
}

TEST_F(Map, SlotOrderMatchesAReferenceModelThroughInsertsAndDeletes) {
  // Deterministic mix of adds and removes; after every step the table layout is
  // compared with a Python reimplementation of the probing, deletion and growth rules.
  std::mt19937 rng(12345);
  std::vector<std::pair<char, int>> ops;
  for (int i = 0; i < 700; ++i) {
    // Keys run from -20 to 69, few enough that adds often meet existing keys and removes often
    // hit. Negative ones check that the hash is taken as unsigned 32-bit: in a table of 10, -1
    // starts at slot 5, since 4294967295 ends in 5, and not at slot 9.
    int k = int(rng() % 90) - 20;
    ops.emplace_back(rng() % 3 == 0 ? 'd' : 'a', k);
  }
  std::ostringstream in;
  for (auto [op, k] : ops) in << op << ' ' << k << '\n';
  // The model prints its whole table after each operation in the format of dump, so the first
  // differing line names the operation that went wrong. It also covers the finer rules: an add
  // keeps the first deleted slot it passes but uses it only once the key is known to be absent,
  // and growth drops the deleted marks.
  auto want = python_lines(R"PY(
import sys
STEPS = [0, 2, 4, 6, 8, 10, 12, 17, 23, 29, 37, 47, 59, 73, 97, 127, 167, 223, 293, 389, 521, 691,
         919, 1223, 1627, 2161, 3229, 4831, 7243, 10861, 16273, 24407, 36607, 54907]
def ge(x):
    for s in STEPS:
        if s >= x:
            return s
    return (x + x // 2) | 1
EMPTY, DELETED = None, 'D'
table = []
def rehash():
    global table
    old = table
    table = [EMPTY] * ge(len(old) + 1)
    for k in old:
        if k is not EMPTY and k is not DELETED:
            pos = (k & 0xffffffff) % len(table)
            while table[pos] is not EMPTY:
                pos = (pos + 1) % len(table)
            table[pos] = k
def lookup(k, add, remove):
    if not table:
        if not add:
            return
        rehash()
    while True:
        start = pos = (k & 0xffffffff) % len(table)
        avail = None
        while True:
            s = table[pos]
            if s is EMPTY:
                if add:
                    table[avail if avail is not None else pos] = k
                return
            if s is DELETED:
                if avail is None:
                    avail = pos
            elif s == k:
                if remove:
                    table[pos] = EMPTY if table[(pos + 1) % len(table)] is EMPTY else DELETED
                return
            pos = (pos + 1) % len(table)
            if pos == start:
                if not add:
                    return
                if avail is not None:
                    table[avail] = k
                    return
                rehash()
                break
for line in sys.stdin:
    op, k = line.split()
    lookup(int(k), op == 'a', op == 'd')
    print(str(len(table)) + ':' + ''.join(' ' + ('.' if s is EMPTY else 'D' if s is DELETED else str(s)) for s in table))
)PY",
                           in.str());
  ASSERT_EQ(want.size(), ops.size());
  zv_map_t m;
  zv_map_init(&m, 0);
  for (size_t i = 0; i < ops.size(); ++i) {
    auto [op, k] = ops[i];
    if (op == 'a') {
      zv_map_elem_t* e = zv_map_lookup(&m, I(k), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND);
      // A new slot arrives with a null value, while an existing key keeps its old one. Each live
      // key k therefore holds k * 2, which the remove branch relies on.
      if (e->value == ZV_OBJ_NULL) e->value = I(k * 2);
    } else {
      zv_map_elem_t* e = zv_map_lookup(&m, I(k), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
      if (e != nullptr) {
        EXPECT_EQ(e->value, I(k * 2));  // the removed value is handed back
      }
    }
    ASSERT_EQ(dump(m), want[i]) << "after op " << i << " " << op << " " << k;
  }
  size_t live = 0;
  // Deleted slots are not filled, so this recount checks that used follows live keys through both
  // adds and removes.
  for (size_t i = 0; i < m.alloc; ++i) live += zv_map_slot_is_filled(&m, i);
  EXPECT_EQ(live, m.used);
  zv_map_deinit(&m);
}

TEST_F(Map, ADeletedSlotIsReusedByTheNextKeyOnItsPath) {
  zv_map_t m;
  zv_map_init(&m, 10);
  // In ten slots, 3 takes slot 3, 13 also starts there and moves on to slot 4, and 7 takes its own
  // slot.
  for (int k : {3, 13, 7}) zv_map_lookup(&m, I(k), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(k);
  EXPECT_EQ(dump(m), "10: . . . 3 13 . . 7 . .");
  zv_map_lookup(&m, I(3), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  EXPECT_EQ(dump(m), "10: . . . D 13 . . 7 . .");  // 13 lies beyond it on the same path
  zv_map_lookup(&m, I(7), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  EXPECT_EQ(dump(m), "10: . . . D 13 . . . . .");  // nothing follows: emptied
  // The search for 13 starts at the deleted slot 3 and must step over it; had that slot been
  // emptied, the search would stop there and miss the key.
  EXPECT_NE(zv_map_lookup(&m, I(13), ZV_MAP_LOOKUP), nullptr);
  // 23 starts at slot 3 too. The probe passes 13 and reaches the empty slot 5, which proves 23
  // absent, and only then goes back to the deleted slot.
  zv_map_lookup(&m, I(23), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(23);
  EXPECT_EQ(dump(m), "10: . . . 23 13 . . . . .");
  EXPECT_EQ(m.used, 2u);
  zv_map_deinit(&m);
}

TEST_F(Map, AFullTableWithADeletedSlotFillsItInsteadOfGrowing) {
  zv_map_t m;
  zv_map_init(&m, 2);
  zv_map_lookup(&m, I(0), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(0);
  zv_map_lookup(&m, I(1), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(1);
  EXPECT_EQ(dump(m), "2: 0 1");
  // The slot after 0 is occupied, so this one is marked deleted and not emptied.
  zv_map_lookup(&m, I(0), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  EXPECT_EQ(dump(m), "2: D 1");
  // There is no empty slot to end the probe: it goes all the way round to its start, then takes
  // the deleted slot it remembered.
  zv_map_lookup(&m, I(4), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(4);
  EXPECT_EQ(dump(m), "2: 4 1");
  // Now both slots are live, so the table grows to the step for three, which is 4. Keys 4 and 1 go
  // to slots 0 and 1, and 5 starts at slot 1 and moves on to 2.
  zv_map_lookup(&m, I(5), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(5);
  EXPECT_EQ(m.alloc, 4u);
  EXPECT_EQ(dump(m), "4: 4 1 5 .");  // re-inserted in old-table order
  zv_map_deinit(&m);
}

TEST_F(Map, KeysEqualAcrossTypesAreOneKey) {
  zv_map_t m;
  zv_map_init(&m, 0);
  zv_map_lookup(&m, I(1), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(100);
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_new_float(1.0f), ZV_MAP_LOOKUP)->value, I(100));
  EXPECT_EQ(zv_map_lookup(&m, zv_const_true, ZV_MAP_LOOKUP)->value, I(100));
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_new_float(1.5f), ZV_MAP_LOOKUP), nullptr);
  // True equals the stored 1, so this add finds the existing entry and replaces its value; the
  // count stays at one.
  zv_map_lookup(&m, zv_const_true, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(200);
  EXPECT_EQ(m.used, 1u);
  EXPECT_EQ(zv_map_lookup(&m, I(1), ZV_MAP_LOOKUP)->value, I(200));
  zv_map_deinit(&m);
}

// A key type that counts hash requests.
int hash_calls = 0;
// Every object of this type hashes to 3 and other unary operations are declined. The type has no
// equality operation of its own.
zv_obj_t counting_unary(zv_unary_op_t op, zv_obj_t) {
  if (op == ZV_UNARY_OP_HASH) {
    ++hash_calls;
    return I(3);
  }
  return ZV_OBJ_NULL;
}
ZV_DEFINE_CONST_OBJ_TYPE(counting_type, ZV_QSTR_key, 0, unary_op, counting_unary);

TEST_F(Map, AllQstrMapsCompareWordsAndSkipHashingForeignKeys) {
  zv_map_t m;
  zv_map_init(&m, 0);
  // The last name is interned at run time, so the flag has to hold for such names as well as for
  // the built-in ones.
  qstr names[] = {ZV_QSTR_append, ZV_QSTR_zip, ZV_QSTR___init__, qstr_from_str("runtime_name")};
  for (qstr q : names) zv_map_lookup(&m, zv_obj_new_qstr(q), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(int(q));
  EXPECT_TRUE(m.all_keys_are_qstrs);
  // A str object with the same text finds the interned key.
  zv_obj_t s = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>("zip"), 3);
  // Confirms that the copy really is a separate str object; an interned result would make the next
  // lookup prove nothing.
  EXPECT_FALSE(zv_obj_is_qstr(s));
  zv_map_elem_t* e = zv_map_lookup(&m, s, ZV_MAP_LOOKUP);
  ASSERT_NE(e, nullptr);
  // The entry keeps the interned key it was stored with, not the str used to search.
  EXPECT_EQ(e->key, zv_obj_new_qstr(ZV_QSTR_zip));
  // Other keys cannot be present and are not hashed.
  zv_obj_base_t counted = {&counting_type};
  // Reset just before the two lookups that must not hash, so the count covers them alone.
  hash_calls = 0;
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_from_ptr(&counted), ZV_MAP_LOOKUP), nullptr);
  EXPECT_EQ(zv_map_lookup(&m, I(5), ZV_MAP_LOOKUP_REMOVE_IF_FOUND), nullptr);
  EXPECT_EQ(hash_calls, 0);
  // Adding one clears the flag; from then on lookups hash.
  zv_map_lookup(&m, zv_obj_from_ptr(&counted), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(1);
  EXPECT_FALSE(m.all_keys_are_qstrs);
  EXPECT_GT(hash_calls, 0);
  EXPECT_NE(zv_map_lookup(&m, zv_obj_from_ptr(&counted), ZV_MAP_LOOKUP), nullptr);
  // Removal alone keeps the flag clear; clear() restores it.
  zv_map_lookup(&m, zv_obj_from_ptr(&counted), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  EXPECT_FALSE(m.all_keys_are_qstrs);
  // Clearing also gives up the table, so the map is back in the state of a fresh one.
  zv_map_clear(&m);
  EXPECT_TRUE(m.all_keys_are_qstrs);
  EXPECT_EQ(m.table, nullptr);
  EXPECT_EQ(m.used, 0u);
}

TEST_F(Map, OrderedMapsKeepInsertionOrderAndGrowByFour) {
  zv_map_t m;
  zv_map_init(&m, 0);
  // Set while the map is still empty; from here entries are kept in a packed run at the front of
  // the table instead of by hash.
  m.is_ordered = 1;
  std::vector<size_t> allocs;
  for (int k = 0; k < 9; ++k) {
    zv_map_lookup(&m, I(k * 10), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(k);
    allocs.push_back(m.alloc);
  }
  EXPECT_EQ(allocs, (std::vector<size_t>{4, 4, 4, 4, 8, 8, 8, 8, 12}));
  // The entries behind the removed one move down, and its value is parked in the slot that falls
  // free at the end, with a null key. Nine entries become eight, so that is index 8. The next add
  // would take this slot, so the value has to be read before then.
  zv_map_elem_t* e = zv_map_lookup(&m, I(0), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, ZV_OBJ_NULL);
  EXPECT_EQ(e->value, I(0));
  EXPECT_EQ(e, &m.table[8]);  // just past the new end
  zv_map_lookup(&m, I(40), ZV_MAP_LOOKUP_REMOVE_IF_FOUND);
  std::string order;
  for (size_t i = 0; i < m.used; ++i) order += std::to_string(zv_obj_small_int_value(m.table[i].key)) + " ";
  EXPECT_EQ(order, "10 20 30 50 60 70 80 ");
  // A key that was removed and added again goes to the end and does not regain its first place.
  zv_map_lookup(&m, I(0), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(9);
  EXPECT_EQ(m.table[m.used - 1].key, I(0));
  // Search in an ordered map still compares by value, so the float 20.0 finds the int key 20.
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_new_float(20.0f), ZV_MAP_LOOKUP)->value, I(2));
  zv_map_deinit(&m);
}

const zv_rom_map_elem_t fixed_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_INT(1)},
    {ZV_ROM_QSTR(ZV_QSTR_zip), ZV_ROM_INT(2)},
    {ZV_ROM_QSTR(ZV_QSTR___init__), ZV_ROM_PTR(&zv_type_int)},
};
ZV_DEFINE_CONST_MAP(fixed_map, fixed_table);
// The same entries are offered twice: as a bare map for zv_map_lookup, and as a dict object for
// subscripts and repr.
ZV_DEFINE_CONST_DICT(fixed_dict, fixed_table);

TEST_F(Map, FixedTablesAnswerLookupsAndNeverChange) {
  // The cast is needed because the lookup function also serves modes that write; plain lookups
  // leave the constant table alone.
  auto* m = const_cast<zv_map_t*>(&fixed_map);
  EXPECT_TRUE(m->is_fixed && m->is_ordered && m->all_keys_are_qstrs);
  EXPECT_EQ(m->used, 3u);
  EXPECT_EQ(m->alloc, 3u);
  EXPECT_EQ(zv_map_lookup(m, zv_obj_new_qstr(ZV_QSTR_zip), ZV_MAP_LOOKUP)->value, I(2));
  EXPECT_EQ(zv_map_lookup(m, zv_obj_new_qstr(ZV_QSTR___init__), ZV_MAP_LOOKUP)->value,
            zv_obj_from_ptr(&zv_type_int));
  EXPECT_EQ(zv_map_lookup(m, zv_obj_new_qstr(ZV_QSTR_len), ZV_MAP_LOOKUP), nullptr);
  EXPECT_EQ(zv_map_lookup(m, I(1), ZV_MAP_LOOKUP), nullptr);
  zv_obj_t s = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>("append"), 6);
  EXPECT_EQ(zv_map_lookup(m, s, ZV_MAP_LOOKUP)->value, I(1));
  zv_map_t wrapped;
  zv_map_init_fixed_table(&wrapped, 3, fixed_table);
  EXPECT_EQ(zv_map_lookup(&wrapped, zv_obj_new_qstr(ZV_QSTR_append), ZV_MAP_LOOKUP)->value, I(1));
  zv_map_deinit(&wrapped);  // does not free a table it does not own
  EXPECT_EQ(zv_obj_subscr(zv_obj_from_ptr(&fixed_dict), zv_obj_new_qstr(ZV_QSTR_zip), ZV_OBJ_SENTINEL), I(2));
  // Storing through the dict object is refused with an ordinary exception, even for a key that
  // exists. The bare map has no such check at this level: there the next test expects the process
  // to die.
  zv_obj_t e = catch_raise([] {
    zv_obj_subscr(zv_obj_from_ptr(&fixed_dict), zv_obj_new_qstr(ZV_QSTR_zip), I(5));
  });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_TypeError));
  EXPECT_EQ(repr(zv_obj_from_ptr(&fixed_dict)), "{'append': 1, 'zip': 2, '__init__': <class 'int'>}");
}

TEST_F(Map, ChangingAFixedTableIsAFault) {
  // In this style the test binary is started again for each death check, and the fatal call
  // happens in that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* m = const_cast<zv_map_t*>(&fixed_map);
  EXPECT_DEATH(zv_map_lookup(m, zv_obj_new_qstr(ZV_QSTR_zip), ZV_MAP_LOOKUP_REMOVE_IF_FOUND), "");
  EXPECT_DEATH(zv_map_lookup(m, zv_obj_new_qstr(ZV_QSTR_len), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND), "");
}

// Keys whose equality test changes the map it is being looked up in.
zv_map_t* victim = nullptr;
int eq_calls = 0;
// How many more comparisons may still change the map; at zero these keys compare without side
// effects.
int eq_mutations_left = 0;
// The hash is the same for all these keys, so two of them always meet on one probe path and
// equality has to be asked.
zv_obj_t evil_unary(zv_unary_op_t op, zv_obj_t) { return op == ZV_UNARY_OP_HASH ? I(5) : ZV_OBJ_NULL; }
zv_obj_t evil_binary(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
  if (op != ZV_BINARY_OP_EQUAL) return ZV_OBJ_NULL;
  ++eq_calls;
  if (eq_mutations_left > 0) {
    // Counted down before the inserts, since an insert may compare keys and come back into this
    // function; otherwise the recursion would have no bound.
    --eq_mutations_left;
    // Enough new keys to force the table to be reallocated under the lookup.
    for (int i = 0; i < 40; ++i) {
      // eq_calls rises with each comparison and i stays below 100, so no batch repeats a key of an
      // earlier one: with eq_calls at 1 the first key is 1100.
      zv_map_lookup(victim, I(1000 + eq_calls * 100 + i), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(i);
    }
  }
  // Two keys are equal only when they are the same object, so a and b never match although their
  // hashes agree.
  return zv_obj_new_bool(lhs == rhs);
}
ZV_DEFINE_CONST_OBJ_TYPE(evil_type, ZV_QSTR_key, 0, unary_op, evil_unary, binary_op, evil_binary);

class MapMutation : public Map, public ::testing::WithParamInterface<bool> {};

// The same steps run for a hashed and an ordered map, since both search loops must notice that the
// table changed under them.
TEST_P(MapMutation, AnEqThatChangesTheMapRestartsTheProbe) {
  bool ordered = GetParam();
  zv_map_t m;
  zv_map_init(&m, 0);
  m.is_ordered = ordered;
  victim = &m;
  static zv_obj_base_t a = {&evil_type}, b = {&evil_type};
  zv_map_lookup(&m, zv_obj_from_ptr(&a), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(1);
  eq_calls = 0;
  eq_mutations_left = 1;
  // b is not in the map: comparing it with a grows the map once; the lookup must
  // then look again in the new table rather than read the freed one.
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_from_ptr(&b), ZV_MAP_LOOKUP), nullptr);
  // One comparison with a happens before the growth and at least one more after the search starts
  // again.
  EXPECT_GE(eq_calls, 2);
  // The key a plus the 40 ints from the single change; b was only looked up, so it is not counted.
  EXPECT_EQ(m.used, 41u);
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_from_ptr(&a), ZV_MAP_LOOKUP)->value, I(1));
  // Added after a mutation: b lands once, in the current table.
  eq_mutations_left = 1;
  zv_map_lookup(&m, zv_obj_from_ptr(&b), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = I(2);
  EXPECT_EQ(zv_map_lookup(&m, zv_obj_from_ptr(&b), ZV_MAP_LOOKUP)->value, I(2));
  // The earlier 41, another batch of 40, and b itself exactly once.
  EXPECT_EQ(m.used, 82u);
  // An __eq__ that changes the map every time gives up with RuntimeError.
  static zv_obj_base_t c = {&evil_type};
  eq_mutations_left = 1000;
  // The lambda captures nothing, so it reaches the map through the global victim and can name c
  // because c is static. The allowance of 1000 is there so that the lookup gives up before the
  // changes run out.
  zv_obj_t e = catch_raise([] { zv_map_lookup(victim, zv_obj_from_ptr(&c), ZV_MAP_LOOKUP); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(e), "RuntimeError: dict changed during lookup");
  eq_mutations_left = 0;
  // m is local to this test, so the global must not keep pointing at it.
  victim = nullptr;
  zv_map_deinit(&m);
}
INSTANTIATE_TEST_SUITE_P(HashAndOrdered, MapMutation, ::testing::Values(false, true));

class Set : public ObjTest {};

TEST_F(Set, MembersAddRemoveAndGrowLikeMaps) {
  zv_set_t s;
  zv_set_init(&s, 0);
  // A set lookup returns the item itself, with null for absent, where a map lookup returns a
  // pointer to an entry.
  EXPECT_EQ(zv_set_lookup(&s, I(1), ZV_MAP_LOOKUP), ZV_OBJ_NULL);
  for (int k = 1; k <= 30; ++k) {
    EXPECT_EQ(zv_set_lookup(&s, I(k), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND), I(k));
    EXPECT_EQ(s.alloc, get_hash_alloc_greater_or_equal_to(size_t(k)));
  }
  EXPECT_EQ(zv_set_lookup(&s, zv_obj_new_float(3.0f), ZV_MAP_LOOKUP), I(3));  // stored item returned
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND), I(3));
  EXPECT_EQ(s.used, 30u);
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP_REMOVE_IF_FOUND), I(3));
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP), ZV_OBJ_NULL);
  // Toggle: add when absent, remove when present.
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND_OR_REMOVE_IF_FOUND), I(3));
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP), I(3));
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND_OR_REMOVE_IF_FOUND), I(3));
  EXPECT_EQ(zv_set_lookup(&s, I(3), ZV_MAP_LOOKUP), ZV_OBJ_NULL);
  // Thirty members less the removed 3; the two toggles cancel out.
  EXPECT_EQ(s.used, 29u);
  std::set<zv_int_t> seen;
  for (;;) {
    zv_obj_t item = zv_set_remove_first(&s);
    // Null marks the empty set and ends the loop. Collecting into seen shows that each of the 29
    // members came out, none of them twice.
    if (item == ZV_OBJ_NULL) break;
    seen.insert(zv_obj_small_int_value(item));
  }
  EXPECT_EQ(seen.size(), 29u);
  EXPECT_EQ(seen.count(3), 0u);
  EXPECT_EQ(s.used, 0u);
  zv_set_clear(&s);
  EXPECT_EQ(s.alloc, 0u);
  EXPECT_EQ(s.table, nullptr);
}

}  // namespace

namespace {

TEST_F(Map, IntegralFloatsAndWideIntsShareTheIntHash) {
  struct Case {
    float f;
    long long i;
  } cases[] = {{0.0f, 0}, {-3.0f, -3}, {1073741824.0f, 1073741824LL}, {3221225472.0f, 3221225472LL}, {-8589934592.0f, -8589934592LL}, {4294967296.0f, 4294967296LL}};
  // Equal keys must have equal hashes, because the hash picks the slot where the search begins.
  // The larger values are powers of two or small multiples of them, so the float holds them
  // exactly and the comparison is fair. Storing under the int and searching with the float then
  // checks the whole path.
  for (const auto& c : cases) {
    zv_obj_t f = zv_obj_new_float(c.f);
    zv_obj_t i = zv_obj_new_int_from_ll(c.i);
    EXPECT_TRUE(zv_obj_equal(f, i)) << c.i;
    EXPECT_EQ(zv_obj_hash(f), zv_obj_hash(i)) << c.i;
    zv_map_t m;
    zv_map_init(&m, 0);
    zv_map_lookup(&m, i, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = zv_const_true;
    EXPECT_NE(zv_map_lookup(&m, f, ZV_MAP_LOOKUP), nullptr) << c.i;
    zv_map_deinit(&m);
  }
}

}  // namespace
