// The image checker: a sound image, one corruption per rule and the sentence
// it gives, images of arbitrary bytes, and the korvel-check tool's exit codes.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <random>

#include "fs/check.h"
#include "fs_fixture.h"

namespace {

// Checks a copy of the disk in an Image of its own, through check_image and not check_fs_state.
// The open-file table and the current directory therefore play no part: a case that changes the
// size of /a gives the image's fault alone, and no second one about the slot that still has
// position 2500.
std::vector<std::string> faults_of(const DiskImage& disk) {
    Image img;
    adopt_disk(img, std::make_unique<DiskImage>(disk));
    CheckReport report;
    check_image(img, report);
    return report.faults;
}

TEST(CheckImage, AFreshImageIsSound) {
    FsState fs;
    fresh_fs(fs);
    CheckReport report;
    // A fresh image has blocks 0 to 81 in use, the last of them the root, which leaves 10240 - 82
    // = 10158 free. The root is not counted among the directories.
    EXPECT_EQ(check_fs_state(fs, report), 0);
    EXPECT_TRUE(report.faults.empty());
    EXPECT_EQ(check_summary(report), "0 files, 0 directories besides the root, 82 blocks used, 10158 free");
}

// The tree every corruption starts from:
//   /a     file of 2500 bytes, chain 82 -> 83 -> 84
//   /p     directory in block 85
//   /p/b   empty file in block 86
//   /p/q   directory in block 87
// Root entries: 2 a, 3 p. Entries of p: 2 b, 3 q.
class CheckTest : public FsTest {
protected:
    // A fatal assertion inside a helper returns from that helper alone, so the macro is what stops
    // SetUp when the tree could not be built. The base class goes first because the tree is made
    // in the file system it prepares.
    void SetUp() override {
        FsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_checked_tree());
    }

    void cd(const char* path) { ::cd(fs, path); }
};

// These three give writable access to the directories by block number. 85 and 87 are right only
// while make_checked_tree creates its entries in the order that yields the tree above; another
// order would make the cases damage other blocks.
DirBlock& root(FsState& s) { return edit_dir(s.image, kRootBlock); }
DirBlock& p(FsState& s) { return edit_dir(s.image, 85); }
DirBlock& q(FsState& s) { return edit_dir(s.image, 87); }

TEST_F(CheckTest, TheTreeIsSoundAndCounted) {
    CheckReport report;
    // Streaming the faults into the assertion shows which rule was broken, where the count alone
    // would not.
    EXPECT_EQ(check_fs_state(fs, report), 0) << ::testing::PrintToString(report.faults);
    // 82 system blocks, three for /a and one each for /p, /p/b and /p/q make 88. An empty file
    // still owns a block, so /p/b counts like the directories.
    EXPECT_EQ(check_summary(report), "2 files, 2 directories besides the root, 88 blocks used, 10152 free");
}

// One damage and its complete consequence: apply changes the sound state in place, and faults
// lists the sentences expected, in the order the checker gives them. The text in what only labels
// a failure.
struct Corruption {
    const char* what;
    std::function<void(FsState&)> apply;
    std::vector<std::string> faults;
};

