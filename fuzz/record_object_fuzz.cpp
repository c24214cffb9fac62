// Fuzzes the record-object scanner and the schema accumulation.
//
// The kernel path is drawn from a hash of the input (fuzz_check.h); its last
// byte chooses, for 6 of its 256 values, arrays nested around the rest so
// deep that the rest's values sit just inside or just past the nesting limit;
// the two bytes before it how the streamed scanner is fed (StreamChoice);
// what is left is the text. Every text scanned is also streamed, and must
// give the same verdict and names. The whole text, and then each of its lines after
// trimming, is scanned and compared with a plain recursive reader of the
// same rules (strict RFC 8259, overflow decided by a correctly rounded
// strtod, depth 10000, names unescaped and repaired byte by byte). The lines
// are then accumulated in both forms, the record-pass form over a record
// already holding other values, and once more in chunks whose partial
// results are merged. All three must give the fields a simple model computes
// from the reference, and every invariant of the record fields must hold.
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "record_object.h"
#include "record_schema.h"
#include "stats_checks.h"
#include "text.h"
#include "utf8_oracle.h"

namespace {

using slotfit::fuzz::appendUtf8;
using slotfit::fuzz::asText;
using slotfit::fuzz::wellFormed;

constexpr int kMaxDepth = 10000;

FUZZ_ORACLE_BEGIN

// The reference reader: recursive, allocating, and written for clarity.
class Reference {
 public:
  explicit Reference(std::string_view s) : s_(s) {}

  // True when the text is exactly one object; `names` gets its top-level names.
  FUZZ_ORACLE_ENTRY bool objectText(std::set<std::string>& names) {
    if (s_.empty() || s_[0] != '{') return false;
    return object(1, &names) && i_ == s_.size();
  }

 private:
  // Called several times for every byte: inlined, which the sanitizers'
  // checks in them would otherwise keep the compiler from.
  [[gnu::always_inline]] bool more() const { return i_ < s_.size(); }
  [[gnu::always_inline]] char peek() const { return s_[i_]; }
  [[gnu::always_inline]] void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  [[gnu::always_inline]] bool take(char c) {
    if (!more() || peek() != c) return false;
    ++i_;
    return true;
  }

