#include "fs/fs.h"
int find_open_file(FsState&, const char*, int*) { return -1; }
int append_to_file(FsState&, int, const char*, std::size_t) { return 0; }
int read_whole_file(FsState&, const char*, std::string&) { return -1; }
