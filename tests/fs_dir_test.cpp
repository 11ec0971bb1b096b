// mkdir, rmdir and dir on an in-memory image.
#include <climits>

#include "fs_fixture.h"

namespace {

using DirTest = FsTest;

// The "." and ".." lines carry four leading tabs where a named entry shows its creation time and
// one tab. Neither of the two is counted, so both totals are 0 in a new directory.
const char kEmptyListing[] =
    "\t\t\t\t.\t\t<DIR>\t\n"
    "\t\t\t\t..\t\t<DIR>\t\n"
    "\n\t\t  total file number:\t0\n"
    "\t\ttotal direct number:\t0\n";

TEST_F(DirTest, MkdirFillsTheEntryAndLaysOutTheNewBlock) {
    // The filler is neither 0 nor a likely field value, so bytes mkdir leaves alone can be told
    // from bytes it clears. It goes in before the snapshot so that it doesn't count as a change.
    std::memset(bytes_of(82), 0xAB, kBlockSize);  // whatever the block held before
    FsSnapshot before = snapshot();
    ASSERT_EQ(make_dir(fs, "p"), 0);

    // Slots 0 and 1 belong to "." and "..", so the first named entry lands in slot 2.
    const DirEntry& e = cwd().entries[2];
    EXPECT_STREQ(e.name, "p");
    EXPECT_STREQ(e.created, kFixedTime);
    EXPECT_EQ(e.kind, kKindDir);
    EXPECT_EQ(e.size, 892);
    EXPECT_EQ(e.first_block, 82);
    EXPECT_EQ(e.link_block, 82);
    EXPECT_EQ(e.is_root, 0);
    EXPECT_EQ(cwd().dir_count, 1);
    EXPECT_EQ(cwd().file_count, 0);
    // Block 82 is the lowest data block, and its table entry lies in block 1 + 82 / 128 = 1. That
    // is why block 1 is among the changed blocks below.
    EXPECT_EQ(fat(82).state, kStateUsed);
    EXPECT_EQ(fat(82).next, kNoBlock);

    const DirBlock& child = edit_dir(fs.image, 82);
    EXPECT_STREQ(child.entries[0].name, ".");
    EXPECT_EQ(child.entries[0].first_block, 82);
    EXPECT_EQ(child.entries[0].is_root, 0);
    EXPECT_STREQ(child.entries[1].name, "..");
    EXPECT_EQ(child.entries[1].first_block, kRootBlock);
    EXPECT_EQ(child.entries[1].link_block, kRootBlock);
    // The ".." entry records whether the parent is the root, not whether this directory is. It is
    // 1 here and 0 for the grandchild made below, whose parent is block 82.
    EXPECT_EQ(child.entries[1].is_root, 1);
    for (int i = 2; i < kDirEntries; i++) EXPECT_EQ(child.entries[i].first_block, kNoBlock);
    EXPECT_EQ(child.file_count, 0);
    EXPECT_EQ(child.dir_count, 0);
    // bytes behind the DirBlock are never written
    for (int i = kDirRecordSize; i < kBlockSize; i++) ASSERT_EQ(bytes_of(82)[i], 0xAB);
    // the block table (block 1), the root and the new block; nothing else
    EXPECT_EQ(changed_blocks(before), (std::set<int>{1, 81, 82}));

    std::string path = "p";
    ASSERT_EQ(change_dir(fs, path), 0);
    std::string listing;
    list_dir(fs, listing);
    EXPECT_EQ(listing, kEmptyListing);
    ASSERT_EQ(make_dir(fs, "q"), 0);
    const DirBlock& grandchild = edit_dir(fs.image, 83);
    EXPECT_EQ(grandchild.entries[1].first_block, 82);
    EXPECT_EQ(grandchild.entries[1].is_root, 0);
}

// setup: what the directory and disk hold before mkdir of name.
enum Setup { kFresh, kFullDir, kDiskFull, kFullDirDiskFull };

struct MkdirCase {
    const char* name;
    Setup setup;
    int expected;
};

TEST_F(DirTest, MkdirChecksInOrderAndARefusalChangesNothing) {
    // The table keeps raw pointers from c_str(), so both strings must outlive it.
    const std::string long_word(100, 'x');
    const std::string long_with_backslash = long_word + "\\";
    // Where a case breaks several rules at once, the expected code shows which check comes first:
    // backslash (-4), length (-1), full directory (-2), duplicate (-3), full disk (-5). The names
    // "." and ".." give -6 even in a full directory. Eight characters pass and nine do not.
    const MkdirCase cases[] = {
        {"a\\b", kFresh, -4},
        {long_with_backslash.c_str(), kFullDirDiskFull, -4},  // backslash before length
        {"\\", kFresh, -4},
        {".", kFullDir, -6},
        {"..", kFresh, -6},
        {"abcdefghi", kFullDir, -1},  // length before fullness
        {long_word.c_str(), kFresh, -1},
        {"x", kFullDir, -2},
        {"d5", kFullDir, -2},          // fullness before the duplicate
        {"f", kFresh, -3},             // the name of a file
        {"f", kDiskFull, -3},          // duplicate before the disk
        {"x", kDiskFull, -5},
        {"abcdefgh", kFresh, 0},
        {"a/b", kFresh, 0},
        {"...", kFresh, 0},
        {"Halt", kFresh, 0},
    };
    for (const MkdirCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new image, so a name made by an earlier case can't turn into a
        // duplicate here.
        fresh_fs(fs);
        // A full directory holds d2 to d16, which makes "d5" both a duplicate and one too many.
        // The other setups hold only the file "f".
        if (c.setup == kFullDir || c.setup == kFullDirDiskFull) {
            fill_dir();
        } else {
            ASSERT_EQ(create_file(fs, "f"), 0);
        }
        // The disk is filled last because the creates above still need free blocks.
        if (c.setup == kDiskFull || c.setup == kFullDirDiskFull) fill_disk();
        FsSnapshot before = snapshot();
        ASSERT_EQ(make_dir(fs, c.name), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(unchanged_since(before));
        } else {
            EXPECT_STREQ(entry(c.name).name, c.name);
        }
    }
}

TEST_F(DirTest, RmdirFreesTheBlockAndClearsTheEntry) {
    // p takes slot 2 and block 82, r takes slot 3 and block 83. Removing p must bring the count
    // from 2 to 1 and leave r alone.
    ASSERT_EQ(make_dir(fs, "p"), 0);
    ASSERT_EQ(make_dir(fs, "r"), 0);
    FsSnapshot made = snapshot();
    ASSERT_EQ(remove_dir(fs, "p"), 0);
    const DirEntry& e = cwd().entries[2];
    EXPECT_EQ(e.name[0], '\0');
    // kNoBlock in first_block is what marks a slot free; name lookup skips such a slot.
    EXPECT_EQ(e.first_block, kNoBlock);
    EXPECT_EQ(e.link_block, kNoBlock);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.kind, kKindFile);
    EXPECT_STREQ(e.created, kFixedTime);  // left as it was
    EXPECT_EQ(cwd().dir_count, 1);
    EXPECT_EQ(fat(82).state, kStateFree);
    EXPECT_EQ(fat(82).next, kNoBlock);
    // the block itself keeps its content
    EXPECT_EQ(changed_blocks(made), (std::set<int>{1, 81}));
    // the freed block is the first one offered again, and so is the entry
    ASSERT_EQ(create_file(fs, "g"), 0);
    EXPECT_EQ(cwd().entries[2].first_block, 82);
}

