// Parser: tree shapes and simplification, constant folding checked against CPython,
// const(), constant tuples, syntax errors with their lines, deep nesting, ownership of
// the lexer, and a robustness sweep over mutated sources through the fuzzing entry.
#include <cstring>
#include <string>
#include <vector>

#include "parser_fixture.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/reader.h"

namespace parsetest {
namespace {

class ParseTest : public ParserTest {};

// The tree of an expression parsed as eval input, without the eval_input wrapper.
std::string expr(const std::string &src) {
  std::string t = parse_text(src, ZV_PARSE_EVAL_INPUT);
  const std::string head = "eval_input(";
  const std::string tail = ", eval_input_2())";
  if (t.compare(0, head.size(), head) == 0 && t.size() > head.size() + tail.size() &&
      t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
    return t.substr(head.size(), t.size() - head.size() - tail.size());
  }
  return t;
}

TEST_F(ParseTest, GrammarTableOrder) {
  EXPECT_STREQ(zv_parse_rule_name(RULE_file_input), "file_input");
  EXPECT_EQ(RULE_expr_stmt, 5);
  EXPECT_EQ(RULE_atom_paren, 45);
  EXPECT_EQ(RULE_yield_expr, 57);
  EXPECT_STREQ(zv_parse_rule_name(58), "const_object");
  EXPECT_STREQ(zv_parse_rule_name(59), "generic_colon_test");
  EXPECT_STREQ(zv_parse_rule_name(100), "import_as_names_paren");
  EXPECT_STREQ(zv_parse_rule_name(144), "atom");
  EXPECT_STREQ(zv_parse_rule_name(175), "yield_arg_from");
}

TEST_F(ParseTest, TreeShapesAndSimplification) {
  struct Case {
    const char *src;
    const char *tree;
  };
  const Case cases[] = {
      {"(1 + 2) * 3", "9"},
      {"1 / 2", "const(0.5)"},
      {"1 // 0", "term(1, tok:OP_DBL_SLASH, 0)"},
      {"x", "x"},
      {"(x)", "x"},
      {"((x))", "x"},
      {"(x,)", "atom_paren(testlist_comp(x))"},
      {"(1,)", "const((1,))"},
      {"[x,]", "atom_bracket(testlist_comp(x))"},
      {"[x]", "atom_bracket(x)"},
      {"[1, 2]", "atom_bracket(testlist_comp(1, 2))"},
      {"()", "atom_paren(-)"},
      {"(1, 2)", "const((1, 2))"},
      {"(1, 2, 3)", "const((1, 2, 3))"},
      {"(1, 2,)", "const((1, 2))"},
      {"(1, y)", "atom_paren(testlist_comp(1, y))"},
      {"(1, 2, y)", "atom_paren(testlist_comp(1, 2, y))"},
      {"(1, (2, 3), None, 'a', ...)", "const((1, (2, 3), None, 'a', Ellipsis))"},
      {"((), 1)", "const(((), 1))"},
      {"a[1, 2]", "atom_expr_normal(a, trailer_bracket(const((1, 2))))"},
      {"a.b.c", "atom_expr_normal(a, atom_expr_trailers(trailer_period(b), trailer_period(c)))"},
      {"f(x)", "atom_expr_normal(f, trailer_paren(x))"},
      {"f(x, *y, **z)", "atom_expr_normal(f, trailer_paren(arglist(x, arglist_star(y), arglist_dbl_star(z))))"},
      {"x if y else z", "test_if_expr(x, test_if_else(y, z))"},
      {"a < b < c", "comparison(a, tok:OP_LESS, b, tok:OP_LESS, c)"},
      {"a not in b", "comparison(a, comp_op_not_in(), b)"},
      {"a is not b", "comparison(a, comp_op_is(comp_op_is_not()), b)"},
      {"lambda x: x", "lambdef(x, x, -)"},
      {"'abc'", "'abc'"},
      {"'a' 'b'", "'ab'"},
      {"b'xy'", "const(b'xy')"},
      {"{1: 2}", "atom_brace(dictorsetmaker_item(1, 2))"},
      {"-x ** 2", "factor_2(tok:OP_MINUS, power(x, 2))"},
      {"(x := 5)", "namedexpr_test(x, 5)"},
      {"errno.ENOENT", "2"},
      {"errno.ENOTCONN + 1", "129"},
      {"errno.EFOO", "atom_expr_normal(errno, trailer_period(EFOO))"},
      {"os.ENOENT", "atom_expr_normal(os, trailer_period(ENOENT))"},
      {"errno.ENOENT.x", "atom_expr_normal(errno, atom_expr_trailers(trailer_period(ENOENT), trailer_period(x)))"},
      {"[i for i in y]", "atom_bracket(testlist_comp(i, comp_for(i, y, -, -)))"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(expr(c.src), c.tree) << c.src;
  }
}

TEST_F(ParseTest, StatementShapes) {
  struct Case {
    const char *src;
    const char *tree;
  };
  const Case cases[] = {
      {"x = 1", "expr_stmt(x, 1)"},
      {"x = 1, 2", "expr_stmt(x, const((1, 2)))"},
      {"x = y = 2", "expr_stmt(x, expr_stmt_assign_list(y, 2))"},
      {"x += 1", "expr_stmt(x, expr_stmt_augassign(tok:DEL_PLUS_EQUAL, 1))"},
      {"x = 1 if True or y else 2", "expr_stmt(x, test_if_expr(1, test_if_else(tok:KW_TRUE, 2)))"},
      {"pass", "pass_stmt()"},
      {"x; y", "simple_stmt_2(expr_stmt(x, -), expr_stmt(y, -))"},
      {"x;", "simple_stmt_2(expr_stmt(x, -))"},
      {"import a.b as c", "import_name(dotted_as_name(dotted_name(a, b), c))"},
      {"from . import x", "import_from(tok:DEL_PERIOD, import_as_name(x, -))"},
      {"def f(a, b=1): return a", "funcdef(f, typedargslist(a, typedargslist_name(b, -, 1)), -, return_stmt(a), -)"},
      {"if x:\n  y\nelse:\n  z\n", "if_stmt(x, expr_stmt(y, -), -, expr_stmt(z, -))"},
      {"for i in 1, 2: pass", "for_stmt(i, const((1, 2)), pass_stmt(), -)"},
      {"'''doc'''\nx = 1\n", "file_input_2(pass_stmt(), expr_stmt(x, 1))"},
      {"'doc'", "pass_stmt()"},
      {"1 + 2\nb'x'\n...\nx\n", "file_input_2(pass_stmt(), pass_stmt(), pass_stmt(), expr_stmt(x, -))"},
      {"", "file_input(-)"},
      {"\n\n", "tok:NEWLINE"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_text(c.src), c.tree) << c.src;
  }
  // At the prompt a lone constant stays a statement (and is echoed).
  EXPECT_EQ(parse_text("'doc'\n", ZV_PARSE_SINGLE_INPUT), "expr_stmt('doc', -)");
  EXPECT_EQ(parse_text("1 + 2\n", ZV_PARSE_SINGLE_INPUT), "expr_stmt(3, -)");
}

TEST_F(ParseTest, TreePrinter) {
  std::string out;
  zv_obj_t exc = catch_raise([&] {
    const char *src = "x = f(1, 'ab', 2.5)\n";
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src, std::strlen(src), 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    zv_print_t print = testrt::string_print(&out);
    zv_parse_node_print(&print, tree.root, 0);
  });
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  EXPECT_EQ(out,
            "expr_stmt(1) (n=2)\n"
            "  id(x)\n"
            "  atom_expr_normal(1) (n=2)\n"
            "    id(f)\n"
            "    trailer_paren(1) (n=1)\n"
            "      arglist(1) (n=3)\n"
            "        int(1)\n"
            "        str(ab)\n"
            "        literal const(2.5)\n");
}

TEST_F(ParseTest, LogicalFolding) {
  struct Case {
    const char *src;
    const char *tree;
  };
  const Case cases[] = {
      {"True or y", "tok:KW_TRUE"},
      {"False or y", "y"},
      {"x or 1 or y", "or_test(x, 1)"},
      {"x or 0 or y", "or_test(x, y)"},
      {"x or 0", "or_test(x, 0)"},
      {"0 and y", "0"},
      {"1 and y", "y"},
      {"x and 0 and y", "and_test(x, 0)"},
      {"x and '' and y", "and_test(x, '')"},
      {"not 0", "tok:KW_TRUE"},
      {"not (1, 2)", "tok:KW_FALSE"},
      {"not ()", "tok:KW_TRUE"},
      {"not None", "tok:KW_TRUE"},
      {"not x", "not_test_2(x)"},
      {"not not 1", "tok:KW_TRUE"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(expr(c.src), c.tree) << c.src;
  }
}

// Folded constant expressions agree with CPython (floats rounded to single precision).
TEST_F(ParseTest, ArithmeticFoldingMatchesCPython) {
  const std::vector<std::string> exprs = {
      "(1 + 2) * 3", "7 // 2", "-7 // 2", "7 // -2", "7 % 3", "-7 % 3", "7 % -3", "2 ** 10", "2 ** 62",
      "(-3) ** 3", "-2 ** 2", "~5", "~-1", "+7", "-(-7)", "1 << 40", "-1 >> 3", "1 >> 100", "5 | 3",
      "5 ^ 3", "5 & 3", "6 & 3 | 8 ^ 1", "0x7fffffff + 1", "1_000 * 1_000_000", "2 ** 30", "-2 ** 30",
      "1 / 2", "1 / 3", "2 ** -1", "2 ** -3", "1.5 * 4", "7.5 % 2", "-7.5 % 2", "7.5 // 2", "-7.5 // 2",
      "0.1 + 0.2", "1e10 / 3", "3 - 4.25", "10 // 2.5", "2.0 ** 0.5", "1 - 2 + 3 - 4",
      "100 // 7 * 7 + 100 % 7", "4611686018427387904 // 3", "-(2 ** 62)",
  };
  std::string program = "import struct\n"
                        "def f32(v):\n"
                        "    return struct.unpack('f', struct.pack('f', v))[0]\n"
                        "for e in [";
  for (const std::string &e : exprs) {
    program += "'" + e + "', ";
  }
  program += "]:\n"
             "    v = eval(e)\n"
             "    print(repr(v) if isinstance(v, int) else repr(f32(v)))\n";
  std::string ref = python_output(program, "");
  std::vector<std::string> want;
  size_t pos = 0;
  while (pos < ref.size()) {
    size_t end = ref.find('\n', pos);
    want.push_back(ref.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(want.size(), exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    std::string got;
    zv_obj_t value = ZV_OBJ_NULL;
    zv_obj_t exc = catch_raise([&] {
      zv_lexer_t *lex =
          zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, exprs[i].data(), exprs[i].size(), 0);
      zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_EVAL_INPUT);
      zv_parse_node_struct_t *root = ZV_PARSE_NODE_STRUCT(tree.root);
      zv_parse_node_t pn = root->nodes[0];
      if (ZV_PARSE_NODE_IS_SMALL_INT(pn) || ZV_PARSE_NODE_IS_STRUCT_KIND(pn, RULE_const_object)) {
        value = zv_parse_node_convert_to_obj(pn);
      }
    });
    ASSERT_EQ(exc, ZV_OBJ_NULL) << exprs[i] << ": " << exc_text(exc);
    ASSERT_NE(value, ZV_OBJ_NULL) << exprs[i] << " was not folded: " << expr(exprs[i]);
    if (zv_obj_is_float(value)) {
      // Compare as numbers: print the single-precision value with full double digits.
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%.17g", double(zv_obj_float_get(value)));
      // CPython's single-precision value as this system's float word holds it.
      double want_v = double(zv_obj_float_get(zv_obj_new_float(std::strtof(want[i].c_str(), nullptr))));
      EXPECT_EQ(double(zv_obj_float_get(value)), want_v) << exprs[i] << " gave " << buf << ", CPython " << want[i];
    } else {
      EXPECT_EQ(repr(value), want[i]) << exprs[i];
    }
  }
}

TEST_F(ParseTest, FoldingIsAbandonedWhenTheOperationFails) {
  struct Case {
    const char *src;
    const char *tree;
  };
  const Case cases[] = {
      {"1 // 0", "term(1, tok:OP_DBL_SLASH, 0)"},
      {"1 % 0", "term(1, tok:OP_PERCENT, 0)"},
      {"1 / 0", "term(1, tok:OP_SLASH, 0)"},
      {"1.0 / 0", "term(const(1.0), tok:OP_SLASH, 0)"},
      {"0 ** -1", "power(0, -1)"},
      {"1 << -1", "shift_expr(1, tok:OP_DBL_LESS, -1)"},
      {"1 << 70", "shift_expr(1, tok:OP_DBL_LESS, 70)"},
      {"2 ** 64", "power(2, 64)"},
      {"~1.5", "factor_2(tok:OP_TILDE, const(1.5))"},
      {"1.5 | 1", "expr(const(1.5), 1)"},
      {"(-8) ** 0.5", "power(-8, const(0.5))"},
      {"2 @ 3", "term(2, tok:OP_AT, 3)"},
      {"'a' + 'b'", "arith_expr('a', tok:OP_PLUS, 'b')"},
      {"x + 1 + 2", "arith_expr(x, tok:OP_PLUS, 1, tok:OP_PLUS, 2)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(expr(c.src), c.tree) << c.src;
  }
  // A partly folded power (0 ** -1 keeps its operands as written) still parses.
  EXPECT_EQ(expr("9223372036854775807 + 1"), "arith_expr(const(9223372036854775807), tok:OP_PLUS, 1)");
}

TEST_F(ParseTest, ConstDeclarations) {
  EXPECT_EQ(parse_text("_X = const(5)\ny = _X + 1\n"), "file_input_2(pass_stmt(), expr_stmt(y, 6))");
  EXPECT_EQ(parse_text("Y = const(5)\nz = Y * 2\n"), "file_input_2(expr_stmt(Y, 5), expr_stmt(z, 10))");
  EXPECT_EQ(parse_text("_T = const((1, 2))\nx = _T\n"), "file_input_2(pass_stmt(), expr_stmt(x, const((1, 2))))");
  EXPECT_EQ(parse_text("_B = const(1 << 3)\nx = _B | 1\n"), "file_input_2(pass_stmt(), expr_stmt(x, 9))");
  EXPECT_EQ(parse_text("_S = const('text')\nx = _S\n"), "file_input_2(pass_stmt(), expr_stmt(x, const('text')))");
  // Only uses as atoms are replaced: attribute names stay names.
  EXPECT_EQ(parse_text("_A = const(1)\nx._A = _A\n"),
            "file_input_2(pass_stmt(), expr_stmt(atom_expr_normal(x, trailer_period(_A)), 1))");
  // A second declaration becomes an assignment to a literal, which the compiler refuses.
  EXPECT_EQ(parse_text("Y = const(5)\nY = const(6)\n"), "file_input_2(expr_stmt(Y, 5), expr_stmt(5, atom_expr_normal(const, trailer_paren(6))))");
  ParseError e = parse_error("a = 1\nZ = const(y)\n");
  EXPECT_EQ(e.type, "SyntaxError");
  EXPECT_EQ(e.message, "constant must be a constant value");
  EXPECT_EQ(e.line, 2u);
  // const() with a non-call form is an ordinary expression.
  EXPECT_EQ(parse_text("X = const"), "expr_stmt(X, const)");
}

TEST_F(ParseTest, SyntaxErrorKindsAndLines) {
  struct Case {
    const char *src;
    zv_parse_input_kind_t kind;
    const char *type;
    const char *message;
    size_t line;
  };
  const Case cases[] = {
      {"", ZV_PARSE_EVAL_INPUT, "SyntaxError", "invalid syntax", 1},
      {"", ZV_PARSE_SINGLE_INPUT, "SyntaxError", "invalid syntax", 1},
      {"  x = 1\n", ZV_PARSE_FILE_INPUT, "IndentationError", "unexpected indent", 1},
      {"x = 1\n  y = 2\n", ZV_PARSE_FILE_INPUT, "IndentationError", "unexpected indent", 2},
      {"if x:\n    a\n  b\n", ZV_PARSE_FILE_INPUT, "IndentationError",
       "unindent doesn't match any outer indent level", 3},
      {"x = 'abc\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax", 1},
      {"x = 0x\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax for integer with base 16", 1},
      {"x = 012\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax for integer with base 0", 1},
      {"x = 1.2.3\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax for number", 1},
      {"x = [1, 2\ny = 3\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax", 2},
      {"1 2", ZV_PARSE_EVAL_INPUT, "SyntaxError", "invalid syntax", 1},
      // a literal beyond the small-int range is valid; a malformed long one is not
      {"x = 0b111111111111111111111111111111111111111112\n", ZV_PARSE_FILE_INPUT, "SyntaxError", "invalid syntax for integer with base 2", 1},
  };
  for (const Case &c : cases) {
    ParseError e = parse_error(c.src, c.kind);
    EXPECT_EQ(e.type, c.type) << c.src;
    EXPECT_EQ(e.message, c.message) << c.src;
    EXPECT_EQ(e.line, c.line) << c.src;
  }
  EXPECT_EQ(parse_text("00"), "pass_stmt()");   // zeros only are fine
  EXPECT_EQ(parse_text("x = 0o17 + 0b11"), "expr_stmt(x, 18)");
}

// Lines of syntax errors agree with CPython's compile() on sources where both report
// the token at fault.
TEST_F(ParseTest, SyntaxErrorLinesMatchCPython) {
  const std::vector<std::string> sources = {
      "x = 1\ny = = 2\n",
      "def f(:\n  pass\n",
      "if x:\npass\n",
      "for x in y:\n  pass\nelse\n",
      "x = 1 +\n",
      "a b\n",
      "class C:\n  def f(self):\n    return\n   x = 1\n",
      "x = 1\n  y = 2\n",
      "x = 'abc\n",
      "x = 0x\n",
      "print(1))\n",
      "\n\n\nlambda x: yield\n",
      "while True\n  pass\n",
      "try:\n  x\nfinally\n",
      "x = 08\n",
      "x = 1e\n",
      "@\ndef f(): pass\n",
      "import\n",
      "from . import\n",
      "def f():\n    x = 1\n    y = (2 +\n         3))\n",
      "a = 1\nb = 2\nc = 3 3\n",
      "if a:\n  pass\nelif:\n  pass\n",
      "with open(f) as:\n  pass\n",
      "# comment\n\n\ndef\n",
      "x = [i for i in]\n",
  };
  std::string program = "import sys, warnings\nwarnings.simplefilter('ignore')\n"
                        "for src in sys.stdin.read().split('\\0'):\n"
                        "    try:\n"
                        "        compile(src, 'x', 'exec')\n"
                        "        print(0)\n"
                        "    except SyntaxError as e:\n"
                        "        print(e.lineno)\n";
  std::string joined;
  for (size_t i = 0; i < sources.size(); ++i) {
    joined += (i ? std::string(1, '\0') : std::string()) + sources[i];
  }
  std::string ref = python_output(program, joined);
  std::vector<size_t> want;
  size_t pos = 0;
  while (pos < ref.size()) {
    size_t end = ref.find('\n', pos);
    want.push_back(std::stoul(ref.substr(pos, end - pos)));
    pos = end + 1;
  }
  ASSERT_EQ(want.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    ParseError e = parse_error(sources[i]);
    EXPECT_FALSE(e.type.empty()) << sources[i];
    EXPECT_EQ(e.line, want[i]) << sources[i] << "(" << e.type << ": " << e.message << ")";
  }
}

TEST_F(ParseTest, DeepNestingParsesWithoutMachineRecursion) {
  // 2000 levels parse and fold without touching the machine stack.
  std::string src = std::string(2000, '(') + "1" + std::string(2000, ')');
  EXPECT_EQ(expr(src), "1");
  std::string neg = std::string(4000, '-') + "7";
  EXPECT_EQ(expr(neg), "7");
  std::string lists = std::string(2000, '[') + std::string(2000, ']');
  std::string t = expr(lists);
  EXPECT_EQ(t.substr(0, 26), "atom_bracket(atom_bracket(");
}

TEST_F(ParseTest, NestingBeyondTheHeapRaisesMemoryError) {
  for (char open : {'(', '[', '{'}) {
    char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    std::string src = std::string(300000, open) + "1" + std::string(300000, close);
    ParseError e = parse_error(src, ZV_PARSE_EVAL_INPUT);
    EXPECT_EQ(e.type, "MemoryError") << open;
  }
  // The runtime stays usable afterwards.
  EXPECT_EQ(expr("(1 + 1)"), "2");
}

// A reader that counts how often it is closed: the parser frees its lexer in every outcome.
struct CountingSource {
  const char *src;
  size_t pos;
  int closed;
};
size_t counting_read(void *h, byte *buf, size_t size) {
  auto *c = static_cast<CountingSource *>(h);
  size_t n = std::strlen(c->src + c->pos);
  n = n < size ? n : size;
  std::memcpy(buf, c->src + c->pos, n);
  c->pos += n;
  return n;
}
void counting_close(void *h) { static_cast<CountingSource *>(h)->closed += 1; }

TEST_F(ParseTest, LexerIsFreedInEveryOutcome) {
  struct Case {
    const char *src;
    const char *raises;  // "" when it parses
  };
  const Case cases[] = {
      {"x = 1\n", ""},
      {"x = = 1\n", "SyntaxError"},
      {"x = 1\ny = '\\N{BULLET}'\n", "NotImplementedError"},
      {"'\\N{BULLET}'\n", "NotImplementedError"},  // raised while reading the first token
      {"x = const(y)\n", "SyntaxError"},
      {"x = 0b2\n", "SyntaxError"},
  };
  for (const Case &c : cases) {
    static CountingSource cs;
    cs = CountingSource{c.src, 0, 0};
    zv_obj_t exc = catch_raise([&] {
      zv_reader_t reader;
      zv_reader_new_stream(&reader, &cs, counting_read, counting_close);
      zv_lexer_t *lex = zv_lexer_new(ZV_QSTR__lt_module_gt_, reader);
      zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
      zv_parse_tree_clear(&tree);
      EXPECT_EQ(tree.chunk, nullptr);
    });
    if (c.raises[0] == 0) {
      EXPECT_EQ(exc, ZV_OBJ_NULL) << c.src << exc_text(exc);
    } else {
      ASSERT_NE(exc, ZV_OBJ_NULL) << c.src;
      EXPECT_STREQ(zv_obj_get_type_str(exc), c.raises) << c.src;
    }
    EXPECT_EQ(cs.closed, 1) << c.src;
  }
}

size_t tree_bytes(const std::string &src) {
  static size_t total;
  total = 0;
  zv_obj_t exc = catch_raise([&] {
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    for (zv_parse_chunk_t *c = tree.chunk; c != nullptr; c = c->union_.next) {
      total += c->alloc;
    }
    zv_parse_tree_clear(&tree);
  });
  EXPECT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  return total;
}

TEST_F(ParseTest, ChunksHoldOnlyWhatTheTreeKeeps) {
  // expr_stmt (8 + 2 * 4 bytes) and one constant-object node (8 + 4): the items of a
  // constant tuple, and an inner constant tuple, leave nothing behind.
  EXPECT_EQ(tree_bytes("x = (1, 2, 3, 4, 5, 6, 7, 8)\n"), 28u);
  EXPECT_EQ(tree_bytes("x = (1, (2, 3), 4)\n"), 28u);
  EXPECT_EQ(tree_bytes("x = 1, 2.5\n"), 28u);  // the float's own node is given back too
  // A large module spreads over chunks that are all linked into the tree.
  std::string big;
  for (int i = 0; i < 2000; ++i) {
    big += "v" + std::to_string(i) + " = f(" + std::to_string(i) + ", x)\n";
  }
  EXPECT_GT(tree_bytes(big), 2000u * 16u);
}

// The fuzzing entry survives mutated and random input and reports only the errors a
// source can cause.
TEST_F(ParseTest, MutatedSourcesNeverCrash) {
  const std::string seed =
      "import a.b as c\nfrom . import (x, y,)\n@d(1)\nclass K(B, metaclass=M):\n"
      "    '''doc'''\n    def m(self, a, *b, c=1, **d) -> int:\n        global g\n"
      "        try:\n            return [i ** 2 for i in range(a) if i % 2]\n"
      "        except (E, F) as e:\n            raise X from e\n        finally:\n"
      "            del a[1:2, ::3]\n    async def n(self):\n        async with a as b:\n"
      "            await c\n        yield from z\nx = {1: 2, 3: k}; y = {s, t}\n"
      "z = f'{x!r:>{w}}' + b'\\x00' + r'\\d' + '''t\n'''\nw = lambda *a, k=0: (a, k)\n"
      "_C = const(1 << 4)\nassert x, 'm'\nwhile 1:\n    if x: break\n    elif y: continue\n"
      "    else: pass\nv = (yield)\nnonlocal q\nq = not a or b and c is not d\n";
  // Literal-heavy text for the lexer's string, escape, f-string and number paths.
  const std::string seed2 = R"SRC(a = f'{x!r:>{w}} {y=} {{}} {d["k"]:{p}.{q}}' 'p{' f"{z}"
b = b'\x00\377\u0041' rb'\d' '\q' '\x4g' '\U0010ffff' '''t\
'''
c = 0x_ff + 0o17 + 0b1_0 + 1_000.5e-3 + .5j + 1E5 + 00 + 9999999999 + 1 if 2 else 3
if a:
	if b:
        c = (1,
  2)
    \
    d
)SRC";
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
  };
  const char alphabet[] = "()[]{}:;,.=+-*/%<>!~@&|^'\"\\#\n\t fxrb0123456789_jeE{}";
  size_t parsed = 0, failed = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = iter % 2 ? seed2 : seed;
    int edits = 1 + int(next() % 6);
    for (int k = 0; k < edits; ++k) {
      size_t at = next() % (s.size() + 1);
      switch (next() % 4) {
        case 0: s.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]); break;
        case 1: if (at < s.size()) s.erase(at, 1 + next() % 8); break;
        case 2: if (at < s.size()) s[at] = char(next() & 0xff); break;
        default: s.insert(at, s.substr(next() % s.size(), next() % 20)); break;
      }
    }
    if (iter % 10 == 0) {
      s.clear();
      for (int k = 0; k < 200; ++k) {
        s += char(next() & 0xff);
      }
    }
    zv_obj_t exc;
    if (zv_parse_buffer_checked(s.data(), s.size(), zv_parse_input_kind_t(iter % 3), &exc)) {
      ++parsed;
    } else {
      ++failed;
      const zv_obj_type_t *t = zv_obj_get_type(exc);
      bool expected = zv_obj_is_subclass_fast(t, &zv_type_SyntaxError) || t == &zv_type_MemoryError ||
                      t == &zv_type_NotImplementedError;
      EXPECT_TRUE(expected) << exc_text(exc) << " from:\n" << s;
    }
  }
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(failed, 0u);
  ParseError ok = parse_error(seed);
  EXPECT_EQ(ok.type, "") << ok.message << " @" << ok.line;
}

}  // namespace
}  // namespace parsetest

