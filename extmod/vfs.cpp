// The virtual file system: mount table, lookup, paths, current directory, open() and
// the import probe. Volumes are reached through their Python methods, so any object
// with the volume protocol can be mounted.
#include "extmod/vfs.h"

#include <zephyr/sys/errno_values.h>

#include <cstring>

#include "extmod/vfs_fat.h"
#include "py/argcheck.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objlist.h"
#include "py/reader.h"
#include "py/runtime.h"
#include "py/state.h"
#include "py/stream.h"
#include "supervisor/shared/filesystem.h"

namespace {

// Static records survive the heap; the heap records (a GC root) chain into them.
zv_vfs_mount_t* static_table = nullptr;

// Null here need not mean an empty table: zv_vfs_mount_table falls back to static_table, so
// lookups start from that function and not from this one.
zv_vfs_mount_t* heap_head() { return static_cast<zv_vfs_mount_t*>(ZV_STATE_ROOTS(vfs_mount_table)); }

void set_head(zv_vfs_mount_t* head) {
  // A head that is one of the static records needs no root: the tail holds it.
  ZV_STATE_ROOTS(vfs_mount_table) = head;
}

zv_vfs_mount_t* cur() { return static_cast<zv_vfs_mount_t*>(ZV_STATE_ROOTS(vfs_cur)); }

// Each character is read only after the one before it proved to be a dot, so a short string is not
// read past its NUL. A name such as "..x" does not match, since "/" or the end must follow.
bool is_dotdot_at(const char* p) { return p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'); }

bool has_dotdot(const char* path) {
  // The loop below finds ".." after a "/"; the first component of a relative path has none before
  // it and is tested here.
  if (is_dotdot_at(path)) return true;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' && is_dotdot_at(p + 1)) return true;
  }
  return false;
}

const char* cwd_str() {
  const char* c = static_cast<const char*>(ZV_STATE_ROOTS(cwd_path));
  return c != nullptr ? c : "/";
}

// Joins base and path into out (len bytes) and normalises ".." (and then ".")
// components; false when it does not fit.
bool abspath_into(const char* path, char* out, size_t len) {
  const char* base = path[0] == '/' ? "" : cwd_str();
  size_t blen = strlen(base);
  size_t plen = strlen(path);
  bool slash = blen > 0 && base[blen - 1] != '/';
  // With "/sd" as the current directory and "x" as the path this is 3 + 1 + 1 = 5, so out needs 6
  // bytes with the NUL. When base ends in "/" no slash is added.
  size_t total = blen + (slash ? 1 : 0) + plen;
  if (total + 1 > len) return false;
  memcpy(out, base, blen);
  if (slash) out[blen] = '/';
  memcpy(out + blen + (slash ? 1 : 0), path, plen + 1);
  // Without a ".." the joined text stays as it is: "." components, doubled slashes and a trailing
  // "/" remain. Callers that compare with mount points strip the trailing "/" themselves.
  if (!has_dotdot(out)) return true;
  // In place: the write position never passes the read position. `starts` holds the
  // output offset of each kept component (one per "/" at most).
  size_t starts[128];
  size_t depth = 0;
  size_t w = 1;  // out[0] is "/"
  size_t r = 1;
  // Traced for "/sd/../lib": "sd" is kept with starts[0] = 1 and w becomes 4; ".." pops that entry
  // and puts w back to 1; "lib" then moves from offset 7 to offset 1, leaving "/lib".
  while (true) {
    size_t s = r;
    while (out[r] != '/' && out[r] != '\0') ++r;
    size_t clen = r - s;
    bool at_end = out[r] == '\0';
    if (clen == 1 && out[s] == '.') {
      // dropped; the "/" before it stays, so a dropped last component leaves a trailing "/"
    } else if (clen == 2 && out[s] == '.' && out[s + 1] == '.') {
      // With nothing left to pop, ".." at the root is dropped, so "/../x" becomes "/x".
      if (depth > 0) w = starts[--depth];
    } else {
      if (depth == sizeof(starts) / sizeof(starts[0])) return false;
      starts[depth++] = w;
      // Once a component was dropped, source and destination can overlap, hence memmove.
      memmove(out + w, out + s, clen);
      w += clen;
      if (!at_end) out[w++] = '/';
    }
    if (at_end) break;
    ++r;
  }
  out[w] = '\0';
  return true;
}

// A ".." is resolved against the tree, never inside whichever volume holds the
// current directory, so "../x" from "/sd" cannot reach "/sd/x".
const char* resolve(const char* path) {
  // Paths without ".." go on unchanged and cost no allocation; relative ones are then settled by
  // zv_vfs_lookup_path.
  if (has_dotdot(path)) return common_hal_os_path_abspath(path);
  return path;
}

const char* path_arg(zv_obj_t path) {
  if (zv_obj_is_str(path)) return zv_obj_str_get_str(path);
  if (zv_obj_is_type(path, &zv_type_bytes)) {
    size_t len;
    const byte* d = zv_obj_str_get_data(path, &len);
    // The copy adds the terminating NUL that the lookup and the path functions depend on.
    char* s = m_new<char>(len + 1);
    memcpy(s, d, len);
    s[len] = '\0';
    return s;
  }
  zv_raise_TypeError_varg(ZV_ERROR_TEXT("expected str, bytes or os.PathLike object, not %s"), zv_obj_get_type_str(path));
}

// Keeps the caller's kind of path, because a volume may choose the type of its answers by it: the
// FAT volume's ilistdir yields bytes names for a bytes path.
zv_obj_t inner_obj(const char* inner, bool like_bytes) {
  if (like_bytes) return zv_obj_new_bytes(reinterpret_cast<const byte*>(inner), strlen(inner));
  return zv_obj_new_str(inner, strlen(inner));
}

// Lookup with the inner path as an object; `dir` drops trailing "/" (a lone "/" stays).
zv_vfs_mount_t* lookup_obj(zv_obj_t path, zv_obj_t* inner, bool dir) {
  bool like_bytes = zv_obj_is_type(path, &zv_type_bytes);
  const char* p = resolve(path_arg(path));
  const char* in = nullptr;
  zv_vfs_mount_t* vfs = zv_vfs_lookup_path(p, &in);
  // The sentinels are not records and must not be dereferenced. Callers either handle them or pass
  // them to zv_vfs_proxy_call, which turns them into OSError.
  if (vfs == ZV_VFS_AT_ROOT || vfs == ZV_VFS_NO_MOUNT) {
    *inner = zv_const_none;
    return vfs;
  }
  size_t n = strlen(in);
  if (dir) {
    while (n > 1 && in[n - 1] == '/') --n;
  }
  *inner = like_bytes ? zv_obj_new_bytes(reinterpret_cast<const byte*>(in), n) : zv_obj_new_str(in, n);
  return vfs;
}

// A length of 1 can only be the mount point "/". The lookup answers ZV_VFS_AT_ROOT for the path
// "/" even when a volume is mounted there, so operations on the root fetch its record here.
zv_vfs_mount_t* root_mount() {
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    if (m->len == 1) return m;
  }
  return nullptr;
}

