// Every operation of the file system, for the callers that use them all: the
// shell, the tools and the tests. The checker (check.h) and the map (map.h)
// are included by those that use them. The layers are named at the top of
// fs/image.h.
#pragma once

#include "fs/content.h"
#include "fs/dir.h"
#include "fs/file.h"
#include "fs/host_ops.h"
#include "fs/image.h"
#include "fs/image_file.h"
#include "fs/path.h"
#include "fs/session.h"
#include "fs/tree.h"
