// Saves that fail: a file size limit at many offsets, a working directory that
// cannot be written, and injected failures of single file operations. In
// every case disk.dat and the account files stay byte for byte as they were,
// the command reports the failure, the session goes on, and a save after the
// cause is gone works.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "account/account.h"
#include "os/console.h"
#include "os/storage.h"
#include "fs/fs.h"
#include "shell/shell.h"
#include "support.h"

namespace {

const char kWriteError[] = "Error:\nFile write error!\n";
const char kOpenError[] = "Error:\nCannot open file\n";
const char kChanged[] = "Successfully change the user name or password!\n";
const char kHalted[] = "Successfully halt!\n";
// chpasswd as admin / secret, to the account root / new.
const char kChangeAccount[] = "chpasswd\nadmin\nsecret\nroot\nnew\nnew\n";
// What dir prints for the directory p made before the failed save.
const char kListsP[] = "\tp\t\t<DIR>\t\n";

std::string record(const std::string& text) {
    std::string r(kRecordSize, '\0');
    r.replace(0, text.size(), text);
    return r;
}

// The three data files of a directory, to compare before and after.
struct DataFiles {
    std::string disk, name, password;
    bool operator==(const DataFiles&) const = default;
};

DataFiles data_files(const std::string& dir) {
    return {read_file(dir + "/disk.dat"), read_file(dir + "/date1.dat"), read_file(dir + "/date2.dat")};
}

// A first run that leaves an image holding the file f, and the account admin / secret.
void first_run(const TempDir& dir) {
    RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "create f\nhalt\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
}

// After `marker`, the session went on: the next command ran and printed the prompt.
bool went_on_after(const std::string& out, const std::string& marker, const std::string& next) {
    std::size_t at = out.find(marker);
    return at != std::string::npos && out.find(next, at) != std::string::npos &&
           out.find("Root:>", at + marker.size()) != std::string::npos;
}

// ---- the program under a file size limit ---------------------------------

// Limits from no byte at all up to one byte short of the image, among them
// the ends of the block table and of the root directory and some in the data.
const long kImageLimits[] = {0,       1,       512,     1023,    1024,     4095,     4096,
                             65535,   65536,   82943,   82944,   83967,    83968,    131072,
                             1 << 20, 1234567, 3000000, 5242880, 7777777,  8388608,  9999999,
                             10485000, 10485759};

// A save writes the changed blocks in place: the new directory p lies in
// block 82 (bytes 83968 to 84991), so a limit below its end cuts the save,
// which then keeps the old files and the session; a limit above it lets the
// save through, whole.
TEST(FileSizeLimit, AHaltWhoseSaveIsCutAnywhereKeepsTheOldFilesAndTheSession) {
    TempDir dir;
    first_run(dir);
    const DataFiles old = data_files(dir.path);
    constexpr long kEndOfP = 83 * 1024;
    for (long limit : kImageLimits) {
        write_file(dir.file("disk.dat"), old.disk);
        RunResult r = run_korvel(dir.path, std::string(kSignIn) + "mkdir p\nhalt\ndir\n", limit);
        bool saved = r.out.find(kHalted) != std::string::npos;
        EXPECT_EQ(saved, limit >= kEndOfP) << "limit " << limit << ":\n" << r.out;
        EXPECT_EQ(count_entries(dir.path), 3) << "limit " << limit;  // no journal or temporary file left
        if (saved) {
            EXPECT_EQ(r.status, 0) << limit;
            RunResult next = run_korvel(dir.path, std::string(kSignIn) + "dir\n");
            EXPECT_NE(next.out.find(kListsP), std::string::npos) << "limit " << limit;
            continue;
        }
        EXPECT_TRUE(went_on_after(r.out, std::string("Root:>") + kWriteError, kListsP))
            << "limit " << limit << ":\n" << r.out;
        EXPECT_EQ(r.status, 2) << limit;  // the input ended: not saved
        EXPECT_TRUE(same_image_as_seen(read_file(dir.file("disk.dat")), old.disk)) << "limit " << limit;
        EXPECT_TRUE(data_files(dir.path).name == old.name && data_files(dir.path).password == old.password);
    }
}

TEST(FileSizeLimit, AChpasswdWhoseFilesAreCutKeepsTheOldAccount) {
    TempDir dir;
    first_run(dir);
    const DataFiles old = data_files(dir.path);
    for (long limit : {0L, 1L, 25L, 49L}) {
        RunResult r = run_korvel(dir.path, std::string(kSignIn) + kChangeAccount + "dir\n", limit);
        EXPECT_EQ(r.out.find(kChanged), std::string::npos) << limit;
        EXPECT_TRUE(went_on_after(r.out, "password:***\n", "\tf\t0")) << limit << ":\n" << r.out;
        EXPECT_TRUE(data_files(dir.path) == old) << "limit " << limit;
        EXPECT_EQ(count_entries(dir.path), 3) << "limit " << limit;
    }
    // The old account still signs in; a limit that fits a record lets the change through.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + kChangeAccount, kRecordSize);
    EXPECT_NE(r.out.find(kChanged), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.file("date1.dat")), record("root"));
    EXPECT_EQ(read_file(dir.file("date2.dat")), record(std::string("n") + char('e' ^ 1) + char('w' ^ 2)));
}

