// The session over a loaded image: the image itself, the current directory
// and the path text of the prompt, the open-file table and the clock. The
// operations of dir.h, path.h, file.h and content.h act on it.
#pragma once

#include <cstdint>
#include <string>

#include "fs/image.h"

constexpr int kOpenSlots = 5;  // files open at once

// An open file, known by name alone. A free slot has name "", first_block -1
// and position 0.
struct OpenFileSlot {
    char name[12] = {};               // NUL-terminated; "" when free
    int32_t first_block = kNoBlock;   // -1 marks a free slot
    int32_t position = 0;             // where the next write appends; the file's size
};

// In memory only; never stored in the image.
struct OpenFileTable {
    OpenFileSlot slots[kOpenSlots];
    int32_t slot_state[kOpenSlots] = {-1, -1, -1, -1, -1};  // 1 open, -1 closed
    int32_t open_count = 0;
};

// Fills out with the 24-character local time and a NUL.
using TimeSource = void (*)(char out[25]);

struct FsState {
    Image image;
    int32_t current = kRootBlock;  // block of the current directory
    std::string path = "Root:";    // path text shown in the prompt
    OpenFileTable open_files;
    char time_text[25] = {};
    TimeSource clock = nullptr;    // nullptr: the local clock
};

// Makes the root current with the path text "Root:" and empties the open-file
// table, as every session over a freshly loaded image begins.
void reset_session(FsState& fs);

// Fills fs.time_text from fs.clock.
void time_text(FsState& fs);

const DirBlock& current_dir(const FsState& fs);
DirBlock& edit_current_dir(FsState& fs);

// The lowest slot in use (first_block not -1) holding name, or -1.
int find_open_slot(const FsState& fs, const char* name);
