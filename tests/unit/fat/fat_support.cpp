// Lets the FAT engine run on ordinary host files and lets standard command-line tools judge the
// result. The engine reaches an image through the disk callbacks, which get a TestDisk as their
// drive pointer and turn sector numbers into file offsets; tests steer and observe them through
// the fault switches and counters in that object. The fixtures create an image in a scratch
// directory, format it with the engine or an outside tool, and mount it. The volume is unmounted
// before an outside check, so that the checker sees what the engine has written out, and mounted
// again afterwards.
#define _FILE_OFFSET_BITS 64  // images beyond 2 GiB on a 32-bit build
#include "fat_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace fattest;

// ---- the engine's callbacks --------------------------------------------------------

DRESULT disk_read(void* drv, BYTE* buff, LBA_t sector, UINT count) {
    auto* d = static_cast<TestDisk*>(drv);
    if (!d || d->fd < 0) return RES_NOTRDY;
    // Counts down to a single failure: with 2, two requests pass (2 to 1, 1 to 0), the third fails
    // and leaves -1, which switches the fault off. A negative value short-circuits, so it is not
    // decremented.
    if (d->fail_read_after >= 0 && d->fail_read_after-- == 0) return RES_ERROR;
    if (uint64_t(sector) + count > d->sectors) return RES_PARERR;
    d->reads++;
    ssize_t n = pread(d->fd, buff, size_t(count) * 512, off_t(sector) * 512);
    return n == ssize_t(count) * 512 ? RES_OK : RES_ERROR;
}

DRESULT disk_write(void* drv, const BYTE* buff, LBA_t sector, UINT count) {
    auto* d = static_cast<TestDisk*>(drv);
    if (!d || d->fd < 0) return RES_NOTRDY;
    // Write protection is tested before the fault counter, so a refused write does not use up a
    // count. `writes` goes up only for requests that reach pwrite.
    if (d->protect) return RES_WRPRT;
    if (d->fail_write_after >= 0 && d->fail_write_after-- == 0) return RES_ERROR;
    if (uint64_t(sector) + count > d->sectors) return RES_PARERR;
    d->writes++;
    ssize_t n = pwrite(d->fd, buff, size_t(count) * 512, off_t(sector) * 512);
    return n == ssize_t(count) * 512 ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(void* drv, BYTE cmd, void* buff) {
    auto* d = static_cast<TestDisk*>(drv);
    if (!d) return RES_PARERR;
    switch (cmd) {
    case CTRL_SYNC:
        // Only counted: pwrite has already handed the data to the host kernel, where other
        // processes opening the image see it.
        d->syncs++;
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buff) = d->sectors;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = 512;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = 1;
        return RES_OK;
    case CTRL_TRIM:
        return RES_OK;
    case IOCTL_INIT:
    case IOCTL_STATUS: {
        DSTATUS st = 0;
        if (d->noinit || d->fd < 0) st |= STA_NOINIT;
        if (d->protect) st |= STA_PROTECT;
        *static_cast<DSTATUS*>(buff) = st;
        return RES_OK;
    }
    default:
        return RES_PARERR;
    }
}

DWORD get_fattime() { return kFatTime; }
DWORD make_volid() { return kVolId; }

