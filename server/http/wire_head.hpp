// Wire encoding of a reply: the status line, the header lines and the body
// bytes after them, from a `Block` that says what they are.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/http/chars.hpp"
#include "server/http/header_set.hpp"
#include "server/http/status.hpp"
#include "server/io/buffer.hpp"

namespace http {

// The lines the server itself adds to a head, and its status line.
struct ServerLines {
  bool at_least_11;
  int status;
  std::int64_t length;  // -1: no Content-Length line
  std::string_view type, connection;
};

// Everything the header block and the body bytes after it are made of.
struct Block {
  bool at_least_11;
  int status;
  const HeaderSet::Field* const* fields;
  std::size_t field_count;
  std::string_view date;  // empty: no Date line
  std::int64_t length;    // -1: no Content-Length line
  std::string_view type, connection;
  bool chunked;
  std::string_view early;  // pieces framed before the handler returned
  std::string_view body;   // the buffered piece, empty for none
};

// The block is written twice over one function: once into a `Measure`, which
// only adds up sizes (never less than what a `Cursor` then writes), and once
// into a `Cursor` writing into the room reserved from that sum. So the room
// follows from the very code that fills it, whatever is added to the block.
struct Measure {
  std::size_t size = 0;
  void put(std::string_view s) { size += s.size(); }
  void put(char) { ++size; }
  void number(std::int64_t, int = 10) { size += 20; }   // an int64 in any base >= 10
  void value(std::string_view v) { size += v.size(); }  // trimming only shrinks it
};

struct Cursor {
  char* p;
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view may have no storage at all
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void put(char c) { *p++ = c; }
  void number(std::int64_t v, int base = 10) { p = std::to_chars(p, p + 20, v, base).ptr; }
  // Line breaks in a value become spaces and outer whitespace goes (trimming
  // first gives the same result).
  void value(std::string_view v) {
    for (char ch : trim(v, " \t\r\n")) *p++ = ch == '\r' || ch == '\n' ? ' ' : ch;
  }
};

template <class Sink>
inline void emit_head(Sink& c, const Block& b) {
  c.put(b.at_least_11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  c.number(b.status);
  c.put(' ');
  if (std::string_view text = status_text(b.status); !text.empty()) {
    c.put(text);
  } else {
    c.put("status code ");
    c.number(b.status);
  }
  c.put("\r\n");
  for (std::size_t i = 0; i < b.field_count; ++i) {
    c.put(b.fields[i]->name);
    c.put(": ");
    c.value(b.fields[i]->value);
    c.put("\r\n");
  }
  if (!b.date.empty()) {
    c.put("Date: ");
    c.put(b.date);
    c.put("\r\n");
  }
  if (b.length >= 0) {
    c.put("Content-Length: ");
    c.number(b.length);
    c.put("\r\n");
  }
  if (!b.type.empty()) {
    c.put("Content-Type: ");
    c.put(b.type);
    c.put("\r\n");
  }
  if (!b.connection.empty()) {
    c.put("Connection: ");
    c.put(b.connection);
    c.put("\r\n");
  }
  if (b.chunked) c.put("Transfer-Encoding: chunked\r\n");
  c.put("\r\n");
}

template <class Sink>
inline void emit_body(Sink& c, const Block& b) {
  c.put(b.early);
  if (!b.body.empty()) {
    if (b.chunked) {
      c.number(static_cast<std::int64_t>(b.body.size()), 16);
      c.put("\r\n");
    }
    c.put(b.body);
    if (b.chunked) c.put("\r\n");
  }
  if (b.chunked) c.put("0\r\n\r\n");
}

template <class Sink>
inline void emit(Sink& c, const Block& b) {
  emit_head(c, b);
  emit_body(c, b);
}

// Writes the whole block to `out`, in room measured first.
void write_block(io::Buffer& out, const Block& b);

}  // namespace http
