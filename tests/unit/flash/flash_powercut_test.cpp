// Power cuts at every flash operation of a scripted workload (format, writes, rename,
// label): afterwards the drive mounts without a new format, passes fsck.fat, and holds
// exactly the state of the last sync before the cut or of the sync in progress.
// A cut ends the chip process, so each cut run is a forked child.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sim/flash.h>

#include "flash_support.h"
#include "supervisor/flash.h"

using namespace flashtest;

namespace {

constexpr int kExitPowerCut = 0xb1;  // how the board ends on a cut

std::string text(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

struct Step {
    std::string what;
    std::function<FRESULT()> run;
    std::function<void(VolumeState&)> apply;
    std::string creates;  // a file that is synced empty before its data is written
};

std::vector<Step> workload() {
    auto put = [](std::string path, std::string data) {
        return Step{"write " + path, [=] { return put_file(path, data); },
                    [=](VolumeState& s) { s.files[path] = data; }, path};
    };
    std::vector<Step> steps;
    steps.push_back(put("/a.txt", text(3000, 1)));
    steps.push_back(put("/b.bin", text(9000, 2)));
    steps.push_back(Step{"mkdir /lib", [] { return f_mkdir(volume(), "/lib"); },
                         [](VolumeState& s) { s.files["/lib/"] = ""; }, ""});
    steps.push_back(put("/lib/m.py", text(700, 3)));
    steps.push_back(Step{"rename /a.txt", [] { return f_rename(volume(), "/a.txt", "/lib/c.txt"); },
                         [](VolumeState& s) {
                             s.files["/lib/c.txt"] = s.files["/a.txt"];
                             s.files.erase("/a.txt");
                         },
                         ""});
    steps.push_back(Step{"label", [] { return f_setlabel(volume(), "NEWNAME"); },
                         [](VolumeState& s) { s.label = "NEWNAME"; }, ""});
    steps.push_back(put("/b.bin", text(5000, 4)));
    steps.push_back(Step{"unlink /lib/m.py", [] { return f_unlink(volume(), "/lib/m.py"); },
                         [](VolumeState& s) { s.files.erase("/lib/m.py"); }, ""});
    steps.push_back(put("/code.py", "print(\"Hello World!\")\n"));
    steps.push_back(put("/lib/c.txt", text(12000, 5)));
    return steps;
}

VolumeState formatted_state() {
    VolumeState s;
    s.label = "TAVRIN";
    s.files["/.fseventsd/"] = "";
    return s;
}

class PowerCutTest : public FlashTest {
protected:
    // Start-up and the whole workload; the operation counts after each synced step
    // (first: the format) relative to `base`. False on any failure.
    bool run_all(uint64_t base, std::vector<uint64_t>* ops_after, bool scratch) {
        supervisor_flash_init();
        if (scratch) alloc_fail_all(true);  // the row flags only: no RAM for the cache
        bool formatted = false;
        if (start_up(&formatted) != FR_OK || !formatted) return false;
        if (ops_after) ops_after->push_back(sim::flash_operation_count() - base);
        for (const Step& s : workload()) {
            if (s.run() != FR_OK) return false;
            if (ops_after) ops_after->push_back(sim::flash_operation_count() - base);
        }
        return true;
    }

    // A fresh erased chip in a child that loses power just before operation n of the
    // start-up and workload.
    void cut_run(uint64_t n, bool scratch) {
        std::remove(path_.c_str());
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            if (!sim::flash_open(path_, &error)) _exit(3);
            supervisor_flash_reset_state();
            sim::flash_fault(sim::FlashFaultKind::PowerCut, sim::flash_operation_count() + n);
            run_all(sim::flash_operation_count(), nullptr, scratch);
            _exit(4);  // ran to the end: the cut never came
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kExitPowerCut);
    }

    // Start-up on the image as it is, losing power just before its operation m.
    void cut_start_up(uint64_t m) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            if (!sim::flash_open(path_, &error)) _exit(3);
            supervisor_flash_reset_state();
            sim::flash_fault(sim::FlashFaultKind::PowerCut, sim::flash_operation_count() + m);
            bool formatted;
            start_up(&formatted);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kExitPowerCut);
    }

    // Start-up after a cut at operation n: no new format unless the cut came during the
    // first one, fsck clean, and the state of a sync that completed or was in progress.
    void verify_after_cut(uint64_t n, const std::vector<uint64_t>& ops_after, const std::vector<VolumeState>& states,
                          const std::vector<std::vector<VolumeState>>& allowed) {
        (void)states;
        supervisor_flash_reset_state();
        std::string error;
        ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
        const uint64_t before = sim::flash_operation_count();
        supervisor_flash_init();
        recovery_ops_ = sim::flash_operation_count() - before;
        bool formatted = false;
        ASSERT_EQ(start_up(&formatted), FR_OK);
        // Steps whose every operation reached the chip.
        size_t done = 0;
        while (done < ops_after.size() && ops_after[done] <= n - 1) ++done;
        if (done > 0) {
            EXPECT_FALSE(formatted) << "the drive was formatted again";
        }
        VolumeState got;
        ASSERT_TRUE(read_state(&got));
        const std::vector<VolumeState>& ok = allowed[done];
        bool matched = false;
        for (const VolumeState& s : ok) matched = matched || s == got;
        std::string want;
        for (const VolumeState& s : ok) want += "\n  " + describe(s);
        EXPECT_TRUE(matched) << "got " << describe(got) << "\nwanted one of" << want;
        ASSERT_EQ(supervisor_flash_release_cache(), 0);
        expect_fsck_clean();
    }

    // The volume starts at the chip's first byte; the reserved pages after it are
    // beyond the size its boot sector gives, which fsck does not mind.
    void expect_fsck_clean() {
        const Shell r = sh("fsck.fat -n '" + path_ + "'");
        EXPECT_EQ(r.rc, 0) << r.out;
        // A clean check prints only the banner and the summary.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }

    void SetUp() override {
        FlashTest::SetUp();
        if (sh("command -v fsck.fat").rc != 0) GTEST_SKIP() << "fsck.fat is not installed";
    }

protected:
    // A cut at every operation index (nested_every 0), or at every nested_every-th
    // index followed by a second cut at every operation of the start-up after it.
    void check_every_cut(bool scratch, uint64_t nested_every) {
        // The reference run: operation counts and the state after every sync.
        std::vector<uint64_t> ops_after;
        supervisor_flash_reset_state();
        ASSERT_TRUE(run_all(sim::flash_operation_count(), &ops_after, scratch));
        alloc_fail_all(false);
        const std::vector<Step> steps = workload();
        std::vector<VolumeState> states{formatted_state()};
        for (const Step& s : steps) {
            VolumeState next = states.back();
            s.apply(next);
            states.push_back(next);
        }
        VolumeState final_state;
        ASSERT_TRUE(read_state(&final_state));
        ASSERT_EQ(final_state, states.back()) << describe(final_state);
        expect_fsck_clean();

        // allowed[d]: the states a start-up may find when d steps were complete.
        std::vector<std::vector<VolumeState>> allowed(states.size() + 1);
        allowed[0].push_back(states[0]);  // cut during the format: formatted anew
        for (size_t d = 1; d <= states.size(); ++d) {
            allowed[d].push_back(states[d - 1]);
            if (d < states.size()) {
                allowed[d].push_back(states[d]);
                const Step& s = steps[d - 1];
                if (!s.creates.empty()) {
                    VolumeState empty = states[d - 1];
                    empty.files[s.creates] = "";
                    allowed[d].push_back(empty);
                }
            }
        }
        const uint64_t total = ops_after.back();
        ASSERT_GT(total, 50u);
        for (uint64_t n = 1; n <= total; ++n) {
            SCOPED_TRACE("power cut at operation " + std::to_string(n) + " of " + std::to_string(total));
            if (nested_every != 0 && n % nested_every != 0) continue;
            cut_run(n, scratch);
            if (HasFatalFailure()) return;
            if (nested_every == 0) {
                verify_after_cut(n, ops_after, states, allowed);
                if (HasFailure()) return;  // one broken index tells the story
                continue;
            }
            const std::string backup = path_ + ".cut";
            std::filesystem::copy_file(path_, backup, std::filesystem::copy_options::overwrite_existing);
            verify_after_cut(n, ops_after, states, allowed);
            const uint64_t rec = recovery_ops_;
            for (uint64_t m = 1; m <= rec; ++m) {
                SCOPED_TRACE("second cut at operation " + std::to_string(m) + " of the start-up");
                std::filesystem::copy_file(backup, path_, std::filesystem::copy_options::overwrite_existing);
                cut_start_up(m);
                if (HasFatalFailure()) return;
                verify_after_cut(n, ops_after, states, allowed);
                if (HasFailure()) return;
            }
            nested_runs_ += rec;
            std::remove(backup.c_str());
        }
    }

    uint64_t recovery_ops_ = 0;
    uint64_t nested_runs_ = 0;
};

