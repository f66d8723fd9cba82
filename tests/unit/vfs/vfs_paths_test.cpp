// Path normalisation, the mount table's lookup, the current directory and the checks
// made when mounting.
#include <zephyr/sys/errno_values.h>

#include <cstring>

#include "py/runtime.h"
#include "py/malloc.h"
#include "py/state.h"
#include "vfs_fixture.h"

namespace vfstest {
namespace {

// Tests start without any mount. Those that need volumes call mount_two() or build their own,
// while the pure path tests set only the text of the current directory.
class VfsPaths : public VfsTest {
 protected:
  // Stores the text directly, without the existence check that chdir makes, so a test can use
  // "/a/b" although no volume contains it.
  void set_cwd(const char* cwd) {
    size_t n = std::strlen(cwd);
    // The string comes from the runtime's heap because it is stored in one of the runtime's root
    // pointers. The extra byte holds the terminator.
    char* s = static_cast<char*>(m_malloc(n + 1));
    std::memcpy(s, cwd, n + 1);
    ZV_STATE_ROOTS(cwd_path) = s;
  }
  // Root volume at "/" with /sd and /lib directories, a second volume at "/sd".
  void mount_two() {
    root_disk_ = new RamDisk(2048);
    sd_disk_ = new RamDisk(2048);
    root_ = new_volume(root_disk_);
    sd_ = new_volume(sd_disk_);
    // A mount point must be an existing directory, so /sd is created on the root volume before
    // anything is mounted there.
    ASSERT_EQ(f_mkdir(&root_->fatfs, "/sd"), FR_OK);
    ASSERT_EQ(f_mkdir(&root_->fatfs, "/lib"), FR_OK);
    // The root volume goes first, because the check for the /sd directory is answered by the
    // volume mounted at "/".
    ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(root_), "/", false); }), ZV_OBJ_NULL);
    ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(sd_), "/sd", false); }), ZV_OBJ_NULL);
  }
  void TearDown() override {
    VfsTest::TearDown();
    // Both pointers are still null in tests that mounted nothing, and deleting null does nothing.
    delete root_disk_;
    delete sd_disk_;
  }
  RamDisk* root_disk_ = nullptr;
  RamDisk* sd_disk_ = nullptr;
  fs_user_mount_t* root_ = nullptr;
  fs_user_mount_t* sd_ = nullptr;
};

TEST_F(VfsPaths, AbspathNormalisesDotDotAgainstTheCurrentDirectory) {
  struct Case {
    const char* cwd;
    const char* path;
    const char* want;
  };
  // In "/a/b/../c/./../d" the path is absolute, so the directory "/x" plays no part. The first
  // ".." removes b, the second removes c together with the "." after it, and "/a/d" remains. A
  // ".." at the root has nothing to remove and is dropped.
  const Case cases[] = {
      {"/lib", "../x", "/x"},
      {"/lib", "a.py", "/lib/a.py"},
      {"/", "x", "/x"},
      {"/", "/a/b/..", "/a/"},  // the dropped component leaves its "/"
      {"/", "/a/..", "/"},
      {"/", "/..", "/"},
      {"/", "/../../x", "/x"},
      {"/", "/a/./b", "/a/./b"},  // without ".." nothing is touched
      {"/a/b", "./c/../d", "/a/b/d"},
      {"/a/b", "../../..", "/"},
      {"/a/b", "..", "/a/"},
      {"/", "/a/b/../", "/a/"},
      {"/", "/a/..b/c", "/a/..b/c"},  // "..b" is a name
      {"/x", "/a/b/../c/./../d", "/a/d"},
      {"/sd", "../sd/f", "/sd/f"},
  };
  for (const Case& c : cases) {
    set_cwd(c.cwd);
    const char* got = nullptr;
    zv_obj_t exc = catch_raise([&] { got = common_hal_os_path_abspath(c.path); });
    ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
    EXPECT_STREQ(got, c.want) << "cwd " << c.cwd << " path " << c.path;
    char buf[64];
    // The variant that writes into the caller's buffer must agree with the one that returns a
    // pointer.
    ASSERT_TRUE(zv_vfs_abspath_buf(c.path, buf, sizeof(buf)));
    EXPECT_STREQ(buf, c.want);
  }
}

