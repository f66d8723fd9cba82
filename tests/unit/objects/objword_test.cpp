// The object word: every form, type lookup, float boxing, identities.
#include <bit>
#include <cmath>
#include <limits>

#include "objects_fixture.h"

using namespace objtest;

namespace {

// Narrows the word to 32 bits so it can be compared directly with the hex literals in the tables
// below.
uint32_t word(zv_obj_t o) { return uint32_t(zv_obj_word(o)); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

enum class Form { SmallInt, Pointer, Qstr, Immediate, Float };

// Adds up the five predicates, so n is the number of forms that claim the word. EXPECT is used
// because googletest's ASSERT macros only work in functions that return void. The chain below
// therefore still runs after a failure, and a word that no test accepts comes back as Float.
Form form_of(zv_obj_t o) {
  // Exactly one form test may hold; check that while classifying.
  int n = zv_obj_is_small_int(o) + zv_obj_is_obj(o) + zv_obj_is_qstr(o) + zv_obj_is_immediate_obj(o) +
          zv_obj_is_float(o);
  EXPECT_EQ(n, 1) << std::hex << word(o);
  if (zv_obj_is_small_int(o)) return Form::SmallInt;
  if (zv_obj_is_obj(o)) return Form::Pointer;
  if (zv_obj_is_qstr(o)) return Form::Qstr;
  if (zv_obj_is_immediate_obj(o)) return Form::Immediate;
  return Form::Float;
}

// The word is v * 2 + 1 in 32-bit two's complement: 2 gives 5, and -2 gives -3, which is
// 0xfffffffd. That leaves 31 bits for the value, so the last two rows are the ends of the range.
TEST(ObjWord, SmallIntsEncodeAsShiftedValueWithLowBitSet) {
  struct Case {
    zv_int_t v;
    uint32_t w;
  } cases[] = {
      {0, 0x1},           {1, 0x3},          {-1, 0xffffffff},        {2, 0x5},
      {-2, 0xfffffffd},   {1 << 29, 0x40000001},
      {(1 << 30) - 1, 0x7fffffff},  {-(1 << 30), 0x80000001},
  };
  for (const auto& c : cases) {
    zv_obj_t o = zv_obj_new_small_int(c.v);
    EXPECT_EQ(word(o), c.w) << c.v;
    EXPECT_EQ(zv_obj_small_int_value(o), c.v);
    EXPECT_EQ(form_of(o), Form::SmallInt);
  }
  EXPECT_TRUE(zv_small_int_fits((1 << 30) - 1));
  EXPECT_TRUE(zv_small_int_fits(-(1 << 30)));
  // One past the top must be refused: (1 << 30) * 2 + 1 is 0x80000001, which is already the word
  // of -(1 << 30).
  EXPECT_FALSE(zv_small_int_fits(1 << 30));
  EXPECT_FALSE(zv_small_int_fits(-(1 << 30) - 1));
}

TEST(ObjWord, QstrsAndImmediatesUseTheLowNibbleAndKeepTheTopNineBitsClear) {
  // Immediates end in 0xe and carry their number above that nibble: 0x0e is 0, 0x1e is 1 and 0x3e
  // is 3. Bit 3 separates them from qstrs, which end in 0x6.
  EXPECT_EQ(word(zv_const_none), 0x0eu);
  EXPECT_EQ(word(zv_const_false), 0x1eu);
  EXPECT_EQ(word(zv_const_true), 0x3eu);
  for (zv_obj_t o : {zv_const_none, zv_const_false, zv_const_true}) {
    EXPECT_EQ(form_of(o), Form::Immediate);
  }
  // The last number is the largest that fits: 0x7ffff << 4 | 6 is 0x7ffff6, which ends at bit 22.
  for (qstr q : {qstr(0), qstr(1), qstr(ZV_QSTR___init__), qstr(1000), qstr((1u << 19) - 1)}) {
    zv_obj_t o = zv_obj_new_qstr(q);
    EXPECT_EQ(word(o), (q << 4) | 6);
    EXPECT_EQ(zv_obj_qstr_value(o), q);
    EXPECT_EQ(form_of(o), Form::Qstr);
    // The mask takes bits 23 to 31 and the low three bits. Leaving out bit 3 makes it the pattern
    // that qstrs and immediates share.
    EXPECT_EQ(word(o) & 0xff800007, 6u);
  }
}

TEST(ObjWord, TypeLookupCoversEveryForm) {
  // Small ints end in binary 1, while the qstr, immediate and float words here end in 10. An
  // aligned address ending in 00 stays apart from both.
  zv_obj_t ptr = zv_obj_from_ptr(&zv_const_ellipsis_obj);
  EXPECT_EQ(form_of(ptr), Form::Pointer);
  struct Case {
    zv_obj_t o;
    const zv_obj_type_t* t;
  } cases[] = {
      {zv_obj_new_small_int(5), &zv_type_int},
      {zv_obj_new_small_int(-5), &zv_type_int},
      {zv_obj_new_qstr(ZV_QSTR_zip), &zv_type_str},
      {zv_obj_new_qstr(ZV_QSTR___init__), &zv_type_str},  // odd and even numbers: bits 3-4 differ
      {zv_obj_new_qstr(ZV_QSTR_), &zv_type_str},
      {zv_const_none, &zv_type_NoneType},
      {zv_const_false, &zv_type_bool},
      {zv_const_true, &zv_type_bool},
      {zv_obj_new_float(1.5f), &zv_type_float},
      {zv_obj_new_float(NAN), &zv_type_float},
      {zv_obj_new_float(INFINITY), &zv_type_float},
      {ptr, &zv_type_singleton},
      {zv_obj_from_ptr(&zv_type_int), &zv_type_type},
  };
  for (const auto& c : cases) {
    // Types are compared by address, so each lookup must return the one static type object and not
    // an equal copy.
    EXPECT_EQ(zv_obj_get_type(c.o), c.t) << std::hex << word(c.o);
  }
}

// Boxing clears the low two bits, adds 0x80800000 modulo 2^32 and sets bit 1: 0x3f800000 becomes
// 0xc0000000, then 0xc0000002. Unboxing reverses the sum and fills the two lost bits from bits
// 2-3, so an input ending in 0xd comes back ending in 0xf.
TEST(ObjWord, FloatBoxingFollowsTheOffsetFormulaAndCanonicalisesNan) {
  struct Case {
    uint32_t in_bits;
    uint32_t boxed;
    uint32_t out_bits;
  } cases[] = {
      {0x3f800000, 0xc0000002, 0x3f800000},  // 1.0
      {0x3f800001, 0xc0000002, 0x3f800000},  // the two low mantissa bits are dropped
      {0x3f800002, 0xc0000002, 0x3f800000},
      {0x3f800003, 0xc0000002, 0x3f800000},
      {0x3f80000d, 0xc000000e, 0x3f80000f},  // refilled from bits 2-3
      {0x3f800004, 0xc0000006, 0x3f800005},
      {0x7f800000, 0x00000002, 0x7f800000},  // +inf
      {0xff800000, 0x80000002, 0xff800000},  // -inf
      {0x00000000, 0x80800002, 0x00000000},  // +0
      {0x80000000, 0x00800002, 0x00000000 | 0x80000000},  // -0
      {0x00000001, 0x80800002, 0x00000000},  // smallest denormal loses its bits
      {0x7f7fffff, 0xffffffff & 0xfffffffe, 0x7f7fffff},  // largest finite
  };
  for (const auto& c : cases) {
    zv_obj_t o = zv_obj_new_float(from_bits(c.in_bits));
    EXPECT_EQ(word(o), c.boxed) << std::hex << c.in_bits;
    // Compares bit patterns because +0 and -0 are equal as floats, which would hide a lost sign.
    EXPECT_EQ(bits(zv_obj_float_get(o)), c.out_bits) << std::hex << c.in_bits;
    EXPECT_EQ(form_of(o), Form::Float) << std::hex << c.in_bits;
  }
  // NaN payloads must not go through the formula: 0x7f800004 would box to 0x00000006, which is the
  // word of qstr 0. Each NaN, whatever its sign or payload, therefore gets the single word
  // 0x00400002.
  for (uint32_t nan : {0x7fc00000u, 0x7f800001u, 0xffc00000u, 0x7fffffffu, 0xff800001u}) {
    zv_obj_t o = zv_obj_new_float(from_bits(nan));
    EXPECT_EQ(word(o), 0x00400002u) << std::hex << nan;
    EXPECT_EQ(bits(zv_obj_float_get(o)), 0x7fc00000u);
    EXPECT_EQ(form_of(o), Form::Float);
  }
}

TEST(ObjWord, EveryFloatBitPatternBoxesToAFloatWordWithinTwoMantissaBits) {
  // Sweep all exponents and signs with assorted mantissas: the boxed word is always
  // a float (never a qstr or immediate) and reads back with the low two bits refilled.
  const uint32_t mantissas[] = {0, 1, 2, 3, 4, 5, 7, 8, 0x12345, 0x400000, 0x7ffffc, 0x7fffff};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t exp = 0; exp < 256; ++exp) {
      for (uint32_t m : mantissas) {
        uint32_t b = (sign << 31) | (exp << 23) | m;
        zv_obj_t o = zv_obj_new_float(from_bits(b));
        ASSERT_TRUE(zv_obj_is_float(o)) << std::hex << b;
        ASSERT_FALSE(zv_obj_is_qstr(o) || zv_obj_is_immediate_obj(o) || zv_obj_is_small_int(o)) << std::hex << b;
        uint32_t back = bits(zv_obj_float_get(o));
        // Exponent 255 with a nonzero mantissa is a NaN, which loses its payload and sign. With
        // mantissa 0 it is an infinity and follows the ordinary rule.
        if (exp == 255 && m != 0) {
          EXPECT_EQ(back, 0x7fc00000u);
        } else {
          // For example, mantissa 7 keeps 4 and gains 1, reading back as 5, and mantissa 8 gains 2
          // and reads back as 10.
          EXPECT_EQ(back, (b & ~3u) | ((b >> 2) & 3u)) << std::hex << b;
        }
      }
    }
  }
}