TEST_F(CheckTest, EachCorruptionGivesItsSentence) {
    // Faults found along the tree come before those of single blocks, and the lists below keep
    // that order. A broken chain gets no length fault as well: when 83 leads to 7 the walk stops,
    // and block 84, never reached, is reported as belonging to nothing. When 84 leads to 10240 the
    // three blocks were already reached, so one sentence is left. Needed lengths round up to
    // blocks of 1024 bytes: 3073 is 3 * 1024 + 1 and needs 4, while size 0 needs 1.
    const Corruption cases[] = {
        {"system block marked free", [](FsState& s) { edit_fat_entry(s.image, 5).state = '0'; },
         {"block 5 is marked free, but blocks 0 to 81 are always in use"}},
        {"state neither free nor in use", [](FsState& s) { edit_fat_entry(s.image, 84).state = 'x'; },
         {"file /a: block 84 of its chain has state 'x' instead of '1' (in use)",
          "block 84 has state 'x', neither '0' (free) nor '1' (in use)"}},
        {"chain block marked free", [](FsState& s) { edit_fat_entry(s.image, 84).state = '0'; },
         {"file /a: block 84 of its chain has state '0' instead of '1' (in use)"}},
        {"chain leaves the data blocks", [](FsState& s) { edit_fat_entry(s.image, 84).next = 10240; },
         {"file /a: its chain runs from block 84 to 10240, which is not a data block (82 to 10239)"}},
        {"chain runs into the block table", [](FsState& s) { edit_fat_entry(s.image, 83).next = 7; },
         {"file /a: its chain runs from block 83 to 7, which is not a data block (82 to 10239)",
          "block 84 is in use but belongs to no file or directory"}},
        {"chain loops", [](FsState& s) { edit_fat_entry(s.image, 84).next = 83; },
         {"file /a: its chain loops back to block 83"}},
        {"chain shorter than the size", [](FsState& s) { root(s).entries[2].size = 3073; },
         {"file /a: its chain holds 3 blocks, but a size of 3073 needs 4"}},
        {"chain longer than the size", [](FsState& s) { root(s).entries[2].size = 1024; },
         {"file /a: its chain holds 3 blocks, but a size of 1024 needs 1"}},
        {"empty file with two blocks",
         [](FsState& s) {
             edit_fat_entry(s.image, 86).next = 300;
             // Block 300 must be in use too, or the chain would also be faulted for holding a free
             // block. Its next is already -1, so the chain ends there with two blocks.
             edit_fat_entry(s.image, 300).state = '1';
         },
         {"file /p/b: its chain holds 2 blocks, but a size of 0 needs 1"}},
        {"negative size", [](FsState& s) { root(s).entries[2].size = -1; },
         {"file /a has a negative size -1"}},
        {"block in two chains", [](FsState& s) { edit_fat_entry(s.image, 84).next = 86; },
         {"file /a: its chain holds 4 blocks, but a size of 2500 needs 3",
          "file /p/b: block 86 of its chain also belongs to file /a"}},
        {"block in use outside all chains", [](FsState& s) { edit_fat_entry(s.image, 300).state = '1'; },
         {"block 300 is in use but belongs to no file or directory"}},
        {"free block with a next", [](FsState& s) { edit_fat_entry(s.image, 300).next = 7; },
         {"free block 300 has next 7 instead of -1"}},
        {"file starts outside the data blocks",
         [](FsState& s) { root(s).entries[2].first_block = root(s).entries[2].link_block = 3; },
         {"file /a starts at block 3, which is not a data block (82 to 10239)",
          "block 82 is in use but belongs to no file or directory",
          "block 83 is in use but belongs to no file or directory",
          "block 84 is in use but belongs to no file or directory"}},
        {"directory block has a next", [](FsState& s) { edit_fat_entry(s.image, 85).next = 300; },
         {"directory /p: its block 85 has next 300, but a directory is one block and its next is -1"}},
        {"directory block marked free", [](FsState& s) { edit_fat_entry(s.image, 87).state = '0'; },
         {"directory /p/q: its block 87 has state '0' instead of '1' (in use)"}},
        {"directory outside the data blocks",
         [](FsState& s) { root(s).entries[3].first_block = root(s).entries[3].link_block = 81; },
         {"directory /p lies in block 81, which is not a data block (82 to 10239)",
          "block 85 is in use but belongs to no file or directory",
          "block 86 is in use but belongs to no file or directory",
          "block 87 is in use but belongs to no file or directory"}},
        {"directory reached twice",
         [](FsState& s) {
             // The copied entry still names block 85, which the walk has already given to /p. The
             // checker reports the second path to it and does not enter the directory again, so
             // the cycle ends.
             q(s).entries[2] = root(s).entries[3];  // q holds p again
             // The entry counts as a subdirectory of q even though its block belongs elsewhere.
             // With dir_count left at 0 a second fault would appear.
             q(s).dir_count = 1;
         },
         {"directory /p/q/p: its block 85 also belongs to directory /p"}},
        {"directory entry with the wrong size", [](FsState& s) { root(s).entries[3].size = 0; },
         {"directory /p has size 0 instead of 892"}},
        {"file_count wrong", [](FsState& s) { root(s).file_count = 2; },
         {"the root directory: file_count is 2, but it holds 1 file"}},
        {"dir_count wrong", [](FsState& s) { p(s).dir_count = -1; },
         {"directory /p: dir_count is -1, but it holds 1 subdirectory"}},
        {"\".\" names another block", [](FsState& s) { p(s).entries[0].first_block = 81; },
         {"directory /p: entry 0 (\".\") points to block 81 instead of its own block 85"}},
        {"\"..\" names another block",
         [](FsState& s) { q(s).entries[1].first_block = q(s).entries[1].link_block = 81; },
         {"directory /p/q: entry 1 (\"..\") points to block 81 instead of its parent's block 85",
          "directory /p/q: entry 1 (\"..\") has link_block 81 instead of its parent's block 85"}},
        {"\"..\" of a child of the root without is_root", [](FsState& s) { p(s).entries[1].is_root = 0; },
         {"directory /p: entry 1 (\"..\") has is_root 0 instead of 1"}},
        {"\"..\" of a grandchild with is_root", [](FsState& s) { q(s).entries[1].is_root = 1; },
         {"directory /p/q: entry 1 (\"..\") has is_root 1 instead of 0"}},
        {"\".\" of the root without is_root", [](FsState& s) { root(s).entries[0].is_root = 0; },
         {"the root directory: entry 0 (\".\") has is_root 0 instead of 1"}},
        {"\".\" renamed", [](FsState& s) { std::strcpy(p(s).entries[0].name, "x"); },
         {"directory /p: entry 0 is named \"x\" instead of \".\""}},
        {"\"..\" of kind file", [](FsState& s) { p(s).entries[1].kind = '0'; },
         {"directory /p: entry 1 (\"..\") has kind '0' instead of '1' (a directory)"}},
        {"\"..\" free", [](FsState& s) { p(s).entries[1].first_block = -1; },
         {"directory /p: entry 1 (\"..\") is free, but it is always in use"}},
        {"name without its NUL", [](FsState& s) { std::memcpy(root(s).entries[2].name, "abcdefghi", 9); },
         {"the root directory: entry 2 has a name of 9 bytes without its terminating NUL"}},
        {"empty name", [](FsState& s) { p(s).entries[2].name[0] = '\0'; },
         {"directory /p: entry 2 is in use but has an empty name"}},
        {"two entries of one name", [](FsState& s) { std::strcpy(p(s).entries[3].name, "b"); },
         {"directory /p: entries 2 and 3 are both named \"b\""}},
        {"creation time without its NUL",
         [](FsState& s) { std::memset(root(s).entries[2].created, 'x', sizeof(DirEntry::created)); },
         {"the root directory: entry 2 (\"a\") has a creation time without its terminating NUL"}},
        {"link_block differs", [](FsState& s) { root(s).entries[2].link_block = 99; },
         {"the root directory: entry 2 (\"a\") has link_block 99 instead of its first_block 82"}},
        {"is_root on a named entry", [](FsState& s) { root(s).entries[3].is_root = 1; },
         {"the root directory: entry 3 (\"p\") has is_root 1 instead of 0"}},
        {"kind neither file nor directory", [](FsState& s) { p(s).entries[2].kind = '7'; },
         {"directory /p: entry 2 (\"b\") has kind '7', neither '0' (a file) nor '1' (a directory)",
          "directory /p: file_count is 1, but it holds 0 files",
          "block 86 is in use but belongs to no file or directory"}},
        {"free entry keeps a name", [](FsState& s) { std::strcpy(root(s).entries[5].name, "zz"); },
         {"the root directory: free entry 5 still has the name \"zz\""}},
        {"free entry keeps a size", [](FsState& s) { root(s).entries[5].size = 12; },
         {"the root directory: free entry 5 has size 12 instead of 0"}},
        {"free entry keeps a link", [](FsState& s) { root(s).entries[5].link_block = 82; },
         {"the root directory: free entry 5 has link_block 82 instead of -1"}},
        {"free entry of kind directory", [](FsState& s) { root(s).entries[5].kind = '1'; },
         {"the root directory: free entry 5 has kind '1' instead of '0'"}},
        {"name shown with its odd bytes", [](FsState& s) {
             p(s).entries[2].name[0] = '\x01';
             // An odd name is no fault in itself. The negative size is there to provoke a sentence
             // that contains the path, so that the escaping can be seen.
             p(s).entries[2].size = -5;
         },
         {"file /p/\\x01 has a negative size -5"}},
        {"a backslash in a name is no separator", [](FsState& s) {
             // Paths in sentences are joined with '/', and a backslash inside a name is written as
             // \x5C. The two bytes after the b are one UTF-8 character and come out unchanged,
             // unlike the control byte of the case before.
             std::strcpy(p(s).entries[2].name, "a\\b\xC3\xA9");
             p(s).entries[2].size = -5;
         },
         {"file /p/a\\x5Cb\xC3\xA9 has a negative size -5"}},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the damage, so that every case starts from the same sound tree. These cases
        // change nothing but the disk, and copying the disk back is enough to undo them.
        FsSnapshot before = snapshot();
        c.apply(fs);
        // The whole list is compared, so a surplus fault or another order fails just as a missing
        // sentence does.
        EXPECT_EQ(faults_of(*fs.image.disk), c.faults);
        *fs.image.disk = *before.image.disk;
    }
}

