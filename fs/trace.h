// The trace of a session: what each command changed in the image in memory,
// as JSON Lines (one object a line; docs/trace.md has every field).
//
//   {"trace": "korvel", "image": ..., "time": ..., "checksum": ...}   at the start
//   {"step": N, "command": ..., "outcome": ..., "changes": K}       per command
//   {"step": N, "block": B, "offset": O, "before": ..., "after": ..., "explain": ...}
//                                                                   K lines, one per run
//   {"step": N, "saved": ..., "checksum": ...}                      after a save
//   {"end": ...}                                                    at the end
//
// The tracer keeps no copy of the image: the image's writers
// (edit_fat_entry, edit_dir, edit_block, overwrite_block) note in its EditLog
// which blocks a command touches, and copy each block's bytes the first time
// it is noted, before it changes. At the command's end each touched block is
// compared with that copy and the runs of changed bytes are written. So the
// runs of one command never overlap, and applying them to the image as
// loaded gives the image in memory after every command. The copies take one
// block for each block the command touched: 10 MB at most, for a command
// that rewrites the whole disk.
//
// Lines are kept in a buffer and written out by trace_flush (the shell calls
// it whenever it waits for input, and at the end), or as soon as the buffer
// passes kTraceBufferHigh, so that memory stays bounded whatever a command
// changes. A write that fails stops the trace; the session goes on.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/image.h"

constexpr std::size_t kTraceBufferHigh = 1 << 20;
constexpr int kOutcomesKept = 16;

// A run of bytes inside one block: its first byte and its length.
struct TraceRun {
    int offset = 0;
    int length = 0;
};

// How a block is cut into runs and said in words (see block_runs).
enum class BlockView {
    kTable,      // blocks 1-80
    kDirectory,  // the root, or a directory that already was one
    kWhole,      // anything else: data, a new directory, block 0
};

struct Tracer {
    int fd = -1;                          // the trace file; -1 once a write failed
    std::unique_ptr<Block[]> before;      // the bytes of the touched blocks before the command (log.before)
    EditLog log;                          // the blocks written by the current command
    std::vector<int> by_block;            // scratch: the indexes into log.order, by block number
    std::vector<BlockView> views;         // scratch of trace_command, one per touched block
    std::vector<TraceRun> runs;           // scratch: the runs of the touched blocks, in order
    std::vector<std::size_t> run_ends;    // scratch: where each touched block's runs end in `runs`
    std::string words;                    // scratch: the words of one run
    std::string out;                      // lines not yet written
    // The last outcomes as the lines show them (a session repeats a few
    // messages): each in one line, then as a JSON string.
    std::string outcome_text[kOutcomesKept];
    std::string outcome_json[kOutcomesKept];
    int outcome_next = 0;                 // the one to replace next
    long long step = 0;                   // the number of the last command traced
    bool failed = false;                  // a write failed: nothing more is traced
};

// Reads every block of img and writes the first line: image_name, time (24
// characters) and the checksum of img. Then img reports its edits to t.
// False, with img untouched, when memory for the copies is lacking.
bool trace_start(Tracer& t, int fd, Image& img, std::string_view image_name, std::string_view time);

// Ends the current command: its line (command is the word and, for a
// command that takes one, its argument word; outcome the shell's message in
// one line), then the runs of every block it changed.
void trace_command(Tracer& t, const Image& img, std::string_view command, std::string_view outcome);

// What a save did, after trace_command of halt.
struct SaveFacts {
    int blocks_written = 0;    // blocks changed since the load, written in place
    int blocks_in_use = 0;     // of them, those in use on disk, whose old bytes the journal kept
};
void trace_save(Tracer& t, const Image& img, const SaveFacts& facts);

// The last line: why the session ended ("halt", "input ended", "format",
// "refused"). Flushes.
void trace_end(Tracer& t, std::string_view why);

// Writes out the buffered lines; false when the trace has failed.
bool trace_flush(Tracer& t);

// The checksum of an image: journal_sum of its 10,485,760 bytes, as 16
// lowercase hex digits.
std::string image_checksum(const DiskImage& disk);

// ---- Runs and their words, for one block seen before and after.
//
// A run lies inside one record of the block: a block-table entry (8 bytes),
// a directory entry (52), a directory's file count or subdirectory count (4
// each), the unused tail of a directory (bytes 892-1023), or, in any other
// block (BlockView::kWhole), the whole block. Its first and last bytes
// changed.

// Appends the runs of the block, in the order of their offsets.
void block_runs(const unsigned char* before, const unsigned char* after, BlockView view,
                std::vector<TraceRun>& out);

// What names the block in a whole-block explanation: "the directory a",
// "the file notes", "free"; empty for none known.
struct RunContext {
    int32_t block = 0;
    BlockView view = BlockView::kWhole;
    std::string dir_name;   // for kDirectory: "root" or "directory a"
    std::string owner;      // for kWhole
};

// The run in words: "table entry 83: free -> in use, next -1",
// "root slot 2: name \"\" -> \"a\", first block 83",
// "block 83: 1024 bytes written (the directory a)".
void explain_trace_run(const unsigned char* before, const unsigned char* after, const RunContext& ctx,
                       const TraceRun& run, std::string& out);

// ---- Reading a trace line back (korvel-img trace, the tests)

// The value of the top-level field key of a trace line: a whole number, or
// a string with its escapes undone. False when the line has no such field
// or the value is of the other kind.
bool trace_number(std::string_view line, std::string_view key, long long* n);
bool trace_string(std::string_view line, std::string_view key, std::string* s);
