// The binary-value layer and the array record: half-precision rounding against an
// independent reference, integer encodings, and the storage policy Python code cannot see.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "py/objarray.h"
#include "py/runtime.h"
#include "runtime_fixture.h"

namespace {

// binary16 value of bits, computed with doubles alone.
double half_value(uint16_t h) {
  int e = (h >> 10) & 0x1f;
  int m = h & 0x3ff;
  double mag = e == 0 ? std::ldexp(m, -24) : e == 31 ? INFINITY : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -mag : mag;
}

// Nearest binary16 of a finite float by search over all finite magnitudes; ties go to
// the even pattern, and values past the largest finite one round to infinity as the
// standard's threshold (65520) says.
uint16_t reference_half(float f) {
  double v = std::fabs(double(f));
  uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  if (v >= 65520.0) {
    return sign | 0x7c00;
  }
  uint16_t lo = 0, hi = 0x7bff;
  while (lo < hi) {  // the largest pattern not above v
    uint16_t mid = uint16_t((lo + hi + 1) / 2);
    if (half_value(mid) <= v) lo = mid; else hi = uint16_t(mid - 1);
  }
  uint16_t best = lo;
  if (lo < 0x7bff || v > half_value(0x7bff)) {
    uint16_t up = uint16_t(lo + 1);
    double dl = v - half_value(lo), du = half_value(up) - v;
    if (du < dl || (du == dl && (up & 1) == 0)) best = up;
  }
  return sign | best;
}

TEST(Half, EncodesLikeTheReferenceAcrossTheFloatRange) {
  size_t checked = 0;
  // A stride that is odd visits every low-bit pattern class; the exponents 0x60..0x90
  // cover binary16's whole range and beyond on both sides.
  for (uint64_t bits = 0x30000000; bits < 0x48000000; bits += 4099) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      uint32_t b = uint32_t(bits) | sign;
      float f = std::bit_cast<float>(b);
      ASSERT_EQ(zv_binary_half_from_float_bits(b), reference_half(f)) << std::hex << b;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100000u);
}

TEST(Half, TiesGoToEvenAndCarriesReachTheExponent) {
  struct Case { float f; uint16_t half; };
  const Case cases[] = {
      {1.0f + 1.0f / 2048, 0x3c00},          // halfway, even below
      {1.0f + 3.0f / 2048, 0x3c02},          // halfway, even above
      {2.0f - 1.0f / 4096, 0x4000},          // carry into the exponent
      {65504.0f, 0x7bff}, {65519.0f, 0x7bff}, {65520.0f, 0x7c00},
      {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -25), 0x0000},  // tie to even zero
      {std::ldexp(3.0f, -26), 0x0001}, {std::ldexp(1.5f, -24), 0x0002},
      {std::ldexp(1023.5f, -24), 0x0400},    // top subnormal rounds up to the smallest normal
      {-0.0f, 0x8000}, {INFINITY, 0x7c00}, {-INFINITY, 0xfc00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zv_binary_half_from_float_bits(std::bit_cast<uint32_t>(c.f)), c.half) << c.f;
  }
  // A NaN stays a NaN.
  uint16_t n = zv_binary_half_from_float_bits(0x7fc00000);
  EXPECT_EQ(n & 0x7c00, 0x7c00);
  EXPECT_NE(n & 0x3ff, 0);
}

TEST(Half, DecodesEveryPatternExactly) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    uint32_t fbits = zv_binary_float_bits_from_half(uint16_t(h));
    float f = std::bit_cast<float>(fbits);
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) {
      EXPECT_TRUE(std::isnan(f)) << h;
      continue;
    }
    ASSERT_EQ(double(f), half_value(uint16_t(h))) << h;
    ASSERT_EQ(zv_binary_half_from_float_bits(fbits), h) << h;
  }
}

