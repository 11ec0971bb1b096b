// create, open, close and del with the five-slot open-file table.
#include <algorithm>
#include <climits>
#include <string_view>

#include "fs_fixture.h"

namespace {

using FileTest = FsTest;

TEST_F(FileTest, CreateTakesTheLowestFreeBlockAndFillsTheEntry) {
    FsSnapshot before = snapshot();
    ASSERT_EQ(create_file(fs, "abcdefgh"), 0);
    const DirEntry& e = cwd().entries[2];
    EXPECT_STREQ(e.name, "abcdefgh");
    EXPECT_STREQ(e.created, kFixedTime);
    EXPECT_EQ(e.kind, kKindFile);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.first_block, 82);
    EXPECT_EQ(e.link_block, 82);
    EXPECT_EQ(e.is_root, 0);
    EXPECT_EQ(cwd().file_count, 1);
    EXPECT_EQ(fat(82).state, kStateUsed);
    EXPECT_EQ(fat(82).next, kNoBlock);
    // the block table and the root only; the new block's bytes are not touched
    EXPECT_EQ(changed_blocks(before), (std::set<int>{1, 81}));
    EXPECT_EQ(fs.open_files.open_count, 0);  // not opened

    ASSERT_EQ(create_file(fs, "b"), 0);
    EXPECT_EQ(entry("b").first_block, 83);
}

enum CreateSetup { kFresh, kFullDir, kFiveOpen, kDiskFull };

TEST_F(FileTest, CreateChecksInOrderAndARefusalChangesNothing) {
    const std::string long_word(200, 'n');
    const struct {
        const char* name;
        CreateSetup setup;
        int expected;
    } cases[] = {
        {"abcdefghi", kFullDir, -1},   // length before fullness
        {long_word.c_str(), kFresh, -1},
        {"x", kFullDir, -2},
        {"d7", kFullDir, -2},          // fullness before the duplicate
        {"x", kFiveOpen, -3},
        {"o1", kFiveOpen, -3},         // five open before the duplicate
        {"dir", kFresh, -4},           // the name of a subdirectory
        {"o1", kFresh, -4},
        {"o1", kDiskFull, -4},         // duplicate before the disk
        {"x", kDiskFull, -5},
        {".", kFresh, 0},              // only the length is tested
        {"a\\b", kFresh, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fs(fs);
        ASSERT_EQ(make_dir(fs, "dir"), 0);
        if (c.setup == kFullDir) {
            for (int i = 3; i < kDirEntries; i++)
                ASSERT_EQ(create_file(fs, ("d" + std::to_string(i)).c_str()), 0);
        } else {
            for (int i = 1; i <= 5; i++) {
                std::string name = "o" + std::to_string(i);
                ASSERT_EQ(create_file(fs, name.c_str()), 0);
                if (c.setup == kFiveOpen) {
                    ASSERT_EQ(open_file(fs, name.c_str()), 0);
                }
            }
        }
        if (c.setup == kDiskFull) fill_disk();
        FsSnapshot before = snapshot();
        ASSERT_EQ(create_file(fs, c.name), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(unchanged_since(before));
        }
    }
}

TEST_F(FileTest, OpenChecksInOrderAndARefusalChangesNothing) {
    // sub holds a file "same" that is open; the root holds its own "same",
    // the directory "dir", five files and nothing else open.
    ASSERT_EQ(make_dir(fs, "sub"), 0);
    cd(fs, "sub");
    create_open("same");
    create_open("dir");  // a slot holding the name of the root's directory
    cd(fs, "\\");
    ASSERT_EQ(create_file(fs, "same"), 0);
    ASSERT_EQ(make_dir(fs, "dir"), 0);
    for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(create_file(fs, name), 0);
    const std::string long_word(40, 'a');
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"zz", -1},
        {long_word.c_str(), -1},
        {"dir", -4},    // the kind before the slots
        {"same", -2},   // a slot of that name, opened in another directory
        {"sub", -4},
        {"a", 0},
        {"a", -2},
        {"b", 0},
        {"c", 0},
        {"d", -3},      // the sixth
        {"zz", -1},     // a missing name first, even with five open
        {"dir", -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsSnapshot before = snapshot();
        ASSERT_EQ(open_file(fs, c.name), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(unchanged_since(before));
        }
    }
    EXPECT_EQ(fs.open_files.open_count, 5);
}

