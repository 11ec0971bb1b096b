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
#include "os/storage.h"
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
    // Some tests call this again halfway through to go back to the undamaged tree, so everything a
    // case relies on has to be built here. The ASSERT_NO_FATAL_FAILURE is needed because a fatal
    // failure inside a helper ends the helper but not its caller.
    void SetUp() override {
        FsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_checked_tree());
        // 3000 bytes need three blocks of 1024, since two hold 2048. The chain is asserted because
        // keeps_its_bytes and the expected images have 88 to 90, and 91 as the next free block,
        // written into them.
        create_open("keep");
        ASSERT_EQ(write("keep", pattern_text(3000, 'A')), 0);
        ASSERT_EQ(chain(88), (std::vector<int>{88, 89, 90}));
        CheckReport report;
        // The start must be free of faults, so that each line the mender prints later can be put
        // down to the damage of the case.
        ASSERT_EQ(check_image(fs.image, report), 0) << ::testing::PrintToString(report.faults);
    }
};

// These shorthands return references into the image, so an assignment through them is the damage
// itself. They go by block number and not by path: p(s) still reaches block 85 after a case has
// broken or cleared the root entry that leads there.
DirBlock& root(FsState& s) { return edit_dir(s.image, kRootBlock); }
DirBlock& p(FsState& s) { return edit_dir(s.image, 85); }
DirBlock& q(FsState& s) { return edit_dir(s.image, 87); }
FatEntry& table(FsState& s, int b) { return edit_fat_entry(s.image, b); }
unsigned char* bytes(FsState& s, int b) { return edit_block(s.image, b); }

// A lost chain of blocks holding text, as a session that lost its entry leaves it.
void lost_chain(FsState& s, std::vector<int> blocks, const std::string& text) {
    // Links each block to the one after it in the list and ends the last with kNoBlock: {300, 301,
    // 302} becomes 300 -> 301 -> 302 -> -1. No directory entry is made, which is what makes the
    // chain lost. Each block gets the same start of the text, cut at the block size, and keeps its
    // old bytes after it.
    for (std::size_t i = 0; i < blocks.size(); i++) {
        table(s, blocks[i]).state = kStateUsed;
        table(s, blocks[i]).next = i + 1 < blocks.size() ? blocks[i + 1] : kNoBlock;
        std::memcpy(bytes(s, blocks[i]), text.data(), std::min<std::size_t>(text.size(), kBlockSize));
    }
}

// A directory made by the mender: `name` in entry `slot` of parent, in block `block`.
void add_dir(FsState& s, int32_t parent, int slot, const char* name, int block) {
    // Used on expected images, so it must give the same bytes as the mender: the entry in the
    // parent, the parent's dir_count and the new directory block. The last argument of
    // init_dir_block tells whether the parent is the root: 1 for /FOUND, 0 for a folder in block
    // 91.
    DirBlock& d = edit_dir(s.image, parent);
    fill_entry(s.image, d.entries[slot], name, kKindDir, kDirRecordSize, block, kFixedTime);
    d.dir_count++;
    init_dir_block(edit_dir(s.image, block), block, parent, parent == kRootBlock ? 1 : 0);
}

// Lost chains (first block, blocks) reconnected in dir from entry `slot` on,
// as B<first block> files, as the mender makes them.
void add_found_files(FsState& s, int32_t dir, int slot, std::vector<std::pair<int, int>> files) {
    // Only the entries and file_count are written. The block table is left alone, because the
    // blocks of a lost chain are already in use and linked; reconnecting it means no more than
    // giving its first block a name.
    DirBlock& f = edit_dir(s.image, dir);
    int i = slot;
    for (auto [first, n] : files) {
        DirEntry& e = f.entries[i++];
        char name[16];
        // Block 300 gives "B0000300", eight characters and a NUL, which fills the nine bytes of
        // the name field. The field is zeroed first so that no byte of an earlier name stays
        // behind, as images are compared byte for byte.
        std::snprintf(name, sizeof name, "B%07d", first);
        std::memset(e.name, 0, sizeof e.name);
        std::strcpy(e.name, name);
        std::memcpy(e.created, kFixedTime, sizeof e.created);
        e.kind = kKindFile;
        // The real length went with the lost entry, so the size is that of the whole chain: three
        // blocks give 3072.
        e.size = n * kBlockSize;
        e.first_block = e.link_block = first;
        e.is_root = 0;
        f.file_count++;
    }
}

// FOUND (or another name) made in the root (slot `slot`, block `block`)
// holding the given lost chains.
void add_found(FsState& s, int slot, int block, std::vector<std::pair<int, int>> files, const char* name = "FOUND") {
    // The directory has to come first: add_found_files adds to the entries and the file_count of a
    // block that must already be set up as a directory.
    add_dir(s, kRootBlock, slot, name, block);
    add_found_files(s, block, kFirstNamedEntry, files);
}

// A file `name` in entry `slot` of directory dir, over the chain `blocks`.
void add_file(FsState& s, int32_t dir, int slot, const char* name, int32_t size, std::vector<int> blocks) {
    // The list must not be empty, as its front becomes the first block. It may name blocks of
    // another file: {91, 84} makes a chain that runs into the last block of /a, and writing -1 as
    // the next of 84 changes nothing there. The contents of the blocks are not touched, so cases
    // call fill for them.
    DirBlock& d = edit_dir(s.image, dir);
    fill_entry(s.image, d.entries[slot], name, kKindFile, size, blocks.front(), kFixedTime);
    d.file_count++;
    for (std::size_t i = 0; i < blocks.size(); i++) {
        table(s, blocks[i]).state = kStateUsed;
        table(s, blocks[i]).next = i + 1 < blocks.size() ? blocks[i + 1] : kNoBlock;
    }
}

