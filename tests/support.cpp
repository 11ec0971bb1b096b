/*
 * Helpers for two ways of testing. In one, a test builds an FsState in its own process, from a
 * fresh image or from a file, with a clock that stands still. In the other, a Launch describes a
 * child process: start_program forks and executes it, and run_program feeds it a file, drains its
 * output and waits for its status. The remaining functions read, write and compare the files a run
 * leaves behind, including an image that still has a journal to roll back.
 */
#include "support.h"

#include "os/storage.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// 24 characters and the terminating zero fill the array exactly; fixed_clock copies all 25.
const char kFixedTime[25] = "Fri Mar 05 09:07:03 2010";
// Answers in order: the format question, the name, the password twice, and an empty line for the
// pause before the first prompt.
const char kFirstRun[] = "y\nadmin\nsecret\nsecret\n\n";
const char kSignIn[] = "admin\nsecret\n";

void fixed_clock(char out[25]) { std::memcpy(out, kFixedTime, 25); }

void fresh_fs(FsState& fs) {
    auto disk = std::make_unique<DiskImage>();
    build_fresh_image(*disk);
    adopt_disk(fs.image, std::move(disk));
    reset_session(fs);
    fs.clock = fixed_clock;
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array. If it
    // fails, path stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/korvel-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void cd(FsState& fs, const char* path) {
    std::string arg = path;
    ASSERT_EQ(change_dir(fs, arg), 0) << path;
}

// Negative descriptors and limits mean not set. In the child, 126 reports a failed setup and 127 a
// failed exec. The caller has to collect the child with a wait.
pid_t start_program(const Launch& l) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int in = l.in_fd >= 0 ? l.in_fd : open(l.stdin_path.empty() ? "/dev/null" : l.stdin_path.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || chdir(l.dir.c_str()) != 0) _exit(126);
    // The copies made by dup2 do not inherit close-on-exec, so pipe ends opened with O_CLOEXEC
    // survive as 0, 1 and 2 while their originals close at execv.
    dup2(in, 0);
    dup2(l.out_fd >= 0 ? l.out_fd : null, 1);
    dup2(l.err_fd >= 0 ? l.err_fd : null, 2);
    if (l.fsize_limit >= 0) {
        struct rlimit lim = {static_cast<rlim_t>(l.fsize_limit), static_cast<rlim_t>(l.fsize_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (l.memory_limit >= 0) {
        struct rlimit lim = {static_cast<rlim_t>(l.memory_limit), static_cast<rlim_t>(l.memory_limit)};
        setrlimit(RLIMIT_AS, &lim);
    }
    if (l.as_uid >= 0) {
        uid_t id = static_cast<uid_t>(l.as_uid);
        // Groups first, user last: after setuid the process no longer has the right to change its
        // groups. Without the privilege to do this the child exits with 126.
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(l.binary));
    for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(l.binary, argv.data());
    // _exit leaves out the exit handlers and the buffered output that the child copied from the
    // test process.
    _exit(127);
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is folded into the status as a shell does it: SIGTERM, 15, gives 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// stdout and stderr go through pipes, so that a file size limit given to the
// program does not cut what it prints.
RunResult run_program(const char* binary, const std::string& dir, const std::vector<std::string>& args,
                      const std::string& input, long fsize_limit) {
    RunResult r;
    TempDir io;
    Launch l;
    l.binary = binary;
    l.dir = dir;
    l.args = args;
    l.stdin_path = io.file("stdin");
    l.fsize_limit = fsize_limit;
    write_file(l.stdin_path, input);
    int out_pipe[2], err_pipe[2];
    // Close-on-exec: the program gets only its stdout and stderr, so a program that
    // detaches does not hold the pipes open behind them.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    l.out_fd = out_pipe[1];
    l.err_fd = err_pipe[1];
    pid_t pid = start_program(l);
    // While this process holds a write end open, read never reports the end of the stream and the
    // loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0) {
        // Both pipes are drained together, since a program blocked on a full stderr would never
        // finish its stdout. poll skips an entry whose fd is -1.
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_pipes--;
            }
        }
    }
    r.status = wait_status(pid);
    return r;
}

RunResult run_as_nobody(const std::string& dir, const std::string& input) {
    TempDir io;
    write_file(io.file("in"), input);
    // The files are opened here with the caller's rights and handed over as descriptors, so the
    // other user needs no access to them.
    int out = open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Launch l;
    l.dir = dir;
    l.stdin_path = io.file("in");
    l.as_uid = kNobody;
    l.out_fd = out;
    l.err_fd = err;
    RunResult r;
    r.status = wait_status(start_program(l));
    close(out);
    close(err);
    r.out = read_file(io.file("out"));
    r.err = read_file(io.file("err"));
    return r;
}

void open_session(FsState& fs, DiskFile& df, const char* path) {
    ASSERT_EQ(open_disk(df, path, LockMode::kExclusive), OpenDiskResult::kOk) << path;
    ASSERT_EQ(load_image(fs.image, df), LoadResult::kOk) << path;
    fs.clock = fixed_clock;
    reset_session(fs);
}

RunResult run_korvel(const std::string& dir, const std::string& input, long fsize_limit) {
    return run_program(KORVEL_BINARY, dir, {}, input, fsize_limit);
}

std::unique_ptr<DiskImage> disk_of_bytes(const std::string& bytes) {
    auto disk = std::make_unique<DiskImage>();
    std::memcpy(disk.get(), bytes.data(), bytes.size() < sizeof *disk ? bytes.size() : sizeof *disk);
    return disk;
}

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int count_entries(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) n++;
    return n;
}

bool same_image_as_seen(const std::string& image, const std::string& reference) {
    if (image.size() < static_cast<std::size_t>(kImageSize) || reference.size() < static_cast<std::size_t>(kImageSize))
        return false;
    for (int b = 0; b < kBlockCount; b++) {
        // Each block has an 8-byte table entry with its state at offset 4, so block 3 has its
        // state 28 bytes into the table. The contents of blocks that are free in the reference may
        // differ.
        std::size_t entry = static_cast<std::size_t>(kFatFirstBlock * kBlockSize + b * 8);
        if (reference[entry + 4] == kStateFree) continue;
        std::size_t at = static_cast<std::size_t>(b) * kBlockSize;
        if (image.compare(at, kBlockSize, reference, at, kBlockSize) != 0) return false;
    }
    return true;
}

std::string image_as_readers_see(const std::string& dir) {
    std::string disk = read_file(dir + "/disk.dat");
    int dfd = -1, jfd = -1;
    bool writable = false;
    std::string resolved;
    if (file_open_regular((dir + "/disk.dat").c_str(), false, &dfd, &writable, &resolved) != OpenRegularResult::kOk)
        return disk;
    uint32_t records = 0;
    if (file_open_regular((dir + "/disk.dat.journal").c_str(), false, &jfd, &writable, &resolved) ==
            OpenRegularResult::kOk &&
        check_journal(jfd, dfd, &records) == JournalCheck::kValid && disk.size() >= static_cast<std::size_t>(kImageSize)) {
        // Only a copy in memory is rolled back: disk.dat stays as the run left it, and the caller
        // gets the image with the journalled changes undone.
        Image img;
        adopt_disk(img, std::make_unique<DiskImage>());
        std::memcpy(img.disk.get(), disk.data(), sizeof(DiskImage));
        roll_back_in_memory(jfd, img, records);
        std::memcpy(disk.data(), img.disk.get(), sizeof(DiskImage));
    }
    file_close(jfd);
    file_close(dfd);
    return disk;
}