// Where the result keeps no trailing "/", it is what CPython's posixpath gives.
TEST_F(VfsPaths, AbspathAgreesWithPosixpathWithoutTrailingSlashes) {
  // The second case climbs from /a/b/c to /a and gives "/a/d/e". The third climbs past the root
  // and gives "/c".
  const char* cases[][2] = {{"/lib", "../x"}, {"/a/b/c", "../../d/e"}, {"/a", "b/../../../c"}, {"/", "a/b/../c"}};
  for (auto& c : cases) {
    set_cwd(c[0]);
    std::string ours;
    ASSERT_EQ(catch_raise([&] { ours = common_hal_os_path_abspath(c[1]); }), ZV_OBJ_NULL);
    std::string ref;
    // sys.stdout.write adds no newline, so the output can be compared as it is.
    ASSERT_EQ(run_cmd(std::string("/usr/bin/python3 -c \"import posixpath,sys; sys.stdout.write(posixpath.normpath("
                                  "posixpath.join('") + c[0] + "', '" + c[1] + "')))\"", &ref), 0);
    EXPECT_EQ(ours, ref) << c[0] << " " << c[1];
  }
}

TEST_F(VfsPaths, AbspathIntoAShortBufferFails) {
  set_cwd("/a/long/current/directory");
  // The directory has 25 characters and "/file.txt" adds 9, so 35 bytes are needed with the
  // terminator and 16 cannot hold them.
  char buf[16];
  EXPECT_FALSE(zv_vfs_abspath_buf("file.txt", buf, sizeof(buf)));
}

TEST_F(VfsPaths, LookupFindsTheOwningMountAndTheInnerPath) {
  mount_two();
  struct Case {
    const char* path;
    fs_user_mount_t* owner;
    const char* inner;
  };
  // A mount point matches only whole path components: "/sdcard" begins with "/sd" but belongs to
  // the root volume. The mount point itself, with or without a trailing slash, becomes "/" inside
  // its volume.
  const Case cases[] = {
      {"/sd/x", sd_, "/x"},
      {"/sd", sd_, "/"},
      {"/sd/", sd_, "/"},
      {"/sdcard", root_, "/sdcard"},
      {"/lib/a.py", root_, "/lib/a.py"},
      {"/s", root_, "/s"},
  };
  for (const Case& c : cases) {
    const char* inner = nullptr;
    zv_vfs_mount_t* m = zv_vfs_lookup_path(c.path, &inner);
    // These two results are markers and not mount records, so they must be ruled out before m->obj
    // is read.
    ASSERT_NE(m, ZV_VFS_AT_ROOT) << c.path;
    ASSERT_NE(m, ZV_VFS_NO_MOUNT) << c.path;
    EXPECT_EQ(m->obj, zv_obj_from_ptr(c.owner)) << c.path;
    EXPECT_STREQ(inner, c.inner) << c.path;
  }
  const char* inner = nullptr;
  // The bare root gets its own marker even though a volume is mounted at "/", so callers must
  // handle this case themselves.
  EXPECT_EQ(zv_vfs_lookup_path("/", &inner), ZV_VFS_AT_ROOT);
}