// A block filled with a letter is not all zero bytes, and with a letter of its own it can be told
// from others when a copy of it is compared.
void fill(FsState& s, int block, char c) { std::memset(bytes(s, block), c, kBlockSize); }

// Every free block taken by a file /full in root entry 5 but the last `left`.
void take_free_blocks(FsState& s, int left) {
    // The tree ends at block 90, so the free blocks start at 91. With left = 1 the file takes 91
    // to 10238, which is 10148 blocks, and 10239 stays free. The size is the exact length of the
    // chain, so /full adds no fault of its own.
    std::vector<int> blocks;
    for (int b = 91; b < kBlockCount - left; b++) blocks.push_back(b);
    add_file(s, kRootBlock, 5, "full", static_cast<int32_t>(blocks.size()) * kBlockSize, blocks);
}

// Blocks `to` made a chain holding copies of the blocks `from`.
void copy_blocks(FsState& s, std::vector<int> from, std::vector<int> to) {
    // Both lists must have the same length. The copies are linked in the order of `to`, whatever
    // the old links were: {83, 84} to {91, 92} gives 91 -> 92 -> -1. The block that leads into the
    // copy is not changed here; each case sets its next itself.
    for (std::size_t i = 0; i < from.size(); i++) {
        std::memcpy(bytes(s, to[i]), bytes(s, from[i]), kBlockSize);
        table(s, to[i]).state = kStateUsed;
        table(s, to[i]).next = i + 1 < to.size() ? to[i + 1] : kNoBlock;
    }
}

// One row of the table below. The test runs damage on a copy of the sound tree, builds the
// expected image from the damaged one with mended, then compares the report with lines, in order
// and word for word.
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

// The length is passed along because the image is full of zero bytes, at which a string made from
// the pointer alone would end.
std::string image_of(const Image& img) { return std::string(reinterpret_cast<const char*>(img.disk.get()), kImageSize); }

// The first differing block, for a message.
std::string first_difference(const std::string& got, const std::string& want) {
    // Both strings must be kImageSize long. Offset 86017 is reported as byte 1 of block 84, since
    // 84 * 1024 is 86016. The bytes are printed as unsigned numbers, so that those above 127 don't
    // come out negative.
    for (int i = 0; i < kImageSize; i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i % kBlockSize) + " of block " + std::to_string(i / kBlockSize) + ": " +
                   std::to_string(static_cast<unsigned char>(got[i])) + " instead of " +
                   std::to_string(static_cast<unsigned char>(want[i]));
    // Equal images give an empty string, so callers compare the result with "" and get the place
    // of the difference as the failure message.
    return "";
}

// /keep, beside every damage, is where it was with every byte.
::testing::AssertionResult keeps_its_bytes(const Image& img) {
    // The entry is looked up by its place, 4, and not by name, so a mender that moved it to
    // another slot would fail here too.
    const DirEntry& e = dir_at(img, kRootBlock).entries[4];
    if (std::strcmp(e.name, "keep") != 0 || e.first_block != 88 || e.size != 3000)
        return ::testing::AssertionFailure() << "entry 4 of the root is no longer /keep";
    std::string text;
    int32_t b = 88;
    // At step n the block must be 88 + n, and this is tested before the block is read, so a broken
    // link ends the walk instead of being followed. After three steps b holds the next of block
    // 90.
    for (int n = 0; n < 3; n++, b = fat_entry(img, b).next) {
        if (b != 88 + n) return ::testing::AssertionFailure() << "the chain of /keep changed";
        text.append(reinterpret_cast<const char*>(block_bytes(img, b)), kBlockSize);
    }
    if (b != kNoBlock) return ::testing::AssertionFailure() << "the chain of /keep grew";
    // The three blocks hold 3072 bytes and the file 3000. The 72 bytes after its end are left out
    // here; the comparison of whole images covers them.
    if (text.substr(0, 3000) != pattern_text(3000, 'A')) return ::testing::AssertionFailure() << "its bytes changed";
    return ::testing::AssertionSuccess();
}