  bool object(int depth, std::set<std::string>* names) {
    ++i_;  // '{'
    space();
    if (take('}')) return true;
    for (;;) {
      if (!more() || peek() != '"') return false;
      std::string name;
      if (!string(names != nullptr ? &name : nullptr)) return false;
      if (names != nullptr) names->insert(name);
      space();
      if (!take(':')) return false;
      space();
      if (!value(depth)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool array(int depth) {
    ++i_;  // '['
    space();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  // A value inside a container at `depth`.
  bool value(int depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return depth < kMaxDepth && object(depth + 1, nullptr);
      case '[': return depth < kMaxDepth && array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // Not inlined, like number() and string(): what they keep on the stack
  // would give every frame of the recursion a guarded stack frame to set up
  // and clear.
  [[gnu::noinline]] bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  size_t digits() {
    size_t from = i_;
    while (more() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ - from;
  }

  [[gnu::noinline]] bool number() {
    size_t from = i_;
    take('-');
    if (!more() || peek() < '0' || peek() > '9') return false;
    if (!take('0')) digits();
    if (take('.') && digits() == 0) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!take('+')) take('-');
      if (digits() == 0) return false;
    }
    std::string text(s_.substr(from, i_ - from));
    return !std::isinf(std::strtod(text.c_str(), nullptr));
  }

  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      char l = static_cast<char>(c | 0x20);
      int h = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  // A string; with `out`, its unescaped form with every byte outside a
  // well-formed sequence and every unpaired surrogate escape as U+FFFD.
  [[gnu::noinline]] bool string(std::string* out) {
    ++i_;  // '"'
    for (;;) {
      if (!more()) return false;
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        char32_t cp = 0;
        size_t n = slotfit::fuzz::wellFormedLength(s_.substr(i_), cp);
        if (out != nullptr) out->append(n > 0 ? s_.substr(i_, n) : "\xEF\xBF\xBD");
        i_ += n > 0 ? n : 1;
        continue;
      }
      ++i_;
      if (!more()) return false;
      char e = s_[i_++];
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (size_t at = kFrom.find(e); at != std::string_view::npos) {
        if (out != nullptr) *out += kTo[at];
        continue;
      }
      if (e != 'u') return false;
      int cp = hex4();
      if (cp < 0) return false;
      if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
        size_t back = i_;
        i_ += 2;
        int low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          auto pair = static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          if (out != nullptr) appendUtf8(pair, *out);
          continue;
        }
        i_ = back;  // not a pair: the next escape is read on its own
      }
      if (out != nullptr) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          out->append("\xEF\xBF\xBD");
        } else {
          appendUtf8(static_cast<char32_t>(cp), *out);
        }
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

FUZZ_ORACLE_END

// How the streamed scanner is fed (from the input's choices): in pieces of
// `piece` bytes, the text alone or followed by bytes a line may hold after
// its record text, each piece on this thread or in chunks of one or two
// blocks after a head of `head` bytes, the chunks' tasks (`tasks` at the
// most, each taking chunks in turn) run backwards.
struct StreamChoice {
  size_t piece = 1;
  bool after = false;
  bool chunked = false;
  size_t chunk = 64;
  size_t head = 1;
  size_t tasks = 64;
};

// The streamed scanner must give the whole-text scanner's verdict, and its
// names in the same order.
void checkStreamed(std::string_view text, bool ok, const slotfit::RecordNames& whole, const StreamChoice& how) {
  std::string fed(text);
  if (how.after) fed += " \t\x0b\x01}\"x";
  slotfit::RecordObjectStream stream;
  const slotfit::RecordStreamChunking chunking{0, how.chunk, 1000, how.head, how.tasks};
  auto backwards = [](const slotfit::RecordObjectStream::Tasks& tasks) {
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) (*task)();
    return true;
  };
  for (size_t at = 0; at < fed.size(); at += how.piece) {
    const std::string_view piece = std::string_view(fed).substr(at, how.piece);
    if (how.chunked) {
      stream.feed(piece, backwards, chunking);
    } else {
      stream.feed(piece);
    }
  }
  slotfit::RecordNames names;
  FUZZ_CHECK(stream.finish(text.size(), names) == ok);
  if (!ok) return;
  FUZZ_CHECK(names.size() == whole.size());
  for (size_t i = 0; i < names.size(); ++i) FUZZ_CHECK(names[i] == whole[i]);
}

StreamChoice streamChoice;

// Scans one text both ways and checks they agree; returns the reference's
// names when it is an object.
std::optional<std::vector<std::string>> scanBoth(std::string_view text, slotfit::RecordNames& names) {
  std::set<std::string> want;
  bool ok = Reference(text).objectText(want);
  FUZZ_CHECK(slotfit::scanRecordObject(text, names) == ok);
  checkStreamed(text, ok, names, streamChoice);
  if (!ok) return std::nullopt;
  FUZZ_CHECK(names.size() == want.size());
  std::set<std::string> got;
  for (std::string_view n : names) {
    FUZZ_CHECK(wellFormed(n));
    FUZZ_CHECK(got.emplace(n).second);  // distinct
  }
  FUZZ_CHECK(got == want);
  return std::vector<std::string>(want.begin(), want.end());  // sorted by bytes
}

FUZZ_ORACLE_BEGIN

// The record fields as the accumulation defines them, from sorted name lists
// (nullopt for a text that does not parse).
FUZZ_ORACLE_ENTRY slotfit::fileStats model(const std::vector<std::optional<std::vector<std::string>>>& texts) {
  slotfit::fileStats s;
  std::string refSig;
  int64_t refCount = 0;
  s.AllKeysSame = s.AllFieldCountsSame = true;
  for (const auto& keys : texts) {
    if (!keys) {
      ++s.JSONParseErrors;
      continue;
    }
    std::string sig;
    for (size_t i = 0; i < keys->size(); ++i) sig += (i > 0 ? "\x1F" : "") + (*keys)[i];
    auto cnt = static_cast<int64_t>(keys->size());
    if (++s.JSONObjects == 1) {
      s.MinFieldCount = s.MaxFieldCount = refCount = cnt;
      refSig = sig;
    }
    s.MinFieldCount = std::min(s.MinFieldCount, cnt);
    s.MaxFieldCount = std::max(s.MaxFieldCount, cnt);
    if (sig != refSig) s.AllKeysSame = false;
    if (cnt != refCount) s.AllFieldCountsSame = false;
    if (!s.SigCounts.count(sig) && s.SigCounts.size() == 10) {
      s.SigOverflow = true;
      continue;
    }
    ++s.SigCounts[sig];
    s.SigExampleKeys.try_emplace(sig, *keys);
  }
  if (s.JSONObjects == 0 || s.MinFieldCount != s.MaxFieldCount) s.AllFieldCountsSame = false;
  if (s.JSONObjects == 0) s.AllKeysSame = false;
  return s;
}

FUZZ_ORACLE_END

slotfit::fileStats heldValues() {
  slotfit::fileStats s;
  s.JSONObjects = 7;
  s.JSONParseErrors = 3;
  s.MinFieldCount = 4;
  s.MaxFieldCount = 9;
  s.SigOverflow = true;
  s.SigCounts["old"] = 7;
  s.SigExampleKeys["old"] = {"old"};
  return s;
}

void accumulate(const std::vector<std::string_view>& texts, slotfit::fileStats& stats,
                slotfit::SchemaAccumulator::Form form) {
  slotfit::SchemaAccumulator schema(stats, form);
  for (std::string_view t : texts) schema.add(t);
  schema.finish();
}

// Cut after every text whose length is a multiple of three, so that chunks
// of every size occur, empty ones included.
void accumulateInChunks(const std::vector<std::string_view>& texts, slotfit::fileStats& stats) {
  std::vector<std::vector<std::string_view>> chunks(1);
  for (std::string_view t : texts) {
    chunks.back().push_back(t);
    if (t.size() % 3 == 0) chunks.emplace_back();
  }
  std::vector<slotfit::SchemaPartial> partials(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    slotfit::SchemaAccumulator schema(partials[i]);
    for (std::string_view t : chunks[i]) schema.add(t);
  }
  FUZZ_CHECK(slotfit::mergeable(partials));
  slotfit::mergeInto(stats, partials);
}

}  // namespace

namespace {

// Arrays around the text when the input asks for them: enough to put the
// text's own values just inside the nesting limit or just past it, so that
// the limit is fuzzed without inputs of 20 KB. Empty when not asked for.
constexpr size_t kNestingChoices = 6;

std::string nestedText(std::string_view text, uint8_t choice) {
  if (choice >= kNestingChoices) return {};
  // The outer object is level 1: kMaxDepth - 1 arrays reach the limit.
  const size_t arrays = kMaxDepth - 3 + choice;
  std::string nested = "{\"a\":";
  nested.append(arrays, '[');
  nested.append(text);
  nested.append(arrays, ']');
  nested += '}';
  return nested;
}

// Everything this target checks about one text, on the active kernel path.
void checkText(std::string_view in) {
  slotfit::RecordNames names;
  const std::optional<std::vector<std::string>> whole = scanBoth(in, names);

  std::vector<std::string_view> texts;
  std::vector<std::optional<std::vector<std::string>>> parsed;
  slotfit::PieceCursor cursor(in);
  for (std::string_view piece; cursor.next(piece);) {
    std::string_view t = slotfit::trimSpace(piece);
    if (t.empty()) continue;
    texts.push_back(t);
    if (t.back() != '}') {
      parsed.emplace_back();
    } else {
      // A line that is the whole text was scanned and checked as such.
      parsed.push_back(t.data() == in.data() && t.size() == in.size() ? whole : scanBoth(t, names));
    }
  }
  const slotfit::fileStats want = model(parsed);
  slotfit::fileStats layout;
  accumulate(texts, layout, slotfit::SchemaAccumulator::Form::LayoutAnalysis);
  slotfit::fileStats pass = heldValues();
  accumulate(texts, pass, slotfit::SchemaAccumulator::Form::RecordPass);
  slotfit::fileStats merged = heldValues();
  accumulateInChunks(texts, merged);
  for (const slotfit::fileStats* s : {&layout, &pass, &merged}) {
    slotfit::fuzz::checkRecordInvariants(*s);
    FUZZ_CHECK(slotfit::fuzz::sameRecordFields(*s, want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  slotfit::fuzz::Choices choices(data, size);
  slotfit::ScopedPath path(choices.path());
  const uint8_t nesting = choices.next();
  const uint8_t piece = choices.next();
  const uint8_t how = choices.next();
  streamChoice = {size_t{1} + piece,
                  (how & 1) != 0,
                  (how & 2) != 0,
                  (how & 4) != 0 ? size_t{128} : size_t{64},
                  size_t{1} + ((how >> 3) & 15),
                  (how & 0x80) != 0 ? size_t{2} : size_t{64}};
  const std::string nested = nestedText(choices.rest(), nesting);
  checkText(nesting < kNestingChoices ? std::string_view(nested) : choices.rest());
  return 0;
}
