// The `type` type, `object`, `NoneType`, the named singletons, and user classes with
// their instances, lookup order and special-method dispatch.
#include "py/objtype.h"

#include <cstddef>
#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objarray.h"
#include "py/objdict.h"
#include "py/objlist.h"
#include "py/objset.h"
#include "py/pystack.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/vm.h"

// Argument arrays may be null when empty, which memcpy does not allow.
static inline void copy_words(zv_obj_t *dst, const zv_obj_t *src, size_t n) {
    if (n != 0) {
        std::memcpy(dst, src, n * sizeof(zv_obj_t));
    }
}

static void type_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<class '%q'>", qstr(zv_obj_to_ptr<zv_obj_type_t>(o)->name));
}

// Calling a type object means running its make_new slot. For a user class that slot is
// instance_make_new, while for the type object itself it is type_make_new; args holds the
// positionals followed by the keyword pairs.
static zv_obj_t type_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *type = zv_obj_to_ptr<zv_obj_type_t>(self);
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, make_new)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("cannot create '%q' instances"), qstr(type->name));
    }
    return ZV_OBJ_TYPE_GET_SLOT(type, make_new)(type, n_args, n_kw, args);
}

static zv_obj_t type_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 3, false);
    // One argument asks for an object's type, three build a class. The argument check lets 1 to 3
    // through, so two must be refused separately.
    if (n_args == 1) {
        return zv_obj_from_ptr(zv_obj_get_type(args[0]));
    }
    if (n_args != 3) {
        zv_raise_TypeError(ZV_ERROR_TEXT("type takes 1 or 3 arguments"));
    }
    qstr name;
    if (zv_obj_is_qstr(args[0])) {
        name = zv_obj_qstr_value(args[0]);
    } else {
        size_t len;
        const char *s = zv_obj_str_get_str(args[0]);
        zv_obj_str_get_data(args[0], &len);
        name = qstr_from_strn(s, len);
    }
    zv_obj_t ns = args[2];
    if (zv_obj_is_exact_type(ns, &zv_type_dict)) {
        // The class gets its own copy: later changes to the caller's dict don't reach it.
        zv_map_t *src = &zv_obj_to_ptr<zv_obj_dict_t>(ns)->map;
        ns = zv_obj_new_dict(src->used);
        zv_map_t *dst = &zv_obj_to_ptr<zv_obj_dict_t>(ns)->map;
        // The loop covers alloc rather than used because filled slots can lie anywhere in the
        // table, with vacant ones between them.
        for (size_t i = 0; i < src->alloc; ++i) {
            if (zv_map_slot_is_filled(src, i)) {
                zv_map_lookup(dst, src->table[i].key, ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = src->table[i].value;
            }
        }
    }
    // A namespace that is not an exact dict arrives here uncopied and is rejected by
    // zv_obj_new_type, as are bases that are not a tuple.
    return zv_obj_new_type(name, args[1], ns);
}

static void type_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_type, ZV_QSTR_type, ZV_TYPEFLAG_NONE, make_new, type_make_new, print, type_print,
    call, type_call, attr, type_attr);

static zv_obj_t object_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)args;
    if (n_args != 0 || n_kw != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object() takes no arguments"));
    }
    // A bare object has nothing but its header, so it has no member table and no native slot.
    return zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), type));
}

static zv_obj_t object___init__(zv_obj_t self) {
    (void)self;
    return zv_const_none;
}
static ZV_DEFINE_CONST_FUN_OBJ_1(object___init___obj, object___init__);

// The default __new__, which receives the class as an ordinary first argument. A user class gets a
// new instance whose __init__ has not been run; instance_make_new does that afterwards when it
// called this through the class. Extra arguments matter only when there is a native base to build.
static zv_obj_t object___new__(size_t n_args, const zv_obj_t *args) {
    zv_obj_t cls = args[0];
    if (!zv_obj_is_exact_type(cls, &zv_type_type)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object.__new__(X): X is not a type object"));
    }
    auto *t = zv_obj_to_ptr<const zv_obj_type_t>(cls);
    if (zv_obj_type_is_user_class(t)) {
        const zv_obj_type_t *native_base;
        zv_obj_t o = zv_obj_new_instance(t, &native_base);
        // Storing a value here replaces the placeholder, and instance_make_new later builds the
        // native part only if the placeholder is still there. For class T(tuple),
        // super().__new__(cls, [1, 2]) therefore fixes the items as (1, 2), whatever arguments T
        // itself was called with.
        if (native_base != nullptr && n_args > 1) {
            // super().__new__(cls, x) of a native base (tuple, int, str) builds that part
            // now: an immutable value cannot be filled in later.
            zv_obj_to_ptr<zv_obj_instance_t>(o)->subobj[0] =
                ZV_OBJ_TYPE_GET_SLOT(native_base, make_new)(native_base, n_args - 1, 0, args + 1);
        }
        return o;
    }
    if (t == &zv_type_object) {
        return ZV_OBJ_TYPE_GET_SLOT(t, make_new)(t, 0, 0, nullptr);
    }
    // A built-in type's instances need their own constructor to be sound.
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("object.__new__(%q) is not safe, use %q.__new__()"),
        qstr(t->name), qstr(t->name));
}
static ZV_DEFINE_CONST_FUN_OBJ_VAR(object___new___fun_obj, 1, object___new__);
// The staticmethod wrapper stops the lookup from binding a receiver, so the caller passes the
// class explicitly as args[0].
static const zv_obj_static_class_method_t object___new___obj = {{&zv_type_staticmethod},
    zv_obj_from_ptr(&object___new___fun_obj)};

static const zv_rom_map_elem_t object_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___init__), ZV_ROM_PTR(&object___init___obj)},
    {ZV_ROM_QSTR(ZV_QSTR___new__), ZV_ROM_PTR(&object___new___obj)},
};
static ZV_DEFINE_CONST_DICT(object_locals_dict, object_locals_table);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_object, ZV_QSTR_object, ZV_TYPEFLAG_NONE, make_new, object_make_new, locals_dict,
    &object_locals_dict);

static void none_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)o;
    // Only the low seven bits select the print kind; the mask removes any flag combined with it
    // before the comparison.
    zv_print_str(print, (kind & 0x7f) == PRINT_JSON ? "null" : "None");
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_NoneType, ZV_QSTR_NoneType, ZV_TYPEFLAG_JSON_PRINTABLE, print, none_print);

static void singleton_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "%q", zv_obj_to_ptr<zv_obj_singleton_t>(o)->name);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_singleton, ZV_QSTR_, ZV_TYPEFLAG_NONE, print, singleton_print);

const zv_obj_singleton_t zv_const_ellipsis_obj = {{&zv_type_singleton}, ZV_QSTR_Ellipsis};
const zv_obj_singleton_t zv_const_notimplemented_obj = {{&zv_type_singleton}, ZV_QSTR_NotImplemented};

// ============================================================================================
// User classes
// ============================================================================================

static const zv_obj_type_t *type_parent(const zv_obj_type_t *t) {
    return ZV_OBJ_TYPE_HAS_SLOT(t, parent) ? static_cast<const zv_obj_type_t *>(ZV_OBJ_TYPE_GET_SLOT(t, parent))
                                           : nullptr;
}
// A parent slot holds either one type or a tuple of types. Both begin with an object header, so
// reading the header's type tells them apart, and code that follows a parent has to make this test
// before casting.
static bool parent_is_tuple(const void *p) {
    return p != nullptr && static_cast<const zv_obj_base_t *>(p)->type == &zv_type_tuple;
}

// Placeholder in an instance's native slot until the native part is built; calling it
// (super().__init__(...), Base.__init__(self, ...)) builds that part.
static zv_obj_t native_base_init(size_t n_args, const zv_obj_t *args, zv_map_t *kw);
ZV_DEFINE_CONST_FUN_OBJ_KW(native_base_init_obj, 1, native_base_init);
// The placeholder is recognised by its address. Code that reads a native slot has to compare with
// it first, or it would treat this function object as the native value.
#define NATIVE_MARKER (zv_obj_from_ptr(&native_base_init_obj))

// Number of native bases (other than object) below type, depth-first, after the n
// already found; *last: the native part's type.
static size_t count_native_bases_from(const zv_obj_type_t *type, const zv_obj_type_t **last, size_t n) {
    // Bases before the last are handled by recursion and the last one by going round the loop, so
    // a chain of single inheritance uses no extra stack. The walk stops at the first native type
    // on each branch and does not follow that type's own parents.
    for (;;) {
        if (type == &zv_type_object) {
            return n;
        }
        if (!zv_obj_type_is_user_class(type)) {
            // A native base that lies on the chain of one already found shares its
            // layout (class E(KeyError, MyError) with MyError(Exception)): the most
            // derived of the two is the native part.
            if (*last != nullptr && n != 0) {
                // The base already found is the same type or a more derived one, so this branch
                // adds no second layout. With class A(list), class B(list) and class C(A, B), the
                // second visit to list ends here and the count stays 1.
                if (zv_obj_is_subclass_fast(*last, type)) {
                    return n;
                }
                // The new type is the more derived of the two, so it takes over as the native part
                // while the count stays the same.
                if (zv_obj_is_subclass_fast(type, *last)) {
                    *last = type;
                    return n;
                }
            }
            *last = type;
            // An unrelated native type raises the count. Bases that lead to both list and dict
            // give 2, which the callers that create classes and instances reject.
            return n + 1;
        }
        const void *p = type_parent(type);
        if (p == nullptr) {
            return n;
        }
        if (parent_is_tuple(p)) {
            auto *t = static_cast<const zv_obj_tuple_t *>(p);
            for (size_t i = 0; i + 1 < t->len; ++i) {
                n = count_native_bases_from(zv_obj_to_ptr<const zv_obj_type_t>(t->items[i]), last, n);
            }
            type = zv_obj_to_ptr<const zv_obj_type_t>(t->items[t->len - 1]);
        } else {
            type = static_cast<const zv_obj_type_t *>(p);
        }
    }
}

static size_t count_native_bases(const zv_obj_type_t *type, const zv_obj_type_t **last) {
    *last = nullptr;
    return count_native_bases_from(type, last, 0);
}

