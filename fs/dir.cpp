#include "fs/fs.h"
int make_dir(FsState&, const char*) { return 0; }
int remove_dir(FsState&, const char*) { return 0; }
void list_dir(FsState&, std::string&) {}
