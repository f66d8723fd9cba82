// The emitter's passes, driven through its interface as the compiler drives it.
#include <cmath>

#include "emitter_fixture.h"
#include "py/malloc.h"

// The compiler's optimisation level (py/compile.h).
extern uint8_t zv_compile_opt_level;

namespace emittest {
namespace {

using Bytes = std::vector<uint8_t>;

void ret_none(emit_t* e) {
  zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
  zv_emit_bc_return_value(e);
}

// Values from -16 to 47 fit in the opcode as 0x80 + value: 47 gives af and -16 gives 70. Others
// follow opcode 22 in groups of 7 bits, highest first, with bit 6 of the first group as the sign.
// That is why 64 needs 80 40: a lone 40 would read as -64.
TEST_F(EmitTest, SmallIntegerForms) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  run(sc, 0, [](emit_t* e) {
    for (zv_int_t v : {64, -17, 47, -16, 0, 48, -1000000}) {
      zv_emit_bc_load_const_small_int(e, v);
      zv_emit_bc_pop_top(e);
    }
    ret_none(e);
  });
  EXPECT_EQ(hex(bytecode(sc->raw_code)),
            "22 80 40 59 22 6f 59 af 59 70 59 80 59 22 30 59 22 c2 fb 40 59 51 63");
}

// Slots up to 15 are part of the opcode: loading slot 15 is b0 + 15 = bf, while storing to 16
// becomes 26 10. A last argument of 1 selects access through a cell, which takes an operand even
// for slot 3 (25 03, 27 03). Deletes have no short form either.
TEST_F(EmitTest, FastSlotsAbove15UseTheOperandForm) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 20);
  run(sc, 0, [](emit_t* e) {
    zv_emit_bc_load_local(e, 0, 15, 0);
    zv_emit_bc_store_local(e, 0, 16, 0);
    zv_emit_bc_load_local(e, 0, 19, 0);
    zv_emit_bc_store_local(e, 0, 0, 0);
    zv_emit_bc_load_local(e, 0, 3, 1);
    zv_emit_bc_store_local(e, 0, 3, 1);
    zv_emit_bc_delete_local(e, 0, 17, 0);
    zv_emit_bc_delete_local(e, 0, 2, 1);
    ret_none(e);
  });
  EXPECT_EQ(hex(bytecode(sc->raw_code)), "bf 26 10 24 13 c0 25 03 27 03 28 11 29 02 51 63");
  // n_state = 20 locals + 1 stack entry.
  zv_bc_prelude_t pre;
  zv_bc_prelude_decode(sc->raw_code->fun_data, &pre);
  EXPECT_EQ(pre.sig.n_state, 21u);
}

TEST_F(EmitTest, OperationsAndNegatedComparisons) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 2);
  run(sc, 0, [](emit_t* e) {
    zv_emit_bc_load_local(e, 0, 0, 0);
    zv_emit_bc_load_local(e, 0, 1, 0);
    // Negated comparisons have no opcode of their own: NOT_IN becomes dd followed by d3, and
    // IS_NOT becomes de followed by the same d3.
    zv_emit_bc_binary_op(e, ZV_BINARY_OP_NOT_IN);
    zv_emit_bc_load_local(e, 0, 1, 0);
    zv_emit_bc_binary_op(e, ZV_BINARY_OP_IS_NOT);
    zv_emit_bc_load_local(e, 0, 1, 0);
    zv_emit_bc_binary_op(e, ZV_BINARY_OP_POWER);
    zv_emit_bc_unary_op(e, ZV_UNARY_OP_INVERT);
    zv_emit_bc_return_value(e);
  });
  EXPECT_EQ(hex(bytecode(sc->raw_code)), "b0 b1 dd d3 b1 de d3 b1 f9 d2 63");
}

// Emission stops at a return and resumes at a label, even though the only jump to this label is
// itself dead. The dead calls must also leave the tracked stack depth alone, or the pass would not
// end with an empty stack.
TEST_F(EmitTest, CodeAfterReturnProducesNoBytes) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 1);
  run(sc, 1, [](emit_t* e) {
    zv_emit_bc_load_const_small_int(e, 1);
    zv_emit_bc_return_value(e);
    zv_emit_bc_load_const_small_int(e, 2);  // dead
    zv_emit_bc_store_local(e, 0, 0, 0);
    zv_emit_bc_jump(e, 0);
    zv_emit_bc_label_assign(e, 0);  // live again
    zv_emit_bc_load_const_small_int(e, 3);
    zv_emit_bc_return_value(e);
    ret_none(e);  // dead
  });
  EXPECT_EQ(hex(bytecode(sc->raw_code)), "81 63 83 63");
}

