// korvel-img: files between the host and a Korvel disk image, and views of
// the image, from the host's command line. It uses the shell's own
// operations (create_file, open_file, append_to_file, make_dir, ...) on the
// directory each path names, so that an image it writes is the image the
// shell would have written.
//
// A run is one transaction: the image is loaded once, every change is made
// in memory, and the image is saved once at the end, only when nothing was
// refused. Commands that change the image refuse to run on an image the
// checker finds damaged. A batch (-f FILE: one command a line) is one run
// too, under the strongest lock its lines need.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/img.h"

// ------------------------------------------------------------- messages

void say(const Run& r, const std::string& what, const std::string& text) {
    std::fprintf(stderr, "korvel-img: %s%s: %s: %s\n", r.where.c_str(), r.command, what.c_str(), text.c_str());
}

void refuse(Run& r, const std::string& what, const std::string& reason) {
    say(r, what, reason);
    if (r.status < kExitFailed) r.status = kExitFailed;
}

void in_use(Run& r, const std::string& path) {
    say(r, path, kInUseText);
    r.status = kExitInUse;
}

// The shell's refusals as reasons. A switch without a default: an outcome
// added without its reason stops the build.
const char* create_reason(CreateFileResult r) {
    switch (r) {
    case CreateFileResult::kOk: return "";
    case CreateFileResult::kNameTooLong: return "the name is longer than 8 characters";
    case CreateFileResult::kDirFull: return "the directory holds 15 entries already";
    case CreateFileResult::kTooManyOpen: return "five files are open";
    case CreateFileResult::kNameTaken: return "a file or directory of that name exists";
    case CreateFileResult::kDiskFull: return "the disk is full";
    }
    return "refused";
}

const char* make_dir_reason(MakeDirResult r) {
    switch (r) {
    case MakeDirResult::kOk: return "";
    case MakeDirResult::kNameTooLong: return "the name is longer than 8 characters";
    case MakeDirResult::kDirFull: return "the directory holds 15 entries already";
    case MakeDirResult::kNameTaken: return "a file or directory of that name exists";
    case MakeDirResult::kBackslash: return "the name holds a backslash";
    case MakeDirResult::kDiskFull: return "the disk is full";
    case MakeDirResult::kDotName: return "a directory cannot be named . or ..";
    }
    return "refused";
}

const char* remove_dir_reason(RemoveDirResult r) {
    switch (r) {
    case RemoveDirResult::kOk: return "";
    case RemoveDirResult::kNotFound: return "no such directory";
    case RemoveDirResult::kNotEmpty: return "the directory is not empty";
    case RemoveDirResult::kNotDir: return "not a directory";
    }
    return "refused";
}

const char* delete_reason(DeleteFileResult r) {
    switch (r) {
    case DeleteFileResult::kOk: return "";
    case DeleteFileResult::kNotFound: return "no such file";
    case DeleteFileResult::kIsOpen: return "the file is open";
    case DeleteFileResult::kNotFile: return "is a directory (rm -r removes it and all it holds)";
    }
    return "refused";
}

const char* open_reason(OpenFileResult r) {
    switch (r) {
    case OpenFileResult::kOk: return "";
    case OpenFileResult::kNotFound: return "no such file";
    case OpenFileResult::kAlreadyOpen: return "the file is open already";
    case OpenFileResult::kTooManyOpen: return "five files are open";
    case OpenFileResult::kIsDir: return "is a directory";
    }
    return "refused";
}

const char* lookup_reason(LookupResult r) {
    switch (r) {
    case LookupResult::kOk: return "";
    case LookupResult::kNotFound: return "no such file or directory";
    case LookupResult::kNotDir: return "a component of the path is not a directory";
    }
    return "refused";
}

const char* append_reason(AppendResult r) {
    return r == AppendResult::kDiskFull ? "the disk is full" : "the file cannot be written";
}

// A path as typed, in its one form: '/' separated from the root.
std::string normal_path(const std::string& path) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    std::string out;
    for (std::string_view p : parts) out = join_path(out, p);
    return out.empty() ? "/" : out;
}

// ------------------------------------------------------------- the image

