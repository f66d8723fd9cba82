// A runtime as far as the object model needs one: a heap over a static buffer, the
// stack top, the interned strings; helpers to catch raised exceptions and to capture
// printed text; and a way to ask CPython for reference answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/map.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/vstr.h"

namespace objtest {

class ObjTest : public ::testing::Test {
 protected:
  static constexpr size_t kHeapBytes = 256 * 1024;
  void SetUp() override;
  void TearDown() override;
};

// Text printed by obj in the given kind.
std::string repr(zv_obj_t obj, zv_print_kind_t kind = PRINT_REPR);
// Text of a str/bytes object or qstr.
std::string text_of(zv_obj_t s);
// "Type: message" of an exception object.
std::string exc_text(zv_obj_t exc);

// Runs fn under a handler: the raised exception, or null if it returned normally.
// fn must not own anything with a destructor across the call (a jump skips them).
template <typename F>
zv_obj_t catch_raise(F&& fn) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    fn();
    nlr_pop();
    return ZV_OBJ_NULL;
  }
  return static_cast<zv_obj_t>(nlr.ret_val);
}

// Runs /usr/bin/python3 with the program, feeding it `input`; returns its stdout lines.
std::vector<std::string> python_lines(const std::string& program, const std::string& input);

}  // namespace objtest
