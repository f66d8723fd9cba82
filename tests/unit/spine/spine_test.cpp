// The runtime's life cycle in the main loop: memory sizes from settings, run results,
// the kept traceback, the next-code record and boot.py's capture.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "../sim_kernel/fixture.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/faults.h"
#include "supervisor/port.h"
#include "supervisor/shared/main.h"
#include "supervisor/shared/serial.h"
#include "supervisor/shared/settings.h"

// The settings file, as these tests configure it.
namespace {
// Follows the runtime from choosing its memory blocks, through the result of a run, to the text
// and records kept between runs. Settings lookups are answered from this map, so a test picks a
// configuration by filling it. Three fixtures share the work: Spine resets the port heap,
// SpineObjects adds an object heap and interpreter state for tests that build objects outside a
// run, and SpineRuns works on the firmware main thread, where start_zv and cleanup_after_vm build
// and tear down the heap themselves. Injected allocation failures are global state and are
// switched off again around each use.
std::map<std::string, int32_t> g_settings;
}  // namespace

// A missing key returns SETTINGS_ERR_NOT_FOUND and leaves *value untouched, so the caller must
// look at the return code before using the value.
settings_err_t settings_get_int(const char* key, int32_t* value) {
  auto it = g_settings.find(key);
  if (it == g_settings.end()) return SETTINGS_ERR_NOT_FOUND;
  *value = it->second;
  return SETTINGS_OK;
}

namespace {

// Gives each test an empty settings map and a newly initialised port heap. Fault injection is
// switched off at both ends, so a test that stops early cannot make allocations fail in the next
// one.
class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings.clear();
    sim::malloc_fail(0);
    port_heap_reset_for_tests();
    port_heap_init();
  }
  void TearDown() override {
    sim::malloc_fail(0);
    g_settings.clear();
  }
};

// --- memory sizes -----------------------------------------------------------------------------

struct SizeCase {
  const char* key;
  bool configured;
  int32_t value;
  safe_mode_t mode;
  // With 1, the block of the configured size is refused and the second attempt, at the default
  // size, succeeds.
  int fail_first;  // allocations to fail before the call
  size_t expected;
};

// A value that is missing, too small, or set while in safe mode gives way to the default. The heap
// cases pin the boundary: 4095 is refused and 4096 taken. The pystack has a lower minimum, since
// 1024 is accepted there.
TEST_F(Spine, SizesFromSettingsAreUsedOnlyWhenTheyCanHoldARuntime) {
  const SizeCase cases[] = {
      {"TAVRIN_HEAP_START_SIZE", false, 0, SAFE_MODE_NONE, 0, 8192},
      {"TAVRIN_HEAP_START_SIZE", true, 20000, SAFE_MODE_NONE, 0, 20000},
      {"TAVRIN_HEAP_START_SIZE", true, 16, SAFE_MODE_NONE, 0, 8192},  // would fail every start
      {"TAVRIN_HEAP_START_SIZE", true, 4095, SAFE_MODE_NONE, 0, 8192},
      {"TAVRIN_HEAP_START_SIZE", true, 4096, SAFE_MODE_NONE, 0, 4096},
      {"TAVRIN_HEAP_START_SIZE", true, 0, SAFE_MODE_NONE, 0, 8192},
      {"TAVRIN_HEAP_START_SIZE", true, -100, SAFE_MODE_NONE, 0, 8192},
      {"TAVRIN_HEAP_START_SIZE", true, 20000, SAFE_MODE_NO_TAVRIN, 0, 8192},  // safe mode: defaults
      {"TAVRIN_HEAP_START_SIZE", true, 20000, SAFE_MODE_NONE, 1, 8192},       // no room: the default
      {"TAVRIN_PYSTACK_SIZE", false, 0, SAFE_MODE_NONE, 0, 2048},
      {"TAVRIN_PYSTACK_SIZE", true, 16, SAFE_MODE_NONE, 0, 2048},
      {"TAVRIN_PYSTACK_SIZE", true, 1024, SAFE_MODE_NONE, 0, 1024},
      {"TAVRIN_PYSTACK_SIZE", true, 8000, SAFE_MODE_NONE, 0, 8000},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    g_settings.clear();
    if (c.configured) g_settings[c.key] = c.value;
    // The default depends on the key, and rows that expect a fallback must name the same number.
    size_t def = std::strcmp(c.key, "TAVRIN_PYSTACK_SIZE") == 0 ? 2048 : 8192;
    sim::malloc_fail(c.fail_first);
    size_t size = 0;
    uint8_t* block = _allocate_memory(c.mode, c.key, def, &size);
    sim::malloc_fail(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, c.expected);
    // Writes to the whole reported size, so a size larger than the block would run into
    // neighbouring heap memory.
    std::memset(block, 0x5A, size);  // all of it is ours
    port_free(block);
  }
}

