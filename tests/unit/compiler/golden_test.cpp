// The instruction sequences the compiler pins, as bytes. Every expected sequence here
// was worked out by hand from the opcode table and the jump encoding (offset from the
// end of a one-byte operand; signed forms store offset + 0x40), not taken from output.
#include "compiler_fixture.h"

namespace comptest {
namespace {

using Golden = CompilerTest;

TEST_F(Golden, RangeLoopWithLiteralStop) {
  Compiled c = compile("for i in range(3):\n    f(i)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t i = c.q("i"), f = c.q("f");
  //  0 80        start 0
  //  1 42 4c     JUMP entry(15)
  //  3 57        top: DUP_TOP
  //  4 16 i      STORE_NAME i
  //  6 11 f / 8 11 i / 10 34 01 / 12 59   f(i) as a statement
  // 13 81 e5     continue: step 1, INPLACE_ADD
  // 15 57 83 d7  entry: DUP_TOP, stop 3, LESS
  // 18 43 2f     POP_JUMP_IF_TRUE top(3)
  // 20 59        break: drop the counter
  std::vector<uint8_t> want = {0x80, 0x42, 0x4c, 0x57, 0x16, i, 0x11, f, 0x11, i, 0x34, 0x01, 0x59,
                               0x81, 0xe5, 0x57, 0x83, 0xd7, 0x43, 0x2f, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Golden, RangeLoopEvaluatesAComputedStopOnce) {
  Compiled c = compile("for i in range(n):\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t n = c.q("n"), i = c.q("i");
  //  0 11 n      stop stays on the stack
  //  2 80        start
  //  3 42 45     JUMP entry(10)
  //  5 57 16 i   top
  //  8 81 e5     continue
  // 10 58 5a d7  entry: DUP_TOP_TWO, ROT_TWO, LESS
  // 13 43 36     POP_JUMP_IF_TRUE top(5)
  // 15 59 59     break: counter and stop
  std::vector<uint8_t> want = {0x11, n, 0x80, 0x42, 0x45, 0x57, 0x16, i, 0x81, 0xe5,
                               0x58, 0x5a, 0xd7, 0x43, 0x36, 0x59, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
  // n is loaded exactly once
  size_t loads = 0;
  for (size_t k = 0; k + 1 < want.size(); k++) loads += c.fun("0").code[k] == 0x11 && c.fun("0").code[k + 1] == n;
  EXPECT_EQ(loads, 1u);
}

TEST_F(Golden, RangeLoopWithNegativeStepCountsDownWithMore) {
  Compiled c = compile("for i in range(10, 0, -2):\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t i = c.q("i");
  // start 10, JUMP entry(8); top: DUP_TOP, STORE i; step -2 (0x7e), INPLACE_ADD;
  // entry: DUP_TOP, stop 0, MORE (0xd8); POP_JUMP_IF_TRUE top(3)
  std::vector<uint8_t> want = {0x8a, 0x42, 0x45, 0x57, 0x16, i, 0x7e, 0xe5, 0x57, 0x80, 0xd8,
                               0x43, 0x36, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Golden, RangeLoopWithElseJumpsOverTheBreakPop) {
  Compiled c = compile("def f():\n    for i in range(2):\n        pass\n    else:\n        g()\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t g = c.q("g");
  // 0 80 | 1 42 jj JUMP entry(7) | 3 57 c0 top | 5 81 e5 continue | 7 57 82 d7 entry | 10 43 jj
  // 12 59 (else: pop counter) | 13 12 g 34 00 59 (g()) | 18 42 jj JUMP end(21)
  // 20 59 (break label) | 21 end: 51 63
  std::vector<uint8_t> want = {0x80, 0x42, 0x44, 0x57, 0xc0, 0x81, 0xe5, 0x57, 0x82, 0xd7, 0x43, 0x37,
                               0x59, 0x12, g, 0x34, 0x00, 0x59, 0x42, 0x41, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, GeneralForWhenTheStepIsNotALiteral) {
  Compiled c = compile("for i in range(0, 10, s):\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t range = c.q("range"), s = c.q("s"), i = c.q("i");
  // range(0, 10, s), GET_ITER_STACK; 9 continue: FOR_ITER pop(15); STORE i; 13 JUMP continue(9)
  std::vector<uint8_t> want = {0x11, range, 0x80, 0x8a, 0x11, s, 0x34, 0x03, 0x5f,
                               0x4b, 0x04, 0x16, i, 0x42, 0x3a, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Golden, TwoTargetSwapBuildsNoTuple) {
  Compiled c = compile("def f(a, b):\n    a, b = b, a\n    return a\n");
  ASSERT_TRUE(c.ok) << c.message;
  // LOAD_FAST b, LOAD_FAST a, ROT_TWO, STORE_FAST a, STORE_FAST b, LOAD_FAST a, RETURN
  EXPECT_EQ(hex(c.fun("0.0").code), "b1 b0 5a c0 c1 b0 63");
}

TEST_F(Golden, ThreeTargetsUnpackATuple) {
  Compiled c = compile("def f(a, b, c):\n    a, b, c = c, b, a\n");
  ASSERT_TRUE(c.ok) << c.message;
  // c, b, a, BUILD_TUPLE 3, UNPACK_SEQUENCE 3, stores in order
  EXPECT_EQ(hex(c.fun("0.0").code), "b2 b1 b0 2a 03 30 03 c0 c1 c2 51 63");
}

TEST_F(Golden, TryFinallyWithBreakAndReturn) {
  Compiled c = compile(
      "def f(x):\n"
      "    for i in x:\n"
      "        try:\n"
      "            if i:\n"
      "                break\n"
      "            return i\n"
      "        finally:\n"
      "            g()\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t g = c.q("g");
  //  0 b0 5f       x, GET_ITER_STACK
  //  2 4b 13       continue: FOR_ITER pop(23)
  //  4 c1          STORE_FAST i
  //  5 49 08       SETUP_FINALLY finally(15)
  //  7 b1 44 43    if i: ... POP_JUMP_IF_FALSE (13)
  // 10 40 4b 81    break: UNWIND_JUMP break(23), one level, drop the iterator
  // 13 b1 63       return i (the None before the finally label is dead code)
  // 15 12 g 34 00 59 5d   finally: g(), END_FINALLY
  // 21 42 2b       JUMP continue(2)
  // 23             pop = break label
  std::vector<uint8_t> want = {0xb0, 0x5f, 0x4b, 0x13, 0xc1, 0x49, 0x08, 0xb1, 0x44, 0x43, 0x40, 0x4b, 0x81,
                               0xb1, 0x63, 0x12, g, 0x34, 0x00, 0x59, 0x5d, 0x42, 0x2b, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
  EXPECT_EQ(c.fun("0.0").n_exc_stack, 1u);
}

TEST_F(Golden, BreakAtDepthZeroPopsTheIteratorAndJumps) {
  Compiled c = compile("def f(x):\n    for i in x:\n        break\n");
  ASSERT_TRUE(c.ok) << c.message;
  // 2 FOR_ITER pop(11); STORE i; four POP_TOP, 9 JUMP break(11); the loop's JUMP continue
  // is dead code and takes no bytes
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 5f 4b 07 c1 59 59 59 59 42 40 51 63");
}

TEST_F(Golden, ListComprehension) {
  Compiled c = compile("def f(s):\n    return [i + 1 for i in s if i]\n");
  ASSERT_TRUE(c.ok) << c.message;
  // f: MAKE_FUNCTION child 0, LOAD_FAST s, CALL_FUNCTION 1, RETURN
  EXPECT_EQ(hex(c.fun("0.0").code), "32 00 b0 34 01 63");
  // <listcomp>:
  // BUILD_LIST 0, the iterator argument, GET_ITER_STACK; top: FOR_ITER end; STORE i; filter;
  // i + 1; STORE_COMP; JUMP top; end: RETURN (the list)
  // 0 2b 00 | 2 b0 | 3 5f | 4 4b jj | 6 c1 | 7 b1 | 8 44 jj | 10 b1 81 f2 | 13 2f 14 | 15 42 jj | 17 63
  // FOR_ITER 4 -> 17: 17-6 = 11; POP_JUMP_IF_FALSE 8 -> 4: 4-10 = -6 -> 0x3a; JUMP 15 -> 4: -13 -> 0x33
  // STORE_COMP: list at index 5 (one iterator of four slots and the element above it)
  const Fun &lc = c.fun("0.0.0");
  EXPECT_EQ(lc.name, "<listcomp>");
  EXPECT_EQ(hex(lc.code), "2b 00 b0 5f 4b 0b c1 b1 44 3a b1 81 f2 2f 14 42 33 63");
  EXPECT_EQ(lc.n_pos_args, 1u);
}

TEST_F(Golden, NestedComprehensionStoresFourSlotsDeeper) {
  Compiled c = compile("r = {a: b for a in x for b in a}\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &dc = c.fun("0.0");
  EXPECT_EQ(dc.name, "<dictcomp>");
  //  0 2c 00  BUILD_MAP 0
  //  2 b0 5f  outer iterator
  //  4 4b 0e  FOR_ITER -> 20
  //  6 c1     STORE a
  //  7 b1 5f  inner iterator
  //  9 4b 07  FOR_ITER -> 18
  // 11 c2     STORE b
  // 12 b2 b1  value, key
  // 14 2f 29  STORE_COMP dict at 9: ((9 + 1) << 2) | 1
  // 16 42 37  JUMP -> 9
  // 18 42 30  JUMP -> 4
  // 20 63
  EXPECT_EQ(hex(dc.code), "2c 00 b0 5f 4b 0e c1 b1 5f 4b 07 c2 b2 b1 2f 29 42 37 42 30 63");
}

TEST_F(Golden, GeneratorExpressionYieldsFromANullFrame) {
  Compiled c = compile("def f(s):\n    return (i for i in s)\n");
  ASSERT_TRUE(c.ok) << c.message;
  // f: MAKE_FUNCTION, s, GET_ITER (heap), CALL 1
  EXPECT_EQ(hex(c.fun("0.0").code), "32 00 b0 5e 34 01 63");
  const Fun &g = c.fun("0.0.0");
  EXPECT_TRUE(g.is_generator);
  // LOAD_NULL, arg, LOAD_NULL, LOAD_NULL; top: FOR_ITER end; STORE i; i, YIELD_VALUE, POP_TOP;
  // JUMP top; end: None, RETURN
  //  0 53 | 1 b0 | 2 53 | 3 53 | 4 4b 06 (->12) | 6 c1 | 7 b1 | 8 67 | 9 59 | 10 42 38 (->4) | 12 51 63
  EXPECT_EQ(hex(g.code), "53 b0 53 53 4b 06 c1 b1 67 59 42 38 51 63");
}

TEST_F(Golden, ClosureOverACell) {
  Compiled c = compile(
      "def outer():\n"
      "    v = 1\n"
      "    def inner():\n"
      "        return v\n"
      "    return inner\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &o = c.fun("0.0");
  // inner is local 0, v the cell in slot 1: 1, STORE_DEREF 1, the cell object
  // (LOAD_FAST 1), MAKE_CLOSURE child 0 over 1 cell, STORE_FAST 0, LOAD_FAST 0, RETURN
  EXPECT_EQ(hex(o.code), "81 27 01 b1 20 00 01 c0 b0 63");
  EXPECT_EQ(hex(o.cells), "01");
  const Fun &in = c.fun("0.0.0");
  // the free variable arrives as hidden positional argument 0
  EXPECT_EQ(hex(in.code), "25 00 63");
  EXPECT_EQ(in.n_pos_args, 1u);
  EXPECT_TRUE(in.cells.empty());
}

TEST_F(Golden, IntermediateFunctionPassesAFreeVariableThrough) {
  Compiled c = compile(
      "def a():\n"
      "    x = 1\n"
      "    def b():\n"
      "        def c():\n"
      "            return x\n"
      "        return c\n"
      "    return b\n");
  ASSERT_TRUE(c.ok) << c.message;
  // b never names x but gets it free in slot 0 and closes c over it
  EXPECT_EQ(hex(c.named("b").code), "b0 20 00 01 c1 b1 63");
  EXPECT_EQ(c.named("b").n_pos_args, 1u);
  EXPECT_EQ(hex(c.named("c").code), "25 00 63");
}

TEST_F(Golden, ComparisonChainEvaluatesTheMiddleOnce) {
  Compiled c = compile("def f(a, b, c):\n    return a < b < c\n");
  ASSERT_TRUE(c.ok) << c.message;
  //  0 b0 b1 57 5b d7  a, b, DUP_TOP, ROT_THREE, LESS
  //  5 46 04           JUMP_IF_FALSE_OR_POP fail(11) (unsigned: offset as it stands)
  //  7 b2 d7           c, LESS
  //  9 42 42           JUMP end(13)
  // 11 5a 59           fail: ROT_TWO, POP_TOP (keep the False)
  // 13 63              end
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 b1 57 5b d7 46 04 b2 d7 42 42 5a 59 63");
}

TEST_F(Golden, NegatedOperatorsAreThePlainOnePlusNot) {
  Compiled c = compile("def f(a, b):\n    return (a not in b, a is not b)\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 b1 dd d3 b0 b1 de d3 2a 02 63");
}

TEST_F(Golden, StarArgumentsUseTheBitmapCall) {
  Compiled c = compile("def f(g, a, b, k):\n    g(*a, *b)\n    g(**k)\n");
  ASSERT_TRUE(c.ok) << c.message;
  // g, a, b, bitmap 0b11, CALL_FUNCTION_VAR_KW 2; g, NULL, k, bitmap 0, CALL_FUNCTION_VAR_KW
  // with n_kw 1: the operand 0x100 as a var-int is 82 00
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 b1 b2 83 35 02 59 b0 53 b3 80 35 82 00 59 51 63");
}

TEST_F(Golden, StarArgumentAfterAKeywordGoesBeforeThePairs) {
  Compiled c = compile("def f(g, a, b):\n    g(k=a, *b)\n");
  ASSERT_TRUE(c.ok) << c.message;
  // g, b (positional 0, bit 0), 'k', a, bitmap 1, CALL_FUNCTION_VAR_KW n_pos 1 n_kw 1
  std::vector<uint8_t> want = {0xb0, 0xb2, 0x10, c.q("k"), 0xb1, 0x81, 0x35, 0x82, 0x01, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, StarBasesCountTheClassBuildersExtraArguments) {
  Compiled c = compile("def f(b):\n    class A(*b):\n        pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  // LOAD_BUILD_CLASS, MAKE_FUNCTION, 'A', b, bitmap 1 << 2 (after the function and the
  // name), CALL_FUNCTION_VAR_KW 3
  std::vector<uint8_t> want = {0x54, 0x32, 0x00, 0x10, c.q("A"), 0xb0, 0x84, 0x35, 0x03, 0xc1, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, MethodCallsAvoidBoundMethods) {
  Compiled c = compile("def f(o):\n    o.m(1, k=2)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t m = c.q("m"), k = c.q("k");
  // o, LOAD_METHOD m, 1, 'k', 2, CALL_METHOD 1 | 1 << 8 (var-int 82 01)
  std::vector<uint8_t> want = {0xb0, 0x14, m, 0x81, 0x10, k, 0x82, 0x36, 0x82, 0x01, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, SuperMethodCall) {
  Compiled c = compile("class A(B):\n    def m(self, x):\n        return super().m(x)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t sup = c.q("super"), m = c.q("m");
  // super, __class__ (free, slot 0), self (slot 1), LOAD_SUPER_METHOD m, x, CALL_METHOD 1
  std::vector<uint8_t> want = {0x12, sup, 0x25, 0x00, 0xb1, 0x15, m, 0xb2, 0x36, 0x01, 0x63};
  EXPECT_EQ(hex(c.named("m").code), hex(want));
  // the class body returns the __class__ cell itself
  const Fun &body = c.named("A");
  EXPECT_EQ(hex(body.cells), "00");
  ASSERT_GE(body.code.size(), 2u);
  EXPECT_EQ(body.code[body.code.size() - 2], 0xb0);  // LOAD_FAST 0 (the cell), not None
}

TEST_F(Golden, TryExceptAsNameUnbindsTheName) {
  Compiled c = compile("def f():\n    try:\n        g()\n    except E as e:\n        h(e)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t g = c.q("g"), E = c.q("E"), h = c.q("h");
  //  0 48 07        SETUP_EXCEPT handler(9)
  //  2 12 g 34 00 59
  //  7 4a 18        POP_EXCEPT_JUMP success(33)
  //  9 57 12 E df   handler: DUP_TOP, E, EXCEPTION_MATCH
  // 13 44 51        POP_JUMP_IF_FALSE next(32)
  // 15 c0           STORE_FAST e
  // 16 49 07        SETUP_FINALLY finally(25)
  // 18 12 h b0 34 01 59   h(e)
  // 24 51           None
  // 25 51 c0 28 00 5d     finally: e = None; del e; END_FINALLY
  // 30 4a 01        POP_EXCEPT_JUMP done(33)
  // 32 5d           next: END_FINALLY re-raises what no clause matched
  // 33 51 63        success = done
  std::vector<uint8_t> want = {0x48, 0x07, 0x12, g, 0x34, 0x00, 0x59, 0x4a, 0x18, 0x57, 0x12, E, 0xdf,
                               0x44, 0x51, 0xc0, 0x49, 0x07, 0x12, h, 0xb0, 0x34, 0x01, 0x59, 0x51,
                               0x51, 0xc0, 0x28, 0x00, 0x5d, 0x4a, 0x01, 0x5d, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, WithStatement) {
  Compiled c = compile("def f(m):\n    with m as x:\n        x()\n");
  ASSERT_TRUE(c.ok) << c.message;
  // m, SETUP_WITH L(9), STORE x, x(), None, L: WITH_CLEANUP, END_FINALLY
  //  0 b0 | 1 47 06 | 3 c1 | 4 b1 34 00 | 7 59 | 8 51 | 9 5c | 10 5d
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 47 06 c1 b1 34 00 59 51 5c 5d 51 63");
}

TEST_F(Golden, ConstantConditionsCompileOnlyTheTakenBranch) {
  Compiled c = compile("def f():\n    if 0:\n        a()\n    while 1:\n        b()\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t b = c.q("b");
  // nothing for `if 0`; `while 1` has no initial jump: 0 top: b(), 5 JUMP top (-7 + 0x40)
  std::vector<uint8_t> want = {0x12, b, 0x34, 0x00, 0x59, 0x42, 0x39, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, CodeAfterReturnProducesNoBytes) {
  Compiled c = compile("def f():\n    return 1\n    g()\n    h()\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_EQ(hex(c.fun("0.0").code), "81 63");
}

TEST_F(Golden, EmptyModulesAndDocstringsCompileToReturnNone) {
  for (const char *src : {"", "# only a comment\n", "\"\"\"doc\"\"\"\n", "'doc'\n1\n...\n"}) {
    SCOPED_TRACE(src);
    Compiled c = compile(src);
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_EQ(hex(c.fun("0").code), "51 63");
  }
  Compiled f = compile("def f():\n    'doc'\n    return 1\n");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(hex(f.fun("0.0").code), "81 63");
}

TEST_F(Golden, ReplPrintsExpressionStatements) {
  Compiled repl = compile("x\n", true);
  ASSERT_TRUE(repl.ok) << repl.message;
  uint8_t rp = repl.q("__repl_print__"), x = repl.q("x");
  std::vector<uint8_t> want = {0x11, rp, 0x11, x, 0x34, 0x01, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(repl.fun("0").code), hex(want));
  Compiled file = compile("x\n");
  ASSERT_TRUE(file.ok);
  std::vector<uint8_t> want_file = {0x11, file.q("x"), 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(file.fun("0").code), hex(want_file));
}

TEST_F(Golden, OrderedDictDisplayKeepsSourceOrder) {
  Compiled c = compile("def f():\n    return OrderedDict({'b': 1, 'a': 2})\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t od = c.q("OrderedDict"), a = c.q("a"), b = c.q("b");
  // OrderedDict(), then value, key, STORE_MAP per item, no BUILD_MAP
  std::vector<uint8_t> want = {0x12, od, 0x34, 0x00, 0x81, 0x10, b, 0x62, 0x82, 0x10, a, 0x62, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, UnpackWithAStarredTarget) {
  Compiled c = compile("def f(s):\n    a, *b = s\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 31 01 c1 c2 51 63");
}

TEST_F(Golden, AugmentedAssignmentToASubscript) {
  Compiled c = compile("def f(x, i):\n    x[i] += 1\n");
  ASSERT_TRUE(c.ok) << c.message;
  // x, i, DUP_TOP_TWO, LOAD_SUBSCR, 1, INPLACE_ADD, ROT_THREE, STORE_SUBSCR
  EXPECT_EQ(hex(c.fun("0.0").code), "b0 b1 58 55 81 e5 5b 56 51 63");
}

TEST_F(Golden, DefaultsAndKeywordOnlyDefaults) {
  Compiled c = compile("def f(a, b=1, *, c=2):\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t cq = c.q("c"), f = c.q("f");
  // 1, BUILD_TUPLE 1, BUILD_MAP 0, 2, 'c', STORE_MAP, MAKE_FUNCTION_DEFARGS child 0, STORE_NAME f
  std::vector<uint8_t> want = {0x81, 0x2a, 0x01, 0x2c, 0x00, 0x82, 0x10, cq, 0x62, 0x33, 0x00, 0x16, f, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
  const Fun &fn = c.fun("0.0");
  EXPECT_EQ(fn.n_def_pos_args, 1u);
  EXPECT_EQ(fn.scope_flags & 0x08, 0x08u);
}

TEST_F(Golden, AsyncForLoop) {
  Compiled c = compile("async def f(it):\n    async for x in it:\n        g(x)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t aiter = c.q("__aiter__"), anext = c.q("__anext__"), stop = c.q("StopAsyncIteration"), g = c.q("g");
  //  0 b0 14 __aiter__ 36 00      it.__aiter__()
  //  5 48 0b                      continue: SETUP_EXCEPT handler(18)
  //  7 57 14 __anext__ 36 00      DUP_TOP, .__anext__()
  // 12 5e 51 68                   await: GET_ITER, None, YIELD_FROM
  // 15 c1                         STORE_FAST x
  // 16 4a 0a                      POP_EXCEPT_JUMP body(28)
  // 18 57 12 StopAsyncIteration df   handler: DUP_TOP, match
  // 22 44 43                      POP_JUMP_IF_FALSE reraise(27)
  // 24 59 4a 09                   POP_TOP, POP_EXCEPT_JUMP else(36)
  // 27 5d                         reraise: END_FINALLY
  // 28 12 g b1 34 01 59           body: g(x)
  // 34 42 21                      JUMP continue(5)
  // 36 59                         else = break: drop the async iterator
  std::vector<uint8_t> want = {0xb0, 0x14, aiter, 0x36, 0x00, 0x48, 0x0b, 0x57, 0x14, anext, 0x36, 0x00,
                               0x5e, 0x51, 0x68, 0xc1, 0x4a, 0x0a, 0x57, 0x12, stop, 0xdf, 0x44, 0x43,
                               0x59, 0x4a, 0x09, 0x5d, 0x12, g, 0xb1, 0x34, 0x01, 0x59, 0x42, 0x21,
                               0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
  EXPECT_EQ(c.fun("0.0").scope_flags, 0x11u);
}

TEST_F(Golden, AsyncWith) {
  Compiled c = compile("async def f(m):\n    async with m as x:\n        g()\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t aenter = c.q("__aenter__"), aexit = c.q("__aexit__"), base = c.q("BaseException"),
          cls = c.q("__class__"), g = c.q("g");
  //  0 b0 57 14 __aenter__ 36 00 5e 51 68   m, DUP_TOP, await m.__aenter__()
  //  9 c1                                   STORE_FAST x
  // 10 49 09                                SETUP_FINALLY finally(21)
  // 12 12 g 34 00 59                        g()
  // 17 51 5a 42 5f                          None, ROT_TWO, JUMP no_exc(52)
  // 21 57 12 BaseException df 44 57         finally: an exception? else POP_JUMP_IF_FALSE unwind(50)
  // 27 57 5b 5a 14 __aexit__ 5b 5b 57 13 __class__ 5a 51 36 03   __aexit__(type, exc, None)
  // 41 5e 51 68 44 51                       await it; POP_JUMP_IF_FALSE end(63)
  // 46 59 51 42 4d                          swallow: POP_TOP, None, JUMP end(63)
  // 50 5b 5b                                unwind: ROT_THREE, ROT_THREE
  // 52 14 __aexit__ 51 57 57 36 03 5e 51 68 59   no_exc: __aexit__(None, None, None), await, POP_TOP
  // 63 5d                                   end: END_FINALLY
  std::vector<uint8_t> want = {
      0xb0, 0x57, 0x14, aenter, 0x36, 0x00, 0x5e, 0x51, 0x68, 0xc1, 0x49, 0x09, 0x12, g, 0x34, 0x00, 0x59,
      0x51, 0x5a, 0x42, 0x5f, 0x57, 0x12, base, 0xdf, 0x44, 0x57, 0x57, 0x5b, 0x5a, 0x14, aexit, 0x5b, 0x5b,
      0x57, 0x13, cls, 0x5a, 0x51, 0x36, 0x03, 0x5e, 0x51, 0x68, 0x44, 0x51, 0x59, 0x51, 0x42, 0x4d, 0x5b,
      0x5b, 0x14, aexit, 0x51, 0x57, 0x57, 0x36, 0x03, 0x5e, 0x51, 0x68, 0x59, 0x5d, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

TEST_F(Golden, Await) {
  Compiled c = compile("async def h(x):\n    await x\n");
  ASSERT_TRUE(c.ok) << c.message;
  // x, LOAD_METHOD __await__, CALL_METHOD 0, None, YIELD_FROM, POP_TOP
  std::vector<uint8_t> want = {0xb0, 0x14, c.q("__await__"), 0x36, 0x00, 0x51, 0x68, 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0.0").code), hex(want));
}

// Short sequences inside `def f(a, b, c)`, hand-encoded; "gg" stands for the qstr index of g.
struct BodyCase {
  const char *body;
  const char *code;
};

const BodyCase kBodies[] = {
    // condition jumps: `or` jumping on false needs a local exit, `and` jumps straight out
    {"if a or b:\n        g()", "b0 43 43 b1 44 45 12 gg 34 00 59 51 63"},
    {"if a and b:\n        g()", "b0 44 48 b1 44 45 12 gg 34 00 59 51 63"},
    {"if not a:\n        g()", "b0 43 45 12 gg 34 00 59 51 63"},
    {"if a:\n        g()\n    else:\n        c = 1", "b0 44 47 12 gg 34 00 59 42 42 81 c2 51 63"},
    {"while a:\n        g()", "42 45 12 gg 34 00 59 b0 43 38 51 63"},
    // value forms of and/or keep the deciding operand
    {"return a or b", "b0 45 01 b1 63"},
    {"return a and b and c", "b0 46 04 b1 46 01 b2 63"},
    {"return a if b else c", "b1 44 43 b0 42 41 b2 63"},
    // displays
    {"return {a: b}", "2c 01 b1 b0 62 63"},
    {"return {a, b}", "b0 b1 2d 02 63"},
    {"return [a]", "b0 2b 01 63"},
    {"return ()", "2a 00 63"},
    {"return a[b:c], a[::b], a[b:]", "b0 b1 b2 2e 02 55 b0 51 51 b1 2e 03 55 b0 b1 51 2e 02 55 2a 03 63"},
    // attributes and augmented attribute assignment
    {"a.x += b", "b0 57 13 xx b1 e5 5a 18 xx 51 63"},
    {"del a.x, a[b]", "b0 53 5a 18 xx b0 b1 53 5b 56 51 63"},
    {"raise a from b", "b0 b1 66"},
    {"raise", "64"},
    {"assert a, b", "b0 43 46 12 ae b1 34 01 65 51 63"},
    {"c = a = b", "b1 57 c2 c0 51 63"},
    {"a: int = b", "b1 c0 51 63"},
    {"c = lambda: a", "b0 20 00 01 c2 51 63"},
};

TEST_F(Golden, ShortSequences) {
  for (const BodyCase &bc : kBodies) {
    SCOPED_TRACE(bc.body);
    std::string src = std::string("def f(a, b, c):\n    ") + bc.body + "\n";
    Compiled c = compile(src);
    ASSERT_TRUE(c.ok) << c.message;
    std::string want = bc.code;
    auto put = [&](const char *tag, const char *name) {
      size_t at = want.find(tag);
      while (at != std::string::npos) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c.q(name));
        want.replace(at, 2, buf);
        at = want.find(tag);
      }
    };
    if (want.find("gg") != std::string::npos) put("gg", "g");
    if (want.find("xx") != std::string::npos) put("xx", "x");
    if (want.find("ae") != std::string::npos) put("ae", "AssertionError");
    EXPECT_EQ(hex(c.fun("0.0").code), want);
  }
}

}  // namespace
}  // namespace comptest
