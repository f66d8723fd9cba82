// The gc module: explicit collection and the heap's figures.
#include "py/gc.h"
#include "py/objfun.h"
#include "py/runtime.h"
#include "py/state.h"

namespace {

// Lets a program run the collector, switch automatic collection on or off, and read heap usage.
// Switching only sets a flag in the interpreter state, while the figures are taken afresh from
// gc_info on each call. Unlike CPython's, collect() returns None and not a count.
zv_obj_t gc_collect_fn() {
    gc_collect();
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_0(gc_collect_obj, gc_collect_fn);

zv_obj_t gc_enable_fn() {
    ZV_STATE_MEM(gc_auto_collect_enabled) = 1;
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_0(gc_enable_obj, gc_enable_fn);

zv_obj_t gc_disable_fn() {
    // Clears only the automatic flag; gc_collect_fn does not test it, so an explicit collect()
    // still calls the collector.
    ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_0(gc_disable_obj, gc_disable_fn);

zv_obj_t gc_isenabled_fn() { return zv_obj_new_bool(ZV_STATE_MEM(gc_auto_collect_enabled) != 0); }
ZV_DEFINE_CONST_FUN_OBJ_0(gc_isenabled_obj, gc_isenabled_fn);

zv_obj_t gc_mem_alloc_fn() {
    gc_info_t info;
    gc_info(&info);
    return zv_obj_new_int_from_uint(info.used);
}
ZV_DEFINE_CONST_FUN_OBJ_0(gc_mem_alloc_obj, gc_mem_alloc_fn);

// What is free now plus what the heap could still grow by.
zv_obj_t gc_mem_free_fn() {
    gc_info_t info;
    gc_info(&info);
    // With 1000 free and a possible growth of 4000 this reports 5000, so the result can exceed
    // what the present heap holds.
    return zv_obj_new_int_from_uint(info.free + info.max_new_split);
}
ZV_DEFINE_CONST_FUN_OBJ_0(gc_mem_free_obj, gc_mem_free_fn);

const zv_rom_map_elem_t gc_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_gc)},
    {ZV_ROM_QSTR(ZV_QSTR_collect), ZV_ROM_PTR(&gc_collect_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_enable), ZV_ROM_PTR(&gc_enable_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_disable), ZV_ROM_PTR(&gc_disable_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isenabled), ZV_ROM_PTR(&gc_isenabled_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_mem_alloc), ZV_ROM_PTR(&gc_mem_alloc_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_mem_free), ZV_ROM_PTR(&gc_mem_free_obj)},
};
ZV_DEFINE_CONST_DICT(gc_module_dict, gc_module_table);

}  // namespace

const zv_obj_module_t zv_module_gc = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&gc_module_dict)};
