// korvel-mount through the kernel: ordinary tools on a mounted image, the
// limits as errnos, a random exerciser against host files, crashes of the
// mount process, and what is saved when. Each test mounts its own image in a
// temporary directory (as root or through fusermount3); where FUSE cannot
// mount, the tests say so and skip.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fs/check.h"
#include "fs/content.h"
#include "fs/dir.h"
#include "fs/file.h"
#include "fs/host_ops.h"
#include "fs/image_file.h"
#include "fs/tree.h"

#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

#ifdef KORVEL_MOUNT_BINARY
const char* const kMountBinary = KORVEL_MOUNT_BINARY;
#else
const char* const kMountBinary = nullptr;
#endif

// Why FUSE cannot be used here, or "" when it can.
std::string fuse_missing() {
    if (!kMountBinary) return "this build has no korvel-mount (libfuse 3 was missing)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    RunResult r = run_program("/bin/sh", "/", {"-c", "command -v fusermount3"}, "");
    if (r.status != 0) return "no fusermount3 (Debian fuse3)";
    return "";
}

RunResult sh(const std::string& dir, const std::string& script) {
    return run_program("/bin/sh", dir, {"-c", script}, "");
}

// The image as the next Korvel program sees it: opened and locked, an
// unfinished save undone.
struct Loaded {
    DiskFile df;
    Image img;
    ~Loaded() {
        if (df.fd >= 0) close_disk(df);
    }
};

bool load(const std::string& path, Loaded& l) {
    return open_disk(l.df, path.c_str(), LockMode::kExclusive) == OpenDiskResult::kOk &&
           load_image(l.img, l.df) == LoadResult::kOk;
}

// The bytes of the image file as they are, read while the mount holds it (a
// save may be under way: the caller tries again).
bool peek(const std::string& path, Image& img) {
    auto disk = std::make_unique<DiskImage>();
    std::size_t got = 0;
    if (!file_read_prefix(path.c_str(), disk.get(), sizeof *disk, &got) || got != sizeof *disk) return false;
    adopt_disk(img, std::move(disk));
    return true;
}

// The bytes of the file at path in img; "<missing>" where there is none.
std::string file_in(const Image& img, const std::string& path) {
    TreeNode node;
    if (lookup_path(img, path, &node) != LookupResult::kOk || node_is_dir(node)) return "<missing>";
    std::string out(static_cast<std::size_t>(kMaxFileSize), '\0');
    out.resize(read_at(img, node.parent, node.entry, 0, out.data(), out.size()));
    return out;
}