// The root volume is mounted and then removed again, because /sd could not be mounted without a
// directory to stand on. Afterwards only /sd has an owner.
TEST_F(VfsPaths, NoOwnerWithoutARootVolume) {
  sd_disk_ = new RamDisk(2048);
  root_disk_ = new RamDisk(2048);
  root_ = new_volume(root_disk_);
  sd_ = new_volume(sd_disk_);
  ASSERT_EQ(f_mkdir(&root_->fatfs, "/sd"), FR_OK);
  ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(root_), "/", false); }), ZV_OBJ_NULL);
  ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(sd_), "/sd", false); }), ZV_OBJ_NULL);
  ASSERT_EQ(catch_raise([&] { zv_vfs_umount(zv_obj_from_ptr(root_)); }), ZV_OBJ_NULL);
  const char* inner = nullptr;
  EXPECT_EQ(zv_vfs_lookup_path("/other", &inner), ZV_VFS_NO_MOUNT);
  // Z_ENODEV means that no volume owns the path. The next call reaches the sd volume and fails
  // with Z_ENOENT, because only the file is missing.
  zv_obj_t exc = catch_raise([&] { zv_vfs_stat(zv_obj_new_str("/other/x", 8)); });
  EXPECT_EQ(os_errno(exc), Z_ENODEV) << exc_text(exc);
  exc = catch_raise([&] { zv_vfs_stat(zv_obj_new_str("/sd/missing", 11)); });
  EXPECT_EQ(os_errno(exc), Z_ENOENT) << exc_text(exc);
  // The root itself without a volume there.
  exc = catch_raise([&] { zv_vfs_listdir(zv_obj_new_str("/", 1)); });
  EXPECT_EQ(os_errno(exc), Z_EPERM) << exc_text(exc);
  zv_obj_t sv = ZV_OBJ_NULL;
  // Listing the bare root is refused, but statvfs and stat must still answer: nine zeros with a
  // name length of 96, and the kind of a directory.
  ASSERT_EQ(catch_raise([&] { sv = zv_vfs_statvfs(zv_obj_new_str("/", 1)); }), ZV_OBJ_NULL);
  zv_obj_t* items;
  zv_obj_get_array_fixed_n(sv, 10, &items);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(zv_obj_get_int(items[i]), 0) << i;
  EXPECT_EQ(zv_obj_get_int(items[9]), 96);
  zv_obj_t st = ZV_OBJ_NULL;
  ASSERT_EQ(catch_raise([&] { st = zv_vfs_stat(zv_obj_new_str("/", 1)); }), ZV_OBJ_NULL);
  zv_obj_get_array_fixed_n(st, 10, &items);
  EXPECT_EQ(zv_obj_get_int(items[0]), 0x4000);
}

// mount_two() created lib and sd as directories on the root volume, and those names are what the
// listing must show.
TEST_F(VfsPaths, ListingTheRootListsTheRootVolume) {
  mount_two();
  zv_obj_t names = ZV_OBJ_NULL;
  zv_obj_t e0 = catch_raise([&] { names = zv_vfs_listdir(zv_obj_new_str("/", 1)); });
  ASSERT_EQ(e0, ZV_OBJ_NULL) << exc_text(e0);
  set_global("names", names);
  // A bytes path makes ilistdir return bytes names. The expected tuple holds the name, 0x8000 for
  // a regular file, a 0, and the size of 2 bytes.
  zv_obj_t exc = exec(
      "assert sorted(names) == ['lib', 'sd'], names\n"
      "import storage\n"
      "sd = storage.getmount('/sd')\n"
      "with open('/sd/in_sd.txt', 'w') as f:\n"
      "    f.write('12')\n"
      "b = [e for e in sd.ilistdir(b'/')]\n"
      "assert b == [(b'in_sd.txt', 0x8000, 0, 2)], b\n");
  EXPECT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  // The trailing slash must lead to the same root of the sd volume, where the file written above
  // is the only entry.
  ASSERT_EQ(catch_raise([&] { names = zv_vfs_listdir(zv_obj_new_str("/sd/", 4)); }), ZV_OBJ_NULL);
  set_global("names", names);
  exc = exec("assert names == ['in_sd.txt'], names\n");
  EXPECT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
}

