// The image checker: walks a disk image from the root and reports every rule
// of the format that it breaks, each in one plain sentence.
//
// What a sound image keeps:
//   - blocks 0 to 81 are in use; every block has state '0' or '1';
//   - a used entry's chain runs through data blocks (82 to 10239) that are in
//     use, ends with -1, has no loop, and holds max(1, ceil(size/1024)) blocks;
//     a directory is one data block whose next is -1;
//   - no block lies in two chains, and no data block is in use outside all of
//     them; a free block has next -1;
//   - in every directory, "." holds its own block and ".." its parent's (the
//     root's ".." holds 81), with is_root 1 exactly where they designate the
//     root; entries 2 to 16 have is_root 0; a used entry has link_block equal
//     to first_block, a free one name "", kind '0', size 0 and link_block -1;
//   - names are NUL-terminated within their 9 bytes, not empty, and distinct
//     among entries 2 to 16; file_count and dir_count match the entries.
//
// The checker trusts nothing in the image: every block number is range
// checked before use, every chain walk is bounded by the blocks it has not yet
// seen, and the tree is walked with a visited set, so it ends on any bytes.
#pragma once

#include <string>
#include <vector>

#include "fs/session.h"

// Sentences kept in a report; the faults beyond them are only counted.
constexpr int kCheckMaxReported = 200;

struct CheckReport {
    std::vector<std::string> faults;  // at most kCheckMaxReported sentences
    int fault_count = 0;              // every fault found, also those not kept
    int files = 0;                    // files reached from the root
    int dirs = 0;                     // subdirectories reached, the root not counted
    int blocks_used = 0;              // blocks 0 to 10239 whose state is not '0'
    int blocks_free = 0;              // blocks whose state is '0'
};

// Checks the image. Returns the number of faults (0 for a sound image).
int check_image(const Image& img, CheckReport& report);

// Checks fs.image as check_image does, and the state around it: the current
// directory is a directory of the tree; every open slot names a file of the
// tree by its first block and name, with position equal to its size; free
// slots are empty; no two slots hold one name; open_count counts the slots in
// use. Returns the number of faults.
int check_fs_state(const FsState& fs, CheckReport& report);

// "3 files, 1 directory besides the root, 86 blocks used, 10154 free"
std::string check_summary(const CheckReport& report);

// What korvel-check prints for the image file at path: each kept sentence on
// a line, the number of the others, then "path is sound: <summary>" or
// "path is damaged, N faults: <summary>".
void check_report_text(const char* path, const CheckReport& report, std::string& out);
