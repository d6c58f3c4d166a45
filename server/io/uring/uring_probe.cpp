// What the kernel offers, found once per process by trying it: whether the
// loop can run at all, and whether a receive can be capped at a total.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/io/uring/uring_buffer_ring.hpp"
#include "server/io/uring/uring_loop.hpp"

namespace io {
namespace {

// Whether the kernel ends a multishot receive once it has taken a given total
// (the total in the entry's `optlen`, shared with `file_index`; Linux 6.16 and
// later): armed so, a receive takes at most that much, plus one buffer, into
// user space before the loop arms it again. Older kernels refuse the field.
bool receive_total_capped() {
  io_uring ring{};
  if (io_uring_queue_init(4, &ring, 0) != 0) return false;
  int pair[2] = {-1, -1};
  std::size_t map_size = 0;
  void* map = UringBufferRing::map(ring, 2, 64, map_size);
  bool ok = map != nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
            ::write(pair[1], "ab", 2) == 2;
  if (ok) {
    auto* br = static_cast<io_uring_buf_ring*>(map);
    char* base = UringBufferRing::buffers_in(map, 2);
    io_uring_buf_ring_init(br);
    for (int i = 0; i < 2; ++i)
      io_uring_buf_ring_add(br, base + i * 64, 64, static_cast<unsigned short>(i),
                            io_uring_buf_ring_mask(2), i);
    io_uring_buf_ring_advance(br, 2);
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    io_uring_prep_recv_multishot(s, pair[0], nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = UringBufferRing::kGroup;
    s->file_index = 1;  // a total of one byte: ended by the first completion
    io_uring_cqe* cqe = nullptr;
    // Refused: -EINVAL. Capped: the two bytes, and no more to come. A kernel
    // that ignored the field would keep the receive armed.
    ok = io_uring_submit_and_wait(&ring, 1) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
         cqe->res > 0 && (cqe->flags & IORING_CQE_F_MORE) == 0;
  }
  io_uring_queue_exit(&ring);
  if (map != nullptr) munmap(map, map_size);
  for (int fd : pair) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace

bool UringLoop::supported() {
  io_uring ring{};
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = 16;
  if (io_uring_queue_init_params(8, &ring, &params) != 0) return false;
  bool ok = (params.features & IORING_FEAT_EXT_ARG) != 0;  // the wait's timeout
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
    for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_CLOSE, IORING_OP_POLL_ADD,
                   IORING_OP_ASYNC_CANCEL}) {
      ok = ok && io_uring_opcode_supported(probe, op);
    }
    io_uring_free_probe(probe);
  } else {
    ok = false;
  }
  std::size_t map_size = 0;
  void* map = ok ? UringBufferRing::map(ring, 8, 64, map_size) : nullptr;
  ok = ok && map != nullptr;
  // And one submission with its completion, on this thread's own ring: a
  // sandbox may let rings be made and still refuse to enter them.
  ok = ok && io_uring_register(ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) == 0;
  if (ok) {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    io_uring_prep_nop(s);
    io_uring_cqe* cqe = nullptr;
    ok = io_uring_submit_and_wait(&ring, 1) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
         cqe->res == 0;
  }
  io_uring_queue_exit(&ring);
  if (map != nullptr) munmap(map, map_size);
  return ok;
}

bool UringLoop::receives_capped() {
  static const bool capped = receive_total_capped();
  return capped;
}

bool UringLoop::uncapped_for_tests = false;
unsigned UringLoop::buffers_for_tests = 0;

}  // namespace io
