/*
 * Builds and tears down the interpreter's global state around each test, over two static buffers.
 * SetUp zeroes the state, records the stack top and hands over to start_heap; stop takes the
 * layers down in reverse and zeroes the state again, and restart_with_heap chains the two in
 * mid-test. The free functions work on that live state: exec takes source through lexer, parser
 * and compiler and calls the result, and the printing helpers turn objects into strings.
 */
#include "runtime_fixture.h"

#include <sim/faults.h>

#include <cstring>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/parse.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace testrt {

namespace {

alignas(16) uint8_t heap_mem[kMaxHeapBytes];
alignas(8) uint8_t pystack_mem[kMaxPystackBytes];

void append_to_string(void* data, const char* str, size_t len) { static_cast<std::string*>(data)->append(str, len); }

}  // namespace

// The state is zeroed and the stack top recorded by the caller, in its own frame.
void RuntimeTest::start_heap(size_t bytes) {
  zv_stack_set_limit(1024 * 1024);
  // A request above kMaxHeapBytes is cut to it without an error: asking for 16 MiB gives 8 MiB.
  gc_init(heap_mem, heap_mem + (bytes < kMaxHeapBytes ? bytes : kMaxHeapBytes));
  if (options_.pystack_bytes != 0) {
    ASSERT_LE(options_.pystack_bytes, kMaxPystackBytes);
    zv_pystack_init(pystack_mem, pystack_mem + options_.pystack_bytes);
  }
  qstr_init();
  if (options_.runtime) {
    zv_init();
  }
}

void RuntimeTest::stop() {
  if (options_.runtime) {
    zv_deinit();
  }
  qstr_reset();
  gc_deinit();
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
}

void RuntimeTest::SetUp() {
  if (options_.fixed_heap) {
    sim::malloc_fail(-1);
  }
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  zv_stack_ctrl_init();
  start_heap(heap_bytes());
  on_start();
}

void RuntimeTest::TearDown() {
  // The hook comes first, while the heap and the interned strings are still up for a fixture to
  // use.
  on_stop();
  stop();
  if (options_.fixed_heap) {
    sim::malloc_fail(0);
  }
}

// Objects and interned strings from before the call are gone afterwards, and neither on_stop nor
// on_start runs, so the caller must rebuild what it needs.
void RuntimeTest::restart_with_heap(size_t bytes) {
  stop();
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  zv_stack_ctrl_init();
  start_heap(bytes);
}

zv_print_t string_print(std::string* out) { return zv_print_t{out, append_to_string}; }

std::string printed(zv_obj_t obj, zv_print_kind_t kind) {
  std::string out;
  zv_print_t print = string_print(&out);
  zv_obj_print_helper(&print, obj, kind);
  return out;
}

std::string exc_text(zv_obj_t exc) { return exc == ZV_OBJ_NULL ? "" : printed(exc, PRINT_EXC); }

int os_errno(zv_obj_t exc) {
  if (exc == ZV_OBJ_NULL || !zv_obj_exception_match(exc, &zv_type_OSError)) {
    return -1;
  }
  zv_obj_t v = zv_obj_exception_get_value(exc);
  // An OSError whose value is missing or not a small int also gives -1.
  return v != ZV_OBJ_NULL && zv_obj_is_small_int(v) ? int(zv_obj_small_int_value(v)) : -1;
}

zv_obj_t exec(const std::string& src) {
  return catch_raise([&src] {
    qstr name = qstr_from_str("<test>");
    zv_lexer_t* lex = zv_lexer_new_from_str_len(name, src.c_str(), src.size(), 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    zv_module_context_t* context = nullptr;
    zv_raw_code_t* rc = zv_compile_to_raw_code(&tree, name, false, &context);
    zv_call_function_0(zv_make_function_from_proto_fun(rc, context, nullptr));
  });
}

zv_obj_t global(const char* name) { return zv_load_global(qstr_from_str(name)); }

void set_global(const char* name, zv_obj_t value) { zv_store_global(qstr_from_str(name), value); }

}  // namespace testrt
