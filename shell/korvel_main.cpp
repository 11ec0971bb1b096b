// Korvel: a single-user operating system for a text console, over the disk
// image disk.dat in the working directory (or the one -C names).
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/host_tree.h"
#include "os/storage.h"
#include "shell/shell.h"
#include "shell/texts.h"

namespace {

constexpr int kStatusUsage = 2;
constexpr int kStatusRefused = 1;

// Wrong is returned as soon as it is met; the other three are settled only once each argument has
// been read.
enum class Options { Run, Help, Version, Wrong };

struct Chosen {
    std::string dir;
    // Kept apart from dir so that an empty -C still reaches the folder check in main and is not
    // taken as no -C.
    bool dir_given = false;
    bool stop_at_refusal = false;   // -e
    std::string trace;              // --trace FILE, or KORVEL_TRACE
    // Holds the whole phrase that wrong_usage prints between "korvel: " and the hint, not the bare
    // option.
    std::string wrong;              // the option that was wrong
};

// -C DIR or -CDIR, -e, --trace FILE or --trace=FILE, --help, --version;
// anything else is wrong.
Options parse_options(int argc, char** argv, Chosen& chosen) {
    // A wrong argument wins even after --help: "--help extra" ends with status 2 and no help text.
    Options wanted = Options::Run;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            wanted = Options::Help;
        } else if (std::strcmp(a, "--version") == 0) {
            // Help wins over the version in either order.
            if (wanted != Options::Help) wanted = Options::Version;
        } else if (std::strcmp(a, "-e") == 0) {
            chosen.stop_at_refusal = true;
        } else if (std::strcmp(a, "-C") == 0) {
            if (i + 1 >= argc) {
                chosen.wrong = "-C needs a folder";
                return Options::Wrong;
            }
            // The next argument is taken whatever it looks like: "-C -e" names the folder "-e" and
            // does not set -e.
            chosen.dir = argv[++i];
            chosen.dir_given = true;
        } else if (std::strncmp(a, "-C", 2) == 0) {
            // Reached only with text after -C, as the bare option is matched above; "-Cwork" gives
            // "work".
            chosen.dir = a + 2;
            chosen.dir_given = true;
        } else if (std::strcmp(a, "--trace") == 0) {
            // An empty name is refused here because an empty trace means that no trace was asked
            // for.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                chosen.wrong = "--trace needs a file";
                return Options::Wrong;
            }
            chosen.trace = argv[++i];
        } else if (std::strncmp(a, "--trace=", 8) == 0 && a[8] != '\0') {
            chosen.trace = a + 8;
        } else {
            chosen.wrong = std::string(a[0] == '-' ? "unknown option " : "unexpected argument ") + a;
            return Options::Wrong;
        }
    }
    return wanted;
}

int wrong_usage(const std::string& what) {
    write_to_stderr("korvel: " + what + "; see 'korvel --help'\n");
    return kStatusUsage;
}

}  // namespace

int main(int argc, char** argv) {
    Chosen chosen;
    // Set before the options are parsed, so --trace replaces it; an empty variable counts as no
    // trace.
    if (const char* from_env = std::getenv("KORVEL_TRACE")) chosen.trace = from_env;
    Options options = parse_options(argc, argv, chosen);
    if (options == Options::Help) return write_to_stdout(kUsage) ? 0 : 1;
    if (options == Options::Version) return write_to_stdout(std::string("korvel " KORVEL_VERSION "\n")) ? 0 : 1;
    if (options == Options::Wrong) return wrong_usage(chosen.wrong);
    // Opened before -C is followed: the path is the one the user typed.
    int trace_fd = chosen.trace.empty() ? -1 : file_open_append(chosen.trace.c_str());
    // A descriptor of -1 also stands for no trace, so the name is tested too.
    if (!chosen.trace.empty() && trace_fd < 0) {
        write_to_stderr("korvel: " + chosen.trace + ": the trace file cannot be opened (a symbolic link, a folder, "
                        "or not writable); nothing was changed\n");
        return kStatusRefused;
    }
    // Must come before run_shell, which opens disk.dat and the account files by names relative to
    // the working directory.
    if (chosen.dir_given && !change_directory(chosen.dir.c_str())) {
        std::string why = chosen.dir.empty() ? "names no folder" : host_error_text();
        write_to_stderr("korvel: -C '" + chosen.dir + "': " + why + "\n");
        return kStatusUsage;
    }
    Console con;
    console_open_std(con);
    return run_shell(con, chosen.stop_at_refusal, trace_fd);
}
