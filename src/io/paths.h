// Path texts and the store-file listing: lexical cleaning, joining, and the
// sorted ".jsonl" entries of one directory.
//
// Cleaning and joining are purely textual (no links resolved). No character
// of a directory argument has a special meaning: "*", "?", "[" and "\" are
// parts of its name like any other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"

namespace slotfit {

// Runs of "/" become one, "." elements go, each ".." goes together with the
// non-".." element before it, a ".." right after a leading "/" goes, leading
// ".." of a relative path stay. No trailing "/" except the root; "" gives ".".
std::string cleanPath(std::string_view path);

// cleanPath(dir + "/" + name): "." joined with "a" is "a".
std::string joinPath(std::string_view dir, std::string_view name);

// The text after the last "/", or the whole text when it has none.
std::string_view lastElement(std::string_view path);

// Whether a directory entry name is a store file name: it ends in ".jsonl"
// (".jsonl" itself included).
bool isStoreFileName(std::string_view name);

// The store files of `dir`: every entry of cleanPath(dir) whose name ends in
// ".jsonl" (dot files and entries of every type included), sorted by the
// bytes of their names, each joined to `dir` with joinPath. Reads the
// directory once through fs. A directory that cannot be opened lists
// nothing, and a listing that fails part-way keeps the names read before the
// failure: neither is an error.
std::vector<std::string> listStoreFiles(FileSystem& fs, std::string_view dir);

}  // namespace slotfit