// A one-byte operand holds -64 to 63, stored with 64 added, and the offset counts from the
// operand's end. With 62 filler bytes the jump ends at 64, so -64 is stored as 00. With 63 it
// would need -65, and the longer operand moves its own end to 66: -66 + 0x4000 = 0x3fbe, written
// low 7 bits first as be 7f.
TEST_F(EmitTest, SignedJumpFormBoundary) {
  struct Case {
    size_t fill;
    const char* jump;
  } cases[] = {
      {62, "42 00"},     // offset -64: 1 byte, value + 64
      {63, "42 be 7f"},  // offset -65: 2 bytes, value -66 + 0x4000
  };
  for (const auto& c : cases) {
    scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
    run(sc, 2, [&](emit_t* e) {
      zv_emit_bc_label_assign(e, 0);
      filler(e, c.fill);
      zv_emit_bc_jump(e, 0);
      // Makes the code live again after the unconditional jump. Without it ret_none would emit
      // nothing, and the slice below would cut two bytes off the jump instead.
      zv_emit_bc_label_assign(e, 1);
      ret_none(e);
    });
    Bytes bc = bytecode(sc->raw_code);
    ASSERT_GE(bc.size(), c.fill + 2);
    EXPECT_EQ(hex(Bytes(bc.begin() + long(c.fill), bc.end() - 2)), c.jump) << c.fill;
  }
}

TEST_F(EmitTest, UnsignedJumpFormBoundary) {
  struct Case {
    size_t fill;
    const char* jump;
  } cases[] = {
      {127, "45 7f"},     // offset 127: 1 byte
      {128, "45 80 01"},  // 2 bytes; the value is the distance from the operand's end
  };
  for (const auto& c : cases) {
    scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
    run(sc, 1, [&](emit_t* e) {
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
      zv_emit_bc_jump_if_or_pop(e, true, 0);
      // A taken jump keeps its value and falling through pops it. Pushing None here gives the
      // return one value on both paths, and its single byte is why the filler is one shorter than
      // the distance.
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_NONE);
      filler(e, c.fill - 1);
      zv_emit_bc_label_assign(e, 0);
      zv_emit_bc_return_value(e);
    });
    Bytes bc = bytecode(sc->raw_code);
    std::string h = hex(bc);
    // Starts at 3 to skip the first instruction's two digits and the space.
    EXPECT_EQ(h.substr(3, std::string(c.jump).size()), c.jump) << c.fill;
    const uint8_t* p = bc.data() + 2;
    zv_int_t rel = zv_bc_decode_jump(&p, false);
    EXPECT_EQ(size_t(p - bc.data()) + size_t(rel), bc.size() - 1);  // lands on RETURN_VALUE
  }
}

