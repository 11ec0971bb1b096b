#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

const char kFixedTime[25] = "Fri Mar 05 09:07:03 2010";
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
    char tmpl[] = "/tmp/korvel-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// stdout and stderr go through pipes, so that a file size limit given to the
// program does not cut what it prints.
RunResult run_korvel(const std::string& dir, const std::string& input, long fsize_limit) {
    RunResult r;
    std::string in_path = dir + "/.stdin";
    write_file(in_path, input);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
        unlink(".stdin");
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (fsize_limit >= 0) {
            struct rlimit lim = {static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        execl(KORVEL_BINARY, "korvel", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0) {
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
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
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
