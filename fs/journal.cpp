// The journal's bytes: a header, then one record per block (fs/layout.h),
// and the mark in block 0 that names it. Records are moved in batches, so
// that a journal of the whole image needs no more than a batch in memory.
#include "fs/journal.h"

#include <cstring>
#include <memory>
#include <new>

#include "os/storage.h"

namespace {

constexpr int kBatch = 64;  // records per read or write
constexpr long long kHeaderSize = sizeof(JournalHeader);
constexpr long long kRecordSize = sizeof(JournalRecord);

long long block_offset(uint32_t block) { return static_cast<long long>(block) * kBlockSize; }
long long record_offset(uint32_t i) { return kHeaderSize + static_cast<long long>(i) * kRecordSize; }

uint64_t mark_sum_of(const SaveMark& m) { return journal_sum(&m, offsetof(SaveMark, sum)); }

uint64_t header_sum_of(const JournalHeader& h) { return journal_sum(&h, offsetof(JournalHeader, header_sum)); }

bool header_sound(const JournalHeader& h, long long file_size) {
    return std::memcmp(h.magic, kJournalMagic, sizeof h.magic) == 0 && h.block_size == kBlockSize &&
           h.block_count == kBlockCount && h.image_size == static_cast<uint64_t>(kImageSize) &&
           h.pad == 0 && h.records <= static_cast<uint32_t>(kBlockCount) &&
           record_offset(h.records) == file_size && h.header_sum == header_sum_of(h);
}

struct Batch {
    JournalRecord records[kBatch];
};

std::unique_ptr<Batch> new_batch() { return std::unique_ptr<Batch>(new (std::nothrow) Batch); }

// Reads records [from, from + n) of the journal.
bool read_records(int journal_fd, uint32_t from, uint32_t n, Batch& b) {
    long long want = static_cast<long long>(n) * kRecordSize;
    return file_read_at(journal_fd, b.records, static_cast<std::size_t>(want), record_offset(from)) == want;
}

// A plain file name in the image's folder, of the journal's kind.
bool sound_journal_name(const char* name, std::size_t n) {
    constexpr std::size_t kSuffix = 8;  // ".journal"
    return n > kSuffix && std::memchr(name, '/', n) == nullptr &&
           std::memcmp(name + n - kSuffix, ".journal", kSuffix) == 0;
}

// Fills r for block, its old bytes read from image_fd; false when they cannot be.
bool fill_record(JournalRecord& r, int image_fd, uint32_t block, uint64_t new_sum, uint64_t nonce) {
    std::memset(&r, 0, sizeof r);
    r.nonce = nonce;
    r.block = block;
    if (file_read_at(image_fd, r.old_bytes, kBlockSize, block_offset(block)) != kBlockSize) return false;
    r.old_sum = journal_sum(r.old_bytes, kBlockSize);
    r.new_sum = new_sum;
    return true;
}

// Writes the old bytes of the first n records of batch back, a run of
// neighbouring blocks in one write; block 0 is left out.
bool write_back(const Batch& batch, uint32_t n, int image_fd, Block* run) {
    for (uint32_t k = 0; k < n;) {
        uint32_t first = batch.records[k].block;
        if (first >= static_cast<uint32_t>(kBlockCount)) return false;  // checked already; never past the image
        if (first == 0) {
            k++;
            continue;
        }
        uint32_t len = 0;
        while (k + len < n && batch.records[k + len].block == first + len) {
            std::memcpy(run[len].bytes, batch.records[k + len].old_bytes, kBlockSize);
            len++;
        }
        if (first + len > static_cast<uint32_t>(kBlockCount)) return false;
        if (!file_write_at(image_fd, run, static_cast<std::size_t>(len) * kBlockSize, block_offset(first)))
            return false;
        k += len;
    }
    return true;
}

}  // namespace

