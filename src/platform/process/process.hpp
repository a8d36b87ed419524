#pragma once
// Child processes started from an argv (never through a shell).
//
//   auto r = process::run({"fc-list", ":", "family"});
//   if (r.started && r.exit_code == 0) use(r.stdout_data);
//
// The program is found like execvp: a name without "/" is searched in PATH (the PATH of `env`
// when given there, else the process's). The child gets standard input empty (or `stdin_data`),
// its own process group, default signal dispositions, and no descriptor of ours beyond 0, 1, 2.
// Output that is not captured goes to /dev/null. Every child is reaped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvale::platform::process {

struct Options {
  std::optional<std::string> stdin_data;      // bytes written to standard input; nothing: empty input
  bool capture_stdout = true;
  bool capture_stderr = true;
  std::optional<std::filesystem::path> cwd;   // working folder of the child
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
  std::optional<std::chrono::milliseconds> timeout;      // nothing: wait as long as it takes
};

struct Output {
  bool started = false;
  std::string start_error;          // why it could not start, e.g. "No such file or directory"
  std::optional<int> exit_code;     // set when it exited normally
  std::optional<int> signal;        // set when a signal ended it
  bool timed_out = false;           // the time limit passed; the child's process group was killed
  std::string stdout_data;          // raw bytes
  std::string stderr_data;          // raw bytes

  bool success() const { return started && !timed_out && exit_code == 0; }
};

// Runs the program and waits for it (and for its output to end).
Output run(const std::vector<std::string>& argv, const Options& options = {});

struct Launch {
  bool started = false;
  std::string start_error;
  int pid = -1;
  std::optional<int> early_exit;  // launch_detached_checked: the exit status when it ended within the wait
};

// Starts the program without waiting (standard streams on /dev/null); a background thread reaps it.
Launch launch_detached(const std::vector<std::string>& argv, const Options& options = {});

// The same, but waits up to `exit_wait` for the program to end (a launcher that hands the work on
// and reports by its status); a program still running then is left to run and reaped later.
Launch launch_detached_checked(const std::vector<std::string>& argv, std::chrono::milliseconds exit_wait,
                               const Options& options = {});

// The full path execvp would run for `name`, or nothing. `path_var` is a PATH value.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_var);

}  // namespace tarnvale::platform::process
