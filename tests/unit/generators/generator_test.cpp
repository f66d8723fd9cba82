// The generator object: its one-block layout, resumptions that allocate nothing, the
// yielded value released at suspension, and the stack check that leaves the generator
// resumable.
#include <gtest/gtest.h>

#include <string>

#include "py/bc.h"
#include "py/gc.h"
#include "py/objlist.h"
#include "py/objgenerator.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

// Runs small Python sources, then resumes the resulting generators from C++ and inspects their
// saved state between steps. run_ok executes a source, testrt::global fetches the objects it left
// behind, and as_gen gives access to the code state inside an instance. zv_obj_gen_resume and
// zv_resume report an outcome and store the yielded, returned or raised object through ret, while
// gen_resume_and_raise returns the value or a stop marker. Steps within a test depend on each
// other, because each successful resumption moves the same generator forward.
class GenTest : public testrt::RuntimeTest {
 protected:
  GenTest() : RuntimeTest({.heap_bytes = 512 * 1024, .pystack_bytes = 8192, .runtime = true}) {}

  // The message is built only when the expectation fails, so exc_text is not called with the null
  // that means success. A failure does not stop the calling test.
  zv_obj_t run_ok(const std::string& src) {
    zv_obj_t exc = testrt::exec(src);
    EXPECT_EQ(exc, ZV_OBJ_NULL) << testrt::exc_text(exc);
    return exc;
  }

  // Garbage that has not been swept still counts as used, so an object allocated and dropped at
  // once shows up too, as long as no collection runs in between.
  static size_t heap_used() {
    gc_info_t info;
    gc_info(&info);
    return info.used;
  }

  static zv_obj_gen_instance_t* as_gen(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_gen_instance_t>(o); }
};

TEST_F(GenTest, FunctionsGetTheWrapperTypeAndCallsBuildInstances) {
  run_ok(
      "def g():\n    yield 1\n"
      "async def c():\n    return 1\n"
      "def f():\n    return 1\n"
      "gi = g()\nci = c()\n");
  EXPECT_EQ(zv_obj_get_type(testrt::global("g")), &zv_type_gen_wrap);
  EXPECT_EQ(zv_obj_get_type(testrt::global("c")), &zv_type_coro_wrap);
  EXPECT_EQ(zv_obj_get_type(testrt::global("f")), &zv_type_fun_bc);
  EXPECT_EQ(zv_obj_get_type(testrt::global("gi")), &zv_type_gen_instance);
  EXPECT_EQ(zv_obj_get_type(testrt::global("ci")), &zv_type_coro_instance);
  // rfind with position 0 finds only a match at the very start, which makes it a prefix test; the
  // address that follows differs between runs.
  EXPECT_EQ(testrt::printed(testrt::global("g"), PRINT_STR).rfind("<function g at ", 0), 0u);
  EXPECT_EQ(testrt::printed(testrt::global("gi"), PRINT_STR).rfind("<generator object 'g' at ", 0), 0u);
  EXPECT_EQ(testrt::printed(testrt::global("ci"), PRINT_STR).rfind("<coroutine object 'c' at ", 0), 0u);
}

