// The trace of a session: applying its change lines to the image as loaded
// gives the image in memory after every command and, after halt, the saved
// disk.dat; its runs lie in one block, start and end with a changed byte and
// never overlap within a command; the words name the change; the command
// lines hold no password, user name or write text; standard output is the
// same with and without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "fs/trace.h"
#include "os/storage.h"
#include "random_session.h"
#include "random_session_run.h"
#include "support.h"

namespace {

using namespace random_session;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string unhex(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    return out;
}

// A trace read back command by command.
struct Replay {
    std::string image;        // the 10 MB as the trace says they are
    long long step = 0;
    std::size_t next = 0;     // the line to read next
};

void expect_run_sound(const std::string& line, long long block, long long offset, const std::string& before,
                      const std::string& after) {
    ASSERT_TRUE(block >= 0 && block < kBlockCount) << line;
    ASSERT_TRUE(offset >= 0 && offset + static_cast<long long>(before.size()) <= kBlockSize) << line;
    ASSERT_EQ(before.size(), after.size()) << line;
    ASSERT_FALSE(before.empty()) << line;
    EXPECT_NE(before.front(), after.front()) << "first byte unchanged: " << line;
    EXPECT_NE(before.back(), after.back()) << "last byte unchanged: " << line;
}

// Reads the lines of the next command: its command line, then its change
// lines, applied to r.image. The before bytes must be the image's.
void replay_command(Replay& r, const std::vector<std::string>& lines) {
    ASSERT_LT(r.next, lines.size());
    const std::string& head = lines[r.next++];
    long long step = 0, changes = -1;
    ASSERT_TRUE(trace_number(head, "step", &step)) << head;
    ASSERT_TRUE(trace_number(head, "changes", &changes)) << head;
    ASSERT_EQ(step, r.step + 1) << head;
    r.step = step;
    std::vector<std::pair<long long, long long>> spans;  // absolute [from, to) of this command's runs
    for (long long k = 0; k < changes; k++) {
        ASSERT_LT(r.next, lines.size());
        const std::string& line = lines[r.next++];
        long long s = 0, block = 0, offset = 0;
        std::string before_hex, after_hex, words;
        ASSERT_TRUE(trace_number(line, "step", &s) && s == step) << line;
        ASSERT_TRUE(trace_number(line, "block", &block) && trace_number(line, "offset", &offset)) << line;
        ASSERT_TRUE(trace_string(line, "before", &before_hex) && trace_string(line, "after", &after_hex)) << line;
        ASSERT_TRUE(trace_string(line, "explain", &words) && !words.empty()) << line;
        std::string before = unhex(before_hex), after = unhex(after_hex);
        expect_run_sound(line, block, offset, before, after);
        std::size_t at = static_cast<std::size_t>(block * kBlockSize + offset);
        ASSERT_EQ(r.image.compare(at, before.size(), before), 0) << "before bytes are not the image's: " << line;
        r.image.replace(at, after.size(), after);
        spans.push_back({static_cast<long long>(at), static_cast<long long>(at + after.size())});
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); i++) EXPECT_LE(spans[i - 1].second, spans[i].first) << "runs overlap in step " << step;
}

std::string image_bytes(const Image& img) {
    return std::string(reinterpret_cast<const char*>(img.disk.get()), sizeof(DiskImage));
}

struct TraceFile {
    TempDir dir;
    std::string path = dir.file("trace.jsonl");
    int fd = file_open_append(path.c_str());
    ~TraceFile() { file_close(fd); }
};

// A random session in memory with its trace, started: the image fresh, the
// script generated from seed (its prelude and `commands` more).
struct TracedSession {
    FsState fs;
    Model m;
    TraceFile file;
    Tracer t;
    std::vector<Command> script;
};

void start_traced_session(TracedSession& s, long seed, int commands) {
    fresh_fs(s.fs);
    Generator gen(static_cast<uint64_t>(seed), false);
    ASSERT_GE(s.file.fd, 0);
    ASSERT_TRUE(trace_start(s.t, s.file.fd, s.fs.image, "disk.dat", "Fri Mar 05 09:07:03 2010"));
    s.script = session_prelude(gen);
    for (int n = 0; n < commands; n++) s.script.push_back(gen.next(s.m));
}

