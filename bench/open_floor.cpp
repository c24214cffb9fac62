// slotfit-open-floor: the read-and-open floor of an encoded store, the least
// that any examination of it with the key costs on one core.
//
//   slotfit-open-floor --key KEYTEXT FILE
//
// Times (a) one read of FILE with read() in large pieces (run it on a warm
// page cache) and (b) the AES-256-GCM opens of all of its records, and
// prints one line:
//   read_us=R open_us=O floor_us=R+O records=N failed=F bytes=B
// The records are decoded from base64 beforehand, untimed, a bounded batch at
// a time, so memory stays small whatever the store's size. The opens use the
// cheapest per-record set-up libcrypto's interface offers (BM_GcmOpenFloor):
// one context keyed once, then per record one parameter pass, its list built
// once, with the tag and the nonce as GCM's fixed and invocation fields, an
// update and a final.
// A record that does not open is counted in `failed`, and the exit status is
// then 1, as it is for any error.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "error.h"
#include "record_cipher.h"

namespace {

using slotfit::Error;
using slotfit::Result;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = size_t{1} << 20;   // the timed read's piece
constexpr size_t kPageSize = 4096;
constexpr size_t kChunk = size_t{4} << 20;       // the untimed read that feeds the batches
constexpr size_t kLongestLine = size_t{1} << 20;  // a bench store's lines are a few hundred bytes
constexpr size_t kBatchRecords = 4096;
constexpr size_t kNonceSize = 12;
constexpr size_t kNonceFixedSize = 4;
constexpr size_t kTagSize = 16;

constexpr std::string_view kUsage = "usage: slotfit-open-floor --key KEYTEXT FILE\n";

int64_t microsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// read() that goes on after a signal; the count, 0 at the end, -1 on error.
ssize_t readSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

// (a): the whole file through one buffer; the bytes read. The buffer is
// page aligned: the kernel copies into an unaligned one at less than half
// the speed, which would raise the floor above what a read costs.
Result<int64_t> timedRead(int fd, const std::string& path, int64_t& micros) {
  std::unique_ptr<char, FreeBytes> buf(static_cast<char*>(std::aligned_alloc(kPageSize, kReadPiece)));
  if (buf == nullptr) return Error::make("out of memory");
  int64_t total = 0;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const ssize_t n = readSome(fd, buf.get(), kReadPiece);
    if (n < 0) return Error::fromErrno("read", path, errno);
    if (n == 0) break;
    total += n;
  }
  micros = microsSince(start);
  return total;
}

// The opens of one batch of sealed records, timed; a record that fails to
// open (a wrong key, a damaged or too short record) is counted.
class BatchOpener {
 public:
  explicit BatchOpener(const slotfit::RecordKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ != nullptr && EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~BatchOpener() { EVP_CIPHER_CTX_free(ctx_); }
  BatchOpener(const BatchOpener&) = delete;
  BatchOpener& operator=(const BatchOpener&) = delete;

  bool ready() const { return ctx_ != nullptr; }

  // `sealed` holds the records back to back, `ends` where each ends.
  void openAll(const std::string& sealed, const std::vector<size_t>& ends) {
    const Clock::time_point start = Clock::now();
    size_t at = 0;
    for (size_t end : ends) {
      if (!open(reinterpret_cast<const unsigned char*>(sealed.data()) + at, end - at)) ++failed_;
      at = end;
    }
    micros_ += microsSince(start);
    records_ += static_cast<int64_t>(ends.size());
  }

  int64_t micros() const { return micros_; }
  int64_t records() const { return records_; }
  int64_t failed() const { return failed_; }

 private:
  bool open(const unsigned char* record, size_t size) {
    if (size < kNonceSize + kTagSize) return false;
    const size_t bodySize = size - kNonceSize - kTagSize;
    if (out_.size() < bodySize + kTagSize) out_.resize(bodySize + kTagSize);
    // libcrypto reads the parameters through non-const pointers but does
    // not change them.
    auto* bytes = const_cast<unsigned char*>(record);
    params_[0].data = bytes + kNonceSize + bodySize;
    params_[1].data = bytes;
    params_[2].data = bytes + kNonceFixedSize;
    int len = 0;
    return EVP_CIPHER_CTX_set_params(ctx_, params_) == 1 &&
           EVP_DecryptUpdate(ctx_, out_.data(), &len, bytes + kNonceSize, static_cast<int>(bodySize)) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out_.data() + len, &len) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  // The tag and the nonce's fixed and invocation fields, built once; each
  // record only points them at its bytes.
  OSSL_PARAM params_[4] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kTagSize),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, kNonceFixedSize),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr,
                                        kNonceSize - kNonceFixedSize),
      OSSL_PARAM_construct_end()};
  std::vector<unsigned char> out_;
  int64_t micros_ = 0;
  int64_t records_ = 0;
  int64_t failed_ = 0;
};

