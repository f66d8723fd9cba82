// Compiled-module files: what the writer saves loads back to a module that behaves as
// its source, and hostile files (bad header fields, truncation, corruption, bad
// constants) end in ValueError without reading outside the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/lexer.h"
#include "py/malloc.h"
#include "py/objcomplex.h"
#include "py/objtuple.h"
#include "py/parse.h"
#include "py/persistentcode.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

using testrt::catch_raise;
using testrt::exc_text;
using testrt::exec;
using testrt::global;
using testrt::printed;

const char kIncompatible[] = "ValueError: incompatible .zvb file";
const char kNative[] = "ValueError: native code in .zvb file not supported";
const char kForeign[] = "ValueError: compiled file from another system; compile the source for this one";

class Zvb : public testrt::RuntimeTest {
 protected:
  Zvb() : testrt::RuntimeTest({.heap_bytes = 512 * 1024, .pystack_bytes = 8192, .runtime = true}) {}

  // The .zvb bytes of src, as the host-side writer makes them.
  std::string save(const std::string& src) {
    std::string out;
    zv_obj_t exc = catch_raise([&] {
      qstr name = qstr_from_str("mod.py");
      zv_lexer_t* lex = zv_lexer_new_from_str_len(name, src.c_str(), src.size(), 0);
      zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
      zv_compiled_module_t cm;
      cm.rc = zv_compile_to_raw_code(&tree, name, false, &cm.context);
      zv_print_t p = testrt::string_print(&out);
      zv_raw_code_save(&cm, &p);
    });
    EXPECT_EQ(exc_text(exc), "");
    return out;
  }

  // Loads a file into the current globals; the exception, or null (cm filled).
  zv_obj_t load(const std::string& file, zv_compiled_module_t* cm) {
    return catch_raise([&] {
      cm->context = m_new_obj<zv_module_context_t>();
      cm->context->globals = zv_obj_from_ptr(zv_globals_get());
      zv_raw_code_load_mem(reinterpret_cast<const byte*>(file.data()), file.size(), cm);
    });
  }

  std::string load_error(const std::string& file) {
    zv_compiled_module_t cm = {};
    return exc_text(load(file, &cm));
  }

  // Loads and runs the module body; *ret gets what it returned.
  zv_obj_t run(const std::string& file, zv_obj_t* ret = nullptr) {
    zv_compiled_module_t cm = {};
    zv_obj_t exc = load(file, &cm);
    if (exc != ZV_OBJ_NULL) return exc;
    return catch_raise([&] {
      zv_obj_t r = zv_call_function_0(zv_make_function_from_proto_fun(cm.rc, cm.context, nullptr));
      if (ret != nullptr) *ret = r;
    });
  }
};

// A hand-made file around one function whose body returns constant 0:
// header, one qstr (the given entry), the constants, then the raw code.
std::string hand_file(const std::string& qstr_entry, const std::string& consts, size_t n_obj,
                      const std::string& sig = std::string(1, '\x00')) {
  std::string fun = sig + std::string("\x02\x00\x23\x00\x63", 5);  // size(I=1,N=0), name 0, LOAD_CONST_OBJ 0, RETURN
  std::string f = std::string("E\x06\x00\x1f", 4);
  f += char(1);
  f += char(n_obj);
  f += qstr_entry;
  f += consts;
  f += char(fun.size() << 3);
  f += fun;
  return f;
}

const std::string kTextName = std::string("\x0c" "mod.py\0", 8);  // even: 6 bytes of text

TEST_F(Zvb, ModulesRunAsTheirSource) {
  // Each program leaves its observable behaviour in `out`.
  const char* programs[] = {
      "out = repr((1, (2.5, None, ...), b'', b'ab', 'h\\u00e9llo', 12345678901234567890, -3, 2j, -0.0, 1e39))",
      "def gen(n):\n    for i in range(n):\n        yield i * i\nout = repr(list(gen(5)))",
      "def mk(a):\n    def inner(b, *c, k=2, **kw):\n        return (a, b, c, k, sorted(kw))\n    return inner\n"
      "out = repr(mk(1)(2, 3, 4, k=5, z=6))",
      "class A:\n    x = 3\n    def m(self):\n        return self.x * 2\nclass B(A):\n    x = 5\n"
      "out = repr((A().m(), B().m(), B.__name__))",
      "try:\n    raise KeyError('k')\nexcept KeyError as e:\n    out = repr(e.args)\nfinally:\n    pass",
      "out = repr([x * 2 for x in range(4) if x % 2] + [{k: v for k, v in zip('ab', (1, 2))}])",
      "out = repr(sum(i for i in range(1000) if i % 7 == 3) + (lambda q: q ** 40)(3))",
      "import sys\nout = repr(__name__)",
  };
  for (const char* src : programs) {
    SCOPED_TRACE(src);
    ASSERT_EQ(exc_text(exec(src)), "");
    std::string want = printed(global("out"), PRINT_REPR);
    zv_store_global(qstr_from_str("out"), zv_const_none);
    std::string file = save(src);
    ASSERT_EQ(exc_text(run(file)), "");
    EXPECT_EQ(printed(global("out"), PRINT_REPR), want);
  }
}

