// The benchmark's own helper, built by bench/run with g++ (it is not part of
// Korvel and links nothing of it):
//
//   probe floor OUT_BYTES WRITE_BYTES TARGET
//       the floor of a job: reads standard input to its end, prints OUT_BYTES
//       bytes on standard output, writes WRITE_BYTES bytes at offset 0 of the
//       existing file TARGET (never truncated or grown past its size), then
//       one fsync of TARGET; with WRITE_BYTES 0 it opens nothing
//   probe changed OLD NEW
//       prints how many bytes of whole 1 KiB blocks differ between two images
//   probe fsync DIR ROUNDS
//       fsync latency in DIR: median and 90th percentile microseconds of
//       ROUNDS rounds of a 4 KiB pwrite + fsync of a file, of a 4 KiB
//       pwrite + fdatasync, and of a rename in DIR + fsync of DIR
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t chunk = 1 << 20;

bool write_all(int fd, const char* bytes, size_t count, off_t offset, bool positioned) {
    while (count > 0) {
        ssize_t n = positioned ? pwrite(fd, bytes, count, offset) : write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
        offset += n;
    }
    return true;
}

// Writes count bytes of buffer, again and again, at offset (positioned) or at
// the file's position.
bool write_repeated(int fd, const std::vector<char>& buffer, unsigned long long count, bool positioned) {
    off_t offset = 0;
    while (count > 0) {
        size_t n = size_t(std::min<unsigned long long>(count, buffer.size()));
        if (!write_all(fd, buffer.data(), n, offset, positioned)) return false;
        offset += off_t(n);
        count -= n;
    }
    return true;
}

int run_floor(unsigned long long out_bytes, unsigned long long write_bytes, const char* target) {
    std::vector<char> buffer(chunk, 'a');
    for (;;) {
        ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
    }
    std::fill(buffer.begin(), buffer.end(), 'a');
    if (!write_repeated(1, buffer, out_bytes, false)) return 1;
    if (write_bytes == 0) return 0;  // a job that changes nothing syncs nothing
    int fd = open(target, O_WRONLY);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || (unsigned long long)st.st_size < write_bytes) return 1;
    bool ok = write_repeated(fd, buffer, write_bytes, true) && fsync(fd) == 0;
    return close(fd) == 0 && ok ? 0 : 1;
}

bool read_file(const char* path, std::vector<char>& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) bytes.insert(bytes.end(), piece, piece + n);
    return std::fclose(f) == 0;
}

int run_changed(const char* old_path, const char* new_path) {
    std::vector<char> a, b;
    if (!read_file(old_path, a) || !read_file(new_path, b)) return 1;
    size_t length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    unsigned long long changed = 0;
    for (size_t at = 0; at < length; at += 1024) {
        size_t n = std::min<size_t>(1024, length - at);
        if (std::memcmp(a.data() + at, b.data() + at, n) != 0) changed += n;
    }
    std::printf("%llu\n", changed);
    return 0;
}

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

void print_latency(const char* what, std::vector<long long>& ns) {
    std::sort(ns.begin(), ns.end());
    std::printf("%s %.0f %.0f\n", what, ns[ns.size() / 2] / 1e3, ns[ns.size() * 9 / 10] / 1e3);
}

int run_fsync(const char* dir, int rounds) {
    std::string file = std::string(dir) + "/probe.a";
    std::string other = std::string(dir) + "/probe.b";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || dir_fd < 0 || rounds < 1) return 1;
    std::vector<char> block(4096, 'b');
    std::vector<long long> file_ns, data_ns, dir_ns;
    for (int i = 0; i < rounds; i++) {
        long long t0 = now_ns();
        if (!write_all(fd, block.data(), block.size(), 0, true) || fsync(fd) != 0) return 1;
        file_ns.push_back(now_ns() - t0);
        t0 = now_ns();
        if (!write_all(fd, block.data(), block.size(), 4096, true) || fdatasync(fd) != 0) return 1;
        data_ns.push_back(now_ns() - t0);
        t0 = now_ns();
        bool there = i % 2 == 0;
        if (rename(there ? file.c_str() : other.c_str(), there ? other.c_str() : file.c_str()) != 0 ||
            fsync(dir_fd) != 0)
            return 1;
        dir_ns.push_back(now_ns() - t0);
    }
    close(fd);
    close(dir_fd);
    unlink(file.c_str());
    unlink(other.c_str());
    print_latency("file", file_ns);
    print_latency("data", data_ns);
    print_latency("dir", dir_ns);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "floor") == 0)
        return run_floor(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "changed") == 0) return run_changed(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "fsync") == 0) return run_fsync(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: probe floor OUT_BYTES WRITE_BYTES TARGET | changed OLD NEW | fsync DIR ROUNDS\n");
    return 2;
}