class ObjId : public ObjTest {};

TEST_F(ObjId, IdIsTheWordForNonPointersAndTheAddressForPointers) {
  // These are the words seen earlier, in decimal: 0x0e, 0x3e and 0x1e. Small int 3 gives 3 * 2 + 1
  // = 7.
  EXPECT_EQ(zv_obj_get_int(zv_obj_id(zv_const_none)), 14);
  EXPECT_EQ(zv_obj_get_int(zv_obj_id(zv_const_true)), 62);
  EXPECT_EQ(zv_obj_get_int(zv_obj_id(zv_const_false)), 30);
  EXPECT_EQ(zv_obj_get_int(zv_obj_id(zv_obj_new_small_int(3))), 7);
  EXPECT_EQ(zv_obj_get_int(zv_obj_id(zv_obj_new_qstr(ZV_QSTR___init__))), (17 << 4) | 6);
  // A heap address usually lies above the small-int range: id must still be exact.
  zv_obj_t obj = zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), &zv_type_object));
  zv_obj_t id = zv_obj_id(obj);
  // Reading the id back as unsigned lets an address with its top bit set still compare equal. The
  // repr check then shows that the id itself is the full positive number, not a negative or
  // shortened one.
  EXPECT_EQ(zv_uint_t(zv_obj_get_int_truncated(id)), zv_obj_word(obj));
  EXPECT_EQ(repr(id), std::to_string(zv_obj_word(obj)));
}

}  // namespace