TEST_F(Spine, NoMemoryAtAllIsTheNoHeapSafeMode) {
  // The threadsafe style starts the child by running the test binary afresh, so it does not
  // inherit the state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With every allocation failing, the fallback to the default size fails too and nothing is left
  // but the reset. The parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        sim::malloc_fail(-1);
        size_t size;
        _allocate_memory(SAFE_MODE_NONE, "TAVRIN_HEAP_START_SIZE", 8192, &size);
      },
      "reset_into_safe_mode\\(9\\)");
}

// --- a heap for the tests that make objects ---------------------------------------------------

alignas(16) uint8_t gc_mem[64 * 1024];

// Adds what object creation needs to the base fixture. The state is zeroed before anything is
// initialised in it, and the qstr table is set up after the heap. Teardown goes the other way:
// qstrs, then heap, then state, then the base fixture.
class SpineObjects : public Spine {
 protected:
  void SetUp() override {
    Spine::SetUp();
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    zv_stack_ctrl_init();
    zv_stack_set_limit(256 * 1024);
    gc_init(gc_mem, gc_mem + sizeof(gc_mem));
    qstr_init();
  }
  void TearDown() override {
    qstr_reset();
    gc_deinit();
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    Spine::TearDown();
  }
};

// One ending exception with the code it must give. The last field says whether the exception
// object itself is kept in the result, as for KeyboardInterrupt and ValueError, or is replaced by
// a null object.
struct ExitCase {
  const char* what;
  zv_obj_t exc;
  int code;
  bool keeps_exception;
};

