// Operations on every kind of volume: rename, open-object locks, current directory,
// fast seek, labels, times, free space, result codes.
#include "fat_support.h"

#include <random>

using namespace fattest;

namespace {

// Runs the same set of operation tests on six volumes that differ in FAT type, size and formatter.
// The fixture formats a fresh volume before each test, so tests share nothing, but the steps
// inside one test build on each other and their order matters. Tests act through the mounted fs,
// inject faults through the device d and inspect the image img with outside tools. A remount in
// the middle of a test shows that a result reached the image and was not just held in memory.
struct Kind {
    const char* name;
    uint64_t bytes;
    BYTE opt;              // our f_mkfs when mkfs is empty
    const char* mkfs;      // third-party formatter
};

const Kind kKinds[] = {
    {"fat12_own", 4 << 20, FM_FAT | FM_SFD, ""},
    {"fat16_mkfs", 20 << 20, 0, "mkfs.fat -F 16"},
    {"fat32_mkfs", 40 << 20, 0, "mkfs.fat -F 32"},
    {"fat32_own", 40 << 20, FM_FAT32 | FM_SFD, ""},
    {"exfat_mkfs", 64 << 20, 0, "mkfs.exfat"},
    {"exfat_own", 32 << 20, FM_EXFAT | FM_SFD, ""},
};

class Ops : public Volume, public ::testing::WithParamInterface<Kind> {
protected:
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before formatting.
    void SetUp() override {
        Volume::SetUp();
        if (IsSkipped()) return;
        format(GetParam().bytes, GetParam().opt, GetParam().mkfs);
    }
    // A failed read returns the result code in angle brackets, such as <5> for code 5, so a
    // comparison with the expected text fails and shows the reason.
    std::string content(const std::string& path) {
        std::string s;
        FRESULT r;
        if (!read_file(fs, path, &s, &r)) return "<" + std::to_string(r) + ">";
        return s;
    }
};

}  // namespace

TEST_P(Ops, Rename) {
    ASSERT_EQ(f_mkdir(&fs, "/dir1"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/dir1/inner"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/dir2"), FR_OK);
    ASSERT_EQ(write_file(fs, "/a.txt", "A"), "");
    ASSERT_EQ(write_file(fs, "/b.txt", "B"), "");
    ASSERT_EQ(write_file(fs, "/Mixed Name.txt", "M"), "");
    ASSERT_EQ(write_file(fs, "/dir1/inner/deep.txt", "D"), "");

    struct Case {
        const char* from;
        const char* to;
        FRESULT want;
    };
    // The rows run in order on one volume and depend on each other. The last file move needs
    // /dir2/moved, which exists only after the directory move above it, and the refused rows must
    // leave their sources in place for later rows.
    const Case cases[] = {
        {"/a.txt", "/b.txt", FR_EXIST},               // onto an existing file
        {"/a.txt", "/dir2", FR_EXIST},                // onto an existing directory
        {"/a.txt", "/a.txt", FR_OK},                  // onto itself
        {"/a.txt", "/A.TXT", FR_OK},                  // case only, short name
        {"/Mixed Name.txt", "/mixed name.TXT", FR_OK},  // case only, long name
        {"/missing", "/x", FR_NO_FILE},
        {"/b.txt", "/nodir/b.txt", FR_NO_PATH},
        {"/dir1", "/dir1/inner/loop", FR_INVALID_NAME},  // into itself
        {"/dir1", "/dir1", FR_OK},
        {"/dir1", "/dir2/moved", FR_OK},              // a directory changes parent
        {"/b.txt", "/dir2/moved/inner/b moved.txt", FR_OK},
        {"/", "/x", FR_INVALID_NAME},
    };
    for (const auto& c : cases) EXPECT_EQ(f_rename(&fs, c.from, c.to), c.want) << c.from << " -> " << c.to;

    // The expected names are in byte order, capitals first, and a trailing slash marks a
    // directory. The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(list_dir(fs, "/"), (std::vector<std::string>{"A.TXT", "dir2/", "mixed name.TXT"}));
    EXPECT_EQ(content("/a.txt"), "A");
    EXPECT_EQ(content("/mixed NAME.txt"), "M");
    EXPECT_EQ(content("/dir2/moved/inner/deep.txt"), "D");
    EXPECT_EQ(content("/dir2/moved/inner/b moved.txt"), "B");
    EXPECT_EQ(list_dir(fs, "/dir2/moved/inner"), (std::vector<std::string>{"b moved.txt", "deep.txt"}));
    // The moved directory's parent link is right: .. from inside it leads to /dir2.
    EXPECT_EQ(f_chdir(&fs, "/dir2/moved/inner"), FR_OK);
    // If the moved directory still pointed to its old parent, the second step up would reach the
    // root, which has no entry named moved, and the read would fail.
    EXPECT_EQ(content("../../moved/inner/deep.txt"), "D");
    expect_clean_now();
    // mtools reads FAT volumes only. The sort makes the check independent of the order of entries
    // in the directory.
    if (!exfat()) {
        Shell r = sh("mdir -b -i " + q(img) + " ::/ | sort");
        EXPECT_EQ(r.out, "::/A.TXT\n::/dir2/\n::/mixed name.TXT\n");
        r = sh("mtype -i " + q(img) + " " + q("::/dir2/moved/inner/b moved.txt"));
        EXPECT_EQ(r.out, "B");
    }
}

