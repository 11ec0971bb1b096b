/*
 * Creates, opens, closes and deletes files of the current directory, working on its entries and on
 * the session's table of open files. Each operation makes its checks first and returns at the
 * first that fails, and only then changes anything. Opening and closing touch the open-file table
 * alone, while creating and deleting change the image.
 */
#include "fs/file.h"

#include <cstring>

namespace {

// Resets both parallel arrays together; open_count is left to the caller.
void clear_slot(FsState& fs, int s) {
    fs.open_files.slots[s] = OpenFileSlot{};
    fs.open_files.slot_state[s] = -1;
}

}  // namespace

CreateFileResult create_file(FsState& fs, const char* name) {
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(kNameMax)) return CreateFileResult::kNameTooLong;
    const DirBlock& d = current_dir(fs);
    int i = free_entry(d);
    int taken = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return CreateFileResult::kDirFull;
    if (fs.open_files.open_count >= kOpenSlots) return CreateFileResult::kTooManyOpen;
    if (taken >= 0) return CreateFileResult::kNameTaken;
    // Asked for last, so that no other refusal can leave a block taken.
    int32_t k = allocate_block(fs.image);
    if (k == kNoBlock) return CreateFileResult::kDiskFull;

    // Must come before fill_entry, which is handed fs.time_text.
    time_text(fs);
    DirBlock& w = edit_current_dir(fs);
    fill_entry(fs.image, w.entries[i], name, kKindFile, 0, k, fs.time_text);
    w.file_count = add_wrapping(w.file_count, 1);
    return CreateFileResult::kOk;
}

OpenFileResult open_file(FsState& fs, const char* name) {
    const DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return OpenFileResult::kNotFound;
    const DirEntry& e = d.entries[i];
    if (e.kind == kKindDir) return OpenFileResult::kIsDir;
    if (find_open_slot(fs, name) >= 0) return OpenFileResult::kAlreadyOpen;
    if (fs.open_files.open_count >= kOpenSlots) return OpenFileResult::kTooManyOpen;
    // The lowest unused slot is taken, so one closed in the middle is filled again first.
    int s = 0;
    while (s < kOpenSlots && fs.open_files.slots[s].first_block != kNoBlock) s++;
    if (s == kOpenSlots) return OpenFileResult::kTooManyOpen;

    OpenFileSlot& slot = fs.open_files.slots[s];
    std::strcpy(slot.name, name);  // found among the entries, so at most 8 characters
    slot.first_block = e.first_block;
    slot.position = e.size;
    fs.open_files.open_count++;
    fs.open_files.slot_state[s] = 1;
    return OpenFileResult::kOk;
}

CloseFileResult close_file(FsState& fs, const char* name) {
    int s = find_open_slot(fs, name);
    if (s < 0) return CloseFileResult::kNotOpen;
    clear_slot(fs, s);
    fs.open_files.open_count--;
    return CloseFileResult::kOk;
}

DeleteFileResult delete_file(FsState& fs, const char* name) {
    const DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return DeleteFileResult::kNotFound;
    const DirEntry& e = d.entries[i];
    if (e.kind != kKindFile) return DeleteFileResult::kNotFile;
    // Slots know only names, so an open file of the same name from another directory also blocks
    // the deletion.
    if (find_open_slot(fs, name) >= 0) return DeleteFileResult::kIsOpen;

    remove_entry(fs.image, fs.current, i);
    return DeleteFileResult::kOk;
}