// ---- the program in a directory it cannot write --------------------------

// Root writes anywhere, so the program runs as nobody: the directory and its
// files belong to nobody, and the directory has no write bit.
TEST(ReadOnlyDirectory, HaltAndChpasswdFailAndLeaveEveryFileAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    TempDir dir;
    first_run(dir);
    for (const char* name : {"", "/disk.dat", "/date1.dat", "/date2.dat"})
        ASSERT_EQ(chown((dir.path + name).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    const DataFiles old = data_files(dir.path);

    RunResult o = run_as_nobody(dir.path, std::string(kSignIn) + "mkdir p\nhalt\n" + kChangeAccount + "dir\n");
    if (o.status == 126 || o.status == 127) GTEST_SKIP() << "the program cannot be run as nobody here";
    EXPECT_TRUE(went_on_after(o.out, std::string("Root:>") + kOpenError, "user:")) << o.out;
    EXPECT_TRUE(went_on_after(o.out, "password:***\n", kListsP)) << o.out;
    EXPECT_EQ(o.out.find(kChanged), std::string::npos);
    EXPECT_EQ(o.out.find(kHalted), std::string::npos);
    EXPECT_TRUE(data_files(dir.path) == old);
    EXPECT_EQ(count_entries(dir.path), 3);

    // With the write bit back, the same session saves.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    o = run_as_nobody(dir.path, std::string(kSignIn) + "mkdir p\nhalt\n\n");
    EXPECT_NE(o.out.find(kHalted), std::string::npos) << o.out;
    EXPECT_FALSE(read_file(dir.file("disk.dat")) == old.disk);
}

// ---- injected failures, in-process ---------------------------------------

// A session over an in-memory console in a directory of its own: the image
// and the account are made there, and each script runs through the command
// loop of one Shell, so that the files can be looked at between two scripts.
class FailedSave : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        console_open_memory(con, "admin\nsecret\nsecret\n");
        ASSERT_EQ(create_user(con), 1);
        ASSERT_EQ(format_image(kImageFileName), 0);
        old = data_files(dir.path);
    }
    void TearDown() override {
        close_disk(sh.disk);
        file_fail_operation(0, false);
        chdir("/");
    }

    // A fresh shell on the image of disk.dat.
    void start() {
        close_disk(sh.disk);
        sh = Shell();
        sh.con = &con;
        for (int& state : sh.fs.open_files.slot_state) state = -1;
        console_open_memory(con, "");
        ASSERT_EQ(open_disk(sh.disk, kImageFileName, LockMode::kExclusive), OpenDiskResult::kOk);
        ASSERT_EQ(load_image(sh.fs.image, sh.disk), 0);
        sh.fs.clock = fixed_clock;
    }

    // Runs script through the command loop; its output is in con.out.
    HandlerResult run(const std::string& script) {
        console_open_memory(con, script);
        return command_loop(sh);
    }

    // The file operations that one command takes when nothing fails.
    long operations_of(const std::string& script) {
        start();
        file_fail_operation(0, false);
        run(script);
        long n = file_operation_count();
        write_file("disk.dat", old.disk);
        write_file("date1.dat", old.name);
        write_file("date2.dat", old.password);
        return n;
    }

    TempDir dir;
    Console con;
    Shell sh;
    DataFiles old;
};

