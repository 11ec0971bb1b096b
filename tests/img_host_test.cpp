// korvel-img between real host folders and an image: every name that cannot
// go in said at once, long names shortened by choice, modification times
// kept, and images made the same byte for byte under SOURCE_DATE_EPOCH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fs/names.h"
#include "os/clock.h"
#include "support.h"

namespace {

// Runs korvel-img in dir with the environment settings env ("NAME=value")
// added.
RunResult img_env(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> all = env;
    all.push_back(KORVEL_IMG_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", dir, all, "");
}

RunResult img(const std::string& dir, const std::vector<std::string>& args) { return img_env(dir, {}, args); }

void set_mtime(const std::string& path, long long seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

long long mtime_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<long long>(st.st_mtim.tv_sec);
}

class HostTreeTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string disk = dir.file("disk.dat");

    void SetUp() override { ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat"}).status, 0); }

    std::string ok(const std::vector<std::string>& args) {
        RunResult r = img(dir.path, args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Makes the files at the given paths below the test's folder, each
    // holding its own name; a path ending in '/' is a folder.
    void make(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            if (p.ends_with("/")) std::filesystem::create_directories(dir.file(p));
            else {
                std::filesystem::create_directories(std::filesystem::path(dir.file(p)).parent_path());
                write_file(dir.file(p), p);
            }
        }
    }
};

// ------------------------------------------------------------- every name at once

// put -r looks at the whole tree first: a line for every name that cannot
// be stored, whatever the reason, in the walk's order; status 1; nothing
// saved. Entries the put skips (a link) take no slot.
TEST_F(HostTreeTest, PutOfATreeSaysEveryNameThatCannotGoIn) {
    make({"proj/README.md", "proj/CHANGELOG", "proj/LICENSE.txt", "proj/ok", "proj/sub/", "proj/sub/c\\d",
          "proj/sub/deeper/", "proj/sub/deeper/toolongname"});
    for (int i = 1; i <= 14; i++) make({"proj/sub/f" + std::to_string(100 + i)});
    std::filesystem::create_symlink("ok", dir.file("proj/sub/link"));
    // sub: c\d, deeper, f101..f114 (the symbolic link is skipped): 16 entries, f114 the sixteenth
    const std::string before = read_file(disk);
    RunResult r = img(dir.path, {"put", "-r", "proj", "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "korvel-img: put: /proj/CHANGELOG: the name is longer than 8 characters\n"
              "korvel-img: put: /proj/LICENSE.txt: the name is longer than 8 characters\n"
              "korvel-img: put: /proj/README.md: the name is longer than 8 characters\n"
              "korvel-img: put: /proj/sub/c\\x5Cd: the name holds a backslash\n"
              "korvel-img: put: /proj/sub/deeper/toolongname: the name is longer than 8 characters\n"
              "korvel-img: put: /proj/sub/f114: the directory holds 15 entries already\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(disk) == before);
}

// The new directory itself, refused for any reason, is said with the names
// below it; a path too deep for the blocks left is said once, at its top.
TEST_F(HostTreeTest, TheTopAndATooDeepPathAreSaidWithTheRest) {
    const std::size_t room = static_cast<std::size_t>(kBlockCount - kFirstDataBlock - 5) * kBlockSize;
    write_file(dir.file("big"), std::string(room, 'x'));
    ok({"put", "big", "/big"});
    ok({"mkdir", "/proj"});
    make({"proj/a/b/c/d/e/f/", "proj/a/b/c/d/e/x", "proj/a/longer_name"});
    const std::string before = read_file(disk);
    RunResult r = img(dir.path, {"put", "-r", "proj", "/"});
    EXPECT_EQ(r.status, 1);
    // Four blocks are left (mkdir took one): proj, a, b and c take them all.
    EXPECT_EQ(r.err,
              "korvel-img: put: /proj: a file or directory of that name exists\n"
              "korvel-img: put: /proj/a/b/c/d: the path is deeper than the disk allows: it needs 5 blocks, 4 are free\n"
              "korvel-img: put: /proj/a/longer_name: the name is longer than 8 characters\n");
    EXPECT_TRUE(read_file(disk) == before);
}

// ------------------------------------------------------------- long names

// --shorten gives each long name its tilde name among the names of its host
// folder (short ones kept, long ones in name order); the same name whether
// the folder goes in whole or the file alone; a line for each.
TEST_F(HostTreeTest, ShortenGivesEachLongNameItsTildeNameAmongItsSiblings) {
    make({"proj/README.md", "proj/README.txt", "proj/README~1", "proj/READMEXY", "proj/docs/",
          "proj/docs/a_long_one"});
    for (char c = '0'; c <= '9'; c++) make({std::string("proj/docs/longname") + c});
    EXPECT_EQ(ok({"put", "-r", "--shorten", "proj", "/"}),
              "proj/README.md -> README~2\n"
              "proj/README.txt -> README~3\n"
              "proj/docs/a_long_one -> a_long~1\n"
              "proj/docs/longname0 -> longna~1\n"
              "proj/docs/longname1 -> longna~2\n"
              "proj/docs/longname2 -> longna~3\n"
              "proj/docs/longname3 -> longna~4\n"
              "proj/docs/longname4 -> longna~5\n"
              "proj/docs/longname5 -> longna~6\n"
              "proj/docs/longname6 -> longna~7\n"
              "proj/docs/longname7 -> longna~8\n"
              "proj/docs/longname8 -> longna~9\n"
              "proj/docs/longname9 -> longn~10\n");
    EXPECT_EQ(ok({"cat", "/proj/README~3"}), "proj/README.txt");
    EXPECT_EQ(ok({"cat", "/proj/README~1"}), "proj/README~1");
    EXPECT_EQ(ok({"cat", "/proj/docs/longn~10"}), "proj/docs/longname9");

    // One file of the folder alone takes the name it took with the folder.
    ok({"mkdir", "/one"});
    EXPECT_EQ(ok({"put", "--shorten", "proj/README.txt", "/one"}), "proj/README.txt -> README~3\n");
    EXPECT_EQ(ok({"cat", "/one/README~3"}), "proj/README.txt");
    // A long name given in the path has no host folder: it is shortened alone.
    EXPECT_EQ(ok({"put", "--shorten", "proj/READMEXY", "/one/given_long"}), "/one/given_long -> given_~1\n");
    // The short name is put as any name is: refused when it exists, nothing said of it.
    RunResult again = img(dir.path, {"put", "--shorten", "proj/README.txt", "/one"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "korvel-img: put: /one/README~3: a file or directory of that name exists\n");
    EXPECT_EQ(again.out, "");
}

// The rule, as the repair uses it too: the cut leaves room for the suffix,
// and a name taken moves on to the next number.
TEST(TildeNames, TheRuleCutsForTheSuffixAndSkipsTakenNames) {
    EXPECT_EQ(tilde_name("README.md", {}), "README~1");
    EXPECT_EQ(tilde_name("README.md", {"README~1", "README~2"}), "README~3");
    EXPECT_EQ(tilde_name("ab", {"ab~1"}), "ab~2");
    std::set<std::string> nine;
    for (int n = 1; n <= 9; n++) nine.insert("README~" + std::to_string(n));
    EXPECT_EQ(tilde_name("README.md", nine), "READM~10");
    EXPECT_EQ(shortened_names({"CHANGELOG", "CHANGE~1", "a"}), (std::vector<std::string>{"CHANGE~2", "CHANGE~1", "a"}));
}

// ------------------------------------------------------------- times

// put -p stores a host file's modification time as the entry's time text
// (a folder's too); get -p gives it back to the host file and folder.
TEST_F(HostTreeTest, PutAndGetWithPKeepModificationTimes) {
    const long long when = 981173106;  // Sat Feb 03 04:05:06 2001 UTC
    make({"t/d/", "t/d/f", "t/g"});
    set_mtime(dir.file("t/d/f"), when);
    set_mtime(dir.file("t/g"), when + 60);
    set_mtime(dir.file("t/d"), when + 120);
    set_mtime(dir.file("t"), when + 180);
    ok({"put", "-r", "-p", "t", "/"});
    ok({"put", "-p", "t/g", "/g"});
    char text[25];
    for (auto [path, seconds] : std::vector<std::pair<std::string, long long>>{
             {"/t/d/f", when}, {"/t/g", when + 60}, {"/t/d", when + 120}, {"/t", when + 180}, {"/g", when + 60}}) {
        time_text_at(seconds, text);
        EXPECT_NE(ok({"stat", path}).find(text), std::string::npos) << path << " " << text;
    }
    // Without -p the time is the time of the copy.
    ok({"put", "t/g", "/now"});
    time_text_at(when + 60, text);
    EXPECT_EQ(ok({"stat", "/now"}).find(text), std::string::npos);

    std::filesystem::create_directory(dir.file("out"));
    ok({"get", "-r", "-p", "/t", "out"});
    ok({"get", "-p", "/g", "out/g1"});
    EXPECT_EQ(mtime_of(dir.file("out/t/d/f")), when);
    EXPECT_EQ(mtime_of(dir.file("out/t/g")), when + 60);
    EXPECT_EQ(mtime_of(dir.file("out/t/d")), when + 120);
    EXPECT_EQ(mtime_of(dir.file("out/t")), when + 180);
    EXPECT_EQ(mtime_of(dir.file("out/g1")), when + 60);
}

// Under SOURCE_DATE_EPOCH the same mkfs and put -r give the same bytes in
// any time zone: every time written is the epoch in UTC, and a kept time
// later than it is the epoch.
TEST_F(HostTreeTest, SourceDateEpochMakesImagesTheSameInEveryTimeZone) {
    const long long epoch = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
    make({"t/d/", "t/d/f", "t/old", "t/new"});
    set_mtime(dir.file("t/old"), epoch - 86400);
    set_mtime(dir.file("t/new"), epoch + 86400);
    const std::string sde = "SOURCE_DATE_EPOCH=" + std::to_string(epoch);
    std::string first;
    for (const char* tz : {"TZ=UTC0", "TZ=JST-9", "TZ=PST8PDT"}) {
        SCOPED_TRACE(tz);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"mkfs", "disk.dat", "--force"}, {"put", "-r", "t", "/"}, {"put", "-p", "t/old", "/old"},
                 {"put", "-p", "t/new", "/new"}, {"mkdir", "/m"}}) {
            RunResult r = img_env(dir.path, {tz, sde}, args);
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        if (first.empty()) first = read_file(disk);
        else EXPECT_TRUE(read_file(disk) == first);
        std::string stat_new = img_env(dir.path, {tz}, {"stat", "/new"}).out;
        EXPECT_NE(stat_new.find("Tue Nov 14 22:13:20 2023"), std::string::npos) << stat_new;
        EXPECT_NE(img(dir.path, {"stat", "/t/d/f"}).out.find("Tue Nov 14 22:13:20 2023"), std::string::npos);
        EXPECT_NE(img(dir.path, {"stat", "/old"}).out.find("Mon Nov 13 22:13:20 2023"), std::string::npos);
    }
    RunResult bad = img_env(dir.path, {"SOURCE_DATE_EPOCH=soon"}, {"mkdir", "/x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "korvel-img: mkdir: SOURCE_DATE_EPOCH: not a count of seconds since 1970 (0 to 253402300799)\n");
}

}  // namespace
