// The fresh layout, and disk.dat as format_image, load_image and save_image
// leave it, failures included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/console.h"
#include "os/storage.h"
#include "fs/fs.h"
#include "shell/shell.h"
#include "support.h"

namespace {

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
        int32_t next = (b >= 1 && b <= 79) ? b + 1 : -1;
        ASSERT_EQ(e.next, next) << b;
        ASSERT_EQ(e.state, b < kFirstDataBlock ? '1' : '0') << b;
    }
    const DirBlock& root = edit_dir(fs.image, kRootBlock);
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
    EXPECT_EQ(count_free_blocks(fs.image), kBlockCount - kFirstDataBlock);
}

// The running free count against a scan of the table, through every way a
// block's state changes: allocation, freeing, and direct edits of an entry.
TEST(FreeCount, StaysTheNumberOfFreeDataBlocksWhateverChangesTheTable) {
    FsState fs;
    fresh_fs(fs);
    auto scanned = [&] {
        int n = 0;
        for (int b = kFirstDataBlock; b < kBlockCount; b++) n += fat_entry(fs.image, b).state == kStateFree;
        return n;
    };
    ASSERT_EQ(count_free_blocks(fs.image), scanned());
    ASSERT_EQ(create_file(fs, "a"), 0);
    ASSERT_EQ(open_file(fs, "a"), 0);
    std::string text(300 * kBlockSize, 'a');
    ASSERT_EQ(append_to_file(fs, find_open_slot(fs, "a"), text.data(), text.size()), 0);
    EXPECT_EQ(count_free_blocks(fs.image), scanned());
    EXPECT_EQ(count_free_blocks(fs.image), kBlockCount - kFirstDataBlock - 300);
    for (int b : {90, 127, 128, 5000, kBlockCount - 1}) edit_fat_entry(fs.image, b).state = b % 2 ? 'x' : kStateUsed;
    edit_fat_entry(fs.image, 3).state = kStateFree;  // not a data block: never counted
    EXPECT_EQ(count_free_blocks(fs.image), scanned());
    ASSERT_EQ(close_file(fs, "a"), 0);
    ASSERT_EQ(delete_file(fs, "a"), 0);
    EXPECT_EQ(count_free_blocks(fs.image), scanned());
    // A table block written as bytes, whole or in part.
    reinterpret_cast<FatEntry*>(edit_block(fs.image, kFatFirstBlock + 2))[5].state = kStateUsed;
    EXPECT_EQ(count_free_blocks(fs.image), scanned());
    unsigned char* whole = overwrite_block(fs.image, kFatFirstBlock + 3);
    std::memcpy(whole, block_bytes(fs.image, kFatFirstBlock + 2), kBlockSize);
    EXPECT_EQ(count_free_blocks(fs.image), scanned());
}

// The allocation against a plain scan of the table, while blocks are taken,
// given back and written as whole table blocks, from random starting points:
// the table blocks it passes over as full never hide a free block.
TEST(Allocation, AlwaysTheLowestFreeBlockFromTheStart) {
    FsState fs;
    fresh_fs(fs);
    Image& img = fs.image;
    auto scanned = [&](int32_t start) {
        for (int32_t b = start < kFirstDataBlock ? kFirstDataBlock : start; b < kBlockCount; b++)
            if (fat_entry(img, b).state == kStateFree) return b;
        return kNoBlock;
    };
    uint32_t x = 7;
    auto next_random = [&] { return x = x * 1103515245u + 12345u, (x >> 8) % kBlockCount; };
    for (int round = 0; round < 12000; round++) {
        int32_t start = static_cast<int32_t>(next_random());
        ASSERT_EQ(allocate_block_from(img, start), scanned(start)) << "round " << round << ", from " << start;
        int32_t k = allocate_block(img);
        ASSERT_EQ(k, scanned(kFirstDataBlock)) << "round " << round;
        switch (next_random() % 8) {
        case 0: {  // a block given back, anywhere
            int32_t b = kFirstDataBlock + static_cast<int32_t>(next_random()) % (kBlockCount - kFirstDataBlock);
            edit_fat_entry(img, b).state = kStateFree;
            break;
        }
        case 1: {  // a table block written as bytes, one of its entries freed
            int32_t b = kFirstDataBlock + static_cast<int32_t>(next_random()) % (kBlockCount - kFirstDataBlock);
            unsigned char* t = edit_block(img, kFatFirstBlock + b / kFatPerBlock);
            reinterpret_cast<FatEntry*>(t)[b % kFatPerBlock].state = kStateFree;
            break;
        }
        default:
            if (k != kNoBlock) edit_fat_entry(img, k).state = kStateUsed;
        }
    }
    EXPECT_GT(kBlockCount - kFirstDataBlock - count_free_blocks(img), 5000);  // the disk filled far up
}

