// Bad and hostile images: the engine answers with an error, never a crash or a hang.
#include "fat_support.h"

#include <fstream>
#include <random>

using namespace fattest;

namespace {

// Little-endian bytes for patching on-disk fields: 1024 becomes 00 04.
std::string le16(unsigned v) { return std::string{char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

class Hostile : public Volume {
protected:
    // Byte offset of FAT entry `c` in the first FAT (FAT16 and FAT32 only).
    uint64_t fat_entry(DWORD c) const {
        // fatbase counts sectors. An entry is 4 bytes on FAT32 and 2 on FAT16; FAT12's 12-bit
        // entries do not fit this formula.
        return uint64_t(fs.fatbase) * 512 + c * (fs.fs_type == FS_FAT32 ? 4 : 2);
    }
    uint64_t cluster_offset(DWORD c) const { return (uint64_t(fs.database) + uint64_t(c - 2) * fs.csize) * 512; }
    // The raw short entry of a root file on FAT16 (offset in the image).
    uint64_t root_entry_of(const std::string& sfn) {
        // FAT16 keeps its root in a fixed area of n_rootdir entries, 32 bytes each, so a linear
        // scan finds the file. `sfn` is the name as stored: 11 characters, padded with spaces and
        // without the dot, such as "LOOP    BIN".
        uint64_t base = uint64_t(fs.dirbase) * 512;
        std::string root = read_bytes(img, base, fs.n_rootdir * 32);
        for (UINT i = 0; i < fs.n_rootdir; i++)
            if (root.compare(i * 32, 11, sfn) == 0) return base + i * 32;
        ADD_FAILURE() << "no entry " << sfn;
        return 0;
    }
    void put_fat16(DWORD c, unsigned v) { write_bytes(img, fat_entry(c), le16(v)); }
    void put_fat16_both(DWORD c, unsigned v) {
        put_fat16(c, v);
        // The second FAT starts fsize sectors after the first. Changing both keeps the copies in
        // agreement, so the damage is the same whichever one is read.
        write_bytes(img, fat_entry(c) + uint64_t(fs.fsize) * 512, le16(v));
    }
};

struct BpbPatch {
    const char* what;
    unsigned offset;
    std::string bytes;
};

}  // namespace

TEST_F(Hostile, BogusBootSectorsAreNotFileSystems) {
    format(8 << 20, FM_FAT | FM_SFD);
    unmount();
    const std::string good = read_bytes(img, 0, 512);
    // The strings are laid out to reach the right fields. In "larger than the disk" the 16-bit
    // total at 19 becomes 0, which hands over to the 32-bit total, and 2 + 11 bytes later
    // 0x7FFFFFFF lands on that field at offset 32. 500 root entries take 16000 bytes, which is not
    // a multiple of 512.
    const BpbPatch patches[] = {
        {"sector size 1024", 11, le16(1024)},
        {"sector size 0", 11, le16(0)},
        {"zero sectors per cluster", 13, std::string(1, '\0')},
        {"three sectors per cluster", 13, std::string(1, '\3')},
        {"no reserved sectors", 14, le16(0)},
        {"no FATs", 16, std::string(1, '\0')},
        {"three FATs", 16, std::string(1, '\3')},
        {"root entries not a sector multiple", 17, le16(500)},
        {"no root directory on FAT16", 17, le16(0)},
        {"no sectors", 19, le16(0) + std::string(13, '\0')},
        {"larger than the disk", 19, le16(0) + std::string(11, '\0') + le32(0x7FFFFFFF)},
        {"FAT too small for the clusters", 22, le16(1)},
        {"FAT larger than the volume", 22, le16(0xFFFF)},
        {"no jump instruction", 0, std::string(3, '\0')},
    };
    for (const auto& p : patches) {
        SCOPED_TRACE(p.what);
        write_bytes(img, 0, good);
        write_bytes(img, p.offset, p.bytes);
        FATFS f2;
        TestDisk d2;
        EXPECT_EQ(mount(f2, d2, img), FR_NO_FILESYSTEM);
        FILINFO fi;
        EXPECT_EQ(f_stat(&f2, "/x", &fi), FR_NO_FILESYSTEM);  // operations mount on demand, and fail too
    }
    write_bytes(img, 0, good);
    // The unpatched sector has to mount, which shows that the refusals above came from the patches
    // and not from the image.
    FATFS f2;
    TestDisk d2;
    EXPECT_EQ(mount(f2, d2, img), FR_OK);
    // A blank disk and random noise.
    std::string blank = make_image("blank.img", 1 << 20);
    EXPECT_EQ(mount(f2, d2, blank), FR_NO_FILESYSTEM);
    write_bytes(blank, 0, pattern(4096, 77));
    EXPECT_EQ(mount(f2, d2, blank), FR_NO_FILESYSTEM);
    // A partition table whose entries point off the disk or at nothing.
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x0C;
    mbr[446 + 8 + 3] = 0x40;  // sector 0x40000000
    mbr[462 + 4] = 0x06;
    mbr[462 + 8] = 0x10;      // sector 16: zeros
    mbr[510] = 0x55;
    mbr[511] = char(0xAA);
    write_bytes(blank, 0, mbr);
    // 0 lets the engine search the table; 1, 2 and 3 pick the entry off the disk, the one on zeros
    // and an empty one.
    for (BYTE part : {0, 1, 2, 3}) {
        f2.part = part;
        d2.open(blank);
        f2.drv = &d2;
        EXPECT_EQ(f_mount(&f2), FR_NO_FILESYSTEM) << int(part);
    }
}

TEST_F(Hostile, LoopsAndWildClusterNumbers) {
    format(8 << 20, FM_FAT | FM_SFD);
    ASSERT_EQ(fs.fs_type, FS_FAT16);
    const UINT csz = fs.csize * 512;
    ASSERT_EQ(write_file(fs, "/LOOP.BIN", pattern(4 * csz, 1)), "");
    ASSERT_EQ(write_file(fs, "/WILD.BIN", pattern(3 * csz, 2)), "");
    ASSERT_EQ(write_file(fs, "/START.BIN", pattern(2 * csz, 3)), "");
    ASSERT_EQ(f_mkdir(&fs, "/SUBDIR"), FR_OK);
    ASSERT_EQ(write_file(fs, "/SUBDIR/IN.TXT", "in"), "");
    unmount();
    // root_entry_of and the FAT helpers take the volume's geometry from `fs`. A throwaway mount
    // supplies it, and the copy stays usable while the image is edited with nothing mounted.
    TestDisk probe;
    FATFS pfs;
    ASSERT_EQ(mount(pfs, probe, img), FR_OK);
    fs = pfs;
    auto start_of = [&](const std::string& sfn) {
        std::string e = read_bytes(img, root_entry_of(sfn), 32);
        // Bytes 26 and 27 of a short entry hold the first cluster.
        return DWORD(uint8_t(e[26]) | uint8_t(e[27]) << 8);
    };
    DWORD loop = start_of("LOOP    BIN"), wild = start_of("WILD    BIN"), sub = start_of("SUBDIR     ");
    probe.close();
    // LOOP: the last cluster points back at the first, and the size claims far more.
    put_fat16_both(loop + 3, loop);
    write_bytes(img, root_entry_of("LOOP    BIN") + 28, le32(400 * csz));
    // WILD: the chain leaves the volume.
    put_fat16_both(wild + 1, 0xFFF0 - 1);
    // START: the first cluster is not a cluster at all.
    write_bytes(img, root_entry_of("START   BIN") + 26, le16(1));
    // SUBDIR: its one cluster follows itself.
    put_fat16_both(sub, sub);

    remount();
    std::string got;
    FRESULT res;
    read_file(fs, "/LOOP.BIN", &got, &res);  // terminates, whatever it returns
    EXPECT_FALSE(read_file(fs, "/WILD.BIN", &got, &res));
    EXPECT_EQ(res, FR_INT_ERR);
    EXPECT_FALSE(read_file(fs, "/START.BIN", &got, &res));
    EXPECT_EQ(res, FR_INT_ERR);
    FIL f;
    // Opening succeeds because the first cluster is fine. The seek to the last byte has to pass
    // the broken link after the second cluster.
    ASSERT_EQ(f_open(&fs, &f, "/WILD.BIN", FA_READ), FR_OK);
    EXPECT_EQ(f_lseek(&f, 3 * csz - 1), FR_INT_ERR);
    f_close(&f);
    list_dir(fs, "/SUBDIR", &res);  // terminates
    // Creating the file may succeed or fail in the looping directory. Only if it opens is the
    // close checked.
    EXPECT_EQ(f_open(&fs, &f, "/SUBDIR/new file with a long name.txt", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK
                  ? f_close(&f) : FR_OK, FR_OK);
    // Deleting walks the chain to free it, so the loop and the wild link must both surface as
    // errors.
    EXPECT_EQ(f_unlink(&fs, "/LOOP.BIN"), FR_INT_ERR);
    EXPECT_EQ(f_unlink(&fs, "/WILD.BIN"), FR_INT_ERR);
    DWORD nfree;
    EXPECT_EQ(f_getfree(&fs, &nfree), FR_OK);
}

// Random damage to the metadata of populated volumes: every operation must return.
struct FuzzKind {
    const char* name;
    uint64_t bytes;
    BYTE opt;
};

class Fuzz : public Hostile, public ::testing::WithParamInterface<FuzzKind> {};

TEST_P(Fuzz, DamagedMetadataNeverCrashes) {
    format(GetParam().bytes, GetParam().opt);
    ASSERT_EQ(f_mkdir(&fs, "/a dir"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs, "/a dir/sub"), FR_OK);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(write_file(fs, "/a dir/file number " + std::to_string(i), pattern(700 * i, i)), "");
    ASSERT_EQ(write_file(fs, "/a dir/sub/x.txt", "x"), "");
    ASSERT_EQ(f_setlabel(&fs, "FUZZ"), FR_OK);
    // Covers everything before the data area plus the first eight clusters, where directories
    // created early on a fresh volume can be hit too. It is computed before the unmount, while
    // `fs` describes the volume.
    const uint64_t meta_end = (uint64_t(fs.database) + 8ull * fs.csize) * 512;
    unmount();
    const std::string base = read_bytes(img, 0, size_t(meta_end));
    // The fixed seed makes the damage the same on each run, so a crash in some iteration can be
    // repeated.
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 150; iter++) {
        // Undoes the last round's damage in this range, so rounds do not build on each other
        // there. Data clusters behind meta_end keep what earlier rounds wrote.
        write_bytes(img, 0, base);
        int flips = 1 + int(rng() % 12);
        for (int k = 0; k < flips; k++) {
            uint64_t off = rng() % meta_end;
            write_bytes(img, off, std::string(1, char(rng())));
        }
        FATFS f2;
        TestDisk d2;
        // Refusing the damaged volume is a valid outcome. Results further down are ignored as
        // well: the test asks that calls return, not what they return.
        if (mount(f2, d2, img) != FR_OK) continue;
        FRESULT res;
        for (const char* dir : {"/", "/a dir", "/a dir/sub"}) {
            for (const auto& n : list_dir(f2, dir, &res)) {
                std::string got;
                if (!n.empty() && n.back() != '/') read_file(f2, std::string(dir) + "/" + n, &got);
            }
        }
        std::string junk;
        write_file(f2, "/a dir/new.bin", pattern(3000, iter));
        read_file(f2, "/a dir/new.bin", &junk);
        f_mkdir(&f2, "/made");
        f_rename(&f2, "/a dir/file number 3", "/made/renamed");
        f_unlink(&f2, "/a dir/file number 5");
        char label[64];
        f_getlabel(&f2, label, sizeof label, nullptr);
        DWORD nfree;
        f_getfree(&f2, &nfree);
        f_unmount(&f2);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fuzz,
                         ::testing::Values(FuzzKind{"fat12", 2 << 20, FM_FAT | FM_SFD},
                                           FuzzKind{"fat16", 8 << 20, FM_FAT | FM_SFD},
                                           FuzzKind{"fat32", 40 << 20, FM_FAT32 | FM_SFD},
                                           FuzzKind{"exfat", 16 << 20, FM_EXFAT | FM_SFD}),
                         [](const auto& info) { return std::string(info.param.name); });