TEST(BinaryInt, ReadsSignExtendedAndWritesTheLowBytes) {
  const uint8_t le[] = {0xfe, 0xff, 0x7f, 0x80};
  EXPECT_EQ(zv_binary_get_int(2, true, false, le), -2);
  EXPECT_EQ(zv_binary_get_int(2, false, false, le), 0xfffe);
  EXPECT_EQ(zv_binary_get_int(2, true, true, le), -257);
  EXPECT_EQ(zv_binary_get_int(4, true, false, le), int32_t(0x807ffffe));
  EXPECT_EQ(zv_binary_get_int(4, false, true, le), 0xfeff7f80LL);
  EXPECT_EQ(zv_binary_get_int(1, true, false, le + 3), -128);
  uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  zv_binary_set_int(3, true, out, 0x11223344u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x22, 0x33, 0x44, 0xaa}));
  zv_binary_set_int(2, false, out, 0xbeefu);
  EXPECT_EQ(out[0], 0xef);
  EXPECT_EQ(out[1], 0xbe);
}

class ArrayRecord : public testrt::RuntimeTest {
 protected:
  ArrayRecord() : RuntimeTest({.heap_bytes = 256 * 1024, .pystack_bytes = 8 * 1024, .runtime = true}) {}
};

zv_obj_array_t *record(const char *name) { return zv_obj_to_ptr<zv_obj_array_t>(testrt::global(name)); }

TEST_F(ArrayRecord, AppendGrowsEightItemsAtATime) {
  ASSERT_EQ(testrt::exec("from array import array\na = array('h')\nfor i in range(9):\n    a.append(i)\n"),
            ZV_OBJ_NULL);
  zv_obj_array_t *a = record("a");
  EXPECT_EQ(a->len, 9u);
  EXPECT_EQ(a->free, 7u);  // capacity 16 after the second growth
  ASSERT_EQ(testrt::exec("a.extend(range(7))\n"), ZV_OBJ_NULL);
  EXPECT_EQ(a->free, 0u);
  ASSERT_EQ(testrt::exec("a.extend(array('h', [1, 2, 3]))\n"), ZV_OBJ_NULL);
  EXPECT_EQ(a->len, 19u);
  EXPECT_EQ(a->free, 0u);  // a buffer is taken in one piece of exactly its size
  ASSERT_EQ(testrt::exec("a.extend([1, 2, 3])\n"), ZV_OBJ_NULL);
  EXPECT_EQ(a->len, 22u);
  EXPECT_EQ(a->free, 5u);  // items of an iterable are appended one by one
}

TEST_F(ArrayRecord, ShrinkingKeepsStorageAsSpareSlots) {
  ASSERT_EQ(testrt::exec("b = bytearray(b'0123456789')\nb[2:8] = b'x'\n"), ZV_OBJ_NULL);
  zv_obj_array_t *b = record("b");
  EXPECT_EQ(b->len, 5u);
  EXPECT_EQ(b->free, 5u);
  EXPECT_EQ(std::memcmp(b->items, "01x89", 5), 0);
}

TEST_F(ArrayRecord, RepeatCountsBeyondMemoryRaiseMemoryError) {
  const char *progs[] = {
      "from array import array\nr = array('q', [1, 2]) * 0x7fffffff\n",
      "from array import array\nr = array('q', [1, 2])\nr *= 0x10000001\n",
      "r = bytearray(b'ab') * 0x80000001\n",
  };
  for (const char *p : progs) {
    zv_obj_t exc = testrt::exec(p);
    ASSERT_NE(exc, ZV_OBJ_NULL) << p;
    EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_MemoryError)) << testrt::exc_text(exc);
  }
}

TEST_F(ArrayRecord, ViewOffsetAndWritableBitFollowACast) {
  ASSERT_EQ(testrt::exec("b = bytearray(8)\nm = memoryview(b)[4:].cast('I')\nr = memoryview(b'abcd').cast('H')\n"),
            ZV_OBJ_NULL);
  zv_obj_array_t *m = record("m");
  EXPECT_EQ(m->typecode & 0x7f, 'I');
  EXPECT_NE(m->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW, 0);
  EXPECT_EQ(m->free, 1u);  // in items of the new size
  EXPECT_EQ(m->items, record("b")->items);  // the start of the storage, never an interior pointer
  EXPECT_EQ(record("r")->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW, 0);
  zv_obj_t exc = testrt::exec("memoryview(b)[1:].cast('H')\n");
  ASSERT_NE(exc, ZV_OBJ_NULL);  // a start that items of the new size cannot express
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_TypeError));
}

}  // namespace