// Every jump operand in bc, decoded: (offset of the opcode, absolute target).
std::vector<std::pair<size_t, size_t>> jumps_of(const Bytes& bc) {
  std::vector<std::pair<size_t, size_t>> out;
  const uint8_t* start = bc.data();
  const uint8_t* ip = start;
  while (ip < start + bc.size()) {
    const uint8_t* at = ip;
    uint8_t op = *ip++;
    zv_bc_operands_t k = zv_bc_opcode_operands(op);
    switch (k) {
      case zv_bc_operands_t::qstr:
      case zv_bc_operands_t::uint:
      case zv_bc_operands_t::obj:
      case zv_bc_operands_t::child:
        zv_decode_uint(&ip);
        break;
      case zv_bc_operands_t::sint:
        zv_decode_sint(&ip);
        break;
      case zv_bc_operands_t::child_byte:
        zv_decode_uint(&ip);
        // One plain byte follows the child index and is not part of the variable-length number.
        ++ip;
        break;
      case zv_bc_operands_t::jump_signed:
      case zv_bc_operands_t::jump_unsigned:
      case zv_bc_operands_t::jump_signed_byte: {
        zv_int_t rel = zv_bc_decode_jump(&ip, k != zv_bc_operands_t::jump_unsigned);
        // The target counts from the end of the jump operand, before any extra byte. For 40 44 81
        // at offset 6 the operand ends at 8, and 0x44 - 0x40 = 4 gives target 12.
        out.emplace_back(size_t(at - start), size_t(ip - start + rel));
        if (k == zv_bc_operands_t::jump_signed_byte) {
          ++ip;
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

TEST_F(EmitTest, JumpSizesShrinkUntilStable) {
  // The first jump's estimate counts the three jumps inside it at 3 bytes in the
  // code-size pass (offset 65: long); the first emit pass sees them short (62) and
  // shortens it, so the emit pass has to run again.
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  int passes = run(sc, 2, [](emit_t* e) {
    zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
    zv_emit_bc_pop_jump_if(e, false, 0);
    filler(e, 52);
    for (int i = 0; i < 3; ++i) {
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
      zv_emit_bc_pop_jump_if(e, true, 1);
    }
    zv_emit_bc_label_assign(e, 1);
    zv_emit_bc_label_assign(e, 0);
    ret_none(e);
  });
  Bytes bc = bytecode(sc->raw_code);
  // A single emit pass would mean the first jump kept its long operand, since its shorter distance
  // only shows once the inner jumps have been written.
  EXPECT_GE(passes, 2);
  auto js = jumps_of(bc);
  ASSERT_EQ(js.size(), 4u);
  // Both labels sit just before ret_none's two bytes, so the four jumps share this target.
  size_t end = bc.size() - 2;
  for (auto& j : js) {
    EXPECT_EQ(j.second, end) << "jump at " << j.first;
  }
  // All four are short now: 1 + 2 + 52 + 3 * (1 + 2) + 2 bytes.
  EXPECT_EQ(bc.size(), 1u + 2 + 52 + 9 + 2);
  EXPECT_EQ(bc[1], ZV_BC_POP_JUMP_IF_FALSE);
  EXPECT_EQ(bc[2] & 0x80, 0);
}

TEST_F(EmitTest, ManyInterlockedJumpsLandOnTheirLabels) {
  // Forward and backward jumps of all sizes around each other.
  constexpr int n = 40;
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  run(sc, 2 * n, [](emit_t* e) {
    for (int i = 0; i < n; ++i) {
      zv_emit_bc_label_assign(e, size_t(2 * i));
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
      // 7 and 40 have no common factor, so i * 7 % n visits each exit label exactly once, in
      // scattered order.
      zv_emit_bc_pop_jump_if(e, true, size_t(2 * ((i * 7) % n) + 1));
      filler(e, size_t((i * 13) % 50) + 2);
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_FALSE);
      // The remainder is at most i, so this label has already been assigned. From i = 2 on it
      // equals i - 2, which makes overlapping loops: i = 5 gives 15 % 6 = 3.
      zv_emit_bc_pop_jump_if(e, false, size_t(2 * ((i * 3) % (i + 1))));
    }
    for (int i = 0; i < n; ++i) {
      zv_emit_bc_label_assign(e, size_t(2 * i + 1));
      // For i divisible by 5 the filler is empty, so that exit label and the next one share an
      // offset. The sizes are 0, 7, 14, 21 and 28, so filler's ROT_TWO form, which would need two
      // stack entries, is not used in code that goes to the checker.
      filler(e, size_t(i % 5) * 7);
    }
    ret_none(e);
  });
  Bytes bc = bytecode(sc->raw_code);
  // Recompute the label offsets from the instruction stream: a label is where the
  // code of its position starts, so every target must be an instruction boundary
  // and the n backward targets must be the starts of the n loop heads.
  auto js = jumps_of(bc);
  ASSERT_EQ(js.size(), size_t(2 * n));
  std::vector<size_t> heads;
  // Each block emits its forward jump and then its backward one, so even entries are the forward
  // jumps and entry 2 * i + 1 is block i's backward jump.
  for (size_t k = 0; k < js.size(); k += 2) {
    heads.push_back(js[k].first - 1);  // the LOAD_CONST_TRUE before the first jump
  }
  for (int i = 0; i < n; ++i) {
    size_t back = js[size_t(2 * i + 1)].second;
    EXPECT_EQ(back, heads[size_t((i * 3) % (i + 1))]) << i;
  }
  std::string out;
  EXPECT_EQ(run_checker(show(sc->raw_code), &out), 0) << out;
}

TEST_F(EmitTest, RandomJumpLayoutsLandOnTheirLabels) {
  // Each label is followed by a marker (LOAD_CONST_SMALL_INT 1000 + label), so the
  // decoded code itself says where every label ended up.
  for (unsigned seed = 1; seed <= 60; ++seed) {
    unsigned rng = seed * 2654435761u;
    // A fixed generator instead of a library one, so the seed in a failure message rebuilds the
    // same layout. Unsigned overflow wraps by definition. The lowest 8 bits are dropped because
    // they repeat quickly in generators of this type.
    auto next = [&rng](unsigned n) {
      rng = rng * 1103515245u + 12345u;
      return (rng >> 8) % n;
    };
    const size_t n_labels = 3 + next(20);
    struct Item {
      int kind;  // 0 label, 1 signed jump, 2 unsigned jump, 3 filler
      size_t arg;
      bool cond;
    };
    std::vector<Item> items;
    std::vector<size_t> label_pos(n_labels);
    for (size_t l = 0; l < n_labels; ++l) {
      items.push_back({0, l, false});
    }
    for (size_t k = 0; k < n_labels * 3; ++k) {
      // About one filler in four has 100 to 399 bytes, enough to push jumps across it into the
      // long form. The others have 0 to 79, around the limits of the short forms.
      items.push_back({3, next(4) == 0 ? 100 + next(300) : next(80), false});
      items.push_back({1 + int(next(2)), 0, next(2) != 0});
    }
    // Shuffle, then pick targets (unsigned jumps only forward).
    for (size_t i = items.size() - 1; i > 0; --i) {
      std::swap(items[i], items[next(unsigned(i + 1))]);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == 0) {
        // Positions are indexes into the shuffled items, not byte offsets. They are enough to tell
        // whether a label comes before or after a jump.
        label_pos[items[i].arg] = i;
      }
    }
    std::vector<size_t> expect;  // label of each jump, in code order
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == 1 || items[i].kind == 2) {
        std::vector<size_t> ok;
        for (size_t l = 0; l < n_labels; ++l) {
          // A signed jump may go to any label, an unsigned one only to a label further on.
          if (items[i].kind == 1 || label_pos[l] > i) {
            ok.push_back(l);
          }
        }
        // Reached only by an unsigned jump with no label after it. It becomes a signed jump, which
        // can go backwards, because the emitter refuses a forward-only jump to an earlier label.
        if (ok.empty()) {
          items[i].kind = 1;
          ok.push_back(next(unsigned(n_labels)));
        }
        items[i].arg = ok[next(unsigned(ok.size()))];
        // Recorded in code order, the order in which jumps_of returns the decoded jumps.
        expect.push_back(items[i].arg);
      }
    }
    scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
    run(sc, n_labels, [&](emit_t* e) {
      for (const Item& it : items) {
        switch (it.kind) {
          case 0:
            zv_emit_bc_label_assign(e, it.arg);
            zv_emit_bc_load_const_small_int(e, zv_int_t(1000 + it.arg));
            zv_emit_bc_pop_top(e);
            break;
          case 1:
            zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
            zv_emit_bc_pop_jump_if(e, it.cond, it.arg);
            break;
          case 2:
            zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
            // A taken jump leaves its value on the stack, so a label may be reached with different
            // depths. These layouts test offsets only and are not given to the checker.
            zv_emit_bc_jump_if_or_pop(e, true, it.arg);
            break;
          default:
            filler(e, it.arg);
        }
      }
      ret_none(e);
    });
    Bytes bc = bytecode(sc->raw_code);
    // SIZE_MAX stays for a label whose marker was not found. No jump target equals it, so a
    // missing marker fails the comparison.
    std::vector<size_t> marker(n_labels, SIZE_MAX);
    for (size_t i = 0; i + 4 < bc.size(); ++i) {
      // Marker values from 1000 to 1021 encode in two bytes, so POP_TOP is three bytes after the
      // opcode. The scan tries each byte, not each instruction, so the checks on the decoded
      // length and range filter out chance matches.
      if (bc[i] == ZV_BC_LOAD_CONST_SMALL_INT && bc[i + 3] == ZV_BC_POP_TOP) {
        const uint8_t* p = &bc[i + 1];
        zv_int_t v = zv_decode_sint(&p);
        if (p == &bc[i + 3] && v >= 1000 && size_t(v - 1000) < n_labels) {
          marker[size_t(v - 1000)] = i;
        }
      }
    }
    auto js = jumps_of(bc);
    ASSERT_EQ(js.size(), expect.size()) << "seed " << seed;
    for (size_t k = 0; k < js.size(); ++k) {
      ASSERT_EQ(js[k].second, marker[expect[k]]) << "seed " << seed << " jump " << k;
    }
  }
}

TEST_F(EmitTest, ForwardJumpBeyond15BitsIsAnOverflowError) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  zv_obj_t exc = catch_raise([&] {
    run(sc, 1, [](emit_t* e) {
      zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
      zv_emit_bc_pop_jump_if(e, false, 0);
      // The two-byte form reaches 16383 bytes forward at most, so this distance cannot be encoded.
      // The error leaves run through catch_raise.
      filler(e, 40000);
      zv_emit_bc_label_assign(e, 0);
      ret_none(e);
    });
  });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(exc), "RuntimeError: bytecode overflow");
}

