// Compiled-module files (.zvb): a module's qstr table, constant table and raw-code
// tree, saved by the host-side writer and loaded without lexer, parser or compiler.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/obj.h"
#include "py/print.h"
#include "py/reader.h"

constexpr uint8_t ZV_PERSISTENT_MAGIC = 'E';
constexpr uint8_t ZV_PERSISTENT_FOREIGN_MAGIC = 'Z';
constexpr uint8_t ZV_PERSISTENT_VERSION = 6;
constexpr uint8_t ZV_PERSISTENT_SUB_VERSION = 0;
constexpr uint8_t ZV_PERSISTENT_SMALL_INT_BITS = 31;

// Constant-object type bytes.
enum : uint8_t {
    ZV_PERSISTENT_OBJ_NONE = 1,
    ZV_PERSISTENT_OBJ_FALSE = 2,
    ZV_PERSISTENT_OBJ_TRUE = 3,
    ZV_PERSISTENT_OBJ_ELLIPSIS = 4,
    ZV_PERSISTENT_OBJ_STR = 5,
    ZV_PERSISTENT_OBJ_BYTES = 6,
    ZV_PERSISTENT_OBJ_INT = 7,
    ZV_PERSISTENT_OBJ_FLOAT = 8,
    ZV_PERSISTENT_OBJ_COMPLEX = 9,
    ZV_PERSISTENT_OBJ_TUPLE = 10,
};

struct zv_compiled_module_t {
    zv_module_context_t *context;
    zv_raw_code_t *rc;
};

// Loads from any reader into cm; cm->context is the caller's (module object and
// globals set up), its constants are filled here. The reader is closed in every
// outcome. A malformed, truncated, foreign or native-code file raises ValueError.
void zv_raw_code_load(zv_reader_t *reader, zv_compiled_module_t *cm);
// buf must stay alive while loading only: everything loaded is copied to the heap.
void zv_raw_code_load_mem(const byte *buf, size_t len, zv_compiled_module_t *cm);
// Opens the file through the virtual file system.
void zv_raw_code_load_file(qstr filename, zv_compiled_module_t *cm);

// The writer: the file's bytes go to print. Raises ValueError for a constant the
// format cannot carry.
void zv_raw_code_save(const zv_compiled_module_t *cm, const zv_print_t *print);