bool find(Run& r, const std::string& path, TreeNode* node) {
    LookupResult l = lookup_path(r.fs.image, path, node);
    if (l == LookupResult::kOk) return true;
    refuse(r, shown(normal_path(path)), lookup_reason(l));
    return false;
}

const DirEntry* entry_of(const Run& r, const TreeNode& node) {
    return node.entry < 0 ? nullptr : &node_entry(r.fs.image, node);
}

std::string created_text(const DirEntry& e) {
    return shown(std::string(e.created, strnlen(e.created, sizeof e.created)));
}

// The block of the entry named name in the directory in block dir, after it
// was made there.
int32_t block_of(const Run& r, int32_t dir, const std::string& name) {
    const DirBlock& d = dir_at(r.fs.image, dir);
    int i = find_entry(d, kFirstNamedEntry, name);
    return i < 0 ? kNoBlock : d.entries[i].first_block;
}

int blocks_for_size(int32_t size) {
    return size <= kBlockSize ? 1 : static_cast<int>((static_cast<long long>(size) + kBlockSize - 1) / kBlockSize);
}

void say_if_short(Run& r, const std::string& what, const DirEntry& e, std::size_t held) {
    if (e.size <= 0 || held >= static_cast<std::size_t>(e.size)) return;
    // Only a chain that ended gives fewer bytes, so every block it has was whole.
    char buf[160];
    std::snprintf(buf, sizeof buf, "its chain holds only %zu of its %d bytes (%zu of the %d blocks its size needs)",
                  held, static_cast<int>(e.size), held / kBlockSize, blocks_for_size(e.size));
    refuse(r, what, buf);
}

namespace {

// Walks the chain of e as read_chain does, reading every block it reaches;
// with send set, writes the bytes to standard output, one run of blocks that
// lie side by side in the image at a time. Returns the bytes the chain
// holds; *sent is false when standard output did not take them all.
std::size_t walk_chain(const Image& img, const DirEntry& e, bool send, bool* sent) {
    std::size_t length = e.size > 0 ? static_cast<std::size_t>(e.size) : 0;
    std::size_t held = 0;
    const unsigned char* run = nullptr;
    std::size_t run_length = 0;
    *sent = true;
    int32_t b = is_data_block(e.first_block) ? e.first_block : kNoBlock;
    for (int blocks = 0; held < length && b != kNoBlock && blocks < kBlockCount; blocks++) {
        std::size_t piece = length - held < static_cast<std::size_t>(kBlockSize) ? length - held : kBlockSize;
        const unsigned char* at = block_bytes(img, b);
        if (send && run && at != run + run_length) {
            if (!host_write_stdout(run, run_length)) {
                *sent = false;
                return held;
            }
            run = nullptr;
        }
        if (!run) {
            run = at;
            run_length = 0;
        }
        run_length += piece;
        held += piece;
        b = chain_next(img, b);
    }
    if (send && run && !host_write_stdout(run, run_length)) *sent = false;
    return held;
}

}  // namespace

void send_files(Run& r, const std::vector<SentFile>& files) {
    bool sent = true;
    for (const SentFile& f : files) say_if_short(r, f.what, f.entry, walk_chain(r.fs.image, f.entry, false, &sent));
    // Every block the files take is in memory now: the walks below read the
    // same blocks again, and nothing from the image file. A batch keeps it
    // for its later lines and its save.
    if (!r.batch) close_disk(r.disk);
    for (const SentFile& f : files) {
        walk_chain(r.fs.image, f.entry, true, &sent);
        if (!sent) {
            if (r.status == kExitOk) r.status = kExitFailed;
            return;
        }
    }
}