TEST_F(GenTest, TheObjectIsOneBlockSizedFromThePrelude) {
  // locals, stack depth and nested handlers all count
  struct Case {
    const char* src;
    // Least number of handler entries the prelude must reserve: the try/except, the try/finally
    // and the with block nest to 3.
    size_t min_exc;
  } cases[] = {
      {"def g():\n    yield\ngi = g()\n", 0},
      {"def g(a, b, c, *d, **e):\n    x = y = z = 1\n    yield a, b, c, d, e, x, y, z\ngi = g(1, 2, 3)\n", 0},
      {"def g():\n    try:\n        try:\n            with a:\n                yield\n        finally:\n            pass\n"
       "    except E:\n        pass\ngi = g()\n",
          3},
      {"def g(n):\n    for i in range(n):\n        for j in [1, 2]:\n            yield [i, j, (i, j, [i])]\n"
       "gi = g(2)\n",
          0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    run_ok(c.src);
    zv_obj_t gi = testrt::global("gi");
    const zv_obj_fun_bc_t* fun = as_gen(gi)->code_state.fun_bc;
    // Decoding advances the pointer it is given, so it works on a copy and leaves the function's
    // bytecode pointer alone.
    const byte* ip = fun->bytecode;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    EXPECT_GE(sig.n_exc_stack, c.min_exc);
    // With n_state 5 and 3 handlers this is 7 + 5 + 9 = 21 words or 84 bytes, which the heap
    // rounds up to 96, within the 16 bytes of slack allowed below.
    size_t words = 7 + sig.n_state + 3 * sig.n_exc_stack;  // = 8 + S + 3E with S = n_state - 1
    EXPECT_EQ(as_gen(gi)->code_state.n_state, sig.n_state);
    size_t bytes = gc_nbytes(zv_obj_to_ptr<void>(gi));
    EXPECT_GE(bytes, words * 4);
    EXPECT_LT(bytes, words * 4 + 16);  // one block of rounding at most
  }
}

TEST_F(GenTest, ResumptionsAllocateNothing) {
  run_ok(
      "def counter():\n"
      "    n = 0\n"
      "    while True:\n"
      "        try:\n"
      "            got = yield n\n"
      "        finally:\n"
      "            pass\n"
      "        n += 1 if got is None else got\n"
      "def outer():\n"
      "    yield from counter()\n"
      "a = counter()\nb = outer()\n");
  // b goes through yield from, so delegating to an inner generator must be free of allocations as
  // well.
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    zv_obj_t g = testrt::global(name);
    zv_obj_t ret = ZV_OBJ_NULL;
    // the first resumption may fill caches; from then on nothing is allocated
    ASSERT_EQ(zv_obj_gen_resume(g, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
    size_t before = heap_used();
    for (int i = 0; i < 1000; ++i) {
      // Alternates between 2, which is added as sent, and None, which adds 1.
      zv_obj_t send = (i % 2) ? zv_const_none : zv_obj_new_small_int(2);
      ASSERT_EQ(zv_obj_gen_resume(g, send, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
    }
    EXPECT_EQ(heap_used(), before);
    // The first resumption yielded 0; the 1000 that follow add 500 * 2 + 500 * 1 = 1500.
    EXPECT_EQ(ret, zv_obj_new_small_int(1500));
  }
}

TEST_F(GenTest, TheYieldedValueIsNotKeptAtSuspension) {
  run_ok(
      "def g():\n    x = yield [1, 2, 3]\n    yield x\n"
      "gi = g()\n");
  zv_obj_t gi = testrt::global("gi");
  // The state is part of the generator's own block, so this pointer stays valid across the
  // resumptions while gi is reachable.
  zv_code_state_t* cs = &as_gen(gi)->code_state;
  // One below the first slot is the empty stack.
  EXPECT_EQ(cs->sp, &cs->state[0] - 1);  // not started
  zv_obj_t ret = ZV_OBJ_NULL;
  ASSERT_EQ(zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  EXPECT_TRUE(zv_obj_is_exact_type(ret, &zv_type_list));
  // The slot that held the list now holds None, so a suspended generator does not keep alive a
  // value its consumer has dropped.
  EXPECT_EQ(*cs->sp, zv_const_none);
  EXPECT_EQ(as_gen(gi)->pend_exc, zv_const_none);
  // the value sent in takes that slot and becomes the yield's value
  zv_obj_t seven = zv_obj_new_small_int(7);
  ASSERT_EQ(zv_obj_gen_resume(gi, seven, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  EXPECT_EQ(ret, seven);
  ASSERT_EQ(zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_NORMAL);
  EXPECT_EQ(ret, zv_const_none);
  // A null ip marks the generator as finished.
  EXPECT_EQ(cs->ip, nullptr);
  // finished: every further resumption is a normal end with None
  ASSERT_EQ(zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_NORMAL);
  EXPECT_EQ(ret, zv_const_none);
}

TEST_F(GenTest, OutcomesOfResumeAndRaise) {
  run_ok(
      "def r():\n    yield 1\n    return 'v'\n"
      "def s():\n    yield 1\n    raise StopIteration(3)\n"
      "a = r()\nb = s()\n");
  zv_obj_t a = testrt::global("a");
  EXPECT_EQ(gen_resume_and_raise(a, zv_const_none, ZV_OBJ_NULL, false), zv_obj_new_small_int(1));
  // Cleared first, so that the value read below must come from this resumption.
  ZV_STATE_ROOTS(stop_iteration_arg) = nullptr;
  // A return value travels in stop_iteration_arg beside the marker, and no exception is raised.
  EXPECT_EQ(gen_resume_and_raise(a, zv_const_none, ZV_OBJ_NULL, false), ZV_OBJ_STOP_ITERATION);
  zv_obj_t v = static_cast<zv_obj_t>(ZV_STATE_ROOTS(stop_iteration_arg));
  ASSERT_NE(v, ZV_OBJ_NULL);
  EXPECT_EQ(testrt::printed(v, PRINT_STR), "v");
  // finished: the stop marker with no value
  EXPECT_EQ(gen_resume_and_raise(a, zv_const_none, ZV_OBJ_NULL, false), ZV_OBJ_STOP_ITERATION);
  // The earlier 'v' must be gone, or a finished generator would seem to return it again.
  EXPECT_EQ(ZV_STATE_ROOTS(stop_iteration_arg), nullptr);
  // With the last argument true, the end is raised as a real StopIteration instead of being
  // returned as the marker.
  zv_obj_t exc = testrt::catch_raise([&] { gen_resume_and_raise(a, zv_const_none, ZV_OBJ_NULL, true); });
  EXPECT_EQ(testrt::exc_text(exc), "StopIteration: ");

  zv_obj_t b = testrt::global("b");
  gen_resume_and_raise(b, zv_const_none, ZV_OBJ_NULL, false);
  zv_obj_t ret = ZV_OBJ_NULL;
  ASSERT_EQ(zv_obj_gen_resume(b, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_EXCEPTION);
  // A StopIteration raised in the body is converted, since otherwise it would look like a normal
  // end to the consumer.
  EXPECT_EQ(zv_obj_get_type(ret), &zv_type_RuntimeError);
  EXPECT_EQ(as_gen(b)->code_state.ip, nullptr);
}

TEST_F(GenTest, AStackOverflowAtResumptionLeavesTheGeneratorResumable) {
  run_ok(
      "def g():\n    yield 1\n    yield 2\n"
      "gi = g()\n");
  zv_obj_t gi = testrt::global("gi");
  zv_obj_t ret = ZV_OBJ_NULL;
  ASSERT_EQ(zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  size_t limit = ZV_STATE_THREAD(stack_limit);
  // Leaves only 64 bytes above the current use, so the stack check fails before the body can run.
  ZV_STATE_THREAD(stack_limit) = zv_stack_usage() + 64;
  zv_obj_t exc = testrt::catch_raise([&] { zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret); });
  // Restored before any expectation, because formatting the exception and resuming again need the
  // normal limit.
  ZV_STATE_THREAD(stack_limit) = limit;
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_RuntimeError)) << testrt::exc_text(exc);
  EXPECT_EQ(as_gen(gi)->pend_exc, zv_const_none);  // not left marked as running
  ASSERT_EQ(zv_obj_gen_resume(gi, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  // The failed attempt used up no step: the generator goes on from its first yield to 2.
  EXPECT_EQ(ret, zv_obj_new_small_int(2));
}

TEST_F(GenTest, DelegationToAPlainIteratorReturnsItsStopValue) {
  run_ok(
      "class It:\n"
      "    def __init__(self):\n        self.n = 2\n"
      "    def __next__(self):\n"
      "        self.n -= 1\n"
      "        if self.n < 0:\n            raise StopIteration('end')\n"
      "        return self.n\n"
      "it = It()\nli = iter([5])\n");
  zv_obj_t ret = ZV_OBJ_NULL;
  zv_obj_t li = testrt::global("li");
  // A list iterator is not a generator, yet resuming it with None gives the same outcomes: a yield
  // for each item, then a normal end with None.
  EXPECT_EQ(zv_resume(li, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  EXPECT_EQ(ret, zv_obj_new_small_int(5));
  EXPECT_EQ(zv_resume(li, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_NORMAL);
  EXPECT_EQ(ret, zv_const_none);
  zv_obj_t it = testrt::global("it");
  EXPECT_EQ(zv_resume(it, zv_const_none, ZV_OBJ_NULL, &ret), ZV_VM_RETURN_YIELD);
  // n starts at 2 and is decremented before it is returned, so the first value is 1.
  EXPECT_EQ(ret, zv_obj_new_small_int(1));
  // a throw into a delegate without a throw method comes back as the exception
  zv_obj_t ke = zv_obj_new_exception(&zv_type_KeyError);
  EXPECT_EQ(zv_resume(it, ZV_OBJ_NULL, ke, &ret), ZV_VM_RETURN_EXCEPTION);
  EXPECT_EQ(ret, ke);
  zv_obj_t si = zv_obj_new_exception(&zv_type_StopIteration);
  EXPECT_EQ(zv_resume(it, ZV_OBJ_NULL, si, &ret), ZV_VM_RETURN_EXCEPTION);
  // Here too a StopIteration becomes a RuntimeError, while the KeyError above came back as the
  // same object.
  EXPECT_EQ(zv_obj_get_type(ret), &zv_type_RuntimeError);
  // a GeneratorExit without a close method: the same
  zv_obj_t ge = zv_obj_new_exception(&zv_type_GeneratorExit);
  EXPECT_EQ(zv_resume(it, ZV_OBJ_NULL, ge, &ret), ZV_VM_RETURN_EXCEPTION);
  EXPECT_EQ(ret, ge);
}

}  // namespace