TEST_F(FileTest, OpenFillsTheLowestFreeSlotWithThePositionAtTheSize) {
    for (const char* name : {"a", "b", "c", "d"}) create_open(name);
    ASSERT_EQ(write("d", pattern_text(1500)), 0);
    ASSERT_EQ(close_file(fs, "b"), 0);
    ASSERT_EQ(close_file(fs, "d"), 0);
    EXPECT_EQ(fs.open_files.slot_state[1], -1);
    EXPECT_EQ(fs.open_files.slots[1].first_block, kNoBlock);
    EXPECT_EQ(fs.open_files.slots[1].name[0], '\0');

    ASSERT_EQ(open_file(fs, "d"), 0);
    const OpenFileSlot& slot = fs.open_files.slots[1];  // the freed second slot
    EXPECT_STREQ(slot.name, "d");
    EXPECT_EQ(slot.first_block, entry("d").first_block);
    EXPECT_EQ(slot.position, 1500);
    EXPECT_EQ(fs.open_files.slot_state[1], 1);
    EXPECT_EQ(fs.open_files.open_count, 3);
}

TEST_F(FileTest, CloseFindsTheNameInAnyDirectoryOnly) {
    ASSERT_EQ(create_file(fs, "f"), 0);
    EXPECT_EQ(close_file(fs, "f"), -1);  // exists but is not open
    EXPECT_EQ(close_file(fs, "fffffffffffffffff"), -1);
    ASSERT_EQ(make_dir(fs, "sub"), 0);
    ASSERT_EQ(open_file(fs, "f"), 0);
    cd(fs, "sub");
    FsSnapshot before = snapshot();
    EXPECT_EQ(close_file(fs, "g"), -1);
    EXPECT_TRUE(unchanged_since(before));
    ASSERT_EQ(close_file(fs, "f"), 0);
    EXPECT_EQ(fs.open_files.open_count, 0);
    EXPECT_EQ(fs.open_files.slot_state[0], -1);
    EXPECT_EQ(changed_blocks(before), std::set<int>{});  // the image is not touched
}

TEST_F(FileTest, DelFreesTheWholeChainAndKeepsTheOtherSlots) {
    create_open("keep");
    create_open("f");  // blocks 83, then 84 to 86 from the write
    ASSERT_EQ(write("f", pattern_text(3500)), 0);
    ASSERT_EQ(chain(83), (std::vector<int>{83, 84, 85, 86}));
    EXPECT_EQ(delete_file(fs, "f"), -2);
    ASSERT_EQ(close_file(fs, "f"), 0);
    OpenFileTable slots = fs.open_files;
    FsSnapshot before = snapshot();
    ASSERT_EQ(delete_file(fs, "f"), 0);

    for (int b = 83; b <= 86; b++) {
        EXPECT_EQ(fat(b).state, kStateFree) << b;
        EXPECT_EQ(fat(b).next, kNoBlock) << b;
    }
    const DirEntry& e = cwd().entries[3];
    EXPECT_EQ(e.name[0], '\0');
    EXPECT_EQ(e.first_block, kNoBlock);
    EXPECT_EQ(e.link_block, kNoBlock);
    EXPECT_EQ(e.size, 0);
    EXPECT_STREQ(e.created, kFixedTime);
    EXPECT_EQ(cwd().file_count, 1);
    EXPECT_EQ(std::memcmp(&slots, &fs.open_files, sizeof slots), 0);
    // contents stay; only the block table and the directory change
    EXPECT_EQ(changed_blocks(before), (std::set<int>{1, 81}));
    ASSERT_EQ(make_dir(fs, "d"), 0);
    EXPECT_EQ(entry("d").first_block, 83);
}

TEST_F(FileTest, DelRefusalsChangeNothing) {
    ASSERT_EQ(make_dir(fs, "dir"), 0);
    create_open("open");
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"zz", -1}, {".", -1}, {"..", -1}, {"dir", -3}, {"open", -2},
        {"openopenopenopen", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsSnapshot before = snapshot();
        EXPECT_EQ(delete_file(fs, c.name), c.expected);
        EXPECT_TRUE(unchanged_since(before));
    }
    ASSERT_EQ(create_file(fs, ".."), 0);
    EXPECT_EQ(delete_file(fs, ".."), 0);
}