// A user class record ends in one word past its slots: how many members its instances
// ended up with, so the next instance's member table is made that size at once (no
// growth while __init__ fills it, and room left so a miss stops early).
static uint32_t *member_hint(const zv_obj_type_t *cls) {
    // Finds the word after the last slot in use. Slot indices start at 1, so a class whose parent
    // index is 11 uses slots[0] to slots[10] and its hint lies at slots[11]. The ten fixed slots
    // and the optional two must match the layout that zv_obj_new_type allocates.
    size_t n_slots = 10;
    if (cls->slot_index_parent > n_slots) {
        n_slots = cls->slot_index_parent;
    }
    if (cls->slot_index_protocol > n_slots) {
        n_slots = cls->slot_index_protocol;
    }
    return reinterpret_cast<uint32_t *>(const_cast<zv_type_slot_t *>(&cls->slots[n_slots]));
}

static void learn_member_count(const zv_obj_type_t *cls, zv_obj_t o) {
    // Only a direct instance of cls may teach its hint; __new__ can return something else, and the
    // native types have no such word.
    if (!zv_obj_type_is_user_class(cls) || zv_obj_get_type(o) != cls) {
        return;
    }
    size_t used = zv_obj_to_ptr<zv_obj_instance_t>(o)->members.used;
    uint32_t *hint = member_hint(cls);
    // The hint only grows, and counts above 32 are ignored, so one unusually large instance does
    // not inflate those that come after it.
    if (used > *hint && used <= 32) {
        *hint = uint32_t(used);
    }
}

// Allocates an instance with its member table sized from the class's hint, and reports the native
// base through native_base, or null when there is none. Neither __new__ nor __init__ is run here,
// and a native part is left as the placeholder, so the caller is responsible for having it built.
zv_obj_t zv_obj_new_instance(const zv_obj_type_t *cls, const zv_obj_type_t **native_base) {
    *native_base = nullptr;
    size_t n = count_native_bases(cls, native_base);
    if (n > 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("multiple bases have instance lay-out conflict"));
    }
    // A hint of 5 gives a table of 6, a hint of 12 stays at 12, and a hint of 13 gives 13 + 1 + 3
    // = 17. A class that has not yet recorded any members starts without a table.
    size_t expected = zv_obj_type_is_user_class(cls) ? *member_hint(cls) : 0;
    // Small tables are searched by a scan and may be full; an even count fills the last
    // 16-byte block of an inline table.
    size_t alloc = expected == 0 ? 0 : expected <= 12 ? (expected + 1) & ~size_t{1} : expected + 1 + expected / 4;
    zv_obj_instance_t *o;
    // The inline table and the native slot would occupy the same bytes, so an instance with a
    // native base needs a separate table.
    if (n == 0 && alloc != 0) {
        // one block: the member table sits where the native slot would be
        static_assert(offsetof(zv_obj_instance_t, subobj) == offsetof(zv_obj_instance_t, members) + sizeof(zv_map_t));
        o = zv_obj_malloc_var<zv_obj_instance_t>(alloc * sizeof(zv_map_elem_t), cls);
        zv_map_init_inline(&o->members, alloc);
    } else {
        o = zv_obj_malloc_var<zv_obj_instance_t>(n * sizeof(zv_obj_t), cls);
        zv_map_init(&o->members, alloc);
    }
    if (n != 0) {
        // Marks the native part as not built, so that it can be told from a real value by
        // everything that later reads the slot.
        o->subobj[0] = NATIVE_MARKER;
    }
    return zv_obj_from_ptr(o);
}

// Returns null when the class has no native base and may return the placeholder when the part is
// not built. Callers must handle both; zv_obj_instance_get_native is the variant that builds a
// default value instead.
static zv_obj_t instance_native(zv_obj_t self) {
    const zv_obj_type_t *nb = nullptr;
    if (count_native_bases(zv_obj_get_type(self), &nb) == 0) {
        return ZV_OBJ_NULL;
    }
    return zv_obj_to_ptr<zv_obj_instance_t>(self)->subobj[0];
}

zv_obj_t zv_obj_cast_to_native_base(zv_obj_t self_in, const zv_obj_type_t *native_type) {
    const zv_obj_type_t *t = zv_obj_get_type(self_in);
    if (t == native_type) {
        return self_in;
    }
    // A type that is no subclass is turned away before the instance is read as a user-class
    // record, whose layout native objects do not share.
    if (!zv_obj_type_is_user_class(t) || !zv_obj_is_subclass_fast(t, native_type)) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t native = instance_native(self_in);
    // An unbuilt part is reported like a missing one, so callers see either a usable native object
    // or null.
    return native == NATIVE_MARKER ? ZV_OBJ_NULL : native;
}

void zv_obj_assert_native_inited(zv_obj_t native_object) {
    if (native_object == NATIVE_MARKER) {
        zv_raise_NotImplementedError(ZV_ERROR_TEXT("call super().__init__() first"));
    }
}

// Builds the native part from the arguments after self and stores it, replacing whatever was in
// the slot. For anything but an instance with exactly one native base it does nothing and returns
// None.
static zv_obj_t native_base_init(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_obj_t self = args[0];
    const zv_obj_type_t *nb = nullptr;
    if (!zv_obj_is_obj(self) || !zv_obj_type_is_user_class(zv_obj_get_type(self)) ||
        count_native_bases(zv_obj_get_type(self), &nb) != 1) {
        return zv_const_none;
    }
    // The keyword pairs follow the positionals in the caller's array (fixed map over it).
    zv_obj_to_ptr<zv_obj_instance_t>(self)->subobj[0] =
        ZV_OBJ_TYPE_GET_SLOT(nb, make_new)(nb, n_args - 1, kw->used, args + 1);
    return zv_const_none;
}

// --- lookup ------------------------------------------------------------------------------------

void zv_obj_class_lookup(zv_obj_class_lookup_t *lk, const zv_obj_type_t *type) {
    // Searches depth first and from left to right, stopping at the first hit. For D(B, C) where B
    // and C both derive from A, the order is D, B, A, C. A hit fills dest, and a miss leaves it as
    // the caller set it, so dest must be null on entry.
    for (;;) {
        // A non-zero byte at slot_offset means that the native type implements the operation in a
        // slot, reported as the sentinel. User classes are passed over because their slots hold
        // the instance dispatchers, which would then find themselves instead of a native
        // implementation.
        if (lk->slot_offset != 0 && !zv_obj_type_is_user_class(type)) {
            if (reinterpret_cast<const uint8_t *>(type)[lk->slot_offset] != 0) {
                lk->dest[0] = ZV_OBJ_SENTINEL;
                return;
            }
        }
        if (ZV_OBJ_TYPE_HAS_SLOT(type, locals_dict)) {
            auto *d = static_cast<zv_obj_dict_t *>(const_cast<void *>(ZV_OBJ_TYPE_GET_SLOT(type, locals_dict)));
            zv_map_elem_t *e = zv_map_lookup(&d->map, zv_obj_new_qstr(lk->attr), ZV_MAP_LOOKUP);
            if (e != nullptr) {
                // Recorded for user classes only, since these two fields feed the method cache and
                // a later change to a user class's dict moves the cache epoch.
                if (zv_obj_type_is_user_class(type)) {
                    lk->found_in = type;
                    lk->found_member = e->value;
                }
                if (lk->is_type && zv_obj_is_exact_type(e->value, &zv_type_property)) {
                    lk->dest[0] = e->value;  // read through the class: the property itself
                } else if (lk->is_type) {
                    // Reading through a class passes a null instance, so the conversion has no
                    // receiver to bind, only the class the lookup began with.
                    zv_convert_member_lookup(ZV_OBJ_NULL, zv_obj_to_ptr<const zv_obj_type_t>(lk->obj), e->value,
                        lk->dest);
                } else if (zv_obj_is_exact_type(e->value, &zv_type_property)) {
                    // A property is handed back unevaluated; the caller has the receiver and
                    // decides whether to run the getter, the setter or the deleter.
                    lk->dest[0] = e->value;
                } else if (zv_obj_is_exact_type(e->value, &zv_type_classmethod)) {
                    // bound to the instance's own class, not the class that defines it
                    lk->dest[0] = zv_obj_to_ptr<zv_obj_static_class_method_t>(e->value)->fun;
                    lk->dest[1] = zv_obj_from_ptr(zv_obj_get_type(lk->obj));
                } else {
                    zv_convert_member_lookup(lk->obj, type, e->value, lk->dest);
                }
                return;
            }
        }
        if (!lk->is_type && type != &zv_type_object && !zv_obj_type_is_user_class(type)) {
            // The native part answers for its whole type chain.
            if (zv_obj_is_obj(lk->obj) && zv_obj_type_is_user_class(zv_obj_get_type(lk->obj))) {
                zv_obj_t native = instance_native(lk->obj);
                if (native != ZV_OBJ_NULL && native != NATIVE_MARKER) {
                    // The native value is asked as an object in its own right, so a method found
                    // this way is bound to the native part and not to the enclosing instance.
                    // Names it lacks get a second chance through the wrappers for subscript,
                    // containment and length.
                    zv_load_method_maybe(native, lk->attr, lk->dest);
                    if (lk->dest[0] == ZV_OBJ_NULL) {
                        zv_obj_native_dunder_lookup(native, lk->attr, lk->dest);
                    }
                }
            }
            // The search ends on this branch whether or not the native part knew the name. With
            // several bases, the caller one level up sees the null and goes on to the next base.
            return;
        }
        const void *p = type_parent(type);
        if (p == nullptr) {
            return;
        }
        if (parent_is_tuple(p)) {
            auto *t = static_cast<const zv_obj_tuple_t *>(p);
            for (size_t i = 0; i + 1 < t->len; ++i) {
                auto *b = zv_obj_to_ptr<const zv_obj_type_t>(t->items[i]);
                // object is skipped among several bases so that its defaults cannot hide a method
                // of a later base.
                if (b == &zv_type_object) {
                    continue;
                }
                zv_obj_class_lookup(lk, b);
                if (lk->dest[0] != ZV_OBJ_NULL) {
                    return;
                }
            }
            type = zv_obj_to_ptr<const zv_obj_type_t>(t->items[t->len - 1]);
        } else {
            type = static_cast<const zv_obj_type_t *>(p);
        }
        // Reaching object through a parent ends the search without looking in its dict, so a class
        // that defines no __init__ reports none. A caller that wants object's defaults has to
        // start a lookup at object, as zv_obj_super_load_method does.
        if (type == &zv_type_object) {
            return;
        }
    }
}

// Starts at 1 because the entries of the zero-filled cache carry epoch 0 and must not count as
// current.
uint32_t method_cache_epoch = 1;

