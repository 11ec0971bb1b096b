// Long random sessions of file and directory commands on an in-memory image.
// After every command: the result is the one the model predicts, a read gives
// back exactly what was written, a listing shows the model's entries, the
// path text and the current directory agree with the model, a command that
// changes nothing left the block table, the directories and the open-file
// table alone, and the checker finds no fault in the image or the state.
//
//   KORVEL_RANDOM_SESSIONS=N   sessions to run (default 24)
//   KORVEL_RANDOM_SEED=S       the first seed; sessions use S, S+1, ... (default 1)
//   KORVEL_RANDOM_COMMANDS=C   commands per session (default 400)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "fs/check.h"
#include "random_session.h"
#include "support.h"

namespace {

using namespace random_session;

constexpr long kDefaultSessions = 24;
constexpr long kDefaultCommands = 400;

struct Stats {
    long sessions = 0;
    long commands = 0;
    std::map<std::pair<int, int>, long> outcomes;   // (op, result) -> count
    int deepest = 0;                                // directories below the root
    long exact_fills = 0;                           // writes that end exactly at a block's end
    long one_past = 0;                              // writes that need one more byte than the room left
};

// What a command that changes nothing must leave as it was: the block table
// with blocks 0-81 and every directory's block.
struct Saved {
    std::vector<std::pair<int32_t, Block>> blocks;
    OpenFileTable open_files{};
    int32_t current = kNoBlock;
    std::string path;
};

int execute(FsState& fs, const Command& c, std::string& out) {
    const char* name = c.arg.c_str();
    switch (c.op) {
    case kCreate: return create_file(fs, name);
    case kOpen: return open_file(fs, name);
    case kClose: return close_file(fs, name);
    case kDel: return delete_file(fs, name);
    case kMkdir: return make_dir(fs, name);
    case kRmdir: return remove_dir(fs, name);
    case kWrite: {
        int slot = -1;
        int r = find_open_file(fs, name, &slot);
        return r != 0 ? r : append_to_file(fs, slot, c.text.data(), c.text.size());
    }
    case kRead: return read_whole_file(fs, name, out);
    case kDir: list_dir(fs, out); return 0;
    case kCd: {
        std::string arg = c.arg;
        return change_dir(fs, arg);
    }
    default: return 0;
    }
}

int depth_of(Model& m, int d) {
    int n = 0;
    for (; d != kRootDir && n < 100000; n++) d = m.dir(d).parent;
    return n;
}

class RandomSession {
public:
    RandomSession(uint64_t seed, Stats& stats) : seed_(seed), gen_(seed, false), stats_(stats) {
        fresh_fs(fs_);
        block_of_.push_back(kRootBlock);
    }
    ~RandomSession() { release_image(fs_); }

    // Runs the whole session; on the first disagreement reports it and stops.
    bool run(long commands) {
        if (gen_.rng.chance(40)) {
            long keep = gen_.rng.chance(40) ? gen_.rng.below(6) : 20 + gen_.rng.below(300);
            for (const Command& c : ballast_commands(keep, gen_.rng))
                if (!step(c)) return false;
        }
        for (long k = 0; k < commands; k++)
            if (!step(gen_.next(model_))) return false;
        return read_back_everything();
    }

private:
    FsState fs_;
    uint64_t seed_;
    Generator gen_;
    Stats& stats_;
    Model model_;
    std::vector<int32_t> block_of_;   // block of each model directory
    std::vector<std::string> log_;
    long index_ = 0;

    bool fail(const Command& c, const std::string& what) {
        std::string recent;
        std::size_t from = log_.size() > 15 ? log_.size() - 15 : 0;
        for (std::size_t k = from; k < log_.size(); k++) recent += "\n    " + log_[k];
        ADD_FAILURE() << "seed " << seed_ << ", command " << index_ << ": " << describe(c) << ": " << what
                      << "\n  the commands before it:" << recent
                      << "\n  again: KORVEL_RANDOM_SEED=" << seed_
                      << " KORVEL_RANDOM_SESSIONS=1 korvel_tests --gtest_filter=RandomSession.*";
        return false;
    }

    Saved save() {
        Saved s;
        for (int32_t b = 0; b <= kRootBlock; b++) s.blocks.push_back({b, fs_.image->blocks[b]});
        for (int32_t b : block_of_)
            if (b > kRootBlock) s.blocks.push_back({b, fs_.image->blocks[b]});
        s.open_files = fs_.open_files;
        s.current = fs_.current;
        s.path = fs_.path;
        return s;
    }

    std::string changed_since(const Saved& s, bool image, bool table, bool place) {
        if (image)
            for (const auto& [b, block] : s.blocks)
                if (std::memcmp(&block, &fs_.image->blocks[b], sizeof block) != 0)
                    return "block " + std::to_string(b) + " changed";
        if (table && std::memcmp(&s.open_files, &fs_.open_files, sizeof s.open_files) != 0)
            return "the open-file table changed";
        if (place && (s.current != fs_.current || s.path != fs_.path)) return "the current directory changed";
        return "";
    }

    void count(const Command& c, int result) {
        stats_.commands++;
        stats_.outcomes[{c.op, result}]++;
        int depth = depth_of(model_, model_.cwd);
        if (depth > stats_.deepest) stats_.deepest = depth;
    }

