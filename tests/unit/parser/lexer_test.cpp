// Lexer: token streams against CPython's tokenize, the token table, indentation, line
// ends, literals, and the f-string rewrite checked by evaluating it in CPython.
#include <cstring>
#include <string>
#include <vector>

#include "parser_fixture.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/reader.h"

namespace parsetest {
namespace {

// ParserTest's on_start and on_stop set the optimise level to 0, so a test here may raise the
// level and leave it raised.
class LexerTest : public ParserTest {};

// Our tokens as "KIND" or "KIND:hex(text)", the format the CPython helper prints.
std::string hex_of(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: as a signed char, the byte 0xc3 would be negative and c >>
  // 4 would index before the digits. Here 0xc3 gives "c3".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Prints one token per line and stops before END, which the CPython helper leaves out too. Hex
// keeps a newline inside a string literal from splitting a line, so whole streams compare as plain
// text: "x = 1\n" gives NAME:78, DEL_EQUAL, INTEGER:31 and NEWLINE.
std::string our_stream(const std::string &src) {
  std::string out;
  bool first = true;
  for (const Token &t : lex_all(src)) {
    if (t.kind == "END") {
      break;
    }
    // Blank lines before the first statement give one NEWLINE here (the grammar takes
    // it); tokenize calls them NL.
    if (first && t.kind == "NEWLINE") {
      first = false;
      continue;
    }
    // Any token clears the flag, so a NEWLINE is dropped only as the very first token; a later one
    // is a real line end and must match tokenize.
    first = false;
    out += t.kind;
    if (t.kind == "NAME" || t.kind == "INTEGER" || t.kind == "FLOAT_OR_IMAG" || t.kind == "STRING" ||
        t.kind == "BYTES" || t.kind == "RAISED") {
      out += ":" + hex_of(t.text);
    }
    out += "\n";
  }
  return out;
}

// Reads sources separated by a NUL byte; prints each one's token stream, then "@@".
const char *kTokenizeHelper = R"PY(
import ast, io, sys, tokenize, warnings
warnings.simplefilter('ignore')
KW = ["False","None","True","__debug__","and","as","assert","async","await","break","class",
      "continue","def","del","elif","else","except","finally","for","from","global","if","import",
      "in","is","lambda","nonlocal","not","or","pass","raise","return","try","while","with","yield"]
OPS = {':=':'OP_ASSIGN','~':'OP_TILDE','<':'OP_LESS','>':'OP_MORE','==':'OP_DBL_EQUAL',
  '<=':'OP_LESS_EQUAL','>=':'OP_MORE_EQUAL','!=':'OP_NOT_EQUAL','|':'OP_PIPE','^':'OP_CARET',
  '&':'OP_AMPERSAND','<<':'OP_DBL_LESS','>>':'OP_DBL_MORE','+':'OP_PLUS','-':'OP_MINUS','*':'OP_STAR',
  '@':'OP_AT','//':'OP_DBL_SLASH','/':'OP_SLASH','%':'OP_PERCENT','**':'OP_DBL_STAR',
  '|=':'DEL_PIPE_EQUAL','^=':'DEL_CARET_EQUAL','&=':'DEL_AMPERSAND_EQUAL','<<=':'DEL_DBL_LESS_EQUAL',
  '>>=':'DEL_DBL_MORE_EQUAL','+=':'DEL_PLUS_EQUAL','-=':'DEL_MINUS_EQUAL','*=':'DEL_STAR_EQUAL',
  '@=':'DEL_AT_EQUAL','//=':'DEL_DBL_SLASH_EQUAL','/=':'DEL_SLASH_EQUAL','%=':'DEL_PERCENT_EQUAL',
  '**=':'DEL_DBL_STAR_EQUAL','(':'DEL_PAREN_OPEN',')':'DEL_PAREN_CLOSE','[':'DEL_BRACKET_OPEN',
  ']':'DEL_BRACKET_CLOSE','{':'DEL_BRACE_OPEN','}':'DEL_BRACE_CLOSE',',':'DEL_COMMA',':':'DEL_COLON',
  '.':'DEL_PERIOD',';':'DEL_SEMICOLON','=':'DEL_EQUAL','->':'DEL_MINUS_MORE','...':'ELLIPSIS'}
def stream(src):
    out = []
    pending = None
    def flush():
        nonlocal pending
        if pending:
            out.append(pending[0] + ':' + pending[1].hex())
            pending = None
    for tok in tokenize.tokenize(io.BytesIO(src).readline):
        t = tok.type
        if t in (tokenize.ENCODING, tokenize.NL, tokenize.COMMENT):
            continue
        if t == tokenize.STRING:
            v = ast.literal_eval(tok.string)
            k = 'BYTES' if isinstance(v, bytes) else 'STRING'
            b = v if isinstance(v, bytes) else v.encode('utf-8', 'surrogatepass')
            if pending and pending[0] == k:
                pending = (k, pending[1] + b)
            else:
                flush()
                pending = (k, b)
            continue
        flush()
        if t == tokenize.ENDMARKER:
            break
        if t == tokenize.NAME:
            if tok.string in KW:
                out.append('KW_' + tok.string.upper())
            else:
                out.append('NAME:' + tok.string.encode().hex())
        elif t == tokenize.NUMBER:
            s = tok.string.replace('_', '')
            if s[:2].lower() not in ('0x', '0o', '0b'):
                s = s.replace('E', 'e')
            k = 'INTEGER' if isinstance(ast.literal_eval(tok.string), int) else 'FLOAT_OR_IMAG'
            out.append(k + ':' + s.encode().hex())
        elif t == tokenize.OP:
            out.append(OPS[tok.string])
        elif t == tokenize.NEWLINE:
            out.append('NEWLINE')
        elif t == tokenize.INDENT:
            out.append('INDENT')
        elif t == tokenize.DEDENT:
            out.append('DEDENT')
        else:
            out.append('?' + tokenize.tok_name[t])
    return ''.join(x + '\n' for x in out)
for src in sys.stdin.buffer.read().split(b'\0'):
    sys.stdout.write(stream(src) + '@@\n')
)PY";

TEST_F(LexerTest, TokenStreamsMatchCPythonTokenize) {
  const std::vector<std::string> sources = {
      "x = 1\n",
      "x = (1,\n  2)  # comment\ny = [\n]\nz = 1 + \\\n 2\n",
      "a->b :=c **= d //= e <<= f >>= g != h ... ~i @= j % k ^ l | m & n\n",
      "p += 1; p -= 1; p *= 2; p /= 2; p %= 3; p &= 1; p |= 1; p ^= 1; p == q <= r >= s < t > u\n",
      "a << b >> c ** d // e / f @ g, h . i\n",
      "'a' 'b' \"c\" '''d\ne''' r'\\n' b'x' b'y' u'z'\n",
      "s = '\\x41\\u00e9\\U0001F600\\101\\n\\t\\\\\\'\\q\\0'\n",
      "b'\\u0041\\x80\\377\\n'\n",
      "1_000 1E5 0x1e5 0X1E5 1j .5 1.5e-3 0o17 0b101 00 3.14J 1_0.0_1 1e+5 7.\n",
      "def f():\n  if x:\n    return 1\n  return 2\nprint(f())\n",
      "a = 1\r\nif a:\r\n  b\r\n",
      "x = 1",
      "\xc3\xa9 = 1\n\xcf\x80 = \xc3\xa9\n",
      "False None True and as assert async await break class continue def del elif else except "
      "finally for from global if import in is lambda nonlocal not or pass raise return try while "
      "with yield\n",
      "Falsey NoneX _True andy as_ i in_ yieldx A _ __\n",
      "\n\n# c\n  # indented comment\nx\n",
      "class C:\n    '''doc'''\n\n    def m(self):\n        pass\n\n\nC().m()\n",
      "d = {'k': [1, (2, 3)],\n     'j': {4}}\n",
      "if a:\n    if b:\n        c\nd\n",
      "x = '''a\n'b'\n\"\"c'''\n",
  };
  std::string joined;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i != 0) {
      // The NUL is appended as a char because the string literal "\0" would append nothing. No
      // source may hold a NUL byte itself, since the helper splits there; the \\0 in the escape
      // case is a backslash and a digit.
      joined += '\0';
    }
    joined += sources[i];
  }
  // One Python process handles all the sources, so the records come back in the order the sources
  // were joined.
  std::string ref = python_output(kTokenizeHelper, joined);
  std::vector<std::string> expected;
  size_t pos = 0;
  while (true) {
    // A record cannot contain the marker by accident, because token texts are in hex and the kinds
    // are plain words. The marker is three bytes long with its newline, hence the step of 3 below.
    size_t end = ref.find("@@\n", pos);
    if (end == std::string::npos) {
      break;
    }
    expected.push_back(ref.substr(pos, end - pos));
    pos = end + 3;
  }
  // This has to be fatal: the loop below indexes expected by the source number, and a helper that
  // stopped halfway would return fewer records.
  ASSERT_EQ(expected.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(our_stream(sources[i]), expected[i]) << "source: " << sources[i];
  }
}

