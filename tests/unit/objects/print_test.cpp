// The formatter and integer printing against CPython's % and format(), the system's own
// directives, padding with digit grouping, and the text buffer's growth and edits.
#include <climits>
#include <cstring>
#include <sstream>

#include "objects_fixture.h"
#include "py/gc.h"
#include "py/malloc.h"

using namespace objtest;

namespace {

// The arguments go through C varargs, so their types must match the directives in f. Each call
// also checks that the returned count equals the number of characters written, so the tests below
// need not repeat that. The printer p writes into out, which has to outlive it.
template <typename... A>
std::string fmt(const char* f, A... args) {
  std::string out;
  zv_print_t p = testrt::string_print(&out);
  int n = zv_printf(&p, f, args...);
  EXPECT_EQ(size_t(n), out.size()) << f;
  return out;
}

// Python literal for the argument of a % b.
struct PctCase {
  const char* format;
  // Selects which argument is used: s when true, i when false. The other field is only a
  // placeholder.
  bool is_str;
  int i;
  const char* s;
};

TEST(Formatter, AgreesWithPythonPercentFormatting) {
  const PctCase cases[] = {
      {"%d", false, 0, nullptr},       {"%d", false, -7, nullptr},     {"%d", false, INT_MIN, nullptr},
      {"%5d", false, 42, nullptr},     {"%-5d|", false, 42, nullptr},  {"%05d", false, -42, nullptr},
      {"%+d", false, 3, nullptr},      {"% d", false, 3, nullptr},     {"%+05d", false, 3, nullptr},
      {"% 05d", false, -3, nullptr},   {"%-+6d|", false, 9, nullptr},  {"%.3d", false, 5, nullptr},
      {"%8.3d", false, -5, nullptr},   {"%08.3d", false, 5, nullptr},  {"%-08d|", false, 5, nullptr},
      {"%x", false, 255, nullptr},     {"%X", false, 48879, nullptr},  {"%08x", false, 4096, nullptr},
      {"%-8x|", false, 171, nullptr},  {"%.4x", false, 10, nullptr},   {"%u", false, 123456, nullptr},
      {"%c", false, 65, nullptr},      {"%5c|", false, 66, nullptr},   {"%-3c|", false, 67, nullptr},
      {"%ld", false, 77, nullptr},     {"100%% %d", false, 1, nullptr}, {"a%db", false, 12, nullptr},
      {"%s", true, 0, "hello"},        {"%10s|", true, 0, "hi"},       {"%-10s|", true, 0, "hi"},
      {"%.3s", true, 0, "abcdef"},     {"%5.2s|", true, 0, "abcdef"},  {"%.0s|", true, 0, "abc"},
      {"%s", true, 0, ""},             {"[%3s]", true, 0, "toolong"},
  };
  // All cases go to Python in one batch, one tab-separated line each, so a format or argument must
  // not contain a tab or newline. Python strips only the newline, which keeps spaces and lets the
  // empty string arrive as an empty last field.
  std::ostringstream in;
  for (const auto& c : cases) {
    in << c.format << '\t' << (c.is_str ? "s" : "i") << '\t' << (c.is_str ? c.s : std::to_string(c.i).c_str())
       << '\n';
  }
  auto want = python_lines(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    f, kind, a = line.rstrip('\\n').split('\\t')\n"
      "    print(repr(f % (a if kind == 's' else int(a))))\n",
      in.str());
  // Has to be fatal, because the loop below indexes want by case number.
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The branch is needed because an int and a pointer are different vararg types, so one call
    // cannot serve both.
    std::string got = c.is_str ? fmt(c.format, c.s) : fmt(c.format, c.i);
    // Compare as Python reprs so whitespace differences show.
    auto r = python_lines("import sys\nprint(repr(sys.stdin.read()))\n", got);
    // Even an empty result prints as a pair of quotes, so one line is expected for each case.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], want[i]) << "format " << c.format;
  }
}

