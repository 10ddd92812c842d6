// Runs scripts as the program does, from wherever it is copied to, so that a test can give it a
// script host beside it that cannot start, or none, or a system that refuses memory files.
//
//   script-host-probe --no-memfd PROGRAM [ARG...]   run PROGRAM where memory files cannot be made
//                                                   (a seccomp filter refuses memfd_create)
//   script-host-probe COMMAND...                    one line for each command:
//     run        a script run: "run ok TEXT", "run host TEXT" (the host's own failure) or "run failed TEXT"
//     check      a syntax check of a script with a main, answered the same way
//     put-host PATH   link PATH in as the host beside this program: "put-host ok"
//     memfd      whether a memory file can be made here: "memfd made" or "memfd refused"
//     names      each running host of this program as the system names it: "names COMM EXE ARGV0"
//     pids       "pids" and the running hosts' process ids
//     die        ends this program at once with SIGKILL
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/enhance/script-engine.h"
#include "src/enhance/tests/host-children.h"

namespace {

using namespace tolvane::enhance;

bool refuse_memory_files() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void answer(const char* what, const tolvane::Status& status, std::string_view text) {
  if (status) std::printf("%s ok %.*s\n", what, static_cast<int>(text.size()), text.data());
  else std::printf("%s %s %s\n", what, is_script_host_failure(status.error()) ? "host" : "failed",
                   status.error().message().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--no-memfd") {
    if (!refuse_memory_files()) return 3;
    ::execv(argv[2], argv + 2);
    return 4;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view command = argv[i];
    if (command == "run") {
      auto run = evaluate_script("function main(c){ c.ran = true; return c }", R"({"mode":"rule"})", "p");
      answer("run", run.completion ? tolvane::Status() : std::unexpected(run.completion.error()),
             run.completion ? std::string_view(*run.completion) : std::string_view());
    } else if (command == "check") {
      answer("check", check_script_syntax("function main(c){ return c }"), "");
    } else if (command == "put-host" && i + 1 < argc) {
      std::fflush(stdout);
      const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / kScriptHostProgram;
      std::error_code ec;
      std::filesystem::remove(beside, ec);
      std::filesystem::create_symlink(argv[++i], beside, ec);
      std::printf("put-host %s\n", ec ? ec.message().c_str() : "ok");
    } else if (command == "memfd") {
      const int fd = ::memfd_create("probe", MFD_CLOEXEC);
      std::printf("memfd %s\n", fd >= 0 ? "made" : "refused");
      if (fd >= 0) ::close(fd);
    } else if (command == "names") {
      for (const auto& host : tolvane::enhance::testing::script_host_children())
        std::printf("names %s %s %s\n", host.comm.c_str(), std::filesystem::path(host.exe).filename().c_str(),
                    std::filesystem::path(host.argv0).filename().c_str());
    } else if (command == "pids") {
      std::printf("pids");
      for (const auto& host : tolvane::enhance::testing::script_host_children()) std::printf(" %d", host.pid);
      std::printf("\n");
    } else if (command == "die") {
      std::fflush(stdout);
      ::raise(SIGKILL);
    } else {
      return 2;
    }
  }
  return 0;
}
