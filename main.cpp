// The supervisor's main loop: start-up, boot.py, then for ever the program pass, the
// wait after it and the REPL pass, each on a runtime built for it and torn down after.
#include "supervisor/shared/main.h"

#include <zephyr/irq.h>

#include <cstring>

#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "shared-bindings/microcontroller/Pin.h"
#include "shared-bindings/microcontroller/Processor.h"
#include "shared-module/displayio/__init__.h"
#include "shared/readline/readline.h"
#include "supervisor/port.h"
#include "supervisor/shared/autoreload.h"
#include "supervisor/shared/background_callback.h"
#include "supervisor/shared/bluetooth.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/serial.h"
#include "supervisor/shared/settings.h"
#include "supervisor/shared/status_bar.h"
#include "supervisor/shared/status_led.h"
#include "supervisor/shared/tick.h"
#include "supervisor/usb.h"
#include "sim/app.h"

// Runs the board from power-up: emberlyn_main brings up the hardware and the drive, calls
// run_boot_py once, then moves between run_code_py and the REPL. A pass that runs Python builds a
// runtime with start_zv and takes it down with cleanup_after_vm, so no Python object may be
// carried from one to the next. What has to last, the previous traceback and the next-code
// settings, is kept in port_malloc blocks. _exec_result carries the outcome of the latest file run
// to the LED, the wait and the status text. A reload or forced exit leads back to the program
// pass.
pyexec_result_t _exec_result = {0, ZV_OBJ_NULL, 0, {0}};
const char* volatile _current_executing_filename = nullptr;
static uint8_t* _heap = nullptr;
static uint8_t* _pystack = nullptr;
static volatile bool _vm_is_running = false;
// Holds a port_malloc block, not a heap string, so that it survives the teardown of the runtime
// that raised the exception.
static char* prev_traceback_string = nullptr;
// Null when no next program is set. It owns one block that also contains the file name and
// directory strings.
supervisor_next_code_info_t* next_code_configuration = nullptr;

namespace {

// Order matters in these lists: maybe_run_list runs the first name that exists as a file and
// ignores the others.
const char* const boot_py_filenames[] = {"boot.py", "boot.txt"};
const char* const supported_filenames[] = {"code.txt", "code.py", "main.py", "main.txt"};
const char* const double_extension_filenames[] = {"code.txt.py", "code.py.txt", "code.txt.txt", "code.py.py",
                                                  "main.txt.py", "main.py.txt", "main.txt.txt", "main.py.py"};
const char* const repl_py_filenames[] = {"repl.py"};
const char line_clear[] = "\033[2K\033[0G";

const char version_banner[] = "Pelloran Emberlyn 10.3.0-alpha.2 on 2026-05-15; nRF5340 DK with nrf5340";
const char board_id[] = "nordic_nrf5340dk";

// The object value that tells cleanup_after_vm to leave the stored traceback alone.
const zv_obj_t kKeepTraceback = reinterpret_cast<zv_obj_t>(uintptr_t(4));

// A run ended with an uncaught exception: non-zero, neither a forced exit nor a reload.
bool ended_with_exception(int code) {
  return code != 0 && (code & (PYEXEC_FORCED_EXIT | PYEXEC_RELOAD)) == 0;
}

template <size_t N>
constexpr size_t count_of(const char* const (&)[N]) {
  return N;
}

void count_strn(void* data, const char* str, size_t len) {
  (void)str;
  *static_cast<size_t*>(data) += len;
}

// Fills a fixed block and drops what does not fit (the text's length was measured).
struct bounded_text_t {
  char* buf;
  size_t len;
  size_t cap;
};
void bounded_strn(void* data, const char* str, size_t len) {
  auto* t = static_cast<bounded_text_t*>(data);
  // len never exceeds cap, so the subtraction cannot wrap; once the block is full, room is 0 and
  // further text is dropped.
  size_t room = t->cap - t->len;
  if (len > room) len = room;
  std::memcpy(t->buf + t->len, str, len);
  t->len += len;
}

// Printing can raise (a broken __repr__, no memory); the length then stays what it was.
void print_exception_guarded(const zv_print_t* print, zv_obj_t exc) {
  nlr_buf_t nlr;
  // nlr_push returns 0 on the first pass and non-zero when an exception jumps back here; in that
  // case the jump has already removed the buffer, so only the normal path calls nlr_pop.
  if (nlr_push(&nlr) == 0) {
    zv_obj_print_helper(print, exc, PRINT_EXC);
    zv_print_str(print, "\n");
    nlr_pop();
  }
}

// Keeps exc's traceback text outside the heap; null if it cannot be kept.
char* keep_traceback(zv_obj_t exc) {
  size_t len = 0;
  zv_print_t counter = {&len, count_strn};
  // The exception is printed twice: first only to measure, then into a block of that size plus the
  // terminator. If the second pass prints less or raises, t.len marks where the text ends; an
  // empty text later reads as no traceback.
  print_exception_guarded(&counter, exc);
  auto* text = static_cast<char*>(port_malloc(len + 1, false));
  if (text == nullptr) return nullptr;
  bounded_text_t t = {text, 0, len};
  zv_print_t out = {&t, bounded_strn};
  print_exception_guarded(&out, exc);
  text[t.len] = '\0';
  return text;
}

void serial_strn(void* data, const char* str, size_t len) {
  (void)data;
  serial_write_substring(str, static_cast<uint32_t>(len));
}

void write_hex_byte(uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  char s[3] = {digits[b >> 4], digits[b & 15], '\0'};
  zv_hal_stdout_tx_str(s);
}

// Sleep until the wake-up `ms` from now at the latest (or an interrupt).
void sleep_ms(uint32_t ms) {
  // Supervisor ticks are 1/1024 s: round up so the wake-up is never early.
  uint64_t ticks = (static_cast<uint64_t>(ms) * 1024 + 999) / 1000;
  port_interrupt_after_ticks(ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks));
  port_idle_until_interrupt();
}

}  // namespace