TEST_F(DirTest, RmdirRefusalsChangeNothing) {
    ASSERT_EQ(create_file(fs, "f"), 0);
    // One directory will hold a file and the other a subdirectory, since either kind of content
    // must block the removal with -2.
    ASSERT_EQ(make_dir(fs, "files"), 0);
    ASSERT_EQ(make_dir(fs, "dirs"), 0);
    std::string path = "files";
    ASSERT_EQ(change_dir(fs, path), 0);
    ASSERT_EQ(create_file(fs, "inner"), 0);
    path = "\\dirs";
    ASSERT_EQ(change_dir(fs, path), 0);
    ASSERT_EQ(make_dir(fs, "inner"), 0);
    // rmdir looks names up in the current directory, so the test returns to the root, where all
    // the entries under test live.
    path = "\\";
    ASSERT_EQ(change_dir(fs, path), 0);

    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"f", -3}, {"zz", -1}, {".", -1}, {"..", -1}, {"files", -2}, {"dirs", -2},
        {"filesxxxxxxxxxxxxxxxxxxxxxx", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsSnapshot before = snapshot();
        EXPECT_EQ(remove_dir(fs, c.name), c.expected);
        EXPECT_TRUE(unchanged_since(before));
    }
}

TEST_F(DirTest, MkdirThenRmdirLeavesCountAndBlockAsTheyWere) {
    ASSERT_EQ(make_dir(fs, "keep"), 0);
    ASSERT_EQ(make_dir(fs, "p"), 0);
    ASSERT_EQ(remove_dir(fs, "p"), 0);
    EXPECT_EQ(cwd().dir_count, 1);
    // keep holds 82 and p held 83, so the lowest free block is 83 again.
    EXPECT_EQ(allocate_block(fs.image), 83);
}

TEST_F(DirTest, ListShowsEntriesInSlotOrderWithBothTotals) {
    std::string fresh;
    list_dir(fs, fresh);
    EXPECT_EQ(fresh, kEmptyListing);
    ASSERT_EQ(create_file(fs, "a"), 0);
    ASSERT_EQ(make_dir(fs, "b"), 0);
    ASSERT_EQ(create_file(fs, "c"), 0);
    // Only an open file can be written. a stays closed, because del refuses an open file.
    ASSERT_EQ(open_file(fs, "c"), 0);
    ASSERT_EQ(write("c", "hello"), 0);
    ASSERT_EQ(delete_file(fs, "a"), 0);
    ASSERT_EQ(make_dir(fs, "new"), 0);  // takes the slot a left
    std::string listing = "before:";
    list_dir(fs, listing);  // appends
    const std::string t = kFixedTime;
    // new was made last but is listed first, as it took slot 2 from a; b and c keep slots 3 and 4.
    // The size 5 is the length of "hello".
    EXPECT_EQ(listing,
              "before:"
              "\t\t\t\t.\t\t<DIR>\t\n"
              "\t\t\t\t..\t\t<DIR>\t\n" +
                  t + "\tnew\t\t<DIR>\t\n" +
                  t + "\tb\t\t<DIR>\t\n" +
                  t + "\tc\t5\t\t\n"
                      "\n\t\t  total file number:\t1\n"
                      "\t\ttotal direct number:\t2\n");
}

