// A runtime for compiler tests: heap, interned strings, Python stack, and helpers that
// compile source and take the result apart from the bytes alone (signature, size
// header, source info, cells, bytecode), without the emitter's own decoders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "runtime_fixture.h"

namespace comptest {

// restart_with_heap(bytes) gives a fresh runtime whose heap has only `bytes`
// (collections then run mid-compile).
class CompilerTest : public testrt::RuntimeTest {
 protected:
  // The heap is exactly the area given here: it must not grow through the port allocator.
  CompilerTest() : RuntimeTest({.heap_bytes = 8 * 1024 * 1024, .pystack_bytes = 4096, .fixed_heap = true}) {}
  void on_start() override;
  void on_stop() override;
};

// One function record, decoded independently from its bytes.
struct Fun {
  std::string path;  // "0", "0.0", "0.1.0": child indices from the module
  unsigned n_state = 0, n_exc_stack = 0, scope_flags = 0, n_pos_args = 0, n_kwonly_args = 0, n_def_pos_args = 0;
  std::string name;                 // the simple name, through the qstr table
  std::vector<std::string> params;  // positional then keyword-only names
  std::vector<uint8_t> lines;       // raw line-number table
  std::vector<uint8_t> cells;       // cell slots
  std::vector<uint8_t> code;        // the bytecode
  bool is_generator = false;
};

struct Compiled {
  bool ok = false;
  std::vector<Fun> funs;  // depth first, module first
  std::vector<std::string> qstrs;  // the module qstr table
  size_t n_consts = 0;
  std::vector<zv_obj_t> consts;
  // On error:
  std::string type, message, block;
  size_t line = 0;

  const Fun &fun(const std::string &path) const;
  const Fun &named(const std::string &name) const;
  // Index of a name in the qstr table (as the operands encode it).
  uint8_t q(const std::string &s) const;
};

Compiled compile(const std::string &src, bool is_repl = false);
// The same for an expression (eval input).
Compiled compile_eval(const std::string &src);

// "2b 00 b0": bytes as hex pairs.
std::string hex(const std::vector<uint8_t> &bytes);

using testrt::catch_raise;

}  // namespace comptest
