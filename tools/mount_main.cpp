// korvel-mount [-o OPTIONS] [-f] IMAGE MOUNTPOINT: serves a Korvel disk image
// to the kernel through libfuse 3, as a tree of directories and files.
//
// The image is held in memory and saved at fsync, at unmount, and in the
// background once changes pause, or a few seconds after the first change not
// yet saved while they go on.
// tools/mount.h names the parts of the program.
#include "tools/mount.h"

#include <fuse_lowlevel.h>  // fuse_parse_cmdline

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "os/host_tree.h"
#include "os/process.h"

namespace {

const char kUsage[] =
    "usage: korvel-mount [-o OPTIONS] [-f] IMAGE MOUNTPOINT\n"
    "       korvel-mount --help | --version\n";

const char kHelp[] =
    "Mounts the Korvel disk image IMAGE at MOUNTPOINT, as directories and files.\n"
    "\n"
    "  -f          stay in the foreground (messages go to standard error,\n"
    "              otherwise to the system log once detached)\n"
    "  -o ro       mount read-only\n"
    "  -o shorten  accept names longer than 8 bytes, stored under short ones\n"
    "              (README.md as README~1); the short names remain after unmount\n"
    "  -o OPTION   other mount options are passed to libfuse\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Changes are saved at fsync, once they pause (within 5 seconds while they go\n"
    "on), and at unmount (fusermount3 -u MOUNTPOINT); the process ends after that\n"
    "last save, and so releases its lock on IMAGE: `flock IMAGE true` waits for it.\n"
    "MOUNTPOINT may not be a folder on the path of IMAGE (its folder or one above).\n"
    "Exit status: 0 unmounted and saved, 1 the last save or the mount failed,\n"
    "2 wrong arguments, an image that cannot be read or a mount point on its path,\n"
    "3 the disk is in use.\n";

struct Arguments {
    std::string image;
    int operands = 0;
    bool read_only = false;
    bool shorten = false;
};

enum { kKeyReadOnly = 1, kKeyShorten = 2 };

const fuse_opt kOptions[] = {
    FUSE_OPT_KEY("ro", kKeyReadOnly),
    FUSE_OPT_KEY("shorten", kKeyShorten),
    FUSE_OPT_END,
};

// The first operand is the image and is taken out; the second, the mount
// point, stays for libfuse; "ro" is noted and stays too; "shorten" is ours
// alone.
int take_argument(void* data, const char* arg, int key, fuse_args*) {
    Arguments& a = *static_cast<Arguments*>(data);
    if (key == kKeyShorten) {
        a.shorten = true;
        return 0;
    }
    if (key == kKeyReadOnly) {
        a.read_only = true;
        return 1;
    }
    if (key != FUSE_OPT_KEY_NONOPT) return 1;
    if (++a.operands == 1) {
        a.image = arg;
        return 0;
    }
    return 1;
}

// --help and --version anywhere, before libfuse sees them.
bool answers_help(int argc, char** argv, int* status) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n%s", kUsage, kHelp);
            *status = kExitOk;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("korvel-mount %s (libfuse %s)\n", KORVEL_VERSION, fuse_pkgversion());
            *status = kExitOk;
            return true;
        }
    }
    return false;
}

// Opens and locks the image, reads it, and decides whether it may be
// changed: an image the checker finds damaged, or one that cannot be saved,
// is served read-only.
int load_disk(const Arguments& a) {
    if (!absolute_path(a.image.c_str(), g.image)) {
        std::fprintf(stderr, "korvel-mount: %s: %s\n", a.image.c_str(),
                     problem_text(DiskProblem::kUnreadable, g.disk, host_error_text()).c_str());
        return kExitUsage;
    }
    const char* path = g.image.c_str();
    std::string reason;
    DiskProblem p =
        open_image(path, a.read_only ? LockMode::kShared : LockMode::kExclusive, g.disk, g.fs.image, &reason);
    if (const char* note = journal_note(g.disk.journal))
        std::fprintf(stderr, "korvel-mount: %s: %s\n", g.disk.journal_path.c_str(), note);
    if (p != DiskProblem::kNone) {
        std::fprintf(stderr, "korvel-mount: %s: %s\n", a.image.c_str(), problem_text(p, g.disk, reason).c_str());
        return problem_status(p);
    }
    if (!start_saved_copy()) {
        std::fprintf(stderr, "korvel-mount: %s: no memory for the copy the saves write from\n", path);
        return kExitFailed;
    }
    reset_session(g.fs);
    g.fs.clock = tool_time_text;
    g.read_only = a.read_only;
    g.shorten = a.shorten;
    CheckReport report;
    if (!g.read_only && !image_is_sound(g.fs.image, &report)) {
        std::fprintf(stderr, "korvel-mount: %s is damaged (%s); mounted read-only (korvel-check tells more)\n", path,
                     report.faults.empty() ? "" : report.faults.front().c_str());
        g.read_only = true;
    }
    if (!g.read_only && (!g.disk.writable || !g.disk.folder_writable)) {
        std::fprintf(stderr, "korvel-mount: %s cannot be saved (%s is read-only); mounted read-only\n", path,
                     g.disk.writable ? "its folder" : "the file");
        g.read_only = true;
    }
    g.mounted_at = static_cast<long long>(std::time(nullptr));
    return kExitOk;
}

