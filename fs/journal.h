// The journal of a save, disk.dat.journal (its layout is in fs/layout.h),
// and the mark in block 0 that names it while it is in force: writing them,
// checking that a journal found beside an image belongs to it, and undoing
// the save it records, on disk or in memory. image_file.cpp decides when;
// these only move the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/image.h"

// Block 0 is no part of the file system. While a save's journal is in force
// (from before the save's first write in place of a block in use until its
// new blocks are synced) block 0 holds this mark naming the journal: its
// nonce, and its file name in the image's folder, so that whoever opens the
// file, by any name, finds the journal, and no other journal is ever applied.
// The rest of the block is zero. A finished save leaves block 0 as it found
// it (zero in every image Korvel makes), or zero where it found a mark.
constexpr char kSaveMarkMagic[8] = {'K', 'V', 'S', 'A', 'V', 'I', 'N', 'G'};
constexpr int kJournalNameMax = 255;  // a file name, without a folder

struct SaveMark {
    char magic[8];                       // kSaveMarkMagic
    uint64_t nonce;                      // the journal's
    char journal[kJournalNameMax + 1];   // its file name, NUL-terminated, ending in ".journal"
    uint64_t sum;                        // journal_sum of the bytes before it
};
static_assert(sizeof(SaveMark) == 280);
static_assert(offsetof(SaveMark, sum) == 272);

// Lays the mark for the journal with this nonce and file name over the whole
// of block. False when the name does not fit.
bool make_save_mark(Block& block, uint64_t nonce, const std::string& journal_name);
// True when block 0 (its 1024 bytes) holds a sound mark, which *mark gets:
// the magic and the sum right, and a plain file name that ends in ".journal".
bool read_save_mark(const unsigned char* block0, SaveMark* mark);

// A 64-bit checksum of n bytes, continued from seed: the sums of a journal.
constexpr uint64_t kJournalSeed = 0x6b6f7276656c4a31ULL;
uint64_t journal_sum(const void* data, std::size_t n, uint64_t seed = kJournalSeed);

// The same sum taken in pieces, for bytes that are not in memory at once:
// begun with the length of them all, the pieces added in order (each but
// the last a multiple of 8 bytes long), then ended.
uint64_t journal_sum_begin(std::size_t total, uint64_t seed = kJournalSeed);
uint64_t journal_sum_add(uint64_t sum, const void* data, std::size_t n);
uint64_t journal_sum_end(uint64_t sum);

// Writes to journal_fd (a new, empty file) a journal of block 0 and the
// given blocks (ascending, all above 0): each block's old bytes read from
// image_fd, its new bytes' sum from img, and for block 0 the sum of mark,
// which the save writes there. Does not sync. False when a read or a write
// fails.
bool write_journal(int journal_fd, int image_fd, const Image& img, const std::vector<int32_t>& blocks,
                   const Block& mark, uint64_t nonce);

enum class JournalCheck : int {
    kValid = 0,        // whole, and every block it names holds its old or its new content
    kTorn = -1,        // cut short, or a sum, the magic or the geometry is wrong
    kForeign = -2,     // whole, but some block it names holds neither: another image's
    kUnreadable = -3,  // it or the image cannot be read
    kUnwritten = -4,   // empty, or its header still zero bytes: the save that made it
                       // stopped before the journal was whole, so before it wrote
                       // anything in use on disk
    kNotNamed = -5,    // whole, but block 0 of the image does not name its nonce: a
                       // save that stopped before its mark, one whose work was done,
                       // or another save's
};

// Checks the journal in journal_fd against the image in image_fd; *records
// gets the number of its records when it is valid. *all_old, when given, is
// set for a whole journal: every block it names but block 0 holds its old
// content (for kNotNamed, a save that never wrote in place).
JournalCheck check_journal(int journal_fd, int image_fd, uint32_t* records, bool* all_old = nullptr);

// Writes the old bytes of each of the records of a valid journal back into
// image_fd, block 0 (its mark) last, after the others are synced, then syncs
// it. False when a write or a sync fails.
bool roll_back_on_disk(int journal_fd, int image_fd, uint32_t records);

// Puts the old bytes of each record of a valid journal into img instead.
bool roll_back_in_memory(int journal_fd, Image& img, uint32_t records);
