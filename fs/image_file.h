// The image on disk: disk.dat (or any image file) opened and locked for a
// session, loaded, saved in place through a journal, closed. Shared by every
// program that opens an image: korvel, korvel-check and the image tools.
// These print nothing; callers show the outcomes (the shell's texts are in
// shell/shell.cpp).
//
// How to use it, one session or one transaction:
//
//   DiskFile df;
//   switch (open_disk(df, "disk.dat", LockMode::kExclusive)) { ... }
//       // kInUse: another program holds the image; exit with status 3.
//       // df.journal tells what was found of an unfinished save (say so).
//   Image img;
//   load_image(img, df);          // block table and root now, the rest on demand
//   ... change img through the edit_* functions of fs/image.h ...
//   save_image(img, df);          // only the changed blocks, crash-safe
//   close_disk(df);               // gives the lock back; img is done with
//
// A reader that changes nothing takes LockMode::kShared: it waits for no
// writer, is refused (kInUse) while one holds the image, and never writes a
// file: a pending journal is undone in memory by load_image. The journal in
// force is the one that block 0 of the image names (fs/journal.h), so it is
// found through every name of the file in the folder of the save that made
// it. The DiskFile
// must stay open for as long as its Image is used, since blocks are read
// from it when first reached; and the lock is what keeps another program
// from writing the image meanwhile. The lock is flock on the image file
// itself after symlinks are resolved: two links to one image are one disk,
// two images in one folder are two. It ends with the process, however it
// ends; there is no lock file.
//
// Creating or removing an image or the account files (the first run, the
// wipe, making a new image) happens under the folder lock (folder_lock in
// os/storage.h) as well, so that no start sees them half made.
#pragma once

#include <string>

#include "fs/image.h"
#include "os/storage.h"

// The image file of a Korvel session, in the working directory.
inline constexpr char kImageFileName[] = "disk.dat";
// Beside the image (its resolved path): the journal of a save under way
// through that name, and where a journal at that name that fails its checks
// is moved, never to be applied.
inline constexpr char kJournalSuffix[] = ".journal";
inline constexpr char kBadJournalSuffix[] = ".journal.bad";

enum class LockMode { kExclusive, kShared };

// What open_disk found of an earlier save that did not finish.
enum class JournalState : int {
    kNone = 0,          // no journal: the image is as its last save left it
    kRolledBack = 1,    // an unfinished save was undone on disk and its journal removed
    kPending = 2,       // a valid journal is there and stays (a reader, or a read-only
                        // image): load_image undoes its save in memory
    kSetAside = 3,      // a journal that fails its checks (torn, or another image's) was
                        // renamed to <image>.journal.bad; it was not applied
    kIgnored = 4,       // such a journal could not be moved (a reader, or it lies at another
                        // name), or the journal that block 0 names is not there (set aside
                        // before, or beside another link to the file): nothing was applied
                        // and the image may hold part of an unfinished save
};

// An image file opened for a session.
struct DiskFile {
    int fd = -1;                // open for the session's life; holds the lock
    std::string path;           // the file itself, symlinks resolved
    std::string journal_path;   // the journal block 0 named at open (in path's folder), else
                                // path + ".journal", where this opener's saves put theirs
    bool writable = false;      // opened read and write (false: a save is refused)
    bool folder_writable = false;  // a journal can be made beside it
    LockMode lock = LockMode::kShared;
    FileIdentity identity;      // at open, and after each save that wrote
    JournalState journal = JournalState::kNone;
};

enum class OpenDiskResult : int {
    kOk = 0,
    kMissing = -1,      // no file of that name (or a link to nothing)
    kNotRegular = -2,   // a directory, FIFO, device or socket, or a link to one
    kCannotOpen = -3,   // it cannot be opened for reading
    kInUse = -4,        // another program holds the lock (callers exit with status 3)
};

// Opens path (links followed to a regular file), read and write when it can
// for kExclusive, takes the lock without waiting, and then, first of all
// under the lock, settles the journal that block 0 names, left by a save
// that did not finish (df.journal): an exclusive opener of a writable image
// undoes the save on disk; a journal that fails its checks is set aside (or,
// for a reader, ignored); a shared opener leaves every file as it is. An
// exclusive opener also removes a journal at path + ".journal" that block 0
// does not name, without applying it. Also removes the
// temporary file of an interrupted whole-file replace (<image>.tmp) when it
// holds the exclusive lock.
OpenDiskResult open_disk(DiskFile& df, const char* path, LockMode mode);

// Closes the file and with it gives the lock back.
void close_disk(DiskFile& df);

enum class FormatResult : int {
    kOk = 0,
    kCannotOpen = -1,   // the file cannot be created
    kWriteError = -2,   // it cannot be written whole
};

enum class LoadResult : int {
    kOk = 0,
    kCannotOpen = -1,   // the file cannot be read
    kTooShort = -2,     // it holds fewer bytes than an image
};

enum class SaveResult : int {
    kOk = 0,
    kCannotOpen = -1,        // the journal cannot be created; nothing was written
    kWriteError = -2,        // a write or sync failed; what was written is undone
    kNotLoadedFile = -3,     // the file at the path is no longer the one loaded
                             // (another inode, size or time): nothing was written
    kReadOnly = -4,          // the image was opened read only: nothing was written
    kJournalKept = -5,       // a write failed and so did its undo: the journal
                             // stays, and every reader undoes the save with it
    kReadFailed = -6,        // a block could not be read from the file: saving
                             // would write what was never read; nothing was written
};

// Builds a fresh image and writes it to path atomically: a new file in
// path's folder renamed over it (through a symlink: over its target). For the
// first run, under the folder lock; open_disk follows.
FormatResult format_image(const char* path);

// Reads the image of df into img: the block table and the root directory at
// once, every other block when it is first reached (through df.fd). Bytes
// beyond the first 10,485,760 are not read. A pending journal's save is
// undone in memory. On failure img stays as it was.
LoadResult load_image(Image& img, DiskFile& df);

// Writes the blocks of img changed since the load or the last save into df's
// file, in place, through the journal and the mark in block 0 that names it
// (the steps and what they keep are at the top of fs/image_file.cpp). No change, no file operation at all. On
// success the blocks count as saved; on failure img is as it was, the image
// on disk is the old one for every reader, and a later save may try again.
// A successful save says what it did in *report, when given.
struct SaveReport {
    int blocks_written = 0;    // blocks written in place: those whose bytes differ from the file's
    int blocks_journaled = 0;  // of them, those in use on disk, whose old bytes the journal kept first
    int syncs = 0;             // flushes of the image, the journal and their folder
};
SaveResult save_image(Image& img, DiskFile& df, SaveReport* report = nullptr);
