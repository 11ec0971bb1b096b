// korvel-check [-n | -p | -a | -y] [IMAGE]: checks a disk image (disk.dat by
// default) and, given a mode, mends it.
//
// Without a mode it prints every fault found and a one-line summary, with
// the statuses of every host program: 0 sound, 1 damaged, 2 when the file
// cannot be read, is no regular file or is shorter than an image, 3 when a
// Korvel session (or another writer) holds it. It takes the image's lock
// shared and writes no file: a journal of an unfinished save is undone in
// memory only, and said so.
//
// With a mode it speaks as the checkers that fsck(8) runs, and with their
// statuses (kFsck* below): -n checks and writes nothing, under the shared
// lock, and prints the mends -y would make, each marked as not made; -p (or -a) mends what is certain and loses nothing; -y mends
// everything it can. A mending run takes the lock exclusive and saves the
// mended image through the journal, in one save. Run as fsck.korvel it
// always takes the fsck statuses, and checks as -n when given no mode.
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/repair.h"
#include "os/clock.h"
#include "os/process.h"
#include "tools/tool.h"

namespace {

// The statuses of a run with a mode, as fsck(8) reads them.
constexpr int kFsckOk = 0;         // no damage
constexpr int kFsckMended = 1;     // damage found, and all of it mended
constexpr int kFsckLeft = 4;       // damage left as it is
constexpr int kFsckError = 8;      // the image could not be had or saved
constexpr int kFsckUsage = 16;     // a usage error

// The mark of a mend that -n only says it would make.
constexpr char kUnmade[] = "not made (-n): ";

constexpr char kUsage[] = "usage: korvel-check [-n | -p | -a | -y] [IMAGE]\n";

constexpr char kHelp[] =
    "usage: korvel-check [IMAGE]\n"
    "       korvel-check -n | -p | -a | -y [IMAGE]\n"
    "Checks a Korvel disk image, disk.dat in the working directory unless IMAGE\n"
    "names another, and prints every fault it finds and a summary line.\n"
    "\n"
    "  -n           check only, as fsck does: nothing is written; the mends\n"
    "               that -y would make are listed, each marked as not made\n"
    "  -p, -a       mend what is certain and loses no byte of any file\n"
    "  -y           mend everything it can, keeping the most data\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "Without a mode it takes the image's lock shared and writes no file. Exit\n"
    "status: 0 the image is sound, 1 it is damaged, 2 a usage error or an image\n"
    "that cannot be read, 3 the image is in use by another Korvel program.\n"
    "\n"
    "With a mode (and always as fsck.korvel, which checks as -n when given\n"
    "none): 0 no damage, 1 damage found and all of it mended, 4 damage left,\n"
    "8 the image cannot be read, is in use or cannot be saved, 16 a usage error.\n";

enum class Mode { kNone, kCheck, kPreen, kYes };

bool called_as_fsck(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return std::strcmp(slash ? slash + 1 : argv0, "fsck.korvel") == 0;
}

// Says why the image cannot be had; false when it can.
bool say_problem(DiskProblem p, const char* path, const DiskFile& df, const std::string& reason) {
    if (p == DiskProblem::kNone) return false;
    std::fprintf(stderr, "korvel-check: %s: %s\n", path, problem_text(p, df, reason).c_str());
    return true;
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string report_text(const char* path, const Image& img, int* faults) {
    CheckReport report;
    *faults = check_image(img, report);
    std::string text;
    check_report_text(path, report, text);
    return text;
}

// What -y would mend, each line marked as not made. The mends are made on
// img in memory only: the image was opened read only and is never saved.
// (A copy of img.disk would not do: the blocks a load has not read yet are
// not in it.)
std::string unmade_mends(Image& img) {
    char now[25];
    local_time_text(now);
    RepairReport repair;
    repair_image(img, RepairMode::kYes, now, repair);
    std::string lines;
    for (const std::string& line : repair.lines) lines += kUnmade + line + "\n";
    return lines;
}

// korvel-check IMAGE, as it always was.
int check_plain(const char* path) {
    DiskFile df;
    Image img;
    std::string reason;
    DiskProblem p = open_image(path, LockMode::kShared, df, img, &reason);
    if (const char* note = journal_note(df.journal))
        std::fprintf(stderr, "korvel-check: %s: %s\n", df.journal_path.c_str(), note);
    if (say_problem(p, path, df, reason)) return problem_status(p);
    int faults = 0;
    print(report_text(path, img, &faults));
    close_disk(df);
    return faults == 0 ? kExitOk : kExitFailed;
}

int check_or_mend(const char* path, Mode mode) {
    bool mending = mode != Mode::kCheck;
    DiskFile df;
    Image img;
    std::string reason;
    DiskProblem p = open_image(path, mending ? LockMode::kExclusive : LockMode::kShared, df, img, &reason);
    if (const char* note = journal_note(df.journal))
        std::fprintf(stderr, "korvel-check: %s: %s\n", df.journal_path.c_str(), note);
    if (say_problem(p, path, df, reason)) return kFsckError;
    int faults = 0;
    std::string text = report_text(path, img, &faults);
    if (!mending) {
        std::string unmade = unmade_mends(img);
        print(unmade + text);
        close_disk(df);
        return faults == 0 && unmade.empty() ? kFsckOk : kFsckLeft;
    }
    if (faults == 0) {
        print(text);
        close_disk(df);
        return kFsckOk;
    }
    if (!df.writable) {
        std::fprintf(stderr, "korvel-check: %s cannot be written, so it cannot be mended; nothing is changed\n", path);
        close_disk(df);
        return kFsckError;
    }
    // A write beyond a file size limit fails, and the save undoes itself,
    // instead of ending the program halfway.
    ignore_file_size_signal();
    char now[25];
    local_time_text(now);
    RepairReport repair;
    repair_image(img, mode == Mode::kYes ? RepairMode::kYes : RepairMode::kPreen, now, repair);
    std::string lines;
    for (const std::string& line : repair.lines) lines += line + "\n";
    if (img.changed.any()) {
        SaveResult saved = save_image(img, df);
        if (saved != SaveResult::kOk) {
            print(lines);
            std::fprintf(stderr, "korvel-check: %s cannot be saved: %s; %s\n", path, save_reason(saved),
                         save_aftermath(saved));
            close_disk(df);
            return kFsckError;
        }
    }
    lines += report_text(path, img, &faults);
    if (repair.left_for_yes > 0)
        lines += "run korvel-check -y " + std::string(path) + " to mend what is left\n";
    print(lines);
    close_disk(df);
    return faults == 0 ? kFsckMended : kFsckLeft;
}

}  // namespace

int main(int argc, char** argv) {
    bool fsck = called_as_fsck(argv[0]);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvel-check %s\n", KORVEL_VERSION);
        return kExitOk;
    }
    Mode mode = Mode::kNone;
    const char* path = nullptr;
    bool usage_error = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        Mode m = Mode::kNone;
        if (std::strcmp(a, "-n") == 0) m = Mode::kCheck;
        else if (std::strcmp(a, "-p") == 0 || std::strcmp(a, "-a") == 0) m = Mode::kPreen;
        else if (std::strcmp(a, "-y") == 0) m = Mode::kYes;
        if (m != Mode::kNone && path == nullptr && (mode == Mode::kNone || mode == m)) {
            mode = m;
        } else if (m == Mode::kNone && path == nullptr && !(a[0] == '-' && a[1] != '\0')) {
            path = a;
        } else {
            usage_error = true;
        }
    }
    bool fsck_statuses = fsck || mode != Mode::kNone;
    if (usage_error) {
        std::fputs(kUsage, stderr);
        return fsck_statuses ? kFsckUsage : kExitUsage;
    }
    if (path == nullptr) path = kImageFileName;
    if (fsck && mode == Mode::kNone) mode = Mode::kCheck;
    if (mode == Mode::kNone) return check_plain(path);
    return check_or_mend(path, mode);
}