TEST_F(FailedSave, HaltReportsTheFailureKeepsTheSessionAndSavesOnceTheCauseIsGone) {
    long operations = operations_of("mkdir p\nhalt\n\n");
    ASSERT_GE(operations, 8);  // journal: create, write, sync; in place: 2 writes, sync; unlink; folder syncs
    for (bool persistent : {false, true}) {
        for (long n = 1; n <= operations; n++) {
            SCOPED_TRACE(testing::Message() << "operation " << n << (persistent ? " on" : ""));
            start();
            file_fail_operation(n, persistent);
            EXPECT_EQ(run("mkdir p\nhalt\ndir\n"), HandlerResult::kInputEnded);
            if (n == 1) {
                EXPECT_TRUE(went_on_after(con.out, std::string("Root:>") + kOpenError, kListsP)) << con.out;
            } else {
                EXPECT_TRUE(went_on_after(con.out, "Root:>Error", kListsP)) << con.out;
            }
            EXPECT_EQ(con.out.find(kHalted), std::string::npos);
            // The old image for every reader; a failure of the last three
            // steps (the sync of the cleared mark, the unlink, the folder's
            // sync) with every later operation failing too is the one
            // exception (see undo_save): the image stays wholly new, and a
            // journal it no longer names may be left.
            bool journal = count_entries(dir.path) == 4;
            bool last = persistent && n >= operations - 2;
            EXPECT_TRUE(same_image_as_seen(image_as_readers_see(dir.path), last ? read_file("disk.dat") : old.disk));
            EXPECT_EQ(read_file("date1.dat"), old.name);
            EXPECT_EQ(read_file("date2.dat"), old.password);
            EXPECT_TRUE(count_entries(dir.path) == 3 || (journal && persistent)) << count_entries(dir.path);
            if (persistent) {
                // The cause is still there: the next halt fails at once too.
                EXPECT_EQ(run("halt\n"), HandlerResult::kInputEnded);
                EXPECT_EQ(con.out.find("Error"), 0u) << con.out;
                EXPECT_NE(con.out.find("Root:>"), std::string::npos);
                file_fail_operation(0, false);
            }
            EXPECT_EQ(run("halt\n\n"), HandlerResult::kEndProgram);
            EXPECT_EQ(con.out, std::string(kHalted) + "Press any key to exit\n");
            DataFiles now = data_files(dir.path);
            EXPECT_FALSE(now.disk == old.disk);
            EXPECT_EQ(now.name, old.name);
            EXPECT_EQ(now.password, old.password);
            EXPECT_EQ(count_entries(dir.path), 3);
            start();  // the saved image holds p
            run("dir\n");
            EXPECT_NE(con.out.find(kListsP), std::string::npos);
            close_disk(sh.disk);
            write_file("disk.dat", old.disk);
        }
    }
}

TEST_F(FailedSave, ChpasswdChangesBothAccountFilesOrNeither) {
    long operations = operations_of(kChangeAccount);
    ASSERT_GE(operations, 8);  // two temporaries of three steps each, two renames
    const std::string new_name = record("root");
    const std::string new_password = record(std::string("n") + char('e' ^ 1) + char('w' ^ 2));
    for (bool persistent : {false, true}) {
        for (long n = 1; n <= operations; n++) {
            SCOPED_TRACE(testing::Message() << "operation " << n << (persistent ? " on" : ""));
            start();
            file_fail_operation(n, persistent);
            EXPECT_EQ(run(std::string(kChangeAccount) + "dir\n"), HandlerResult::kInputEnded);
            EXPECT_EQ(con.out.find(kChanged), std::string::npos);
            EXPECT_TRUE(went_on_after(con.out, "password:***\n", "total file number")) << con.out;
            EXPECT_TRUE(data_files(dir.path) == old);
            EXPECT_EQ(count_entries(dir.path), 3);
            file_fail_operation(0, false);
            EXPECT_EQ(run(kChangeAccount), HandlerResult::kInputEnded);
            EXPECT_NE(con.out.find(std::string(kChanged) + "Root:>"), std::string::npos) << con.out;
            EXPECT_EQ(read_file("date1.dat"), new_name);
            EXPECT_EQ(read_file("date2.dat"), new_password);
            EXPECT_TRUE(read_file("disk.dat") == old.disk);
            EXPECT_EQ(count_entries(dir.path), 3);
            write_file("date1.dat", old.name);
            write_file("date2.dat", old.password);
        }
    }
}

}  // namespace