// Image bytes written by other means: names and times without their NUL,
// counts at the ends of their range, block numbers pointing anywhere.
TEST_F(DirTest, CorruptEntriesAreListedBoundedAndNeverFollowed) {
    DirEntry& e = cwd().entries[2];
    std::memcpy(e.name, "abcdefghi", 9);       // no NUL
    std::memset(e.created, 'T', sizeof e.created);  // no NUL
    e.kind = kKindFile;
    e.size = INT_MIN;
    // Any real-looking number instead of kNoBlock makes the slot count as used. Block 500 itself
    // was never allocated.
    e.first_block = 500;
    e.link_block = 500;
    // The totals are printed from these stored counts, not by counting entries: one file is
    // listed, yet the total reads 2147483647.
    cwd().file_count = INT_MAX;
    cwd().dir_count = INT_MIN;
    std::string listing;
    list_dir(fs, listing);
    EXPECT_EQ(listing,
              "\t\t\t\t.\t\t<DIR>\t\n"
              "\t\t\t\t..\t\t<DIR>\t\n" +
                  std::string(25, 'T') + "\tabcdefghi\t-2147483648\t\t\n"
                  "\n\t\t  total file number:\t2147483647\n"
                  "\t\ttotal direct number:\t-2147483648\n");
    // a 9-character word never matches the 9 stored bytes
    EXPECT_EQ(remove_dir(fs, "abcdefghi"), -1);
    // Here -1 means the name is over eight characters, while from rmdir it means no such
    // directory.
    EXPECT_EQ(make_dir(fs, "abcdefghi"), -1);
}

// All 17 entries at their longest, "." and ".." included: the listing is
// whole however long each line is.
TEST_F(DirTest, EveryEntryAtItsLongestIsListedWhole) {
    // One line is 25 + 1 + 9 + 1 + 11 + 3 = 50 characters, so the 17 entries alone need 850.
    std::string line = std::string(25, 'T') + "\tabcdefghi\t-2147483648\t\t\n";
    for (DirEntry& e : cwd().entries) {
        std::memcpy(e.name, "abcdefghi", 9);
        std::memset(e.created, 'T', sizeof e.created);
        e.kind = kKindFile;
        e.size = INT_MIN;
        e.first_block = e.link_block = 500;
    }
    cwd().file_count = cwd().dir_count = INT_MIN;
    std::string listing;
    list_dir(fs, listing);
    std::string expected;
    for (int i = 0; i < kDirEntries; i++) expected += line;
    EXPECT_EQ(listing, expected + "\n\t\t  total file number:\t-2147483648\n\t\ttotal direct number:\t-2147483648\n");
}

TEST_F(DirTest, RmdirOfAnEntryWhoseBlockIsNoDataBlockIsRefused) {
    // These are values on both sides of the data blocks 82 to 10239, including the nearest ones:
    // the root just below and kBlockCount just above.
    const int32_t bad_blocks[] = {-7, 0, 5, kRootBlock, kBlockCount, INT_MAX};
    for (int32_t bad : bad_blocks) {
        SCOPED_TRACE(bad);
        DirEntry& e = cwd().entries[3];
        std::strcpy(e.name, "bad");
        e.kind = kKindDir;
        // 90 is a valid data block, so only the bad link_block can cause the refusal.
        e.first_block = 90;
        e.link_block = bad;  // the field rmdir reaches the child through
        FsSnapshot before = snapshot();
        EXPECT_EQ(remove_dir(fs, "bad"), -1);
        EXPECT_TRUE(unchanged_since(before));
    }
}

TEST_F(DirTest, CountsAtTheEndsOfTheirRangeWrap) {
    // One more than INT_MAX must come out as INT_MIN, and rmdir must step back the same way. Plain
    // signed arithmetic is undefined at this limit in C++.
    cwd().dir_count = INT_MAX;
    ASSERT_EQ(make_dir(fs, "p"), 0);
    EXPECT_EQ(cwd().dir_count, INT_MIN);
    ASSERT_EQ(remove_dir(fs, "p"), 0);
    EXPECT_EQ(cwd().dir_count, INT_MAX);
}

TEST_F(DirTest, MkdirIntoABlockWithAStrayNextStartsNoChain) {
    // If mkdir kept this value, the chain of the new directory would run on from block 82 to block
    // 4000.
    fat(82).next = 4000;  // a free block should hold -1
    ASSERT_EQ(make_dir(fs, "p"), 0);
    EXPECT_EQ(fat(82).next, kNoBlock);
}

}  // namespace