TEST_F(LexerTest, EveryOperatorTextIsOneToken) {
  struct Case {
    const char *text;
    const char *kind;
  };
  const Case cases[] = {
      {"(", "DEL_PAREN_OPEN"}, {")", "DEL_PAREN_CLOSE"}, {"[", "DEL_BRACKET_OPEN"},
      {"]", "DEL_BRACKET_CLOSE"}, {"{", "DEL_BRACE_OPEN"}, {"}", "DEL_BRACE_CLOSE"},
      {",", "DEL_COMMA"}, {";", "DEL_SEMICOLON"}, {"~", "OP_TILDE"}, {":", "DEL_COLON"},
      {":=", "OP_ASSIGN"}, {"<", "OP_LESS"}, {"<=", "OP_LESS_EQUAL"}, {"<<", "OP_DBL_LESS"},
      {"<<=", "DEL_DBL_LESS_EQUAL"}, {">", "OP_MORE"}, {">=", "OP_MORE_EQUAL"}, {">>", "OP_DBL_MORE"},
      {">>=", "DEL_DBL_MORE_EQUAL"}, {"*", "OP_STAR"}, {"*=", "DEL_STAR_EQUAL"}, {"**", "OP_DBL_STAR"},
      {"**=", "DEL_DBL_STAR_EQUAL"}, {"+", "OP_PLUS"}, {"+=", "DEL_PLUS_EQUAL"}, {"-", "OP_MINUS"},
      {"-=", "DEL_MINUS_EQUAL"}, {"->", "DEL_MINUS_MORE"}, {"&", "OP_AMPERSAND"},
      {"&=", "DEL_AMPERSAND_EQUAL"}, {"|", "OP_PIPE"}, {"|=", "DEL_PIPE_EQUAL"}, {"/", "OP_SLASH"},
      {"/=", "DEL_SLASH_EQUAL"}, {"//", "OP_DBL_SLASH"}, {"//=", "DEL_DBL_SLASH_EQUAL"},
      {"%", "OP_PERCENT"}, {"%=", "DEL_PERCENT_EQUAL"}, {"^", "OP_CARET"}, {"^=", "DEL_CARET_EQUAL"},
      {"@", "OP_AT"}, {"@=", "DEL_AT_EQUAL"}, {"=", "DEL_EQUAL"}, {"==", "OP_DBL_EQUAL"},
      {"!=", "OP_NOT_EQUAL"}, {".", "DEL_PERIOD"}, {"...", "ELLIPSIS"},
  };
  for (const Case &c : cases) {
    // Brackets are balanced around the text so newlines still count.
    std::vector<Token> toks = lex_all(std::string("a ") + c.text + " b\n");
    // A fatal check, since the next two lines index the vector and a short stream would be read
    // out of bounds.
    ASSERT_GE(toks.size(), 4u) << c.text;
    EXPECT_EQ(toks[1].kind, c.kind) << c.text;
    // A NAME straight after the operator proves that the whole text was consumed. Had "<<=" been
    // split into "<<" and "=", the kind here would be DEL_EQUAL.
    EXPECT_EQ(toks[2].kind, "NAME") << c.text;
  }
  // Longest match stops where the table says.
  EXPECT_EQ(token_line(lex_all("a<<<b\n")), "NAME:a OP_DBL_LESS OP_LESS NAME:b NEWLINE");
  EXPECT_EQ(token_line(lex_all("a***b\n")), "NAME:a OP_DBL_STAR OP_STAR NAME:b NEWLINE");
  EXPECT_EQ(token_line(lex_all("a....b\n")), "NAME:a ELLIPSIS DEL_PERIOD NAME:b NEWLINE");
  // There is no two-period token, so after failing to find a third period the lexer has to give
  // back two single ones, not an INVALID or a shortened ellipsis.
  EXPECT_EQ(token_line(lex_all("a..b\n")), "NAME:a DEL_PERIOD DEL_PERIOD NAME:b NEWLINE");
  // "--" is not a token either, so the first minus stands alone and the second is free to join the
  // ">".
  EXPECT_EQ(token_line(lex_all("a-->b\n")), "NAME:a OP_MINUS DEL_MINUS_MORE NAME:b NEWLINE");
  // Characters outside the table, and ! without =.
  EXPECT_EQ(token_line(lex_all("a ! b\n")), "NAME:a INVALID NAME:b NEWLINE");
  // Each unknown character gives its own INVALID and lexing goes on to the end of the line.
  EXPECT_EQ(token_line(lex_all("$?`\n")), "INVALID INVALID INVALID NEWLINE");
}

