// The fresh layout, and disk.dat as format_image, load_image and save_image
// leave it, failures included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/console.h"
#include "os/files.h"
#include "fs/fs.h"
#include "shell/shell.h"
#include "support.h"

namespace {

// Copies the four bytes out instead of casting the pointer, so an offset needs no alignment. The
// value is read in the host's byte order, and nothing checks the range: offset + 4 must not pass
// the end of bytes.
int32_t int_at(const std::string& bytes, std::size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

TEST(FreshImage, BlockTableAndRootAsFormatted) {
    FsState fs;
    fresh_fs(fs);
    for (int b = 0; b < kBlockCount; b++) {
        const FatEntry& e = edit_fat_entry(fs.image, b);
        // Blocks 1 to 79 each link to the next and block 80 ends that chain with -1; every other
        // block, the root's included, stands alone with -1.
        int32_t next = (b >= 1 && b <= 79) ? b + 1 : -1;
        ASSERT_EQ(e.next, next) << b;
        ASSERT_EQ(e.state, b < kFirstDataBlock ? '1' : '0') << b;
    }
    const DirBlock& root = edit_dir(fs.image, kRootBlock);
    // The root has no parent, so both "." and ".." lead back to the root block itself.
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(root.entries[i].name, i == 0 ? "." : "..");
        EXPECT_EQ(root.entries[i].kind, '1');
        EXPECT_EQ(root.entries[i].size, 892);
        EXPECT_EQ(root.entries[i].first_block, kRootBlock);
        EXPECT_EQ(root.entries[i].link_block, kRootBlock);
        EXPECT_EQ(root.entries[i].is_root, 1);
    }
    for (int i = 2; i < kDirEntries; i++) {
        EXPECT_EQ(root.entries[i].first_block, -1);
        EXPECT_EQ(root.entries[i].link_block, -1);
        EXPECT_EQ(root.entries[i].name[0], '\0');
    }
    EXPECT_EQ(root.file_count, 0);
    EXPECT_EQ(root.dir_count, 0);
    EXPECT_EQ(allocate_block(fs.image), kFirstDataBlock);
    // Counted after the allocation above and still expecting every data block free: allocate_block
    // picks a block but does not mark it used.
    EXPECT_EQ(count_free_blocks(fs.image), kBlockCount - kFirstDataBlock);
}

// Runs each test inside its own temporary folder, because the image name is relative to the
// working directory, and collects the shell's messages in memory.
class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        console_open_memory(con, "");
    }
    void TearDown() override {
        // Also runs after a failed ASSERT, so an armed failure cannot reach the next test.
        file_fail_operation(0, false);
        chdir("/");
    }
    // The outcome, with the line the shell prints for it added to con.out.
    template <class Result>
    Result shown(Result r) {
        // The text depends on the result's type as well as its number: -1 from a format and -1
        // from a load print differently spaced lines. Success adds nothing.
        put(con, outcome_text(r));
        return r;
    }
    TempDir dir;
    Console con;
    FsState fs;
};

TEST_F(ImageFile, FormatWritesTheFreshImageByteForByte) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    std::string disk = read_file("disk.dat");
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(kImageSize));
    // Raw offsets check the layout on disk without the structs: the table starts at byte 1024 with
    // 8 bytes an entry, so entry 1 is at 1032, and the state of entry 82 is at 1024 + 656 + 4 =
    // 1684.
    EXPECT_EQ(int_at(disk, 1024 + 8 * 1), 2);
    EXPECT_EQ(disk[1024 + 8 * 82 + 4], '0');
    EXPECT_EQ(int_at(disk, 81 * 1024 + 40), 81);
    EXPECT_EQ(con.out, "");
    struct stat st;
    ASSERT_EQ(stat("disk.dat", &st), 0);
    // The mask can only be read by setting it, so the second call puts it back. A mask of 022
    // leaves 0644, one of 077 leaves 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(ImageFile, LoadTakesTheFirstImageSizeBytesAndRefusesAShorterFile) {
    std::string disk(kImageSize, '\0');
    disk[kImageSize - 1] = 'z';
    write_file("disk.dat", disk + "tail");
    ASSERT_EQ(shown(load_image(fs.image, kImageFileName)), 0);
    EXPECT_EQ(fs.image.disk->blocks[kBlockCount - 1].bytes[kBlockSize - 1], 'z');
    EXPECT_EQ(fs.path, "Root:");
    EXPECT_EQ(fs.current, kRootBlock);
    ASSERT_EQ(shown(save_image(fs.image, kImageFileName)), 0);  // cut to the image size
    EXPECT_EQ(read_file("disk.dat"), disk);

    // One byte short of an image is already refused, with -2; a file that is not there gives -1.
    write_file("disk.dat", disk.substr(1));
    EXPECT_EQ(shown(load_image(fs.image, kImageFileName)), -2);
    unlink("disk.dat");
    EXPECT_EQ(shown(load_image(fs.image, kImageFileName)), -1);
    EXPECT_EQ(con.out, "Error:\nCannot read file\nError:\nCannot open file\n");
}

