#include "fs/session.h"

#include <cstring>

#include "os/clock.h"

void reset_session(FsState& fs) {
    fs.current = kRootBlock;
    fs.path = "Root:";
    fs.open_files = OpenFileTable{};
}

void time_text(FsState& fs) { (fs.clock ? fs.clock : local_time_text)(fs.time_text); }

const DirBlock& current_dir(const FsState& fs) { return dir_at(fs.image, fs.current); }

DirBlock& edit_current_dir(FsState& fs) { return edit_dir(fs.image, fs.current); }

int find_open_slot(const FsState& fs, const char* name) {
    for (int s = 0; s < kOpenSlots; s++) {
        const OpenFileSlot& slot = fs.open_files.slots[s];
        if (slot.first_block == kNoBlock) continue;
        if (strnlen(slot.name, sizeof slot.name) < sizeof slot.name &&
            std::strcmp(slot.name, name) == 0)
            return s;
    }
    return -1;
}
