// Random sessions through the korvel binary: each session is a first run and
// several sign-ins, each ended by halt, so the image is saved and loaded in
// the middle. What every read prints must be what was written before it, in
// this run or an earlier one; the counts of successful and refused writes and
// the prompt before halt must agree with the model; korvel-check must find
// disk.dat sound after every halt. The last run reads back every file.
//
//   KORVEL_RANDOM_E2E_SESSIONS=N   sessions to run (default 3)
//   KORVEL_RANDOM_SEED=S           the first seed (default 1)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "random_session.h"
#include "support.h"

namespace {

using namespace random_session;

constexpr long kDefaultSessions = 3;
constexpr int kRunsPerSession = 3;
constexpr int kCommandsPerRun = 150;

const std::string kReadHead = "Successfully read! \n The content is :";
const std::string kWriteDone = "Successfully write! \n";
const std::string kDiskFull = "Error:\n The disk size is not enough! \n";
const std::string kHalt = "Successfully halt!\n";

// One run of the program: the script typed after sign-in and what the model
// says it must print.
struct Run {
    std::string script;
    std::vector<std::string> reads;   // the content of each successful read, in order
    int writes_done = 0;
    int writes_refused = 0;           // for want of free blocks
    std::string last_prompt;          // the path text before halt
    int commands = 0;
};

void add_command(Run& run, Model& m, const Command& c) {
    std::string content;
    int expected = model_apply(m, c, &content);
    run.commands++;
    run.script += op_word(c.op);
    if (c.op != kDir) run.script += " " + c.arg;
    // The text begins with the line break that ends the name. A write that
    // finds no open file reads no text, so none is typed.
    if (c.op == kWrite && (expected == 0 || expected == -3)) run.script += c.text + "#";
    run.script += "\n";
    if (c.op == kRead && expected == 0) run.reads.push_back(content);
    if (c.op == kWrite && expected == 0) run.writes_done++;
    if (c.op == kWrite && expected == -3) run.writes_refused++;
}

int count_of(const std::string& out, const std::string& what) {
    int n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + what.size())) n++;
    return n;
}

// The content printed by each successful read: from the head up to the "\t\n"
// behind it (no text holds a tab).
std::vector<std::string> printed_reads(const std::string& out) {
    std::vector<std::string> reads;
    for (std::size_t at = out.find(kReadHead); at != std::string::npos; at = out.find(kReadHead, at)) {
        at += kReadHead.size();
        std::size_t end = out.find("\t\n", at);
        if (end == std::string::npos) end = out.size();
        reads.push_back(out.substr(at, end - at));
        at = end;
    }
    return reads;
}

// The path text of the prompt after which halt was typed.
std::string prompt_before_halt(const std::string& out) {
    std::size_t halt = out.rfind(kHalt);
    if (halt == std::string::npos || halt == 0 || out[halt - 1] != '>') return "(no halt)";
    std::size_t start = out.rfind("Root:", halt);
    return start == std::string::npos ? "(no prompt)" : out.substr(start, halt - 1 - start);
}

int check_disk(const std::string& dir, std::string& report) {
    RunResult r = run_program(KORVEL_CHECK_BINARY, dir, {}, "");
    report = r.out + r.err;
    return r.status;
}

// Replaces disk.dat with an image whose disk the ballast file fills but for
// keep_free blocks, and tells the model.
void fill_disk(const TempDir& dir, Model& m, long keep_free, Rng& rng) {
    FsState fs;
    fresh_fs(fs);
    for (const Command& c : ballast_commands(keep_free, rng)) {
        std::string unused;
        model_apply(m, c, &unused);
        int slot = -1;
        if (c.op == kCreate) create_file(fs, c.arg.c_str());
        if (c.op == kOpen) open_file(fs, c.arg.c_str());
        if (c.op == kClose) close_file(fs, c.arg.c_str());
        if (c.op == kWrite && find_open_file(fs, c.arg.c_str(), &slot) == 0)
            append_to_file(fs, slot, c.text.data(), c.text.size());
    }
    write_file(dir.file("disk.dat"), std::string(reinterpret_cast<const char*>(fs.image.disk.get()), sizeof *fs.image.disk));
}

// The commands that open and read every file of the tree, the ballast aside.
void read_everything(Run& run, Model& m, Generator& gen) {
    for (MSlot s : m.slots)
        if (s.used) add_command(run, m, {kClose, s.name, ""});
    for (int d : gen.live_dirs(m)) {
        add_command(run, m, {kCd, gen.absolute_path(m, d), ""});
        for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
            const MEntry& e = m.entry(d, i);
            if (!e.used || e.dir || e.name == kBallast) continue;
            std::string name = e.name;
            add_command(run, m, {kOpen, name, ""});
            add_command(run, m, {kRead, name, ""});
            add_command(run, m, {kClose, name, ""});
        }
    }
}

void run_session(uint64_t seed, long& runs, long& commands, long& reads_compared) {
    TempDir dir;
    Generator gen(seed, true);
    Model m;
    bool prefill = gen.rng.chance(50);
    if (prefill) {
        RunResult first = run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
        ASSERT_EQ(first.status, 0) << first.out;
        fill_disk(dir, m, gen.rng.chance(50) ? gen.rng.below(4) : 10 + gen.rng.below(200), gen.rng);
    }
    for (int k = 0; k < kRunsPerSession; k++) {
        SCOPED_TRACE("run " + std::to_string(k + 1));
        Run run;
        m.restart();
        for (int n = 0; n < kCommandsPerRun; n++) add_command(run, m, gen.next(m));
        if (k + 1 == kRunsPerSession) read_everything(run, m, gen);
        run.last_prompt = m.path;
        bool first_run = k == 0 && !prefill;
        RunResult r = run_korvel(dir.path, std::string(first_run ? kFirstRun : kSignIn) + run.script + "halt\n\n");
        runs++;
        commands += run.commands;
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> reads = printed_reads(r.out);
        reads_compared += static_cast<long>(reads.size());
        ASSERT_EQ(reads.size(), run.reads.size()) << "successful reads";
        for (std::size_t i = 0; i < reads.size(); i++)
            ASSERT_TRUE(reads[i] == run.reads[i])
                << "read " << i + 1 << " printed " << reads[i].size() << " bytes, " << run.reads[i].size()
                << " were written";
        EXPECT_EQ(count_of(r.out, kWriteDone), run.writes_done);
        EXPECT_EQ(count_of(r.out, kDiskFull), run.writes_refused);
        EXPECT_EQ(prompt_before_halt(r.out), run.last_prompt);

        std::string report;
        ASSERT_EQ(check_disk(dir.path, report), 0) << report;
    }
}

TEST(RandomEndToEnd, WhatIsWrittenIsReadBackAcrossHaltsAndTheImageStaysSound) {
    const long sessions = env_number("KORVEL_RANDOM_E2E_SESSIONS", kDefaultSessions);
    const long first = env_number("KORVEL_RANDOM_SEED", 1);
    long runs = 0;
    long commands = 0;
    long reads = 0;
    for (long k = 0; k < sessions && !::testing::Test::HasFailure(); k++) {
        uint64_t seed = static_cast<uint64_t>(first + k);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (again: KORVEL_RANDOM_SEED=" + std::to_string(seed) +
                     " KORVEL_RANDOM_E2E_SESSIONS=1)");
        run_session(seed, runs, commands, reads);
    }
    std::printf("random end-to-end sessions: %ld sessions from seed %ld, %ld runs, %ld commands, %ld reads compared\n",
                sessions, first, runs, commands, reads);
}

}  // namespace
