// korvel-mount's state and its background saver: the image is saved at
// fsync, at unmount, and a few seconds after the first change not yet saved.
#include <string>

#include "os/process.h"
#include "tools/mount.h"

namespace {

// A change is saved at most this long after it was made; the saver looks
// every kSaverTick, so that nothing waits more than 5 seconds.
constexpr auto kSaveAfter = std::chrono::milliseconds(4000);
constexpr auto kSaverTick = std::chrono::milliseconds(200);

}  // namespace

Mount g;

void note_change() {
    if (g.unsaved) return;
    g.unsaved = true;
    g.unsaved_since = std::chrono::steady_clock::now();
}

bool save_changes() {
    if (!g.unsaved && g.fs.image.changed.none()) return true;
    SaveResult r = save_image(g.fs.image, g.disk);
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
