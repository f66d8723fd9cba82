// The runtime state unit tests build by hand: a heap over a static buffer, the stack
// top, an optional Python stack, the interned strings and optionally the runtime
// itself; plus the small helpers every such test repeats.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "py/nlr.h"
#include "py/obj.h"

namespace testrt {

struct RuntimeOptions {
  size_t heap_bytes = 256 * 1024;  // at most kMaxHeapBytes
  size_t pystack_bytes = 0;        // 0: no Python stack; at most kMaxPystackBytes
  // The port allocator refuses every block, so the heap is the static buffer alone.
  bool fixed_heap = true;
  bool runtime = false;  // zv_init / zv_deinit around each test
};

constexpr size_t kMaxHeapBytes = 8 * 1024 * 1024;
constexpr size_t kMaxPystackBytes = 16 * 1024;

class RuntimeTest : public ::testing::Test {
 protected:
  explicit RuntimeTest(RuntimeOptions options = {}) : options_(options) {}
  // The stack top is SetUp's own frame: the test body's frame lies below it, so the
  // collector scans the body's locals. A fixture adds to set-up and tear-down through
  // on_start and on_stop rather than by wrapping SetUp, which would move that top.
  void SetUp() override;
  void TearDown() override;
  virtual void on_start() {}
  virtual void on_stop() {}

  // Heap size of this test; a fixture may choose it per test.
  virtual size_t heap_bytes() const { return options_.heap_bytes; }
  // A fresh runtime whose heap has only `bytes` (the allocator set-up stays as it is).
  void restart_with_heap(size_t bytes);

  RuntimeOptions options_;

 private:
  void start_heap(size_t bytes);
  void stop();
};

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

// A print sink that appends to *out.
zv_print_t string_print(std::string* out);
// What obj prints in the given kind (raising through the caller on failure).
std::string printed(zv_obj_t obj, zv_print_kind_t kind);
// "Type: message" of an exception object, "" for null.
std::string exc_text(zv_obj_t exc);
// The errno of an OSError, or -1 for anything else (null included).
int os_errno(zv_obj_t exc);

// Compiles and runs src in __main__'s globals (needs RuntimeOptions::runtime); the
// exception it raised, or null.
zv_obj_t exec(const std::string& src);
zv_obj_t global(const char* name);
void set_global(const char* name, zv_obj_t value);

}  // namespace testrt