TEST_F(VfsPaths, MountChecks) {
  mount_two();
  RamDisk third(2048);
  // This volume is formatted but not yet in the mount table. The two refused attempts must leave
  // it so, because the third one mounts it successfully.
  fs_user_mount_t* v = new_volume(&third);
  // Taken mount point.
  zv_obj_t exc = catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(v), "/sd", false); });
  EXPECT_EQ(os_errno(exc), Z_EPERM) << exc_text(exc);
  // Not an existing directory.
  exc = catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(v), "/nowhere", false); });
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_RuntimeError)) << exc_text(exc);
  // A trailing "/" names the same mount point.
  exc = catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(v), "/lib/", false); });
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  zv_obj_t got = ZV_OBJ_NULL;
  ASSERT_EQ(catch_raise([&] { got = common_hal_storage_getmount("/lib"); }), ZV_OBJ_NULL);
  EXPECT_EQ(got, zv_obj_from_ptr(v));
  const char* inner = nullptr;
  // The lookup works on text alone, so /lib/x.py does not have to exist to have an owner.
  zv_vfs_mount_t* m = zv_vfs_lookup_path("/lib/x.py", &inner);
  ASSERT_NE(m, ZV_VFS_NO_MOUNT);
  EXPECT_EQ(m->obj, zv_obj_from_ptr(v));
  // The record keeps the name without the slash it was given, which lets later lookups of "/lib"
  // match.
  EXPECT_STREQ(m->str, "/lib");
  // Unmounting by path, then again: not mounted.
  ASSERT_EQ(catch_raise([&] { zv_vfs_umount(zv_obj_new_str("/lib", 4)); }), ZV_OBJ_NULL);
  // Once the mount is gone, the path, the volume object and getmount must all report Z_EINVAL.
  exc = catch_raise([&] { zv_vfs_umount(zv_obj_new_str("/lib", 4)); });
  EXPECT_EQ(os_errno(exc), Z_EINVAL);
  exc = catch_raise([&] { zv_vfs_umount(zv_obj_from_ptr(v)); });
  EXPECT_EQ(os_errno(exc), Z_EINVAL);
  exc = catch_raise([&] { common_hal_storage_getmount("/lib"); });
  EXPECT_EQ(os_errno(exc), Z_EINVAL);
  // Unmounting the volume that holds the current directory returns it to the root.
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("/sd"); }), ZV_OBJ_NULL);
  EXPECT_EQ(zv_vfs_current()->obj, zv_obj_from_ptr(sd_));
  ASSERT_EQ(catch_raise([&] { zv_vfs_umount(zv_obj_from_ptr(sd_)); }), ZV_OBJ_NULL);
  // Without this reset the current directory would still refer to a mount that has left the table.
  EXPECT_EQ(zv_vfs_current(), ZV_VFS_AT_ROOT);
}

TEST_F(VfsPaths, StaticRecordsSurviveAsTheTail) {
  RamDisk disk(2048);
  fs_user_mount_t* v = new_volume(&disk);
  // Static storage keeps the record valid when the runtime's heap is discarded, unlike the records
  // that mounting creates.
  static zv_vfs_mount_t rec;
  // The second field is the length of the mount point's name, 1 for "/".
  rec = {"/", 1, zv_obj_from_ptr(v), nullptr};
  zv_vfs_mount_table_set(&rec);
  EXPECT_EQ(zv_vfs_mount_table(), &rec);
  ASSERT_EQ(f_mkdir(&v->fatfs, "/sd"), FR_OK);
  RamDisk sd(2048);
  fs_user_mount_t* s = new_volume(&sd);
  ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(s), "/sd", false); }), ZV_OBJ_NULL);
  ASSERT_NE(zv_vfs_mount_table(), &rec);
  // New mounts go in front, so the static record stays the end of the list and never points to a
  // heap record.
  EXPECT_EQ(zv_vfs_mount_table()->next, &rec);
  // What a new runtime does: the heap's roots go, the static record stays.
  ZV_STATE_ROOTS(vfs_mount_table) = nullptr;
  // The static record is still found after the heap's root is cleared, so it must be remembered
  // outside that root.
  EXPECT_EQ(zv_vfs_mount_table(), &rec);
  EXPECT_EQ(rec.next, nullptr);
  // The static record can be unmounted like any other, and the table is then empty.
  zv_vfs_umount_entry(&rec);
  EXPECT_EQ(zv_vfs_mount_table(), nullptr);
}