bool vm_is_running(void) { return _vm_is_running; }

// Under the interrupt lock, which a reload from another thread also takes: once the
// runtime stops, its reload exception is gone, so nothing from a heap about to be freed
// can become the next runtime's pending exception.
static void set_vm_running(bool running) {
  unsigned key = irq_lock();
  _vm_is_running = running;
  if (!running) ZV_STATE_ROOTS(reload_exception_obj) = nullptr;
  irq_unlock(key);
}

uint8_t* _allocate_memory(safe_mode_t safe_mode, const char* env_key, size_t default_size, size_t* final_size) {
  *final_size = default_size;
  // In safe mode the settings are ignored, so a bad size cannot stop the board from starting again
  // and again.
  if (safe_mode == SAFE_MODE_NONE) {
    int32_t value = 0;
    // The simulated board's command line (--heap, --pystack) stands in for the setting.
    size_t forced = sim_memory_start_size(env_key);
    if (forced > 0 && forced <= INT32_MAX) {
      value = static_cast<int32_t>(forced);
    } else if (settings_get_int(env_key, &value) != SETTINGS_OK) {
      value = 0;
    }
    if (value > 0) {
      // A size that cannot hold a runtime would fail every start: keep the default then.
      size_t minimum = std::strcmp(env_key, "TAVRIN_PYSTACK_SIZE") == 0 ? SUPERVISOR_MIN_PYSTACK_SIZE
                                                                          : SUPERVISOR_MIN_HEAP_SIZE;
      if (static_cast<size_t>(value) >= minimum) *final_size = static_cast<size_t>(value);
    }
  }
  auto* block = static_cast<uint8_t*>(port_malloc(*final_size, false));
  // A custom size that cannot be had falls back to the default. final_size follows, because
  // start_zv computes the end of each region from it.
  if (block == nullptr && *final_size != default_size) {
    *final_size = default_size;
    block = static_cast<uint8_t*>(port_malloc(default_size, false));
  }
  if (block == nullptr) reset_into_safe_mode(SAFE_MODE_NO_HEAP);
  return block;
}

