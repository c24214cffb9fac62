// A text placed so that its last byte is the last readable one: the page
// after it is mapped without access, so a kernel that reads past the end of
// its input faults instead of passing by luck.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace slotfit::testing {

class GuardedText {
 public:
  explicit GuardedText(std::string_view text) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (text.size() + page - 1) / page * page + page;
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    char* guard = base_ + size_ - page;
    if (::mprotect(guard, page, PROT_NONE) != 0) return;
    char* at = guard - text.size();
    std::memcpy(at, text.data(), text.size());
    view_ = {at, text.size()};
    ok_ = true;
  }
  ~GuardedText() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  bool ok() const { return ok_; }
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  std::string_view view_;
  bool ok_ = false;
};

}  // namespace slotfit::testing
