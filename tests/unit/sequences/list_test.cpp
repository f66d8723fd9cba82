// List storage policy (capacities and zeroed spare slots), the sort's detached item
// array, and attribute tuples: what Python code cannot observe directly.
#include <gtest/gtest.h>
#include <sim/faults.h>

#include <cstring>
#include <string>

#include "py/gc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objslice.h"
#include "py/objtuple.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

class Seq : public testrt::RuntimeTest {
 protected:
  Seq() : RuntimeTest({.heap_bytes = 512 * 1024}) {}
};

using testrt::catch_raise;

zv_obj_t I(zv_int_t v) { return zv_obj_new_small_int(v); }
zv_obj_list_t* L(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_list_t>(o); }

std::string repr(zv_obj_t o) { return testrt::printed(o, PRINT_REPR); }

// Every slot from len to alloc must be null, so the collector never sees a stale item.
void expect_spare_zeroed(zv_obj_t l) {
  for (size_t i = L(l)->len; i < L(l)->alloc; ++i) {
    ASSERT_EQ(L(l)->items[i], ZV_OBJ_NULL) << "slot " << i << " of " << L(l)->alloc;
  }
}

TEST_F(Seq, CapacityDoublesOnAppendAndHalvesOnPop) {
  zv_obj_t l = zv_obj_new_list(0, nullptr);
  EXPECT_EQ(L(l)->alloc, 4u);
  const size_t want_after_append[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (size_t n = 0; n < 9; ++n) {
    zv_obj_list_append(l, I(zv_int_t(n)));
    EXPECT_EQ(L(l)->alloc, want_after_append[n]) << "after " << n + 1 << " appends";
    expect_spare_zeroed(l);
  }
  // 9 items in 16: popping to 7 halves to 8; to 3 halves to 4; never below 4.
  struct Step { size_t len, alloc; } steps[] = {{8, 16}, {7, 8}, {6, 8}, {5, 8}, {4, 8}, {3, 4}, {2, 4}, {1, 4}, {0, 4}};
  for (const auto& s : steps) {
    zv_obj_list_pop(l, -1);
    EXPECT_EQ(L(l)->len, s.len);
    EXPECT_EQ(L(l)->alloc, s.alloc) << "at length " << s.len;
    expect_spare_zeroed(l);
  }
  zv_obj_t exc = catch_raise([&] { zv_obj_list_pop(l, -1); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_IndexError));
}

TEST_F(Seq, NewListExtendAndClearCapacities) {
  EXPECT_EQ(L(zv_obj_new_list(2, nullptr))->alloc, 4u);
  EXPECT_EQ(L(zv_obj_new_list(9, nullptr))->alloc, 9u);
  zv_obj_t a = zv_obj_new_list(3, nullptr);
  zv_obj_t b = zv_obj_new_list(5, nullptr);
  zv_obj_list_extend(a, b);  // 3 + 5 > 4: exactly 3 + 5 + 4
  EXPECT_EQ(L(a)->len, 8u);
  EXPECT_EQ(L(a)->alloc, 12u);
  expect_spare_zeroed(a);
  zv_obj_list_extend(a, zv_obj_new_list(2, nullptr));  // fits: no change
  EXPECT_EQ(L(a)->alloc, 12u);
  zv_obj_list_extend(a, a);  // itself: 10 + 10 + 4, items doubled
  EXPECT_EQ(L(a)->len, 20u);
  EXPECT_EQ(L(a)->alloc, 24u);
  expect_spare_zeroed(a);
  zv_obj_list_clear(a);
  EXPECT_EQ(L(a)->len, 0u);
  EXPECT_EQ(L(a)->alloc, 4u);
  expect_spare_zeroed(a);
}

TEST_F(Seq, SliceDeleteZeroesFreedSlots) {
  zv_obj_t items[10];
  for (int i = 0; i < 10; ++i) items[i] = I(i);
  zv_obj_t l = zv_obj_new_list(10, items);
  zv_obj_subscr(l, zv_obj_new_slice(I(2), I(9), zv_const_none), ZV_OBJ_NULL);
  EXPECT_EQ(repr(l), "[0, 1, 9]");
  expect_spare_zeroed(l);
  l = zv_obj_new_list(10, items);
  zv_obj_subscr(l, zv_obj_new_slice(zv_const_none, zv_const_none, I(3)), ZV_OBJ_NULL);
  EXPECT_EQ(repr(l), "[1, 2, 4, 5, 7, 8]");
  expect_spare_zeroed(l);
}

// A key function that grows the list being sorted on every call: each append
// reallocates the list's array, which must not be the array the sort is using.
zv_obj_t g_victim;
zv_obj_t growing_key(zv_obj_t x) {
  for (int i = 0; i < 50; ++i) zv_obj_list_append(g_victim, I(1000 + i));
  return x;
}
ZV_DEFINE_CONST_FUN_OBJ_1(growing_key_obj, growing_key);

TEST_F(Seq, SortDetachesItemsFromAKeyThatAppends) {
  zv_obj_t items[20];
  for (int i = 0; i < 20; ++i) items[i] = I((i * 7) % 20);
  g_victim = zv_obj_new_list(20, items);
  zv_obj_t kw[2] = {zv_obj_new_qstr(ZV_QSTR_key), zv_obj_from_ptr(&growing_key_obj)};
  zv_map_t map;
  zv_map_init_fixed_table(&map, 1, reinterpret_cast<const zv_map_elem_t*>(kw));
  zv_obj_t exc = catch_raise([&] { zv_obj_list_sort(1, &g_victim, &map); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_ValueError));
  // The list holds the sorted original items; what the key appended is gone.
  ASSERT_EQ(L(g_victim)->len, 20u);
  for (zv_int_t i = 0; i < 20; ++i) EXPECT_EQ(L(g_victim)->items[i], I(i));
  expect_spare_zeroed(g_victim);
}

// A comparison that raises half-way leaves every original item in the list.
TEST_F(Seq, SortThatRaisesKeepsEveryItem) {
  zv_obj_t items[12];
  for (int i = 0; i < 12; ++i) items[i] = i == 7 ? zv_obj_new_qstr(ZV_QSTR_key) : I(12 - i);
  zv_obj_t l = zv_obj_new_list(12, items);
  zv_obj_t exc = catch_raise([&] { zv_obj_list_sort(1, &l, nullptr); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_TypeError));
  ASSERT_EQ(L(l)->len, 12u);
  for (int i = 0; i < 12; ++i) {
    int seen = 0;
    for (size_t k = 0; k < 12; ++k) seen += L(l)->items[k] == items[i];
    EXPECT_EQ(seen, 1) << "item " << i;
  }
}

// A key that collects garbage and then allocates: if the collector could not see the
// detached item array, the items would be freed and their memory handed out again.
zv_obj_t collecting_key(zv_obj_t x) {
  gc_collect();
  for (int i = 0; i < 8; ++i) {
    zv_obj_t junk[2] = {I(-1), I(-1)};
    zv_obj_new_tuple(2, junk);
  }
  return zv_obj_subscr(x, I(0), ZV_OBJ_SENTINEL);
}
ZV_DEFINE_CONST_FUN_OBJ_1(collecting_key_obj, collecting_key);

[[gnu::noinline]] std::string sort_with_collecting_key() {
  zv_obj_t l = zv_obj_new_list(0, nullptr);
  for (int i = 0; i < 40; ++i) {
    zv_obj_t pair[2] = {I((i * 17) % 40), I(i)};
    zv_obj_list_append(l, zv_obj_new_tuple(2, pair));
  }
  zv_obj_t kw[2] = {zv_obj_new_qstr(ZV_QSTR_key), zv_obj_from_ptr(&collecting_key_obj)};
  zv_map_t map;
  zv_map_init_fixed_table(&map, 1, reinterpret_cast<const zv_map_elem_t*>(kw));
  zv_obj_list_sort(1, &l, &map);
  return repr(l);
}

TEST_F(Seq, SortedItemsSurviveCollectionsDuringTheSort) {
  volatile int marker = 0;
  zv_stack_set_top(const_cast<int*>(&marker));  // everything the sort holds is below
  std::string want = "[";
  for (int k = 0; k < 40; ++k) {
    int i = 0;
    while ((i * 17) % 40 != k) ++i;
    want += (k ? ", (" : "(") + std::to_string(k) + ", " + std::to_string(i) + ")";
  }
  want += "]";
  EXPECT_EQ(sort_with_collecting_key(), want);
}

const qstr kFields[] = {ZV_QSTR_start, ZV_QSTR_stop};

TEST_F(Seq, AttrTuplePrintsNamesAndReadsFields) {
  zv_obj_t vals[2] = {I(3), zv_obj_new_qstr(ZV_QSTR_key)};
  zv_obj_t t = zv_obj_new_attrtuple(kFields, 2, vals);
  EXPECT_EQ(repr(t), "(start=3, stop='key')");
  EXPECT_EQ(zv_load_attr(t, ZV_QSTR_start), I(3));
  EXPECT_EQ(zv_load_attr(t, ZV_QSTR_stop), vals[1]);
  EXPECT_EQ(zv_obj_subscr(t, I(-1), ZV_OBJ_SENTINEL), vals[1]);
  EXPECT_EQ(zv_obj_len(t), I(2));
  EXPECT_TRUE(zv_obj_equal(t, zv_obj_new_tuple(2, vals)));
  zv_obj_t exc = catch_raise([&] { zv_load_attr(t, ZV_QSTR_step); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_AttributeError));
}

TEST_F(Seq, EmptyTupleIsOneObject) {
  EXPECT_EQ(zv_obj_new_tuple(0, nullptr), zv_const_empty_tuple);
  zv_obj_t t = zv_obj_new_tuple(2, nullptr);
  EXPECT_EQ(zv_obj_subscr(t, zv_obj_new_slice(I(1), I(1), zv_const_none), ZV_OBJ_SENTINEL), zv_const_empty_tuple);
  EXPECT_EQ(zv_binary_op(ZV_BINARY_OP_MULTIPLY, t, I(0)), zv_const_empty_tuple);
}

}  // namespace
