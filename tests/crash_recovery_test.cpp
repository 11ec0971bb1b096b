// A save cut off by a crash right before each of its file operations in
// turn, also as a power loss that drops every write not yet durable, and
// the undo at the next open cut off the same way: after the recovery that
// every start makes, the files are wholly old or wholly new, and nothing of
// the save is left lying around.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "account/account.h"
#include "os/console.h"
#include "os/storage.h"
#include "fs/fs.h"
#include "support.h"

namespace {

class CrashRecovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
    void TearDown() override {
        file_fail_operation(0, false);
        chdir("/");
    }

    // Runs save in a child process that dies right before file operation n,
    // as if killed or, with power_loss, as if the power went: its writes not
    // yet made durable are dropped too. Returns the child's exit status.
    template <typename Save>
    int crash_at(long n, Save save, bool power_loss = false) {
        pid_t pid = fork();
        if (pid == 0) {
            if (power_loss) file_power_loss_at_operation(n);
            else file_crash_at_operation(n);
            save();
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Leaves exactly the given files in the directory.
    void reset_to(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            std::filesystem::remove(e.path());
        for (const auto& [name, bytes] : files) write_file(name, bytes);
    }

    int create_account(const std::string& script) {
        Console con;
        console_open_memory(con, script);
        return code(create_user(con));
    }

    TempDir dir;
    FsState fs;
};

// The power-loss layer itself: what was synced stays, everything else that
// the operations did is undone when the power goes.
TEST_F(CrashRecovery, APowerLossDropsExactlyWhatWasNotMadeDurable) {
    write_file("kept", "kept");
    write_file("moved", "moved");
    pid_t pid = fork();
    if (pid == 0) {
        file_power_loss_at_operation(13);
        int a = file_create_new("a", 0600);                 // 1
        file_write_at(a, "one", 3, 0);                     // 2
        file_sync(a);                                      // 3
        file_sync_folder_of("a");                          // 4: a exists, holding "one"
        file_write_at(a, "TWO and more", 12, 0);           // 5: dropped
        int b = file_create_new("b", 0600);                // 6: dropped
        file_write_at(b, "b", 1, 0);                       // 7
        file_sync(b);                                      // 8: b's data, but not its name
        file_unlink("kept");                               // 9: dropped
        file_rename("moved", "a2");                        // 10: dropped
        file_write_at(a, "x", 1, 100);                     // 11: dropped, with the growth
        file_sync_folder_of("elsewhere/x");                // 12: another folder: nothing made durable here
        file_sync(a);                                      // 13: the power goes first
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), kCrashStatus);
    EXPECT_EQ(read_file("a"), "one");
    EXPECT_FALSE(file_can_open("b"));
    EXPECT_EQ(read_file("kept"), "kept");
    EXPECT_EQ(read_file("moved"), "moved");
    EXPECT_FALSE(file_can_open("a2"));
    EXPECT_EQ(count_entries(dir.path), 3);  // a, kept, moved: no keep-alive names left
}

TEST_F(CrashRecovery, TheAccountFilesAreBothOldOrBothNew) {
    ASSERT_EQ(create_account("admin\nsecret\nsecret\n"), 1);
    const std::string old1 = read_file("date1.dat"), old2 = read_file("date2.dat");
    file_fail_operation(0, false);
    ASSERT_EQ(create_account("root\nnew\nnew\n"), 1);
    const long operations = file_operation_count();
    const std::string new1 = read_file("date1.dat"), new2 = read_file("date2.dat");
    int olds = 0, news = 0;
    for (long n = 1; n <= operations + 1; n++) {
        reset_to({{"date1.dat", old1}, {"date2.dat", old2}});
        int status = crash_at(n, [&] { create_account("root\nnew\nnew\n"); });
        EXPECT_EQ(status, n <= operations ? kCrashStatus : 0) << n;
        recover_account_files();
        std::string d1 = read_file("date1.dat"), d2 = read_file("date2.dat");
        bool is_old = d1 == old1 && d2 == old2, is_new = d1 == new1 && d2 == new2;
        EXPECT_TRUE(is_old || is_new) << "crash before operation " << n;
        EXPECT_EQ(count_entries(dir.path), 2) << n;
        olds += is_old;
        news += is_new;
    }
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

TEST_F(CrashRecovery, AFirstAccountIsWhollyThereOrNotAtAll) {
    file_fail_operation(0, false);
    ASSERT_EQ(create_account("admin\nsecret\nsecret\n"), 1);
    const long operations = file_operation_count();
    for (long n = 1; n <= operations; n++) {
        reset_to({});
        crash_at(n, [&] { create_account("admin\nsecret\nsecret\n"); });
        recover_account_files();
        int present = file_can_open("date1.dat") + file_can_open("date2.dat");
        EXPECT_NE(present, 1) << "crash before operation " << n;
        EXPECT_EQ(count_entries(dir.path), present) << n;
    }
}

void append(FsState& fs, const char* name, std::size_t bytes, char c) {
    ASSERT_EQ(open_file(fs, name), 0);
    std::string text(bytes, c);
    ASSERT_EQ(append_to_file(fs, find_open_slot(fs, name), text.data(), text.size()), 0);
}

// The session's change: f (blocks 82 to 181 in the old image) deleted, g
// created in its blocks and given 130 KiB, so that the save has blocks in
// use on disk (the block table, the root, blocks 82 to 181: journaled, more
// than one batch of records) and blocks free on disk (182 to 211: written in
// place before the journal).
void change_files(FsState& fs) {
    fs.clock = fixed_clock;
    ASSERT_EQ(delete_file(fs, "f"), 0);
    ASSERT_EQ(create_file(fs, "g"), 0);
    append(fs, "g", 130 * 1024, 'g');
}

// The image that name is read as: opened shared, loaded (a journal in force
// undone in memory), every block reached. *state gets what the open found.
std::string image_through(const std::string& name, JournalState* state) {
    DiskFile df;
    Image img;
    EXPECT_EQ(open_disk(df, name.c_str(), LockMode::kShared), OpenDiskResult::kOk);
    *state = df.journal;
    EXPECT_EQ(load_image(img, df), 0);
    std::string bytes;
    for (int32_t b = 0; b < kBlockCount && img.disk; b++)
        bytes.append(reinterpret_cast<const char*>(block_bytes(img, b)), kBlockSize);
    close_disk(df);
    return bytes;
}

class CrashedSave : public CrashRecovery {
protected:
    void SetUp() override {
        CrashRecovery::SetUp();
        ASSERT_EQ(format_image(kImageFileName), 0);
        DiskFile df;
        open_session(fs, df);
        ASSERT_EQ(create_file(fs, "f"), 0);
        append(fs, "f", 100 * 1024, 'f');
        ASSERT_EQ(close_file(fs, "f"), 0);
        ASSERT_EQ(save_image(fs.image, df), 0);
        close_disk(df);
        old_disk = read_file("disk.dat");
        file_fail_operation(0, false);
        change_and_save();
        operations = file_operation_count();
        new_disk = read_file("disk.dat");
        ASSERT_FALSE(same_image_as_seen(new_disk, old_disk));
    }

    void change_and_save() {
        DiskFile df;
        ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        ASSERT_EQ(load_image(fs.image, df), 0);
        reset_session(fs);
        change_files(fs);
        EXPECT_EQ(save_image(fs.image, df), 0);
        close_disk(df);
    }

    // What the next start finds, after its undo of an unfinished save.
    std::string settled_image() {
        DiskFile df;
        EXPECT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        close_disk(df);
        return read_file("disk.dat");
    }

    std::string old_disk, new_disk;
    long operations = 0;
};

TEST_F(CrashedSave, DiskDatIsTheOldImageOrTheNewOne) {
    for (bool power_loss : {false, true}) {
        int olds = 0;
        for (long n = 1; n <= operations + 1; n++) {
            SCOPED_TRACE(testing::Message() << (power_loss ? "power loss" : "crash") << " before operation " << n);
            reset_to({{"disk.dat", old_disk}});
            EXPECT_EQ(crash_at(n, [&] { change_and_save(); }, power_loss), n <= operations ? kCrashStatus : 0);
            // Every reader, before the next start: old or new already.
            std::string seen = image_as_readers_see(dir.path);
            EXPECT_TRUE(seen == new_disk || same_image_as_seen(seen, old_disk));
            std::string disk = settled_image();
            bool is_new = disk == new_disk;
            EXPECT_TRUE(is_new || same_image_as_seen(disk, old_disk));
            EXPECT_EQ(is_new, seen == new_disk);
            if (n > operations) {
                EXPECT_TRUE(is_new);
            }
            olds += !is_new;
            EXPECT_EQ(count_entries(dir.path), 1);
        }
        // The last three operations clear the mark in block 0 and sync it,
        // unlink the journal and sync the folder. A crash undoes everything
        // before the mark is cleared; a power loss, before that is synced.
        EXPECT_EQ(olds, power_loss ? operations - 2 : operations - 3);
    }
}

// The undo that an open makes of an unfinished save, cut off before each of
// its own operations, for every moment of the save that leaves a journal
// while the new image is not yet whole: the open after it still finds the
// old image.
TEST_F(CrashedSave, CrashDuringTheUndoAtOpenIsStillOld) {
    int journals = 0;
    for (long at = 1; at <= operations; at++) {
        reset_to({{"disk.dat", old_disk}});
        crash_at(at, [&] { change_and_save(); });
        const std::string left = read_file("disk.dat");
        const std::string journal = read_file("disk.dat.journal");
        if (count_entries(dir.path) != 2 || journal.size() <= sizeof(JournalHeader)) continue;
        if (left == new_disk) continue;  // its mark cleared: the journal is in force no more
        journals++;
        for (bool power_loss : {false, true}) {
            for (long n = 1;; n++) {
                SCOPED_TRACE(testing::Message() << "save cut before " << at << ", undo cut before " << n
                                                << (power_loss ? " by a power loss" : ""));
                reset_to({{"disk.dat", left}, {"disk.dat.journal", journal}});
                int status = crash_at(n, [&] {
                    DiskFile df;
                    open_disk(df, kImageFileName, LockMode::kExclusive);
                }, power_loss);
                std::string disk = settled_image();
                EXPECT_TRUE(same_image_as_seen(disk, old_disk));
                EXPECT_EQ(count_entries(dir.path), 1);
                if (status != kCrashStatus) break;
            }
        }
    }
    EXPECT_GE(journals, 3);  // cut while writing in place, before and after the sync, before the unlink
}

// A save through disk.dat cut before each of its operations, also by a power
// loss, then the same file opened through a hard link: the reader through
// the link sees the old image or the new one, never a mix, and a session
// through the link settles the save as one through disk.dat would, setting
// nothing aside.
TEST_F(CrashedSave, ASaveCutAnywhereIsFoundThroughASecondName) {
    for (bool power_loss : {false, true}) {
        for (long n = 1; n <= operations + 1; n++) {
            SCOPED_TRACE(testing::Message() << (power_loss ? "power loss" : "crash") << " before operation " << n);
            reset_to({{"disk.dat", old_disk}});
            ASSERT_EQ(link("disk.dat", "other.dat"), 0);
            crash_at(n, [&] { change_and_save(); }, power_loss);
            JournalState state;
            std::string seen = image_through("other.dat", &state);
            bool seen_new = seen == new_disk;
            EXPECT_TRUE(seen_new || same_image_as_seen(seen, old_disk));
            DiskFile df;
            ASSERT_EQ(open_disk(df, "other.dat", LockMode::kExclusive), OpenDiskResult::kOk);
            EXPECT_NE(df.journal, JournalState::kSetAside);
            EXPECT_NE(df.journal, JournalState::kIgnored);
            close_disk(df);
            std::string disk = read_file("disk.dat");
            EXPECT_TRUE(seen_new ? disk == new_disk : same_image_as_seen(disk, old_disk));
            // Only a journal that the image does not name may stay (it is not
            // other.dat's own name), and the next open through disk.dat
            // removes it without touching the image.
            EXPECT_TRUE(image_as_readers_see(dir.path) == disk);
            EXPECT_TRUE(settled_image() == disk);
            EXPECT_EQ(count_entries(dir.path), 2);  // disk.dat and other.dat
        }
    }
}

// The same file linked from another folder, where the journal beside
// disk.dat cannot be seen: while a save through disk.dat is cut with its
// journal in force, an open through the other folder says that the journal
// was not applied instead of taking the image as sound; at every other cut
// it finds the image whole.
TEST_F(CrashedSave, ALinkInAnotherFolderSaysSoWhenItCannotSeeTheJournal) {
    TempDir elsewhere;
    const std::string far = elsewhere.file("disk.dat");
    int in_force = 0;
    for (long n = 1; n <= operations + 1; n++) {
        SCOPED_TRACE(testing::Message() << "crash before operation " << n);
        reset_to({{"disk.dat", old_disk}});
        unlink(far.c_str());
        ASSERT_EQ(link("disk.dat", far.c_str()), 0);
        crash_at(n, [&] { change_and_save(); });
        const std::string left = read_file("disk.dat");
        bool hot = image_as_readers_see(dir.path) != left;  // a journal in force beside disk.dat
        in_force += hot;
        JournalState state;
        std::string seen = image_through(far, &state);
        if (hot) {
            EXPECT_EQ(state, JournalState::kIgnored);
        } else {
            EXPECT_EQ(state, JournalState::kNone);
            EXPECT_TRUE(seen == new_disk || same_image_as_seen(seen, old_disk));
        }
        // Through disk.dat the journal is found and settles the save.
        std::string disk = settled_image();
        EXPECT_TRUE(disk == new_disk || same_image_as_seen(disk, old_disk));
        EXPECT_TRUE(image_through(far, &state) == disk);
        EXPECT_EQ(state, JournalState::kNone);
    }
    EXPECT_GE(in_force, 3);
}

}  // namespace
