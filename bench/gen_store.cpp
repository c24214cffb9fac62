// slotfit-gen-store: writes a large store file for benchmarks; the same
// arguments always give the same bytes.
//
//   slotfit-gen-store --seed N --size BYTES --kind plain|encoded|object-line
//                     --out FILE [--key KEYTEXT]
//
// BYTES may end in K, M or G (powers of 1024). The file holds size / allocSize
// whole slots: allocSize 256 for a plain store, 512 for an encoded one; an
// object line is one record of BYTES bytes with its line feed, its members an
// id and an array of the plain store's records ("records=1" in the summary,
// "items=" the records in the array). About
// one slot in a hundred is vacant (spaces only, same width). Records are JSON
// objects of 8 to 12 members in three schemas, with escapes, raw UTF-8,
// numbers, booleans, null, and small nested arrays and objects; every record
// text fits in 255 bytes. An encoded record is the base64 text of
// nonce | AES-256-GCM ciphertext | tag under SHA-256(KEYTEXT), default key
// text "bench-key". Nonces come from a stream of their own, so for one seed an
// encoded store seals the same record sequence as the plain store holds.
// On success it prints one line: "lines=L records=R vacant=V alloc=A bytes=B".
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "text.h"

namespace {

using slotfit::Error;
using slotfit::Result;

constexpr std::string_view kUsage =
    "usage: slotfit-gen-store --seed N --size BYTES[K|M|G] --kind plain|encoded|object-line --out FILE "
    "[--key KEYTEXT]\n";
constexpr int64_t kPlainAlloc = 256;
constexpr int64_t kEncodedAlloc = 512;
constexpr size_t kRecordBudget = 255;  // fits a plain slot; sealed, fits an encoded one
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint64_t kVacantPercent = 1;
constexpr uint64_t kNonceStream = 0x6e6f6e6365733132;  // keeps nonces off the record stream

// xoshiro256** seeded through splitmix64: fast, and the same stream everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // 0 <= value < n; the modulo bias does not matter for test data.
  uint64_t below(uint64_t n) { return next() % n; }
  int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(hi - lo + 1)); }
  bool chance(uint64_t percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) { return items[below(N)]; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> state_{};
};

// ---- JSON text pieces -----------------------------------------------------

constexpr std::string_view kWords[] = {
    "alpha", "bravo",  "cedar",  "delta", "ember",  "fjord", "garnet", "harbor",
    "iris",  "juniper", "kestrel", "lumen", "maple", "north", "onyx",  "pixel",
    "quartz", "river", "stone",  "tundra", "umber", "vale",  "willow", "zephyr",
    "café",  "Zürich", "naïve",  "straße", "piñata", "Ωmega", "東京",  "señor"};
constexpr std::string_view kEscapes[] = {"\\\"", "\\n", "\\u00e9", "\\\\", "\\t", "\\u263a", "\\/"};
constexpr std::string_view kKinds[] = {"click", "view", "login", "logout", "purchase", "error"};
constexpr std::string_view kCurrencies[] = {"EUR", "USD", "CHF", "JPY", "GBP"};
constexpr std::string_view kCities[] = {"Bern", "Malmö", "Kraków", "Lyon", "São Paulo", "Ōsaka"};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A decimal with `decimals` fraction digits, from a scaled integer: exact and
// locale-free.
void appendFixed(std::string& out, int64_t scaled, int decimals) {
  if (scaled < 0) {
    out += '-';
    scaled = -scaled;
  }
  int64_t unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  appendInt(out, scaled / unit);
  out += '.';
  std::string frac = std::to_string(scaled % unit);
  out.append(static_cast<size_t>(decimals) - frac.size(), '0');
  out += frac;
}

// `"name":`, preceded by a comma unless it opens the object.
void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void appendQuoted(std::string& out, std::string_view raw) {
  out += '"';
  out += raw;
  out += '"';
}

// One to `maxWords` words, sometimes with an escape sequence between them.
void appendText(std::string& out, Rng& rng, int maxWords) {
  out += '"';
  const int64_t words = rng.between(1, maxWords);
  for (int64_t i = 0; i < words; ++i) {
    if (i > 0) out += rng.chance(25) ? rng.pick(kEscapes) : " ";
    out += rng.pick(kWords);
  }
  out += '"';
}