// Splits the store into lines, decodes each record's text (the line without
// its padding; a vacant line has none) into the batch and opens the batch
// whenever it is full.
class RecordFeeder {
 public:
  explicit RecordFeeder(BatchOpener& opener) : opener_(opener) { ends_.reserve(kBatchRecords); }

  bool line(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return true;
    if (!slotfit::decodeBase64(text, decoded_)) return false;
    sealed_ += decoded_;
    ends_.push_back(sealed_.size());
    if (ends_.size() == kBatchRecords) flush();
    return true;
  }

  void flush() {
    opener_.openAll(sealed_, ends_);
    sealed_.clear();
    ends_.clear();
  }

 private:
  BatchOpener& opener_;
  std::string decoded_;
  std::string sealed_;
  std::vector<size_t> ends_;
};

// (b): every record of the file through the feeder.
Error openRecords(int fd, const std::string& path, RecordFeeder& feeder) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::fromErrno("seek", path, errno);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::string pending;  // a line the chunk's end cut
  for (;;) {
    const ssize_t n = readSome(fd, buf.get(), kChunk);
    if (n < 0) return Error::fromErrno("read", path, errno);
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
      bool ok;
      if (pending.empty()) {
        ok = feeder.line(chunk.substr(0, lf));
      } else {
        pending.append(chunk.substr(0, lf));
        ok = feeder.line(pending);
        pending.clear();
      }
      if (!ok) return Error::make("a record is not base64 text");
    }
    if (pending.size() + chunk.size() > kLongestLine) return Error::make("a line is longer than 1 MiB");
    pending.append(chunk);
  }
  if (!feeder.line(pending)) return Error::make("a record is not base64 text");
  feeder.flush();
  return {};
}

struct Options {
  std::string key;
  std::string path;
};

Result<Options> parseOptions(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--key") return Error::make("wrong arguments");
  return Options{argv[2], argv[3]};
}

Error run(const Options& options) {
  slotfit::HeldRecordKey key;
  if (Error e = key.derive(options.key); e.failed()) return e;
  if (key.get() == nullptr) return Error::make("the key text is empty");
  BatchOpener opener(*key.get());
  if (!opener.ready()) return Error::make("cipher setup failed");
  const Fd fd(::open(options.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno("open", options.path, errno);
  int64_t readMicros = 0;
  Result<int64_t> bytes = timedRead(fd.get(), options.path, readMicros);
  if (!bytes.ok()) return bytes.error();
  RecordFeeder feeder(opener);
  if (Error e = openRecords(fd.get(), options.path, feeder); e.failed()) return wrap(options.path, e);
  std::printf("read_us=%lld open_us=%lld floor_us=%lld records=%lld failed=%lld bytes=%lld\n",
              static_cast<long long>(readMicros), static_cast<long long>(opener.micros()),
              static_cast<long long>(readMicros + opener.micros()), static_cast<long long>(opener.records()),
              static_cast<long long>(opener.failed()), static_cast<long long>(bytes.value()));
  return opener.failed() == 0 ? Error() : Error::make("some records did not open");
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> options = parseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "slotfit-open-floor: %s\n%.*s", options.error().message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 1;
  }
  if (Error e = run(options.value()); e.failed()) {
    std::fprintf(stderr, "slotfit-open-floor: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
