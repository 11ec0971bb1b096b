// Writes at an offset, truncation, rename and time texts on any entry, each
// compared with a plain byte string and followed by the checker.
#include <algorithm>

#include "fs/check.h"
#include "fs/host_ops.h"
#include "fs_fixture.h"

namespace {

// The array has room for exactly these 24 characters and the ending zero; a longer text would not
// compile.
const char kNow[25] = "Sat Jan 02 03:04:05 2027";

// Each helper finds an entry by name in the directory fs.current designates, runs one host
// operation on its index and turns the outcome into a plain number with code(). A test therefore
// sets fs.current before it calls them.
class HostOpsTest : public FsTest {
protected:
    // The search starts at kFirstNamedEntry, so "." and ".." are passed over. A missing name gives
    // a negative index, which the helpers below hand on unchecked.
    int index(const char* name) { return find_entry(dir_at(fs.image, fs.current), kFirstNamedEntry, name); }

    int write_at_(const char* name, int64_t offset, const std::string& bytes) {
        return code(write_at(fs.image, fs.current, index(name), offset, bytes.data(), bytes.size(), kNow));
    }
    int truncate_(const char* name, int64_t size) {
        return code(truncate_file(fs.image, fs.current, index(name), size, kNow));
    }
    std::string read_all(const char* name) {
        // Ten bytes more than the largest file, so that a read running past the end shows up as a
        // longer text instead of being cut off by the buffer.
        std::string out(static_cast<std::size_t>(kMaxFileSize) + 10, '\0');
        out.resize(read_at(fs.image, fs.current, index(name), 0, out.data(), out.size()));
        return out;
    }
    ::testing::AssertionResult sound() {
        CheckReport report;
        if (check_image(fs.image, report) == 0) return ::testing::AssertionSuccess();
        // front() needs a non-empty list, so this relies on a nonzero result coming with at least
        // one recorded fault.
        return ::testing::AssertionFailure() << report.faults.front();
    }
    // Every free data block filled with 0xEE, so that bytes a write or a
    // truncate forgets to zero show up.
    void soil_free_blocks() {
        // Starting at kFirstDataBlock leaves the boot block, the table and the root directory
        // alone. Only bytes are changed, not the table, so the blocks stay free for the next
        // allocation.
        for (int b = kFirstDataBlock; b < kBlockCount; b++)
            if (fat(b).state == kStateFree) std::memset(bytes_of(b), 0xEE, kBlockSize);
    }
    // Applies a write to the model as the file should show it. With 10 bytes in the model, 1024
    // bytes at 3000 first grow it to 4024, zeros filling 10 to 2999, and then replace 3000 to
    // 4023.
    static void write_model(std::string& model, int64_t offset, const std::string& bytes) {
        std::size_t at = static_cast<std::size_t>(offset);
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
    }
};

TEST_F(HostOpsTest, WritesAtOffsetsAroundBlockBoundariesMatchAByteString) {
    const struct {
        int64_t start_size, offset;
        std::size_t count;
    } cases[] = {
        {0, 0, 1},       {0, 0, 1024},    {0, 0, 1025},   {0, 1023, 2},   {0, 1024, 1},
        {0, 5000, 10},   {100, 50, 10},   {100, 90, 20},  {1024, 1024, 1}, {1024, 0, 2048},
        {3000, 1000, 100}, {3000, 2047, 3}, {10, 3000, 1024}, {2048, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_size << " bytes, " << c.count << " at " << c.offset);
        // The order matters: a new disk, then the soiling, then the file, so that even the file's
        // first block starts out full of 0xEE.
        fresh_fs(fs);
        soil_free_blocks();
        ASSERT_EQ(create_file(fs, "f"), 0);
        std::string model = pattern_text(static_cast<std::size_t>(c.start_size), 'A');
        ASSERT_EQ(write_at_("f", 0, model), 0);
        const std::string bytes = pattern_text(c.count, 'a');
        ASSERT_EQ(write_at_("f", c.offset, bytes), 0);
        // A write of no bytes must not extend the file, but write_model would: for 0 bytes at 4096
        // it would grow the 2048-byte model to 4096.
        if (c.count > 0) write_model(model, c.offset, bytes);
        EXPECT_EQ(read_all("f"), model);
        EXPECT_EQ(entry("f").size, static_cast<int32_t>(model.size()));
        // one chain 82, 83, ... in order: each new block the lowest free one
        std::vector<int> expected(std::max<std::size_t>(1, (model.size() + 1023) / 1024));
        // The count is the size rounded up to whole blocks, at least one. 10 bytes at 5000 give
        // size 5010, (5010 + 1023) / 1024 = 5, so blocks 82 to 86.
        for (std::size_t i = 0; i < expected.size(); i++) expected[i] = 82 + static_cast<int>(i);
        EXPECT_EQ(chain(82), expected);
        EXPECT_EQ(entry_block_count(fs.image, fs.current, index("f")), static_cast<int>(expected.size()));
        EXPECT_TRUE(sound());
    }
}

TEST_F(HostOpsTest, WriteSetsTheTimeAndReadsStopAtTheEnd) {
    ASSERT_EQ(create_file(fs, "f"), 0);
    // Checked before the write, so that the later match with kNow is known to come from the write
    // and not from the creation.
    EXPECT_STREQ(entry("f").created, kFixedTime);
    ASSERT_EQ(write_at_("f", 0, "hello"), 0);
    EXPECT_STREQ(entry("f").created, kNow);
    char out[16] = {};
    // Sixteen bytes are asked for, but only positions 3 and 4 of the five-byte file are left.
    EXPECT_EQ(read_at(fs.image, fs.current, index("f"), 3, out, sizeof out), 2u);
    EXPECT_EQ(std::string(out, 2), "lo");
    EXPECT_EQ(read_at(fs.image, fs.current, index("f"), 5, out, sizeof out), 0u);
    // 900 still lies inside the file's only block, so it is the size, not the end of the block,
    // that limits a read.
    EXPECT_EQ(read_at(fs.image, fs.current, index("f"), 900, out, sizeof out), 0u);
    EXPECT_EQ(read_at(fs.image, fs.current, index("f"), -1, out, sizeof out), 0u);
}

TEST_F(HostOpsTest, NewBlocksGoAroundOtherFilesLowestFirst) {
    ASSERT_EQ(create_file(fs, "a"), 0);  // 82
    ASSERT_EQ(create_file(fs, "b"), 0);  // 83
    ASSERT_EQ(create_file(fs, "c"), 0);  // 84
    ASSERT_EQ(delete_file(fs, "b"), 0);
    // 3000 bytes take three blocks: the file has 82, deleting b freed 83, and 84 still belongs to
    // c, so the third is 85.
    ASSERT_EQ(write_at_("a", 0, pattern_text(3000)), 0);
    EXPECT_EQ(chain(82), (std::vector<int>{82, 83, 85}));
    EXPECT_TRUE(sound());
}

TEST_F(HostOpsTest, AWriteOrTruncateThatDoesNotFitChangesNothing) {
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(write_at_("f", 0, "abc"), 0);
    fill_disk(2);  // two blocks free
    FsSnapshot before = snapshot();
    EXPECT_EQ(write_at_("f", 2000, pattern_text(2000)), -2);  // needs three more
    // 3073 is one byte more than three blocks hold, so a fourth would be needed: three more than
    // the file has, with two free.
    EXPECT_EQ(truncate_("f", 3073), -2);
    EXPECT_EQ(write_at_("f", -1, "x"), -3);
    EXPECT_EQ(write_at_("f", kMaxFileSize, "x"), -2);  // beyond the disk: it is full
    EXPECT_EQ(truncate_("f", kMaxFileSize + 1), -2);
    // The offset itself still fits the size field; the one byte written would take the end to
    // kSizeFieldMax + 1.
    EXPECT_EQ(write_at_("f", kSizeFieldMax, "x"), -3);  // beyond what the size field holds
    EXPECT_EQ(truncate_("f", kSizeFieldMax + 1), -3);
    EXPECT_EQ(truncate_("f", -5), -3);
    // One comparison covers all the refusals above, so none of them may have taken a block,
    // changed a byte or set the time before failing.
    EXPECT_TRUE(unchanged_since(before));
    // The write ends at 2000 + 1072 = 3072, exactly three blocks: the file's own and the two free
    // ones.
    EXPECT_EQ(write_at_("f", 2000, pattern_text(1072)), 0);  // exactly fills them
    EXPECT_EQ(count_free_blocks(fs.image), 0);
    EXPECT_EQ(write_at_("f", 0, pattern_text(3072)), 0);  // inside the chain: no block needed
}

TEST_F(HostOpsTest, WritesRefuseADirectory) {
    ASSERT_EQ(make_dir(fs, "d"), 0);
    FsSnapshot before = snapshot();
    EXPECT_EQ(write_at_("d", 0, "x"), -1);
    EXPECT_EQ(truncate_("d", 0), -1);
    char out[4];
    EXPECT_EQ(read_at(fs.image, fs.current, index("d"), 0, out, sizeof out), 0u);
    EXPECT_TRUE(unchanged_since(before));
}

TEST_F(HostOpsTest, TruncateShrinksFreeingBlocksAndGrowsWithZeros) {
    soil_free_blocks();
    ASSERT_EQ(create_file(fs, "f"), 0);
    std::string model = pattern_text(5000);
    ASSERT_EQ(write_at_("f", 0, model), 0);
    ASSERT_EQ(chain(82).size(), 5u);

    ASSERT_EQ(truncate_("f", 1500), 0);
    EXPECT_EQ(chain(82), (std::vector<int>{82, 83}));
    // A freed block must also lose its link to the next one, or the old chain would live on in the
    // table.
    for (int b : {84, 85, 86}) {
        EXPECT_EQ(fat(b).state, kStateFree) << b;
        EXPECT_EQ(fat(b).next, kNoBlock) << b;
    }
    EXPECT_EQ(read_all("f"), model.substr(0, 1500));
    EXPECT_STREQ(entry("f").created, kNow);
    EXPECT_TRUE(sound());

    // the bytes behind the cut still hold the old text: growing must zero them
    ASSERT_EQ(truncate_("f", 4000), 0);
    // Bytes 1500 to 2047 lie in block 83, which the file kept, and the rest in blocks 84 and 85,
    // taken again with their old text. Both kinds must be zeroed.
    EXPECT_EQ(read_all("f"), model.substr(0, 1500) + std::string(2500, '\0'));
    EXPECT_EQ(chain(82), (std::vector<int>{82, 83, 84, 85}));
    ASSERT_EQ(truncate_("f", 0), 0);
    EXPECT_EQ(chain(82), (std::vector<int>{82}));  // a file keeps one block
    EXPECT_EQ(read_all("f"), "");
    // Block 82 still belongs to the file and held text before, so the gap from 0 to 9 has to be
    // cleared by this write.
    ASSERT_EQ(write_at_("f", 10, "z"), 0);
    EXPECT_EQ(read_all("f"), std::string(10, '\0') + "z");
    EXPECT_TRUE(sound());
}

// The tree of the rename cases: files a, b and directories d (holding x and
// e, e holding y), f (empty) in the root.
class RenameTest : public HostOpsTest {
public:
    // Block numbers of the directories, set by SetUp. They are public because the table of
    // refusals forms &RenameTest::d inside a derived test class, which C++ does not allow for a
    // protected member.
    int32_t d = 0, e = 0, f = 0;

protected:
    void SetUp() override {
        HostOpsTest::SetUp();
        ASSERT_EQ(create_file(fs, "a"), 0);
        ASSERT_EQ(write_at_("a", 0, pattern_text(1500)), 0);
        ASSERT_EQ(create_file(fs, "b"), 0);
        ASSERT_EQ(make_dir(fs, "d"), 0);
        ASSERT_EQ(make_dir(fs, "f"), 0);
        // entry() looks in fs.current, so each block number has to be read while the directory
        // that holds the name is current.
        d = entry("d").first_block;
        f = entry("f").first_block;
        fs.current = d;
        ASSERT_EQ(create_file(fs, "x"), 0);
        ASSERT_EQ(make_dir(fs, "e"), 0);
        e = entry("e").first_block;
        fs.current = e;
        ASSERT_EQ(create_file(fs, "y"), 0);
        fs.current = kRootBlock;
    }
    // from and to are directory blocks, so fs.current plays no part here. The missing-name check
    // is an EXPECT because ASSERT cannot be used in a function that returns a value.
    int rename_(int32_t from, const char* name, int32_t to, const char* to_name, bool replace = true) {
        int i = find_entry(dir_at(fs.image, from), kFirstNamedEntry, name);
        EXPECT_GE(i, 0) << name;
        return code(rename_entry(fs.image, from, i, to, to_name, replace));
    }
    bool has(int32_t dir, const char* name) {
        return find_entry(dir_at(fs.image, dir), kFirstNamedEntry, name) >= 0;
    }
};

TEST_F(RenameTest, RefusalsChangeNothing) {
    const struct {
        // A pointer to one of the fields d, e and f; null stands for the root, which has no field.
        int32_t RenameTest::*from;
        const char* name;
        int32_t RenameTest::*to;
        const char* to_name;
        bool replace;
        int expected;
    } cases[] = {
        {nullptr, "a", nullptr, "abcdefghi", true, -1},
        {nullptr, "a", nullptr, "", true, -2},
        {nullptr, "a", nullptr, "..", true, -2},
        {nullptr, "d", nullptr, "p\\q", true, -2},   // a directory's name never holds a backslash
        {nullptr, "a", nullptr, "b", false, -4},
        {nullptr, "a", nullptr, "d", true, -5},      // a file over a directory
        {nullptr, "f", nullptr, "a", true, -6},      // a directory over a file
        {nullptr, "f", nullptr, "d", true, -7},      // d holds x and e
        {nullptr, "d", &RenameTest::d, "d", true, -8},  // into itself
        {nullptr, "d", &RenameTest::e, "z", true, -8},  // into its own subtree
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " -> " << c.to_name);
        int32_t from = c.from ? this->*c.from : kRootBlock;
        int32_t to = c.to ? this->*c.to : kRootBlock;
        // Taken anew for each row. The rows can share one tree because every refusal must leave it
        // as it was.
        FsSnapshot before = snapshot();
        EXPECT_EQ(rename_(from, c.name, to, c.to_name, c.replace), c.expected);
        EXPECT_TRUE(unchanged_since(before));
    }
}

