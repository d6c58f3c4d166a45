// A handler's response header set, kept in the order fields were added.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace http {

// A handler's header set: names as stored, each with its values in order.
// Names and values are views; values a handler builds go in `ResponseWriter::keep`,
// and so do values taken from the request, whose views may die before the
// header block is written (see request.hpp).
// The first `kCapacity` fields live inline; a set that grows past them moves
// to storage of its own, so no field is ever lost.
class HeaderSet {
 public:
  static constexpr std::size_t kCapacity = 8;
  struct Field {
    std::string_view name, value;
  };
  HeaderSet() {}  // slots stay uninitialised until used

  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool has(std::string_view name) const { return count_ != 0 && find(name) != nullptr; }
  // First value, or empty.
  std::string_view get(std::string_view name) const {
    const Field* f = count_ != 0 ? find(name) : nullptr;
    return f != nullptr ? f->value : std::string_view{};
  }

  const Field* begin() const { return spilled_ ? spill_.data() : &slots_[0].field; }
  const Field* end() const { return begin() + count_; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

 private:
  const Field* find(std::string_view name) const;
  // Constructed lazily: a writer is created per request and most handlers
  // never touch their header set.
  union Slot {
    Field field;
    Slot() {}
  };
  Slot slots_[kCapacity];
  std::size_t count_ = 0;
  bool spilled_ = false;      // every field is in `spill_`
  std::vector<Field> spill_;  // empty, and never allocated, until spilled
};

}  // namespace http
