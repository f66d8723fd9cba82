// Interned strings: the static pool's fixed order, the hash (checked against CPython),
// lookups, run-time pools and chunks, limits and reset.
#include <cstring>
#include <set>
#include <sstream>

#include "objects_fixture.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/state.h"

using namespace objtest;

namespace {

// The static pool as compiled-module files expect it: numbers 0-216, in this order.
const char* const kStaticPool[] = {
    "", "", "__dir__", "\n", " ", "*", "/", "<module>", "_", "__call__", "__class__", "__delitem__",
    "__enter__", "__exit__", "__getattr__", "__getitem__", "__hash__", "__init__", "__int__",
    "__iter__", "__len__", "__main__", "__module__", "__name__", "__new__", "__next__", "__qualname__",
    "__repr__", "__setitem__", "__str__", "ArithmeticError", "AssertionError", "AttributeError",
    "BaseException", "EOFError", "Ellipsis", "Exception", "GeneratorExit", "ImportError",
    "IndentationError", "IndexError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "NameError", "NoneType", "NotImplementedError", "OSError", "OverflowError", "RuntimeError",
    "StopIteration", "SyntaxError", "SystemExit", "TypeError", "ValueError", "ZeroDivisionError",
    "abs", "all", "any", "append", "args", "bool", "builtins", "bytearray", "bytecode", "bytes",
    "callable", "chr", "classmethod", "clear", "close", "const", "copy", "count", "dict", "dir",
    "divmod", "end", "endswith", "eval", "exec", "extend", "find", "format", "from_bytes", "get",
    "getattr", "globals", "hasattr", "hash", "id", "index", "insert", "int", "isalpha", "isdigit",
    "isinstance", "islower", "isspace", "issubclass", "isupper", "items", "iter", "join", "key",
    "keys", "len", "list", "little", "locals", "lower", "lstrip", "main", "map", "zorvin", "next",
    "object", "open", "ord", "pop", "popitem", "pow", "print", "range", "read", "readinto", "readline",
    "remove", "replace", "repr", "reverse", "rfind", "rindex", "round", "rsplit", "rstrip", "self",
    "send", "sep", "set", "setattr", "setdefault", "sort", "sorted", "split", "start", "startswith",
    "staticmethod", "step", "stop", "str", "strip", "sum", "super", "throw", "to_bytes", "tuple",
    "type", "update", "upper", "utf-8", "value", "values", "write", "zip", "<dictcomp>", "<genexpr>",
    "<lambda>", "<listcomp>", "<setcomp>", "__abs__", "__add__", "__and__", "__bool__", "__complex__",
    "__contains__", "__delete__", "__divmod__", "__eq__", "__float__", "__floordiv__", "__ge__",
    "__get__", "__gt__", "__iadd__", "__invert__", "__isub__", "__le__", "__lshift__", "__lt__",
    "__matmul__", "__mod__", "__mul__", "__ne__", "__neg__", "__or__", "__pos__", "__pow__",
    "__radd__", "__rand__", "__rfloordiv__", "__rlshift__", "__rmatmul__", "__rmod__", "__rmul__",
    "__ror__", "__rpow__", "__rrshift__", "__rshift__", "__rsub__", "__rtruediv__", "__rxor__",
    "__set__", "__sub__", "__truediv__", "__xor__",};
// Ties the table to the literal 217 used as the loop bound and expected length below. Entries 0
// and 1 are both empty: lookups return 0 for "not found", so the real empty string needs number 1.
static_assert(sizeof(kStaticPool) / sizeof(kStaticPool[0]) == 217);

TEST(QstrPool, StaticPoolHoldsTheContractOrder) {
  EXPECT_EQ(zv_qstr_const_pool_static.len, 217u);
  EXPECT_EQ(zv_qstr_const_pool_static.total_prev_len, 0u);
  // The order is fixed by number rather than by bytes ("abs" comes after "ZeroDivisionError"), so
  // the pool must not be marked as sorted.
  EXPECT_EQ(zv_qstr_const_pool_static.is_sorted, 0u);
  EXPECT_EQ(zv_qstr_const_pool_static.alloc, 10u);
  for (size_t i = 0; i < 217; ++i) {
    EXPECT_STREQ(zv_qstr_const_pool_static.qstrs[i], kStaticPool[i]) << "number " << i;
    EXPECT_EQ(zv_qstr_const_pool_static.lengths[i], strlen(kStaticPool[i])) << "number " << i;
  }
  // The generated constants must agree with the table positions. A shifted entry would leave the
  // texts intact but make these names refer to the wrong strings.
  EXPECT_EQ(ZV_QSTR___init__, 17u);
  EXPECT_EQ(ZV_QSTR_zip, 165u);
  EXPECT_EQ(ZV_QSTR___xor__, 216u);
  EXPECT_EQ(ZV_QSTR_, 1u);
  EXPECT_EQ(ZV_QSTR_static_count, 217u);
}

TEST(QstrPool, SortedPoolFollowsInAscendingByteOrder) {
  const qstr_pool_t& p = zv_qstr_const_pool;
  EXPECT_EQ(p.prev, &zv_qstr_const_pool_static);
  // total_prev_len counts the strings in all earlier pools, so it is also the number of this
  // pool's first string.
  EXPECT_EQ(p.total_prev_len, 217u);
  EXPECT_EQ(p.is_sorted, 1u);
  // ZV_QSTR_number_of is one past the last built-in number, which makes it the first number given
  // out at run time.
  EXPECT_EQ(p.total_prev_len + p.len, size_t(ZV_QSTR_number_of));
  ASSERT_GT(p.len, 0u);
  for (size_t i = 1; i < p.len; ++i) {
    // Strictly ascending order also rules out duplicates within the pool.
    EXPECT_LT(strcmp(p.qstrs[i - 1], p.qstrs[i]), 0) << p.qstrs[i - 1] << " / " << p.qstrs[i];
  }
  std::set<std::string> statics(std::begin(kStaticPool), std::end(kStaticPool));
  for (size_t i = 0; i < p.len; ++i) {
    // A text present in both pools would have two numbers, and comparing strings by number would
    // stop working.
    EXPECT_EQ(statics.count(p.qstrs[i]), 0u) << p.qstrs[i] << " is already static";
  }
}

// The hash starts at 5381, multiplies by 33 and XORs in each byte, keeps the low 8 bits and turns
// 0 into 1. The empty text gives 5381 = 0x1505, so its hash is 5.
TEST(QstrHash, MatchesAnIndependentReimplementationInCPython) {
  // Every built-in entry plus edge texts: empty, high bytes, long, and ones whose
  // hash byte is 0 (which must become 1).
  std::vector<std::string> texts;
  for (const qstr_pool_t* p : {&zv_qstr_const_pool_static, &zv_qstr_const_pool}) {
    for (size_t i = 0; i < p->len; ++i) texts.emplace_back(p->qstrs[i]);
  }
  // The explicit length fixes the text at three bytes. Values above 0x7f would expose a hash that
  // reads bytes as signed char.
  texts.push_back(std::string("\xff\x80\x01", 3));
  texts.push_back(std::string(255, 'z'));
  // About one text in 256 should hash to 0, so a few hundred extra names make such a case likely.
  // The count below confirms that there is one.
  for (int i = 0; i < 600; ++i) texts.push_back("n" + std::to_string(i * 7919));
  std::ostringstream in;
  for (const auto& t : texts) {
    // Bytes are sent as decimal numbers because the pool contains "\n" itself, and raw high bytes
    // would not survive as text input. An empty text becomes a blank line, which Python hashes as
    // zero bytes.
    for (unsigned char c : t) in << int(c) << ' ';
    in << '\n';
  }
  auto lines = python_lines(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    h = 5381\n"
      "    for c in bytes(int(x) for x in line.split()):\n"
      "        h = ((h * 33) ^ c) & 0xffffffff\n"
      "    print((h & 0xff) or 1)\n",
      in.str());
  ASSERT_EQ(lines.size(), texts.size());
  int zero_bytes = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto* d = reinterpret_cast<const uint8_t*>(texts[i].data());
    EXPECT_EQ(std::to_string(qstr_compute_hash(d, texts[i].size())), lines[i]) << texts[i];
    uint32_t h = 5381;
    for (unsigned char c : texts[i]) h = (h * 33) ^ c;
    // Repeats the hash without the final 0 to 1 step, since the function's own result can no
    // longer show which texts needed it.
    zero_bytes += (h & 0xff) == 0;
  }
  EXPECT_GT(zero_bytes, 0) << "no case exercises the 0 -> 1 rule";
  // The pools store the same hash the function computes.
  for (const qstr_pool_t* p : {&zv_qstr_const_pool_static, &zv_qstr_const_pool}) {
    for (size_t i = 0; i < p->len; ++i) {
      EXPECT_EQ(p->hashes[i], qstr_compute_hash(reinterpret_cast<const uint8_t*>(p->qstrs[i]), p->lengths[i]));
    }
  }
}

