// Random command sessions: a seeded generator of file and directory commands
// and a model of what each should do. The model knows every directory's
// entries slot by slot, the content of every file, the open-file table, the
// current directory with its path text and the number of free data blocks,
// so it predicts the result of each command exactly; it knows nothing of
// block numbers or bytes in the image (the checker looks after those).
//
// Used by random_session_test.cpp (in memory) and random_e2e_test.cpp
// (through the korvel binary).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/layout.h"

namespace random_session {

// splitmix64: the same numbers on every platform and library.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))]; }
};

enum Op { kCreate, kOpen, kClose, kWrite, kRead, kDel, kMkdir, kRmdir, kDir, kCd, kOpCount };

inline const char* op_word(Op op) {
    static const char* const words[kOpCount] = {"create", "open", "close", "write", "read",
                                                "del",    "mkdir", "rmdir", "dir",  "cd"};
    return words[op];
}

struct Command {
    Op op = kDir;
    std::string arg;    // the argument word; none for dir
    std::string text;   // the bytes a write appends
};

inline std::string describe(const Command& c) {
    std::string s = op_word(c.op);
    if (c.op != kDir) s += " " + c.arg;
    if (c.op == kWrite) s += " (" + std::to_string(c.text.size()) + " bytes)";
    return s;
}

constexpr int kDataBlocks = kBlockCount - kFirstDataBlock;  // 10158
constexpr int kRootDir = 0;                                 // model id of the root

struct MEntry {
    bool used = false;
    std::string name;
    bool dir = false;
    int child = -1;          // model id of a directory
    std::string content;     // of a file
};

struct MDir {
    int parent = kRootDir;
    std::array<MEntry, kDirEntries> entries{};   // 2 to 16 are used
};

struct MSlot {
    bool used = false;
    std::string name;
    int dir = -1;            // the directory of the open file
};

inline long blocks_for(std::size_t size) {
    return size == 0 ? 1 : static_cast<long>((size + kBlockSize - 1) / kBlockSize);
}

// Bytes that a write of count bytes needs beyond the room of the last block
// of a file of `size` bytes, in blocks. A full last block has no room.
inline long blocks_needed(std::size_t size, std::size_t count) {
    std::size_t used = size == 0 ? 0 : (size % kBlockSize == 0 ? kBlockSize : size % kBlockSize);
    std::size_t room = kBlockSize - used;
    if (count <= room) return 0;
    return static_cast<long>((count - room + kBlockSize - 1) / kBlockSize);
}

struct Model {
    std::vector<MDir> dirs = std::vector<MDir>(1);   // by id; removed ones stay behind
    int cwd = kRootDir;
    std::string path = "Root:";
    std::array<MSlot, 5> slots{};
    int open_count = 0;
    long free_blocks = kDataBlocks;

    MDir& dir(int id) { return dirs[static_cast<std::size_t>(id)]; }
    MDir& current() { return dir(cwd); }

    // The lowest used entry from `from` to 16 of directory d named name, or -1.
    int find(int d, const std::string& name, int from = kFirstNamedEntry) {
        for (int i = from; i < kDirEntries; i++) {
            const MEntry& e = dir(d).entries[static_cast<std::size_t>(i)];
            if (e.used && e.name == name) return i;
        }
        return -1;
    }
    int free_entry(int d) {
        for (int i = kFirstNamedEntry; i < kDirEntries; i++)
            if (!dir(d).entries[static_cast<std::size_t>(i)].used) return i;
        return -1;
    }
    int slot_of(const std::string& name) {
        for (int s = 0; s < 5; s++)
            if (slots[static_cast<std::size_t>(s)].used && slots[static_cast<std::size_t>(s)].name == name) return s;
        return -1;
    }
    MEntry& entry(int d, int i) { return dir(d).entries[static_cast<std::size_t>(i)]; }

    // A new start: the image stays, the rest is as load_image leaves it.
    void restart() {
        cwd = kRootDir;
        path = "Root:";
        slots = {};
        open_count = 0;
    }
};

// ---- what each command does ------------------------------------------------

