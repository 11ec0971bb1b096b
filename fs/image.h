// The file system over the disk image, in layers listed lowest first; each
// calls only layers listed above it:
//
//   layout.h       the on-disk format: the map of the image and every record
//   names.h        short names for long ones: the ~N rule of put --shorten,
//                  the mount's -o shorten and the repair's renames
//   image.h        the image in memory (this file): the fresh layout, the
//                  block table, allocate_block, bounded chain walks, growing
//                  a chain, entries (filled, removed, tested for emptiness)
//   journal.h      the journal's bytes: write, check, undo
//   image_file.h   the image on disk: open_disk (and its lock), format_image,
//                  load_image, save_image (in place, through the journal)
//   session.h      the session over a loaded image: FsState, the current
//                  directory and its path text, the open-file table, the clock
//   dir.h          make_dir, remove_dir, list_dir
//   path.h         change_dir and the path text of the prompt
//   file.h         create_file, open_file, close_file, delete_file
//   content.h      find_open_file, append_to_file, read_whole_file
//   host_ops.h     the operations the host tools add, on any entry of any
//                  directory: read_at, write_at, truncate_file, rename_entry
//   tree.h         paths from the root, tree walks and shown(), for the
//                  host-side tools; it only reads
//   check.h        the image checker; it only reads
//   repair.h       the mends of a damaged image, in a fixed order
//   map.h          which block belongs to what, as text and as a picture; it
//                  only reads
//   explain.h      what differs between two images, in runs of bytes and in
//                  words; it only reads
//   trace.h        the trace of a session: each command's changes, from the
//                  EditLog the image's writers fill, as JSON Lines
//
// fs.h includes the operations, for the callers that use them all.
//
// Operations return an enum class of their outcomes (0 success, a negative
// value per refusal), check everything before they change anything, and print
// nothing. Nothing in a loaded image is trusted: every block number is checked
// before use and every chain walk is bounded.
//
// Blocks are read through fat_entry, dir_at and block_bytes and changed only
// through edit_fat_entry, edit_dir, edit_block and overwrite_block, which
// record the block as changed, so that a save knows which blocks to write. A
// loaded image reads its data blocks from the file when they are first
// reached (the `unread` blocks), so the accessors are the only way to the
// bytes of a loaded image.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fs/layout.h"

// The blocks edited since the log was last cleared, for the trace of a
// session (fs/trace.h): when an image has one, its writers note every edit.
// A writer notes a block before its caller changes it, so the first note of
// a block keeps its bytes as they were: before[k] for order[k].
struct EditLog {
    std::bitset<kBlockCount> touched;   // blocks written
    std::bitset<kBlockCount> as_dir;    // of them, those reached through edit_dir
    std::vector<int32_t> order;         // the touched blocks, in the order first touched
    Block* before = nullptr;            // room for kBlockCount blocks, owned by the tracer
};

// A loaded image and what the session did to it.
struct Image {
    std::unique_ptr<DiskImage> disk;     // the 10 MB, byte for byte as in disk.dat
    std::bitset<kBlockCount> changed;    // blocks edited since the image was loaded or saved
    // Blocks still to be read from the descriptor `source` (their bytes in
    // disk are not set yet); none for an adopted image.
    mutable std::bitset<kBlockCount> unread;
    int source = -1;
    // A read from `source` failed: the bytes of some block are not the
    // file's, so no save may write this image back.
    mutable bool read_failed = false;
    // Blocks in use in the image on disk as last loaded or saved: those whose
    // state is not free, and every block that a chain of the tree reaches
    // (in a corrupt image a file may run through a block marked free). A
    // save journals changes to these, and writes the others in place (no
    // reader of the saved image looks at them).
    std::bitset<kBlockCount> used_on_disk;
    // The running free count: free data blocks in each block-table block,
    // recounted (128 entries) only for the table blocks edited since.
    mutable std::array<int16_t, kFatBlocks> free_in_table{};
    mutable std::bitset<kFatBlocks> recount;
    // Block-table blocks whose data blocks are all known to be in use, so
    // that an allocation passes over them: set by the allocation's scan,
    // cleared by every write to the table block.
    mutable std::bitset<kFatBlocks> table_full;
    // Table entries the allocations have looked at, for the tests that show
    // an allocation's cost does not grow with the blocks in use.
    mutable uint64_t entries_scanned = 0;
    // Where the writers note their edits for a trace; nullptr without one.
    EditLog* edit_log = nullptr;
};

// Takes disk (whatever bytes it holds) as the image; nothing is changed yet.
// Every block counts as in use on disk, since nothing is known of a file.
void adopt_disk(Image& img, std::unique_ptr<DiskImage> disk);
// Makes the state of the block table the one on disk (after a load or a
// save): used_on_disk from the table's states and the tree's chains (which
// reads the directory blocks not yet read), and recounts the free blocks.
void mark_image_saved(Image& img);

// Lays a freshly formatted image over disk. Bytes that formatting does not
// set are left as they are.
void build_fresh_image(DiskImage& disk);

// True for block numbers that may belong to a chain: 82 to 10239.
bool is_data_block(int32_t block);
// True for block numbers that may hold a directory: 81 to 10239.
bool is_dir_block(int32_t block);