int faults_of(const Image& img, std::string* first = nullptr) {
    CheckReport report;
    int n = check_image(img, report);
    if (first && !report.faults.empty()) *first = report.faults.front();
    return n;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

class MountTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string image = dir.file("disk.dat");
    std::string mnt = dir.file("mnt");
    pid_t pid = -1;
    std::thread reader;  // collects the mount's standard error
    std::mutex err_lock;
    std::string err_text;

    void SetUp() override {
        std::string why = fuse_missing();
        if (!why.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << why;
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        // a real first run: the account files too, so that the shell can
        // sign in afterwards
        ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    }

    void TearDown() override {
        if (mounted()) sh(dir.path, "fusermount3 -u -z " + mnt);
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_status(pid);
        }
        if (reader.joinable()) reader.join();
    }

    bool mounted() const {
        return read_file("/proc/self/mountinfo").find(" " + mnt + " ") != std::string::npos;
    }

    // Starts korvel-mount -f with the given options in front; true once the
    // mount is there. What the mount prints on standard error is collected
    // through a pipe (a file size limit given to the mount does not cut it).
    bool start(std::vector<std::string> options = {}, long fsize_limit = -1) {
        int err[2];
        if (pipe(err) != 0) return false;
        Launch l;
        l.binary = kMountBinary;
        l.dir = dir.path;
        l.args = options;
        l.args.insert(l.args.end(), {"-f", "disk.dat", mnt});
        l.err_fd = err[1];
        l.fsize_limit = fsize_limit;
        pid = start_program(l);
        close(err[1]);
        if (reader.joinable()) reader.join();
        reader = std::thread([this, fd = err[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> hold(err_lock);
                err_text.append(buf, static_cast<std::size_t>(n));
            }
            close(fd);
        });
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (mounted()) return true;
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                reader.join();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void mount(std::vector<std::string> options = {}) {
        if (!start(options)) {
            std::string err = mount_err();
            if (err.find("fuse") != std::string::npos && err.find("ermi") != std::string::npos)
                GTEST_SKIP() << "FUSE cannot mount here: " << err;
            FAIL() << "korvel-mount did not mount: " << err;
        }
    }

    // fusermount3 -u, then the exit status of the mount process.
    int unmount() {
        RunResult r = sh(dir.path, "fusermount3 -u " + mnt);
        EXPECT_EQ(r.status, 0) << r.err;
        int status = wait_status(pid);
        pid = -1;
        if (reader.joinable()) reader.join();
        return status;
    }

    std::string at(const std::string& name) const { return mnt + "/" + name; }

    std::string mount_err() {
        std::lock_guard<std::mutex> hold(err_lock);
        return err_text;
    }
    // While the mount runs its standard error is read by another thread,
    // which may not have taken in a line yet when the mount is there: the
    // text so far once it holds `part`, or after 10 s.
    std::string mount_err_with(const std::string& part) {
        auto until = Clock::now() + std::chrono::seconds(10);
        std::string err = mount_err();
        while (err.find(part) == std::string::npos && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            err = mount_err();
        }
        return err;
    }
};

// ------------------------------------------------------------ ordinary tools

TEST_F(MountTest, OrdinaryToolsWorkOnTheMountAndTheShellReadsTheResult) {
    std::mt19937 rng(7);
    ASSERT_EQ(sh(dir.path, "mkdir -p host/sub/deep host/empty").status, 0);
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 5000};
    for (std::size_t n : sizes) write_file(dir.file("host/f" + std::to_string(n)), random_bytes(rng, n));
    write_file(dir.file("host/sub/a"), "alpha\n");
    write_file(dir.file("host/sub/deep/b"), random_bytes(rng, 3000));
    write_file(dir.file("patch"), "PATCHED");
    mount();

    // each step done inside the mount and on a host copy, then compared
    RunResult r = sh(dir.path,
                     "set -e\n"
                     "cp -r host mnt/tree && cp -r host copy\n"
                     "diff -r host mnt/tree\n"
                     "ls -l mnt/tree > ls.out\n"
                     "for t in mnt/tree copy; do\n"
                     "  mv $t/f1025 $t/sub/moved\n"
                     "  rm -r $t/empty\n"
                     "  dd if=patch of=$t/f5000 bs=1 seek=1020 conv=notrunc 2>/dev/null\n"
                     "  truncate -s 100 $t/sub/moved\n"
                     "  truncate -s 3000 $t/f1\n"
                     "done\n"
                     "mv mnt/tree/sub/deep mnt/deep2 && mv copy/sub/deep deep2\n"
                     "diff -r copy mnt/tree\n"
                     "diff -r deep2 mnt/deep2\n"
                     "df -k mnt > df.out\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string ls = read_file(dir.file("ls.out"));
    EXPECT_NE(ls.find(" 1025 "), std::string::npos) << ls;
    EXPECT_NE(ls.find("-rw-r--r--"), std::string::npos) << ls;
    EXPECT_NE(ls.find("drwxr-xr-x"), std::string::npos) << ls;
    std::string df = read_file(dir.file("df.out"));
    EXPECT_NE(df.find(" 10240 "), std::string::npos) << df;

    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 1024u);
    EXPECT_EQ(vfs.f_namemax, 8u);
    struct stat st {};
    ASSERT_EQ(stat(at("tree/f5000").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_EQ(st.st_blocks, 10);  // five 1 KiB blocks in 512-byte units
    EXPECT_EQ(st.st_uid, getuid());
    ASSERT_EQ(stat(at("tree/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);  // deep moved away
    ASSERT_EQ(stat(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 4u);  // tree and deep2

    EXPECT_EQ(unmount(), 0) << mount_err();
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {"disk.dat"}, "");
    EXPECT_EQ(check.status, 0) << check.out;
    {
        Loaded l;
        ASSERT_TRUE(load(image, l));
        std::string fault;
        EXPECT_EQ(faults_of(l.img, &fault), 0) << fault;
        EXPECT_EQ(file_in(l.img, "/tree/f5000"), read_file(dir.file("copy/f5000")));
    }

    // the shell reads the same bytes
    std::string text = read_file(dir.file("copy/sub/a"));
    RunResult shell = run_korvel(dir.path, std::string(kSignIn) + "cd tree\\sub\nopen a\nread a\nclose a\nhalt\n\n");
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_NE(shell.out.find(text), std::string::npos) << shell.out;
}

// cp creates a file and writes it in order: the same blocks and slots the
// shell's create and write would give it, deletes in between included.
TEST_F(MountTest, ACopiedFileSitsWhereTheShellWouldPutIt) {
    std::mt19937 rng(9);
    const std::size_t sizes[] = {3000, 100, 2048, 5000};
    for (std::size_t i = 0; i < 4; i++) write_file(dir.file("h" + std::to_string(i)), random_bytes(rng, sizes[i]));
    mount();
    RunResult r = sh(dir.path, "cp h0 h1 h2 mnt/ && rm mnt/h1 && cp h3 mnt/");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(unmount(), 0);

    FsState shell;
    fresh_fs(shell);
    auto put = [&](const std::string& name) {
        ASSERT_EQ(create_file(shell, name.c_str()), 0);
        ASSERT_EQ(open_file(shell, name.c_str()), 0);
        int slot = -1;
        ASSERT_EQ(find_open_file(shell, name.c_str(), &slot), 0);
        std::string bytes = read_file(dir.file(name));
        ASSERT_EQ(append_to_file(shell, slot, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(close_file(shell, name.c_str()), 0);
    };
    put("h0");
    put("h1");
    put("h2");
    ASSERT_EQ(delete_file(shell, "h1"), 0);
    put("h3");

    Loaded l;
    ASSERT_TRUE(load(image, l));
    auto chain_of = [](const Image& img, const char* name, int* slot) {
        *slot = find_entry(dir_at(img, kRootBlock), kFirstNamedEntry, name);
        std::vector<int32_t> blocks;
        if (*slot < 0) return blocks;
        for (int32_t b = dir_at(img, kRootBlock).entries[*slot].first_block; b != kNoBlock; b = chain_next(img, b))
            blocks.push_back(b);
        return blocks;
    };
    for (const char* name : {"h0", "h2", "h3"}) {
        int ours = -1, theirs = -1;
        EXPECT_EQ(chain_of(l.img, name, &ours), chain_of(shell.image, name, &theirs)) << name;
        EXPECT_EQ(ours, theirs) << name;
        EXPECT_EQ(file_in(l.img, std::string("/") + name), read_file(dir.file(name)));
    }
}

TEST_F(MountTest, TimesComeFromTheEntryAndTouchSetsThem) {
    mount();
    write_file(at("f"), "x");
    struct stat st {};
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - static_cast<long long>(time(nullptr))), 5);
    ASSERT_EQ(sh(dir.path, "touch -m -d '2011-02-03 04:05:06' mnt/f").status, 0);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    struct tm t {};
    localtime_r(&st.st_mtime, &t);
    EXPECT_EQ(t.tm_year, 111);
    EXPECT_EQ(t.tm_hour, 4);
    EXPECT_EQ(t.tm_sec, 6);
    // cp -a keeps the time; chmod and chown succeed and change nothing
    ASSERT_EQ(sh(dir.path, "cp -a mnt/f mnt/g && chmod 600 mnt/g && chown $(id -u):$(id -g) mnt/g").status, 0);
    struct stat g {};
    ASSERT_EQ(stat(at("g").c_str(), &g), 0);
    EXPECT_EQ(g.st_mtime, st.st_mtime);
    EXPECT_EQ(g.st_mode & 0777, 0644u);
    EXPECT_EQ(unmount(), 0);
    Loaded l;
    ASSERT_TRUE(load(image, l));
    TreeNode node;
    ASSERT_EQ(lookup_path(l.img, "/f", &node), LookupResult::kOk);
    EXPECT_EQ(std::string(node_entry(l.img, node).created, 24).substr(20), "2011");
}

// Under SOURCE_DATE_EPOCH every entry made or written through the mount
// carries that time, in UTC whatever the time zone, and a time set later
// than it is clamped to it.
TEST_F(MountTest, SourceDateEpochStampsEveryChangeInUtc) {
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // Tue Nov 14 22:13:20 2023 UTC
    setenv("TZ", "JST-9", 1);
    mount();
    unsetenv("SOURCE_DATE_EPOCH");
    write_file(at("f"), "x");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(sh(dir.path, "touch -m -d @1800000000 mnt/f").status, 0);
    ASSERT_EQ(sh(dir.path, "echo more >> mnt/f").status, 0);
    write_file(at("late"), "y");
    ASSERT_EQ(sh(dir.path, "touch -m -d @1600000000 mnt/late").status, 0);
    EXPECT_EQ(unmount(), 0);
    Loaded l;
    ASSERT_TRUE(load(image, l));
    for (auto [path, text] : std::vector<std::pair<const char*, const char*>>{
             {"/f", "Tue Nov 14 22:13:20 2023"}, {"/d", "Tue Nov 14 22:13:20 2023"},
             {"/late", "Sun Sep 13 12:26:40 2020"}}) {
        TreeNode node;
        ASSERT_EQ(lookup_path(l.img, path, &node), LookupResult::kOk) << path;
        EXPECT_EQ(std::string(node_entry(l.img, node).created, 24), text) << path;
    }
}

// ------------------------------------------------------------ long names

// -o shorten: long names are made, served, renamed over (sed -i) and copied
// to by their long names, stored under their short ones, which are what
// remains after the unmount; without it they stay refused.
TEST_F(MountTest, ShortenServesLongNamesAndStoresShortOnes) {
    mount({"-o", "shorten"});
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_namemax, 255u);
    write_file(at("README.md"), "hello\n");
    ASSERT_EQ(mkdir(at("long_folder").c_str(), 0755), 0);
    RunResult r = sh(mnt, "sed -i 's/hello/bye/' README.md && cp README.md long_folder/README.copy && "
                          "cp README.md README.txt && mv README.txt long_folder/ && ls -a . long_folder");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ".:\n.\n..\nREADME.md\nlong_folder\n\nlong_folder:\n.\n..\nREADME.copy\nREADME.txt\n");
    EXPECT_EQ(read_file(at("long_folder/README.txt")), "bye\n");
    EXPECT_EQ(read_file(at("README~1")), "bye\n");  // the short name reaches it too
    ASSERT_EQ(unlink(at("long_folder/README.copy").c_str()), 0);
    EXPECT_EQ(sh(mnt, "ls long_folder").out, "README.txt\n");
    EXPECT_EQ(unmount(), 0);
    {
        Loaded l;
        ASSERT_TRUE(load(image, l));
        EXPECT_EQ(file_in(l.img, "/README~1"), "bye\n");
        // README.copy took ~1 before README.txt came, and was removed after
        EXPECT_EQ(file_in(l.img, "/long_f~1/README~2"), "bye\n");
        EXPECT_EQ(faults_of(l.img), 0);
    }

    mount();
    EXPECT_EQ(sh(mnt, "ls -a . long_f~1").out, ".:\n.\n..\nREADME~1\nlong_f~1\n\nlong_f~1:\n.\n..\nREADME~2\n");
    errno = 0;
    EXPECT_NE(creat(at("README.md").c_str(), 0644), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(unmount(), 0);
}

// ------------------------------------------------------------ the lock

TEST_F(MountTest, TheMountHoldsTheDisksLockAcrossItsDetachingFork) {
    // detached (no -f): the lock must outlive the process that took it
    // (through a file: the detached process keeps no pipe of ours open)
    Launch detached;
    detached.binary = kMountBinary;
    detached.dir = dir.path;
    detached.args = {"disk.dat", mnt};
    detached.err_fd = open(dir.file("err").c_str(), O_WRONLY | O_CREAT, 0644);
    int status = wait_status(start_program(detached));
    close(detached.err_fd);
    ASSERT_EQ(status, 0) << read_file(dir.file("err"));
    ASSERT_TRUE(mounted());
    write_file(at("f"), "kept");
    EXPECT_EQ(run_korvel(dir.path, kSignIn).status, 3);
    EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {"disk.dat"}, "").status, 3);
    EXPECT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"ls", "/"}, "").status, 3);
    ASSERT_EQ(mkdir(dir.file("mnt2").c_str(), 0755), 0);
    RunResult second = run_program(kMountBinary, dir.path, {"-f", "disk.dat", dir.file("mnt2")}, "");
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;

    // the documented way to wait for the last save
    RunResult done = sh(dir.path, "fusermount3 -u mnt && flock disk.dat true && " KORVEL_CHECK_BINARY " disk.dat");
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    Loaded l;
    ASSERT_TRUE(load(image, l));
    EXPECT_EQ(file_in(l.img, "/f"), "kept");
}

