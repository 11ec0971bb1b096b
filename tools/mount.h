// What the parts of korvel-mount share: the one mounted image and its state,
// and the saver that writes its changes back. mount_state.cpp holds the
// state and the background saver, mount_ops.cpp the callbacks libfuse calls
// and their errno tables, mount_main.cpp the arguments, the loading of the
// image and main.
//
// libfuse runs single-threaded; the background saver shares one mutex with
// the callbacks, because the file-system code is not thread-safe.
#pragma once

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fs/session.h"
#include "tools/tool.h"

// How long the kernel may keep names and attributes: nothing but this process
// changes the disk, and every change passes through the kernel.
constexpr double kCacheSeconds = 60.0;

struct Mount {
    DiskFile disk;                     // open and locked for the mount's whole life
    FsState fs;
    std::string image;                 // absolute path of the image file
    bool read_only = false;
    long long mounted_at = 0;          // the root's time: it has no entry of its own
    std::mutex lock;                   // held by every callback and by the saver
    std::condition_variable wake;
    std::thread saver;
    bool stopping = false;
    bool unsaved = false;              // a change was made since the last save
    std::chrono::steady_clock::time_point unsaved_since;
    bool failure_unreported = false;   // a save failed and no fsync or release said so yet
    std::bitset<static_cast<std::size_t>(kBlockCount) * kDirEntries> noted;  // hidden names told
};

// The one mount of this process.
extern Mount g;

using Guard = std::lock_guard<std::mutex>;

// A change was made: the saver saves it within a few seconds.
void note_change();
// Saves what changed since the last save; false when the save failed. The
// lock is held.
bool save_changes();
// EIO once after a save failed, for the first fsync or release after it.
int report_failed_save();
// The background saver's loop, and its end.
void run_saver();
void stop_saver();

// The callbacks, for fuse_new.
fuse_operations operations();
