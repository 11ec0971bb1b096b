#include "fs/session.h"

#include "os/clock.h"

void reset_session(FsState& fs) {
    fs.current = kRootBlock;
    fs.path = "Root:";
    fs.open_files = OpenFileTable{};
}

void time_text(FsState& fs) { (fs.clock ? fs.clock : local_time_text)(fs.time_text); }

const DirBlock& current_dir(const FsState& fs) { return dir_at(fs.image, fs.current); }

DirBlock& edit_current_dir(FsState& fs) { return edit_dir(fs.image, fs.current); }

namespace {

// True when the slot holds name: the same bytes up to a NUL that lies within
// the slot's 12 bytes (a slot whose name lacks its NUL holds no name).
bool slot_has_name(const OpenFileSlot& slot, const char* name) {
    for (std::size_t k = 0; k < sizeof slot.name; k++) {
        if (slot.name[k] != name[k]) return false;
        if (name[k] == '\0') return true;
    }
    return false;
}

}  // namespace

int find_open_slot(const FsState& fs, const char* name) {
    for (int s = 0; s < kOpenSlots; s++) {
        const OpenFileSlot& slot = fs.open_files.slots[s];
        if (slot.first_block != kNoBlock && slot_has_name(slot, name)) return s;
    }
    return -1;
}
