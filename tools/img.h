// What the files of korvel-img share: a run over one image, the arguments of
// its command, and the helpers every command uses. img_main.cpp holds the
// command table, the argument parsing and the run; img_read.cpp the commands
// that only read (ls, tree, cat, stat, df, map, check); img_copy.cpp the ones
// that copy between host and image (get, put); img_change.cpp the ones that
// change the image in place (mkdir, rm, rmdir) and mkfs; img_views.cpp
// the ones that show its inside to a learner (block, table, diff, view);
// img_trace.cpp the trace of a shell session for people (trace).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "os/host_tree.h"
#include "tools/tool.h"

// What a command does with the image.
enum class Access { kNone, kRead, kChange };

struct Args {
    std::string flags;                  // the single-letter options given
    std::vector<std::string> operands;
    std::string long_value;             // the value of the command's first long option
    bool long_given = false;
    std::vector<std::string> switches;  // its further long options given ("--chains")
    bool has(char f) const { return flags.find(f) != std::string::npos; }
    bool has_switch(const std::string& name) const {
        for (const std::string& s : switches)
            if (s == name) return true;
        return false;
    }
};

struct Run {
    const char* command = "";
    std::string image_path = kImageFileName;
    DiskFile disk;                      // open and locked while the run uses the image
    FsState fs;
    std::string out;                    // standard output, written at the end
    int status = kExitOk;
    // A batch (-f FILE) runs its lines on one load: the image stays open
    // from the first line to the save, and each line's output goes out as
    // it ends. `where` ("cmds.txt:12: ") stands before the command in its lines.
    bool batch = false;
    std::string where;
};

struct Command {
    const char* name;
    const char* usage;        // behind "korvel-img [-i IMAGE] name"
    const char* summary;
    const char* flags;        // its single-letter options
    // Its long options, separated by blanks ("--svg --chains"), or "". The
    // first takes a value when long_takes_value; the others never do.
    const char* long_option;
    bool long_takes_value;
    Access access;
    int min_operands;
    int max_operands;         // -1: any number
    void (*run)(Run&, const Args&);
};

// ------------------------------------------------------------- messages

// "korvel-img: COMMAND: WHAT: TEXT" on standard error ("korvel-img:
// FILE:LINE: COMMAND: WHAT: TEXT" in a batch).
void say(const Run& r, const std::string& what, const std::string& text);
// Says it, and the run is refused (status 1): nothing is saved.
void refuse(Run& r, const std::string& what, const std::string& reason);
void in_use(Run& r, const std::string& path);

// The shell's refusals as reasons, by result code.
const char* create_reason(CreateFileResult r);
const char* make_dir_reason(MakeDirResult r);
const char* remove_dir_reason(RemoveDirResult r);
const char* delete_reason(DeleteFileResult r);
const char* open_reason(OpenFileResult r);
const char* lookup_reason(LookupResult r);
const char* append_reason(AppendResult r);

// ------------------------------------------------------------- the image

// A path as typed, in its one form: '/' separated from the root.
std::string normal_path(const std::string& path);
// Finds path; refused when it is not there.
bool find(Run& r, const std::string& path, TreeNode* node);
// The entry of node; nullptr for the root.
const DirEntry* entry_of(const Run& r, const TreeNode& node);
std::string created_text(const DirEntry& e);
// The block of the entry named name in the directory in block dir, after it
// was made there.
int32_t block_of(const Run& r, int32_t dir, const std::string& name);

// The blocks the chain of a file of `size` bytes holds: max(1, ceil(size /
// 1024)); a negative size counts as 0.
int blocks_for_size(int32_t size);
// A file's chain may end before its size does (a damaged image): when the
// `held` bytes read from it are fewer than e's size, says how many it holds
// and the run is refused (status 1). The bytes held are still given.
void say_if_short(Run& r, const std::string& what, const DirEntry& e, std::size_t held);

// A file for standard output, and its path as shown in a line about it.
struct SentFile {
    DirEntry entry;
    std::string what;
};
// Writes the files' bytes to standard output in order (as read_chain gives
// them), a run of consecutive blocks at a time straight from the image: no
// file is copied in memory, however many are sent. Every block they take is
// read first and each short chain said (say_if_short); the image is then let
// go, so that a reader of the output who waits holds no one else up.
void send_files(Run& r, const std::vector<SentFile>& files);

// ------------------------------------------------------------- host files

// Splits a host path into the folder that holds it and its last component.
void split_host_path(const std::string& host, std::string* folder, std::string* base);
// Writes bytes to the host file `base` in folder; a refusal names `what`.
// False on a refusal.
bool write_host_file(Run& r, HostFolder folder, const std::string& base, const std::string& bytes, bool replace,
                     const std::string& what);

// ------------------------------------------------------------- the commands

void cmd_ls(Run& r, const Args& a);
void cmd_tree(Run& r, const Args& a);
void cmd_cat(Run& r, const Args& a);
void cmd_stat(Run& r, const Args& a);
void cmd_df(Run& r, const Args& a);
void cmd_map(Run& r, const Args& a);
void cmd_check(Run& r, const Args& a);
void cmd_get(Run& r, const Args& a);
void cmd_put(Run& r, const Args& a);
void cmd_mkdir(Run& r, const Args& a);
void cmd_rm(Run& r, const Args& a);
void cmd_rmdir(Run& r, const Args& a);
void cmd_mkfs(Run& r, const Args& a);
void cmd_block(Run& r, const Args& a);
void cmd_table(Run& r, const Args& a);
void cmd_diff(Run& r, const Args& a);
void cmd_view(Run& r, const Args& a);
void cmd_trace(Run& r, const Args& a);