namespace {

// ------------------------------------------------------------- the table

const Command kCommands[] = {
    {"ls", "[-l] [-R] [PATH]", "list a directory (-l: size, time, first block; -R: recursive)", "lR", "", false,
     Access::kRead, 0, 1, cmd_ls},
    {"tree", "[PATH]", "the tree of directories and files", "", "", false, Access::kRead, 0, 1, cmd_tree},
    {"cat", "PATH...", "file contents to standard output, unchanged bytes", "", "", false, Access::kRead, 1, -1,
     cmd_cat},
    {"get", "[-r] [-f] [-p] PATH [HOSTPATH]",
     "copy out ('-' for standard output; -f replaces host files; -p keeps times)", "rfp", "", false,
     Access::kRead, 1, 2, cmd_get},
    {"put", "[-r] [-p] [--shorten] HOSTPATH PATH",
     "copy in ('-' for standard input); into PATH when it is a directory", "rp", "--shorten", false,
     Access::kChange, 2, 2, cmd_put},
    {"mkdir", "[-p] PATH...", "make directories (-p: with the missing ones above them)", "p", "", false,
     Access::kChange, 1, -1, cmd_mkdir},
    {"rm", "[-r] PATH...", "remove files (-r: and directories with all they hold)", "r", "", false,
     Access::kChange, 1, -1, cmd_rm},
    {"rmdir", "PATH...", "remove empty directories", "", "", false, Access::kChange, 1, -1, cmd_rmdir},
    {"stat", "PATH", "kind, size, time, directory and slot, first block, the chain", "", "", false,
     Access::kRead, 1, 1, cmd_stat},
    {"df", "", "blocks in use and free, bytes free", "", "", false, Access::kRead, 0, 0, cmd_df},
    {"map", "[--svg FILE] [--chains] [-w]", "which block belongs to what, as text (-w: 128 a row) or an SVG picture",
     "w", "--svg --chains", true, Access::kRead, 0, 0, cmd_map},
    {"block", "[--hex] N", "one block: table entry, owner, place in the chain, entries, hex dump", "", "--hex",
     false, Access::kRead, 1, 1, cmd_block},
    {"table", "[A[-B]]", "block-table entries decoded, with the chains they form", "", "", false, Access::kRead, 0,
     1, cmd_table},
    {"diff", "[--json] A B", "what differs between images A and B, explained (0 same, 1 differ)", "", "--json",
     false, Access::kNone, 2, 2, cmd_diff},
    {"view", "[--trace TRACE] -o FILE.html",
     "a page to explore the disk in a browser (--trace: each command of a session): one file, no network", "o",
     "--trace", true, Access::kRead, 1, 1, cmd_view},
    {"trace", "[--follow] FILE", "a session's trace (korvel --trace) for people (--follow: as it grows)", "",
     "--follow", false, Access::kNone, 1, 1, cmd_trace},
    {"check", "", "check the image as korvel-check does, with its exit statuses", "", "", false, Access::kRead,
     0, 0, cmd_check},
    {"mkfs", "IMAGE [--force]", "a freshly formatted image (--force replaces an existing file)", "", "--force",
     false, Access::kNone, 1, 1, cmd_mkfs},
};

std::string help_text() {
    std::string out =
        "usage: korvel-img [-i IMAGE] COMMAND [ARGUMENTS]\n"
        "       korvel-img [-i IMAGE] -f FILE\n"
        "Works on a Korvel disk image, disk.dat in the working directory unless -i\n"
        "names another. Paths start at the root; '/' and '\\' both separate names.\n\n";
    char buf[300];
    for (const Command& c : kCommands) {
        std::string left = std::string(c.name) + " " + c.usage;
        // A usage too long for its column has its summary on a line of its own.
        if (left.size() > 32) std::snprintf(buf, sizeof buf, "  %s\n  %-32s %s\n", left.c_str(), "", c.summary);
        else std::snprintf(buf, sizeof buf, "  %-32s %s\n", left.c_str(), c.summary);
        out += buf;
    }
    out +=
        "\n  -f FILE                          the commands of FILE ('-': standard input),\n"
        "                                   one a line, quoted as a shell quotes words\n"
        "  --help                           this text\n"
        "  --version                        the version\n\n"
        "A run is one transaction: its changes are saved together at the end, or,\n"
        "when anything is refused, not at all. A batch of -f is one run: its first\n"
        "refusal names the file and line and ends it.\n\n"
        "Exit status: 0 done, 1 refused (or a damaged image for check, images that\n"
        "differ for diff), 2 a usage error or an image that cannot be read, 3 the\n"
        "image is in use.\n";
    return out;
}

const Command* find_command(const char* name) {
    for (const Command& c : kCommands)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int usage(const char* command, const char* text) {
    std::fprintf(stderr, "korvel-img: %s: %s\n", command, text);
    return kExitUsage;
}

int usage_of(const Command& c) {
    std::string text = std::string("usage: korvel-img [-i IMAGE] ") + c.name + " " + c.usage;
    return usage(c.name, text.c_str());
}

// Parses the command's arguments; false on a usage error.
bool parse_args(const Command& c, int argc, char** argv, int from, Args& a) {
    bool options = true;
    for (int i = from; i < argc; i++) {
        std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string options = std::string(" ") + c.long_option + " ";
            std::size_t at = options.find(" " + arg + " ");
            if (at == std::string::npos) return false;
            if (at > 0) {
                a.switches.push_back(arg);
                continue;
            }
            a.long_given = true;
            if (c.long_takes_value) {
                if (i + 1 >= argc) return false;
                a.long_value = argv[++i];
            }
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); k++) {
                if (!std::strchr(c.flags, arg[k])) return false;
                a.flags += arg[k];
            }
        } else {
            a.operands.push_back(arg);
        }
    }
    int n = static_cast<int>(a.operands.size());
    return n >= c.min_operands && (c.max_operands < 0 || n <= c.max_operands);
}