class Qstr : public ObjTest {};

TEST_F(Qstr, FindReturnsBuiltInNumbersForEveryBuiltInText) {
  for (const qstr_pool_t* p : {&zv_qstr_const_pool_static, &zv_qstr_const_pool}) {
    // Skips the two empty entries of the static pool: both have the same text, so a search cannot
    // tell them apart. The check after the loops covers the empty string, which must give 1.
    for (size_t i = (p == &zv_qstr_const_pool_static ? 2 : 0); i < p->len; ++i) {
      // A number is the count of strings in earlier pools plus the index within this one: index 0
      // of the sorted pool is 217.
      EXPECT_EQ(qstr_find_strn(p->qstrs[i], p->lengths[i]), p->total_prev_len + i) << p->qstrs[i];
      EXPECT_EQ(qstr_from_str(p->qstrs[i]), p->total_prev_len + i);
    }
  }
  EXPECT_EQ(qstr_from_strn("", 0), 1u);
  EXPECT_EQ(qstr_find_strn("no such name here", 17), 0u);
  EXPECT_EQ(qstr_find_strn("__init__x", 8), ZV_QSTR___init__);  // only the given length counts
  EXPECT_EQ(qstr_find_strn("__init", 6), 0u);
  size_t len;
  EXPECT_STREQ(reinterpret_cast<const char*>(qstr_data(ZV_QSTR_zip, &len)), "zip");
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(qstr_len(ZV_QSTR___init__), 8u);
}

