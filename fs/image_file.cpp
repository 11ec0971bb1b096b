// The image on disk: open and lock, load, and the in-place save of changed
// blocks through a rollback journal.
//
// A save, in this order (every step a file operation of os/storage.h):
//   1. create <image>.journal (O_EXCL: a journal already there is settled first)
//   2. write in place the changed blocks that are free in the image on disk
//   3. write the journal: the old bytes of every changed block in use on disk
//   4. sync the journal, then its folder: from here a crash means "undo"
//   5. write those blocks in place (cutting a longer file to the image), sync the image
//   6. unlink the journal, sync its folder: from here the new image stands
// With no block in use on disk among the changes, 2 and a sync are all.
//
// What a save keeps, and the tests that pin each:
//   1. No block changed (or every changed block as it is on disk), no file
//      operation at all: Save.NoChangeTouchesNoFile.
//   2. After success the file is the new image, in place (same inode, mode,
//      owner, links; through a symlink at its target), and no journal or
//      temporary file is left: Save.WritesInPlaceThroughLinksKeepingTheFile.
//   3. A failure at any operation, once or from then on, leaves the old image
//      for every reader (korvel, korvel-check, any open_disk), no file
//      except a journal whose undo failed too (the journal is what keeps the
//      image old), img unchanged and a later save able to succeed; raw bytes
//      differ from the old image only in blocks free in it. (Once the journal
//      is unlinked there is nothing to undo with: a failure of the last sync
//      with the undo failing too leaves the new image whole.)
//      ImageFile.AFailedSaveAtAnyStepLeavesDiskDatWholeAndTheImageInMemory,
//      FailedSave.HaltReportsTheFailureKeepsTheSessionAndSavesOnceTheCauseIsGone,
//      FileSizeLimit.AHaltWhoseSaveIsCutAnywhereKeepsTheOldFilesAndTheSession.
//   4. A crash before any operation, also with every write not yet durable
//      dropped (a power loss), leaves an image that every reader and the
//      next open see as wholly old, or wholly new once step 6 is durable:
//      CrashedSave.DiskDatIsTheOldImageOrTheNewOne, KilledDuringSave.*.
//   5. The undo at open is itself crash-safe (it only writes old bytes, then
//      removes the journal): CrashedSave.CrashDuringTheUndoAtOpenIsStillOld.
//   6. A journal is applied only when it is whole and every block it names
//      holds its old or its new content; otherwise it is renamed to
//      <image>.journal.bad (a session) or ignored (a reader), and never
//      applied. It can only write its records' blocks, inside the image's
//      10 MB, of the image it lies beside: Journal.*.
//   7. A save writes only into the file that was loaded: another inode, size
//      or modification time at the path, and nothing is written:
//      Save.RefusesAFileThatIsNoLongerTheOneLoaded.
//   8. Blocks free in the image on disk go in place before the journal, and
//      only blocks in use on disk are journaled: Save.JournalsOnlyBlocksInUseOnDisk.
//      A block counts as in use on disk when its state says so or a chain of
//      the tree on disk runs through it (a corrupt image can mark such a
//      block free): Save.ABlockMarkedFreeInAChainOnDiskIsJournaled.
//   9. An image some block of which could not be read is never written back:
//      its bytes there are not the file's. Save.RefusesAnImageThatCouldNotBeReadWhole.
#include "fs/image_file.h"

#include <cstring>
#include <new>
#include <vector>

#include "fs/journal.h"
#include "os/clock.h"

