// The in-place save: nothing written without a change, written into the
// file that was loaded (its inode, mode and links kept, through a symlink),
// refused when the file was replaced under the session, and only blocks in
// use on disk journaled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "fs/fs.h"
#include "os/storage.h"
#include "shell/shell.h"
#include "support.h"

namespace {

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(format_image(kImageFileName), 0);
        fresh = read_file("disk.dat");
    }
    void TearDown() override {
        close_disk(df);
        file_fail_operation(0, false);
        chdir("/");
    }
    void open_and_load(const char* path = kImageFileName) {
        close_disk(df);
        open_session(fs, df, path);
    }
    TempDir dir;
    std::string fresh;
    FsState fs;
    DiskFile df;
};

struct stat stat_of(const char* path) {
    struct stat st {};
    lstat(path, &st);
    return st;
}

TEST_F(Save, NoChangeTouchesNoFile) {
    open_and_load();
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    const struct stat before = stat_of("disk.dat");
    // Nothing edited; then an edit that leaves every byte as it was.
    file_fail_operation(0, false);
    EXPECT_EQ(save_image(fs.image, df), 0);
    EXPECT_EQ(file_operation_count(), 0);
    DirBlock same = dir_at(fs.image, kRootBlock);
    edit_dir(fs.image, kRootBlock) = same;
    EXPECT_EQ(save_image(fs.image, df), 0);
    EXPECT_EQ(file_operation_count(), 0);
    close_disk(df);
    // A whole session that only reads: the file is not even opened for a write.
    write_file("date1.dat", std::string("admin") + std::string(45, '\0'));
    std::string password(50, '\0');
    const char typed[] = "secret";
    for (int i = 0; i < 6; i++) password[i] = static_cast<char>(typed[i] ^ i);
    write_file("date2.dat", password);
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "dir\nopen f\nread f\nclose f\nhalt\n\n");
    EXPECT_NE(r.out.find(kHalted), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    const struct stat after = stat_of("disk.dat");
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(count_entries(dir.path), 3);
}