inline int model_create(Model& m, const std::string& name) {
    if (name.size() > static_cast<std::size_t>(kNameMax)) return -1;
    int i = m.free_entry(m.cwd);
    if (i < 0) return -2;
    if (m.open_count >= 5) return -3;
    if (m.find(m.cwd, name) >= 0) return -4;
    if (m.free_blocks == 0) return -5;
    MEntry& e = m.entry(m.cwd, i);
    e = MEntry{};
    e.used = true;
    e.name = name;
    m.free_blocks--;
    return 0;
}

inline int model_open(Model& m, const std::string& name) {
    int i = m.find(m.cwd, name);
    if (i < 0) return -1;
    if (m.entry(m.cwd, i).dir) return -4;
    if (m.slot_of(name) >= 0) return -2;
    if (m.open_count >= 5) return -3;
    for (MSlot& s : m.slots) {
        if (s.used) continue;
        s = {true, name, m.cwd};
        break;
    }
    m.open_count++;
    return 0;
}

inline int model_close(Model& m, const std::string& name) {
    int s = m.slot_of(name);
    if (s < 0) return -1;
    m.slots[static_cast<std::size_t>(s)] = MSlot{};
    m.open_count--;
    return 0;
}

inline int model_del(Model& m, const std::string& name) {
    int i = m.find(m.cwd, name);
    if (i < 0) return -1;
    MEntry& e = m.entry(m.cwd, i);
    if (e.dir) return -3;
    if (m.slot_of(name) >= 0) return -2;
    m.free_blocks += blocks_for(e.content.size());
    e = MEntry{};
    return 0;
}

inline int model_mkdir(Model& m, const std::string& name) {
    if (name.find('\\') != std::string::npos) return -4;
    if (name == "." || name == "..") return -6;
    if (name.size() > static_cast<std::size_t>(kNameMax)) return -1;
    int i = m.free_entry(m.cwd);
    if (i < 0) return -2;
    if (m.find(m.cwd, name) >= 0) return -3;
    if (m.free_blocks == 0) return -5;
    MDir child;
    child.parent = m.cwd;
    m.dirs.push_back(child);
    MEntry& e = m.entry(m.cwd, i);
    e = MEntry{};
    e.used = true;
    e.name = name;
    e.dir = true;
    e.child = static_cast<int>(m.dirs.size()) - 1;
    m.free_blocks--;
    return 0;
}

inline int model_rmdir(Model& m, const std::string& name) {
    int i = m.find(m.cwd, name);
    if (i < 0) return -1;
    MEntry& e = m.entry(m.cwd, i);
    if (!e.dir) return -3;
    for (int j = kFirstNamedEntry; j < kDirEntries; j++)
        if (m.entry(e.child, j).used) return -2;
    m.free_blocks++;
    e = MEntry{};
    return 0;
}

// The file of the current directory that a write or read of name reaches:
// -1 when no entry 2-16 has the name, -2 when no slot holds it or the slot
// holds a file of that name in another directory. Sets *entry.
inline int model_find_open(Model& m, const std::string& name, int* entry) {
    int i = m.find(m.cwd, name);
    if (i < 0) return -1;
    int s = m.slot_of(name);
    if (s < 0 || m.slots[static_cast<std::size_t>(s)].dir != m.cwd) return -2;
    *entry = i;
    return 0;
}

inline int model_write(Model& m, const std::string& name, const std::string& text) {
    int i = -1;
    int r = model_find_open(m, name, &i);
    if (r != 0) return r;
    MEntry& e = m.entry(m.cwd, i);
    long needed = blocks_needed(e.content.size(), text.size());
    if (needed > m.free_blocks) return -3;
    m.free_blocks -= needed;
    e.content += text;
    return 0;
}

inline int model_read(Model& m, const std::string& name, std::string* content) {
    int i = -1;
    int r = model_find_open(m, name, &i);
    if (r == 0) *content = m.entry(m.cwd, i).content;
    return r;
}

inline std::vector<std::string> split_path(const std::string& rest) {
    std::vector<std::string> parts(1);
    for (char ch : rest) {
        if (ch == '\\') parts.emplace_back();
        else parts.back() += ch;
    }
    return parts;
}