// a is open in slot 0 at position 2500 when each case starts.
TEST_F(CheckTest, TheOpenFileTableAndCurrentDirectoryAreChecked) {
    // These cases leave the disk sound and damage only what is held in memory. Block 83 is the
    // middle of the chain of /a and block 86 is the empty file /p/b: both are in use, yet the
    // first starts no file and the second is no directory.
    const Corruption cases[] = {
        {"position differs from the size", [](FsState& s) { s.open_files.slots[0].position = 2400; },
         {"open-file slot 0 (\"a\") has position 2400, but file /a has size 2500"}},
        {"slot holds no file's first block", [](FsState& s) { s.open_files.slots[0].first_block = 83; },
         {"open-file slot 0 (\"a\") holds block 83, the first block of no file"}},
        {"slot holds a file under another name", [](FsState& s) { std::strcpy(s.open_files.slots[0].name, "z"); },
         {"open-file slot 0 (\"z\") holds file /a under another name"}},
        {"open_count wrong", [](FsState& s) { s.open_files.open_count = 2; },
         {"open_count is 2, but 1 slot is in use"}},
        {"slot_state of an open slot", [](FsState& s) { s.open_files.slot_state[0] = -1; },
         {"open-file slot 0 (\"a\") is in use but has slot_state -1 instead of 1"}},
        {"free slot keeps a name", [](FsState& s) { std::strcpy(s.open_files.slots[3].name, "a"); },
         {"open-file slot 3 is free but keeps the name \"a\""}},
        {"two slots of one name",
         [](FsState& s) {
             s.open_files.slots[1] = s.open_files.slots[0];
             // The state and the count are brought in line with the copied slot, which leaves the
             // shared name as the only fault.
             s.open_files.slot_state[1] = 1;
             s.open_files.open_count = 2;
         },
         {"open-file slots 0 and 1 both hold the name \"a\""}},
        {"current directory is a file's block", [](FsState& s) { s.current = 86; },
         {"the current directory, block 86, is no directory of the tree"}},
        {"current directory outside the image", [](FsState& s) { s.current = -1; },
         {"the current directory, block -1, is no directory of the tree"}},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.what);
        FsSnapshot before = snapshot();
        c.apply(fs);
        CheckReport report;
        // check_fs_state covers the image as well as the open files and the current directory, so
        // an empty remainder also shows that the tree itself is still sound.
        check_fs_state(fs, report);
        EXPECT_EQ(report.faults, c.faults);
        // The slots and the current directory are all that the cases touch, so the disk needs no
        // copying back.
        fs.current = before.current;
        fs.open_files = before.open_files;
    }
}