    void count_boundaries(const Command& c) {
        int i = model_.find(model_.cwd, c.arg);
        if (i < 0 || c.text.empty()) return;
        std::size_t size = model_.entry(model_.cwd, i).content.size();
        std::size_t used = size == 0 ? 0 : (size % kBlockSize == 0 ? kBlockSize : size % kBlockSize);
        std::size_t room = kBlockSize - used;
        if (c.text.size() == room) stats_.exact_fills++;
        if (c.text.size() == room + 1) stats_.one_past++;
    }

    bool step(const Command& c) {
        index_++;
        log_.push_back(describe(c));
        if (c.op == kWrite) count_boundaries(c);
        std::string expected_content;
        int expected = model_apply(model_, c, &expected_content);
        bool changes_image = expected == 0 && (c.op == kCreate || c.op == kWrite || c.op == kDel ||
                                               c.op == kMkdir || c.op == kRmdir);
        bool changes_table = expected == 0 && (c.op == kOpen || c.op == kClose || c.op == kWrite);
        bool changes_place = expected == 0 && c.op == kCd;
        Saved before;
        if (!changes_image || !changes_table || !changes_place) before = save();

        std::string out;
        int actual = execute(fs_, c, out);
        count(c, actual);
        if (actual != expected)
            return fail(c, "gave " + std::to_string(actual) + ", the model expects " + std::to_string(expected));
        if (c.op == kMkdir && actual == 0) {
            int i = find_entry(current_dir(fs_), kFirstNamedEntry, c.arg);
            block_of_.push_back(i < 0 ? kNoBlock : current_dir(fs_).entries[i].first_block);
        }
        if (c.op == kRead && actual == 0 && out != expected_content) {
            std::size_t at = 0;
            while (at < out.size() && at < expected_content.size() && out[at] == expected_content[at]) at++;
            return fail(c, "read " + std::to_string(out.size()) + " bytes, " +
                               std::to_string(expected_content.size()) + " were written; they differ from byte " +
                               std::to_string(at));
        }
        if (c.op == kDir && out != model_listing(model_, kFixedTime))
            return fail(c, "listed\n" + out + "  the model lists\n" + model_listing(model_, kFixedTime));
        std::string changed = changed_since(before, !changes_image, !changes_table, !changes_place);
        if (!changed.empty()) return fail(c, changed + " although the command changes nothing there");
        if (fs_.path != model_.path) return fail(c, "path text " + fs_.path + ", the model has " + model_.path);
        if (fs_.current != block_of_[static_cast<std::size_t>(model_.cwd)])
            return fail(c, "the current directory is block " + std::to_string(fs_.current));
        CheckReport report;
        if (check_fs_state(fs_, report) != 0) {
            std::string all;
            for (const std::string& f : report.faults) all += "\n    " + f;
            return fail(c, "the checker finds " + std::to_string(report.fault_count) + " faults:" + all);
        }
        return true;
    }

    // Every file of the tree, opened and read once more at the end.
    bool read_back_everything() {
        for (MSlot s : model_.slots)
            if (s.used && !step({kClose, s.name, ""})) return false;
        for (int d : gen_.live_dirs(model_)) {
            if (!step({kCd, gen_.absolute_path(model_, d), ""})) return false;
            for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
                const MEntry& e = model_.entry(d, i);
                if (!e.used || e.dir) continue;
                std::string name = e.name;
                if (!step({kOpen, name, ""}) || !step({kRead, name, ""}) || !step({kClose, name, ""}))
                    return false;
            }
        }
        return true;
    }
};

TEST(RandomSession, EveryCommandKeepsTheImageSoundAndTheContentWritten) {
    const long sessions = env_number("KORVEL_RANDOM_SESSIONS", kDefaultSessions);
    const long first = env_number("KORVEL_RANDOM_SEED", 1);
    const long commands = env_number("KORVEL_RANDOM_COMMANDS", kDefaultCommands);
    Stats stats;
    bool all_sound = true;
    for (long k = 0; k < sessions && all_sound; k++) {
        uint64_t seed = static_cast<uint64_t>(first + k);
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto session = std::make_unique<RandomSession>(seed, stats);
        stats.sessions++;
        all_sound = session->run(commands);
    }
    std::printf("random sessions: %ld sessions from seed %ld, %ld commands checked, deepest directory %d below the root\n",
                stats.sessions, first, stats.commands, stats.deepest);

    // The default sessions reach every refusal of every command, full
    // directories, five open files and a full disk among them.
    if (!all_sound || sessions < kDefaultSessions || commands < kDefaultCommands) return;
    const std::pair<Op, std::vector<int>> reached[] = {
        {kCreate, {0, -1, -2, -3, -4, -5}}, {kOpen, {0, -1, -2, -3, -4}}, {kClose, {0, -1}},
        {kWrite, {0, -1, -2, -3}},          {kRead, {0, -1, -2}},         {kDel, {0, -1, -2, -3}},
        {kMkdir, {0, -1, -2, -3, -4, -5, -6}}, {kRmdir, {0, -1, -2, -3}}, {kCd, {0, -1, -2, -3}},
    };
    for (const auto& [op, results] : reached)
        for (int r : results) EXPECT_GT((stats.outcomes[{op, r}]), 0) << op_word(op) << " giving " << r;
    EXPECT_GE(stats.deepest, 6);
    EXPECT_GT(stats.exact_fills, 0);
    EXPECT_GT(stats.one_past, 0);
}

}  // namespace