TEST_F(RenameTest, AFullTargetDirectoryIsRefusedUnlessANameIsReplaced) {
    // fill_dir() works on the current directory, so f is made current just for that call.
    fs.current = f;
    fill_dir();
    fs.current = kRootBlock;
    FsSnapshot before = snapshot();
    EXPECT_EQ(rename_(kRootBlock, "a", f, "new"), -3);
    EXPECT_TRUE(unchanged_since(before));
    EXPECT_EQ(rename_(kRootBlock, "a", f, "d9"), 0);
    // One file left and one came in, so a full directory holds as many as before.
    EXPECT_EQ(dir_at(fs.image, f).file_count, 15);
    EXPECT_TRUE(sound());
}

TEST_F(RenameTest, WithinADirectoryTheEntryKeepsItsSlot) {
    int slot = index("a");
    ASSERT_EQ(rename_(kRootBlock, "a", kRootBlock, "c"), 0);
    EXPECT_EQ(index("c"), slot);
    EXPECT_FALSE(has(kRootBlock, "a"));
    EXPECT_EQ(read_all("c"), pattern_text(1500));
    EXPECT_STREQ(entry("c").created, kNow);  // a rename keeps the time of the last write
    FsSnapshot before = snapshot();
    // With replace on, the target found is the entry itself. Treating it as a file to be replaced
    // would free the blocks it still needs.
    EXPECT_EQ(rename_(kRootBlock, "c", kRootBlock, "c"), 0);
    EXPECT_TRUE(unchanged_since(before));
    EXPECT_TRUE(sound());
}

