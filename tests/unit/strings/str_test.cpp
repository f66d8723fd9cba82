// UTF-8 checks against CPython's decoder, interning of run-time strings, and the
// buffer sharing of str(bytes, enc) and bytes(str, enc).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "py/gc.h"
#include "py/nlr.h"
#include "py/objstr.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/faults.h"
#include "runtime_fixture.h"

namespace {

class StrTest : public testrt::RuntimeTest {
 protected:
  StrTest() : RuntimeTest({.heap_bytes = 128 * 1024}) {}
};

using testrt::catch_raise;

// Whether CPython decodes each hex-encoded byte string as UTF-8.
std::vector<bool> cpython_decodes(const std::vector<std::string>& hexes) {
  // Prints one line per argument, in argument order, so the results can be matched to the inputs
  // by index.
  std::string prog = "import sys\nfor h in sys.argv[1:]:\n    try:\n        bytes.fromhex(h).decode('utf-8')\n"
                     "        print(1)\n    except UnicodeDecodeError:\n        print(0)\n";
  // The program travels in the environment variable P, which the shell expands inside double
  // quotes; its own quotes and newlines then need no escaping.
  std::string cmd = "/usr/bin/python3 -c \"$P\"";
  // The quotes matter for the empty case: without them the shell would drop that argument and
  // later results would shift by one.
  for (const auto& h : hexes) {
    cmd += " '" + h + "'";
  }
  setenv("P", prog.c_str(), 1);
  std::vector<bool> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result makes the caller's size check fail, so a failed start is not mistaken for
  // agreement.
  if (p == nullptr) {
    return out;
  }
  char line[8];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    out.push_back(line[0] == '1');
  }
  pclose(p);
  return out;
}

std::string unhex(const std::string& h) {
  std::string s;
  // Takes two digits at a time; an empty string gives no bytes.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return s;
}

TEST_F(StrTest, Utf8CheckAgreesWithCPythonOnWellFormedAndBrokenText) {
  // Overlong forms and surrogates are left out: this check accepts them on purpose.
  std::vector<std::string> cases = {
      "",         "41",         "c3a9",     "e282ac",     "f09f9880", "f48fbfbf", "80",       "bf",
      "c3",       "e282",       "f09f98",   "c341",       "e241ac",   "f8888080", "ff",       "fe",
      "41c3a942", "c3a9c3",     "e282ac80", "f09f988041", "4180",     "c0",       "f0",       "e0a080",
  };
  std::vector<bool> ref = cpython_decodes(cases);
  // Must stop the test on a mismatch, since the loop below indexes ref by case number.
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string b = unhex(cases[i]);
    EXPECT_EQ(utf8_check(reinterpret_cast<const byte*>(b.data()), b.size()), ref[i]) << cases[i];
  }
}

TEST_F(StrTest, Utf8CharacterWalk) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  auto* d = reinterpret_cast<const byte*>(s.data());
  // The 11 bytes hold characters of 1, 2, 3, 4 and 1 bytes, which makes five.
  EXPECT_EQ(utf8_charlen(d, s.size()), 5u);
  const unichar want[] = {'a', 0xe9, 0x20ac, 0x1f600, 'z'};
  const byte* p = d;
  for (unichar w : want) {
    EXPECT_EQ(utf8_get_char(p), w);
    p = utf8_next_char(p);
  }
  EXPECT_EQ(p, d + s.size());
  // Byte offset 6 lies just after the first three characters (1 + 2 + 3 bytes), so it maps to
  // character index 3.
  EXPECT_EQ(utf8_ptr_to_index(d, d + 6), 3u);
}

TEST_F(StrTest, RunTimeTextReturnsTheInternedStringWithoutAddingOne) {
  // "append" is already in the interned table as a method name, so the lookup by content finds it.
  zv_obj_t known = zv_obj_new_str("append", 6);
  EXPECT_TRUE(zv_obj_is_qstr(known));
  EXPECT_EQ(zv_obj_qstr_value(known), qstr(ZV_QSTR_append));
  size_t before_pool, before_n, b1, b2;
  qstr_pool_info(&before_pool, &before_n, &b1, &b2);
  zv_obj_t fresh = zv_obj_new_str("not interned yet", 16);
  size_t after_pool, after_n;
  qstr_pool_info(&after_pool, &after_n, &b1, &b2);
  EXPECT_FALSE(zv_obj_is_qstr(fresh));
  // An unchanged string count shows that the failed lookup did not intern the new text as a side
  // effect.
  EXPECT_EQ(after_n, before_n);
  // one-character results of indexing are interned
  zv_obj_t ch = zv_obj_new_str_via_qstr("\xc3\xa9", 2);
  EXPECT_TRUE(zv_obj_is_qstr(ch));
  // The two objects are created separately and neither needs to be interned, so equality has to
  // come from comparing the text; the next check changes just the last letter.
  EXPECT_TRUE(zv_obj_str_equal(fresh, zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>("not interned yet"), 16)));
  EXPECT_FALSE(zv_obj_str_equal(fresh, zv_obj_new_str("not interned yeT", 16)));
}

TEST_F(StrTest, InvalidUtf8RaisesUnicodeError) {
  // The lead byte 0xc3 calls for a continuation byte, and "(" is not one.
  zv_obj_t exc = catch_raise([] { zv_obj_new_str("\xc3(", 2); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_UnicodeError));
}

TEST_F(StrTest, DecodeAndEncodeShareTheSourceBuffer) {
  // Calls the type's constructor slot directly with two positional and no keyword arguments, as
  // str(b, "utf-8") would.
  auto make_new = ZV_OBJ_TYPE_GET_SLOT(&zv_type_str, make_new);
  zv_obj_t b = zv_obj_new_bytes(reinterpret_cast<const byte*>("shared text here"), 16);
  zv_obj_t args[2] = {b, zv_obj_new_str("utf-8", 5)};
  zv_obj_t s = make_new(&zv_type_str, 2, 0, args);
  size_t lb, ls;
  const byte* db = zv_obj_str_get_data(b, &lb);
  const byte* ds = zv_obj_str_get_data(s, &ls);
  EXPECT_TRUE(zv_obj_is_str(s));
  // Equal pointers, not just equal content: the str refers to the bytes object's data instead of
  // holding a copy.
  EXPECT_EQ(ds, db);
  EXPECT_EQ(ls, lb);
  // Both objects cover the same bytes, so their hashes must agree as well.
  EXPECT_EQ(zv_obj_str_get_hash(s), zv_obj_str_get_hash(b));

  auto bytes_new = ZV_OBJ_TYPE_GET_SLOT(&zv_type_bytes, make_new);
  zv_obj_t args2[2] = {s, zv_obj_new_str("utf-8", 5)};
  zv_obj_t b2 = bytes_new(&zv_type_bytes, 2, 0, args2);
  size_t l2;
  // Encoding back shares again, so all three objects now point at the data of the first one.
  EXPECT_EQ(zv_obj_str_get_data(b2, &l2), ds);
  EXPECT_FALSE(zv_obj_is_str(b2));

  // text that is interned decodes to the interned string
  zv_obj_t kb = zv_obj_new_bytes(reinterpret_cast<const byte*>("append"), 6);
  zv_obj_t args3[2] = {kb, zv_obj_new_str("utf-8", 5)};
  // Compares the object values themselves: for interned text the result is the existing string,
  // and the source buffer is not shared.
  EXPECT_EQ(make_new(&zv_type_str, 2, 0, args3), zv_obj_new_qstr(ZV_QSTR_append));
}

}  // namespace