TEST_F(EmitTest, LongestSignedJumpsStillFit) {
  // Backward offset -16384 and forward 16383 (measured from a 3-byte jump's end) fit.
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  run(sc, 2, [](emit_t* e) {
    zv_emit_bc_label_assign(e, 0);
    // 16381 bytes plus the 3-byte jump end at 16384, so the jump back to 0 needs exactly -16384,
    // the lowest offset the long form holds.
    filler(e, 16381);
    zv_emit_bc_jump(e, 0);
    zv_emit_bc_label_assign(e, 1);
    ret_none(e);
  });
  Bytes bc = bytecode(sc->raw_code);
  auto js = jumps_of(bc);
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].second, 0u);
  EXPECT_EQ(js[0].first, 16381u);
}

TEST_F(EmitTest, UnwindJumpForms) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  run(sc, 4, [](emit_t* e) {
    // break out of a for loop at exception depth 0, then inside one try block
    zv_emit_bc_label_assign(e, 2);
    zv_emit_bc_unwind_jump(e, 0 | ZV_BC_LABEL_FOR_LOOP_FLAG, 0);
    zv_emit_bc_label_assign(e, 3);
    zv_emit_bc_unwind_jump(e, 0 | ZV_BC_LABEL_FOR_LOOP_FLAG, 1);
    zv_emit_bc_label_assign(e, 1);
    zv_emit_bc_unwind_jump(e, 2, 3);  // continue, three blocks out
    zv_emit_bc_label_assign(e, 0);
    ret_none(e);
  });
  // 0: 4 x POP_TOP, JUMP to 12; 6: UNWIND_JUMP to 12, 0x81; 9: UNWIND_JUMP to 0, 3
  EXPECT_EQ(hex(bytecode(sc->raw_code)), "59 59 59 59 42 46 40 44 81 40 35 03 51 63");
}

