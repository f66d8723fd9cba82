// The digit engine against CPython's integers: long division where the quotient
// estimate needs correcting, values at the 2^16 and 2^32 digit boundaries, operands
// that are also the destination, grouping in text, bytes and float rounding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "py/gc.h"
#include "py/mpz.h"
#include "py/objint.h"
#include "py/parsenum.h"
#include "py/print.h"
#include "py/qstr.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/faults.h"
#include "runtime_fixture.h"

namespace {

// Runs the big-integer functions over tables of hex operands and checks the answers, mostly
// against a real CPython process. A comparing test builds two things in one loop: an input line
// for the interpreter and a line of its own results. The input then goes to python() in a single
// batch and the two outputs are compared line by line. Both sides must therefore print the same
// fields, in the same order, with the same spelling. from_hex and text carry values in and out,
// and kHexOut gives the Python programs a printer that agrees with text.
class Mpz : public testrt::RuntimeTest {
 protected:
  Mpz() : RuntimeTest({.heap_bytes = 1024 * 1024}) {}
};

// Values travel as signed hex text ("-1f"), which both sides read and write exactly.
mpz_t from_hex(const std::string& s) {
  mpz_t z;
  mpz_init_zero(&z);
  // The sign is taken off here and passed as a flag, so "-1f" hands over the two characters "1f"
  // with neg true.
  bool neg = !s.empty() && s[0] == '-';
  size_t start = neg ? 1 : 0;
  size_t n = mpz_set_from_str(&z, s.c_str() + start, s.size() - start, neg, 16);
  // The parser returns how many characters it used, so a mistyped digit in a table shows up here
  // instead of as a puzzling mismatch later.
  EXPECT_EQ(n, s.size() - start) << s;
  return z;
}

// The buffer is sized for the same base and separator that the formatter then gets; the two calls
// must agree or the bound means nothing. The strict comparison asks for at least one spare byte
// beyond the text, and the string is built from the returned length.
std::string text(const mpz_t& z, unsigned base = 16, char comma = 0) {
  std::vector<char> buf(mpz_as_str_size(&z, base, nullptr, comma));
  size_t n = mpz_as_str_inpl(&z, base, nullptr, 'a', comma, buf.data());
  EXPECT_LT(n, buf.size());
  return std::string(buf.data(), n);
}

// Runs CPython over a program with the input on stdin; its output lines.
std::vector<std::string> python(const std::string& program, const std::string& input) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char prog_path[] = "/tmp/mpz_test_XXXXXX";
  int fd = mkstemp(prog_path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(program.c_str(), f);
  // Closing flushes the program to disk and also closes fd, which fdopen took over. It must happen
  // before the interpreter starts, or it could read an empty or partial program.
  std::fclose(f);
  std::string in_path = std::string(prog_path) + ".in";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // input before the shell opens it.
  std::ofstream(in_path) << input;
  // popen gives a pipe in one direction only, so the input comes from a file and the pipe is left
  // for the output.
  std::string cmd = std::string("/usr/bin/python3 ") + prog_path + " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t n;
  // The pipe is drained to its end before pclose waits for the child; a child still blocked on a
  // full pipe could not finish.
  while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0) {
    out.append(chunk, n);
  }
  // A Python exception ends the interpreter with a nonzero status, so an error in the reference
  // program is reported here as well as through missing lines.
  EXPECT_EQ(pclose(p), 0);
  unlink(prog_path);
  unlink(in_path.c_str());
  std::vector<std::string> lines;
  std::istringstream ss(out);
  // getline drops the newline and gives no extra empty line after the last one, so the number of
  // lines equals the number of prints.
  for (std::string line; std::getline(ss, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Writes the sign and then bare lowercase hex, the same form as text with its default arguments:
// -31 gives "-1f" and zero gives "0".
const char* kHexOut = "def h(v):\n    return ('-' if v < 0 else '') + format(abs(v), 'x')\n";

// Divisions chosen so that some quotient digits are over-estimated even after the
// two-digit test and need the add-back step (found by simulating the algorithm), plus
// divisors whose top digit is exactly 0x8000 or 0xffff and quotients near the digit
// boundaries.
const char* kDivisionPairs[][2] = {
    {"ffff7fff0000ffff", "800080007fff"},
    {"10001ffff7fff", "8000ffffffff"},
    {"7fff7fff7fff000020387fff", "80008000ffffffff"},
    {"ffffffff00010001caa60000", "ffffffff0925"},
    {"10001ffff0000ffff80000000", "8000ffffffffffff"},
    {"7fff800000007fff7fff7fff", "80000000ffff0001"},
    {"7fff800000000000", "800000000001"},
    {"100000000", "10000"},
    {"ffffffffffffffff", "ffffffff"},
    {"ffffffffffffffff", "100000001"},
    {"1000000000000000000000000", "ffff"},
    {"123456789abcdef0123456789abcdef", "fedcba9876543210"},
    {"80000000000000000000", "8000000000000000"},
    {"fffffffffffffffffffffffff", "fffffffffffff"},
    {"10000", "10001"},
    {"2a", "2a"},
    // two-digit divisors: the short division
    {"123456789abcdef0123456789abcdef", "10000"},
    {"ffffffffffffffffffff", "ffff0001"},
    {"fffffffe00000001", "ffffffff"},
    {"fffffffe00000000", "ffffffff"},
    {"1fffe", "1ffff"},
    {"1ffff", "1ffff"},
    {"20000", "1ffff"},
    {"8000000000000000000000000000", "80000001"},
    {"0", "123456789"},
};

TEST_F(Mpz, DivisionMatchesCPythonForEverySignCombination) {
  std::string input;
  std::vector<std::string> ours;
  for (const auto& pair : kDivisionPairs) {
    for (int signs = 0; signs < 4; ++signs) {
      // Bit 0 of signs negates the dividend and bit 1 the divisor. A zero dividend is left without
      // a sign, so two of its four combinations repeat.
      std::string u = (signs & 1) && std::strcmp(pair[0], "0") != 0 ? std::string("-") + pair[0] : pair[0];
      std::string v = (signs & 2) ? std::string("-") + pair[1] : pair[1];
      input += u + " " + v + "\n";
      mpz_t a = from_hex(u), b = from_hex(v), q, r;
      mpz_init_zero(&q);
      mpz_init_zero(&r);
      // The reference uses // and %, so the quotient rounds down and the remainder takes the
      // divisor's sign. For the pair 10000 and 10001 with a negative dividend, the expected line
      // is "-1 1" and not "0 -10000"; with both negative it is "0 -10000".
      mpz_divmod_inpl(&q, &r, &a, &b);
      ours.push_back(text(q) + " " + text(r));
    }
  }
  auto ref = python(std::string(kHexOut) +
                        "import sys\nfor line in sys.stdin:\n    u, v = (int(x, 16) for x in line.split())\n"
                        "    print(h(u // v), h(u % v))\n",
                    input);
  // The loop below indexes ref by positions in ours, so a short reference has to stop the test
  // first. In a failure, i / 4 is the pair and i % 4 the sign combination.
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << "case " << i;
  }
}

TEST_F(Mpz, ArithmeticAtDigitBoundariesMatchesCPython) {
  const char* values[] = {"0", "1", "ffff", "10000", "10001", "ffffffff", "100000000", "100000001",
                          "7fffffff", "80000000", "ffffffffffffffff", "10000000000000000",
                          "8000000000000000000000000001"};
  std::string input;
  std::vector<std::string> ours;
  for (const char* x : values) {
    for (const char* y : values) {
      // With 13 values on each side this makes 676 cases. Case i has x at i / 52, y at (i / 4) %
      // 13 and signs at i % 4. Zero does get a minus sign here, and its results must still print
      // as plain "0".
      for (int signs = 0; signs < 4; ++signs) {
        std::string u = (signs & 1) ? std::string("-") + x : x;
        std::string v = (signs & 2) ? std::string("-") + y : y;
        input += u + " " + v + "\n";
        mpz_t a = from_hex(u), b = from_hex(v), r;
        // One r takes all the results in turn without being reset, so each operation must replace
        // what the last one left, even when a short result follows a long one.
        mpz_init_zero(&r);
        std::string line;
        mpz_add_inpl(&r, &a, &b);
        line += text(r) + " ";
        mpz_sub_inpl(&r, &a, &b);
        line += text(r) + " ";
        mpz_mul_inpl(&r, &a, &b);
        line += text(r) + " ";
        mpz_and_inpl(&r, &a, &b);
        line += text(r) + " ";
        mpz_or_inpl(&r, &a, &b);
        line += text(r) + " ";
        mpz_xor_inpl(&r, &a, &b);
        line += text(r) + " ";
        // Negative values behave as endless two's complement, as in Python: the inverse of u is -u
        // - 1, and the right shifts below round down, so -1 shifted by 17 stays -1.
        mpz_not_inpl(&r, &a);
        line += text(r) + " ";
        // 17 moves one 16-bit step and one bit more, so bits cross between digits; the later shift
        // by 32 is whole steps with no bits left over.
        mpz_shl_inpl(&r, &a, 17);
        line += text(r) + " ";
        mpz_shr_inpl(&r, &a, 17);
        line += text(r) + " ";
        mpz_shr_inpl(&r, &a, 32);
        // The reference prints exactly -1, 0 or 1, so mpz_cmp must return those values and not
        // just a number of the right sign.
        line += text(r) + " " + std::to_string(mpz_cmp(&a, &b));
        ours.push_back(line);
      }
    }
  }
  auto ref = python(std::string(kHexOut) +
                        "import sys\nfor line in sys.stdin:\n    u, v = (int(x, 16) for x in line.split())\n"
                        "    c = (u > v) - (u < v)\n"
                        "    print(h(u + v), h(u - v), h(u * v), h(u & v), h(u | v), h(u ^ v), h(~u), h(u << 17),"
                        " h(u >> 17), h(u >> 32), c)\n",
                    input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << "case " << i;
  }
}

TEST_F(Mpz, DestinationMayBeAnOperand) {
  const char* xs[] = {"123456789abcdef0123456789", "-fedcba9876543210fedcba98765", "ffff", "-10000"};
  for (const char* x : xs) {
    for (const char* y : xs) {
      // (name, fills r from fresh operands, then the same with r aliased to an operand)
      mpz_t a = from_hex(x), b = from_hex(y), expect, r;
      mpz_init_zero(&expect);
      struct Op {
        void (*fn)(mpz_t*, const mpz_t*, const mpz_t*);
        const char* name;
      } ops[] = {{mpz_add_inpl, "add"}, {mpz_sub_inpl, "sub"}, {mpz_mul_inpl, "mul"},
                 {mpz_and_inpl, "and"}, {mpz_or_inpl, "or"},   {mpz_xor_inpl, "xor"}};
      for (const Op& op : ops) {
        // The expected value comes from a and b with a separate destination. Neither is ever
        // written, so they serve all six operations.
        op.fn(&expect, &a, &b);
        // r is parsed again before each aliased call because the previous operation has
        // overwritten it.
        r = from_hex(x);
        op.fn(&r, &r, &b);  // dest is the left operand
        EXPECT_EQ(text(r), text(expect)) << op.name << " " << x << " " << y;
        r = from_hex(y);
        op.fn(&r, &a, &r);  // dest is the right operand
        EXPECT_EQ(text(r), text(expect)) << op.name << " " << x << " " << y;
      }
      mpz_t sq, self = from_hex(x);
      mpz_init_zero(&sq);
      mpz_mul_inpl(&sq, &a, &a);
      // All three arguments are one object here, which the two-operand cases above do not reach.
      mpz_mul_inpl(&self, &self, &self);
      EXPECT_EQ(text(self), text(sq)) << x;
      mpz_t q, rr, lhs = from_hex(x), rhs = from_hex(y);
      mpz_init_zero(&q);
      mpz_init_zero(&rr);
      mpz_divmod_inpl(&q, &rr, &a, &b);
      // Both results land on operands at once, so neither may be stored while the other still
      // needs the input. For ffff and -10000, lhs must become -1 and rhs -1.
      mpz_divmod_inpl(&lhs, &rhs, &lhs, &rhs);  // quotient over lhs, remainder over rhs
      EXPECT_EQ(text(lhs), text(q)) << x << " / " << y;
      EXPECT_EQ(text(rhs), text(rr)) << x << " % " << y;
    }
  }
}

TEST_F(Mpz, TextWithGroupingAndBasesMatchesCPython) {
  const char* values[] = {"0", "1", "3e7", "3e8", "f4240", "-f4240", "ffffffff", "-123456789abcdef0123",
                          "100000000000000000000000000000000000"};
  std::string input;
  std::vector<std::string> ours;
  for (const char* x : values) {
    input += std::string(x) + "\n";
    mpz_t z = from_hex(x);
    // Decimal digits are grouped by three, hex and binary by four: f4240 is "1,000,000" in base 10
    // and "f_4240" in base 16. The values 3e7 and 3e8 are 999 and 1000, either side of the first
    // separator.
    ours.push_back(text(z, 10, ',') + " " + text(z, 10, '_') + " " + text(z, 16, '_') + " " +
                   text(z, 2, '_') + " " + text(z, 8) + " " + text(z, 36));
  }
  // format has no base 36, so b36 builds the digits by repeated division. Its loop tests for zero
  // at the end, which makes zero come out as "0" and not as empty text.
  auto ref = python(
      "import sys\n"
      "def b36(v):\n"
      "    d = '0123456789abcdefghijklmnopqrstuvwxyz'\n"
      "    m = abs(v)\n"
      "    s = ''\n"
      "    while True:\n"
      "        m, r = divmod(m, 36)\n"
      "        s = d[r] + s\n"
      "        if m == 0:\n"
      "            break\n"
      "    return ('-' if v < 0 else '') + s\n"
      "for line in sys.stdin:\n"
      "    v = int(line, 16)\n"
      "    print(format(v, ','), format(v, '_'), format(v, '_x'), format(v, '_b'), format(v, 'o'), b36(v))\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << values[i];
  }
  // the prefix goes after the sign
  mpz_t z = from_hex("-ff");
  char buf[32];
  // Checked with ASSERT because the next call writes into this fixed buffer.
  ASSERT_LE(mpz_as_str_size(&z, 16, "0x", 0), sizeof(buf));
  size_t n = mpz_as_str_inpl(&z, 16, "0x", 'A', 0, buf);
  EXPECT_EQ(std::string(buf, n), "-0xFF");
}

TEST_F(Mpz, BytesInTwosComplementMatchCPython) {
  const char* values[] = {"0", "7f", "80", "-80", "-81", "ff", "-1", "7fff", "8000", "-8000", "-8001",
                          "123456789abcdef", "-123456789abcdef", "ffffffffffffffff", "-10000000000000000"};
  const size_t lengths[] = {1, 2, 3, 8, 9};
  std::string input;
  std::vector<std::string> ours;
  for (const char* x : values) {
    for (size_t len : lengths) {
      for (int big = 0; big < 2; ++big) {
        for (int sig = 0; sig < 2; ++sig) {
          input += std::string(x) + " " + std::to_string(len) + " " + std::to_string(big) + " " +
                   std::to_string(sig) + "\n";
          mpz_t z = from_hex(x);
          uint8_t buf[16];
          std::string line;
          // False means the value does not fit, and buf is then not read. In one byte, 80 fits
          // unsigned but not signed, -80 fits signed as "80", and -81 overflows. A negative value
          // overflows whenever sig is 0.
          if (mpz_as_bytes(&z, big != 0, sig != 0, len, buf)) {
            char hx[3];
            for (size_t i = 0; i < len; ++i) {
              std::snprintf(hx, sizeof(hx), "%02x", buf[i]);
              line += hx;
            }
          } else {
            line = "overflow";
          }
          ours.push_back(line);
        }
      }
    }
  }
  auto ref = python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    x, n, big, sig = line.split()\n"
      "    try:\n"
      "        print(int(x, 16).to_bytes(int(n), 'big' if big == '1' else 'little', signed=sig == '1').hex())\n"
      "    except OverflowError:\n"
      "        print('overflow')\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << "case " << i;
  }
  // and back, unsigned
  const uint8_t data[] = {0x01, 0x00, 0xff, 0x80};
  mpz_t z;
  mpz_init_zero(&z);
  // Big-endian puts the first byte on top, giving 0100ff80 without its leading zero. The
  // little-endian call after it reuses z and must replace that value entirely.
  mpz_set_from_bytes(&z, true, sizeof(data), data);
  EXPECT_EQ(text(z), "100ff80");
  mpz_set_from_bytes(&z, false, sizeof(data), data);
  EXPECT_EQ(text(z), "80ff0001");
}

TEST_F(Mpz, FloatRoundingIsToNearestEvenOnce) {
  // A 24-bit mantissa rounded straight from the integer; the reference rounds with
  // integer arithmetic, avoiding a double rounding through a 53-bit double.
  const char* values[] = {"1000001", "1000003", "2000003", "2000005", "1ffffff", "1000000000000001",
                          "1000001000000000", "1000001000000001", "1000003000000000", "ffffff7fffffffffff",
                          "ffffff8000000000", "-ffffff8000000001", "123456789abcdef0123456789"};
  std::string input;
  std::vector<std::string> ours;
  for (const char* x : values) {
    input += std::string(x) + "\n";
    mpz_t z = from_hex(x);
    char buf[64];
    // Thirteen digits after the point is how float.hex() writes a nonzero double. Python spells
    // zero differently, so a zero added to the table would not match even when correct.
    std::snprintf(buf, sizeof(buf), "%.13a", mpz_as_float_rounded(&z, 24));  // float.hex() form
    ours.push_back(std::string(buf) + " " + std::to_string(mpz_bit_length(&z)));
  }
  // For 1000001 the dropped half is a tie and the even mantissa stays; for 1000003 the mantissa is
  // odd and goes up. In 1000001000000001 the last 1 lifts the value just above the tie, so it
  // rounds up; a 53-bit double would lose that 1 and round down.
  auto ref = python(
      "import sys\n"
      "def r24(v):\n"
      "    m = abs(v)\n"
      "    e = max(m.bit_length() - 24, 0)\n"
      "    q, r = divmod(m, 1 << e)\n"
      "    if e and (2 * r > (1 << e) or (2 * r == (1 << e) and q & 1)):\n"
      "        q += 1\n"
      "    f = float(q) * 2.0 ** e\n"
      "    return -f if v < 0 else f\n"
      "for line in sys.stdin:\n"
      "    v = int(line, 16)\n"
      "    f = r24(v)\n"
      "    s = f.hex()\n"
      "    print(s, abs(v).bit_length())\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << values[i];
  }
}

TEST_F(Mpz, PowerAndModularPowerMatchCPython) {
  std::string input;
  std::vector<std::string> ours;
  const char* bases[] = {"0", "1", "2", "3", "-3", "ffff", "-10001", "123456789abcdef"};
  // The exponents are hex too, so "11" is 17, "64" is 100 and "3e8" is 1000.
  const char* exps[] = {"0", "1", "2", "11", "64", "3e8"};
  const char* mods[] = {"1", "7", "-7", "10000", "ffffffffffffffc5", "-123456789abcdef0123"};
  for (const char* b : bases) {
    for (const char* e : exps) {
      mpz_t zb = from_hex(b), ze = from_hex(e), r;
      mpz_init_zero(&r);
      mpz_pow_inpl(&r, &zb, &ze);
      // The full power can run to tens of thousands of bits, so it is compared by its length and
      // its hash. The reference's low32 states the hash rule: the low 32 bits in two's complement,
      // read as signed, so -3 to the power 1 gives -3.
      std::string line = std::to_string(mpz_bit_length(&r)) + " " + std::to_string(mpz_hash(&r));
      for (const char* m : mods) {
        mpz_t zm = from_hex(m);
        // The result takes the sign of the modulus: 2 to the power 1 is 2 modulo 7 but -5 modulo
        // -7. Modulus 1 gives 0 even for exponent 0.
        mpz_pow3_inpl(&r, &zb, &ze, &zm);
        line += " " + text(r);
      }
      input += std::string(b) + " " + e + "\n";
      ours.push_back(line);
    }
  }
  // The list is generated from mods so both sides use the same moduli in the same order; Python
  // accepts the comma left after the last entry.
  std::string mods_py = "[";
  for (const char* m : mods) {
    mods_py += std::string("int('") + m + "', 16),";
  }
  mods_py += "]";
  auto ref = python(std::string(kHexOut) +
                        "import sys\n"
                        "def low32(v):\n"
                        "    m = abs(v) & 0xffffffff\n"
                        "    if v < 0:\n"
                        "        m = (-m) & 0xffffffff\n"
                        "    return m - (1 << 32) if m >= 1 << 31 else m\n"
                        "mods = " + mods_py + "\n"
                        "for line in sys.stdin:\n"
                        "    b, e = (int(x, 16) for x in line.split())\n"
                        "    p = b ** e\n"
                        "    print(abs(p).bit_length(), low32(p), ' '.join(h(pow(b, e, m)) for m in mods))\n",
                    input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], ref[i]) << "case " << i;
  }
}