// What an allocation reads of the table stays the same however many blocks
// are in use: taking the last 200 free blocks of a disk whose other blocks
// are all in use, one at a time as create does, reads each full table block
// once, not once per allocation.
TEST(Allocation, PassesOverTableBlocksAlreadyFoundFull) {
    FsState fs;
    fresh_fs(fs);
    Image& img = fs.image;
    int free_seen = 0;
    for (int32_t b = kBlockCount - 1; b >= kFirstDataBlock; b--)
        if (free_seen++ >= 200) edit_fat_entry(img, b).state = kStateUsed;
    img.entries_scanned = 0;
    for (int i = 0; i < 200; i++) {
        int32_t k = allocate_block(img);
        ASSERT_EQ(k, kBlockCount - 200 + i);
        edit_fat_entry(img, k).state = kStateUsed;
    }
    EXPECT_EQ(allocate_block(img), kNoBlock);
    // Once through the table, then at most the two table blocks the last
    // blocks lie in per allocation (a scan from 82 each time reads 2 million).
    EXPECT_LE(img.entries_scanned, static_cast<uint64_t>(kBlockCount + 201 * 2 * kFatPerBlock));
}

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        console_open_memory(con, "");
    }
    void TearDown() override {
        close_disk(df);
        file_fail_operation(0, false);
        chdir("/");
    }
    // The outcome, with the line the shell prints for it added to con.out.
    template <class Result>
    Result shown(Result r) {
        put(con, outcome_text(r));
        return r;
    }
    TempDir dir;
    Console con;
    FsState fs;
    DiskFile df;
};

