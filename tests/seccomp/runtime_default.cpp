// runtime-default-seccomp PROGRAM [ARGS...]: runs PROGRAM under a seccomp
// filter shaped like the default profiles of container runtimes (Docker,
// podman/containers-common, containerd's RuntimeDefault), then execs it.
//
// Those profiles allow what ordinary services use and refuse the rest with
// EPERM; clone3 gets ENOSYS so that the C library falls back to clone. This
// filter refuses the calls on their deny lists that a server could plausibly
// reach for (io_uring above all, which they all forbid) and allows the rest,
// so a program that works here works under them as far as system calls go.
// With no arguments, PROGRAM comes from $HELLO_SECCOMP_EXEC (for callers
// that can pass no argument vector). `runtime-default-seccomp --probe` shows
// the filter at work instead: it prints what io_uring_setup and clone3 return
// under it, and exits 0 only when they are refused as the runtimes refuse them
// (also with HELLO_SECCOMP_PROBE=1 in the environment).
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
#include <cstring>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "add the audit architecture of this machine"
#endif

struct Rule {
  long nr;
  int error;
};

// Not every call exists on every architecture, hence the guards.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {__NR_io_uring_setup, EPERM},
      {__NR_io_uring_enter, EPERM},
      {__NR_io_uring_register, EPERM},
      {__NR_clone3, ENOSYS},
      {__NR_keyctl, EPERM},
      {__NR_add_key, EPERM},
      {__NR_request_key, EPERM},
      {__NR_ptrace, EPERM},
      {__NR_bpf, EPERM},
      {__NR_perf_event_open, EPERM},
      {__NR_userfaultfd, EPERM},
      {__NR_kexec_load, EPERM},
      {__NR_kexec_file_load, EPERM},
      {__NR_init_module, EPERM},
      {__NR_finit_module, EPERM},
      {__NR_delete_module, EPERM},
      {__NR_mount, EPERM},
      {__NR_umount2, EPERM},
      {__NR_pivot_root, EPERM},
      {__NR_unshare, EPERM},
      {__NR_setns, EPERM},
      {__NR_open_by_handle_at, EPERM},
      {__NR_name_to_handle_at, EPERM},
      {__NR_reboot, EPERM},
      {__NR_swapon, EPERM},
      {__NR_swapoff, EPERM},
      {__NR_acct, EPERM},
      {__NR_quotactl, EPERM},
      {__NR_settimeofday, EPERM},
      {__NR_clock_settime, EPERM},
      {__NR_clock_adjtime, EPERM},
      {__NR_adjtimex, EPERM},
      {__NR_process_vm_readv, EPERM},
      {__NR_process_vm_writev, EPERM},
      {__NR_kcmp, EPERM},
      {__NR_mbind, EPERM},
      {__NR_set_mempolicy, EPERM},
      {__NR_move_pages, EPERM},
      {__NR_fsopen, EPERM},
      {__NR_fsconfig, EPERM},
      {__NR_fsmount, EPERM},
      {__NR_fspick, EPERM},
      {__NR_move_mount, EPERM},
      {__NR_open_tree, EPERM},
#ifdef __NR_iopl
      {__NR_iopl, EPERM},
#endif
#ifdef __NR_ioperm
      {__NR_ioperm, EPERM},
#endif
#ifdef __NR_uselib
      {__NR_uselib, EPERM},
#endif
#ifdef __NR_ustat
      {__NR_ustat, EPERM},
#endif
#ifdef __NR_sysfs
      {__NR_sysfs, EPERM},
#endif
#ifdef __NR__sysctl
      {__NR__sysctl, EPERM},
#endif
#ifdef __NR_lookup_dcookie
      {__NR_lookup_dcookie, EPERM},
#endif
  };
  return r;
}

bool install() {
  std::vector<sock_filter> prog;
  // Another architecture's calls would be numbered differently: refuse them all.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 ABI shares the architecture value; the runtimes refuse it too.
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
#endif
  for (const Rule& rule : rules()) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rule.nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(rule.error) & 0xffff)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // As the runtimes do for an unprivileged process: no privilege can be
  // regained through exec, which also lets a non-root user install the filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

}  // namespace

int probe() {
  if (!install()) {
    std::fprintf(stderr, "filter: %s\n", std::strerror(errno));
    return 1;
  }
  char params[120] = {};  // struct io_uring_params; never read when refused
  long ring = syscall(__NR_io_uring_setup, 8, params);
  int ring_error = errno;
  long clone = syscall(__NR_clone3, nullptr, 0);
  int clone_error = errno;
  std::fprintf(stderr, "io_uring_setup: %ld %s\nclone3: %ld %s\n", ring, std::strerror(ring_error),
               clone, std::strerror(clone_error));
  return ring == -1 && ring_error == EPERM && clone == -1 && clone_error == ENOSYS ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* probe_env = std::getenv("HELLO_SECCOMP_PROBE");
  if ((argc == 2 && std::strcmp(argv[1], "--probe") == 0) ||
      (argc == 1 && probe_env != nullptr && std::strcmp(probe_env, "1") == 0)) {
    // _Exit, not return: a leak checker's scan at exit (LeakSanitizer stops
    // the threads with ptrace) would meet the filter's refusal of ptrace.
    int rc = probe();
    std::fflush(stderr);
    std::_Exit(rc);
  }
  std::vector<char*> args(argv + 1, argv + argc);
  if (args.empty()) {
    char* program = std::getenv("HELLO_SECCOMP_EXEC");
    if (program == nullptr || *program == '\0') {
      std::fprintf(stderr, "usage: runtime-default-seccomp PROGRAM [ARGS...]\n");
      return 2;
    }
    args.push_back(program);
  }
  args.push_back(nullptr);
  if (!install()) {
    std::fprintf(stderr, "runtime-default-seccomp: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 126;
  }
  execv(args[0], args.data());
  std::fprintf(stderr, "runtime-default-seccomp: %s: %s\n", args[0], std::strerror(errno));
  return 127;
}
