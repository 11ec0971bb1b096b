// The image on disk: open and lock, load, and the in-place save of changed
// blocks through a rollback journal.
//
// A save, in this order (every step a file operation of os/storage.h):
//   1. create <image>.journal (O_EXCL: a journal already there is settled first)
//   2. write in place the changed blocks that are free in the image on disk
//   3. write the journal: the old bytes of block 0 and of every changed block
//      in use on disk
//   4. sync the journal, then its folder
//   5. write the mark naming the journal into block 0, sync the image: from
//      here a crash means "undo"
//   6. write the blocks in use in place (cutting a longer file to the
//      image), sync the image
//   7. clear the mark (block 0 as it was), sync the image: from here the new
//      image stands
//   8. unlink the journal, sync its folder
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
//      differ from the old image only in blocks free in it. (Once the mark
//      is cleared there is nothing to fall back on: a failure of the last
//      three operations with the undo failing too leaves the new image
//      whole, and maybe a journal it does not name.)
//      ImageFile.AFailedSaveAtAnyStepLeavesDiskDatWholeAndTheImageInMemory,
//      FailedSave.HaltReportsTheFailureKeepsTheSessionAndSavesOnceTheCauseIsGone,
//      FileSizeLimit.AHaltWhoseSaveIsCutAnywhereKeepsTheOldFilesAndTheSession.
//   4. A crash before any operation, also with every write not yet durable
//      dropped (a power loss), leaves an image that every reader and the
//      next open see as wholly old, or wholly new once step 7 is durable:
//      CrashedSave.DiskDatIsTheOldImageOrTheNewOne, KilledDuringSave.*.
//   5. The undo at open is itself crash-safe (it only writes old bytes,
//      block 0 and its mark last, then removes the journal):
//      CrashedSave.CrashDuringTheUndoAtOpenIsStillOld.
//   6. A journal is applied only when block 0 of the image names it (its
//      nonce) and it is whole and every block it names holds its old or its
//      new content; a journal named so that fails the rest is renamed to
//      <image>.journal.bad (a session) or ignored (a reader), and never
//      applied. It can only write its records' blocks, inside the image's
//      10 MB, of the image whose block 0 names it: Journal.*.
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
//  10. A journal that block 0 does not name is applied to nothing, however
//      well its blocks match: the save that made it stopped before its mark
//      (nothing in use was written), or its work was done, or it is another
//      save's. A session removes one at its own name: JournalOfAnotherSave.IsNotAppliedToALaterImage.
//  11. Whoever opens the file, by whatever name, finds the journal in force:
//      block 0 names it by its file name in the image's folder. Through a
//      link in another folder, where that journal cannot be seen, the open
//      says the journal was not applied (kIgnored) instead of taking the
//      image as sound; the next save through any name clears the mark.
//      CrashedSave.ASaveCutAnywhereIsFoundThroughASecondName,
//      CrashedSave.ALinkInAnotherFolderSaysSoWhenItCannotSeeTheJournal.
#include "fs/image_file.h"

#include <cstring>
#include <new>
#include <vector>

#include "fs/journal.h"
#include "os/clock.h"
#include "os/process.h"

