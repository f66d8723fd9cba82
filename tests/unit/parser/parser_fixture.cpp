/*
 * Runs the lexer and parser on source strings and turns what comes out, including raised
 * exceptions, into plain C++ values that tests can compare. The lexing and parsing helpers share
 * one path: the work happens inside catch_raise, results are copied out of interpreter memory
 * while they are still alive, and a non-null exception is turned into text afterwards. Reference
 * answers come from a separate python3 process fed through temporary files. The optimise level is
 * global state, so the fixture resets it around tests.
 */
#include "parser_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "py/gc.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace parsetest {

void ParserTest::on_start() { zv_compile_set_optimise_level(0); }

void ParserTest::on_stop() { zv_compile_set_optimise_level(0); }

// Indexed by token number, so the order must follow the token enumeration exactly. An entry too
// many does not compile, but a missing one leaves a null pointer at the end of the array, which
// token_name would hand out as a name.
static const char *const kTokenNames[ZV_TOKEN_NUMBER_OF] = {
    "END", "INVALID", "DEDENT_MISMATCH", "LONELY_STRING_OPEN", "MALFORMED_FSTRING", "NEWLINE", "INDENT",
    "DEDENT", "NAME", "INTEGER", "FLOAT_OR_IMAG", "STRING", "BYTES", "ELLIPSIS",
    "KW_FALSE", "KW_NONE", "KW_TRUE", "KW___DEBUG__", "KW_AND", "KW_AS", "KW_ASSERT", "KW_ASYNC", "KW_AWAIT",
    "KW_BREAK", "KW_CLASS", "KW_CONTINUE", "KW_DEF", "KW_DEL", "KW_ELIF", "KW_ELSE", "KW_EXCEPT",
    "KW_FINALLY", "KW_FOR", "KW_FROM", "KW_GLOBAL", "KW_IF", "KW_IMPORT", "KW_IN", "KW_IS", "KW_LAMBDA",
    "KW_NONLOCAL", "KW_NOT", "KW_OR", "KW_PASS", "KW_RAISE", "KW_RETURN", "KW_TRY", "KW_WHILE", "KW_WITH",
    "KW_YIELD",
    "OP_ASSIGN", "OP_TILDE", "OP_LESS", "OP_MORE", "OP_DBL_EQUAL", "OP_LESS_EQUAL", "OP_MORE_EQUAL",
    "OP_NOT_EQUAL", "OP_PIPE", "OP_CARET", "OP_AMPERSAND", "OP_DBL_LESS", "OP_DBL_MORE", "OP_PLUS",
    "OP_MINUS", "OP_STAR", "OP_AT", "OP_DBL_SLASH", "OP_SLASH", "OP_PERCENT", "OP_DBL_STAR",
    "DEL_PIPE_EQUAL", "DEL_CARET_EQUAL", "DEL_AMPERSAND_EQUAL", "DEL_DBL_LESS_EQUAL", "DEL_DBL_MORE_EQUAL",
    "DEL_PLUS_EQUAL", "DEL_MINUS_EQUAL", "DEL_STAR_EQUAL", "DEL_AT_EQUAL", "DEL_DBL_SLASH_EQUAL",
    "DEL_SLASH_EQUAL", "DEL_PERCENT_EQUAL", "DEL_DBL_STAR_EQUAL",
    "DEL_PAREN_OPEN", "DEL_PAREN_CLOSE", "DEL_BRACKET_OPEN", "DEL_BRACKET_CLOSE", "DEL_BRACE_OPEN",
    "DEL_BRACE_CLOSE", "DEL_COMMA", "DEL_COLON", "DEL_PERIOD", "DEL_SEMICOLON", "DEL_EQUAL",
    "DEL_MINUS_MORE",
};

const char *token_name(unsigned kind) { return kind < ZV_TOKEN_NUMBER_OF ? kTokenNames[kind] : "?"; }

std::string repr(zv_obj_t obj) { return testrt::printed(obj, PRINT_REPR); }

// Collects tokens up to and including END, or up to limit tokens, in which case END is absent. If
// lexing raises, the tokens read so far are kept and a RAISED entry with the exception text comes
// last.
std::vector<Token> lex_all(const std::string &src, size_t limit) {
  std::vector<Token> toks;
  // The lexer lives on the GC heap; the vector only takes copies.
  static zv_lexer_t *lex;
  // Cleared so that a raise during construction does not leave an earlier call's freed lexer to be
  // freed again below.
  lex = nullptr;
  zv_obj_t exc = catch_raise([&] {
    lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
    for (size_t i = 0; i < limit; ++i) {
      // The first token is already loaded when the lexer is created; stepping before recording it
      // would lose it.
      if (i != 0) {
        zv_lexer_to_next(lex);  // no local with a destructor is alive across a raise
      }
      Token t;
      t.kind = token_name(lex->tok_kind);
      t.text.assign(lex->vstr.buf, lex->vstr.len);
      t.line = lex->tok_line;
      t.column = lex->tok_column;
      toks.push_back(t);
      if (lex->tok_kind == ZV_TOKEN_END) {
        break;
      }
    }
  });
  if (exc != ZV_OBJ_NULL) {
    Token t;
    t.kind = "RAISED";
    t.text = exc_text(exc);
    toks.push_back(t);
  }
  zv_lexer_free(lex);
  return toks;
}

