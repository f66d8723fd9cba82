/*
 * Compiles source text and unpacks the raw code into plain records that tests can compare. compile
 * and compile_eval choose the grammar entry, and compile_kind runs the compiler under catch_raise:
 * an exception becomes type, message, line and block, while success copies the module's tables and
 * lets decode walk the function tree. The lookups on Compiled then search that result.
 */
#include <sim/faults.h>
#include "compiler_fixture.h"

#include <cstdio>
#include <cstring>

#include "py/gc.h"
#include "py/lexer.h"
#include "py/parse.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace comptest {

void CompilerTest::on_start() { zv_compile_set_optimise_level(0); }

void CompilerTest::on_stop() { zv_compile_set_optimise_level(0); }

// Seven bits per byte, most significant group first, top bit set on every byte but the last: 0x81
// 0x05 gives 1 * 128 + 5 = 133. Leaves p just past the number.
static size_t read_uint(const uint8_t *&p) {
  size_t v = 0;
  uint8_t b;
  do {
    b = *p++;
    v = (v << 7) | (b & 0x7f);
  } while (b & 0x80);
  return v;
}

// The prelude as the format describes it, bit by bit.
static void decode(const zv_raw_code_t *rc, const zv_module_constants_t *consts, const std::string &path,
                   std::vector<Fun> *out) {
  Fun f;
  f.path = path;
  f.is_generator = rc->is_generator;
  const uint8_t *p = rc->fun_data;
  uint8_t z = *p++;
  // The first byte holds the low bits of S, E and A; each extension byte adds higher ones. For
  // 0x99 0x14, the first gives S = 3 and A = 1, the second adds 16 to S and 4 to A, so n_state is
  // 20 and n_pos_args 5.
  unsigned S = (z >> 3) & 0xf, E = (z >> 2) & 1, A = z & 3, F = 0, K = 0, D = 0;
  for (unsigned n = 0; z & 0x80; n++) {
    z = *p++;
    F |= unsigned((z >> 6) & 1) << n;
    S |= unsigned((z >> 4) & 3) << (4 + 2 * n);
    K |= unsigned((z >> 3) & 1) << n;
    A |= unsigned((z >> 2) & 1) << (2 + n);
    E |= unsigned((z >> 1) & 1) << (1 + n);
    D |= unsigned(z & 1) << n;
  }
  f.n_state = S + 1;
  f.n_exc_stack = E;
  f.scope_flags = F;
  f.n_pos_args = A;
  f.n_kwonly_args = K;
  f.n_def_pos_args = D;
  size_t I = 0, N = 0;
  unsigned n = 0;
  do {
    z = *p++;
    // N takes one bit per byte, so I's later groups are zero and may lie past 32 bits
    uint64_t group = uint64_t((z >> 1) & 0x3f);
    // From n = 11 the shift would be 66, undefined on a 64-bit value even when the group is zero,
    // hence the test.
    if (group != 0) I |= size_t(group << (6 * n));
    N |= size_t(z & 1) << n;
    n++;
  } while (z & 0x80);
  const uint8_t *info_end = p + I;
  f.name = qstr_str(consts->qstr_table[read_uint(p)]);
  for (unsigned i = 0; i < A + K; i++) {
    f.params.push_back(qstr_str(consts->qstr_table[read_uint(p)]));
  }
  f.lines.assign(p, info_end);
  p = info_end;
  f.cells.assign(p, p + N);
  p += N;
  f.code.assign(p, rc->fun_data + rc->fun_data_len);
  // A parent is stored before its children, so "0" precedes "0.0" and its descendants, then "0.1".
  out->push_back(f);
  for (size_t i = 0; i < rc->n_children; i++) {
    decode(rc->children[i], consts, path + "." + std::to_string(i), out);
  }
}

static Compiled compile_kind(const std::string &src, zv_parse_input_kind_t kind, bool is_repl);

Compiled compile(const std::string &src, bool is_repl) {
  return compile_kind(src, is_repl ? ZV_PARSE_SINGLE_INPUT : ZV_PARSE_FILE_INPUT, is_repl);
}

Compiled compile_eval(const std::string &src) { return compile_kind(src, ZV_PARSE_EVAL_INPUT, false); }

static Compiled compile_kind(const std::string &src, zv_parse_input_kind_t kind, bool is_repl) {
  Compiled c;
  zv_raw_code_t *rc = nullptr;
  zv_module_context_t *ctx = nullptr;
  zv_obj_t exc = catch_raise([&] {
    qstr file = qstr_from_str("test.py");
    zv_lexer_t *lex = zv_lexer_new_from_str_len(file, src.data(), src.size(), 0);
    zv_parse_tree_t tree = zv_parse(lex, kind);
    rc = zv_compile_to_raw_code(&tree, file, is_repl, &ctx);
  });
  if (exc != ZV_OBJ_NULL) {
    c.type = zv_obj_get_type_str(exc);
    std::string text = testrt::exc_text(exc);
    size_t colon = text.find(": ");
    c.message = colon == std::string::npos ? "" : text.substr(colon + 2);
    size_t n = 0;
    size_t *words = nullptr;
    zv_obj_exception_get_traceback(exc, &n, &words);
    // Only the first traceback entry is read; with fewer than three words, line and block keep
    // their defaults.
    if (n >= 3) {
      c.line = words[1];
      c.block = words[2] != 0 ? qstr_str(words[2]) : "";
    }
    return c;
  }
  c.ok = true;
  for (size_t i = 0; i < ctx->constants.qstr_table_len; i++) {
    c.qstrs.push_back(qstr_str(ctx->constants.qstr_table[i]));
  }
  c.n_consts = ctx->constants.obj_table_len;
  c.consts.assign(ctx->constants.obj_table, ctx->constants.obj_table + c.n_consts);
  decode(rc, &ctx->constants, "0", &c.funs);
  return c;
}

const Fun &Compiled::fun(const std::string &path) const {
  for (const Fun &f : funs) {
    if (f.path == path) return f;
  }
  // ADD_FAILURE does not stop the test, so the caller still needs a valid Fun to refer to.
  ADD_FAILURE() << "no function " << path;
  static Fun none;
  return none;
}

// With duplicate names the first in decode order wins; use fun with a path to reach the others.
const Fun &Compiled::named(const std::string &name) const {
  for (const Fun &f : funs) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no function named " << name;
  static Fun none;
  return none;
}

uint8_t Compiled::q(const std::string &s) const {
  for (size_t i = 0; i < qstrs.size(); i++) {
    if (qstrs[i] == s) return uint8_t(i);
  }
  ADD_FAILURE() << "qstr " << s << " not in the table";
  return 0xff;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
    s += buf;
  }
  return s;
}

}  // namespace comptest