TEST_F(MountTest, AReadOnlyMountSharesTheDiskWithReaders) {
    mount({"-o", "ro"});
    EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {"disk.dat"}, "").status, 0);
    EXPECT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"ls", "/"}, "").status, 0);
    // a writer waits a moment for readers, then gives up
    EXPECT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"mkdir", "/d"}, "").status, 3);
    EXPECT_EQ(mkdir(at("d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(unmount(), 0);
}

// ------------------------------------------------------------ the limits

TEST_F(MountTest, KorvelsLimitsAreTheErrnosProgramsExpect) {
    mount();
    auto create_errno = [&](const std::string& name) {
        int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
        return fd >= 0 ? 0 : errno;
    };
    EXPECT_EQ(create_errno("abcdefghi"), ENAMETOOLONG);
    EXPECT_EQ(mkdir(at("abcdefghi").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    for (int i = 0; i < 15; i++) ASSERT_EQ(create_errno("d/f" + std::to_string(i)), 0) << i;
    EXPECT_EQ(create_errno("d/more"), ENOSPC);  // the 16th entry
    EXPECT_EQ(create_errno("moving"), 0);
    EXPECT_EQ(rename(at("moving").c_str(), at("d/moving").c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(rmdir(at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(mkdir(at("d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(mkdir(at("d2").c_str(), 0755), 0);
    EXPECT_EQ(rename(at("d").c_str(), at("d/f0/x").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(mkdir(at("d2/in").c_str(), 0755), 0);
    EXPECT_EQ(rename(at("d2").c_str(), at("d2/in/d2").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);

    // fill the disk in 64 KiB writes: the one that does not fit changes
    // nothing, and what is left still takes its bytes exactly
    int fd = open(at("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::mt19937 rng(3);
    std::string written;
    const std::string chunk = random_bytes(rng, 65536);
    for (;;) {
        ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(chunk.size()));
        written += chunk;
    }
    struct statvfs vfs {};
    ASSERT_EQ(fstatvfs(fd, &vfs), 0);
    std::string rest = random_bytes(rng, vfs.f_bfree * 1024);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    written += rest;
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_EQ(create_errno("late"), ENOSPC);
    EXPECT_EQ(mkdir(at("late").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOSPC);
    struct stat st {};
    ASSERT_EQ(stat(at("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(written.size()));
    EXPECT_TRUE(read_file(at("big")) == written);

    EXPECT_EQ(unmount(), 0) << mount_err();
    Loaded l;
    ASSERT_TRUE(load(image, l));
    std::string fault;
    EXPECT_EQ(faults_of(l.img, &fault), 0) << fault;
    EXPECT_EQ(count_free_blocks(l.img), 0);
    EXPECT_TRUE(file_in(l.img, "/big") == written);
}

// Only directories and regular files fit on the disk: every other kind of
// node, and a second name for a file, is EPERM.
TEST_F(MountTest, NodesTheDiskCannotHoldAreEperm) {
    mount();
    write_file(at("f"), "x");
    const std::string l = at("l"), h = at("h"), p = at("p"), c = at("c"), s = at("s"), f = at("f");
    const struct {
        const char* what;
        std::function<int()> make;
    } cases[] = {
        {"symlink", [&] { return symlink("f", l.c_str()); }},
        {"link", [&] { return link(f.c_str(), h.c_str()); }},
        {"fifo", [&] { return mkfifo(p.c_str(), 0644); }},
        {"character device", [&] { return mknod(c.c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
        {"socket", [&] { return mknod(s.c_str(), S_IFSOCK | 0644, 0); }},
    };
    for (const auto& k : cases) {
        errno = 0;
        EXPECT_EQ(k.make(), -1) << k.what;
        EXPECT_EQ(errno, EPERM) << k.what << ": " << strerror(errno);
    }
    EXPECT_EQ(mknod(at("r").c_str(), S_IFREG | 0644, 0), 0) << strerror(errno);
    struct stat st {};
    EXPECT_EQ(stat(at("r").c_str(), &st), 0);
    EXPECT_EQ(count_entries(mnt), 2);  // f and r
    EXPECT_EQ(unmount(), 0) << mount_err();
}

// ------------------------------------------------------------ open files

// A descriptor keeps its file as on any Linux directory: after an unlink, or
// after another file was renamed over it, writes, reads, fstat and ftruncate
// go on until the close, a save meanwhile leaves a sound image without it,
// and its blocks come back at the close.
TEST_F(MountTest, AnOpenFileOutlivesItsUnlinkAndARenameOverIt) {
    mount();
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
    const unsigned long free_at_start = vfs.f_bfree;
    const struct {
        const char* how;
        bool rename_over;
    } cases[] = {{"unlink", false}, {"rename over", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        write_file(at("f"), std::string(3000, 'a'));
        write_file(at("g"), "other");
        int fd = open(at("f").c_str(), O_RDWR);
        int second = open(at("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(second, 0);
        if (c.rename_over)
            ASSERT_EQ(rename(at("g").c_str(), at("f").c_str()), 0);
        else
            ASSERT_EQ(unlink(at("f").c_str()), 0);
        ASSERT_EQ(pwrite(fd, "bbbb", 4, 2998), 4) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 3002);
        EXPECT_EQ(st.st_nlink, 0u);
        char buf[8] = {};
        ASSERT_EQ(pread(second, buf, sizeof buf, 2996), 6) << strerror(errno);
        EXPECT_EQ(std::string(buf, 6), "aabbbb");
        EXPECT_EQ(fchmod(fd, 0600), 0) << strerror(errno);
        EXPECT_EQ(futimens(fd, nullptr), 0) << strerror(errno);
        int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
        ASSERT_GE(again, 0) << strerror(errno);
        ASSERT_EQ(pread(again, buf, 2, 0), 2);
        EXPECT_EQ(std::string(buf, 2), "aa");
        close(again);
        // a new file takes other blocks than the ones the open file holds
        write_file(at("h"), std::string(5000, 'h'));
        ASSERT_EQ(ftruncate(fd, 1500), 0) << strerror(errno);
        ASSERT_EQ(fstat(second, &st), 0);
        EXPECT_EQ(st.st_size, 1500);
        ASSERT_EQ(pread(fd, buf, sizeof buf, 1496), 4);
        EXPECT_EQ(std::string(buf, 4), "aaaa");

        // a save while the file is open: a sound image without it
        ASSERT_EQ(fsync(fd), 0);
        Image img;
        ASSERT_TRUE(peek(image, img));
        std::string fault;
        EXPECT_EQ(faults_of(img, &fault), 0) << fault;
        EXPECT_EQ(file_in(img, "/f"), c.rename_over ? "other" : "<missing>");
        close(fd);
        close(second);
        ASSERT_EQ(unlink(at("h").c_str()), 0);
        ASSERT_EQ(unlink(at(c.rename_over ? "f" : "g").c_str()), 0);
        EXPECT_EQ(count_entries(mnt), 0);
        ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
        EXPECT_EQ(vfs.f_bfree, free_at_start) << "the blocks of the closed file came back";
    }
    EXPECT_EQ(unmount(), 0) << mount_err();
    EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {"disk.dat"}, "").status, 0);
}

// open(O_TRUNC) empties the file at once: libfuse hands the flag to open and
// the kernel sends no truncate of its own.
TEST_F(MountTest, OpenWithOTruncEmptiesTheFile) {
    write_file(dir.file("short"), "tiny\n");
    mount();
    RunResult r = sh(dir.path, "seq 1000 > mnt/f && echo new > mnt/f && seq 2000 > mnt/long && cp short mnt/long");
    ASSERT_EQ(r.status, 0) << r.err;
    auto starts = [](const std::string& text) { return std::to_string(text.size()) + " bytes: " + text.substr(0, 12); };
    std::string f = read_file(at("f")), long_one = read_file(at("long"));
    EXPECT_TRUE(f == "new\n") << starts(f);
    EXPECT_TRUE(long_one == "tiny\n") << starts(long_one);
    int fd = open(at("long").c_str(), O_RDONLY | O_TRUNC);  // Linux truncates here too
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(at("long")).size(), 0u);
    EXPECT_EQ(unmount(), 0) << mount_err();
    Loaded l;
    ASSERT_TRUE(load(image, l));
    std::string fault;
    EXPECT_EQ(faults_of(l.img, &fault), 0) << fault;
    EXPECT_TRUE(file_in(l.img, "/f") == "new\n");
    EXPECT_EQ(file_in(l.img, "/long").size(), 0u);
}

// ------------------------------------------------------------ permissions

// The errno of fn run in a child as nobody (0 when it succeeded).
int errno_as_nobody(const std::function<int()>& fn) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
        _exit(fn() == 0 ? 0 : errno);
    }
    return wait_status(child);
}

// With allow_other the kernel checks the modes shown: another user may read
// but neither write, create nor remove.
TEST_F(MountTest, OtherUsersGetTheModesTheMountShows) {
    if (getuid() != 0 && read_file("/etc/fuse.conf").find("\nuser_allow_other") == std::string::npos)
        GTEST_SKIP() << "allow_other needs root or user_allow_other in /etc/fuse.conf";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // nobody reaches the mount point
    mount({"-o", "allow_other"});
    write_file(at("f"), "mine");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    const std::string f = at("f"), fresh = at("d/new");
    EXPECT_EQ(errno_as_nobody([&] {
                  int fd = open(f.c_str(), O_RDONLY);
                  return fd >= 0 ? close(fd) : -1;
              }),
              0);
    EXPECT_EQ(errno_as_nobody([&] { return open(f.c_str(), O_WRONLY) >= 0 ? 0 : -1; }), EACCES);
    EXPECT_EQ(errno_as_nobody([&] { return open(f.c_str(), O_WRONLY | O_TRUNC) >= 0 ? 0 : -1; }), EACCES);
    EXPECT_EQ(errno_as_nobody([&] { return truncate(f.c_str(), 0); }), EACCES);
    EXPECT_EQ(errno_as_nobody([&] { return unlink(f.c_str()); }), EACCES);
    EXPECT_EQ(errno_as_nobody([&] { return open(fresh.c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : -1; }),
              EACCES);
    EXPECT_EQ(read_file(f), "mine");
    EXPECT_EQ(unmount(), 0) << mount_err();
}

// ------------------------------------------------------------ fsx

// Random writes, truncates and reads on a few files, each done on a host file
// too and compared; unmounted and mounted again in the middle.
TEST_F(MountTest, RandomOperationsMatchHostFilesAcrossARemount) {
    const int kFiles = 3;
    const int kOperations = 3000;
    const unsigned seed = 12;
    std::mt19937 rng(seed);
    mount();
    int ours[kFiles], theirs[kFiles];
    auto name = [](int i) { return "f" + std::to_string(i); };
    auto open_all = [&] {
        for (int i = 0; i < kFiles; i++) {
            ours[i] = open(at(name(i)).c_str(), O_RDWR | O_CREAT, 0644);
            theirs[i] = open(dir.file("host" + name(i)).c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(ours[i], 0);
            ASSERT_GE(theirs[i], 0);
        }
    };
    auto close_all = [&] {
        for (int i = 0; i < kFiles; i++) {
            close(ours[i]);
            close(theirs[i]);
        }
    };
    auto compare_all = [&](const char* when) {
        for (int i = 0; i < kFiles; i++)
            ASSERT_TRUE(read_file(at(name(i))) == read_file(dir.file("host" + name(i))))
                << name(i) << " differs " << when << " (seed " << seed << ")";
    };
    open_all();
    std::string buf, back;
    for (int op = 0; op < kOperations; op++) {
        SCOPED_TRACE(testing::Message() << "operation " << op << ", seed " << seed);
        int f = static_cast<int>(rng() % kFiles);
        off_t offset = static_cast<off_t>(rng() % 300000);
        std::size_t len = 1 + rng() % 40000;
        switch (rng() % 8) {
        case 0: case 1: case 2: {
            buf = random_bytes(rng, len);
            ASSERT_EQ(pwrite(ours[f], buf.data(), len, offset), static_cast<ssize_t>(len)) << strerror(errno);
            ASSERT_EQ(pwrite(theirs[f], buf.data(), len, offset), static_cast<ssize_t>(len));
            break;
        }
        case 3: {
            ASSERT_EQ(ftruncate(ours[f], offset), 0) << strerror(errno);
            ASSERT_EQ(ftruncate(theirs[f], offset), 0);
            break;
        }
        case 7: {
            if (rng() % 20 == 0) {  // now and then every file closed and opened again
                close_all();
                open_all();
            }
            break;
        }
        default: {
            buf.assign(len, '\0');
            back.assign(len, '\0');
            ssize_t a = pread(ours[f], buf.data(), len, offset);
            ssize_t b = pread(theirs[f], back.data(), len, offset);
            ASSERT_EQ(a, b);
            ASSERT_TRUE(buf == back) << "read of " << len << " at " << offset;
            struct stat x {}, y {};
            fstat(ours[f], &x);
            fstat(theirs[f], &y);
            ASSERT_EQ(x.st_size, y.st_size);
        }
        }
        if (op == kOperations / 2) {
            close_all();
            ASSERT_EQ(unmount(), 0) << mount_err();
            mount();
            compare_all("after the remount");
            open_all();
        }
    }
    close_all();
    compare_all("at the end");
    ASSERT_EQ(unmount(), 0) << mount_err();
    Loaded l;
    ASSERT_TRUE(load(image, l));
    std::string fault;
    EXPECT_EQ(faults_of(l.img, &fault), 0) << fault;
    for (int i = 0; i < kFiles; i++)
        EXPECT_TRUE(file_in(l.img, "/" + name(i)) == read_file(dir.file("host" + name(i)))) << name(i);
}

// Random creates, writes at offsets, O_TRUNC opens, truncates, renames and
// unlinks over a few names in two directories, done on the mount and on a
// folder of the host alike: descriptors are kept across the renames and
// unlinks of their files and used after. The outcomes, the errnos and every
// name's bytes are compared after each step; saves meanwhile and the image
// after the unmount are sound.
TEST_F(MountTest, RandomOperationsMatchARealDirectory) {
    const int kOperations = 400;
    const unsigned seed = 21;
    std::mt19937 rng(seed);
    const std::string host = dir.file("host");
    ASSERT_EQ(sh(dir.path, "mkdir -p host/d").status, 0);
    mount();
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    const char* const names[] = {"a", "b", "c", "d/a", "d/b", "d/e"};
    auto ours = [&](int i) { return at(names[i]); };
    auto theirs = [&](int i) { return host + "/" + names[i]; };
    auto any_name = [&] { return static_cast<int>(rng() % std::size(names)); };
    auto contents = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? read_file(path) : std::string("<missing>");
    };
    struct Pair {
        int ours, theirs;
    };
    std::vector<Pair> open_files;
    // both results alike: the same success or the same errno
    auto same = [](int a, int a_errno, int b, int b_errno) {
        return (a < 0) == (b < 0) && (a >= 0 || a_errno == b_errno);
    };
    auto open_both = [&](int i, int flags) {
        int a = open(ours(i).c_str(), flags, 0644);
        int a_errno = errno;
        int b = open(theirs(i).c_str(), flags, 0644);
        int b_errno = errno;
        EXPECT_TRUE(same(a, a_errno, b, b_errno)) << names[i] << ": " << strerror(a_errno) << " / " << strerror(b_errno);
        if (a >= 0 && b >= 0 && open_files.size() < 8) {
            open_files.push_back({a, b});
            return;
        }
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    };
    std::string buf, back;
    for (int op = 0; op < kOperations; op++) {
        SCOPED_TRACE(testing::Message() << "operation " << op << ", seed " << seed);
        int i = any_name(), j = any_name();
        off_t offset = static_cast<off_t>(rng() % 6000);
        std::size_t len = 1 + rng() % 3000;
        Pair* fd = open_files.empty() ? nullptr : &open_files[rng() % open_files.size()];
        int a = 0, b = 0, a_errno = 0, b_errno = 0;
        switch (rng() % 10) {
        case 0: open_both(i, O_RDWR | O_CREAT); break;
        case 1: open_both(i, (rng() % 2 ? O_RDWR : O_WRONLY) | O_TRUNC | (rng() % 2 ? O_CREAT : 0)); break;
        case 2: case 3:
            if (!fd) break;
            buf = random_bytes(rng, len);
            ASSERT_EQ(pwrite(fd->ours, buf.data(), len, offset), static_cast<ssize_t>(len)) << strerror(errno);
            ASSERT_EQ(pwrite(fd->theirs, buf.data(), len, offset), static_cast<ssize_t>(len));
            break;
        case 4: {
            if (!fd) break;
            buf.assign(len, '\0');
            back.assign(len, '\0');
            ASSERT_EQ(pread(fd->ours, buf.data(), len, offset), pread(fd->theirs, back.data(), len, offset))
                << strerror(errno);
            ASSERT_TRUE(buf == back) << "read of " << len << " at " << offset;
            struct stat x {}, y {};
            ASSERT_EQ(fstat(fd->ours, &x), 0) << strerror(errno);
            ASSERT_EQ(fstat(fd->theirs, &y), 0);
            ASSERT_EQ(x.st_size, y.st_size);
            ASSERT_EQ(x.st_nlink, y.st_nlink);
            break;
        }
        case 5:
            if (fd) {
                ASSERT_EQ(ftruncate(fd->ours, offset), 0) << strerror(errno);
                ASSERT_EQ(ftruncate(fd->theirs, offset), 0);
            } else {
                a = truncate(ours(i).c_str(), offset), a_errno = errno;
                b = truncate(theirs(i).c_str(), offset), b_errno = errno;
            }
            break;
        case 6: case 7:
            a = rename(ours(i).c_str(), ours(j).c_str()), a_errno = errno;
            b = rename(theirs(i).c_str(), theirs(j).c_str()), b_errno = errno;
            break;
        case 8:
            a = unlink(ours(i).c_str()), a_errno = errno;
            b = unlink(theirs(i).c_str()), b_errno = errno;
            break;
        case 9:
            if (!fd) break;
            if (rng() % 3 == 0) {  // a save while files are open, some of them unlinked
                ASSERT_EQ(fsync(fd->ours), 0);
                Image img;
                ASSERT_TRUE(peek(image, img));
                std::string fault;
                ASSERT_EQ(faults_of(img, &fault), 0) << fault;
            }
            close(fd->ours);
            close(fd->theirs);
            open_files.erase(open_files.begin() + (fd - open_files.data()));
            break;
        }
        ASSERT_TRUE(same(a, a_errno, b, b_errno)) << strerror(a_errno) << " / " << strerror(b_errno);
        for (int k = 0; k < static_cast<int>(std::size(names)); k++)
            ASSERT_TRUE(contents(ours(k)) == contents(theirs(k))) << names[k] << " differs";
    }
    for (const Pair& p : open_files) {
        close(p.ours);
        close(p.theirs);
    }
    ASSERT_EQ(unmount(), 0) << mount_err();
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {"disk.dat"}, "");
    EXPECT_EQ(check.status, 0) << check.out;
    Loaded l;
    ASSERT_TRUE(load(image, l));
    int files = 0;
    for (int k = 0; k < static_cast<int>(std::size(names)); k++) {
        std::string want = contents(theirs(k));
        files += want != "<missing>";
        EXPECT_TRUE(file_in(l.img, std::string("/") + names[k]) == want) << names[k];
    }
    // every block not held by the files left is free again
    int used = 1;  // d
    for (int k = 0; k < static_cast<int>(std::size(names)); k++) {
        TreeNode node;
        if (lookup_path(l.img, std::string("/") + names[k], &node) == LookupResult::kOk)
            used += entry_block_count(l.img, node.parent, node.entry);
    }
    EXPECT_EQ(count_free_blocks(l.img), kBlockCount - kFirstDataBlock - used) << files << " files";
}

// ------------------------------------------------------------ durability

// Step s writes the whole of file s % kFiles: one page, one write request,
// filled with s.
constexpr int kKillFiles = 6;
constexpr int kPage = 4096;

std::string step_bytes(uint32_t s) {
    std::string page(kPage, '\0');
    for (int i = 0; i < kPage; i += 4) std::memcpy(&page[i], &s, 4);
    return page;
}

// The step a file's bytes were written by, or -1 when they are torn.
long step_of(const std::string& bytes) {
    if (bytes.size() != static_cast<std::size_t>(kPage)) return -1;
    uint32_t s = 0;
    std::memcpy(&s, bytes.data(), 4);
    return bytes == step_bytes(s) ? static_cast<long>(s) : -1;
}

TEST_F(MountTest, ASigkillDuringHeavyWritingLeavesOneSavedState) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        mount();
        std::string sub = "r" + std::to_string(round);
        ASSERT_EQ(mkdir(at(sub).c_str(), 0755), 0);
        int fds[kKillFiles];
        for (int i = 0; i < kKillFiles; i++) {
            fds[i] = open(at(sub + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fds[i], 0);
            ASSERT_EQ(pwrite(fds[i], step_bytes(i).data(), kPage, 0), kPage);
        }
        ASSERT_EQ(fsync(fds[0]), 0);
        long synced = kKillFiles - 1, attempted = synced;
        pid_t victim = pid;
        std::thread killer([&, delay = 100 + rng() % 900] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            kill(victim, SIGKILL);
        });
        for (uint32_t s = kKillFiles;; s++) {
            attempted = s;
            if (pwrite(fds[s % kKillFiles], step_bytes(s).data(), kPage, 0) != kPage) break;
            if (s % 16 == 0) {
                if (fsync(fds[s % kKillFiles]) != 0) break;
                synced = s;
            }
        }
        killer.join();
        for (int fd : fds) close(fd);
        EXPECT_EQ(wait_status(pid), 128 + SIGKILL);
        pid = -1;
        reader.join();
        sh(dir.path, "fusermount3 -u " + mnt);

        // the next opener undoes a save the kill cut short
        Loaded l;
        ASSERT_TRUE(load(image, l));
        std::string fault;
        ASSERT_EQ(faults_of(l.img, &fault), 0) << fault;
        long steps[kKillFiles], last = -1;
        for (int i = 0; i < kKillFiles; i++) {
            steps[i] = step_of(file_in(l.img, "/" + sub + "/f" + std::to_string(i)));
            ASSERT_GE(steps[i], 0) << "file " << i << " is torn";
            last = std::max(last, steps[i]);
        }
        // the state after step `last`: each file holds the latest step up to it
        EXPECT_GE(last, synced);
        EXPECT_LE(last, attempted);
        for (int i = 0; i < kKillFiles; i++) {
            long expected = last - ((last - i) % kKillFiles + kKillFiles) % kKillFiles;
            EXPECT_EQ(steps[i], expected) << "file " << i << ", last step " << last;
        }
    }
}

TEST_F(MountTest, ChangesAreSavedAtFsyncOnAPauseWithinFiveSecondsAndAtUnmount) {
    mount();
    int fd = open(at("synced").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "now", 3), 3);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    Image img;
    ASSERT_TRUE(peek(image, img));
    EXPECT_EQ(file_in(img, "/synced"), "now");
    // a rename, made durable as programs do: by syncing the directory
    ASSERT_EQ(rename(at("synced").c_str(), at("renamed").c_str()), 0);
    int d = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    EXPECT_EQ(fsync(d), 0);
    close(d);
    ASSERT_TRUE(peek(image, img));
    EXPECT_EQ(file_in(img, "/renamed"), "now");

    // no fsync: once the changes pause, the background save has them
    auto written = Clock::now();
    write_file(at("later"), "soon");
    bool seen = false;
    while (!seen && Clock::now() - written < std::chrono::milliseconds(1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = peek(image, img) && file_in(img, "/later") == "soon";
    }
    EXPECT_TRUE(seen) << "not saved 1 s after the changes stopped";

    // written without a pause, the disk is still saved within 5 seconds
    std::atomic<bool> stop{false};
    auto started = Clock::now();
    std::thread writer([&] {
        int w = open(at("steady").c_str(), O_RDWR | O_CREAT, 0644);
        for (uint32_t n = 1; w >= 0 && !stop; n++) pwrite(w, &n, sizeof n, 0);
        if (w >= 0) close(w);
    });
    seen = false;
    while (!seen && Clock::now() - started < std::chrono::milliseconds(5500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = peek(image, img) && file_in(img, "/steady").size() == sizeof(uint32_t);
    }
    auto waited = Clock::now() - started;
    stop = true;
    writer.join();
    EXPECT_TRUE(seen) << "not saved 5.5 s after steady writing began";
    EXPECT_LE(waited, std::chrono::milliseconds(5100));

    write_file(at("last"), "at unmount");
    EXPECT_EQ(unmount(), 0) << mount_err();
    Loaded l;
    ASSERT_TRUE(load(image, l));
    EXPECT_EQ(file_in(l.img, "/last"), "at unmount");
}

TEST_F(MountTest, AFailedSaveIsEioAtFsyncAndTheExitStatusWithTheOldImageKept) {
    std::string before = read_file(image);
    // no file may grow: every save fails at its first write
    ASSERT_TRUE(start({}, 0)) << mount_err();
    int fd = open(at("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "lost", 4), 4);
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_NE(unmount(), 0);
    EXPECT_NE(mount_err().find("save failed"), std::string::npos) << mount_err();
    EXPECT_TRUE(read_file(image) == before);
}

// ------------------------------------------------------------ odd images

TEST_F(MountTest, ADamagedImageIsMountedReadOnly) {
    {
        Loaded l;
        ASSERT_TRUE(load(image, l));
        edit_fat_entry(l.img, 5000).state = kStateUsed;  // in use outside every chain
        ASSERT_EQ(save_image(l.img, l.df), SaveResult::kOk);
    }
    std::string before = read_file(image);
    mount();
    std::string err = mount_err_with("read-only");
    EXPECT_NE(err.find("read-only"), std::string::npos) << err;
    EXPECT_EQ(open(at("f").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(unmount(), 0);
    EXPECT_TRUE(read_file(image) == before);
}

// A chain shorter than its file's size: the bytes the chain holds are served,
// a read beyond them is EIO instead of a file that ends early.
TEST_F(MountTest, AReadPastTheEndOfAShortChainIsEio) {
    std::mt19937 rng(11);
    const std::string bytes = random_bytes(rng, 8893);
    {
        FsState fs;
        DiskFile df;
        open_session(fs, df, image.c_str());
        ASSERT_EQ(create_file(fs, "f"), 0);
        int e = find_entry(dir_at(fs.image, kRootBlock), kFirstNamedEntry, "f");
        ASSERT_EQ(write_at(fs.image, kRootBlock, e, 0, bytes.data(), bytes.size(), kFixedTime), 0);
        int32_t second = chain_next(fs.image, dir_at(fs.image, kRootBlock).entries[e].first_block);
        int32_t rest = chain_next(fs.image, second);
        edit_fat_entry(fs.image, second).next = kNoBlock;
        free_chain(fs.image, rest);
        ASSERT_EQ(save_image(fs.image, df), SaveResult::kOk);
        close_disk(df);
    }
    mount();
    std::string err = mount_err_with("read-only");
    EXPECT_NE(err.find("read-only"), std::string::npos) << err;
    int fd = open(at("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buf(16384, '\0');
    ASSERT_EQ(pread(fd, buf.data(), 1024, 1024), 1024);
    EXPECT_TRUE(buf.substr(0, 1024) == bytes.substr(1024, 1024));
    EXPECT_EQ(pread(fd, buf.data(), 1024, 2048), -1);
    EXPECT_EQ(errno, EIO);
    // read from the start as cat does: what the chain holds, then EIO
    std::string got;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(got == bytes.substr(0, 2048)) << got.size() << " bytes read";
    close(fd);
    EXPECT_NE(sh(dir.path, "cat mnt/f > /dev/null").status, 0);
    EXPECT_EQ(unmount(), 0);
}

TEST_F(MountTest, NamesLinuxCannotShowAreLeftOutAndNotedOnce) {
    // names the shell can make: "..", "." and "a\b"; "x/y" only in a crafted image
    {
        DiskFile df;
        FsState fs;
        ASSERT_EQ(open_disk(df, image.c_str(), LockMode::kExclusive), OpenDiskResult::kOk);
        ASSERT_EQ(load_image(fs.image, df), LoadResult::kOk);
        reset_session(fs);
        for (const char* name : {"..", ".", "a\\b", "x/y", "plain"}) ASSERT_EQ(create_file(fs, name), 0) << name;
        ASSERT_EQ(save_image(fs.image, df), SaveResult::kOk);
        close_disk(df);
    }
    mount();
    RunResult ls = sh(dir.path, "ls -a mnt; ls mnt");
    EXPECT_EQ(ls.out, ".\n..\nplain\nplain\n");
    EXPECT_EQ(unmount(), 0);
    std::string err = mount_err();
    int lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 4) << err;
    EXPECT_NE(err.find("named \"a\\x5Cb\""), std::string::npos) << err;
}

// Scrambled block tables and directories: whatever the mount is given, it
// serves what it can read, changes nothing, and ends normally.
TEST_F(MountTest, ScrambledImagesNeverCrashTheMount) {
    mount();
    ASSERT_EQ(sh(dir.path, "mkdir -p mnt/a/b mnt/c && head -c 5000 /dev/zero > mnt/a/f && "
                           "echo x > mnt/a/b/g && head -c 3000 /dev/zero > mnt/c/h").status, 0);
    ASSERT_EQ(unmount(), 0);
    const std::string sound = read_file(image);
    // the block table's first blocks, the root and the three directories
    const int targets[] = {1, 2, 81, 82, 83, 84, 85};
    int damaged = 0;
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::string bytes = sound;
        for (int n = 0; n < 40; n++) {
            std::size_t at = static_cast<std::size_t>(targets[rng() % 7]) * kBlockSize + rng() % kBlockSize;
            bytes[at] = static_cast<char>(rng() % 3 == 0 ? 0xff : rng() & 0xff);
        }
        write_file(image, bytes);
        mount();
        sh(dir.path, "ls -laR mnt; find mnt -type f -exec cat {} + >/dev/null; du -a mnt; df mnt; stat mnt/*/*");
        ASSERT_EQ(unmount(), 0) << mount_err();
        Loaded l;
        ASSERT_TRUE(load(image, l));
        if (faults_of(l.img) > 0) {
            damaged++;
            EXPECT_TRUE(read_file(image) == bytes) << "a damaged image was changed";
        }
    }
    EXPECT_GE(damaged, 4) << "most scrambled images are damaged";
}

// The save finds the image by its path: a mount over any folder on that path
// would answer its own lookups, so such a mount point is refused.
TEST_F(MountTest, AMountPointOnTheImagesPathIsRefused) {
    ASSERT_EQ(sh(dir.path, "mkdir -p sub/in && mv disk.dat sub/in/ && ln -s sub/in link").status, 0);
    const struct {
        const char* image;
        const char* mount_point;
    } cases[] = {
        {"sub/in/disk.dat", "sub/in"},   // the folder holding it
        {"sub/in/disk.dat", "sub"},      // a folder above it
        {"link/disk.dat", "sub/in"},     // named through a link
        {"sub/in/disk.dat", "link"},     // a link to the folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << " on " << c.mount_point);
        Launch l;
        l.binary = kMountBinary;
        l.dir = dir.path;
        l.args = {"-f", c.image, c.mount_point};
        l.err_fd = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = start_program(l);
        close(l.err_fd);
        int status = -1;
        auto until = Clock::now() + std::chrono::seconds(5);
        for (int st = 0; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (waitpid(child, &st, WNOHANG) == child) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        if (status < 0) {  // it mounted: take it down again
            sh(dir.path, "fusermount3 -u -z " + dir.file(c.mount_point));
            kill(child, SIGKILL);
            wait_status(child);
        }
        EXPECT_EQ(status, 2);
        std::string err = read_file(dir.file("err"));
        EXPECT_NE(err.find("holds the image"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {"sub/in/disk.dat"}, "").status, 0);
}

// ------------------------------------------------------------ the program

TEST(MountProgram, HelpVersionAndWrongArguments) {
    if (!kMountBinary) GTEST_SKIP() << "this build has no korvel-mount (libfuse 3 was missing)";
    TempDir dir;
    RunResult help = run_program(kMountBinary, dir.path, {"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: korvel-mount"), std::string::npos);
    EXPECT_NE(help.out.find("flock IMAGE true"), std::string::npos);
    RunResult version = run_program(kMountBinary, dir.path, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("korvel-mount ", 0), 0u) << version.out;
    EXPECT_EQ(run_program(kMountBinary, dir.path, {}, "").status, 2);
    EXPECT_EQ(run_program(kMountBinary, dir.path, {"disk.dat"}, "").status, 2);
    RunResult missing = run_program(kMountBinary, dir.path, {"nothing.dat", dir.path}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("nothing.dat"), std::string::npos);
}

}  // namespace
