// write and read: content across chained blocks, laid out byte for byte.
#include <climits>

#include "fs_fixture.h"

namespace {

class ContentFile : public FsTest {
protected:
    // The bytes from..from+n of a block.
    std::string at(int block, int from, int n) {
        return std::string(reinterpret_cast<const char*>(bytes_of(block)) + from, n);
    }
};

TEST_F(ContentFile, TheWorkedExampleOf2500BytesThen10) {
    create_open("f");
    const std::string text = pattern_text(2500);
    ASSERT_EQ(write("f", text), 0);
    ASSERT_EQ(chain(82), (std::vector<int>{82, 83, 84}));
    EXPECT_EQ(at(82, 0, 1024), text.substr(0, 1024));
    EXPECT_EQ(at(83, 0, 1024), text.substr(1024, 1024));
    EXPECT_EQ(at(84, 0, 452), text.substr(2048));
    EXPECT_EQ(bytes_of(84)[452], 0);  // the last block keeps what it held behind
    EXPECT_EQ(fs.open_files.slots[0].position, 2500);
    EXPECT_EQ(entry("f").size, 2500);
    EXPECT_EQ(fat(84).next, kNoBlock);
    EXPECT_EQ(fat(84).state, kStateUsed);

    std::memset(bytes_of(84) + 452, 0x77, 100);
    ASSERT_EQ(write("f", "0123456789"), 0);
    EXPECT_EQ(at(84, 452, 12), std::string("0123456789\0\x77", 12));  // NUL behind, then untouched
    EXPECT_EQ(chain(82).size(), 3u);
    EXPECT_EQ(read("f"), text + "0123456789");
}

TEST_F(ContentFile, AWriteFillingTheLastBlockTakesNoBlockAndWritesNoNul) {
    create_open("f");
    ASSERT_EQ(write("f", pattern_text(1000)), 0);
    bytes_of(83)[0] = 0x55;
    FsSnapshot before = snapshot();
    ASSERT_EQ(write("f", pattern_text(24, 'A')), 0);  // exactly the room left
    EXPECT_EQ(chain(82), std::vector<int>{82});
    EXPECT_EQ(fat(83).state, kStateFree);
    EXPECT_EQ(changed_blocks(before), (std::set<int>{81, 82}));
    EXPECT_EQ(at(82, 1000, 24), pattern_text(24, 'A'));

    ASSERT_EQ(write("f", "z"), 0);  // one more byte starts a new block
    EXPECT_EQ(chain(82), (std::vector<int>{82, 83}));
    EXPECT_EQ(at(83, 0, 2), std::string("z\0", 2));
    EXPECT_EQ(read("f"), pattern_text(1000) + pattern_text(24, 'A') + "z");
}

TEST_F(ContentFile, AWriteOf1025BytesTakesOneBlockHoldingTheLastByte) {
    create_open("f");
    bytes_of(83)[1] = 0x55;
    const std::string text = pattern_text(1025);
    ASSERT_EQ(write("f", text), 0);
    EXPECT_EQ(chain(82), (std::vector<int>{82, 83}));
    EXPECT_EQ(bytes_of(83)[0], text[1024]);
    EXPECT_EQ(bytes_of(83)[1], 0x55);  // no NUL behind bytes that fill a new block
    EXPECT_EQ(read("f"), text);
}

TEST_F(ContentFile, NewBlocksAreTheLowestFreeWhereverTheyLie) {
    create_open("a");  // 82
    create_open("b");  // 83
    ASSERT_EQ(write("a", pattern_text(1500, 'a')), 0);  // takes 84
    ASSERT_EQ(write("b", pattern_text(1500, 'b')), 0);  // takes 85
    ASSERT_EQ(close_file(fs, "a"), 0);
    ASSERT_EQ(delete_file(fs, "a"), 0);                 // 82 and 84 free again
    ASSERT_EQ(write("b", pattern_text(2000, 'c')), 0);  // 85 has 476 bytes; takes 82, then 84
    EXPECT_EQ(chain(83), (std::vector<int>{83, 85, 82, 84}));
    EXPECT_EQ(read("b"), pattern_text(1500, 'b') + pattern_text(2000, 'c'));
    EXPECT_EQ(entry("b").size, 3500);
}

// Whole blocks are copied a stretch of neighbours at a time: a chain that
// jumps over a block in use still gets every byte in its place.
TEST_F(ContentFile, ALongTextLandsAcrossTheStretchesOfItsChain) {
    create_open("a");  // 82
    create_open("g");  // 83
    create_open("b");  // 84
    ASSERT_EQ(close_file(fs, "g"), 0);
    ASSERT_EQ(delete_file(fs, "g"), 0);  // 83 free again
    std::memset(bytes_of(84), 0x55, kBlockSize);
    const std::string text = pattern_text(5 * kBlockSize + 10);
    ASSERT_EQ(write("a", text), 0);
    ASSERT_EQ(chain(82), (std::vector<int>{82, 83, 85, 86, 87, 88}));
    EXPECT_EQ(at(83, 0, kBlockSize), text.substr(kBlockSize, kBlockSize));
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(at(85 + k, 0, kBlockSize), text.substr((2 + k) * kBlockSize, kBlockSize)) << 85 + k;
    EXPECT_EQ(at(88, 0, 10), text.substr(5 * kBlockSize));
    EXPECT_EQ(at(84, 0, kBlockSize), std::string(kBlockSize, '\x55'));
    EXPECT_EQ(read("a"), text);
}

TEST_F(ContentFile, EmptyAndShortFiles) {
    create_open("f");
    EXPECT_EQ(read("f"), "");
    ASSERT_EQ(write("f", ""), 0);
    EXPECT_EQ(bytes_of(82)[0], 0);
    ASSERT_EQ(write("f", "\nhello"), 0);
    ASSERT_EQ(write("f", "\nworld"), 0);
    EXPECT_EQ(at(82, 0, 13), std::string("\nhello\nworld\0", 13));
    EXPECT_EQ(read("f"), "\nhello\nworld");
}

// After the file is opened again its position is its size, so a further
// write still appends at the end.
TEST_F(ContentFile, ReopeningAppendsBehindTheContent) {
    create_open("f");
    ASSERT_EQ(write("f", pattern_text(1030)), 0);
    ASSERT_EQ(close_file(fs, "f"), 0);
    ASSERT_EQ(open_file(fs, "f"), 0);
    ASSERT_EQ(write("f", "tail"), 0);
    EXPECT_EQ(read("f"), pattern_text(1030) + "tail");
}

TEST_F(ContentFile, NamesThatAreMissingOrNotOpenAreRefused) {
    ASSERT_EQ(create_file(fs, "closed"), 0);
    ASSERT_EQ(make_dir(fs, "dir"), 0);
    create_open("f");
    ASSERT_EQ(write("f", "keep"), 0);
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"zz", -1}, {"closed", -2}, {"dir", -2}, {".", -1}, {"ffffffffffffffffffff", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FsSnapshot before = snapshot();
        int slot = 7;
        EXPECT_EQ(find_open_file(fs, c.name, &slot), c.expected);
        EXPECT_EQ(slot, 7);
        std::string dest = "untouched";
        EXPECT_EQ(read_whole_file(fs, c.name, dest), c.expected);
        EXPECT_EQ(dest, "untouched");
        EXPECT_TRUE(unchanged_since(before));
    }
}