zv_obj_t call_path_op(qstr meth, zv_obj_t path, bool dir) {
  zv_obj_t inner;
  zv_vfs_mount_t* vfs = lookup_obj(path, &inner, dir);
  return zv_vfs_proxy_call(vfs, meth, 1, &inner);
}

// Copies n bytes and terminates them, so passing a shortened n also cuts trailing slashes. The
// allocation runs no collection, which could free a source string held only in a local.
char* heap_strdup(const char* s, size_t n) {
  char* d = static_cast<char*>(m_malloc_without_collect(n + 1));
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

}  // namespace

// --- mount table ---------------------------------------------------------------------

zv_vfs_mount_t* zv_vfs_mount_table(void) {
  zv_vfs_mount_t* h = heap_head();
  return h != nullptr ? h : static_table;
}

void zv_vfs_mount_table_set(zv_vfs_mount_t* static_chain) {
  // Heap records that chained into the old static tail now chain into the new one.
  zv_vfs_mount_t* old = static_table;
  static_table = static_chain;
  // Exactly one link can lead from the heap records into the static tail, so the search stops at
  // the first match. With no old tail, old is null and the match is the last heap record, which
  // gets the new chain appended.
  for (zv_vfs_mount_t* m = heap_head(); m != nullptr; m = m->next) {
    if (m->next == old) {
      m->next = static_chain;
      break;
    }
  }
  if (heap_head() == old) set_head(nullptr);
}

