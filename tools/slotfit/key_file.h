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
// for beyond it. Every buffer that held the key's bytes is wiped; the caller
// wipes the returned text with OPENSSL_cleanse(key.data(), key.size()).
// Errors: "read key file: open <path>: <reason>",
// "read key file: read <path>: <reason>" (a directory: "is a directory").
Result<std::string> readKeyFile(FileSystem& fs, const std::string& path);

}  // namespace slotfit
