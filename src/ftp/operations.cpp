// Path queries, changes to the file tree and permissions on an FTP session's primary connection.
#include <fmt/format.h>

#include <set>

#include "ftp/listing.hpp"
#include "ftp/session.hpp"
#include "ftp/whole_file.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::ftp {
namespace {

FtpError not_connected() { return io_error("not connected"); }

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool same_path(std::string_view a, std::string_view b) { return without_trailing_slashes(a) == without_trailing_slashes(b); }

constexpr int REPLY_UNKNOWN_COMMAND = 500;
constexpr int REPLY_NOT_IMPLEMENTED = 502;
constexpr int REPLY_PARAMETER_NOT_IMPLEMENTED = 504;

}  // namespace

std::string normalize_ftp_path(std::string_view path) {
  std::string p(platform::text::trim(path));
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::vector<std::string> ftp_path_prefixes(std::string_view path) {
  std::vector<std::string> out;
  std::string prefix = !path.empty() && path.front() == '/' ? "/" : "";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (!seg.empty()) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix += seg;
      out.push_back(prefix);
    }
    i = j + 1;
  }
  return out;
}

// --- Path queries ----------------------------------------------------------------------------

ResolvedSymlink ActiveFtpSession::resolve_symlink(const std::string& path, const std::optional<std::string>& candidate) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return ResolvedSymlink{path, false};
  FtpClientStream& c = *primary_;
  auto start = c.pwd();
  // A folder reached through the candidate: where PWD then says, or the candidate itself.
  auto via_candidate = [&]() -> std::optional<ResolvedSymlink> {
    if (!candidate || same_path(*candidate, path) || !c.cwd(*candidate)) return std::nullopt;
    auto d = c.pwd();
    return ResolvedSymlink{d ? d.value() : *candidate, true};
  };
  ResolvedSymlink result;
  if (c.cwd(path)) {
    auto d = c.pwd();
    if (d && !same_path(d.value(), path)) {
      result = {d.value(), true};
    } else if (auto v = via_candidate()) {
      result = *v;
    } else {
      result = {d ? d.value() : path, true};
    }
  } else if (auto v = via_candidate()) {
    result = *v;
  } else {
    (void)c.type_binary();
    if (candidate && c.size(*candidate)) {
      result = {*candidate, false};
    } else {
      result = {path, false};
    }
  }
  if (start) (void)c.cwd(start.value());
  return result;
}

Result<std::string> ActiveFtpSession::canonicalize_path(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!platform::text::trim(path).empty() && path != ".") return path;
  if (!primary_) return make_error(fmt::format("FTP pwd failed: {}", not_connected().text()));
  auto p = primary_->pwd();
  if (!p) return make_error(fmt::format("FTP pwd failed: {}", p.error().text()));
  return p.value();
}

FileConflictInfo ActiveFtpSession::check_file_exists(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return {};
  (void)primary_->type_binary();
  auto n = primary_->size(path);
  if (!n) return {};
  return FileConflictInfo{true, n.value(), 0};
}

FtpResult<uint64_t> ActiveFtpSession::file_size(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to get file size: {}", not_connected().text()), not_connected());
  (void)primary_->type_binary();
  auto n = primary_->size(path);
  if (!n) return fail(fmt::format("Failed to get file size: {}", n.error().text()), n.error());
  return n.value();
}

// --- Changes ---------------------------------------------------------------------------------

FtpResult<void> ActiveFtpSession::remove_dir(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  const std::string target = normalize_ftp_path(path);
  if (!primary_) {
    return fail(fmt::format("Failed to remove FTP directory '{}': {}", target, not_connected().text()), not_connected());
  }
  FtpClientStream& c = *primary_;
  if (c.rmd(target)) return {};
  auto start = c.pwd();
  const std::string start_dir = start ? start.value() : std::string("/");
  std::vector<std::string> stack{target};
  std::vector<std::string> visited;
  std::vector<std::string> files;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (!c.cwd(dir)) continue;
    auto here = c.pwd();
    const std::string base = here ? here.value() : dir;
    visited.push_back(dir);
    auto lines = c.list();
    if (!lines) continue;
    for (const auto& line : lines.value()) {
      auto e = parse_ftp_list_line(line, base);
      if (!e || e->name == "." || e->name == "..") continue;
      // A name holding "/" or "\\" could reach outside this folder.
      if (e->name.find_first_of("/\\") != std::string::npos) continue;
      if (e->is_dir) {
        stack.push_back(e->path);
      } else {
        files.push_back(e->path);
      }
    }
  }
  (void)c.cwd(start_dir);
  (void)c.type_binary();
  for (const auto& f : files) (void)c.dele(f);
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    if (*it != target) (void)c.rmd(*it);
  }
  if (auto r = c.rmd(target); !r) {
    return fail(fmt::format("Failed to remove FTP directory '{}': {}", target, r.error().text()), r.error());
  }
  return {};
}

FtpResult<void> ActiveFtpSession::remove_file(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to delete file: {}", not_connected().text()), not_connected());
  if (auto r = primary_->dele(path); !r) return fail(fmt::format("Failed to delete file: {}", r.error().text()), r.error());
  return {};
}

FtpResult<void> ActiveFtpSession::rename(const std::string& old_path, const std::string& new_path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to rename item: {}", not_connected().text()), not_connected());
  if (auto r = primary_->rename(old_path, new_path); !r) {
    return fail(fmt::format("Failed to rename item: {}", r.error().text()), r.error());
  }
  return {};
}

FtpResult<void> ActiveFtpSession::create_file(const std::string& path, bool overwrite) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to create file '{}': {}", path, not_connected().text()), not_connected());
  FtpClientStream& c = *primary_;
  if (!overwrite) {
    (void)c.type_binary();
    if (c.size(path)) return fail(fmt::format("File '{}' already exists on remote server", path));
  }
  if (auto t = c.type_binary(); !t) return fail(fmt::format("FTP failed to set binary mode: {}", t.error().text()), t.error());
  auto data = c.stor(path);
  if (!data) return fail(fmt::format("Failed to create file '{}': {}", path, data.error().text()), data.error());
  if (auto f = data.value()->flush(); !f) {
    c.abandon(std::move(data.value()));
    return fail(fmt::format("Failed to flush FTP stream for '{}': {}", path, f.error().text()), f.error());
  }
  if (auto f = c.finish(std::move(data.value())); !f) {
    return fail(fmt::format("Failed to finalize FTP create file '{}': {}", path, f.error().text()), f.error());
  }
  return {};
}

void ActiveFtpSession::ensure_dir_recursive(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (primary_) make_dirs_on(*primary_, normalize_ftp_path(path));
}

FtpResult<void> ActiveFtpSession::create_dir(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  const std::string p = normalize_ftp_path(path);
  if (p.empty()) return {};
  if (!primary_) {
    return fail(fmt::format("Failed to create remote directory '{}': {}", p, not_connected().text()), not_connected());
  }
  FtpClientStream& c = *primary_;
  auto whole = c.mkd(p);
  if (whole) return {};
  FtpError last = whole.error();
  bool made = false;
  for (const auto& prefix : ftp_path_prefixes(p)) {
    auto r = c.mkd(prefix);
    made = r.ok();
    if (!r) last = r.error();
  }
  if (made) return {};
  // An existing folder refuses MKD too: it counts when CWD can enter it.
  auto start = c.pwd();
  const bool exists = c.cwd(p).ok();
  if (start) (void)c.cwd(start.value());
  if (exists) return {};
  return fail(fmt::format("Failed to create remote directory '{}': {}", p, last.text()), last);
}

void ActiveFtpSession::batch_create_dirs(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> sorted = paths;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });

  auto run = [&](FtpClientStream& c) {
    std::set<std::string> made;
    for (const auto& raw : sorted) {
      const std::string p = normalize_ftp_path(raw);
      if (p.empty() || made.count(p)) continue;
      if (c.mkd(p)) {
        made.insert(p);
        continue;
      }
      for (const auto& prefix : ftp_path_prefixes(p)) {
        if (made.count(prefix)) continue;
        (void)c.mkd(prefix);
        made.insert(prefix);
      }
    }
  };

  // An idle pooled connection that still answers, else a new one, else the primary.
  std::optional<PooledFtpStream> own;
  while (auto idle = pool_->take_idle()) {
    if (idle->stream && idle->stream->noop()) {
      own = std::move(idle);
      break;
    }
    pool_->discard_checked_out();
  }
  if (!own) {
    if (auto c = connect_ftp_stream(params())) {
      pool_->register_checked_out();
      own = PooledFtpStream{std::move(c.value().stream), true};
    }
  }
  if (own) {
    run(*own->stream);
    pool_->checkin(std::move(*own));
    return;
  }
  std::lock_guard l(*primary_mutex_);
  if (primary_) run(*primary_);
}

// --- Permissions -----------------------------------------------------------------------------

Result<std::string> format_ftp_chmod_command(uint32_t mode, std::string_view path) {
  if (path.empty()) return make_error("Invalid path: empty remote path");
  if (has_control_chars(path)) return make_error(CONTROL_CHARS_TEXT);
  std::string p(path);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  return fmt::format("SITE CHMOD {:03o} {}", mode & 07777, p);
}

FtpResult<void> ActiveFtpSession::try_set_permissions(const std::string& path, uint32_t mode, bool recursive,
                                                      const std::optional<std::string>& target_type) {
  if (auto check = format_ftp_chmod_command(mode, path); !check) return fail(check.error());
  std::lock_guard l(*primary_mutex_);
  if (!primary_) {
    return fail(fmt::format("Failed to change permissions on '{}': {}", path, not_connected().text()), not_connected());
  }
  FtpClientStream& c = *primary_;
  auto change = [&](const std::string& p) -> FtpResult<void> {
    auto cmd = format_ftp_chmod_command(mode, p);
    if (!cmd) return fail(cmd.error());
    // "SITE" and its argument go as one raw line.
    auto r = c.expect("SITE", std::string_view(cmd.value()).substr(5), {200, 250});
    if (!r) return fail(fmt::format("Failed to change permissions on '{}': {}", p, r.error().text()), r.error());
    return {};
  };
  if (!recursive) return change(path);

  const std::string type = target_type.value_or("all");
  auto start = c.pwd();
  const std::string start_dir = start ? start.value() : std::string("/");
  if (!c.cwd(path)) {
    (void)c.cwd(start_dir);
    if (type == "dirs") return {};
    return change(path);
  }
  auto resolved = c.pwd();
  std::vector<std::string> stack{resolved ? resolved.value() : path};
  std::vector<std::string> visited_dirs;
  std::vector<std::string> found_files;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (!c.cwd(dir)) continue;
    auto here = c.pwd();
    const std::string current = here ? here.value() : dir;
    visited_dirs.push_back(current);
    auto lines = c.list();
    if (!lines) continue;
    for (const auto& line : lines.value()) {
      auto e = parse_ftp_list_line(line, current);
      if (!e || e->name == "." || e->name == ".." || e->is_symlink) continue;
      if (e->name.find_first_of("/\\") != std::string::npos) continue;
      if (e->is_dir) {
        stack.push_back(e->path);
      } else {
        found_files.push_back(e->path);
      }
    }
  }
  (void)c.cwd(start_dir);
  (void)c.type_binary();
  std::vector<std::string> targets;
  if (type == "all" || type == "dirs") targets = visited_dirs;
  if (type == "all" || type == "files") targets.insert(targets.end(), found_files.begin(), found_files.end());
  std::optional<FtpFailure> first_failure;
  std::size_t succeeded = 0;
  for (const auto& t : targets) {
    auto r = change(t);
    if (r) {
      ++succeeded;
      continue;
    }
    const int code = r.failure().code;
    if (r.connection_lost() || code == REPLY_UNKNOWN_COMMAND || code == REPLY_NOT_IMPLEMENTED ||
        code == REPLY_PARAMETER_NOT_IMPLEMENTED) {
      return r;
    }
    if (!first_failure) first_failure = r.failure();
  }
  if (first_failure && succeeded == 0) return *first_failure;
  return {};
}

}  // namespace tarnvale::ftp