TEST_F(EmitTest, UnwindDepthOf128IsRefused) {
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
  // The depth shares its byte with the for-loop flag in the top bit, as in 81 for depth 1, so 127
  // is the largest depth that fits. catch_raise returns ZV_OBJ_NULL when nothing was raised.
  EXPECT_EQ(catch_raise([&] { run(sc, 1, [](emit_t* e) {
              zv_emit_bc_label_assign(e, 0);
              zv_emit_bc_unwind_jump(e, 0, 127);
              ret_none(e);
            }); }),
            ZV_OBJ_NULL);
  zv_obj_t exc = catch_raise([&] {
    run(sc, 1, [](emit_t* e) {
      zv_emit_bc_label_assign(e, 0);
      zv_emit_bc_unwind_jump(e, 0, 128);
      ret_none(e);
    });
  });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(exc, &zv_type_SyntaxError)) << exc_text(exc);
}

TEST_F(EmitTest, LabelsUpTo0x8000AndNoFurther) {
  // 0x8000 labels are numbered up to 0x7fff. Label arguments of unwind_jump also carry the
  // for-loop flag, so label numbers must not reach into it.
  EXPECT_EQ(catch_raise([&] { zv_emit_bc_set_max_num_labels(emit_, 0x8000); }), ZV_OBJ_NULL);
  zv_obj_t exc = catch_raise([&] { zv_emit_bc_set_max_num_labels(emit_, 0x8001); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(exc, &zv_type_SyntaxError)) << exc_text(exc);
}

TEST_F(EmitTest, ClosureLimitsAndCellSlots) {
  scope_t* child = new_scope(SCOPE_FUNCTION, qstr_from_str("g"), 0);
  // 300 locals keep the slots loaded below valid, so the count of 256 closed cells, one more than
  // a byte holds, is what gets refused.
  scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 300);
  zv_obj_t exc = catch_raise([&] {
    run(sc, 0, [&](emit_t* e) {
      for (int i = 0; i < 256; ++i) {
        zv_emit_bc_load_local(e, 0, size_t(i), 0);
      }
      zv_emit_bc_make_closure(e, child, 256, 0, 0);
      zv_emit_bc_pop_top(e);
      ret_none(e);
    });
  });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(exc, &zv_type_SyntaxError)) << exc_text(exc);

  scope_t* sc2 = new_scope(SCOPE_FUNCTION, qstr_from_str("h"), 300);
  // Cell slots are listed in the prelude as single bytes, so a cell in slot 256 cannot be
  // recorded, even though the body never touches it.
  add_id(sc2, qstr_from_str("c"), ID_INFO_KIND_CELL, 0, 256);
  exc = catch_raise([&] { run(sc2, 0, ret_none); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(exc, &zv_type_SyntaxError)) << exc_text(exc);

  zv_obj_t exc3 = catch_raise([&] {
    scope_t* sc3 = new_scope(SCOPE_FUNCTION, qstr_from_str("k"), 0);
    run(sc3, 0, [](emit_t* e) {
      zv_emit_bc_load_null(e);
      // The stack holds far fewer than 256 arguments, yet a SyntaxError is expected, so the limit
      // has to be reported before any complaint about the depth.
      zv_emit_bc_call_function(e, 256, 0, 0);
      zv_emit_bc_return_value(e);
    });
  });
  ASSERT_NE(exc3, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(exc3, &zv_type_SyntaxError)) << exc_text(exc3);
}

