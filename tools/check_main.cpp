// korvel-check [IMAGE]: checks a disk image (disk.dat by default), prints
// every fault found and a one-line summary. Exit status 0 for a sound image,
// 1 for a damaged one, 2 when the file cannot be read, is no regular file or
// is shorter than an image, 3 when a Korvel session (or another writer)
// holds it. It takes the image's lock shared and writes no file: a journal
// of an unfinished save is undone in memory only, and said so.
#include <cstdio>
#include <cstring>

#include "tools/tool.h"

namespace {

constexpr char kHelp[] =
    "usage: korvel-check [IMAGE]\n"
    "Checks a Korvel disk image, disk.dat in the working directory unless IMAGE\n"
    "names another, and prints every fault it finds and a summary line. It\n"
    "takes the image's lock shared and writes no file.\n"
    "\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "Exit status: 0 the image is sound, 1 it is damaged, 2 a usage error or an\n"
    "image that cannot be read, 3 the image is in use by a Korvel session.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvel-check %s\n", KORVEL_VERSION);
        return kExitOk;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')) {
        std::fprintf(stderr, "usage: korvel-check [IMAGE]\n");
        return kExitUsage;
    }
    const char* path = argc == 2 ? argv[1] : kImageFileName;
    DiskFile df;
    Image img;
    DiskProblem p = open_image(path, LockMode::kShared, df, img);
    if (const char* note = journal_note(df.journal))
        std::fprintf(stderr, "korvel-check: %s: %s\n", df.journal_path.c_str(), note);
    switch (p) {
    case DiskProblem::kNone: break;
    case DiskProblem::kInUse:
        std::fprintf(stderr, "korvel-check: %s is in use by a Korvel session; try again once it has ended\n", path);
        break;
    case DiskProblem::kNotRegular:
        std::fprintf(stderr, "korvel-check: %s is not a regular file (a directory, FIFO, device or a link to one)\n",
                     path);
        break;
    case DiskProblem::kUnreadable: std::fprintf(stderr, "korvel-check: cannot read %s\n", path); break;
    case DiskProblem::kTooShort:
        std::fprintf(stderr, "korvel-check: %s holds %lld bytes, fewer than the %d of an image\n", path,
                     df.identity.size, kImageSize);
        break;
    }
    if (p != DiskProblem::kNone) return problem_status(p);
    CheckReport report;
    check_image(img, report);
    std::string text;
    check_report_text(path, report, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    close_disk(df);
    return report.fault_count == 0 ? kExitOk : kExitFailed;
}
