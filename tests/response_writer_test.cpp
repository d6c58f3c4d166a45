// The response writer's framing through handlers that do what `hello` never
// does: set their own fields, fix odd statuses, keep built values, write
// bodies around the body buffer's size. Each row runs through the connection
// loop like the greeting rows, so the bytes checked are the bytes sent.
#include <gtest/gtest.h>

#include <string>

#include "server/response.hpp"
#include "server/router.hpp"
#include "tests/support/table.hpp"

namespace http::testing {
namespace {

std::string get(std::string_view path, std::string_view version = "HTTP/1.1",
                std::string_view fields = "") {
  std::string s = "GET ";
  s.append(path).append(" ").append(version).append("\r\nHost: x\r\n");
  return s.append(fields).append("\r\n");
}

std::string head(std::string_view path) {
  return "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Nine fields, one more than the set holds inline, added out of name order.
void nine_fields(ResponseWriter& w, const Request&) {
  static constexpr std::string_view kNames[] = {"X-9", "X-1", "X-8", "X-2", "X-7",
                                                "X-3", "X-6", "X-4", "X-5"};
  for (auto name : kNames) w.header().add(name, name.substr(2));
  w.write("ok");
}

// Nine values of one name: their order must survive the move out of the
// inline slots, and a delete must reach the moved ones.
void nine_values(ResponseWriter& w, const Request&) {
  auto& h = w.header();
  for (int i = 1; i <= 9; ++i) h.add("X-V", w.keep(std::to_string(i)));
  h.add("X-Gone", "a");
  h.del("X-Gone");
  h.set("X-V", h.get("X-V"));  // replaces all nine with the first
  h.add("X-V", "last");
}

// Five built values: short ones live inside their strings, long ones on the
// heap; each must still read back whole when the header block is written.
void five_kept(ResponseWriter& w, const Request&) {
  static constexpr std::string_view kNames[] = {"X-K1", "X-K2", "X-K3", "X-K4", "X-K5"};
  for (int i = 1; i <= 5; ++i) {
    std::string value = {'k', static_cast<char>('0' + i)};
    if (i % 2 == 0) value += std::string(40, static_cast<char>('a' + i));
    w.header().set(kNames[i - 1], w.keep(value));
  }
}

// A status code the phrase table lacks.
void odd_status(ResponseWriter& w, const Request&) {
  w.write_header(599);
}

const Router& writer_router() {
  static const Router* router = [] {
    auto* r = new Router;
    r->handle("/nine-fields", nine_fields);
    r->handle("/nine-values", nine_values);
    r->handle("/five-kept", five_kept);
    r->handle("/odd-status", odd_status);
    return r;
  }();
  return *router;
}

TEST(ResponseWriter, HeaderSetsAndKeptValuesBeyondTheInlineRoom) {
  std::string nine = "HTTP/1.1 200 OK\r\n";
  for (int i = 1; i <= 9; ++i) nine += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  nine += std::string(kDateLine) + "Content-Length: 2\r\nContent-Type: " + std::string(kTextPlain) +
          "\r\n\r\nok";

  std::string values = "HTTP/1.1 200 OK\r\nX-V: 1\r\nX-V: last\r\n" + std::string(kDateLine) +
                       "Content-Length: 0\r\n\r\n";

  std::string kept = "HTTP/1.1 200 OK\r\n";
  kept += "X-K1: k1\r\n";
  kept += "X-K2: k2" + std::string(40, 'c') + "\r\n";
  kept += "X-K3: k3\r\n";
  kept += "X-K4: k4" + std::string(40, 'e') + "\r\n";
  kept += "X-K5: k5\r\n";
  kept += std::string(kDateLine) + "Content-Length: 0\r\n\r\n";

  check_rows(
      writer_router(),
      {
          {"nine fields all reach the wire, sorted", get("/nine-fields"), nine, Ending::open},
          {"nine values of one name, then set and del", get("/nine-values"), values, Ending::open},
          {"five kept strings", get("/five-kept"), kept, Ending::open},
      });
}

TEST(ResponseWriter, StatusLines) {
  check_rows(
      writer_router(),
      {
          {"a code without a phrase", get("/odd-status"),
           "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) +
               "Content-Length: 0\r\n\r\n",
           Ending::open},
          {"the same over HTTP/1.0 keep-alive",
           get("/odd-status", "HTTP/1.0", "Connection: keep-alive\r\n"),
           "HTTP/1.0 599 status code 599\r\n" + std::string(kDateLine) +
               "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
           Ending::open},
          {"HEAD of it has no length", head("/odd-status"),
           "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) + "\r\n", Ending::open},
      });
}

}  // namespace
}  // namespace http::testing