TEST_F(EmitTest, CompilerFaultsFailTheCompilation) {
  // Code the compiler must never ask for is refused rather than emitted wrongly.
  std::vector<std::function<void(emit_t*)>> bodies = {
      [](emit_t* e) { zv_emit_bc_load_const_small_int(e, 1); ret_none(e); },  // stack not empty at the end
      [](emit_t* e) {  // jump to a label never assigned
        zv_emit_bc_jump(e, 1);
        zv_emit_bc_label_assign(e, 0);
        ret_none(e);
      },
      [](emit_t* e) {  // label outside the table
        zv_emit_bc_label_assign(e, 5);
        ret_none(e);
      },
      [](emit_t* e) {  // forward-only jump to an earlier label
        zv_emit_bc_label_assign(e, 0);
        zv_emit_bc_load_const_tok(e, ZV_TOKEN_KW_TRUE);
        zv_emit_bc_jump_if_or_pop(e, true, 0);
        ret_none(e);
      },
      [](emit_t* e) {  // a small int that does not fit the word form
        zv_emit_bc_load_const_small_int(e, ZV_SMALL_INT_MAX + 1);
        zv_emit_bc_return_value(e);
      },
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    scope_t* sc = new_scope(SCOPE_FUNCTION, qstr_from_str("f"), 0);
    // The same emitter is used again after each failure, so starting a pass has to clear whatever
    // the aborted body left behind. Two labels are declared: label 1 is valid but unassigned in
    // the second body, and 5 is out of range in the third.
    zv_obj_t exc = catch_raise([&] { run(sc, 2, bodies[i]); });
    ASSERT_NE(exc, ZV_OBJ_NULL) << i;
    EXPECT_EQ(exc_text(exc), "RuntimeError: compiler internal error") << i;
    // A failed compilation must not leave raw code that looks finished.
    EXPECT_EQ(sc->raw_code->kind, ZV_CODE_RESERVED) << i;
  }
}

TEST_F(EmitTest, PreludeNamesCellsAndLines) {
  qstr f = qstr_from_str("f");
  qstr a = qstr_from_str("a");
  qstr b = qstr_from_str("b");
  qstr c = qstr_from_str("c");
  scope_t* sc = new_scope(SCOPE_FUNCTION, f, 4);
  // a hidden free-variable parameter at slot 0 (no name record), then a, b; c is a cell
  sc->num_pos_args = 2;
  sc->num_kwonly_args = 1;
  sc->num_def_pos_args = 1;
  sc->exc_stack_size = 1;
  sc->scope_flags = ZV_SCOPE_FLAG_GENERATOR;
  // The records are added out of slot order on purpose. Argument names must still come out by
  // slot, while a is both a parameter and a cell and so appears in both lists.
  add_id(sc, c, ID_INFO_KIND_CELL, 0, 3);
  add_id(sc, b, ID_INFO_KIND_LOCAL, ID_FLAG_IS_PARAM, 2);
  add_id(sc, a, ID_INFO_KIND_CELL, ID_FLAG_IS_PARAM, 1);
  run(sc, 0, [](emit_t* e) {
    zv_emit_bc_set_source_line(e, 2);
    zv_emit_bc_load_const_small_int(e, 1);
    zv_emit_bc_pop_top(e);
    zv_emit_bc_set_source_line(e, 2);  // not greater: nothing
    zv_emit_bc_set_source_line(e, 42);
    zv_emit_bc_load_const_small_int(e, 1);
    zv_emit_bc_pop_top(e);
    zv_emit_bc_set_source_line(e, 41);  // not greater: nothing
    ret_none(e);
  });
  zv_bc_prelude_t pre;
  zv_bc_prelude_decode(sc->raw_code->fun_data, &pre);
  EXPECT_EQ(pre.sig.n_state, 5u);
  EXPECT_EQ(pre.sig.n_pos_args, 2u);
  EXPECT_EQ(pre.sig.n_kwonly_args, 1u);
  EXPECT_EQ(pre.sig.n_def_pos_args, 1u);
  EXPECT_EQ(pre.sig.n_exc_stack, 1u);
  EXPECT_EQ(pre.sig.scope_flags, 1u);
  EXPECT_EQ(qstr(qstr_table_[pre.qstr_block_name_idx]), f);
  const uint8_t* ip = pre.arg_names;
  EXPECT_EQ(qstr(qstr_table_[zv_decode_uint(&ip)]), qstr(ZV_QSTR__star_));
  EXPECT_EQ(qstr(qstr_table_[zv_decode_uint(&ip)]), a);
  EXPECT_EQ(qstr(qstr_table_[zv_decode_uint(&ip)]), b);
  // The argument names end exactly where the line table begins: two positional and one
  // keyword-only entry, with nothing left over.
  EXPECT_EQ(ip, pre.line_info);
  // line 2 from offset 0, line 42 from offset 2: entries (0, 1) and (2, 40)
  EXPECT_EQ(hex(Bytes(pre.line_info, pre.line_info_top)), "20 82 28");
  EXPECT_EQ(zv_bc_get_source_line(pre.line_info, pre.line_info_top, 1), 2u);
  EXPECT_EQ(zv_bc_get_source_line(pre.line_info, pre.line_info_top, 2), 42u);
  // Cells follow the order of the scope's records, c in slot 3 before a in slot 1, not the order
  // of the slots.
  EXPECT_EQ(hex(Bytes(pre.cell_info, pre.opcodes)), "03 01");  // in name order
  EXPECT_EQ(qstr_table_[0], qstr_from_str("test.py"));
  EXPECT_EQ(sc->raw_code->kind, ZV_CODE_BYTECODE);
  EXPECT_TRUE(sc->raw_code->is_generator);
  EXPECT_FALSE(sc->raw_code->is_async);
}