// The separator character travels inside the flags word, above the flag bits, and is made unsigned
// before the shift.
#define SEP(c) (unsigned(c) << PF_FLAG_SEP_POS)

TEST_F(Mpz, BigIntsPrintLikeFormat) {
  // Each row states one request twice: spec for CPython's format and the remaining fields for
  // zv_print_zv_int. They must be changed together. In the "040d" row the fill '0' alone, with no
  // alignment flag, has to put the padding after the sign.
  struct Case {
    const char* hex;
    const char* spec;
    unsigned base;
    char base_char;
    unsigned flags;
    char fill;
    int width;
  } cases[] = {
      {"40000000", "d", 10, 'a', 0, ' ', 0},
      {"-40000001", "d", 10, 'a', 0, ' ', 0},
      {"123456789abcdef0123456789", ",d", 10, 'a', SEP(','), ' ', 0},
      {"-123456789abcdef0123456789", "_d", 10, 'a', SEP('_'), ' ', 0},
      {"123456789abcdef0123456789", "_x", 16, 'a', SEP('_'), ' ', 0},
      {"123456789abcdef0123456789", "#X", 16, 'A', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {"-123456789abcdef0123456789", "#x", 16, 'a', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {"ffffffffffff", "#b", 2, 'a', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {"ffffffffffff", "#o", 8, 'a', PF_FLAG_SHOW_PREFIX | PF_FLAG_SHOW_OCTAL_LETTER, ' ', 0},
      {"123456789abcdef", "+d", 10, 'a', PF_FLAG_SHOW_SIGN, ' ', 0},
      {"123456789abcdef", " d", 10, 'a', PF_FLAG_SPACE_SIGN, ' ', 0},
      {"-123456789abcdef", "040d", 10, 'a', 0, '0', 40},
      {"-123456789abcdef", "040,d", 10, 'a', SEP(','), '0', 40},
      {"123456789abcdef", "*^41d", 10, 'a', PF_FLAG_CENTER_ADJUST, '*', 41},
      {"123456789abcdef", "<30d", 10, 'a', PF_FLAG_LEFT_ADJUST, ' ', 30},
      {"-123456789abcdef", "*=30d", 10, 'a', PF_FLAG_PAD_AFTER_SIGN, '*', 30},
      {"-123456789abcdef", "#030x", 16, 'a', PF_FLAG_SHOW_PREFIX, '0', 30},
  };
  std::string input;
  for (const auto& c : cases) {
    // A tab separates the fields because a spec can itself begin with a space, as " d" does.
    input += std::string(c.hex) + "\t" + c.spec + "\n";
  }
  auto want = python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    v, spec = line.rstrip('\\n').split('\\t')\n"
      "    print('[' + format(int(v, 16), spec) + ']')\n",
      input);
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    zv_obj_t v = zv_parse_num_integer(c.hex, std::strlen(c.hex), 16, nullptr);
    // A small int would not exercise big-integer printing, so each table value has to lie outside
    // the small range.
    ASSERT_FALSE(zv_obj_is_small_int(v)) << c.hex;
    std::string out;
    zv_print_t p = testrt::string_print(&out);
    int n = zv_print_zv_int(&p, v, c.base, c.base_char, c.flags, c.fill, c.width, 0);
    EXPECT_EQ("[" + out + "]", want[i]) << c.hex << " " << c.spec;
    // The returned count covers padding, sign, prefix and separators, not just the digits.
    EXPECT_EQ(size_t(n), out.size());
  }
}

}  // namespace
