// Files and the open-file table: create, open, close and delete files of the
// current directory. Open files are known by name alone: a slot does not
// record the directory its file was opened in.
#include <cstring>

#include "fs/fs.h"

namespace {

void clear_slot(FsState& fs, int s) {
    OpenFileSlot& slot = fs.open_files.slots[s];
    slot.name[0] = '\0';
    slot.first_block = kNoBlock;
    slot.position = 0;
    fs.open_files.slot_state[s] = -1;
}

// Gives the chain from first back, block by block. Each block's next is set
// to -1 before the walk goes on, so a chain that loops back ends there; a
// number that is no data block ends it too.
void free_chain(FsState& fs, int32_t first) {
    int32_t b = first;
    for (int steps = 0; is_data_block(b) && steps < kBlockCount; steps++) {
        FatEntry& fat = fat_entry(fs, b);
        int32_t next = fat.next;
        fat.next = kNoBlock;
        fat.state = kStateFree;
        b = next;
    }
}

}  // namespace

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

// Returns 0; -1 for a name of more than 8 characters, -2 when entries 2-16
// are all used, -3 when five files are open, -4 when the name is taken, -5
// when no data block is free. The checks run in this order.
int create_file(FsState& fs, const char* name) {
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(kNameMax)) return -1;
    DirBlock& d = current_dir(fs);
    int i = free_entry(d);
    int taken = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return -2;
    if (fs.open_files.open_count >= kOpenSlots) return -3;
    if (taken >= 0) return -4;
    int k = allocate_block(fs);
    if (k == kNoBlock) return -5;

    fill_entry(fs, d.entries[i], name, kKindFile, 0, k);
    d.file_count = add_wrapping(d.file_count, 1);
    return 0;
}

// Returns 0; -1 when no entry 2-16 has the name, -4 when it is a directory,
// -2 when a slot holds the name (in whatever directory it was opened), -3
// when five files are open. The new slot's position is the file's size.
int open_file(FsState& fs, const char* name) {
    DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return -1;
    const DirEntry& e = d.entries[i];
    if (e.kind == kKindDir) return -4;
    if (find_open_slot(fs, name) >= 0) return -2;
    if (fs.open_files.open_count >= kOpenSlots) return -3;
    int s = 0;
    while (s < kOpenSlots && fs.open_files.slots[s].first_block != kNoBlock) s++;
    if (s == kOpenSlots) return -3;

    OpenFileSlot& slot = fs.open_files.slots[s];
    std::strcpy(slot.name, name);  // found among the entries, so at most 8 characters
    slot.first_block = e.first_block;
    slot.position = e.size;
    fs.open_files.open_count++;
    fs.open_files.slot_state[s] = 1;
    return 0;
}

// Returns 0; -1 when no slot holds the name. Works from any directory.
int close_file(FsState& fs, const char* name) {
    int s = find_open_slot(fs, name);
    if (s < 0) return -1;
    clear_slot(fs, s);
    fs.open_files.open_count--;
    return 0;
}

// Returns 0; -1 when no entry 2-16 has the name, -3 when it is a directory,
// -2 when a slot holds the name. The file's blocks become free; their content
// stays.
int delete_file(FsState& fs, const char* name) {
    DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return -1;
    DirEntry& e = d.entries[i];
    if (e.kind != kKindFile) return -3;
    if (find_open_slot(fs, name) >= 0) return -2;

    free_chain(fs, e.first_block);
    clear_entry(e);
    d.file_count = add_wrapping(d.file_count, -1);
    return 0;
}

void reset_open_slots(FsState& fs) {
    for (auto& s : fs.open_files.slots) {
        s.name[0] = '\0';
        s.first_block = kNoBlock;
        s.position = 0;
    }
    fs.open_files.open_count = 0;
}
