// The shared sequence helpers where their contract is not visible from Python: repetition
// sizes that do not fit a word, and the byte comparison against memcmp's ordering.
#include <gtest/gtest.h>
#include <sim/faults.h>

#include <cstring>
#include <string>

#include "py/gc.h"
#include "py/nlr.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/sequence.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

class SeqHelpers : public testrt::RuntimeTest {
 protected:
  SeqHelpers() : RuntimeTest({.heap_bytes = 64 * 1024}) {}
};

// The exception type raised by zv_seq_multiply_len, or null.
const zv_obj_type_t* multiply_raises(size_t item, size_t len, zv_int_t times, size_t* out) {
  // The result is written only when the call returns normally; after a raise the caller's value is
  // left as it was.
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    *out = zv_seq_multiply_len(item, len, times);
    nlr_pop();
    return nullptr;
  }
  return zv_obj_get_type(static_cast<zv_obj_t>(nlr.ret_val));
}

// The wanted size is in bytes, item * len * times, and a zero or negative count gives 0. The
// limits are those of a 32-bit word: twice INTPTR_MAX is 4294967294 and still fits, three times is
// 6442450941 and does not.
TEST_F(SeqHelpers, RepetitionSizeFitsAWordOrRaisesOverflowError) {
  struct Case {
    size_t item, len;
    zv_int_t times;
    bool overflow;
    size_t want;
  } cases[] = {
      {4, 3, 5, false, 60},
      {4, 3, 0, false, 0},
      {4, 3, -7, false, 0},
      {4, 0, INTPTR_MAX, false, 0},
      {1, 1, INTPTR_MAX, false, size_t(INTPTR_MAX)},
      {1, 2, INTPTR_MAX, false, size_t(INTPTR_MAX) * 2},
      {4, 1u << 20, 1 << 12, true, 0},        // 2**34 bytes
      {4, 1u << 30, 1 << 30, true, 0},        // 2**62: the 64-bit product itself is fine
      {4, SIZE_MAX / 4, INTPTR_MAX, true, 0},  // beyond 64 bits before the check
      {1, 3, INTPTR_MAX, true, 0},
  };
  for (const auto& c : cases) {
    // No case wants this number, so a call that returned without storing a result would be
    // noticed.
    size_t got = 12345;
    const zv_obj_type_t* t = multiply_raises(c.item, c.len, c.times, &got);
    if (c.overflow) {
      EXPECT_EQ(t, &zv_type_OverflowError) << c.item << " " << c.len << " " << c.times;
    } else {
      EXPECT_EQ(t, nullptr) << c.item << " " << c.len << " " << c.times;
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(SeqHelpers, MultiplyCopiesInPlaceAndToANewBuffer) {
  char buf[12] = "abc";
  // Source and destination are the same buffer: the first three bytes are already in place and the
  // copies follow them. The 12 bytes leave room for the 9 produced.
  zv_seq_multiply(buf, 1, 3, 3, buf);
  EXPECT_EQ(std::string(buf, 9), "abcabcabc");
  char dest[7] = {};
  zv_seq_multiply("xy", 1, 2, 3, dest);
  EXPECT_EQ(std::string(dest, 6), "xyxyxy");
}

TEST_F(SeqHelpers, ByteComparisonMatchesLexicographicOrder) {
  const char* words[] = {"", "a", "ab", "abc", "abd", "b", "\x7f", "\x80", "\xff", "\xff\x00"};
  // Lengths are given explicitly because the last word contains a NUL, where strlen would stop
  // after one byte.
  const size_t lens[] = {0, 1, 2, 3, 3, 1, 1, 1, 1, 2};
  const zv_binary_op_t ops[] = {ZV_BINARY_OP_LESS, ZV_BINARY_OP_LESS_EQUAL, ZV_BINARY_OP_MORE,
                                ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_EQUAL, ZV_BINARY_OP_NOT_EQUAL};
  // Every ordered pair is tried, including each word with itself. 0x7f against 0x80 would come out
  // reversed if bytes were compared as signed, and "a" against "ab" checks that a prefix sorts
  // first.
  for (size_t i = 0; i < 10; ++i) {
    for (size_t j = 0; j < 10; ++j) {
      std::string a(words[i], lens[i]), b(words[j], lens[j]);  // std::string compares bytes unsigned
      bool want[] = {a < b, a <= b, a > b, a >= b, a == b, a != b};
      for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(zv_seq_cmp_bytes(ops[k], reinterpret_cast<const byte*>(a.data()), a.size(),
                                   reinterpret_cast<const byte*>(b.data()), b.size()),
                  want[k])
            << i << " " << j << " op " << k;
      }
    }
  }
}

}  // namespace
