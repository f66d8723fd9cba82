// What Python cannot see directly: the console keys input() reads, the constant objects
// behind sys, and the run state that import keeps as collector roots.
#include <gtest/gtest.h>

#include <string>

#include "py/builtinimport.h"
#include "py/gc.h"
#include "py/objlist.h"
#include "py/objint.h"
#include "py/objmodule.h"
#include "py/runtime.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

using testrt::exc_text;
using testrt::exec;
using testrt::global;

std::string keys;
size_t key_pos = 0;

}  // namespace

// The console as input() sees it: scripted keys, then Enter for ever.
int zv_hal_stdin_rx_chr(void) { return key_pos < keys.size() ? static_cast<unsigned char>(keys[key_pos++]) : '\r'; }

namespace {

class SysState : public testrt::RuntimeTest {
 protected:
  SysState() : testrt::RuntimeTest({.heap_bytes = 256 * 1024, .pystack_bytes = 8192, .runtime = true}) {}
  void type(const std::string& k) {
    keys = k;
    key_pos = 0;
  }
  std::string str(const char* name) {
    size_t len;
    const char* s = reinterpret_cast<const char*>(zv_obj_str_get_data(global(name), &len));
    return std::string(s, len);
  }
};

TEST_F(SysState, InputReturnsTheEditedLine) {
  struct Case {
    const char* keys;
    const char* line;
    size_t consumed;
  };
  const Case cases[] = {
      {"hello\r", "hello", 6},
      {"hello\n", "hello", 6},
      {"\r", "", 1},
      {"abc\x7f\x7f" "d\r", "ad", 7},
      {"ab\b\bxy\r", "xy", 7},
      {"\x7f\x7fok\r", "ok", 5},            // backspace on an empty line does nothing
      {"caf\xc3\xa9\x7f" "e\r", "cafe", 8},  // backspace removes the whole character
      {"tail\x04", "tail", 5},              // Ctrl-D after text ends the line
      {"a\x01" "b\r", "ab", 4},             // other control keys are ignored
      {"one\rtwo\r", "one", 4},             // nothing is read beyond the line
  };
  for (const Case& c : cases) {
    type(c.keys);
    ASSERT_EQ(exec("r = input('> ')"), ZV_OBJ_NULL) << c.keys;
    EXPECT_EQ(str("r"), c.line) << c.keys;
    EXPECT_EQ(key_pos, c.consumed) << c.keys;
  }
}

TEST_F(SysState, InputCtrlCAndCtrlD) {
  type("abc\x03");
  zv_obj_t exc = exec("r = input()");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_KeyboardInterrupt)) << exc_text(exc);
  type("\x04");
  exc = exec("r = input()");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_EOFError)) << exc_text(exc);
  // A deleted line is empty again: Ctrl-D is the end of input there too.
  type("x\x7f\x04");
  exc = exec("r = input()");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_EOFError)) << exc_text(exc);
  exc = exec("input(1, 2)");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_TypeError)) << exc_text(exc);
}

TEST_F(SysState, MaxsizeIsAConstantBigInt) {
  ASSERT_EQ(exec("import sys\nm = sys.maxsize\nok = m == 2**31 - 1 and m + 1 == 2**31 and hash(m) == hash(2**31 - 1)"),
      ZV_OBJ_NULL);
  zv_obj_t m = global("m");
  EXPECT_FALSE(zv_obj_is_small_int(m));
  EXPECT_TRUE(zv_obj_is_exact_type(m, &zv_type_int));
  EXPECT_EQ(global("ok"), zv_const_true);
  // In flash: arithmetic on it makes new objects and leaves it alone.
  ASSERT_EQ(exec("n = -m\nm2 = sys.maxsize"), ZV_OBJ_NULL);
  EXPECT_EQ(global("m2"), m);
  long long v = 0;
  ASSERT_TRUE(zv_obj_int_get_ll_checked(m, &v));
  EXPECT_EQ(v, 2147483647LL);
}

