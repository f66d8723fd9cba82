// Our engine against the real tools: images made by mkfs.fat and by our f_mkfs, written
// by either side and read by the other, checked by fsck.fat after every step.
#include "fat_support.h"

#include <fstream>

using namespace fattest;

namespace {

struct Geometry {
    const char* name;
    // 0 means that the size is worked out from `clusters`.
    uint64_t bytes;
    std::string mkfs_args;  // for mkfs.fat
    BYTE type;
    DWORD clusters;         // 0: not checked
    DWORD shrink = 0;       // sectors taken off the volume after mkfs.fat
};

class Interop : public FatTest {
protected:
    // The temporary stream is closed at the end of its statement, so the data is in the file
    // before mcopy gets the path.
    std::string local(const std::string& data) {
        std::string p = file("local-" + std::to_string(counter++));
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    std::string tool_read(const std::string& img, uint64_t off, const std::string& path) {
        // A new output name for each call means that a failed mcopy cannot leave an earlier file's
        // content to be compared.
        std::string out = file("out-" + std::to_string(counter++));
        Shell r = sh("mcopy -n -i " + mt(img, off) + " " + q("::" + path) + " " + q(out));
        EXPECT_EQ(r.rc, 0) << path << ": " << r.out;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void tool_write(const std::string& img, uint64_t off, const std::string& path, const std::string& data) {
        // -o overwrites an existing file without asking, which would otherwise wait for an answer.
        Shell r = sh("mcopy -o -i " + mt(img, off) + " " + q(local(data)) + " " + q("::" + path));
        ASSERT_EQ(r.rc, 0) << path << ": " << r.out;
    }
    std::vector<std::string> tool_list(const std::string& img, uint64_t off, const std::string& path) {
        Shell r = sh("mdir -b -i " + mt(img, off) + " " + q("::" + path));
        EXPECT_EQ(r.rc, 0) << r.out;
        std::vector<std::string> names;
        size_t pos = 0;
        // mdir -b prints full paths, so the directory part is cut off: under "/sub",
        // "::/sub/data.bin" becomes "data.bin". The root already ends in a slash and gets no
        // second one. Lines without the prefix are dropped.
        std::string prefix = "::" + path + (path == "/" ? "" : "/");
        while (pos < r.out.size()) {
            size_t nl = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, nl - pos);
            pos = nl == std::string::npos ? r.out.size() : nl + 1;
            if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(prefix.size()));
        }
        // Sorting makes the comparison independent of the order of entries on disk.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Our engine writes the sample tree; mtools reads every file back.
    void engine_to_tools(const std::string& img, uint64_t off, uint64_t len, BYTE part) {
        {
            // The inner block ends the engine's access to the image before fsck and mtools open
            // it.
            FATFS fs;
            TestDisk d;
            ASSERT_EQ(mount(fs, d, img, part), FR_OK);
            for (const auto& dir : sample_dirs()) ASSERT_EQ(f_mkdir(&fs, dir.c_str()), FR_OK) << dir;
            for (const auto& f : sample_tree()) ASSERT_EQ(write_file(fs, f.path, f.data), "") << f.path;
        }
        expect_clean(img, false, off, len);
        for (const auto& f : sample_tree()) EXPECT_TRUE(same_data(tool_read(img, off, f.path), f.data)) << f.path;
        EXPECT_EQ(tool_list(img, off, "/sub"), (std::vector<std::string>{"Nested Dir/", "data.bin"}));
    }

    // mtools writes files (including over ours); our engine reads them.
    void tools_to_engine(const std::string& img, uint64_t off, uint64_t len, BYTE part) {
        // Needs a volume that engine_to_tools has filled: further down /sub/data.bin is replaced
        // and /readme.txt deleted.
        Shell r = sh("mmd -i " + mt(img, off) + " " + q("::/from tools") + " " + q("::/from tools/Ärger"));
        ASSERT_EQ(r.rc, 0) << r.out;
        // Entries 0 and 3 are used again by index at the end, so their places matter.
        std::vector<TreeFile> files = {
            {"/from tools/a long name written by mtools.txt", pattern(3333, 7)},
            {"/from tools/Ärger/grüße.bin", pattern(20000, 8)},
            {"/from tools/lower.c", "int main;\n"},
            {"/sub/data.bin", pattern(1234, 9)},  // replaces the engine's file
        };
        for (const auto& f : files) tool_write(img, off, f.path, f.data);
        r = sh("mdel -i " + mt(img, off) + " " + q("::/readme.txt"));
        ASSERT_EQ(r.rc, 0) << r.out;
        expect_clean(img, false, off, len);

        FATFS fs;
        TestDisk d;
        ASSERT_EQ(mount(fs, d, img, part), FR_OK);
        for (const auto& f : files) {
            std::string got;
            FRESULT res;
            EXPECT_TRUE(read_file(fs, f.path, &got, &res)) << f.path << " " << res;
            EXPECT_TRUE(same_data(got, f.data)) << f.path;
        }
        FILINFO fi;
        EXPECT_EQ(f_stat(&fs, "/readme.txt", &fi), FR_NO_FILE);
        EXPECT_EQ(list_dir(fs, "/from tools"),
                  (std::vector<std::string>{"a long name written by mtools.txt", "lower.c", "Ärger/"}));
        // Case-insensitive lookup of what mtools wrote.
        EXPECT_EQ(f_stat(&fs, "/FROM TOOLS/LOWER.C", &fi), FR_OK);
        EXPECT_STREQ(fi.fname, "lower.c");
        // Case folding maps one character to one character, so ß does not match SS. In the next
        // line only ü and plain letters differ in case, and the file is found.
        EXPECT_EQ(f_stat(&fs, "/from tools/äRGER/GRÜSSE.bin", &fi), FR_NO_FILE);
        EXPECT_EQ(f_stat(&fs, "/from tools/ärger/GRÜßE.BIN", &fi), FR_OK);

        // And the engine changes the tools' files: delete, rename over, append.
        EXPECT_EQ(f_unlink(&fs, "/from tools/lower.c"), FR_OK);
        // Renaming does not replace an existing target. It takes the delete that follows, and then
        // the same rename goes through.
        EXPECT_EQ(f_rename(&fs, "/from tools/a long name written by mtools.txt", "/from tools/Ärger/grüße.bin"), FR_EXIST);
        EXPECT_EQ(f_unlink(&fs, "/from tools/Ärger/grüße.bin"), FR_OK);
        EXPECT_EQ(f_rename(&fs, "/from tools/a long name written by mtools.txt", "/from tools/Ärger/grüße.bin"), FR_OK);
        EXPECT_EQ(write_file(fs, "/sub/data.bin", "+tail", FA_WRITE | FA_OPEN_APPEND), "");
        EXPECT_EQ(f_unmount(&fs), FR_OK);
        // Closed before the tools read the image again.
        d.close();
        expect_clean(img, false, off, len);
        // After the rename this path holds the data of the first file, not the 20000 bytes mtools
        // had put there.
        EXPECT_TRUE(same_data(tool_read(img, off, "/from tools/Ärger/grüße.bin"), files[0].data));
        EXPECT_TRUE(same_data(tool_read(img, off, "/sub/data.bin"), files[3].data + "+tail"));
        EXPECT_EQ(tool_list(img, off, "/from tools"), (std::vector<std::string>{"Ärger/"}));
    }

    int counter = 0;
};

// mkfs.fat picks the layout; sizes and cluster sizes chosen to hit the type boundaries.
const Geometry kMkfsFat[] = {
    {"fat12_small", 1440 * 1024, "-F 12", FS_FAT12, 0},
    {"fat12_4084", 0, "-F 12 -s 1 -r 512 -f 2", FS_FAT12, 4084},
    // mkfs.fat keeps clear of 4085 and 4086; a FAT16 of 4087 shrunk by two sectors has 4085.
    {"fat16_4085", 0, "-F 16 -s 1 -r 512 -f 2", FS_FAT16, 4085, 2},
    {"fat16_one_fat", 16 << 20, "-F 16 -f 1", FS_FAT16, 0},
    {"fat16_two_fats", 16 << 20, "-F 16 -f 2", FS_FAT16, 0},
    {"fat16_65524", 0, "-F 16 -s 1 -r 512 -f 2", FS_FAT16, 65524},
    {"fat32_65525", 0, "-F 32 -s 1 -f 2", FS_FAT32, 65525},
    {"fat32_40mb", 40 << 20, "-F 32", FS_FAT32, 0},
};

// Sectors for exactly `clusters` clusters of one sector with mkfs.fat's layout.
uint64_t bytes_for(BYTE type, DWORD clusters, int rsv, int root_sectors) {
    // A FAT has two reserved entries in front, hence c + 2. FAT12 packs an entry in 1.5 bytes,
    // rounded up: 4084 clusters need 6129 bytes, so 12 sectors. With one reserved sector, two FATs
    // and 32 root sectors the volume comes to 1 + 24 + 32 + 4084 = 4141 sectors.
    auto fat_sectors = [&](uint64_t c) {
        uint64_t b = type == FS_FAT12 ? ((c + 2) * 3 + 1) / 2 : type == FS_FAT16 ? (c + 2) * 2 : (c + 2) * 4;
        return (b + 511) / 512;
    };
    return (rsv + 2 * fat_sectors(clusters) + root_sectors + clusters) * 512;
}

}  // namespace

class MkfsFatImages : public Interop, public ::testing::WithParamInterface<Geometry> {};

TEST_P(MkfsFatImages, TypeDetectionAndBothDirections) {
    // A copy, because the -R option is appended to mkfs_args below.
    Geometry g = GetParam();
    std::string img;
    if (g.bytes) {
        img = make_image("disk.img", g.bytes);
    } else {
        bool f32 = g.type == FS_FAT32;
        // 512 root entries of 32 bytes fill 32 sectors; FAT32 has no fixed root area. The reserved
        // count assumed here is then forced on mkfs.fat with -R, so that both sides compute the
        // same layout.
        uint64_t bytes = bytes_for(g.type, g.clusters + g.shrink, f32 ? 32 : 1, f32 ? 0 : 32);
        img = make_image("disk.img", bytes);
        g.mkfs_args += f32 ? " -R 32" : " -R 1";
    }
    // -a turns off alignment, which could pad the layout and change the cluster count.
    Shell r = sh("mkfs.fat -a " + g.mkfs_args + " " + q(img));
    ASSERT_EQ(r.rc, 0) << r.out;
    if (g.shrink) {
        // Lowers the 16-bit sector total at offset 19. For 4087 clusters it is 1 + 32 + 32 + 4087
        // = 4152; two less leave 4085 clusters, since one cluster is one sector. The FATs keep
        // their size.
        std::string bpb = read_bytes(img, 19, 2);
        unsigned tot = uint8_t(bpb[0]) | uint8_t(bpb[1]) << 8;
        tot -= g.shrink;
        write_bytes(img, 19, std::string{char(tot), char(tot >> 8)});
    }
    if (g.clusters) {
        // Checks with fsck.fat that the intended count was reached. Otherwise a different mkfs.fat
        // layout would look like an error of the engine.
        Shell v = sh("fsck.fat -n -v " + q(img));
        ASSERT_NE(v.out.find(std::to_string(g.clusters) + " clusters"), std::string::npos)
            << "mkfs.fat made another layout:\n" << r.out << v.out;
    }
    {
        FATFS fs;
        TestDisk d;
        ASSERT_EQ(mount(fs, d, img), FR_OK);
        EXPECT_EQ(fs.fs_type, g.type);
        if (g.clusters) {
            // n_fatent includes the two reserved entries.
            EXPECT_EQ(fs.n_fatent - 2, g.clusters);
        }
        DWORD nfree;
        ASSERT_EQ(f_getfree(&fs, &nfree), FR_OK);
        // An empty FAT32 volume already uses one cluster for its root directory; the other types
        // keep the root outside the cluster area.
        EXPECT_EQ(nfree, fs.n_fatent - 2 - (g.type == FS_FAT32 ? 1 : 0));
    }
    engine_to_tools(img, 0, 0, 0);
    tools_to_engine(img, 0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MkfsFatImages, ::testing::ValuesIn(kMkfsFat),
                         [](const auto& info) { return std::string(info.param.name); });

struct OwnFormat {
    const char* name;
    uint64_t bytes;
    BYTE opt;
    // Cluster size in bytes; 0 leaves the choice to f_mkfs.
    DWORD au;
    BYTE nfats;
    BYTE type;
};

class OwnMkfs : public Interop, public ::testing::WithParamInterface<OwnFormat> {};

TEST_P(OwnMkfs, CleanUnderFsckAndReadableByTools) {
    const OwnFormat& p = GetParam();
    std::string img = make_image("disk.img", p.bytes);
    {
        FATFS fs;
        TestDisk d;
        d.open(img);
        fs.drv = &d;
        BYTE work[512];
        ASSERT_EQ(f_mkfs(&fs, p.opt, p.au, work, sizeof work, p.nfats), FR_OK);
        ASSERT_EQ(f_mount(&fs), FR_OK);
        EXPECT_EQ(fs.fs_type, p.type);
        EXPECT_EQ(fs.n_fats, p.nfats);
        if (p.au) {
            EXPECT_EQ(fs.csize * 512u, p.au);
        }
    }
    uint64_t off = 0, len = 0;
    // Without FM_SFD a partition table is written. The first entry's start sector is at 446 + 8 =
    // 454; its low three bytes are enough for images of this size.
    if (!(p.opt & FM_SFD)) {
        std::string mbr = read_bytes(img, 0, 512);
        ASSERT_EQ(uint8_t(mbr[510]), 0x55);
        off = uint64_t(uint8_t(mbr[454]) | uint8_t(mbr[455]) << 8 | uint8_t(mbr[456]) << 16) * 512;
        len = p.bytes - off;
        // An offset of 0 would point the tools at the partition table itself.
        ASSERT_GT(off, 0u);
    }
    expect_clean(img, false, off, len);
    // The tools are told the byte offset, while the engine gets part 0 and has to find the
    // partition on its own.
    engine_to_tools(img, off, len, 0);
    tools_to_engine(img, off, len, 0);
    if (off) {
        // The same volume selected explicitly as partition 1; partition 2 does not exist.
        FATFS fs;
        TestDisk d;
        EXPECT_EQ(mount(fs, d, img, 1), FR_OK);
        FATFS fs2;
        TestDisk d2;
        EXPECT_EQ(mount(fs2, d2, img, 2), FR_NO_FILESYSTEM);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, OwnMkfs,
                         ::testing::Values(OwnFormat{"fat12_sfd", 2 << 20, FM_FAT | FM_SFD, 0, 2, FS_FAT12},
                                           OwnFormat{"fat12_one_fat", 3 << 20, FM_FAT | FM_SFD, 1024, 1, FS_FAT12},
                                           OwnFormat{"fat16_sfd", 24 << 20, FM_FAT | FM_SFD, 0, 2, FS_FAT16},
                                           OwnFormat{"fat16_mbr", 8 << 20, FM_ANY, 0, 2, FS_FAT16},
                                           OwnFormat{"fat32_sfd", 48 << 20, FM_FAT32 | FM_SFD, 0, 2, FS_FAT32},
                                           OwnFormat{"fat32_mbr", 80 << 20, FM_FAT32, 1024, 2, FS_FAT32}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the board's glue does: FAT without a partition table, then FAT32 when that is refused.
struct FallbackCase {
    uint64_t bytes;
    BYTE opt;
    FRESULT expect;
};

TEST_F(Interop, MkfsAbortsWhenTheSizeDoesNotSuitTheType) {
    const FallbackCase cases[] = {
        {3ull << 30, FM_FAT | FM_SFD, FR_MKFS_ABORTED},  // too many clusters for FAT16
        {3ull << 30, FM_FAT32 | FM_SFD, FR_OK},
        {8 << 20, FM_FAT32 | FM_SFD, FR_MKFS_ABORTED},   // too few clusters for FAT32
        {8 << 20, FM_FAT | FM_SFD, FR_OK},
        {16 << 10, FM_FAT | FM_SFD, FR_MKFS_ABORTED},    // nothing fits in 32 sectors
        {40ull << 30, FM_ANY | FM_SFD, FR_OK},            // large enough that any type means exFAT
        {8 << 20, FM_ANY | FM_SFD, FR_OK},                // small: FAT
    };
    for (const auto& c : cases) {
        std::string img = make_image("fb.img", c.bytes);
        FATFS fs;
        TestDisk d;
        d.open(img);
        fs.drv = &d;
        BYTE work[512];
        EXPECT_EQ(f_mkfs(&fs, c.opt, 0, work, sizeof work), c.expect) << c.bytes << " " << int(c.opt);
        if (c.expect == FR_OK) {
            ASSERT_EQ(f_mount(&fs), FR_OK);
            // FM_ANY combines several bits, so the test compares the whole mask; a single type
            // flag must not count as "any". Above 32 GiB that choice means exFAT, and the 8 MiB
            // case means FAT16.
            BYTE want = (c.opt & FM_ANY) == FM_ANY ? (c.bytes > (32ull << 30) ? FS_EXFAT : FS_FAT16)
                        : (c.opt & FM_FAT32) ? FS_FAT32 : FS_FAT16;
            EXPECT_EQ(fs.fs_type, want) << c.bytes;
            expect_clean(img, want == FS_EXFAT);
        }
    }
}

// The board's drive: a partition table whose one partition starts right after it; the
// volume is formatted and mounted as partition 1 and the table is left alone.
TEST_F(Interop, FormatInsideAnExistingPartition) {
    const uint64_t bytes = 8 << 20;
    std::string img = make_image("part.img", bytes);
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x06;
    // 8 MiB are 16384 sectors. The table takes the first, which leaves 16383 for the partition.
    uint32_t start = 1, count = uint32_t(bytes / 512 - 1);
    for (int i = 0; i < 4; i++) {
        mbr[446 + 8 + i] = char(start >> (8 * i));
        mbr[446 + 12 + i] = char(count >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = char(0xAA);
    write_bytes(img, 0, mbr);
    FATFS fs;
    TestDisk d;
    d.open(img);
    fs.drv = &d;
    fs.part = 1;
    BYTE work[512];
    // The partition exists but holds no file system yet. Drive and partition number stay set in
    // `fs` for f_mkfs.
    EXPECT_EQ(f_mount(&fs), FR_NO_FILESYSTEM);
    ASSERT_EQ(f_mkfs(&fs, FM_ANY, 0, work, sizeof work), FR_OK);
    // As the board does: label and a directory right after formatting, no explicit mount.
    ASSERT_EQ(f_setlabel(&fs, "TAVRIN"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/.fseventsd"), FR_OK);
    // The volume begins at the partition's first sector, and the next check shows that formatting
    // left the table unchanged byte for byte.
    EXPECT_EQ(fs.volbase, 1u);
    EXPECT_EQ(read_bytes(img, 0, 512), mbr);
    ASSERT_EQ(write_file(fs, "/code.py", "print(\"Hello World!\")\n"), "");
    ASSERT_EQ(f_unmount(&fs), FR_OK);
    // Partition 1 starts at sector 1, so the tools get byte offset 512.
    expect_clean(img, false, 512, bytes - 512);
    EXPECT_EQ(tool_read(img, 512, "/code.py"), "print(\"Hello World!\")\n");
    Shell r = sh("mlabel -s -i " + mt(img, 512) + " ::");
    EXPECT_NE(r.out.find("TAVRIN"), std::string::npos) << r.out;
    // Whole-device mode finds the same volume through the table.
    FATFS fs0;
    TestDisk d0;
    ASSERT_EQ(mount(fs0, d0, img, 0), FR_OK);
    std::string got;
    EXPECT_TRUE(read_file(fs0, "/CODE.PY", &got));
}

TEST_F(Interop, MkfsParameterAndDeviceErrors) {
    std::string img = make_image("p.img", 8 << 20);
    FATFS fs;
    TestDisk d;
    d.open(img);
    fs.drv = &d;
    BYTE work[1024];
    // 1536 bytes are whole sectors, but three of them; 100 in the next call is less than one
    // sector.
    EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 1536, work, sizeof work), FR_INVALID_PARAMETER);  // not a power of two
    EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 100, work, sizeof work), FR_INVALID_PARAMETER);   // not whole sectors
    EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 0, work, sizeof work, 3), FR_INVALID_PARAMETER);
    fs.part = 2;  // no partition table on a blank disk
    EXPECT_EQ(f_mkfs(&fs, FM_ANY, 0, work, sizeof work), FR_MKFS_ABORTED);
    fs.part = 0;
    // Each switch is turned off again before the next case, so an error has a single cause.
    d.protect = true;
    EXPECT_EQ(f_mkfs(&fs, FM_ANY, 0, work, sizeof work), FR_WRITE_PROTECTED);
    d.protect = false;
    d.noinit = true;
    EXPECT_EQ(f_mkfs(&fs, FM_ANY, 0, work, sizeof work), FR_NOT_READY);
    d.noinit = false;
    // Writing is made to fail at three different points. The image may be left half formatted, and
    // the formats after the loop have to succeed on top of that.
    for (long n : {0L, 3L, 20L}) {
        d.fail_write_after = n;
        EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 0, work, sizeof work), FR_DISK_ERR) << n;
    }
    d.fail_write_after = -1;
    // A larger work buffer is used whole; the result is the same volume.
    EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 0, work, sizeof work), FR_OK);
    // A null buffer of size 0 is accepted too. This is the format that the mount and fsck below
    // look at.
    EXPECT_EQ(f_mkfs(&fs, FM_FAT | FM_SFD, 0, nullptr, 0), FR_OK);
    EXPECT_EQ(f_mount(&fs), FR_OK);
    expect_clean(img, false);
}
