/*
 * Turns runtime objects into std::string so that tests can compare plain text, and runs reference
 * programs under the system Python. Printing goes through catch_raise, so a raised exception comes
 * back as text instead of leaving the helper. The Python runner passes program and input in
 * temporary files and reports a failed run as a test failure.
 */
#include "objects_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "py/gc.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/faults.h"

namespace objtest {

std::string repr(zv_obj_t obj, zv_print_kind_t kind) {
  std::string out;
  zv_print_t print = testrt::string_print(&out);
  zv_obj_t exc = catch_raise([&] { zv_obj_print_helper(&print, obj, kind); });
  if (exc != ZV_OBJ_NULL) {
    // Whatever was printed before the raise is dropped; the caller sees just this marker.
    return "<raised " + exc_text(exc) + ">";
  }
  return out;
}

std::string text_of(zv_obj_t s) {
  size_t len;
  const byte* d = zv_obj_str_get_data(s, &len);
  return std::string(reinterpret_cast<const char*>(d), len);
}

std::vector<std::string> python_lines(const std::string& program, const std::string& input) {
  char prog_path[] = "/tmp/objtest_prog_XXXXXX";
  char in_path[] = "/tmp/objtest_in_XXXXXX";
  int pf = mkstemp(prog_path);
  int inf = mkstemp(in_path);
  std::vector<std::string> lines;
  if (pf < 0 || inf < 0) {
    ADD_FAILURE() << "cannot create temporary files";
    return lines;
  }
  (void)!write(pf, program.data(), program.size());
  (void)!write(inf, input.data(), input.size());
  close(pf);
  close(inf);
  // popen in "r" mode connects the child's stdout alone, so stdin has to come from a file.
  std::string cmd = std::string("/usr/bin/python3 ") + prog_path + " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return lines;
  }
  std::string cur;
  int c;
  while ((c = fgetc(p)) != EOF) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(c));
    }
  }
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "python3 failed";
  unlink(prog_path);
  unlink(in_path);
  return lines;
}

}  // namespace objtest