TEST_F(Zvb, HeaderFieldsAreChecked) {
  std::string good = save("x = 7");
  struct Case {
    size_t offset;
    uint8_t value;
    const char* error;  // "" loads
  };
  const Case cases[] = {
      {0, 'Z', kForeign},       {0, 'M', kIncompatible},  {0, 0, kIncompatible},
      {1, 5, kIncompatible},    {1, 7, kIncompatible},    {1, 0, kIncompatible},
      {2, 0x07, kNative},       {2, 0x0b, kNative},       {2, 0x83, kNative},
      {2, 0x43, kIncompatible},  // bit 6 alone is a plain mismatch
      {2, 0x04, kIncompatible},  // native architecture, sub-version not 3
      {2, 0x01, ""},             // the sub-version alone does not matter
      {3, 32, kIncompatible},   {3, 0xff, kIncompatible}, {3, 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.offset << " = " << int(c.value));
    std::string f = good;
    f[c.offset] = char(c.value);
    EXPECT_EQ(load_error(f), c.error);
  }
  // Native code with too wide small ints is incompatible, not "native".
  std::string f = good;
  f[2] = 0x07;
  f[3] = 40;
  EXPECT_EQ(load_error(f), kIncompatible);
}

TEST_F(Zvb, EveryTruncationIsRejected) {
  std::string good = save("def f(a, b=2):\n    return (a, b, 'text', 10**30)\nx = f(1)");
  ASSERT_EQ(load_error(good), "");
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(load_error(good.substr(0, n)), kIncompatible);
  }
  EXPECT_EQ(load_error(good + '\0'), kIncompatible);  // trailing bytes
}

TEST_F(Zvb, CorruptedBytesNeverEscapeTheData) {
  // Each byte replaced by a few values: the load succeeds or raises a ValueError (or
  // MemoryError for a huge count); the sanitizer build catches any read outside.
  std::string good = save("def g():\n    yield 1\nclass C:\n    def m(self, *a):\n        return a\nx = (1.5, b'z')");
  const uint8_t values[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : values) {
      std::string f = good;
      f[i] = char(v);
      std::string e = load_error(f);
      if (!e.empty()) {
        EXPECT_TRUE(e.rfind("ValueError", 0) == 0 || e.rfind("MemoryError", 0) == 0) << i << ": " << e;
      }
    }
  }
}

