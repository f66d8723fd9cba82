// A runtime for lexer and parser tests: a heap, interned strings, and helpers that
// turn token streams and trees into text and ask CPython for reference answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/lexer.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/parse.h"
#include "py/runtime_raise.h"
#include "runtime_fixture.h"

namespace parsetest {

// A fixture chooses its heap size through heap_bytes(): small heaps show memory errors.
class ParserTest : public testrt::RuntimeTest {
 protected:
  ParserTest() : RuntimeTest({.heap_bytes = 1024 * 1024, .fixed_heap = false}) {}
  void on_start() override;
  void on_stop() override;
};

struct Token {
  std::string kind;  // "NAME", "OP_PLUS", ...
  std::string text;  // the token's vstr
  size_t line = 0;
  size_t column = 0;
  bool operator==(const Token &o) const { return kind == o.kind && text == o.text; }
};

const char *token_name(unsigned kind);

// All tokens up to and including END (at most `limit`). A raised exception ends the
// list with a token of kind "RAISED" whose text is "Type: message".
std::vector<Token> lex_all(const std::string &src, size_t limit = 100000);
// "KIND" or "KIND:text" joined by blanks, without the final END.
std::string token_line(const std::vector<Token> &toks);

// The tree as an s-expression: identifiers bare, small ints as numbers, interned
// strings quoted, tokens as tok:NAME, constant objects as const(repr), rule nodes as
// rule(children...), null as "-". An exception gives "raised Type: message @line".
std::string parse_text(const std::string &src, zv_parse_input_kind_t kind = ZV_PARSE_FILE_INPUT);

// Type name, message and line of the syntax error src raises (line 0 when none).
struct ParseError {
  std::string type;
  std::string message;
  size_t line = 0;
};
ParseError parse_error(const std::string &src, zv_parse_input_kind_t kind = ZV_PARSE_FILE_INPUT);

using testrt::exc_text;
std::string repr(zv_obj_t obj);

using testrt::catch_raise;

// Runs /usr/bin/python3 on the program with `input` on stdin; its stdout.
std::string python_output(const std::string &program, const std::string &input);

}  // namespace parsetest