bool make_save_mark(Block& block, uint64_t nonce, const std::string& journal_name) {
    std::memset(block.bytes, 0, sizeof block.bytes);
    if (journal_name.size() > static_cast<std::size_t>(kJournalNameMax) ||
        !sound_journal_name(journal_name.data(), journal_name.size()))
        return false;
    SaveMark m{};
    std::memcpy(m.magic, kSaveMarkMagic, sizeof m.magic);
    m.nonce = nonce;
    std::memcpy(m.journal, journal_name.data(), journal_name.size());
    m.sum = mark_sum_of(m);
    std::memcpy(block.bytes, &m, sizeof m);
    return true;
}

bool read_save_mark(const unsigned char* block0, SaveMark* mark) {
    SaveMark m;
    std::memcpy(&m, block0, sizeof m);
    if (std::memcmp(m.magic, kSaveMarkMagic, sizeof m.magic) != 0 || m.sum != mark_sum_of(m)) return false;
    std::size_t n = strnlen(m.journal, sizeof m.journal);
    if (n == sizeof m.journal || !sound_journal_name(m.journal, n)) return false;
    *mark = m;
    return true;
}

uint64_t journal_sum_begin(std::size_t total, uint64_t seed) { return seed ^ (total * 0x9e3779b97f4a7c15ULL); }

