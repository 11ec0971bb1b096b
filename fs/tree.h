// Paths from the root and walks of the directory tree, for the tools that
// work on an image from the host (korvel-img, the mount). They only read the
// image; the operations of dir.h, file.h and content.h change it, run on the
// directory found here (set FsState::current to it).
//
// A path names an entry by its components from the root. '/' and '\' both
// separate them, and empty components are skipped, so "/docs/notes",
// "\docs\notes", "docs/notes" and "//docs\notes/" are one path, and "", "/"
// and "\" name the root. "." and ".." are names like any other: they are
// looked up among entries 2 to 16 (where the shell can create files of those
// names) and never lead to the directory itself or its parent. A component of
// more than 8 characters names nothing.
//
// Nothing in the image is trusted: a directory entry whose block cannot hold
// a directory is never entered, and a walk enters every directory block at
// most once, so a crafted image whose directories loop still ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/image.h"

enum class LookupResult : int {
    kOk = 0,
    kNotFound = -1,   // a component names no entry 2 to 16
    kNotDir = -2,     // a component before the last names a file, or a
                      // directory whose block cannot hold one
};

// What a path names: the root, or entry `entry` of the directory in block
// `parent`.
struct TreeNode {
    int32_t parent = kNoBlock;    // the directory holding the entry; -1 for the root
    int entry = -1;               // its index, 2 to 16; -1 for the root
    char kind = kKindDir;         // kKindFile or kKindDir, as the entry says
    int32_t block = kRootBlock;   // a directory's block or a file's first block, as stored
};

// The components of path in order, empty ones left out.
void split_path(std::string_view path, std::vector<std::string_view>& parts);

// Finds what path names. *node is set on kOk only.
LookupResult lookup_path(const Image& img, std::string_view path, TreeNode* node);

// Finds the directory that holds (or would hold) the last component of path,
// for creating it: every component but the last must name a directory. Sets
// *dir to that directory's block and *leaf to the last component ("" when
// path names the root; *dir is then 81).
LookupResult lookup_parent(const Image& img, std::string_view path, int32_t* dir, std::string* leaf);

// True for the root and for an entry of kind directory whose block can hold
// a directory (81 to 10239): a directory that can be listed and entered.
bool node_is_dir(const TreeNode& node);
// The directory block of a node for which node_is_dir holds.
int32_t node_dir_block(const TreeNode& node);

// The entry a node stands for; node must not be the root.
const DirEntry& node_entry(const Image& img, const TreeNode& node);

// The name stored in an entry, at most 8 bytes (9 when the NUL is missing).
std::string entry_name(const DirEntry& e);

// "/" + name below the root, prefix + "/" + name below any other directory.
std::string join_path(std::string_view prefix, std::string_view name);

// One entry reached by a walk.
struct TreeItem {
    std::string path;      // from the root, '/' separated, beginning with '/'
    TreeNode node;
    int depth = 0;         // 0 for the entries of the directory walked
};

// Appends every used entry 2 to 16 below directory block `dir`, whose path is
// `prefix` ("" for the root), to out: pre-order, slot order within a
// directory, each directory listed before its own entries. A directory whose
// block was entered before in this walk (or is `dir` itself) is listed but
// not entered again. The walk keeps its own stack: no recursion, whatever
// depth the image holds.
void walk_tree(const Image& img, int32_t dir, const std::string& prefix, std::vector<TreeItem>& out);

// A stored name, a path or a time text as a terminal may show it, in one form
// that keeps every byte: control bytes (below 0x20, and 0x7f) and '\' as \xNN
// in upper-case hex, every other byte as it stands (0x80 and up too, so that
// a UTF-8 name reads as itself). "a\x01b" stands for the three bytes a, 0x01,
// b, and "a\x5Cx01b" for the six of the typed text a\x01b.
std::string shown(std::string_view s);

// A one-byte field (a kind or a state) as it is shown: '1' when printable,
// 0xNN otherwise.
std::string shown_char(char ch);

// A count and its noun for people: "1 file", "2 files".
std::string counted(long long n, const char* one, const char* many);

// True when a name may be given to a file or directory on the host: not
// empty, not "." or "..", and without '/' or '\' (the shell stores all of
// these; copying them out could reach outside the target folder).
bool is_host_safe_name(std::string_view name);
