// The record-object scanner over a text that arrives in parts
// (RecordObjectStream in record_object.h): the state carried from part to
// part, the pass over a part on the calling thread, and the pass over a
// large part in chunks on several threads. The per-path scan is in
// record_object_stream.inc.
#include "record_object.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "record_object_blocks.h"
#include "record_object_internal.h"
#include "simd_target.h"

namespace slotfit {
namespace {

// A number or literal read byte by byte, for one that runs on past the bytes
// at hand: the verdict of ScalarReader::scalar (record_object_scan.inc) over
// the whole run, in bounded memory: a number keeps its digit counts, its
// first 309 significant digits and its exponent, saturated as there.
class ScalarStream {
 public:
  enum class Read { kEnded, kInvalid, kMore };
  // Reads on from p up to `end`: kEnded at the first byte that ends the
  // scalar (p is left there), kInvalid as soon as it cannot be valid, kMore
  // when every byte belonged to it.
  Read read(const char*& p, const char* end) {
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (kScalarEnds[c]) return Read::kEnded;
      if (!take(c)) return Read::kInvalid;
    }
    return Read::kMore;
  }
  // Once ended: whether it is a literal, or a number that does not round to
  // infinity.
  bool valid() const {
    switch (step_) {
      case Step::kLiteral: return matched_ == literal_.size();
      case Step::kZero: case Step::kInt: case Step::kFrac: case Step::kExp: return !overflows();
      default: return false;
    }
  }

 private:
  enum class Step : uint8_t { kFirst, kLiteral, kMinus, kZero, kInt, kDot, kFrac, kExpMark, kExpSign, kExp };

  bool take(unsigned char c) {
    const bool digit = isDigit(static_cast<char>(c));
    switch (step_) {
      case Step::kFirst:
        if (c == 't' || c == 'f' || c == 'n') {
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          matched_ = 1;
          step_ = Step::kLiteral;
          return true;
        }
        if (c == '-') {
          step_ = Step::kMinus;
          return true;
        }
        [[fallthrough]];
      case Step::kMinus:
        if (!digit) return false;
        step_ = c == '0' ? Step::kZero : Step::kInt;
        ++intDigits_;
        significantDigit(c);
        return true;
      case Step::kLiteral:
        return matched_ < literal_.size() && static_cast<char>(c) == literal_[matched_++];
      case Step::kInt:
        if (digit) {
          ++intDigits_;
          significantDigit(c);
          return true;
        }
        [[fallthrough]];
      case Step::kZero:
        return afterDigits(c, Step::kDot);
      case Step::kDot:
      case Step::kFrac:
        if (digit) {
          step_ = Step::kFrac;
          significantDigit(c);
          return true;
        }
        return step_ == Step::kFrac && afterDigits(c, Step::kExpMark);
      case Step::kExpMark:
        if (c == '+' || c == '-') {
          expNegative_ = c == '-';
          step_ = Step::kExpSign;
          return true;
        }
        [[fallthrough]];
      case Step::kExpSign:
      case Step::kExp:
        if (!digit) return false;
        step_ = Step::kExp;
        if (exp_ < kExpCap) exp_ = exp_ * 10 + (c - '0');
        return true;
    }
    return false;
  }

  // After the digits of the integer part (`from` kDot) or of the fraction
  // (kExpMark): a point where one may follow, or an exponent mark.
  bool afterDigits(unsigned char c, Step from) {
    if (c == '.' && from == Step::kDot) {
      step_ = Step::kDot;
      return true;
    }
    if ((c | 0x20) == 'e') {
      step_ = Step::kExpMark;
      return true;
    }
    return false;
  }

  void significantDigit(unsigned char c) {
    if (!nonZero_ && c == '0') {
      ++zeros_;
      return;
    }
    nonZero_ = true;
    if (significant_.size() < kOverflowDigits.size()) significant_.push_back(static_cast<char>(c));
  }

  // numberOverflows over the digits kept.
  bool overflows() const {
    const auto limit = static_cast<int64_t>(kOverflowDigits.size());
    const int64_t exp = expNegative_ ? -exp_ : exp_;
    if (intDigits_ + exp < limit || !nonZero_) return false;
    const int64_t scale = intDigits_ - zeros_ + exp;
    if (scale != limit) return scale > limit;
    for (size_t i = 0; i < kOverflowDigits.size(); ++i) {
      const char d = i < significant_.size() ? significant_[i] : '0';
      if (d != kOverflowDigits[i]) return d > kOverflowDigits[i];
    }
    return true;
  }

