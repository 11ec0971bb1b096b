// Paths from the root with either separator, the lookup of the directory a
// new entry goes into, tree walks (also over crafted loops) and the names the
// host may take.
#include "fs/tree.h"
#include "fs_fixture.h"

namespace {

// The root holds the directory docs (block 82), the file f (83) and a file
// named ".." (84); docs holds the file notes (85) and the directory sub (86).
class TreeTest : public FsTest {
protected:
    void SetUp() override {
        FsTest::SetUp();
        ASSERT_EQ(make_dir(fs, "docs"), 0);
        ASSERT_EQ(create_file(fs, "f"), 0);
        ASSERT_EQ(create_file(fs, ".."), 0);
        fs.current = 82;
        ASSERT_EQ(create_file(fs, "notes"), 0);
        ASSERT_EQ(make_dir(fs, "sub"), 0);
        fs.current = kRootBlock;
    }

    std::vector<std::string> walked_paths(int32_t dir, const std::string& prefix) {
        std::vector<TreeItem> items;
        walk_tree(fs.image, dir, prefix, items);
        std::vector<std::string> out;
        for (const TreeItem& t : items) out.push_back(t.path + ":" + std::to_string(t.depth));
        return out;
    }
};

struct LookupCase {
    const char* path;
    int expected;
    int32_t parent;   // on kOk
    int entry;
    char kind;
    int32_t block;
};

const LookupCase kLookupCases[] = {
    {"", 0, kNoBlock, -1, kKindDir, kRootBlock},
    {"/", 0, kNoBlock, -1, kKindDir, kRootBlock},
    {"\\", 0, kNoBlock, -1, kKindDir, kRootBlock},
    {"//\\", 0, kNoBlock, -1, kKindDir, kRootBlock},
    {"/docs", 0, kRootBlock, 2, kKindDir, 82},
    {"docs", 0, kRootBlock, 2, kKindDir, 82},
    {"/docs/notes", 0, 82, 2, kKindFile, 85},
    {"\\docs\\notes", 0, 82, 2, kKindFile, 85},
    {"//docs\\notes/", 0, 82, 2, kKindFile, 85},
    {"/docs/sub/", 0, 82, 3, kKindDir, 86},
    {"/f", 0, kRootBlock, 3, kKindFile, 83},
    // ".." is a name: the root holds a file of that name, docs does not
    {"/..", 0, kRootBlock, 4, kKindFile, 84},
    {"/docs/..", -1, 0, 0, 0, 0},
    {"/docs/./notes", -1, 0, 0, 0, 0},
    {"/missing", -1, 0, 0, 0, 0},
    {"/missing/notes", -1, 0, 0, 0, 0},
    {"/f/x", -2, 0, 0, 0, 0},
    {"/../x", -2, 0, 0, 0, 0},
    {"/docs/notes/x/y", -2, 0, 0, 0, 0},
    {"/docsdocsd", -1, 0, 0, 0, 0},   // 10 characters never match
};

TEST_F(TreeTest, LookupPath) {
    for (const LookupCase& c : kLookupCases) {
        TreeNode node;
        node.parent = 12345;  // left alone on a refusal
        EXPECT_EQ(lookup_path(fs.image, c.path, &node), c.expected) << c.path;
        if (c.expected != 0) {
            EXPECT_EQ(node.parent, 12345) << c.path;
            continue;
        }
        EXPECT_EQ(node.parent, c.parent) << c.path;
        EXPECT_EQ(node.entry, c.entry) << c.path;
        EXPECT_EQ(node.kind, c.kind) << c.path;
        EXPECT_EQ(node.block, c.block) << c.path;
        EXPECT_EQ(node_is_dir(node), c.kind == kKindDir) << c.path;
    }
}

struct ParentCase {
    const char* path;
    int expected;
    int32_t dir;
    const char* leaf;
};

const ParentCase kParentCases[] = {
    {"/new", 0, kRootBlock, "new"},
    {"\\docs\\new", 0, 82, "new"},
    {"/docs/notes", 0, 82, "notes"},          // an existing last component is fine
    {"/docs/sub/longer_than8", 0, 86, "longer_than8"},  // the create refuses it
    {"/", 0, kRootBlock, ""},
    {"/f/new", -2, 0, nullptr},
    {"/none/new", -1, 0, nullptr},
};

TEST_F(TreeTest, LookupParent) {
    for (const ParentCase& c : kParentCases) {
        int32_t dir = -7;
        std::string leaf = "unchanged";
        EXPECT_EQ(lookup_parent(fs.image, c.path, &dir, &leaf), c.expected) << c.path;
        if (c.expected != 0) {
            EXPECT_EQ(dir, -7);
            continue;
        }
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(leaf, c.leaf) << c.path;
    }
}

TEST_F(TreeTest, WalkIsPreOrderInSlotOrder) {
    EXPECT_EQ(walked_paths(kRootBlock, ""),
              (std::vector<std::string>{"/docs:0", "/docs/notes:1", "/docs/sub:1", "/f:0", "/..:0"}));
    EXPECT_EQ(walked_paths(82, "/docs"), (std::vector<std::string>{"/docs/notes:0", "/docs/sub:0"}));
    EXPECT_TRUE(walked_paths(86, "/docs/sub").empty());
}

// Directory entries that lead back up the tree, to the walk's own start and to
// a block that holds no directory: each is listed once and never entered.
TEST_F(TreeTest, CraftedLoopsAndBadBlocksAreNotEntered) {
    DirBlock& sub = edit_dir(fs.image, 86);
    const int32_t targets[] = {kRootBlock, 82, 86, 5, kBlockCount, -7};
    for (int i = 0; i < 6; i++) {
        DirEntry& e = sub.entries[kFirstNamedEntry + i];
        std::snprintf(e.name, sizeof e.name, "up%d", i);
        e.kind = kKindDir;
        e.first_block = e.link_block = targets[i];
    }
    EXPECT_EQ(walked_paths(kRootBlock, ""),
              (std::vector<std::string>{"/docs:0", "/docs/notes:1", "/docs/sub:1", "/docs/sub/up0:2",
                                        "/docs/sub/up1:2", "/docs/sub/up2:2", "/docs/sub/up3:2",
                                        "/docs/sub/up4:2", "/docs/sub/up5:2", "/f:0", "/..:0"}));
    // A path may still go round the loop; it ends where its components do.
    TreeNode node;
    ASSERT_EQ(lookup_path(fs.image, "/docs/sub/up0/docs/sub/up1/notes", &node), 0);
    EXPECT_EQ(node.block, 85);
    // A directory entry whose block holds no directory is found but not entered.
    ASSERT_EQ(lookup_path(fs.image, "/docs/sub/up3", &node), 0);
    EXPECT_FALSE(node_is_dir(node));
    EXPECT_EQ(lookup_path(fs.image, "/docs/sub/up3/x", &node), -2);
    EXPECT_EQ(lookup_path(fs.image, "/docs/sub/up5/x", &node), -2);
}

TEST_F(TreeTest, NineByteNameWithoutNul) {
    DirEntry& e = edit_dir(fs.image, kRootBlock).entries[3];
    std::memcpy(e.name, "abcdefghi", 9);
    EXPECT_EQ(entry_name(e), "abcdefghi");
    TreeNode node;
    EXPECT_EQ(lookup_path(fs.image, "/abcdefghi", &node), -1);
    EXPECT_EQ(lookup_path(fs.image, "/abcdefgh", &node), -1);
    EXPECT_EQ(walked_paths(kRootBlock, "")[3], "/abcdefghi:0");
}

TEST(TreeNames, HostSafeNames) {
    for (const char* ok : {"a", "notes.txt", "...", ".a", "a.", "12345678", "\x01\xff"})
        EXPECT_TRUE(is_host_safe_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/", "\\"})
        EXPECT_FALSE(is_host_safe_name(bad)) << bad;
    EXPECT_EQ(join_path("", "a"), "/a");
    EXPECT_EQ(join_path("/", "a"), "/a");
    EXPECT_EQ(join_path("/docs", "a"), "/docs/a");
}

// One form for every byte: a shown text stands for one byte string only.
TEST(TreeNames, ShownEscapesControlBytesAndTheBackslash) {
    const struct {
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"notes.txt", "notes.txt"},
        {"", ""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1f \x7f~", "\\x01\\x1F \\x7F~"},
        {"\x1b[2J", "\\x1B[2J"},                   // no escape sequence reaches the terminal
        {"a\\b", "a\\x5Cb"},                      // so that the next case differs from it
        {"a\\x5Cb", "a\\x5Cx5Cb"},
        {"\xe6\x96\x87\x80\xff", "\xe6\x96\x87\x80\xff"},  // bytes from 0x80 as they stand
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.bytes), c.expected) << c.expected;
}

}  // namespace