namespace {

constexpr unsigned kImageMode = 0644;
constexpr unsigned kJournalMode = 0600;
constexpr int kLoadedAtOnce = kRootBlock + 1;  // block 0, the block table and the root

template <class Result>
Result replace_result(ReplaceResult r) {
    switch (r) {
    case ReplaceResult::kOk: return Result::kOk;
    case ReplaceResult::kCannotCreate: return Result::kCannotOpen;
    case ReplaceResult::kWriteError: return Result::kWriteError;
    }
    return Result::kWriteError;
}

long long block_offset(int32_t block) { return static_cast<long long>(block) * kBlockSize; }

bool may_change_files(const DiskFile& df) {
    return df.lock == LockMode::kExclusive && df.writable && df.folder_writable;
}

// The file at df.path is still the one loaded (or last saved).
bool still_the_loaded_file(const DiskFile& df) {
    FileIdentity at_path, open_file;
    return file_path_identity(df.path.c_str(), &at_path) && file_identity(df.fd, &open_file) &&
           at_path == df.identity && open_file == df.identity;
}

// Moves a journal that must never be applied out of the way.
JournalState set_aside(const DiskFile& df) {
    if (!may_change_files(df)) return JournalState::kIgnored;
    std::string bad = df.path + kBadJournalSuffix;
    if (!file_rename(df.journal_path.c_str(), bad.c_str()) || !file_sync_folder_of(bad.c_str()))
        return JournalState::kIgnored;
    return JournalState::kSetAside;
}

// Settles a journal found beside the image: undone on disk when this opener
// may change files, set aside when it fails its checks.
JournalState settle_journal(DiskFile& df) {
    bool regular = false;
    if (file_size_of(df.journal_path.c_str(), &regular) < 0) return JournalState::kNone;
    if (!regular) return set_aside(df);  // a link, FIFO or folder of that name: never read
    int jfd = -1;
    bool unused = false;
    std::string resolved;
    if (file_open_regular(df.journal_path.c_str(), false, &jfd, &unused, &resolved) != OpenRegularResult::kOk)
        return JournalState::kIgnored;
    uint32_t records = 0;
    JournalCheck check = check_journal(jfd, df.fd, &records);
    JournalState state = JournalState::kPending;
    if (check == JournalCheck::kTorn || check == JournalCheck::kForeign) {
        state = set_aside(df);
    } else if (check == JournalCheck::kUnreadable) {
        state = JournalState::kIgnored;
    } else if (check == JournalCheck::kUnwritten) {
        // Nothing in use on disk was written: the image is the old one as it is.
        state = JournalState::kNone;
        if (may_change_files(df) && file_unlink(df.journal_path.c_str()) &&
            file_sync_folder_of(df.journal_path.c_str()))
            state = JournalState::kRolledBack;
    } else if (may_change_files(df) && roll_back_on_disk(jfd, df.fd, records) &&
               file_unlink(df.journal_path.c_str()) && file_sync_folder_of(df.journal_path.c_str())) {
        state = JournalState::kRolledBack;
    }
    file_close(jfd);
    file_identity(df.fd, &df.identity);
    return state;
}

// Writes blocks (ascending) of img in place, a run of neighbours in one write.
bool write_in_place(const Image& img, int fd, const std::vector<int32_t>& blocks) {
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) j++;
        const unsigned char* from = img.disk->blocks[blocks[i]].bytes;
        if (!file_write_at(fd, from, (j - i) * kBlockSize, block_offset(blocks[i]))) return false;
        i = j;
    }
    return true;
}

// Step 5's end: a longer file is cut to the image, then the image is synced.
bool finish_in_place(const DiskFile& df) {
    if (df.identity.size > kImageSize && !file_truncate(df.fd, kImageSize)) return false;
    return file_sync(df.fd);
}

// The changed blocks, split: those free in the image on disk, and those in
// use there whose bytes differ from the file's.
bool split_changes(const Image& img, const DiskFile& df, std::vector<int32_t>& free_on_disk,
                   std::vector<int32_t>& in_use) {
    unsigned char old[kBlockSize];
    for (int32_t b = 0; b < kBlockCount; b++) {
        if (!img.changed.test(static_cast<std::size_t>(b))) continue;
        if (!img.used_on_disk.test(static_cast<std::size_t>(b))) {
            free_on_disk.push_back(b);
            continue;
        }
        if (file_read_at(df.fd, old, kBlockSize, block_offset(b)) != kBlockSize) return false;
        if (std::memcmp(old, img.disk->blocks[b].bytes, kBlockSize) != 0) in_use.push_back(b);
    }
    return true;
}

// A failure after the journal was synced: the old bytes go back in place
// from the journal (still open, even once unlinked), and then the journal
// goes. When that fails while the journal is still there, it stays and
// undoes the save for every reader. Once it is unlinked there is nothing to
// fall back on: should the undo fail, the new blocks are written again, so
// that the image is wholly new rather than a mix.
SaveResult undo_save(const Image& img, const DiskFile& df, int jfd, const std::vector<int32_t>& in_use,
                     bool journal_linked) {
    bool undone = roll_back_on_disk(jfd, df.fd, static_cast<uint32_t>(in_use.size()));
    SaveResult r = SaveResult::kWriteError;
    if (journal_linked) {
        if (undone) undone = file_unlink(df.journal_path.c_str()) && file_sync_folder_of(df.journal_path.c_str());
        if (!undone) r = SaveResult::kJournalKept;
    } else if (!undone && write_in_place(img, df.fd, in_use)) {
        file_sync(df.fd);
    }
    file_close(jfd);
    return r;
}

// Before step 4 nothing in use on disk was touched: the journal just goes.
SaveResult abandon_journal(const DiskFile& df, int jfd) {
    file_close(jfd);
    file_remove(df.journal_path.c_str());
    return SaveResult::kWriteError;
}