TEST(Formatter, TheSystemsOwnDirectives) {
  EXPECT_EQ(fmt("%q", qstr(ZV_QSTR___init__)), "__init__");
  // Precision cuts the text of a qstr just as it does for %s: three characters of __init__ are
  // left.
  EXPECT_EQ(fmt("[%.3q]", qstr(ZV_QSTR___init__)), "[__i]");
  EXPECT_EQ(fmt("[%10q]", qstr(ZV_QSTR_zip)), "[       zip]");
  EXPECT_EQ(fmt("[%-5q]", qstr(ZV_QSTR_)), "[     ]");
  EXPECT_EQ(fmt("%S", ZV_ERROR_TEXT("a message")), "a message");
  EXPECT_EQ(fmt("<%.4S>", ZV_ERROR_TEXT("a message")), "<a me>");
  // Here %b prints a truth value, not binary digits, so any nonzero int such as 17 gives true.
  EXPECT_EQ(fmt("%b %b %b", 1, 0, 17), "true false true");
  EXPECT_EQ(fmt("[%6b]", 0), "[ false]");
  EXPECT_EQ(fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0xdeadbeef)), "0xdeadbeef");
  // Only the digits change to upper case; the x of the prefix stays lower case.
  EXPECT_EQ(fmt("%P", reinterpret_cast<void*>(0xab)), "0xAB");
  EXPECT_EQ(fmt("%.*s|", 2, "abcdef"), "ab|");
  // This differs from standard C, where a negative precision is ignored and the whole string would
  // be printed.
  EXPECT_EQ(fmt("%.*s|", -4, "abcdef"), "|");  // a negative precision counts as 0
  EXPECT_EQ(fmt("%*d|", 4, 7), "   7|");
  EXPECT_EQ(fmt("%f", 1.5), "1.500000");
  // 1234.5 lies exactly halfway between 1.234e+03 and 1.235e+03, and the tie goes to the even
  // digit. The result is nine characters long, so the width of 8 adds nothing. The 2.25 in the
  // next check rounds to 2.2 for the same reason.
  EXPECT_EQ(fmt("%.2f|%8.3e|%g", 3.14159, 1234.5, 0.0001), "3.14|1.234e+03|0.0001");
  EXPECT_EQ(fmt("%+.1f %08.2f", 2.25, -3.5), "+2.2 -0003.50");
  EXPECT_EQ(fmt("no directives"), "no directives");
  EXPECT_EQ(fmt("%k|%d", 5), "%k|5");  // unknown: shown, no argument taken
  // A lone % at the end prints nothing, but the text before it is kept.
  EXPECT_EQ(fmt("trailing %"), "trailing ");
}

// format(value, spec) in Python and the equivalent integer-printer call.
struct IntCase {
  long long value;
  // Read only by Python. The fields after it describe the same layout for zv_print_zv_int, so a
  // change to one side of a row must be matched on the other.
  const char* spec;
  unsigned base;
  // The letter used for digit ten. 'A' also makes the prefix upper case: 255 with "#X" prints as
  // 0XFF.
  char base_char;
  unsigned flags;
  char fill;
  int width;
};

// Puts the separator character itself into the flags word, starting at bit PF_FLAG_SEP_POS, so it
// can be combined with other flags by OR. A flags value without it means no grouping.
constexpr unsigned SEP(char c) { return unsigned(c) << PF_FLAG_SEP_POS; }

class IntPrint : public ObjTest {};