// The record may be the head, a later heap record or a static one, and static_table has to follow
// when its first record goes. The record's own fields stay intact, so umount_found can still read
// obj afterwards.
void zv_vfs_umount_entry(zv_vfs_mount_t* vfs) {
  zv_vfs_mount_t* head = zv_vfs_mount_table();
  if (head == vfs) {
    if (static_table == vfs) static_table = vfs->next;
    // When only static records are left the root is cleared, since zv_vfs_mount_table finds them
    // through static_table.
    set_head(vfs->next == static_table ? nullptr : vfs->next);
  } else {
    for (zv_vfs_mount_t* p = head; p != nullptr; p = p->next) {
      if (p->next == vfs) {
        if (static_table == vfs) static_table = vfs->next;
        p->next = vfs->next;
        break;
      }
    }
  }
  if (heap_head() == static_table) set_head(nullptr);
  // A removed record must not stay current, or relative paths would still be sent to its volume.
  if (cur() == vfs) ZV_STATE_ROOTS(vfs_cur) = ZV_VFS_AT_ROOT;
}

// Changes the record alone. The cwd_path text and the volume's own current directory stay as they
// were; common_hal_os_chdir is the call that moves them together.
void zv_vfs_set_current(zv_vfs_mount_t* vfs) { ZV_STATE_ROOTS(vfs_cur) = vfs; }
zv_vfs_mount_t* zv_vfs_current(void) { return cur(); }

zv_vfs_mount_t* zv_vfs_lookup_path(const char* path, const char** path_out) {
  zv_vfs_mount_t* c = cur();
  // A relative path goes whole to the current volume, which resolves it against its own current
  // directory. That is why common_hal_os_chdir also calls the volume's chdir.
  if (path[0] != '/' && c != ZV_VFS_AT_ROOT && c != ZV_VFS_NO_MOUNT) {
    *path_out = path;
    return c;
  }
  const char* p = path[0] == '/' ? path + 1 : path;
  if (*p == '\0') {
    *path_out = "/";
    return ZV_VFS_AT_ROOT;
  }
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    // The "/" volume takes any path that gets this far, so records behind it in the chain are not
    // reached. Mounts from Python go in at the head, ahead of a static "/" record.
    if (m->len == 1) {
      *path_out = path[0] == '/' ? path : p;
      return m;
    }
    // Compares without the leading "/". For the mount "/sd" n is 2: "sd/x" has "/" at p[2] and
    // yields "/x", "sd" ends there and yields "/", while "sdx" belongs to another owner. Reading
    // p[n] is in bounds because the match proved n characters.
    size_t n = m->len - 1;
    if (strncmp(p, m->str + 1, n) == 0) {
      if (p[n] == '/') {
        *path_out = p + n;
        return m;
      }
      if (p[n] == '\0') {
        *path_out = "/";
        return m;
      }
    }
  }
  *path_out = nullptr;
  return ZV_VFS_NO_MOUNT;
}

zv_obj_t zv_vfs_proxy_call(zv_vfs_mount_t* vfs, qstr meth, size_t n_args, const zv_obj_t* args) {
  if (vfs == ZV_VFS_NO_MOUNT) zv_raise_OSError(Z_ENODEV);
  if (vfs == ZV_VFS_AT_ROOT) zv_raise_OSError(Z_EPERM);
  // Two slots for the method and its self, then room for four arguments; n_args must not exceed
  // that.
  zv_obj_t call[2 + 4];
  zv_load_method(vfs->obj, meth, call);
  for (size_t i = 0; i < n_args && i < 4; ++i) call[2 + i] = args[i];
  return zv_call_method_n_kw(n_args, 0, call);
}

// --- paths -----------------------------------------------------------------------------