TEST_P(Ops, OpenObjectsAreProtected) {
    ASSERT_EQ(write_file(fs, "/open.bin", pattern(5000, 1)), "");
    ASSERT_EQ(f_mkdir(&fs, "/d"), FR_OK);
    FIL w, r1, r2;
    ASSERT_EQ(f_open(&fs, &w, "/open.bin", FA_WRITE | FA_OPEN_EXISTING), FR_OK);
    EXPECT_EQ(f_unlink(&fs, "/open.bin"), FR_LOCKED);
    EXPECT_EQ(f_rename(&fs, "/open.bin", "/other.bin"), FR_LOCKED);
    // The other spelling shows that the lock belongs to the file itself and not to the path text.
    // A writer excludes readers too.
    EXPECT_EQ(f_open(&fs, &r1, "/OPEN.BIN", FA_READ), FR_LOCKED);
    EXPECT_EQ(f_open(&fs, &r1, "/open.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_LOCKED);
    ASSERT_EQ(f_close(&w), FR_OK);
    EXPECT_EQ(f_close(&w), FR_INVALID_OBJECT);  // closing twice is refused, harmlessly

    ASSERT_EQ(f_open(&fs, &r1, "/open.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&fs, &r2, "/open.bin", FA_READ), FR_OK);  // readers share
    EXPECT_EQ(f_open(&fs, &w, "/open.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_LOCKED);
    EXPECT_EQ(f_unlink(&fs, "/open.bin"), FR_LOCKED);
    ASSERT_EQ(f_close(&r1), FR_OK);
    // One reader is still open, so the lock must last until the final close and not end with the
    // first.
    EXPECT_EQ(f_unlink(&fs, "/open.bin"), FR_LOCKED);
    ASSERT_EQ(f_close(&r2), FR_OK);

    FF_DIR dd;
    ASSERT_EQ(f_opendir(&fs, &dd, "/d"), FR_OK);
    EXPECT_EQ(f_unlink(&fs, "/d"), FR_LOCKED);
    EXPECT_EQ(f_rename(&fs, "/d", "/e"), FR_LOCKED);
    ASSERT_EQ(f_closedir(&dd), FR_OK);

    // The refused FA_CREATE_ALWAYS opens above must fail before they truncate anything, so all
    // 5000 bytes are still there.
    EXPECT_EQ(content("/open.bin"), pattern(5000, 1));
    EXPECT_EQ(f_unlink(&fs, "/open.bin"), FR_OK);
    EXPECT_EQ(f_unlink(&fs, "/d"), FR_OK);

    // The table of open objects is finite and says so.
    std::vector<FIL> many(FF_FS_LOCK + 1);
    // Exactly FF_FS_LOCK files fit only because every earlier handle has been closed. The vector
    // has its full size from the start, so open FIL objects never move in memory.
    for (UINT i = 0; i < FF_FS_LOCK; i++)
        ASSERT_EQ(f_open(&fs, &many[i], ("/f" + std::to_string(i)).c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK);
    EXPECT_EQ(f_open(&fs, &many[FF_FS_LOCK], "/one-more", FA_WRITE | FA_CREATE_ALWAYS), FR_TOO_MANY_OPEN_FILES);
    for (UINT i = 0; i < FF_FS_LOCK; i++) EXPECT_EQ(f_close(&many[i]), FR_OK);
    expect_clean_now();
}

TEST_P(Ops, CurrentDirectory) {
    ASSERT_EQ(f_mkdir(&fs, "/Alpha"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/Alpha/Beta"), FR_OK);
    ASSERT_EQ(write_file(fs, "/top.txt", "top"), "");
    char buf[128];
    ASSERT_EQ(f_getcwd(&fs, buf, sizeof buf), FR_OK);
    EXPECT_STREQ(buf, "/");
    ASSERT_EQ(f_chdir(&fs, "alpha"), FR_OK);
    ASSERT_EQ(f_getcwd(&fs, buf, sizeof buf), FR_OK);
    EXPECT_STREQ(buf, "/Alpha");  // the name as stored, not as typed
    ASSERT_EQ(write_file(fs, "beta/rel.txt", "rel"), "");
    EXPECT_EQ(content("/Alpha/Beta/rel.txt"), "rel");
    EXPECT_EQ(content("../top.txt"), "top");
    EXPECT_EQ(content("../../../top.txt"), "top");  // .. at the root stays there
    EXPECT_EQ(content("./Beta/./rel.txt"), "rel");
    EXPECT_EQ(list_dir(fs, ""), std::vector<std::string>{"Beta/"});  // no . or .. entries
    EXPECT_EQ(list_dir(fs, "Beta"), std::vector<std::string>{"rel.txt"});
    EXPECT_EQ(f_chdir(&fs, "/top.txt"), FR_NO_PATH);
    EXPECT_EQ(f_chdir(&fs, "missing"), FR_NO_PATH);
    ASSERT_EQ(f_getcwd(&fs, buf, sizeof buf), FR_OK);
    EXPECT_STREQ(buf, "/Alpha");  // a refused chdir changes nothing
    ASSERT_EQ(f_chdir(&fs, "BETA/../beta"), FR_OK);
    ASSERT_EQ(f_getcwd(&fs, buf, sizeof buf), FR_OK);
    EXPECT_STREQ(buf, "/Alpha/Beta");
    // The path has 11 characters and needs 12 bytes with its terminator, so 5 are too few.
    EXPECT_EQ(f_getcwd(&fs, buf, 5), FR_NOT_ENOUGH_CORE);
    // Emptying the directory first means that the refusals below come from its being the current
    // directory, not from its contents.
    EXPECT_EQ(f_unlink(&fs, "/Alpha/Beta/rel.txt"), FR_OK);
    EXPECT_EQ(f_unlink(&fs, "."), FR_DENIED);
    EXPECT_EQ(f_unlink(&fs, "/Alpha/Beta"), FR_DENIED);  // it is the current directory
    // Renaming an ancestor keeps the current directory.
    ASSERT_EQ(f_rename(&fs, "/Alpha", "/Gamma"), FR_OK);
    // The current directory stays the same place on the volume while the path reported for it
    // follows the new name.
    ASSERT_EQ(f_getcwd(&fs, buf, sizeof buf), FR_OK);
    EXPECT_STREQ(buf, "/Gamma/Beta");
    ASSERT_EQ(write_file(fs, "after.txt", "after"), "");
    EXPECT_EQ(content("/Gamma/Beta/after.txt"), "after");
    ASSERT_EQ(f_chdir(&fs, "/"), FR_OK);
    expect_clean_now();
}

TEST_P(Ops, FastSeekMatchesPlainSeek) {
    // Two files written in turns so that their clusters interleave.
    std::string a, b;
    {
        FIL fa, fb;
        ASSERT_EQ(f_open(&fs, &fa, "/a.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        ASSERT_EQ(f_open(&fs, &fb, "/b.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        for (int i = 0; i < 24; i++) {
            // Each round gives a one full cluster and b a little over half of one. So b takes a
            // new cluster in the first two rounds and then in about every second one, which breaks
            // the chain of a into several runs.
            std::string ca = pattern(fs.csize * 512, 100 + i), cb = pattern(fs.csize * 512 / 2 + 7, 200 + i);
            UINT bw;
            ASSERT_EQ(f_write(&fa, ca.data(), UINT(ca.size()), &bw), FR_OK);
            ASSERT_EQ(f_write(&fb, cb.data(), UINT(cb.size()), &bw), FR_OK);
            a += ca;
            b += cb;
        }
        ASSERT_EQ(f_close(&fa), FR_OK);
        ASSERT_EQ(f_close(&fb), FR_OK);
    }
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/a.bin", FA_READ), FR_OK);
    // Item 0 tells f_lseek how many items the table has. Two are too few for any map, so the call
    // fails and puts the needed count in the same item.
    DWORD probe[2] = {2, 0};
    f.cltbl = probe;
    ASSERT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_NOT_ENOUGH_CORE);
    DWORD need = probe[0];
    // A map holds its size, a length and start for each run, and a closing zero: n runs take 2n +
    // 2 items, and even one run takes 4.
    EXPECT_GE(need, 4u);
    std::vector<DWORD> map(need);
    // The size must be set again before the real call, since the new table starts as zeros. The
    // table must also outlive its use through f.
    map[0] = need;
    f.cltbl = map.data();
    ASSERT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_OK);
    std::mt19937 rng(5);
    for (int i = 0; i < 200; i++) {
        // The range includes the end of the file itself, where the read must return no bytes and
        // substr still accepts the offset.
        FSIZE_t ofs = rng() % (a.size() + 1);
        UINT len = rng() % 3000;
        // Counted just before the seek, so reads made by f_read in the previous round do not blur
        // the check.
        long reads_before = d.reads;
        ASSERT_EQ(f_lseek(&f, ofs), FR_OK);
        EXPECT_EQ(d.reads, reads_before);  // the map answers without reading the FAT
        std::string got(len, '\0');
        UINT br;
        ASSERT_EQ(f_read(&f, got.data(), len, &br), FR_OK);
        got.resize(br);
        ASSERT_TRUE(same_data(got, a.substr(size_t(ofs), len))) << "at " << ofs;
    }
    ASSERT_EQ(f_lseek(&f, a.size() + 100), FR_OK);  // a mapped file does not grow
    EXPECT_EQ(f_tell(&f), a.size());
    ASSERT_EQ(f_close(&f), FR_OK);
    // Shows that the interleaved writes did not spill from one file into the other.
    EXPECT_EQ(content("/b.bin"), b);
}

TEST_P(Ops, LabelsTimesAndFreeSpace) {
    const bool ex = exfat();
    struct L {
        const char* set;
        FRESULT want;
        const char* get;  // what reads back afterwards
    };
    // Each row starts from the label the previous one left, so a refused row must read back the
    // older label. FAT stores labels in capitals while exFAT keeps the case. TWELVE_CHARS is one
    // character over the limit of 11, and an empty string removes the label. The last row sets one
    // again for the outside tools to find.
    const L labels[] = {
        {"TAVRIN", FR_OK, "TAVRIN"},
        {"my disk", FR_OK, ex ? "my disk" : "MY DISK"},
        {"TWELVE_CHARS", FR_INVALID_NAME, ex ? "my disk" : "MY DISK"},
        {"a.b", FR_INVALID_NAME, ex ? "my disk" : "MY DISK"},
        {"", FR_OK, ""},
        {"TAVRIN", FR_OK, "TAVRIN"},
    };
    for (const auto& l : labels) {
        EXPECT_EQ(f_setlabel(&fs, l.set), l.want) << l.set;
        char got[64];
        DWORD vsn = 0;
        ASSERT_EQ(f_getlabel(&fs, got, sizeof got, &vsn), FR_OK);
        EXPECT_STREQ(got, l.get) << l.set;
        // Only our own formatter gives a serial number known in advance.
        if (GetParam().mkfs[0] == 0) {
            EXPECT_EQ(vsn, kVolId);
        }
    }
    unmount();
    if (ex) {
        Shell r = sh("exfatlabel " + q(img));
        EXPECT_NE(r.out.find("TAVRIN"), std::string::npos) << r.out;
    } else {
        Shell r = sh("mlabel -s -i " + q(img) + " ::");
        EXPECT_NE(r.out.find("TAVRIN"), std::string::npos) << r.out;
    }
    expect_clean(img, ex);
    remount();

    // New entries carry the fixed timestamp; f_utime sets another.
    ASSERT_EQ(write_file(fs, "/stamp.txt", "s"), "");
    FILINFO fi;
    ASSERT_EQ(f_stat(&fs, "/stamp.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fdate, 0x4921);
    EXPECT_EQ(fi.ftime, 0x8571);
    FILINFO t;
    // A FAT date packs the years since 1980, the month and the day into 7, 4 and 5 bits: 40, 5 and
    // 17 give 0x50B1.
    t.fdate = WORD((2020 - 1980) << 9 | 5 << 5 | 17);
    // Seconds are stored in units of two, so 56 becomes 28 and the whole time 0x645C. An even
    // value is needed for an exact round trip.
    t.ftime = WORD(12 << 11 | 34 << 5 | 56 / 2);
    ASSERT_EQ(f_utime(&fs, "/stamp.txt", &t), FR_OK);
    ASSERT_EQ(f_stat(&fs, "/STAMP.TXT", &fi), FR_OK);
    EXPECT_EQ(fi.fdate, t.fdate);
    EXPECT_EQ(fi.ftime, t.ftime);
    EXPECT_EQ(f_utime(&fs, "/nothere", &t), FR_NO_FILE);
    if (!ex) {
        unmount();
        Shell r = sh("mdir -i " + q(img) + " ::/stamp.txt");
        EXPECT_NE(r.out.find("2020-05-17"), std::string::npos) << r.out;
        remount();
    }

    // Free space follows allocation and release, and survives a remount.
    DWORD free0, free1, free2;
    ASSERT_EQ(f_getfree(&fs, &free0), FR_OK);
    const DWORD ncl = 10;
    ASSERT_EQ(write_file(fs, "/ten.bin", pattern(ncl * fs.csize * 512, 3)), "");
    ASSERT_EQ(f_getfree(&fs, &free1), FR_OK);
    // The file fills exactly ten clusters. The difference is exact only if its directory entry
    // fits in space the root already has.
    EXPECT_EQ(free0 - free1, ncl);
    remount();
    ASSERT_EQ(f_getfree(&fs, &free2), FR_OK);
    EXPECT_EQ(free2, free1);
    ASSERT_EQ(f_unlink(&fs, "/ten.bin"), FR_OK);
    ASSERT_EQ(f_getfree(&fs, &free2), FR_OK);
    EXPECT_EQ(free2, free0);
    expect_clean_now();
    if (ex) {
        unmount();
        Shell r = sh("dump.exfat " + q(img));
        // The file is gone again, so free0 is the current count and must match what the outside
        // tool finds on the image.
        EXPECT_NE(r.out.find("Free Clusters: \t\t\t\t" + std::to_string(free0)), std::string::npos) << r.out;
        remount();
    }
}

TEST_P(Ops, SeekWriteTruncateAppend) {
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/s.bin", FA_READ | FA_WRITE | FA_CREATE_NEW), FR_OK);
    UINT bw, br;
    ASSERT_EQ(f_write(&f, "head", 4, &bw), FR_OK);
    // A write after a seek past the end fills the gap with zeros.
    const FSIZE_t gap_to = FSIZE_t(fs.csize) * 512 * 3 + 100;
    // The target is three clusters and 100 bytes in, so the gap crosses cluster borders and ends
    // inside a sector. With 512-byte clusters it is offset 1636.
    ASSERT_EQ(f_lseek(&f, gap_to), FR_OK);
    ASSERT_EQ(f_write(&f, "tail", 4, &bw), FR_OK);
    EXPECT_EQ(f_size(&f), gap_to + 4);
    ASSERT_EQ(f_lseek(&f, 0), FR_OK);
    // The buffer starts as 'x', so a byte the read failed to fill cannot pass for a zero of the
    // gap.
    std::string all(size_t(gap_to + 4), 'x');
    ASSERT_EQ(f_read(&f, all.data(), UINT(all.size()), &br), FR_OK);
    EXPECT_EQ(br, all.size());
    std::string want = "head" + std::string(size_t(gap_to - 4), '\0') + "tail";
    EXPECT_TRUE(same_data(all, want));
    // Truncate in the middle of a cluster.
    ASSERT_EQ(f_lseek(&f, 700), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    // The cut falls in the zero gap, leaving "head" and 696 zeros. The append below must start at
    // 700, not at the old end, and gives 705 bytes.
    EXPECT_EQ(f_size(&f), 700u);
    EXPECT_TRUE(f_eof(&f));
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(write_file(fs, "/s.bin", "+more", FA_WRITE | FA_OPEN_APPEND), "");
    EXPECT_TRUE(same_data(content("/s.bin"), want.substr(0, 700) + "+more"));
    // Reading a write-only file and writing a read-only one are refused.
    ASSERT_EQ(f_open(&fs, &f, "/s.bin", FA_WRITE), FR_OK);
    char c;
    EXPECT_EQ(f_read(&f, &c, 1, &br), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&fs, &f, "/s.bin", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, &c, 1, &bw), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    expect_clean_now();
}

TEST_P(Ops, ResultCodes) {
    ASSERT_EQ(f_mkdir(&fs, "/dir"), FR_OK);
    ASSERT_EQ(write_file(fs, "/dir/f.txt", "x"), "");
    FIL f;
    FILINFO fi;
    EXPECT_EQ(f_mkdir(&fs, "/dir"), FR_EXIST);
    EXPECT_EQ(f_mkdir(&fs, "/"), FR_EXIST);
    EXPECT_EQ(f_unlink(&fs, "/dir"), FR_DENIED);  // not empty
    // A directory is never opened as a file, but the code depends on the mode: a plain read
    // reports no such file, while a mode that could create one is denied.
    EXPECT_EQ(f_open(&fs, &f, "/dir", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&fs, &f, "/dir", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&fs, &f, "/dir/f.txt/x", FA_READ), FR_NO_PATH);
    EXPECT_EQ(f_open(&fs, &f, "/nope/x", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    EXPECT_EQ(f_open(&fs, &f, "/dir/f.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(f_stat(&fs, "/dir/nothing", &fi), FR_NO_FILE);
    // The root has no directory entry of its own, so there is nothing to report.
    EXPECT_EQ(f_stat(&fs, "/", &fi), FR_INVALID_NAME);
    FF_DIR dd;
    EXPECT_EQ(f_opendir(&fs, &dd, "/dir/f.txt"), FR_NO_PATH);
    // Read-only attribute.
    ASSERT_EQ(f_chmod(&fs, "/dir/f.txt", AM_RDO, AM_RDO), FR_OK);
    EXPECT_EQ(f_open(&fs, &f, "/dir/f.txt", FA_WRITE), FR_DENIED);
    EXPECT_EQ(f_unlink(&fs, "/dir/f.txt"), FR_DENIED);
    // The third argument gives the value and the fourth the bits to change, so this clears the
    // attribute. It must be gone before the next block, where refusals should come from the device
    // alone.
    ASSERT_EQ(f_chmod(&fs, "/dir/f.txt", 0, AM_RDO), FR_OK);
    // Write protection reported by the device's status.
    d.protect = true;
    EXPECT_EQ(f_open(&fs, &f, "/new", FA_WRITE | FA_CREATE_ALWAYS), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkdir(&fs, "/d2"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_unlink(&fs, "/dir/f.txt"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_rename(&fs, "/dir/f.txt", "/g"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_setlabel(&fs, "X"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_utime(&fs, "/dir/f.txt", &fi), FR_WRITE_PROTECTED);
    EXPECT_EQ(content("/dir/f.txt"), "x");  // reading still works
    d.protect = false;
    // A file opened before a remount is no longer valid.
    ASSERT_EQ(f_open(&fs, &f, "/dir/f.txt", FA_READ), FR_OK);
    ASSERT_EQ(f_mount(&fs), FR_OK);
    char c;
    UINT br;
    EXPECT_EQ(f_read(&f, &c, 1, &br), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    // Device errors.
    d.fail_read_after = 0;
    // A second volume object on the same device takes the failing mounts, so fs stays usable for
    // the steps after them.
    FATFS fs2;
    fs2.drv = &d;
    EXPECT_EQ(f_mount(&fs2), FR_DISK_ERR);
    d.noinit = true;
    EXPECT_EQ(f_mount(&fs2), FR_NOT_READY);
    d.noinit = false;
    fs2.part = 5;
    EXPECT_EQ(f_mount(&fs2), FR_INVALID_DRIVE);
    EXPECT_EQ(f_lseek(nullptr, 0), FR_INVALID_OBJECT);
    ASSERT_EQ(f_open(&fs, &f, "/dir/f.txt", FA_READ), FR_OK);
    // This fresh handle has no table in cltbl, so there is nowhere to build the map.
    EXPECT_EQ(f_lseek(&f, CREATE_LINKMAP), FR_INVALID_PARAMETER);
    // A failing write leaves the file with a sticky error, and the volume still consistent.
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&fs, &f, "/dir/w.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::string big = pattern(fs.csize * 512 * 2, 9);
    UINT bw;
    d.fail_write_after = 0;
    EXPECT_EQ(f_write(&f, big.data(), UINT(big.size()), &bw), FR_DISK_ERR);
    // The device accepts writes again from here, so the next error can come only from the state
    // kept in the open file.
    d.fail_write_after = -1;
    EXPECT_EQ(f_write(&f, big.data(), 1, &bw), FR_DISK_ERR);
    f_close(&f);
}

TEST_P(Ops, DiskFull) {
    DWORD nfree;
    ASSERT_EQ(f_getfree(&fs, &nfree), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&fs, &f, "/fill.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // At 65539 bytes the chunk is not a multiple of the cluster size, so writes start and end
    // inside clusters.
    std::string chunk = pattern(64 * 1024 + 3, 4);
    uint64_t total = 0;
    for (;;) {
        UINT bw;
        ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
        total += bw;
        // A full volume is reported by a short count with FR_OK, not by an error code. If the
        // space ends exactly at a chunk border, the next round writes 0 bytes and the loop still
        // ends.
        if (bw < chunk.size()) break;
    }
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree(&fs, &nfree), FR_OK);
    EXPECT_EQ(nfree, 0u);
    // Holds only when total is a whole number of clusters, so the last free cluster was used to
    // its end. With 4096-byte clusters 8192 gives 8192, but 8195 would be rounded up to 12288.
    EXPECT_EQ(total, uint64_t(fs.csize) * 512 * ((total + fs.csize * 512 - 1) / (fs.csize * 512)));
    FILINFO fi;
    ASSERT_EQ(f_stat(&fs, "/fill.bin", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, total);
    EXPECT_EQ(f_open(&fs, &f, "/no room.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);  // the entry fits
    UINT bw;
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_OK);
    // The new file has an entry but no cluster, so not even one byte can be stored.
    EXPECT_EQ(bw, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    expect_clean_now();
    ASSERT_EQ(f_unlink(&fs, "/fill.bin"), FR_OK);
    ASSERT_EQ(write_file(fs, "/no room.txt", "now fits"), "");
    expect_clean_now();
}

TEST_P(Ops, DirectoriesGrowAndReuseFreedEntries) {
    ASSERT_EQ(f_mkdir(&fs, "/many"), FR_OK);
    std::vector<std::string> want;
    // Each name has 37 to 39 characters. On FAT that is three long-name entries and a short one,
    // 128 bytes, so 300 files need 38400 bytes and the directory has to grow.
    for (int i = 0; i < 300; i++) {
        std::string n = "a fairly long file name, number " + std::to_string(i) + ".txt";
        ASSERT_EQ(write_file(fs, "/many/" + n, std::to_string(i)), "") << i;
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(fs, "/many"), want);
    expect_clean_now();
    for (int i = 0; i < 300; i += 2)
        ASSERT_EQ(f_unlink(&fs, ("/many/a fairly long file name, number " + std::to_string(i) + ".txt").c_str()), FR_OK);
    // Removing the even numbers left 150 odd ones with gaps between them. The new short names can
    // go into those gaps, and the total is 300 again.
    for (int i = 0; i < 150; i++) ASSERT_EQ(write_file(fs, "/many/s" + std::to_string(i), "s"), "") << i;
    EXPECT_EQ(list_dir(fs, "/many").size(), 300u);
    std::string got;
    ASSERT_TRUE(read_file(fs, "/many/a fairly long file name, number 299.txt", &got));
    EXPECT_EQ(got, "299");
    expect_clean_now();
    // Only FAT12 and FAT16 have a root directory of fixed size. On the other types it grows like
    // any directory.
    if (fs.fs_type == FS_FAT12 || fs.fs_type == FS_FAT16) {
        // The fixed root directory fills up.
        FRESULT res = FR_OK;
        int made = 0;
        // The limit ends the loop if the root never fills, and the FR_DENIED check below then
        // fails.
        while (made < 1000) {
            FIL f;
            res = f_open(&fs, &f, ("/root entry with a long name " + std::to_string(made)).c_str(),
                         FA_WRITE | FA_CREATE_NEW);
            if (res != FR_OK) break;
            // Without this close the table of open objects would fill first and end the loop with
            // a different code.
            f_close(&f);
            made++;
        }
        EXPECT_EQ(res, FR_DENIED);
        // Each name takes four entries, so a root of 512 entries, a common size, holds a little
        // under 128 of them.
        EXPECT_GT(made, 100);
        expect_clean_now();
    }
}

// The kind's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Kinds, Ops, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });
