#include "local/git_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;
namespace process = platform::process;
using namespace local_detail;

namespace {

constexpr const char* LOG_TARGET = "app_lib::sftp::git_status";

std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }

void replace_backslashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

// The last component of a "/"-separated path ("a/b/" gives "b"); nothing for "" or "..".
std::optional<std::string> last_part(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (last == ".") return std::nullopt;
  return std::string(last);
}

struct GitRun {
  bool ok = false;
  std::string out;
};

// Settings that keep every git call from starting a program the repository names: no fsmonitor,
// no hooks, no transport (a partial clone's lazy fetch), no pager.
const std::vector<std::pair<std::string, std::string>> FIXED_CONFIG = {
    {"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}, {"protocol.allow", "never"},
    {"core.quotePath", "false"}};

GitRun run_git(const LocalGitOptions& o, const fs::path& cwd, std::vector<std::string> args,
               const std::vector<std::pair<std::string, std::string>>& config = FIXED_CONFIG) {
  std::vector<std::string> argv{o.git_program, "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts;
  opts.cwd = cwd;
  opts.capture_stderr = false;
  opts.timeout = o.timeout;
  // A status query must not take the index lock from the user's own git commands.
  opts.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_NO_LAZY_FETCH", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
  // Configuration passed by environment: keys may hold any character ("=" included).
  opts.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (std::size_t i = 0; i < config.size(); ++i) {
    opts.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
    opts.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
  }
  auto r = process::run(argv, opts);
  if (r.timed_out) log::warn(LOG_TARGET, "git {} timed out in '{}'", args.empty() ? "" : args[0], path_text(cwd));
  GitRun out;
  out.ok = r.success();
  out.out = std::move(r.stdout_data);
  if (out.out.size() > o.max_output) {
    // Keep whole lines only.
    auto cut = out.out.rfind('\n', o.max_output);
    out.out.resize(cut == std::string::npos ? 0 : cut + 1);
    log::warn(LOG_TARGET, "git {} output cut at {} bytes", args.empty() ? "" : args[0], o.max_output);
  }
  return out;
}

// FIXED_CONFIG plus every command of a filter driver the repository's configuration names, set empty
// (git then runs none): reading the working tree never runs the repository's own code.
std::vector<std::pair<std::string, std::string>> status_config(const LocalGitOptions& o, const fs::path& cwd) {
  auto config = FIXED_CONFIG;
  auto names = run_git(o, cwd, {"config", "-z", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"});
  std::string_view rest = names.out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    if (auto dot = key.rfind('.'); dot != std::string_view::npos) {
      config.emplace_back(std::string(key), "");
      // A required driver without its command would fail the whole status.
      config.emplace_back(std::string(key.substr(0, dot)) + ".required", "false");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return config;
}

}  // namespace

nlohmann::ordered_json to_json(const GitRepoStatus& s) {
  nlohmann::ordered_json j;
  j["is_repo"] = s.is_repo;
  j["root"] = s.root ? nlohmann::ordered_json(*s.root) : nlohmann::ordered_json(nullptr);
  j["branch"] = s.branch ? nlohmann::ordered_json(*s.branch) : nlohmann::ordered_json(nullptr);
  auto files = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.files) files[k] = v;
  j["files"] = std::move(files);
  return j;
}

std::string git_status_word(char x, char y) {
  std::string xy{x, y};
  if (xy == "??") return "untracked";
  if (xy == " M" || xy == "M " || xy == "MM" || xy == "AM") return "modified";
  if (xy == "A ") return "staged";
  if (xy == "D " || xy == " D") return "deleted";
  if (xy == "R " || xy == "RM" || xy == " R") return "renamed";
  if (xy == "UU" || xy == "AA" || xy == "DD" || xy == "AU" || xy == "UA" || xy == "DU" || xy == "UD") return "conflict";
  if (x == 'M' || y == 'M') return "modified";
  if (x == 'A') return "staged";
  if (x == 'D' || y == 'D') return "deleted";
  if (x == 'R') return "renamed";
  return "modified";
}

std::map<std::string, std::string> parse_git_status_porcelain(std::string_view output, std::string_view top_level) {
  std::map<std::string, std::string> files;
  std::string root = trim_copy(top_level);
  while (!root.empty() && root.back() == '/') root.pop_back();

  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 3) continue;
    // Two one-byte status letters and a separator: the third and fourth bytes start characters.
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (continuation(line[2]) || continuation(line[3])) continue;

    std::string_view rest = text::trim(line.substr(3));
    if (auto arrow = rest.find(" -> "); arrow != std::string_view::npos) rest = rest.substr(arrow + 4);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    std::string path(rest);
    replace_backslashes(path);
    if (path.empty()) continue;

    std::string word = git_status_word(line[0], line[1]);
    files[path] = word;
    if (!root.empty()) files[root + "/" + path] = word;
    if (auto last = last_part(path)) files.emplace(*last, word);
  }
  return files;
}

GitRepoStatus get_git_status(std::string_view path, const LocalGitOptions& options) {
  GitRepoStatus empty;
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return empty;
  auto st = stat_follow(np->native);
  if (!st) return empty;
  fs::path workdir = np->native;
  if (!S_ISDIR(st->st_mode)) {
    auto parent = parent_of(np->native);
    workdir = parent ? *parent : np->native;
    if (workdir.empty()) workdir = ".";
  }

  auto top = run_git(options, workdir, {"rev-parse", "--show-toplevel"});
  if (!top.ok) return empty;
  std::string root = trim_copy(text::utf8_lossy(top.out));
  replace_backslashes(root);
  while (!root.empty() && root.back() == '/') root.pop_back();

  GitRepoStatus s;
  s.is_repo = true;
  s.root = root;

  auto branch = run_git(options, workdir, {"branch", "--show-current"});
  if (branch.ok) {
    std::string name = trim_copy(text::utf8_lossy(branch.out));
    if (!name.empty()) {
      s.branch = std::move(name);
    } else {
      // A detached HEAD: the abbreviated commit name.
      auto head = run_git(options, workdir, {"rev-parse", "--short", "HEAD"});
      if (head.ok) s.branch = trim_copy(text::utf8_lossy(head.out));
    }
  }

  // Submodules are compared by their recorded commit only: their own status would run under their
  // own configuration.
  auto status = run_git(options, workdir, {"status", "--porcelain=v1", "-uall", "--ignore-submodules=dirty"},
                        status_config(options, workdir));
  if (status.ok) s.files = parse_git_status_porcelain(text::utf8_lossy(status.out), root);
  return s;
}

}  // namespace tarnvale::local