bool zv_vfs_abspath_buf(const char* path, char* buf, size_t len) { return abspath_into(path, buf, len); }

const char* common_hal_os_path_abspath(const char* path) {
  // The 2 covers a joining "/" and the NUL. Space is therefore sufficient, and the one way
  // abspath_into can fail below is the limit of 128 kept components.
  size_t len = strlen(cwd_str()) + strlen(path) + 2;
  // Without a collection: callers may hold the argument only in a register.
  char* out = static_cast<char*>(m_malloc_without_collect(len));
  if (!abspath_into(path, out, len)) {
    zv_raise_msg(&zv_type_ValueError, ZV_ERROR_TEXT("path too deep"));
  }
  return out;
}

// Moves three things in step: the cwd_path text, the current record and the volume's own
// directory. For "/sd/lib" the volume at "/sd" is told chdir("/lib"), and a later open("x")
// reaches it as plain "x".
void common_hal_os_chdir(const char* path) {
  const char* abs = common_hal_os_path_abspath(path);
  size_t n = strlen(abs);
  while (n > 1 && abs[n - 1] == '/') --n;
  char* target = heap_strdup(abs, n);
  const char* inner = nullptr;
  zv_vfs_mount_t* vfs = zv_vfs_lookup_path(target, &inner);
  // Has to come before inner is used, since the lookup leaves it null when there is no owner.
  if (vfs == ZV_VFS_NO_MOUNT) zv_raise_OSError(Z_ENODEV);
  zv_obj_t arg = zv_obj_new_str(inner, strlen(inner));
  if (vfs == ZV_VFS_AT_ROOT) {
    // Going to "/" also sends the "/" volume back to its own root. Without such a volume the
    // change still succeeds, as the root of the tree exists regardless.
    zv_vfs_mount_t* r = root_mount();
    if (r != nullptr) zv_vfs_proxy_call(r, ZV_QSTR_chdir, 1, &arg);
  } else {
    // The volume refuses first; only then do the tree's records change.
    zv_vfs_proxy_call(vfs, ZV_QSTR_chdir, 1, &arg);
  }
  ZV_STATE_ROOTS(cwd_path) = target;
  ZV_STATE_ROOTS(vfs_cur) = vfs;
}

zv_obj_t common_hal_os_getcwd(void) {
  const char* c = cwd_str();
  return zv_obj_new_str(c, strlen(c));
}

// For callers that cannot take an exception: a raise from common_hal_os_chdir lands back at
// nlr_push with a nonzero result and is dropped.
bool zv_vfs_chdir(const char* path) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    common_hal_os_chdir(path);
    nlr_pop();
    return true;
  }
  return false;
}

// --- mounting ----------------------------------------------------------------------------

void common_hal_storage_mount(zv_obj_t vfs_obj, const char* mount_path, bool readonly) {
  const char* abs = common_hal_os_path_abspath(mount_path);
  size_t n = strlen(abs);
  while (n > 1 && abs[n - 1] == '/') --n;
  char* str = heap_strdup(abs, n);
  auto* rec = m_new_obj<zv_vfs_mount_t>();
  rec->str = str;
  rec->len = n;
  rec->obj = vfs_obj;
  rec->next = nullptr;

  if (n != 1) {
    // Volatile because it is set between nlr_push and a possible jump back; an ordinary local
    // could have a stale value after the jump.
    volatile bool is_dir = false;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
      // The mount point is looked up in the tree as it is now, so mounting at "/sd" needs a
      // directory "sd" on the volume that currently owns the path. A raise here and a plain file
      // both end in the RuntimeError below.
      zv_obj_t st = zv_vfs_stat(zv_obj_new_str(str, n));
      zv_obj_t* items;
      zv_obj_get_array_fixed_n(st, 10, &items);
      is_dir = (zv_obj_get_int(items[0]) & 0x4000) != 0;
      nlr_pop();
    }
    if (!is_dir) zv_raise_RuntimeError(ZV_ERROR_TEXT("Mount point directory missing"));
  }
  const char* inner = nullptr;
  // A path that merely falls to the "/" volume may be mounted over. With a volume at "/sd", both
  // "/sd" and "/sd/x" find its record, whose len is 3, and are refused.
  zv_vfs_mount_t* owner = zv_vfs_lookup_path(str, &inner);
  if (owner != ZV_VFS_AT_ROOT && owner != ZV_VFS_NO_MOUNT && !(n != 1 && owner->len == 1)) {
    zv_raise_OSError(Z_EPERM);
  }
  // The second argument is mkfs: False means mounting does not format. The FAT volume answers
  // ENODEV when its device holds no file system.
  zv_obj_t args[2] = {zv_obj_new_bool(readonly), zv_const_false};
  zv_obj_t call[4];
  zv_load_method(vfs_obj, ZV_QSTR_mount, call);
  call[2] = args[0];
  call[3] = args[1];
  zv_call_method_n_kw(2, 0, call);
  if (zv_obj_is_type(vfs_obj, &zv_type_vfs_fat)) {
    auto* fat = zv_obj_to_ptr<fs_user_mount_t>(vfs_obj);
    filesystem_set_writable_by_usb(fat, readonly);
    filesystem_set_concurrent_write_protection(fat, true);
  }
  // Linked last, so a refusal or exception above leaves the table untouched.
  rec->next = zv_vfs_mount_table();
  set_head(rec);
}

