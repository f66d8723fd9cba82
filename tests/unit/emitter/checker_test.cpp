// tools/check_bytecode.py on code the emitter made and on hand-made broken dumps; and
// the disassembler's text.
#include "emitter_fixture.h"

namespace emittest {
namespace {

// Ends a body so that control cannot fall past its last instruction, which the checker reports as
// "runs off the end". The return takes the value pushed here, so the stack is back at the depth it
// had before.
void ret_none(emit_t* e) {
  zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
  zv_emit_bc_return_value(e);
}

// Wraps spaced hex as a dump of one function and derives the byte count, so a case shows only its
// intended error: "08 02 00 81 59 51 63" compacts to 14 digits and gives bytes=7. The hex needs
// two digits per byte. A nonzero children only changes the header's count; no child is dumped.
std::string dump1(const char* hex_data, int n_qstr = 1, int n_obj = 0, int children = 0) {
  std::string h = hex_data;
  std::string compact;
  for (char c : h) {
    if (c != ' ') {
      compact += c;
    }
  }
  return "zvbc qstrs=" + std::to_string(n_qstr) + " consts=" + std::to_string(n_obj) + "\ncode 0 children=" +
         std::to_string(children) + " bytes=" + std::to_string(compact.size() / 2) + "\nhex " + compact + "\n";
}

TEST(Checker, HandMadeDumps) {
  // Each hex string starts with a prelude. In its first byte, 00 gives state size 1, 08 gives 2,
  // and 0c adds one exception entry, so the same try/finally code passes after 0c and fails after
  // 08. The third byte is the index of the simple name. Offsets count from the first opcode: in 22
  // 80 40 59 42 3b the jump's operand ends at 6 and 3b stands for 0x3b - 0x40 = -5, so the target
  // is 1, inside the integer's operand.
  struct Case {
    // The "reached with stack depth" case pushes two values, and its conditional jump pops one.
    // The taken branch skips 51 and reaches 63 with depth 1, while falling through reaches it with
    // depth 2.
    std::string dump;
    const char* expect;  // null: must check out
  } cases[] = {
      {dump1("08 02 00 81 59 51 63"), nullptr},
      {dump1("0c 02 00 49 01 51 5d 51 63"), nullptr},  // try/finally with one exception entry
      {dump1("08 02 00 00 51 63"), "unassigned opcode 0x00"},
      {dump1("08 02 05 51 63"), "simple name index 5 outside the qstr table"},
      {dump1("08 02 00 10 01 59 51 63"), "qstr index 1 outside the table"},
      {dump1("08 02 00 23 00 59 51 63"), "constant index 0 outside the table"},
      {dump1("08 02 00 32 00 59 51 63"), "child index 0 outside the child table"},
      {dump1("00 02 00 81 81 59 59 51 63"), "exceeds the state size 1"},
      {dump1("08 02 00 b2 59 51 63"), "slot 2 outside the state"},
      {dump1("08 02 00 22 80 40 59 42 3b 51 63"), "target 1 is not an instruction boundary"},
      {dump1("08 02 00 59 51 63"), "POP_TOP needs 1 stack entries, has 0"},
      {dump1("08 02 00 52 52 43 41 51 63"), "reached with stack depth"},
      {dump1("08 02 00 81 59"), "runs off the end"},
      {dump1("08 02 00 22"), "operand runs past its end"},
      {dump1("08 04 00 80"), "line table entry crosses the end"},
      {dump1("08 02 00 49 01 51 5d 51 63"), "exceed the exception stack size 0"},
      {dump1("08 02 00 5d 51 63"), "END_FINALLY with no open block"},
      {dump1("08 02 00 81 59 51 63", 1, 0, 1), "child 0 missing from the dump"},
      {dump1("08 02 00 2e 04 51 63"), "BUILD_SLICE of 4"},
      {dump1("08 02 00 51 40 41 01 51 63"), "UNWIND_JUMP leaves 1 blocks, 0 open"},
      {"zvbc qstrs=1 consts=0\ncode 0 children=0 bytes=9\nhex 0802008159\n", "5 bytes of data, header says 9"},
      {"code 0 children=0 bytes=1\nhex 00\n", "no zvbc header"},
  };
  for (const auto& c : cases) {
    std::string out;
    int rc = run_checker(c.dump, &out);
    if (c.expect == nullptr) {
      EXPECT_EQ(rc, 0) << c.dump << out;
      EXPECT_NE(out.find("ok: 1 functions"), std::string::npos) << out;
    } else {
      // Compared with exactly 1, so a checker that could not be run (-1) is not taken for one that
      // rejected the dump.
      EXPECT_EQ(rc, 1) << c.dump << out;
      EXPECT_NE(out.find(c.expect), std::string::npos) << "expected '" << c.expect << "' in:\n" << out;
    }
  }
}

// The constructs with exception blocks, loops and closures, emitted as the compiler
// does, agree with the checker's flow analysis.
TEST_F(EmitTest, BlocksLoopsAndClosuresPassTheChecker) {
  qstr xs = qstr_from_str("xs");
  qstr x = qstr_from_str("x");
  qstr m = qstr_from_str("m");
  scope_t* mod = new_scope(SCOPE_MODULE, qstr_from_str("<module>"), 0);
  scope_t* f = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 1);
  scope_t* g = new_scope(SCOPE_FUNCTION, qstr_from_str("g"), 1);
  // One entry is enough because the finally block is closed before the with block opens.
  mod->exc_stack_size = 1;
  f->exc_stack_size = 0;
  add_id(f, qstr_from_str("c"), ID_INFO_KIND_CELL, 0, 0);
  g->num_pos_args = 1;  // the hidden free-variable parameter
  add_id(g, qstr_from_str("c"), ID_INFO_KIND_FREE, 0, 0);
  enum { B, K, P, F, W, N_LABELS };
  run(mod, N_LABELS, [&](emit_t* e) {
    // for x in xs: try: break  finally: pass
    zv_emit_bc_load_global(e, xs, 0);
    zv_emit_bc_get_iter(e, true);
    zv_emit_bc_label_assign(e, K);
    zv_emit_bc_for_iter(e, P);
    zv_emit_bc_store_global(e, x, 0);
    zv_emit_bc_setup_block(e, F, ZV_EMIT_SETUP_BLOCK_FINALLY);
    // The break leaves one open block, hence depth 1. The flag makes the jump drop the loop's
    // iterator too, so its target B must come after for_iter_end.
    zv_emit_bc_unwind_jump(e, B | ZV_BC_LABEL_FOR_LOOP_FLAG, 1);
    // Dead after the unconditional jump, so it adds no byte: END_FINALLY is at 12, the jump back
    // at 13, and the loop ends at 15, the offset checked below.
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
    zv_emit_bc_label_assign(e, F);
    zv_emit_bc_end_finally(e);
    zv_emit_bc_jump(e, K);
    zv_emit_bc_label_assign(e, P);
    zv_emit_bc_for_iter_end(e);
    zv_emit_bc_label_assign(e, B);
    // with m: pass
    zv_emit_bc_load_global(e, m, 0);
    zv_emit_bc_setup_block(e, W, ZV_EMIT_SETUP_BLOCK_WITH);
    zv_emit_bc_pop_top(e);
    zv_emit_bc_with_cleanup(e, W);
    zv_emit_bc_end_finally(e);
    // def f(): ...
    zv_emit_bc_make_function(e, f, 0, 0);
    zv_emit_bc_store_global(e, qstr_from_str("f"), 0);
    ret_none(e);
  });
  run(f, 0, [&](emit_t* e) {
    zv_emit_bc_load_const_small_int(e, 1);
    // The last argument 1 stores through the cell in slot 0, while 0 in the next call pushes the
    // cell, which the closure has to capture.
    zv_emit_bc_store_local(e, 0, 0, 1);
    zv_emit_bc_load_local(e, 0, 0, 0);  // the cell object itself
    zv_emit_bc_make_closure(e, g, 1, 0, 0);
    zv_emit_bc_return_value(e);
  });
  run(g, 0, [&](emit_t* e) {
    zv_emit_bc_load_local(e, 0, 0, 1);
    zv_emit_bc_return_value(e);
  });
  EXPECT_EQ(mod->raw_code->n_children, 1u);
  EXPECT_EQ(mod->raw_code->children[0], f->raw_code);
  EXPECT_EQ(f->raw_code->children[0], g->raw_code);
  // Shown only after all three runs, because each run adds to the shared name table and takes a
  // fresh copy of it for the disassembler.
  std::string text = show(mod->raw_code);
  std::string out;
  EXPECT_EQ(run_checker(text, &out), 0) << text << out;
  EXPECT_NE(out.find("ok: 3 functions"), std::string::npos) << out;
  // The disassembly names operands and shows jump targets as absolute offsets.
  EXPECT_NE(text.find("LOAD_NAME xs"), std::string::npos) << text;
  EXPECT_NE(text.find("UNWIND_JUMP -> "), std::string::npos) << text;
  EXPECT_NE(text.find("depth=1 pop_iter"), std::string::npos) << text;
  EXPECT_NE(text.find("MAKE_CLOSURE child 0 n_closed=1"), std::string::npos) << text;
  EXPECT_NE(text.find("raw code 0.0.0: g"), std::string::npos) << text;
  EXPECT_NE(text.find("  cells: 0\n"), std::string::npos) << text;
  // The for loop's FOR_ITER jumps past the loop, where the break lands too.
  EXPECT_NE(text.find("0003 4b FOR_ITER -> 15"), std::string::npos) << text;
  EXPECT_NE(text.find("0009 40 UNWIND_JUMP -> 15 depth=1 pop_iter"), std::string::npos) << text;

