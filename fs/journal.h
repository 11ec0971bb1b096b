// The journal of a save, disk.dat.journal (its layout is in fs/layout.h):
// writing one, checking that one found beside an image belongs to it, and
// undoing the save it records, on disk or in memory. image_file.cpp decides
// when; these only move the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/image.h"

// A 64-bit checksum of n bytes, continued from seed: the sums of a journal.
uint64_t journal_sum(const void* data, std::size_t n, uint64_t seed = 0x6b6f7276656c4a31ULL);

// Writes to journal_fd (a new, empty file) a journal of the given blocks:
// each block's old bytes read from image_fd, its new bytes' sum from img.
// Does not sync. False when a read or a write fails.
bool write_journal(int journal_fd, int image_fd, const Image& img, const std::vector<int32_t>& blocks,
                   uint64_t nonce);

enum class JournalCheck : int {
    kValid = 0,        // whole, and every block it names holds its old or its new content
    kTorn = -1,        // cut short, or a sum, the magic or the geometry is wrong
    kForeign = -2,     // whole, but some block it names holds neither: another image's
    kUnreadable = -3,  // it or the image cannot be read
    kUnwritten = -4,   // empty, or its header still zero bytes: the save that made it
                       // stopped before the journal was whole, so before it wrote
                       // anything in use on disk
};

// Checks the journal in journal_fd against the image in image_fd; *records
// gets the number of its records when it is valid.
JournalCheck check_journal(int journal_fd, int image_fd, uint32_t* records);

// Writes the old bytes of each of the records of a valid journal back into
// image_fd, then syncs it. False when a write or the sync fails.
bool roll_back_on_disk(int journal_fd, int image_fd, uint32_t records);

// Puts the old bytes of each record of a valid journal into img instead.
bool roll_back_in_memory(int journal_fd, Image& img, uint32_t records);
