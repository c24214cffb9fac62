/*
 * Owns one heap block; shrinking goes through resize and freeing through release, and those two do
 * the wiping. Growth copies into a zeroed block before the old one is released, so bytes past the
 * size read as zero.
 */
#include "wiped_buffer.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace slotfit {

Error cannotProtectKey(std::string_view reason) {
  return Error::make("cannot protect the key: " + std::string(reason));
}

Error protectKeyFromDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return cannotProtectKey(errnoReason(errno));
  return {};
}

WipedBuffer::~WipedBuffer() { release(); }

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void WipedBuffer::release() {
  if (data_ == nullptr) return;
  // Covers the whole capacity, not just size_. A plain memset before delete[] could be optimised
  // away; this call is not.
  OPENSSL_cleanse(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void WipedBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Doubling keeps repeated appends cheap: from capacity 10, asking for 11 gives 20 and asking for
  // 50 gives 50.
  size_t grown = capacity_ * 2;
  if (grown < capacity) grown = capacity;
  char* bigger = new char[grown]();
  if (size_ > 0) std::memcpy(bigger, data_, size_);
  // release() zeroes size_, so it is kept aside.
  const size_t size = size_;
  release();
  data_ = bigger;
  size_ = size;
  capacity_ = grown;
}

void WipedBuffer::resize(size_t size) {
  if (size > capacity_) reserve(size);
  if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void WipedBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t at = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + at, bytes.data(), bytes.size());
}

void WipedBuffer::eraseFront(size_t count) {
  if (count > size_) count = size_;
  if (count == 0) return;
  std::memmove(data_, data_ + count, size_ - count);
  // Taking 7 bytes off "secret-key" leaves "key" in front; this wipes the 7 stale bytes behind it.
  resize(size_ - count);
}

}  // namespace slotfit
