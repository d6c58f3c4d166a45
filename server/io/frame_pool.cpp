#include <new>

#include "server/io/pooling.hpp"
#include "server/io/task.hpp"

namespace io::frame_pool {
namespace {

// Frames are recycled in 64-byte size classes up to 16 KiB; larger ones go
// straight to the allocator. Without pooling (see pooling.hpp) every frame
// goes to the allocator, so a use-after-free of a frame is still caught. The
// allocator is operator new, so that a replaced one (a test's failing
// allocator, a heap profiler) sees frames too.
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 256;
constexpr std::size_t kMaxFreePerClass = 256;

struct FreeFrame {
  FreeFrame* next;
};

// Trivially destructible, so that a thread's pool needs no construction
// guard on every allocation and release: the lists are freed at the thread's
// end by a `Cleanup` of its own, registered the first time a frame is kept.
struct Pool {
  FreeFrame* heads[kClasses];
  std::size_t counts[kClasses];
  bool cleanup_registered;
};

constexpr bool kPooled = kPooling;

constinit thread_local Pool pool{};

struct Cleanup {
  ~Cleanup() {
    for (auto*& head : pool.heads) {
      while (head != nullptr) {
        FreeFrame* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    pool.cleanup_registered = false;
  }
};

[[gnu::noinline, gnu::cold]] void register_cleanup() {
  thread_local Cleanup cleanup;
  static_cast<void>(cleanup);
  pool.cleanup_registered = true;
}

}  // namespace

void* allocate(std::size_t size) {
  std::size_t cls = (size + kGranule - 1) / kGranule;
  if (kPooled && cls < kClasses && pool.heads[cls] != nullptr) {
    FreeFrame* f = pool.heads[cls];
    pool.heads[cls] = f->next;
    --pool.counts[cls];
    return f;
  }
  std::size_t bytes = kPooled && cls < kClasses ? cls * kGranule : size;
  return ::operator new(bytes);  // throws std::bad_alloc at the call that makes the coroutine
}

void release(void* p, std::size_t size) noexcept {
  std::size_t cls = (size + kGranule - 1) / kGranule;
  if (kPooled && cls < kClasses && pool.counts[cls] < kMaxFreePerClass) {
    if (!pool.cleanup_registered) register_cleanup();
    auto* f = static_cast<FreeFrame*>(p);
    f->next = pool.heads[cls];
    pool.heads[cls] = f;
    ++pool.counts[cls];
    return;
  }
  ::operator delete(p);
}

}  // namespace io::frame_pool