  // Corrupting the state size in the module's signature makes the stack check fail.
  size_t pos = text.find("hex ");
  ASSERT_NE(pos, std::string::npos);
  std::string broken = text;
  broken[pos + 4] = '0';
  broken[pos + 5] = '0';  // n_state 1 (the module needs 5)
  EXPECT_EQ(run_checker(broken, &out), 1) << out;
  EXPECT_NE(out.find("exceeds the state size"), std::string::npos) << out;
}

TEST_F(EmitTest, PreludesDecodeAlikeInPython) {
  // The same emitted preludes read by the checker's decoder and by ours.
  struct Case {
    uint16_t n_locals, n_pos, n_kwonly, n_def, n_exc, flags;
    size_t n_lines_jump;  // a line jump after some code
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 1},       {3, 2, 1, 1, 1, 0x08, 40},   {17, 5, 0, 2, 3, 0x01, 7},
      {40, 20, 10, 3, 9, 0x1f, 3000}, {200, 130, 70, 100, 33, 0x16, 300},
  };
  std::string dump;
  std::vector<std::string> expect;
  for (const auto& c : cases) {
    scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), c.n_locals);
    sc->num_pos_args = c.n_pos;
    sc->num_kwonly_args = c.n_kwonly;
    sc->num_def_pos_args = c.n_def;
    sc->exc_stack_size = c.n_exc;
    sc->scope_flags = c.flags;
    // Names every second parameter only, so the unnamed ones must still get an entry in the
    // argument list.
    for (uint16_t i = 0; i < c.n_pos + c.n_kwonly; i += 2) {
      add_id(sc, qstr_from_str(("p" + std::to_string(i)).c_str()), ID_INFO_KIND_LOCAL, ID_FLAG_IS_PARAM, i);
      // new_scope has room for 32 records. With 200 parameters the loop stops after p62, before
      // add_id's assertion would fail.
      if (sc->id_info_len == sc->id_info_alloc) {
        break;
      }
    }
    run(sc, 0, [&](emit_t* e) {
      zv_emit_bc_set_source_line(e, 3);
      filler(e, 21);
      zv_emit_bc_set_source_line(e, 3 + c.n_lines_jump);
      ret_none(e);
    });
    std::string text = show(sc->raw_code);
    // Cutting off the readable listing leaves text that can be joined, so one checker run reads
    // all the functions.
    dump += text.substr(0, text.find("raw code"));  // header, code and hex lines
    zv_bc_prelude_t pre;
    zv_bc_prelude_decode(sc->raw_code->fun_data, &pre);
    EXPECT_EQ(pre.sig.n_state, size_t(c.n_locals) + 1);
    EXPECT_EQ(pre.sig.n_pos_args, c.n_pos);
    EXPECT_EQ(pre.sig.n_kwonly_args, c.n_kwonly);
    EXPECT_EQ(pre.sig.n_def_pos_args, c.n_def);
    EXPECT_EQ(pre.sig.n_exc_stack, c.n_exc);
    EXPECT_EQ(pre.sig.scope_flags, c.flags);
    std::string args;
    const uint8_t* ip = pre.arg_names;
    for (size_t i = 0; i < pre.sig.n_pos_args + pre.sig.n_kwonly_args; ++i) {
      // Indexes into the name table are compared, not the names, because the checker sees only the
      // bytes.
      args += (i ? "," : "") + std::to_string(zv_decode_uint(&ip));
    }
    std::string lines = "0:3";
    if (c.n_lines_jump) {
      // Our own reading of the table at the two statement starts.
      EXPECT_EQ(zv_bc_get_source_line(pre.line_info, pre.line_info_top, 20), 3u);
      EXPECT_EQ(zv_bc_get_source_line(pre.line_info, pre.line_info_top, 21), 3 + c.n_lines_jump);
    }
    char buf[200];
    // The argument list of the 200-parameter case does not fit and is cut at 199 characters. The
    // comparison below searches for a substring, so the shortened text still matches.
    std::snprintf(buf, sizeof(buf),
                  "n_state=%u n_exc_stack=%u scope_flags=%u n_pos_args=%u n_kwonly_args=%u n_def_pos_args=%u "
                  "n_info=%u n_cell=0 name=%u args=%s",
                  unsigned(pre.sig.n_state), unsigned(pre.sig.n_exc_stack), unsigned(pre.sig.scope_flags),
                  unsigned(pre.sig.n_pos_args), unsigned(pre.sig.n_kwonly_args), unsigned(pre.sig.n_def_pos_args),
                  unsigned(pre.n_info), unsigned(pre.qstr_block_name_idx), args.c_str());
    expect.push_back(buf);
  }
  std::string out;
  ASSERT_EQ(run_checker(dump, &out, "--prelude"), 0) << out;
  for (const auto& want : expect) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nnot in\n" << out;
  }
  // The checker's line tables: the last entry reaches line 3 + jump at offset 21.
  for (const auto& c : cases) {
    std::string tail = ":" + std::to_string(3 + c.n_lines_jump) + " cells=";
    EXPECT_NE(out.find(tail), std::string::npos) << tail << "\n" << out;
  }
}