// Opens, locks and loads the image; false, with the status set, when it
// cannot be had.
bool load(Run& r, LockMode mode) {
    std::string reason;
    DiskProblem p = open_image(r.image_path.c_str(), mode, r.disk, r.fs.image, &reason);
    if (const char* note = journal_note(r.disk.journal)) say(r, r.disk.journal_path, note);
    if (p != DiskProblem::kNone) {
        say(r, r.image_path, problem_text(p, r.disk, reason));
        r.status = problem_status(p);
        return false;
    }
    // A get -f or a map --svg that names the image must not cut it short
    // while its blocks are still being read from it.
    host_protect_file(r.disk.fd);
    reset_session(r.fs);
    r.fs.clock = tool_time_text;
    return true;
}

// Runs the command on the image: loaded once, saved once when the command
// changed it and nothing was refused.
void run_on_image(const Command& c, Run& r, const Args& a) {
    if (!load(r, c.access == Access::kChange ? LockMode::kExclusive : LockMode::kShared)) return;
    if (c.access == Access::kChange && !image_is_sound(r.fs.image)) {
        refuse(r, r.image_path, "the image is damaged, so nothing is changed (korvel-img check lists the faults)");
        return;
    }
    c.run(r, a);
    if (c.access != Access::kChange || r.status != kExitOk) return;
    SaveResult s = save_image(r.fs.image, r.disk);
    if (s != SaveResult::kOk)
        refuse(r, r.image_path, std::string("cannot be saved: ") + save_reason(s) + "; " + save_aftermath(s));
}

int run_command(const Command& c, Run& r, const Args& a) {
    r.command = c.name;
    std::string problem;
    if (!tool_clock_setup(&problem)) return usage(c.name, problem.c_str());
    if (c.access == Access::kNone) c.run(r, a);
    else run_on_image(c, r, a);
    close_disk(r.disk);
    if (!r.out.empty() && !host_write_stdout(r.out.data(), r.out.size()) && r.status == kExitOk) r.status = kExitFailed;
    return r.status;
}


// ------------------------------------------------------------- batches

// A longer line is refused: a path holds at most a few thousand bytes.
constexpr std::size_t kBatchLineMost = 1 << 16;

enum class BatchRead { kLine, kTooLong, kEnd, kFailed };

// The next line of f, without its line break; the bytes past kBatchLineMost
// are read and dropped (kTooLong).
BatchRead read_batch_line(std::FILE* f, std::string& line) {
    line.clear();
    bool too_long = false;
    bool any = false;
    int c = 0;
    while ((c = std::getc(f)) != EOF && c != '\n') {
        any = true;
        if (line.size() < kBatchLineMost) line.push_back(static_cast<char>(c));
        else too_long = true;
    }
    if (c == EOF && std::ferror(f)) return BatchRead::kFailed;
    if (c == EOF && !any) return BatchRead::kEnd;
    return too_long ? BatchRead::kTooLong : BatchRead::kLine;
}