TEST_F(RepairTest, EachDamageIsMendedInOnePass) {
    // Taken once, before any damage. Each case starts from this copy in an image of its own, so no
    // case sees what another one left.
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
             // lost_chain marks the block as in use, so the wrong state has to be written after
             // it. The text is what makes the mender choose '1' here; the same state on an empty
             // block is set to '0' in the case above.
             lost_chain(s, {300}, "lost words");
             table(s, 300).state = 'x';
         },
         {"block 300: state 'x' set to '1', in use: it holds bytes; no chain reaches it", "/FOUND: directory made in block 91 for lost chains", "lost chain of 1 block from block 300 reconnected as /FOUND/B0000300, size 1024 (its length times 1024)"},
         [](FsState& s) {
             table(s, 300).state = kStateUsed;
             // Entry 5 is the first free one in the root, after a, p and keep, and 91 is the
             // lowest free block.
             add_found(s, 5, 91, {{300, 1}});
         }},
        {"FOUND taken by a file: FOUND1 is made", RepairMode::kPreen,
         [](FsState& s) {
             // The file takes both the name and the places FOUND would have had, entry 5 and block
             // 91, so the new directory lands in entry 6 and block 92.
             add_file(s, kRootBlock, 5, "FOUND", 10, {91});
             fill(s, 91, 'f');
             lost_chain(s, {300}, "lost words");
         },
         {"/FOUND1: directory made in block 92 for lost chains", "lost chain of 1 block from block 300 reconnected as /FOUND1/B0000300, size 1024 (its length times 1024)"},
         [](FsState& s) { add_found(s, 6, 92, {{300, 1}}, "FOUND1"); }},
        {"FOUND already a directory: it takes the lost chain", RepairMode::kPreen,
         [](FsState& s) {
             // The first chain is given its entry by add_found, so only the one at block 400 is
             // still lost. It goes into entry 3, next to B0000300 in entry 2, and no line about a
             // new directory is expected.
             lost_chain(s, {300}, "found before");
             add_found(s, 5, 91, {{300, 1}});
             lost_chain(s, {400}, "lost words");
         },
         {"lost chain of 1 block from block 400 reconnected as /FOUND/B0000400, size 1024 (its length times 1024)"},
         [](FsState& s) { add_found_files(s, 91, 3, {{400, 1}}); }},
        {"link_block differs", RepairMode::kPreen, [](FsState& s) { root(s).entries[2].link_block = 99; }, {"/: entry 2 (\"a\"): link_block 99 set to its first_block 82"},
         nullptr},
        {"is_root on a named entry", RepairMode::kPreen, [](FsState& s) { root(s).entries[3].is_root = 1; }, {"/: entry 3 (\"p\"): is_root 1 set to 0"},
         nullptr},
        {"free entry not empty", RepairMode::kPreen,
         [](FsState& s) {
             // Name, size and kind are filled in but the block fields are left as they were, and
             // the mender still takes the entry for a free one.
             std::strcpy(root(s).entries[5].name, "zz");
             root(s).entries[5].size = 12;
             root(s).entries[5].kind = '1';
         },
         {"/: free entry 5 emptied (it held the name \"zz\", kind '1', size 12, link_block -1)"},
         [](FsState& s) {
             // This can't be the sound tree: emptying the name clears its first byte only, so the
             // second 'z' of "zz" stays in the expected image.
             root(s).entries[5].name[0] = '\0';
             root(s).entries[5].size = 0;
             root(s).entries[5].kind = '0';
         }},
        {"\".\" and \"..\" wrong", RepairMode::kPreen,
         [](FsState& s) {
             // In the first entry only first_block is wrong, in the second both block fields and
             // is_root. The report has one line for each entry and names just the fields that were
             // changed.
             p(s).entries[0].first_block = 81;
             q(s).entries[1].first_block = q(s).entries[1].link_block = 81;
             q(s).entries[1].is_root = 1;
             root(s).entries[0].is_root = 0;
         },
         {"/: entry 0 (\".\"): is_root 0 set to 1", "/p: entry 0 (\".\"): first_block 81 set to 85", "/p/q: entry 1 (\"..\"): first_block 81 set to 85, link_block 81 set to 85, is_root 1 set to 0"}, nullptr},
        {"directory block with a next to a zero block", RepairMode::kPreen,
         [](FsState& s) {
             // Cutting the directory off from block 300 leaves that block as a lost chain of its
             // own. It holds only zero bytes, so the same pass frees it and the tree is back as it
             // was.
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
             // The chain of zero bytes is freed first although it lies further into the disk. That
             // order matters when space is short: blocks freed this way can then be used for
             // FOUND.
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
             // One fault of each sort: the count is certain, while cutting the loop 82 -> 83 -> 84
             // -> 83 needs -y. The expected image has the count put right and the loop still in
             // place, and left is set.
             table(s, 84).next = 83;
             root(s).file_count = 1;
         },
         {"/: file_count 1 set to 2", "/a: its chain loops back to block 83; left for -y"}, [](FsState& s) { root(s).file_count = 2; }, true},
        // What loses something (-y), each kept as far as it can be.
        {"chain longer than its size", RepairMode::kYes, [](FsState& s) { root(s).entries[2].size = 1024; }, {"/a: chain of 3 blocks cut after block 82, the last that its size 1024 needs; the blocks after it are no longer its", "/FOUND: directory made in block 91 for lost chains", "lost chain of 2 blocks from block 83 reconnected as /FOUND/B0000083, size 2048 (its length times 1024)"},
         [](FsState& s) {
             // 1024 bytes need one block, so /a ends at 82. The link 83 -> 84 is not touched, so
             // the rest turns up as one lost chain of two blocks with size 2048.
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
             // Removing the entry frees slot 2 before the lost chains are placed, so FOUND goes
             // there and not into slot 5. The old chain from 82 to 84 is intact and becomes the
             // reconnected file; /keep is the one file left to count in the root.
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
        // Two chains sharing a tail: /p/b (block 86) runs on into 83 and 84 of /a.
        {"shared tail, only the first file's size fits it: the other gets a copy", RepairMode::kYes,
         [](FsState& s) {
             // /p/b now runs 86 -> 83 -> 84. Three blocks fit the 2500 bytes of /a, which lie
             // between 2049 and 3072, but not 5000 bytes, which would need five. So /a keeps the
             // tail and /p/b gets the copy.
             table(s, 86).next = 83;
             p(s).entries[2].size = 5000;
         },
         {"/p/b: its bytes from 1024 on were copied from a tail it shared with /a (2 blocks from block 83) into free blocks from block 91",
          "/p/b: size 5000 cut to 3072, the bytes its chain holds"},
         [](FsState& s) {
             // The copy gives /p/b a chain of three blocks again, 86 -> 91 -> 92, and its size is
             // cut to the 3072 bytes these hold.
             table(s, 86).next = 91;
             copy_blocks(s, {83, 84}, {91, 92});
             p(s).entries[2].size = 3072;
         }},
        {"shared tail, only the second file's size fits it: the tail is its, the first gets a copy", RepairMode::kYes,
         [](FsState& s) {
             // The case above turned round: 2100 bytes fit three blocks and 5000 do not, so /a
             // loses the tail although it is met first, and goes on as 82 -> 91 -> 92.
             root(s).entries[2].size = 5000;
             table(s, 86).next = 83;
             p(s).entries[2].size = 2100;
         },
         {"/a: size 5000 cut to 3072, the bytes its chain holds",
          "/a: its bytes from 1024 on were copied from a tail it shared with /p/b (2 blocks from block 83) into free blocks from block 91"},
         [](FsState& s) {
             root(s).entries[2].size = 3072;
             table(s, 82).next = 91;
             copy_blocks(s, {83, 84}, {91, 92});
         }},
        // /z (root entry 5) shares block 91 with /p/b: depth first, /p/b is met before it.
        {"shared tail, both sizes fit: the file met first, depth first, keeps it", RepairMode::kYes,
         [](FsState& s) {
             // Both files have two blocks and 2048 bytes, so the sizes decide nothing. The walk
             // goes into /p, root entry 3, before it comes to entry 5. The blocks hold different
             // letters, so the copy in 93 must carry the 'y' of block 91.
             add_file(s, kRootBlock, 5, "z", 2048, {92, 91});
             fill(s, 92, 'z');
             fill(s, 91, 'y');
             table(s, 86).next = 91;
             p(s).entries[2].size = 2048;
         },
         {"/z: its bytes from 1024 on were copied from a tail it shared with /p/b (1 block from block 91) into free blocks from block 93"},
         [](FsState& s) {
             table(s, 92).next = 93;
             copy_blocks(s, {91}, {93});
         }},
        {"shared tail, neither size fits: the file met first keeps it", RepairMode::kYes,
         [](FsState& s) {
             // 5000 bytes fit neither chain of three blocks. The outcome is that of the first
             // shared tail case, with the size of /a cut as well.
             root(s).entries[2].size = 5000;
             table(s, 86).next = 83;
             p(s).entries[2].size = 5000;
         },
         {"/a: size 5000 cut to 3072, the bytes its chain holds",
          "/p/b: its bytes from 1024 on were copied from a tail it shared with /a (2 blocks from block 83) into free blocks from block 91",
          "/p/b: size 5000 cut to 3072, the bytes its chain holds"},
         [](FsState& s) {
             root(s).entries[2].size = 3072;
             table(s, 86).next = 91;
             copy_blocks(s, {83, 84}, {91, 92});
             p(s).entries[2].size = 3072;
         }},
        // What the loser's size does not need of the tail is not copied: its bytes are the winner's.
        {"shared tail the other's size does not reach: it is cut before it, no copy", RepairMode::kYes,
         [](FsState& s) { table(s, 86).next = 83; },
         {"/p/b: chain cut after block 86, before the tail from block 83 that it shared with /a, which its size 0 does not need"},
         nullptr},
        {"shared tail the other's size needs in part: only that part is copied", RepairMode::kYes,
         [](FsState& s) {
             // 2048 bytes need two blocks: 86 and one from the tail. Only 83 is copied, and the
             // copy ends its chain although 83 itself goes on to 84.
             table(s, 86).next = 83;
             p(s).entries[2].size = 2048;
         },
         {"/p/b: its bytes from 1024 on were copied from a tail it shared with /a (1 block from block 83) into free blocks from block 91"},
         [](FsState& s) {
             table(s, 86).next = 91;
             copy_blocks(s, {83}, {91});
         }},
        {"shared tail, one free block for a copy of two: the other is cut before it", RepairMode::kYes,
         [](FsState& s) {
             // The copy would take two blocks and only 10239 is free. Nothing is copied in part:
             // the file is cut back to block 86, and its size to 1024.
             take_free_blocks(s, 1);
             table(s, 86).next = 83;
             p(s).entries[2].size = 5000;
         },
         {"/p/b: chain cut after block 86, before the tail from block 83 that it shared with /a (too few blocks are free for a copy)",
          "/p/b: size 5000 cut to 1024, the bytes its chain holds"},
         [](FsState& s) {
             table(s, 86).next = kNoBlock;
             p(s).entries[2].size = 1024;
         }},
        {"whole chain shared and no room for a copy: the entry goes, the bytes stay with the other", RepairMode::kYes,
         [](FsState& s) {
             // The chain of /p/b now starts inside that of /a, so there is no block of its own to
             // cut back to, and one free block is too few for the two it needs. Its old block 86
             // is lost by this and holds only zero bytes, so it is freed in the same pass.
             take_free_blocks(s, 1);
             p(s).entries[2].first_block = p(s).entries[2].link_block = 83;
             p(s).entries[2].size = 2048;
         },
         {"/p/b: its whole chain is shared with /a, which keeps it, and too few blocks are free for a copy: entry removed",
          "lost chain of 1 block from block 86 holds only zero bytes: freed"},
         [](FsState& s) {
             clear_entry(p(s).entries[2]);
             p(s).file_count = 0;
             table(s, 86).state = kStateFree;
         }},
        // Three ways: /p/b runs into 83, /z (block 91) into 84, both of /a.
        {"three files share a tail: each that loses it gets a copy", RepairMode::kYes,
         [](FsState& s) {
             // The chains are 86 -> 83 -> 84 and 91 -> 84, and each size fits its chain, so /a,
             // met first, keeps everything. The copies are taken in the order of the walk: /p/b
             // gets 92 and 93, then /z gets 94.
             table(s, 86).next = 83;
             p(s).entries[2].size = 3000;
             add_file(s, kRootBlock, 5, "z", 2048, {91, 84});
             fill(s, 91, 'z');
         },
         {"/p/b: its bytes from 1024 on were copied from a tail it shared with /a (2 blocks from block 83) into free blocks from block 92",
          "/z: its bytes from 1024 on were copied from a tail it shared with /a (1 block from block 84) into free blocks from block 94"},
         [](FsState& s) {
             table(s, 86).next = 92;
             copy_blocks(s, {83, 84}, {92, 93});
             table(s, 91).next = 94;
             copy_blocks(s, {84}, {94});
         }},
        {"three files share a tail that moves to the second: the first and third get copies", RepairMode::kYes,
         [](FsState& s) {
             // With 5000 bytes /a no longer fits its three blocks, while 3000 fits those of /p/b,
             // so the whole tail passes to /p/b. The line for /z must then name /p/b as the file
             // it shared with.
             root(s).entries[2].size = 5000;
             table(s, 86).next = 83;
             p(s).entries[2].size = 3000;
             add_file(s, kRootBlock, 5, "z", 2048, {91, 84});
             fill(s, 91, 'z');
         },
         {"/a: size 5000 cut to 3072, the bytes its chain holds",
          "/a: its bytes from 1024 on were copied from a tail it shared with /p/b (2 blocks from block 83) into free blocks from block 92",
          "/z: its bytes from 1024 on were copied from a tail it shared with /p/b (1 block from block 84) into free blocks from block 94"},
         [](FsState& s) {
             root(s).entries[2].size = 3072;
             table(s, 82).next = 92;
             copy_blocks(s, {83, 84}, {92, 93});
             table(s, 91).next = 94;
             copy_blocks(s, {84}, {94});
         }},
        {"directory whose block holds none", RepairMode::kYes,
         [](FsState& s) { root(s).entries[3].first_block = root(s).entries[3].link_block = 300; }, {"/: entry 3 (\"p\") is a directory in block 300, which holds none: entry removed", "lost chain of 1 block from block 86 holds only zero bytes: freed", "/FOUND: directory made in block 86 for lost chains", "lost chain of 1 block from block 85 reconnected as /FOUND/B0000085, size 1024 (its length times 1024)", "lost chain of 1 block from block 87 reconnected as /FOUND/B0000087, size 1024 (its length times 1024)"},
         [](FsState& s) {
             // With /p gone, 85, 86 and 87 are all lost. Block 86 is freed first and, as the
             // lowest free block, is taken at once for FOUND, in the root slot that /p left. The
             // other two hold directory bytes, not zeros, so they are kept as files. add_found
             // raises dir_count to 1 again.
             clear_entry(root(s).entries[3]);
             root(s).dir_count = 0;
             add_found(s, 3, 86, {{85, 1}, {87, 1}});
         }},
        {"directory reached twice", RepairMode::kYes,
         [](FsState& s) {
             // The copied entry makes /p a child of its own child, a walk without an end if blocks
             // were not remembered. dir_count is raised with it, so that the count isn't a second
             // fault.
             q(s).entries[2] = root(s).entries[3];
             q(s).dir_count = 1;
         },
         {"/p/q: entry 2 (\"p\") is a directory in block 85, which belongs to another directory: entry removed"}, [](FsState& s) {
             clear_entry(q(s).entries[2]);
             q(s).dir_count = 0;
         }},
        {"bad names", RepairMode::kYes,
         [](FsState& s) {
             // The nine letters fill the whole name field and leave no room for a NUL. Entry 3 of
             // /p takes the name of entry 2, and the later one of the two is renamed. The line for
             // it starts with /NONAME~1, so the directory above has its new name before its
             // entries are looked at.
             std::memcpy(root(s).entries[2].name, "abcdefghi", 9);
             root(s).entries[3].name[0] = '\0';
             std::strcpy(p(s).entries[3].name, "b");
         },
         {"/: entry 2 (\"abcdefghi\") has a name of 9 bytes without its terminating NUL: renamed \"abcdef~1\"",
          "/: entry 3 (\"\") is in use but has an empty name: renamed \"NONAME~1\"",
          "/NONAME~1: entry 3 (\"b\") has the name of entry 2: renamed \"b~1\""},
         [](FsState& s) {
             // Six letters and "~1" make eight bytes, so the NUL that is copied with them is the
             // ninth and last of the field.
             std::memcpy(root(s).entries[2].name, "abcdef~1", 9);
             std::memcpy(root(s).entries[3].name, "NONAME~1", 9);
             std::memcpy(p(s).entries[3].name, "b~1\0\0", 6);
         }},
        {"kind neither file nor directory", RepairMode::kYes, [](FsState& s) { p(s).entries[2].kind = '7'; }, {"/p: file_count 1 set to 0", "/p: entry 2 (\"b\") has kind '7', neither a file nor a directory: entry removed, its blocks are found as lost chains", "lost chain of 1 block from block 86 holds only zero bytes: freed"},
         [](FsState& s) {
             clear_entry(p(s).entries[2]);
             // The damage left a '7' here, and the expected entry must end up with '0' like the
             // other free ones.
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
        // The expected image starts from the damaged one, so mended has to spell out just the
        // changes the mender makes, and whatever the mender should leave alone is compared as
        // well.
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
        // Where damage is left on purpose, the checker still finds it and a -y pass would go on to
        // mend it, so the two checks below don't apply.
        if (!c.left) {
            EXPECT_EQ(faults, 0) << ::testing::PrintToString(check.faults);
            RepairReport again;
            // The second pass uses -y even after a -p case, so it would also find what -p is not
            // allowed to mend. With nothing to do the result is kMended as well; it is the empty
            // list of lines that shows the image was sound.
            EXPECT_EQ(repair_image(damaged.image, RepairMode::kYes, kFixedTime, again), RepairResult::kMended);
            EXPECT_EQ(again.lines, std::vector<std::string>{});
        }
    }
}

}  // namespace

namespace {

// The whole block table scrambled: every data block in use with a random
// next, so no block is free and thousands of short chains are lost. Half of
// the blocks hold bytes, half only zero bytes.
void scramble_table(FsState& s, std::mt19937& rng, bool all_bytes) {
    // The caller seeds the generator, so the same seed gives the same table in every run. The
    // blocks of the tree are scrambled too, but their bytes are not touched: only those above 90
    // are filled.
    for (int b = kFirstDataBlock; b < kBlockCount; b++) {
        FatEntry& f = edit_fat_entry(s.image, b);
        f.state = kStateUsed;
        // One block in four ends its chain. The others point anywhere from -50 to 10289, so some
        // links fall below zero, into the reserved blocks, past the disk's end or back into their
        // own chain.
        f.next = rng() % 4 == 0 ? kNoBlock : static_cast<int32_t>(rng() % (kBlockCount + 100)) - 50;
        if (b > 90 && (all_bytes || b % 2 == 0)) std::memset(edit_block(s.image, b), 'x', kBlockSize);
    }
}

TEST_F(RepairTest, AScrambledTableIsMendedInOnePassAndAFullOneLeftAsItIs) {
    std::mt19937 rng(17);
    scramble_table(fs, rng, false);
    RepairReport report;
    // No block is free at the start. Room for FOUND comes from the lost chains of zero bytes,
    // which are freed before the others are reconnected.
    EXPECT_EQ(repair_image(fs.image, RepairMode::kYes, kFixedTime, report), RepairResult::kMended);
    EXPECT_GT(report.lines.size(), 1000u);
    CheckReport check;
    EXPECT_EQ(check_image(fs.image, check), 0) << ::testing::PrintToString(check.faults);
    RepairReport again;
    repair_image(fs.image, RepairMode::kYes, kFixedTime, again);
    EXPECT_EQ(again.lines, std::vector<std::string>{});

    // Every block holds bytes and none is free: FOUND cannot be made, every
    // lost chain stays lost and is listed, and the tree is left whole.
    SetUp();
    // Now each block above 90 holds bytes, so no lost chain there may be freed and no room ever
    // appears.
    scramble_table(fs, rng, true);
    RepairReport stuck;
    EXPECT_EQ(repair_image(fs.image, RepairMode::kPreen, kFixedTime, stuck), RepairResult::kLeft);
    EXPECT_GT(stuck.left, 1000);
    EXPECT_NE(stuck.lines.back().find("stays lost: no room for it under /FOUND"), std::string::npos);
    // The root must not be left with a FOUND entry that has no block.
    EXPECT_EQ(find_entry(dir_at(fs.image, kRootBlock), kFirstNamedEntry, "FOUND"), -1);
}

// Builds the line expected for a lost chain of a single block; `dir` is the full path without a
// slash at its end.
std::string reconnected(int block, const std::string& dir) {
    char name[16];
    std::snprintf(name, sizeof name, "B%07d", block);
    return "lost chain of 1 block from block " + std::to_string(block) + " reconnected as " + dir + "/" + name +
           ", size 1024 (its length times 1024)";
}

// More lost chains than FOUND's 15 entries: folders D01, D02... below it,
// nested as deep as the count needs.
TEST_F(RepairTest, LostChainsBeyondFifteenGoInNestedFolders) {
    // Each chain is a single block with text in it, so none is freed as empty and all 16 need an
    // entry.
    for (int i = 0; i < 16; i++) lost_chain(fs, {300 + i}, "lost " + std::to_string(i));
    FsState expected;
    fresh_fs(expected);
    std::memcpy(expected.image.disk.get(), fs.image.disk.get(), kImageSize);
    // FOUND is made without files, because with more than 15 chains it holds folders only. The
    // blocks follow the order of the report: 91 for FOUND, 92 for D01, 93 for D02.
    add_found(expected, 5, 91, {});
    add_dir(expected, 91, 2, "D01", 92);
    add_dir(expected, 91, 3, "D02", 93);
    std::vector<std::string> lines = {"/FOUND: directory made in block 91 for lost chains",
                                      "/FOUND/D01: directory made in block 92 for lost chains"};
    // A folder's line comes before those of its files, and D01 is filled with chains 300 to 314
    // before D02 is made for 315.
    for (int i = 0; i < 15; i++) {
        add_found_files(expected, 92, kFirstNamedEntry + i, {{300 + i, 1}});
        lines.push_back(reconnected(300 + i, "/FOUND/D01"));
    }
    lines.push_back("/FOUND/D02: directory made in block 93 for lost chains");
    add_found_files(expected, 93, kFirstNamedEntry, {{315, 1}});
    lines.push_back(reconnected(315, "/FOUND/D02"));

    RepairReport report;
    EXPECT_EQ(repair_image(fs.image, RepairMode::kPreen, kFixedTime, report), RepairResult::kMended);
    EXPECT_EQ(report.lines, lines);
    EXPECT_EQ(first_difference(image_of(fs.image), image_of(expected.image)), "");
    RepairReport again;
    repair_image(fs.image, RepairMode::kYes, kFixedTime, again);
    EXPECT_EQ(again.lines, std::vector<std::string>{});

    // 226 chains need two levels: /FOUND/D01 holds D01 to D15 of 15 files
    // each, /FOUND/D02 holds D01 with the last one.
    SetUp();
    for (int i = 0; i < 226; i++) lost_chain(fs, {300 + i}, "lost " + std::to_string(i));
    EXPECT_EQ(repair_image(fs.image, RepairMode::kPreen, kFixedTime, report), RepairResult::kMended);
    // FOUND, D01, its 15 folders with 225 files, then D02, its D01 and the last file: 245 lines.
    // The report was already used above, so this count also relies on repair_image starting it
    // afresh.
    ASSERT_EQ(report.lines.size(), 1u + 1u + 15u + 225u + 1u + 1u + 1u);
    EXPECT_EQ(report.lines[2], "/FOUND/D01/D01: directory made in block 93 for lost chains");
    EXPECT_EQ(report.lines[3], reconnected(300, "/FOUND/D01/D01"));
    EXPECT_EQ(report.lines[3 + 15], "/FOUND/D01/D02: directory made in block 94 for lost chains");
    EXPECT_EQ(report.lines[report.lines.size() - 4], reconnected(524, "/FOUND/D01/D15"));
    // FOUND and D01 took blocks 91 and 92 and the 15 folders 93 to 107, which leaves 108 for this
    // one.
    EXPECT_EQ(report.lines[report.lines.size() - 3], "/FOUND/D02: directory made in block 108 for lost chains");
    EXPECT_EQ(report.lines.back(), reconnected(525, "/FOUND/D02/D01"));
    CheckReport check;
    EXPECT_EQ(check_image(fs.image, check), 0) << ::testing::PrintToString(check.faults);
    repair_image(fs.image, RepairMode::kYes, kFixedTime, again);
    EXPECT_EQ(again.lines, std::vector<std::string>{});
}

// Two runs over copies of one image print the same lines and leave the same bytes.
TEST_F(RepairTest, TheSameImageIsMendedTheSameWay) {
    std::mt19937 rng(3);
    scramble_table(fs, rng, false);
    Image copy;
    // The disk is copied in full before the first repair; otherwise the second would run on an
    // image that is already mended.
    adopt_disk(copy, std::make_unique<DiskImage>(*fs.image.disk));
    RepairReport one, two;
    repair_image(fs.image, RepairMode::kYes, kFixedTime, one);
    repair_image(copy, RepairMode::kYes, kFixedTime, two);
    EXPECT_EQ(one.lines, two.lines);
    EXPECT_EQ(image_of(fs.image), image_of(copy));
}

}  // namespace

namespace {

// The program runs inside dir, where it takes disk.dat when no image is named.
RunResult run_check(const std::string& dir, std::vector<std::string> args, long fsize_limit = -1) {
    return run_program(KORVEL_CHECK_BINARY, dir, args, "", fsize_limit);
}

// Whole seconds would miss a rewrite within the same second, so the nanoseconds are added. When
// stat fails, the zeroed struct gives 0.
long long mtime_ns(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The tree with a wrong count (certain) and a loop (only -y mends it).
class RepairToolTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        // The order matters: sound is the image before the two damages and damaged the one after
        // them. Both can be mended without loss, so -y has to bring back exactly the bytes of
        // sound.
        sound = image_of(fs.image);
        edit_dir(fs.image, kRootBlock).file_count = 7;
        edit_fat_entry(fs.image, 84).next = 83;
        damaged = image_of(fs.image);
        write_file(dir.file("disk.dat"), damaged);
    }
    TempDir dir;
    std::string sound, damaged;
};

TEST_F(RepairToolTest, ModesAndTheirStatuses) {
    // The runs below share one disk.dat and build on each other: -n must leave it alone, -p mends
    // the count, so -y has just the loop to report, and the runs after it find nothing.
    long long before = mtime_ns(dir.file("disk.dat"));
    RunResult n = run_check(dir.path, {"-n"});
    EXPECT_EQ(n.status, 4);
    EXPECT_EQ(n.out,
              "not made (-n): /: file_count 7 set to 2\n"
              "not made (-n): /a: its chain loops back to block 83: cut after block 84\n"
              "file /a: its chain loops back to block 83\n"
              "the root directory: file_count is 7, but it holds 2 files\n"
              "disk.dat is damaged, 2 faults: 3 files, 2 directories besides the root, 91 blocks used, 10149 free\n");
    EXPECT_EQ(read_file(dir.file("disk.dat")), damaged) << "-n writes nothing";
    // Equal bytes alone would not show a file rewritten with the same content; the time of the
    // last change does.
    EXPECT_EQ(mtime_ns(dir.file("disk.dat")), before);
    RunResult plain = run_check(dir.path, {});
    EXPECT_EQ(plain.status, 1) << "without a mode, today's statuses";
    EXPECT_EQ(plain.out,
              "file /a: its chain loops back to block 83\n"
              "the root directory: file_count is 7, but it holds 2 files\n"
              "disk.dat is damaged, 2 faults: 3 files, 2 directories besides the root, 91 blocks used, 10149 free\n")
        << "and today's output";

    RunResult pre = run_check(dir.path, {"-p"});
    // Status 4 although a mend was made, since damage is left; 1 is given when all of it is
    // mended.
    EXPECT_EQ(pre.status, 4);
    EXPECT_EQ(pre.out,
              "/: file_count 7 set to 2\n"
              "/a: its chain loops back to block 83; left for -y\n"
              "file /a: its chain loops back to block 83\n"
              "disk.dat is damaged, 1 fault: 3 files, 2 directories besides the root, 91 blocks used, 10149 free\n"
              "run korvel-check -y disk.dat to mend what is left\n");
    RunResult y = run_check(dir.path, {"-y"});
    EXPECT_EQ(y.status, 1);
    EXPECT_EQ(y.out,
              "/a: its chain loops back to block 83: cut after block 84\n"
              "disk.dat is sound: 3 files, 2 directories besides the root, 91 blocks used, 10149 free\n");
    EXPECT_EQ(read_file(dir.file("disk.dat")), sound);
    EXPECT_EQ(run_check(dir.path, {"-n"}).status, 0);
    EXPECT_EQ(run_check(dir.path, {"-y"}).status, 0);

    // Two modes at once or two images are wrong usage, 16; an image that is missing or too short
    // is 8.
    EXPECT_EQ(run_check(dir.path, {"-p", "-y"}).status, 16);
    EXPECT_EQ(run_check(dir.path, {"-y", "a", "b"}).status, 16);
    RunResult missing = run_check(dir.path, {"-y", "none.img"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_EQ(missing.err, "korvel-check: none.img: cannot be read (No such file or directory)\n");
    write_file(dir.file("short.img"), "x");
    EXPECT_EQ(run_check(dir.path, {"-n", "short.img"}).status, 8);
}

// -n lists the very mends -y then makes, down to blocks that a load reads
// only when they are reached (a lost chain far into the disk, holding bytes).
TEST_F(RepairToolTest, NListsTheMendsThatYMakes) {
    // fs still holds the two damages from SetUp, so this adds a third and the file is written
    // again with all of them.
    lost_chain(fs, {5000, 5001}, "far away");
    write_file(dir.file("disk.dat"), image_of(fs.image));
    RunResult n = run_check(dir.path, {"-n"});
    EXPECT_EQ(n.status, 4);
    RunResult y = run_check(dir.path, {"-y"});
    EXPECT_EQ(y.status, 1);
    const std::string mends =
        "/: file_count 7 set to 2\n"
        "/a: its chain loops back to block 83: cut after block 84\n"
        "/FOUND: directory made in block 91 for lost chains\n"
        "lost chain of 2 blocks from block 5000 reconnected as /FOUND/B0005000, size 2048 (its length times 1024)\n";
    EXPECT_EQ(y.out.substr(0, y.out.find("disk.dat is sound")), mends);
    std::string unmade;
    // Puts the prefix of -n before each line. Every line in mends must end with a newline: without
    // one, find gives npos, end becomes 0 and the loop would start over without end.
    for (std::size_t at = 0; at < mends.size();) {
        std::size_t end = mends.find('\n', at) + 1;
        unmade += "not made (-n): " + mends.substr(at, end - at);
        at = end;
    }
    // Only the start is compared, as -n goes on with the checker's own lines about the unmended
    // image.
    EXPECT_EQ(n.out.substr(0, unmade.size()), unmade);
}

// A save that the file size limit stops: status 8, the damaged image as it was.
TEST_F(RepairToolTest, ARefusedSaveLeavesTheDamagedImage) {
    // 4096 bytes are just four blocks, far less than the image, so the save is bound to hit the
    // limit.
    RunResult r = run_check(dir.path, {"-y"}, 4096);
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot be saved"), std::string::npos) << r.err;
    EXPECT_EQ(image_as_readers_see(dir.path), damaged);
}

// Killed before each file operation of the save in turn: readers see the
// damaged image or the mended one, never a mix.
TEST_F(RepairToolTest, AKilledRepairLeavesOldOrMended) {
    bool saw_old = false, saw_new = false;
    for (long n = 1; n < 40; n++) {
        write_file(dir.file("disk.dat"), damaged);
        // A journal left by the killed run before would otherwise be taken as belonging to the
        // image just written.
        unlink(dir.file("disk.dat.journal").c_str());
        // The repair runs in a child, so the crash ends that process and the test can look at the
        // files afterwards. The child leaves through _exit, which skips the exit handlers and
        // buffered output it inherited from the test.
        pid_t pid = fork();
        if (pid == 0) {
            DiskFile df;
            Image img;
            if (open_disk(df, dir.file("disk.dat").c_str(), LockMode::kExclusive) != OpenDiskResult::kOk) _exit(1);
            if (load_image(img, df) != LoadResult::kOk) _exit(1);
            RepairReport report;
            repair_image(img, RepairMode::kYes, kFixedTime, report);
            // Set after the load and the repair in memory, so that n counts from the start of the
            // save.
            file_crash_at_operation(n);
            _exit(save_image(img, df) == SaveResult::kOk ? 0 : 2);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        std::string seen = image_as_readers_see(dir.path);
        bool old_one = seen == damaged, new_one = seen == sound;
        EXPECT_TRUE(old_one || new_one) << "crash before operation " << n;
        saw_old |= old_one;
        saw_new |= new_one;
        // Exit status 0 means the save finished before it came to operation n, so a larger n would
        // show nothing new.
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) break;
    }
    // Both outcomes must have been seen; if one were missing, the crashes would not have fallen on
    // both sides of the moment the new image takes over.
    EXPECT_TRUE(saw_old && saw_new);
}

}  // namespace

namespace {

// fsck.korvel speaks fsck's statuses and checks as -n given no mode; fsck
// itself finds it on the PATH for an image named by an absolute path.
TEST_F(RepairToolTest, FsckRunsItAsTheCheckerOfTypeKorvel) {
    std::string bin = std::string(KORVEL_CHECK_BINARY);
    // fsck.korvel is expected in the same directory as korvel-check, so the last part of the path
    // is replaced.
    std::string link = bin.substr(0, bin.rfind('/')) + "/fsck.korvel";
    RunResult direct = run_program(link.c_str(), dir.path, {"disk.dat"}, "");
    EXPECT_EQ(direct.status, 4) << direct.out << direct.err;
    EXPECT_EQ(read_file(dir.file("disk.dat")), damaged);
    EXPECT_EQ(run_program(link.c_str(), dir.path, {"-x"}, "").status, 16);
    // The direct runs above need no fsck and have been checked by now; the rest is skipped on
    // systems without it.
    if (access("/usr/sbin/fsck", X_OK) != 0 && access("/sbin/fsck", X_OK) != 0) GTEST_SKIP() << "no fsck here";
    std::string path_dir = link.substr(0, link.rfind('/'));
    auto fsck = [&](const std::string& args) {
        // fsck looks for a program named after the type, so the directory of fsck.korvel is put
        // first on the PATH, for this one command.
        return run_program("/bin/sh", dir.path,
                           {"-c", "PATH=" + path_dir + ":/usr/sbin:/sbin:$PATH fsck -t korvel " + args}, "");
    };
    RunResult check = fsck(dir.file("disk.dat"));
    EXPECT_EQ(check.status, 4) << check.out << check.err;
    // Again 4: the count is mended as with -p, but the loop is left until the -y run below.
    RunResult mend = fsck("-a " + dir.file("disk.dat"));
    EXPECT_EQ(mend.status, 4) << mend.out << mend.err;
    RunResult all = fsck("-y " + dir.file("disk.dat"));
    EXPECT_EQ(all.status, 1) << all.out << all.err;
    EXPECT_EQ(read_file(dir.file("disk.dat")), sound);
    EXPECT_EQ(fsck(dir.file("disk.dat")).status, 0);
}

}  // namespace