// A save reaches the image and its journal through the folders of the
// image's path: a mount over any of them would answer the save's own lookups,
// and the one thread serving the mount would wait for itself. True when
// mount_point is one of those folders.
bool covers_image(const char* mount_point) {
    FileIdentity at;
    if (!file_path_identity(mount_point, &at)) return false;  // libfuse says what is wrong with it
    std::string folder = g.disk.path;
    for (std::size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
        folder.resize(slash == 0 ? 1 : slash);
        FileIdentity on_path;
        if (file_path_identity(folder.c_str(), &on_path) && on_path.device == at.device &&
            on_path.inode == at.inode)
            return true;
        if (slash == 0) break;
    }
    return false;
}

// A program working through the mount (cp, tar) sends its next request a few
// microseconds after the answer to the last one. Asleep in read, the serving
// thread would be woken for each of them, which costs more than most requests
// take to serve: so after each answer it keeps looking for the next request
// for a short while, and only then sleeps in read. A mount left alone spends
// at most this much on each request it served.
constexpr auto kLookForNext = std::chrono::microseconds(50);

// fuse_loop with the look for the next request before each read.
void serve_requests(fuse_session* se) {
    const int fd = fuse_session_fd(se);
    fuse_buf buf{};
    while (!fuse_session_exited(se)) {
        const auto until = std::chrono::steady_clock::now() + kLookForNext;
        while (!fd_readable_now(fd) && !fuse_session_exited(se) && std::chrono::steady_clock::now() < until) {
        }
        int got = fuse_session_receive_buf(se, &buf);
        if (got == -EINTR) continue;
        if (got <= 0) break;  // unmounted (0), or the device failed
        fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
}

// Mounts, serves until unmounted, then saves one last time.
int serve(fuse_args* args, const fuse_cmdline_opts& opts) {
    fuse_operations ops = operations();
    fuse* f = fuse_new(args, &ops, sizeof ops, nullptr);
    if (!f) return kExitUsage;
    int status = kExitFailed;
    if (fuse_mount(f, opts.mountpoint) == 0) {
        if (fuse_daemonize(opts.foreground) == 0) {
            if (!opts.foreground) send_messages_to_system_log("korvel-mount");
            fuse_session* se = fuse_get_session(f);
            if (fuse_set_signal_handlers(se) == 0) {
                serve_requests(se);
                fuse_remove_signal_handlers(se);
                status = kExitOk;
            }
        }
        fuse_unmount(f);
    }
    stop_saver();
    {
        std::unique_lock<std::mutex> hold(g.lock);
        if (status == kExitOk && !save_changes(hold)) {
            host_message("korvel-mount: " + g.image + ": the last save failed; the image is as last saved");
            status = kExitFailed;
        }
    }
    fuse_destroy(f);
    close_disk(g.disk);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = kExitOk;
    if (answers_help(argc, argv, &status)) return status;
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Arguments a;
    fuse_cmdline_opts opts{};
    if (fuse_opt_parse(&args, &a, kOptions, take_argument) != 0 || a.operands != 2 ||
        fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) {
        std::fprintf(stderr, "%s", kUsage);
        fuse_opt_free_args(&args);
        std::free(opts.mountpoint);
        return kExitUsage;
    }
    ignore_file_size_signal();
    std::string problem;
    if (!tool_clock_setup(&problem)) {
        std::fprintf(stderr, "korvel-mount: %s\n", problem.c_str());
        fuse_opt_free_args(&args);
        std::free(opts.mountpoint);
        return kExitUsage;
    }
    status = load_disk(a);
    if (status == kExitOk && covers_image(opts.mountpoint)) {
        std::fprintf(stderr, "korvel-mount: %s holds the image %s on its path; mount it elsewhere\n",
                     opts.mountpoint, g.disk.path.c_str());
        status = kExitUsage;
    }
    if (status == kExitOk) {
        if (g.read_only && !a.read_only) fuse_opt_add_arg(&args, "-oro");
        // the kernel checks the modes shown, for other users too (allow_other)
        fuse_opt_add_arg(&args, "-ofsname=korvel,subtype=korvel,default_permissions");
        status = serve(&args, opts);
    }
    if (g.disk.fd >= 0) close_disk(g.disk);
    fuse_opt_free_args(&args);
    std::free(opts.mountpoint);
    return status;
}