TEST_F(VfsPaths, ChdirThenRelativeOpenAndGetcwd) {
  mount_two();
  FIL f;
  // The file is written through the engine, so the relative open below is the first use of
  // Python's file code here.
  ASSERT_EQ(f_open(&root_->fatfs, &f, "/lib/a.py", FA_WRITE | FA_CREATE_NEW), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, "in lib", 6, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  zv_obj_t exc = exec(
      "import storage\n"
      "r = storage.getmount('/')\n"
      "r.chdir('/')\n");
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("/lib"); }), ZV_OBJ_NULL);
  // With /lib as the current directory, 'a.py' must resolve to /lib/a.py on the root volume.
  exc = exec("with open('a.py') as f:\n    text = f.read()\n");
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  EXPECT_EQ(str_of(global("text")), "in lib");
  EXPECT_EQ(str_of(common_hal_os_getcwd()), "/lib");
  // Opening the root itself needs a volume: refused.
  exc = exec("open('/')\n");
  EXPECT_EQ(os_errno(exc), Z_EPERM) << exc_text(exc);
}

// "../x" from inside /sd is /x on the root volume, never /sd/x.
TEST_F(VfsPaths, DotDotChoosesTheVolumeAfterNormalising) {
  mount_two();
  FIL f;
  // The file on the sd volume holds 7 bytes and the one written from Python will hold 6, so the
  // sizes tell them apart.
  ASSERT_EQ(f_open(&sd_->fatfs, &f, "/x", FA_WRITE | FA_CREATE_NEW), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, "keep me", 7, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("/sd"); }), ZV_OBJ_NULL);
  // Opening with 'w' truncates, so choosing the volume before resolving ".." would destroy the
  // file on the sd volume.
  zv_obj_t exc = exec("with open('../x', 'w') as f:\n    f.write('root x')\n");
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  FILINFO fno;
  ASSERT_EQ(f_stat(&sd_->fatfs, "/x", &fno), FR_OK);
  EXPECT_EQ(fno.fsize, 7u);
  ASSERT_EQ(f_stat(&root_->fatfs, "/x", &fno), FR_OK);
  EXPECT_EQ(fno.fsize, 6u);
  // The same for rename and chdir.
  ASSERT_EQ(catch_raise([&] { zv_vfs_rename(zv_obj_new_str("../x", 4), zv_obj_new_str("../y", 4)); }), ZV_OBJ_NULL);
  // The renamed file must be on the root volume, while /x on the sd volume is left alone by both
  // relative paths.
  EXPECT_EQ(f_stat(&root_->fatfs, "/y", &fno), FR_OK);
  EXPECT_EQ(f_stat(&sd_->fatfs, "/x", &fno), FR_OK);
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("../lib"); }), ZV_OBJ_NULL);
  EXPECT_EQ(str_of(common_hal_os_getcwd()), "/lib");
  // Leaving /sd through ".." must also change the current mount, not just the text of the path.
  EXPECT_EQ(zv_vfs_current()->obj, zv_obj_from_ptr(root_));
  // Across volumes a rename is refused.
  exc = catch_raise([&] { zv_vfs_rename(zv_obj_new_str("/y", 2), zv_obj_new_str("/sd/y", 5)); });
  EXPECT_EQ(os_errno(exc), Z_EPERM);
}