TEST_F(LexerTest, TokenNumbersAreFixed) {
  // These values pin the start of each group, so a token inserted or removed in an earlier group
  // shows up as a shift. The 36 keywords, for example, fill 14 to 49, which puts OP_ASSIGN at 50.
  EXPECT_EQ(ZV_TOKEN_NEWLINE, 5);
  EXPECT_EQ(ZV_TOKEN_ELLIPSIS, 13);
  EXPECT_EQ(ZV_TOKEN_KW_FALSE, 14);
  EXPECT_EQ(ZV_TOKEN_OP_ASSIGN, 50);
  EXPECT_EQ(ZV_TOKEN_OP_PIPE, 58);
  EXPECT_EQ(ZV_TOKEN_DEL_PIPE_EQUAL, 71);
  EXPECT_EQ(ZV_TOKEN_DEL_PAREN_OPEN, 84);
  // Augmented tokens map to their operator by a fixed offset.
  for (int k = ZV_TOKEN_DEL_PIPE_EQUAL; k <= ZV_TOKEN_DEL_DBL_STAR_EQUAL; ++k) {
    // For k = 71 the operator is 71 - 13 = 58, OP_PIPE; dropping "OP_" and adding the affixes
    // gives DEL_PIPE_EQUAL. The two groups must keep the same inner order, or the subtraction
    // picks the wrong operator.
    std::string op = token_name(unsigned(k - 13));
    std::string aug = token_name(unsigned(k));
    EXPECT_EQ("DEL_" + op.substr(3) + "_EQUAL", aug);
  }
  // The keyword table is sorted byte-wise, which the early-stopping search relies on.
  for (int i = 1; i < 36; ++i) {
    // Wrapping both sides in std::string compares the characters and not the pointers. The strict
    // comparison also rules out duplicates.
    EXPECT_LT(std::string(zv_lexer_keywords[i - 1]), std::string(zv_lexer_keywords[i]));
  }
}

