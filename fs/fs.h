// The file system over the disk image, in layers, each calling only downward:
//
//   image.cpp      the image in memory: format, load, save, the block table,
//                  allocate_block and bounded chain walks
//   dir.cpp        directories of the current directory: make_dir, remove_dir, list_dir
//   path.cpp       change_dir and the path text of the prompt
//   file.cpp       files and the open-file table: create, open, close, delete
//   content.cpp    file content: find_open_file, append_to_file, read_whole_file
//
// Operations return a ResultCode (0 success, a negative value per refusal),
// check everything before they change anything, and print nothing. Nothing in
// a loaded image is trusted: every block number is checked before use and every
// chain walk is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fs/layout.h"

struct Console;

constexpr int kOpenSlots = 5;  // files open at once

// An open file, known by name alone.
struct OpenFileSlot {
    char name[12];         // NUL-terminated; "" when free
    int32_t first_block;   // -1 marks a free slot
    int32_t position;      // where the next write appends; the file's size
};

// In memory only; never stored in the image.
struct OpenFileTable {
    OpenFileSlot slots[kOpenSlots];
    int32_t slot_state[kOpenSlots];  // 1 open, -1 closed
    int32_t open_count;
};

// Fills out with the 24-character local time and a NUL.
using TimeSource = void (*)(char out[25]);

// The one file-system state of the process.
struct FsState {
    DiskImage* image = nullptr;   // owned: from load_image to save_image
    int32_t current = kRootBlock; // block of the current directory
    std::string path;             // path text shown in the prompt, "Root:" at start
    OpenFileTable open_files{};
    char time_text[25] = {};
    TimeSource clock = nullptr;   // nullptr: the local clock
};

// ---- image.cpp -----------------------------------------------------------

// Lays a freshly formatted image over img. Bytes that formatting does not set
// are left as they are.
void build_fresh_image(DiskImage& img);

// Empties a directory entry; its `created` stays as it was.
void clear_entry(DirEntry& e);

// The lowest free entry (first_block -1) from 2 to 16 of d, or -1.
int free_entry(const DirBlock& d);

// Makes e a used entry of the given kind and size for block, with the time of
// now, and marks block in use as a one-block chain. name has at most 8 characters.
void fill_entry(FsState& fs, DirEntry& e, const char* name, char kind, int32_t size, int32_t block);

// Lays out an empty directory in d: "." is self, ".." is parent with the given
// is_root, no entries, both counts 0. `created` of entries 2-16 is not touched.
void init_dir_block(DirBlock& d, int32_t self, int32_t parent, int32_t parent_is_root);

// Clears away what a save of disk.dat cut off by a crash left behind. Called
// at start, before disk.dat is looked at.
void recover_image_file();

// Builds a fresh image and writes it to disk.dat atomically. Prints its own
// error line. Returns 0, -1 when the file cannot be created, -2 when it cannot
// be written whole.
int format_image(Console& con);

// Reads disk.dat into a new image and resets the state (root current, path
// "Root:", no file open). Returns 0; on failure prints its error line and
// returns -1 (cannot open) or -2 (shorter than an image).
int load_image(FsState& fs, Console& con);

// Takes img (whatever bytes it holds) as the loaded image and resets the state
// as load_image does. fs owns img afterwards.
void adopt_image(FsState& fs, DiskImage* img);

// Writes the image back to disk.dat atomically, then releases it. On failure
// prints its error line, keeps the image and returns -1 (cannot create the
// file) or -2 (cannot write it whole); disk.dat stays as it was.
int save_image(FsState& fs, Console& con);

// Releases the image without writing it.
void release_image(FsState& fs);

// Fills fs.time_text from fs.clock.
void time_text(FsState& fs);

// The lowest free block from 82 upward, or -1 when every data block is used.
int allocate_block(const FsState& fs);

// The lowest free block from max(start, 82) upward, or -1. Within one append,
// after taking block k the next lowest free block lies above k, so the scan
// goes on from k + 1 instead of from 82 again.
int allocate_block_from(const FsState& fs, int start);

// The number of free data blocks.
int count_free_blocks(const FsState& fs);

FatEntry& fat_entry(FsState& fs, int block);
const FatEntry& fat_entry(const FsState& fs, int block);

// True for block numbers that may belong to a chain: 82 to 10239.
bool is_data_block(int32_t block);

// True for block numbers that may hold a directory: 81 to 10239.
bool is_dir_block(int32_t block);

DirBlock& dir_at(FsState& fs, int32_t block);   // requires is_dir_block(block)
DirBlock& current_dir(FsState& fs);

// The block after `block` in its chain, or -1 at the end of the chain and when
// the next number is not a data block.
int32_t chain_next(const FsState& fs, int32_t block);

// Walks the chain from first: returns the number of blocks reached before its
// end, and sets *last to the last of them (-1 when first is not a data block).
// Stops after kBlockCount blocks, so a chain that loops ends too.
int chain_walk(const FsState& fs, int32_t first, int32_t* last);

// Length of an entry's name: at most 9 bytes are looked at, so a name without
// its NUL never runs into the next field.
int entry_name_length(const DirEntry& e);
bool entry_name_is(const DirEntry& e, const char* name);

// The lowest index from `from` to 16 of a used entry (first_block not -1)
// whose name is name, or -1. A name of more than 8 characters never matches,
// not even a stored name that lacks its NUL.
int find_entry(const DirBlock& d, int from, std::string_view name);

// Adds delta to a stored count without signed overflow (it wraps).
int32_t add_wrapping(int32_t value, int32_t delta);

// ---- dir.cpp -------------------------------------------------------------

int make_dir(FsState& fs, const char* name);
int remove_dir(FsState& fs, const char* name);
// Appends the listing of the current directory to out.
void list_dir(FsState& fs, std::string& out);

// ---- path.cpp ------------------------------------------------------------

// May remove one trailing backslash from path in place.
int change_dir(FsState& fs, std::string& path);

// ---- file.cpp ------------------------------------------------------------

int create_file(FsState& fs, const char* name);
int open_file(FsState& fs, const char* name);
int close_file(FsState& fs, const char* name);
int delete_file(FsState& fs, const char* name);
// The lowest slot in use (first_block not -1) holding name, or -1.
int find_open_slot(const FsState& fs, const char* name);
// Empties all five slots and sets open_count to 0; slot_state is not touched.
void reset_open_slots(FsState& fs);

// ---- content.cpp ---------------------------------------------------------

int find_open_file(FsState& fs, const char* name, int* slot);
int append_to_file(FsState& fs, int slot, const char* bytes, std::size_t count);
// Replaces dest with the file's content.
int read_whole_file(FsState& fs, const char* name, std::string& dest);