void start_zv(safe_mode_t safe_mode) {
  supervisor_workflow_reset();

  auto* top = static_cast<char*>(port_stack_get_top());
  auto* limit = static_cast<char*>(port_stack_get_limit());
  zv_stack_set_top(top);
  // The limit is set ZV_STACK_MARGIN short of the real end, which leaves room to raise and handle
  // the overflow error itself.
  zv_stack_set_limit(static_cast<size_t>(top - limit) - ZV_STACK_MARGIN);

  filesystem_flush();
  readline_init0();

  size_t size = 0;
  _pystack = _allocate_memory(safe_mode, "TAVRIN_PYSTACK_SIZE", SUPERVISOR_DEFAULT_PYSTACK_SIZE, &size);
  zv_pystack_init(_pystack, _pystack + size);

  _heap = _allocate_memory(safe_mode, "TAVRIN_HEAP_START_SIZE", SUPERVISOR_DEFAULT_HEAP_SIZE, &size);
  gc_init(_heap, _heap + size);

  zv_init();
  // sys.path ["", "/", "/lib"] and sys.argv [] are set by the sys module's runtime
  // set-up, which comes with the interpreter.
  zv_vfs_chdir("/");
  set_vm_running(true);
}

void cleanup_after_vm(zv_obj_t exception) {
  // The old text is freed only once the heap is gone: until then a finaliser may still
  // read it through get_previous_traceback().
  bool replace_traceback = exception != kKeepTraceback;
  char* old_traceback = nullptr;
  if (replace_traceback) {
    old_traceback = prev_traceback_string;
    // Cleared up front, so a run that ends normally or by a reload leaves no traceback. A new text
    // must be made here, while the exception object's heap still exists.
    prev_traceback_string = nullptr;
    if (exception != ZV_OBJ_NULL && !zv_obj_exception_match(exception, &zv_type_ReloadException)) {
      prev_traceback_string = keep_traceback(exception);
    }
  }

  reset_displays();
  bleio_user_reset();
  reset_port();
  reset_board();
  filesystem_flush();
  set_vm_running(false);

  // Volumes mounted from Python live on the heap that is about to go.
  zv_vfs_mount_t* vfs = zv_vfs_mount_table();
  while (vfs != nullptr) {
    if (gc_ptr_on_heap(vfs)) {
      zv_vfs_umount_entry(vfs);
      // Unmounting changes the list, so the walk starts over from its head; each restart has one
      // heap entry fewer, which ends the loop.
      vfs = zv_vfs_mount_table();
    } else {
      vfs = vfs->next;
    }
  }
  zv_vfs_mount_t* last = zv_vfs_mount_table();
  while (last != nullptr && last->next != nullptr) last = last->next;
  zv_vfs_set_current(last);

  background_callback_reset();
  qstr_reset();
  gc_deinit();
  // gc_deinit still needs the heap's memory, so the blocks are freed only after it, and the
  // pointers are cleared along with them.
  port_free(_heap);
  _heap = nullptr;
  port_free(_pystack);
  _pystack = nullptr;
  zv_pystack_init(nullptr, nullptr);
  if (replace_traceback) port_free(old_traceback);

  reset_all_pins();
  supervisor_workflow_reset();
}

// Returns whether a file was found, not whether it ran well; that is in _exec_result. The result
// is reset before the search, so a failed search leaves code 0 and no exception.
bool maybe_run_list(const char* const* filenames, size_t count) {
  _exec_result.return_code = 0;
  _exec_result.exception = ZV_OBJ_NULL;
  _exec_result.exception_line = 0;
  const char* found = nullptr;
  for (size_t i = 0; i < count && found == nullptr; ++i) {
    if (zv_import_stat(filenames[i]) == ZV_IMPORT_STAT_FILE) found = filenames[i];
  }
  _current_executing_filename = found;
  if (found == nullptr) return false;
  serial_write(line_clear);
  zv_hal_stdout_tx_str(found);
  serial_write_compressed(ZV_ERROR_TEXT(" output:\r\n"));
  supervisor_status_bar_update();
  pyexec_file(found, &_exec_result);
  _current_executing_filename = nullptr;
  supervisor_status_bar_update();
  return true;
}