TEST_F(EmitTest, DisassemblyOfEveryOperandKind) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 1);
  scope_t* child = new_scope(SCOPE_FUNCTION, qstr_from_str("g"), 0);
  // Emitted first so that the parent's disassembly, which covers its children, finds finished
  // bytecode here.
  run(child, 0, ret_none);
  run(sc, 1, [&](emit_t* e) {
    zv_emit_bc_load_const_obj(e, zv_obj_new_float(-0.0f));
    zv_emit_bc_load_const_small_int(e, -1000);
    zv_emit_bc_build(e, 2, ZV_EMIT_BUILD_TUPLE);
    zv_emit_bc_load_method(e, qstr_from_str("append"), false);
    // The method call's result stays on the stack as the left operand of the ADD below.
    // CALL_FUNCTION then takes the function and one key and value pair and leaves the right
    // operand.
    zv_emit_bc_call_method(e, 0, 0, 0);
    zv_emit_bc_make_function(e, child, 0, 0);
    zv_emit_bc_load_const_str(e, qstr_from_str("k"));
    zv_emit_bc_load_const_small_int(e, 2);
    zv_emit_bc_call_function(e, 0, 1, 0);
    zv_emit_bc_binary_op(e, ZV_BINARY_OP_ADD);
    zv_emit_bc_label_assign(e, 0);
    zv_emit_bc_return_value(e);
  });
  std::string text = show(sc->raw_code);
  for (const char* want : {"LOAD_CONST_OBJ #0 -0.0", "LOAD_CONST_SMALL_INT -1000", "BUILD_TUPLE 2",
                           "LOAD_METHOD append", "CALL_METHOD n_pos=0 n_kw=0", "MAKE_FUNCTION child 0",
                           "LOAD_CONST_STRING k", "CALL_FUNCTION n_pos=0 n_kw=1", "BINARY_OP ADD",
                           "RETURN_VALUE", "args:\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace emittest