// Runs c on the session's image and writes out its trace lines.
void run_traced(TracedSession& s, const Command& c) {
    std::string out;
    model_apply(s.m, c, &out);
    execute(s.fs, c, out);
    trace_command(s.t, s.fs.image, describe(c), "done");
    ASSERT_TRUE(trace_flush(s.t));
}

// In memory, over many random sessions (some that fill the disk, so that a
// command changes thousands of blocks): after every command the trace, read
// back from its file, replays to the image in memory.
TEST(TraceReplay, ChangesReplayToTheImageAfterEveryCommand) {
    const long sessions = env_number("KORVEL_TRACE_SESSIONS", 8);
    for (long seed = 1; seed <= sessions && !::testing::Test::HasFailure(); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TracedSession s;
        ASSERT_NO_FATAL_FAILURE(start_traced_session(s, seed, 250));
        std::ifstream reader(s.file.path, std::ios::binary);
        std::vector<std::string> lines;
        Replay r;
        r.image = image_bytes(s.fs.image);
        for (const Command& c : s.script) {
            ASSERT_NO_FATAL_FAILURE(run_traced(s, c));
            reader.clear();
            for (std::string line; std::getline(reader, line);) lines.push_back(line);
            if (r.next == 0) {
                std::string sum;
                ASSERT_TRUE(trace_string(lines[0], "checksum", &sum));
                r.next = 1;
            }
            replay_command(r, lines);
            ASSERT_TRUE(r.image == image_bytes(s.fs.image)) << "after step " << r.step << ": " << describe(c);
        }
    }
}

// A command that touches a block again and again (a write of many small
// pieces into one block is one append; a mkdir and a create in one
// directory) still gives one run per record and no overlap.
TEST(TraceReplay, RunsFollowTheRecordsOfEachBlock) {
    unsigned char before[kBlockSize] = {}, after[kBlockSize] = {};
    std::vector<ByteRun> runs;
    after[0] = 1;
    after[7] = 1;    // one table entry: bytes 0-7, one run
    after[8] = 2;    // the next entry
    block_runs(before, after, BlockView::kTable, runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].offset, 0);
    EXPECT_EQ(runs[0].length, 8);
    EXPECT_EQ(runs[1].offset, 8);
    EXPECT_EQ(runs[1].length, 1);
    runs.clear();
    block_runs(before, after, BlockView::kWhole, runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].length, 9);
    runs.clear();
    after[51] = 3;   // the end of slot 0 and the start of slot 1 of a directory
    after[52] = 3;
    after[1000] = 4; // the tail no directory uses
    block_runs(before, after, BlockView::kDirectory, runs);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].offset + runs[0].length, 52);
    EXPECT_EQ(runs[1].offset, 52);
    EXPECT_EQ(runs[2].offset, 1000);
    runs.clear();
    block_runs(before, before, BlockView::kWhole, runs);
    EXPECT_TRUE(runs.empty());
}

TEST(TraceWords, TheLinesOfACommandSayWhatChanged) {
    FsState fs;
    fresh_fs(fs);
    TraceFile file;
    Tracer t;
    ASSERT_TRUE(trace_start(t, file.fd, fs.image, "disk.dat", "Fri Mar 05 09:07:03 2010"));
    ASSERT_EQ(make_dir(fs, "a"), 0);
    trace_command(t, fs.image, "mkdir a", "Successfully make dircet! \n");
    ASSERT_EQ(create_file(fs, "f"), 0);
    trace_command(t, fs.image, "create f", "ok");
    int slot = -1;
    ASSERT_EQ(open_file(fs, "f"), 0);
    ASSERT_EQ(find_open_file(fs, "f", &slot), 0);
    std::string text(1500, 'x');
    ASSERT_EQ(append_to_file(fs, slot, text.data(), text.size()), 0);
    trace_command(t, fs.image, "write f", "ok");
    ASSERT_EQ(close_file(fs, "f"), 0);
    ASSERT_EQ(delete_file(fs, "f"), 0);
    trace_command(t, fs.image, "del f", "ok");
    trace_end(t, "halt");
    std::string all = read_file(file.path);
    for (const char* words : {
             "\"command\": \"mkdir a\", \"outcome\": \"Successfully make dircet!\", \"changes\": 4}",
             "table entry 82: free -> in use, next -1",
             "root slot 2: name \\\"\\\" -> \\\"a\\\", first block 82, a directory",
             "root: subdirectories 0 -> 1",
             "(the directory /a)",
             "root slot 3: name \\\"\\\" -> \\\"f\\\", first block 83",
             "table entry 83: in use, next -1 -> 84",
             "table entry 84: free -> in use, next -1",
             "block 83: 1024 bytes written (the file /f, 1 of 2 in its chain)",
             "block 84: 476 bytes written (the file /f, 2 of 2 in its chain)",
             "root slot 3: size 0 -> 1500",
             "table entry 84: in use -> free, next -1",
             "root slot 3: name \\\"f\\\" -> \\\"\\\", first block 83 -> -1",
             "root: files 1 -> 0",
             "{\"end\": \"halt\", \"steps\": 4}",
         })
        EXPECT_NE(all.find(words), std::string::npos) << words << "\nin\n" << all;
}

