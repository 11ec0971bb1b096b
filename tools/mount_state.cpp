// korvel-mount's state and its background saver: the image is saved at
// fsync, at unmount, and a few seconds after the first change not yet saved.
#include <string>
#include <vector>

#include "os/process.h"
#include "tools/mount.h"

namespace {

// A change is saved at most this long after it was made; the saver looks
// every kSaverTick, so that nothing waits more than 5 seconds.
constexpr auto kSaveAfter = std::chrono::milliseconds(4000);
constexpr auto kSaverTick = std::chrono::milliseconds(200);

int64_t entry_key(int32_t dir, int entry) { return static_cast<int64_t>(dir) * kDirEntries + entry; }

// The chains of detached files are given back for a save and taken again
// after it: the image saved holds no blocks that no entry owns, and the
// files' bytes stay where they are, in memory and in the image file.
std::vector<std::vector<ChainLink>> give_back_detached_chains() {
    std::vector<std::vector<ChainLink>> held;
    for (const auto& [handle, file] : g.open_files) {
        if (file.dir != kNoBlock) continue;
        held.push_back(chain_links(g.fs.image, file.first_block));
        free_chain(g.fs.image, file.first_block);
    }
    return held;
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

void note_change() {
    if (g.unsaved) return;
    g.unsaved = true;
    g.unsaved_since = std::chrono::steady_clock::now();
}

bool save_changes() {
    if (!g.unsaved && g.fs.image.changed.none()) return true;
    std::vector<std::vector<ChainLink>> held = give_back_detached_chains();
    SaveResult r = save_image(g.fs.image, g.disk);
    for (const std::vector<ChainLink>& links : held) restore_chain(g.fs.image, links);
    if (r != SaveResult::kOk) {
        if (!g.failure_unreported)
            host_message("korvel-mount: " + g.image + ": the save failed (" + save_reason(r) +
                         "); the image on disk is the last one saved");
        g.failure_unreported = true;
        g.unsaved_since = std::chrono::steady_clock::now();  // tried again after the same wait
        return false;
    }
    g.unsaved = false;
    return true;
}

int report_failed_save() {
    if (!g.failure_unreported) return 0;
    g.failure_unreported = false;
    return -EIO;
}

void run_saver() {
    std::unique_lock<std::mutex> hold(g.lock);
    while (!g.stopping) {
        g.wake.wait_for(hold, kSaverTick);
        if (g.unsaved && std::chrono::steady_clock::now() - g.unsaved_since >= kSaveAfter) save_changes();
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