TEST_F(LexerTest, LineEndsAndFinalNewline) {
  // The sample has an indented block, a blank line and a dedent, so a line end miscounted in
  // another style would change the tokens or the line numbers.
  const std::string lf = "if a:\n  b = 1\n\n  c\nd\n";
  std::string crlf, cr;
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    cr += ch == '\n' ? '\r' : ch;
  }
  std::vector<Token> a = lex_all(lf), b = lex_all(crlf), c = lex_all(cr);
  // The sizes are checked fatally because the loop uses one index for all three vectors.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i], b[i]) << i;
    EXPECT_EQ(a[i], c[i]) << i;
    EXPECT_EQ(a[i].line, b[i].line) << i;
    EXPECT_EQ(a[i].line, c[i].line) << i;
    // Columns are compared for the CR copy alone, which has the same length as the LF text
    // character for character; the CR LF copy has an extra byte at each line end.
    EXPECT_EQ(a[i].column, c[i].column) << i;
  }
  // A CR LF inside a string is one newline too.
  EXPECT_EQ(token_line(lex_all("'''a\r\nb'''")), "STRING:a\nb NEWLINE");
  // A missing final newline is supplied by the lexer, but empty input stays empty: token_line
  // stops at END and returns "". In the indented case the supplied NEWLINE comes before the
  // closing DEDENT.
  EXPECT_EQ(token_line(lex_all("x")), "NAME:x NEWLINE");
  EXPECT_EQ(token_line(lex_all("")), "");
  EXPECT_EQ(token_line(lex_all("if x:\n  y")), "KW_IF NAME:x DEL_COLON NEWLINE INDENT NAME:y NEWLINE DEDENT");
  // END repeats when asked again.
  std::vector<Token> toks = lex_all("x\n");
  EXPECT_EQ(toks.back().kind, "END");
}

