#pragma once

// Test peers run as programs: started so that they die with the test process
// that started them (a test that halts or is killed leaves no child behind to
// hold CTest or a port), and run to their end with a time-out.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelk_test {

// Starts args[0] (a path, or a name looked up on PATH) with this process's
// environment, where the NAME=value entries of extra_env replace or add
// variables, its standard error sent to stderr_path when one is given and
// its standard output to stdout_fd and its standard input from stdin_fd when
// those are not -1.
// The child is killed when the thread that started it ends, so it never
// outlives its test. Returns its pid, or -1 when it could not be started.
inline pid_t start_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                           const std::string& stderr_path = {}, int stdout_fd = -1, int stdin_fd = -1) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env)
      replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int err_fd = -1;
  if (!stderr_path.empty()) {
    err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    if (err_fd >= 0 && dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
    if (stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0) _exit(126);
    if (stdin_fd >= 0 && dup2(stdin_fd, STDIN_FILENO) < 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (err_fd >= 0) close(err_fd);
  return pid;
}

// Waits up to timeout_ms for the started program's exit, killing it then:
// its exit status (127 when it could not be executed), or -1 when it had to
// be killed or did not exit normally.
inline int wait_program(pid_t pid, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end, at most timeout_ms (see start_program and
// wait_program); -1 also when it could not start.
inline int run_program(const std::vector<std::string>& args, int timeout_ms,
                       const std::vector<std::string>& extra_env = {}, const std::string& stderr_path = {}) {
  const pid_t pid = start_program(args, extra_env, stderr_path);
  return pid < 0 ? -1 : wait_program(pid, timeout_ms);
}

}  // namespace pelk_test