// disk.dat a symlink to an image with a second hard link and mode 0640: the
// save goes into that one file, which keeps its inode and mode; the link
// stays a link, the hard link sees the new image, nothing else is left.
TEST_F(Save, WritesInPlaceThroughLinksKeepingTheFile) {
    ASSERT_EQ(mkdir("images", 0755), 0);
    ASSERT_EQ(rename("disk.dat", "images/real.img"), 0);
    ASSERT_EQ(link("images/real.img", "images/hard.img"), 0);
    ASSERT_EQ(chmod("images/real.img", 0640), 0);
    ASSERT_EQ(symlink("images/real.img", "disk.dat"), 0);
    const struct stat before = stat_of("images/real.img");
    open_and_load();
    EXPECT_EQ(df.path, dir.path + "/images/real.img");
    ASSERT_EQ(make_dir(fs, "p"), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    const struct stat after = stat_of("images/real.img");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_TRUE(S_ISLNK(stat_of("disk.dat").st_mode));
    std::string saved = read_file("images/hard.img");
    EXPECT_FALSE(saved == fresh);
    EXPECT_EQ(saved, read_file("disk.dat"));
    EXPECT_EQ(count_entries(dir.path), 2);              // disk.dat and images/
    EXPECT_EQ(count_entries(dir.path + "/images"), 2);  // no journal beside the image
    // A second save after the first, in the same session, writes in place again.
    ASSERT_EQ(make_dir(fs, "q"), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    EXPECT_EQ(stat_of("images/real.img").st_ino, before.st_ino);
}

TEST_F(Save, RefusesAFileThatIsNoLongerTheOneLoaded) {
    const struct {
        const char* what;
        std::function<void()> replace;
    } cases[] = {
        {"another image copied over it", [] { write_file("disk.dat", std::string(kImageSize, 'c')); }},
        {"another file renamed over it",
         [] {
             write_file("other", std::string(kImageSize, 'r'));
             rename("other", "disk.dat");
         }},
        {"cut short", [] { truncate("disk.dat", kImageSize / 2); }},
        {"grown", [] { truncate("disk.dat", kImageSize + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("disk.dat", fresh);
        open_and_load();
        ASSERT_EQ(make_dir(fs, "p"), 0);
        c.replace();
        const std::string there = read_file("disk.dat");
        EXPECT_EQ(save_image(fs.image, df), SaveResult::kNotLoadedFile);
        EXPECT_TRUE(read_file("disk.dat") == there);
        EXPECT_EQ(count_entries(dir.path), 1);
        EXPECT_TRUE(fs.image.changed.any());  // the session keeps its work
    }
    EXPECT_STREQ(outcome_text(SaveResult::kNotLoadedFile),
                 "Error: disk.dat is no longer the file that was loaded (it was replaced or changed); "
                 "nothing was saved\n");
}

// A block that could not be read holds bytes that are not the file's: a save
// would write them over the file's own, so it is refused and writes nothing.
TEST_F(Save, RefusesAnImageThatCouldNotBeReadWhole) {
    open_and_load();
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(open_file(fs, "f"), 0);
    const std::string text(3000, 't');
    ASSERT_EQ(append_to_file(fs, 0, text.data(), text.size()), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    const std::string saved = read_file("disk.dat");
    reset_session(fs);
    open_and_load();
    // From here on every read of the image fails; writes still work.
    int write_only = open("disk.dat", O_WRONLY);
    ASSERT_GE(write_only, 0);
    ASSERT_GE(dup2(write_only, df.fd), 0);
    close(write_only);
    ASSERT_EQ(open_file(fs, "f"), 0);
    const std::string more = "more";
    ASSERT_EQ(append_to_file(fs, 0, more.data(), more.size()), 0);  // into the unread last block of f
    file_fail_operation(0, false);
    EXPECT_EQ(save_image(fs.image, df), SaveResult::kReadFailed);
    EXPECT_EQ(file_operation_count(), 0);
    EXPECT_TRUE(read_file("disk.dat") == saved);
    EXPECT_EQ(count_entries(dir.path), 1);
    EXPECT_STREQ(outcome_text(SaveResult::kReadFailed), "Error: part of disk.dat could not be read; nothing was saved\n");
}

// f in block 82 on disk; the session deletes f, makes g in block 82 again
// and writes 3000 bytes (blocks 82 to 84), and makes the directory d (block
// 85). Block 82 still holds f in the saved image, so it is journaled with
// the block table, the root and block 0 (where the save's mark goes); 83 to
// 85, free on disk, are in place before the journal is whole.
TEST_F(Save, JournalsOnlyBlocksInUseOnDisk) {
    open_and_load();
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    const std::string old_disk = read_file("disk.dat");
    close_disk(df);
    auto change_and_save = [&] {
        open_and_load();
        ASSERT_EQ(delete_file(fs, "f"), 0);
        ASSERT_EQ(create_file(fs, "g"), 0);
        ASSERT_EQ(open_file(fs, "g"), 0);
        std::string text(3000, 'g');
        ASSERT_EQ(append_to_file(fs, find_open_slot(fs, "g"), text.data(), text.size()), 0);
        ASSERT_EQ(make_dir(fs, "d"), 0);
        save_image(fs.image, df);
    };
    std::string journal;
    for (long n = 1; n < 20 && journal.size() <= sizeof(JournalHeader); n++) {
        write_file("disk.dat", old_disk);
        pid_t pid = fork();
        if (pid == 0) {
            file_crash_at_operation(n);
            change_and_save();
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        std::string j = read_file("disk.dat.journal");
        if (j.size() > sizeof(JournalHeader) && j.compare(0, 8, kJournalMagic, 8) == 0) journal = j;
        unlink("disk.dat.journal");
    }
    ASSERT_GT(journal.size(), sizeof(JournalHeader));
    std::vector<uint32_t> blocks;
    for (std::size_t at = sizeof(JournalHeader); at < journal.size(); at += sizeof(JournalRecord)) {
        uint32_t b;
        std::memcpy(&b, journal.data() + at + offsetof(JournalRecord, block), 4);
        blocks.push_back(b);
    }
    EXPECT_EQ(blocks, (std::vector<uint32_t>{0, 1, 81, 82}));  // 0 for the mark that names the journal
    const std::string disk = read_file("disk.dat");
    for (int b : {83, 84}) EXPECT_EQ(disk.substr(b * kBlockSize, 3), "ggg") << b;
    EXPECT_EQ(disk.compare(82 * kBlockSize, kBlockSize, old_disk, 82 * kBlockSize, kBlockSize), 0);
}

// The report of a save: the blocks it wrote in place, those journaled first,
// and its flushes (six through the journal, one without it, none for no
// change).
TEST_F(Save, ItsReportSaysWhatItWroteAndFlushed) {
    open_and_load();
    SaveReport r;
    ASSERT_EQ(create_file(fs, "f"), 0);  // the table's block 1 and the root
    ASSERT_EQ(save_image(fs.image, df, &r), 0);
    EXPECT_EQ(r.blocks_written, 2);
    EXPECT_EQ(r.blocks_journaled, 2);
    EXPECT_EQ(r.syncs, 6);
    edit_block(fs.image, 90)[0] = 'x';  // a block free on disk: no journal
    r = {};
    ASSERT_EQ(save_image(fs.image, df, &r), 0);
    EXPECT_EQ(r.blocks_written, 1);
    EXPECT_EQ(r.blocks_journaled, 0);
    EXPECT_EQ(r.syncs, 1);
    r = {};
    ASSERT_EQ(save_image(fs.image, df, &r), 0);
    EXPECT_EQ(r.blocks_written + r.blocks_journaled + r.syncs, 0);
}

// A corrupt image whose file f runs through blocks 82 and 83, with 83 marked
// free in the block table. The session makes g, which takes 83, the lowest
// free block. 83 is part of f on disk whatever its state says, so the save
// journals it: a save that fails at any step leaves f's bytes as they were.
TEST_F(Save, ABlockMarkedFreeInAChainOnDiskIsJournaled) {
    open_and_load();
    ASSERT_EQ(create_file(fs, "f"), 0);
    ASSERT_EQ(open_file(fs, "f"), 0);
    std::string text(2000, 'f');
    ASSERT_EQ(append_to_file(fs, find_open_slot(fs, "f"), text.data(), text.size()), 0);
    ASSERT_EQ(save_image(fs.image, df), 0);
    close_disk(df);
    std::string old_disk = read_file("disk.dat");
    const std::size_t entry83 = kFatFirstBlock * kBlockSize + 83 * sizeof(FatEntry);
    ASSERT_EQ(old_disk.compare(entry83, 5, std::string("\xff\xff\xff\xff" "1", 5)), 0);  // 83 ends f's chain
    old_disk[entry83 + offsetof(FatEntry, state)] = kStateFree;
    write_file("disk.dat", old_disk);
    auto change_and_save = [&] {
        open_and_load();
        EXPECT_EQ(create_file(fs, "g"), 0);
        EXPECT_EQ(dir_at(fs.image, kRootBlock).entries[3].first_block, 83);
        EXPECT_EQ(open_file(fs, "g"), 0);
        std::string more(500, 'g');
        EXPECT_EQ(append_to_file(fs, find_open_slot(fs, "g"), more.data(), more.size()), 0);
        return save_image(fs.image, df);
    };
    file_fail_operation(0, false);
    ASSERT_EQ(change_and_save(), 0);
    const long operations = file_operation_count();
    for (long n = 1; n <= operations; n++) {
        SCOPED_TRACE(testing::Message() << "failure at operation " << n);
        write_file("disk.dat", old_disk);
        file_fail_operation(n, false);
        EXPECT_NE(change_and_save(), 0);
        file_fail_operation(0, false);
        close_disk(df);
        std::string seen = image_as_readers_see(dir.path);
        EXPECT_TRUE(same_image_as_seen(seen, old_disk));
        EXPECT_EQ(seen.compare(83 * kBlockSize, kBlockSize, old_disk, 83 * kBlockSize, kBlockSize), 0);
    }
}

}  // namespace
