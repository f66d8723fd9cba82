// The dict and set interfaces the firmware uses directly, and what Python code cannot
// see: copies keep the table layout, popitem leaves a deleted slot on the probe path,
// JSON printing quotes non-string keys, failed growth leaves the dict whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "py/map.h"
#include "py/objdict.h"
#include "py/objfun.h"
#include "py/objset.h"
#include "py/objlist.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "runtime_fixture.h"

namespace {

// Tests call the dict and set interface directly or run short Python snippets, then check both the
// answers and the raw table fields: alloc, used and individual slots. Objects pass between the two
// sides through testrt::set_global and testrt::global. A call that may raise runs inside
// catch_raise, which gives ZV_OBJ_NULL when nothing was raised, and raised() judges what came
// back. The fixture asks for a 512 KiB heap; the two failed-growth tests restart with 16 KiB
// before they create any object.
class Dicts : public testrt::RuntimeTest {
 protected:
  Dicts() : RuntimeTest({.heap_bytes = 512 * 1024, .pystack_bytes = 8192, .runtime = true}) {}
};

using testrt::catch_raise;

// Equal values give equal object words, so results can be compared with EXPECT_EQ directly,
// without a Python-level equality call.
zv_obj_t I(zv_int_t v) { return zv_obj_new_small_int(v); }
// Also used on an OrderedDict, whose map is reached through the same struct.
zv_obj_dict_t* D(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_dict_t>(o); }
zv_obj_t S(const char* s) { return zv_obj_new_str(s, std::strlen(s)); }

// The null check comes first because null means nothing was raised and there is no object to ask
// for its type. The type must match exactly: an exception of a subclass does not count.
bool raised(zv_obj_t exc, const zv_obj_type_t* type) {
  return exc != ZV_OBJ_NULL && zv_obj_get_type(exc) == type;
}

TEST_F(Dicts, CopyKeepsCapacitySlotsAndFlagsButNeverFixed) {
  zv_obj_t d = zv_obj_new_dict(0);
  for (zv_int_t k : {5, 1, 9, 12, 3}) {
    zv_obj_dict_store(d, I(k), I(k * 10));
  }
  zv_obj_dict_delete(d, I(9));  // leaves a deleted or empty slot somewhere
  zv_obj_t c = zv_obj_dict_copy(d);
  ASSERT_NE(c, d);
  EXPECT_EQ(D(c)->map.alloc, D(d)->map.alloc);
  EXPECT_EQ(D(c)->map.used, D(d)->map.used);
  EXPECT_NE(D(c)->map.table, D(d)->map.table);
  // Compares the whole table byte by byte, unused and deleted slots included. A copy made by
  // inserting the live entries again could place them in other slots and fail here.
  EXPECT_EQ(0, std::memcmp(D(c)->map.table, D(d)->map.table, D(d)->map.alloc * sizeof(zv_map_elem_t)));
  EXPECT_EQ(D(c)->map.all_keys_are_qstrs, 0u);
  EXPECT_EQ(D(c)->map.is_ordered, 0u);
  EXPECT_EQ(zv_obj_get_type(c), &zv_type_dict);
  // changing the copy leaves the original alone
  zv_obj_dict_store(c, I(5), I(-1));
  EXPECT_EQ(zv_obj_dict_get(d, I(5)), I(50));

  // a fixed table copies into an ordinary dict that accepts changes
  zv_obj_t fc = zv_obj_dict_copy(zv_obj_from_ptr(&zv_const_empty_dict_obj));
  // If the fixed flag came along with the copy, the store below would raise TypeError, as it does
  // on the shared empty dict itself.
  EXPECT_EQ(D(fc)->map.is_fixed, 0u);
  EXPECT_EQ(catch_raise([&] { zv_obj_dict_store(fc, I(1), I(2)); }), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_dict_len(fc), 1u);
}

TEST_F(Dicts, SharedEmptyDictRefusesChangesAndAnswersReads) {
  zv_obj_t e = zv_const_empty_dict;
  EXPECT_EQ(zv_obj_dict_len(e), 0u);
  EXPECT_TRUE(raised(catch_raise([&] { zv_obj_dict_get(e, I(1)); }), &zv_type_KeyError));
  EXPECT_TRUE(raised(catch_raise([&] { zv_obj_dict_store(e, I(1), I(2)); }), &zv_type_TypeError));
  // Key 1 is absent, yet the error is TypeError and not KeyError: the refusal to change a fixed
  // dict takes precedence over the missing key.
  EXPECT_TRUE(raised(catch_raise([&] { zv_obj_dict_delete(e, I(1)); }), &zv_type_TypeError));
  EXPECT_EQ(zv_obj_dict_len(e), 0u);
  // There is no table at all, so the reads above must cope with a map that has no slots.
  EXPECT_EQ(D(e)->map.table, nullptr);
}

TEST_F(Dicts, DeleteAndGetRaiseKeyErrorCarryingTheKey) {
  zv_obj_t d = zv_obj_new_dict(2);
  zv_obj_t key = S("missing key");
  zv_obj_t exc = catch_raise([&] { zv_obj_dict_delete(d, key); });
  ASSERT_TRUE(raised(exc, &zv_type_KeyError));
  // The message shows the key's repr, so a string key appears in quotes while the integer 7 below
  // does not.
  EXPECT_EQ(testrt::exc_text(exc), "KeyError: 'missing key'");
  exc = catch_raise([&] { zv_obj_dict_get(d, I(7)); });
  EXPECT_EQ(testrt::exc_text(exc), "KeyError: 7");
  // the interface rejects things that are not dicts
  EXPECT_TRUE(raised(catch_raise([&] { zv_obj_dict_len(I(3)); }), &zv_type_TypeError));
  EXPECT_FALSE(zv_obj_is_dict_or_ordereddict(zv_obj_new_list(0, nullptr)));
  EXPECT_TRUE(zv_obj_is_dict_or_ordereddict(d));
}

TEST_F(Dicts, PopitemLeavesADeletedSlotSoCollidingKeysAreStillFound) {
  // keys 0, 4, 8 in a 4-slot table all start at slot 0 and chain through 1 and 2
  zv_obj_t d = zv_obj_new_dict(4);
  for (zv_int_t k : {0, 4, 8}) {
    zv_obj_dict_store(d, I(k), I(k));
  }
  // The collision depends on this capacity: 0, 4 and 8 all leave remainder 0 when divided by 4. In
  // an 8-slot table key 4 would start at slot 4 and the test would prove nothing, so the layout is
  // asserted before going on.
  ASSERT_EQ(D(d)->map.alloc, 4u);
  ASSERT_EQ(D(d)->map.table[0].key, I(0));
  ASSERT_EQ(testrt::exec("x = None"), ZV_OBJ_NULL);
  testrt::set_global("d", d);
  ASSERT_EQ(testrt::exec("item = d.popitem()"), ZV_OBJ_NULL);
  // A plain dict gives up the entry in slot 0 here, not the last one inserted, which was 8.
  EXPECT_EQ(testrt::printed(testrt::global("item"), PRINT_REPR), "(0, 0)");
  // The sentinel tells a probe to keep going. Were the slot marked empty instead, a lookup of 4
  // would start at slot 0, stop there and report the key as missing.
  EXPECT_EQ(D(d)->map.table[0].key, ZV_OBJ_SENTINEL);
  EXPECT_EQ(zv_obj_dict_get(d, I(4)), I(4));
  EXPECT_EQ(zv_obj_dict_get(d, I(8)), I(8));
  EXPECT_EQ(zv_obj_dict_len(d), 2u);
}

TEST_F(Dicts, OrderedDictPopitemClearsTheLastEntry) {
  ASSERT_EQ(testrt::exec("from collections import OrderedDict\n"
                         "o = OrderedDict()\n"
                         "o['a'] = 1\n"
                         "o['b'] = 2\n"
                         "o['c'] = 3\n"
                         "last = o.popitem()\n"),
      ZV_OBJ_NULL);
  zv_obj_t o = testrt::global("o");
  EXPECT_EQ(zv_obj_get_type(o), &zv_type_ordereddict);
  EXPECT_EQ(D(o)->map.is_ordered, 1u);
  // An ordered map keeps its entries packed in insertion order, so of indexes 0, 1 and 2 the last
  // is taken and used drops from 3 to 2.
  EXPECT_EQ(D(o)->map.used, 2u);
  // the freed entry holds nothing the collector would keep alive
  EXPECT_EQ(D(o)->map.table[2].key, ZV_OBJ_NULL);
  EXPECT_EQ(D(o)->map.table[2].value, ZV_OBJ_NULL);
  EXPECT_EQ(testrt::printed(testrt::global("last"), PRINT_REPR), "('c', 3)");
}

TEST_F(Dicts, JsonKindQuotesKeysThatAreNotStrings) {
  zv_obj_t d = zv_obj_new_dict(0);
  zv_obj_dict_store(d, S("name"), S("x\"y"));
  // The quote inside the value must come out escaped, or the JSON string would end early.
  EXPECT_EQ(testrt::printed(d, PRINT_JSON), "{\"name\": \"x\\\"y\"}");
  zv_obj_t e = zv_obj_new_dict(0);
  zv_obj_t items[2] = {I(1), zv_const_none};
  zv_obj_dict_store(e, I(7), zv_obj_new_list(2, items));
  EXPECT_EQ(testrt::printed(e, PRINT_JSON), "{\"7\": [1, null]}");
  // repr kind is unchanged
  EXPECT_EQ(testrt::printed(e, PRINT_REPR), "{7: [1, None]}");
  // an OrderedDict is a JSON object too, without the type wrapper, in its order
  ASSERT_EQ(testrt::exec("from collections import OrderedDict\n"
                         "od = OrderedDict()\n"
                         "od['z'] = True\n"
                         "od[1.5] = {'in': ()}\n"),
      ZV_OBJ_NULL);
  // Shows the JSON forms side by side: True becomes true, the float key 1.5 is quoted, and the
  // nested empty tuple prints as an empty list.
  EXPECT_EQ(testrt::printed(testrt::global("od"), PRINT_JSON), "{\"z\": true, \"1.5\": {\"in\": []}}");
  EXPECT_EQ(testrt::printed(testrt::global("od"), PRINT_REPR), "OrderedDict({'z': True, 1.5: {'in': ()}})");
}

TEST_F(Dicts, FailedGrowthLeavesTheDictWhole) {
  restart_with_heap(16 * 1024);
  zv_obj_t d = zv_obj_new_dict(0);
  testrt::set_global("d", d);  // reachable while the heap fills
  zv_int_t stored = 0;
  zv_obj_t exc = catch_raise([&] {
    for (;;) {
      // The loop ends only when a store raises. The count goes up after the store returns, so the
      // key that failed is not included and stored is both the number of good entries and the
      // first missing key.
      zv_obj_dict_store(d, I(stored), I(stored + 1));
      ++stored;
    }
  });
  ASSERT_TRUE(raised(exc, &zv_type_MemoryError));
  // Guards against a heap so full from the start that the checks below would have next to nothing
  // to look at.
  ASSERT_GT(stored, 10);
  EXPECT_EQ(zv_obj_dict_len(d), size_t(stored));
  for (zv_int_t k = 0; k < stored; ++k) {
    // A growth that failed halfway through moving entries would show here as a lost key or a wrong
    // value.
    ASSERT_EQ(zv_obj_dict_get(d, I(k)), I(k + 1)) << k;
  }
}

TEST_F(Dicts, FailedSetGrowthLeavesTheSetWhole) {
  restart_with_heap(16 * 1024);
  zv_obj_t s = zv_obj_new_set(0, nullptr);
  testrt::set_global("s", s);
  zv_int_t stored = 0;
  zv_obj_t exc = catch_raise([&] {
    for (;;) {
      zv_obj_set_store(s, I(stored));
      ++stored;
    }
  });
  ASSERT_TRUE(raised(exc, &zv_type_MemoryError));
  ASSERT_GT(stored, 10);
  zv_set_t* t = &zv_obj_to_ptr<zv_obj_set_t>(s)->set;
  EXPECT_EQ(t->used, size_t(stored));
  for (zv_int_t k = 0; k < stored; ++k) {
    // A set has no values, so a successful lookup returns the stored key itself.
    ASSERT_EQ(zv_set_lookup(t, I(k), ZV_MAP_LOOKUP), I(k)) << k;
  }
  // The key whose store failed must not have been left behind in the table.
  EXPECT_EQ(zv_set_lookup(t, I(stored), ZV_MAP_LOOKUP), ZV_OBJ_NULL);
}

TEST_F(Dicts, NewSetAndStoreCollapseDuplicates) {
  zv_obj_t items[5] = {I(1), I(2), I(1), zv_obj_new_float(2.0f), S("a")};
  zv_obj_t s = zv_obj_new_set(5, items);
  EXPECT_EQ(zv_obj_get_type(s), &zv_type_set);
  // Five items become three: the second 1 is a repeat, 2.0 equals 2, and "a" is new.
  EXPECT_EQ(zv_obj_to_ptr<zv_obj_set_t>(s)->set.used, 3u);
  zv_obj_set_store(s, S("a"));
  zv_obj_set_store(s, zv_const_true);  // equals 1
  EXPECT_EQ(zv_obj_to_ptr<zv_obj_set_t>(s)->set.used, 3u);
  zv_obj_set_store(s, I(3));
  EXPECT_EQ(zv_obj_to_ptr<zv_obj_set_t>(s)->set.used, 4u);
  EXPECT_EQ(zv_obj_len(zv_obj_new_set(0, nullptr)), I(0));
  // unhashable items are refused
  zv_obj_t bad = zv_obj_new_list(0, nullptr);
  EXPECT_TRUE(raised(catch_raise([&] { zv_obj_set_store(s, bad); }), &zv_type_TypeError));
  // The refused item must not have been counted: used is still 4, from 1, 2, "a" and 3.
  EXPECT_EQ(zv_obj_to_ptr<zv_obj_set_t>(s)->set.used, 4u);
}

TEST_F(Dicts, FrozensetHashIsOrderFreeAndFixed) {
  // b lists 2 twice and in another order, and must still match a. The 100-element pair is filled
  // in opposite directions, so neither hash nor equality may depend on insertion order.
  ASSERT_EQ(testrt::exec("h0 = hash(frozenset())\n"
                         "a = hash(frozenset([1, 2, 3]))\n"
                         "b = hash(frozenset([3, 2, 1, 2]))\n"
                         "s = frozenset(range(100))\n"
                         "t = frozenset(range(99, -1, -1))\n"
                         "same = hash(s) == hash(t) and s == t\n"),
      ZV_OBJ_NULL);
  zv_obj_t h0 = testrt::global("h0");
  ASSERT_TRUE(zv_obj_is_small_int(h0));
  // the empty set's hash is the fixed base word, truncated to a small int
  EXPECT_EQ(zv_obj_small_int_value(h0), 0x2f3a6b5d);
  EXPECT_EQ(testrt::global("a"), testrt::global("b"));
  // The element hashes are added to the base word: 1 + 2 + 3 = 6. A sum does not depend on order,
  // and the repeated 2 in b is dropped before hashing, or its total would be 8.
  EXPECT_EQ(zv_obj_small_int_value(testrt::global("a")), 0x2f3a6b5d + 6);
  EXPECT_EQ(testrt::global("same"), zv_const_true);
}

}  // namespace
