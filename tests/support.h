// Test vocabulary shared by the unit and end-to-end tests.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>
#include <type_traits>

#include "fs/fs.h"
#include "fs/journal.h"

// The fixed clock of the tests: "Fri Mar 05 09:07:03 2010".
void fixed_clock(char out[25]);
extern const char kFixedTime[25];

// fs gets a freshly formatted in-memory image (all unset bytes zero), the
// root as current directory, no open file and the fixed clock.
void fresh_fs(FsState& fs);

// A fresh empty directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct RunResult {
    std::string out;   // all of stdout
    std::string err;   // all of stderr
    int status = -1;   // exit status, or 128 + signal
};

// How a program of the project is started for a test: in dir, with its
// standard input read from the file stdin_path ("" for /dev/null) or from in_fd.
struct Launch {
    const char* binary = KORVEL_BINARY;
    std::string dir;
    std::vector<std::string> args;
    std::string stdin_path;
    int in_fd = -1;          // stdin comes from here when not negative
    long fsize_limit = -1;   // a file size limit in bytes when not negative
    long memory_limit = -1;  // an address-space limit in bytes when not negative
    int as_uid = -1;         // runs as this user and group, no other groups, when not negative
    int out_fd = -1;         // stdout and stderr go here when not negative, else to /dev/null
    int err_fd = -1;
};

// Starts the program; returns its pid (the caller waits for it).
pid_t start_program(const Launch& l);
// Waits for pid; its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid);

// Runs binary in dir with args and input piped to its stdin, and collects
// what it prints.
RunResult run_program(const char* binary, const std::string& dir, const std::vector<std::string>& args,
                      const std::string& input, long fsize_limit = -1);

// Runs the korvel binary in dir with input piped to its stdin; a file size
// limit of fsize_limit bytes when it is not negative.
RunResult run_korvel(const std::string& dir, const std::string& input, long fsize_limit = -1);

// The user id of nobody, for runs that must not be root.
constexpr int kNobody = 65534;

// Runs korvel in dir as uid and gid kNobody with no supplementary groups,
// its stdout and stderr kept apart. The input and the output files lie in a
// directory of their own, opened before the privileges are dropped.
RunResult run_as_nobody(const std::string& dir, const std::string& input);

// Opens path with the exclusive lock and loads it into fs as a fresh session
// on the fixed clock; the test fails where a step is refused.
void open_session(FsState& fs, DiskFile& df, const char* path = kImageFileName);

// Makes path the current directory; the test fails where it is refused.
void cd(FsState& fs, const char* path);

// The script of a first run that creates the account admin / secret, without halt.
extern const char kFirstRun[];
// The script of a sign-in as admin / secret.
extern const char kSignIn[];

// Texts the program prints, as the transcripts expect them. (Inline, so that
// the constants of each test file built from them are made after them.)
inline const std::string kBanner = std::string(80, '*') + "\n\t\t\tWelcome to Korvel  system\n\n" +
                                   std::string(80, '*') + "\n";
inline const std::string kHalted = "Successfully halt!\nPress any key to exit\n";
inline const std::string kCommandWrong = "\n Error!\n The command is wrong! \n";
inline const std::string kFormatWarning =
    "WARNING!\n"
    "If you format the system,all the user date you hava save will distroy.\n"
    "After format,the syatem will be a new one without any user date.\n"
    "After format,the system will turn off and exit!\n"
    "Be careful to do the next step!.\n"
    "Are sure to format?(y/n)";

std::string read_file(const std::string& path);
// The image in bytes (an image file's first kImageSize bytes) as the aligned
// record the library takes.
std::unique_ptr<DiskImage> disk_of_bytes(const std::string& bytes);
// True when image (the bytes of an image file) is reference as every reader
// sees it: each block in use in reference's block table holds the same bytes.
// Blocks free in reference may differ.
bool same_image_as_seen(const std::string& image, const std::string& reference);
// The bytes of the image file dir/disk.dat as a reader sees them: with the
// save recorded by a valid dir/disk.dat.journal undone. Takes no lock.
std::string image_as_readers_see(const std::string& dir);
// The number of entries in a directory.
int count_entries(const std::string& dir);
void write_file(const std::string& path, const std::string& bytes);

// Whether a child's peak memory says what the program takes: under the
// sanitizers their own memory counts in it, so tests then bound only growth.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMeasured = false;
#else
constexpr bool kPeakMeasured = true;
#endif

// Outcomes compared with the result codes they stand for (0 success, a
// negative value per refusal), as the tests of each operation list them.
template <class Result>
    requires std::is_enum_v<Result>
constexpr int code(Result r) {
    return static_cast<int>(r);
}
template <class Result>
    requires std::is_enum_v<Result>
constexpr bool operator==(Result r, int c) {
    return code(r) == c;
}
