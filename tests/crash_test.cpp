// The program killed (SIGKILL) at random moments while it saves at halt:
// disk.dat is afterwards, as every reader sees it (a journal left behind
// undoes an unfinished save), either the old image or the new one, never a
// mix of the two, and the next start signs in, finds that image, and leaves
// no journal behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support.h"

namespace {

// The pending change: 100 KB appended to the file f, which the old image
// holds empty. A write sets no time of creation, so the new image is the
// same in every run and can be compared byte for byte.
std::string change_script() {
    std::string text;
    for (int i = 0; text.size() < 100 * 1024; i++) text += "line " + std::to_string(i) + "\n";
    return std::string(kSignIn) + "open f\nwrite f\n" + text + "#\nclose f\nhalt\n\n";
}

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Names in dir other than the three data files: the temporaries of a save.
int stray_files(const std::string& dir, bool remove) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "disk.dat" || name == "date1.dat" || name == "date2.dat")
            continue;
        n++;
        if (remove) unlink((dir + "/" + name).c_str());
    }
    closedir(d);
    return n;
}

// Starts korvel in dir on the script in `input` with its output discarded.
pid_t spawn(const std::string& dir, const std::string& input) {
    Launch l;
    l.dir = dir;
    l.stdin_path = input;
    return start_program(l);
}

struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
    FileStamp f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return f;
}

class KilledDuringSave : public ::testing::Test {
protected:
    void SetUp() override {
        RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "create f\nhalt\n\n");
        ASSERT_EQ(r.status, 0);
        old_disk = read_file(dir.file("disk.dat"));
        name = read_file(dir.file("date1.dat"));
        password = read_file(dir.file("date2.dat"));
        write_file(io.file("script"), change_script());
        // One run that is not killed gives the new image and the times to
        // draw the kills from.
        Moments m = run_killed_at(-1, false);
        new_disk = read_file(dir.file("disk.dat"));
        ASSERT_FALSE(new_disk == old_disk);
        ASSERT_GT(m.ended, m.save_began);
        save_ns = m.ended - m.save_began;
        run_ns = m.ended;
        restore();
    }

    void restore() {
        stray_files(dir.path, true);
        write_file(dir.file("disk.dat"), old_disk);
        write_file(dir.file("date1.dat"), name);
        write_file(dir.file("date2.dat"), password);
    }

    // Nanoseconds from the start of a run.
    struct Moments {
        long long save_began = 0;  // the directory first changed
        long long ended = 0;       // the program ended or was killed
        bool killed = false;       // the kill came before the program ended
    };

    // Runs the script and kills the program kill_at_ns after its start, or
    // after the save began when from_save; never when kill_at_ns is negative.
    // Whatever the way of saving, a save has begun once the directory changes:
    // a new file shows, or disk.dat changes inode, size or time.
    Moments run_killed_at(long long kill_at_ns, bool from_save) {
        const FileStamp before = stamp_of(dir.file("disk.dat"));
        Moments m;
        long long start = now_ns();
        pid_t pid = spawn(dir.path, io.file("script"));
        int st = 0;
        for (;;) {
            if (waitpid(pid, &st, WNOHANG) == pid) break;
            long long t = now_ns() - start;
            if (m.save_began == 0 &&
                (stray_files(dir.path, false) > 0 || !(stamp_of(dir.file("disk.dat")) == before)))
                m.save_began = t;
            long long from = from_save ? m.save_began : 0;
            if (kill_at_ns >= 0 && (!from_save || m.save_began != 0) && t - from >= kill_at_ns) {
                m.killed = kill(pid, SIGKILL) == 0;
                waitpid(pid, &st, 0);
                break;
            }
        }
        m.ended = now_ns() - start;
        m.killed = m.killed && WIFSIGNALED(st);
        return m;
    }

    // Kills `runs` runs at moments drawn from [0, limit_ns) after the start
    // or the save's beginning, and checks each outcome and the start that
    // follows it.
    void kill_runs(int runs, long long limit_ns, bool from_save, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<long long> moment(0, limit_ns);
        int old_images = 0, new_images = 0, mid_save = 0, strays = 0;
        for (int i = 0; i < runs; i++) {
            Moments m = run_killed_at(moment(random), from_save);
            // As any reader sees it: a journal left by the kill undoes the save.
            std::string disk = image_as_readers_see(dir.path);
            bool is_old = same_image_as_seen(disk, old_disk), is_new = disk == new_disk;
            ASSERT_TRUE(is_old || is_new) << "run " << i << ": disk.dat is neither image ("
                                          << disk.size() << " bytes)";
            ASSERT_EQ(read_file(dir.file("date1.dat")), name);
            ASSERT_EQ(read_file(dir.file("date2.dat")), password);
            if (is_old) old_images++;
            if (is_new) new_images++;
            if (m.killed && m.save_began != 0) mid_save++;
            if (stray_files(dir.path, false) > 0) strays++;

            RunResult next = run_korvel(dir.path, std::string(kSignIn) + "dir\n");
            std::string listed = is_old ? "\tf\t0\t" : "\tf\t" + std::to_string(new_size()) + "\t";
            ASSERT_NE(next.out.find(listed), std::string::npos) << "run " << i << ":\n" << next.out;
            ASSERT_EQ(next.status, 2) << "run " << i;  // signed in, listed, input ended
            // That start undid the journal on disk: the file itself is the image now.
            std::string settled = read_file(dir.file("disk.dat"));
            ASSERT_TRUE(is_old ? same_image_as_seen(settled, old_disk) : settled == new_disk) << "run " << i;
            ASSERT_EQ(stray_files(dir.path, false), 0) << "run " << i;
            restore();
        }
        RecordProperty("old_images", old_images);
        RecordProperty("new_images", new_images);
        RecordProperty("killed_while_saving", mid_save);
        RecordProperty("temporaries_left", strays);
        std::printf("%d runs: %d killed while saving; %d left the old image, %d the new one; "
                    "%d left a temporary file\n",
                    runs, mid_save, old_images, new_images, strays);
    }

    // The size of f in the new image: the text written before the "#", less
    // the line break after "write f" that belongs to the text too.
    static long new_size() {
        std::string s = change_script();
        std::size_t from = s.find("write f") + 7;
        return static_cast<long>(s.find('#') - from);
    }

    TempDir dir, io;
    std::string old_disk, new_disk, name, password;
    long long save_ns = 0, run_ns = 0;
};

TEST_F(KilledDuringSave, AtMomentsAfterTheSaveBegan) {
    kill_runs(100, save_ns + save_ns / 5, true, 1);
}

TEST_F(KilledDuringSave, AtMomentsOfTheWholeRun) {
    kill_runs(100, run_ns + run_ns / 10, false, 2);
}

}  // namespace
