// Reference server for the bench: the ceiling of an io_uring design. Like
// bare_epoll it does no HTTP work: it counts request ends and sends
// hello-server's GET /hello reply (Date frozen) once per request end.
//
//   bare_uring PORT [close]
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT
// listener and its own ring (SINGLE_ISSUER | DEFER_TASKRUN): an accept, a
// multishot receive per connection into a provided-buffer ring
// (so an idle connection holds no buffer), and sends and closes queued and
// submitted together with the wait, one io_uring_enter per batch.
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "bare_common.hpp"

namespace {

using bare::opt;

constexpr unsigned kBufs = 512;      // provided buffers per thread (a power of two)
constexpr unsigned kBufSize = 2048;  // bytes each
enum Op : std::uint64_t { kAccept = 1, kRecv, kSend, kClose };

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "bare_uring: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

struct Conn {
  std::uint32_t gen = 0;  // bumped at every close: completions of an earlier connection are ignored
  unsigned match = 0;
  std::size_t owed = 0;  // reply bytes not yet sent
  bool sending = false;  // one send in flight at most, so the bytes keep their order
  bool receiving = false;
  bool answered = false;
  bool dead = false;  // closing: nothing more is sent, the close waits for what is in flight
};

// user_data: operation (8 bits), generation (24 bits), descriptor (32 bits).
std::uint64_t tag(Op op, const Conn& c, int fd) {
  return (op << 56) | (std::uint64_t{c.gen & 0xffffffu} << 32) | static_cast<std::uint32_t>(fd);
}

class Loop {
 public:
  void run() {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL |
              IORING_SETUP_CQSIZE;
    p.cq_entries = 16384;
    if (int r = io_uring_queue_init_params(4096, &ring_, &p); r < 0) die("io_uring_queue_init", -r);
    setup_buffers();
    lfd_ = listen_socket();
    accept();
    for (;;) {
      int r = io_uring_submit_and_wait(&ring_, 1);
      if (r < 0 && r != -EINTR) die("io_uring_submit_and_wait", -r);
      io_uring_cqe* cqe;
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        complete(*cqe);
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  io_uring ring_{};
  io_uring_buf_ring* br_ = nullptr;
  char* bufs_ = nullptr;
  int lfd_ = -1;
  std::vector<Conn> conns_ = std::vector<Conn>(1024);  // by descriptor

  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring_);
    while (s == nullptr) {  // the queue is full: hand what is there to the kernel
      io_uring_submit(&ring_);
      s = io_uring_get_sqe(&ring_);
    }
    return s;
  }
  // After the prep helper, which clears the entry.
  static void mark(io_uring_sqe* s, std::uint64_t data, unsigned flags = 0) {
    io_uring_sqe_set_data64(s, data);
    s->flags |= static_cast<std::uint8_t>(flags);
  }

  void setup_buffers() {
    void* mem = mmap(nullptr, kBufs * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                     MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mem == MAP_FAILED) die("mmap", errno);
    br_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(br_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(br_);
    reg.ring_entries = kBufs;
    reg.bgid = 0;
    if (int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0)
      die("io_uring_register_buf_ring", -r);
    // Touched now, so the resident size does not grow with the connections.
    bufs_ = static_cast<char*>(std::calloc(kBufs, kBufSize));
    std::memset(bufs_, 1, std::size_t{kBufs} * kBufSize);
    for (unsigned i = 0; i < kBufs; ++i) give_back(i);
  }

  void give_back(unsigned bid) {
    io_uring_buf_ring_add(br_, bufs_ + std::size_t{bid} * kBufSize, kBufSize,
                          static_cast<unsigned short>(bid), io_uring_buf_ring_mask(kBufs), 0);
    io_uring_buf_ring_advance(br_, 1);
  }

  static int listen_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opt.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind", errno);
    if (::listen(fd, 4096) != 0) die("listen", errno);
    return fd;
  }

