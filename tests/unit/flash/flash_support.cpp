/*
 * Gives the flash engine a host to run on: an allocator that fails on demand, a counter of tick
 * requests and the disk callbacks of the FAT library. File calls go from the library through the
 * disk callbacks to the block functions, and end up in a chip image file named after the running
 * test. Every volume helper works on one global file system object, so start_up must have mounted
 * it before put_file or read_state is used. The allocator state is locked and the tick state
 * atomic because a test may drive the engine from two threads; the file system object has no such
 * protection.
 */
#include "flash_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <sim/flash.h>

#include "supervisor/flash.h"
#include "supervisor/port.h"
#include "supervisor/shared/tick.h"

namespace {

// Guards the four allocator variables below.
std::mutex g_alloc_mu;
bool g_fail_all = false;
// Countdown to a single refused allocation; 0 means none is due.
int g_fail_nth = 0;
std::set<void*> g_live;
int g_count = 0;

std::atomic<int> g_ticks{0};
std::atomic<bool> g_tick_underflow{false};

// The volume adapter handed to the block functions as their device.
int g_adapter;
FATFS g_fs;

}  // namespace

extern "C" void* port_malloc(size_t size, bool) {
    std::lock_guard<std::mutex> l(g_alloc_mu);
    // Refused requests count too.
    ++g_count;
    if (g_fail_all) return nullptr;
    // With 3 set, two calls succeed, the third returns null and the countdown rests at 0, so later
    // calls succeed again. It stands still while g_fail_all is on.
    if (g_fail_nth > 0 && --g_fail_nth == 0) return nullptr;
    void* p = std::malloc(size);
    if (p != nullptr) g_live.insert(p);
    return p;
}

extern "C" void port_free(void* ptr) {
    if (ptr == nullptr) return;
    std::lock_guard<std::mutex> l(g_alloc_mu);
    if (g_live.erase(ptr) != 1) std::abort();  // a block we never gave out, or freed twice
    std::free(ptr);
}

void supervisor_enable_tick(void) { ++g_ticks; }

void supervisor_disable_tick(void) {
    // fetch_sub returns the former value, so 0 or less means a disable without a matching enable.
    // The count goes back to 0, but the flag stays set for the rest of the process.
    if (g_ticks.fetch_sub(1) <= 0) {
        g_ticks = 0;
        g_tick_underflow = true;
    }
}

// The FAT glue's side, as it answers the engine: failures are reported, not hidden.
DRESULT disk_read(void* drv, BYTE* buff, LBA_t sector, UINT count) {
    return flash_read_blocks(drv, buff, sector, count) == 0 ? RES_OK : RES_ERROR;
}

