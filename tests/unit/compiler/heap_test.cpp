// The compiler on a small heap: collections during compilation must not free anything
// it still uses, so the code is the same as on a large heap, or the compilation ends
// in MemoryError.
#include <fstream>
#include <sstream>
#include <string>

#include "compiler_fixture.h"
#include "py/gc.h"

namespace comptest {
namespace {

using SmallHeap = CompilerTest;

std::string sample_source() {
  // the corpus file next to this test's directory in the source tree
  std::string here = __FILE__;
  std::string root = here.substr(0, here.rfind("tests/unit/compiler/"));
  std::ifstream in(root + "tests/compile/async_and_scopes.py");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string dump(const Compiled &c) {
  std::string s;
  for (const Fun &f : c.funs) {
    s += f.path + " " + f.name + " " + std::to_string(f.n_state) + ": " + hex(f.code) + " | " + hex(f.lines) +
         " | " + hex(f.cells) + "\n";
  }
  for (const std::string &q : c.qstrs) s += q + ",";
  return s;
}

TEST_F(SmallHeap, CollectionsDuringCompileChangeNothing) {
  // six copies reach about 49 KiB of heap when nothing collects; the heaps just above
  // that compile only by collecting, the smaller ones run out
  std::string one = sample_source();
  ASSERT_GT(one.size(), 1000u);
  std::string src;
  for (int k = 0; k < 6; k++) src += one;
  Compiled big = compile(src);
  ASSERT_TRUE(big.ok) << big.message;
  std::string want = dump(big);

  size_t succeeded = 0, out_of_memory = 0;
  for (size_t kib : {256, 128, 96, 80, 72, 64, 60, 56, 52, 48, 32}) {
    SCOPED_TRACE(kib);
    restart_with_heap(kib * 1024);
    Compiled small = compile(src);
    if (small.ok) {
      succeeded++;
      EXPECT_EQ(dump(small), want);
    } else {
      out_of_memory++;
      EXPECT_EQ(small.type, "MemoryError") << small.message;
    }
  }
  EXPECT_GT(succeeded, 1u);
  EXPECT_GT(out_of_memory, 0u);
}

}  // namespace
}  // namespace comptest