  static constexpr int64_t kExpCap = int64_t{1} << 50;  // as number() saturates
  Step step_ = Step::kFirst;
  std::string_view literal_;
  size_t matched_ = 0;
  int64_t intDigits_ = 0;
  int64_t zeros_ = 0;  // digits before the first non-zero one
  bool nonZero_ = false;
  std::string significant_;
  int64_t exp_ = 0;
  bool expNegative_ = false;
};

}  // namespace

namespace {

constexpr uint64_t kNever = UINT64_MAX;
// The bytes past a block that classifying it may read: an escape's.
constexpr size_t kStreamMargin = 8;
// The bytes kept between parts: those not yet classified (less than a
// block and the margin), joined with the start of the next part.
constexpr size_t kStreamCarry = 256;

// Where the walk of a streamed text goes on (record_object_stream.inc): one
// value per place where it may wait for more bytes.
enum class Resume : uint8_t {
  kStart,
  kOuterFirst,
  kOuterName,
  kOuterColon,
  kOuterValue,
  kOuterValueEnd,
  kOuterAfterValue,
  kOuterAfterComma,
  kOpened,
  kNestedKey,
  kNestedColon,
  kNestedValueEnd,
  kAfterValue,
  kAfterComma,
};

// A token the bytes fed so far end inside of.
enum class Pending : uint8_t { kNone, kName, kScalar };

}  // namespace

// The levels a streamed walk has open, as in the whole-text scan:
// closers[d] closes level d. A copy copies only the levels open, and a new
// one (as those that hold it) sets none: a part passed over in chunks makes
// one per chunk, and clearing them all would be a serial pass of 10 KB each.
struct StreamNesting {
  int depth = 0;
  char closers[kMaxDepth + 1];

  StreamNesting() {}
  StreamNesting(const StreamNesting& other) { *this = other; }
  StreamNesting& operator=(const StreamNesting& other) {
    depth = other.depth;
    std::memcpy(closers, other.closers, static_cast<size_t>(depth) + 1);
    return *this;
  }
};

// The first stage's carries into a block, as BlockTokens keeps them: whether
// its first byte is escaped (1) and inside a string (all ones), and whether
// the byte before it belongs to a scalar (1).
struct StreamCarries {
  uint64_t escape = 0;
  uint64_t inString = 0;
  uint64_t scalar = 0;
};

// One block of the first stage: BlockTokens::classify with the stream's
// carries: its tokens, its strings' closing quotes, the bytes that end a
// scalar (and the inside of strings), and the bytes that fail the text;
// the tokens stop before the first of those.
struct StreamBlock {
  uint64_t tokens;
  uint64_t closingQuotes;
  uint64_t nonScalar;
  uint64_t errors;
};

// A segment of the text: the bytes at text offsets [abs, abs + size), at
// `data`; the first stage classifies from the state's position up to
// `limit` (an offset in the segment; kNever: as far as the bytes allow);
// `final` when no byte follows them. The walk of a chunk finds its blocks
// classified already, from segment offset `blocksFrom` on, in `blocks`.
struct StreamSegment {
  const char* data;
  uint64_t abs;
  size_t size;
  bool final;
  size_t limit = kNever;
  const StreamBlock* blocks = nullptr;
  size_t blocksFrom = 0;
};

// For a chunk of a part passed over on several threads
// (RecordObjectStream::feed with tasks): whether an odd number of real
// quotes lies in it when its first byte is not escaped, whether that
// changes when it is, and the backslashes ending it.
struct ChunkQuotes {
  bool odd = false;
  bool flips = false;
  size_t trailingBackslashes = 0;
};

// What a chunk's tokens do to the nesting, classified with its exact
// carries: the closers of containers it did not open (in order) and the
// openers it leaves open, its last two tokens (a byte: the operator, '"'
// for a string, 's' for a scalar) and where the last is. `broken` when the
// walk must fail in the chunk: a closer of another kind than its
// container's, or more levels opened than any walk allows. (A stage-one
// error is left to the chunk's walk, which fails at it.)
struct ChunkBrackets {
  std::string pops;
  std::string pushes;
  size_t tokens = 0;
  char last = 0;
  char beforeLast = 0;
  size_t lastAt = 0;
  bool broken = false;
};

struct RecordStreamState;