TEST_F(Qstr, RunTimeStringsGetNewNumbersPackedIntoChunks) {
  qstr a = qstr_from_str("run_time_a");
  qstr b = qstr_from_str("run_time_bb");
  // Holds only while no earlier string has been added at run time, so each test must start from
  // the built-in pools.
  EXPECT_EQ(a, size_t(ZV_QSTR_number_of));
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(qstr_from_str("run_time_a"), a);
  EXPECT_EQ(qstr_find_strn("run_time_bb", 11), b);
  EXPECT_STREQ(qstr_str(a), "run_time_a");
  EXPECT_EQ(qstr_hash(a), qstr_compute_hash(reinterpret_cast<const uint8_t*>("run_time_a"), 10));
  // Packed back to back in one chunk, each with its NUL; the chunk is not scanned.
  EXPECT_EQ(qstr_str(b), qstr_str(a) + 11);
  void* chunk = ZV_STATE_ROOTS(qstr_last_chunk);
  // The first string begins at the start of the chunk, with no header before it.
  EXPECT_EQ(chunk, static_cast<const void*>(qstr_str(a)));
  EXPECT_EQ(gc_nbytes(chunk), 128u);
}

TEST_F(Qstr, ALongStringGetsAChunkOfItsOwnSize) {
  qstr small = qstr_from_str("tiny");
  std::string big(200, 'b');
  qstr q = qstr_from_strn(big.data(), big.size());
  EXPECT_STREQ(qstr_str(q), big.c_str());
  // "tiny" and its NUL take 5 bytes, so this is where the long string would sit if it shared the
  // chunk. It needs 201 bytes, more than a 128-byte chunk holds.
  EXPECT_NE(qstr_str(q), qstr_str(small) + 5);
  EXPECT_GE(gc_nbytes(qstr_str(q)), 201u);
  // The size may exceed 201 only through rounding up to the heap's 16-byte unit.
  EXPECT_LT(gc_nbytes(qstr_str(q)), 201u + 16);
  EXPECT_STREQ(qstr_str(small), "tiny");
}