TEST_F(LexerTest, IndentationTabsAndMismatch) {
  // A tab reaches column 9: the same level as eight blanks.
  EXPECT_EQ(token_line(lex_all("if a:\n\tb\n        c\n")),
            "KW_IF NAME:a DEL_COLON NEWLINE INDENT NAME:b NEWLINE NAME:c NEWLINE DEDENT");
  // Blanks then a tab: the tab goes to the next stop (column 9 from 3).
  EXPECT_EQ(token_line(lex_all("if a:\n  \tb\n\tc\n")),
            "KW_IF NAME:a DEL_COLON NEWLINE INDENT NAME:b NEWLINE NAME:c NEWLINE DEDENT");
  // The last line starts at a column between the two open levels. DEDENT_MISMATCH takes the place
  // of the NEWLINE after b, and the inner level is still closed, so INDENT and DEDENT stay
  // balanced.
  EXPECT_EQ(token_line(lex_all("if a:\n  b\n c\n")),
            "KW_IF NAME:a DEL_COLON NEWLINE INDENT NAME:b DEDENT_MISMATCH DEDENT NAME:c NEWLINE");
  // Several levels close at once.
  EXPECT_EQ(token_line(lex_all("if a:\n if b:\n  c\nd\n")),
            "KW_IF NAME:a DEL_COLON NEWLINE INDENT KW_IF NAME:b DEL_COLON NEWLINE INDENT NAME:c NEWLINE "
            "DEDENT DEDENT NAME:d NEWLINE");
  // The first token indented becomes INDENT, so the parser reports it.
  EXPECT_EQ(lex_all("  x\n")[0].kind, "INDENT");
  // With a blank line ahead of it, the indented line is no longer first, and the leading NEWLINE
  // comes out before anything else.
  EXPECT_EQ(lex_all("\n  x\n")[0].kind, "NEWLINE");
  // Newlines inside brackets are not logical line ends; nor are continuation lines.
  EXPECT_EQ(token_line(lex_all("f(1,\n      2)\n")),
            "NAME:f DEL_PAREN_OPEN INTEGER:1 DEL_COMMA INTEGER:2 DEL_PAREN_CLOSE NEWLINE");
  EXPECT_EQ(token_line(lex_all("x = 1 + \\\n  2\n")), "NAME:x DEL_EQUAL INTEGER:1 OP_PLUS INTEGER:2 NEWLINE");
  // Deeper than the initial stack of 10 levels.
  std::string deep;
  // The thirty "if" lines are indented by 0 to 29 blanks and y by 30. The first opens no level,
  // the other 29 open one each and y opens the last, which makes 30.
  for (int i = 0; i < 30; ++i) {
    deep += std::string(size_t(i), ' ') + "if x:\n";
  }
  deep += std::string(30, ' ') + "y\n";
  std::vector<Token> toks = lex_all(deep);
  size_t indents = 0, dedents = 0;
  for (const Token &t : toks) {
    // The comparison adds 1 or 0. Equal totals show that levels pushed after the stack grew are
    // also popped again at the end of input.
    indents += t.kind == "INDENT";
    dedents += t.kind == "DEDENT";
  }
  EXPECT_EQ(indents, 30u);
  EXPECT_EQ(dedents, 30u);
}

TEST_F(LexerTest, IndentationBeyondSixteenBitsIsRefused) {
  // Levels are stored in 16 bits; a deeper column must not wrap to a wrong level.
  std::string src = "if x:\n" + std::string(70000, ' ') + "y\n";
  std::vector<Token> toks = lex_all(src);
  ASSERT_GE(toks.size(), 5u);
  EXPECT_EQ(toks[3].kind, "INVALID");  // in place of the NEWLINE that would indent
  ParseError e = parse_error(src);
  EXPECT_EQ(e.type, "SyntaxError");
  EXPECT_EQ(e.line, 2u);
}

TEST_F(LexerTest, StringAndNumberEdgeCases) {
  struct Case {
    const char *src;
    const char *tokens;
  };
  // Neighbouring literals join only when both are text or both are bytes. Numbers are taken
  // loosely, so 1e and 1.real come out whole as a single token. The same escape can differ by
  // kind: \400 is 256, which is the character U+0100 in a string (bytes c4 80) but does not fit in
  // a byte, so the bytes literal is INVALID.
  const Case cases[] = {
      {"'a' 'b'", "STRING:ab NEWLINE"},
      {"'a' b'b'", "STRING:a BYTES:b NEWLINE"},
      {"b'a' 'b'", "BYTES:a STRING:b NEWLINE"},
      {"1_000", "INTEGER:1000 NEWLINE"},
      {"1E5", "FLOAT_OR_IMAG:1e5 NEWLINE"},
      {"0x1e5", "INTEGER:0x1e5 NEWLINE"},
      {"1j", "FLOAT_OR_IMAG:1j NEWLINE"},
      {".5", "FLOAT_OR_IMAG:.5 NEWLINE"},
      {"1e", "FLOAT_OR_IMAG:1e NEWLINE"},
      {"1.real", "FLOAT_OR_IMAG:1.real NEWLINE"},
      {"b'\\u0041'", "BYTES:\\u0041 NEWLINE"},
      {"'\\u0041'", "STRING:A NEWLINE"},
      {"'\\x4g'", "INVALID NEWLINE"},
      {"'\\x4'", "LONELY_STRING_OPEN NEWLINE"},
      {"r'\\''", "STRING:\\' NEWLINE"},
      {"'\\N{DASH}'", "RAISED:NotImplementedError: unicode name escapes"},
      {"'abc", "LONELY_STRING_OPEN NEWLINE"},
      {"'''abc\n", "LONELY_STRING_OPEN"},
      {"'a\\\nb'", "STRING:ab NEWLINE"},
      {"'\\U00110000'", "INVALID NEWLINE"},
      {"b'\\400'", "INVALID NEWLINE"},
      {"'\\400'", "STRING:\xc4\x80 NEWLINE"},
      {"'\\xff'", "STRING:\xc3\xbf NEWLINE"},
      {"b'\\xff'", "BYTES:\xff NEWLINE"},
      {"rb'\\x' br'\\n'", "BYTES:\\x\\n NEWLINE"},
      {"'a'\\\n'b'", "STRING:ab NEWLINE"},
      {"u'x' U", "STRING:x NAME:U NEWLINE"},
      {"__debug__", "KW_TRUE NEWLINE"},
  };
  for (const Case &c : cases) {
    // The \N case has no NEWLINE in its expected text because lex_all puts RAISED last and stops
    // there.
    EXPECT_EQ(token_line(lex_all(c.src)), c.tokens) << c.src;
  }
  // This comes after the table because the table's __debug__ row expects KW_TRUE, which holds at
  // level 0. The fixture puts the level back afterwards.
  zv_compile_set_optimise_level(1);
  EXPECT_EQ(token_line(lex_all("__debug__")), "KW_FALSE NEWLINE");
}

