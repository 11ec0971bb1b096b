// Odd working files, each as the smallest case that showed it: set-id bits
// carried over by a replace, a planted link at a temporary name, symlinked
// data files, a FIFO, folder or device under a data file's name, a swap
// marker that Korvel never writes, and a disk or folder that cannot be
// written found at the start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/account.h"
#include "fs/fs.h"
#include "os/console.h"
#include "os/storage.h"
#include "support.h"

namespace {

// Runs each test inside a fresh folder, because format_image and create_user are given no path and
// work on names in the current directory. The second folder, elsewhere, holds the targets of
// links, so that a leftover beside a target shows in its entry count.
class FileFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
    // Members are destroyed after TearDown, so the process has left dir by the time its TempDir
    // goes.
    void TearDown() override { chdir("/"); }
    // The script answers the prompts in order: name, password, password again. The tests expect 1
    // when the account was made and 0 when it was refused.
    int create_account(const std::string& script) {
        Console con;
        console_open_memory(con, script);
        return code(create_user(con));
    }
    TempDir dir, elsewhere;
};

// Follows links and keeps the permission, set-id and sticky bits without the file type. A stat
// that fails leaves the zeroed struct, so the result is 0 and matches no expected mode.
mode_t mode_of(const char* path) {
    struct stat st {};
    stat(path, &st);
    return st.st_mode & 07777;
}

TEST_F(FileFaults, NoReplaceCarriesSetIdOrStickyBits) {
    write_file("disk.dat", "old");
    write_file("date1.dat", "old");
    write_file("date2.dat", "old");
    // 07755 is 07000 (set-user-id, set-group-id, sticky) on top of 0755. The replace must drop the
    // first part and keep the second, hence 0755 below.
    for (const char* name : {"disk.dat", "date1.dat", "date2.dat"}) ASSERT_EQ(chmod(name, 07755), 0);
    ASSERT_EQ(format_image(kImageFileName), 0);
    ASSERT_EQ(create_account("admin\nsecret\nsecret\n"), 1);
    for (const char* name : {"disk.dat", "date1.dat", "date2.dat"}) EXPECT_EQ(mode_of(name), 0755u) << name;
}

TEST_F(FileFaults, APlantedLinkAtATemporaryNameIsNeverWrittenThrough) {
    const std::string victim = elsewhere.file("victim");
    write_file(victim, "keep me");
    // A hard link shares the victim's inode, so opening the temporary name and writing to it would
    // change the victim's bytes as well.
    for (const char* temp : {"disk.dat.tmp", "date1.dat.tmp", "date2.dat.tmp", "date1.dat.swap.tmp"})
        ASSERT_EQ(link(victim.c_str(), temp), 0) << temp;
    ASSERT_EQ(format_image(kImageFileName), 0);
    ASSERT_EQ(create_account("admin\nsecret\nsecret\n"), 1);
    EXPECT_EQ(read_file(victim), "keep me");
    // The explicit length 6 keeps the NUL in the expected string, so the check also covers the end
    // of the name.
    EXPECT_EQ(read_file("date1.dat").substr(0, 6), std::string("admin\0", 6));
    EXPECT_EQ(read_file("disk.dat").size(), static_cast<std::size_t>(kImageSize));
}

