// VfsFat volumes driven from Python, with the disk image checked afterwards by
// fsck.fat and read back by mtools.
#include <zephyr/sys/errno_values.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "py/runtime.h"
#include "vfs_fixture.h"

namespace vfstest {
namespace {

// Each test starts with a freshly formatted RAM disk. A test changes the volume from Python, calls
// fsck() to save the disk bytes to a file, and then lets mtools read that file. The two host tools
// share no code with the FAT engine under test, so a layout error that the engine both writes and
// accepts can still show up.
class VfsFat : public VfsTest {
 protected:
  // A 4 MiB volume mounted at "/", reachable from Python as `vol`.
  void SetUp() override {
    // The base fixture comes first because new_volume allocates its record with
    // zv_obj_malloc_helper, which needs a running heap.
    VfsTest::SetUp();
    // 8192 blocks of 512 bytes make 4194304 bytes, the 4 MiB named above.
    disk_ = new RamDisk(8192);
    vol_ = new_volume(disk_);
    ASSERT_EQ(catch_raise([&] { common_hal_storage_mount(zv_obj_from_ptr(vol_), "/", false); }), ZV_OBJ_NULL);
    set_global("vol", zv_obj_from_ptr(vol_));
  }
  void TearDown() override {
    // The runtime is shut down while the disk still exists, since the volume's block device holds
    // a raw pointer to it. Deleting disk_ first would leave that pointer dangling during shutdown.
    VfsTest::TearDown();
    // image_ stays empty in a test that never called fsck(), and then there is no file to delete.
    if (!image_.empty()) std::remove(image_.c_str());
    delete disk_;
  }
  // A raised exception fails the test with its text and the script that caused it. ASSERT_EQ only
  // leaves this helper, so the lines after run() in the test body still execute.
  void run(const std::string& src) {
    zv_obj_t exc = exec(src);
    ASSERT_EQ(exc, ZV_OBJ_NULL) << exc_text(exc) << "\nin:\n" << src;
  }
  // fsck.fat's verdict on the image (read-only check) and its text.
  int fsck(std::string* out) {
    // One snapshot exists at a time. It is a copy, so later writes to the volume stay invisible to
    // the host tools until fsck() is called again, and the path in image_ changes with each call.
    if (!image_.empty()) std::remove(image_.c_str());
    image_ = save_image(disk_->data);
    return run_cmd("fsck.fat -n -v " + image_ + " 2>&1", out);
  }
  // Runs one mtools command and returns its text. Callers build args from image_, so fsck() must
  // have run before. A non-zero exit is recorded without stopping, and the output is still
  // returned for the caller's own checks.
  std::string mtools(const std::string& args) {
    std::string out;
    int rc = run_cmd("MTOOLS_SKIP_CHECK=1 " + args + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << args << ": " << out;
    return out;
  }
  // Owned by the fixture and deleted in TearDown.
  RamDisk* disk_ = nullptr;
  // Lives on the runtime's heap, so nothing here deletes it.
  fs_user_mount_t* vol_ = nullptr;
  std::string image_;
};

TEST_F(VfsFat, FilesAndDirectoriesAreSeenByFsckAndMtools) {
  // The script covers a nested directory, a name that needs long-name entries, a file spanning
  // many sectors, a deletion, and a rename that moves a file into another directory.
  run("vol.mkdir('/docs')\n"
      "vol.mkdir('/docs/deep')\n"
      "with open('/docs/readme.txt', 'w') as f:\n"
      "    f.write('hello from the board\\n')\n"
      "with open('/docs/deep/A long file name.data', 'wb') as f:\n"
      "    for i in range(100):\n"
      "        f.write(b'0123456789' * 10)\n"
      "with open('/gone.txt', 'w') as f:\n"
      "    f.write('x')\n"
      "vol.remove('/gone.txt')\n"
      "with open('/old.txt', 'w') as f:\n"
      "    f.write('renamed')\n"
      "vol.rename('/old.txt', '/docs/new.txt')\n");
  std::string out;
  // This call also creates the snapshot that every mtools command below reads.
  EXPECT_EQ(fsck(&out), 0) << out;
  EXPECT_EQ(mtools("mtype -i " + image_ + " ::/docs/readme.txt"), "hello from the board\n");
  EXPECT_EQ(mtools("mtype -i " + image_ + " ::/docs/new.txt"), "renamed");
  // The inner single quotes keep the shell from splitting the name at its spaces.
  std::string big = mtools("mtype -i " + image_ + " '::/docs/deep/A long file name.data'");
  // 100 rounds of ten 10-byte strings give 10000 bytes.
  EXPECT_EQ(big.size(), 10000u);
  // The recursive listing prints full paths, so a deleted or moved name left anywhere on the
  // volume would be found by the searches below.
  std::string listing = mtools("mdir -i " + image_ + " -b -/ ::/");
  EXPECT_NE(listing.find("::/docs/deep/A long file name.data"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("gone.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("old.txt"), std::string::npos) << listing;
  // Entries carry the board's fixed date.
  std::string dir = mtools("mdir -i " + image_ + " ::/docs");
  EXPECT_NE(dir.find("2016-09-01"), std::string::npos) << dir;
}

// The opposite direction: mtools edits the snapshot file, and its bytes are then loaded back into
// the RAM disk for Python to read.
TEST_F(VfsFat, WhatMtoolsWritesPythonReads) {
  std::string out;
  // Called for its snapshot as much as for its verdict, since image_ must name a file before
  // mtools can change it.
  ASSERT_EQ(fsck(&out), 0) << out;
  std::string src = image_ + ".src";
  FILE* f = std::fopen(src.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("line one\nline two\n", f);
  std::fclose(f);
  mtools("mmd -i " + image_ + " ::/from_host");
  mtools("mcopy -i " + image_ + " " + src + " ::/from_host/notes.txt");
  std::remove(src.c_str());
  FILE* img = std::fopen(image_.c_str(), "rb");
  ASSERT_NE(img, nullptr);
  // The bytes go over the existing vector without resizing it, so the disk keeps its block count.
  // A short read fails the test instead of leaving a mix of old and new sectors.
  ASSERT_EQ(std::fread(disk_->data.data(), 1, disk_->data.size(), img), disk_->data.size());
  std::fclose(img);
  ASSERT_EQ(f_mount(&vol_->fatfs), FR_OK);  // the disk changed under the engine
  // In an ilistdir entry, item 0 is the name and item 1 the kind, with 0x4000 for a directory. The
  // expected size of 18 is two lines of 9 bytes, newlines included.
  run("names = [e[0] for e in vol.ilistdir('/from_host')]\n"
      "kinds = [e[1] for e in vol.ilistdir('/')]\n"
      "with open('/from_host/notes.txt') as f:\n"
      "    lines = f.readlines()\n"
      "assert names == ['notes.txt'], names\n"
      "assert 0x4000 in kinds, kinds\n"
      "assert lines == ['line one\\n', 'line two\\n'], lines\n"
      "st = vol.stat('/from_host/notes.txt')\n"
      "assert st[0] == 0x8000 and st[6] == 18, st\n");
}

TEST_F(VfsFat, StatStatvfsAndTheRoot) {
  // The empty path is queried next to '/' because both must describe the volume's root.
  run("with open('/s.txt', 'w') as f:\n"
      "    f.write('12345')\n"
      "st = vol.stat('/s.txt')\n"
      "root = vol.stat('/')\n"
      "empty = vol.stat('')\n"
      "vfs = vol.statvfs('/')\n");
  zv_obj_t* st;
  zv_obj_get_array_fixed_n(global("st"), 10, &st);
  EXPECT_EQ(zv_obj_get_int(st[0]), 0x8000);
  EXPECT_EQ(zv_obj_get_int(st[6]), 5);
  // 2016-09-01 16:43:34 UTC, as CPython counts it.
  std::string ref;
  // CPython computes the reference, so the expected value does not depend on the conversion being
  // tested. print() ends it with a newline, which is why the comparisons append one.
  ASSERT_EQ(run_cmd("/usr/bin/python3 -c \"import calendar; print(calendar.timegm((2016, 9, 1, 16, 43, 34)))\"", &ref), 0);
  // Items 7 to 9 are the access, modification and change times, and all three must show the same
  // moment.
  for (int i = 7; i < 10; ++i) EXPECT_EQ(std::to_string(zv_obj_get_int(st[i])) + "\n", ref);
  // A FAT root directory has no entry of its own to hold a date, so both spellings must report the
  // start of 2000 and a size of 0.
  for (const char* name : {"root", "empty"}) {
    zv_obj_t* r;
    zv_obj_get_array_fixed_n(global(name), 10, &r);
    EXPECT_EQ(zv_obj_get_int(r[0]), 0x4000) << name;
    EXPECT_EQ(zv_obj_get_int(r[6]), 0) << name;
    ASSERT_EQ(run_cmd("/usr/bin/python3 -c \"import calendar; print(calendar.timegm((2000, 1, 1, 0, 0, 0)))\"", &ref), 0);
    EXPECT_EQ(std::to_string(zv_obj_get_int(r[8])) + "\n", ref) << name;
  }
  // statvfs against what fsck.fat and minfo report for the same image.
  zv_obj_t* v;
  zv_obj_get_array_fixed_n(global("vfs"), 10, &v);
  std::string out;
  ASSERT_EQ(fsck(&out), 0) << out;
  unsigned used = 0, total = 0;
  // The summary is the last line that mentions clusters, so the search runs backwards and then
  // steps to the start of that line. If no newline precedes it, npos + 1 wraps to 0 and parsing
  // starts at the beginning of the text.
  size_t pos = out.rfind("clusters");
  ASSERT_NE(pos, std::string::npos) << out;
  size_t line = out.rfind('\n', pos);
  // The first conversion skips everything up to the comma. A line such as "img: 3 files, 5/1000
  // clusters" gives used 5 and total 1000, so 995 clusters must be reported free.
  ASSERT_EQ(std::sscanf(out.c_str() + line + 1, "%*[^,], %u/%u clusters", &used, &total), 2) << out;
  EXPECT_EQ(zv_obj_get_int(v[2]), zv_int_t(total));
  EXPECT_EQ(zv_obj_get_int(v[3]), zv_int_t(total - used));
  EXPECT_EQ(zv_obj_get_int(v[4]), zv_int_t(total - used));
  std::string info = mtools("minfo -i " + image_ + " ::");
  unsigned spc = 0;
  size_t p = info.find("cluster size:");
  ASSERT_NE(p, std::string::npos) << info;
  ASSERT_EQ(std::sscanf(info.c_str() + p, "cluster size: %u", &spc), 1);
  // minfo gives the cluster size in sectors, while statvfs gives bytes: 4 sectors would have to
  // appear as 2048.
  EXPECT_EQ(zv_obj_get_int(v[0]), zv_int_t(spc * 512));
  EXPECT_EQ(zv_obj_get_int(v[1]), zv_int_t(spc * 512));
  EXPECT_EQ(zv_obj_get_int(v[9]), 255);
}

TEST_F(VfsFat, RemoveRmdirAndRenameErrors) {
  // The calls in the tuple run from left to right, and the order matters. '/f' must still be a
  // file when it is renamed onto '/d', '/other' replaces it only afterwards, and '/d' is still
  // empty when the last call removes it.
  run("vol.mkdir('/d')\n"
      "vol.mkdir('/full')\n"
      "for p in ['/f', '/full/inner', '/other']:\n"
      "    with open(p, 'w') as f:\n"
      "        f.write(p)\n"
      "def err(fn, *a):\n"
      "    try:\n"
      "        fn(*a)\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "    return 0\n"
      "results = (\n"
      "    err(vol.remove, '/d'),\n"
      "    err(vol.rmdir, '/f'),\n"
      "    err(vol.rmdir, '/full'),\n"
      "    err(vol.rename, '/f', '/d'),\n"
      "    err(vol.remove, '/nothing'),\n"
      "    err(vol.mkdir, '/d'),\n"
      "    err(vol.rename, '/other', '/f'),\n"
      "    err(vol.rmdir, '/d'),\n"
      ")\n"
      "with open('/f') as f:\n"
      "    replaced = f.read()\n");
  zv_obj_t* r;
  zv_obj_get_array_fixed_n(global("results"), 8, &r);
  // Same order as the calls. Removing a directory that still has a file in it gives Z_EACCES. The
  // two zeros are the rename onto an existing file and the removal of the empty directory, which
  // must both succeed.
  const int want[] = {Z_EISDIR, Z_ENOTDIR, Z_EACCES, Z_EISDIR, Z_ENOENT, Z_EEXIST, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zv_obj_get_int(r[i]), want[i]) << "case " << i;
  // Each file holds its own path as text, so reading "/other" from '/f' proves that the content
  // moved with the rename.
  EXPECT_EQ(str_of(global("replaced")), "/other");
  std::string out;
  EXPECT_EQ(fsck(&out), 0) << out;
  std::string listing = mtools("mdir -i " + image_ + " -b -/ ::/");
  EXPECT_EQ(listing.find("::/other"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("::/d\n"), std::string::npos) << listing;
}

TEST_F(VfsFat, LabelReadonlyAndWriteProtection) {
  run("vol.label = 'EMBERDISK'\n"
      "label = vol.label\n"
      "ro = vol.readonly\n");
  EXPECT_EQ(str_of(global("label")), "EMBERDISK");
  EXPECT_EQ(global("ro"), zv_const_false);
  std::string out;
  ASSERT_EQ(fsck(&out), 0) << out;
  // mlabel reads the label from the snapshot, so this shows that it reached the disk and not only
  // the mounted state.
  EXPECT_NE(mtools("mlabel -i " + image_ + " -s ::").find("EMBERDISK"), std::string::npos);
  // With the USB host owning the drive every write is refused before the engine runs.
  vol_->blockdev.flags |= ZV_BLOCKDEV_FLAG_USB_WRITABLE | ZV_BLOCKDEV_FLAG_CONCURRENT_WRITE_PROTECTED;
  // Neither '/a' nor '/b' exists, so a rename that got as far as looking them up would report a
  // missing file. Z_EROFS shows that the protection check comes first.
  run("ro = vol.readonly\n"
      "def err(fn, *a):\n"
      "    try:\n"
      "        fn(*a)\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "    return 0\n"
      "def setlabel():\n"
      "    vol.label = 'NO'\n"
      "results = (err(open, '/w.txt', 'w'), err(open, '/w.txt', 'a'), err(vol.mkdir, '/x'),\n"
      "           err(vol.rename, '/a', '/b'), err(setlabel))\n");
  EXPECT_EQ(global("ro"), zv_const_true);
  zv_obj_t* r;
  zv_obj_get_array_fixed_n(global("results"), 5, &r);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zv_obj_get_int(r[i]), Z_EROFS) << "case " << i;
  FILINFO fno;
  // Asking the engine directly confirms that the refused open calls did not leave an empty file
  // behind.
  EXPECT_EQ(f_stat(&vol_->fatfs, "/w.txt", &fno), FR_NO_FILE);
}

// What the collector runs for a forgotten file (the finaliser) writes its data out; the
// conservative collector itself may keep any one object alive, so it is called directly.
TEST_F(VfsFat, FinaliserOfAForgottenFileWritesItOut) {
  // The file is left open on purpose, with its text still in the file object's buffer.
  run("f = open('/forgotten.txt', 'w')\n"
      "f.write('still saved')\n");
  std::string out;
  ASSERT_EQ(fsck(&out), 0) << out;
  // mtools() also expects exit status 0, so the directory entry must already exist while its
  // content is still empty.
  EXPECT_EQ(mtools("mtype -i " + image_ + " ::/forgotten.txt"), "");  // nothing written yet
  zv_obj_t f = global("f");
  ASSERT_NE(zv_obj_to_ptr<zv_obj_base_t>(f)->type, nullptr);
  zv_obj_finalise(f);
  // A new snapshot is needed, because the earlier one predates the finaliser's write.
  ASSERT_EQ(fsck(&out), 0) << out;
  EXPECT_EQ(mtools("mtype -i " + image_ + " ::/forgotten.txt"), "still saved");
  // The file object stays closed: closing again is harmless, writing fails.
  run("f.close()\n"
      "try:\n"
      "    f.write('more')\n"
      "    wrote = True\n"
      "except (OSError, ValueError):\n"
      "    wrote = False\n"
      "assert not wrote\n");
}

TEST_F(VfsFat, FreshVolumeWithoutFileSystem) {
  // A volume record on an erased disk, as the constructor leaves it: flagged, not failed.
  RamDisk blank(4096);
  auto* v = reinterpret_cast<fs_user_mount_t*>(zv_obj_malloc_helper(sizeof(fs_user_mount_t), &zv_type_vfs_fat));
  fat_vfs_init_record(v);
  zv_vfs_blockdev_init_native(&v->blockdev, &blank, nullptr, nullptr, nullptr);
  *v = *vol_;  // same device functions as the fixture's volume
  // The assignment above also copied the file-system state of vol_, so the record is initialised
  // again before the block device is put back.
  fat_vfs_init_record(v);
  v->blockdev = vol_->blockdev;
  // Slot 1 of each callback array is switched from the fixture's disk to the blank one. A slot
  // left unchanged would send that kind of request to the wrong disk.
  v->blockdev.readblocks[1] = v->blockdev.writeblocks[1] = v->blockdev.u.ioctl[1] = zv_obj_from_ptr(&blank);
  ASSERT_EQ(f_mount(&v->fatfs), FR_NO_FILESYSTEM);
  v->blockdev.flags |= ZV_BLOCKDEV_FLAG_NO_FILESYSTEM;
  set_global("blank_vol", zv_obj_from_ptr(v));
  // With the second argument False, mounting must not format, so the missing file system is
  // reported as Z_ENODEV. The same call with True below creates one, and mkdir then proves it
  // usable.
  zv_obj_t e = exec("blank_vol.mount(False, False)\n");
  EXPECT_EQ(os_errno(e), Z_ENODEV) << exc_text(e);
  run("blank_vol.mount(False, True)\n"
      "blank_vol.mkdir('/made')\n");
  // A successful mount has to clear the flag that was set by hand above.
  EXPECT_EQ(v->blockdev.flags & ZV_BLOCKDEV_FLAG_NO_FILESYSTEM, 0);
  // fsck() always saves disk_, so the blank disk is saved and checked here, and its file is
  // removed here as well.
  std::string path = save_image(blank.data);
  std::string out;
  EXPECT_EQ(run_cmd("fsck.fat -n " + path + " 2>&1", &out), 0) << out;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vfstest

namespace vfstest {
namespace {

// Adds a way to place source files on the mounted volume for the import tests.
class VfsImport : public VfsFat {
 protected:
  // Writes through the FAT engine without involving Python's open, so an import failure cannot
  // come from the file object code. An existing file is replaced, and the parent directory must
  // already exist.
  void put(const char* path, const std::string& text) {
    FIL f;
    ASSERT_EQ(f_open(&vol_->fatfs, &f, path, FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, text.data(), UINT(text.size()), &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
  }
};

TEST_F(VfsImport, ModulesPackagesAndTheLibraryFolder) {
  ASSERT_EQ(f_mkdir(&vol_->fatfs, "/lib"), FR_OK);
  ASSERT_EQ(f_mkdir(&vol_->fatfs, "/pkg"), FR_OK);
  ASSERT_EQ(f_mkdir(&vol_->fatfs, "/work"), FR_OK);
  put("/lib/libmod.py", "Y = 7\n");
  put("/pkg/__init__.py", "NAME = 'pkg'\nloads = 1\n");
  put("/pkg/sub.py", "X = 5\n");
  put("/pkg/other.py", "import pkg.sub\nZ = pkg.sub.X * 3\n");
  put("/work/here.py", "W = 'from the current directory'\n");
  put("/notpkg.py", "A = 1\n");
  // The import of "here" below relies on this directory, because /work is reached only as the
  // current directory.
  ASSERT_EQ(catch_raise([&] { common_hal_os_chdir("/work"); }), ZV_OBJ_NULL);
  // Covers a module from /lib, one from the current directory, a package with a submodule, and a
  // module that imports its own sibling. pkg.sub.X is 5, so other.Z must be 5 * 3 = 15.
  run("import libmod\n"
      "assert libmod.Y == 7\n"
      "assert libmod.__file__ == '/lib/libmod.py', libmod.__file__\n"
      "import here\n"
      "assert here.W == 'from the current directory'\n"
      "import pkg.sub\n"
      "assert pkg.NAME == 'pkg' and pkg.sub.X == 5\n"
      "from pkg import other\n"
      "assert other.Z == 15\n"
      "import pkg\n"
      "assert pkg.loads == 1\n"
      "from pkg.sub import X\n"
      "assert X == 5\n");
  // The package itself is found and only the submodule is absent, which must still end in
  // ImportError.
  zv_obj_t exc = exec("import pkg.missing\n");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_ImportError)) << exc_text(exc);
  // A plain module is no package.
  exc = exec("import notpkg.inner\n");
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_ImportError)) << exc_text(exc);
  // A directory without __init__.py is a package with nothing in it.
  ASSERT_EQ(f_mkdir(&vol_->fatfs, "/bare"), FR_OK);
  run("import bare\n"
      "assert bare.__path__ == '/bare', bare.__path__\n"
      "assert not hasattr(bare, '__file__')\n");
}

TEST_F(VfsImport, UtimeSetsTheDateOthersSee) {
  put("/t.txt", "t");
  std::string secs;
  // A leap day tests the date conversion. FAT stores modification times in steps of two seconds,
  // so the even 30 can come back exactly.
  ASSERT_EQ(run_cmd("/usr/bin/python3 -c \"import calendar; print(calendar.timegm((2024, 2, 29, 13, 45, 30)))\"", &secs), 0);
  // Drops the newline from print() so that the number can be placed inside the script.
  secs.pop_back();
  // The times must be a tuple: the list gives TypeError, while a proper tuple for an absent file
  // gets as far as the lookup and gives Z_ENOENT.
  run("vol.utime('/t.txt', (" + secs + ", 0))\n"
      "st = vol.stat('/t.txt')\n"
      "def err(*a):\n"
      "    try:\n"
      "        vol.utime(*a)\n"
      "    except TypeError:\n"
      "        return 'TypeError'\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "bad = (err('/t.txt', [0, 0]), err('/missing', (" + secs + ", 0)))\n");
  zv_obj_t* st;
  zv_obj_get_array_fixed_n(global("st"), 10, &st);
  EXPECT_EQ(std::to_string(zv_obj_get_int(st[8])), secs);
  zv_obj_t* bad;
  zv_obj_get_array_fixed_n(global("bad"), 2, &bad);
  EXPECT_EQ(str_of(bad[0]), "TypeError");
  EXPECT_EQ(zv_obj_get_int(bad[1]), Z_ENOENT);
  std::string out;
  ASSERT_EQ(fsck(&out), 0) << out;
  std::string dir = mtools("mdir -i " + image_ + " ::/");
  // mtools decodes the date fields itself, so an error that utime and stat share would show here.
  EXPECT_NE(dir.find("2024-02-29"), std::string::npos) << dir;
  EXPECT_NE(dir.find("13:45"), std::string::npos) << dir;
}

}  // namespace
}  // namespace vfstest