// The f-string text and the source injected after it ("(args)" of .format).
struct FString {
  std::string text;
  std::string injected;
  std::string rest;  // the tokens that follow
};

// Lexes just far enough to see the rewrite. Creating the lexer already reads the first token, so
// the f-string's text and the source to inject can be taken before any call to zv_lexer_to_next.
FString fstring_of(const std::string &src) {
  FString f;
  static zv_lexer_t *lex;
  // The pointer is static and so keeps its value across a raise, but it must be cleared on each
  // call, or a failed construction would leave the previous call's freed lexer in it.
  lex = nullptr;
  zv_obj_t exc = catch_raise([&] {
    lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, src.data(), src.size(), 0);
  });
  if (exc != ZV_OBJ_NULL || lex == nullptr) {
    // A marker that callers compare against; the other two members stay empty.
    f.text = "<raised>";
    return f;
  }
  // Both buffers are copied here because stepping the lexer replaces the current token's text and
  // starts replaying the injected source.
  f.text.assign(lex->vstr.buf, lex->vstr.len);
  f.injected.assign(lex->fstring_args.buf, lex->fstring_args.len);
  if (!f.injected.empty()) {
    f.injected += ")";  // what the next token adds before replaying
  }
  std::vector<std::string> rest;
  exc = catch_raise([&] {
    // The limit of 200 tokens keeps a replay that never ends from hanging the test run.
    for (int i = 0; i < 200; ++i) {
      zv_lexer_to_next(lex);
      if (lex->tok_kind == ZV_TOKEN_END) {
        break;
      }
      f.rest += token_name(lex->tok_kind);
      f.rest += ' ';
    }
  });
  zv_lexer_free(lex);
  return f;
}

// Writes the rewritten text as a Python literal that evaluates back to it. A raw f-string's \d{}
// has to become '\\d{}', or Python would read the backslash as the start of an escape. Bytes other
// than backslash, quote and newline pass through unchanged, so UTF-8 text survives.
std::string py_quote(const std::string &s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

TEST_F(LexerTest, FStringRewriteSpecExample) {
  FString f = fstring_of("f'{x!r:>4} {y=}'\n");
  // The expressions leave the text while the conversion and format spec stay inside the braces, so
  // {x!r:>4} becomes {!r:>4}. For {y=} the "y=" is copied out as literal text ahead of an empty
  // field.
  EXPECT_EQ(f.text, "{!r:>4} y={}");
  // The parentheses keep each expression a single argument even if it contains a comma of its own.
  EXPECT_EQ(f.injected, ".format((x),(y),)");
  // The injected source is lexed like ordinary input: these are the tokens of .format((x),(y),)
  // followed by the NEWLINE of the original line.
  EXPECT_EQ(f.rest,
            "DEL_PERIOD NAME DEL_PAREN_OPEN DEL_PAREN_OPEN NAME DEL_PAREN_CLOSE DEL_COMMA DEL_PAREN_OPEN NAME "
            "DEL_PAREN_CLOSE DEL_COMMA DEL_PAREN_CLOSE NEWLINE ");
}

TEST_F(LexerTest, FStringRewriteMeansWhatCPythonMeans) {
  // The cases with a plain literal beside an f-string matter because the joined text goes through
  // format: braces from the plain part must be doubled in the rewrite or they would be taken for
  // fields.
  const std::vector<std::string> fstrings = {
      "f'{x!r:>4} {y=}'",
      "f'a{x}b{y}c'",
      "f'{{x}} {x}'",
      "f'{d[\"k\"]}'",
      "f'{x:{w}}'",
      "f'{[1, 2][1]}'",
      "f'{ {1: 2}[1] }'",
      "f'{x!s}|{y!r}'",
      "f'{x=}'",
      "f'{x=:>5}'",
      "'p{' f'{x}' '}q'",
      "f'{x}' '{y}'",
      "rf'\\d{x}'",
      "f'''{x}\n{y}'''",
      "f'{z:>{w}.{p}}'",
      "f'{3.5:.2f}'",
  };
  // These variables give a value to every name used in the fields above; a new case with another
  // name needs a line here, or the Python program stops with a NameError.
  std::string program = "x = 12\ny = 3\nz = 3.14159\nw = 6\np = 2\nd = {'k': 'v'}\n";
  size_t n = 0;
  for (const std::string &src : fstrings) {
    FString f = fstring_of(src + "\n");
    ASSERT_NE(f.text, "<raised>") << src;
    std::string rewritten = py_quote(f.text) + (f.injected.empty() ? "" : f.injected);
    // Each case prints one line. For f'a{x}b{y}c' the rewrite is 'a{}b{}c'.format((x),(y),) and
    // both sides give a12b3c. Using repr keeps a newline in the value from breaking the line in
    // two.
    program += "a = " + src + "\nb = " + rewritten + "\nprint(a == b, repr(a), repr(b))\n";
    ++n;
  }
  std::string out = python_output(program, "");
  size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    EXPECT_EQ(line.substr(0, 4), "True") << line;
    ++lines;
    pos = end + 1;
  }
  // Without this count, an empty or cut-off output would pass, since the loop checks only the
  // lines it finds.
  EXPECT_EQ(lines, n);
}

