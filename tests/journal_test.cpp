// Journals found beside an image at open: a valid one undoes its save (on
// disk for the session, in memory for a reader); a torn, corrupt, foreign
// or planted one is never applied, is set aside by a session and ignored by
// a reader, and never makes anything write outside the image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "fs/fs.h"
#include "fs/journal.h"
#include "os/storage.h"
#include "support.h"

namespace {

struct Planted {
    std::string journal;
    std::string disk;
};

// Runs save (which saves, and with a crash point not negative dies right
// before that file operation) on old_disk in dir, cut at each of its
// operations from the last back, and gives the disk and the journal of the
// last cut that leaves a journal in force (one a reader applies).
Planted cut_in_force(void (*save)(long), const std::string& old_disk, const std::string& dir) {
    write_file("disk.dat", old_disk);
    file_fail_operation(0, false);
    save(-1);
    for (long n = file_operation_count(); n >= 1; n--) {
        write_file("disk.dat", old_disk);
        unlink("disk.dat.journal");
        pid_t pid = fork();
        if (pid == 0) save(n);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kCrashStatus);
        Planted p{read_file("disk.dat.journal"), read_file("disk.dat")};
        if (!p.journal.empty() && image_as_readers_see(dir) != p.disk) return p;
    }
    ADD_FAILURE() << "no cut leaves a journal in force";
    return {};
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(format_image(kImageFileName), 0);
        FsState fs;
        DiskFile df;
        open_session(fs, df);
        ASSERT_EQ(create_file(fs, "old"), 0);
        ASSERT_EQ(save_image(fs.image, df), 0);
        close_disk(df);
        old_disk = read_file("disk.dat");
        // The save cut off at its last moment with the journal in force: the
        // new image in place, its journal whole beside it.
        pending = cut_in_force(save_new, old_disk, dir.path);
        ASSERT_GT(pending.journal.size(), sizeof(JournalHeader));
        ASSERT_FALSE(same_image_as_seen(pending.disk, old_disk));
    }
    void TearDown() override {
        file_fail_operation(0, false);
        chdir("/");
    }

    // Creates "new" and saves; with crash_at not negative, in a child that
    // dies right before that file operation.
    static void save_new(long crash_at) {
        FsState fs;
        DiskFile df;
        open_disk(df, kImageFileName, LockMode::kExclusive);
        load_image(fs.image, df);
        fs.clock = fixed_clock;
        reset_session(fs);
        create_file(fs, "new");
        if (crash_at >= 0) file_crash_at_operation(crash_at);
        save_image(fs.image, df);
        close_disk(df);
        if (crash_at >= 0) _exit(0);
    }

    void lay(const Planted& p) {
        for (const char* name : {"disk.dat.journal", "disk.dat.journal.bad"}) unlink(name);
        write_file("disk.dat", p.disk);
        write_file("disk.dat.journal", p.journal);
    }

    TempDir dir;
    std::string old_disk;
    Planted pending;
};

uint64_t u64_at(const std::string& s, std::size_t at) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}
void put_u64(std::string& s, std::size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }
void put_u32(std::string& s, std::size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// Makes the sums of a changed journal right again, as a planter would.
void reseal(std::string& j) {
    uint64_t body = journal_sum(nullptr, 0);
    for (std::size_t at = sizeof(JournalHeader); at + sizeof(JournalRecord) <= j.size(); at += sizeof(JournalRecord))
        body = journal_sum(j.data() + at, sizeof(JournalRecord), body);
    put_u64(j, offsetof(JournalHeader, body_sum), body);
    put_u64(j, offsetof(JournalHeader, header_sum), journal_sum(j.data(), offsetof(JournalHeader, header_sum)));
}

constexpr std::size_t kFirstRecord = sizeof(JournalHeader);

TEST_F(Journal, AValidJournalIsUndoneOnDiskByASessionAndInMemoryByAReader) {
    lay(pending);
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {}, "");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.err.find("holds a save that did not finish"), std::string::npos) << check.err;
    EXPECT_NE(check.out.find("1 file,"), std::string::npos) << check.out;  // "old" alone
    EXPECT_TRUE(read_file("disk.dat") == pending.disk);                    // nothing written
    EXPECT_TRUE(read_file("disk.dat.journal") == pending.journal);

    DiskFile df;
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    EXPECT_EQ(df.journal, JournalState::kRolledBack);
    close_disk(df);
    EXPECT_TRUE(same_image_as_seen(read_file("disk.dat"), old_disk));
    EXPECT_EQ(count_entries(dir.path), 1);
}