TEST_F(Qstr, FillingAChunkMovesOnWithoutLosingEarlierStrings) {
  std::vector<std::pair<qstr, std::string>> made;
  for (int i = 0; i < 300; ++i) {
    // The tail of 0 to 39 x's varies the lengths, so chunks fill up at different offsets.
    std::string s = "name_" + std::to_string(i) + std::string(i % 40, 'x');
    made.emplace_back(qstr_from_strn(s.data(), s.size()), s);
  }
  // A separate pass, so every string is checked after all the later chunks and pools have been
  // added.
  for (const auto& [q, s] : made) {
    EXPECT_STREQ(qstr_str(q), s.c_str());
    EXPECT_EQ(qstr_find_strn(s.data(), s.size()), q);
  }
}

// Run-time pools hold 20, 40, 80 and 160 strings, so new ones appear at string 21, 61 and 141. The
// steps test the last string that fits and the first that does not.
TEST_F(Qstr, PoolsGrowGeometrically) {
  size_t n_pool, n_qstr, n_bytes, n_total;
  qstr_pool_info(&n_pool, &n_qstr, &n_bytes, &n_total);
  // The built-in pools are not counted, so a fresh state reports zero.
  EXPECT_EQ(n_pool, 0u);
  struct Step {
    int strings;
    size_t pools;
  } steps[] = {{1, 1}, {20, 1}, {21, 2}, {60, 2}, {61, 3}, {140, 3}, {141, 4}};
  int made = 0;
  for (const auto& s : steps) {
    // made carries over between steps, so the number of strings is a running total, not one per
    // step.
    while (made < s.strings) {
      std::string t = "pool_" + std::to_string(made++);
      qstr_from_strn(t.data(), t.size());
    }
    qstr_pool_info(&n_pool, &n_qstr, &n_bytes, &n_total);
    EXPECT_EQ(n_pool, s.pools) << s.strings;
    EXPECT_EQ(n_qstr, size_t(s.strings));
  }
  auto* last = static_cast<const qstr_pool_t*>(ZV_STATE_ROOTS(qstr_last_pool));
  EXPECT_EQ(last->alloc, 160u);
  EXPECT_EQ(last->total_prev_len, size_t(ZV_QSTR_number_of) + 20 + 40 + 80);
  // A 24-byte header plus 6 bytes for each of 160 entries is 984, rounded up to 992 for the
  // 16-byte heap unit.
  EXPECT_EQ(gc_nbytes(last), (24u + 6 * 160 + 15) / 16 * 16);
}

