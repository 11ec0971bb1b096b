// korvel-check [image]: checks a disk image (disk.dat by default), prints
// every fault found and a one-line summary. Exit status 0 for a sound image,
// 1 for a damaged one, 2 when the file cannot be read or is shorter than an
// image.
#include <cstdio>
#include <new>

#include "fs/check.h"
#include "fs/image_file.h"
#include "os/files.h"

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
    const char* path = argc == 2 ? argv[1] : kImageFileName;
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    std::size_t got = 0;
    if (!disk || !file_read_prefix(path, disk.get(), sizeof *disk, &got)) {
        std::fprintf(stderr, "korvel-check: cannot read %s\n", path);
        return kUnreadable;
    }
    if (got < sizeof *disk) {
        std::fprintf(stderr, "korvel-check: %s holds %zu bytes, fewer than the %d of an image\n",
                     path, got, kImageSize);
        return kUnreadable;
    }
    Image img;
    adopt_disk(img, std::move(disk));
    CheckReport report;
    check_image(img, report);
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