// Chains written by other means: loops, block numbers outside the data
// blocks, first blocks pointing anywhere. del must end and touch no block
// outside 82 to 10239.
TEST_F(FileTest, DelOfACorruptChainEndsAndStaysInsideTheDataBlocks) {
    const struct {
        const char* what;
        int32_t first;
        std::vector<std::pair<int, int32_t>> links;  // block, next
        std::vector<int> freed;
    } cases[] = {
        {"loop back to the first", 82, {{82, 83}, {83, 84}, {84, 82}}, {82, 83, 84}},
        {"loop onto itself", 82, {{82, 82}}, {82}},
        {"next beyond the disk", 82, {{82, 83}, {83, INT_MAX}}, {82, 83}},
        {"next into the block table", 82, {{82, 5}}, {82}},
        {"next negative", 82, {{82, -9}}, {82}},
        {"first block is the root", kRootBlock, {}, {}},
        {"first block is block 0", 0, {}, {}},
        {"first block beyond the disk", INT_MIN, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_fs(fs);
        DirEntry& e = cwd().entries[2];
        std::strcpy(e.name, "bad");
        e.kind = kKindFile;
        e.first_block = e.link_block = c.first;
        for (int b = 82; b <= 84; b++) fat(b).state = kStateUsed;
        for (auto [block, next] : c.links) fat(block).next = next;
        FsSnapshot before = snapshot();
        ASSERT_EQ(delete_file(fs, "bad"), 0);
        for (int b = 82; b <= 84; b++) {
            bool freed = std::find(c.freed.begin(), c.freed.end(), b) != c.freed.end();
            EXPECT_EQ(fat(b).state, freed ? kStateFree : kStateUsed) << b;
        }
        for (int b = 0; b < kFirstDataBlock; b++) {
            EXPECT_EQ(fat(b).state, kStateUsed) << b;
            EXPECT_EQ(fat(b).next, before.image.disk->blocks[1 + b / 128].fat[b % 128].next) << b;
        }
        EXPECT_EQ(cwd().file_count, -1);  // a stored 0 goes below 0, as stored
    }
}

TEST_F(FileTest, StoredNamesWithoutNulAndCountsAtTheirLimits) {
    DirEntry& e = cwd().entries[2];
    std::memcpy(e.name, "ninechars", 9);  // no NUL
    e.kind = kKindFile;
    e.first_block = e.link_block = 82;
    fat(82).state = kStateUsed;
    cwd().file_count = INT_MAX;
    EXPECT_EQ(open_file(fs, "ninechars"), -1);
    EXPECT_EQ(delete_file(fs, "ninechars"), -1);
    EXPECT_EQ(create_file(fs, "ninechars"), -1);
    ASSERT_EQ(create_file(fs, "ninechar"), 0);  // the 8-byte prefix is a name of its own
    EXPECT_EQ(cwd().file_count, INT_MIN);
    ASSERT_EQ(delete_file(fs, "ninechar"), 0);
    EXPECT_EQ(cwd().file_count, INT_MAX);
}

// A name matches only the stored bytes up to their NUL, all of them: no
// prefix either way, no bytes behind the NUL, no NUL inside the word.
TEST_F(FileTest, ANameMatchesTheStoredBytesUpToTheirNulExactly) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view stored;  // the bytes of the field, as many as given
        std::string_view asked;
        bool entry_matches;       // entries hold 9 bytes, slots 12
    };
    const Case cases[] = {
        {"f0\0"sv, "f0"sv, true},
        {"f0\0"sv, "f"sv, false},
        {"f\0"sv, "f0"sv, false},
        {"f0\0"sv, "f1"sv, false},
        {"ab\0cd\0"sv, "ab"sv, true},      // what lies behind the NUL is no part of the name
        {"ab\0\0"sv, "ab\0"sv, false},     // a word holding a NUL names nothing
        {"\0"sv, ""sv, true},
        {"abcdefgh\0"sv, "abcdefgh"sv, true},
        {"abcdefghi"sv, "abcdefgh"sv, false},  // no NUL within the field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.asked));
        DirEntry& e = cwd().entries[5];
        std::memset(e.name, 0, sizeof e.name);
        std::memcpy(e.name, c.stored.data(), c.stored.size());
        e.first_block = e.link_block = 82;
        EXPECT_EQ(find_entry(cwd(), kFirstNamedEntry, c.asked), c.entry_matches ? 5 : -1);
        e.first_block = e.link_block = kNoBlock;  // a free entry matches nothing
        EXPECT_EQ(find_entry(cwd(), kFirstNamedEntry, c.asked), -1);
    }

    const Case slot_cases[] = {
        {"f0\0"sv, "f0"sv, true},
        {"f0\0"sv, "f"sv, false},
        {"f\0"sv, "f0"sv, false},
        {"ab\0cd\0"sv, "ab"sv, true},
        {"abcdefghijk\0"sv, "abcdefghijk"sv, true},
        {"abcdefghijkl"sv, "abcdefghijkl"sv, false},   // no NUL within the slot
        {"abcdefghijkl"sv, "abcdefghijklm"sv, false},
    };
    for (const Case& c : slot_cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.asked));
        fs.open_files = OpenFileTable{};
        OpenFileSlot& slot = fs.open_files.slots[3];
        std::memcpy(slot.name, c.stored.data(), c.stored.size());
        slot.first_block = 82;
        std::string asked(c.asked);
        EXPECT_EQ(find_open_slot(fs, asked.c_str()), c.entry_matches ? 3 : -1);
        slot.first_block = kNoBlock;
        EXPECT_EQ(find_open_slot(fs, asked.c_str()), -1);
    }
}

TEST_F(FileTest, CreateIntoABlockWithAStrayNextStartsAOneBlockChain) {
    fat(82).next = 90;  // a free block should hold -1
    fat(90).state = kStateUsed;
    ASSERT_EQ(create_file(fs, "f"), 0);
    EXPECT_EQ(chain(82), std::vector<int>{82});
}

}  // namespace
