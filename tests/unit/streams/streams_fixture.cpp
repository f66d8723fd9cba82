/*
 * Starts the runtime from zeroed state for each test, shuts it down afterwards, and lets tests run
 * Python source and exchange globals with it. Heap and Python stack are static arrays reused by
 * each test, so no object may be kept from one test to the next.
 */
#include "streams_fixture.h"

namespace streamtest {

namespace {
alignas(16) uint8_t heap_mem[256 * 1024];
alignas(8) uint8_t pystack_mem[8192];
}  // namespace

void RuntimeTest::SetUp() {
  sim::malloc_fail(-1);
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  zv_stack_ctrl_init();
  zv_stack_set_limit(1024 * 1024);
  gc_init(heap_mem, heap_mem + sizeof(heap_mem));
  zv_pystack_init(pystack_mem, pystack_mem + sizeof(pystack_mem));
  qstr_init();
  zv_init();
}

void RuntimeTest::TearDown() {
  zv_deinit();
  qstr_reset();
  gc_deinit();
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  sim::malloc_fail(0);
}

zv_obj_t exec(const char* src) {
  // Lexing, parsing and compiling sit inside the catch too, so a syntax error comes back as an
  // exception object just like one raised while running.
  return catch_raise([src] {
    qstr name = qstr_from_str("<test>");
    zv_lexer_t* lex = zv_lexer_new_from_str_len(name, src, std::strlen(src), 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    zv_module_context_t* context = nullptr;
    zv_raw_code_t* rc = zv_compile_to_raw_code(&tree, name, false, &context);
    zv_call_function_0(zv_make_function_from_proto_fun(rc, context, nullptr));
  });
}

zv_obj_t global(const char* name) { return zv_load_global(qstr_from_str(name)); }

void set_global(const char* name, zv_obj_t value) { zv_store_global(qstr_from_str(name), value); }

int os_errno(zv_obj_t exc) {
  if (exc == ZV_OBJ_NULL || !zv_obj_exception_match(exc, &zv_type_OSError)) return -1;
  zv_obj_t v = zv_obj_exception_get_value(exc);
  return v != ZV_OBJ_NULL && zv_obj_is_small_int(v) ? int(zv_obj_small_int_value(v)) : -1;
}

}  // namespace streamtest
