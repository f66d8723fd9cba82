// Test support: image files as disks, the engine's callbacks, and the outside tools.
#pragma once

#include "fat/fat_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fattest {

// A disk image on a (sparse) host file, with fault switches.
struct TestDisk {
    int fd = -1;
    std::string path;
    LBA_t sectors = 0;
    bool protect = false;          // report STA_PROTECT
    bool noinit = false;           // report STA_NOINIT
    long fail_read_after = -1;     // the Nth read from now fails (0: the next one)
    long fail_write_after = -1;
    long reads = 0, writes = 0, syncs = 0;

    TestDisk() = default;
    TestDisk(const TestDisk&) = delete;
    TestDisk& operator=(const TestDisk&) = delete;
    ~TestDisk();
    void open(const std::string& p);  // the file must exist
    void close();
};

// The process-wide timestamp the callbacks answer.
constexpr DWORD kFatTime = 0x49218571;  // 2016-09-01 16:43:34
constexpr DWORD kVolId = 0x1234ABCD;

struct Shell {
    int rc;
    std::string out;
};
Shell sh(const std::string& cmd);
std::string q(const std::string& s);  // shell quoting

// A scratch directory removed with the fixture.
class FatTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // Creates a sparse image of `bytes`.
    std::string make_image(const std::string& name, uint64_t bytes);
    // Opens `img` as a disk and mounts partition `part` (0: auto).
    FRESULT mount(FATFS& fs, TestDisk& d, const std::string& img, BYTE part = 0);

    // fsck over the volume at byte offset `off` (a copy is checked when off != 0).
    Shell fsck(const std::string& img, bool exfat, uint64_t off = 0, uint64_t len = 0);
    void expect_clean(const std::string& img, bool exfat, uint64_t off = 0, uint64_t len = 0);
    std::string mt(const std::string& img, uint64_t off) const;  // mtools image spec
};

std::string write_file(FATFS& fs, const std::string& path, const std::string& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS);
// Reads a whole file; returns false (and the result in *res) on failure.
bool read_file(FATFS& fs, const std::string& path, std::string* out, FRESULT* res = nullptr);
std::vector<std::string> list_dir(FATFS& fs, const std::string& path, FRESULT* res = nullptr);
std::string pattern(size_t n, unsigned seed);

// Raw access to an image's bytes.
std::string read_bytes(const std::string& img, uint64_t off, size_t n);
void write_bytes(const std::string& img, uint64_t off, const std::string& data);

}  // namespace fattest

namespace fattest {

// The files both sides write and read: long, Unicode, lower-case and 8.3 names, nested
// directories, sizes around sector and cluster edges.
struct TreeFile {
    std::string path;
    std::string data;
};
std::vector<TreeFile> sample_tree();
std::vector<std::string> sample_dirs();

}  // namespace fattest

namespace fattest {
// Compares contents without dumping megabytes on failure.
::testing::AssertionResult same_data(const std::string& got, const std::string& want);
}  // namespace fattest

namespace fattest {

// A freshly formatted volume, mounted.
class Volume : public FatTest {
protected:
    // `mkfs_args` empty: our own f_mkfs with `opt`; otherwise mkfs.fat with those arguments.
    void format(uint64_t bytes, BYTE opt, const std::string& mkfs_args = "", DWORD au = 0);
    void remount();
    void unmount();
    bool exfat() const { return fs.fs_type == FS_EXFAT; }
    void expect_clean_now();  // unmounts, checks, mounts again

    FATFS fs;
    TestDisk d;
    std::string img;
};

// Raw 32-byte entries of a FAT12/16 root directory (from the image, not the engine).
std::vector<std::string> raw_root_entries(const std::string& img);

}  // namespace fattest