// Whatever bytes an image holds, the checker ends, reports within its bound
// and counts every block once.
TEST(CheckImage, EndsOnArbitraryBytes) {
    // The fixed seed gives the same images on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    Image img;
    img.disk = std::make_unique<DiskImage>();
    // The three fillers are declared as std::function because the conditional that picks one below
    // needs a common type, which separate lambdas do not have.
    std::function<void()> all_bytes = [&] {
        for (auto& b : img.disk->blocks)
            for (auto& byte : b.bytes) byte = static_cast<unsigned char>(rng());
    };
    // A fresh image with random bytes in the block table and the root.
    std::function<void()> flipped = [&] {
        // The rounds share one buffer, so what an earlier round wrote is cleared before the fresh
        // image is built.
        std::memset(img.disk.get(), 0, sizeof *img.disk);
        build_fresh_image(*img.disk);
        for (int i = 0; i < 2000; i++) {
            // The range is 0 to 81, the system blocks including the root. About 24 of the 2000
            // bytes fall on each block, so much of the structure survives and the checker gets
            // further than it would on pure noise.
            int block = static_cast<int>(rng() % (kRootBlock + 1));
            img.disk->blocks[block].bytes[rng() % kBlockSize] = static_cast<unsigned char>(rng());
        }
    };
    // Every data block a directory whose entry 2 leads to the next block, the
    // last one back to the first: a tree 10158 deep that closes on itself.
    std::function<void()> deep = [&] {
        std::memset(img.disk.get(), 0, sizeof *img.disk);
        build_fresh_image(*img.disk);
        for (int b = kRootBlock; b < kBlockCount; b++) {
            // Block 10239 has no successor, so its entry leads back to 82, the first data block.
            int next = b + 1 < kBlockCount ? b + 1 : kFirstDataBlock;
            DirBlock& d = img.disk->blocks[b].dir;
            // The parent is the block before, except that the root is its own parent. The last
            // argument is true for blocks 81 and 82, matching the rule that ".." carries is_root
            // in the root and its children, and false from block 83 on.
            init_dir_block(d, b, b == kRootBlock ? b : b - 1, b - 1 == kRootBlock || b == kRootBlock);
            DirEntry& e = d.entries[2];
            std::strcpy(e.name, "deep");
            e.kind = kKindDir;
            e.size = kDirRecordSize;
            // Both links, the size and dir_count are filled in as the checker demands. One slip
            // here would give a fault in every directory and hide the one this image is made for.
            e.first_block = e.link_block = next;
            d.dir_count = 1;
            // The table is spread over several blocks: the quotient picks the block and the
            // remainder the entry in it. The next of the entry stays as the fresh image has it,
            // since a directory is one block long.
            img.disk->blocks[kFatFirstBlock + b / kFatPerBlock].fat[b % kFatPerBlock].state = kStateUsed;
        }
    };
    // Rounds 0 and 1 use arbitrary bytes, 2 to 4 the damaged fresh image and 5 the deep tree.
    for (int round = 0; round < 6; round++) {
        (round < 2 ? all_bytes : round < 5 ? flipped : deep)();
        CheckReport report;
        int n = check_image(img, report);
        EXPECT_GT(n, 0) << round;
        // The returned number counts all faults, while the report keeps a limited number of
        // sentences.
        EXPECT_LE(report.faults.size(), size_t(kCheckMaxReported));
        // This must hold even for blocks whose state is neither free nor in use: each one falls on
        // one side of the sum.
        EXPECT_EQ(report.blocks_used + report.blocks_free, kBlockCount);
        if (round == 5) {
            // The closing path has 10159 names, so the sentence keeps only its last ones behind
            // "/...". Block 82 was claimed first as /deep, and the entry in block 10239 reaches it
            // again.
            EXPECT_EQ(report.faults, (std::vector<std::string>{
                                         "directory /.../deep/deep/deep/deep/deep/deep/deep/deep/deep"
                                         "/deep/deep/deep: its block 82 also belongs to directory /deep"}))
                << "a deep tree is walked to its end";
        }
    }
}