namespace {
// Unlinks before calling the volume, so the mount is gone from the tree even if its umount raises.
void umount_found(zv_vfs_mount_t* m) {
  zv_vfs_umount_entry(m);
  zv_obj_t call[2];
  zv_load_method(m->obj, ZV_QSTR_umount, call);
  zv_call_method_n_kw(0, 0, call);
}
}  // namespace

void common_hal_storage_umount_object(zv_obj_t vfs_obj) {
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    // Compares identity, not equality, and unmounts the first record that holds the object.
    if (m->obj == vfs_obj) {
      umount_found(m);
      return;
    }
  }
  zv_raise_OSError(Z_EINVAL);
}

void common_hal_storage_umount_path(const char* mount_path) {
  mount_path = common_hal_os_path_abspath(mount_path);
  size_t n = strlen(mount_path);
  while (n > 1 && mount_path[n - 1] == '/') --n;
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    // Equal lengths are required as well, so "/sd" does not match a volume at "/sd2".
    if (m->len == n && strncmp(m->str, mount_path, n) == 0) {
      umount_found(m);
      return;
    }
  }
  zv_raise_OSError(Z_EINVAL);
}

void zv_vfs_umount(zv_obj_t mnt_or_obj) {
  if (zv_obj_is_str(mnt_or_obj)) {
    common_hal_storage_umount_path(zv_obj_str_get_str(mnt_or_obj));
  } else {
    common_hal_storage_umount_object(mnt_or_obj);
  }
}

zv_obj_t common_hal_storage_getmount(const char* mount_path) {
  mount_path = common_hal_os_path_abspath(mount_path);
  size_t n = strlen(mount_path);
  while (n > 1 && mount_path[n - 1] == '/') --n;
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    if (m->len == n && strncmp(m->str, mount_path, n) == 0) return m->obj;
  }
  zv_raise_OSError(Z_EINVAL);
}

// --- operations ----------------------------------------------------------------------------

zv_obj_t zv_vfs_ilistdir(zv_obj_t path) {
  zv_obj_t inner;
  zv_vfs_mount_t* vfs = lookup_obj(path, &inner, true);
  if (vfs == ZV_VFS_AT_ROOT) {
    // The root lists the volume mounted at "/", when there is one.
    vfs = root_mount();
    if (vfs == nullptr) zv_raise_OSError(Z_EPERM);
    inner = inner_obj("/", zv_obj_is_type(path, &zv_type_bytes));
  }
  return zv_vfs_proxy_call(vfs, ZV_QSTR_ilistdir, 1, &inner);
}

