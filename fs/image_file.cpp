// The image on disk: each of format, load and save moves the 10 MB in one
// read or one atomic replace.
#include <new>

#include "fs/image_file.h"
#include "os/files.h"

namespace {

constexpr unsigned kImageMode = 0644;

template <class Result>
Result replace_result(ReplaceResult r) {
    switch (r) {
    case ReplaceResult::kOk: return Result::kOk;
    case ReplaceResult::kCannotCreate: return Result::kCannotOpen;
    case ReplaceResult::kWriteError: return Result::kWriteError;
    }
    return Result::kWriteError;
}

}  // namespace

void recover_image_file(const char* path) { file_recover(path); }

FormatResult format_image(const char* path) {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage());
    if (!disk) return FormatResult::kCannotOpen;
    build_fresh_image(*disk);
    return replace_result<FormatResult>(file_replace(path, disk.get(), sizeof *disk, kImageMode));
}

LoadResult load_image(Image& img, const char* path) {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    std::size_t got = 0;
    if (!disk || !file_read_prefix(path, disk.get(), sizeof *disk, &got)) return LoadResult::kCannotOpen;
    if (got < sizeof *disk) return LoadResult::kTooShort;
    adopt_disk(img, std::move(disk));
    return LoadResult::kOk;
}

SaveResult save_image(Image& img, const char* path) {
    SaveResult r = replace_result<SaveResult>(file_replace(path, img.disk.get(), sizeof *img.disk, kImageMode));
    if (r == SaveResult::kOk) img.changed.reset();
    return r;
}
