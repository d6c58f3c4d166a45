// Runs a program under a seccomp filter that refuses one io_uring system
// call, as container sandboxes do, so tests can watch the server fall back.
//
//   HELLO_DENY_URING_CALL  setup, register or enter
//   HELLO_DENY_URING_ERRNO EPERM, ENOSYS, EINVAL or ENOMEM
//   HELLO_DENY_URING_EXEC  the program to run (no arguments)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(__x86_64__)
#define DENY_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define DENY_ARCH AUDIT_ARCH_AARCH64
#endif

int main() {
  const char* call = std::getenv("HELLO_DENY_URING_CALL");
  const char* error = std::getenv("HELLO_DENY_URING_ERRNO");
  const char* exec = std::getenv("HELLO_DENY_URING_EXEC");
  if (call == nullptr || error == nullptr || exec == nullptr) {
    std::fprintf(stderr, "deny_uring: HELLO_DENY_URING_CALL, _ERRNO and _EXEC must be set\n");
    return 127;
  }
  std::string_view c = call, e = error;
  unsigned nr = c == "setup"      ? __NR_io_uring_setup
                : c == "register" ? __NR_io_uring_register
                                  : __NR_io_uring_enter;
  unsigned err = e == "ENOSYS" ? ENOSYS : e == "EINVAL" ? EINVAL : e == "ENOMEM" ? ENOMEM : EPERM;
#ifdef DENY_ARCH
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DENY_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("deny_uring: seccomp");
    return 127;
  }
#else
  (void)nr;
  (void)err;
  std::fprintf(stderr, "deny_uring: no seccomp filter for this architecture\n");
  return 127;
#endif
  execl(exec, exec, static_cast<char*>(nullptr));
  std::perror("deny_uring: exec");
  return 127;
}
