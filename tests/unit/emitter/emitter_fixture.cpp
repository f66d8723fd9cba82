/*
 * Turns a list of emit calls into finished bytecode and gives the tests ways to inspect it: raw
 * bytes, disassembly text, and the verdict of the Python checker. A test builds a scope, passes it
 * to run with a body, then reads the scope's raw code. One emitter and one set of shared tables
 * serve the whole test, so names and constants add up over several runs. The disassembly uses the
 * tables copied at the end of the latest successful run, so show must come after it.
 */
#include "emitter_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/showbc.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "py/vstr.h"

namespace emittest {

// The file name is the first name used, which gives it index 0 in the name table.
void EmitTest::on_start() {
  zv_emit_common_init(&ec_, qstr_from_str("test.py"));
  emit_ = zv_emit_bc_new(&ec_);
}

scope_t* EmitTest::new_scope(scope_kind_t kind, qstr name, uint16_t n_locals) {
  scope_t* sc = static_cast<scope_t*>(m_malloc(sizeof(scope_t)));
  sc->kind = kind;
  sc->simple_name = uint16_t(name);
  sc->num_locals = n_locals;
  sc->raw_code = zv_emit_glue_new_raw_code();
  sc->id_info_alloc = 32;
  sc->id_info = static_cast<id_info_t*>(m_malloc(32 * sizeof(id_info_t)));
  return sc;
}

void EmitTest::add_id(scope_t* sc, qstr q, uint8_t kind, uint8_t flags, uint16_t local_num) {
  ASSERT_LT(sc->id_info_len, sc->id_info_alloc);
  sc->id_info[sc->id_info_len++] = id_info_t{kind, flags, local_num, q};
}

int EmitTest::run(scope_t* sc, size_t n_labels, const std::function<void(emit_t*)>& body) {
  zv_emit_bc_set_max_num_labels(emit_, n_labels);
  // Cleared so that the passes measure the depth of this body alone, even when a scope is run
  // again.
  sc->stack_size = 0;
  for (int pass = ZV_PASS_SCOPE; pass <= ZV_PASS_CODE_SIZE; ++pass) {
    zv_emit_bc_start_pass(emit_, pass_kind_t(pass), sc);
    body(emit_);
    // Only the emit pass may ask to be repeated; these earlier ones must succeed at once.
    EXPECT_TRUE(zv_emit_bc_end_pass(emit_));
  }
  int n = 0;
  do {
    ++n;
    zv_emit_bc_start_pass(emit_, ZV_PASS_EMIT, sc);
    body(emit_);
  } while (!zv_emit_bc_end_pass(emit_) && n < 20);
  EXPECT_LT(n, 20) << "emit pass never stabilised";
  // Module constants for the disassembler and the checker.
  qstr_table_.assign(zv_emit_common_num_qstrs(&ec_), 0);
  zv_emit_common_fill_qstr_table(&ec_, qstr_table_.data());
  consts_.qstr_table = qstr_table_.data();
  consts_.qstr_table_len = uint16_t(qstr_table_.size());
  consts_.obj_table = ec_.const_obj_list.items;
  consts_.obj_table_len = uint16_t(ec_.const_obj_list.len);
  return n;
}

std::vector<uint8_t> EmitTest::fun_data(const zv_raw_code_t* rc) {
  return std::vector<uint8_t>(rc->fun_data, rc->fun_data + rc->fun_data_len);
}

std::vector<uint8_t> EmitTest::bytecode(const zv_raw_code_t* rc) {
  zv_bc_prelude_t pre;
  zv_bc_prelude_decode(rc->fun_data, &pre);
  return std::vector<uint8_t>(pre.opcodes, rc->fun_data + rc->fun_data_len);
}

std::string EmitTest::show(const zv_raw_code_t* rc) {
  std::string out;
  zv_print_t p = testrt::string_print(&out);
  zv_bc_show_raw_code(&p, rc, &consts_, ZV_SHOWBC_HEX);
  return out;
}

void filler(emit_t* e, size_t n) {
  // An odd length takes one 3-byte pair, and 2-byte pairs fill the rest: 21 = 3 + 9 * 2.
  if (n % 2 == 1 && n >= 3) {
    zv_emit_bc_load_const_str(e, qstr_from_str("x"));  // 2 bytes
    zv_emit_bc_pop_top(e);
    n -= 3;
  }
  while (n >= 2) {
    zv_emit_bc_load_const_small_int(e, 1);
    zv_emit_bc_pop_top(e);
    n -= 2;
  }
  if (n == 1) {
    zv_emit_bc_rot_two(e);  // one stack-neutral byte
  }
}

int run_checker(const std::string& dump, std::string* out, const std::string& options) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/'));
  std::string tool = dir + "/../../../tools/check_bytecode.py";
  char path[] = "/tmp/emitter_dump_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    return -1;
  }
  if (write(fd, dump.data(), dump.size()) != ssize_t(dump.size())) {
    close(fd);
    return -1;
  }
  close(fd);
  std::string cmd = "/usr/bin/python3 " + tool + " " + options + " " + path + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  out->clear();
  char buf[512];
  size_t n;
  // Reads to the end before pclose, so the checker is not cut off while still writing.
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    out->append(buf, n);
  }
  int status = pclose(f);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    // Two digits, a space and the terminator fill b exactly.
    std::snprintf(b, sizeof(b), "%02x ", x);
    s += b;
  }
  if (!s.empty()) {
    s.pop_back();
  }
  return s;
}

}  // namespace emittest