// Method cache: (class, name) -> the member found in a user class's dict along the
// lookup order. Any change to a user class's dict, and any new class (a freed class's
// address can be reused), moves the epoch on, which invalidates every entry; members held
// here are also held by those dicts, so the collector need not see them.
namespace {
struct method_cache_entry_t {
    const zv_obj_type_t *type;
    uint32_t epoch;
    qstr attr;  // kNativeNewKey: "the class's __new__ is the native one" (member null or sentinel)
    const zv_obj_type_t *found_in;
    zv_obj_t member;
};
// A key of its own keeps the note about a native __new__ apart from ordinary entries for the name
// __new__, whose member is a real object to be converted.
constexpr qstr kNativeNewKey = qstr(-1);
constexpr size_t kMethodCacheSize = 256;
method_cache_entry_t method_cache[kMethodCacheSize];

// Each class and name pair maps to one slot, and a newer entry simply overwrites the older one.
// Different pairs can share a slot, so users must compare type, name and epoch before trusting an
// entry.
inline method_cache_entry_t *method_cache_slot(const zv_obj_type_t *type, qstr attr) {
    uintptr_t h = (reinterpret_cast<uintptr_t>(type) >> 3) ^ (uintptr_t(attr) * 0x9e3779b1u >> 8);
    return &method_cache[h % kMethodCacheSize];
}

void method_cache_invalidate() {
    // Raising the number makes all entries stale at once without visiting them. When the counter
    // wraps to 0, old numbers would come round again and match, so the stored ones are wiped
    // before counting restarts at 1.
    if (++method_cache_epoch == 0) {
        // after 2^32 changes: start again with every entry cleared
        std::memset(method_cache, 0, sizeof(method_cache));
        zv_vm_forget_method_sites();
        method_cache_epoch = 1;
    }
}

// The conversion zv_obj_class_lookup applies to a member found in a user class.
void convert_instance_member(zv_obj_t self, const zv_obj_type_t *found_in, zv_obj_t member, zv_obj_t *dest) {
    // Must treat properties and class methods just as the full lookup does, or the same attribute
    // would behave differently on a cache hit and on a miss.
    if (zv_obj_is_exact_type(member, &zv_type_property)) {
        dest[0] = member;
    } else if (zv_obj_is_exact_type(member, &zv_type_classmethod)) {
        dest[0] = zv_obj_to_ptr<zv_obj_static_class_method_t>(member)->fun;
        dest[1] = zv_obj_from_ptr(zv_obj_get_type(self));
    } else {
        zv_convert_member_lookup(self, found_in, member, dest);
    }
}
}  // namespace

// Special-method lookup on an instance: dest[0] null (absent), sentinel (native slot), or
// the method with dest[1] its self.
static void instance_lookup(zv_obj_t self, qstr attr, size_t slot_offset, zv_obj_t *dest) {
    dest[0] = ZV_OBJ_NULL;
    dest[1] = ZV_OBJ_NULL;
    const zv_obj_type_t *type = zv_obj_get_type(self);
    method_cache_entry_t *c = nullptr;
    // The cache key has no room for slot_offset. A lookup with an offset can end in the sentinel
    // where one without it would find a method or nothing, so only plain lookups use the cache.
    if (slot_offset == 0) {
        c = method_cache_slot(type, attr);
        if (c->type == type && c->attr == attr && c->epoch == method_cache_epoch) {
            convert_instance_member(self, c->found_in, c->member, dest);
            return;
        }
    }
    zv_obj_class_lookup_t lk = {self, attr, slot_offset, dest, false, nullptr, ZV_OBJ_NULL};
    zv_obj_class_lookup(&lk, type);
    // Only members found in a user class's dict are kept. An answer from a native part is bound to
    // that one object and would be wrong for other instances, and misses are not stored.
    if (c != nullptr && lk.found_in != nullptr && dest[0] != ZV_OBJ_NULL) {
        *c = {type, method_cache_epoch, attr, lk.found_in, lk.found_member};
    }
}

// Calls dest[0..1] (method form) with extra positional arguments.
static zv_obj_t call_method_with(zv_obj_t *dest, size_t n, const zv_obj_t *args, size_t n_kw = 0) {
    // The layout is the method, its self, the positionals, then name and value for each keyword.
    // One positional and two keywords take 2 + 1 + 4 = 7 words.
    size_t total = 2 + n + 2 * n_kw;
    auto *buf = static_cast<zv_obj_t *>(zv_pystack_alloc(total * sizeof(zv_obj_t)));
    buf[0] = dest[0];
    buf[1] = dest[1];
    copy_words(buf + 2, args, n + 2 * n_kw);
    zv_obj_t r = zv_call_method_n_kw(n, n_kw, buf);
    zv_pystack_free(buf);
    return r;
}

// Looks in the instance's own members and then in the cache, without ever walking the classes.
// False means not known here rather than absent, and the caller must then do the full lookup.
bool zv_obj_instance_load_method_fast(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    auto *inst = zv_obj_to_ptr<zv_obj_instance_t>(self);
    zv_map_elem_t *e = zv_map_lookup(&inst->members, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP);
    if (e != nullptr) {
        dest[0] = e->value;
        // A function stored on the instance is called as it is, so no self is supplied.
        dest[1] = ZV_OBJ_NULL;
        return true;
    }
    const zv_obj_type_t *type = zv_obj_get_type(self);
    method_cache_entry_t *c = method_cache_slot(type, attr);
    if (c->type != type || c->attr != attr || c->epoch != method_cache_epoch || attr == ZV_QSTR___class__) {
        return false;
    }
    convert_instance_member(self, c->found_in, c->member, dest);
    return true;
}

// --- instance dispatchers ------------------------------------------------------------------------

// Native types whose value is filled in by __init__ rather than fixed at creation.
static bool native_part_starts_empty(const zv_obj_type_t *t) {
    return t == &zv_type_list || t == &zv_type_dict || t == &zv_type_ordereddict || t == &zv_type_set ||
           t == &zv_type_bytearray;
}

// Creates an instance in a fixed order: __new__ if a Python one exists, then __init__, then the
// native part if neither of them built it. The native part comes last because __init__ may build
// it through super().__init__() with arguments of its own choice.
static zv_obj_t instance_make_new(const zv_obj_type_t *self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_obj_t dest[2] = {ZV_OBJ_NULL, ZV_OBJ_NULL};
    // Most classes have no __new__ of their own: remember that, not the lookup's result
    // objects (the cache holds no references the collector would need to see).
    method_cache_entry_t *c = method_cache_slot(self, kNativeNewKey);
    if (c->type == self && c->attr == kNativeNewKey && c->epoch == method_cache_epoch) {
        dest[0] = c->member;
    } else {
        // Passing the offset of make_new lets a native base answer with the sentinel. Null and the
        // sentinel both mean that no Python __new__ exists, and the instance is allocated
        // directly.
        zv_obj_class_lookup_t lk = {zv_obj_from_ptr(self), ZV_QSTR___new__,
            offsetof(zv_obj_type_t, slot_index_make_new), dest, true, nullptr, ZV_OBJ_NULL};
        zv_obj_class_lookup(&lk, self);
        if (dest[0] == ZV_OBJ_NULL || dest[0] == ZV_OBJ_SENTINEL) {
            *c = {self, method_cache_epoch, kNativeNewKey, nullptr, dest[0]};
        }
    }
    const zv_obj_type_t *native_base = nullptr;
    zv_obj_t o;
    if (dest[0] != ZV_OBJ_NULL && dest[0] != ZV_OBJ_SENTINEL) {
        // A Python __new__ gets the class as an extra first argument, followed by the caller's
        // positionals and keyword pairs unchanged.
        size_t total = 1 + n_args + 2 * n_kw;
        auto *buf = static_cast<zv_obj_t *>(zv_pystack_alloc(total * sizeof(zv_obj_t)));
        buf[0] = zv_obj_from_ptr(self);
        copy_words(buf + 1, args, n_args + 2 * n_kw);
        o = zv_call_function_n_kw(dest[0], n_args + 1, n_kw, buf);
        zv_pystack_free(buf);
        // When __new__ returns an object of another type, that object is the result and __init__
        // is not run on it.
        if (zv_obj_get_type(o) != self) {
            return o;
        }
        // Called for its output parameter alone: on this path the instance was allocated
        // elsewhere, so the native base is not known yet.
        count_native_bases(self, &native_base);
    } else {
        o = zv_obj_new_instance(self, &native_base);
    }
    instance_lookup(o, ZV_QSTR___init__, 0, dest);
    bool python_init = dest[0] != ZV_OBJ_NULL && dest[0] != ZV_OBJ_SENTINEL;
    if (python_init) {
        zv_obj_t r = call_method_with(dest, n_args, args, n_kw);
        if (r != zv_const_none) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("__init__() should return None, not '%s'"), zv_obj_get_type_str(r));
        }
    }
    if (native_base != nullptr) {
        auto *inst = zv_obj_to_ptr<zv_obj_instance_t>(o);
        // The placeholder is still there only if neither __new__ nor __init__ built the native
        // part. For class I(int) without an __init__, I(7) arrives here and the integer is made
        // from 7.
        if (inst->subobj[0] == NATIVE_MARKER) {
            // A mutable container is filled by its own __init__. When the class's
            // __init__ did not chain to it, the arguments were the class's, not the
            // container's: it starts empty (building it from them raised for `D(5)`).
            bool empty = python_init && native_part_starts_empty(native_base);
            inst->subobj[0] =
                ZV_OBJ_TYPE_GET_SLOT(native_base, make_new)(native_base, empty ? 0 : n_args, empty ? 0 : n_kw, args);
        }
    }
    // Done after __init__, when the members it assigned can be counted.
    learn_member_count(self, o);
    return o;
}

