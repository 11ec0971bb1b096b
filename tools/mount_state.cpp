// korvel-mount's state and its background saver: the image is saved at
// fsync, at unmount, soon after changes pause, and within a few seconds of a
// change while they go on.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "os/process.h"
#include "tools/mount.h"

namespace {

using SaverClock = std::chrono::steady_clock;

// Changes are saved once none has come for kQuietFor (a copy through the
// mount sends its requests microseconds apart), and at most kSaveAfter after
// the first unsaved one while they go on; the saver wakes every kSaverTick
// at the least, so that nothing waits more than 5 seconds. After a failed
// save the next is tried kSaveAfter later.
constexpr auto kQuietFor = std::chrono::milliseconds(1);
constexpr auto kSaveAfter = std::chrono::milliseconds(4000);
constexpr auto kSaverTick = std::chrono::milliseconds(200);

int64_t entry_key(int32_t dir, int entry) { return static_cast<int64_t>(dir) * kDirEntries + entry; }

// The chains of detached files are given back in the saver's copy for a
// save and taken again after it: the image saved holds no blocks that no
// entry owns, and the files' bytes stay where they are, in memory and in the
// image file.
std::vector<std::vector<ChainLink>> give_back_detached_chains() {
    std::vector<std::vector<ChainLink>> held;
    for (const auto& [handle, file] : g.open_files) {
        if (file.dir != kNoBlock) continue;
        held.push_back(chain_links(g.saved, file.first_block));
        free_chain(g.saved, file.first_block);
    }
    return held;
}

// Brings the saver's copy up to date: the blocks changed in fs.image since
// the last save took its changes go over, and count as changed there until
// a save writes them. The lock is held.
void take_changes() {
    Image& from = g.fs.image;
    Image& to = g.saved;
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBlockCount); b++) {
        if (!from.changed.test(b)) continue;
        std::memcpy(to.disk->blocks[b].bytes, from.disk->blocks[b].bytes, kBlockSize);
        to.unread.reset(b);
        to.changed.set(b);
    }
    from.changed.reset();
    to.free_in_table = from.free_in_table;
    to.recount = from.recount;
    if (from.read_failed) to.read_failed = true;
    g.unsaved = false;
}

// The outcome of a save, told once; a failed one leaves its changes in the
// saver's copy for the next.
bool note_outcome(SaveResult r) {
    if (r == SaveResult::kOk) return true;
    if (!g.failure_unreported)
        host_message("korvel-mount: " + g.image + ": the save failed (" + save_reason(r) +
                     "); the image on disk is the last one saved");
    g.failure_unreported = true;
    g.unsaved = true;
    g.unsaved_since = g.failed_at = SaverClock::now();  // tried again after the same wait
    return false;
}

// A pause saves the changes unless a save failed lately: then they wait
// for kSaveAfter, so that a disk that keeps failing is not tried again and
// again.
bool pause_saves(SaverClock::time_point now) {
    if (!g.unsaved) return false;
    return g.failed_at == SaverClock::time_point{} || now - g.failed_at >= kSaveAfter;
}

// A background save is due: changes paused, or waited long enough.
bool save_due(SaverClock::time_point now) {
    if (!g.unsaved) return false;
    return now - g.unsaved_since >= kSaveAfter || (pause_saves(now) && now - g.last_change >= kQuietFor);
}

// When the saver looks next: at the end of the pause that would save, at
// the latest a tick from now.
SaverClock::time_point next_look(SaverClock::time_point now) {
    SaverClock::time_point at = now + kSaverTick;
    if (pause_saves(now) && g.last_change + kQuietFor < at) at = g.last_change + kQuietFor;
    return at;
}

// Takes the changes under the lock, then writes them with the lock given
// up, so that the callbacks go on meanwhile.
void save_in_background(std::unique_lock<std::mutex>& hold) {
    take_changes();
    std::vector<std::vector<ChainLink>> held = give_back_detached_chains();
    g.saving = true;
    hold.unlock();
    SaveResult r = save_image(g.saved, g.disk);
    hold.lock();
    for (const std::vector<ChainLink>& links : held) restore_chain(g.saved, links);
    g.saving = false;
    note_outcome(r);
    g.save_done.notify_all();
}

}  // namespace

Mount g;

std::vector<ChainLink> chain_links(const Image& img, int32_t first) {
    std::vector<ChainLink> links;
    int32_t b = first;
    for (int steps = 0; is_data_block(b) && steps < kBlockCount; steps++) {
        links.push_back({b, fat_entry(img, b)});
        b = chain_next(img, b);
    }
    return links;
}

