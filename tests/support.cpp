#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

const char kFixedTime[25] = "Fri Mar 05 09:07:03 2010";
const char kFirstRun[] = "y\nadmin\nsecret\nsecret\n\n";
const char kSignIn[] = "admin\nsecret\n";

void fixed_clock(char out[25]) { std::memcpy(out, kFixedTime, 25); }

void fresh_fs(FsState& fs) {
    DiskImage* img = new DiskImage();
    build_fresh_image(*img);
    adopt_image(fs, img);
    for (int i = 0; i < kOpenSlots; i++) fs.open_files.slot_state[i] = -1;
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

namespace {

std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

RunResult run_korvel(const std::string& dir, const std::string& input) {
    RunResult r;
    std::string in_path = dir + "/.stdin", out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    write_file(in_path, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl(KORVEL_BINARY, "korvel", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    std::string s = drain(fd);
    close(fd);
    return s;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