// Chooses between a Python method, the native part's own printing and a default text. After the
// lookups, null in dest[0] means that nothing was found, the sentinel sends the job to the native
// part, and anything else is a method to call.
static void instance_print(const zv_print_t *print, zv_obj_t self, zv_print_kind_t kind) {
    zv_obj_t dest[2];
    unsigned k = kind & 0x7f;
    bool is_exc = zv_obj_is_subclass_fast(zv_obj_get_type(self), &zv_type_BaseException);
    if (k == PRINT_REPR) {
        // The first search passes no slot offset, so a native print slot cannot answer ahead of a
        // Python __repr__ that comes later in the lookup order.
        instance_lookup(self, ZV_QSTR___repr__, 0, dest);
        // without a __repr__ of its own, a native part (dict, set, int ...) prints itself
        if (dest[0] == ZV_OBJ_NULL && (is_exc || instance_native(self) != ZV_OBJ_NULL)) {
            instance_lookup(self, ZV_QSTR___repr__, offsetof(zv_obj_type_t, slot_index_print), dest);
        }
    } else {
        // For str() the native print slot counts as an implementation of __str__. Only when
        // neither exists is __repr__ used instead.
        instance_lookup(self, ZV_QSTR___str__, offsetof(zv_obj_type_t, slot_index_print), dest);
        if (dest[0] == ZV_OBJ_NULL) {
            instance_lookup(self, ZV_QSTR___repr__, 0, dest);
        }
    }
    // Prints the class name and then the message. An exception class E whose __str__ returns "bad"
    // gives "E: bad", while an empty string gives just "E".
    if (k == PRINT_EXC && is_exc) {
        zv_printf(print, "%q", qstr(zv_obj_get_type(self)->name));
        if (dest[0] != ZV_OBJ_NULL && dest[0] != ZV_OBJ_SENTINEL) {
            zv_obj_t s = zv_call_method_n_kw(0, 0, dest);
            if (!zv_obj_is_str(s)) {
                zv_raise_TypeError_varg(ZV_ERROR_TEXT("__str__ returned non-string (type %s)"),
                    zv_obj_get_type_str(s));
            }
            size_t len;
            zv_obj_str_get_data(s, &len);
            if (len != 0) {
                zv_print_str(print, ": ");
                zv_obj_print_helper(print, s, PRINT_STR);
            }
            return;
        }
        zv_obj_t native = instance_native(self);
        if (native != ZV_OBJ_NULL && native != NATIVE_MARKER) {
            // The name of the user's class has already been printed, so the flag tells the native
            // exception that it is printing on behalf of a subclass.
            zv_obj_print_helper(print, native, zv_print_kind_t(PRINT_EXC | PRINT_EXC_SUBCLASS));
        }
        return;
    }
    if (dest[0] == ZV_OBJ_SENTINEL) {
        zv_obj_t native = instance_native(self);
        // The lookup found the native type's slot, but the object behind it may not exist yet, and
        // the placeholder must not be printed in its place.
        if (native == NATIVE_MARKER) {
            zv_raise_NotImplementedError(ZV_ERROR_TEXT("call super().__init__() first"));
        }
        if (is_exc && k == PRINT_REPR) {
            zv_printf(print, "%q", qstr(zv_obj_get_type(self)->name));
            zv_obj_print_helper(print, native, zv_print_kind_t(kind | PRINT_EXC_SUBCLASS));
        } else {
            zv_obj_print_helper(print, native, kind);
        }
        return;
    }
    if (dest[0] != ZV_OBJ_NULL) {
        zv_obj_t s = zv_call_method_n_kw(0, 0, dest);
        if (!zv_obj_is_str(s)) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("__str__ returned non-string (type %s)"), zv_obj_get_type_str(s));
        }
        zv_obj_print_helper(print, s, PRINT_STR);
        return;
    }
    zv_printf(print, "<%q object at %p>", qstr(zv_obj_get_type(self)->name), self);
}

static zv_obj_t instance_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_obj_t dest[2];
    instance_lookup(self, ZV_QSTR___call__, 0, dest);
    if (dest[0] == ZV_OBJ_NULL || dest[0] == ZV_OBJ_SENTINEL) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%s' object is not callable"), zv_obj_get_type_str(self));
    }
    return call_method_with(dest, n_args, args, n_kw);
}

// Indexed by the operation number, so the order must follow the unary operation enum. A zero marks
// an operation that has no method name.
static const uint16_t unary_op_names[] = {
    ZV_QSTR___pos__, ZV_QSTR___neg__, ZV_QSTR___invert__, 0, ZV_QSTR___bool__, ZV_QSTR___len__,
    ZV_QSTR___hash__, ZV_QSTR___abs__, ZV_QSTR___int__, ZV_QSTR___float__, ZV_QSTR___complex__, 0,
};

// A null result means unsupported and leaves the error to the caller. Results from Python methods
// are checked here, since the code that uses a hash, a length or a truth value relies on its type.
static zv_obj_t instance_unary_op(zv_unary_op_t op, zv_obj_t self) {
    if (op >= sizeof(unary_op_names) / sizeof(unary_op_names[0]) || unary_op_names[op] == 0) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t dest[2];
    instance_lookup(self, unary_op_names[op], offsetof(zv_obj_type_t, slot_index_unary_op), dest);
    if (dest[0] == ZV_OBJ_SENTINEL) {
        zv_obj_t native = instance_native(self);
        zv_obj_assert_native_inited(native);
        // The operation is run again on the native value, which gives it the behaviour of the
        // built-in type.
        return zv_unary_op(op, native);
    }
    if (dest[0] != ZV_OBJ_NULL) {
        zv_obj_t r = zv_call_method_n_kw(0, 0, dest);
        switch (op) {
            case ZV_UNARY_OP_HASH:
                if (!zv_obj_is_int(r) && !zv_obj_is_bool(r)) {
                    zv_raise_TypeError(ZV_ERROR_TEXT("__hash__ method should return an integer"));
                }
                // The mask makes the hash a non-negative small integer whatever size or sign
                // __hash__ returned.
                return zv_obj_new_small_int(zv_obj_get_int_truncated(r) & ZV_SMALL_INT_MAX);
            case ZV_UNARY_OP_LEN: {
                zv_int_t n;
                if (!zv_obj_get_int_maybe(r, &n)) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%s' object cannot be interpreted as an integer"),
                        zv_obj_get_type_str(r));
                }
                if (n < 0) {
                    zv_raise_ValueError(ZV_ERROR_TEXT("__len__() should return >= 0"));
                }
                // True and False pass the integer conversion but are returned as the integers 1
                // and 0, so that len() never yields a bool.
                return zv_obj_is_bool(r) ? zv_obj_new_small_int(n) : r;
            }
            case ZV_UNARY_OP_INT_MAYBE:
                if (!zv_obj_is_int(r)) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("__int__ returned non-int (type %s)"),
                        zv_obj_get_type_str(r));
                }
                return r;
            case ZV_UNARY_OP_BOOL:
                if (!zv_obj_is_bool(r)) {
                    zv_raise_TypeError_varg(ZV_ERROR_TEXT("__bool__ should return bool, returned %s"),
                        zv_obj_get_type_str(r));
                }
                return r;
            default:
                return r;
        }
    }
    if (op == ZV_UNARY_OP_HASH) {
        // A class that defines __eq__ without __hash__ must not fall back on identity, or two
        // equal objects could have different hashes and miss each other in a dict.
        instance_lookup(self, ZV_QSTR___eq__, 0, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            return ZV_OBJ_NULL;  // unhashable
        }
        // The default hash comes from the object's own word, so it stays the same for as long as
        // the object exists and agrees with comparison by identity.
        return zv_obj_new_small_int(zv_int_t(zv_obj_word(self) >> 2));
    }
    if (op == ZV_UNARY_OP_INT_MAYBE) {
        return zv_obj_index_maybe(self);  // int() falls back on __index__
    }
    return ZV_OBJ_NULL;
}

// Indexed by the binary operation number, so entries must stay in the order of the enum. Zeros
// mark operations that have no method to dispatch to.
static const uint16_t binary_op_names[] = {
    ZV_QSTR___lt__, ZV_QSTR___gt__, ZV_QSTR___eq__, ZV_QSTR___le__, ZV_QSTR___ge__, ZV_QSTR___ne__,
    0, 0, 0,  // in, is, exception match
    ZV_QSTR___ior__, ZV_QSTR___ixor__, ZV_QSTR___iand__, ZV_QSTR___ilshift__, ZV_QSTR___irshift__,
    ZV_QSTR___iadd__, ZV_QSTR___isub__, ZV_QSTR___imul__, ZV_QSTR___imatmul__, ZV_QSTR___ifloordiv__,
    ZV_QSTR___itruediv__, ZV_QSTR___imod__, ZV_QSTR___ipow__,
    ZV_QSTR___or__, ZV_QSTR___xor__, ZV_QSTR___and__, ZV_QSTR___lshift__, ZV_QSTR___rshift__,
    ZV_QSTR___add__, ZV_QSTR___sub__, ZV_QSTR___mul__, ZV_QSTR___matmul__, ZV_QSTR___floordiv__,
    ZV_QSTR___truediv__, ZV_QSTR___mod__, ZV_QSTR___pow__, ZV_QSTR___divmod__, ZV_QSTR___contains__,
    ZV_QSTR___ror__, ZV_QSTR___rxor__, ZV_QSTR___rand__, ZV_QSTR___rlshift__, ZV_QSTR___rrshift__,
    ZV_QSTR___radd__, ZV_QSTR___rsub__, ZV_QSTR___rmul__, ZV_QSTR___rmatmul__, ZV_QSTR___rfloordiv__,
    ZV_QSTR___rtruediv__, ZV_QSTR___rmod__, ZV_QSTR___rpow__,
    0, 0,  // not in, is not
};
// Catches an added or removed entry, but not two that have changed places.
static_assert(sizeof(binary_op_names) / sizeof(binary_op_names[0]) == ZV_BINARY_OP_IS_NOT + 1);