SaveResult save_changes(Image& img, DiskFile& df) {
    std::vector<int32_t> free_on_disk, in_use;
    if (!split_changes(img, df, free_on_disk, in_use)) return SaveResult::kWriteError;
    if (in_use.empty()) {
        // Nothing any reader of the saved image looks at: no journal needed.
        if (free_on_disk.empty()) return SaveResult::kOk;
        if (!write_in_place(img, df.fd, free_on_disk) || !finish_in_place(df)) return SaveResult::kWriteError;
        return SaveResult::kOk;
    }
    int jfd = file_create_new(df.journal_path.c_str(), kJournalMode);
    if (jfd < 0) return SaveResult::kCannotOpen;
    if (!write_in_place(img, df.fd, free_on_disk) ||
        !write_journal(jfd, df.fd, img, in_use, random_nonce()) || !file_sync(jfd) ||
        !file_sync_folder_of(df.journal_path.c_str()))
        return abandon_journal(df, jfd);
    if (!write_in_place(img, df.fd, in_use) || !finish_in_place(df)) return undo_save(img, df, jfd, in_use, true);
    if (!file_unlink(df.journal_path.c_str())) return undo_save(img, df, jfd, in_use, true);
    if (!file_sync_folder_of(df.journal_path.c_str())) return undo_save(img, df, jfd, in_use, false);
    file_close(jfd);
    return SaveResult::kOk;
}

}  // namespace

OpenDiskResult open_disk(DiskFile& df, const char* path, LockMode mode) {
    df = DiskFile{};
    bool exclusive = mode == LockMode::kExclusive;
    int fd = -1;
    bool writable = false;
    std::string resolved;
    switch (file_open_regular(path, exclusive, &fd, &writable, &resolved)) {
    case OpenRegularResult::kOk: break;
    case OpenRegularResult::kMissing: return OpenDiskResult::kMissing;
    case OpenRegularResult::kNotRegular: return OpenDiskResult::kNotRegular;
    case OpenRegularResult::kCannotOpen: return OpenDiskResult::kCannotOpen;
    }
    // A session waits a moment for readers (korvel-check) to finish.
    constexpr int kReaderWaitMs = 2000;
    if (!(exclusive ? file_lock_exclusive_past_readers(fd, kReaderWaitMs) : file_lock(fd, false))) {
        file_close(fd);
        return OpenDiskResult::kInUse;
    }
    df.fd = fd;
    df.path = resolved;
    df.journal_path = resolved + kJournalSuffix;
    df.writable = writable;
    df.folder_writable = folder_writable(resolved.c_str());
    df.lock = mode;
    file_identity(fd, &df.identity);
    if (may_change_files(df)) file_recover(resolved.c_str());
    df.journal = settle_journal(df);
    return OpenDiskResult::kOk;
}

void close_disk(DiskFile& df) {
    file_close(df.fd);
    df.fd = -1;
}

// file_replace writes through a symlink and refuses a name of anything but a
// regular file.
FormatResult format_image(const char* path) {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage());
    if (!disk) return FormatResult::kCannotOpen;
    build_fresh_image(*disk);
    return replace_result<FormatResult>(file_replace(path, disk.get(), sizeof *disk, kImageMode));
}

LoadResult load_image(Image& img, DiskFile& df) {
    file_identity(df.fd, &df.identity);
    if (df.identity.size < kImageSize) return LoadResult::kTooShort;
    // Not value-initialised: the pages of blocks never reached are never touched.
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    if (!disk) return LoadResult::kCannotOpen;
    const long long at_once = static_cast<long long>(kLoadedAtOnce) * kBlockSize;
    if (file_read_at(df.fd, disk->blocks, static_cast<std::size_t>(at_once), 0) != at_once)
        return LoadResult::kCannotOpen;
    Image loaded;
    adopt_disk(loaded, std::move(disk));
    for (int32_t b = kLoadedAtOnce; b < kBlockCount; b++) loaded.unread.set(static_cast<std::size_t>(b));
    loaded.source = df.fd;
    if (df.journal == JournalState::kPending) {
        int jfd = -1;
        bool unused = false;
        std::string resolved;
        uint32_t records = 0;
        bool undone = file_open_regular(df.journal_path.c_str(), false, &jfd, &unused, &resolved) ==
                          OpenRegularResult::kOk &&
                      check_journal(jfd, df.fd, &records) == JournalCheck::kValid &&
                      roll_back_in_memory(jfd, loaded, records);
        file_close(jfd);
        if (!undone) return LoadResult::kCannotOpen;
    }
    mark_image_saved(loaded);
    img = std::move(loaded);
    return LoadResult::kOk;
}

SaveResult save_image(Image& img, DiskFile& df) {
    if (img.changed.none()) return SaveResult::kOk;
    if (!df.writable) return SaveResult::kReadOnly;
    if (img.read_failed) return SaveResult::kReadFailed;
    if (!still_the_loaded_file(df)) return SaveResult::kNotLoadedFile;
    // A journal here is this session's own, left by a save whose undo failed.
    JournalState earlier = settle_journal(df);
    if (earlier == JournalState::kPending || earlier == JournalState::kIgnored) return SaveResult::kJournalKept;
    SaveResult r = save_changes(img, df);
    file_identity(df.fd, &df.identity);
    if (r == SaveResult::kOk) mark_image_saved(img);
    return r;
}