namespace {

constexpr unsigned kImageMode = 0644;
constexpr unsigned kJournalMode = 0600;
constexpr int kLoadedAtOnce = kRootBlock + 1;  // block 0, the block table and the root
constexpr std::size_t kLargePagesFrom = 2u << 20;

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

// The journal a save through this path makes: <image>.journal, beside it.
std::string own_journal_path(const DiskFile& df) { return df.path + kJournalSuffix; }

// Its file name alone, which the mark in block 0 records.
std::string journal_name_of(const DiskFile& df) {
    std::string own = own_journal_path(df);
    return own.substr(own.rfind('/') + 1);
}

// Moves a journal that must never be applied out of the way. Only one at
// this image's own journal name: one at another name may be another
// image's, and is left as it is.
JournalState set_aside(const DiskFile& df, const std::string& journal) {
    if (!may_change_files(df) || journal != own_journal_path(df)) return JournalState::kIgnored;
    std::string bad = df.path + kBadJournalSuffix;
    if (!file_rename(journal.c_str(), bad.c_str()) || !file_sync_folder_of(bad.c_str()))
        return JournalState::kIgnored;
    return JournalState::kSetAside;
}

// Settles the journal that block 0 names: undone on disk when this opener
// may change files, set aside when it fails its checks. When it is not
// there (it was set aside, or the file was reached through a link in
// another folder), nothing can undo the save that left the mark: the image
// may be a mix of old and new blocks, and the opener says so (kIgnored).
JournalState settle_named(const DiskFile& df) {
    const std::string& path = df.journal_path;
    bool regular = false;
    if (file_size_of(path.c_str(), &regular) < 0) return JournalState::kIgnored;
    if (!regular) return set_aside(df, path);  // a link, FIFO or folder of that name: never read
    int jfd = -1;
    bool unused = false;
    std::string resolved;
    if (file_open_regular(path.c_str(), false, &jfd, &unused, &resolved) != OpenRegularResult::kOk)
        return JournalState::kIgnored;
    uint32_t records = 0;
    JournalState state = JournalState::kPending;
    switch (check_journal(jfd, df.fd, &records)) {
    case JournalCheck::kValid:
        if (may_change_files(df) && roll_back_on_disk(jfd, df.fd, records) && file_unlink(path.c_str()) &&
            file_sync_folder_of(path.c_str()))
            state = JournalState::kRolledBack;
        break;
    case JournalCheck::kUnreadable: state = JournalState::kIgnored; break;
    default: state = set_aside(df, path); break;  // torn, foreign, or another save's
    }
    file_close(jfd);
    return state;
}

// A journal at this image's own name that block 0 does not name is in force
// for no one: a save that stopped before its mark (so before it wrote
// anything in use), one that stopped after its work was done, or one left
// over from another save. A session removes it; it is never applied. Its
// outcome, when nothing else was found: kRolledBack for a save that never
// wrote in place, kNone for one whose blocks are new (the image is as that
// save left it).
JournalState remove_leftover(const DiskFile& df, JournalState state, bool named) {
    const std::string own = own_journal_path(df);
    bool regular = false;
    if ((named && own == df.journal_path) || file_size_of(own.c_str(), &regular) < 0 || !may_change_files(df))
        return state;
    if (!regular) {
        JournalState moved = set_aside(df, own);
        return state == JournalState::kNone ? moved : state;
    }
    int jfd = -1;
    bool unused = false;
    std::string resolved;
    if (file_open_regular(own.c_str(), false, &jfd, &unused, &resolved) != OpenRegularResult::kOk) return state;
    uint32_t records = 0;
    bool all_old = false;
    JournalCheck check = check_journal(jfd, df.fd, &records, &all_old);
    file_close(jfd);
    if (check == JournalCheck::kValid || check == JournalCheck::kUnreadable) return state;
    if (!file_unlink(own.c_str()) || !file_sync_folder_of(own.c_str())) return state;
    bool never_wrote = check != JournalCheck::kNotNamed || all_old;
    return state == JournalState::kNone && never_wrote ? JournalState::kRolledBack : state;
}

// Settles what an earlier save left: the journal block 0 names, if any
// (df.journal_path becomes its path), then a journal at this image's own
// name that is in force for no one.
JournalState settle_journal(DiskFile& df) {
    df.journal_path = own_journal_path(df);
    unsigned char block0[kBlockSize];
    SaveMark mark;
    JournalState state = JournalState::kNone;
    bool named = file_read_at(df.fd, block0, kBlockSize, 0) == kBlockSize && read_save_mark(block0, &mark);
    if (named) {
        df.journal_path = df.path.substr(0, df.path.rfind('/') + 1) + mark.journal;
        state = settle_named(df);
    }
    state = remove_leftover(df, state, named);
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

// A flush of the save, counted in its report.
bool synced(int fd, SaveReport& report) {
    if (!file_sync(fd)) return false;
    report.syncs++;
    return true;
}

bool folder_synced(const std::string& path, SaveReport& report) {
    if (!file_sync_folder_of(path.c_str())) return false;
    report.syncs++;
    return true;
}

// Step 6's end: a longer file is cut to the image, then the image is synced.
bool finish_in_place(const DiskFile& df, SaveReport& report) {
    if (df.identity.size > kImageSize && !file_truncate(df.fd, kImageSize)) return false;
    return synced(df.fd, report);
}

bool write_block0(const DiskFile& df, const Block& b) { return file_write_at(df.fd, b.bytes, kBlockSize, 0); }

// The changed blocks above block 0, split: those free in the image on disk,
// and those in use there whose bytes differ from the file's.
bool split_changes(const Image& img, const DiskFile& df, std::vector<int32_t>& free_on_disk,
                   std::vector<int32_t>& in_use) {
    unsigned char old[kBlockSize];
    for (int32_t b = 1; b < kBlockCount; b++) {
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

// Block 0 as a save leaves it: as img holds it, or zero where that is a
// mark (one left by a save whose journal could not be applied). *differs
// tells whether the file holds something else there.
bool final_block0(const Image& img, const DiskFile& df, Block& out, bool* differs) {
    SaveMark mark;
    if (read_save_mark(img.disk->blocks[0].bytes, &mark)) std::memset(out.bytes, 0, kBlockSize);
    else std::memcpy(out.bytes, img.disk->blocks[0].bytes, kBlockSize);
    unsigned char now[kBlockSize];
    if (file_read_at(df.fd, now, kBlockSize, 0) != kBlockSize) return false;
    *differs = std::memcmp(now, out.bytes, kBlockSize) != 0;
    return true;
}

// Where a save failed, for its undo: with its mark in block 0 (the journal
// in force), after the mark was cleared, or after the journal was unlinked.
enum class Stage { kMarked, kCleared, kUnlinked };

// A failure after the journal was synced: the old bytes go back in place
// from the journal (still open, even once unlinked), block 0 last, and then
// the journal goes. Once the mark was cleared it is written again first, so
// that the journal is in force while the undo writes. When the undo fails
// while the mark is there, the journal stays and undoes the save for every
// reader. Without the mark, or once the journal is unlinked, there is
// nothing to fall back on: the image is left wholly new (the new blocks are
// written again where the undo may have begun), and a journal that could
// not be unlinked is one block 0 does not name, which the next session
// removes.
SaveResult undo_save(const Image& img, const DiskFile& df, int jfd, const std::vector<int32_t>& in_use,
                     const Block& mark, Stage stage) {
    const uint32_t records = static_cast<uint32_t>(in_use.size() + 1);
    SaveResult r = SaveResult::kWriteError;
    if (stage == Stage::kCleared && !(write_block0(df, mark) && file_sync(df.fd))) {
        // Still the new image, whole: only the journal goes, if it can.
        if (file_unlink(df.journal_path.c_str())) file_sync_folder_of(df.journal_path.c_str());
    } else if (stage != Stage::kUnlinked) {
        bool undone = roll_back_on_disk(jfd, df.fd, records) && file_unlink(df.journal_path.c_str()) &&
                      file_sync_folder_of(df.journal_path.c_str());
        if (!undone) r = SaveResult::kJournalKept;
    } else if (!roll_back_on_disk(jfd, df.fd, records) && write_in_place(img, df.fd, in_use)) {
        file_sync(df.fd);
    }
    file_close(jfd);
    return r;
}

// Before the mark nothing in use on disk was touched: the journal just goes.
SaveResult abandon_journal(const DiskFile& df, int jfd) {
    file_close(jfd);
    file_remove(df.journal_path.c_str());
    return SaveResult::kWriteError;
}

SaveResult save_changes(Image& img, DiskFile& df, SaveReport& report) {
    std::vector<int32_t> free_on_disk, in_use;
    Block final0;
    bool block0_differs = false;
    if (!split_changes(img, df, free_on_disk, in_use) || !final_block0(img, df, final0, &block0_differs))
        return SaveResult::kWriteError;
    if (in_use.empty() && !block0_differs) {
        // Nothing any reader of the saved image looks at: no journal needed.
        if (free_on_disk.empty()) return SaveResult::kOk;
        if (!write_in_place(img, df.fd, free_on_disk) || !finish_in_place(df, report)) return SaveResult::kWriteError;
        report.blocks_written = static_cast<int>(free_on_disk.size());
        return SaveResult::kOk;
    }
    const uint64_t nonce = random_nonce();
    Block mark;
    df.journal_path = own_journal_path(df);
    if (!make_save_mark(mark, nonce, journal_name_of(df))) return SaveResult::kCannotOpen;
    int jfd = file_create_new(df.journal_path.c_str(), kJournalMode);
    if (jfd < 0) return SaveResult::kCannotOpen;
    if (!write_in_place(img, df.fd, free_on_disk) || !write_journal(jfd, df.fd, img, in_use, mark, nonce) ||
        !synced(jfd, report) || !folder_synced(df.journal_path, report))
        return abandon_journal(df, jfd);
    if (!write_block0(df, mark) || !synced(df.fd, report) || !write_in_place(img, df.fd, in_use) ||
        !finish_in_place(df, report) || !write_block0(df, final0))
        return undo_save(img, df, jfd, in_use, mark, Stage::kMarked);
    if (!synced(df.fd, report) || !file_unlink(df.journal_path.c_str()))
        return undo_save(img, df, jfd, in_use, mark, Stage::kCleared);
    if (!folder_synced(df.journal_path, report)) return undo_save(img, df, jfd, in_use, mark, Stage::kUnlinked);
    file_close(jfd);
    img.disk->blocks[0] = final0;
    report.blocks_written = static_cast<int>(free_on_disk.size() + in_use.size());
    report.blocks_journaled = static_cast<int>(in_use.size());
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
    // Not value-initialised: the pages of blocks never reached are never
    // touched. Beyond the first 2 MB, which most sessions stay within, a
    // file that fills the disk takes large pages.
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    if (!disk) return LoadResult::kCannotOpen;
    prefer_large_pages(disk.get(), sizeof *disk, kLargePagesFrom);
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

SaveResult save_image(Image& img, DiskFile& df, SaveReport* report) {
    SaveReport done;
    if (img.changed.none()) return SaveResult::kOk;
    if (!df.writable) return SaveResult::kReadOnly;
    if (img.read_failed) return SaveResult::kReadFailed;
    if (!still_the_loaded_file(df)) return SaveResult::kNotLoadedFile;
    // A journal in force here is this session's own, left by a save whose
    // undo failed: undone first. A mark whose journal is not there is
    // overwritten by this save's own, and cleared at its end.
    if (settle_journal(df) == JournalState::kPending) return SaveResult::kJournalKept;
    SaveResult r = save_changes(img, df, done);
    file_identity(df.fd, &df.identity);
    if (r == SaveResult::kOk) mark_image_saved(img);
    if (r == SaveResult::kOk && report) *report = done;
    return r;
}