inline int model_cd(Model& m, std::string arg) {
    if (arg == "\\") {
        m.cwd = kRootDir;
        m.path = "Root:";
        return 0;
    }
    if (arg.find("\\\\") != std::string::npos) return -3;
    bool absolute = arg[0] == '\\';
    if (arg.size() > 1 && arg.back() == '\\') arg.pop_back();
    std::vector<std::string> parts = split_path(absolute ? arg.substr(1) : arg);
    int d = absolute ? kRootDir : m.cwd;
    for (std::size_t k = 0; k < parts.size(); k++) {
        const std::string& c = parts[k];
        if (c.empty()) return -1;
        bool last = k + 1 == parts.size();
        // Only the last component is looked up among "." and ".." too; they
        // come first, as entries 0 and 1.
        if (last && c == ".") break;
        if (last && c == "..") {
            d = m.dir(d).parent;
            break;
        }
        int i = m.find(d, c);
        if (i < 0) return -1;
        if (!m.entry(d, i).dir) return -2;
        d = m.entry(d, i).child;
    }
    if (arg == "..") {
        if (m.cwd != kRootDir) {
            std::size_t cut = m.path.rfind('\\');
            if (cut != std::string::npos) m.path.erase(cut);
        }
    } else if (arg != ".") {
        m.path = absolute ? "Root:" + arg : m.path + "\\" + arg;
    }
    m.cwd = d;
    return 0;
}

// The listing of the current directory, every entry created at `created`.
inline std::string model_listing(Model& m, const std::string& created) {
    std::string out = "\t\t\t\t.\t\t<DIR>\t\n\t\t\t\t..\t\t<DIR>\t\n";
    int files = 0, dirs = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const MEntry& e = m.entry(m.cwd, i);
        if (!e.used) continue;
        out += (e.name == "." || e.name == "..") ? "\t\t\t\t" : created + "\t";
        out += e.name + "\t";
        if (e.dir) {
            out += "\t<DIR>\t\n";
            dirs++;
        } else {
            out += std::to_string(e.content.size()) + "\t\t\n";
            files++;
        }
    }
    out += "\n\t\t  total file number:\t" + std::to_string(files) + "\n";
    out += "\t\ttotal direct number:\t" + std::to_string(dirs) + "\n";
    return out;
}

// Applies c to the model; returns the result the command must give. A read
// sets *content to what it must give back.
inline int model_apply(Model& m, const Command& c, std::string* content) {
    switch (c.op) {
    case kCreate: return model_create(m, c.arg);
    case kOpen: return model_open(m, c.arg);
    case kClose: return model_close(m, c.arg);
    case kWrite: return model_write(m, c.arg, c.text);
    case kRead: return model_read(m, c.arg, content);
    case kDel: return model_del(m, c.arg);
    case kMkdir: return model_mkdir(m, c.arg);
    case kRmdir: return model_rmdir(m, c.arg);
    case kDir: return 0;
    case kCd: return model_cd(m, c.arg);
    default: return 0;
    }
}

// ---- the generator ----------------------------------------------------------

// The file that fills the disk before a session, when one does.
constexpr const char* kBallast = "ballast";

// Each session draws its own mix of commands, so that some fill directories,
// some go deep and some keep many files open.
struct Profile {
    std::array<int, kOpCount> weight{};
    int dive = 0;            // percent: after a mkdir, cd into the new directory
    int large = 0;           // percent of writes that are large
    bool leading_newline = false;  // through the shell a text starts with the line break after the name
};

inline Profile draw_profile(Rng& rng, bool through_shell) {
    Profile p;
    const int base[kOpCount] = {12, 12, 7, 18, 9, 5, 7, 4, 2, 12};
    for (int k = 0; k < kOpCount; k++) p.weight[static_cast<std::size_t>(k)] = base[k] / 2 + rng.below(base[k] + 1);
    p.dive = rng.chance(40) ? 60 : 10;
    p.large = 2 + rng.below(6);
    p.leading_newline = through_shell;
    return p;
}

const std::vector<std::string> kPlainNames = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                              "j", "k", "l", "m", "n", "o", "p", "q", "r"};
// 8 characters, 9, the dot names, a backslash, and a name that differs in case.
const std::vector<std::string> kOddNames = {"abcdefgh", "abcdefghi", ".", "..", "x\\y", "A", "longer_than_fifteen"};

