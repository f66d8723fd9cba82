// What the host process calls in the firmware.
#pragma once
#include <cstddef>

// The firmware's Zephyr main (ports/zephyr/main.cpp is built with main renamed to this).
extern "C" int zephyr_app_main(void);

// Direct-run mode: build one runtime, run the given source (already read from the host
// file `filename`, or -c text with filename "<stdin>") and return the run's exit status:
// 0, 1 for an uncaught exception, 130 for KeyboardInterrupt, or the SystemExit value.
extern "C" int emberlyn_direct_run(const char* filename, const char* source, size_t len);

// Direct-run mode: whether --flash gave the board a flash image (the drive is mounted then).
extern "C" bool sim_direct_flash_attached(void);

// Compile-only mode (--compile FILE): compile the given source and print its
// disassembly to the console; 0, or 1 with the SyntaxError printed.
extern "C" int emberlyn_compile_show(const char* filename, const char* source, size_t len);

// Compile-only mode with -o: compile the source and hand the compiled-module file's
// bytes to write (in pieces); 0, or 1 with the error printed to the console and
// nothing (or part of the file) written.
typedef void (*emberlyn_write_fn)(void* handle, const char* data, size_t len);
extern "C" int emberlyn_compile_save(const char* filename, const char* source, size_t len, emberlyn_write_fn write,
                                     void* handle);

// Start sizes of the Python heap and stack given on the command line (--heap,
// --pystack), asked for by the setting names they stand in for
// ("TAVRIN_HEAP_START_SIZE", "TAVRIN_PYSTACK_SIZE"): 0 when not given.
extern "C" size_t sim_memory_start_size(const char* setting);