enum class SplitResult { kOk, kOpenQuote, kEndsInBackslash };

// Splits a line into words as a POSIX shell does, without expansions: blanks
// and tabs part words; a backslash keeps the next byte; single quotes keep
// every byte up to the next; double quotes too, but for a backslash before
// one of $ ` " \, which keeps that byte; a # that starts a word starts a
// comment to the end of the line.
SplitResult split_words(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\\') {
            if (++i >= line.size()) return SplitResult::kEndsInBackslash;
            word += line[i];
            in_word = true;
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return SplitResult::kOpenQuote;
            word.append(line, i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            for (i++;; i++) {
                if (i >= line.size()) return SplitResult::kOpenQuote;
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size() && std::strchr("$`\"\\", line[i + 1])) i++;
                word += line[i];
            }
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return SplitResult::kOk;
}

// A line of a batch: its command and arguments, once parsed.
struct BatchLine {
    const Command* command = nullptr;   // nullptr: a blank or comment line
    Args args;
};

struct Batch {
    std::string path;       // as given; "-" for standard input
    std::FILE* source = nullptr;
    std::FILE* spool = nullptr;   // standard input, kept for the second pass
    long line = 0;
};

// "korvel-img: FILE:LINE: TEXT" on standard error.
void batch_say(const Batch& b, const std::string& text) {
    std::fprintf(stderr, "korvel-img: %s:%ld: %s\n", shown(b.path).c_str(), b.line, text.c_str());
}

