// Exceptions and tracebacks when the heap has no room left: creation falls back to the
// emergency exception, recording to the emergency traceback, and a message that cannot
// grow is cut; none of it raises a second time, and all of it still prints.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/faults.h"
#include "runtime_fixture.h"

namespace {

std::string printed(zv_obj_t exc) {
  std::string out;
  zv_print_t print = testrt::string_print(&out);
  zv_obj_print_exception(&print, exc);
  return out;
}

using testrt::catch_raise;

class EmergencyTest : public testrt::RuntimeTest {
 protected:
  static constexpr size_t kHeapBytes = 64 * 1024;
  // The heap is the static buffer alone: the port allocator gives it nothing to grow into.
  EmergencyTest() : RuntimeTest({.heap_bytes = kHeapBytes, .fixed_heap = true}) {}
  void on_start() override {
    file = qstr_from_str("prog.py");
    fn_names[0] = qstr_from_str("outer");
    fn_names[1] = qstr_from_str("middle");
    fn_names[2] = qstr_from_str("inner");
  }

  // Takes every free block, largest pieces first; the chain hangs from `head`, which
  // the caller keeps in its frame so the collector finds it.
  static void* exhaust() {
    void* head = nullptr;
    for (size_t size = kHeapBytes; size >= 16;) {
      auto** p = static_cast<void**>(m_malloc_maybe(size));
      if (p == nullptr) {
        size /= 2;
        continue;
      }
      p[0] = head;
      head = p;
    }
    return head;
  }

  qstr file = 0;
  qstr fn_names[3] = {};
};

TEST_F(EmergencyTest, ExceptionsAreMadeWithoutHeap) {
  void* volatile held = exhaust();
  ASSERT_EQ(m_malloc_maybe(16), nullptr);

  zv_obj_t plain = zv_obj_new_exception(&zv_type_ValueError);
  ASSERT_TRUE(zv_obj_is_exception_instance(plain));
  EXPECT_TRUE(zv_obj_exception_match(plain, &zv_type_ValueError));
  EXPECT_FALSE(gc_ptr_on_heap(plain));
  EXPECT_EQ(zv_obj_exception_get_value(plain), zv_const_none);

  // arguments cannot be kept: the empty tuple
  zv_obj_t args[2] = {zv_obj_new_small_int(1), zv_obj_new_small_int(2)};
  zv_obj_t with_args = zv_obj_new_exception_args(&zv_type_TypeError, 2, args);
  EXPECT_TRUE(zv_obj_exception_match(with_args, &zv_type_TypeError));
  EXPECT_EQ(zv_obj_exception_get_native(with_args)->args->len, 0u);

  // a formatted message is lost, not an error of its own
  zv_obj_t msg = zv_obj_new_exception_msg_varg(&zv_type_MemoryError, ZV_ERROR_TEXT("allocating %u bytes"), 64u);
  EXPECT_TRUE(zv_obj_exception_match(msg, &zv_type_MemoryError));
  EXPECT_EQ(printed(msg), "MemoryError: \n");
  (void)held;
}

TEST_F(EmergencyTest, RaisingMemoryErrorStillWorksAndPrints) {
  void* volatile held = exhaust();
  zv_obj_t exc = catch_raise([] { m_malloc_fail(1000); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_MemoryError));

  // the frames it passes are recorded as far as the emergency traceback holds them
  zv_obj_exception_add_traceback(exc, file, 30, fn_names[2]);
  zv_obj_exception_add_traceback(exc, file, 20, fn_names[1]);
  zv_obj_exception_add_traceback(exc, file, 10, fn_names[0]);
  EXPECT_EQ(printed(exc),
            "Traceback (most recent call last):\n"
            "  File \"prog.py\", line 10, in outer\n"
            "  File \"prog.py\", line 20, in middle\n"
            "  File \"prog.py\", line 30, in inner\n"
            "MemoryError: \n");

  // the next emergency exception starts with no entries of its own
  zv_obj_t again = catch_raise([] { zv_raise_type(&zv_type_MemoryError); });
  EXPECT_EQ(printed(again), "MemoryError: \n");
  (void)held;
}

TEST_F(EmergencyTest, DeepTracebackIsShortenedNotFailed) {
  void* volatile held = exhaust();
  zv_obj_t exc = zv_obj_new_exception(&zv_type_RuntimeError);
  for (size_t line = 1; line <= 100; ++line) {
    zv_obj_exception_add_traceback(exc, file, line, fn_names[line % 3]);
  }
  size_t n = 0;
  size_t* words = nullptr;
  zv_obj_exception_get_traceback(exc, &n, &words);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 300u);
  ASSERT_EQ(n % 3, 0u);
  // the innermost frames are the ones kept, innermost first
  for (size_t i = 0; i < n / 3; ++i) {
    EXPECT_EQ(words[i * 3 + 1], i + 1);
  }
  std::string text = printed(exc);
  EXPECT_EQ(text.rfind("Traceback (most recent call last):\n", 0), 0u) << text;
  EXPECT_NE(text.find("line 1, in middle\nRuntimeError: \n"), std::string::npos) << text;
  (void)held;
}

