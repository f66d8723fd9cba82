// The supervisor's main loop and the runtime's life cycle around each run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "py/vstr.h"
#include "shared/runtime/pyexec.h"
#include "supervisor/shared/safe_mode.h"

// Settings keys' defaults, and the least that holds a runtime (smaller settings values
// are ignored: they would fail every start).
constexpr size_t SUPERVISOR_DEFAULT_PYSTACK_SIZE = 2048;
constexpr size_t SUPERVISOR_DEFAULT_HEAP_SIZE = 8192;
constexpr size_t SUPERVISOR_MIN_PYSTACK_SIZE = 1024;
constexpr size_t SUPERVISOR_MIN_HEAP_SIZE = 4096;

constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_RELOAD_ON_SUCCESS = 0x01;
constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_RELOAD_ON_ERROR = 0x02;
constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_SUCCESS = 0x04;
constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_ERROR = 0x08;
constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_STICKY_ON_RELOAD = 0x10;
constexpr uint8_t SUPERVISOR_NEXT_CODE_OPT_NEWLY_SET = 0x20;

// One port_malloc block: this header, then the file name and its NUL, then the working
// directory and its NUL when one is given.
struct supervisor_next_code_info_t {
  uint8_t options;
  const char* working_directory;
  const char* filename;
};
static_assert(sizeof(supervisor_next_code_info_t) == 12);

extern pyexec_result_t _exec_result;
extern const char* volatile _current_executing_filename;
extern supervisor_next_code_info_t* next_code_configuration;

extern "C" int emberlyn_main(void);
void run_boot_py(safe_mode_t safe_mode);
bool run_code_py(safe_mode_t safe_mode);
bool maybe_run_list(const char* const* filenames, size_t count);
void start_zv(safe_mode_t safe_mode);
// exception: what ended the run, null for a clean end, or the object value 4 to leave
// the kept traceback as it is.
void cleanup_after_vm(zv_obj_t exception);
uint8_t* _allocate_memory(safe_mode_t safe_mode, const char* env_key, size_t default_size, size_t* final_size);
// /boot_out.txt is rewritten only when it differs from boot.py's capture. read fills
// at most size bytes and answers the count read, or a negative error.
typedef int (*boot_out_read_t)(void* file, char* buf, size_t size);
bool boot_output_unchanged(const vstr_t* capture, boot_out_read_t read, void* file);
void print_code_py_status_message(safe_mode_t safe_mode);
void supervisor_execution_status(void);
bool vm_is_running(void);

// The supervisor module's side: the kept traceback (a copy, or None), a reload
// request, and the next-code record (false: no memory for it).
zv_obj_t supervisor_get_previous_traceback(void);
void supervisor_reload(void);
bool supervisor_set_next_code(const char* filename, const char* working_directory, uint8_t options);