// For SystemExit the code is 0x100 plus the low 8 bits of the argument: 3 gives 0x103, -1 gives
// 0x1ff, and 0x800 has no low bits and gives 0x100. No argument or None counts as 0, and a string
// as 1.
TEST_F(SpineObjects, RunResultsFromTheEndingException) {
  auto sys_exit = [](zv_obj_t v) { return zv_obj_new_exception_arg1(&zv_type_SystemExit, v); };
  const ExitCase cases[] = {
      {"sys.exit()", zv_obj_new_exception(&zv_type_SystemExit), 0x100, false},
      {"sys.exit(None)", sys_exit(zv_const_none), 0x100, false},
      {"sys.exit(3)", sys_exit(zv_obj_new_small_int(3)), 0x103, false},
      // Masked to 8 bits: neither can pass for the reload flag or loop for ever.
      {"sys.exit(-1)", sys_exit(zv_obj_new_small_int(-1)), 0x1ff, false},
      {"sys.exit(0x800)", sys_exit(zv_obj_new_small_int(0x800)), 0x100, false},
      {"sys.exit(0x9ff)", sys_exit(zv_obj_new_small_int(0x9ff)), 0x1ff, false},
      {"sys.exit('bye')", sys_exit(zv_obj_new_qstr(ZV_QSTR_append)), 0x101, false},
      {"reload", zv_obj_new_exception(&zv_type_ReloadException), 0x800, false},
      {"KeyboardInterrupt", zv_obj_new_exception(&zv_type_KeyboardInterrupt), 0x82, true},
      {"ValueError", zv_obj_new_exception(&zv_type_ValueError), 1, true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    pyexec_result_t r = {};
    // The code is both returned and stored in the result; the two must agree.
    EXPECT_EQ(pyexec_result_from_exception(c.exc, &r), c.code);
    EXPECT_EQ(r.return_code, c.code);
    EXPECT_EQ(r.exception, c.keeps_exception ? c.exc : ZV_OBJ_NULL);
  }
}

TEST_F(SpineObjects, TheNextCodeRecordIsOneBlockWithItsTexts) {
  ASSERT_TRUE(supervisor_set_next_code("a.py", "/lib", SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_SUCCESS));
  supervisor_next_code_info_t* info = next_code_configuration;
  ASSERT_NE(info, nullptr);
  // The caller passed just the sticky option; the newly-set bit is added by the call itself.
  EXPECT_EQ(info->options, SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_SUCCESS | SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET);
  EXPECT_STREQ(info->filename, "a.py");
  EXPECT_STREQ(info->working_directory, "/lib");
  auto* base = reinterpret_cast<const char*>(info);
  EXPECT_EQ(info->filename, base + 12);          // right after the header
  // The header takes 12 bytes, and "a.py" with its NUL takes 5, so the directory starts at 12 + 5
  // = 17. Both texts lie inside the block and are released with it.
  EXPECT_EQ(info->working_directory, base + 17);  // after the name and its NUL

  ASSERT_TRUE(supervisor_set_next_code("b.py", nullptr, 0));  // a name alone still makes one
  ASSERT_NE(next_code_configuration, nullptr);
  // A missing directory stays a null pointer and does not become an empty string.
  EXPECT_EQ(next_code_configuration->working_directory, nullptr);
  EXPECT_EQ(next_code_configuration->options, SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET);

  ASSERT_TRUE(supervisor_set_next_code(nullptr, nullptr, 0));  // None and no options: cleared
  EXPECT_EQ(next_code_configuration, nullptr);

  // The options alone would call for a record, but its allocation fails: the call reports false
  // and leaves no half-made record behind.
  sim::malloc_fail(1);
  EXPECT_FALSE(supervisor_set_next_code("c.py", nullptr, SUPERVISOR_NEXT_CODE_OPT_RELOAD_ON_ERROR));
  EXPECT_EQ(next_code_configuration, nullptr);
}

// --- boot.py's capture -----------------------------------------------------------------------

struct CaptureCase {
  // The sizes of successive writes; their sum decides whether the capture is cut, as in 500 + 20 =
  // 520, which is over 512.
  std::vector<size_t> writes;
  size_t expected_len;
  bool cut;
};

TEST(BootCapture, ACutCaptureHoldsExactly512BytesEndingWithTheNote) {
  const CaptureCase cases[] = {
      {{100, 200}, 300, false},
      {{512}, 512, false},      // exactly full: nothing cut
      {{513}, 512, true},
      {{600}, 512, true},
      {{500, 20}, 512, true},   // the cut reaches back into what was kept
      {{512, 1}, 512, true},
      {{2000, 5}, 512, true},   // the second write finds the capture stopped
  };
  for (const CaptureCase& c : cases) {
    static char buf[BOOT_OUTPUT_CAPACITY];
    vstr_t capture;
    vstr_init_fixed_buf(&capture, sizeof(buf), buf);
    // Serial output is captured through this global pointer. It refers to a local of this loop
    // pass, so it has to be cleared before the pass ends.
    boot_output = &capture;
    std::string text;
    char fill = 'a';
    for (size_t n : c.writes) {
      // Each write has its own letter, so text that was moved, lost or taken from the wrong write
      // shows up in the comparison.
      std::string piece(n, fill++);
      text += piece;
      serial_capture_strn(piece.data(), piece.size());
    }
    std::string got(capture.buf, capture.len);
    SCOPED_TRACE(text.size());
    EXPECT_EQ(got.size(), c.expected_len);
    if (c.cut) {
      EXPECT_EQ(boot_output, nullptr);  // capturing stopped
      EXPECT_EQ(got.back(), '\n');
      size_t note = got.rfind("\n(boot output cut");
      ASSERT_NE(note, std::string::npos);
      // What stands before the note must be the untouched start of the output. For 500 + 20 the
      // note is at least 18 bytes long, so at most 494 bytes remain and the end of the first write
      // is overwritten as well.
      EXPECT_EQ(got.substr(0, note), text.substr(0, note));
    } else {
      EXPECT_EQ(got, text);
      EXPECT_EQ(boot_output, &capture);
    }
    boot_output = nullptr;
  }
}

// A /boot_out.txt with the given contents, that checks every read fits its buffer.
struct FakeFile {
  // Besides the contents, it holds a switch that makes the read fail and records the size the
  // caller asked for.
  std::string contents;
  bool fail = false;
  size_t asked = 0;
};
// Returns the number of bytes copied, at most size, or a negative number on failure. The capacity
// is looked up with gc_nbytes, so the caller's buffer has to come from the object heap and a live
// heap is required.
int fake_read(void* f, char* buf, size_t size) {
  auto* file = static_cast<FakeFile*>(f);
  file->asked = size;
  EXPECT_GE(gc_nbytes(buf), size) << "the read would run past its buffer";
  if (file->fail) return -5;
  size_t n = std::min(size, file->contents.size());
  std::memcpy(buf, file->contents.data(), n);
  return static_cast<int>(n);
}

// Compares by reading one byte more than was captured. For "hello" it asks for 6: a file holding
// "hello!" returns 6 bytes and differs by length, with no need to know the file size. A failed
// read counts as different.
TEST_F(SpineObjects, BootOutIsRewrittenOnlyWhenItDiffers) {
  static char buf[BOOT_OUTPUT_CAPACITY];
  struct Case {
    size_t captured;
    std::string file;
    bool fail;
    bool unchanged;
  };
  std::string full(BOOT_OUTPUT_CAPACITY, 'x');
  const Case cases[] = {
      {5, "hello", false, true},
      {5, "hello!", false, false},  // one byte more in the file
      {5, "hell", false, false},
      {5, "jello", false, false},
      {5, "hello", true, false},    // a read error
      {0, "", false, true},
      {BOOT_OUTPUT_CAPACITY, full, false, true},
      {BOOT_OUTPUT_CAPACITY, full + "y", false, false},  // a full capture still tells them apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 8) + " " + std::to_string(c.captured));
    vstr_t capture;
    vstr_init_fixed_buf(&capture, sizeof(buf), buf);
    // The short cases take the first bytes of "hello", so a length of 0 gives an empty capture;
    // the full case fills the buffer to its last byte.
    std::string captured = c.captured == BOOT_OUTPUT_CAPACITY ? full : std::string("hello").substr(0, c.captured);
    std::memcpy(buf, captured.data(), captured.size());
    capture.len = captured.size();
    FakeFile f{c.file, c.fail};
    EXPECT_EQ(boot_output_unchanged(&capture, fake_read, &f), c.unchanged);
    // For a full capture this is 513, which is the one way to notice the extra "y" at the end of
    // the file.
    EXPECT_EQ(f.asked, captured.size() + 1);
  }
}

// --- runs on the board's main thread ------------------------------------------------------------

using kt::run_main;

// Combines a reset kernel and virtual clock with a new port heap. No object heap is made here,
// because start_zv takes it from the port heap and the test measures that.
class SpineRuns : public kt::Kernel {
 protected:
  void SetUp() override {
    kt::Kernel::SetUp();
    g_settings.clear();
    sim::malloc_fail(0);
    port_heap_reset_for_tests();
    port_heap_init();
  }
};

// Copies the bytes into a std::string, so the text can still be compared after the run's heap is
// gone.
std::string text_of_str(zv_obj_t s) {
  size_t len;
  const byte* d = zv_obj_str_get_data(s, &len);
  return std::string(reinterpret_cast<const char*>(d), len);
}

[[gnu::noinline]] zv_obj_t make_value_error(const char* msg) {
  return zv_obj_new_exception_msg(&zv_type_ValueError, ZV_ERROR_TEXT(msg));
}

// A finaliser that reads the previous traceback str while the heap is swept.
ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(tb_reader_type, 0, 0);
// The base comes first so that the heap can find the type, and through it the finaliser, from the
// start of the block. The second field is the str to be read during the sweep.
struct TbReader {
  zv_obj_base_t base;
  zv_obj_t text;
};
std::string g_read_in_finaliser;
// Runs inside the heap's sweep, so it allocates no objects and copies the text to a global outside
// that heap. Null and None are skipped because neither holds string data.
void tb_reader_finaliser(zv_obj_t self) {
  auto* r = zv_obj_to_ptr<TbReader>(self);
  if (r->text != ZV_OBJ_NULL && r->text != zv_const_none) g_read_in_finaliser = text_of_str(r->text);
}

// Each start_zv is paired with a cleanup_after_vm, whose argument decides what the next run sees:
// an error stores its text, a null object or a reload leaves None. Text is copied out while the
// runtime is up, and the comparisons follow after main has returned.
TEST_F(SpineRuns, EachRunBuildsAndTearsDownItsRuntimeAndKeepsTheTraceback) {
  static size_t largest_between_runs[4];
  static std::string tb[4];
  static bool running[4];
  // Registered before the runs begin, so the sweep at the end of the second run can find the
  // finaliser by type.
  ASSERT_TRUE(zv_obj_register_finaliser(&tb_reader_type, tb_reader_finaliser));
  run_main([] {
    // The baseline for the final check, taken before the first run has claimed anything.
    size_t initial = port_heap_get_largest_free_size();
    auto tb_text = [](int i) {
      zv_obj_t s = supervisor_get_previous_traceback();
      tb[i] = s == zv_const_none ? "None" : text_of_str(s);
    };

    start_zv(SAFE_MODE_NONE);
    running[0] = vm_is_running();
    EXPECT_TRUE(gc_alloc_possible());
    // The runtime's blocks come out of the port heap, so its largest free piece must shrink while
    // a run is active.
    EXPECT_LT(port_heap_get_largest_free_size(), initial);
    tb_text(0);
    cleanup_after_vm(make_value_error("first run failed"));
    EXPECT_FALSE(vm_is_running());
    EXPECT_FALSE(gc_alloc_possible());
    largest_between_runs[0] = port_heap_get_largest_free_size();

    // The next run sees the text; a finaliser that holds it reads it intact while the
    // run's heap is swept, after the text was replaced.
    start_zv(SAFE_MODE_NONE);
    tb_text(1);
    auto* reader = static_cast<TbReader*>(gc_alloc(sizeof(TbReader), GC_ALLOC_FLAG_HAS_FINALISER));
    // Set straight after the allocation, as the sweep picks the finaliser by this type.
    reader->base.type = &tb_reader_type;
    // The reader now refers to the text of the first run, which the cleanup below replaces with
    // that of the second.
    reader->text = supervisor_get_previous_traceback();
    // The old text must outlive this replacement until the sweep is over. The finaliser is
    // expected to read "first run failed" although "second" is already the kept text.
    cleanup_after_vm(make_value_error("second"));
    largest_between_runs[1] = port_heap_get_largest_free_size();

    // The REPL pass leaves the kept text alone.
    start_zv(SAFE_MODE_NONE);
    tb_text(2);
    // The value 4 is a marker and not an object. The kept text must pass through unchanged, so the
    // next run still reads "second".
    cleanup_after_vm(reinterpret_cast<zv_obj_t>(uintptr_t(4)));

    // A clean end forgets it; a reload would too.
    start_zv(SAFE_MODE_NONE);
    tb_text(3);
    cleanup_after_vm(ZV_OBJ_NULL);
    start_zv(SAFE_MODE_NONE);
    EXPECT_EQ(supervisor_get_previous_traceback(), zv_const_none);
    // The reload exception must not leave a text of its own; the following run has to find None.
    cleanup_after_vm(zv_obj_new_exception(&zv_type_ReloadException));
    start_zv(SAFE_MODE_NONE);
    EXPECT_EQ(supervisor_get_previous_traceback(), zv_const_none);
    cleanup_after_vm(ZV_OBJ_NULL);
    // Equality with the baseline needs the runtime's blocks and the kept text to be returned, and
    // the free space to have joined up again into one piece.
    EXPECT_EQ(port_heap_get_largest_free_size(), initial);  // nothing left behind
    return 0;
  });
  EXPECT_TRUE(running[0]);
  EXPECT_EQ(tb[0], "None");
  EXPECT_EQ(tb[1], "ValueError: first run failed\n");
  EXPECT_EQ(g_read_in_finaliser, "ValueError: first run failed\n");
  EXPECT_EQ(tb[2], "ValueError: second\n");
  EXPECT_EQ(tb[3], "ValueError: second\n");
  // Between runs only the kept text is out of the pool.
  EXPECT_EQ(largest_between_runs[0], largest_between_runs[1]);
}

}  // namespace