// Tries the left operand's method or native part for this one operation. Null means not handled,
// which leaves the caller free to try the other operand.
static zv_obj_t instance_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op > ZV_BINARY_OP_IS_NOT || binary_op_names[op] == 0) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t dest[2];
    instance_lookup(lhs, binary_op_names[op], offsetof(zv_obj_type_t, slot_index_binary_op), dest);
    if (dest[0] == ZV_OBJ_SENTINEL) {
        zv_obj_t native = instance_native(lhs);
        zv_obj_assert_native_inited(native);
        // The other operand takes part through its native part too (I(2) + I(3)).
        if (zv_obj_is_obj(rhs) && rhs != ZV_OBJ_NULL && zv_obj_type_is_user_class(zv_obj_get_type(rhs))) {
            zv_obj_t other = zv_obj_instance_get_native(rhs);
            if (other != ZV_OBJ_NULL) {
                rhs = other;
            }
        }
        // The reversed operations are listed in the same order as the plain ones, so the distance
        // carries over: REVERSE_ADD is 5 after REVERSE_OR, and ADD is 5 after OR. The operands
        // change places as well.
        if (op >= ZV_BINARY_OP_REVERSE_OR && op <= ZV_BINARY_OP_REVERSE_POWER) {
            // lhs.__rop__(rhs) is rhs op lhs
            return zv_binary_op(zv_binary_op_t(op - ZV_BINARY_OP_REVERSE_OR + ZV_BINARY_OP_OR), rhs, native);
        }
        zv_obj_t r = zv_binary_op(op, native, rhs);
        // A native part changed in place (l += x on a list) stays inside its instance.
        if (r == native && op >= ZV_BINARY_OP_INPLACE_OR && op <= ZV_BINARY_OP_INPLACE_POWER) {
            return lhs;
        }
        return r;
    }
    if (dest[0] == ZV_OBJ_NULL) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t r = call_method_with(dest, 1, &rhs);
    // NotImplemented from Python code becomes the null that native slots use, so both kinds of
    // refusal look alike to the caller.
    if (r == zv_const_notimplemented) {
        return ZV_OBJ_NULL;
    }
    // __contains__ may return any object, but the result of a containment test has to be a bool.
    if (op == ZV_BINARY_OP_CONTAINS) {
        return zv_obj_new_bool(zv_obj_is_true(r));
    }
    return r;
}

static zv_obj_t instance_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    zv_obj_t dest[2];
    // The value argument carries the request: the sentinel asks for a load, null for a deletion,
    // and anything else is the value to store.
    qstr q = value == ZV_OBJ_SENTINEL ? ZV_QSTR___getitem__
           : value == ZV_OBJ_NULL     ? ZV_QSTR___delitem__
                                      : ZV_QSTR___setitem__;
    instance_lookup(self, q, offsetof(zv_obj_type_t, slot_index_subscr), dest);
    if (dest[0] == ZV_OBJ_SENTINEL) {
        zv_obj_t native = instance_native(self);
        zv_obj_assert_native_inited(native);
        return zv_obj_subscr(native, index, value);
    }
    if (dest[0] == ZV_OBJ_NULL) {
        return ZV_OBJ_NULL;
    }
    // Loads and deletions both take just the index. The method's result is returned for both, and
    // being a real object it tells the caller that the request was handled.
    if (value == ZV_OBJ_SENTINEL || value == ZV_OBJ_NULL) {
        return call_method_with(dest, 1, &index);
    }
    zv_obj_t a[2] = {index, value};
    call_method_with(dest, 2, a);
    return zv_const_none;
}

// Tries __iter__ or the native iterator slot first and then indexing through __getitem__. The
// native test must come first, as a native part can answer for __getitem__ too and would lose its
// proper iterator.
static zv_obj_t instance_getiter(zv_obj_t self, zv_obj_iter_buf_t *iter_buf) {
    zv_obj_t dest[2];
    instance_lookup(self, ZV_QSTR___iter__, offsetof(zv_obj_type_t, slot_index_iter), dest);
    if (dest[0] == ZV_OBJ_SENTINEL) {
        zv_obj_t native = instance_native(self);
        zv_obj_assert_native_inited(native);
        const zv_obj_type_t *nt = zv_obj_get_type(native);
        // A native part whose iter slot is a next function is already an iterator, so it is
        // returned itself and iter_buf stays unused.
        if ((nt->flags & ZV_TYPEFLAG_ITER_SLOT_IS_STREAM) == ZV_TYPEFLAG_ITER_SLOT_IS_NEXT) {
            return native;
        }
        return zv_getiter(native, iter_buf);
    }
    if (dest[0] != ZV_OBJ_NULL) {
        // The result of __iter__ is returned unchecked; whether it can be iterated shows when the
        // next item is asked for.
        return zv_call_method_n_kw(0, 0, dest);
    }
    instance_lookup(self, ZV_QSTR___getitem__, 0, dest);
    if (dest[0] != ZV_OBJ_NULL) {
        return zv_obj_generic_subscript_getiter(self, iter_buf);
    }
    zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%s' object is not iterable"), zv_obj_get_type_str(self));
}

static int instance_get_buffer(zv_obj_t self, zv_buffer_info_t *info, unsigned flags) {
    zv_obj_t native = instance_native(self);
    // Only a native part that has been built can lend out memory. The slot reports success as 0
    // and failure as 1, the reverse of the bool that zv_get_buffer returns.
    if (native == ZV_OBJ_NULL || native == NATIVE_MARKER) {
        return 1;
    }
    return zv_get_buffer(native, info, flags) ? 0 : 1;
}

static bool has_method(zv_obj_t o, qstr q) {
    zv_obj_t d[2];
    zv_load_method_maybe(o, q, d);
    return d[0] != ZV_OBJ_NULL;
}

// Decides whether a class needs the slower attribute path. Plain functions, static methods and
// class methods do not count, since the normal lookup conversion deals with them.
static bool is_descriptor(zv_obj_t v) {
    if (zv_obj_is_exact_type(v, &zv_type_property)) {
        return true;
    }
    if (!zv_obj_is_obj(v) || !zv_obj_type_is_user_class(zv_obj_get_type(v))) {
        return false;
    }
    return has_method(v, ZV_QSTR___get__) || has_method(v, ZV_QSTR___set__) || has_method(v, ZV_QSTR___delete__);
}

