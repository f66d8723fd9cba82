// The interactive built-ins: dir, help, input and __repl_print__.
#include <cstring>

#include "py/builtinimport.h"
#include "py/nlr.h"
#include "py/objlist.h"
#include "py/objmodule.h"
#include "py/runtime.h"
#include "py/state.h"
#include "py/stream.h"
#include "py/vstr.h"
#include "shared/runtime/sys_stdio.h"

namespace {

// Answers questions about live objects and talks to the console through zv_sys_stdout_print. Names
// are gathered in two ways: append_keys and builtin_help walk the slots of a map, while
// builtin_dir probes its argument with interned names one after another, so it sees what attribute
// lookup sees. The module listing collects names in a list, sorts it and passes it to
// zv_help_print_columns, which works with whichever printer it is given. The function objects at
// the end set the argument counts that the bodies rely on.
void append_keys(zv_obj_t list, const zv_map_t *map) {
    for (size_t i = 0; i < map->alloc; ++i) {
        if (zv_map_slot_is_filled(map, i)) {
            zv_obj_list_append(list, map->table[i].key);
        }
    }
}

// One past the highest interned id: with 300 names in earlier pools and 20 in the last, ids run
// from 0 to 319 and the result is 320.
size_t qstr_total() {
    const auto *pool = static_cast<const qstr_pool_t *>(ZV_STATE_ROOTS(qstr_last_pool));
    return pool != nullptr ? pool->total_prev_len + pool->len : size_t(ZV_QSTR_number_of);
}

// Every interned name that o answers to, in interned order; __dir__ has the last word.
zv_obj_t builtin_dir(size_t n_args, const zv_obj_t *args) {
    zv_obj_t list = zv_obj_new_list(0, nullptr);
    if (n_args == 0) {
        append_keys(list, &zv_locals_get()->map);
        return list;
    }
    // Read once before the loop, so names interned while attributes are being looked up do not
    // lengthen the walk.
    size_t total = qstr_total();
    for (qstr q = ZV_QSTR___dir__; q < total; ++q) {
        zv_obj_t dest[2];
        zv_load_method_protected(args[0], q, dest, true);
        if (dest[0] == ZV_OBJ_NULL) {
            continue;
        }
        // A non-null dest[1] means a method with its self, which is called for the whole answer. A
        // plain attribute of that name is listed like the others.
        if (q == ZV_QSTR___dir__ && dest[1] != ZV_OBJ_NULL) {
            return zv_call_method_n_kw(0, 0, dest);
        }
        zv_obj_list_append(list, zv_obj_new_qstr(q));
    }
    return list;
}

void print_str(const char *s) { zv_print_str(&zv_sys_stdout_print, s); }

}  // namespace

void zv_help_print_columns(const zv_print_t *print, zv_obj_t names) {
    size_t n;
    zv_obj_t *items;
    zv_obj_list_get(names, &n, &items);
    // Rounds up: 10 names give 3 rows, the first holding items 0, 3, 6 and 9. An empty list gives
    // no rows and prints nothing.
    size_t rows = (n + 3) / 4;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t i = r; i < n; i += rows) {
            size_t len;
            const char *name = reinterpret_cast<const char *>(zv_obj_str_get_data(items[i], &len));
            zv_print_strn(print, name, len, 0, ' ', 0);
            if (i + rows < n) {
                // Columns 18 wide; a longer name moves the next to the following stop.
                int pad = 18 - int(len);
                // A 5-letter name gets 13 spaces. One of 18 gets 18 and one of 20 gets 16, so
                // neighbours stay at least one space apart.
                while (pad <= 0) {
                    pad += 18;
                }
                for (int k = 0; k < pad; ++k) {
                    zv_print_str(print, " ");
                }
            }
        }
        zv_print_str(print, "\n");
    }
}