// The per-path parts of a streamed scan (record_object_stream.inc).
struct StreamPath {
  void (*run)(RecordStreamState&, const StreamSegment&) = nullptr;
  ChunkQuotes (*quotes)(const char* p, size_t n) = nullptr;
  void (*brackets)(const char* data, size_t size, size_t from, size_t to, StreamCarries carries, StreamBlock* blocks,
                   ChunkBrackets& out) = nullptr;
};

// Everything a streamed scan carries from part to part.
struct RecordStreamState {
  RecordStreamState() {}  // the nesting and the carry unset (StreamNesting)
  StreamPath path;  // the kernel path chosen when the text began
  uint64_t fed = 0;  // bytes fed so far
  // The first stage: every byte before `pos` is classified; its carries.
  uint64_t pos = 0;
  StreamCarries carries;
  uint64_t errorAt = kNever;  // the first byte classified that fails the text
  // The walk.
  Resume resume = Resume::kStart;
  StreamNesting nesting;
  uint64_t closedAt = kNever;  // where the outer object closed
  bool failed = false;
  Pending pending = Pending::kNone;
  uint64_t pendingAt = 0;  // the first byte of the pending token not yet read
  ScalarStream scalar;
  std::string name;          // the outer name being read, as written
  bool nameEscapes = false;  // its last byte read is a backslash that escapes the next
  RecordNames names;
  // A walk over one chunk of a part keeps the names as written, for the
  // chunks' names to be added in order.
  bool keepRaw = false;
  std::vector<std::string> raw;
  // The bytes from `pos` not yet classified, when the last part ended
  // before they made a block.
  size_t carried = 0;
  char carry[kStreamCarry];

  bool settled() const { return failed || closedAt != kNever; }
};

// This unit's copy of the paths is its own: record_object.cpp has the
// other, with the whole-text scanner.
namespace {
#define SLOTFIT_PATH_BODY "record_object_stream.inc"
#include "record_object_paths.inc"
#undef SLOTFIT_PATH_BODY
}  // namespace

namespace {

StreamPath streamPathOnActivePath() {
  switch (activePath()) {
#ifdef SLOTFIT_X86_KERNELS
    case KernelPath::Avx512: return {avx512::streamRun, avx512::chunkQuotes, avx512::chunkBrackets};
    case KernelPath::Avx2: return {avx2::streamRun, avx2::chunkQuotes, avx2::chunkBrackets};
    case KernelPath::Sse42: return {sse42::streamRun, sse42::chunkQuotes, sse42::chunkBrackets};
#endif
    default: return {portable::streamRun, portable::chunkQuotes, portable::chunkBrackets};
  }
}

// Keeps the bytes of the segment at `data` (text offsets from `abs`) that
// are not yet classified, fewer than a block and the margin once a
// segment is passed over; `data` may be the carry itself.
void keepUnclassified(RecordStreamState& s, const char* data, uint64_t abs, size_t size) {
  if (s.settled()) {
    s.carried = 0;
    return;
  }
  const auto from = static_cast<size_t>(s.pos - abs);
  s.carried = std::min(size - from, kStreamCarry);
  std::memmove(s.carry, data + from, s.carried);
}

}  // namespace

// The classified blocks of a part passed over in chunks (ChunkedRegion):
// as many as its largest part had, kept, so that the next part's are not
// faulted in afresh.
struct RecordStreamScratch {
  std::vector<StreamBlock> blocks;
};

RecordObjectStream::RecordObjectStream()
    : state_(std::make_unique<RecordStreamState>()), scratch_(std::make_unique<RecordStreamScratch>()) {
  reset();
}

RecordObjectStream::~RecordObjectStream() = default;

RecordObjectStream::RecordObjectStream(const RecordObjectStream& other)
    : state_(std::make_unique<RecordStreamState>(*other.state_)), scratch_(std::make_unique<RecordStreamScratch>()) {}

RecordObjectStream& RecordObjectStream::operator=(const RecordObjectStream& other) {
  *state_ = *other.state_;
  return *this;
}

void RecordObjectStream::reset() {
  *state_ = RecordStreamState{};
  state_->path = streamPathOnActivePath();
}