// The trace and korvel-img's diff say a change in the same words: over
// random sessions, the change lines of each command are, run for run, what
// the diff finds between the images before and after it.
TEST(TraceWords, AreTheDiffsWordsBetweenTheImagesBeforeAndAfter) {
    for (long seed = 1; seed <= 3 && !::testing::Test::HasFailure(); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TracedSession s;
        ASSERT_NO_FATAL_FAILURE(start_traced_session(s, seed, 150));
        FsState& fs = s.fs;
        std::ifstream reader(s.file.path, std::ios::binary);
        Image before;
        adopt_disk(before, std::make_unique<DiskImage>(*fs.image.disk));
        DiskMap was;
        build_map(before, was);
        for (const Command& c : s.script) {
            ASSERT_NO_FATAL_FAILURE(run_traced(s, c));
            std::vector<std::string> traced, diffed;
            reader.clear();
            for (std::string line; std::getline(reader, line);) {
                long long block = 0, offset = 0;
                std::string words;
                if (!trace_number(line, "block", &block)) continue;
                ASSERT_TRUE(trace_number(line, "offset", &offset) && trace_string(line, "explain", &words)) << line;
                traced.push_back(std::to_string(block) + "+" + std::to_string(offset) + ": " + words);
            }
            DiskMap now;
            build_map(fs.image, now);
            MappedImage a{before, was}, b{fs.image, now};
            std::vector<ChangeRun> runs;
            image_change_runs(a, b, runs);
            for (const ChangeRun& r : runs)
                diffed.push_back(std::to_string(r.block) + "+" + std::to_string(r.offset) + ": " + explain_run(a, b, r));
            EXPECT_EQ(traced, diffed) << describe(c);
            *before.disk = *fs.image.disk;
            was = std::move(now);
        }
    }
}

TEST(TraceLines, StringsAreEscapedAndReadBack) {
    std::string line = "{\"step\": 3, \"command\": \"cd a\\\"b\\\\c\\u0001\\u00e9\", \"saved\": {\"step\": 9}}";
    long long step = 0;
    std::string s;
    ASSERT_TRUE(trace_number(line, "step", &step));
    EXPECT_EQ(step, 3);
    ASSERT_TRUE(trace_string(line, "command", &s));
    EXPECT_EQ(s, std::string("cd a\"b\\c\x01\xe9"));
    EXPECT_FALSE(trace_string(line, "step", &s));
    EXPECT_FALSE(trace_number(line, "block", &step));
}

}  // namespace

