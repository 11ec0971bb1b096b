// The image mender: brings a damaged image back to the rules the checker
// (check.h) keeps, losing no byte of a file that it can keep.
//
// Two modes. kPreen mends only what is certain and loses nothing: the
// counts, the states and nexts of the block table, "." and "..", is_root,
// link_block, free entries that are not empty, a directory block's next, and
// the lost chains (blocks in use that no entry reaches), which it frees when
// they hold only zero bytes and otherwise reconnects as files under FOUND in
// the root. Whatever else it meets it leaves, and says so. kYes mends that
// too, each time with the choice that keeps the most: chains cut at a loop or
// a bad next, sizes cut to what the chain holds, shared tails given to the
// file whose size fits them and copied for the other as far as its size
// needs them, entries that hold nothing removed, bad names renamed.
//
// The order of the mends is fixed: directories from the root in slot order,
// depth first (with "." and "..", the entries and the counts of each); then
// the files' chains in the same order; then the block table; then the lost
// chains in block order. So one image and one time text give one result.
//
// It prints nothing: each mend is a line of the report, naming the block,
// the entry or the path and the values before and after. It changes the image
// in memory only (through the edit_* functions); the caller saves it.
#pragma once

#include <string>
#include <vector>

#include "fs/image.h"

enum class RepairMode : int {
    kPreen = 0,   // certain mends only (korvel-check -p)
    kYes = 1,     // every mend, keeping the most (korvel-check -y)
};

struct RepairReport {
    std::vector<std::string> lines;   // the mends and what was left, in the order met
    int mended = 0;                   // lines that say what was mended
    int left = 0;                     // lines that say what was left as it was
    int left_for_yes = 0;             // of those, what kYes would mend
};

enum class RepairResult : int {
    kMended = 0,      // every fault met was mended (or there was none)
    kLeft = -1,       // some damage is left: see the report
};

// Mends img. `now` is the 24-character time text given to the entries it
// makes (FOUND and what it holds).
RepairResult repair_image(Image& img, RepairMode mode, const char* now, RepairReport& report);
