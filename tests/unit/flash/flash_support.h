// Test support for the internal flash drive: a port allocator that can be told to fail,
// the tick subscription, the FAT engine's callbacks over the drive, and a fixture with a
// fresh erased flash image per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fat/fat_engine.h"

namespace flashtest {

// --- port allocator ---
void alloc_fail_all(bool on);       // every allocation from now on fails
void alloc_fail_nth(int n);         // the nth allocation from now (1 = next) fails, once
int alloc_live();                   // blocks handed out and not yet freed
int alloc_count();                  // allocations asked for so far

// --- tick ---
int tick_subscribers();             // enable minus disable calls; never below 0
bool tick_underflowed();            // a disable without an enable was seen

constexpr uint32_t kPage = 4096;
constexpr uint32_t kBlocksPerPage = kPage / 512;
// 8 MiB less the log pages and the journal page.
constexpr uint32_t kDriveBlocks = (8u * 1024 * 1024 - 7 * kPage) / 512;

std::string temp_path(const std::string& name);
std::vector<uint8_t> file_bytes(const std::string& path, size_t off = 0, size_t len = SIZE_MAX);
std::vector<uint8_t> block_of(uint32_t seed);  // 512 distinct bytes (never all 0xFF)

struct Shell {
    int rc;
    std::string out;
};
Shell sh(const std::string& cmd);

// A chip that has just started on a fresh erased image.
class FlashTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // As after a reset: RAM state gone, the chip re-reads its image, init runs again.
    void reboot();
    std::string path_;
};

// The volume's files (path -> content; directories end in "/") and its label.
struct VolumeState {
    std::map<std::string, std::string> files;
    std::string label;
    bool operator==(const VolumeState&) const = default;
};
std::string describe(const VolumeState& s);

// A FAT volume on the drive as partition 1 of the synthesised disk.
FATFS* volume();
// Start-up as the supervisor does it: init, mount, and format only when allowed.
// *formatted tells whether it formatted. Returns the mount result.
FRESULT start_up(bool* formatted);
bool read_state(VolumeState* out);
FRESULT put_file(const std::string& path, const std::string& data);  // written and synced

}  // namespace flashtest
