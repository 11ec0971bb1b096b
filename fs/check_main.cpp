// korvel-check [image]: checks a disk image (disk.dat by default), prints
// every fault found and a one-line summary. Exit status 0 for a sound image,
// 1 for a damaged one, 2 when the file cannot be read, is no regular file or
// is shorter than an image, 3 when a Korvel session (or another writer)
// holds it. It takes the image's lock shared and writes no file: a journal
// of an unfinished save is undone in memory only, and said so.
#include <cstdio>

#include "fs/check.h"
#include "fs/image_file.h"

namespace {

constexpr int kSound = 0;
constexpr int kDamaged = 1;
constexpr int kUnreadable = 2;
constexpr int kInUse = 3;

const char* journal_note(JournalState s) {
    switch (s) {
    case JournalState::kNone:
    case JournalState::kRolledBack:
    case JournalState::kSetAside: return nullptr;
    case JournalState::kPending: return "holds a save that did not finish; checked as it was before that save";
    case JournalState::kIgnored: return "fails its checks and was not applied";
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: korvel-check [image]\n");
        return kUnreadable;
    }
    const char* path = argc == 2 ? argv[1] : kImageFileName;
    DiskFile df;
    switch (open_disk(df, path, LockMode::kShared)) {
    case OpenDiskResult::kOk: break;
    case OpenDiskResult::kInUse:
        std::fprintf(stderr, "korvel-check: %s is in use by a Korvel session; try again once it has ended\n", path);
        return kInUse;
    case OpenDiskResult::kNotRegular:
        std::fprintf(stderr, "korvel-check: %s is not a regular file (a directory, FIFO, device or a link to one)\n",
                     path);
        return kUnreadable;
    case OpenDiskResult::kMissing:
    case OpenDiskResult::kCannotOpen:
        std::fprintf(stderr, "korvel-check: cannot read %s\n", path);
        return kUnreadable;
    }
    if (const char* note = journal_note(df.journal))
        std::fprintf(stderr, "korvel-check: %s %s\n", df.journal_path.c_str(), note);
    Image img;
    switch (load_image(img, df)) {
    case LoadResult::kOk: break;
    case LoadResult::kTooShort:
        std::fprintf(stderr, "korvel-check: %s holds %lld bytes, fewer than the %d of an image\n", path,
                     df.identity.size, kImageSize);
        return kUnreadable;
    case LoadResult::kCannotOpen:
        std::fprintf(stderr, "korvel-check: cannot read %s\n", path);
        return kUnreadable;
    }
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
    close_disk(df);
    return report.fault_count == 0 ? kSound : kDamaged;
}
