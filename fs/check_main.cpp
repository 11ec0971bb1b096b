// korvel-check [image]: checks a disk image (disk.dat by default), prints
// every fault found and a one-line summary. Exit status 0 for a sound image,
// 1 for a damaged one, 2 when the file cannot be read or is shorter than an
// image.
#include <cstdio>
#include <new>

#include "os/files.h"
#include "fs/check.h"

namespace {

constexpr int kSound = 0;
constexpr int kDamaged = 1;
constexpr int kUnreadable = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: korvel-check [image]\n");
        return kUnreadable;
    }
    const char* path = argc == 2 ? argv[1] : "disk.dat";
    DiskImage* img = new (std::nothrow) DiskImage;
    std::size_t got = 0;
    if (img == nullptr || file_read_prefix(path, img, sizeof *img, &got) != 0) {
        std::fprintf(stderr, "korvel-check: cannot read %s\n", path);
        delete img;
        return kUnreadable;
    }
    if (got < sizeof *img) {
        std::fprintf(stderr, "korvel-check: %s holds %zu bytes, fewer than the %d of an image\n",
                     path, got, kImageSize);
        delete img;
        return kUnreadable;
    }
    CheckReport report;
    check_image(*img, report);
    delete img;
    for (const std::string& f : report.faults) std::printf("%s\n", f.c_str());
    int untold = report.fault_count - static_cast<int>(report.faults.size());
    if (untold > 0) std::printf("... and %d more faults\n", untold);
    if (report.fault_count == 0)
        std::printf("%s is sound: %s\n", path, check_summary(report).c_str());
    else
        std::printf("%s is damaged, %d %s: %s\n", path, report.fault_count,
                    report.fault_count == 1 ? "fault" : "faults", check_summary(report).c_str());
    return report.fault_count == 0 ? kSound : kDamaged;
}
