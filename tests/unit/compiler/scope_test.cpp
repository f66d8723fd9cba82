// Scope analysis seen through the compiled code: slots, name kinds, closing over,
// parameters and flags.
#include <string>

#include "compiler_fixture.h"
#include "py/lexer.h"

namespace comptest {
namespace {

using Scopes = CompilerTest;

bool has_op(const Fun &f, uint8_t op, uint8_t arg) {
  for (size_t k = 0; k + 1 < f.code.size(); k++) {
    if (f.code[k] == op && f.code[k + 1] == arg) return true;
  }
  return false;
}

TEST_F(Scopes, StarParameterFollowsKeywordOnlyParameters) {
  Compiled c = compile("def f(a, *args, b, **kw):\n    return a, b, args, kw\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &f = c.fun("0.0");
  // slots a=0, b=1, args=2, kw=3
  EXPECT_EQ(hex(f.code), "b0 b1 b2 b3 2a 04 63");
  EXPECT_EQ(f.n_pos_args, 1u);
  EXPECT_EQ(f.n_kwonly_args, 1u);
  EXPECT_EQ(f.params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.scope_flags, 0x06u);  // * and ** parameters
}

TEST_F(Scopes, StarParameterSwapsWithTheLastKeywordOnlyOne) {
  Compiled c = compile("def f(a, *r, b, c):\n    return r\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &f = c.fun("0.0");
  EXPECT_EQ(hex(f.code), "b3 63");  // r follows a, b and c
  EXPECT_EQ(f.n_kwonly_args, 2u);
}

TEST_F(Scopes, ClassBodyLooksUpByNameAndMethodsUseGlobals) {
  Compiled c = compile("class A:\n    y = x\n    def m(self):\n        return x\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t x = c.q("x"), y = c.q("y");
  EXPECT_TRUE(has_op(c.named("A"), 0x11, x));  // LOAD_NAME x
  EXPECT_TRUE(has_op(c.named("A"), 0x16, y));  // STORE_NAME y
  EXPECT_TRUE(has_op(c.named("m"), 0x12, x));  // LOAD_GLOBAL x
  // no method needs __class__: the body returns None
  const Fun &body = c.named("A");
  EXPECT_EQ(body.code[body.code.size() - 2], 0x51);
  EXPECT_TRUE(body.cells.empty());
}

TEST_F(Scopes, ClassBodyUsesOfClassGoThroughTheNamespace) {
  // __class__ has no slot in a class body that no method captures
  Compiled c = compile("class A:\n    __class__ = 1\n    x = __class__\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t q = c.q("__class__");
  EXPECT_TRUE(has_op(c.named("A"), 0x16, q));  // STORE_NAME
  EXPECT_TRUE(has_op(c.named("A"), 0x11, q));  // LOAD_NAME
}

TEST_F(Scopes, ClassVariablesAreNotVisibleToMethods) {
  Compiled c = compile("def f():\n    class A:\n        v = 1\n        def m(self):\n            return v\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_TRUE(has_op(c.named("m"), 0x12, c.q("v")));  // global, not a closure
  EXPECT_EQ(c.named("m").n_pos_args, 1u);
}

TEST_F(Scopes, WalrusInAModuleComprehensionMakesAGlobal) {
  Compiled c = compile("w = [y := i for i in r]\nprint(y)\n");
  ASSERT_TRUE(c.ok) << c.message;
  uint8_t y = c.q("y");
  EXPECT_TRUE(has_op(c.named("<listcomp>"), 0x17, y));  // STORE_GLOBAL y
  EXPECT_TRUE(has_op(c.fun("0"), 0x12, y));              // the module reads it as a global too
}

TEST_F(Scopes, WalrusInAFunctionComprehensionBindsTheFunctionsName) {
  Compiled c = compile("def f(r):\n    [y := i for i in r]\n    return y\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &f = c.named("f");
  const Fun &lc = c.named("<listcomp>");
  EXPECT_FALSE(f.cells.empty());                // y is a cell of f
  EXPECT_TRUE(has_op(lc, 0x27, 0x00));          // STORE_DEREF in the comprehension
  EXPECT_EQ(lc.n_pos_args, 2u);                 // the hidden cell plus the iterator
}

TEST_F(Scopes, GlobalAndNonlocalDeclarations) {
  Compiled c = compile(
      "def f():\n"
      "    global g\n"
      "    g = 1\n"
      "    n = 0\n"
      "    def h():\n"
      "        nonlocal n\n"
      "        n = 2\n"
      "    return h\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_TRUE(has_op(c.named("f"), 0x17, c.q("g")));  // STORE_GLOBAL g
  EXPECT_TRUE(has_op(c.named("h"), 0x27, 0x00));      // STORE_DEREF n
}

TEST_F(Scopes, GeneratorAndAsyncFlags) {
  Compiled c = compile("def g():\n    yield 1\nasync def a():\n    await b\ndef p():\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_EQ(c.named("g").scope_flags, 0x01u);
  EXPECT_TRUE(c.named("g").is_generator);
  EXPECT_EQ(c.named("a").scope_flags, 0x11u);
  EXPECT_EQ(c.named("p").scope_flags, 0x00u);
  EXPECT_FALSE(c.named("p").is_generator);
}

TEST_F(Scopes, ManyLocalsUseTheLongForms) {
  std::string s = "def f():\n";
  for (int k = 0; k < 17; k++) s += "    v" + std::to_string(k) + " = " + std::to_string(k) + "\n";
  s += "    return v16\n";
  Compiled c = compile(s);
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &f = c.named("f");
  EXPECT_TRUE(has_op(f, 0x26, 16));  // STORE_FAST_N 16
  EXPECT_TRUE(has_op(f, 0x24, 16));  // LOAD_FAST_N 16
  EXPECT_EQ(f.code[f.code.size() - 1], 0x63);
}

TEST_F(Scopes, DeletesUseTheNamesKind) {
  Compiled c = compile("def f(a):\n    del a\ndel b\n");
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_TRUE(has_op(c.named("f"), 0x28, 0x00));  // DELETE_FAST 0
  EXPECT_TRUE(has_op(c.fun("0"), 0x19, c.q("b")));  // DELETE_NAME b
}

TEST_F(Scopes, BytecodeDecoratorIsNotCompiledAsACall) {
  Compiled c = compile("@zorvin.bytecode\ndef f():\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  std::vector<uint8_t> want = {0x32, 0x00, 0x16, c.q("f"), 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Scopes, DecoratorsApplyInnermostFirst) {
  Compiled c = compile("@a\n@b.c(1)\ndef f():\n    pass\n");
  ASSERT_TRUE(c.ok) << c.message;
  // a; b, .c, (1); MAKE_FUNCTION; two calls with one argument; STORE f
  std::vector<uint8_t> want = {0x11, c.q("a"), 0x11, c.q("b"), 0x13, c.q("c"), 0x81, 0x34, 0x01,
                               0x32, 0x00, 0x34, 0x01, 0x34, 0x01, 0x16, c.q("f"), 0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Scopes, ImportForms) {
  Compiled c = compile("import a.b.c\nimport a.b as d\nfrom ..m import x as y, z\n");
  ASSERT_TRUE(c.ok) << c.message;
  std::vector<uint8_t> want = {
      0x80, 0x51, 0x1b, c.q("a.b.c"), 0x16, c.q("a"),                          // import a.b.c
      0x80, 0x51, 0x1b, c.q("a.b"), 0x13, c.q("b"), 0x16, c.q("d"),            // import a.b as d
      0x82, 0x10, c.q("x"), 0x10, c.q("z"), 0x2a, 0x02, 0x1b, c.q("m"),        // level 2, fromlist
      0x1c, c.q("x"), 0x16, c.q("y"), 0x1c, c.q("z"), 0x16, c.q("z"), 0x59,  // names, drop module
      0x51, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Scopes, ModuleConstantsTableHoldsFileNameFirstAndKeepsSignedZerosApart) {
  Compiled c = compile("a = 0.0\nb = -0.0\nc = 0.0\nd = 'a string longer than ten bytes'\n");
  ASSERT_TRUE(c.ok) << c.message;
  ASSERT_FALSE(c.qstrs.empty());
  EXPECT_EQ(c.qstrs[0], "test.py");
  // 0.0 and -0.0 are different constants; the second 0.0 reuses the first
  EXPECT_EQ(c.n_consts, 3u);
}

TEST_F(Scopes, AssertVanishesAboveOptimisationLevel0) {
  Compiled at0 = compile("assert x\n");
  ASSERT_TRUE(at0.ok);
  EXPECT_GT(at0.fun("0").code.size(), 2u);
  zv_compile_set_optimise_level(1);
  Compiled at1 = compile("assert x, y\n");
  ASSERT_TRUE(at1.ok);
  EXPECT_EQ(hex(at1.fun("0").code), "51 63");
}

TEST_F(Scopes, EvalInputReturnsTheExpression) {
  Compiled c = compile_eval("a + 1\n");
  ASSERT_TRUE(c.ok) << c.message;
  std::vector<uint8_t> want = {0x11, c.q("a"), 0x81, 0xf2, 0x63};
  EXPECT_EQ(hex(c.fun("0").code), hex(want));
}

TEST_F(Scopes, ReplEchoesModuleLevelExpressionsOnly) {
  // an expression inside a module-level block is still at module level
  Compiled c = compile("if a:\n    b\n\n", true);
  ASSERT_TRUE(c.ok) << c.message;
  EXPECT_TRUE(has_op(c.fun("0"), 0x11, c.q("__repl_print__")));
  // inside a function it is just evaluated and dropped
  Compiled d = compile("def f():\n    b\n\n", true);
  ASSERT_TRUE(d.ok) << d.message;
  std::vector<uint8_t> want = {0x12, d.q("b"), 0x59, 0x51, 0x63};
  EXPECT_EQ(hex(d.named("f").code), hex(want));
}

TEST_F(Scopes, LambdaThatYieldsReturnsNone) {
  Compiled c = compile("g = lambda: (yield 1)\n");
  ASSERT_TRUE(c.ok) << c.message;
  const Fun &l = c.named("<lambda>");
  EXPECT_TRUE(l.is_generator);
  EXPECT_EQ(hex(l.code), "81 67 59 51 63");  // 1, YIELD_VALUE, POP_TOP, None, RETURN
}

}  // namespace
}  // namespace comptest
