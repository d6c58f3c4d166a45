/*
 * Sizes a reply block, reserves that room, then writes it and commits the bytes actually written.
 */
#include "server/http/wire_head.hpp"

namespace http {

void write_block(io::Buffer& out, const Block& b) {
  Measure m;
  emit(m, b);
  out.reserve(m.size);
  char* start = out.write_ptr();
  Cursor c{start};
  emit(c, b);
  out.commit(static_cast<std::size_t>(c.p - start));
}

}  // namespace http
