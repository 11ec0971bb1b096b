// The image on disk: disk.dat in the working directory, written whole by
// format_image and save_image and read whole by load_image. These print
// nothing; the shell shows the outcome.
#pragma once

#include "fs/image.h"

// The image file of a Korvel session, in the working directory.
inline constexpr char kImageFileName[] = "disk.dat";

enum class FormatResult : int {
    kOk = 0,
    kCannotOpen = -1,   // the file cannot be created
    kWriteError = -2,   // it cannot be written whole
};
constexpr int kFormatOutcomes = 3;

enum class LoadResult : int {
    kOk = 0,
    kCannotOpen = -1,   // the file cannot be opened for reading
    kTooShort = -2,     // it holds fewer bytes than an image
};
constexpr int kLoadOutcomes = 3;

enum class SaveResult : int {
    kOk = 0,
    kCannotOpen = -1,   // the file cannot be created
    kWriteError = -2,   // it cannot be written whole
};
constexpr int kSaveOutcomes = 3;

// Clears away what a save of path cut off by a crash left behind. Called at
// start, before path is looked at.
void recover_image_file(const char* path);

// Builds a fresh image and writes it to path atomically.
FormatResult format_image(const char* path);

// Reads the first 10,485,760 bytes of path into a new image held by img;
// bytes beyond them are not read. On failure img stays as it was.
LoadResult load_image(Image& img, const char* path);

// Writes img back to path atomically; img is unchanged and its blocks count as
// saved afterwards. On failure path stays as it was.
SaveResult save_image(Image& img, const char* path);
