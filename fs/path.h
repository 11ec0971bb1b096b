// cd: resolving a path through the directory tree and keeping the path text
// of the prompt in step with the current directory.
#pragma once

#include <string>
#include <string_view>

#include "fs/session.h"

enum class ChangeDirResult : int {
    kOk = 0,
    kNotFound = -1,          // a component is not found (or names no directory block)
    kNotDir = -2,            // a component names a file
    kDoubleBackslash = -3,   // two backslashes in a row
};

// The path text never grows beyond this: more than any path through the
// tree can need (a name and a backslash for each of its blocks).
constexpr std::size_t kPathTextMost = 1 << 17;

// Makes the directory that path names current. A component of more than 8
// characters is never found. One backslash at the end of path is removed from
// path itself; nothing else changes on a refusal. With p a subdirectory of
// the root and q one of p:
//
//   before          argument   after
//   Root:\p\q       \          Root:               (the root)
//   Root:           p\         Root:\p             (p)
//   Root:\p\q       ..         Root:\p             (p)
//   Root:\p         \p\q       Root:\p\q           (q)
//   Root:           p\..       Root:\p\..          (the root)
//   Root:\p\..      ..         Root:\p\..          (the root: nothing to cut)
//   Root:           ..\p       refused, kNotFound  (".." only as the last component)
ChangeDirResult change_dir(FsState& fs, std::string& path);

// Finds the directory that path names, as change_dir would, without entering
// it: nothing of fs changes, nor path. kOk with *target its block, else the
// refusal change_dir would give.
ChangeDirResult find_dir(const FsState& fs, std::string_view path, int32_t* target);