// The slot of a name belongs to the file it was opened for: the same name
// open in another directory does not open the file of this one.
TEST_F(ContentFile, ASlotOfTheSameNameFromAnotherDirectoryIsNotThisFile) {
    ASSERT_EQ(make_dir(fs, "sub"), 0);
    create_open("f");
    ASSERT_EQ(write("f", "root's"), 0);
    std::string arg = "sub";
    ASSERT_EQ(change_dir(fs, arg), 0);
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(open_file(fs, "f"), -2);
    FsSnapshot before = snapshot();
    int slot = -1;
    EXPECT_EQ(find_open_file(fs, "f", &slot), -2);
    std::string dest = "untouched";
    EXPECT_EQ(read_whole_file(fs, "f", dest), -2);
    EXPECT_EQ(dest, "untouched");
    EXPECT_TRUE(unchanged_since(before));
    // the slot called directly finds no entry of its file here
    EXPECT_EQ(append_to_file(fs, 0, "x", 1), -1);
    EXPECT_TRUE(unchanged_since(before));
}

TEST_F(ContentFile, AWriteThatNeedsMoreBlocksThanAreFreeChangesNothing) {
    create_open("f");
    ASSERT_EQ(write("f", pattern_text(1000)), 0);
    fill_disk(2);  // only 10238 and 10239 free
    FsSnapshot before = snapshot();
    EXPECT_EQ(write("f", pattern_text(24 + 2048 + 1)), -3);  // needs three
    EXPECT_TRUE(unchanged_since(before));
    EXPECT_EQ(read("f"), pattern_text(1000));

    ASSERT_EQ(write("f", pattern_text(24 + 2048, 'A')), 0);  // needs exactly two
    EXPECT_EQ(chain(82), (std::vector<int>{82, 10238, 10239}));
    EXPECT_EQ(count_free_blocks(fs.image), 0);
    EXPECT_EQ(write("f", "x"), -3);  // the last block is full
    EXPECT_EQ(create_file(fs, "g"), -5);
}

TEST_F(ContentFile, WithEveryBlockUsedAWriteIntoTheRoomLeftStillSucceeds) {
    create_open("f");
    fill_disk();
    FsSnapshot before = snapshot();
    EXPECT_EQ(write("f", pattern_text(1025)), -3);
    EXPECT_TRUE(unchanged_since(before));
    ASSERT_EQ(write("f", pattern_text(1024)), 0);
    EXPECT_EQ(read("f"), pattern_text(1024));
}

