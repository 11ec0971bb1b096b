// The trace of a session: what each command changed in the image in memory,
// as JSON Lines (one object a line; docs/trace.md has every field).
//
//   {"trace": "korvel", "image": ..., "time": ..., "checksum": ...}   at the start
//   {"step": N, "command": ..., "outcome": ..., "changes": K}       per command
//   {"step": N, "block": B, "offset": O, "before": ..., "after": ..., "explain": ...}
//                                                                   K lines, one per run
//   {"step": N, "saved": {...}, "checksum": ...}                    after a save
//   {"end": ...}                                                    at the end
//
// The tracer keeps no copy of the image: the image's writers
// (edit_fat_entry, edit_dir, edit_block, overwrite_block) note in its EditLog
// which blocks a command touches, and copy each block's bytes the first time
// it is noted, before it changes. At the command's end each touched block is
// compared with that copy and the runs of changed bytes are written, in the
// words of fs/explain (the same words as korvel-img's diff). So the
// runs of one command never overlap, and applying them to the image as
// loaded gives the image in memory after every command. The copies take one
// block for each block the command touched: 10 MB at most, for a command
// that rewrites the whole disk.
//
// Lines are kept in a buffer and written out by trace_flush (the shell calls
// it whenever it waits for input, and at the end), or as soon as the next
// line would not fit in its kTraceBufferHigh bytes, so that memory stays
// bounded whatever a command changes. A write that fails stops the trace;
// the session goes on.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/explain.h"
#include "fs/image.h"
#include "fs/image_file.h"

constexpr std::size_t kTraceBufferHigh = 1 << 20;
constexpr int kTraceVersion = 2;
constexpr int kOutcomesKept = 16;

struct Tracer {
    int fd = -1;                          // the trace file
    std::unique_ptr<Block[]> before;      // the bytes of the touched blocks before the command (log.before)
    EditLog log;                          // the blocks written by the current command
    std::vector<int> by_block;            // scratch: the indexes into log.order, by block number
    std::vector<BlockView> views;         // scratch of trace_command, one per touched block
    std::vector<ByteRun> runs;            // scratch: the runs of the touched blocks, in order
    std::vector<std::size_t> run_ends;    // scratch: where each touched block's runs end in `runs`
    std::vector<int> place;               // scratch, one per block: its place in the chain of the file written
    std::vector<uint64_t> block_sums;     // each block's part of the checksum, as of the start or the last save
    std::bitset<kBlockCount> changed;     // blocks changed since then
    std::string words;                    // scratch: the words of one run
    // The lines not yet written: the first `used` bytes of `text`, whose
    // size is its room (kTraceBufferHigh and the longest line).
    std::string text;
    std::size_t used = 0;
    // The last outcomes as the lines show them (a session repeats a few
    // messages): each in one line, then as a JSON string.
    std::string outcome_text[kOutcomesKept];
    std::string outcome_json[kOutcomesKept];
    int outcome_next = 0;                 // the one to replace next
    long long step = 0;                   // the number of the last command traced
    bool failed = false;                  // a write failed: nothing more is traced
};

// Writes the first line: image_name, time (24 characters) and the checksum
// of img. Then img reports its edits to t.
// False, with img untouched, when memory for the copies is lacking.
bool trace_start(Tracer& t, int fd, Image& img, std::string_view image_name, std::string_view time);

// Ends the current command: its line (command is the word and, for a
// command that takes one, its argument word; outcome the shell's message in
// one line), then the runs of every block it changed.
void trace_command(Tracer& t, const Image& img, std::string_view command, std::string_view outcome);

// What a save did (save_image's report), after trace_command of halt.
void trace_save(Tracer& t, const Image& img, const SaveReport& report);

// The last line: why the session ended ("halt", "input ended", "format",
// "refused"). Flushes.
void trace_end(Tracer& t, std::string_view why);

// Writes out the buffered lines; false when the trace has failed.
bool trace_flush(Tracer& t);

// The checksum of an image in a trace, as 16 lowercase hex digits: the
// journal_sum of a sum of each block (so that a save sums again only the
// blocks it changed); in a trace of version 1, the journal_sum of the whole
// 10,485,760 bytes.
std::string image_checksum(const DiskImage& disk, long long version = kTraceVersion);

// ---- Reading a trace line back (korvel-img trace, the tests)

// The value of the top-level field key of a trace line: a whole number, or
// a string with its escapes undone. False when the line has no such field
// or the value is of the other kind.
bool trace_number(std::string_view line, std::string_view key, long long* n);
bool trace_string(std::string_view line, std::string_view key, std::string* s);
