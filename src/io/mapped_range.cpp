/*
 * Lets code read mapped file pages without dying from SIGBUS. map() records each mapping's address
 * range in a table shared by the process; the handler, installed by the first non-empty map(),
 * looks the fault address up there, lays a zero page over it and marks the slot, which faulted()
 * reads back. Ranges from mapZeros() take no slot and share mappings that are kept.
 */
#include "mapped_range.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <utility>
#include <vector>

#include "mutex.h"

namespace slotfit {

namespace {

// The ranges mapped now, for the fault handler: a fixed table, so the
// handler never allocates or locks.
struct GuardSlot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

constexpr int kGuardSlots = 64;
GuardSlot guardSlots[kGuardSlots];
// Replaced by the system's page size when the handler is installed. The masks below need it to be
// a power of two.
uintptr_t pageBytes = 4096;
struct sigaction previousAction;
std::once_flag handlerInstalled;
bool handlerReady = false;

void passOn(int signal, siginfo_t* info, void* context) {
  if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
    previousAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  // Ends the process as the fault would have without this handler.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void onBusError(int signal, siginfo_t* info, void* context) {
  // The interrupted code may be about to read errno, and the mmap below can change it.
  const int savedErrno = errno;
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guardSlots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    // A begin of 0 marks a slot not in use, and end is exclusive.
    if (begin == 0 || at < begin || at >= slot.end.load(std::memory_order_acquire)) continue;
    void* page = reinterpret_cast<void*>(at & ~(pageBytes - 1));
    // MAP_FIXED replaces just the faulting page. Returning then runs the faulting instruction
    // again, and it reads zeros; another bad page of the range faults separately.
    if (::mmap(page, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.faulted.store(true, std::memory_order_release);
      errno = savedErrno;
      return;
    }
    break;
  }
  errno = savedErrno;
  passOn(signal, info, context);
}

void installHandler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) pageBytes = static_cast<uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the raise in passOn takes effect
  // there and then.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  handlerReady = ::sigaction(SIGBUS, &action, &previousAction) == 0;
}

int takeSlot(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    // The exchange lets just one thread claim a free slot.
    if (!guardSlots[i].used.compare_exchange_strong(expected, true)) continue;
    guardSlots[i].faulted.store(false);
    guardSlots[i].end.store(end, std::memory_order_release);
    // Stored last because a nonzero begin makes the slot live for the handler; end and the cleared
    // mark must be in place by then.
    guardSlots[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

void releaseSlot(int i) {
  guardSlots[i].begin.store(0, std::memory_order_release);
  guardSlots[i].end.store(0, std::memory_order_release);
  // Freed last, so that a new owner's bounds cannot be overwritten by the two stores above.
  guardSlots[i].used.store(false, std::memory_order_release);
}

}  // namespace

MappedRange::~MappedRange() { unmap(); }

MappedRange::MappedRange(MappedRange&& other) noexcept { *this = std::move(other); }

MappedRange& MappedRange::operator=(MappedRange&& other) noexcept {
  if (this == &other) return *this;
  unmap();
  fs_ = other.fs_;
  base_ = other.base_;
  mappedLength_ = other.mappedLength_;
  data_ = other.data_;
  length_ = other.length_;
  slot_ = other.slot_;
  other.base_ = nullptr;
  other.mappedLength_ = 0;
  other.data_ = nullptr;
  other.length_ = 0;
  // The slot now belongs to this object; with base_ null as well, the source's destructor releases
  // nothing.
  other.slot_ = -1;
  return *this;
}

bool MappedRange::map(FileSystem& fs, int fd, uint64_t offset, size_t length) {
  unmap();
  if (length == 0) return true;
  std::call_once(handlerInstalled, installHandler);
  if (!handlerReady) {
    errno = ENOTSUP;
    return false;
  }
  // With 4096-byte pages, offset 5000 gives start 4096 and lead 904; asking for 100 bytes maps
  // 1004, and data_ points 904 bytes in.
  const uint64_t start = offset & ~static_cast<uint64_t>(pageBytes - 1);
  const size_t lead = static_cast<size_t>(offset - start);
  void* base = fs.mapForReading(fd, static_cast<off_t>(start), lead + length);
  if (base == MAP_FAILED) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
  const int slot = takeSlot(begin, begin + lead + length);
  if (slot < 0) {
    fs.unmap(base, lead + length);
    // Set after the unmap, which could change errno itself.
    errno = EAGAIN;
    return false;
  }
  fs_ = &fs;
  base_ = base;
  mappedLength_ = lead + length;
  data_ = static_cast<const char*>(base) + lead;
  length_ = length;
  slot_ = slot;
  return true;
}

namespace {

// Read-only zeros shared by every range that stands for a hole, mapped once
// and kept to the end, so that its pages fault in once (as the huge zero
// page where the kernel offers it) and stay in the cache: one region per
// length asked for, rounded up to a power of two.
Mutex zerosMutex;
std::vector<std::pair<size_t, const char*>> zeroRegions GUARDED_BY(zerosMutex);

const char* zerosOf(size_t length) {
  // 5000 becomes 8192, while 4096 stays as it is, so nearby lengths share a region.
  const size_t rounded = std::bit_ceil(length);
  MutexLock lock(&zerosMutex);
  for (const auto& [size, data] : zeroRegions) {
    if (size == rounded) return data;
  }
  void* base = ::mmap(nullptr, rounded, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  ::madvise(base, rounded, MADV_HUGEPAGE);  // a hint: failing is no matter
  zeroRegions.emplace_back(rounded, static_cast<const char*>(base));
  return static_cast<const char*>(base);
}

}  // namespace

bool MappedRange::mapZeros(size_t length) {
  unmap();
  if (length == 0) return true;
  const char* zeros = zerosOf(length);
  if (zeros == nullptr) return false;
  // base_ stays null and slot_ -1, so unmap() leaves the shared region alone and faulted() is
  // false.
  data_ = zeros;
  length_ = length;
  return true;
}

// Ask after reading the bytes and before unmap(), which gives up the slot and the mark with it.
bool MappedRange::faulted() const {
  return slot_ >= 0 && guardSlots[slot_].faulted.load(std::memory_order_acquire);
}

void MappedRange::unmap() {
  if (base_ != nullptr) {
    // Released before unmapping: once the addresses are free another mapping may land there, and a
    // stale slot would claim its faults.
    releaseSlot(slot_);
    fs_->unmap(base_, mappedLength_);
  }
  base_ = nullptr;
  mappedLength_ = 0;
  data_ = nullptr;
  length_ = 0;
  slot_ = -1;
}

}  // namespace slotfit
