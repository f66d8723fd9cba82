// Compile errors: each reports its type, the line of the offending node and the
// enclosing block; user-reachable limits raise instead of emitting wrong code.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "compiler_fixture.h"

namespace comptest {
namespace {

using Errors = CompilerTest;

// One rejected source and what its error must report. The table below feeds two tests, so a new
// row has to hold in both.
struct ErrorCase {
  const char *src;
  size_t line;
  // The simple name of the innermost scope being compiled, with no outer path: a nested g is "g",
  // a comprehension is "<listcomp>". Parameter defaults belong to the scope around the def, so
  // `def f(a=1, b)` reports "<module>" while the duplicate name in `def f(a, a)` reports "f".
  const char *block;
  const char *message_part;  // the role of the message
};

// A row must raise SyntaxError here and also be rejected by CPython, unless its text contains one
// of the fragments in deliberate_difference().
const ErrorCase kSyntaxErrors[] = {
    {"def f(a, a):\n    pass\n", 1, "f", "argument name reused"},
    {"def f(**k, a):\n    pass\n", 1, "f", "invalid syntax"},
    {"def f(*a, *b):\n    pass\n", 1, "f", "invalid syntax"},
    {"def f(a=1, b):\n    pass\n", 1, "<module>", "non-default argument"},
    {"nonlocal x\n", 1, "<module>", "nonlocal in outer code"},
    {"def f():\n    nonlocal x\n", 2, "f", "no binding for nonlocal"},
    {"def f():\n    x = 1\n    global x\n", 3, "f", "redefined as global"},
    {"def f():\n    x = 1\n    def g():\n        global x\n        nonlocal x\n", 5, "g", "redefined as nonlocal"},
    {"def f():\n    def g():\n        x = 1\n        break\n", 4, "g", "'break' outside loop"},
    {"continue\n", 1, "<module>", "'continue' outside loop"},
    {"x = 1\nreturn x\n", 2, "<module>", "'return' outside function"},
    {"class A:\n    return 1\n", 2, "A", "'return' outside function"},
    {"x = 1\ny = (yield x)\n", 2, "<module>", "'yield' outside function"},
    {"x = [(yield) for i in y]\n", 1, "<listcomp>", "'yield' outside function"},
    {"await x\n", 1, "<module>", "'await' outside function"},
    {"async def f():\n    yield from x\n", 2, "f", "'yield from' inside async function"},
    {"def f():\n    async for x in y:\n        pass\n", 2, "f", "async for/with outside async function"},
    {"def f():\n    async with x:\n        pass\n", 2, "f", "async for/with outside async function"},
    {"try:\n    pass\nexcept:\n    pass\nexcept E:\n    pass\n", 3, "<module>", "default 'except' must be last"},
    {"def f():\n    from m import *\n", 2, "f", "import * not at module level"},
    {"f(**a, b)\n", 1, "<module>", "positional arg after **"},
    {"f(a=1, b)\n", 1, "<module>", "positional arg after keyword arg"},
    {"f(a=1, (x for x in y))\n", 1, "<module>", "positional arg after keyword arg"},
    {"f(a, x for x in y)\n", 1, "<module>", "generator expression must be parenthesized"},
    {"f(x for x in y, a)\n", 1, "<module>", "generator expression must be parenthesized"},
    {"class A(x for x in y):\n    pass\n", 1, "<module>", "generator expression must be parenthesized"},
    {"f(**a, *b)\n", 1, "<module>", "* arg after **"},
    {"f(1=2)\n", 1, "<module>", "LHS of keyword arg must be an id"},
    // errors at leaves take the line of the rule around them
    {"x = 1\n\ndef f(a=1, b):\n    pass\n", 3, "<module>", "non-default argument"},
    {"x = 1\ny = 2\n1 = x\n", 3, "<module>", "can't assign to literal"},
    {"x = 1\nfor 1 in y:\n    pass\n", 2, "<module>", "can't assign to literal"},
    {"def f():\n    return super()\n", 2, "f", "super() can't find self"},
    {"x = {1: 2, 3}\n", 1, "<module>", "expecting key:value for dict"},
    {"x = {1, 2: 3}\n", 1, "<module>", "expecting just a value for set"},
    {"@zorvin.native\ndef f():\n    pass\n", 1, "<module>", "invalid decorator"},
    {"x, *a, *b = c\n", 1, "<module>", "multiple *x in assignment"},
    {"x = [*a]\n", 1, "<module>", "*x must be assignment target"},
    {"x = (1, *a)\n", 1, "<module>", "*x must be assignment target"},
    {"f() = 1\n", 1, "<module>", "can't assign to expression"},
    {"() = x\n", 1, "<module>", "can't assign to expression"},
    {"(a for a in b) = x\n", 1, "<module>", "can't assign to expression"},
    {"a + b = x\n", 1, "<module>", "can't assign to expression"},
    // an annotated tuple or list would unpack the value as if unannotated
    {"x = 1\ns, t: int = u\n", 2, "<module>", "only single target"},
    {"def f():\n    (s, t): int = u\n", 2, "f", "only single target"},
    {"[s]: int = u\n", 1, "<module>", "only single target"},
    {"((s, t)): int = u\n", 1, "<module>", "only single target"},
    {"s, t: int\n", 1, "<module>", "only single target"},
    {"f(): int\n", 1, "<module>", "illegal target for annotation"},
    {"def g():\n    a + b: int\n", 2, "g", "illegal target for annotation"},
    {"x = 1\n\"k\": int\n", 2, "<module>", "illegal target for annotation"},
    {"x, y += 1\n", 1, "<module>", "illegal expression for augmented assignment"},
    {"(a.b := 1)\n", 1, "<module>", "can't assign to expression"},
    {"del f()\n", 1, "<module>", "can't delete expression"},
    {"del ()\n", 1, "<module>", "can't delete expression"},
    {"del (a for a in b)\n", 1, "<module>", "can't delete expression"},
    {"def f():\n    pass\n\ndef g(x):\n    for i in x:\n        def h():\n            y = 2\n            continue\n",
     8, "h", "'continue' outside loop"},
};

// SCOPED_TRACE names the failing row by its source. A row that compiles ends the whole test,
// because the fields compared after it describe an error; a wrong field lets the loop go on.
TEST_F(Errors, SyntaxErrorTable) {
  for (const ErrorCase &e : kSyntaxErrors) {
    SCOPED_TRACE(e.src);
    Compiled c = compile(e.src);
    ASSERT_FALSE(c.ok);
    EXPECT_EQ(c.type, "SyntaxError");
    EXPECT_EQ(c.line, e.line);
    EXPECT_EQ(c.block, e.block);
    // Matched as a substring, so the wording around the key phrase may change without touching the
    // table.
    EXPECT_NE(c.message.find(e.message_part), std::string::npos) << c.message;
  }
}

// Whether CPython (/usr/bin/python3) accepts src as a module.
bool cpython_compiles(const std::string &src) {
  // A writable array and not a literal pointer, because mkstemp replaces the X's in place; from
  // then on it holds the real file name.
  char path[] = "/tmp/comptest_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  // Only the unique name is needed: the stream below opens the file again by path.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the interpreter reads it.
  std::ofstream(path) << src;
  // Going through a file keeps quotes and newlines in src away from the shell. compile() in 'exec'
  // mode parses and compiles without running anything, and the traceback of a rejected source is
  // discarded.
  std::string cmd = std::string("/usr/bin/python3 -c \"import sys; compile(open(sys.argv[1]).read(), 't', 'exec')\" ") +
                    path + " 2>/dev/null";
  // An uncaught SyntaxError makes the interpreter exit with a nonzero status, so zero means
  // accepted.
  int rc = std::system(cmd.c_str());
  unlink(path);
  return rc == 0;
}

// Where this system rejects what CPython accepts, on purpose: starred display items,
// decorators under `zorvin`, super() without self,
// the empty tuple as an assignment or deletion target.
bool deliberate_difference(const std::string &src) {
  // Plain substring tests over the whole source, so each fragment must be narrow enough to miss
  // unrelated rows: "() = x" matches the empty-tuple row but not `f() = 1`, which CPython rejects
  // too.
  for (const char *s : {"[*a]", "(1, *a)", "zorvin", "super()", "() = x", "del ()"}) {
    if (src.find(s) != std::string::npos) return true;
  }
  return false;
}

// The equality works in both directions: a row CPython accepts fails unless it is listed as a
// difference, and a listed row fails if CPython rejects it.
TEST_F(Errors, CPythonRejectsTheSameSources) {
  for (const ErrorCase &e : kSyntaxErrors) {
    SCOPED_TRACE(e.src);
    EXPECT_EQ(cpython_compiles(e.src), deliberate_difference(e.src));
  }
}

// Sources the error table's neighbours must not trip over.
TEST_F(Errors, NearMissesCompile) {
  // Each source is legal but close to a rejected form: `f(a=1, *b)` against `f(a=1, b)`, or `[] =
  // c` against `() = x`.
  const char *ok[] = {
      "def f(a, b=1, *c, d, e=2, **g):\n    pass\n",
      "def f(*, a):\n    pass\n",
      "f(*a, b, *c, d=1, **e)\n",
      "f(a, b=1, **c, **d)\n",
      "f(x for x in y)\n",
      "f(a=1, *b)\n",
      "f(a, (x for x in y))\n",
      "x, *a = c\n",
      "[a, *b] = c\n",
      "[] = c\n",
      "del (a, b), c[0], d.e\n",
      "def f():\n    x = 1\n    def g():\n        nonlocal x\n        x = 2\n",
      "def f():\n    global x\n    global x\n",
      "async def f():\n    async for x in y:\n        pass\n    async with a as b, c:\n        pass\n    await z\n",
      "@zorvin.bytecode\ndef f():\n    pass\n",
  };
  for (const char *src : ok) {
    SCOPED_TRACE(src);
    Compiled c = compile(src);
    EXPECT_TRUE(c.ok) << c.type << ": " << c.message;
    if (std::string(src).find("zorvin") == std::string::npos) {
      EXPECT_TRUE(cpython_compiles(src));
    }
  }
}

// For n_stars = 2 this gives `f(*a, *a, )`; the trailing comma is legal in a call.
std::string star_call(size_t n_stars) {
  std::string s = "f(";
  for (size_t i = 0; i < n_stars; i++) s += "*a, ";
  return s + ")\n";
}

TEST_F(Errors, StarArgumentIndexLimit) {
  EXPECT_TRUE(compile(star_call(30)).ok);  // indexes 0..29 fit the bitmap
  // The bitmap has one bit per positional index, so the 31st star would need bit 30.
  Compiled c = compile(star_call(31));
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
  EXPECT_NE(c.message.find("too many args"), std::string::npos);
}

// `for` with n nested try blocks around a break: unwind depth n.
std::string nested_try_break(size_t n) {
  // Each level indents by one space. With n = 2 the `try` lines sit at 8 and 9 spaces and the
  // break at 10, then the `finally` lines close them from the inside out at 9 and 8.
  std::string s = "def f(x):\n    for i in x:\n";
  std::string indent = "        ";
  for (size_t k = 0; k < n; k++) {
    s += indent + "try:\n";
    indent += " ";
  }
  s += indent + "break\n";
  // The test comes before the decrement, so the unsigned counter gives exactly n rounds, and none
  // for n = 0.
  for (size_t k = n; k-- > 0;) {
    indent.pop_back();
    s += indent + "finally:\n" + indent + " pass\n";
  }
  return s;
}

TEST_F(Errors, UnwindDepthAbove127IsASyntaxError) {
  Compiled ok = compile(nested_try_break(127));
  ASSERT_TRUE(ok.ok) << ok.message;
  const std::vector<uint8_t> &code = ok.named("f").code;
  // UNWIND_JUMP's count byte: 127 levels plus the iterator flag
  bool found = false;
  // The jump offset after opcode 0x40 may take one or two bytes, so the count byte is looked for
  // at both places. It holds the levels with 0x80 added for the iterator: 127 + 0x80 = 0xff.
  for (size_t k = 0; k + 3 < code.size(); k++) {
    if (code[k] == 0x40 && (code[k + 2] == 0xff || code[k + 3] == 0xff)) found = true;
  }
  EXPECT_TRUE(found);

  Compiled c = compile(nested_try_break(128));
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
  EXPECT_EQ(c.block, "f");
  EXPECT_EQ(c.line, 2 + 128 + 1u);  // the break statement
}

// A function whose first n locals are plain and whose last one is captured.
std::string many_locals_then_cell(size_t n_plain) {
  // Because g reads c, c is a cell, while the v names and g stay plain locals.
  std::string s = "def f():\n";
  for (size_t k = 0; k < n_plain; k++) s += "    v" + std::to_string(k) + " = 0\n";
  s += "    c = 1\n    def g():\n        return c\n    return g\n";
  return s;
}

TEST_F(Errors, CellSlotAbove255IsASyntaxError) {
  // g is a local too, so 254 plain ones put the cell at slot 255
  Compiled ok = compile(many_locals_then_cell(254));
  ASSERT_TRUE(ok.ok) << ok.message;
  // Cells are numbered after the plain locals, whatever the order of assignment: v0 to v253 take
  // slots 0 to 253, g takes 254 and c gets 255, the last that fits a byte.
  EXPECT_EQ(hex(ok.named("f").cells), "ff");
  Compiled c = compile(many_locals_then_cell(255));
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
  EXPECT_EQ(c.block, "f");
  // The limit concerns the function as a whole, and the line expected is that of its def.
  EXPECT_EQ(c.line, 1u);
}

// g reads every v, so all n are cells of f and free variables of g.
std::string closure_over(size_t n) {
  std::string s = "def f():\n";
  for (size_t k = 0; k < n; k++) s += "    v" + std::to_string(k) + " = 0\n";
  s += "    def g():\n        return (";
  for (size_t k = 0; k < n; k++) s += "v" + std::to_string(k) + ", ";
  s += ")\n    return g\n";
  return s;
}

TEST_F(Errors, ClosureOverMoreThan255CellsIsASyntaxError) {
  // 255 cells plus the local g keep every cell slot below 256
  Compiled ok = compile(closure_over(255));
  ASSERT_TRUE(ok.ok) << ok.message;
  // g declares no parameters; its free variables arrive as hidden positional arguments, one per
  // captured cell.
  EXPECT_EQ(ok.named("g").n_pos_args, 255u);
  // With g in slot 0 the cells would take slots 1 to 256, so the cell count and the highest slot
  // both pass 255. Only the error type is checked.
  Compiled c = compile(closure_over(256));
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
}

TEST_F(Errors, TooManyLabelsRaisesInsteadOfCollidingWithTheLoopFlag) {
  // each `if` takes two labels; 16400 of them pass 0x8000
  std::string s = "def f(x):\n";
  // That makes 32800 labels against 0x8000 = 32768. The condition is a parameter because a
  // constant one would compile only the taken branch.
  for (int k = 0; k < 16400; k++) s += "    if x:\n        pass\n";
  Compiled c = compile(s);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "RuntimeError");
  EXPECT_EQ(c.block, "f");
}

// Parentheses and unary minus nest in two different grammar rules. Compiling successfully is also
// accepted: the main point is that the process survives, and the small fixed heap makes
// MemoryError a valid outcome.
TEST_F(Errors, DeepNestingRaisesInsteadOfOverflowingTheStack) {
  std::string s = "x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + "\n";
  std::string t = "x = " + std::string(20000, '-') + "y\n";
  for (const std::string &src : {s, t}) {
    Compiled c = compile(src);
    if (!c.ok) {
      EXPECT_TRUE(c.type == "RuntimeError" || c.type == "MemoryError" || c.type == "SyntaxError") << c.type;
    }
  }
}

TEST_F(Errors, EmitterLimitsReportTheBlock) {
  // 256 targets before the star: the unpack count no longer fits its byte
  std::string s = "def f(x):\n    ";
  for (int k = 0; k < 256; k++) s += "a" + std::to_string(k) + ", ";
  s += "*b = x\n";
  Compiled c = compile(s);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
  EXPECT_EQ(c.block, "f");
  EXPECT_EQ(c.line, 1u);
  // 255 fit
  std::string t = "def f(x):\n    ";
  for (int k = 0; k < 255; k++) t += "a" + std::to_string(k) + ", ";
  t += "*b = x\n";
  EXPECT_TRUE(compile(t).ok);
}

// The call operand keeps the positional count in its low byte and the keyword count above it, so
// 256 positional arguments would encode as 0x100, which means no positional and one keyword
// argument.
TEST_F(Errors, CallArgumentCountLimit) {
  std::string ok = "f(", bad = "f(";
  for (int k = 0; k < 255; k++) ok += "1, ";
  for (int k = 0; k < 256; k++) bad += "1, ";
  EXPECT_TRUE(compile(ok + ")\n").ok);
  Compiled c = compile("x = 1\n" + bad + ")\n");
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.type, "SyntaxError");
  EXPECT_EQ(c.line, 2u);
}

TEST_F(Errors, OnlyTheFirstErrorIsReported) {
  Compiled c = compile("x = 1\nbreak\ncontinue\nreturn\n");
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.line, 2u);
  EXPECT_NE(c.message.find("break"), std::string::npos);
}

}  // namespace
}  // namespace comptest