namespace {

// ---- Through the korvel binary

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";

std::string fresh_image_bytes() {
    auto disk = std::make_unique<DiskImage>();
    std::memset(disk.get(), 0, sizeof *disk);
    build_fresh_image(*disk);
    return std::string(reinterpret_cast<const char*>(disk.get()), sizeof *disk);
}

std::string checksum_of(const std::string& image) {
    return image_checksum(*disk_of_bytes(image));
}

// A random script for the shell and the command line the trace must show
// for each of its commands.
struct Script {
    std::string input;
    std::vector<std::string> commands;
};

Script random_script(Generator& gen, Model& m, int count) {
    Script s;
    for (int n = 0; n < count; n++) {
        Command c = gen.next(m);
        std::string unused;
        int expected = model_apply(m, c, &unused);
        std::string line = op_word(c.op);
        if (c.op != kDir) line += " " + c.arg;
        s.input += line;
        if (c.op == kWrite && (expected == 0 || expected == -3)) s.input += c.text + "#";
        s.input += "\n";
        s.commands.push_back(line);
    }
    // chpasswd reads the user and password, then the new ones: none may reach the trace.
    s.input += std::string("chpasswd\n") + kUser + "\n" + kPassword + "\n" + kUser + "\n" + kPassword + "\n" +
               kPassword + "\n";
    s.commands.push_back("chpasswd");
    return s;
}

// Replays the whole trace of one run over `loaded` and checks its lines.
void check_trace_of_run(const std::string& trace, std::string loaded, const Script& script,
                        const std::string& saved) {
    std::vector<std::string> lines = lines_of(trace);
    ASSERT_GE(lines.size(), 3u);
    std::string sum;
    ASSERT_TRUE(trace_string(lines[0], "checksum", &sum)) << lines[0];
    EXPECT_EQ(sum, checksum_of(loaded)) << "the first line names the image as loaded";
    Replay r;
    r.image = std::move(loaded);
    r.next = 1;
    for (std::size_t k = 0; k <= script.commands.size(); k++) {
        std::string command;
        ASSERT_TRUE(trace_string(lines[r.next], "command", &command)) << lines[r.next];
        EXPECT_EQ(command, k < script.commands.size() ? script.commands[k] : "halt");
        replay_command(r, lines);
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(r.image == saved) << "the trace replays to the saved disk.dat";
    ASSERT_LT(r.next + 1, lines.size());
    ASSERT_TRUE(trace_string(lines[r.next], "checksum", &sum)) << lines[r.next];
    EXPECT_EQ(sum, checksum_of(saved));
    std::string end;
    ASSERT_TRUE(trace_string(lines[r.next + 1], "end", &end));
    EXPECT_EQ(end, "halt");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(kUser), std::string::npos) << line;
    }
}

// The times a listing shows differ from one run to the next.
std::string without_times(const std::string& out) {
    static const std::regex time("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(out, time, "(time)");
}

TEST(TraceShell, RandomSessionsReplayToTheSavedDiskAndKeepTheirSecrets) {
    const long sessions = env_number("KORVEL_TRACE_E2E_SESSIONS", 3);
    for (long seed = 1; seed <= sessions && !::testing::Test::HasFailure(); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir traced, plain;
        Generator gen(static_cast<uint64_t>(seed), true);
        Model m;
        std::string loaded = fresh_image_bytes();
        for (int run = 0; run < 2; run++) {
            m.restart();
            Script script = random_script(gen, m, 120);
            std::string input = std::string(run == 0 ? kFirstRun : kSignIn) + script.input + "halt\n\n";
            std::string trace_path = traced.file("trace-" + std::to_string(run) + ".jsonl");
            RunResult with = run_program(KORVEL_BINARY, traced.path, {"--trace", trace_path}, input);
            RunResult without = run_korvel(plain.path, input);
            ASSERT_EQ(with.status, 0) << with.err;
            ASSERT_EQ(without.status, 0) << without.err;
            EXPECT_TRUE(without_times(with.out) == without_times(without.out)) << "standard output changed";
            EXPECT_EQ(with.err, without.err);
            struct stat st {};
            ASSERT_EQ(stat(trace_path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            std::string saved = read_file(traced.file("disk.dat"));
            check_trace_of_run(read_file(trace_path), loaded, script, saved);
            loaded = saved;
        }
    }
}

TEST(TraceShell, TheTraceFileIsRefusedThroughALinkAndTakenFromTheEnvironment) {
    TempDir dir;
    std::string target = dir.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), dir.file("trace.jsonl").c_str()), 0);
    RunResult linked = run_program(KORVEL_BINARY, dir.path, {"--trace", "trace.jsonl"}, kFirstRun);
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find("trace.jsonl"), std::string::npos) << linked.err;
    EXPECT_FALSE(file_can_open(target.c_str()));
    EXPECT_FALSE(file_can_open(dir.file("disk.dat").c_str())) << "a refused start changes nothing";

    setenv("KORVEL_TRACE", "from-env.jsonl", 1);
    RunResult by_env = run_korvel(dir.path, std::string(kFirstRun) + "mkdir a\nhalt\n\n");
    unsetenv("KORVEL_TRACE");
    ASSERT_EQ(by_env.status, 0) << by_env.err;
    std::string trace = read_file(dir.file("from-env.jsonl"));
    EXPECT_NE(trace.find("\"command\": \"mkdir a\""), std::string::npos) << trace;

    // The input ends without halt: the last line says so.
    RunResult ended = run_program(KORVEL_BINARY, dir.path, {"--trace=ended.jsonl"}, std::string(kSignIn) + "create x\n");
    EXPECT_EQ(ended.status, 2);
    std::vector<std::string> lines = lines_of(read_file(dir.file("ended.jsonl")));
    ASSERT_FALSE(lines.empty());
    std::string end;
    EXPECT_TRUE(trace_string(lines.back(), "end", &end) && end == "input ended") << lines.back();
}

}  // namespace