// Like the hex stream in the lexer tests but on one line with raw text, which suits short expected
// strings: "x = 1\n" gives "NAME:x DEL_EQUAL INTEGER:1 NEWLINE".
std::string token_line(const std::vector<Token> &toks) {
  std::string out;
  for (const Token &t : toks) {
    if (t.kind == "END") {
      break;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += t.kind;
    if (t.kind == "NAME" || t.kind == "INTEGER" || t.kind == "FLOAT_OR_IMAG" || t.kind == "STRING" ||
        t.kind == "BYTES" || t.kind == "RAISED") {
      out += ':' + t.text;
    }
  }
  return out;
}

// Writes a tree recursively as rule(child, child), with "-" for an empty slot, names bare, strings
// in quotes and tokens as tok:KIND. The leaf checks come first because a node may be read as a
// struct only once it is known not to be a leaf.
static void node_text(std::string &out, zv_parse_node_t pn) {
  if (ZV_PARSE_NODE_IS_NULL(pn)) {
    out += '-';
  } else if (ZV_PARSE_NODE_IS_SMALL_INT(pn)) {
    out += std::to_string(ZV_PARSE_NODE_LEAF_SMALL_INT(pn));
  } else if (ZV_PARSE_NODE_IS_ID(pn)) {
    out += qstr_str(ZV_PARSE_NODE_LEAF_ARG(pn));
  } else if (ZV_PARSE_NODE_IS_STRING(pn)) {
    out += '\'';
    out += qstr_str(ZV_PARSE_NODE_LEAF_ARG(pn));
    out += '\'';
  } else if (ZV_PARSE_NODE_IS_TOKEN(pn)) {
    out += "tok:";
    out += token_name(unsigned(ZV_PARSE_NODE_LEAF_ARG(pn)));
  } else {
    zv_parse_node_struct_t *pns = ZV_PARSE_NODE_STRUCT(pn);
    unsigned kind = ZV_PARSE_NODE_STRUCT_KIND(pns);
    // A constant node holds an object and not child nodes, so it is printed by its repr and must
    // not reach the loop below.
    if (kind == RULE_const_object) {
      out += "const(" + repr(zv_parse_node_const_object(pns)) + ")";
      return;
    }
    out += zv_parse_rule_name(kind);
    out += '(';
    size_t n = ZV_PARSE_NODE_STRUCT_NUM_NODES(pns);
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) {
        out += ", ";
      }
      node_text(out, pns->nodes[i]);
    }
    out += ')';
  }
}

static size_t error_line(zv_obj_t exc) {
  size_t n;
  size_t *words;
  zv_obj_exception_get_traceback(exc, &n, &words);
  // The second word of the first traceback entry is the line. Fewer than three words means there
  // is no full entry, and 0 stands for no line.
  return n >= 3 ? words[1] : 0;
}

std::string parse_text(const std::string &src, zv_parse_input_kind_t kind) {
  std::string out;
  zv_obj_t exc = catch_raise([&] {
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
    zv_parse_tree_t tree = zv_parse(lex, kind);
    // The text has to be built before the tree is cleared, since the nodes it walks belong to the
    // tree.
    node_text(out, tree.root);
    zv_parse_tree_clear(&tree);
  });
  if (exc != ZV_OBJ_NULL) {
    return "raised " + exc_text(exc) + " @" + std::to_string(error_line(exc));
  }
  return out;
}

ParseError parse_error(const std::string &src, zv_parse_input_kind_t kind) {
  ParseError e;
  zv_obj_t exc = catch_raise([&] {
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
    zv_parse_tree_t tree = zv_parse(lex, kind);
    zv_parse_tree_clear(&tree);
  });
  if (exc != ZV_OBJ_NULL) {
    e.type = zv_obj_get_type_str(exc);
    std::string text = exc_text(exc);
    // Splits "SyntaxError: malformed f-string" at the first ": ", so later colons stay in the
    // message; an exception without text gives an empty message. If nothing was raised, e keeps
    // its defaults.
    size_t colon = text.find(": ");
    e.message = colon == std::string::npos ? "" : text.substr(colon + 2);
    e.line = error_line(exc);
  }
  return e;
}

std::string python_output(const std::string &program, const std::string &input) {
  char prog_path[] = "/tmp/parsetest_prog_XXXXXX";
  char in_path[] = "/tmp/parsetest_in_XXXXXX";
  // mkstemp writes the unique name into the array, which is why the paths are writable arrays and
  // not pointers to literals.
  int pf = mkstemp(prog_path);
  int inf = mkstemp(in_path);
  if (pf < 0 || inf < 0) {
    ADD_FAILURE() << "cannot create temporary files";
    return "";
  }
  (void)!write(pf, program.data(), program.size());
  (void)!write(inf, input.data(), input.size());
  close(pf);
  close(inf);
  // Input goes through a file because popen opens a pipe in one direction only, and that one is
  // needed for the output.
  std::string cmd = std::string("/usr/bin/python3 ") + prog_path + " < " + in_path;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return out;
  }
  char buf[4096];
  size_t n;
  // Reads to the end before pclose, so the child is never left blocked on a full pipe. Appending
  // by length keeps NUL bytes in the output.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  int rc = pclose(p);
  // An uncaught Python exception gives a nonzero status, so the calling test fails here with the
  // program shown, even if the partial output looks usable.
  EXPECT_EQ(rc, 0) << "python3 failed on:\n" << program;
  unlink(prog_path);
  unlink(in_path);
  return out;
}

}  // namespace parsetest
