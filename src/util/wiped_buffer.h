// A byte buffer for secrets (the key text): every byte it ever held is
// overwritten before its memory is given back, when it grows, when bytes are
// taken off its front, when it is cleared and when it is destroyed. Moving
// hands the one heap block over; it is never copied.
#pragma once

#include <cstddef>
#include <string_view>

#include "error.h"

namespace slotfit {

// Makes the process non-dumpable for the rest of its life (no core file, no
// same-user ptrace or /proc/PID/mem), before any key text is read: a key
// text, and later its digest and key schedule, could otherwise be read out
// of memory. Error: "cannot protect the key: <reason>"; no key may be read
// then.
Error protectKeyFromDumps();

// "cannot protect the key: <reason>".
Error cannotProtectKey(std::string_view reason);

class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer();
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for at least `capacity` bytes; a new block gets the bytes held and
  // the old block is wiped before it is freed.
  void reserve(size_t capacity);
  // size() becomes `size`: dropped bytes are wiped, and bytes added read
  // as zero (fresh or wiped memory).
  void resize(size_t size);
  void append(std::string_view bytes);
  // Removes the first `count` bytes (at most size()); the vacated tail is
  // wiped.
  void eraseFront(size_t count);
  void clear() { resize(0); }

 private:
  void release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace slotfit
