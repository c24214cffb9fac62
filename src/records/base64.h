// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), as used for the
// encoded record texts of a store.
//
// Decoding is strict except for line breaks: CR and LF are skipped wherever
// they stand; any other byte outside the alphabet (a space too), a length
// without CR/LF that is not a multiple of four, misplaced padding, or anything
// after the padding makes it fail. The low bits of the last character before
// the padding that do not fill a byte are ignored ("Zh==" gives "f"). The
// empty text decodes to no bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace slotfit {

// Clears `out` and fills it with the decoded bytes; false on malformed text
// (`out` is then empty). `out` keeps its capacity, so a caller decoding many
// records into one string allocates only for the longest.
bool decodeBase64(std::string_view text, std::string& out);

// The same decoding for a text that arrives in parts: the bytes of the parts
// joined, part by part, and the same verdict.
// A group of four characters being read.
struct Base64Groups {
  uint8_t group[4] = {};
  int filled = 0;
  bool padded = false;
  bool take(char c, char*& dst);
};

class Base64Stream {
 public:
  // Sets `out` to the bytes the next part completes (a group may wait for
  // the next part); false, `out` empty, once the text is malformed.
  bool feed(std::string_view text, std::string& out);
  // Whether the whole text fed was well formed.
  bool finish() const;

 private:
  Base64Groups groups_;  // the group open between parts
  bool failed_ = false;
};

// The padded encoding of `bytes`.
std::string encodeBase64(std::string_view bytes);

}  // namespace slotfit