TEST_F(Journal, TornForeignOrPlantedJournalsAreNeverApplied) {
    const std::size_t rec = sizeof(JournalRecord);
    struct Case {
        const char* what;
        std::function<void(Planted&)> make;
    };
    const Case cases[] = {
        {"cut by one byte", [](Planted& p) { p.journal.pop_back(); }},
        {"cut to its header", [](Planted& p) { p.journal.resize(sizeof(JournalHeader)); }},
        {"cut inside its header", [](Planted& p) { p.journal.resize(20); }},
        {"a byte of old content flipped", [](Planted& p) { p.journal[kFirstRecord + 40] ^= 1; }},
        {"its header sum wrong", [](Planted& p) { p.journal[offsetof(JournalHeader, header_sum)] ^= 1; }},
        {"a record of another save (its nonce)",
         [](Planted& p) {
             put_u64(p.journal, offsetof(JournalHeader, nonce), u64_at(p.journal, offsetof(JournalHeader, nonce)) + 1);
             reseal(p.journal);
         }},
        {"a journal of another image",
         [](Planted& p) { p.disk.replace(kRootBlock * kBlockSize, kBlockSize, std::string(kBlockSize, 'o')); }},
        {"a record for block 20000, sums made right",
         [rec](Planted& p) {
             put_u32(p.journal, kFirstRecord + rec + offsetof(JournalRecord, block), 20000);
             reseal(p.journal);
         }},
        {"a record for block -1, sums made right",
         [](Planted& p) {
             put_u32(p.journal, kFirstRecord + offsetof(JournalRecord, block), 0xffffffffu);
             reseal(p.journal);
         }},
        {"two records for one block, sums made right",
         [rec](Planted& p) {
             std::memcpy(p.journal.data() + kFirstRecord + rec + offsetof(JournalRecord, block),
                         p.journal.data() + kFirstRecord + offsetof(JournalRecord, block), 4);
             reseal(p.journal);
         }},
        {"a record added past its count, sums made right",
         [rec](Planted& p) {
             p.journal += p.journal.substr(kFirstRecord, rec);
             reseal(p.journal);
         }},
        {"an image size beyond 10 MB, sums made right",
         [](Planted& p) {
             put_u64(p.journal, offsetof(JournalHeader, image_size), 1ULL << 40);
             reseal(p.journal);
         }},
        {"garbage", [](Planted& p) { p.journal = std::string(5000, '\x5a'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Planted p = pending;
        c.make(p);
        lay(p);
        // A reader says so and changes nothing.
        RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {}, "");
        EXPECT_NE(check.err.find("fails its checks and was not applied"), std::string::npos) << check.err;
        EXPECT_TRUE(read_file("disk.dat") == p.disk);
        EXPECT_TRUE(read_file("disk.dat.journal") == p.journal);
        // A session sets it aside, never applying it.
        RunResult start = run_korvel(dir.path, "");
        EXPECT_NE(start.err.find("was moved to disk.dat.journal.bad"), std::string::npos) << start.err;
        EXPECT_TRUE(read_file("disk.dat") == p.disk);
        EXPECT_TRUE(read_file("disk.dat.journal.bad") == p.journal);
        EXPECT_EQ(count_entries(dir.path), 2);  // disk.dat and the journal set aside
    }
}

// Names that a planter may put at the journal's place: a link to another
// file (holding the journal itself), a FIFO, a folder. None is read or
// followed; each is moved aside, and no other file changes.
TEST_F(Journal, ALinkFifoOrFolderAtTheJournalsNameIsSetAsideUnread) {
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    for (const char* kind : {"link", "fifo", "folder"}) {
        SCOPED_TRACE(kind);
        for (const char* name : {"disk.dat.journal", "disk.dat.journal.bad"}) {
            unlink(name);
            rmdir(name);
        }
        write_file("disk.dat", pending.disk);
        write_file(victim, pending.journal);
        const std::string k = kind;
        int made = k == "link" ? symlink(victim.c_str(), "disk.dat.journal")
                   : k == "fifo" ? mkfifo("disk.dat.journal", 0600)
                                 : mkdir("disk.dat.journal", 0700);
        ASSERT_EQ(made, 0);
        RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {}, "");
        EXPECT_EQ(check.status, 0) << check.err;
        DiskFile df;
        ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        EXPECT_EQ(df.journal, JournalState::kSetAside);
        close_disk(df);
        EXPECT_TRUE(read_file("disk.dat") == pending.disk);
        EXPECT_TRUE(read_file(victim) == pending.journal);
        struct stat st;
        EXPECT_NE(lstat("disk.dat.journal", &st), 0);
        EXPECT_EQ(lstat("disk.dat.journal.bad", &st), 0);
    }
}

// A journal made right in every check, for a block of the image that holds
// its new content, is applied: and only there, inside the image's 10 MB.
TEST_F(Journal, AJournalThatPassesEveryCheckWritesOnlyItsBlocksOfTheImage) {
    Planted p = pending;
    const std::size_t rec = sizeof(JournalRecord);
    std::string one = p.journal.substr(kFirstRecord, rec);
    put_u32(one, offsetof(JournalRecord, block), kBlockCount - 1);
    std::string now = p.disk.substr(static_cast<std::size_t>(kBlockCount - 1) * kBlockSize, kBlockSize);
    put_u64(one, offsetof(JournalRecord, new_sum), journal_sum(now.data(), now.size()));
    p.journal = p.journal.substr(0, kFirstRecord) + one;
    put_u32(p.journal, offsetof(JournalHeader, records), 1);
    reseal(p.journal);
    lay(p);
    DiskFile df;
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    EXPECT_EQ(df.journal, JournalState::kRolledBack);
    close_disk(df);
    std::string disk = read_file("disk.dat");
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(kImageSize));
    EXPECT_EQ(disk.compare(0, (kBlockCount - 1) * kBlockSize, p.disk, 0, (kBlockCount - 1) * kBlockSize), 0);
    EXPECT_EQ(count_entries(dir.path), 1);
}