TEST_F(RenameTest, OverAFileGivesItsBlocksBack) {
    // Read before the rename, since afterwards the name b leads to the blocks that were a's.
    int32_t b_block = entry("b").first_block;
    ASSERT_EQ(rename_(kRootBlock, "a", kRootBlock, "b"), 0);
    EXPECT_FALSE(has(kRootBlock, "a"));
    EXPECT_EQ(read_all("b"), pattern_text(1500));
    EXPECT_EQ(fat(b_block).state, kStateFree);
    EXPECT_EQ(dir_at(fs.image, kRootBlock).file_count, 1);
    EXPECT_TRUE(sound());

    // across directories, over d/x
    int32_t x_block = dir_at(fs.image, d).entries[find_entry(dir_at(fs.image, d), 2, "x")].first_block;
    ASSERT_EQ(rename_(kRootBlock, "b", d, "x"), 0);
    EXPECT_EQ(fat(x_block).state, kStateFree);
    EXPECT_EQ(dir_at(fs.image, kRootBlock).file_count, 0);
    EXPECT_EQ(dir_at(fs.image, d).file_count, 1);
    EXPECT_TRUE(sound());
}

TEST_F(RenameTest, ADirectoryMovedAcrossTakesItsSubtreeAndItsParentLink) {
    ASSERT_EQ(rename_(d, "e", f, "e2"), 0);
    EXPECT_FALSE(has(d, "e"));
    ASSERT_TRUE(has(f, "e2"));
    // entries[1] is "..", which must now name f instead of d. The directory itself keeps its
    // block, so e still finds it.
    EXPECT_EQ(dir_at(fs.image, e).entries[1].first_block, f);
    EXPECT_TRUE(has(e, "y"));
    EXPECT_EQ(dir_at(fs.image, d).dir_count, 0);
    EXPECT_EQ(dir_at(fs.image, f).dir_count, 1);
    EXPECT_TRUE(sound());

    // up to the root: ".." then designates the root
    ASSERT_EQ(rename_(f, "e2", kRootBlock, "e"), 0);
    EXPECT_EQ(dir_at(fs.image, e).entries[1].is_root, 1);
    EXPECT_EQ(dir_at(fs.image, e).entries[1].first_block, kRootBlock);
    EXPECT_TRUE(sound());

    // over an empty directory, whose block is given back
    ASSERT_EQ(rename_(kRootBlock, "e", kRootBlock, "f"), 0);
    EXPECT_EQ(fat(f).state, kStateFree);
    // The root held d, f and the moved e; replacing f leaves two.
    EXPECT_EQ(dir_at(fs.image, kRootBlock).dir_count, 2);
    EXPECT_TRUE(sound());
}