namespace fattest {

TestDisk::~TestDisk() { close(); }

void TestDisk::open(const std::string& p) {
    // Closing first lets one object move on to another image without leaking the descriptor. The
    // fault switches and counters are left as they are, so they carry over a remount.
    close();
    path = p;
    fd = ::open(p.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open " + p);
    struct stat st;
    fstat(fd, &st);
    sectors = LBA_t(st.st_size / 512);
}

void TestDisk::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens: a'b becomes 'a'\''b'.
std::string q(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

Shell sh(const std::string& cmd) {
    std::string full = "export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 MTOOLS_NO_VFAT=0; " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void FatTest::SetUp() {
    char tmpl[] = "/tmp/fat-unit-XXXXXX";
    char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    // Stored before the tool checks, because GoogleTest calls TearDown after a skip too and the
    // directory must then be removed.
    dir = d;
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mkfs.exfat", "fsck.exfat"}) {
        if (sh(std::string("command -v ") + tool).rc != 0) GTEST_SKIP() << tool << " is not installed";
    }
}

void FatTest::TearDown() {
    if (!dir.empty()) sh("rm -rf " + q(dir));
}

std::string FatTest::make_image(const std::string& name, uint64_t bytes) {
    std::string p = file(name);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("cannot create " + p);
    ::close(fd);
    return p;
}

FRESULT FatTest::mount(FATFS& fs, TestDisk& d, const std::string& img, BYTE part) {
    d.open(img);
    // A fresh FATFS drops what an earlier mount left behind. `drv` must be set before f_mount,
    // since the callbacks receive it as their drive.
    fs = FATFS{};
    fs.drv = &d;
    fs.part = part;
    return f_mount(&fs);
}

std::string FatTest::mt(const std::string& img, uint64_t off) const {
    return off ? q(img + "@@" + std::to_string(off)) : q(img);
}

Shell FatTest::fsck(const std::string& img, bool exfat, uint64_t off, uint64_t len) {
    std::string target = img;
    if (off) {
        // The checkers get a file that starts with the volume, so a partition is copied out first.
        // `off` and `len` are byte counts and must be multiples of 512: an offset of 1048576
        // becomes skip=2048.
        target = img + ".part";
        sh("dd if=" + q(img) + " of=" + q(target) + " bs=512 skip=" + std::to_string(off / 512) +
           " count=" + std::to_string(len / 512) + " conv=sparse status=none");
    }
    return sh(std::string(exfat ? "fsck.exfat -n " : "fsck.fat -n ") + q(target));
}

void FatTest::expect_clean(const std::string& img, bool exfat, uint64_t off, uint64_t len) {
    Shell r = fsck(img, exfat, off, len);
    EXPECT_EQ(r.rc, 0) << r.out;
    if (!exfat) {
        // A clean check prints only the banner and the summary.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
}

std::string write_file(FATFS& fs, const std::string& path, const std::string& data, BYTE mode) {
    FIL f;
    FRESULT r = f_open(&fs, &f, path.c_str(), mode);
    if (r != FR_OK) return "open " + std::to_string(r);
    UINT bw = 0;
    r = f_write(&f, data.data(), UINT(data.size()), &bw);
    if (r != FR_OK) return "write " + std::to_string(r);
    // A full volume shows up here: f_write then returns FR_OK with fewer bytes written.
    if (bw != data.size()) return "short write " + std::to_string(bw);
    r = f_close(&f);
    if (r != FR_OK) return "close " + std::to_string(r);
    return "";
}

bool read_file(FATFS& fs, const std::string& path, std::string* out, FRESULT* res) {
    FIL f;
    FRESULT r = f_open(&fs, &f, path.c_str(), FA_READ);
    if (res) *res = r;
    if (r != FR_OK) return false;
    out->clear();
    char buf[3000];  // not a multiple of the sector size on purpose
    for (;;) {
        UINT br = 0;
        r = f_read(&f, buf, sizeof buf, &br);
        if (r != FR_OK) {
            if (res) *res = r;
            f_close(&f);
            return false;
        }
        out->append(buf, br);
        // A short read marks the end. A file of exactly 6000 bytes takes a third read that returns
        // 0.
        if (br < sizeof buf) break;
    }
    if (out->size() != f_size(&f)) {
        if (res) *res = FR_INT_ERR;
        f_close(&f);
        return false;
    }
    r = f_close(&f);
    if (res) *res = r;
    return r == FR_OK;
}

std::vector<std::string> list_dir(FATFS& fs, const std::string& path, FRESULT* res) {
    std::vector<std::string> names;
    FF_DIR d;
    FRESULT r = f_opendir(&fs, &d, path.c_str());
    if (r == FR_OK) {
        FILINFO fi;
        while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) {
            names.push_back(std::string(fi.fname) + ((fi.fattrib & AM_DIR) ? "/" : ""));
        }
        FRESULT c = f_closedir(&d);
        if (r == FR_OK) r = c;
    }
    if (res) *res = r;
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // xorshift never leaves state 0, so the + 1 gives seed 0 a usable start. A longer pattern with
    // the same seed begins with the shorter one.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

std::string read_bytes(const std::string& img, uint64_t off, size_t n) {
    int fd = ::open(img.c_str(), O_RDONLY);
    std::string s(n, '\0');
    ssize_t got = pread(fd, s.data(), n, off_t(off));
    ::close(fd);
    s.resize(got > 0 ? size_t(got) : 0);
    return s;
}

void write_bytes(const std::string& img, uint64_t off, const std::string& data) {
    int fd = ::open(img.c_str(), O_RDWR);
    ssize_t n = pwrite(fd, data.data(), data.size(), off_t(off));
    (void)n;
    ::close(fd);
}

}  // namespace fattest

namespace fattest {

std::vector<std::string> sample_dirs() { return {"/sub", "/sub/Nested Dir", "/Ωmega"}; }

std::vector<TreeFile> sample_tree() {
    std::string longname(200, 'x');
    longname = "L" + longname + ".dat";
    return {
        {"/readme.txt", "lower-case 8.3 name\n"},
        {"/UPPER.TXT", "upper-case 8.3 name\n"},
        {"/Mixed Case Name.Text", pattern(511, 1)},
        {"/Ünïcode ☃ näme.txt", pattern(512, 2)},
        {"/" + longname, pattern(513, 3)},
        {"/sub/data.bin", pattern(70000, 4)},
        {"/sub/Nested Dir/empty", ""},
        {"/sub/Nested Dir/a.b.c.d", pattern(4096, 5)},
        {"/Ωmega/日本語のファイル名.txt", pattern(1500, 6)},
    };
}

}  // namespace fattest

namespace fattest {
::testing::AssertionResult same_data(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    return ::testing::AssertionFailure() << "contents differ: got " << got.size() << " bytes, want "
                                         << want.size() << ", first difference at " << i;
}
}  // namespace fattest

namespace fattest {

void Volume::format(uint64_t bytes, BYTE opt, const std::string& mkfs_args, DWORD au) {
    img = make_image("vol.img", bytes);
    // `mkfs_args` is a command line including the program name; only the quoted image path is
    // appended. `opt` and `au` matter only in the other branch.
    if (!mkfs_args.empty()) {
        Shell r = sh(mkfs_args + " " + q(img));
        ASSERT_EQ(r.rc, 0) << r.out;
    } else {
        d.open(img);
        fs = FATFS{};
        fs.drv = &d;
        BYTE work[512];
        ASSERT_EQ(f_mkfs(&fs, opt, au, work, sizeof work), FR_OK);
    }
    remount();
}

void Volume::remount() {
    // Does not call f_unmount: mount resets `fs`, so what the engine held only in memory is
    // dropped and the next access starts from the image.
    d.close();
    ASSERT_EQ(mount(fs, d, img), FR_OK);
}

void Volume::unmount() {
    EXPECT_EQ(f_unmount(&fs), FR_OK);
    d.close();
}

void Volume::expect_clean_now() {
    // Read before unmounting, while `fs` still describes the mounted volume.
    bool ex = exfat();
    unmount();
    expect_clean(img, ex);
    remount();
}

std::vector<std::string> raw_root_entries(const std::string& img) {
    std::string b = read_bytes(img, 0, 512);
    auto u16 = [&](int o) { return unsigned(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
    unsigned rsv = u16(14), nf = uint8_t(b[16]), nroot = u16(17), fsz = u16(22);
    // The root directory follows the reserved sectors and the FATs. With 1 reserved sector and 2
    // FATs of 9 sectors it starts at sector 19, byte 9728. Sectors are taken to be 512 bytes.
    std::string root = read_bytes(img, uint64_t(rsv + nf * fsz) * 512, nroot * 32);
    std::vector<std::string> out;
    for (unsigned i = 0; i < nroot; i++) {
        std::string e = root.substr(i * 32, 32);
        // A first byte of 0 ends the directory; 0xE5 marks a deleted entry, which is skipped.
        // Long-name and label entries are kept.
        if (e[0] == 0) break;
        if (uint8_t(e[0]) != 0xE5) out.push_back(e);
    }
    return out;
}

}  // namespace fattest
