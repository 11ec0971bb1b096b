// What the parts of korvel-mount share: the one mounted image and its state,
// and the saver that writes its changes back. mount_state.cpp holds the
// state and the background saver, mount_ops.cpp the callbacks libfuse calls
// and their errno tables, mount_main.cpp the arguments, the loading of the
// image and main.
//
// libfuse runs single-threaded; the background saver shares one mutex with
// the callbacks, because the file-system code is not thread-safe. A save
// writes from a copy of the image of its own (Mount::saved), brought up to
// date under the lock with the blocks changed since; the background saver
// then writes it out without the lock, so that the mount goes on serving
// meanwhile.
#pragma once

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fs/session.h"
#include "tools/tool.h"

// How long the kernel may keep names and attributes: nothing but this process
// changes the disk, and every change passes through the kernel.
constexpr double kCacheSeconds = 60.0;

// A file open through the mount, shared by all its descriptors; fi->fh holds
// its handle. While the file has a name it is found at its entry, which is
// checked against its first block at each use. Once the name is gone (an
// unlink, or another file renamed over it) the file is detached, as on any
// Linux directory: its entry is kept here and its chain stays taken in
// memory until the last close, while every save writes that chain as free,
// so that no saved image holds blocks that no entry owns. libfuse names a
// detached file by a hidden name of its own until the last close.
struct OpenFile {
    int32_t dir = kNoBlock;          // the directory holding its entry; kNoBlock once detached
    int entry = -1;
    int32_t first_block = kNoBlock;  // what the file is known by
    int users = 0;                   // descriptors open on it
    DirEntry detached{};             // its entry, once detached
    std::string hidden;              // the name libfuse gives it, once detached
};

struct Mount {
    DiskFile disk;                     // open and locked for the mount's whole life
    FsState fs;
    std::string image;                 // absolute path of the image file
    bool read_only = false;
    // -o shorten: a name longer than 8 bytes is accepted and stored under its
    // tilde name; the long name is served until the unmount, then only the
    // short one remains.
    bool shorten = false;
    std::map<std::pair<int32_t, std::string>, std::string, std::less<>> short_of;  // (dir, long name): short name
    std::map<std::pair<int32_t, std::string>, std::string, std::less<>> long_of;   // (dir, short name): long name
    long long mounted_at = 0;          // the root's time: it has no entry of its own
    // The image as the saves write it: fs.image as it was when a save last
    // took its changes, block for block; the blocks it has not read yet it
    // reads from the file, as fs.image does. Only the save under way uses it.
    Image saved;
    std::mutex lock;                   // held by every callback and by the saver
    std::condition_variable wake;      // the saver's: a change, or the end
    std::condition_variable save_done; // a background save has ended
    std::thread saver;
    bool stopping = false;
    bool saving = false;               // the saver is writing `saved`, without the lock
    bool unsaved = false;              // a change was made since the last save took its changes
    std::chrono::steady_clock::time_point unsaved_since;  // the first of them
    std::chrono::steady_clock::time_point last_change;
    std::chrono::steady_clock::time_point failed_at;      // the last failed save
    bool failure_unreported = false;   // a save failed and no fsync or release said so yet
    std::bitset<static_cast<std::size_t>(kBlockCount) * kDirEntries> noted;  // hidden names told
    std::map<uint64_t, OpenFile> open_files;  // by handle
    std::map<int64_t, uint64_t> open_at;      // the handle open at dir * kDirEntries + entry
    std::map<std::string, uint64_t, std::less<>> hidden;  // the handle of a detached file by its hidden name
    uint64_t next_handle = 1;                 // 0 is no handle
};

// The one mount of this process.
extern Mount g;

using Guard = std::lock_guard<std::mutex>;

// The saver's copy of the image just loaded into fs.image; false when there
// is no memory for it.
bool start_saved_copy();
// A change was made: the saver saves it once changes pause, and within a
// few seconds while they go on.
void note_change();
// Saves what changed since the last save, after the background save under
// way, if any; false when the save failed. `hold` holds the lock.
bool save_changes(std::unique_lock<std::mutex>& hold);
// EIO once after a save failed, for the first fsync or release after it.
int report_failed_save();
// The background saver's loop, and its end.
void run_saver();
void stop_saver();

// The open files; the lock is held. open_handle takes a descriptor on the
// file of entry `entry` of dir, shared with those already open on it;
// open_file_of finds the file of a handle (nullptr for none), open_file_at
// the file open at an entry (nullptr for none); close_handle gives a
// descriptor back, and the last one of a detached file its chain.
uint64_t open_handle(int32_t dir, int entry);
OpenFile* open_file_of(uint64_t handle);
OpenFile* open_file_at(int32_t dir, int entry);
void close_handle(uint64_t handle);
// The open file's entry now lies at dir/entry (after a rename).
void move_open_file(OpenFile& file, int32_t dir, int entry);

// One block of a chain and its block-table entry.
struct ChainLink {
    int32_t block;
    FatEntry fat;
};
// The links of the chain from first, at most kBlockCount.
std::vector<ChainLink> chain_links(const Image& img, int32_t first);
// Puts the links back into the block table: a chain given back is taken again.
void restore_chain(Image& img, const std::vector<ChainLink>& links);

// The open file's name is gone and its chain taken again: from now on it
// lives on as `kept`, its entry as it was, known by the hidden name.
void detach_open_file(OpenFile& file, const DirEntry& kept, std::string_view hidden);
// The handle of the detached file of that hidden name, or 0.
uint64_t hidden_handle(std::string_view hidden);

// The callbacks, for fuse_new.
fuse_operations operations();
