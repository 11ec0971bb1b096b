// Whole runs of the program: piped scripts, stdout compared byte for byte,
// and the files each run leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// The script comes through a pipe and only passwords are echoed, as stars, so what follows the
// question in the expected text is the program's next output and not the answer.
const std::string kQuestion = "You have not format,do you want format?(y/n)";
// One star stands for each password key, so the six letters of "secret" give ******, while the
// user name is not shown and the next prompt follows "user:" directly.
const std::string kDialogue =
    "Please input the user name you want.\nuser:Please input the password.\npassword:******\n"
    "please input the password again.\npassword:******\n";
const std::string kFirstRunOut = kBanner + kQuestion +
                                 "Successfully format! \nIt is the first time you use this system!\n"
                                 "You have to  create a user with a password to be safe!\n" +
                                 kDialogue +
                                 "Successfully create a user with a password!\n"
                                 "Press any key to enter system";
const std::string kGreeting =
    kBanner + "\nIf you want to get help,please input command <help>.\n\nRoot:>";
const std::string kSignInOut = kBanner +
                               "Please input the user name and password to enter system\n"
                               "user:password:******\n";

// read_file gives an empty string for a missing file as well as for an empty one, so a test that a
// file was not created has to ask here. Any failure of stat counts as absence.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Transcript, FirstRunFormatsCreatesTheAccountAndHalts) {
    TempDir dir;
    RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    EXPECT_EQ(r.out, kFirstRunOut + kGreeting + kHalted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("disk.dat")).size(), 10485760u);
    // The name is kept as a 50-byte record padded with zero bytes: 5 letters of admin and 45 zeros
    // here, 4 and 46 for root further down.
    EXPECT_EQ(read_file(dir.file("date1.dat")), std::string("admin") + std::string(45, '\0'));
}

TEST(Transcript, TheNextStartSignsInAndFindsTheSameImage) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    const std::string disk = read_file(dir.file("disk.dat"));
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "halt\n\n");
    EXPECT_EQ(r.out, kSignInOut + kGreeting + kHalted);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two images of 10 MiB into the
    // log.
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == disk);
}

TEST(Transcript, ThreeRefusedTriesEndTheProgram) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    // Two tries have a wrong password and the third a wrong name with the right password, so both
    // halves of the account are checked. The empty line answers the closing pause, and the halt
    // after it is never run.
    RunResult r = run_korvel(dir.path, "admin\nx\nadmin\nx\nroot\nsecret\n\nhalt\n");
    const std::string try_out = "user:password:*\n";
    EXPECT_EQ(r.out, kBanner + "Please input the user name and password to enter system\n" + try_out +
                         "User name or password error!\n" + try_out +
                         "User name or password error!\nuser:password:******\n"
                         "Error:\nYou hava fail for three times,so you can not enter the system!\n"
                         "Press any key to exit\n");
    EXPECT_NE(r.status, 0);
    r = run_korvel(dir.path, "admin\nx\nadmin\nx\nadmin\nsecret\nhalt\n\n");
    EXPECT_NE(r.out.find("User name or password error!\nuser:password:******\n" + kGreeting),
              std::string::npos);  // the third try may be the right one
}

TEST(Transcript, OnlyALowerCaseYFormats) {
    TempDir dir;
    // A capital Y counts as a refusal: the output stops at the question and admin is not taken as
    // a name.
    RunResult r = run_korvel(dir.path, "Y\nadmin\n");
    EXPECT_EQ(r.out, kBanner + kQuestion);
    EXPECT_FALSE(exists(dir.file("disk.dat")));
    EXPECT_FALSE(exists(dir.file("date1.dat")));
    // "yes": only the y answers; "es" is the next word, the user name.
    r = run_korvel(dir.path, "yes\nsecret\nsecret\n\nhalt\n\n");
    EXPECT_EQ(r.status, 0);
    // Two letters and 48 zeros: the rest of the word was taken as the name, which is why the
    // script goes straight on to the passwords.
    EXPECT_EQ(read_file(dir.file("date1.dat")), std::string("es") + std::string(48, '\0'));
}