void print_code_py_status_message(safe_mode_t safe_mode) {
  serial_write(line_clear);
  if (autoreload_is_enabled()) {
    serial_write_compressed(
        ZV_ERROR_TEXT("Auto-reload is on: save a file on the drive to run it again, or open the REPL to stop it.\r\n"));
  } else {
    serial_write_compressed(ZV_ERROR_TEXT("Auto-reload is off.\r\n"));
  }
  if (safe_mode != SAFE_MODE_NONE) {
    serial_write_compressed(ZV_ERROR_TEXT("Safe mode: the saved program is not run.\r\n"));
  }
}

void supervisor_execution_status(void) {
  const char* running = _current_executing_filename;
  if (running != nullptr) {
    serial_write(running);
  } else if (ended_with_exception(_exec_result.return_code) && _exec_result.exception_line > 0 &&
             _exec_result.exception != ZV_OBJ_NULL) {
    zv_print_t console = {nullptr, serial_strn};
    zv_printf(&console, "%d@%s %q", _exec_result.exception_line, _exec_result.exception_filename,
              zv_obj_get_type(_exec_result.exception)->name);
  } else {
    serial_write_compressed(ZV_ERROR_TEXT("Idle"));
  }
}

bool boot_output_unchanged(const vstr_t* capture, boot_out_read_t read, void* file) {
  // One byte more than the capture can hold, so a full capture still tells a longer
  // file apart, and the read never writes past the buffer.
  size_t size = capture->alloc + 1;
  auto* buf = static_cast<char*>(m_malloc_maybe(size));
  if (buf == nullptr) return false;  // cannot compare: write it again
  // For 40 captured bytes 41 are requested: a longer file returns 41, a shorter one fewer than 40,
  // and both differ from the capture's length.
  int n = read(file, buf, capture->len + 1);
  bool same = n >= 0 && static_cast<size_t>(n) == capture->len && std::memcmp(buf, capture->buf, capture->len) == 0;
  m_free(buf);
  return same;
}