TEST_F(ImageFile, AFailedSaveAtAnyStepLeavesDiskDatWholeAndTheImageInMemory) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    const std::string old_disk = read_file("disk.dat");
    ASSERT_EQ(shown(load_image(fs.image, kImageFileName)), 0);
    fs.image.disk->blocks[200].bytes[7] = 'x';  // a change to save
    file_fail_operation(0, false);
    ASSERT_EQ(shown(save_image(fs.image, kImageFileName)), 0);
    // This must be the count of the one save above: in the loop, an n past the save's last
    // operation would hit nothing and the save would succeed.
    long operations = file_operation_count();
    ASSERT_GE(operations, 4);  // create, write, sync, rename
    // The counted save succeeded, so the old bytes go back and the change is made again; memory
    // and disk then differ in that one byte.
    write_file("disk.dat", old_disk);
    ASSERT_EQ(shown(load_image(fs.image, kImageFileName)), 0);
    fs.image.disk->blocks[200].bytes[7] = 'x';
    for (bool persistent : {false, true}) {
        for (long n = 1; n <= operations; n++) {
            con.out.clear();
            file_fail_operation(n, persistent);
            SaveResult r = shown(save_image(fs.image, kImageFileName));
            file_fail_operation(0, false);
            // Only the first operation, the create, counts as a failure to open; whatever fails
            // later is a write error.
            EXPECT_EQ(r, n == 1 ? -1 : -2) << n;
            EXPECT_EQ(con.out, n == 1 ? "Error:\nCannot open file\n" : "Error:\nFile write error!\n");
            ASSERT_NE(fs.image.disk, nullptr);
            EXPECT_TRUE(read_file("disk.dat") == old_disk) << n;
            EXPECT_EQ(count_entries(dir.path), 1) << n;  // no temporary file left behind
        }
    }
    // After all those failures the same image in memory still saves, with its change at byte 200 *
    // 1024 + 7 = 204807.
    ASSERT_EQ(shown(save_image(fs.image, kImageFileName)), 0);
    EXPECT_EQ(read_file("disk.dat")[200 * 1024 + 7], 'x');
}

TEST_F(ImageFile, FormatFailuresAreReportedWithTheirOwnTexts) {
    file_fail_operation(1, false);
    EXPECT_EQ(shown(format_image(kImageFileName)), -1);
    file_fail_operation(2, false);
    EXPECT_EQ(shown(format_image(kImageFileName)), -2);
    EXPECT_EQ(con.out, "Error:\n Cannot open file \nError:\n File write error! \n");
    // Neither failure leaves anything in the folder, be it a partial disk.dat or a temporary file.
    EXPECT_EQ(count_entries(dir.path), 0);
}

TEST_F(ImageFile, SaveKeepsThePermissionBitsOfTheOldFile) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    // 0640 differs from the 0644 a new image asks for, so the check fails if a save that replaces
    // the file by a rename does not carry the old bits over.
    ASSERT_EQ(chmod("disk.dat", 0640), 0);
    ASSERT_EQ(shown(load_image(fs.image, kImageFileName)), 0);
    ASSERT_EQ(shown(save_image(fs.image, kImageFileName)), 0);
    struct stat st;
    ASSERT_EQ(stat("disk.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