TEST_F(EmergencyTest, HeapExceptionFallsBackToTheEmergencyTraceback) {
  zv_obj_t exc = zv_obj_new_exception_msg(&zv_type_KeyError, ZV_ERROR_TEXT("k"));
  ASSERT_TRUE(gc_ptr_on_heap(exc));
  void* volatile held = exhaust();
  zv_obj_exception_add_traceback(exc, file, 7, fn_names[0]);
  EXPECT_EQ(printed(exc),
            "Traceback (most recent call last):\n"
            "  File \"prog.py\", line 7, in outer\n"
            "KeyError: 'k'\n");
  (void)held;
}

TEST_F(EmergencyTest, EmergencyExceptionKeepsNoHeapLinks) {
  zv_obj_t handled = zv_obj_new_exception(&zv_type_KeyError);
  ASSERT_TRUE(gc_ptr_on_heap(handled));
  void* volatile held = exhaust();
  zv_obj_t exc = zv_obj_new_exception(&zv_type_MemoryError);
  ASSERT_FALSE(gc_ptr_on_heap(exc));
  // the emergency record is no root: it must not point at heap objects
  zv_obj_exception_set_context(exc, handled);
  zv_obj_exception_set_cause(exc, handled);
  zv_obj_exception_t* e = zv_obj_exception_get_native(exc);
  EXPECT_EQ(e->context, ZV_OBJ_NULL);
  EXPECT_EQ(e->cause, ZV_OBJ_NULL);
  EXPECT_TRUE(e->suppress_context);
  EXPECT_EQ(printed(exc), "MemoryError: \n");
  (void)held;
}

TEST_F(EmergencyTest, MessageThatCannotGrowIsCut) {
  // Room for the message's str, its first buffer, the exception and its argument tuple,
  // but not for the buffer to grow to the whole text.
  void* room = m_malloc_maybe(6 * 16);
  ASSERT_NE(room, nullptr);
  void* volatile held = exhaust();
  m_free(room);
  const char* arg = "a long argument that does not fit in the little space left on the heap";
  zv_obj_t exc = zv_obj_new_exception_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("%s"), arg);
  ASSERT_TRUE(gc_ptr_on_heap(exc));
  zv_obj_t value = zv_obj_exception_get_value(exc);
  ASSERT_TRUE(zv_obj_is_str(value));
  size_t len = 0;
  const byte* data = zv_obj_str_get_data(value, &len);
  std::string text(reinterpret_cast<const char*>(data), len);
  EXPECT_FALSE(text.empty());
  EXPECT_LT(text.size(), std::strlen(arg));
  EXPECT_EQ(std::string(arg).compare(0, text.size(), text), 0) << text;
  EXPECT_EQ(data[len], '\0');
  (void)held;
}

TEST_F(EmergencyTest, KeyboardInterruptStartsEachRaiseAfresh) {
  zv_init();  // starts the interned strings afresh
  file = qstr_from_str("prog.py");
  fn_names[0] = qstr_from_str("outer");
  zv_obj_t ki = ZV_STATE_ROOTS(keyboard_interrupt_obj);
  ASSERT_TRUE(zv_obj_exception_match(ki, &zv_type_KeyboardInterrupt));
  for (int round = 0; round < 3; ++round) {
    zv_sched_keyboard_interrupt();
    zv_obj_t raised = catch_raise([] { zv_handle_pending(true); });
    ASSERT_EQ(raised, ki);
    // as the interpreter would record it on its way out, while handling something else
    zv_obj_exception_add_traceback(raised, file, 5 + round, fn_names[0]);
    zv_obj_exception_set_context(raised, zv_obj_new_exception(&zv_type_ValueError));
    EXPECT_EQ(printed(raised),
              "ValueError: \n"
              "\n"
              "During handling of the above exception, another exception occurred:\n"
              "\n"
              "Traceback (most recent call last):\n"
              "  File \"prog.py\", line " + std::to_string(5 + round) + ", in outer\n"
              "KeyboardInterrupt: \n");
    size_t n = 0;
    size_t* words = nullptr;
    zv_obj_exception_get_traceback(raised, &n, &words);
    EXPECT_EQ(n, 3u) << "round " << round;
  }
  zv_deinit();
}

}  // namespace