TEST_F(EmitTest, OptimisationLevel3LeavesTheLineTableEmpty) {
  // The level is a global that other tests read, so it is put back right after the run.
  uint8_t saved = zv_compile_opt_level;
  zv_compile_opt_level = 3;
  scope_t* sc = new_scope(SCOPE_MODULE, qstr_from_str("<module>"), 0);
  run(sc, 0, [](emit_t* e) {
    zv_emit_bc_set_source_line(e, 5);
    zv_emit_bc_load_const_small_int(e, 1);
    zv_emit_bc_pop_top(e);
    zv_emit_bc_set_source_line(e, 9);
    ret_none(e);
  });
  zv_compile_opt_level = saved;
  zv_bc_prelude_t pre;
  zv_bc_prelude_decode(sc->raw_code->fun_data, &pre);
  EXPECT_EQ(pre.line_info, pre.line_info_top);
  // With no entries, an offset gets the starting line number, 1.
  EXPECT_EQ(zv_bc_get_source_line(pre.line_info, pre.line_info_top, 2), 1u);
}

TEST_F(EmitTest, ConstantsAreSharedOnlyWhenStrictlyEqual) {
  zv_obj_t pz = zv_obj_new_float(0.0f);
  zv_obj_t nz = zv_obj_new_float(-0.0f);
  zv_obj_t nan = zv_obj_new_float(std::nanf(""));
  zv_obj_t one_f = zv_obj_new_float(1.0f);
  zv_obj_t t1_items[] = {zv_obj_new_small_int(1), pz};
  zv_obj_t t2_items[] = {zv_obj_new_small_int(1), nz};
  zv_obj_t t3_items[] = {zv_obj_new_small_int(1), pz};
  zv_obj_t t1 = zv_obj_new_tuple(2, t1_items);
  zv_obj_t t2 = zv_obj_new_tuple(2, t2_items);
  zv_obj_t t3 = zv_obj_new_tuple(2, t3_items);
  zv_obj_t s1 = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>("a long text"), 11);
  zv_obj_t s2 = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>("a long text"), 11);
  zv_obj_t b1 = zv_obj_new_bytes(reinterpret_cast<const byte*>("a long text"), 11);
  // Indexes are given out on first use, so the order of the cases matters. 1.0, 1 and True compare
  // equal in Python but need separate entries, as do 0.0 and -0.0, also inside tuples. Equal text
  // in a separate object shares an entry, but bytes with the same contents do not.
  struct Case {
    zv_obj_t obj;
    size_t index;
  } cases[] = {
      {pz, 0}, {nz, 1}, {pz, 0}, {nan, 2}, {nan, 2}, {one_f, 3}, {zv_obj_new_small_int(1), 4},
      {zv_const_true, 5}, {t1, 6}, {t2, 7}, {t3, 6}, {s1, 8}, {s2, 8}, {b1, 9}, {zv_const_ellipsis, 10},
      {nz, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv_emit_common_use_const_obj(&ec_, c.obj), c.index) << c.index;
  }
  EXPECT_EQ(ec_.const_obj_list.len, 11u);
}