// A journal left by a save, laid beside a later image of the same disk: the
// save that made it was done again and finished, and a later save changed
// only blocks the journal does not name (d and its file g), so every block
// it names holds its new content. It belongs to no save of this image and is
// never applied: every reader and the next session find the later image.
TEST(JournalOfAnotherSave, IsNotAppliedToALaterImage) {
    TempDir dir;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_EQ(format_image(kImageFileName), 0);
    {
        FsState fs;
        DiskFile df;
        open_session(fs, df);
        ASSERT_EQ(make_dir(fs, "d"), 0);
        cd(fs, "d");
        ASSERT_EQ(create_file(fs, "g"), 0);
        ASSERT_EQ(save_image(fs.image, df), 0);
        close_disk(df);
    }
    const std::string old_disk = read_file("disk.dat");
    // The save: "new" in the root (the block table, the root, one free block).
    auto save_new = [](long crash_at) {
        FsState fs;
        DiskFile df;
        open_session(fs, df);
        create_file(fs, "new");
        if (crash_at >= 0) file_crash_at_operation(crash_at);
        save_image(fs.image, df);
        close_disk(df);
        if (crash_at >= 0) _exit(0);
    };
    const Planted cut = cut_in_force(save_new, old_disk, dir.path);
    ASSERT_FALSE(cut.journal.empty());
    unlink("disk.dat.journal");
    write_file("disk.dat", old_disk);
    save_new(-1);
    {
        FsState fs;
        DiskFile df;
        open_session(fs, df);
        cd(fs, "d");
        ASSERT_EQ(open_file(fs, "g"), 0);
        ASSERT_EQ(append_to_file(fs, find_open_slot(fs, "g"), "later", 5), 0);
        ASSERT_EQ(save_image(fs.image, df), 0);
        close_disk(df);
    }
    const std::string later = read_file("disk.dat");
    write_file("disk.dat.journal", cut.journal);
    EXPECT_TRUE(image_as_readers_see(dir.path) == later);
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {}, "");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("2 files, 1 directory"), std::string::npos) << check.out << check.err;
    DiskFile df;
    ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
    EXPECT_EQ(df.journal, JournalState::kNone);
    close_disk(df);
    EXPECT_TRUE(read_file("disk.dat") == later);
    EXPECT_EQ(count_entries(dir.path), 1);
    chdir("/");
}

}  // namespace
