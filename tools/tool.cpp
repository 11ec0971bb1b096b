/*
 * Turns the outcomes of opening, loading, checking and saving an image into the shared results,
 * texts and exit statuses of the host programs, and supplies the times they write. An open runs in
 * two stages, the locked open and then the load, and both end in one DiskProblem, which the text
 * and status functions translate separately. The time functions share two file-level variables
 * that the clock setup fills, so it has to run before either of them for SOURCE_DATE_EPOCH to
 * count.
 */
#include "tools/tool.h"

#include "os/clock.h"
#include "os/host_tree.h"

const char kInUseText[] = "in use by another Korvel program; try again once it has ended";

DiskProblem open_image(const char* path, LockMode mode, DiskFile& df, Image& img, std::string* reason) {
    // The system's reason is taken at once, before another call can change it.
    switch (open_disk(df, path, mode)) {
    case OpenDiskResult::kOk: break;
    case OpenDiskResult::kInUse: return DiskProblem::kInUse;
    case OpenDiskResult::kNotRegular: return DiskProblem::kNotRegular;
    case OpenDiskResult::kMissing:
    case OpenDiskResult::kCannotOpen:
        if (reason) *reason = host_error_text();
        return DiskProblem::kUnreadable;
    }
    // From here df is open, and a failed load returns without closing it. For kTooShort,
    // problem_text reads the file's size from df.identity, so the caller must pass it the same df.
    switch (load_image(img, df)) {
    case LoadResult::kOk: return DiskProblem::kNone;
    case LoadResult::kTooShort: return DiskProblem::kTooShort;
    case LoadResult::kCannotOpen: break;
    }
    if (reason) *reason = host_error_text();
    return DiskProblem::kUnreadable;
}

std::string problem_text(DiskProblem p, const DiskFile& df, const std::string& reason) {
    switch (p) {
    case DiskProblem::kNone: return "";
    case DiskProblem::kInUse: return kInUseText;
    case DiskProblem::kNotRegular: return "is not a regular file (a directory, FIFO, device or a link to one)";
    // The reason may be empty, as when the caller of open_image passed no string; the text then
    // reads "cannot be read (a read failed)".
    case DiskProblem::kUnreadable: return "cannot be read (" + (reason.empty() ? std::string("a read failed") : reason) + ")";
    case DiskProblem::kTooShort:
        return "cannot be read (it holds " + std::to_string(df.identity.size) + " bytes, fewer than the " +
               std::to_string(kImageSize) + " of an image)";
    }
    return "cannot be read";
}

// Gives 0, 2 or 3 but not kExitFailed: a damaged image or a failed save is found after the open,
// and its status is up to the caller.
int problem_status(DiskProblem p) {
    switch (p) {
    case DiskProblem::kNone: return kExitOk;
    case DiskProblem::kInUse: return kExitInUse;
    case DiskProblem::kNotRegular:
    case DiskProblem::kUnreadable:
    case DiskProblem::kTooShort: return kExitUsage;
    }
    return kExitUsage;
}

const char* journal_note(JournalState s) {
    switch (s) {
    case JournalState::kNone: return nullptr;
    case JournalState::kRolledBack: return "held a save that did not finish; it was undone";
    case JournalState::kPending: return "holds a save that did not finish; the image is read as it was before that save";
    case JournalState::kSetAside: return "fails its checks and was not applied; it was set aside";
    case JournalState::kIgnored: return "fails its checks and was not applied";
    }
    return nullptr;
}

// The checker needs a report to fill, so a local one stands in when the caller wants just the
// answer.
bool image_is_sound(const Image& img, CheckReport* report) {
    CheckReport local;
    CheckReport& r = report ? *report : local;
    return check_image(img, r) == 0;
}

const char* save_reason(SaveResult r) {
    switch (r) {
    case SaveResult::kOk: return "";
    case SaveResult::kCannotOpen: return "its journal cannot be made";
    case SaveResult::kWriteError: return "a write failed and was undone";
    case SaveResult::kNotLoadedFile: return "the file is no longer the one loaded";
    case SaveResult::kReadOnly: return "it is read only";
    case SaveResult::kJournalKept: return "a write failed and so did its undo";
    case SaveResult::kReadFailed: return "part of it could not be read";
    }
    return "the save failed";
}

const char* save_aftermath(SaveResult r) {
    switch (r) {
    case SaveResult::kOk: return "";
    // The one failure that cannot say "nothing is changed": the undo failed too, so the journal
    // has to stay beside the image.
    case SaveResult::kJournalKept: return "the journal beside it undoes the save";
    case SaveResult::kCannotOpen:
    case SaveResult::kWriteError:
    case SaveResult::kNotLoadedFile:
    case SaveResult::kReadOnly:
    case SaveResult::kReadFailed: return "nothing is changed";
    }
    return "nothing is changed";
}

namespace {

// g_epoch counts only while this is true; before the setup runs, times are local.
bool g_fixed_time = false;   // SOURCE_DATE_EPOCH is set
long long g_epoch = 0;

}  // namespace

// problem must not be null, since a malformed value writes to it unchecked. The upper limit,
// 253402300799, is the last second of the year 9999 in UTC.
bool tool_clock_setup(std::string* problem) {
    switch (source_date_epoch(&g_epoch)) {
    case SourceDate::kUnset: g_fixed_time = false; return true;
    case SourceDate::kSet: g_fixed_time = true; return true;
    case SourceDate::kMalformed: break;
    }
    g_fixed_time = false;
    *problem = "SOURCE_DATE_EPOCH: not a count of seconds since 1970 (0 to 253402300799)";
    return false;
}

void tool_time_text(char out[25]) {
    if (g_fixed_time) utc_time_text_at(g_epoch, out);
    else local_time_text(out);
}

// With an epoch of 1000, a file time of 1500 is written as 1000, and one of 400 stays 400.
void tool_kept_time_text(long long seconds, char out[25]) {
    if (!g_fixed_time) return time_text_at(seconds, out);
    utc_time_text_at(seconds < g_epoch ? seconds : g_epoch, out);
}