// A part joins the carried bytes until they make blocks that reach into it;
// from there the part is passed over where it lies.
void RecordObjectStream::feed(std::string_view bytes) {
  RecordStreamState& s = *state_;
  if (s.settled() || bytes.empty()) return;
  const uint64_t partAbs = s.fed;
  s.fed += bytes.size();
  if (s.carried > 0) {
    const size_t take = std::min(bytes.size(), kStreamCarry - s.carried);
    std::memcpy(s.carry + s.carried, bytes.data(), take);
    const uint64_t carryAbs = s.pos;
    s.path.run(s, {s.carry, carryAbs, s.carried + take, false});
    if (take == bytes.size()) {
      keepUnclassified(s, s.carry, carryAbs, s.carried + take);
      return;
    }
    s.carried = 0;
    if (s.settled()) return;
  }
  s.path.run(s, {bytes.data(), partAbs, bytes.size(), false});
  keepUnclassified(s, bytes.data(), partAbs, bytes.size());
}

namespace {

// Whether the walk standing at `at` with this nesting takes a string as a
// member name (the outer object's or a nested one's).
bool expectsName(Resume at, const StreamNesting& nesting) {
  switch (at) {
    case Resume::kOuterFirst:
    case Resume::kOuterAfterComma: return true;
    case Resume::kOpened:
    case Resume::kAfterComma: return nesting.closers[nesting.depth] == '}';
    default: return false;
  }
}

// Where the walk stands after a token (ChunkBrackets' class of it) that
// left `nesting`; a string that is a member name when `name`.
Resume placeAfter(char token, bool name, const StreamNesting& nesting) {
  const bool outer = nesting.depth == 1;
  switch (token) {
    case '{':
    case '[': return Resume::kOpened;
    case ',': return outer ? Resume::kOuterAfterComma : Resume::kAfterComma;
    case ':': return outer ? Resume::kOuterValue : Resume::kNestedColon;
    case '"':
      if (name) return outer ? Resume::kOuterColon : Resume::kNestedKey;
      [[fallthrough]];
    default: return outer ? Resume::kOuterAfterValue : Resume::kAfterValue;
  }
}

// Where the walk of each chunk starts.
struct ChunkStart {
  ChunkStart() {}  // the nesting unset (StreamNesting)
  StreamCarries carries;
  Resume resume = Resume::kStart;
  StreamNesting nesting;
  size_t nameAt = kNever;  // the outer name before kOuterColon, when it lies in the part
  bool reached = false;    // false past a chunk where the walk must end
};

// The carries at every chunk's start and at the region's end, from the
// carries at its start and each chunk's quotes.
void carriesOf(const char* data, const std::vector<size_t>& bounds, const std::vector<ChunkQuotes>& quotes,
               StreamCarries first, std::vector<ChunkStart>& starts, StreamCarries& end) {
  StreamCarries carries = first;
  for (size_t c = 0; c < quotes.size(); ++c) {
    starts[c].carries = carries;
    const ChunkQuotes& q = quotes[c];
    const size_t size = bounds[c + 1] - bounds[c];
    const bool escaped = carries.escape != 0;
    const bool odd = q.odd != (escaped && q.flips);
    const bool inString = (carries.inString != 0) != odd;
    carries.escape = q.trailingBackslashes == size ? (escaped != ((size & 1) != 0)) : (q.trailingBackslashes & 1);
    carries.inString = inString ? ~uint64_t{0} : 0;
    const char lastByte = data[bounds[c + 1] - 1];
    const bool endsScalar = lastByte == ' ' || lastByte == '\t' || lastByte == '\n' || lastByte == '\r' ||
                            lastByte == ',' || lastByte == ':' || lastByte == '[' || lastByte == ']' ||
                            lastByte == '{' || lastByte == '}' || lastByte == '"';
    carries.scalar = !inString && !endsScalar ? 1 : 0;
  }
  end = carries;
}

// Where each chunk's walk starts, from the walk's place before the region
// and what each chunk does to the nesting. Past a chunk whose walk must
// fail, or where the outer object closes, no chunk is reached.
void startsOf(const RecordStreamState& s, const std::vector<ChunkBrackets>& brackets,
              std::vector<ChunkStart>& starts) {
  Resume at = s.resume;
  StreamNesting nesting = s.nesting;
  nesting.closers[1] = '}';
  size_t nameAt = kNever;
  for (size_t c = 0; c < brackets.size(); ++c) {
    ChunkStart& start = starts[c];
    start.reached = true;
    start.resume = at;
    start.nesting = nesting;
    start.nameAt = nameAt;
    const ChunkBrackets& b = brackets[c];
    if (b.tokens == 0) continue;
    if (b.broken) return;
    for (char closer : b.pops) {
      if (nesting.closers[nesting.depth] != closer || --nesting.depth == 0) return;
    }
    for (char closer : b.pushes) {
      if (nesting.depth == kMaxDepth) return;  // the walk fails at this opener
      nesting.closers[++nesting.depth] = closer;
    }
    const bool name = b.last == '"' && (b.tokens > 1 ? (b.beforeLast == '{' || b.beforeLast == ',') &&
                                                            (nesting.depth == 1 || nesting.closers[nesting.depth] == '}')
                                                      : expectsName(at, start.nesting));
    at = placeAfter(b.last, name, nesting);
    nameAt = at == Resume::kOuterColon ? b.lastAt : kNever;
  }
}

// The region of a part from the stream's position on, in chunks of whole
// blocks, passed over on several threads: the quotes of every chunk, which
// tell every chunk's carries; then every chunk's brackets, which tell where
// the walk stands at every chunk's start, with its blocks classified as its
// walk takes them; then every chunk's walk over those blocks. The walks
// are taken in order: the first that fails or closes the object decides,
// and the names of those before it count.
class ChunkedRegion {
 public:
  using Run = std::function<bool(const RecordObjectStream::Tasks&)>;