struct Generator {
    Rng rng;
    Profile profile;
    std::vector<Command> queued;

    Generator(uint64_t seed, bool through_shell) : rng(seed), profile(draw_profile(rng, through_shell)) {}

    std::vector<std::string> names_in(Model& m, int d, int kind /* 0 files, 1 dirs, 2 both */) {
        std::vector<std::string> out;
        for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
            const MEntry& e = m.entry(d, i);
            if (!e.used || e.name == kBallast) continue;
            if (kind == 2 || (kind == 1) == e.dir) out.push_back(e.name);
        }
        return out;
    }

    // The names of the open files; of those opened in the current directory
    // only, when here is set.
    std::vector<std::string> open_names(Model& m, bool here = false) {
        std::vector<std::string> out;
        for (const MSlot& s : m.slots)
            if (s.used && s.name != kBallast && (!here || s.dir == m.cwd)) out.push_back(s.name);
        return out;
    }

    std::string pool_name() {
        return rng.chance(88) ? rng.pick(kPlainNames) : rng.pick(kOddNames);
    }

    // Mostly a name the directory holds (of the kind asked for), sometimes an
    // open file's name, else one from the pool.
    std::string name_for(Model& m, int kind, int existing_percent) {
        std::vector<std::string> here = names_in(m, m.cwd, kind);
        if (!here.empty() && rng.chance(existing_percent)) return rng.pick(here);
        std::vector<std::string> open = open_names(m);
        if (!open.empty() && rng.chance(15)) return rng.pick(open);
        return pool_name();
    }

    // A path from the root to directory d, or "\" for the root.
    std::string absolute_path(Model& m, int d) {
        std::string out;
        for (int guard = 0; d != kRootDir && guard < 10000; guard++) {
            int parent = m.dir(d).parent;
            for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
                const MEntry& e = m.entry(parent, i);
                if (e.used && e.dir && e.child == d) out = "\\" + e.name + out;
            }
            d = parent;
        }
        return out.empty() ? "\\" : out;
    }

    std::vector<int> live_dirs(Model& m) {
        std::vector<int> out = {kRootDir};
        for (std::size_t k = 0; k < out.size(); k++)
            for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
                const MEntry& e = m.entry(out[k], i);
                if (e.used && e.dir) out.push_back(e.child);
            }
        return out;
    }

    std::string cd_arg(Model& m) {
        std::vector<std::string> subdirs = names_in(m, m.cwd, 1);
        int r = rng.below(100);
        if (r < 18) return "..";
        if (r < 22) return rng.chance(50) ? "." : ".\\";
        if (r < 28) return "\\";
        if (r < 58 && !subdirs.empty()) return rng.pick(subdirs) + (rng.chance(20) ? "\\" : "");
        if (r < 70) {
            std::string p = absolute_path(m, rng.pick(live_dirs(m)));
            return p + (p != "\\" && rng.chance(20) ? "\\" : "");
        }
        if (r < 80 && !subdirs.empty()) {
            std::string s = rng.pick(subdirs);
            int child = m.entry(m.cwd, m.find(m.cwd, s)).child;
            std::vector<std::string> below = names_in(m, child, 2);
            if (!below.empty() && rng.chance(60)) return s + "\\" + rng.pick(below);
            return s + (rng.chance(50) ? "\\.." : "\\.");
        }
        std::vector<std::string> files = names_in(m, m.cwd, 0);
        const std::vector<std::string> odd = {"zz", "a\\\\b", "\\\\", "..\\a", "\\..", "\\zz\\a", "abcdefghi", "\\.", "a\\"};
        if (!files.empty() && rng.chance(40)) return rng.pick(files) + (rng.chance(50) ? "\\x" : "");
        return rng.pick(odd);
    }

    std::string text(std::size_t n) {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:\n";
        std::string s(n, ' ');
        for (std::size_t i = 0; i < n; i++) s[i] = alphabet[rng.below(static_cast<int>(sizeof alphabet) - 1)];
        if (profile.leading_newline && n > 0) s[0] = '\n';
        return s;
    }

    // Lengths around the room left in the file's last block and around block
    // sizes; now and then one that nearly or just exceeds the free space.
    std::size_t write_length(Model& m, const std::string& name) {
        std::size_t size = 0;
        int i = m.find(m.cwd, name);
        if (i >= 0) size = m.entry(m.cwd, i).content.size();
        std::size_t used = size == 0 ? 0 : (size % kBlockSize == 0 ? kBlockSize : size % kBlockSize);
        long room = static_cast<long>(kBlockSize - used);
        long n = 0;
        if (rng.chance(profile.large)) {
            if (m.free_blocks < 400 && rng.chance(70))
                n = room + m.free_blocks * kBlockSize + rng.below(3) - 1;   // the last byte that fits, and one more
            else
                n = 10000 + rng.below(90000);
        } else {
            switch (rng.below(8)) {
            case 0: n = rng.below(2); break;
            case 1: n = room - 1 + rng.below(3); break;
            case 2: n = 1023 + rng.below(3); break;
            case 3: n = 2047 + rng.below(3); break;
            case 4: n = 1 + rng.below(200); break;
            case 5: n = 1 + rng.below(3000); break;
            case 6: n = 1 + rng.below(40); break;
            default: n = room + kBlockSize * rng.below(3) + rng.below(3) - 1; break;
            }
        }
        if (n < 0) n = 0;
        if (profile.leading_newline && n < 1) n = 1;   // the line break after the name is always stored
        return static_cast<std::size_t>(n);
    }

    Op draw_op() {
        int total = 0;
        for (int w : profile.weight) total += w;
        int r = rng.below(total);
        for (int k = 0; k < kOpCount; k++) {
            r -= profile.weight[static_cast<std::size_t>(k)];
            if (r < 0) return static_cast<Op>(k);
        }
        return kDir;
    }

    Command next(Model& m) {
        if (!queued.empty()) {
            Command c = queued.back();
            queued.pop_back();
            return c;
        }
        Command c;
        c.op = draw_op();
        switch (c.op) {
        case kCreate: c.arg = name_for(m, 2, 25); break;
        case kMkdir:
            c.arg = name_for(m, 2, 20);
            if (rng.chance(profile.dive)) queued.push_back({kCd, c.arg, ""});
            break;
        case kOpen: c.arg = name_for(m, 0, 80); break;
        case kClose: {
            std::vector<std::string> open = open_names(m);
            c.arg = !open.empty() && rng.chance(85) ? rng.pick(open) : pool_name();
            break;
        }
        case kWrite:
        case kRead: {
            std::vector<std::string> here = open_names(m, true);
            std::vector<std::string> open = open_names(m);
            if (!here.empty() && rng.chance(70)) c.arg = rng.pick(here);
            else if (!open.empty() && rng.chance(50)) c.arg = rng.pick(open);
            else c.arg = name_for(m, 2, 70);
            if (c.op == kWrite) c.text = text(write_length(m, c.arg));
            break;
        }
        case kDel: c.arg = name_for(m, 0, 80); break;
        case kRmdir: c.arg = name_for(m, 1, 80); break;
        case kDir: break;
        case kCd: c.arg = cd_arg(m); break;
        default: break;
        }
        return c;
    }
};

// The commands that fill the disk with one file so that `keep_free` data
// blocks stay free.
inline std::vector<Command> ballast_commands(long keep_free, Rng& rng) {
    long blocks = kDataBlocks - keep_free;
    std::size_t bytes = static_cast<std::size_t>(blocks) * kBlockSize - static_cast<std::size_t>(rng.below(kBlockSize));
    return {{kCreate, kBallast, ""},
            {kOpen, kBallast, ""},
            {kWrite, kBallast, std::string(bytes, 'B')},
            {kClose, kBallast, ""}};
}

// What a session does before its random commands: in some sessions, fill the
// disk so that a few blocks or a few hundred stay free.
inline std::vector<Command> session_prelude(Generator& gen) {
    if (!gen.rng.chance(40)) return {};
    long keep = gen.rng.chance(40) ? gen.rng.below(6) : 20 + gen.rng.below(300);
    return ballast_commands(keep, gen.rng);
}

// Reads a whole number from the environment, or `fallback`.
inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' ? n : fallback;
}

}  // namespace random_session