TEST_F(Zvb, ConstantObjects) {
  struct Case {
    std::string data;
    const char* repr;
  };
  const Case cases[] = {
      {"\x01", "None"},
      {"\x02", "False"},
      {"\x03", "True"},
      {"\x04", "Ellipsis"},
      {std::string("\x05\x02hi\0", 5), "'hi'"},
      {std::string("\x06\x03" "a\0b\0", 6), "b'a\\x00b'"},
      {std::string("\x07\x02-5\0", 5), "-5"},
      {std::string("\x07\x16" "1234567890123456789012\0", 25), "1234567890123456789012"},
      {std::string("\x08\x04" "0.25\0", 7), "0.25"},
      {std::string("\x09\x02" "3j\0", 5), "3j"},
      {std::string("\x0a\x02\x01\x0a\x01\x0a\x00", 7), "(None, ((),))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repr);
    zv_obj_t ret = ZV_OBJ_NULL;
    ASSERT_EQ(exc_text(run(hand_file(kTextName, c.data, 1), &ret)), "");
    EXPECT_EQ(printed(ret, PRINT_REPR), c.repr);
  }
  // The empty bytes constant is the shared object.
  zv_obj_t ret = ZV_OBJ_NULL;
  ASSERT_EQ(exc_text(run(hand_file(kTextName, std::string("\x06\x00\x00", 3), 1), &ret)), "");
  EXPECT_EQ(ret, ZV_OBJ_FROM_PTR(&zv_const_empty_bytes_obj));
}

TEST_F(Zvb, BadConstantsAreRejected) {
  struct Case {
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {std::string("\x00", 1), kIncompatible},
      {"\x0b", kIncompatible},
      {"\xff", kIncompatible},
      {std::string("\x07\x03" "1_0\0", 6), "ValueError: invalid syntax for integer"},
      {std::string("\x07\x02" "0x\0", 5), "ValueError: invalid syntax for integer"},
      {std::string("\x07\x00\0", 3), "ValueError: invalid syntax for integer"},
      {std::string("\x05\x01\xff\0", 4), kIncompatible},  // str text must be UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(load_error(hand_file(kTextName, c.data, 1)), c.error);
  }
  // Float text the float parser refuses raises its ValueError.
  std::string e = load_error(hand_file(kTextName, std::string("\x08\x03" "1.x\0", 6), 1));
  EXPECT_EQ(e.rfind("ValueError", 0), 0u) << e;
  // Tuples nested beyond any compiler's output end in ValueError, not a deep recursion.
  std::string deep(200, '\x0a');
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += std::string("\x0a\x01", 2);
  nested += "\x01";
  EXPECT_EQ(load_error(hand_file(kTextName, nested, 1)), kIncompatible);
}

TEST_F(Zvb, QstrEntries) {
  // Odd: a built-in qstr by number, no text read.
  std::string entry;
  size_t v = (size_t(ZV_QSTR_append) << 1) | 1;
  std::string enc;
  do {
    enc.insert(enc.begin(), char(v & 0x7f));
    v >>= 7;
  } while (v);
  for (size_t i = 0; i + 1 < enc.size(); ++i) enc[i] = char(enc[i] | 0x80);
  zv_compiled_module_t cm = {};
  ASSERT_EQ(exc_text(load(hand_file(enc, "\x01", 1), &cm)), "");
  EXPECT_EQ(cm.context->constants.qstr_table_len, 1u);
  EXPECT_EQ(qstr(cm.context->constants.qstr_table[0]), qstr(ZV_QSTR_append));
  // Even: the text is interned.
  ASSERT_EQ(exc_text(load(hand_file(kTextName, "\x01", 1), &cm)), "");
  EXPECT_STREQ(qstr_str(cm.context->constants.qstr_table[0]), "mod.py");
  // Out-of-range built-in numbers, qstr 0, over-long text and bad UTF-8 are refused.
  const std::string bad[] = {
      std::string("\x01", 1),                      // qstr 0
      std::string("\xff\xff\x7f", 3),              // beyond the built-in pool
      std::string("\x84\x00", 2) + std::string(256, 'a') + '\0',  // 256 bytes of text
      std::string("\x02\xc3\0", 3),                // not UTF-8
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    EXPECT_EQ(load_error(hand_file(b, "\x01", 1)), kIncompatible);
  }
}

TEST_F(Zvb, RawCodeChecks) {
  // The generator flag in the signature makes a generator function.
  zv_compiled_module_t cm = {};
  ASSERT_EQ(exc_text(load(hand_file(kTextName, "\x01", 1, std::string("\x80\x40", 2)), &cm)), "");
  EXPECT_TRUE(cm.rc->is_generator);
  ASSERT_EQ(exc_text(load(hand_file(kTextName, "\x01", 1), &cm)), "");
  EXPECT_FALSE(cm.rc->is_generator);

  std::string good = hand_file(kTextName, "\x01", 1);
  size_t kl = good.size() - 7;  // the kind_len byte before the 6 bytes of function data
  ASSERT_EQ(uint8_t(good[kl]), 6u << 3);
  for (uint8_t kind : {1, 2, 3}) {
    std::string f = good;
    f[kl] = char(f[kl] | kind);
    EXPECT_EQ(load_error(f), kIncompatible) << int(kind);
  }
  // Operands that index outside their tables or run off the data.
  struct Case {
    std::string body;  // after the size header
    const char* why;
  };
  const Case cases[] = {
      {std::string("\x00\x23\x01\x63", 4), "constant index past the table"},
      {std::string("\x01\x23\x00\x63", 4), "block name past the qstr table"},
      {std::string("\x00\x11\x05\x63", 4), "qstr operand past the table"},
      {std::string("\x00\x32\x00\x63", 4), "child that does not exist"},
      {std::string("\x00\x23\x00", 3), "falls off the end"},
      {std::string("\x00\x42\x7f", 3), "jump past the end"},
      {std::string("\x00\x42\x00", 3), "jump before the start"},
      {std::string("\x00\x42", 2), "jump operand cut off"},
      {std::string("\x00\xff\x63", 3), "unassigned opcode"},
      {std::string("\x00\xb5\x63", 3), "local slot past the frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string fun = std::string("\x00\x02", 2) + c.body;
    std::string f = std::string("E\x06\x00\x1f\x01\x01", 6) + kTextName + "\x01" + char(fun.size() << 3) + fun;
    EXPECT_EQ(load_error(f), kIncompatible);
  }
}

TEST_F(Zvb, ReaderClosedOnEveryOutcome) {
  struct Counting {
    const std::string* data;
    size_t pos;
    int closed;
  };
  std::string good = save("x = 1");
  for (size_t cut : {size_t(0), size_t(3), good.size() - 1, good.size()}) {
    static Counting c;
    std::string f = good.substr(0, cut);
    c = {&f, 0, 0};
    zv_reader_t r;
    r.data = &c;
    r.readbyte = [](void* d) -> zv_uint_t {
      auto* s = static_cast<Counting*>(d);
      return s->pos < s->data->size() ? zv_uint_t(uint8_t((*s->data)[s->pos++])) : ZV_READER_EOF;
    };
    r.close = [](void* d) { static_cast<Counting*>(d)->closed++; };
    zv_obj_t exc = catch_raise([&] {
      zv_compiled_module_t cm;
      cm.context = m_new_obj<zv_module_context_t>();
      zv_raw_code_load(&r, &cm);
    });
    EXPECT_EQ(exc_text(exc), cut == good.size() ? "" : kIncompatible);
    EXPECT_EQ(c.closed, 1) << cut;
  }
}

TEST_F(Zvb, WriterRefusesWhatTheFormatCannotCarry) {
  std::string out;
  zv_obj_t exc = catch_raise([&] {
    qstr name = qstr_from_str("mod.py");
    const char src[] = "x = 1";
    zv_lexer_t* lex = zv_lexer_new_from_str_len(name, src, sizeof(src) - 1, 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    zv_compiled_module_t cm;
    cm.rc = zv_compile_to_raw_code(&tree, name, false, &cm.context);
    // A complex with a real part has no one-number text.
    cm.context->constants.obj_table = m_new<zv_obj_t>(1);
    cm.context->constants.obj_table[0] = zv_obj_new_complex(1, 2);
    cm.context->constants.obj_table_len = 1;
    zv_print_t p = testrt::string_print(&out);
    zv_raw_code_save(&cm, &p);
  });
  EXPECT_EQ(exc_text(exc), "ValueError: can't save this constant in a .zvb file");
}

}  // namespace

namespace {

class ZvbStdlib : public testrt::RuntimeTest {
 protected:
  ZvbStdlib() : testrt::RuntimeTest({.heap_bytes = testrt::kMaxHeapBytes, .pystack_bytes = 8192, .runtime = true}) {}
};

// The installed CPython library is a large independent corpus: whatever of it this
// compiler accepts must save and load back, function data byte for byte.
TEST_F(ZvbStdlib, LibraryModulesLoadBack) {
  std::vector<std::string> files;
  for (const char* dir : {"/usr/lib/python3.11", "/usr/lib/python3.12", "/usr/lib/python3.13"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".py") files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) GTEST_SKIP() << "no CPython library installed";
  size_t loaded = 0;
  for (const std::string& path : files) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    std::string src;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) src.append(buf, n);
    fclose(f);
    if (src.size() > 200 * 1024) continue;  // beyond what the test heap compiles
    std::string file;
    zv_compiled_module_t first = {};
    zv_obj_t exc = catch_raise([&] {
      qstr name = qstr_from_str("lib.py");
      zv_lexer_t* lex = zv_lexer_new_from_str_len(name, src.c_str(), src.size(), 0);
      zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
      first.rc = zv_compile_to_raw_code(&tree, name, false, &first.context);
      zv_print_t pr = testrt::string_print(&file);
      zv_raw_code_save(&first, &pr);
    });
    if (exc != ZV_OBJ_NULL) continue;  // not something this compiler takes
    SCOPED_TRACE(path);
    zv_compiled_module_t cm = {};
    zv_obj_t err = catch_raise([&] {
      cm.context = m_new_obj<zv_module_context_t>();
      zv_raw_code_load_mem(reinterpret_cast<const byte*>(file.data()), file.size(), &cm);
    });
    ASSERT_EQ(exc_text(err), "");
    ASSERT_EQ(cm.context->constants.qstr_table_len, first.context->constants.qstr_table_len);
    ASSERT_EQ(cm.context->constants.obj_table_len, first.context->constants.obj_table_len);
    // Re-saving what loaded gives the same file.
    std::string again;
    ASSERT_EQ(exc_text(catch_raise([&] {
      zv_print_t pr = testrt::string_print(&again);
      zv_raw_code_save(&cm, &pr);
    })), "");
    EXPECT_EQ(again, file);
    ++loaded;
  }
  EXPECT_GT(loaded, files.size() / 4) << "of " << files.size();
}

}  // namespace