TEST_F(FileFaults, SymlinkedAccountFilesAreWrittenThroughAndLinksToOtherThanFilesRefused) {
    const std::string name = elsewhere.file("name"), password = elsewhere.file("password");
    write_file(name, std::string(50, '\0'));
    write_file(password, std::string(50, '\0'));
    ASSERT_EQ(symlink(name.c_str(), "date1.dat"), 0);
    ASSERT_EQ(symlink(password.c_str(), "date2.dat"), 0);
    ASSERT_EQ(create_account("admin\nsecret\nsecret\n"), 1);
    struct stat st;
    // lstat looks at the link itself. Renaming a new file over date1.dat would leave a regular
    // file here and the target unchanged.
    ASSERT_EQ(lstat("date1.dat", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat("date2.dat", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(name).substr(0, 6), std::string("admin\0", 6));
    EXPECT_EQ(read_file(password).size(), 50u);
    EXPECT_EQ(count_entries(elsewhere.path), 2);  // no temporary or backup left beside the targets
    // A link to a folder is no account file: refused, nothing touched.
    ASSERT_EQ(unlink("date2.dat"), 0);
    ASSERT_EQ(symlink(elsewhere.path.c_str(), "date2.dat"), 0);
    // date1.dat still leads to a usable file, so this shows that one bad name refuses the pair:
    // had the name been written first, the target would now begin with root.
    EXPECT_EQ(create_account("root\nnew\nnew\n"), 0);
    EXPECT_EQ(read_file(name).substr(0, 6), std::string("admin\0", 6));
    EXPECT_EQ(count_entries(elsewhere.path), 2);
}

// Each of these used to hang the start in open, or be taken for a missing
// file and replaced by the first run.
TEST_F(FileFaults, AFifoFolderOrDeviceUnderADataFileNameIsRefusedAtOnce) {
    const struct {
        const char* name;
        const char* kind;
    } cases[] = {{"disk.dat", "fifo"}, {"disk.dat", "folder"}, {"date1.dat", "fifo"},
                 {"date2.dat", "device"}, {"disk.dat", "device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " a " << c.kind);
        TempDir d;
        ASSERT_EQ(run_korvel(d.path, std::string(kFirstRun) + "halt\n\n").status, 0);
        const std::string path = d.file(c.name);
        ASSERT_EQ(unlink(path.c_str()), 0);
        const std::string kind = c.kind;
        // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never
        // reaches an end of file. The device is reached through a symlink, which needs no right to
        // create device nodes.
        int made = kind == "fifo" ? mkfifo(path.c_str(), 0600)
                   : kind == "folder" ? mkdir(path.c_str(), 0700)
                                      : symlink("/dev/zero", path.c_str());
        ASSERT_EQ(made, 0);
        // The input would sign in, yet standard output must stay empty: the refusal comes before
        // the first prompt.
        RunResult r = run_korvel(d.path, std::string(kSignIn) + "halt\n\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("korvel: ") + c.name +
                             " is not a regular file (a directory, FIFO, device or a link to one); "
                             "Korvel will not use it\n");
        // The three are the planted object and the two data files left alone.
        EXPECT_EQ(count_entries(d.path), 3);  // nothing made or replaced
        if (std::string(c.name) == "disk.dat") {
            RunResult check = run_program(KORVEL_CHECK_BINARY, d.path, {}, "");
            EXPECT_EQ(check.status, 2);
            EXPECT_NE(check.err.find("is not a regular file"), std::string::npos) << check.err;
        }
    }
}

TEST_F(FileFaults, ASwapMarkerKorvelNeverWritesIsIgnoredAndNoAccountFileIsTouched) {
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    const std::string name = read_file("date1.dat"), password = read_file("date2.dat");
    // The last marker needs its length: built from a plain literal it would stop at the first NUL
    // and repeat the empty case.
    for (const std::string& marker : {std::string(""), std::string("x"), std::string("1"), std::string("ab"),
                                      std::string("011"), std::string("\0\0", 2)}) {
        SCOPED_TRACE(testing::Message() << "marker of " << marker.size() << " bytes");
        // Written anew in each round, so no case depends on what the run before did with the
        // marker.
        write_file("date1.dat.swap", marker);
        RunResult r = run_korvel(dir.path, std::string(kSignIn) + "dir\n");
        EXPECT_NE(r.err.find("korvel: date1.dat.swap is not a marker Korvel writes; it was ignored"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("Root:>"), std::string::npos);  // signed in as before
        EXPECT_EQ(read_file("date1.dat"), name);
        EXPECT_EQ(read_file("date2.dat"), password);
    }
}

// ---- a disk that cannot be written ---------------------------------------

TEST_F(FileFaults, ADiskOrFolderThatCannotBeWrittenIsSaidAtTheStartAndTheSessionRuns) {
    // Permission bits do not hold root back, and giving files to another user takes root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    for (const char* what : {"disk.dat", "folder"}) {
        SCOPED_TRACE(what);
        TempDir d;
        ASSERT_EQ(run_korvel(d.path, std::string(kFirstRun) + "mkdir p\nhalt\n\n").status, 0);
        // The empty name stands for the folder itself. With nobody as owner of everything, the
        // owner bits set below decide what the program may do.
        for (const char* name : {"", "/disk.dat", "/date1.dat", "/date2.dat"})
            ASSERT_EQ(chown((d.path + name).c_str(), kNobody, kNobody), 0);
        // Without its write bit the folder refuses new, renamed and removed entries, while
        // disk.dat itself stays writable. In the other case only the image is read-only.
        ASSERT_EQ(chmod(std::string(what) == "folder" ? d.path.c_str() : d.file("disk.dat").c_str(), 0555), 0);
        const std::string disk = read_file(d.file("disk.dat"));
        // The first dir shows that reading works, and mkdir q gives halt a change to save. As that
        // save fails, the session reads on to the end of input and exits with status 2.
        RunResult r = run_as_nobody(d.path, std::string(kSignIn) + "dir\nmkdir q\nhalt\ndir\n");
        // By shell convention, 126 means a program that cannot be executed and 127 one that was
        // not found.
        if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the program cannot be run as nobody here";
        // Position 0 means that the warning is the first thing on standard error.
        EXPECT_EQ(r.err.find("korvel: disk.dat or its folder cannot be written"), 0u) << r.err;
        EXPECT_NE(r.out.find("\tp\t\t<DIR>"), std::string::npos) << r.out;  // the disk can be read
        EXPECT_EQ(r.out.find(kHalted), std::string::npos);
        EXPECT_NE(r.out.find("Root:>Error"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(read_file(d.file("disk.dat")) == disk);
        EXPECT_EQ(count_entries(d.path), 3);
        chmod(d.path.c_str(), 0755);
    }
}

}  // namespace
