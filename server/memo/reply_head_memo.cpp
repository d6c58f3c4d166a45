/*
 * Puts a kept header block in front of the body when what it was formed from and the second still
 * match, and otherwise forms and keeps a new one first. A reply with other than server lines, or a
 * head too large to keep, goes through the writer's own framing.
 */
#include "server/memo/reply_head_memo.hpp"

#include <cstring>

#include "server/http/chars.hpp"

namespace memo {

bool ReplyHeadMemo::holds(const http::ServerLines& s, std::time_t second) const {
  // Sizes come before bytes, so a longer value never has `type_` or `connection_` read past its
  // end.
  return valid_ && second_ == second && status_ == s.status && at_least_11_ == s.at_least_11 &&
         length_ == s.length && type_size_ == s.type.size() &&
         connection_size_ == s.connection.size() &&
         (type_source_ == s.type.data() || http::same_bytes(type_, s.type.data(), s.type.size())) &&
         http::same_bytes(connection_, s.connection.data(), s.connection.size());
}

bool ReplyHeadMemo::keep(const http::ServerLines& s, const http::DateCache& date) {
  valid_ = false;
  http::Block b{
      s.at_least_11, s.status, nullptr, 0, {date.text, sizeof date.text}, s.length, s.type,
      s.connection,  false,    {},      {}};
  http::Measure m;
  http::emit_head(m, b);
  // Measured before forming, since the cursor into `text_` is given no end. A refusal leaves
  // nothing kept: `valid_` is already false.
  if (m.size > kCapacity || s.type.size() > sizeof type_ ||
      s.connection.size() > sizeof connection_)
    return false;
  http::Cursor c{text_};
  http::emit_head(c, b);
  size_ = static_cast<std::size_t>(c.p - text_);
  at_least_11_ = s.at_least_11;
  status_ = s.status;
  length_ = s.length;
  second_ = date.second;
  type_size_ = s.type.size();
  if (type_size_ != 0) std::memcpy(type_, s.type.data(), type_size_);
  type_source_ = s.type.data();
  connection_size_ = s.connection.size();
  if (connection_size_ != 0) std::memcpy(connection_, s.connection.data(), connection_size_);
  valid_ = true;
  return true;
}

void ReplyHeadMemo::write(io::Buffer& out, const http::ResponseWriter& w,
                          const http::DateCache& date) {
  if (enabled && w.server_lines_only()) {
    http::ServerLines s = w.server_lines();
    if (holds(s, date.second) || keep(s, date)) {
      std::string_view body = w.body();
      // Head and body are reserved and committed as one: a 120-byte head with a 5-byte body takes
      // 125.
      std::size_t size = size_ + body.size();
      if (out.room() < size) out.reserve(size);
      char* p = out.write_ptr();
      std::memcpy(p, text_, size_);
      if (!body.empty()) std::memcpy(p + size_, body.data(), body.size());
      out.commit(size);
      return;
    }
  }
  w.write_reply(out, date);
}

}  // namespace memo
