// Path queries, changes to the file tree and permissions on an FTP session's primary connection.
#include <fmt/format.h>

#include <set>

#include "ftp/listing.hpp"
#include "ftp/session.hpp"
#include "ftp/whole_file.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::ftp {
namespace {

Error not_connected() { return io_error("not connected"); }

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool same_path(std::string_view a, std::string_view b) { return without_trailing_slashes(a) == without_trailing_slashes(b); }


}  // namespace

// The root "/" becomes an empty string, which probe_ftp_path relies on to recognise the root.
std::string normalize_ftp_path(std::string_view path) { return std::string(without_trailing_slashes(path)); }

// Lists the path and its ancestors, the outermost first, so each folder comes after the one that
// holds it. "/a//b/" gives "/a" and "/a/b"; the relative "a/b" gives "a" and "a/b". Empty segments
// are skipped, and the root itself is not listed.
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
  // The lock is held throughout because the tests below move the connection's working folder,
  // which is shared state, and other operations must not run from a folder entered only as a test.
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return ResolvedSymlink{path, false};
  FtpClientStream& c = *primary_;
  auto start = c.pwd();
  // A folder reached through the candidate: where PWD then says, or the candidate itself.
  auto via_candidate = [&]() -> std::optional<ResolvedSymlink> {
    // A candidate equal to the path itself would tell nothing new, so it is not tried.
    if (!candidate || same_path(*candidate, path) || !c.cwd(*candidate)) return std::nullopt;
    auto d = c.pwd();
    return ResolvedSymlink{d ? d.value() : *candidate, true};
  };
  ResolvedSymlink result;
  // A CWD that succeeds proves a folder. If PWD then names another place, that is the target:
  // entering "/l" and reading "/data" gives "/data". Some servers repeat the path they were given,
  // and only then is the candidate consulted.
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
    // Neither path could be entered, so the result is not marked as a folder. A SIZE answer
    // confirms the candidate as a file; without one the original path is returned unresolved.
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
  // Only an empty path and "." depend on the server's working folder. Other paths come back
  // unchanged, even without a connection.
  if (!path.empty() && path != ".") return path;
  if (!primary_) return make_error(fmt::format("FTP pwd failed: {}", not_connected().message));
  auto p = primary_->pwd();
  if (!p) return make_error(fmt::format("FTP pwd failed: {}", p.error()));
  return p.value();
}

// Asks for SIZE first, which settles plain files in one step, and falls back to searching the
// parent folder's listing. `known` follows the connection's transfer type and is cleared before
// steps that may leave it uncertain, so after the call it tells the caller whether image type
// still holds.
Result<FileConflictInfo> probe_ftp_path(FtpClientStream& c, FtpKnownType& known, std::string_view path,
                                           std::atomic<uint8_t>& mlsd_state) {
  const std::string p = normalize_ftp_path(path);
  if (p.empty()) return FileConflictInfo{true, 0, 0};  // the root
  auto failed = [&](const Error& f) { return fail(fmt::format("Failed to check remote path '{}': {}", p, f.message), f); };
  // Some servers answer SIZE only in image type.
  if (known != FtpFileType::Image) {
    // Cleared before the command, so a failed TYPE leaves the type marked as unknown instead of
    // keeping a stale value.
    known.reset();
    if (auto t = c.type_binary(); !t) return failed(t.failure());
    known = FtpFileType::Image;
  }
  auto n = c.size(p);
  if (n) return FileConflictInfo{true, n.value(), 0};
  // Any failure other than NotFound leaves the question open, so it is reported as an error and
  // not as a missing file.
  if (n.failure().kind != ErrorKind::NotFound) return failed(n.failure());
  // 550: no file of that name; a folder, a link or a missing name. The folder's listing tells.
  const auto slash = p.rfind('/');
  // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked up in ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The working folder is noted before the listing and restored afterwards, whether or not the
  // listing succeeded.
  auto start = c.pwd();
  known.reset();
  auto entries = list_ftp_dir_entries(c, folder, mlsd_state);
  if (start) (void)c.cwd(start.value());
  if (!entries) {
    // A folder that is not there holds nothing; one that is there but cannot be listed is an error.
    if (!entries.connection_lost() && entries.failure().kind == ErrorKind::NotFound && folder != "." &&
        folder != "/") {
      // The recursion ends because each round drops one segment and it does not go on from "." or
      // "/". For "/a/b/c" with "/a" missing, it probes "/a/b", then "/a", whose name is absent
      // from the listing of "/", and each level then answers that nothing exists. If the parent
      // does exist, the listing error stands.
      auto parent = probe_ftp_path(c, known, folder, mlsd_state);
      if (!parent) return parent.failure();
      if (!parent.value().exists) return FileConflictInfo{};
    }
    return failed(entries.failure());
  }
  // Names must match exactly, including case. Folders report size 0, whatever the listing gave.
  for (const auto& e : entries.value()) {
    if (e.name == name) return FileConflictInfo{true, e.is_dir ? 0 : e.size, e.modified};
  }
  return FileConflictInfo{};
}

Result<FileConflictInfo> ActiveFtpSession::check_file_exists(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) {
    return fail(fmt::format("Failed to check remote path '{}': {}", path, not_connected().message), not_connected());
  }
  // Starts out unknown, so the probe sends TYPE before its first SIZE. If a listing cleared it
  // again, image type is set once more below, unless the connection is gone.
  FtpKnownType known;
  auto r = probe_ftp_path(*primary_, known, path, *mlsd_state_);
  // The primary connection is kept in image type between operations.
  if (known != FtpFileType::Image && !r.connection_lost()) (void)primary_->type_binary();
  return r;
}

