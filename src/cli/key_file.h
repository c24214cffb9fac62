// The key text of --key-file: read once from a file (a fifo too) so that it
// need not be typed or passed on the command line.
#pragma once

#include <string>

#include "error.h"
#include "file_io.h"
#include "wiped_buffer.h"

namespace slotfit {

// The file's first line without its line feed (the whole content when it has
// none), with surrounding white space removed as from a typed key answer.
// The process is made non-dumpable before the file is opened
// (protectKeyFromDumps). Reading stops at the first line feed, so a writer
// into a fifo is not waited for beyond it, and after kLongestAnswer bytes
// (text.h). Every byte of the key is held in wiped buffers only, the
// returned one included.
// Errors: "cannot protect the key: <reason>" (nothing opened),
// "read key file: open <path>: <reason>",
// "read key file: read <path>: <reason>" (a directory: "is a directory"),
// "read key file: <path>: first line longer than 65536 bytes",
// "read key file: <path> is empty" (nothing left after the trimming).
Result<WipedBuffer> readKeyFile(FileSystem& fs, const std::string& path);

}  // namespace slotfit
