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
#include "runtime_fixture.h"

namespace objtest {

class ObjTest : public testrt::RuntimeTest {
 protected:
  static constexpr size_t kHeapBytes = 256 * 1024;
  // The heap is the static buffer alone: the port allocator gives it nothing to grow into.
  ObjTest() : RuntimeTest({.heap_bytes = kHeapBytes, .fixed_heap = true}) {}
};

// Text printed by obj in the given kind.
std::string repr(zv_obj_t obj, zv_print_kind_t kind = PRINT_REPR);
// Text of a str/bytes object or qstr.
std::string text_of(zv_obj_t s);
// exc_text: "Type: message" of an exception object; catch_raise(fn): the exception
// fn raised, or null (fn must not own anything with a destructor across the call).
using testrt::catch_raise;
using testrt::exc_text;

// Runs /usr/bin/python3 with the program, feeding it `input`; returns its stdout lines.
std::vector<std::string> python_lines(const std::string& program, const std::string& input);

}  // namespace objtest