// A corrupt entry "f" whose first_block names d (which holds entries) while
// its link_block names f's own empty block: the block checked empty is the
// one given back, by rmdir and by a rename over the entry alike.
TEST_F(RenameTest, ADirectoryIsCheckedAndGivenBackThroughItsLinkBlock) {
    for (bool by_rename : {false, true}) {
        SCOPED_TRACE(by_rename ? "rename over f" : "rmdir f");
        // SetUp has already run once before the test body. Running it again gives each pass a new
        // tree, since the pass before it damaged and removed f.
        SetUp();
        entry("f").first_block = d;
        if (by_rename)
            ASSERT_EQ(rename_(d, "e", kRootBlock, "f"), 0);
        else
            ASSERT_EQ(remove_dir(fs, "f"), 0);
        // Going by first_block instead would find d's entries and refuse, or give back d's block
        // while d is still in use.
        EXPECT_EQ(fat(f).state, kStateFree);
        EXPECT_EQ(fat(d).state, kStateUsed);
    }
}

TEST_F(HostOpsTest, SetEntryTimeWritesTheText) {
    ASSERT_EQ(create_file(fs, "f"), 0);
    FsSnapshot before = snapshot();
    set_entry_time(fs.image, fs.current, index("f"), kNow);
    EXPECT_STREQ(entry("f").created, kNow);
    // Block 81 is the root directory, which holds the entry. The table and the file's own data
    // must stay untouched.
    EXPECT_EQ(changed_blocks(before), (std::set<int>{81}));
}

}  // namespace