// Zero fill counts the sign and prefix towards the width and goes after them: -255 with "#010x"
// gives -0x00000ff, ten characters. With grouping, -1234 in width 8 gives -001,234. The two rows
// at 1LL << 30 are the lowest and highest small ints.
TEST_F(IntPrint, AgreesWithPythonFormat) {
  const IntCase cases[] = {
      {1234, "08,d", 10, 'a', SEP(','), '0', 8},
      {-1234, "08,d", 10, 'a', SEP(','), '0', 8},
      {1234, "07,d", 10, 'a', SEP(','), '0', 7},
      {-1234567, "015,d", 10, 'a', SEP(','), '0', 15},
      {1234567, "_d", 10, 'a', SEP('_'), ' ', 0},
      {1234, "10,d", 10, 'a', SEP(','), ' ', 10},
      {0xfffff, "010_x", 16, 'a', SEP('_'), '0', 10},
      {0xffff, "_x", 16, 'a', SEP('_'), ' ', 0},
      {255, "#010x", 16, 'a', PF_FLAG_SHOW_PREFIX, '0', 10},
      {255, "#X", 16, 'A', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {5, "#b", 2, 'a', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {7, "#010b", 2, 'a', PF_FLAG_SHOW_PREFIX, '0', 10},
      {8, "#o", 8, 'a', PF_FLAG_SHOW_PREFIX | PF_FLAG_SHOW_OCTAL_LETTER, ' ', 0},
      {8, "o", 8, 'a', 0, ' ', 0},
      {0, "#x", 16, 'a', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {0, "05d", 10, 'a', 0, '0', 5},
      {-5, "*=5d", 10, 'a', PF_FLAG_PAD_AFTER_SIGN, '*', 5},
      {5, "^6d", 10, 'a', PF_FLAG_CENTER_ADJUST, ' ', 6},
      {42, "*^7d", 10, 'a', PF_FLAG_CENTER_ADJUST, '*', 7},
      {5, "<6d", 10, 'a', PF_FLAG_LEFT_ADJUST, ' ', 6},
      {5, ">6d", 10, 'a', 0, ' ', 6},
      {-3, "+05d", 10, 'a', PF_FLAG_SHOW_SIGN, '0', 5},
      {3, " d", 10, 'a', PF_FLAG_SPACE_SIGN, ' ', 0},
      {-(1LL << 30), "d", 10, 'a', 0, ' ', 0},
      {(1LL << 30) - 1, "_b", 2, 'a', SEP('_'), ' ', 0},
      {-255, "#x", 16, 'a', PF_FLAG_SHOW_PREFIX, ' ', 0},
      {-255, "#010x", 16, 'a', PF_FLAG_SHOW_PREFIX, '0', 10},
  };
  std::ostringstream in;
  // A spec may begin with a space, as " d" does, so the Python side must strip nothing but the
  // newline.
  for (const auto& c : cases) in << c.value << '\t' << c.spec << '\n';
  auto want = python_lines(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    v, spec = line.rstrip('\\n').split('\\t')\n"
      "    print('[' + format(int(v), spec) + ']')\n",
      in.str());
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string out;
    zv_print_t p = testrt::string_print(&out);
    zv_obj_t v = zv_obj_new_int(zv_int_t(c.value));
    int n = zv_print_zv_int(&p, v, c.base, c.base_char, c.flags, c.fill, c.width, 0);
    // The brackets, added on both sides, make leading and trailing padding visible when a case
    // fails.
    EXPECT_EQ("[" + out + "]", want[i]) << c.value << " " << c.spec;
    EXPECT_EQ(size_t(n), out.size());
  }
}

// Zeros first complete the leading digit group and then start new ones. "1,234.5" in width 12
// needs five more characters: two zeros fill the group, then come a separator and two more zeros.
// In width 10 the third character would be a leading separator, so a zero goes before it and the
// result is 11 long. Without a separator flag the zeros are plain, and centring puts the odd fill
// character on the right.
TEST(PrintStrn, ZeroFillContinuesTheDigitGrouping) {
  struct Case {
    const char* text;
    unsigned flags;
    char fill;
    int width;
    const char* want;
  } cases[] = {
      {"1,234.5", SEP(','), '0', 12, "00,001,234.5"},   // format(1234.5, '012,.1f')
      {"12_345.5", SEP('_'), '0', 12, "00_012_345.5"},  // format(12345.5, '012_.1f')
      {"1,234.5", SEP(','), '0', 9, "001,234.5"},       // format(1234.5, '09,.1f')
      {"1,234.5", SEP(','), '0', 8, "01,234.5"},        // format(1234.5, '08,.1f')
      {"1,234.5", SEP(','), '0', 10, "0,001,234.5"},    // never starts with a separator
      {"abc", 0, ' ', 6, "   abc"},
      {"abc", PF_FLAG_LEFT_ADJUST, '.', 6, "abc..."},
      {"abc", PF_FLAG_CENTER_ADJUST, '-', 8, "--abc---"},
      {"abc", 0, '0', 40, "0000000000000000000000000000000000000abc"},
      {"abcdef", 0, ' ', 3, "abcdef"},
  };
  for (const auto& c : cases) {
    std::string out;
    zv_print_t p = testrt::string_print(&out);
    int n = zv_print_strn(&p, c.text, strlen(c.text), c.flags, c.fill, c.width);
    EXPECT_EQ(out, c.want) << c.text << " width " << c.width;
    EXPECT_EQ(size_t(n), out.size());
  }
}

class Vstr : public ObjTest {};

// A new capacity depends on the length needed, not on the old capacity. Starting at 16 with 16
// bytes used, one more needs 17: (17 + 16) rounded down to a multiple of 8 is 32, plus 8 makes 40.
TEST_F(Vstr, GrowthFollowsTheCapacityRule) {
  struct Case {
    size_t init, first, extra;
  } cases[] = {{1, 0, 1}, {1, 1, 1}, {16, 16, 1}, {16, 10, 7}, {8, 8, 100}, {32, 0, 33}, {1, 1, 0}};
  for (const auto& c : cases) {
    vstr_t v;
    vstr_init(&v, c.init);
    std::string a(c.first, 'a');
    vstr_add_strn(&v, a.data(), a.size());
    // Read after the first append, so that only the second one is measured, whatever the first did
    // to the buffer.
    size_t before = v.alloc;
    std::string b(c.extra, 'b');
    vstr_add_strn(&v, b.data(), b.size());
    size_t need = c.first + c.extra;
    // The comparison is strict: a text that exactly fills the buffer does not make it grow, and
    // neither does adding zero bytes.
    size_t want = need > before ? ((need + 16) & ~size_t(7)) + 8 : before;
    EXPECT_EQ(v.alloc, want) << c.init << "/" << c.first << "/" << c.extra;
    EXPECT_EQ(std::string(v.buf, v.len), a + b);
    vstr_clear(&v);
  }
  EXPECT_EQ(vstr_grow_size(0), 24u);
  EXPECT_EQ(vstr_grow_size(9), 32u);
  // SIZE_MAX - 24 is the last size that works. Adding 16, rounding down and adding 8 gives the
  // highest multiple of 8. One byte more makes the final addition wrap to 0, which doubles as the
  // refusal value.
  EXPECT_EQ(vstr_grow_size(SIZE_MAX - 24), (SIZE_MAX & ~size_t(7)) );
  EXPECT_EQ(vstr_grow_size(SIZE_MAX - 23), 0u);  // would wrap: refused
  EXPECT_EQ(vstr_grow_size(SIZE_MAX), 0u);
}

TEST_F(Vstr, SizeArithmeticThatWouldWrapRaisesMemoryError) {
  vstr_t v;
  vstr_init(&v, 8);
  vstr_add_str(&v, "keep");
  // With 4 bytes in use, the sum 4 + (SIZE_MAX - 2) wraps to 1. A plain capacity check would
  // accept that as fitting in 8 bytes, so the wrap itself has to be detected.
  zv_obj_t e = catch_raise([&] { vstr_add_len(&v, SIZE_MAX - 2); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_MemoryError));
  // Here too the sum looks harmless once wrapped: the capacity of 8 plus SIZE_MAX - 4 comes to 3.
  e = catch_raise([&] { vstr_extend(&v, SIZE_MAX - 4); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_MemoryError));
  EXPECT_EQ(std::string(v.buf, v.len), "keep");  // untouched
  EXPECT_EQ(v.alloc, 8u);
  vstr_t w;
  // One more byte on top of SIZE_MAX would wrap to 0. The call raises during set-up, so w is not
  // cleared at the end as v is.
  e = catch_raise([&] { vstr_init_len(&w, SIZE_MAX); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_MemoryError));
  vstr_clear(&v);
}

TEST_F(Vstr, AFixedBufferRefusesToGrow) {
  char buf[8];
  vstr_t v;
  vstr_init_fixed_buf(&v, sizeof(buf), buf);
  vstr_add_str(&v, "1234567");
  // The NUL takes the eighth and last byte but is not counted in len, so appending can continue
  // over it.
  EXPECT_STREQ(vstr_null_terminated_str(&v), "1234567");
  // Two more bytes would make nine. The append is refused as a whole: the '8' that would still fit
  // is not written either.
  zv_obj_t e = catch_raise([&] { vstr_add_str(&v, "89"); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(e), "RuntimeError: ");
  EXPECT_EQ(std::string(v.buf, v.len), "1234567");
  // Takes the last free byte, which is what makes the next request for a terminated string fail.
  vstr_add_byte(&v, '8');
  e = catch_raise([&] { vstr_null_terminated_str(&v); });
  EXPECT_NE(e, ZV_OBJ_NULL);  // no room left for the NUL
}

TEST_F(Vstr, CharactersEncodeAsUtf8LikePython) {
  // The values sit on both sides of each change in encoded length: 0x7f/0x80, 0x7ff/0x800 and
  // 0xffff/0x10000. Surrogates cannot be added here, because Python's UTF-8 encoder raises an
  // error for them.
  const uint32_t cps[] = {0x24, 0x7f, 0x80, 0xa2, 0x7ff, 0x800, 0x20ac, 0xffff, 0x10000, 0x10348, 0x10ffff};
  std::ostringstream in;
  vstr_t v;
  // Starting with one byte forces the buffer to grow while multi-byte characters are being added.
  vstr_init(&v, 1);
  for (uint32_t cp : cps) {
    in << cp << '\n';
    vstr_add_char(&v, cp);
  }
  auto want = python_lines(
      "import sys\nprint(''.join(chr(int(l)) for l in sys.stdin).encode('utf-8').hex())\n", in.str());
  std::string hex;
  for (size_t i = 0; i < v.len; ++i) {
    char b[3];
    // The cast to uint8_t matters where char is signed: 0xe2 would otherwise be sign-extended and
    // print as ffffffe2.
    snprintf(b, sizeof(b), "%02x", uint8_t(v.buf[i]));
    hex += b;
  }
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(hex, want[0]);
  vstr_clear(&v);
}

TEST_F(Vstr, InsertAndCut) {
  vstr_t v;
  vstr_init(&v, 4);
  vstr_add_str(&v, "hello");
  vstr_ins_byte(&v, 0, '>');
  vstr_ins_byte(&v, 99, '<');  // past the end: appended
  EXPECT_EQ(std::string(v.buf, v.len), ">hello<");
  // The position counts bytes, not characters. U+20AC takes three bytes, so removing it again
  // means cutting 3 bytes at offset 1.
  vstr_ins_char(&v, 1, 0x20ac);
  EXPECT_EQ(std::string(v.buf, v.len), ">\xe2\x82\xachello<");
  vstr_cut_out_bytes(&v, 1, 3);
  EXPECT_EQ(std::string(v.buf, v.len), ">hello<");
  // A count that runs past the end is cut down to what is there, so the text from offset 3 onwards
  // goes. The tail cut of 10 below is limited in the same way and leaves length 0.
  vstr_cut_out_bytes(&v, 3, 100);
  EXPECT_EQ(std::string(v.buf, v.len), ">he");
  vstr_cut_tail_bytes(&v, 1);
  EXPECT_EQ(std::string(v.buf, v.len), ">h");
  vstr_cut_tail_bytes(&v, 10);
  EXPECT_EQ(v.len, 0u);
  // Appends at the current length. The output stands alone only because the cuts above emptied the
  // buffer.
  vstr_printf(&v, "%d-%s", 12, "ab");
  EXPECT_STREQ(vstr_null_terminated_str(&v), "12-ab");
  vstr_clear(&v);

  zv_print_t p;
  vstr_t pv;
  // Ties p to pv, so whatever is printed through p is appended to pv. The five bytes of "len=3"
  // outgrow the initial 2 on the way.
  vstr_init_print(&pv, 2, &p);
  zv_printf(&p, "%q=%d", qstr(ZV_QSTR_len), 3);
  EXPECT_EQ(std::string(pv.buf, pv.len), "len=3");
  vstr_clear(&pv);
}

}  // namespace
