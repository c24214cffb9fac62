// Path texts and the store-file search: lexical cleaning, joining, the
// shell-style matcher and the sorted directory expansion.
//
// Cleaning and joining are purely textual (no links resolved). Matching works
// on UTF-8 characters; a byte that does not start a well-formed sequence is one
// character of its own, with code point U+FFFD in class ranges. The only error
// text either matcher produces is "syntax error in pattern"; an unreadable or
// missing directory is never an error, it just matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace slotfit {

// Runs of "/" become one, "." elements go, each ".." goes together with the
// non-".." element before it, a ".." right after a leading "/" goes, leading
// ".." of a relative path stay. No trailing "/" except the root; "" gives ".".
std::string cleanPath(std::string_view path);

// cleanPath(dir + "/" + name): "." joined with "a" is "a".
std::string joinPath(std::string_view dir, std::string_view name);

// The text after the last "/", or the whole text when it has none.
std::string_view lastElement(std::string_view path);

// Matches one path element. "*": any run of characters other than "/";
// "?": one character other than "/"; "[^lo-hi c]": one character from the
// set (backslash escapes inside too); "\c": c itself. The whole pattern is
// checked before it is matched, so a malformed one always fails.
Result<bool> matchPattern(std::string_view pattern, std::string_view name);

// Expands the pattern element by element: each directory is read once, its
// entry names (dot files and every entry type included) sorted by bytes and
// filtered by the last element, so results come grouped by directory. A
// pattern without "*?[\" gives itself if it exists (lstat). Every element is
// checked before anything is read.
Result<std::vector<std::string>> globPaths(std::string_view pattern);

}  // namespace slotfit
