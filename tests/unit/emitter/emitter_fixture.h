// A heap and interned strings for driving the emitter directly, a scope built by hand,
// and a driver that runs the compiler's passes over one body of emit calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "py/bc.h"
#include "py/emit.h"
#include "py/emitglue.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/runtime_raise.h"
#include "runtime_fixture.h"

namespace emittest {

class EmitTest : public testrt::RuntimeTest {
 protected:
  EmitTest() : RuntimeTest({.heap_bytes = 1024 * 1024, .fixed_heap = false}) {}
  void on_start() override;

  // A function-like scope with `n_locals` fast locals (no names unless added).
  scope_t* new_scope(scope_kind_t kind, qstr name, uint16_t n_locals);
  void add_id(scope_t* sc, qstr q, uint8_t kind, uint8_t flags, uint16_t local_num);

  // Runs passes 1..4 (4 repeated until stable) with `body` emitting the same calls
  // each time; returns the number of emit passes run.
  int run(scope_t* sc, size_t n_labels, const std::function<void(emit_t*)>& body);

  // The bytecode part of a finished raw code.
  std::vector<uint8_t> bytecode(const zv_raw_code_t* rc);
  std::vector<uint8_t> fun_data(const zv_raw_code_t* rc);
  // The disassembly with the checker's dump.
  std::string show(const zv_raw_code_t* rc);

  zv_emit_common_t ec_{};
  emit_t* emit_ = nullptr;
  std::vector<uint16_t> qstr_table_;
  zv_module_constants_t consts_{};
};

// catch_raise(fn): the exception fn raised, or null; exc_text: "Type: message".
using testrt::catch_raise;
using testrt::exc_text;

// Emits exactly n bytes of stack-neutral code.
void filler(emit_t* e, size_t n);

// Runs tools/check_bytecode.py over a dump; returns its exit status and output.
int run_checker(const std::string& dump, std::string* out, const std::string& options = "");

std::string hex(const std::vector<uint8_t>& v);

}  // namespace emittest
