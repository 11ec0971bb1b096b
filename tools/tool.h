// What the host programs (korvel-check, korvel-img, korvel-mount) share: the
// exit statuses, opening an image with its lock and loading it, what the
// journal of an earlier save was found to be, whether the image is sound,
// and why a save failed. Each program adds its own words around these.
//
//   Image img;
//   DiskFile df;
//   DiskProblem p = open_image(path, LockMode::kShared, df, img);
//   if (const char* note = journal_note(df.journal)) ...say it...
//   if (p != DiskProblem::kNone) return problem_status(p);
#pragma once

#include <string>

#include "fs/check.h"
#include "fs/image_file.h"

// The exit statuses of every host program. A mode of a program that says
// more (a repair, say) adds its own beside them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // refused, a damaged image, or a failed save
constexpr int kExitUsage = 2;    // a usage error, or an image that cannot be had
constexpr int kExitInUse = 3;    // another Korvel program holds the image

// Why an image could not be had.
enum class DiskProblem : int {
    kNone = 0,
    kInUse,        // another program holds its lock
    kNotRegular,   // a directory, FIFO, device, or a link to one
    kUnreadable,   // missing, no permission, or a read failed
    kTooShort,     // fewer bytes than an image
};

// Opens path with the lock of `mode`, settles a journal left beside it
// (df.journal says what was found) and loads it into img. On a problem, df
// is closed again unless it was opened, and *reason, when given, gets the
// system's reason for an image that cannot be read.
DiskProblem open_image(const char* path, LockMode mode, DiskFile& df, Image& img, std::string* reason = nullptr);

// What every host program says after the image's path ("PATH: TEXT") when
// the image cannot be had: "cannot be read (No such file or directory)",
// "in use by another Korvel program; ...". df and reason as open_image left them.
std::string problem_text(DiskProblem p, const DiskFile& df, const std::string& reason);

// The text of kInUse: the holder may be a session, a mount or a tool.
extern const char kInUseText[];

// kExitInUse or kExitUsage; kExitOk for kNone.
int problem_status(DiskProblem p);

// A line's worth of what open_disk found of an earlier save, with the
// journal as its subject; nullptr when there is nothing to say.
const char* journal_note(JournalState s);

// True when the checker finds no fault; the report is kept when asked for.
bool image_is_sound(const Image& img, CheckReport* report = nullptr);

// Why save_image failed ("" for kOk), and what that leaves on disk.
const char* save_reason(SaveResult r);
const char* save_aftermath(SaveResult r);

// ------------------------------------------------------------- time texts

// The time the tools write into the entries they make or change. When
// SOURCE_DATE_EPOCH is set, it is that time, in UTC, so that the same runs
// give the same image bytes in every time zone; else the local time now.
// Reads the environment; false, with *problem set, when SOURCE_DATE_EPOCH is
// set but malformed (the tool then refuses to run).
bool tool_clock_setup(std::string* problem);
// The time text now, as tool_clock_setup settled it (a TimeSource).
void tool_time_text(char out[25]);
// A time kept from the host (a file's modification time) as a time text:
// local time, or, under SOURCE_DATE_EPOCH, UTC and never later than it.
void tool_kept_time_text(long long seconds, char out[25]);