Result<uint64_t> ActiveFtpSession::file_size(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to get file size: {}", not_connected().message), not_connected());
  (void)primary_->type_binary();
  auto n = primary_->size(path);
  if (!n) return fail(fmt::format("Failed to get file size: {}", n.error()), n.failure());
  return n.value();
}

// --- Changes ---------------------------------------------------------------------------------

Result<void> ActiveFtpSession::remove_empty_dir(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return not_connected();
  return primary_->rmd(path);
}

Result<void> ActiveFtpSession::remove_one(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return not_connected();
  return primary_->dele(path);
}

// Sends the same DELE as remove_one, but puts the operation into the error text and passes the
// underlying failure along with it.
Result<void> ActiveFtpSession::remove_file(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to delete file: {}", not_connected().message), not_connected());
  if (auto r = primary_->dele(path); !r) return fail(fmt::format("Failed to delete file: {}", r.error()), r.failure());
  return {};
}

Result<void> ActiveFtpSession::rename(const std::string& old_path, const std::string& new_path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to rename item: {}", not_connected().message), not_connected());
  if (auto r = primary_->rename(old_path, new_path); !r) {
    return fail(fmt::format("Failed to rename item: {}", r.error()), r.failure());
  }
  return {};
}

Result<void> ActiveFtpSession::create_file(const std::string& path) {
  // The lock is taken inside try_create_file, so it is not held between two attempts.
  return retry_once<void>("create_file", [&] { return try_create_file(path); });
}

Result<void> ActiveFtpSession::try_create_file(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to create file '{}': {}", path, not_connected().message), not_connected());
  FtpClientStream& c = *primary_;
  if (auto t = c.type_binary(); !t) return fail(fmt::format("FTP failed to set binary mode: {}", t.error()), t.failure());
  // Opening the upload and finishing it without writing a byte is what creates the empty file.
  // STOR replaces a file that already has this name.
  auto data = c.stor(path);
  if (!data) return fail(fmt::format("Failed to create file '{}': {}", path, data.error()), data.failure());
  // The data stream is moved into either abandon or finish, depending on the flush, and must not
  // be used after that.
  if (auto f = data.value()->flush(); !f) {
    c.abandon(std::move(data.value()));
    return fail(fmt::format("Failed to flush FTP stream for '{}': {}", path, f.error()), f.failure());
  }
  if (auto f = c.finish(std::move(data.value())); !f) {
    return fail(fmt::format("Failed to finalize FTP create file '{}': {}", path, f.error()), f.failure());
  }
  return {};
}

Result<void> ActiveFtpSession::make_dir(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return not_connected();
  return primary_->mkd(path);
}

// Runs `work` on an idle pooled connection, else on a newly opened one, else on the primary. The
// primary's lock is taken only in that last case, so work on a spare does not hold up other
// operations.
Result<void> ActiveFtpSession::on_spare_connection(const std::string& context,
                                                   const std::function<Result<void>(FtpClientStream&)>& work) {
  std::optional<PooledFtpStream> own;
  // Idle connections may have died unnoticed, so each is tested with NOOP. take_idle has already
  // counted it as checked out, so a dead one must be discarded to bring the count back down. The
  // loop ends at the first live one or when none is idle.
  while (auto idle = pool_->take_idle()) {
    if (idle->stream && idle->stream->noop()) {
      own = std::move(idle);
      break;
    }
    pool_->discard_checked_out();
  }
  if (!own) {
    if (auto c = connect_ftp_stream(params())) {
      // Counted only once the connection is open, so that the single checkin or discard below
      // balances it.
      pool_->register_checked_out();
      own = PooledFtpStream{std::move(c.value().stream), FtpFileType::Image};
    }
  }
  if (own) {
    auto r = work(*own->stream);
    // Only a lost connection is dropped. After an ordinary refusal it is still usable and goes
    // back to the pool. It returns with the transfer type recorded earlier, so `work` must leave
    // that type as it found it.
    if (r.connection_lost()) {
      pool_->discard_checked_out();
    } else {
      pool_->checkin(std::move(*own));
    }
    return r;
  }
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("{}: {}", context, not_connected().message), not_connected());
  return work(*primary_);
}

// --- Permissions -----------------------------------------------------------------------------

Result<std::string> format_ftp_chmod_command(uint32_t mode, std::string_view path) {
  if (path.empty()) return make_error("Invalid path: empty remote path");
  if (has_control_chars(path)) return make_error(CONTROL_CHARS_TEXT);
  return fmt::format("SITE CHMOD {:03o} {}", mode & 07777, path);
}

Result<void> ActiveFtpSession::try_set_permissions(const std::string& path, uint32_t mode) {
  // Built before locking, so an invalid path fails without touching the connection. The first five
  // characters, "SITE ", are cut off again below because the verb is passed separately.
  auto cmd = format_ftp_chmod_command(mode, path);
  if (!cmd) return fail(cmd.error());
  std::lock_guard l(*primary_mutex_);
  if (!primary_) {
    return fail(fmt::format("Failed to change permissions on '{}': {}", path, not_connected().message), not_connected());
  }
  // "SITE" and its argument go as one raw line.
  auto r = primary_->expect("SITE", std::string_view(cmd.value()).substr(5), {200, 250});
  if (!r) return fail(fmt::format("Failed to change permissions on '{}': {}", path, r.error()), r.failure());
  return {};
}

// Uses CWD as the test and then returns to the earlier folder. False means only that the path
// could not be entered; a missing connection gives the same answer.
bool ActiveFtpSession::is_folder(const std::string& path) {
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return false;
  auto start = primary_->pwd();
  const bool in = primary_->cwd(path).ok();
  if (start) (void)primary_->cwd(start.value());
  return in;
}

}  // namespace tarnvale::ftp