TEST_F(VfsPaths, RefusedChdirChangesNothing) {
  mount_two();
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("/lib"); }), ZV_OBJ_NULL);
  zv_vfs_mount_t* before = zv_vfs_current();
  // The three paths fail on the current volume, on another volume, and relative to /lib. The
  // second matters most: the current mount must not have moved to sd when the directory turns out
  // to be missing.
  for (const char* bad : {"/lib/missing", "/sd/missing", "missing"}) {
    zv_obj_t exc = catch_raise([&] { common_hal_os_chdir(bad); });
    EXPECT_EQ(os_errno(exc), Z_ENOENT) << bad << ": " << exc_text(exc);
    EXPECT_EQ(str_of(common_hal_os_getcwd()), "/lib") << bad;
    EXPECT_EQ(zv_vfs_current(), before) << bad;
  }
  // This variant reports failure through its result and raises nothing.
  EXPECT_FALSE(zv_vfs_chdir("/sd/missing"));
  EXPECT_TRUE(zv_vfs_chdir("/sd"));
  EXPECT_EQ(str_of(common_hal_os_getcwd()), "/sd");
  // A relative path now goes to the sd volume.
  FIL f;
  ASSERT_EQ(f_open(&sd_->fatfs, &f, "/here.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  // The import lookup follows the current directory too: "here.txt" is found on sd, and "../lib"
  // normalises to /lib on the root volume. The bare root counts as not existing here, although
  // stat calls it a directory.
  EXPECT_EQ(zv_vfs_import_stat("here.txt"), ZV_IMPORT_STAT_FILE);
  EXPECT_EQ(zv_vfs_import_stat("../lib"), ZV_IMPORT_STAT_DIR);
  EXPECT_EQ(zv_vfs_import_stat("/sd/nothing.py"), ZV_IMPORT_STAT_NO_EXIST);
  EXPECT_EQ(zv_vfs_import_stat("/"), ZV_IMPORT_STAT_NO_EXIST);
}

TEST_F(VfsPaths, MkdirOfTheRootOrAMountPointExists) {
  mount_two();
  // "/sd" is a directory on the root volume and also the root of another one. Every spelling must
  // give Z_EEXIST.
  for (const char* p : {"/", "/sd", "/sd/"}) {
    zv_obj_t exc = catch_raise([&] { zv_vfs_mkdir(zv_obj_new_str(p, std::strlen(p))); });
    EXPECT_EQ(os_errno(exc), Z_EEXIST) << p;
  }
  ASSERT_EQ(catch_raise([&] { zv_vfs_mkdir(zv_obj_new_str("/sd/new", 7)); }), ZV_OBJ_NULL);
  FILINFO fno;
  // The mount point is stripped before the engine sees the path, so "/sd/new" is "/new" on the sd
  // volume.
  EXPECT_EQ(f_stat(&sd_->fatfs, "/new", &fno), FR_OK);
}

}  // namespace
}  // namespace vfstest

namespace vfstest {
namespace {

// readonly is seen from Python: True hands writing to the USB host, and False gives it back to
// Python.
TEST_F(VfsPaths, RemountChoosesWhoMayWrite) {
  mount_two();
  set_global("sd", zv_obj_from_ptr(sd_));
  // In the third remount the concurrent protection is turned off, so the host may write and Python
  // may too, which is why c is False despite the True argument.
  zv_obj_t exc = exec(
      "import storage\n"
      "storage.remount('/sd', True)\n"
      "a = sd.readonly\n"
      "storage.remount('/sd/', readonly=False)\n"
      "b = sd.readonly\n"
      "storage.remount('/sd', True, disable_concurrent_write_protection=True)\n"
      "c = sd.readonly\n"
      "def err(p):\n"
      "    try:\n"
      "        storage.remount(p)\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "    return 0\n"
      "errs = (err('/lib'), err('/sd/x'), err('/nowhere'))\n");
  ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
  EXPECT_EQ(global("a"), zv_const_true);
  EXPECT_EQ(global("b"), zv_const_false);
  EXPECT_EQ(global("c"), zv_const_false);
  // After that remount, the host's write flag must be set and the protection flag clear.
  EXPECT_EQ(sd_->blockdev.flags & (ZV_BLOCKDEV_FLAG_USB_WRITABLE | ZV_BLOCKDEV_FLAG_CONCURRENT_WRITE_PROTECTED),
      ZV_BLOCKDEV_FLAG_USB_WRITABLE);
  zv_obj_t* errs;
  zv_obj_get_array_fixed_n(global("errs"), 3, &errs);
  // An existing directory, a path inside a mount and an absent name are all refused, since remount
  // accepts only an exact mount point.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zv_obj_get_int(errs[i]), Z_EINVAL) << i;
  // Python-side writes follow the flags.
  exc = exec("storage.remount('/sd', True)\nopen('/sd/f.txt', 'w')\n");
  EXPECT_EQ(os_errno(exc), Z_EROFS) << exc_text(exc);
  // The same open succeeds once writing is back with Python, so the refusal above came from the
  // flags alone.
  exc = exec("storage.remount('/sd', False)\nopen('/sd/f.txt', 'w').close()\n");
  EXPECT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc);
}

}  // namespace
}  // namespace vfstest
