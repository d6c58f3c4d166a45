#include "server/memo/repeat_reply_memo.hpp"

#include <string_view>

namespace memo {

void RepeatReplyMemo::keep(const http::PlainReplyKey& key, const io::Buffer& out, std::size_t from,
                           const http::ReplyOutcome& outcome) {
  if (!enabled) return;
  valid_ = false;
  std::string_view reply = out.view().substr(from);
  if (key.body.size() > kMaxBody || reply.size() > kCapacity) return;
  // A plain reply's head holds server lines alone: its one Date line is the
  // server's.
  std::size_t head_end = reply.find("\r\n\r\n");
  std::size_t date = reply.find("\r\nDate: ");
  date_at_ = date < head_end ? date + 8 : kNoDate;
  second_ = -1;  // the first repeat writes its own
  std::memcpy(text_, reply.data(), reply.size());
  size_ = reply.size();
  facts_ = key.facts;
  status_ = key.status;
  body_size_ = key.body.size();
  if (body_size_ != 0) std::memcpy(body_, key.body.data(), body_size_);
  outcome_ = outcome;
  valid_ = true;
}

}  // namespace memo