// Reads block, still unread, from the file into the image, with the unread
// blocks that follow it (kReadAhead in all at most); a failed read sets
// read_failed. The readers below call it for a block not read yet.
void read_unread_block(const Image& img, int32_t block);

// Readers; block must lie in 0 to 10239 (dir_at: is_dir_block). dir_at and
// block_bytes are inline: every command asks for its directory, and a block
// read already costs them one bit test.
const FatEntry& fat_entry(const Image& img, int32_t block);
inline const DirBlock& dir_at(const Image& img, int32_t block) {
    if (img.unread.test(static_cast<std::size_t>(block))) read_unread_block(img, block);
    return img.disk->blocks[block].dir;
}
inline const unsigned char* block_bytes(const Image& img, int32_t block) {
    if (img.unread.test(static_cast<std::size_t>(block))) read_unread_block(img, block);
    return img.disk->blocks[block].bytes;
}
// The bytes of blocks from `block` on without keeping them in memory: the
// image's own when `block` is read already, else read from the file into
// scratch (kReadAhead blocks of room), the blocks staying unread. *n is set
// to how many blocks the bytes hold: at least one, all of the same kind.
// nullptr when a read fails.
constexpr int kReadAhead = 64;
const unsigned char* peek_blocks(const Image& img, int32_t block, int32_t* n, unsigned char* scratch);

// Writers: the same blocks, recorded as changed.
FatEntry& edit_fat_entry(Image& img, int32_t block);
DirBlock& edit_dir(Image& img, int32_t block);
unsigned char* edit_block(Image& img, int32_t block);
// As edit_block, for a caller that sets all 1024 bytes: an unread block is
// not read first.
unsigned char* overwrite_block(Image& img, int32_t block);
// overwrite_block for the n blocks from `first` on, which lie inside the
// image: the bytes of all n, one after the other.
unsigned char* overwrite_blocks(Image& img, int32_t first, int32_t n);

// The lowest free block from 82 upward, or -1 when every data block is used.
int32_t allocate_block(const Image& img);
// The lowest free block from max(start, 82) upward, or -1. Within one append,
// after taking block k the next lowest free block lies above k, so the scan
// goes on from k + 1 instead of from 82 again. Table blocks marked full are
// passed over, so a scan reads at most a few table blocks' entries however
// many blocks are in use.
int32_t allocate_block_from(const Image& img, int32_t start);
// The number of free data blocks, from the running count.
int count_free_blocks(const Image& img);

// The block after `block` in its chain, or -1 at the end of the chain and when
// the next number is not a data block.
int32_t chain_next(const Image& img, int32_t block);
// Walks the chain from first: returns the number of blocks reached before its
// end, and sets *last to the last of them (-1 when first is not a data block).
// Stops after kBlockCount blocks, so a chain that loops ends too.
int chain_walk(const Image& img, int32_t first, int32_t* last);
// Gives the chain from first back, block by block. Each block's next is set
// to -1 before the walk goes on, so a chain that loops back ends there; a
// number that is no data block ends it too.
void free_chain(Image& img, int32_t first);
// Links `more` blocks behind last, the last block of a chain: each the lowest
// free one, in use with next -1; their bytes are not touched. The caller has
// counted that `more` blocks are free. Returns the first block linked on, or
// -1 when more is 0.
int32_t extend_chain(Image& img, int32_t last, int more);

// Empties a directory entry; its `created` stays as it was.
void clear_entry(DirEntry& e);
// The lowest free entry (first_block -1) from 2 to 16 of d, or -1.
int free_entry(const DirBlock& d);
// True when no entry 2 to 16 of d holds a file or directory (each link_block
// is -1).
bool is_empty_dir(const DirBlock& d);
// Makes e a used entry of the given kind and size for block, created at the
// 24-character time `created`, and marks block in use as a one-block chain.
// name has at most 8 characters.
void fill_entry(Image& img, DirEntry& e, const char* name, char kind, int32_t size,
                int32_t block, const char* created);
// Empties entry i (2 to 16) of directory dir and gives back what it held: a
// subdirectory's one block, the one its link_block names (the field rmdir
// reaches it through), of which only the state changes; or a file's chain,
// from first_block, as free_chain does. The directory's count of that kind
// goes down by one. The bytes of the blocks stay as they were.
void remove_entry(Image& img, int32_t dir, int i);
// Adds delta to d's dir_count for kind '1' (a directory), else to its
// file_count, wrapping.
void adjust_count(DirBlock& d, char kind, int32_t delta);
// Lays out an empty directory in d: "." is self, ".." is parent with the given
// is_root, no entries, both counts 0. `created` of entries 2-16 is not touched.
void init_dir_block(DirBlock& d, int32_t self, int32_t parent, int32_t parent_is_root);

// Length of an entry's name: at most 9 bytes are looked at, so a name without
// its NUL never runs into the next field.
int entry_name_length(const DirEntry& e);
// The lowest index from `from` to 16 of a used entry (first_block not -1)
// whose name is name, or -1. A name of more than 8 characters never matches,
// not even a stored name that lacks its NUL.
int find_entry(const DirBlock& d, int from, std::string_view name);

// Adds delta to a stored count without signed overflow (it wraps).
int32_t add_wrapping(int32_t value, int32_t delta);
