#include "base64.h"

#include <array>
#include <cstdint>

namespace slotfit {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table classes. Alphabet values are 0..63, so any of the high two
// bits set marks a byte that the four-at-a-time loop must hand over.
constexpr uint8_t kPad = 0x40;
constexpr uint8_t kSkip = 0x80;  // CR and LF
constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kSpecial = 0xC0;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kBad;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  table['='] = kPad;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

inline uint8_t classOf(char c) { return kDecode[static_cast<unsigned char>(c)]; }

// The same table with each value already moved to its place in a group's 24
// bits, one table per position; any byte that is not a plain alphabet value
// sets bit 24, so one OR tells whether a group of four needs the slow path.
using ShiftedTable = std::array<uint32_t, 256>;
constexpr uint32_t kNotPlain = uint32_t{1} << 24;

constexpr ShiftedTable makeShiftedTable(int shift) {
  ShiftedTable table{};
  for (size_t c = 0; c < 256; ++c) {
    table[c] = (kDecode[c] & kSpecial) ? kNotPlain : uint32_t{kDecode[c]} << shift;
  }
  return table;
}

constexpr ShiftedTable kAt0 = makeShiftedTable(18);
constexpr ShiftedTable kAt1 = makeShiftedTable(12);
constexpr ShiftedTable kAt2 = makeShiftedTable(6);
constexpr ShiftedTable kAt3 = makeShiftedTable(0);

// Writes the 1 to 3 bytes of one group of four values; `bytes` is how many
// are real (3 unpadded, 2 or 1 when the group ends in padding).
inline char* putGroup(char* dst, const uint8_t v[4], int bytes) {
  uint32_t bits = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) |
                  (uint32_t{v[2]} << 6) | uint32_t{v[3]};
  dst[0] = static_cast<char>(bits >> 16);
  if (bytes > 1) dst[1] = static_cast<char>(bits >> 8);
  if (bytes > 2) dst[2] = static_cast<char>(bits);
  return dst + bytes;
}

// The slow path: the rest of the text after the clean groups, possibly with
// line breaks, padding or bad bytes. Returns the end of the output or null.
char* decodeTail(std::string_view text, char* dst) {
  uint8_t group[4];
  int filled = 0;
  bool padded = false;
  for (char c : text) {
    uint8_t v = classOf(c);
    if (v == kSkip) continue;
    if (v == kBad || padded) return nullptr;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    if (group[0] == kPad || group[1] == kPad) return nullptr;
    if (group[2] == kPad) {
      if (group[3] != kPad) return nullptr;
      group[2] = group[3] = 0;
      dst = putGroup(dst, group, 1);
      padded = true;
    } else if (group[3] == kPad) {
      group[3] = 0;
      dst = putGroup(dst, group, 2);
      padded = true;
    } else {
      dst = putGroup(dst, group, 3);
    }
  }
  return filled == 0 ? dst : nullptr;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  out.clear();
  out.resize(text.size() / 4 * 3);  // never less than the decoded length
  char* const begin = out.data();
  char* dst = begin;
  size_t i = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 <= text.size(); i += 4, dst += 3) {
    uint32_t bits = kAt0[in[i]] | kAt1[in[i + 1]] | kAt2[in[i + 2]] | kAt3[in[i + 3]];
    if (bits & kNotPlain) break;
    dst[0] = static_cast<char>(bits >> 16);
    dst[1] = static_cast<char>(bits >> 8);
    dst[2] = static_cast<char>(bits);
  }
  dst = decodeTail(text.substr(i), dst);
  if (dst == nullptr) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(dst - begin));
  return true;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t bits = byteAt(i) << 16;
  if (rest == 2) bits |= byteAt(i + 1) << 8;
  out.push_back(kAlphabet[(bits >> 18) & 63]);
  out.push_back(kAlphabet[(bits >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
  out.push_back('=');
  return out;
}

}  // namespace slotfit
