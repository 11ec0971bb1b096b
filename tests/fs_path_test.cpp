// cd: resolving relative and absolute paths and the path text of the prompt;
// find_dir, the same lookup without entering.
#include <climits>

#include "fs_fixture.h"

namespace {

// The root holds the directory p (block 82) and the file f (83); p holds the
// directory q (84) and the file g (85). The root also holds a directory entry
// whose stored name is the 9 bytes "abcdefghi" without a NUL, leading to p.
class PathTest : public FsTest {
protected:
    void SetUp() override {
        FsTest::SetUp();
        ASSERT_EQ(make_dir(fs, "p"), 0);
        ASSERT_EQ(create_file(fs, "f"), 0);
        cd_ok("p");
        ASSERT_EQ(make_dir(fs, "q"), 0);
        ASSERT_EQ(create_file(fs, "g"), 0);
        cd_ok("\\");
        DirEntry& e = cwd().entries[4];
        std::memcpy(e.name, "abcdefghi", 9);
        e.kind = kKindDir;
        e.first_block = e.link_block = 82;
    }

    void cd_ok(const char* path) { cd(fs, path); }
};

const int32_t kRoot = kRootBlock, kP = 82, kQ = 84;

struct CdCase {
    const char* start;      // cd arguments that lead to the start, from the root
    const char* argument;
    int expected;
    const char* path_after; // nullptr: unchanged
    int32_t current_after;  // ignored on a refusal (unchanged)
};

const CdCase kCdCases[] = {
    {"p q", "\\", 0, "Root:", kRoot},
    {"p", "\\\\", -3, nullptr, 0},
    {"", "..", 0, "Root:", kRoot},
    {"", "p", 0, "Root:\\p", kP},
    {"", "p\\", 0, "Root:\\p", kP},
    {"p", "q", 0, "Root:\\p\\q", kQ},
    {"p q", "..", 0, "Root:\\p", kP},
    {"p", "..", 0, "Root:", kRoot},
    {"p", "\\p\\q", 0, "Root:\\p\\q", kQ},
    {"p", ".", 0, "Root:\\p", kP},
    {"p", ".\\", 0, "Root:\\p", kP},
    {"", "p\\..", 0, "Root:\\p\\..", kRoot},
    {"p\\..", "..", 0, "Root:\\p\\..", kRoot},
    {"", "\\..", 0, "Root:\\..", kRoot},
    {"", "..\\p", -1, nullptr, 0},
    {"p", "\\zz", -1, nullptr, 0},
    {"", "f", -2, nullptr, 0},
    {"", "zz", -1, nullptr, 0},
    {"", "p\\\\q", -3, nullptr, 0},
    // absolute paths with a backslash at the end, and steps inside a path
    {"p q", "\\p\\", 0, "Root:\\p", kP},
    {"", "\\p\\q\\", 0, "Root:\\p\\q", kQ},
    {"", "p\\q\\..", 0, "Root:\\p\\q\\..", kP},
    {"p", ".\\q", -1, nullptr, 0},   // "." is no entry 2-16
    {"p q", "..\\..", -1, nullptr, 0},
    {"p q", "\\", 0, "Root:", kRoot},
    // a component before the last that names a file
    {"", "f\\x", -2, nullptr, 0},
    {"p q", "\\f\\q", -2, nullptr, 0},
    {"", "p\\g\\q", -2, nullptr, 0},
    {"", "p\\g", -2, nullptr, 0},
    // components of more than 8 characters never match, not even 9 stored bytes
    {"", "abcdefghi", -1, nullptr, 0},
    {"", "abcdefghi\\q", -1, nullptr, 0},
    {"p", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", -1, nullptr, 0},
    {"", "\\p\\qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\\q", -1, nullptr, 0},
    // "." and ".." only as the last component
    {"", "\\p\\..\\p\\q\\..\\.", -1, nullptr, 0},
    {"", "p\\q\\.\\", 0, "Root:\\p\\q\\.", kQ},
    {"", "", -1, nullptr, 0},
};

TEST_F(PathTest, EveryRowOfTheTable) {
    for (const CdCase& c : kCdCases) {
        SCOPED_TRACE(std::string("start [") + c.start + "] argument [" + c.argument + "]");
        cd_ok("\\");
        std::string start = c.start;
        for (std::size_t from = 0; from < start.size();) {
            std::size_t blank = start.find(' ', from);
            if (blank == std::string::npos) blank = start.size();
            cd_ok(start.substr(from, blank - from).c_str());
            from = blank + 1;
        }
        FsSnapshot before = snapshot();
        // find_dir finds the same directory and enters nothing.
        int32_t found = kNoBlock;
        ASSERT_EQ(find_dir(fs, c.argument, &found), c.expected);
        EXPECT_TRUE(unchanged_since(before));
        if (c.expected == 0) {
            EXPECT_EQ(found, c.current_after);
        }
        std::string arg = c.argument;
        ASSERT_EQ(change_dir(fs, arg), c.expected);
        if (c.expected != 0) {
            EXPECT_TRUE(unchanged_since(before));
        } else {
            EXPECT_EQ(fs.path, c.path_after);
            EXPECT_EQ(fs.current, c.current_after);
        }
    }
}

TEST_F(PathTest, OneBackslashAtTheEndIsRemovedFromTheArgument) {
    std::string arg = "\\p\\q\\";
    ASSERT_EQ(change_dir(fs, arg), 0);
    EXPECT_EQ(arg, "\\p\\q");
    arg = "zz\\";
    ASSERT_EQ(change_dir(fs, arg), -1);
    EXPECT_EQ(arg, "zz");
}

// The path text has no fixed length: 150 levels of 8-character names give a
// text of 1355 characters, and one absolute argument of 1350 reaches the bottom.
TEST_F(PathTest, DeepTreesAndLongPathsHaveNoLimit) {
    std::string expected = "Root:";
    std::string absolute;
    for (int level = 0; level < 150; level++) {
        ASSERT_EQ(make_dir(fs, "abcdefgh"), 0);
        cd_ok("abcdefgh");
        expected += "\\abcdefgh";
        absolute += "\\abcdefgh";
    }
    EXPECT_EQ(fs.path, expected);
    int32_t bottom = fs.current;
    cd_ok("\\");
    std::string arg = absolute;
    ASSERT_EQ(change_dir(fs, arg), 0);
    EXPECT_EQ(fs.current, bottom);
    EXPECT_EQ(fs.path, expected);
    cd_ok("..");
    EXPECT_EQ(fs.path, expected.substr(0, expected.size() - 9));
}

TEST_F(PathTest, StepsKeptInThePathTextNeverGrowItPastItsBound) {
    // Each q\.. stays in p and adds its components to the text; once the
    // text would pass its bound it is written anew as p's own path.
    cd_ok("p");
    std::size_t longest = 0;
    int rebuilt = 0;
    for (std::size_t i = 0; i < 2 * kPathTextMost / 5; i++) {
        cd_ok("q\\..");
        ASSERT_EQ(fs.current, kP);
        longest = std::max(longest, fs.path.size());
        if (fs.path == "Root:\\p") rebuilt++;
    }
    EXPECT_LE(longest, kPathTextMost);
    EXPECT_EQ(rebuilt, 2);
    cd_ok("..");
    EXPECT_EQ(fs.current, kRoot);
}

TEST_F(PathTest, EnteringADirectorySetsNegativeCountsToZero) {
    DirBlock& q = edit_dir(fs.image, kQ);
    q.dir_count = INT_MIN;
    q.file_count = -1;
    cd_ok("p\\q");
    EXPECT_EQ(q.dir_count, 0);
    EXPECT_EQ(q.file_count, 0);
    edit_current_dir(fs).file_count = 7;
    cd_ok("\\");
    cd_ok("p\\q");
    EXPECT_EQ(q.file_count, 7);
}

TEST_F(PathTest, DirectoryEntriesLeadingOutsideTheImageAreNotFound) {
    const int32_t bad_blocks[] = {INT_MIN, -2, 0, 80, kBlockCount, INT_MAX};
    for (int32_t bad : bad_blocks) {
        SCOPED_TRACE(bad);
        cd_ok("\\");
        DirEntry& e = cwd().entries[5];
        std::strcpy(e.name, "bad");
        e.kind = kKindDir;
        e.first_block = e.link_block = bad;
        for (const char* path : {"bad", "bad\\q", "\\bad\\"}) {
            FsSnapshot before = snapshot();
            std::string arg = path;
            EXPECT_EQ(change_dir(fs, arg), -1) << path;
            EXPECT_TRUE(unchanged_since(before));
        }
    }
}

}  // namespace