TEST_F(PowerCutTest, EveryOperationOfTheWorkload) { check_every_cut(false, 0); }

// No RAM for the cache: every cycle goes through a log page used as scratch.
TEST_F(PowerCutTest, EveryOperationWithoutRamForTheCache) { check_every_cut(true, 0); }

// A second cut while start-up completes an interrupted write-out.
TEST_F(PowerCutTest, CutsDuringTheRecovery) {
    check_every_cut(false, 5);
    EXPECT_GT(nested_runs_, 100u);  // the sampled cuts did leave write-outs to complete
}

}  // namespace

namespace {

using StartUpTest = FlashTest;

// The byte offsets of the reserved pages in the image.
constexpr uint32_t kLogOffset = kDriveBlocks * 512;
constexpr uint32_t kJournalOffset = 8u * 1024 * 1024 - kPage;

void patch_image(const std::string& path, uint32_t off, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(off), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST_F(StartUpTest, FormatsOnlyBlankFlashUnlessAsked) {
    bool formatted = false;
    EXPECT_TRUE(supervisor_flash_may_format(false));  // blank
    // One stray block anywhere on the drive: no file system, but not ours to wipe.
    const std::vector<uint8_t> b = block_of(9);
    ASSERT_EQ(supervisor_flash_write_blocks(b.data(), 5000, 1), 0u);
    EXPECT_FALSE(supervisor_flash_may_format(false));
    EXPECT_TRUE(supervisor_flash_may_format(true));
    EXPECT_EQ(start_up(&formatted), FR_NO_FILESYSTEM);
    EXPECT_FALSE(formatted);
    reboot();
    EXPECT_EQ(start_up(&formatted), FR_NO_FILESYSTEM);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(supervisor_flash_read_blocks(got.data(), 5000, 1), 0u);
    EXPECT_EQ(got, b);
}

TEST_F(StartUpTest, BlankFlashIsFormattedAndStaysFormatted) {
    bool formatted = false;
    ASSERT_EQ(start_up(&formatted), FR_OK);
    EXPECT_TRUE(formatted);
    EXPECT_FALSE(supervisor_flash_format_interrupted());
    ASSERT_EQ(put_file("/x.txt", "hello"), FR_OK);
    reboot();
    ASSERT_EQ(start_up(&formatted), FR_OK);
    EXPECT_FALSE(formatted);
    VolumeState s;
    ASSERT_TRUE(read_state(&s));
    EXPECT_EQ(s.label, "TAVRIN");
    EXPECT_EQ(s.files["/x.txt"], "hello");
    EXPECT_EQ(s.files.count("/.fseventsd/"), 1u);
}

TEST_F(StartUpTest, AnInterruptedFormatIsRedone) {
    ASSERT_EQ(supervisor_flash_format_begin(), 0);
    const std::vector<uint8_t> b = block_of(4);
    ASSERT_EQ(supervisor_flash_write_blocks(b.data(), 0, 1), 0u);  // a boot sector of sorts
    reboot();  // no format end: as if the power went
    EXPECT_TRUE(supervisor_flash_format_interrupted());
    EXPECT_TRUE(supervisor_flash_may_format(false));
    bool formatted = false;
    ASSERT_EQ(start_up(&formatted), FR_OK);
    EXPECT_TRUE(formatted);
    reboot();
    EXPECT_FALSE(supervisor_flash_format_interrupted());
}

// A write-out cut after its commit record, with the staged page then damaged (bits
// that decayed on a real chip): the record is not applied and the page keeps its
// former content; a garbled record in the journal is skipped.
TEST_F(StartUpTest, DamagedLogPagesAreNotApplied) {
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        ASSERT_EQ(supervisor_flash_write_blocks(block_of(100 + i).data(), 3 * kBlocksPerPage + i, 1), 0u);
    }
    ASSERT_EQ(supervisor_flash_write_blocks(block_of(999).data(), 3 * kBlocksPerPage + 2, 1), 0u);
    // The write-out: slot erase, 8 slot writes, the record, then the page's erase.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sim::flash_fault(sim::FlashFaultKind::PowerCut, sim::flash_operation_count() + 11);
        port_internal_flash_flush();
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0xb1);
    // The record is there and still open, the page untouched.
    const std::vector<uint8_t> rec = file_bytes(path_, kJournalOffset, 128);
    ASSERT_EQ(rec[0], 0x45);
    ASSERT_EQ(rec[88], 0xff);
    ASSERT_EQ(file_bytes(path_, 3 * kPage + 2 * 512, 512), block_of(102));
    ASSERT_EQ(file_bytes(path_, kLogOffset + 2 * 512, 512), block_of(999));
    // Decay in the staged page, garbage in the next journal slot.
    std::vector<uint8_t> slot_byte = file_bytes(path_, kLogOffset + 700, 1);
    slot_byte[0] &= 0x0f;
    if (slot_byte[0] == file_bytes(path_, kLogOffset + 700, 1)[0]) slot_byte[0] ^= 0x01;
    patch_image(path_, kLogOffset + 700, slot_byte);
    std::vector<uint8_t> garbage = block_of(5);
    garbage.resize(128);
    patch_image(path_, kJournalOffset + 128, garbage);
    reboot();
    std::vector<uint8_t> got(512);
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        ASSERT_EQ(supervisor_flash_read_blocks(got.data(), 3 * kBlocksPerPage + i, 1), 0u);
        EXPECT_EQ(got, block_of(100 + i)) << i;
    }
    EXPECT_EQ(file_bytes(path_, kJournalOffset, 128)[88], 0x00);  // closed
    // The drive goes on working: the next write-out lands after the garbled slot.
    ASSERT_EQ(supervisor_flash_write_blocks(block_of(1234).data(), 3 * kBlocksPerPage + 5, 1), 0u);
    ASSERT_EQ(port_internal_flash_flush(), 0);
    reboot();
    ASSERT_EQ(supervisor_flash_read_blocks(got.data(), 3 * kBlocksPerPage + 5, 1), 0u);
    EXPECT_EQ(got, block_of(1234));
    EXPECT_EQ(file_bytes(path_, kJournalOffset + 256, 1)[0], 0x45);
}