void restore_chain(Image& img, const std::vector<ChainLink>& links) {
    for (const ChainLink& link : links) edit_fat_entry(img, link.block) = link.fat;
}

uint64_t open_handle(int32_t dir, int entry) {
    if (OpenFile* open = open_file_at(dir, entry)) {
        open->users++;
        return g.open_at[entry_key(dir, entry)];
    }
    uint64_t handle = g.next_handle++;
    OpenFile& file = g.open_files[handle];
    file.dir = dir;
    file.entry = entry;
    file.first_block = dir_at(g.fs.image, dir).entries[entry].first_block;
    file.users = 1;
    g.open_at[entry_key(dir, entry)] = handle;
    return handle;
}

OpenFile* open_file_of(uint64_t handle) {
    auto it = g.open_files.find(handle);
    return it == g.open_files.end() ? nullptr : &it->second;
}

// The file open at an entry is the one there still: the same first block.
OpenFile* open_file_at(int32_t dir, int entry) {
    auto it = g.open_at.find(entry_key(dir, entry));
    if (it == g.open_at.end()) return nullptr;
    OpenFile* file = open_file_of(it->second);
    if (!file || file->first_block != dir_at(g.fs.image, dir).entries[entry].first_block) return nullptr;
    return file;
}

void close_handle(uint64_t handle) {
    OpenFile* file = open_file_of(handle);
    if (!file || --file->users > 0) return;
    if (file->dir == kNoBlock) {
        free_chain(g.fs.image, file->first_block);
        g.hidden.erase(file->hidden);
        note_change();
    } else {
        auto at = g.open_at.find(entry_key(file->dir, file->entry));
        if (at != g.open_at.end() && at->second == handle) g.open_at.erase(at);
    }
    g.open_files.erase(handle);
}

void move_open_file(OpenFile& file, int32_t dir, int entry) {
    auto it = g.open_at.find(entry_key(file.dir, file.entry));
    if (it == g.open_at.end()) return;
    uint64_t handle = it->second;
    g.open_at.erase(it);
    file.dir = dir;
    file.entry = entry;
    g.open_at[entry_key(dir, entry)] = handle;
}

void detach_open_file(OpenFile& file, const DirEntry& kept, std::string_view hidden) {
    auto it = g.open_at.find(entry_key(file.dir, file.entry));
    if (it != g.open_at.end()) {
        if (!hidden.empty()) g.hidden[std::string(hidden)] = it->second;
        g.open_at.erase(it);
    }
    file.dir = kNoBlock;
    file.entry = -1;
    file.detached = kept;
    file.hidden = hidden;
}

uint64_t hidden_handle(std::string_view hidden) {
    auto it = g.hidden.find(hidden);
    return it == g.hidden.end() ? 0 : it->second;
}

bool start_saved_copy() {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    if (!disk) return false;
    const Image& from = g.fs.image;
    // Only the blocks read so far: the rest it reads from the file itself.
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBlockCount); b++)
        if (!from.unread.test(b)) std::memcpy(disk->blocks[b].bytes, from.disk->blocks[b].bytes, kBlockSize);
    adopt_disk(g.saved, std::move(disk));
    g.saved.unread = from.unread;
    g.saved.source = from.source;
    g.saved.read_failed = from.read_failed;
    g.saved.changed = from.changed;
    g.saved.used_on_disk = from.used_on_disk;
    g.saved.free_in_table = from.free_in_table;
    g.saved.recount = from.recount;
    return true;
}

void note_change() {
    g.last_change = SaverClock::now();
    if (g.unsaved) return;
    g.unsaved = true;
    g.unsaved_since = g.last_change;
    g.wake.notify_one();
}

bool save_changes(std::unique_lock<std::mutex>& hold) {
    g.save_done.wait(hold, [] { return !g.saving; });
    if (!g.unsaved && g.fs.image.changed.none() && g.saved.changed.none()) return true;
    take_changes();
    std::vector<std::vector<ChainLink>> held = give_back_detached_chains();
    SaveResult r = save_image(g.saved, g.disk);
    for (const std::vector<ChainLink>& links : held) restore_chain(g.saved, links);
    return note_outcome(r);
}

int report_failed_save() {
    if (!g.failure_unreported) return 0;
    g.failure_unreported = false;
    return -EIO;
}

void run_saver() {
    std::unique_lock<std::mutex> hold(g.lock);
    while (!g.stopping) {
        g.wake.wait_until(hold, next_look(SaverClock::now()));
        if (!g.stopping && save_due(SaverClock::now())) save_in_background(hold);
    }
}

void stop_saver() {
    {
        Guard hold(g.lock);
        g.stopping = true;
    }
    g.wake.notify_all();
    if (g.saver.joinable()) g.saver.join();
}