  ChunkedRegion(RecordStreamState& s, std::vector<StreamBlock>& scratch, std::string_view part, uint64_t partAbs,
                size_t chunk, size_t most, size_t tasks)
      : s_(s), blocks_(scratch), part_(part), partAbs_(partAbs), tasks_(std::max<size_t>(tasks, 1)) {
    const auto from = static_cast<size_t>(s.pos - partAbs);
    const size_t blocks = (part.size() - kStreamMargin - from) / 64;
    const size_t chunks =
        blocks == 0 ? 0 : std::clamp<size_t>(blocks * 64 / std::max<size_t>(chunk, 64), 1, std::min(most, blocks));
    bounds_.resize(chunks + 1);
    for (size_t c = 0; c <= chunks; ++c) bounds_[c] = from + 64 * (chunks == 0 ? 0 : blocks * c / chunks);
    if (blocks_.size() < blocks) blocks_.resize(blocks);
  }

  // False when the region could not be passed over this way (no whole
  // chunk, a failed task, a walk that did not end where it must): the
  // state is then as it was, but for names it already holds.
  bool passOver(const Run& run) {
    if (chunks() == 0 || !quotes(run)) return false;
    if (!brackets(run)) return false;
    startsOf(s_, brackets_, starts_);
    return walks(run) && merge();
  }

 private:
  size_t chunks() const { return bounds_.size() - 1; }
  const char* data() const { return part_.data(); }
  // Chunk c's classified blocks: its brackets' pass leaves them for its walk.
  StreamBlock* blocksOf(size_t c) { return blocks_.data() + (bounds_[c] - bounds_[0]) / 64; }

  // Runs work(c) for every chunk c below `count`. A task per chunk would
  // cost a hand-over under the crew's lock each, so each of at most
  // `tasks_` tasks takes its own chunk first and then the next one no task
  // has taken. A chunk whose task threw (and was run once more, on its own
  // chunk) is done again here, on the calling thread.
  template <typename Work>
  bool eachChunk(const Run& run, size_t count, const Work& work) {
    const size_t tasks = std::min(count, tasks_);
    std::atomic<size_t> next{tasks};
    std::vector<char> done(count, 0);
    RecordObjectStream::Tasks list;
    for (size_t t = 0; t < tasks; ++t) {
      list.emplace_back([&, t] {
        for (size_t c = t; c < count; c = next.fetch_add(1, std::memory_order_relaxed)) {
          work(c);
          done[c] = 1;
        }
      });
    }
    if (!run(list)) return false;
    for (size_t c = 0; c < count; ++c) {
      if (done[c] == 0) work(c);
    }
    return true;
  }

  bool quotes(const Run& run) {
    quotes_.resize(chunks());
    const auto work = [this](size_t c) {
      quotes_[c] = s_.path.quotes(data() + bounds_[c], bounds_[c + 1] - bounds_[c]);
    };
    if (!eachChunk(run, chunks(), work)) return false;
    starts_.resize(chunks());
    carriesOf(data(), bounds_, quotes_, s_.carries, starts_, end_);
    return true;
  }

  bool brackets(const Run& run) {
    brackets_.resize(chunks());
    const auto work = [this](size_t c) {
      s_.path.brackets(data(), part_.size(), bounds_[c], bounds_[c + 1], starts_[c].carries, blocksOf(c), brackets_[c]);
    };
    return eachChunk(run, chunks(), work);
  }

