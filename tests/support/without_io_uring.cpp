// without-io-uring COMMAND [ARG...]: runs COMMAND where every io_uring system call
// fails with EPERM, as in a container whose seccomp profile refuses them.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

// Installs a seccomp filter on its own process, then execs COMMAND in its place. The filter
// outlives the exec and passes to child processes. Exit status 1 means no filter, 127 a failed
// exec.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without-io-uring COMMAND [ARG...]\n");
    return 2;
  }
  constexpr unsigned kNr = offsetof(seccomp_data, nr);
  constexpr unsigned kDeny = SECCOMP_RET_ERRNO | EPERM;
  // Jump offsets count from the next instruction, so 3, 2 and 1 all land on the final kDeny
  // return.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN the kernel takes a filter only after no_new_privs is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("without-io-uring: seccomp");
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("without-io-uring: exec");
  return 127;
}