TEST(Transcript, AMissingAccountFileMeansAFirstRunOverTheOldImage) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "mkdir p\nhalt\n\n");
    const std::string used = read_file(dir.file("disk.dat"));
    // The image and date1.dat are still there; one missing half of the account is enough to make
    // the next start a first run.
    std::remove(dir.file("date2.dat").c_str());
    RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    EXPECT_EQ(r.out, kFirstRunOut + kGreeting + kHalted);
    // An image built in this process is the reference, so equality shows that the directory p is
    // gone. It can hold only while a fresh image carries no time of its making.
    FsState fresh;
    fresh_fs(fresh);
    const char* fresh_bytes = reinterpret_cast<const char*>(fresh.image.disk.get());
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == std::string(fresh_bytes, 10485760));
}

TEST(Transcript, WordsThatAreNoCommandsAreRefusedAndTheLoopGoesOn) {
    TempDir dir;
    std::string long_word(5000, 'h');
    // Commands are split at blanks and not only at line ends, so one line gives three refusals,
    // each with a new prompt, and then the halt. The 5000-letter word must be taken whole, or its
    // remainder would be refused as further words.
    RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "HALT Halt " + long_word +
                                           " halt\n\n");
    EXPECT_EQ(r.out, kFirstRunOut + kGreeting + kCommandWrong + "Root:>" + kCommandWrong + "Root:>" + kCommandWrong +
                         "Root:>" + kHalted);
}

TEST(Transcript, ChpasswdReplacesTheAccountForTheNextStart) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    // The first chpasswd fails on the current password and asks for nothing new, so the next word
    // is read as a command again. The second passes and takes root as the name and new, entered
    // twice, as the password.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) +
                                           "chpasswd\nadmin\nwrong\nchpasswd\nadmin\nsecret\n"
                                           "root\nnew\nnew\nhalt\n\n");
    EXPECT_EQ(r.out, kSignInOut + kGreeting +
                         "Please input current user and password \nuser:password:*****\n"
                         "User name or password error!\nERRPR:can not change the user and password\n"
                         "Root:>Please input current user and password \nuser:password:******\n"
                         "Please input the user name you want.\nuser:Please input the password.\n"
                         "password:***\nplease input the password again.\npassword:***\n"
                         "Successfully change the user name or password!\nRoot:>" + kHalted);
    EXPECT_EQ(read_file(dir.file("date1.dat")), std::string("root") + std::string(46, '\0'));
    r = run_korvel(dir.path, "root\nnew\nhalt\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(kHalted), std::string::npos);
}

TEST(Transcript, TheEndOfInputEndsTheProgramWithoutSaving) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    const std::string disk = read_file(dir.file("disk.dat"));
    // A word cut off by the end of input still runs.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "mkdir p\nnothing");
    EXPECT_EQ(r.out, kSignInOut + kGreeting + "Successfully make dircet! \nRoot:>" + kCommandWrong + "Root:>");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("not saved"), std::string::npos);
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == disk);
    // The input ends here at the format question, at the user name and at the pause after the
    // account is made. None of these runs may report success.
    for (const char* script : {"", "y", "y\nadmin\nsecret\nsecret\n"}) {
        TempDir fresh;
        r = run_korvel(fresh.path, script);
        EXPECT_NE(r.status, 0) << script;
    }
}

TEST(Transcript, TheEndOfInputInsideAPasswordWritesNoAccount) {
    const std::string kNote = "korvel: standard input ended; the image was not saved\n";
    // The first run: inside the first password, after some of its keys, and
    // inside the second; no account file is written, so the next start asks again.
    for (const char* script : {"y\nadmin\n", "y\nadmin\nsec", "y\nadmin\nsecret\n"}) {
        TempDir fresh;
        RunResult r = run_korvel(fresh.path, script);
        EXPECT_EQ(r.status, 2) << script;
        EXPECT_EQ(r.err, kNote) << script;
        EXPECT_FALSE(exists(fresh.file("date1.dat")) || exists(fresh.file("date2.dat"))) << script;
        // Answering n ends the run right after the question. A start that had found an account
        // would have printed the sign-in prompt instead.
        EXPECT_EQ(run_korvel(fresh.path, "n\n").out, kBanner + kQuestion) << script;
    }
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    const std::string name = read_file(dir.file("date1.dat"));
    const std::string password = read_file(dir.file("date2.dat"));
    // chpasswd: inside the new password's second entry; the account stays.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "chpasswd\nadmin\nsecret\nroot\nnew\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kNote);
    // Both files are checked, because a new name beside the old password would fit neither
    // account.
    EXPECT_TRUE(read_file(dir.file("date1.dat")) == name && read_file(dir.file("date2.dat")) == password);
    // The sign-in ends at once, not as a refused try.
    r = run_korvel(dir.path, "admin\nsec");
    // Three stars for the three keys that arrived, and no line break or error after them, since
    // the password was never completed.
    EXPECT_EQ(r.out, kBanner + "Please input the user name and password to enter system\nuser:password:***");
    EXPECT_EQ(r.status, 2);
    // A pause at the end of input still counts as its key.
    TempDir paused;
    r = run_korvel(paused.path, "y\nadmin\nsecret\nsecret\n");
    // The input stops right at the pause after the account was written, so the session still
    // opens, prints its first prompt and only then finds no command to read.
    EXPECT_EQ(r.out, kFirstRunOut + kGreeting);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(paused.file("date1.dat")), name);
}