zv_obj_t zv_vfs_listdir(zv_obj_t path) {
  zv_obj_t it = zv_vfs_ilistdir(path);
  zv_obj_t list = zv_obj_new_list(0, nullptr);
  for (zv_obj_t e; (e = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
    zv_obj_t* items;
    size_t len;
    zv_obj_get_array(e, &len, &items);
    // Takes just the name, whatever else the volume puts in its entries; an entry must have at
    // least one item.
    zv_obj_list_append(list, items[0]);
  }
  return list;
}

void zv_vfs_mkdir(zv_obj_t path) {
  zv_obj_t inner;
  zv_vfs_mount_t* vfs = lookup_obj(path, &inner, true);
  // The root and every mount point exist already.
  if (vfs == ZV_VFS_AT_ROOT) zv_raise_OSError(Z_EEXIST);
  // Without an owner inner is None and has no string data to look at; the proxy call below then
  // raises ENODEV.
  if (vfs != ZV_VFS_NO_MOUNT) {
    size_t len;
    const byte* d = zv_obj_str_get_data(inner, &len);
    if (len == 1 && d[0] == '/') zv_raise_OSError(Z_EEXIST);
  }
  zv_vfs_proxy_call(vfs, ZV_QSTR_mkdir, 1, &inner);
}
void zv_vfs_rmdir(zv_obj_t path) { call_path_op(ZV_QSTR_rmdir, path, true); }
void zv_vfs_remove(zv_obj_t path) { call_path_op(ZV_QSTR_remove, path, false); }

void zv_vfs_rename(zv_obj_t old_path, zv_obj_t new_path) {
  zv_obj_t args[2];
  zv_vfs_mount_t* a = lookup_obj(old_path, &args[0], false);
  zv_vfs_mount_t* b = lookup_obj(new_path, &args[1], false);
  // Records are compared, so moving "/sd/a" to "/b" on another volume is refused. Two equal
  // sentinels pass this test and are refused by the proxy call.
  if (a != b) zv_raise_OSError(Z_EPERM);
  zv_vfs_proxy_call(a, ZV_QSTR_rename, 2, args);
}

zv_obj_t zv_vfs_stat(zv_obj_t path) {
  zv_obj_t inner;
  zv_vfs_mount_t* vfs = lookup_obj(path, &inner, true);
  if (vfs == ZV_VFS_AT_ROOT) {
    // Made up here so that the root is a directory even when no volume is mounted at "/"; the size
    // and times are 0.
    zv_obj_t items[10];
    items[0] = zv_obj_new_small_int(0x4000);
    for (int i = 1; i < 10; ++i) items[i] = zv_obj_new_small_int(0);
    return zv_obj_new_tuple(10, items);
  }
  return zv_vfs_proxy_call(vfs, ZV_QSTR_stat, 1, &inner);
}

zv_obj_t zv_vfs_statvfs(zv_obj_t path) {
  zv_obj_t inner;
  zv_vfs_mount_t* vfs = lookup_obj(path, &inner, true);
  if (vfs == ZV_VFS_AT_ROOT) {
    vfs = root_mount();
    if (vfs == nullptr) {
      // No volume at "/": nothing but the longest name a path part may have.
      zv_obj_t items[10];
      for (int i = 0; i < 9; ++i) items[i] = zv_obj_new_small_int(0);
      items[9] = zv_obj_new_small_int(96);
      return zv_obj_new_tuple(10, items);
    }
    inner = inner_obj("/", false);
  }
  return zv_vfs_proxy_call(vfs, ZV_QSTR_statvfs, 1, &inner);
}

void zv_vfs_utime(zv_obj_t path, zv_obj_t times) {
  zv_obj_t args[2];
  zv_vfs_mount_t* vfs = lookup_obj(path, &args[0], false);
  args[1] = times;
  zv_vfs_proxy_call(vfs, ZV_QSTR_utime, 2, args);
}

// --- open and import ---------------------------------------------------------------------

zv_obj_t zv_vfs_open(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args) {
  static const zv_arg_t allowed[] = {
      {ZV_QSTR_file, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
      {ZV_QSTR_mode, ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NEW_QSTR(ZV_QSTR_r)}},
      {ZV_QSTR_buffering, ZV_ARG_INT, {.u_int = -1}},
      {ZV_QSTR_encoding, ZV_ARG_OBJ, {.u_obj = zv_const_none}},
  };
  zv_arg_val_t vals[4];
  zv_arg_parse_all(n_args, args, kw_args, 4, allowed, vals);
  // The lookup fills slot 0 with the inner path. Only path and mode reach the volume; buffering
  // and encoding are accepted and then ignored.
  zv_obj_t call[2] = {ZV_OBJ_NULL, vals[1].u_obj};
  zv_vfs_mount_t* vfs = lookup_obj(vals[0].u_obj, &call[0], false);
  return zv_vfs_proxy_call(vfs, ZV_QSTR_open, 2, call);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(zv_builtin_open_obj, 1, zv_vfs_open);

zv_import_stat_t zv_vfs_import_stat(const char* path) {
  // A stack buffer keeps the ".." case off the heap. A path that does not fit its 256 bytes is
  // reported as not existing.
  char buf[256];
  if (has_dotdot(path)) {
    if (!abspath_into(path, buf, sizeof(buf))) return ZV_IMPORT_STAT_NO_EXIST;
    path = buf;
  }
  const char* inner = nullptr;
  zv_vfs_mount_t* vfs = zv_vfs_lookup_path(path, &inner);
  if (vfs == ZV_VFS_AT_ROOT || vfs == ZV_VFS_NO_MOUNT) return ZV_IMPORT_STAT_NO_EXIST;
  const zv_obj_type_t* type = zv_obj_get_type(vfs->obj);
  // The protocol slot can hold another protocol's record, so its name is checked before
  // import_stat is called. Volumes without this record are asked through their stat method below.
  if (ZV_OBJ_TYPE_HAS_SLOT(type, protocol)) {
    auto* proto = static_cast<const zv_vfs_proto_t*>(ZV_OBJ_TYPE_GET_SLOT(type, protocol));
    if (proto->name == ZV_QSTR_protocol_vfs) return proto->import_stat(ZV_OBJ_TO_PTR(vfs->obj), inner);
  }
  // Volatile for the same reason as in mounting. An exception from stat leaves the initial value,
  // so a failing probe reads as a missing file.
  volatile zv_import_stat_t result = ZV_IMPORT_STAT_NO_EXIST;
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    zv_obj_t arg = zv_obj_new_str(inner, strlen(inner));
    zv_obj_t st = zv_vfs_proxy_call(vfs, ZV_QSTR_stat, 1, &arg);
    zv_obj_t* items;
    size_t len;
    zv_obj_get_array(st, &len, &items);
    if (len > 0) {
      result = (zv_obj_get_int(items[0]) & 0x4000) != 0 ? ZV_IMPORT_STAT_DIR : ZV_IMPORT_STAT_FILE;
    }
    nlr_pop();
  }
  return result;
}

// --- source reader -------------------------------------------------------------------------

namespace {

size_t reader_read(void* handle, byte* buf, size_t size) {
  zv_obj_t file = zv_obj_from_ptr(handle);
  const zv_stream_p_t* s = zv_get_stream(file);
  int err = 0;
  zv_uint_t n = s->read(file, buf, size, &err);
  // A failed read ends the source; the lexer reports what it has.
  return n == ZV_STREAM_ERROR ? 0 : size_t(n);
}

void reader_close(void* handle) {
  zv_obj_t file = zv_obj_from_ptr(handle);
  int err = 0;
  // Closing goes through ioctl, which is why zv_reader_new_file insists on a stream that has it.
  zv_get_stream(file)->ioctl(file, ZV_STREAM_CLOSE, 0, &err);
}

}  // namespace

void zv_reader_new_file(zv_reader_t* reader, qstr filename) {
  zv_obj_t args[2] = {zv_obj_new_qstr(filename), zv_obj_new_qstr(ZV_QSTR_rb)};
  zv_obj_t file = zv_vfs_open(2, args, nullptr);
  // Called for its check alone: it raises now if the opened object lacks read or ioctl, as the two
  // callbacks use both without testing.
  const zv_stream_p_t* s = zv_get_stream_raise(file, ZV_STREAM_OP_READ | ZV_STREAM_OP_IOCTL);
  (void)s;
  zv_reader_new_stream(reader, ZV_OBJ_TO_PTR(file), reader_read, reader_close);
}
