// Files and the open-file table (to be built).
#include "fs/fs.h"

int create_file(FsState&, const char*) { return 0; }
int open_file(FsState&, const char*) { return 0; }
int close_file(FsState&, const char*) { return 0; }
int delete_file(FsState&, const char*) { return 0; }
void reset_open_slots(FsState& fs) {
    for (auto& s : fs.open_files.slots) {
        s.name[0] = '\0';
        s.first_block = kNoBlock;
        s.position = 0;
    }
    fs.open_files.open_count = 0;
}