DRESULT disk_write(void* drv, const BYTE* buff, LBA_t sector, UINT count) {
    return flash_write_blocks(drv, buff, sector, count) == 0 ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(void* drv, BYTE cmd, void* buff) {
    int32_t value = 0;
    switch (cmd) {
    case CTRL_SYNC:
        // Success takes both a true return and a zero value, so either kind of error reaches the
        // library.
        return flash_ioctl(drv, 3, 0, &value) && value == 0 ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT:
        flash_ioctl(drv, 4, 0, &value);
        *static_cast<LBA_t*>(buff) = static_cast<LBA_t>(value);
        return RES_OK;
    case GET_SECTOR_SIZE:
        flash_ioctl(drv, 5, 0, &value);
        *static_cast<WORD*>(buff) = static_cast<WORD>(value);
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = flashtest::kBlocksPerPage;
        return RES_OK;
    case CTRL_TRIM:
        // Accepted without telling the engine, so trimmed sectors keep their content.
        return RES_OK;
    case IOCTL_INIT:
        flash_ioctl(drv, 1, 0, &value);
        // Initialisation answers with the drive status as well.
        [[fallthrough]];
    case IOCTL_STATUS:
        *static_cast<DSTATUS*>(buff) = supervisor_flash_get_block_count() != 0 ? 0 : STA_NOINIT;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

// Constant time and volume id keep the volume's content the same from run to run.
DWORD get_fattime() { return 0x49218571; }
DWORD make_volid() { return 0x1234abcd; }

namespace flashtest {

void alloc_fail_all(bool on) {
    std::lock_guard<std::mutex> l(g_alloc_mu);
    g_fail_all = on;
}

void alloc_fail_nth(int n) {
    std::lock_guard<std::mutex> l(g_alloc_mu);
    g_fail_nth = n;
}

int alloc_live() {
    std::lock_guard<std::mutex> l(g_alloc_mu);
    return static_cast<int>(g_live.size());
}

int alloc_count() {
    std::lock_guard<std::mutex> l(g_alloc_mu);
    return g_count;
}

int tick_subscribers() { return g_ticks; }
bool tick_underflowed() { return g_tick_underflow; }

std::string temp_path(const std::string& name) {
    // The process id keeps test processes running side by side off each other's images.
    return testing::TempDir() + "emberlyn_drive_" + std::to_string(getpid()) + "_" + name;
}

// Reads the image directly, past the engine and its cache, so it shows what has reached the chip.
// The result is shorter than len at the end of the file, and empty if it can't be opened.
std::vector<uint8_t> file_bytes(const std::string& path, size_t off, size_t len) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, static_cast<long>(off), SEEK_SET);
        uint8_t buf[65536];
        size_t n;
        while (bytes.size() < len && (n = std::fread(buf, 1, std::min(sizeof buf, len - bytes.size()), f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return bytes;
}

// The same seed gives the same block, so tests rebuild the expected content instead of storing it.
std::vector<uint8_t> block_of(uint32_t seed) {
    std::vector<uint8_t> b(512);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345;
        v = static_cast<uint8_t>(x >> 16);
    }
    b[0] = 0x00;  // never mistaken for erased flash
    return b;
}

Shell sh(const std::string& cmd) {
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A command that was ended by a signal gives -1, like one that could not be started.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void FlashTest::SetUp() {
    path_ = temp_path(testing::UnitTest::GetInstance()->current_test_info()->name());
    std::remove(path_.c_str());
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    // Faults and allocation limits are lifted before the init below, which may itself operate on
    // the flash.
    sim::flash_fault(sim::FlashFaultKind::None, 0);
    alloc_fail_all(false);
    alloc_fail_nth(0);
    supervisor_flash_reset_state();
    supervisor_flash_init();
    ASSERT_EQ(supervisor_flash_get_block_count(), kDriveBlocks);
}

void FlashTest::TearDown() {
    // A fault still armed could hit the write-out below, and a power cut would end the whole test
    // process.
    sim::flash_fault(sim::FlashFaultKind::None, 0);
    alloc_fail_all(false);
    alloc_fail_nth(0);
    supervisor_flash_release_cache();
    supervisor_flash_flush();
    supervisor_flash_reset_state();
    std::remove(path_.c_str());
}

// Nothing is flushed first, so a test that wants its cached writes to survive must flush
// beforehand.
void FlashTest::reboot() {
    supervisor_flash_reset_state();
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    supervisor_flash_init();
}

std::string describe(const VolumeState& s) {
    std::string out = "label '" + s.label + "':";
    // Shows sizes only: two states that differ just in file content print alike.
    for (const auto& [path, data] : s.files) out += " " + path + "(" + std::to_string(data.size()) + ")";
    return out;
}

FATFS* volume() { return &g_fs; }

FRESULT start_up(bool* formatted) {
    *formatted = false;
    supervisor_flash_init();
    g_fs = FATFS{};
    g_fs.drv = &g_adapter;
    g_fs.part = 1;
    FRESULT r = f_mount(&g_fs);
    const bool redo = supervisor_flash_format_interrupted();
    // An interrupted format is redone even if the mount succeeded. Otherwise only a missing file
    // system on flash that may be formatted goes on; a stray block on an unformatted drive returns
    // FR_NO_FILESYSTEM here.
    if (!redo && (r != FR_NO_FILESYSTEM || !supervisor_flash_may_format(false))) return r;
    // The begin mark precedes the first write of the format and the end mark follows the label and
    // directory. A cut or error in between leaves the format marked as interrupted, and the next
    // start-up repeats it.
    if (supervisor_flash_format_begin() != 0) return FR_DISK_ERR;
    BYTE work[512];
    r = f_mkfs(&g_fs, FM_ANY, 0, work, sizeof work);
    if (r == FR_OK && supervisor_flash_flush() != 0) r = FR_DISK_ERR;
    if (r == FR_OK) r = f_setlabel(&g_fs, "TAVRIN");
    if (r == FR_OK) r = f_mkdir(&g_fs, "/.fseventsd");
    if (r == FR_OK && supervisor_flash_format_end() != 0) r = FR_DISK_ERR;
    if (r != FR_OK) return r;
    *formatted = true;
    return f_mount(&g_fs);
}

namespace {
bool read_dir(const std::string& dir, VolumeState* out) {
    FF_DIR d;
    if (f_opendir(&g_fs, &d, dir.c_str()) != FR_OK) return false;
    std::vector<std::string> subdirs;
    for (;;) {
        FILINFO fi;
        if (f_readdir(&d, &fi) != FR_OK) return false;
        if (fi.fname[0] == 0) break;
        // The root already ends in a slash: "/" gives "/a.txt", while "/lib" gives "/lib/m.py".
        const std::string path = dir + (dir == "/" ? "" : "/") + fi.fname;
        if (fi.fattrib & AM_DIR) {
            // The trailing slash tells a directory from an empty file.
            out->files[path + "/"] = "";
            subdirs.push_back(path);
            continue;
        }
        FIL f;
        if (f_open(&g_fs, &f, path.c_str(), FA_READ) != FR_OK) return false;
        std::string data(static_cast<size_t>(f_size(&f)), '\0');
        UINT got = 0;
        const FRESULT r = f_read(&f, data.data(), static_cast<UINT>(data.size()), &got);
        f_close(&f);
        if (r != FR_OK || got != data.size()) return false;
        out->files[path] = data;
    }
    f_closedir(&d);
    // Descends only after the listing is closed, so parent directories aren't held open during the
    // recursion.
    for (const auto& s : subdirs) {
        if (!read_dir(s, out)) return false;
    }
    return true;
}
}  // namespace

bool read_state(VolumeState* out) {
    *out = VolumeState{};
    char label[64];
    if (f_getlabel(&g_fs, label, sizeof label, nullptr) != FR_OK) return false;
    out->label = label;
    return read_dir("/", out);
}

FRESULT put_file(const std::string& path, const std::string& data) {
    FIL f;
    FRESULT r = f_open(&g_fs, &f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) return r;
    UINT done = 0;
    r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &done);
    // Closes even after a failed write; the close's own error is returned only if the write went
    // well.
    const FRESULT c = f_close(&f);
    // The library reports a full volume as FR_OK with a short count, which must not pass as
    // success.
    if (r == FR_OK && done != data.size()) r = FR_DISK_ERR;
    return r != FR_OK ? r : c;
}

}  // namespace flashtest