// korvel-check in dir; what it printed on either stream is in out.
RunResult run_check(const std::string& dir, std::vector<std::string> args) {
    RunResult r = run_program(KORVEL_CHECK_BINARY, dir, args, "");
    // The error stream is appended after the output, so the order in which the two were written is
    // not kept.
    r.out += r.err;
    return r;
}

std::string image_bytes(const DiskImage& img) {
    // The struct in memory has the layout of the image file, so its bytes can be written as they
    // are. The explicit length matters, as an image is full of zero bytes.
    return std::string(reinterpret_cast<const char*>(&img), sizeof img);
}

// The status is 0 for a sound image, 1 for a damaged one and 2 when no check could be made. The
// damage done to fs adds up from one step to the next.
TEST(CheckTool, ExitCodesAndReport) {
    TempDir dir;
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(create_file(fs, "a"), 0);
    write_file(dir.file("disk.dat"), image_bytes(*fs.image.disk));

    RunResult sound = run_check(dir.path, {});  // disk.dat by default
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out, "disk.dat is sound: 1 file, 0 directories besides the root, 83 blocks used, 10157 free\n");

    // Two independent faults, one in the block table and one in the root. Block 300 also counts as
    // used, which raises the 83 blocks of the sound image to 84.
    edit_fat_entry(fs.image, 300).state = kStateUsed;
    edit_dir(fs.image, kRootBlock).file_count = 3;
    write_file(dir.file("other.img"), image_bytes(*fs.image.disk) + "tail");  // bytes beyond an image are not read
    RunResult damaged = run_check(dir.path, {"other.img"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out,
              "the root directory: file_count is 3, but it holds 1 file\n"
              "block 300 is in use but belongs to no file or directory\n"
              "other.img is damaged, 2 faults: 1 file, 0 directories besides the root, 84 blocks used, 10156 free\n");

    // More faults than a report keeps: every data block in use outside all chains.
    for (int b = kFirstDataBlock; b < kBlockCount; b++) edit_fat_entry(fs.image, b).state = kStateUsed;
    // The file a owns block 82, so 10157 of the 10158 data blocks belong to nothing. The wrong
    // file_count from the step before is still there and brings the total to 10158.
    write_file(dir.file("full.img"), image_bytes(*fs.image.disk));
    RunResult many = run_check(dir.path, {"full.img"});
    EXPECT_EQ(many.status, 1);
    // The report keeps 200 sentences, and 10158 - 200 = 9958 are only counted. The leading newline
    // in the pattern makes sure that the remark stands on a line of its own.
    EXPECT_NE(many.out.find("\n... and 9958 more faults\nfull.img is damaged, 10158 faults:"), std::string::npos)
        << many.out.substr(many.out.size() - 300);

    // One byte too few is enough for a refusal, whereas the surplus bytes of other.img were
    // accepted.
    write_file(dir.file("short.img"), image_bytes(*fs.image.disk).substr(0, kImageSize - 1));
    RunResult short_run = run_check(dir.path, {"short.img"});
    EXPECT_EQ(short_run.status, 2);
    EXPECT_EQ(short_run.out,
              "korvel-check: short.img: cannot be read (it holds 10485759 bytes, fewer than the 10485760 of an image)\n");

    RunResult missing = run_check(dir.path, {"nothing.img"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "korvel-check: nothing.img: cannot be read (No such file or directory)\n");

    // The tool takes at most one image, and a wrong call shares status 2 with an unreadable image.
    EXPECT_EQ(run_check(dir.path, {"a", "b"}).status, 2);
}



// Every host program says an image it cannot have in the same words, with
// the system's reason.
TEST(HostPrograms, SayAnImageThatCannotBeHadInOneForm) {
    TempDir dir;
    write_file(dir.file("short.dat"), "x");
    // The directory exists so that the image is the only thing the mount program can complain
    // about.
    ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0700), 0);
    // The prefix is what the program prints before the image's name, and args are its arguments
    // without the image, which is put in for each run.
    struct Run {
        const char* binary;
        const char* prefix;
        std::vector<std::string> args;
    };
    std::vector<Run> runs = {
        {KORVEL_CHECK_BINARY, "korvel-check: ", {}},
        {KORVEL_IMG_BINARY, "korvel-img: ls: ", {"ls"}},
#ifdef KORVEL_MOUNT_BINARY
        {KORVEL_MOUNT_BINARY, "korvel-mount: ", {"mnt", "-f"}},
#endif
    };
    for (const Run& run : runs) {
        for (const char* image : {"nothere.dat", "short.dat"}) {
            std::vector<std::string> args = run.args;
            // korvel-img takes its image as an option before the subcommand, as in "-i short.dat
            // ls"; the others take it as their first argument, as in "short.dat mnt -f". The
            // conversion to std::string makes this a comparison of text, where two plain pointers
            // would be compared by address.
            if (std::string(run.binary) == KORVEL_IMG_BINARY) args.insert(args.begin(), {"-i", image});
            else args.insert(args.begin(), image);
            RunResult r = run_program(run.binary, dir.path, args, "");
            const std::string why = std::string(image) == "nothere.dat"
                                        ? "No such file or directory"
                                        : "it holds 1 bytes, fewer than the 10485760 of an image";
            EXPECT_EQ(r.status, 2) << run.binary << " " << image;
            // Joining the streams leaves open which one carries the message, but requires that
            // nothing else is printed on either.
            EXPECT_EQ(r.out + r.err, run.prefix + std::string(image) + ": cannot be read (" + why + ")\n")
                << run.binary;
        }
    }
}

}  // namespace
