// The image on disk: disk.dat is written whole by format_image and save_image
// and read whole by load_image; each moves the 10 MB in one read or write.
#include <new>

#include "os/console.h"
#include "os/files.h"
#include "fs/fs.h"

namespace {

// Carries a whole DiskImage between memory and the image file, reporting failures on the console
// and as negative returns. load_image hands its buffer to the FsState, which holds it until
// save_image has written it out; format_image uses a temporary image and touches no FsState.
constexpr const char* kImageFile = "disk.dat";
constexpr unsigned kImageMode = 0644;

}  // namespace

void recover_image_file() { file_recover(kImageFile); }

int format_image(Console& con) {
    // The parentheses zero the image, so bytes build_fresh_image leaves alone reach the file as
    // zeros.
    DiskImage* img = new (std::nothrow) DiskImage();
    if (img == nullptr) {
        put(con, "Error:\n Cannot open file \n");
        return -1;
    }
    build_fresh_image(*img);
    int r = file_replace(kImageFile, img, sizeof *img, kImageMode);
    delete img;
    if (r == -1) put(con, "Error:\n Cannot open file \n");
    if (r == -2) put(con, "Error:\n File write error! \n");
    return r;
}

int load_image(FsState& fs, Console& con) {
    DiskImage* img = new (std::nothrow) DiskImage;
    std::size_t got = 0;
    if (img == nullptr || file_read_prefix(kImageFile, img, sizeof *img, &got) != 0) {
        // Deleting null is harmless, so one branch serves a failed allocation and a failed read.
        delete img;
        put(con, "Error:\nCannot open file\n");
        return -1;
    }
    // The buffer began uninitialised, so even 10,485,759 bytes are refused before fs changes.
    if (got < sizeof *img) {
        delete img;
        put(con, "Error:\nCannot read file\n");
        return -2;
    }
    adopt_image(fs, img);
    return 0;
}

int save_image(FsState& fs, Console& con) {
    int r = file_replace(kImageFile, fs.image, sizeof *fs.image, kImageMode);
    if (r == -1) put(con, "Error:\nCannot open file\n");
    if (r == -2) put(con, "Error:\nFile write error!\n");
    // A failed write leaves the image and open slots in fs, so unsaved changes survive.
    if (r != 0) return r;
    release_image(fs);
    reset_open_slots(fs);
    return 0;
}
