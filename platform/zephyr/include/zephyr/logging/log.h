// Module logging to the board log (stderr or the host's --log file), never the console.
// LOG_MODULE_REGISTER(name) or LOG_MODULE_REGISTER(name, level) once per source file.
#pragma once
#include <stddef.h>
#include <zephyr/sys/printk.h>

#ifdef __cplusplus
extern "C" {
#endif

// Filters log calls by severity in the calling file: each LOG_ macro compares its level with that
// file's static module record and passes the message on, with the module name, only if the level
// is low enough. The record must therefore be in scope before the first log call.
#define LOG_LEVEL_NONE 0
#define LOG_LEVEL_ERR 1
#define LOG_LEVEL_WRN 2
#define LOG_LEVEL_INF 3
#define LOG_LEVEL_DBG 4

#ifndef CONFIG_LOG_DEFAULT_LEVEL
#define CONFIG_LOG_DEFAULT_LEVEL LOG_LEVEL_INF
#endif

struct z_log_module {
    const char* name;
    int level;
};

// The attribute has the compiler check the arguments from the fourth on against fmt.
void z_log_printf(int level, const char* module, const char* fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
void z_log_hexdump(int level, const char* module, const void* data, size_t len, const char* what);

#ifdef __cplusplus
}
#endif

// Takes the first two arguments and drops the rest: (app) gives app, LOG_LEVEL_INF, while (app,
// LOG_LEVEL_DBG) gives app, LOG_LEVEL_DBG and discards the default. The trailing ~ keeps the
// variadic part from being empty.
#define Z_LOG_MODULE_DEF(name, level, ...) \
    static const struct z_log_module z_log_current_module __attribute__((__unused__)) = {#name, level}
#define LOG_MODULE_REGISTER(...) Z_LOG_MODULE_DEF(__VA_ARGS__, CONFIG_LOG_DEFAULT_LEVEL, ~)
// Creates a separate record for this file, so a level given to LOG_MODULE_REGISTER elsewhere does
// not carry over.
#define LOG_MODULE_DECLARE(...) Z_LOG_MODULE_DEF(__VA_ARGS__, CONFIG_LOG_DEFAULT_LEVEL, ~)

// Arguments of a filtered message are not evaluated, so they must not carry needed side effects.
// The do-while makes the macro one statement, usable in an unbraced if-else.
#define Z_LOG(lvl, ...)                                                        \
    do {                                                                       \
        if ((lvl) <= z_log_current_module.level)                              \
            z_log_printf((lvl), z_log_current_module.name, __VA_ARGS__);      \
    } while (0)
#define Z_LOG_HEXDUMP(lvl, data, len, what)                                    \
    do {                                                                       \
        if ((lvl) <= z_log_current_module.level)                              \
            z_log_hexdump((lvl), z_log_current_module.name, (data), (len), (what)); \
    } while (0)

#define LOG_ERR(...) Z_LOG(LOG_LEVEL_ERR, __VA_ARGS__)
#define LOG_WRN(...) Z_LOG(LOG_LEVEL_WRN, __VA_ARGS__)
#define LOG_INF(...) Z_LOG(LOG_LEVEL_INF, __VA_ARGS__)
#define LOG_DBG(...) Z_LOG(LOG_LEVEL_DBG, __VA_ARGS__)
#define LOG_HEXDUMP_ERR(data, len, what) Z_LOG_HEXDUMP(LOG_LEVEL_ERR, data, len, what)
#define LOG_HEXDUMP_WRN(data, len, what) Z_LOG_HEXDUMP(LOG_LEVEL_WRN, data, len, what)
#define LOG_HEXDUMP_INF(data, len, what) Z_LOG_HEXDUMP(LOG_LEVEL_INF, data, len, what)
#define LOG_HEXDUMP_DBG(data, len, what) Z_LOG_HEXDUMP(LOG_LEVEL_DBG, data, len, what)
