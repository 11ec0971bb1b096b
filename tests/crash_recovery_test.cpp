// A save cut off by a crash right before each of its file operations in
// turn: after the recovery that every start makes, the files are wholly old
// or wholly new, and nothing of the save is left lying around.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "account/account.h"
#include "os/console.h"
#include "os/files.h"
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

    // Runs save in a child process that dies right before file operation n.
    // Returns the child's exit status.
    template <typename Save>
    int crash_at(long n, Save save) {
        pid_t pid = fork();
        if (pid == 0) {
            file_crash_at_operation(n);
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

// The in-place save through its journal, cut off before each operation: the
// next open (which undoes an unfinished save) finds the old image or the new.
TEST_F(CrashRecovery, DiskDatIsTheOldImageOrTheNewOne) {
    ASSERT_EQ(format_image(kImageFileName), 0);
    const std::string old_disk = read_file("disk.dat");
    auto change_and_save = [&](bool save) {
        DiskFile df;
        ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        ASSERT_EQ(load_image(fs.image, df), 0);
        edit_block(fs.image, 300)[1] = 'n';  // a block free on disk: written in place
        edit_dir(fs.image, kRootBlock).file_count = 7;  // one in use: journaled
        if (save) {
            EXPECT_EQ(save_image(fs.image, df), 0);
        }
        close_disk(df);
    };
    file_fail_operation(0, false);
    change_and_save(true);
    const long operations = file_operation_count();
    const std::string new_disk = read_file("disk.dat");
    for (long n = 1; n <= operations + 1; n++) {
        reset_to({{"disk.dat", old_disk}});
        crash_at(n, [&] { change_and_save(true); });
        DiskFile df;
        ASSERT_EQ(open_disk(df, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        close_disk(df);
        std::string disk = read_file("disk.dat");
        EXPECT_TRUE(disk == new_disk || same_image_as_seen(disk, old_disk)) << "crash before operation " << n;
        if (n > operations) {
            EXPECT_TRUE(disk == new_disk) << n;
        }
        EXPECT_EQ(count_entries(dir.path), 1) << n;
    }
}

}  // namespace