// Loads, stores and deletes through dest. A null dest[0] is a load whose result replaces it. The
// sentinel is a store, or a deletion when dest[1] is null, and setting dest[0] to null reports
// success. Leaving dest as it was means not handled, and the caller raises.
void zv_obj_instance_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    auto *inst = zv_obj_to_ptr<zv_obj_instance_t>(self);
    const zv_obj_type_t *type = zv_obj_get_type(self);
    bool special = (type->flags & ZV_TYPEFLAG_SPECIAL_ACCESSORS) != 0;
    if (dest[0] == ZV_OBJ_NULL) {
        // The instance's own members come first, so on a load they hide anything of the same name
        // in the class.
        zv_map_elem_t *e = zv_map_lookup(&inst->members, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP);
        if (e != nullptr) {
            dest[0] = e->value;
            return;
        }
        if (attr == ZV_QSTR___dict__) {
            // A read-only snapshot with its own table: the members' table moves when it
            // grows, and may live inside the instance.
            auto *d = zv_obj_malloc<zv_obj_dict_t>(&zv_type_dict);
            d->map = inst->members;
            // Writes through the snapshot could not reach the instance, so the map is marked fixed
            // and refuses them.
            d->map.is_fixed = 1;
            d->map.table = m_new<zv_map_elem_t>(inst->members.alloc == 0 ? 1 : inst->members.alloc);
            // A table entry is copied as two words, key and value, vacant ones included, so
            // positions in the copy match the original's layout.
            copy_words(reinterpret_cast<zv_obj_t *>(d->map.table), reinterpret_cast<zv_obj_t *>(inst->members.table),
                2 * inst->members.alloc);
            dest[0] = zv_obj_from_ptr(d);
            return;
        }
        instance_lookup(self, attr, 0, dest);
        zv_obj_t member = dest[0];
        if (member != ZV_OBJ_NULL) {
            // The flag says that the class or one of its bases has a descriptor. Without it the
            // member is returned at once and the tests below cost nothing.
            if (special) {
                if (zv_obj_is_exact_type(member, &zv_type_property)) {
                    zv_obj_t getter = zv_obj_to_ptr<zv_obj_property_t>(member)->proxy[0];
                    if (getter == zv_const_none) {
                        zv_raise_AttributeError(ZV_ERROR_TEXT("unreadable attribute"));
                    }
                    dest[0] = zv_call_function_1(getter, self);
                    dest[1] = ZV_OBJ_NULL;
                } else if (dest[1] == ZV_OBJ_NULL && zv_obj_is_obj(member) &&
                           zv_obj_type_is_user_class(zv_obj_get_type(member))) {
                    zv_obj_t get[2];
                    zv_load_method_maybe(member, ZV_QSTR___get__, get);
                    if (get[0] != ZV_OBJ_NULL) {
                        zv_obj_t a[2] = {self, zv_obj_from_ptr(type)};
                        dest[0] = call_method_with(get, 2, a);
                    }
                }
            }
            return;
        }
        // These names are probed internally to find out whether an object has the method. Passing
        // them to __getattr__ would let a catch-all version claim to be a descriptor, and asking
        // for __getattr__ itself would recurse.
        if (attr == ZV_QSTR___getattr__ || attr == ZV_QSTR___get__ || attr == ZV_QSTR___set__ ||
            attr == ZV_QSTR___delete__ || attr == ZV_QSTR___set_name__) {
            return;
        }
        zv_obj_t ga[2];
        instance_lookup(self, ZV_QSTR___getattr__, 0, ga);
        // Reached only after members and classes have both failed, so __getattr__ is not called
        // for attributes that exist.
        if (ga[0] != ZV_OBJ_NULL) {
            zv_obj_t name = zv_obj_new_qstr(attr);
            dest[0] = call_method_with(ga, 1, &name);
            dest[1] = ZV_OBJ_NULL;
        }
        return;
    }
    if (dest[0] != ZV_OBJ_SENTINEL) {
        return;
    }
    zv_obj_t value = dest[1];
    if (special) {
        zv_obj_t m[2];
        instance_lookup(self, attr, 0, m);
        // Stores have to look at the class before the instance's members, or assigning to a
        // property would create a plain member and bypass the setter.
        if (m[0] != ZV_OBJ_NULL && m[1] == ZV_OBJ_NULL) {
            if (zv_obj_is_exact_type(m[0], &zv_type_property)) {
                auto *p = zv_obj_to_ptr<zv_obj_property_t>(m[0]);
                // proxy holds getter, setter and deleter in that order, so a deletion uses index 2
                // and a store index 1.
                zv_obj_t f = p->proxy[value == ZV_OBJ_NULL ? 2 : 1];
                if (f == zv_const_none) {
                    zv_raise_AttributeError(value == ZV_OBJ_NULL ? ZV_ERROR_TEXT("can't delete attribute")
                                                                 : ZV_ERROR_TEXT("can't set attribute"));
                }
                if (value == ZV_OBJ_NULL) {
                    zv_call_function_1(f, self);
                } else {
                    zv_call_function_2(f, self, value);
                }
                dest[0] = ZV_OBJ_NULL;
                return;
            }
            if (zv_obj_is_obj(m[0]) && zv_obj_type_is_user_class(zv_obj_get_type(m[0]))) {
                zv_obj_t d[2];
                // A descriptor that lacks the matching method does not block the operation;
                // control falls through to the instance's own members.
                zv_load_method_maybe(m[0], value == ZV_OBJ_NULL ? ZV_QSTR___delete__ : ZV_QSTR___set__, d);
                if (d[0] != ZV_OBJ_NULL) {
                    zv_obj_t a[2] = {self, value};
                    call_method_with(d, value == ZV_OBJ_NULL ? 1 : 2, a);
                    dest[0] = ZV_OBJ_NULL;
                    return;
                }
            }
        }
    }
    if (value != ZV_OBJ_NULL && zv_obj_exception_store_native_attr(self, attr, value)) {
        dest[0] = ZV_OBJ_NULL;  // the chaining fields live in the exception's native part
        return;
    }
    if (value == ZV_OBJ_NULL) {
        if (zv_map_lookup(&inst->members, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) {
            return;  // not handled: AttributeError from the caller
        }
    } else {
        zv_map_lookup(&inst->members, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = value;
    }
    // Null tells the caller that the store or deletion was carried out.
    dest[0] = ZV_OBJ_NULL;
}

// --- creating classes ------------------------------------------------------------------------------

zv_obj_t zv_obj_new_type(qstr name, zv_obj_t bases_tuple, zv_obj_t locals_dict) {
    // Both containers must be of the exact type, because they are cast and kept inside the class
    // record without any conversion.
    if (!zv_obj_is_exact_type(bases_tuple, &zv_type_tuple)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("type() argument 2 must be tuple"));
    }
    if (!zv_obj_is_exact_type(locals_dict, &zv_type_dict)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("type() argument 3 must be dict"));
    }
    method_cache_invalidate();
    auto *bases = zv_obj_to_ptr<zv_obj_tuple_t>(bases_tuple);
    uint16_t base_flags = 0;
    for (size_t i = 0; i < bases->len; ++i) {
        zv_obj_t b = bases->items[i];
        // A base must be able to create instances and must not be marked final. The tests run in
        // this order because the slot and flag checks read b as a type record.
        if (!zv_obj_is_exact_type(b, &zv_type_type) ||
            !ZV_OBJ_TYPE_HAS_SLOT(zv_obj_to_ptr<const zv_obj_type_t>(b), make_new) ||
            (zv_obj_to_ptr<const zv_obj_type_t>(b)->flags & ZV_TYPEFLAG_FINAL) != 0) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("type '%s' is not an acceptable base type"),
                zv_obj_is_exact_type(b, &zv_type_type) ? qstr_str(zv_obj_to_ptr<const zv_obj_type_t>(b)->name)
                                                       : zv_obj_get_type_str(b));
        }
        // Inherited here once, so attribute access on the new class need not ask its bases whether
        // any of them has descriptors.
        base_flags |= zv_obj_to_ptr<const zv_obj_type_t>(b)->flags & ZV_TYPEFLAG_SPECIAL_ACCESSORS;
    }
    const zv_obj_type_t *single = bases->len == 1 ? zv_obj_to_ptr<const zv_obj_type_t>(bases->items[0]) : nullptr;
    // The protocol slot is passed on only from a single base; with several bases there is no one
    // protocol to copy.
    bool has_protocol = single != nullptr && ZV_OBJ_TYPE_HAS_SLOT(single, protocol);
    // Ten slots are always used, the parent takes an eleventh and the protocol a twelfth. The
    // extra uint32_t in the allocation is the word member_hint reads, so both calculations must
    // change together.
    size_t n_slots = 10 + (bases->len != 0 ? 1 : 0) + (has_protocol ? 1 : 0);
    auto *t = reinterpret_cast<zv_obj_type_t *>(
        zv_obj_malloc_helper(sizeof(zv_obj_type_t) + n_slots * sizeof(zv_type_slot_t) + sizeof(uint32_t),
            &zv_type_type));
    t->flags = uint16_t(ZV_TYPEFLAG_USER_CLASS | ZV_TYPEFLAG_EQ_OWN_NE | ZV_TYPEFLAG_EQ_ANY_TYPE |
                        ZV_TYPEFLAG_EQ_IRREFLEXIVE | base_flags);
    t->name = uint16_t(name);
    // Each slot index is the array position plus one, because zero means that the slot is absent.
    t->slot_index_make_new = 1;
    t->slots[0].make_new = instance_make_new;
    t->slot_index_print = 2;
    t->slots[1].print = instance_print;
    t->slot_index_call = 3;
    t->slots[2].call = instance_call;
    t->slot_index_unary_op = 4;
    t->slots[3].unary_op = instance_unary_op;
    t->slot_index_binary_op = 5;
    t->slots[4].binary_op = instance_binary_op;
    t->slot_index_attr = 6;
    t->slots[5].attr = zv_obj_instance_attr;
    t->slot_index_subscr = 7;
    t->slots[6].subscr = instance_subscr;
    t->slot_index_iter = 8;
    t->slots[7].iter = instance_getiter;
    t->slot_index_buffer = 9;
    t->slots[8].buffer = instance_get_buffer;
    t->slot_index_locals_dict = 10;
    // The class keeps this very dict and later edits it in place, so a caller who wants to keep a
    // namespace separate must pass a copy, as type_make_new does.
    t->slots[9].locals_dict = zv_obj_to_ptr<zv_obj_dict_t>(locals_dict);
    if (bases->len != 0) {
        t->slot_index_parent = 11;
        // A single base is stored directly and several as their tuple, which is the distinction
        // parent_is_tuple relies on.
        t->slots[10].parent = bases->len == 1 ? static_cast<const void *>(single) : static_cast<const void *>(bases);
    }
    if (has_protocol) {
        t->slot_index_protocol = 12;
        t->slots[11].protocol = ZV_OBJ_TYPE_GET_SLOT(single, protocol);
    }

    const zv_obj_type_t *nb = nullptr;
    // Checked once the parent slot is in place, since the walk starts from the new class itself. A
    // conflict is thus reported when the class is defined, not when it is first instantiated.
    if (count_native_bases(t, &nb) > 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("multiple bases have instance lay-out conflict"));
    }
    for (size_t i = 0; i < bases->len; ++i) {
        auto *b = zv_obj_to_ptr<zv_obj_type_t>(bases->items[i]);
        if (zv_obj_type_is_user_class(b)) {
            // type_attr uses this mark to refuse a first descriptor on a class whose subclasses
            // have already copied its flags.
            b->flags |= ZV_TYPEFLAG_HAS_SUBCLASS;
        }
    }
    zv_map_t *map = &zv_obj_to_ptr<zv_obj_dict_t>(locals_dict)->map;
    for (size_t i = 0; i < map->alloc; ++i) {
        if (!zv_map_slot_is_filled(map, i)) {
            continue;
        }
        zv_obj_t v = map->table[i].value;
        if (!(t->flags & ZV_TYPEFLAG_SPECIAL_ACCESSORS) && is_descriptor(v)) {
            t->flags |= ZV_TYPEFLAG_SPECIAL_ACCESSORS;
        }
        // A __new__ written as a plain function is wrapped as a static method, so calling it does
        // not bind a receiver in front of the class argument.
        if (map->table[i].key == zv_obj_new_qstr(ZV_QSTR___new__) &&
            (zv_obj_is_exact_type(v, &zv_type_fun_bc) || zv_obj_is_exact_type(v, &zv_type_closure))) {
            auto *sm = zv_obj_malloc<zv_obj_static_class_method_t>(&zv_type_staticmethod);
            sm->fun = v;
            map->table[i].value = zv_obj_from_ptr(sm);
        }
    }
    // A separate pass, because __set_name__ runs Python code that may use the class, and by now
    // its flags and its __new__ entry are complete.
    for (size_t i = 0; i < map->alloc; ++i) {
        if (!zv_map_slot_is_filled(map, i)) {
            continue;
        }
        zv_obj_t v = map->table[i].value;
        if (zv_obj_is_obj(v) && v != ZV_OBJ_NULL && zv_obj_type_is_user_class(zv_obj_get_type(v))) {
            zv_obj_t sn[2];
            zv_load_method_maybe(v, ZV_QSTR___set_name__, sn);
            if (sn[0] != ZV_OBJ_NULL) {
                // Each value that has the method is told its owner and its name: for x = Field()
                // in class C it receives C and "x".
                zv_obj_t a[2] = {zv_obj_from_ptr(t), map->table[i].key};
                call_method_with(sn, 2, a);
            }
        }
    }
    return zv_obj_from_ptr(t);
}

// --- subclass tests -------------------------------------------------------------------------------

bool zv_obj_is_subclass_fast(const zv_obj_type_t *object, const zv_obj_type_t *classinfo) {
    // Follows a single parent in the loop and recurses only for a tuple of bases. A type with no
    // parent slot ends the walk with false, so object is not found as an implied base;
    // zv_obj_is_subclass handles that case itself.
    for (;;) {
        if (object == classinfo) {
            return true;
        }
        if (object->base.type != &zv_type_type) {
            return false;
        }
        const void *p = type_parent(object);
        if (p == nullptr) {
            return false;
        }
        if (parent_is_tuple(p)) {
            auto *t = static_cast<const zv_obj_tuple_t *>(p);
            for (size_t i = 0; i < t->len; ++i) {
                if (zv_obj_is_subclass_fast(zv_obj_to_ptr<const zv_obj_type_t>(t->items[i]), classinfo)) {
                    return true;
                }
            }
            return false;
        }
        object = static_cast<const zv_obj_type_t *>(p);
    }
}

// Accepts one class or a tuple that may itself contain tuples. The object argument is cast without
// a check, so callers must pass a type, as isinstance does by taking the type of its argument.
bool zv_obj_is_subclass(zv_obj_t object, zv_obj_t classinfo) {
    size_t n;
    zv_obj_t *items;
    if (zv_obj_is_exact_type(classinfo, &zv_type_type)) {
        n = 1;
        // Treats a single class as an array of one. The pointer refers to the parameter, so it
        // must not outlive this call.
        items = &classinfo;
    } else if (zv_obj_is_exact_type(classinfo, &zv_type_tuple)) {
        n = zv_obj_to_ptr<zv_obj_tuple_t>(classinfo)->len;
        items = zv_obj_to_ptr<zv_obj_tuple_t>(classinfo)->items;
    } else {
        zv_raise_TypeError(ZV_ERROR_TEXT("issubclass() arg 2 must be a class or a tuple of classes"));
    }
    for (size_t i = 0; i < n; ++i) {
        if (!zv_obj_is_exact_type(items[i], &zv_type_type) && !zv_obj_is_exact_type(items[i], &zv_type_tuple)) {
            zv_raise_TypeError(ZV_ERROR_TEXT("issubclass() arg 2 must be a class or a tuple of classes"));
        }
        if (zv_obj_is_exact_type(items[i], &zv_type_tuple)) {
            if (zv_obj_is_subclass(object, items[i])) {
                return true;
            }
            continue;
        }
        // Everything derives from object, even types whose records name no parent, so object is
        // matched here instead of through the parent walk.
        if (items[i] == zv_obj_from_ptr(&zv_type_object) ||
            zv_obj_is_subclass_fast(zv_obj_to_ptr<const zv_obj_type_t>(object),
                zv_obj_to_ptr<const zv_obj_type_t>(items[i]))) {
            return true;
        }
    }
    return false;
}

