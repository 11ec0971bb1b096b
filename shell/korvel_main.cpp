// Korvel: a single-user operating system for a text console, over the disk
// image disk.dat in the working directory (or the one -C names).
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/storage.h"
#include "shell/shell.h"
#include "shell/texts.h"

namespace {

constexpr int kStatusUsage = 2;

enum class Options { Run, Help, Version, Wrong };

// -C DIR or -CDIR, --help, --version; anything else is wrong.
Options parse_options(int argc, char** argv, std::string& dir) {
    Options wanted = Options::Run;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            wanted = Options::Help;
        } else if (std::strcmp(a, "--version") == 0) {
            if (wanted != Options::Help) wanted = Options::Version;
        } else if (std::strcmp(a, "-C") == 0) {
            if (i + 1 >= argc) return Options::Wrong;
            dir = argv[++i];
        } else if (std::strncmp(a, "-C", 2) == 0) {
            dir = a + 2;
        } else {
            return Options::Wrong;
        }
    }
    return wanted;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    Options options = parse_options(argc, argv, dir);
    if (options == Options::Help) return write_to_stdout(kUsage) ? 0 : 1;
    if (options == Options::Version) return write_to_stdout(std::string("korvel " KORVEL_VERSION "\n")) ? 0 : 1;
    if (options == Options::Wrong || (argc > 1 && !change_directory(dir.c_str()))) {
        write_to_stderr(kUsage);
        return kStatusUsage;
    }
    Console con;
    console_open_std(con);
    return run_shell(con);
}
