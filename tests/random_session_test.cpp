// Long random sessions of file and directory commands on an in-memory image.
// After every command: the result is the one the model predicts, a read gives
// back exactly what was written, a listing shows the model's entries, the
// path text and the current directory agree with the model, a command that
// changes nothing left the block table, the directories and the open-file
// table alone, and the checker finds no fault in the image or the state.
//
// The default seeds 1 to 24 run in four groups, side by side under ctest. With
//   KORVEL_RANDOM_SESSIONS=N   sessions to run
//   KORVEL_RANDOM_SEED=S       the first seed; sessions use S, S+1, ... (default 1)
//   KORVEL_RANDOM_COMMANDS=C   commands per session (default 400)
// set, group 0 runs those sessions instead and the other groups are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fs/check.h"
#include "random_session.h"
#include "random_session_run.h"
#include "support.h"

namespace {

using namespace random_session;

constexpr int kGroups = 4;
constexpr long kSessionsPerGroup = 6;
constexpr long kDefaultCommands = 400;

// What a command that changes nothing must leave as it was: the block table
// with blocks 0-81 and every directory's block.
struct Saved {
    std::vector<std::pair<int32_t, Block>> blocks;
    OpenFileTable open_files{};
    int32_t current = kNoBlock;
    std::string path;
};

int depth_of(Model& m, int d) {
    int n = 0;
    for (; d != kRootDir && n < 100000; n++) d = m.dir(d).parent;
    return n;
}

// A write of exactly the room left in the file's last block (fill), or of
// one byte more (past).
bool write_meets_block_end(Model& m, const Command& c, bool past) {
    int i = m.find(m.cwd, c.arg);
    if (c.op != kWrite || i < 0 || c.text.empty()) return false;
    std::size_t size = m.entry(m.cwd, i).content.size();
    std::size_t used = size == 0 ? 0 : (size % kBlockSize == 0 ? kBlockSize : size % kBlockSize);
    return c.text.size() == kBlockSize - used + (past ? 1 : 0);
}

class RandomSession {
public:
    explicit RandomSession(uint64_t seed) : seed_(seed), gen_(seed, false) {
        fresh_fs(fs_);
        block_of_.push_back(kRootBlock);
    }

    // Runs the whole session; on the first disagreement reports it and stops.
    bool run(long commands) {
        for (const Command& c : session_prelude(gen_))
            if (!step(c)) return false;
        for (long k = 0; k < commands; k++)
            if (!step(gen_.next(model_))) return false;
        return read_back_everything();
    }

private:
    FsState fs_;
    uint64_t seed_;
    Generator gen_;
    Model model_;
    std::vector<int32_t> block_of_;   // block of each model directory
    std::vector<std::string> log_;

public:
    long index_ = 0;   // commands run

private:
    Saved before_;   // reused: its blocks are kept between commands

    bool fail(const Command& c, const std::string& what) {
        std::string recent;
        std::size_t from = log_.size() > 15 ? log_.size() - 15 : 0;
        for (std::size_t k = from; k < log_.size(); k++) recent += "\n    " + log_[k];
        ADD_FAILURE() << "seed " << seed_ << ", command " << index_ << ": " << describe(c) << ": " << what
                      << "\n  the commands before it:" << recent
                      << "\n  again: KORVEL_RANDOM_SEED=" << seed_
                      << " KORVEL_RANDOM_SESSIONS=1 korvel_tests --gtest_filter='*RandomSessions*'";
        return false;
    }

    void save(Saved& s) {
        s.blocks.clear();
        for (int32_t b = 0; b <= kRootBlock; b++) s.blocks.push_back({b, fs_.image.disk->blocks[b]});
        for (int32_t b : block_of_)
            if (b > kRootBlock) s.blocks.push_back({b, fs_.image.disk->blocks[b]});
        s.open_files = fs_.open_files;
        s.current = fs_.current;
        s.path = fs_.path;
    }

    std::string changed_since(const Saved& s, bool image, bool table, bool place) {
        if (image)
            for (const auto& [b, block] : s.blocks)
                if (std::memcmp(&block, &fs_.image.disk->blocks[b], sizeof block) != 0)
                    return "block " + std::to_string(b) + " changed";
        if (table && std::memcmp(&s.open_files, &fs_.open_files, sizeof s.open_files) != 0)
            return "the open-file table changed";
        if (place && (s.current != fs_.current || s.path != fs_.path)) return "the current directory changed";
        return "";
    }

