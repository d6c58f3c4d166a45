// The last header block formed of server lines alone (no handler lines), and
// what it was formed from. Most replies repeat the one before byte for byte
// within a second, so they copy it instead of forming it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "server/http/date.hpp"
#include "server/http/response.hpp"
#include "server/http/wire_head.hpp"
#include "server/io/buffer.hpp"

namespace memo {

class ReplyHeadMemo {
 public:
  static constexpr std::size_t kCapacity = 256;
  // Off: keeps nothing, and every head is formed.
  bool enabled = true;

  // Writes the settled reply of `w` to `out` byte for byte as
  // `w.write_reply(out, date)` does: a head of server lines alone is the one
  // kept for the same lines within the same second, or is formed and kept.
  void write(io::Buffer& out, const http::ResponseWriter& w, const http::DateCache& date);

 private:
  bool holds(const http::ServerLines& s, std::time_t second) const;
  bool keep(const http::ServerLines& s,
            const http::DateCache& date);  // false when the head does not fit

  bool valid_ = false;
  bool at_least_11_ = false;
  int status_ = 0;
  std::int64_t length_ = -1;
  std::time_t second_ = -1;
  std::size_t type_size_ = 0, connection_size_ = 0;
  // Where the type came from: the sniffer's own constants, so the same type
  // is nearly always the same address.
  const char* type_source_ = nullptr;
  char type_[64];
  char connection_[16];
  std::size_t size_ = 0;
  char text_[kCapacity];
};

}  // namespace memo
