// The key text of --key-file: read once from a file (a fifo too) so that it
// need not be typed or passed on the command line.
#pragma once

#include <string>

#include "error.h"
#include "file_io.h"

namespace slotfit {

// The file's first line without its line feed (the whole content when it has
// none), with surrounding white space removed as from a typed key answer.
// Reading stops at the first line feed, so a writer into a fifo is not waited
// for beyond it. The text is written into `key` (left empty on error), so
// no moved-from copy of it is left behind; every other buffer that held its
// bytes is wiped, and the caller wipes `key` with
// OPENSSL_cleanse(key.data(), key.size()) after use.
// Errors: "read key file: open <path>: <reason>",
// "read key file: read <path>: <reason>" (a directory: "is a directory").
Error readKeyFile(FileSystem& fs, const std::string& path, std::string& key);

}  // namespace slotfit
