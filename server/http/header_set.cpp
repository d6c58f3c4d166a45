/*
 * Keeps fields in inline slots until a ninth is added, then in a vector for good, even if
 * deletions shrink the set again.
 */
#include "server/http/header_set.hpp"

#include <new>

namespace http {

void HeaderSet::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  if (!spilled_ && count_ < kCapacity) {
    new (&slots_[count_++].field) Field{name, value};
    return;
  }
  if (!spilled_) {
    // Must precede setting spilled_, because begin() and end() choose their storage by it.
    spill_.assign(begin(), end());
    spilled_ = true;
  }
  spill_.push_back({name, value});
  ++count_;
}

void HeaderSet::del(std::string_view name) {
  Field* fields = spilled_ ? spill_.data() : &slots_[0].field;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    // Kept fields slide down over removed ones, preserving their order.
    if (fields[i].name != name) fields[kept++] = fields[i];
  }
  count_ = kept;
  if (spilled_) spill_.resize(kept);
}

const HeaderSet::Field* HeaderSet::find(std::string_view name) const {
  for (const Field& f : *this) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
}  // namespace http