// Parses one line; false, said with its place, when it is no command the
// batch can run.
bool parse_batch_line(const Batch& b, const std::string& text, BatchRead read, BatchLine& out) {
    out = BatchLine{};
    if (read == BatchRead::kTooLong) {
        batch_say(b, "the line is longer than " + std::to_string(kBatchLineMost) + " bytes");
        return false;
    }
    std::vector<std::string> words;
    SplitResult split = split_words(text, words);
    if (split != SplitResult::kOk) {
        batch_say(b, split == SplitResult::kOpenQuote ? "a quote is not closed on its line"
                                                      : "the line ends in a backslash");
        return false;
    }
    if (words.empty()) return true;
    const Command* c = find_command(words[0].c_str());
    if (!c) {
        batch_say(b, shown(words[0]) + ": no such command; korvel-img --help lists them");
        return false;
    }
    if (c->access == Access::kNone) {
        // Both work on image files of their own, as saved: the batch's
        // changes reach its image only at its end.
        batch_say(b, std::string(c->name) +
                         (c->run == cmd_mkfs ? ": makes a new image file, which a batch cannot work on: run it before"
                                             : ": compares image files as saved, which a batch changes only at its end: "
                                               "run it on its own"));
        return false;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    if (!parse_args(*c, static_cast<int>(argv.size()), argv.data(), 1, out.args)) {
        batch_say(b, std::string(c->name) + ": usage: " + c->name + " " + c->usage);
        return false;
    }
    if (b.path == "-" && c->name == std::string("put") && out.args.operands[0] == "-") {
        batch_say(b, "put: standard input holds the batch, so it cannot be put");
        return false;
    }
    out.command = c;
    return true;
}

// The first pass: every line parsed, the strongest access the lines need, and
// standard input kept in a temporary file for the second. False, said, on a
// line that cannot run or a file that cannot be read.
bool scan_batch(Batch& b, Access* strongest) {
    std::string text;
    BatchLine line;
    for (b.line = 1;; b.line++) {
        BatchRead read = read_batch_line(b.source, text);
        if (read == BatchRead::kEnd) break;
        if (read == BatchRead::kFailed) {
            batch_say(b, "cannot be read (" + host_error_text() + ")");
            return false;
        }
        if (!parse_batch_line(b, text, read, line)) return false;
        if (line.command && line.command->access == Access::kChange) *strongest = Access::kChange;
        if (line.command && *strongest == Access::kNone) *strongest = Access::kRead;
        if (b.spool && (std::fwrite(text.data(), 1, text.size(), b.spool) != text.size() ||
                        std::fputc('\n', b.spool) == EOF)) {
            batch_say(b, "standard input cannot be kept for the run (" + host_error_text() + ")");
            return false;
        }
    }
    if (b.spool) {
        b.source = b.spool;
        if (std::fflush(b.spool) != 0) return false;
    }
    std::rewind(b.source);
    return true;
}

// Runs every line on one load, stopping at the first that is refused; saves
// once at the end when a line changes the image and nothing was refused.
void run_batch_lines(Run& r, Batch& b, Access strongest) {
    r.command = "-f";
    r.where = shown(b.path) + ": ";
    if (!load(r, strongest == Access::kChange ? LockMode::kExclusive : LockMode::kShared)) return;
    std::string text;
    BatchLine line;
    bool sound_checked = false;
    for (b.line = 1; r.status == kExitOk; b.line++) {
        BatchRead read = read_batch_line(b.source, text);
        if (read == BatchRead::kEnd) break;
        // The file may have changed since the first pass: each line is taken again.
        if (read == BatchRead::kFailed || !parse_batch_line(b, text, read, line)) {
            r.status = kExitFailed;
            break;
        }
        if (!line.command) continue;
        r.command = line.command->name;
        r.where = shown(b.path) + ":" + std::to_string(b.line) + ": ";
        if (line.command->access == Access::kChange && !sound_checked) {
            sound_checked = true;
            if (!image_is_sound(r.fs.image))
                return refuse(r, r.image_path,
                              "the image is damaged, so nothing is changed (korvel-img check lists the faults)");
        }
        line.command->run(r, line.args);
        if (!r.out.empty() && !host_write_stdout(r.out.data(), r.out.size()) && r.status == kExitOk)
            r.status = kExitFailed;
        r.out.clear();
    }
    if (strongest != Access::kChange || r.status != kExitOk) return;
    r.command = "-f";
    r.where = shown(b.path) + ": ";
    SaveResult s = save_image(r.fs.image, r.disk);
    if (s != SaveResult::kOk)
        refuse(r, r.image_path, std::string("cannot be saved: ") + save_reason(s) + "; " + save_aftermath(s));
}

int run_batch(Run& r, const std::string& path) {
    Batch b;
    b.path = path;
    r.batch = true;
    b.source = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (!b.source) {
        std::fprintf(stderr, "korvel-img: %s: cannot be read (%s)\n", shown(path).c_str(), host_error_text().c_str());
        return kExitUsage;
    }
    if (path == "-") b.spool = std::tmpfile();
    Access strongest = Access::kNone;
    if (path == "-" && !b.spool) {
        std::fprintf(stderr, "korvel-img: -: no temporary file to keep the batch in (%s)\n", host_error_text().c_str());
        r.status = kExitUsage;
    } else if (!scan_batch(b, &strongest)) {
        r.status = kExitUsage;
    } else if (strongest != Access::kNone) {
        run_batch_lines(r, b, strongest);
    }
    close_disk(r.disk);
    if (b.spool) std::fclose(b.spool);
    if (path != "-") std::fclose(b.source);
    return r.status;
}

}  // namespace

int main(int argc, char** argv) {
    Run r;
    std::string batch;
    bool batch_given = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help_text().c_str(), stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvel-img %s\n", KORVEL_VERSION);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
            batch = argv[++i];
            batch_given = true;
            continue;
        }
        if (std::strcmp(argv[i], "-i") != 0 || i + 1 >= argc)
            return usage("usage", "korvel-img [-i IMAGE] COMMAND [ARGUMENTS]; korvel-img --help lists the commands");
        r.image_path = argv[++i];
    }
    if (batch_given && i < argc) return usage("usage", "korvel-img [-i IMAGE] -f FILE: the commands are in FILE");
    if (batch_given) return run_batch(r, batch);
    if (i >= argc) return usage("usage", "korvel-img [-i IMAGE] COMMAND [ARGUMENTS]; korvel-img --help lists the commands");
    const Command* c = find_command(argv[i]);
    if (!c) return usage(argv[i], "no such command; korvel-img --help lists them");
    Args a;
    if (!parse_args(*c, argc, argv, i + 1, a)) return usage_of(*c);
    return run_command(*c, r, a);
}