namespace {

// ---- korvel-img trace

// Reads from fd until `want` is in out or ms pass; true when it is.
bool read_until_seen(int fd, std::string& out, const std::string& want, int ms) {
    for (int waited = 0; out.find(want) == std::string::npos; waited += 20) {
        if (waited > ms) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out.find(want) != std::string::npos;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void append(const std::string& path, const std::string& bytes) {
    int fd = file_open_append(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fd_write_all(fd, bytes.data(), bytes.size()));
    file_close(fd);
}

std::string session_trace(const TempDir& dir) {
    RunResult r = run_program(KORVEL_BINARY, dir.path, {"--trace", "session.jsonl"},
                              std::string(kFirstRun) + "mkdir a\ncreate f\nopen f\nwrite f\nhello#\nhalt\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir.file("session.jsonl"));
}

TEST(ImgTrace, ShowsOneBlockPerCommand) {
    TempDir dir;
    session_trace(dir);
    RunResult r = run_program(KORVEL_IMG_BINARY, dir.path, {"trace", "session.jsonl"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* want : {"trace of disk.dat, started ",
                             "\nstep 1: mkdir a -> Successfully make dircet! (4 changes)\n",
                             "  block 1, byte 660: table entry 82: free -> in use, next -1  [30 -> 31]\n",
                             "  block 81, byte 888: root: subdirectories 0 -> 1  [00 -> 01]\n",
                             "\n\nstep 3: open f -> Successfully opened!\n",
                             "block 83, bytes 0-5: block 83: 6 bytes written (the file /f, 1 of 1 in its chain)",
                             "step 5: halt -> Successfully halt!\n  saved: 4 blocks written in place, 2 of them journaled first (in use on disk), 6 syncs;",
                             "session ended: halt (5 commands)\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\nin\n" << r.out;
    RunResult missing = run_program(KORVEL_IMG_BINARY, dir.path, {"trace", "none.jsonl"}, "");
    EXPECT_EQ(missing.status, 2);
}

// The learner's second terminal: the trace grows while korvel-img reads
// it, a line arriving in two pieces; the last line ends it.
TEST(ImgTrace, FollowShowsLinesAsTheyAreAppendedAndEndsWithTheSession) {
    TempDir dir;
    std::string trace = session_trace(dir);
    std::size_t step2 = trace.find("{\"step\": 2, \"command\"");
    ASSERT_NE(step2, std::string::npos);
    std::string path = dir.file("live.jsonl");
    append(path, trace.substr(0, step2 + 10));  // up to the middle of a line
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Launch l;
    l.binary = KORVEL_IMG_BINARY;
    l.dir = dir.path;
    l.args = {"trace", "--follow", "live.jsonl"};
    l.out_fd = p[1];
    pid_t pid = start_program(l);
    close(p[1]);
    std::string out;
    EXPECT_TRUE(read_until_seen(p[0], out, "root: subdirectories 0 -> 1", 10000)) << out;
    EXPECT_EQ(out.find("step 2"), std::string::npos) << "half a line is not shown";
    append(path, trace.substr(step2 + 10));
    EXPECT_TRUE(read_until_seen(p[0], out, "session ended: halt", 10000)) << out;
    EXPECT_NE(out.find("step 2: create f -> Successfully create a file!"), std::string::npos) << out;
    EXPECT_EQ(wait_status(pid), 0) << "the end line ends --follow";
    close(p[0]);
}

}  // namespace