TEST_F(ImageFile, FormatWritesTheFreshImageByteForByte) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    std::string disk = read_file("disk.dat");
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(kImageSize));
    EXPECT_EQ(int_at(disk, 1024 + 8 * 1), 2);
    EXPECT_EQ(disk[1024 + 8 * 82 + 4], '0');
    EXPECT_EQ(int_at(disk, 81 * 1024 + 40), 81);
    EXPECT_EQ(con.out, "");
    struct stat st;
    ASSERT_EQ(stat("disk.dat", &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(ImageFile, LoadTakesTheFirstImageSizeBytesAndRefusesAShorterFile) {
    std::string disk(kImageSize, '\0');
    disk[kImageSize - 1] = 'z';
    write_file("disk.dat", disk + "tail");
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    ASSERT_EQ(shown(load_image(fs.image, df)), 0);
    EXPECT_EQ(block_bytes(fs.image, kBlockCount - 1)[kBlockSize - 1], 'z');
    EXPECT_EQ(fs.path, "Root:");
    EXPECT_EQ(fs.current, kRootBlock);
    edit_block(fs.image, 9000)[0] = 'a';
    ASSERT_EQ(shown(save_image(fs.image, df)), 0);  // cut to the image size
    disk[9000 * 1024] = 'a';
    EXPECT_EQ(read_file("disk.dat"), disk);
    close_disk(df);

    write_file("disk.dat", disk.substr(1));
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    EXPECT_EQ(shown(load_image(fs.image, df)), -2);
    close_disk(df);
    unlink("disk.dat");
    EXPECT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kMissing);
    EXPECT_EQ(shown(LoadResult::kCannotOpen), -1);
    EXPECT_EQ(con.out, "Error:\nCannot read file\nError:\nCannot open file\n");
}

// A change to a block free on disk (written in place) and one to a block in
// use (journaled). A failure at any operation, once or from then on: the
// old image for every reader, no file left but a journal whose undo failed
// too, the image in memory as it was, and a save once the cause is gone.
TEST_F(ImageFile, AFailedSaveAtAnyStepLeavesDiskDatWholeAndTheImageInMemory) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    const std::string old_disk = read_file("disk.dat");
    auto change = [&] {
        edit_block(fs.image, 200)[7] = 'x';
        edit_dir(fs.image, kRootBlock).file_count = 3;
    };
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    ASSERT_EQ(shown(load_image(fs.image, df)), 0);
    change();
    file_fail_operation(0, false);
    ASSERT_EQ(shown(save_image(fs.image, df)), 0);
    const long operations = file_operation_count();
    ASSERT_GE(operations, 8);  // create, 2 writes of the journal, 2 in place, 2 syncs, unlink, folder syncs
    const std::string new_disk = read_file("disk.dat");
    close_disk(df);
    int kept = 0;
    for (bool persistent : {false, true}) {
        for (long n = 1; n <= operations; n++) {
            SCOPED_TRACE(testing::Message() << "operation " << n << (persistent ? " on" : ""));
            write_file("disk.dat", old_disk);
            ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
            ASSERT_EQ(load_image(fs.image, df), 0);
            change();
            con.out.clear();
            file_fail_operation(n, persistent);
            SaveResult r = shown(save_image(fs.image, df));
            file_fail_operation(0, false);
            EXPECT_NE(r, 0);
            if (n == 1) {
                EXPECT_EQ(con.out, "Error:\nCannot open file\n");
            }
            ASSERT_NE(fs.image.disk, nullptr);
            EXPECT_TRUE(fs.image.changed.test(200) && fs.image.changed.test(kRootBlock));
            // Every reader: a shared open undoes a kept journal in memory.
            DiskFile reader;
            Image seen;
            ASSERT_EQ(open_disk(reader, kImageFileName, LockMode::kShared), OpenDiskResult::kInUse);
            close_disk(df);
            ASSERT_EQ(open_disk(reader, kImageFileName, LockMode::kShared), OpenDiskResult::kOk);
            ASSERT_EQ(load_image(seen, reader), 0);
            // The last three operations sync the cleared mark, unlink the
            // journal and sync the folder: failing there with every later
            // operation too, the save leaves the new image (see undo_save),
            // and before the last one the journal it no longer names.
            const bool last_step = persistent && n >= operations - 2;
            const bool leftover = last_step && n < operations;
            EXPECT_EQ(dir_at(seen, kRootBlock).file_count, last_step ? 3 : 0);
            close_disk(reader);
            if (r != SaveResult::kJournalKept) {  // else the journal makes it old
                EXPECT_TRUE(same_image_as_seen(read_file("disk.dat"), last_step ? new_disk : old_disk));
            }
            kept += r == SaveResult::kJournalKept;
            EXPECT_EQ(count_entries(dir.path), r == SaveResult::kJournalKept || leftover ? 2 : 1);
            // The cause gone, the same image saves (undoing a kept journal first).
            ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
            EXPECT_EQ(df.journal, r == SaveResult::kJournalKept ? JournalState::kRolledBack : JournalState::kNone);
            EXPECT_EQ(shown(save_image(fs.image, df)), 0);
            close_disk(df);
            EXPECT_TRUE(read_file("disk.dat") == new_disk);
            EXPECT_EQ(count_entries(dir.path), 1);
        }
    }
    EXPECT_GT(kept, 0);
}

TEST_F(ImageFile, FormatFailuresAreReportedWithTheirOwnTexts) {
    file_fail_operation(1, false);
    EXPECT_EQ(shown(format_image(kImageFileName)), -1);
    file_fail_operation(2, false);
    EXPECT_EQ(shown(format_image(kImageFileName)), -2);
    EXPECT_EQ(con.out, "Error:\n Cannot open file \nError:\n File write error! \n");
    EXPECT_EQ(count_entries(dir.path), 0);
}

TEST_F(ImageFile, SaveKeepsThePermissionBitsOfTheOldFile) {
    ASSERT_EQ(shown(format_image(kImageFileName)), 0);
    ASSERT_EQ(chmod("disk.dat", 0640), 0);
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    ASSERT_EQ(shown(load_image(fs.image, df)), 0);
    edit_dir(fs.image, kRootBlock).file_count = 1;
    ASSERT_EQ(shown(save_image(fs.image, df)), 0);
    struct stat st;
    ASSERT_EQ(stat("disk.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
