// The encodings of the format, against bytes worked out by hand from its definition.
#include <gtest/gtest.h>

#include <vector>

#include "py/bc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values are split into 7-bit groups, most significant first, with bit 7 set on each byte but the
// last: 300 is 2 * 128 + 44, so 0x82 0x2c. Encoder and decoder are each held to the listed bytes,
// so an error made the same way in both cannot cancel out.
TEST(VarInt, UnsignedTable) {
  struct Case {
    zv_uint_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2c}},
      {16383, {0xff, 0x7f}},
      {16384, {0x81, 0x80, 0x00}},
      {0xffffffffu, {0x8f, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    uint8_t buf[ZV_ENCODE_UINT_MAX_BYTES];
    size_t n = zv_encode_uint_bytes(c.v, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.v;
    const uint8_t* p = c.bytes.data();
    EXPECT_EQ(zv_decode_uint(&p), c.v);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
    // These two take the pointer by value, so the skip's end position comes back as the result,
    // not through p.
    EXPECT_EQ(zv_decode_uint_value(c.bytes.data()), c.v);
    EXPECT_EQ(zv_decode_uint_skip(c.bytes.data()), c.bytes.data() + c.bytes.size());
  }
}

// Same grouping as the unsigned form, but bit 6 of the first byte is the sign. For -17, 0x6f is
// 111, and 111 - 128 = -17; for -65, 0xff 0x3f gives 127 * 128 + 63 = 16319, less 16384.
TEST(VarInt, SignedTable) {
  struct Case {
    zv_int_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x80, 0x40}},  // bit 6 of 0x40 would read as a sign: leading zero group
      {-1, {0x7f}},
      {-17, {0x6f}},
      {-64, {0x40}},
      {-65, {0xff, 0x3f}},  // bit 6 clear would read as positive: leading 0x7f group
      {8191, {0xbf, 0x7f}},
      {8192, {0x80, 0xc0, 0x00}},
      {-8193, {0xff, 0xbf, 0x7f}},
      {ZV_SMALL_INT_MAX, {0x83, 0xff, 0xff, 0xff, 0x7f}},
      {ZV_SMALL_INT_MIN, {0xfc, 0x80, 0x80, 0x80, 0x00}},
  };
  for (const auto& c : cases) {
    uint8_t buf[ZV_ENCODE_SINT_MAX_BYTES + 1];
    size_t n = zv_encode_sint_bytes(c.v, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.v;
    const uint8_t* p = c.bytes.data();
    EXPECT_EQ(zv_decode_sint(&p), c.v);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

TEST(VarInt, SignedRoundTripIsMinimal) {
  // A step of 7 shares no factor with 128, so the last group still takes each of its values, and
  // the range reaches encodings of one, two and three bytes.
  for (zv_int_t v = -70000; v <= 70000; v += 7) {
    uint8_t buf[ZV_ENCODE_SINT_MAX_BYTES + 1];
    size_t n = zv_encode_sint_bytes(v, buf);
    const uint8_t* p = buf;
    ASSERT_EQ(zv_decode_sint(&p), v);
    // Fewest bytes: k groups hold values in [-2^(7k-1), 2^(7k-1)).
    size_t k = 1;
    // For v = 64, k = 1 covers only [-64, 64), so k moves on to 2, which covers [-8192, 8192).
    while (!(v >= -(zv_int_t(1) << (7 * k - 1)) && v < (zv_int_t(1) << (7 * k - 1)))) {
      ++k;
    }
    ASSERT_EQ(n, k) << v;
  }
}

// Unlike the varints, a jump holds its low 7 bits first, and bit 7 of the first byte says that a
// second byte supplies the bits from 7 up. Signed jumps are biased by 0x40 in one byte and 0x4000
// in two: 0xbe 0x7f is 62 + 127 * 128 = 16318, less 16384, giving -66. A two-byte form is valid
// for small values too, as 0xff 0x00 shows.
TEST(Jump, DecodeForms) {
  struct Case {
    Bytes bytes;
    bool is_signed;
    zv_int_t v;
  } cases[] = {
      {{0x00}, true, -64}, {{0x40}, true, 0}, {{0x7f}, true, 63},
      {{0xbe, 0x7f}, true, -66}, {{0x80, 0x00}, true, -0x4000}, {{0xff, 0xff}, true, 0x3fff},
      {{0x7f}, false, 127}, {{0xff, 0x00}, false, 127}, {{0x80, 0x01}, false, 128}, {{0xff, 0xff}, false, 0x7fff},
  };
  for (const auto& c : cases) {
    const uint8_t* p = c.bytes.data();
    // The cast makes the failure message print a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(zv_bc_decode_jump(&p, c.is_signed), c.v) << int(c.bytes[0]);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

// The first byte holds four bits of n_state - 1, one of n_exc_stack and two of n_pos_args, so {16,
// 1, 0, 3, 0, 0} is 0x78 + 0x04 + 0x03 = 0x7f. Each further byte adds two bits of the state and
// one of each other field, lowest bits first. Flag bit 4 therefore needs a fifth extra byte.
TEST(Signature, Table) {
  struct Case {
    zv_bc_signature_t sig;
    Bytes bytes;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0}, {0x00}},
      {{2, 0, 0, 0, 0, 0}, {0x08}},
      {{16, 1, 0, 3, 0, 0}, {0x7f}},
      {{17, 0, 0, 0, 0, 0}, {0x80, 0x10}},         // S = 16: bit 4 goes to the next byte
      {{1, 0, 0, 5, 0, 0}, {0x81, 0x04}},          // A = 5: bit 2 in the next byte
      {{1, 2, 0, 0, 0, 0}, {0x80, 0x02}},          // E bit 1
      {{1, 0, 0, 0, 1, 1}, {0x80, 0x09}},          // K and D
      {{1, 0, 0x13, 0, 0, 0}, {0x80, 0xc0, 0xc0, 0x80, 0x80, 0x40}},  // generator, **, async
  };
  for (const auto& c : cases) {
    uint8_t buf[ZV_BC_SIGNATURE_MAX_BYTES];
    size_t n = zv_bc_encode_signature(&c.sig, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    const uint8_t* p = c.bytes.data();
    zv_bc_signature_t d;
    zv_bc_decode_signature(&p, &d);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
    EXPECT_EQ(d.n_state, c.sig.n_state);
    EXPECT_EQ(d.n_exc_stack, c.sig.n_exc_stack);
    EXPECT_EQ(d.scope_flags, c.sig.scope_flags);
    EXPECT_EQ(d.n_pos_args, c.sig.n_pos_args);
    EXPECT_EQ(d.n_kwonly_args, c.sig.n_kwonly_args);
    EXPECT_EQ(d.n_def_pos_args, c.sig.n_def_pos_args);
  }
}

TEST(Signature, RoundTripLargeFields) {
  const size_t vals[] = {0, 1, 2, 3, 7, 15, 16, 255, 256, 1000, 65535};
  for (size_t a : vals) {
    for (size_t s : vals) {
      // The state is stored less one, so s + 1 keeps it from being zero. The masks hold the
      // exception stack to 8 bits and the flags to 5.
      zv_bc_signature_t sig{s + 1, a & 0xff, (a + s) & 0x1f, a, s, a / 3};
      uint8_t buf[ZV_BC_SIGNATURE_MAX_BYTES];
      size_t n = zv_bc_encode_signature(&sig, buf);
      ASSERT_LE(n, ZV_BC_SIGNATURE_MAX_BYTES);
      const uint8_t* p = buf;
      zv_bc_signature_t d;
      zv_bc_decode_signature(&p, &d);
      ASSERT_EQ(size_t(p - buf), n);
      ASSERT_EQ(d.n_state, sig.n_state);
      ASSERT_EQ(d.n_exc_stack, sig.n_exc_stack);
      ASSERT_EQ(d.scope_flags, sig.scope_flags);
      ASSERT_EQ(d.n_pos_args, sig.n_pos_args);
      ASSERT_EQ(d.n_kwonly_args, sig.n_kwonly_args);
      ASSERT_EQ(d.n_def_pos_args, sig.n_def_pos_args);
    }
  }
}

// Each byte carries six bits of n_info above one bit of n_cell, low bits first, with bit 7 as the
// continuation mark. {5, 3} gives 5 * 2 + 1 = 0x0b, marked 0x8b, then the second cell bit as 0x01.
TEST(SizeHeader, Table) {
  struct Case {
    size_t n_info, n_cell;
    Bytes bytes;
  } cases[] = {
      {0, 0, {0x00}}, {63, 1, {0x7f}}, {64, 0, {0x80, 0x02}}, {0, 2, {0x80, 0x01}},
      {5, 3, {0x8b, 0x01}}, {4095, 0, {0xfe, 0x7e}}, {4096, 0, {0x80, 0x80, 0x02}},
  };
  for (const auto& c : cases) {
    uint8_t buf[ZV_BC_SIZE_HEADER_MAX_BYTES];
    size_t n = zv_bc_encode_size(c.n_info, c.n_cell, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.n_info << "," << c.n_cell;
    const uint8_t* p = c.bytes.data();
    size_t i, k;
    zv_bc_decode_size(&p, &i, &k);
    EXPECT_EQ(i, c.n_info);
    EXPECT_EQ(k, c.n_cell);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

// Each step writes one entry of one or two bytes and takes what it covered off both counts, so the
// loop ends once both reach zero.
Bytes encode_lines(size_t bytes, size_t lines) {
  Bytes out;
  while (bytes || lines) {
    uint8_t buf[2];
    size_t n = zv_bc_encode_line_step(&bytes, &lines, buf);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A one-byte entry has two bits of lines above five of bytes: 0x22 is 1 line and 2 bytes. With bit
// 7 set, the entry has 4 bits of bytes and 11 of lines, the upper three in the first byte. 3000
// lines thus split into 2047 and 953.
TEST(LineTable, EntryTable) {
  struct Case {
    size_t bytes, lines;
    Bytes out;
  } cases[] = {
      {3, 40, {0x83, 0x28}},        // one 2-byte entry
      {20, 5, {0x74, 0x40}},        // 1-byte entries of 3 then 2 lines
      {2, 1, {0x22}},
      {40, 2, {0x1f, 0x49}},        // bytes first, the lines go with the last bytes
      {0, 7, {0x80, 0x07}},
      {16, 100, {0x70, 0x80, 0x61}},
      {5, 3000, {0xf5, 0xff, 0xb0, 0xb9}},  // 2047 lines at most per entry
      {15, 7, {0x8f, 0x07}},
      {100, 0, {0x1f, 0x1f, 0x1f, 0x07}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_lines(c.bytes, c.lines), c.out) << c.bytes << "," << c.lines;
  }
}

TEST(LineTable, LookupAppliesEntriesUpToTheOffset) {
  // Lines 1 at 0..4, 4 at 5..19, 44 at 20.. (entries: (5,3), (15,40)).
  Bytes t = encode_lines(5, 3);
  // Entries are relative to the ones before them, so separately encoded steps can simply be
  // joined.
  Bytes t2 = encode_lines(15, 40);
  t.insert(t.end(), t2.begin(), t2.end());
  // Taken after the insert, which may move the vector's storage.
  const uint8_t* b = t.data();
  const uint8_t* e = b + t.size();
  EXPECT_EQ(zv_bc_get_source_line(b, e, 0), 1u);
  EXPECT_EQ(zv_bc_get_source_line(b, e, 4), 1u);
  EXPECT_EQ(zv_bc_get_source_line(b, e, 5), 4u);
  EXPECT_EQ(zv_bc_get_source_line(b, e, 19), 4u);
  EXPECT_EQ(zv_bc_get_source_line(b, e, 20), 44u);
  EXPECT_EQ(zv_bc_get_source_line(b, e, 1000), 44u);
  EXPECT_EQ(zv_bc_get_source_line(b, b, 7), 1u);  // empty table
  // A long skip split over several entries still starts its line at its own offset.
  Bytes t3 = encode_lines(100, 9);
  // The first three entries skip 31 bytes each with no lines, and the last holds 7 bytes and all 9
  // lines. Offset 99 is 6 bytes into that last entry, so its lines do not count yet.
  EXPECT_EQ(zv_bc_get_source_line(t3.data(), t3.data() + t3.size(), 99), 1u);
  EXPECT_EQ(zv_bc_get_source_line(t3.data(), t3.data() + t3.size(), 100), 10u);
}

TEST(Opcodes, TableCoversExactlyTheAssignedValues) {
  int assigned = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int op = 0; op < 256; ++op) {
    bool is = zv_bc_opcode_operands(uint8_t(op)) != zv_bc_operands_t::invalid;
    EXPECT_EQ(is, zv_bc_opcode_name(uint8_t(op)) != nullptr) << op;
    assigned += is;
  }
  // 13 + 24 + 11 + 16 + 8 named opcodes, 64 + 16 + 16 + 4 + 35 in the multi ranges.
  EXPECT_EQ(assigned, 13 + 24 + 11 + 16 + 8 + 64 + 16 + 16 + 4 + 35);
  // The total alone would still match if one opcode were lost and another wrongly added, so
  // unassigned values are also checked by number.
  for (int op : {0x00, 0x0f, 0x1d, 0x1f, 0x38, 0x3f, 0x41, 0x4c, 0x4f, 0x60, 0x61, 0x6a, 0x6f, 0xd4, 0xd6, 0xfa, 0xff}) {
    EXPECT_EQ(zv_bc_opcode_operands(uint8_t(op)), zv_bc_operands_t::invalid) << op;
  }
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_UNWIND_JUMP), zv_bc_operands_t::jump_signed_byte);
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_POP_JUMP_IF_FALSE), zv_bc_operands_t::jump_signed);
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_JUMP_IF_TRUE_OR_POP), zv_bc_operands_t::jump_unsigned);
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_FOR_ITER), zv_bc_operands_t::jump_unsigned);
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_MAKE_CLOSURE), zv_bc_operands_t::child_byte);
  EXPECT_EQ(zv_bc_opcode_operands(ZV_BC_IMPORT_STAR), zv_bc_operands_t::none);
  EXPECT_STREQ(zv_bc_opcode_name(ZV_BC_STORE_COMP), "STORE_COMP");
}

}  // namespace
