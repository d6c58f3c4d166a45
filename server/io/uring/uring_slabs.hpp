// Records an io_uring loop hands out and takes back, many times over: kept
// in slabs that stay where they are until the loop ends, so the address the
// kernel was given for one stays valid whatever becomes of the connection,
// with the free ones linked through their own `next_free`.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace io {

template <class T>
class UringSlabs {
 public:
  static constexpr std::size_t kSlab = 64;

  // Takes an entry off the free list, adding a slab of them when the list is
  // empty.
  T& take() {
    if (free_ == nullptr) {
      slabs_.push_back(std::make_unique<T[]>(kSlab));
      T* slab = slabs_.back().get();
      for (std::size_t i = 0; i < kSlab; ++i) {
        slab[i].next_free = free_;
        free_ = &slab[i];
      }
    }
    T* t = free_;
    free_ = t->next_free;
    return *t;
  }
  // Puts an entry back on the free list: `next_free` is written over.
  void put(T& t) {
    t.next_free = free_;
    free_ = &t;
  }

  // Every entry, taken or free, in the order of the slabs.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slab : slabs_) {
      for (std::size_t i = 0; i < kSlab; ++i) f(slab[i]);
    }
  }
  template <class F>
  void for_each(F&& f) {
    for (auto& slab : slabs_) {
      for (std::size_t i = 0; i < kSlab; ++i) f(slab[i]);
    }
  }
  template <class F>
  bool any_of(F&& f) const {
    for (const auto& slab : slabs_) {
      for (std::size_t i = 0; i < kSlab; ++i) {
        if (f(slab[i])) return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<T[]>> slabs_;
  T* free_ = nullptr;
};

}  // namespace io