TEST_F(Qstr, TheLengthLimitIs255Bytes) {
  std::string ok(255, 'k');
  qstr q = qstr_from_strn(ok.data(), ok.size());
  EXPECT_EQ(qstr_len(q), 255u);
  // Built outside the lambda because raising jumps out of it, and the destructor of a string made
  // inside would be skipped.
  std::string too_long(256, 'k');
  zv_obj_t e = catch_raise([&] { qstr_from_strn(too_long.data(), too_long.size()); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(e), "RuntimeError: name too long");
}

TEST_F(Qstr, SixteenBitFieldsRefuseNumbersThatDoNotFit) {
  EXPECT_EQ(qstr_to_u16(ZV_QSTR_zip), ZV_QSTR_zip);
  EXPECT_EQ(qstr_to_u16(0xffff), 0xffff);
  // Cut to 16 bits, 0x10000 would become 0, the number that means "not found", so it has to raise
  // instead.
  zv_obj_t e = catch_raise([] { qstr_to_u16(0x10000); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_RuntimeError));
}

TEST_F(Qstr, ResetForgetsRunTimeStrings) {
  qstr q = qstr_from_str("forget_me");
  EXPECT_EQ(qstr_find_strn("forget_me", 9), q);
  qstr_reset();
  EXPECT_EQ(qstr_find_strn("forget_me", 9), 0u);
  EXPECT_EQ(qstr_find_strn("zip", 3), ZV_QSTR_zip);
  // Numbering starts again at the first run-time number, so "again" gets the number q had. A qstr
  // kept across a reset may therefore name a different string.
  EXPECT_EQ(qstr_from_str("again"), size_t(ZV_QSTR_number_of));
}

TEST_F(Qstr, RunOutOfMemoryRaisesAndKeepsThePoolsConsistent) {
  // Fill the heap, then intern until the chunk cannot be had. The hog's pointers live
  // outside the heap where the collector cannot see them, so collection stays off.
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
  std::vector<void*> hog;
  for (;;) {
    // This variant returns null instead of raising, which lets the loop end normally once no
    // 1024-byte block is left.
    void* p = m_malloc_maybe(1024);
    if (p == nullptr) break;
    hog.push_back(p);
  }
  int made = 0;
  zv_obj_t e = catch_raise([&] {
    for (;;) {
      char t[32];  // no destructor may be skipped by the jump
      int n = snprintf(t, sizeof(t), "oom_%d", made);
      qstr_from_strn(t, size_t(n));
      // Reached only after the call has returned, so made counts finished strings and leaves out
      // the one that raised.
      ++made;
    }
  });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_MemoryError));
  for (int i = 0; i < made; ++i) {
    std::string t = "oom_" + std::to_string(i);
    // Checks that the failed attempt did not damage the chain: every name added before it can
    // still be found.
    EXPECT_NE(qstr_find_strn(t.data(), t.size()), 0u) << t;
  }
  // The blocks are freed by hand before collection is switched back on. The final intern then
  // shows that the same pools work again once memory is available.
  for (void* p : hog) m_free(p);
  ZV_STATE_MEM(gc_auto_collect_enabled) = 1;
  qstr q = qstr_from_str("after_oom");
  EXPECT_STREQ(qstr_str(q), "after_oom");
}

}  // namespace

namespace {

TEST_F(Qstr, NumbersThatWouldNotFitTheObjectWordAreRefused) {
  // Stand in a full chain ending just below 2^19 instead of interning half a million names.
  static qstr_hash_t hashes[2] = {0, 0};
  static qstr_len_t lengths[2] = {0, 0};
  static const char* last_text = "last_one";
  // Room for the header and two text pointers, because the qstrs array lies directly behind the
  // struct. It is static because the interpreter's root will point to it.
  alignas(qstr_pool_t) static uint8_t storage[sizeof(qstr_pool_t) + 2 * sizeof(const char*)];
  auto* pool = reinterpret_cast<qstr_pool_t*>(storage);
  pool->prev = &zv_qstr_const_pool;
  // This is also the number of the pool's first string, so "last_one" gets 2^19 - 1, the largest
  // number the object word can hold. The next would be 2^19 << 4 = 0x800000, which sets bit 23,
  // one of the nine bits that must stay clear.
  pool->total_prev_len = (1u << 19) - 1;
  pool->is_sorted = 0;
  pool->alloc = 2;
  pool->hashes = hashes;
  pool->lengths = lengths;
  hashes[0] = qstr_hash_t(qstr_compute_hash(reinterpret_cast<const uint8_t*>(last_text), 8));
  lengths[0] = 8;
  pool->qstrs[0] = last_text;
  pool->len = 1;  // the next number would be 2^19
  ZV_STATE_ROOTS(qstr_last_pool) = pool;
  EXPECT_EQ(qstr_find_strn("last_one", 8), (1u << 19) - 1);
  zv_obj_t e = catch_raise([] { qstr_from_str("one_too_many"); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(e), "RuntimeError: too many names");
  // The pool has a free slot (alloc is 2), so the refusal comes from the number and not from lack
  // of space. Nothing was half added.
  EXPECT_EQ(pool->len, 1u);
  // "zip" is reached by following prev back to the built-in pools, and an existing string needs no
  // new number.
  EXPECT_EQ(qstr_from_str("zip"), ZV_QSTR_zip);  // finding still works
  // Takes the hand-made pool out of the chain, so that later tests do not add strings to it.
  qstr_reset();
}

}  // namespace