namespace {

int read_fil(void* file, char* buf, size_t size) {
  UINT got = 0;
  if (f_read(static_cast<FIL*>(file), buf, static_cast<UINT>(size), &got) != FR_OK) return -1;
  return static_cast<int>(got);
}

// Rewrites /boot_out.txt only when boot.py's output changed, so an unchanged boot
// does not wear the flash or wake the host with a changed file.
void write_boot_out(fs_user_mount_t* vfs, const vstr_t* capture) {
  filesystem_revalidate(vfs);
  FATFS* fs = &vfs->fatfs;
  FIL f;
  if (f_open(fs, &f, "/boot_out.txt", FA_READ) == FR_OK) {
    bool same = boot_output_unchanged(capture, read_fil, &f);
    f_close(&f);
    if (same) return;
  }
  // Give a host that just mounted the drive a moment before the file changes under it.
  uint32_t start = supervisor_ticks_ms32();
  // An interrupt can end the sleep early, so the loop measures again and sleeps for what is left
  // of the second.
  for (uint32_t waited = 0; waited < 1000; waited = supervisor_ticks_ms32() - start) sleep_ms(1000 - waited);
  if (f_open(fs, &f, "/boot_out.txt", FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
  UINT written = 0;
  f_write(&f, capture->buf, static_cast<UINT>(capture->len), &written);
  f_close(&f);
  filesystem_flush();
}

}  // namespace

void run_boot_py(safe_mode_t safe_mode) {
  if (safe_mode == SAFE_MODE_NO_HEAP) return;
  fs_user_mount_t* vfs = filesystem_tavrin();
  if (filesystem_present() && safe_mode == SAFE_MODE_NONE && zv_vfs_mount_table() != nullptr) {
    start_zv(safe_mode);
    usb_set_defaults();
    supervisor_status_bar_suspend();

    vstr_t capture;
    vstr_init(&capture, BOOT_OUTPUT_CAPACITY);
    // What boot.py prints is collected in capture for as long as boot_output points to it. The
    // pointer has to be cleared before capture goes out of scope.
    boot_output = &capture;
    filesystem_set_ignore_write_protection(vfs, true);

    zv_hal_stdout_tx_str(version_banner);
    zv_hal_stdout_tx_str("\nBoard ID:");
    zv_hal_stdout_tx_str(board_id);
    zv_hal_stdout_tx_str("\n");
    uint8_t uid[COMMON_HAL_MCU_PROCESSOR_UID_LENGTH];
    common_hal_mcu_processor_get_uid(uid);
    serial_write_compressed(ZV_ERROR_TEXT("UID:"));
    for (uint8_t b : uid) write_hex_byte(b);
    zv_hal_stdout_tx_str("\n");
    port_boot_info();

    maybe_run_list(boot_py_filenames, count_of(boot_py_filenames));

    boot_output = nullptr;
    supervisor_status_bar_resume();
    // Runs before the cleanup, because the comparison buffer comes from m_malloc_maybe and so
    // needs the live runtime.
    write_boot_out(vfs, &capture);
    filesystem_set_ignore_write_protection(vfs, false);
  } else {
    start_zv(safe_mode);
    usb_set_defaults();
    // No drive to keep boot_out.txt on yet: show the banner so the start is visible.
    serial_write(line_clear);
    serial_write(version_banner);
    serial_write("\r\nBoard ID:");
    serial_write(board_id);
    serial_write("\r\n");
  }
  cleanup_after_vm(_exec_result.exception);
  // The exception object went with the heap, so the pointer must not outlive it. Its text is kept
  // by cleanup_after_vm, and return_code is still there for the LED.
  _exec_result.exception = ZV_OBJ_NULL;
}

namespace {

// One LED phase of the wait; the LED is lit for 100 ms out of every 400.
struct blink_t {
  uint32_t color;
  uint32_t count;
  bool lit;
};

void led_set(blink_t* b, bool on) {
  if (b->lit == on) return;
  new_status_color(on ? b->color : STATUS_BLACK);
  b->lit = on;
}

}  // namespace

// Runs the saved program if nothing forbids it, then waits with a blinking LED until a reload or a
// key press, unless the program's outcome makes the wait needless. True means run the program
// again; false sends the main loop on to the REPL.
bool run_code_py(safe_mode_t safe_mode) {
  bool serial_connected_at_start = serial_connected();
  bool printed_safe_mode_message = false;
  if (serial_connected_at_start) {
    serial_write("\r\n");
    print_code_py_status_message(safe_mode);
    print_safe_mode_message(safe_mode);
    printed_safe_mode_message = true;
  }

  bool found_main = false;
  bool run_again = false;
  bool skip_wait = false;
  // Collects what happened during this call as option bits. It starts with NEWLY_SET, so settings
  // made by the program that has just run survive the check at the end.
  uint8_t next_code_stickiness_situation = SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET;
  blink_t blink = {STATUS_GREEN, 1, false};

  if (safe_mode != SAFE_MODE_NONE) {
    blink = ended_with_exception(_exec_result.return_code) ? blink_t{STATUS_RED, 2, false}
                                                           : blink_t{STATUS_YELLOW, 3, false};
  } else {
    filesystem_flush();
    // With a file change already pending the program is not started at all; the wait loop below
    // holds on until the reload is ready.
    if (autoreload_pending()) {
      blink = ended_with_exception(_exec_result.return_code) ? blink_t{STATUS_RED, 2, false}
                                                             : blink_t{STATUS_GREEN, 1, false};
    } else {
      start_zv(SAFE_MODE_NONE);
      usb_setup_with_vm();

      uint8_t next_code_options = 0;
      if (next_code_configuration != nullptr) {
        // From here on NEWLY_SET can only come from a new supervisor_set_next_code call during the
        // run. The options are copied because such a call frees this block.
        next_code_configuration->options &= static_cast<uint8_t>(~SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET);
        next_code_options = next_code_configuration->options;
        if (next_code_configuration->filename[0] != '\0') {
          if (next_code_configuration->working_directory != nullptr) {
            zv_vfs_chdir(next_code_configuration->working_directory);
          }
          const char* next_list[] = {next_code_configuration->filename};
          found_main = maybe_run_list(next_list, 1);
          if (!found_main) {
            serial_write(next_code_configuration->filename);
            serial_write_compressed(ZV_ERROR_TEXT(" was not found.\r\n"));
          }
        }
      }
      if (!found_main) {
        // The next program, if it ran, replaces the usual names. The names with two extensions are
        // tried last and earn a note on the console.
        found_main = maybe_run_list(supported_filenames, count_of(supported_filenames));
        if (!found_main) {
          found_main = maybe_run_list(double_extension_filenames, count_of(double_extension_filenames));
          if (found_main) {
            serial_write_compressed(ZV_ERROR_TEXT("Note: the program's file name has two extensions.\r\n"));
          }
        }
      }

      if ((_exec_result.return_code & PYEXEC_RELOAD) && supervisor_get_run_reason() == RUN_REASON_AUTO_RELOAD) {
        serial_write_compressed(ZV_ERROR_TEXT("\r\nA file changed: the program was stopped and restarts soon.\r\n"));
      } else {
        serial_write_compressed(ZV_ERROR_TEXT("\r\nProgram finished.\r\n"));
      }

      set_vm_running(false);
      cleanup_after_vm(_exec_result.exception);
      _exec_result.exception = ZV_OBJ_NULL;

      int code = _exec_result.return_code;
      if (code & PYEXEC_RELOAD) {
        next_code_stickiness_situation |= SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_RELOAD;
        // After an auto-reload the wait still happens, so that the host can finish writing;
        // autoreload_ready then ends it. A reload asked for in another way restarts at once.
        run_again = skip_wait = supervisor_get_run_reason() != RUN_REASON_AUTO_RELOAD;
        blink = {STATUS_GREEN, 1, false};
      } else if (code & PYEXEC_FORCED_EXIT) {
        next_code_stickiness_situation |= SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_ERROR;
        skip_wait = true;
      } else if (code != 0) {
        next_code_stickiness_situation |= SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_ERROR;
        run_again = skip_wait = (next_code_options & SUPERVISOR_NEXT_CODE_OPT_RELOAD_ON_ERROR) != 0;
        blink = {STATUS_RED, 2, false};
      } else {
        next_code_stickiness_situation |= SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_SUCCESS;
        run_again = skip_wait = (next_code_options & SUPERVISOR_NEXT_CODE_OPT_RELOAD_ON_SUCCESS) != 0;
        blink = {STATUS_GREEN, 1, false};
      }
    }
  }

  if (!skip_wait) {
    // Two blinks give 800 ms of blinking and a cycle of 5800 ms; the rest of the cycle is dark.
    const uint32_t blink_time = 400 * blink.count;
    const uint32_t cycle_time = blink_time + 5000;
    uint32_t start = supervisor_ticks_ms32();
    bool printed_press_any_key = false;
    // Starts non-zero to force the first refresh attempt. Once the call returns 0 it is not made
    // again; other values serve as an upper bound for the sleep.
    uint32_t time_to_epaper_refresh = 1;
    for (;;) {
      background_callback_run_all();
      if (autoreload_ready()) {
        next_code_stickiness_situation |= SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_RELOAD;
        autoreload_reset();
        run_again = true;
        break;
      }
      // While a reload is pending, typed bytes stay unread and the reload wins.
      if (serial_connected() && serial_bytes_available() && !autoreload_pending()) {
        char c = serial_read();
        if (c == 4) {  // Ctrl-D: run the program again
          supervisor_set_run_reason(RUN_REASON_REPL_RELOAD);
          run_again = true;
        } else {
          run_again = false;
        }
        break;
      }
      if (!printed_press_any_key && serial_connected() && !autoreload_pending()) {
        // A console that was there at the start has seen the status lines; one that connects
        // during the wait gets them now.
        if (!serial_connected_at_start) print_code_py_status_message(safe_mode);
        if (!printed_safe_mode_message) {
          print_safe_mode_message(safe_mode);
          printed_safe_mode_message = true;
        }
        serial_write("\r\n");
        serial_write_compressed(ZV_ERROR_TEXT("Press any key for the REPL, or Ctrl-D to run the program again.\r\n"));
        printed_press_any_key = true;
        serial_connected_at_start = true;
      }
      if (!serial_connected()) {
        // Forget the greeting, so that the next console to connect gets it again. The safe mode
        // text is printed only once per call.
        serial_connected_at_start = false;
        printed_press_any_key = false;
      }
      if (time_to_epaper_refresh > 0 && !autoreload_pending()) {
        time_to_epaper_refresh = maybe_refresh_epaperdisplay();
      }

      uint32_t now = supervisor_ticks_ms32();
      uint32_t elapsed = now - start;
      // A pending auto-reload wakes the wait when the host's quiet time is over.
      uint32_t reload_in = autoreload_ms_until_ready();
      if (elapsed < blink_time) {
        // At 450 ms the phase is 50: the LED is lit and the next change is due in 50 ms. At 500 ms
        // the phase is 100 and the LED stays dark for 300 ms.
        uint32_t phase = elapsed % 400;
        uint32_t next_change;
        if (phase < 100) {
          led_set(&blink, true);
          next_change = 100 - phase;
        } else {
          led_set(&blink, false);
          next_change = 400 - phase;
        }
        if (time_to_epaper_refresh > 0 && time_to_epaper_refresh < next_change) next_change = time_to_epaper_refresh;
        // The sleep ends at the earliest of the LED change, the e-paper refresh and the pending
        // reload.
        if (reload_in < next_change) next_change = reload_in;
        sleep_ms(next_change);
      } else if (elapsed > cycle_time) {
        start = now;
      } else {
        led_set(&blink, false);
        // elapsed is at most cycle_time here, so this cannot wrap. When it is 0 the loop goes
        // round until the clock moves on and a new cycle starts.
        uint32_t remaining = start + cycle_time - now;
        if (remaining > 0) {
          if (time_to_epaper_refresh > 0 && time_to_epaper_refresh < remaining) remaining = time_to_epaper_refresh;
          if (reload_in < remaining) remaining = reload_in;
          sleep_ms(remaining);
        }
      }
    }
  }

  bleio_reset();
  // Settings last only if one of their option bits matches what happened. Older settings with only
  // STICKY_ON_SUCCESS are kept after a normal end and dropped after an exception.
  if (next_code_configuration != nullptr &&
      (next_code_configuration->options & next_code_stickiness_situation) == 0) {
    port_free(next_code_configuration);
    next_code_configuration = nullptr;
  }
  led_set(&blink, false);
  return run_again;
}

int emberlyn_main(void) {
  set_safe_mode(port_init());
  reset_all_pins();
  port_heap_init();
  init_rxtx_leds();
  serial_early_init();
  serial_write(line_clear);

  // Asked only if port_init found no reason for safe mode, so a reason already found is not
  // overwritten.
  if (get_safe_mode() == SAFE_MODE_NONE) set_safe_mode(wait_for_safe_mode_reset());

  stack_init();
  supervisor_status_bar_init();

  // Without a drive the board still comes up, in safe mode, where the saved program is not run.
  if (!filesystem_init(get_safe_mode() == SAFE_MODE_NONE, false)) set_safe_mode(SAFE_MODE_NO_TAVRIN);

  supervisor_bluetooth_init();
  reset_port();
  reset_board();
  board_init();
  common_hal_displayio_auto_primary_display();
  serial_write(line_clear);

  supervisor_set_run_reason(RUN_REASON_STARTUP);
  if (get_safe_mode() == SAFE_MODE_NONE) autoreload_enable();

  filesystem_set_internal_concurrent_write_protection(true);
  filesystem_set_internal_writable_by_usb(true);

  run_boot_py(get_safe_mode());

  supervisor_workflow_start();
  supervisor_status_bar_request_update(true);

  // This starting value takes the first round through the program pass; first_run only suppresses
  // the restart message there.
  int exit_code = PYEXEC_FORCED_EXIT;
  bool skip_repl = true;
  bool first_run = true;
  for (;;) {
    if (exit_code & (PYEXEC_FORCED_EXIT | PYEXEC_RELOAD)) {
      if (!first_run) serial_write_compressed(ZV_ERROR_TEXT("\r\nRestarting the runtime.\r\n"));
      first_run = false;
      if (pyexec_mode_kind != PYEXEC_MODE_RAW_REPL) {
        skip_repl = run_code_py(get_safe_mode());
        if (skip_repl) continue;
      }
    } else if (exit_code != 0) {
      // Zero falls through to a new REPL without running the program; any other value without the
      // two flags ends the loop.
      break;
    }

    filesystem_flush();
    start_zv(get_safe_mode());
    usb_setup_with_vm();
    // File changes must not end a REPL session; the matching resume follows after the cleanup.
    autoreload_suspend(AUTORELOAD_SUSPEND_REPL);
    if (get_safe_mode() == SAFE_MODE_NONE) maybe_run_list(repl_py_filenames, count_of(repl_py_filenames));
    new_status_color(STATUS_WHITE);
    if (pyexec_mode_kind == PYEXEC_MODE_RAW_REPL) {
      supervisor_status_bar_suspend();
      exit_code = pyexec_raw_repl();
      supervisor_status_bar_resume();
    } else {
      _current_executing_filename = "REPL";
      supervisor_status_bar_update();
      exit_code = pyexec_friendly_repl();
      _current_executing_filename = nullptr;
      supervisor_status_bar_update();
    }
    // The traceback of the last program is kept, so that it can still be read in the next pass.
    cleanup_after_vm(kKeepTraceback);
    bleio_reset();
    new_status_color(STATUS_BLACK);
    autoreload_resume(AUTORELOAD_SUSPEND_REPL);
    supervisor_set_run_reason(RUN_REASON_REPL_RELOAD);
    skip_repl = false;
  }
  zv_deinit();
  return exit_code & (PYEXEC_FORCED_EXIT | PYEXEC_RELOAD);
}

// --- the Python side (module supervisor) ------------------------------------

zv_obj_t supervisor_get_previous_traceback(void) {
  const char* text = prev_traceback_string;
  if (text == nullptr || text[0] == '\0') return zv_const_none;
  // A copy: the kept text is replaced at the end of the next run.
  return zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>(text), std::strlen(text));
}

void supervisor_reload(void) { reload_initiate(RUN_REASON_SUPERVISOR_RELOAD); }

bool supervisor_set_next_code(const char* filename, const char* working_directory, uint8_t options) {
  // The old settings go first, so a failed allocation leaves none set, not the old ones.
  if (next_code_configuration != nullptr) {
    port_free(next_code_configuration);
    next_code_configuration = nullptr;
  }
  if (filename == nullptr) filename = "";
  // No name and no options asks for nothing beyond the default, which null already stands for. An
  // empty name with options is kept: it applies them to the usual program.
  if (options == 0 && filename[0] == '\0') return true;
  size_t name_len = std::strlen(filename);
  size_t dir_len = working_directory != nullptr ? std::strlen(working_directory) : 0;
  // One block holds the structure and both strings, so a single port_free releases everything. For
  // a.py and /lib the strings add 5 + 5 bytes.
  size_t size = sizeof(supervisor_next_code_info_t) + name_len + 1 + (working_directory != nullptr ? dir_len + 1 : 0);
  auto* info = static_cast<supervisor_next_code_info_t*>(port_malloc(size, false));
  if (info == nullptr) return false;
  char* name = reinterpret_cast<char*>(info + 1);
  std::memcpy(name, filename, name_len + 1);
  info->filename = name;
  info->working_directory = nullptr;
  if (working_directory != nullptr) {
    char* dir = name + name_len + 1;
    std::memcpy(dir, working_directory, dir_len + 1);
    info->working_directory = dir;
  }
  info->options = static_cast<uint8_t>(options | SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET);
  next_code_configuration = info;
  return true;
}