  // A plain accept, armed again at each completion: on one core it took
  // about 25k new connections per second where a multishot accept took
  // about 17k (the plain one is tried inline at submission, so a waiting
  // connection is taken in the same enter).
  void accept() {
    io_uring_sqe* s = sqe();
    io_uring_prep_accept(s, lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    mark(s, std::uint64_t{kAccept} << 56);
  }

  void recv(int fd, Conn& c) {
    io_uring_sqe* s = sqe();
    io_uring_prep_recv_multishot(s, fd, nullptr, 0, 0);
    mark(s, tag(kRecv, c, fd), IOSQE_BUFFER_SELECT);
    s->buf_group = 0;
    c.receiving = true;
  }

  void send(int fd, Conn& c) {
    auto [phase, n] = bare::next_chunk(c.owed);
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, fd, opt.replies.data() + phase, n, MSG_NOSIGNAL | MSG_WAITALL);
    mark(s, tag(kSend, c, fd));
    c.sending = true;
  }

  // Closes once nothing of the connection is in flight: first the armed
  // receive is ended by a shutdown, whose FIN goes out at once, and its last
  // completion brings us back here. (Cancelling the receive through the ring,
  // with the close linked behind it, waits for the ring's deferred work, and
  // took 17k new connections per second on one core where this takes 28k; a
  // shutdown through the ring made wrk see broken replies.) The generation
  // moves on, so a late completion for the old connection is recognised.
  void drop(int fd, Conn& c) {
    c.dead = true;
    c.owed = 0;
    if (c.sending) return;  // its completion comes back here
    if (c.receiving) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    io_uring_sqe* s = sqe();
    io_uring_prep_close(s, fd);
    mark(s, tag(kClose, c, fd), IOSQE_CQE_SKIP_SUCCESS);
    c = Conn{.gen = c.gen + 1};
  }

  void complete(const io_uring_cqe& cqe) {
    auto op = static_cast<Op>(cqe.user_data >> 56);
    int fd = static_cast<int>(cqe.user_data & 0xffffffffu);
    int res = cqe.res;
    bool more = cqe.flags & IORING_CQE_F_MORE;
    if (op == kAccept) {
      if (res >= 0) {
        int one = 1;
        setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (static_cast<std::size_t>(res) >= conns_.size())
          conns_.resize(static_cast<std::size_t>(res) * 2);
        Conn& c = conns_[static_cast<std::size_t>(res)];
        c = Conn{.gen = c.gen};
        recv(res, c);
      }
      if (!more) accept();
      return;
    }
    Conn& c = conns_[static_cast<std::size_t>(fd)];
    bool stale = ((cqe.user_data >> 32) & 0xffffffu) != (c.gen & 0xffffffu);
    if (op == kRecv) {
      if (res > 0) {
        unsigned bid = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        std::size_t ends = 0;
        if (!stale)
          ends = bare::count_ends(c.match, bufs_ + std::size_t{bid} * kBufSize,
                                  static_cast<std::size_t>(res));
        give_back(bid);
        c.owed += ends * opt.reply.size();
        c.answered |= ends > 0;
        if (ends > 0 && !c.sending && !c.dead) send(fd, c);
      }
      if (stale || more) return;
      c.receiving = false;
      if (!c.dead && (res > 0 || res == -ENOBUFS)) {
        recv(fd, c);  // out of buffers, or the kernel ended the multishot: arm again
      } else {
        drop(fd, c);  // the peer closed, or the socket failed
      }
      return;
    }
    if (op != kSend || stale) return;  // a failed close changes nothing
    c.sending = false;
    if (res > 0) c.owed -= std::min(c.owed, static_cast<std::size_t>(res));
    if (res <= 0 || c.dead || (opt.close_mode && c.answered && c.owed == 0)) {
      drop(fd, c);
    } else if (c.owed > 0) {
      send(fd, c);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bare::run("bare_uring", argc, argv, [] { Loop().run(); });
}