void appendBool(std::string& out, Rng& rng) { out += rng.chance(50) ? "true" : "false"; }

void appendIntArray(std::string& out, Rng& rng, int maxLen) {
  out += '[';
  const int64_t n = rng.between(0, maxLen);
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    appendInt(out, rng.between(1, 9999));
  }
  out += ']';
}

void appendWordArray(std::string& out, Rng& rng, int maxLen) {
  out += '[';
  const int64_t n = rng.between(0, maxLen);
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    appendQuoted(out, rng.pick(kWords));
  }
  out += ']';
}

// ---- the three schemas ----------------------------------------------------

int64_t timestamp(Rng& rng, int64_t id) { return 1700000000000 + id * 997 + rng.between(0, 996); }

void eventRecord(std::string& out, Rng& rng, int64_t id) {  // 8 members
  key(out, "id"); appendInt(out, id);
  key(out, "ts"); appendInt(out, timestamp(rng, id));
  key(out, "kind"); appendQuoted(out, rng.pick(kKinds));
  key(out, "user"); appendText(out, rng, 2);
  key(out, "ok"); appendBool(out, rng);
  key(out, "score"); appendFixed(out, rng.between(-99999, 99999), 3);
  key(out, "tags"); appendWordArray(out, rng, 3);
  key(out, "note");
  if (rng.chance(30)) out += "null";
  else appendText(out, rng, 5);
}

void orderRecord(std::string& out, Rng& rng, int64_t id) {  // 10 members
  key(out, "id"); appendInt(out, id);
  key(out, "ts"); appendInt(out, timestamp(rng, id));
  key(out, "customer"); out += '{';
  key(out, "name"); appendText(out, rng, 2);
  key(out, "city"); appendQuoted(out, rng.pick(kCities));
  out += '}';
  key(out, "items"); appendIntArray(out, rng, 4);
  key(out, "total"); appendFixed(out, rng.between(100, 9999999), 2);
  key(out, "currency"); appendQuoted(out, rng.pick(kCurrencies));
  key(out, "paid"); appendBool(out, rng);
  key(out, "coupon");
  if (rng.chance(70)) out += "null";
  else appendQuoted(out, rng.pick(kWords));
  key(out, "comment"); appendText(out, rng, 3);
  key(out, "priority"); appendInt(out, rng.between(-2, 5));
}

void sensorRecord(std::string& out, Rng& rng, int64_t id) {  // 12 members
  key(out, "id"); appendInt(out, id);
  key(out, "ts"); appendInt(out, timestamp(rng, id));
  key(out, "device"); out += "\"dev-"; appendInt(out, rng.between(1000, 9999)); out += '"';
  key(out, "site"); appendQuoted(out, rng.pick(kCities));
  key(out, "temp"); appendFixed(out, rng.between(-3000, 4500), 2);
  key(out, "humidity"); appendFixed(out, rng.between(0, 1000), 1);
  key(out, "battery"); appendInt(out, rng.between(0, 100));
  key(out, "online"); appendBool(out, rng);
  key(out, "fault"); out += "null";
  key(out, "pos");
  out += '[';
  appendFixed(out, rng.between(-900000, 900000), 4);
  out += ',';
  appendFixed(out, rng.between(-1800000, 1800000), 4);
  out += ']';
  key(out, "meta"); out += '{';
  key(out, "fw"); out += "\"1."; appendInt(out, rng.between(0, 9)); out += '"';
  key(out, "rev"); appendInt(out, rng.between(1, 400));
  out += '}';
  key(out, "label"); appendText(out, rng, 2);
}

// One record text of at most kRecordBudget bytes in `out`. A draw that comes
// out too long is drawn again, so the stream stays a function of the seed.
void recordText(std::string& out, Rng& rng, int64_t id) {
  do {
    out.clear();
    out += '{';
    switch (rng.below(3)) {
      case 0: eventRecord(out, rng, id); break;
      case 1: orderRecord(out, rng, id); break;
      default: sensorRecord(out, rng, id); break;
    }
    out += '}';
  } while (out.size() > kRecordBudget);
}