TEST_F(LexerTest, UnterminatedFStringFieldEndsWithSyntaxError) {
  // The field copy stops at the end of the line or input instead of running on.
  const char *cases[] = {"f'{x", "f'{x\ny = 1\n", "f'''{x", "f'{x[1'\nz\n", "f\"{\"", "x = f'{a!r'\n"};
  for (const char *src : cases) {
    // The limit of 50 makes the END check below meaningful: a lexer that kept producing tokens
    // would stop at 50 with some other kind last.
    std::vector<Token> toks = lex_all(src, 50);
    bool malformed = false;
    for (const Token &t : toks) {
      // The malformed token may sit anywhere in the stream, as in "x = f'{a!r'", where two tokens
      // precede it.
      malformed |= t.kind == "MALFORMED_FSTRING";
    }
    EXPECT_TRUE(malformed) << src;
    EXPECT_EQ(toks.back().kind, "END") << src;
    ParseError e = parse_error(src);
    EXPECT_EQ(e.type, "SyntaxError") << src;
    EXPECT_EQ(e.message, "malformed f-string") << src;
  }
  EXPECT_EQ(parse_error("x = 1\ny = f'{x").line, 2u);
  // A nested f-string in a field would overwrite the text being replayed: refused.
  EXPECT_EQ(parse_error("f'{f\"{x}\"}'\n").message, "malformed f-string");
}

// A stream reader fed one to three bytes at a time gives the same tokens.
struct Chunks {
  std::string src;
  size_t pos = 0;
  // Size of the next read, cycling through 1, 2 and 3 so that reads end at varying places inside
  // tokens.
  size_t step = 1;
  int closed = 0;
};

size_t chunk_read(void *h, byte *buf, size_t size) {
  auto *c = static_cast<Chunks *>(h);
  size_t n = c->step;
  c->step = c->step % 3 + 1;
  // The request is cut first to the buffer and then to what is left of the source. pos never
  // passes the end, so the subtraction cannot wrap, and once everything is read the result is 0,
  // the end of input.
  if (n > size) {
    n = size;
  }
  if (n > c->src.size() - c->pos) {
    n = c->src.size() - c->pos;
  }
  std::memcpy(buf, c->src.data() + c->pos, n);
  c->pos += n;
  return n;
}

// Counts calls instead of setting a flag, so that a second close would be noticed.
void chunk_close(void *h) { static_cast<Chunks *>(h)->closed += 1; }

TEST_F(LexerTest, StreamReaderMatchesMemoryReader) {
  static Chunks chunks;
  chunks = Chunks{};
  // The sample mixes a CR LF, a comment, a blank line, an f-string with a call in it and a longer
  // literal, so short reads fall inside constructs that need lookahead or replay.
  chunks.src = "def f(a, b=2):\r\n    return a * b  # x\n\nprint(f'{f(1)}', 'long string literal here')\n";
  std::vector<Token> expected = lex_all(chunks.src);
  std::vector<Token> got;
  static zv_lexer_t *lex;
  zv_obj_t exc = catch_raise([&] {
    zv_reader_t reader;
    zv_reader_new_stream(&reader, &chunks, chunk_read, chunk_close);
    lex = zv_lexer_new(ZV_QSTR__lt_module_gt_, reader);
    while (true) {
      // The text is copied at once because the lexer reuses its buffer for the following token.
      got.push_back(Token{token_name(lex->tok_kind), std::string(lex->vstr.buf, lex->vstr.len)});
      if (lex->tok_kind == ZV_TOKEN_END) {
        break;
      }
      zv_lexer_to_next(lex);
    }
    zv_lexer_free(lex);
  });
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  EXPECT_EQ(got, expected);
  // The stream must be closed exactly once over the lexer's whole life, whether that happens at
  // the end of input or on freeing.
  EXPECT_EQ(chunks.closed, 1);
}

