#include "fs/fs.h"
int change_dir(FsState&, std::string&) { return 0; }