// One write of the whole free disk, then a read of it.
TEST_F(ContentFile, OneWriteFillsTheWholeDisk) {
    create_open("f");
    const std::size_t all = std::size_t(kBlockCount - kFirstDataBlock) * kBlockSize;
    const std::string text = pattern_text(all);
    ASSERT_EQ(write("f", text + "x"), -3);
    ASSERT_EQ(write("f", text), 0);
    EXPECT_EQ(count_free_blocks(fs.image), 0);
    std::vector<int> blocks = chain(82);
    ASSERT_EQ(blocks.size(), std::size_t(kBlockCount - kFirstDataBlock));
    for (std::size_t i = 0; i < blocks.size(); i++) ASSERT_EQ(blocks[i], int(82 + i));
    EXPECT_EQ(entry("f").size, int32_t(all));
    EXPECT_TRUE(read("f") == text);
}

// Chains and sizes written by other means: the read ends with the chain and
// never runs past the disk; the write stays inside the last block.
TEST_F(ContentFile, ReadOfACorruptChainGivesTheBytesItHas) {
    create_open("f");
    ASSERT_EQ(write("f", pattern_text(2000)), 0);  // 82, 83
    OpenFileSlot& slot = fs.open_files.slots[0];

    slot.position = 5000;  // longer than the chain
    EXPECT_EQ(read("f"), pattern_text(2000) + at(83, 2000 - 1024, 1024 - 976));

    fat(83).next = 82;  // a loop, with a position at the end of the range
    slot.position = INT_MAX;
    std::string content = read("f");
    EXPECT_EQ(content.size(), std::size_t(kBlockCount) * kBlockSize);
    EXPECT_EQ(content.substr(0, 2048), at(82, 0, 1024) + at(83, 0, 1024));

    fat(83).next = 20000;  // beyond the disk: the end of the chain
    EXPECT_EQ(read("f").size(), 2048u);

    slot.position = -5;
    EXPECT_EQ(read("f"), "");
}

TEST_F(ContentFile, AWriteWithACorruptPositionStaysInsideItsBlock) {
    const struct {
        int32_t position;
        int offset;       // where the bytes land in block 82
        int32_t after;
    } cases[] = {
        {-100, 0, -96},
        {INT_MIN, 0, INT_MIN + 4},
        {INT_MAX, 1023, INT_MIN + 3},  // 1023 bytes in the block; wraps
        {1 << 20, -1, (1 << 20) + 4},  // a positive multiple: the block is full
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        fresh_fs(fs);
        create_open("f");
        OpenFileSlot& slot = fs.open_files.slots[0];
        slot.position = c.position;
        entry("f").size = c.position;
        ASSERT_EQ(fat(83).state, kStateFree);
        ASSERT_EQ(write("f", "abcd"), 0);
        if (c.offset >= 0) {
            EXPECT_EQ(at(82, c.offset, 1), "a");
        } else {
            EXPECT_EQ(at(83, 0, 4), "abcd");
        }
        EXPECT_EQ(slot.position, c.after);
        EXPECT_EQ(entry("f").size, c.after);
    }
}

TEST_F(ContentFile, AFileWhoseFirstBlockIsNoDataBlockIsNeverWritten) {
    for (int32_t bad : {kRootBlock, 3, kBlockCount, INT_MIN}) {
        SCOPED_TRACE(bad);
        fresh_fs(fs);
        DirEntry& e = cwd().entries[2];
        std::strcpy(e.name, "bad");
        e.kind = kKindFile;
        e.first_block = e.link_block = bad;
        e.size = 10;
        ASSERT_EQ(open_file(fs, "bad"), 0);
        FsSnapshot before = snapshot();
        EXPECT_NE(write("bad", "xyz"), 0);
        EXPECT_EQ(read("bad"), "");
        EXPECT_TRUE(unchanged_since(before));
    }
}

// Reading by entry, open or not: any bytes, the bytes of a chain cut short,
// and sizes and first blocks that lie.
TEST_F(ContentFile, ReadChainGivesAnyBytesByEntry) {
    std::string bytes;
    for (int i = 0; i < 2500; i++) bytes += static_cast<char>((i * 7) % 256);
    bytes[5] = '#';
    bytes[6] = '\0';
    create_open("f");
    int slot = -1;
    ASSERT_EQ(find_open_file(fs, "f", &slot), 0);
    ASSERT_EQ(append_to_file(fs, slot, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(close_file(fs, "f"), 0);
    std::string out = "old";
    read_chain(fs.image, entry("f").first_block, entry("f").size, out);
    EXPECT_EQ(out, bytes);
    read_chain(fs.image, 82, 1025, out);
    EXPECT_EQ(out, bytes.substr(0, 1025));
    fat(83).next = kNoBlock;  // the chain ends after two blocks
    read_chain(fs.image, 82, 2500, out);
    EXPECT_EQ(out, bytes.substr(0, 2048));
    fat(82).next = 82;  // a loop is followed no further than the disk holds
    read_chain(fs.image, 82, INT32_MAX, out);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(kImageSize));
    for (int32_t bad_first : {kNoBlock, 0, kRootBlock, kBlockCount}) {
        read_chain(fs.image, bad_first, 10, out);
        EXPECT_EQ(out, "") << bad_first;
    }
    read_chain(fs.image, 82, -5, out);
    EXPECT_EQ(out, "");
}

}  // namespace