// ---- sealing --------------------------------------------------------------

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM under one key; each record is sealed with the nonce it is given
// and comes out as base64 of nonce | ciphertext | tag.
class Sealer {
 public:
  static Result<Sealer> make(std::string_view keyText) {
    unsigned char key[32];
    unsigned int keyLen = 0;
    if (EVP_Digest(keyText.data(), keyText.size(), key, &keyLen, EVP_sha256(), nullptr) != 1) {
      return Error::make("sha-256 of the key text failed");
    }
    Sealer sealer;
    sealer.ctx_.reset(EVP_CIPHER_CTX_new());
    if (!sealer.ctx_ ||
        EVP_EncryptInit_ex(sealer.ctx_.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) {
      return Error::make("aes-256-gcm set-up failed");
    }
    return sealer;
  }

  Error seal(std::string_view plain, const std::array<unsigned char, kNonceSize>& nonce,
             std::string& base64) {
    sealed_.resize(kNonceSize + plain.size() + kTagSize);
    auto* bytes = reinterpret_cast<unsigned char*>(sealed_.data());
    std::copy(nonce.begin(), nonce.end(), bytes);
    int len = 0;
    int finalLen = 0;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx, bytes + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, bytes + kNonceSize + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes + kNonceSize + plain.size()) != 1) {
      return Error::make("aes-256-gcm sealing failed");
    }
    base64.resize(4 * ((sealed_.size() + 2) / 3) + 1);  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), bytes,
                                  static_cast<int>(sealed_.size()));
    base64.resize(static_cast<size_t>(n));
    return {};
  }

 private:
  Sealer() = default;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
  std::string sealed_;
};

// ---- output ---------------------------------------------------------------

// Slots collected in a large buffer and written in big blocks.
class SlotWriter {
 public:
  static constexpr size_t kBlock = 4 << 20;

  SlotWriter(int fd, std::string path, int64_t alloc)
      : fd_(fd), path_(std::move(path)), width_(static_cast<size_t>(alloc - 1)) {
    buf_.reserve(kBlock + static_cast<size_t>(alloc));
  }

  // `data` padded with spaces to the slot width, then a line feed.
  Error put(std::string_view data) {
    buf_ += data;
    buf_.append(width_ - data.size(), ' ');
    buf_ += '\n';
    return buf_.size() >= kBlock ? flush() : Error{};
  }

  Error flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("write", path_, errno);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    return {};
  }

 private:
  int fd_;
  std::string path_;
  size_t width_;
  std::string buf_;
};

// ---- the store --------------------------------------------------------------

struct Options {
  uint64_t seed = 0;
  int64_t size = -1;
  bool encoded = false;
  bool objectLine = false;
  std::string out;
  std::string keyText = "bench-key";
};

struct Summary {
  int64_t lines = 0;
  int64_t records = 0;
  int64_t vacant = 0;
  int64_t alloc = 0;
  int64_t items = 0;  // of an object line
};

Error writeSlots(SlotWriter& writer, const Options& options, Summary& summary) {
  Rng records(options.seed);
  Rng nonces(options.seed ^ kNonceStream);
  Result<Sealer> sealer = Sealer::make(options.keyText);
  if (!sealer.ok()) return sealer.error();
  std::string text;
  std::string sealed;
  std::array<unsigned char, kNonceSize> nonce{};
  for (int64_t i = 0; i < summary.lines; ++i) {
    Error err;
    if (records.chance(kVacantPercent)) {
      ++summary.vacant;
      err = writer.put({});
    } else {
      recordText(text, records, ++summary.records);
      if (!options.encoded) {
        err = writer.put(text);
      } else {
        for (auto& b : nonce) b = static_cast<unsigned char>(nonces.next());
        err = sealer.value().seal(text, nonce, sealed);
        if (err.ok()) err = writer.put(sealed);
      }
    }
    if (err.failed()) return err;
  }
  return writer.flush();
}