uint64_t journal_sum_add(uint64_t h, const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    for (; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

uint64_t journal_sum_end(uint64_t h) {
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 32;
    return h;
}

uint64_t journal_sum(const void* data, std::size_t n, uint64_t seed) {
    return journal_sum_end(journal_sum_add(journal_sum_begin(n, seed), data, n));
}

bool write_journal(int journal_fd, int image_fd, const Image& img, const std::vector<int32_t>& blocks,
                   const Block& mark, uint64_t nonce) {
    std::unique_ptr<Batch> batch = new_batch();
    if (!batch) return false;
    JournalHeader h{};
    std::memcpy(h.magic, kJournalMagic, sizeof h.magic);
    h.block_size = kBlockSize;
    h.block_count = kBlockCount;
    h.records = static_cast<uint32_t>(blocks.size() + 1);
    h.nonce = nonce;
    h.image_size = kImageSize;
    uint64_t body = journal_sum(nullptr, 0);
    // Record 0 is block 0, whose new content while the journal is in force is the mark.
    for (uint32_t i = 0; i < h.records; i += kBatch) {
        uint32_t n = h.records - i < static_cast<uint32_t>(kBatch) ? h.records - i : kBatch;
        for (uint32_t k = 0; k < n; k++) {
            uint32_t at = i + k;
            uint32_t block = at == 0 ? 0 : static_cast<uint32_t>(blocks[at - 1]);
            uint64_t new_sum = journal_sum(at == 0 ? mark.bytes : block_bytes(img, blocks[at - 1]), kBlockSize);
            if (!fill_record(batch->records[k], image_fd, block, new_sum, nonce)) return false;
            body = journal_sum(&batch->records[k], sizeof(JournalRecord), body);
        }
        if (!file_write_at(journal_fd, batch->records, n * sizeof(JournalRecord), record_offset(i))) return false;
    }
    // The header goes last: until it is there the journal reads as unwritten.
    h.body_sum = body;
    h.header_sum = header_sum_of(h);
    return file_write_at(journal_fd, &h, sizeof h, 0);
}

JournalCheck check_journal(int journal_fd, int image_fd, uint32_t* records, bool* all_old) {
    *records = 0;
    bool old_only = true;
    if (all_old) *all_old = false;
    FileIdentity id;
    if (!file_identity(journal_fd, &id)) return JournalCheck::kUnreadable;
    JournalHeader h;
    if (id.size == 0) return JournalCheck::kUnwritten;
    if (id.size < kHeaderSize) return JournalCheck::kTorn;
    if (file_read_at(journal_fd, &h, sizeof h, 0) != kHeaderSize) return JournalCheck::kUnreadable;
    static const JournalHeader kZero{};
    if (std::memcmp(&h, &kZero, sizeof h) == 0) return JournalCheck::kUnwritten;
    if (!header_sound(h, id.size)) return JournalCheck::kTorn;
    std::unique_ptr<Batch> batch = new_batch();
    if (!batch) return JournalCheck::kUnreadable;
    std::bitset<kBlockCount> named;
    uint64_t body = journal_sum(nullptr, 0);
    bool foreign = false;
    unsigned char now[kBlockSize];
    for (uint32_t i = 0; i < h.records; i += kBatch) {
        uint32_t n = h.records - i < static_cast<uint32_t>(kBatch) ? h.records - i : kBatch;
        if (!read_records(journal_fd, i, n, *batch)) return JournalCheck::kUnreadable;
        for (uint32_t k = 0; k < n; k++) {
            const JournalRecord& r = batch->records[k];
            body = journal_sum(&r, sizeof r, body);
            if (r.nonce != h.nonce || r.pad != 0 || r.block >= static_cast<uint32_t>(kBlockCount) ||
                named.test(r.block) || journal_sum(r.old_bytes, kBlockSize) != r.old_sum)
                return JournalCheck::kTorn;
            named.set(r.block);
            if (file_read_at(image_fd, now, kBlockSize, block_offset(r.block)) != kBlockSize) {
                foreign = true;  // the image is shorter: not the one this journal was written for
                continue;
            }
            uint64_t s = journal_sum(now, kBlockSize);
            if (s != r.old_sum && s != r.new_sum) foreign = true;
            if (r.block != 0 && s != r.old_sum) old_only = false;
        }
    }
    if (body != h.body_sum) return JournalCheck::kTorn;
    if (all_old) *all_old = old_only && !foreign;
    // Only the journal that block 0 names is in force.
    unsigned char block0[kBlockSize];
    SaveMark mark;
    if (file_read_at(image_fd, block0, kBlockSize, 0) != kBlockSize || !read_save_mark(block0, &mark) ||
        mark.nonce != h.nonce)
        return JournalCheck::kNotNamed;
    if (foreign) return JournalCheck::kForeign;
    *records = h.records;
    return JournalCheck::kValid;
}

// Records are in ascending block order as a save writes them, so a run of
// neighbouring blocks goes back in one write. Block 0 goes back only once
// every other block is durable: until then its mark keeps the journal in
// force, should the undo itself be cut off.
bool roll_back_on_disk(int journal_fd, int image_fd, uint32_t records) {
    std::unique_ptr<Batch> batch = new_batch();
    std::unique_ptr<Block[]> run(new (std::nothrow) Block[kBatch]);
    if (!batch || !run) return false;
    long long block0_record = -1;
    for (uint32_t i = 0; i < records; i += kBatch) {
        uint32_t n = records - i < static_cast<uint32_t>(kBatch) ? records - i : kBatch;
        if (!read_records(journal_fd, i, n, *batch)) return false;
        for (uint32_t k = 0; k < n; k++)
            if (batch->records[k].block == 0) block0_record = i + k;
        if (!write_back(*batch, n, image_fd, run.get())) return false;
    }
    if (block0_record < 0) return file_sync(image_fd);
    if (!file_sync(image_fd) || !read_records(journal_fd, static_cast<uint32_t>(block0_record), 1, *batch))
        return false;
    return file_write_at(image_fd, batch->records[0].old_bytes, kBlockSize, 0) && file_sync(image_fd);
}

bool roll_back_in_memory(int journal_fd, Image& img, uint32_t records) {
    std::unique_ptr<Batch> batch = new_batch();
    if (!batch) return false;
    for (uint32_t i = 0; i < records; i += kBatch) {
        uint32_t n = records - i < static_cast<uint32_t>(kBatch) ? records - i : kBatch;
        if (!read_records(journal_fd, i, n, *batch)) return false;
        for (uint32_t k = 0; k < n; k++) {
            const JournalRecord& r = batch->records[k];
            if (r.block >= static_cast<uint32_t>(kBlockCount)) return false;
            std::memcpy(img.disk->blocks[r.block].bytes, r.old_bytes, kBlockSize);
            img.unread.reset(r.block);
        }
    }
    return true;
}