namespace parsetest {
namespace {

// A heap small enough that the parse itself triggers collections: everything the tree
// refers to (chunks, constant objects) must survive them.
class SmallHeapParseTest : public ParserTest {
 protected:
  size_t heap_bytes() const override { return 128 * 1024; }
};

TEST_F(SmallHeapParseTest, TreeSurvivesCollectionsDuringAndAfterParsing) {
  const int kLines = 500;
  std::string src;
  for (int i = 0; i < kLines; ++i) {
    src += "v" + std::to_string(i) + " = ('a long string number " + std::to_string(i) + "', " + std::to_string(i) +
           ".5, 1 << 40, -" + std::to_string(i) + ")\n";
  }
  static zv_parse_tree_t tree;  // also a root the collector cannot see: only the stack copy below is
  std::vector<std::string> got;
  gc_info_t info{};
  zv_obj_t exc = catch_raise([&] {
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
    zv_parse_tree_t local = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    tree = local;
    gc_collect();
    gc_info(&info);
    // Allocate over the freed space: anything wrongly collected is overwritten.
    for (int i = 0; i < 200; ++i) {
      (void)m_malloc_maybe(64);
    }
    zv_parse_node_struct_t *root = ZV_PARSE_NODE_STRUCT(local.root);
    size_t n = ZV_PARSE_NODE_STRUCT_NUM_NODES(root);
    for (size_t i = 0; i < n; ++i) {
      zv_parse_node_struct_t *stmt = ZV_PARSE_NODE_STRUCT(root->nodes[i]);
      got.push_back(repr(zv_parse_node_convert_to_obj(stmt->nodes[1])));
    }
    zv_parse_tree_clear(&local);
  });
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  ASSERT_EQ(got.size(), size_t(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(got[size_t(i)], "('a long string number " + std::to_string(i) + "', " + std::to_string(i) +
                                  ".5, 1099511627776, " + std::to_string(-i) + ")");
  }
  // The live tree fills most of the heap, so the parse had to collect on the way.
  EXPECT_GT(info.used, info.total / 2);
}

}  // namespace
}  // namespace parsetest