TEST_F(EmitTest, ManyConstantsKeepTheirFirstIndexes) {
  // Enough constants to grow the index several times; each found again afterwards,
  // with 0.0/-0.0 and equal texts in separate objects among them.
  std::vector<zv_obj_t> objs;
  for (int i = 0; i < 1500; ++i) {
    // Each round adds four constants, at 4i to 4i + 3: the float, its negative, the text and the
    // tuple. For i = 7 the text is constant 30.
    objs.push_back(zv_obj_new_float(float(i) * 0.5f));
    objs.push_back(zv_obj_new_float(-float(i) * 0.5f));  // i = 0 gives -0.0, its own constant
    std::string t = "text " + std::to_string(i);
    objs.push_back(zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>(t.data()), t.size()));
    zv_obj_t items[] = {objs.back(), zv_obj_new_small_int(i)};
    objs.push_back(zv_obj_new_tuple(2, items));
  }
  std::vector<size_t> first;
  for (zv_obj_t o : objs) {
    first.push_back(zv_emit_common_use_const_obj(&ec_, o));
  }
  for (size_t i = 0; i < objs.size(); ++i) {
    ASSERT_EQ(first[i], i) << i;
  }
  for (int i = 0; i < 1500; i += 7) {
    std::string t = "text " + std::to_string(i);
    zv_obj_t again = zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>(t.data()), t.size());
    EXPECT_EQ(zv_emit_common_use_const_obj(&ec_, again), size_t(4 * i + 2));
    // Both the tuple and the text in it are new objects, so the match has to come from comparing
    // contents.
    zv_obj_t items[] = {again, zv_obj_new_small_int(i)};
    EXPECT_EQ(zv_emit_common_use_const_obj(&ec_, zv_obj_new_tuple(2, items)), size_t(4 * i + 3));
    EXPECT_EQ(zv_emit_common_use_const_obj(&ec_, zv_obj_new_float(-float(i) * 0.5f)), size_t(4 * i + 1));
  }
  EXPECT_EQ(ec_.const_obj_list.len, objs.size());
}

TEST_F(EmitTest, QstrIndexesInOrderOfFirstUse) {
  // on_start has already entered the file name, so using it again returns 0 and new names start at
  // 1.
  EXPECT_EQ(zv_emit_common_use_qstr(&ec_, qstr_from_str("test.py")), 0);
  EXPECT_EQ(zv_emit_common_use_qstr(&ec_, qstr_from_str("x")), 1);
  EXPECT_EQ(zv_emit_common_use_qstr(&ec_, qstr_from_str("y")), 2);
  EXPECT_EQ(zv_emit_common_use_qstr(&ec_, qstr_from_str("x")), 1);
  std::vector<uint16_t> t(zv_emit_common_num_qstrs(&ec_));
  zv_emit_common_fill_qstr_table(&ec_, t.data());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_STREQ(qstr_str(t[1]), "x");
  EXPECT_STREQ(qstr_str(t[2]), "y");
}

TEST_F(EmitTest, StoreCompOperandsAndStack) {
  scope_t* sc = new_scope(SCOPE_LIST_COMP, qstr_from_str("<listcomp>"), 1);
  run(sc, 0, [](emit_t* e) {
    zv_emit_bc_build(e, 0, ZV_EMIT_BUILD_LIST);
    zv_emit_bc_load_null(e);
    zv_emit_bc_store_comp(e, SCOPE_LIST_COMP, 5);
    zv_emit_bc_load_null(e);
    zv_emit_bc_load_null(e);
    // The dictionary form adds 1 to the given depth, 9 becoming 10, because a key lies on the
    // stack along with the value. The low two bits of the operand tell list, dict and set apart.
    zv_emit_bc_store_comp(e, SCOPE_DICT_COMP, 9);
    zv_emit_bc_load_null(e);
    zv_emit_bc_store_comp(e, SCOPE_SET_COMP, 5);
    // Replaces one value with 1 + 2 items and the list of the rest, four entries in all. This is
    // the deepest point of the body and gives the stack size checked at the end.
    zv_emit_bc_unpack_ex(e, 1, 2);
    zv_emit_bc_build(e, 4, ZV_EMIT_BUILD_TUPLE);
    zv_emit_bc_return_value(e);
  });
  // (5 << 2) | 0, (10 << 2) | 1, (5 << 2) | 2, 1 | 2 << 8
  EXPECT_EQ(hex(bytecode(sc->raw_code)), "2b 00 53 2f 14 53 53 2f 29 53 2f 16 31 84 01 2a 04 63");
  EXPECT_EQ(sc->stack_size, 4u);
}

}  // namespace
}  // namespace emittest