TEST_F(SysState, ImportStateSurvivesCollections) {
  // Nothing but the run state holds these: a collection must keep them.
  ASSERT_EQ(exec("import sys, builtins\n"
                 "sys.path.append('/extra' + str(len('ab')))\n"
                 "sys.argv.append('arg' + str(1))\n"
                 "sys.modules['made' + 'up'] = [1, 2, 3]\n"
                 "builtins.extra_name = 'over' + 'ride'\n"),
      ZV_OBJ_NULL);
  gc_collect();
  ASSERT_EQ(exec("for i in range(200):\n"
                 "    junk = [str(i)] * 20\n"
                 "ok = (sys.path[-1] == '/extra2' and sys.argv == ['arg1'] and sys.modules['madeup'] == [1, 2, 3]\n"
                 "      and extra_name == 'override')\n"),
      ZV_OBJ_NULL);
  gc_collect();
  EXPECT_EQ(global("ok"), zv_const_true);
}

TEST_F(SysState, ANewRunStartsWithFreshImportState) {
  ASSERT_EQ(exec("import sys, builtins\n"
                 "sys.path.clear()\n"
                 "sys.argv.append(1)\n"
                 "sys.modules['x'] = 1\n"
                 "builtins.len = None\n"
                 "__repl_print__(7)\n"
                 "assert _ == 7\n"),
      ZV_OBJ_NULL);
  zv_deinit();
  zv_init();
  ASSERT_EQ(exec("import sys\nok = sys.path == ['', '/', '/lib'] and sys.argv == [] and 'x' not in sys.modules\n"
                 "n = len('abc')\n"),
      ZV_OBJ_NULL)
      << "the previous run's state leaked";
  EXPECT_EQ(global("ok"), zv_const_true);
  EXPECT_EQ(global("n"), zv_obj_new_small_int(3));
  // The last interactive result went with the run.
  zv_obj_t exc = exec("_\n");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_NameError)) << exc_text(exc);
}

TEST_F(SysState, NewModuleRegistersAtOnce) {
  zv_obj_t m = zv_obj_new_module(qstr_from_str("fresh"));
  EXPECT_EQ(zv_obj_new_module(qstr_from_str("fresh")), m);
  testrt::set_global("fresh_mod", m);
  ASSERT_EQ(exec("import sys, fresh\n"
                 "ok = fresh is fresh_mod and sys.modules['fresh'] is fresh and fresh.__name__ == 'fresh'\n"
                 "fresh.value = 3\n"
                 "r = repr(fresh)\n"),
      ZV_OBJ_NULL);
  EXPECT_EQ(global("ok"), zv_const_true);
  EXPECT_EQ(str("r"), "<module 'fresh'>");
}

std::string columns(std::initializer_list<const char*> names) {
  zv_obj_t list = zv_obj_new_list(0, nullptr);
  for (const char* n : names) zv_obj_list_append(list, zv_obj_new_str(n, strlen(n)));
  std::string out;
  zv_print_t p = testrt::string_print(&out);
  zv_help_print_columns(&p, list);
  return out;
}

TEST_F(SysState, ModuleNamesGoDownFourColumns) {
  EXPECT_EQ(columns({}), "");
  EXPECT_EQ(columns({"a"}), "a\n");
  // Seven names: two rows, read down the columns.
  EXPECT_EQ(columns({"a", "b", "c", "d", "e", "f", "g"}),
      "a                 c                 e                 g\n"
      "b                 d                 f\n");
  EXPECT_EQ(columns({"w", "x", "y", "z"}), "w                 x                 y                 z\n");
  // A name of 18 or more characters pushes the next column to the following stop.
  std::string n18(18, 'e');
  std::string n20(20, 'l');
  EXPECT_EQ(columns({n18.c_str(), "next"}), n18 + std::string(18, ' ') + "next\n");
  EXPECT_EQ(columns({n20.c_str(), "next"}), n20 + std::string(16, ' ') + "next\n");
  EXPECT_EQ(columns({"abc", n20.c_str(), "x"}), "abc" + std::string(15, ' ') + n20 + std::string(16, ' ') + "x\n");
}

}  // namespace