TEST_F(LexerTest, FileReaderWithoutFileSystemRaisesOSError) {
  zv_obj_t exc = catch_raise([] { zv_lexer_new_from_file(ZV_QSTR_main); });
  // Fatal, because the match and the message below need an actual exception object.
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_OSError)) << exc_text(exc);
}

}  // namespace
}  // namespace parsetest

namespace parsetest {
namespace {

// CPython's own library as a corpus: modules without the constructs this lexer spells
// differently (f-strings are rewritten, tabs mix, __debug__ is a constant, \N escapes)
// tokenize the same; those also free of grammar this system leaves out (positional-only
// parameters, dict unpacking in displays, integers past 64 bits) parse.
TEST_F(LexerTest, StandardLibraryCorpus) {
  std::string program = kTokenizeHelper;
  // Keeps the helper's tables and its stream function but cuts off the final loop that reads
  // stdin, so the corpus loop added below can call stream on library files instead.
  program = program.substr(0, program.rfind("for src in"));
  program += R"PY(
import os, re
lib = os.path.dirname(os.__file__)
skip = re.compile(r"f'|f\"|__debug__|\\N\{|\t|, /|/\)|/,|\{\*\*|\*\*\{|0[xX][0-9a-fA-F_]{16}|[0-9]{19}")
n = 0
for name in sorted(os.listdir(lib)):
    path = os.path.join(lib, name)
    if not name.endswith('.py') or os.path.getsize(path) > 60000:
        continue
    data = open(path, 'rb').read()
    if skip.search(data.decode('utf-8', 'replace')):
        continue
    sys.stdout.write(path + '\n' + stream(data) + '@@\n')
    n += 1
    if n == 40:
        break
)PY";
  std::string ref = python_output(program, "");
  // Each record is a path line, that file's token stream and the "@@" line. The path runs up to
  // the first newline, and the stream is what lies between that newline and the marker.
  size_t pos = 0, files = 0;
  while (pos < ref.size()) {
    size_t nl = ref.find('\n', pos);
    std::string path = ref.substr(pos, nl - pos);
    size_t end = ref.find("@@\n", nl);
    ASSERT_NE(end, std::string::npos);
    std::string want = ref.substr(nl + 1, end - nl - 1);
    pos = end + 3;
    // Binary mode gives this lexer the same bytes the Python side tokenized, with line ends
    // untouched.
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::string src;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      src.append(buf, n);
    }
    std::fclose(f);
    EXPECT_EQ(our_stream(src), want) << path;
    ParseError e = parse_error(src);
    // An empty type means that parsing raised nothing; otherwise the message names the file and
    // line to look at.
    EXPECT_EQ(e.type, "") << path << ":" << e.line << " " << e.message;
    ++files;
  }
  // Guards against a filter so strict that hardly any file is compared. The Python loop stops at
  // 40 files, so the count lies between 20 and 40 on success.
  EXPECT_GE(files, 20u);
}

}  // namespace
}  // namespace parsetest

namespace parsetest {
namespace {

// The memory reader frees the text only when it was handed over with its length.
TEST_F(LexerTest, MemoryReaderOwnership) {
  struct Case {
    size_t free_len;
    bool freed;
  };
  // Both 0 and SIZE_MAX leave the buffer with the caller; a real length, here the 6 bytes of text,
  // passes it to the reader, which must free it with the lexer.
  const Case cases[] = {{0, false}, {SIZE_MAX, false}, {6, true}};
  for (const Case &c : cases) {
    static char *buf;
    buf = static_cast<char *>(m_malloc(16));
    std::memcpy(buf, "x = 1\n", 6);
    // Shows that gc_nbytes is nonzero for a live block, so that a 0 after the lexer is gone can be
    // read as freed.
    ASSERT_GT(gc_nbytes(buf), 0u);
    zv_obj_t exc = catch_raise([&] {
      zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_module_gt_, buf, 6, c.free_len);
      EXPECT_EQ(lex->tok_kind, ZV_TOKEN_NAME);
      zv_lexer_free(lex);
    });
    ASSERT_EQ(exc, ZV_OBJ_NULL);
    EXPECT_EQ(gc_nbytes(buf) == 0, c.freed) << c.free_len;
  }
}

}  // namespace
}  // namespace parsetest