TEST(Transcript, AHaltWhoseSaveFailsKeepsTheSessionGoing) {
    TempDir dir;
    run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
    const std::string disk = read_file(dir.file("disk.dat"));
    // With files limited to 4096 bytes the 10 MiB image cannot be written, so both halts fail and
    // each returns to the prompt.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "mkdir p\nhalt\nhalt\n", 4096);
    EXPECT_EQ(r.out, kSignInOut + kGreeting + "Successfully make dircet! \nRoot:>" +
                         "Error:\nFile write error!\nRoot:>Error:\nFile write error!\nRoot:>");
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == disk);
    EXPECT_EQ(count_entries(dir.path), 3);  // no temporary file left behind
}

TEST(Transcript, AFirstRunThatCannotWriteTheImageCreatesNoAccount) {
    TempDir dir;
    RunResult r = run_korvel(dir.path, kFirstRun, 4096);
    // The image is written before the account is asked for, so the run stops with the name and
    // passwords of the script unused.
    EXPECT_EQ(r.out, kBanner + kQuestion + "Error:\n File write error! \n");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(exists(dir.file("disk.dat")));
    EXPECT_FALSE(exists(dir.file("date1.dat")));
}

// The sanitizers' own memory leaves nothing to measure under a limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif

// Under an address-space limit too small for the image, the buffers or both,
// a sign-in that cannot load for want of memory ends with the memory line and
// status 1, as one that cannot take its buffers does: no "Cannot open file"
// and status 0 as for an image that is not there.
TEST(Transcript, NoMemoryToLoadTheImageEndsWithTheMemoryLineAndStatus1) {
    if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    TempDir dir, io;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    const std::string disk = read_file(dir.file("disk.dat"));
    write_file(io.file("in"), std::string(kSignIn) + "halt\n\n");
    bool refused = false, halted = false;
    // The limits go from 6 MiB, less than the 10 MiB image alone, to 40 MiB in steps of 2; mib <<
    // 20 turns them into bytes, 6 becoming 6291456. Where refusal changes to success does not
    // matter, but both must occur, or the range has missed the boundary.
    for (long mib = 6; mib <= 40; mib += 2) {
        // Truncated on each pass, so that a short run does not show the end of a longer one before
        // it. With plain files the wait can come before the reading, since no pipe can fill up and
        // block the program.
        int out = open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Launch l;
        l.dir = dir.path;
        l.stdin_path = io.file("in");
        l.memory_limit = mib << 20;
        l.out_fd = out;
        l.err_fd = err;
        int status = wait_status(start_program(l));
        close(out);
        close(err);
        std::string shown = read_file(io.file("out"));
        if (status == 0) {
            EXPECT_EQ(shown, kSignInOut + kGreeting + kHalted) << mib << " MiB";
            halted = true;
        } else {
            EXPECT_EQ(status, 1) << mib << " MiB";
            EXPECT_EQ(shown, kSignInOut) << mib << " MiB";
            EXPECT_EQ(read_file(io.file("err")), "korvel: not enough memory for a session; nothing was changed\n")
                << mib << " MiB";
            refused = true;
        }
        EXPECT_TRUE(read_file(dir.file("disk.dat")) == disk);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(halted);
}

}  // namespace
