// A parsed request head. Every view points into the connection's input buffer
// (or into this object's own strings for a decoded path or a lower-cased
// scheme), so it dies when the connection consumes the head's bytes; whatever
// must outlive that (the response writer's framing facts) is copied out first.
// Not copyable: a copy's views would point into the original's strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace http {

enum class BodyKind : std::uint8_t { none, length, chunked };

struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Not movable either: a Request moved while it holds views into its own
  // strings would leave them dangling. `start_over` makes one fresh.
  Request& operator=(Request&&) = delete;

  std::string_view method;
  std::string_view target;  // exactly as on the request line
  int major = 1;
  int minor = 1;

  // Target parts; `path` is percent-decoded.
  std::string_view scheme;     // lower case when the target has one
  std::string_view authority;  // of an absolute-form or CONNECT target
  std::string_view path;
  std::string_view raw_path;  // the path as received, before decoding
  std::string_view query;     // behind the first '?', not decoded
  bool has_query = false;
  bool opaque = false;      // absolute form whose rest does not begin with '/'
  bool path_clean = false;  // the parser found `path` needs no cleaning (false: not known)

  std::string_view host;  // the target's authority, else the Host field

  // Fields the server itself reads; the first value of each, trimmed.
  std::string_view connection;  // first Connection value
  std::string_view expect;      // first Expect value
  bool has_expect = false;
  bool close_requested = false;  // the request close mark
  // Some Connection field lists "close". On HTTP/1.0 it outranks keep-alive:
  // a peer that said close may rely on the close.
  bool close_listed = false;
  // The head frames its body in a way another party on the path may read
  // differently (Transfer-Encoding beside Content-Length, or on HTTP/1.0), so
  // the connection must not carry another request: whatever follows might be
  // the rest of this one. The reply says close, whatever the version.
  bool framing_doubtful = false;
  bool is_h2_preface = false;

  BodyKind body = BodyKind::none;
  std::int64_t content_length = 0;  // for BodyKind::length

  bool at_least_11() const { return major > 1 || (major == 1 && minor >= 1); }
  bool is_head() const { return method == "HEAD"; }
  // A body without a declared length counts as present.
  bool has_body() const {
    return body == BodyKind::chunked || (body == BodyKind::length && content_length != 0);
  }

  std::string decoded_path_;  // backing store when the path holds escapes
  std::string scheme_lower_;  // backing store when the scheme has upper case

  // Every request is made and dropped on the way of one: its two empty
  // strings cost a test each, not a call.
  [[gnu::always_inline]] ~Request() = default;
};

// Makes `req` a fresh Request in place: every field as a new one has it.
inline void start_over(Request& req) noexcept {
  std::destroy_at(&req);
  std::construct_at(&req);
}

// Every field of a Request, listed once: the parsed-head cache copies them,
// and its test and the head fuzzer compare them, by these lists. A field added
// to Request goes in one of them (the backing stores above are no fields).
template <class T>
struct RequestField {
  std::string_view name;
  T Request::*member;
};

// The views, in the order the parsed-head cache keeps them.
inline constexpr std::array<RequestField<std::string_view>, 10> kRequestViews{{
    {"method", &Request::method},
    {"target", &Request::target},
    {"scheme", &Request::scheme},
    {"authority", &Request::authority},
    {"path", &Request::path},
    {"raw_path", &Request::raw_path},
    {"query", &Request::query},
    {"host", &Request::host},
    {"connection", &Request::connection},
    {"expect", &Request::expect},
}};

// The values, which hold nothing of the head's bytes.
inline constexpr std::tuple kRequestValues{
    RequestField<int>{"major", &Request::major},
    RequestField<int>{"minor", &Request::minor},
    RequestField<bool>{"has_query", &Request::has_query},
    RequestField<bool>{"opaque", &Request::opaque},
    RequestField<bool>{"path_clean", &Request::path_clean},
    RequestField<bool>{"has_expect", &Request::has_expect},
    RequestField<bool>{"close_requested", &Request::close_requested},
    RequestField<bool>{"close_listed", &Request::close_listed},
    RequestField<bool>{"framing_doubtful", &Request::framing_doubtful},
    RequestField<bool>{"is_h2_preface", &Request::is_h2_preface},
    RequestField<BodyKind>{"body", &Request::body},
    RequestField<std::int64_t>{"content_length", &Request::content_length},
};

// Calls `f(index, name, r.view...)` for each view of the requests `r`, the
// same field of each at once, unrolled: `index` is the view's place in
// kRequestViews, as a constant.
template <class F, class... R>
[[gnu::always_inline]] inline void for_each_view(F&& f, R&... r) {
  auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I> i)
      __attribute__((always_inline)) {
    f(i, kRequestViews[I].name, r.*kRequestViews[I].member...);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kRequestViews.size()>{});
}

// Calls `f(index, name, r.value...)` for each value of the requests `r`, as
// `for_each_view` does for the views.
template <class F, class... R>
void for_each_value(F&& f, R&... r) {
  auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I> i) {
    f(i, std::get<I>(kRequestValues).name, r.*std::get<I>(kRequestValues).member...);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(kRequestValues)>>{});
}

// The values of a Request held apart from one, in a tuple: `std::get<index>`.
template <class... T>
std::tuple<T...> value_tuple(const std::tuple<RequestField<T>...>&);
using RequestValues = decltype(value_tuple(kRequestValues));

}  // namespace http