static zv_obj_t builtin_isinstance(zv_obj_t obj, zv_obj_t classinfo) {
    return zv_obj_new_bool(zv_obj_is_subclass(zv_obj_from_ptr(zv_obj_get_type(obj)), classinfo));
}
ZV_DEFINE_CONST_FUN_OBJ_2(zv_builtin_isinstance_obj, builtin_isinstance);

static zv_obj_t builtin_issubclass(zv_obj_t cls, zv_obj_t classinfo) {
    if (!zv_obj_is_exact_type(cls, &zv_type_type)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("issubclass() arg 1 must be a class"));
    }
    return zv_obj_new_bool(zv_obj_is_subclass(cls, classinfo));
}
ZV_DEFINE_CONST_FUN_OBJ_2(zv_builtin_issubclass_obj, builtin_issubclass);

// --- __build_class__ ------------------------------------------------------------------------------

struct locals_restore_t {
    // Must stay the first member: the callback receives a pointer to the node and casts it to the
    // whole structure.
    nlr_jump_callback_node_t node;
    zv_obj_dict_t *saved;
};
static void restore_locals(void *node) { zv_locals_set(static_cast<locals_restore_t *>(node)->saved); }

// Runs the class body with a fresh dict as its locals, then calls the metaclass with the name, the
// bases and that dict. For class C(A) the arguments are the body function, the name and A.
static zv_obj_t builtin___build_class__(size_t n_args, const zv_obj_t *args) {
    zv_obj_t body = args[0];
    zv_obj_t name = args[1];
    zv_obj_t dict = zv_obj_new_dict(0);
    locals_restore_t restore;
    restore.saved = zv_locals_get();
    // Registered before the locals are switched, so an exception in the class body still puts the
    // caller's locals back.
    nlr_push_jump_callback(&restore.node, restore_locals);
    zv_locals_set(zv_obj_to_ptr<zv_obj_dict_t>(dict));
    zv_obj_t cell = zv_call_function_0(body);
    // Passing true runs the callback as it is removed, so the normal path restores the locals
    // through the same function as the exception path.
    nlr_pop_jump_callback(true);
    zv_obj_t bases = zv_obj_new_tuple(n_args - 2, args + 2);
    // The type of the first base serves as the metaclass, and with no bases it is type itself.
    zv_obj_t meta = n_args == 2 ? zv_obj_from_ptr(&zv_type_type) : zv_obj_from_ptr(zv_obj_get_type(args[2]));
    zv_obj_t targs[3] = {name, bases, dict};
    zv_obj_t cls = zv_call_function_n_kw(meta, 3, 0, targs);
    // The body returns a cell when its methods refer to their class. The class exists only now, so
    // the cell is filled after the metaclass call.
    if (zv_obj_is_exact_type(cell, &zv_type_cell)) {
        zv_obj_cell_set(cell, cls);
    }
    return cls;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR(zv_builtin___build_class___obj, 2, builtin___build_class__);

// --- super ---------------------------------------------------------------------------------------

struct zv_obj_super_t {
    zv_obj_base_t base;
    zv_obj_t type;
    zv_obj_t obj;
};

static void super_check(zv_obj_t type, zv_obj_t obj) {
    if (!zv_obj_is_exact_type(type, &zv_type_type)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("super() argument 1 must be a type"));
    }
    auto *t = zv_obj_to_ptr<const zv_obj_type_t>(type);
    // obj may be an instance, or a class when super is used inside a class method or __new__, so
    // both readings are tried.
    bool ok = zv_obj_is_subclass_fast(zv_obj_get_type(obj), t) ||
              (zv_obj_is_exact_type(obj, &zv_type_type) &&
               zv_obj_is_subclass_fast(zv_obj_to_ptr<const zv_obj_type_t>(obj), t));
    if (!ok) {
        zv_raise_TypeError(ZV_ERROR_TEXT("super(type, obj): obj must be an instance or subtype of type"));
    }
}

static zv_obj_t super_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 2, 2, false);
    super_check(args[0], args[1]);
    auto *s = zv_obj_malloc<zv_obj_super_t>(&zv_type_super);
    s->type = args[0];
    s->obj = args[1];
    return zv_obj_from_ptr(s);
}

// Searches the bases of cls, not the lookup order of obj's own class, and binds what it finds to
// obj. This lets a method reach the version it overrides even when obj belongs to a further
// subclass.
void zv_obj_super_load_method(zv_obj_t cls, zv_obj_t obj, qstr attr, zv_obj_t *dest) {
    dest[0] = ZV_OBJ_NULL;
    dest[1] = ZV_OBJ_NULL;
    super_check(cls, obj);
    auto *t = zv_obj_to_ptr<const zv_obj_type_t>(cls);
    bool is_type = zv_obj_is_exact_type(obj, &zv_type_type);
    // For __init__ the offset of make_new is given, so a native base, which is built by make_new,
    // reports the sentinel instead of appearing to have no __init__.
    zv_obj_class_lookup_t lk = {obj, attr, attr == ZV_QSTR___init__ ? offsetof(zv_obj_type_t, slot_index_make_new) : 0,
        dest, is_type, nullptr, ZV_OBJ_NULL};
    const void *p = type_parent(t);
    if (parent_is_tuple(p)) {
        auto *tup = static_cast<const zv_obj_tuple_t *>(p);
        for (size_t i = 0; i < tup->len && dest[0] == ZV_OBJ_NULL; ++i) {
            auto *b = zv_obj_to_ptr<const zv_obj_type_t>(tup->items[i]);
            if (b != &zv_type_object) {
                zv_obj_class_lookup(&lk, b);
            }
        }
    } else if (p != nullptr && p != &zv_type_object) {
        zv_obj_class_lookup(&lk, static_cast<const zv_obj_type_t *>(p));
    }
    if (dest[0] == ZV_OBJ_SENTINEL) {
        // Turns the sentinel into something that can be called: the placeholder function with obj
        // as self, so super().__init__(...) builds the native part.
        dest[0] = NATIVE_MARKER;
        dest[1] = obj;
        return;
    }
    if (dest[0] == ZV_OBJ_NULL) {
        // object is native and has a make_new slot, so with the offset still set it would answer
        // with the sentinel instead of its real __init__.
        lk.slot_offset = 0;
        zv_obj_class_lookup(&lk, &zv_type_object);
        if (dest[0] == ZV_OBJ_NULL) {
            return;
        }
    }
    zv_obj_t member = dest[0];
    if (zv_obj_is_exact_type(member, &zv_type_property)) {
        zv_obj_t getter = zv_obj_to_ptr<zv_obj_property_t>(member)->proxy[0];
        if (getter == zv_const_none) {
            zv_raise_AttributeError(ZV_ERROR_TEXT("unreadable attribute"));
        }
        // The getter runs on the original object, so a property of the base sees the members of
        // the derived instance.
        dest[0] = zv_call_function_1(getter, obj);
        dest[1] = ZV_OBJ_NULL;
    } else if (dest[1] == ZV_OBJ_NULL && zv_obj_is_obj(member) && zv_obj_type_is_user_class(zv_obj_get_type(member))) {
        zv_obj_t get[2];
        zv_load_method_maybe(member, ZV_QSTR___get__, get);
        if (get[0] != ZV_OBJ_NULL) {
            zv_obj_t a[2] = {obj, zv_obj_from_ptr(zv_obj_get_type(obj))};
            dest[0] = call_method_with(get, 2, a);
        }
    }
}

static void super_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    // Only loads are supported; a store or deletion through super is left unhandled for the caller
    // to report.
    if (dest[0] != ZV_OBJ_NULL) {
        return;
    }
    auto *s = zv_obj_to_ptr<zv_obj_super_t>(self_in);
    zv_obj_super_load_method(s->type, s->obj, attr, dest);
}

static void super_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *s = zv_obj_to_ptr<zv_obj_super_t>(o);
    zv_print_str(print, "<super: ");
    zv_obj_print_helper(print, s->type, PRINT_STR);
    zv_print_str(print, ", ");
    zv_obj_print_helper(print, s->obj, PRINT_STR);
    zv_print_str(print, ">");
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_super, ZV_QSTR_super, ZV_TYPEFLAG_NONE, make_new, super_make_new, print, super_print,
    attr, super_attr);

// --- staticmethod, classmethod, property ------------------------------------------------------------

static zv_obj_t static_class_method_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw,
    const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 1, 1, false);
    // Allocating with the type that was passed in lets one constructor serve both wrappers, which
    // differ only in how the lookup treats them.
    auto *o = zv_obj_malloc<zv_obj_static_class_method_t>(type);
    o->fun = args[0];
    return zv_obj_from_ptr(o);
}

static void static_class_method_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    if (dest[0] == ZV_OBJ_NULL && attr == ZV_QSTR___func__) {
        dest[0] = zv_obj_to_ptr<zv_obj_static_class_method_t>(self_in)->fun;
    }
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_staticmethod, ZV_QSTR_staticmethod, ZV_TYPEFLAG_NONE, make_new,
    static_class_method_make_new, attr, static_class_method_attr);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_classmethod, ZV_QSTR_classmethod, ZV_TYPEFLAG_NONE, make_new,
    static_class_method_make_new, attr, static_class_method_attr);