// One line of options.size bytes: {"id":1,"records":[...]} holding the plain
// store's records, the gap to the size filled by a last string item (or,
// when too small for one, spaces before the line feed).
Error writeObjectLine(int fd, const Options& options, Summary& summary) {
  constexpr std::string_view kHead = "{\"id\":1,\"records\":[";
  constexpr std::string_view kTail = "]}\n";
  const auto size = static_cast<uint64_t>(options.size);
  if (size < kHead.size() + kTail.size()) return Error::make("--size is too small for an object line");
  Rng records(options.seed);
  std::string buf(kHead), text;
  uint64_t written = 0;
  auto flush = [&]() -> Error {
    for (std::string_view rest = buf; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("write", options.out, errno);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    written += buf.size();
    buf.clear();
    return {};
  };
  for (;;) {
    recordText(text, records, summary.items + 1);
    const uint64_t at = written + buf.size() + (summary.items > 0 ? 1 : 0);
    if (at + text.size() + kTail.size() > size) break;
    if (summary.items++ > 0) buf += ',';
    buf += text;
    if (buf.size() >= SlotWriter::kBlock) {
      if (Error e = flush(); e.failed()) return e;
    }
  }
  uint64_t gap = size - written - buf.size() - kTail.size();
  if (gap >= 3 + (summary.items > 0 ? 1 : 0)) {
    if (summary.items > 0) buf += ',';
    gap -= summary.items > 0 ? 1 : 0;
    buf += '"';
    buf.append(gap - 2, 'x');
    buf += '"';
    gap = 0;
  }
  buf += "]}";
  buf.append(gap, ' ');
  buf += '\n';
  summary.lines = 1;
  summary.records = 1;
  summary.alloc = options.size;
  return flush();
}

Result<Summary> writeStore(const Options& options) {
  Summary summary;
  const int fd = ::open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open", options.out, errno);
  Error err;
  if (options.objectLine) {
    err = writeObjectLine(fd, options, summary);
  } else {
    summary.alloc = options.encoded ? kEncodedAlloc : kPlainAlloc;
    summary.lines = options.size / summary.alloc;
    SlotWriter writer(fd, options.out, summary.alloc);
    err = writeSlots(writer, options, summary);
  }
  if (::close(fd) != 0 && err.ok()) err = Error::fromErrno("close", options.out, errno);
  if (err.failed()) return err;
  return summary;
}

// ---- arguments ----------------------------------------------------------------

Result<int64_t> parseSize(std::string_view text) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = int64_t{1} << 10; break;
      case 'M': unit = int64_t{1} << 20; break;
      case 'G': unit = int64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  std::optional<int64_t> n = slotfit::parseInt64(text);
  if (!n || *n < 0 || *n > INT64_MAX / unit) return Error::make("bad --size value");
  return *n * unit;
}

Error applyOption(Options& options, std::string_view name, std::string_view value) {
  if (name == "--seed") {
    std::optional<int64_t> n = slotfit::parseInt64(value);
    if (!n || *n < 0) return Error::make("bad --seed value");
    options.seed = static_cast<uint64_t>(*n);
  } else if (name == "--size") {
    Result<int64_t> size = parseSize(value);
    if (!size.ok()) return size.error();
    options.size = size.value();
  } else if (name == "--kind") {
    if (value != "plain" && value != "encoded" && value != "object-line") {
      return Error::make("--kind is plain, encoded or object-line");
    }
    options.encoded = value == "encoded";
    options.objectLine = value == "object-line";
  } else if (name == "--out") {
    options.out = value;
  } else if (name == "--key") {
    options.keyText = value;
  } else {
    return Error::make(slotfit::concat("unknown option ", name));
  }
  return {};
}

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  bool seedGiven = false;
  bool kindGiven = false;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Error::make(slotfit::concat("missing value after ", argv[i]));
    const std::string_view name = argv[i];
    seedGiven |= name == "--seed";
    kindGiven |= name == "--kind";
    if (Error err = applyOption(options, name, argv[i + 1]); err.failed()) return err;
  }
  if (!seedGiven || !kindGiven || options.size < 0 || options.out.empty()) {
    return Error::make("--seed, --size, --kind and --out are required");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> options = parseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "slotfit-gen-store: %s\n%.*s", options.error().message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 1;
  }
  Result<Summary> summary = writeStore(options.value());
  if (!summary.ok()) {
    std::fprintf(stderr, "slotfit-gen-store: %s\n", summary.error().message().c_str());
    return 1;
  }
  const Summary& s = summary.value();
  std::printf("lines=%lld records=%lld vacant=%lld alloc=%lld bytes=%lld",
              static_cast<long long>(s.lines), static_cast<long long>(s.records),
              static_cast<long long>(s.vacant), static_cast<long long>(s.alloc),
              static_cast<long long>(s.lines * s.alloc));
  if (options.value().objectLine) std::printf(" items=%lld", static_cast<long long>(s.items));
  std::printf("\n");
  return 0;
}