namespace {

void help_modules() {
    zv_obj_t list = zv_obj_new_list(0, nullptr);
    for (int ext = 0; ext < 2; ++ext) {
        for (size_t i = 0; i < zv_module_builtin_count(ext != 0); ++i) {
            zv_obj_list_append(list, zv_obj_new_qstr(zv_module_builtin_name(ext != 0, i)));
        }
    }
    // Sorting after both groups are in merges them into one alphabetical listing.
    zv_obj_list_sort(1, &list, nullptr);
    zv_help_print_columns(&zv_sys_stdout_print, list);
    print_str("Plus any modules on the filesystem\n");
}

zv_obj_t builtin_help(size_t n_args, const zv_obj_t *args) {
    const zv_print_t *out = &zv_sys_stdout_print;
    if (n_args == 0) {
        zv_printf(out,
            "Welcome to Emberlyn %s!\n"
            "\n"
            "Visit the project's documentation for guides and module references.\n"
            "\n"
            "Type help(\"modules\") for a list of the built-in modules, help(obj) for what an\n"
            "object holds; Ctrl-C interrupts a program, Ctrl-D at the prompt reloads.\n",
            "10.3.0-alpha.2");
        return zv_const_none;
    }
    zv_obj_t o = args[0];
    if (o == zv_obj_new_qstr(ZV_QSTR_modules)) {
        help_modules();
        return zv_const_none;
    }
    print_str("object ");
    zv_obj_print_helper(out, o, PRINT_STR);
    zv_printf(out, " is of type %q\n", qstr(zv_obj_get_type(o)->name));
    const zv_map_t *map = nullptr;
    // A module shows its globals, a type its own locals_dict, and another object that of its type.
    // Without such a table just the heading line is printed.
    if (zv_obj_is_type(o, &zv_type_module)) {
        map = &zv_obj_to_ptr<zv_obj_module_t>(o)->globals->map;
    } else {
        const zv_obj_type_t *type = zv_obj_is_type(o, &zv_type_type) ? zv_obj_to_ptr<zv_obj_type_t>(o) : zv_obj_get_type(o);
        if (ZV_OBJ_TYPE_HAS_SLOT(type, locals_dict)) {
            map = &static_cast<const zv_obj_dict_t *>(ZV_OBJ_TYPE_GET_SLOT(type, locals_dict))->map;
        }
    }
    if (map == nullptr) {
        return zv_const_none;
    }
    for (size_t i = 0; i < map->alloc; ++i) {
        if (!zv_map_slot_is_filled(map, i)) {
            continue;
        }
        print_str("  ");
        zv_obj_print_helper(out, map->table[i].key, PRINT_STR);
        print_str(" -- ");
        zv_obj_print_helper(out, map->table[i].value, PRINT_STR);
        print_str("\n");
    }
    return zv_const_none;
}

// The prompt's echo of an expression statement; the value is kept as builtins._.
zv_obj_t builtin_repl_print(zv_obj_t o) {
    if (o == zv_const_none) {
        return zv_const_none;
    }
    // Printing comes before the store, so if the object's repr raises, the previous value of _ is
    // kept.
    zv_obj_print_helper(&zv_sys_stdout_print, o, PRINT_REPR);
    print_str("\n");
    zv_store_attr(zv_obj_from_ptr(&zv_module_builtins), ZV_QSTR__, o);
    return zv_const_none;
}

// One line from the console with echo and backspace; Ctrl-C interrupts, Ctrl-D on an
// empty line is the end of input.
zv_obj_t builtin_input(size_t n_args, const zv_obj_t *args) {
    if (n_args == 1) {
        zv_obj_print_helper(&zv_sys_stdout_print, args[0], PRINT_STR);
    }
    vstr_t line;
    vstr_init(&line, 16);
    for (;;) {
        int c = zv_hal_stdin_rx_chr();
        if (c == 3) {
            print_str("\n");
            zv_raise_type(&zv_type_KeyboardInterrupt);
        }
        // With text already typed, Ctrl-D ends the line as Enter does, and the text is returned.
        if (c == 4) {
            if (line.len == 0) {
                zv_raise_type(&zv_type_EOFError);
            }
            break;
        }
        if (c == '\r' || c == '\n') {
            break;
        }
        if (c == 8 || c == 127) {
            if (line.len > 0) {
                // One character back: continuation bytes go with their lead byte.
                do {
                    // For a two-byte character such as 0xc3 0xa9, the first round drops 0xa9, sees
                    // a continuation byte and goes round again to drop 0xc3.
                    --line.len;
                } while (line.len > 0 && (static_cast<unsigned char>(line.buf[line.len]) & 0xc0) == 0x80);
                print_str("\b \b");
            }
            continue;
        }
        if (c < 32 && c != '\t') {
            continue;  // other control keys have no meaning here
        }
        vstr_add_byte(&line, byte(c));
        char ch = char(c);
        zv_print_strn(&zv_sys_stdout_print, &ch, 1, 0, ' ', 0);
    }
    print_str("\n");
    return zv_obj_new_str(line.buf, line.len);
}

}  // namespace

// The limit of one argument lets the bodies read args[0] after looking at n_args alone.
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_input_obj, 0, 1, builtin_input);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_dir_obj, 0, 1, builtin_dir);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_help_obj, 0, 1, builtin_help);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_builtin___repl_print___obj, builtin_repl_print);