static zv_obj_t property_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_fget, ZV_ARG_OBJ, {.u_rom_obj = zv_const_none}},
        {ZV_QSTR_fset, ZV_ARG_OBJ, {.u_rom_obj = zv_const_none}},
        {ZV_QSTR_fdel, ZV_ARG_OBJ, {.u_rom_obj = zv_const_none}},
        {ZV_QSTR_doc, ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_rom_obj = zv_const_none}},
    };
    zv_arg_val_t vals[4];
    zv_arg_parse_all_kw_array(n_args, n_kw, args, 4, allowed, vals);
    auto *p = zv_obj_malloc<zv_obj_property_t>(type);
    // Only the first three arguments are kept; doc is accepted by the parser and then dropped.
    for (size_t i = 0; i < 3; ++i) {
        p->proxy[i] = vals[i].u_obj;
    }
    return zv_obj_from_ptr(p);
}

// Works on a copy, so the original property keeps its accessors. With @x.setter in a subclass, the
// subclass gets a new property while the base class's x stays as it was.
static zv_obj_t property_replace(zv_obj_t self_in, size_t which, zv_obj_t fun) {
    auto *p = zv_obj_malloc<zv_obj_property_t>(&zv_type_property);
    *p = *zv_obj_to_ptr<zv_obj_property_t>(self_in);
    p->proxy[which] = fun;
    return zv_obj_from_ptr(p);
}
static zv_obj_t property_getter(zv_obj_t self, zv_obj_t f) { return property_replace(self, 0, f); }
static zv_obj_t property_setter(zv_obj_t self, zv_obj_t f) { return property_replace(self, 1, f); }
static zv_obj_t property_deleter(zv_obj_t self, zv_obj_t f) { return property_replace(self, 2, f); }
static ZV_DEFINE_CONST_FUN_OBJ_2(property_getter_obj, property_getter);
static ZV_DEFINE_CONST_FUN_OBJ_2(property_setter_obj, property_setter);
static ZV_DEFINE_CONST_FUN_OBJ_2(property_deleter_obj, property_deleter);

static const zv_rom_map_elem_t property_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_deleter), ZV_ROM_PTR(&property_deleter_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getter), ZV_ROM_PTR(&property_getter_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_setter), ZV_ROM_PTR(&property_setter_obj)},
};
static ZV_DEFINE_CONST_DICT(property_locals_dict, property_locals_table);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_property, ZV_QSTR_property, ZV_TYPEFLAG_NONE, make_new, property_make_new,
    locals_dict, &property_locals_dict);

// --- class attributes ------------------------------------------------------------------------------

zv_obj_t zv_obj_instance_get_native(zv_obj_t self) {
    const zv_obj_type_t *nb = nullptr;
    if (count_native_bases(zv_obj_get_type(self), &nb) != 1) {
        return ZV_OBJ_NULL;
    }
    auto *inst = zv_obj_to_ptr<zv_obj_instance_t>(self);
    // Builds a missing part on demand by calling the native constructor without arguments, so an
    // operand such as an int subclass that is not yet initialised counts as int().
    if (inst->subobj[0] == NATIVE_MARKER) {
        inst->subobj[0] = ZV_OBJ_TYPE_GET_SLOT(nb, make_new)(nb, 0, 0, nullptr);
    }
    return inst->subobj[0];
}

// Uses the same dest convention as instance attributes. Loads answer a few names directly and
// search the classes for the rest, while stores and deletions work only on user classes.
static void type_attr(zv_obj_t self_in, qstr attr, zv_obj_t *dest) {
    auto *self = zv_obj_to_ptr<zv_obj_type_t>(self_in);
    if (dest[0] == ZV_OBJ_NULL) {
        if (attr == ZV_QSTR___name__) {
            dest[0] = zv_obj_new_qstr(self->name);
            return;
        }
        if (attr == ZV_QSTR___dict__) {
            auto *d = zv_obj_malloc<zv_obj_dict_t>(&zv_type_dict);
            if (ZV_OBJ_TYPE_HAS_SLOT(self, locals_dict)) {
                d->map = static_cast<const zv_obj_dict_t *>(ZV_OBJ_TYPE_GET_SLOT(self, locals_dict))->map;
            } else {
                zv_map_init(&d->map, 0);
            }
            // Only the copied map header is marked fixed, so the view refuses writes while the
            // class's own dict stays open to them.
            d->map.is_fixed = 1;
            dest[0] = zv_obj_from_ptr(d);
            return;
        }
        if (attr == ZV_QSTR___bases__) {
            const void *p = type_parent(self);
            // object is the one type with no bases. Other types without a parent slot report
            // object as their base, which keeps the result a tuple in all cases.
            if (self == &zv_type_object) {
                dest[0] = zv_const_empty_tuple;
            } else if (parent_is_tuple(p)) {
                dest[0] = zv_obj_from_ptr(p);
            } else {
                zv_obj_t b = zv_obj_from_ptr(p != nullptr ? p : &zv_type_object);
                dest[0] = zv_obj_new_tuple(1, &b);
            }
            return;
        }
        zv_obj_class_lookup_t lk = {self_in, attr, 0, dest, true, nullptr, ZV_OBJ_NULL};
        zv_obj_class_lookup(&lk, self);
        if (dest[0] == ZV_OBJ_NULL && attr == ZV_QSTR___init__ && self != &zv_type_object) {
            const zv_obj_type_t *nb = nullptr;
            if (count_native_bases(self, &nb) == 1) {
                dest[0] = NATIVE_MARKER;  // Base.__init__(self, ...) builds the native part
            }
        }
        return;
    }
    // Native types are shared by all code and are never altered here; leaving dest unchanged makes
    // the caller raise.
    if (dest[0] != ZV_OBJ_SENTINEL || !zv_obj_type_is_user_class(self) || !ZV_OBJ_TYPE_HAS_SLOT(self, locals_dict)) {
        return;
    }
    auto *d = static_cast<zv_obj_dict_t *>(const_cast<void *>(ZV_OBJ_TYPE_GET_SLOT(self, locals_dict)));
    if (d->map.is_fixed) {
        return;
    }
    zv_obj_t value = dest[1];
    if (value == ZV_OBJ_NULL) {
        if (zv_map_lookup(&d->map, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_REMOVE_IF_FOUND) == nullptr) {
            return;
        }
        // A cached entry may still name the removed member, which nothing need keep alive once the
        // dict has let go of it.
        method_cache_invalidate();
        dest[0] = ZV_OBJ_NULL;
        return;
    }
    if (!(self->flags & ZV_TYPEFLAG_SPECIAL_ACCESSORS) && is_descriptor(value)) {
        // Subclasses copied the flag when they were created and would not learn of the change, so
        // their instances would skip the descriptor. The change is refused instead.
        if (self->flags & ZV_TYPEFLAG_HAS_SUBCLASS) {
            zv_raise_AttributeError(ZV_ERROR_TEXT("can't add special method to already-subclassed class"));
        }
        self->flags |= ZV_TYPEFLAG_SPECIAL_ACCESSORS;
    }
    zv_map_lookup(&d->map, zv_obj_new_qstr(attr), ZV_MAP_LOOKUP_ADD_IF_NOT_FOUND)->value = value;
    // Needed for new names as well as replaced ones, since an entry may hold a base's member that
    // this store now hides.
    method_cache_invalidate();
    dest[0] = ZV_OBJ_NULL;
}

// LOAD_SUPER_METHOD: dest holds [super, __class__, self]; the method form replaces the
// first two.
void zv_load_super_method(qstr attr, zv_obj_t *dest) {
    // Both values are read first because the call below clears dest[0] and dest[1] before it
    // searches.
    zv_obj_t cls = dest[1];
    zv_obj_t self = dest[2];
    zv_obj_super_load_method(cls, self, attr, dest);
    if (dest[0] == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_AttributeError, ZV_ERROR_TEXT("'super' object has no attribute '%q'"), attr);
    }
}

// --- special-method names on native objects ------------------------------------------------------
// d.__getitem__(k) and super().__getitem__(k) in a subclass of a native container reach
// the type's subscript slot through these.

static zv_obj_t native___getitem__(zv_obj_t self, zv_obj_t index) {
    return zv_obj_subscr(self, index, ZV_OBJ_SENTINEL);
}
static zv_obj_t native___setitem__(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    zv_obj_subscr(self, index, value);
    return zv_const_none;
}
static zv_obj_t native___delitem__(zv_obj_t self, zv_obj_t index) {
    zv_obj_subscr(self, index, ZV_OBJ_NULL);
    return zv_const_none;
}
static zv_obj_t native___contains__(zv_obj_t self, zv_obj_t value) {
    // The operands change sides: obj.__contains__(x) asks whether x is in obj.
    return zv_binary_op(ZV_BINARY_OP_IN, value, self);
}
static zv_obj_t native___len__(zv_obj_t self) { return zv_obj_len(self); }
static ZV_DEFINE_CONST_FUN_OBJ_2(native___getitem___obj, native___getitem__);
static ZV_DEFINE_CONST_FUN_OBJ_3(native___setitem___obj, native___setitem__);
static ZV_DEFINE_CONST_FUN_OBJ_2(native___delitem___obj, native___delitem__);
static ZV_DEFINE_CONST_FUN_OBJ_2(native___contains___obj, native___contains__);
static ZV_DEFINE_CONST_FUN_OBJ_1(native___len___obj, native___len__);

// Gives native objects callable forms of operations that they implement only in slots. dest is
// filled when the type really supports the operation and is otherwise left alone, so a failed
// lookup stays a failed lookup.
void zv_obj_native_dunder_lookup(zv_obj_t obj, qstr attr, zv_obj_t *dest) {
    const zv_obj_type_t *t = zv_obj_get_type(obj);
    // User classes fill the subscript and iterator slots whether or not they define the methods,
    // so the slot tests below would prove nothing for them.
    if (zv_obj_type_is_user_class(t)) {
        return;
    }
    const void *fun = nullptr;
    bool subscr = ZV_OBJ_TYPE_HAS_SLOT(t, subscr);
    if (attr == ZV_QSTR___getitem__ && subscr) {
        fun = &native___getitem___obj;
    } else if (attr == ZV_QSTR___setitem__ && subscr) {
        fun = &native___setitem___obj;
    } else if (attr == ZV_QSTR___delitem__ && subscr) {
        fun = &native___delitem___obj;
    } else if (attr == ZV_QSTR___contains__ && (subscr || ZV_OBJ_TYPE_HAS_SLOT(t, iter))) {
        fun = &native___contains___obj;
    } else if (attr == ZV_QSTR___len__ && zv_obj_len_maybe(obj) != ZV_OBJ_NULL) {
        fun = &native___len___obj;
    }
    if (fun != nullptr) {
        dest[0] = zv_obj_from_ptr(fun);
        dest[1] = obj;
    }
}
