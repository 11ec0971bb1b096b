// The mender: a table of damaged images, each with the lines of its first
// pass, the image it leaves (byte for byte) and a second pass that finds
// nothing; the scrambled block table; and korvel-check's modes: statuses,
// -n writing nothing, a save refused by a file size limit, a run killed at
// random moments, and fsck.korvel run by fsck.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>

#include "fs/check.h"
#include "fs/repair.h"
#include "fs_fixture.h"

namespace {

// The tree every case starts from:
//   /a      file of 2500 bytes, chain 82 -> 83 -> 84
//   /p      directory in block 85
//   /p/b    empty file in block 86
//   /p/q    directory in block 87
//   /keep   file of 3000 bytes, chain 88 -> 89 -> 90, which no case touches
// Root entries: 2 a, 3 p, 4 keep. Entries of p: 2 b, 3 q.
class RepairTest : public FsTest {
protected:
    void SetUp() override {
        FsTest::SetUp();
        create_open("a");
        ASSERT_EQ(write("a", pattern_text(2500)), 0);
        ASSERT_EQ(make_dir(fs, "p"), 0);
        cd(fs, "p");
        ASSERT_EQ(create_file(fs, "b"), 0);
        ASSERT_EQ(make_dir(fs, "q"), 0);
        cd(fs, "\\");
        create_open("keep");
        ASSERT_EQ(write("keep", pattern_text(3000, 'A')), 0);
        ASSERT_EQ(chain(82), (std::vector<int>{82, 83, 84}));
        ASSERT_EQ(chain(88), (std::vector<int>{88, 89, 90}));
        ASSERT_EQ(dir_at(fs.image, 85).entries[3].first_block, 87);
        CheckReport report;
        ASSERT_EQ(check_image(fs.image, report), 0) << ::testing::PrintToString(report.faults);
    }
};

DirBlock& root(FsState& s) { return edit_dir(s.image, kRootBlock); }
DirBlock& p(FsState& s) { return edit_dir(s.image, 85); }
DirBlock& q(FsState& s) { return edit_dir(s.image, 87); }
FatEntry& table(FsState& s, int b) { return edit_fat_entry(s.image, b); }
unsigned char* bytes(FsState& s, int b) { return edit_block(s.image, b); }

// A lost chain of blocks holding text, as a session that lost its entry leaves it.
void lost_chain(FsState& s, std::vector<int> blocks, const std::string& text) {
    for (std::size_t i = 0; i < blocks.size(); i++) {
        table(s, blocks[i]).state = kStateUsed;
        table(s, blocks[i]).next = i + 1 < blocks.size() ? blocks[i + 1] : kNoBlock;
        std::memcpy(bytes(s, blocks[i]), text.data(), std::min<std::size_t>(text.size(), kBlockSize));
    }
}

// FOUND made in the root (slot `slot`, block `block`) holding the given lost
// chains (first block, blocks) as B<first block> files, as the mender makes it.
void add_found(FsState& s, int slot, int block, std::vector<std::pair<int, int>> files) {
    DirBlock& r = root(s);
    fill_entry(s.image, r.entries[slot], "FOUND", kKindDir, kDirRecordSize, block, kFixedTime);
    r.dir_count++;
    init_dir_block(edit_dir(s.image, block), block, kRootBlock, 1);
    DirBlock& f = edit_dir(s.image, block);
    int i = kFirstNamedEntry;
    for (auto [first, n] : files) {
        DirEntry& e = f.entries[i++];
        char name[16];
        std::snprintf(name, sizeof name, "B%07d", first);
        std::memset(e.name, 0, sizeof e.name);
        std::strcpy(e.name, name);
        std::memcpy(e.created, kFixedTime, sizeof e.created);
        e.kind = kKindFile;
        e.size = n * kBlockSize;
        e.first_block = e.link_block = first;
        e.is_root = 0;
        f.file_count++;
    }
}

struct Mending {
    const char* what;
    RepairMode mode;
    std::function<void(FsState&)> damage;
    std::vector<std::string> lines;
    // Makes the image the mender must leave from the damaged one (nullptr:
    // the sound tree, as it was before the damage).
    std::function<void(FsState&)> mended;
    bool left = false;   // damage is left (under -p: what needs -y)
};

std::string image_of(const Image& img) { return std::string(reinterpret_cast<const char*>(img.disk.get()), kImageSize); }

// The first differing block, for a message.
std::string first_difference(const std::string& got, const std::string& want) {
    for (int i = 0; i < kImageSize; i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i % kBlockSize) + " of block " + std::to_string(i / kBlockSize) + ": " +
                   std::to_string(static_cast<unsigned char>(got[i])) + " instead of " +
                   std::to_string(static_cast<unsigned char>(want[i]));
    return "";
}

// /keep, beside every damage, is where it was with every byte.
::testing::AssertionResult keeps_its_bytes(const Image& img) {
    const DirEntry& e = dir_at(img, kRootBlock).entries[4];
    if (std::strcmp(e.name, "keep") != 0 || e.first_block != 88 || e.size != 3000)
        return ::testing::AssertionFailure() << "entry 4 of the root is no longer /keep";
    std::string text;
    int32_t b = 88;
    for (int n = 0; n < 3; n++, b = fat_entry(img, b).next) {
        if (b != 88 + n) return ::testing::AssertionFailure() << "the chain of /keep changed";
        text.append(reinterpret_cast<const char*>(block_bytes(img, b)), kBlockSize);
    }
    if (b != kNoBlock) return ::testing::AssertionFailure() << "the chain of /keep grew";
    if (text.substr(0, 3000) != pattern_text(3000, 'A')) return ::testing::AssertionFailure() << "its bytes changed";
    return ::testing::AssertionSuccess();
}

TEST_F(RepairTest, EachDamageIsMendedInOnePass) {
    const std::string sound = image_of(fs.image);
    const Mending cases[] = {
        // What is certain (-p).
        {"file_count wrong", RepairMode::kPreen, [](FsState& s) { root(s).file_count = 5; },
         {"/: file_count 5 set to 2"}, nullptr},
        {"dir_count wrong", RepairMode::kPreen, [](FsState& s) { p(s).dir_count = -1; }, {"/p: dir_count -1 set to 1"}, nullptr},
        {"free block with a next", RepairMode::kPreen, [](FsState& s) { table(s, 300).next = 7; }, {"block 300: free, next 7 set to -1"}, nullptr},
        {"system block marked free", RepairMode::kPreen, [](FsState& s) { table(s, 5).state = '0'; }, {"block 5: state '0' set to '1', blocks 0 to 81 are always in use"}, nullptr},
        {"chain block of state 'x'", RepairMode::kPreen, [](FsState& s) { table(s, 84).state = 'x'; }, {"block 84: state 'x' set to '1', in use by a chain that reaches it"}, nullptr},
        {"unreached empty block of state 'x'", RepairMode::kPreen, [](FsState& s) { table(s, 300).state = 'x'; }, {"block 300: state 'x' set to '0', free: no chain reaches it and it holds only zero bytes"},
         nullptr},
        {"unreached block of state 'x' holding bytes", RepairMode::kPreen,
         [](FsState& s) {
             lost_chain(s, {300}, "lost words");
             table(s, 300).state = 'x';
         },
         {"block 300: state 'x' set to '1', in use: it holds bytes; no chain reaches it", "/FOUND: directory made in block 91 for lost chains", "lost chain of 1 block from block 300 reconnected as /FOUND/B0000300, size 1024 (its length times 1024)"},
         [](FsState& s) {
             table(s, 300).state = kStateUsed;
             add_found(s, 5, 91, {{300, 1}});
         }},
        {"link_block differs", RepairMode::kPreen, [](FsState& s) { root(s).entries[2].link_block = 99; }, {"/: entry 2 (\"a\"): link_block 99 set to its first_block 82"},
         nullptr},
        {"is_root on a named entry", RepairMode::kPreen, [](FsState& s) { root(s).entries[3].is_root = 1; }, {"/: entry 3 (\"p\"): is_root 1 set to 0"},
         nullptr},
        {"free entry not empty", RepairMode::kPreen,
         [](FsState& s) {
             std::strcpy(root(s).entries[5].name, "zz");
             root(s).entries[5].size = 12;
             root(s).entries[5].kind = '1';
         },
         {"/: free entry 5 emptied (it held the name \"zz\", kind '1', size 12, link_block -1)"},
         [](FsState& s) {
             root(s).entries[5].name[0] = '\0';
             root(s).entries[5].size = 0;
             root(s).entries[5].kind = '0';
         }},
        {"\".\" and \"..\" wrong", RepairMode::kPreen,
         [](FsState& s) {
             p(s).entries[0].first_block = 81;
             q(s).entries[1].first_block = q(s).entries[1].link_block = 81;
             q(s).entries[1].is_root = 1;
             root(s).entries[0].is_root = 0;
         },
         {"/: entry 0 (\".\"): is_root 0 set to 1", "/p: entry 0 (\".\"): first_block 81 set to 85", "/p/q: entry 1 (\"..\"): first_block 81 set to 85, link_block 81 set to 85, is_root 1 set to 0"}, nullptr},
        {"directory block with a next to a zero block", RepairMode::kPreen,
         [](FsState& s) {
             table(s, 85).next = 300;
             table(s, 300).state = kStateUsed;
         },
         {"/p: block 85 next 300 set to -1, a directory is one block", "lost chain of 1 block from block 300 holds only zero bytes: freed"}, nullptr},
        {"directory block marked free", RepairMode::kPreen, [](FsState& s) { table(s, 87).state = '0'; }, {"/p/q: block 87 state '0' set to '1', in use by this directory"}, nullptr},
        {"directory entry of the wrong size", RepairMode::kPreen, [](FsState& s) { root(s).entries[3].size = 0; }, {"/: entry 3 (\"p\"): size 0 set to 892, the size of a directory"},
         nullptr},
        {"creation time without its NUL", RepairMode::kPreen,
         [](FsState& s) { root(s).entries[2].created[24] = 'x'; }, {"/: entry 2 (\"a\"): creation time given its terminating NUL"}, nullptr},
        {"lost chains: one of bytes, one of zero bytes", RepairMode::kPreen,
         [](FsState& s) {
             lost_chain(s, {300, 301, 302}, "lost words");
             lost_chain(s, {400, 401}, "");
         },
         {"lost chain of 2 blocks from block 400 holds only zero bytes: freed", "/FOUND: directory made in block 91 for lost chains", "lost chain of 3 blocks from block 300 reconnected as /FOUND/B0000300, size 3072 (its length times 1024)"}, [](FsState& s) {
             table(s, 400).state = table(s, 401).state = kStateFree;
             table(s, 400).next = kNoBlock;
             add_found(s, 5, 91, {{300, 3}});
         }},
        {"-p leaves what needs -y", RepairMode::kPreen,
         [](FsState& s) {
             table(s, 84).next = 83;
             root(s).file_count = 1;
         },
         {"/: file_count 1 set to 2", "/a: its chain loops back to block 83; left for -y"}, [](FsState& s) { root(s).file_count = 2; }, true},
        // What loses something (-y), each kept as far as it can be.
        {"chain longer than its size", RepairMode::kYes, [](FsState& s) { root(s).entries[2].size = 1024; }, {"/a: chain of 3 blocks cut after block 82, the last that its size 1024 needs; the blocks after it are no longer its", "/FOUND: directory made in block 91 for lost chains", "lost chain of 2 blocks from block 83 reconnected as /FOUND/B0000083, size 2048 (its length times 1024)"},
         [](FsState& s) {
             table(s, 82).next = kNoBlock;
             add_found(s, 5, 91, {{83, 2}});
         }},
        {"chain loops", RepairMode::kYes, [](FsState& s) { table(s, 84).next = 83; }, {"/a: its chain loops back to block 83: cut after block 84"}, nullptr},
        {"chain runs off the disk", RepairMode::kYes, [](FsState& s) { table(s, 84).next = 10240; }, {"/a: its chain runs to 10240, which is not a data block: cut after block 84"}, nullptr},
        {"chain runs into the reserved blocks", RepairMode::kYes, [](FsState& s) { table(s, 84).next = 7; }, {"/a: its chain runs to 7, which is not a data block: cut after block 84"},
         nullptr},
        {"chain runs into a free block", RepairMode::kYes, [](FsState& s) { table(s, 84).next = 300; }, {"/a: its chain runs into block 300, which is free: cut after block 84"}, nullptr},
        {"size beyond the chain", RepairMode::kYes, [](FsState& s) { root(s).entries[2].size = 8893; }, {"/a: size 8893 cut to 3072, the bytes its chain holds"},
         [](FsState& s) { root(s).entries[2].size = 3072; }},
        {"negative size", RepairMode::kYes, [](FsState& s) { root(s).entries[2].size = -1; }, {"/a: negative size -1 set to 3072, its chain's length times 1024"},
         [](FsState& s) { root(s).entries[2].size = 3072; }},
        {"first block free", RepairMode::kYes,
         [](FsState& s) { root(s).entries[2].first_block = root(s).entries[2].link_block = 300; }, {"/a starts at block 300, which is free: entry removed", "/FOUND: directory made in block 91 for lost chains", "lost chain of 3 blocks from block 82 reconnected as /FOUND/B0000082, size 3072 (its length times 1024)"},
         [](FsState& s) {
             clear_entry(root(s).entries[2]);
             root(s).file_count = 1;
             add_found(s, 2, 91, {{82, 3}});
         }},
        {"first block reserved", RepairMode::kYes,
         [](FsState& s) { root(s).entries[2].first_block = root(s).entries[2].link_block = 3; }, {"/a starts at block 3, which is not a data block: entry removed", "/FOUND: directory made in block 91 for lost chains", "lost chain of 3 blocks from block 82 reconnected as /FOUND/B0000082, size 3072 (its length times 1024)"},
         [](FsState& s) {
             clear_entry(root(s).entries[2]);
             root(s).file_count = 1;
             add_found(s, 2, 91, {{82, 3}});
         }},
        {"shared tail, the second file's size fits it", RepairMode::kYes, [](FsState& s) { table(s, 84).next = 86; }, {"/a: chain of 4 blocks cut after block 84, the last that its size 2500 needs; the blocks after it are no longer its"},
         [](FsState& s) { table(s, 84).next = kNoBlock; }},
        {"directory whose block holds none", RepairMode::kYes,
         [](FsState& s) { root(s).entries[3].first_block = root(s).entries[3].link_block = 300; }, {"/: entry 3 (\"p\") is a directory in block 300, which holds none: entry removed", "lost chain of 1 block from block 86 holds only zero bytes: freed", "/FOUND: directory made in block 86 for lost chains", "lost chain of 1 block from block 85 reconnected as /FOUND/B0000085, size 1024 (its length times 1024)", "lost chain of 1 block from block 87 reconnected as /FOUND/B0000087, size 1024 (its length times 1024)"},
         [](FsState& s) {
             clear_entry(root(s).entries[3]);
             root(s).dir_count = 0;
             add_found(s, 3, 86, {{85, 1}, {87, 1}});
         }},
        {"directory reached twice", RepairMode::kYes,
         [](FsState& s) {
             q(s).entries[2] = root(s).entries[3];
             q(s).dir_count = 1;
         },
         {"/p/q: entry 2 (\"p\") is a directory in block 85, which belongs to another directory: entry removed"}, [](FsState& s) {
             clear_entry(q(s).entries[2]);
             q(s).dir_count = 0;
         }},
        {"bad names", RepairMode::kYes,
         [](FsState& s) {
             std::memcpy(root(s).entries[2].name, "abcdefghi", 9);
             root(s).entries[3].name[0] = '\0';
             std::strcpy(p(s).entries[3].name, "b");
         },
         {"/: entry 2 (\"abcdefghi\") has a name of 9 bytes without its terminating NUL: renamed \"abcdef~1\"",
          "/: entry 3 (\"\") is in use but has an empty name: renamed \"NONAME~1\"",
          "/NONAME~1: entry 3 (\"b\") has the name of entry 2: renamed \"b~1\""},
         [](FsState& s) {
             std::memcpy(root(s).entries[2].name, "abcdef~1", 9);
             std::memcpy(root(s).entries[3].name, "NONAME~1", 9);
             std::memcpy(p(s).entries[3].name, "b~1\0\0", 6);
         }},
        {"kind neither file nor directory", RepairMode::kYes, [](FsState& s) { p(s).entries[2].kind = '7'; }, {"/p: file_count 1 set to 0", "/p: entry 2 (\"b\") has kind '7', neither a file nor a directory: entry removed, its blocks are found as lost chains", "lost chain of 1 block from block 86 holds only zero bytes: freed"},
         [](FsState& s) {
             clear_entry(p(s).entries[2]);
             p(s).entries[2].kind = '0';
             p(s).file_count = 0;
             table(s, 86).state = kStateFree;
         }},
    };
    for (const Mending& c : cases) {
        SCOPED_TRACE(c.what);
        FsState damaged;
        fresh_fs(damaged);
        std::memcpy(damaged.image.disk.get(), sound.data(), kImageSize);
        c.damage(damaged);
        FsState expected;
        fresh_fs(expected);
        std::memcpy(expected.image.disk.get(), damaged.image.disk.get(), kImageSize);
        if (c.mended) c.mended(expected);
        else std::memcpy(expected.image.disk.get(), sound.data(), kImageSize);

        RepairReport report;
        RepairResult r = repair_image(damaged.image, c.mode, kFixedTime, report);
        EXPECT_EQ(report.lines, c.lines);
        EXPECT_EQ(r, c.left ? RepairResult::kLeft : RepairResult::kMended);
        std::string got = image_of(damaged.image);
        EXPECT_EQ(first_difference(got, image_of(expected.image)), "");
        EXPECT_TRUE(keeps_its_bytes(damaged.image));
        CheckReport check;
        int faults = check_image(damaged.image, check);
        if (!c.left) {
            EXPECT_EQ(faults, 0) << ::testing::PrintToString(check.faults);
            RepairReport again;
            EXPECT_EQ(repair_image(damaged.image, RepairMode::kYes, kFixedTime, again), RepairResult::kMended);
            EXPECT_EQ(again.lines, std::vector<std::string>{});
        }
    }
}

}  // namespace