// The same cut without damage: start-up completes the write-out.
TEST_F(StartUpTest, AnOpenCommitIsCompletedAtStartUp) {
    for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
        ASSERT_EQ(supervisor_flash_write_blocks(block_of(100 + i).data(), 3 * kBlocksPerPage + i, 1), 0u);
    }
    ASSERT_EQ(supervisor_flash_write_blocks(block_of(999).data(), 3 * kBlocksPerPage + 2, 1), 0u);
    for (uint64_t cut : {11u, 12u, 15u, 20u}) {  // before and during the page's rewrite, before the done mark
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string backup = path_ + ".before";
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sim::flash_fault(sim::FlashFaultKind::PowerCut, sim::flash_operation_count() + cut);
            port_internal_flash_flush();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(WEXITSTATUS(status), 0xb1);
        std::filesystem::copy_file(path_, backup, std::filesystem::copy_options::overwrite_existing);
        reboot();
        std::vector<uint8_t> got(512);
        for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
            ASSERT_EQ(supervisor_flash_read_blocks(got.data(), 3 * kBlocksPerPage + i, 1), 0u);
            EXPECT_EQ(got, block_of(i == 2 ? 999 : 100 + i)) << i;
        }
        EXPECT_EQ(file_bytes(path_, 3 * kPage + 2 * 512, 512), block_of(999));
        // Back to the state before the cut for the next index (RAM state too).
        std::filesystem::copy_file(backup, path_, std::filesystem::copy_options::overwrite_existing);
        std::remove(backup.c_str());
        SetUp();
        for (uint32_t i = 0; i < kBlocksPerPage; ++i) {
            ASSERT_EQ(supervisor_flash_write_blocks(block_of(100 + i).data(), 3 * kBlocksPerPage + i, 1), 0u);
        }
        ASSERT_EQ(supervisor_flash_write_blocks(block_of(999).data(), 3 * kBlocksPerPage + 2, 1), 0u);
    }
}

}  // namespace