    bool step(const Command& c) {
        index_++;
        log_.push_back(describe(c));
        std::string expected_content;
        int expected = model_apply(model_, c, &expected_content);
        bool changes_image = expected == 0 && (c.op == kCreate || c.op == kWrite || c.op == kDel ||
                                               c.op == kMkdir || c.op == kRmdir);
        bool changes_table = expected == 0 && (c.op == kOpen || c.op == kClose || c.op == kWrite);
        bool changes_place = expected == 0 && c.op == kCd;
        bool compare = !changes_image || !changes_table || !changes_place;
        if (compare) save(before_);

        std::string out;
        int actual = execute(fs_, c, out);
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
        std::string changed = compare ? changed_since(before_, !changes_image, !changes_table, !changes_place) : "";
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

class RandomSessions : public ::testing::TestWithParam<int> {};

TEST_P(RandomSessions, EveryCommandKeepsTheImageSoundAndTheContentWritten) {
    const bool chosen = std::getenv("KORVEL_RANDOM_SESSIONS") != nullptr;
    if (chosen && GetParam() != 0) GTEST_SKIP() << "KORVEL_RANDOM_SESSIONS runs in group 0";
    const long sessions = chosen ? env_number("KORVEL_RANDOM_SESSIONS", 1) : kSessionsPerGroup;
    const long first = chosen ? env_number("KORVEL_RANDOM_SEED", 1) : 1 + GetParam() * kSessionsPerGroup;
    const long commands = env_number("KORVEL_RANDOM_COMMANDS", kDefaultCommands);
    long run = 0;
    long checked = 0;
    for (long k = 0; k < sessions; k++) {
        uint64_t seed = static_cast<uint64_t>(first + k);
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto session = std::make_unique<RandomSession>(seed);
        bool sound = session->run(commands);
        run++;
        checked += session->index_;
        if (!sound) break;
    }
    std::printf("random sessions: %ld sessions from seed %ld, %ld commands checked\n", run, first, checked);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSessions, ::testing::Range(0, kGroups));

// The default sessions reach every result of every command, full directories,
// five open files, a full disk, deep directories and writes that end exactly
// at a block's end or one byte past it. The model alone tells: the sessions
// above show that its results are the real ones.
TEST(RandomSessionMix, TheDefaultSessionsReachEveryResult) {
    std::map<std::pair<int, int>, long> outcomes;   // (op, result) -> count
    int deepest = 0;
    long fills = 0;
    long past = 0;
    for (long seed = 1; seed <= kGroups * kSessionsPerGroup; seed++) {
        Generator gen(static_cast<uint64_t>(seed), false);
        Model m;
        std::string content;
        for (const Command& c : session_prelude(gen)) model_apply(m, c, &content);
        for (long k = 0; k < kDefaultCommands; k++) {
            Command c = gen.next(m);
            fills += write_meets_block_end(m, c, false);
            past += write_meets_block_end(m, c, true);
            outcomes[{c.op, model_apply(m, c, &content)}]++;
            deepest = std::max(deepest, depth_of(m, m.cwd));
        }
    }
    const std::pair<Op, std::vector<int>> reached[] = {
        {kCreate, {0, -1, -2, -3, -4, -5}}, {kOpen, {0, -1, -2, -3, -4}}, {kClose, {0, -1}},
        {kWrite, {0, -1, -2, -3}},          {kRead, {0, -1, -2}},         {kDel, {0, -1, -2, -3}},
        {kMkdir, {0, -1, -2, -3, -4, -5, -6}}, {kRmdir, {0, -1, -2, -3}}, {kCd, {0, -1, -2, -3}},
    };
    for (const auto& [op, results] : reached)
        for (int r : results) EXPECT_GT((outcomes[{op, r}]), 0) << op_word(op) << " giving " << r;
    EXPECT_GE(deepest, 6);
    EXPECT_GT(fills, 0);
    EXPECT_GT(past, 0);
}

}  // namespace