  bool walks(const Run& run) {
    walks_.resize(chunks());
    size_t reached = 0;
    while (reached < chunks() && starts_[reached].reached) ++reached;
    return eachChunk(run, reached, [this](size_t c) { walk(c); });
  }

  // Chunk c's walk from where the walk of the whole stands at its start.
  void walk(size_t c) {
    RecordStreamState& w = walks_[c];
    const ChunkStart& start = starts_[c];
    w = RecordStreamState();
    w.path = s_.path;
    w.pos = partAbs_ + bounds_[c];
    w.carries = start.carries;
    w.resume = start.resume;
    w.nesting = start.nesting;
    w.keepRaw = true;
    if (c == 0) {
      w.name = s_.name;
    } else if (start.nameAt != kNever) {
      size_t q = start.nameAt + 1;
      while (q < part_.size() && data()[q] != '"') q += data()[q] == '\\' ? 2 : 1;
      w.name.assign(data() + start.nameAt + 1, std::min(q, part_.size()) - start.nameAt - 1);
    }
    w.path.run(w, {data(), partAbs_, part_.size(), false, bounds_[c + 1], blocksOf(c), bounds_[c]});
  }

  // The walks in order into the state; false when one that must end in its
  // chunk did not.
  bool merge() {
    size_t last = 0;  // the last chunk with tokens: its walk's place is the region's
    for (size_t c = 0; c < chunks() && starts_[c].reached; ++c) {
      const RecordStreamState& w = walks_[c];
      if (w.failed) {
        s_.failed = true;
        return true;
      }
      for (const std::string& raw : w.raw) RecordNamesAccess::addEscaped(s_.names, raw);
      if (w.closedAt != kNever) {
        s_.closedAt = w.closedAt;
        return true;
      }
      if (brackets_[c].tokens > 0) last = c;
      if (c + 1 < chunks() && !starts_[c + 1].reached) return false;
    }
    const RecordStreamState& w = walks_[last];
    s_.resume = w.resume;
    s_.nesting = w.nesting;
    s_.pending = w.pending;
    s_.pendingAt = w.pendingAt;
    s_.scalar = w.scalar;
    s_.name = w.name;
    s_.nameEscapes = w.nameEscapes;
    s_.carries = end_;
    s_.pos = partAbs_ + bounds_.back();
    return true;
  }

  RecordStreamState& s_;
  std::vector<StreamBlock>& blocks_;  // the region's, in order
  std::string_view part_;
  uint64_t partAbs_;
  size_t tasks_;  // a pass's tasks at the most
  std::vector<size_t> bounds_;  // chunk c is [bounds_[c], bounds_[c + 1]) of the part
  std::vector<ChunkQuotes> quotes_;
  std::vector<ChunkStart> starts_;
  StreamCarries end_;
  std::vector<ChunkBrackets> brackets_;
  std::vector<RecordStreamState> walks_;
};

}  // namespace

// A head is read here first: the bytes carried from the part before join
// it, and a name or number cut at that part's end ends in it as a rule.
void RecordObjectStream::feed(std::string_view bytes, const std::function<bool(const Tasks&)>& run,
                              const Chunking& chunking) {
  RecordStreamState& s = *state_;
  if (!run || bytes.size() < std::max(chunking.least, chunking.head + kStreamCarry) || s.settled()) {
    feed(bytes);
    return;
  }
  const uint64_t partAbs = s.fed;
  feed(bytes.substr(0, chunking.head));
  if (s.settled()) return;
  if (s.pos < partAbs || s.pending != Pending::kNone) {  // the head did not reach a token of its own
    feed(bytes.substr(chunking.head));
    return;
  }
  s.carried = 0;  // those bytes are in the part
  s.fed = partAbs + bytes.size();
  ChunkedRegion region(s, scratch_->blocks, bytes, partAbs, chunking.chunk, std::max<size_t>(chunking.most, 1),
                       chunking.tasks);
  if (!region.passOver(run)) s.path.run(s, {bytes.data(), partAbs, bytes.size(), false});
  keepUnclassified(s, bytes.data(), partAbs, bytes.size());
}

bool RecordObjectStream::settled() const { return state_->settled(); }

bool RecordObjectStream::finish(uint64_t length, RecordNames& names) {
  RecordStreamState& s = *state_;
  if (!s.settled()) s.path.run(s, {s.carry, s.pos, s.carried, true});
  if (s.closedAt == kNever || s.closedAt + 1 != length) return false;
  names = s.names;
  return true;
}

}  // namespace slotfit
