/*
 * Downloads an update package into a private folder, verifies its signature and hands it to the
 * installer. An atomic flag admits one run at a time, and a shared cancel flag is polled while
 * chunks arrive. Version and address text pass through the sanitizers before they become folder
 * and file names, and the address of each redirect is validated like the first. Bytes go to a
 * ".part" file that gets its final name only after the transfer, the flush and the signature check
 * have succeeded, in that order.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "state/app_state.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"

namespace tarnvale::updater {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace text = platform::text;

// Claimed and released by download_and_install_update. It is one flag for the whole process, so a
// second call is refused even for another version.
std::atomic<bool> UPDATE_IN_PROGRESS{false};

namespace {

constexpr const char* FALLBACK_VERSION = "latest";
constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PACKAGE_FILE_MODE = 0600;
// Compared with a lower-cased file name, so these entries must stay in lower case.
constexpr const char* PACKAGE_ENDINGS[] = {".exe", ".msi", ".dmg", ".pkg", ".appimage", ".deb", ".rpm", ".zip", ".tar.gz"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII letters and digits plus three signs. Path separators are not among them, so kept text
// cannot name another folder by itself; dots need the extra handling in the sanitizers.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::string keep_name_chars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (is_name_char(c)) out.push_back(c);
  }
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes the whole buffer; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  // write() may take only part of the buffer, so the loop drops what was taken and goes on. A call
  // interrupted by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpdateDownloadProgress& p) {
  j = nlohmann::ordered_json::object();
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = p.total_bytes;
  j["percent"] = p.percent;
  j["phase"] = p.phase;
  j["message"] = p.message;
}

void emit_progress(base::AppHandle& app, const UpdateDownloadProgress& p) {
  try {
    app.emit(PROGRESS_EVENT, nlohmann::ordered_json(p));
  } catch (...) {
    // A failure to emit is not the download's failure.
  }
}

// Hosts match exactly or as a subdomain, ignoring case. With the domain "example.org",
// "dl.example.org" passes, while "badexample.org" fails because the dot is part of the suffix. The
// bare "example.org" passes only if it is listed among the hosts.
bool is_allowed_update_host(std::string_view host, const UpdateSettings& s) {
  if (host.empty()) return false;
  const std::string h = text::ascii_lower(host);
  for (const auto& trusted : s.trusted_hosts) {
    if (h == text::ascii_lower(trusted)) return true;
  }
  if (s.trusted_domain.empty()) return false;
  return ends_with(h, "." + text::ascii_lower(s.trusted_domain));
}

// Answers the trimmed input, so callers must go on with the returned text and not with their own
// copy.
Result<std::string> validate_download_url(std::string_view address, const UpdateSettings& s) {
  const std::string trimmed(text::trim(address));
  if (trimmed.empty()) return make_error("Update download URL is empty");
  auto url = http::Url::parse(trimmed);
  if (!url.ok()) return make_error(fmt::format("Invalid update download URL: {}", url.error()));
  if (!url->user().empty() || url->has_password()) return make_error("Update download URL must not contain credentials");
  if (url->host().empty()) return make_error("Update download URL is missing a host");
  if (url->scheme() != "https") return make_error("Update download URL must use HTTPS");
  if (!is_allowed_update_host(url->host(), s)) {
    return make_error(fmt::format("Update download host '{}' is not in the trusted allowlist", url->host()));
  }
  return trimmed;
}

// Rebuilds the version from its non-empty parts between dots, so the result has no leading,
// trailing or doubled dot. "v1..2/3." loses the "v" and the slash to become "1..23.", whose parts
// "1" and "23" give "1.23". If nothing is left, the fallback word is used.
std::string sanitize_version(std::string_view version) {
  std::string_view v = text::trim(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  const std::string kept = keep_name_chars(v);
  std::string out;
  std::size_t start = 0;
  while (start <= kept.size()) {
    std::size_t dot = kept.find('.', start);
    // The last part has no dot after it and ends at the end of the text; `start` then moves past
    // the size, which ends the loop.
    if (dot == std::string::npos) dot = kept.size();
    if (dot > start) {
      if (!out.empty()) out.push_back('.');
      out.append(kept, start, dot - start);
    }
    start = dot + 1;
  }
  return out.empty() ? FALLBACK_VERSION : out;
}

std::string sanitize_update_filename(std::string_view address, const std::string& sanitized_version) {
  std::string_view a = address.substr(0, address.find('?'));
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  if (auto slash = a.rfind('/'); slash != std::string_view::npos) a = a.substr(slash + 1);
  std::string name = keep_name_chars(a);
  // Drops leading dots, so the name is neither hidden nor "..". A name made only of dots becomes
  // empty and ends at the fallback below.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  const std::string lower = text::ascii_lower(name);
  for (const char* ending : PACKAGE_ENDINGS) {
    // Only the comparison is lower-cased: "Tool.DEB" is accepted and returned with its capitals.
    if (ends_with(lower, ending)) return name;
  }
  return fmt::format("Tarnvale-Linux-v{}.AppImage", sanitized_version);
}

// Stays at 99 at most, even when all bytes are in: 50 of 200 gives 25, and 200 of 200 gives 99. An
// unknown total, passed as 0, gives 0 and avoids a division by zero.
uint8_t download_percent(uint64_t written, uint64_t announced) {
  if (announced == 0) return 0;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  // Multiplying a very large count by 100 would wrap around to a small number, so the product is
  // held at the maximum.
  const uint64_t scaled = written > MAX / 100 ? MAX : written * 100;
  const uint64_t pct = scaled / announced;
  return static_cast<uint8_t>(pct > 99 ? 99 : pct);
}

// Decides what may be deleted, so all conditions must hold: the updater's own prefix, not the
// folder of this run, a real directory and the current user as owner.
bool is_stale_update_dir(std::string_view name, std::string_view keep, bool is_real_dir, uid_t owner, uid_t me) {
  return text::is_valid_utf8(name) && name.starts_with(WORK_DIR_PREFIX) && name != keep && is_real_dir &&
         owner == me;
}

// Works on a best-effort basis: an unreadable folder or a failed removal is ignored and does not
// stop the update.
void prune_stale_update_dirs(const fs::path& temp_dir, const std::string& keep_name) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec), end;
  if (ec) return;
  const uid_t me = ::geteuid();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat st {};
    // lstat describes a link itself, so a link to a folder does not count as a directory and is
    // left alone.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!is_stale_update_dir(p.filename().string(), keep_name, S_ISDIR(st.st_mode), st.st_uid, me)) continue;
    std::error_code rm;
    fs::remove_all(p, rm);  // does not follow links inside the folder
  }
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted for now, since an earlier attempt at the same version leaves its
  // folder behind. The checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) return make_error(errno_text(errno));
  struct stat st {};
  // lstat does not follow links, so a link planted under this name fails the folder test even if
  // it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return make_error(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return make_error(fmt::format("{} belongs to another user", dir.string()));
  // The mask covers the set-id and sticky bits too. A folder left at 0755 is tightened to 0700,
  // and a failure to do so is an error.
  if ((st.st_mode & 07777) != PRIVATE_DIR_MODE && ::chmod(dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    return make_error(errno_text(errno));
  }
  return ok();
}

Result<std::string> download_and_install_update(base::AppHandle& app, const std::string& download_url,
                                                const std::string& version,
                                                const std::optional<std::string>& signature, const UpdateSettings& s,
                                                const DownloadOptions& options) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous calls exactly one goes on.
  if (!UPDATE_IN_PROGRESS.compare_exchange_strong(expected, true)) {
    return make_error("An update download is already in progress");
  }
  // Declared after the claim, so a refused call does not clear the flag of the running one, while
  // each later return does. The cancel flag is reset next, so a request left from an earlier run
  // does not stop this one.
  struct Release {
    ~Release() { UPDATE_IN_PROGRESS.store(false); }
  } release;
  (void)state::UPDATE_CANCEL_FLAG.exchange(false);

  auto validated = validate_download_url(download_url, s);
  if (!validated.ok()) return make_error(validated.error());

  const std::string app_version = current_version();
  const std::string safe_version = sanitize_version(version);
  const std::string file_name = sanitize_update_filename(*validated, safe_version);
  const std::string work_name = WORK_DIR_PREFIX + safe_version;

  fs::path temp_dir;
  if (options.temp_dir) {
    temp_dir = *options.temp_dir;
  } else {
    std::error_code ec;
    temp_dir = fs::temp_directory_path(ec);
    if (ec) temp_dir = "/tmp";
  }
  // The deletion runs on the pool, but the get() below waits for it, so pruning is over before the
  // work folder is prepared. The lambda holds its own copies of the path and name.
  auto pruned = platform::runtime::spawn_with_result(platform::runtime::global_pool(), [temp_dir, work_name] {
    prune_stale_update_dirs(temp_dir, work_name);
  });
  (void)pruned.get();

  const fs::path work_dir = temp_dir / work_name;
  if (auto r = ensure_private_dir(work_dir); !r.ok()) {
    return make_error(fmt::format("Failed to create temporary update directory: {}", r.error()));
  }
  const fs::path package_path = work_dir / file_name;
  // Lies in the same folder as the final name, so the rename at the end stays within one file
  // system.
  const fs::path partial_path = work_dir / (file_name + ".part");

  emit_progress(app, {0, 0, 0, "downloading", fmt::format("Connecting to download Tarnvale v{}...", safe_version)});

  auto client = build_http_client(static_cast<uint64_t>(options.timeout.count()), app_version, s);
  if (!client.ok()) return make_error(client.error());
  auto url = http::Url::parse(*validated);
  if (!url.ok()) return make_error(fmt::format("Invalid update download URL: {}", url.error()));

  const std::string downloading_message = fmt::format("Downloading Tarnvale v{}...", safe_version);
  // These variables carry results out of the callbacks, which can only answer true or false. An
  // `fd` of -1 means that no file is open.
  int fd = -1;
  uint64_t written = 0;
  uint64_t announced = 0;
  std::optional<std::string> local_error;
  bool cancelled = false;
  auto close_fd = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };

  // Only a followed redirect starts another round; other outcomes return or break out with the
  // file complete and still open.
  for (int hop = 0;; ++hop) {
    std::chrono::steady_clock::time_point timer{};
    auto on_head = [&](const http::Head& head) {
      // A redirect or an error page is declined before the file is opened, so its body does not
      // end up in the package.
      if (head.status < 200 || head.status > 299) return false;
      // With no announced length this is 0, and the percentage stays at 0 while the byte count
      // still grows.
      announced = head.content_length.value_or(0);
      // O_TRUNC discards a partial file from an earlier attempt, and O_NOFOLLOW makes the open
      // fail if the name is a link.
      fd = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, PACKAGE_FILE_MODE);
      if (fd < 0) {
        local_error = fmt::format("Failed to create temporary update file: {}", errno_text(errno));
        return false;
      }
      timer = std::chrono::steady_clock::now();
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // Polled once per chunk, before the write, so the chunk that finds the flag set is not
      // stored.
      if (state::UPDATE_CANCEL_FLAG.load()) {
        cancelled = true;
        return false;
      }
      if (!write_all(fd, chunk)) {
        local_error = fmt::format("Failed to write update chunk to disk: {}", errno_text(errno));
        return false;
      }
      written += chunk.size();
      auto now = std::chrono::steady_clock::now();
      // Limits the events to one per interval, counted from the head or the last event, however
      // small the chunks are.
      if (now - timer >= options.progress_interval) {
        timer = now;
        emit_progress(app, {written, announced, download_percent(written, announced), "downloading", downloading_message});
      }
      return true;
    };

    auto outcome = client->get(*url, {}, on_head, on_chunk);
    if (!outcome.head_received) {
      return make_error(fmt::format("Failed to start update download: {}", outcome.error.value_or("no response")));
    }
    const long status = outcome.head.status;
    // A redirect status without a location falls through and is reported as a failed HTTP status.
    if (is_redirect(status) && outcome.head.location) {
      // Each hop is checked like the first address: https, no credentials, a trusted host.
      if (hop + 1 > MAX_REDIRECTS) return make_error("Update download redirected too many times");
      // The location may be relative, so it is resolved against the current address, and the check
      // sees the full result.
      auto next = url->resolve(*outcome.head.location);
      if (!next.ok()) return make_error(fmt::format("Invalid update download URL: {}", next.error()));
      auto checked = validate_download_url(next->text(), s);
      if (!checked.ok()) return make_error(fmt::format("Update download redirect refused: {}", checked.error()));
      log::info(LOG_TARGET, "Update download redirected to {}", next->text());
      url = std::move(next);
      continue;
    }
    if (status < 200 || status > 299) return make_error(fmt::format("Download failed with HTTP status {}", status));
    // An error with no open file means that the open itself failed, so there is nothing to close.
    if (local_error && fd < 0) return make_error(*local_error);
    // Comes before the transfer error, because stopping from the callback may be reported as one,
    // and a cancel must not look like a network failure.
    if (cancelled) {
      close_fd();
      std::error_code ec;
      fs::remove(partial_path, ec);
      emit_progress(app, {written, announced, 0, "cancelled", "Update download cancelled."});
      return make_error("Update download cancelled");
    }
    if (local_error) {
      close_fd();
      return make_error(*local_error);
    }
    if (outcome.error) {
      close_fd();
      return make_error(fmt::format("Network error while downloading update: {}", *outcome.error));
    }
    break;
  }

  // EINVAL means that the file does not support syncing, which is tolerated. Other errors stop
  // here, before the package is verified.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    close_fd();
    return make_error(fmt::format("Failed to flush downloaded update file: {}", errno_text(e)));
  }
  // close() can still report a delayed write error, so its result counts as part of the flush.
  if (::close(fd) != 0) {
    fd = -1;
    return make_error(fmt::format("Failed to flush downloaded update file: {}", errno_text(errno)));
  }
  fd = -1;

  // Nothing unverified gets the package's name: a package without a valid signature is removed.
  if (auto v = verify_package_signature(partial_path, signature, s.public_key); !v.ok()) {
    std::error_code ec;
    fs::remove(partial_path, ec);
    log::warn(LOG_TARGET, "Update package rejected: {}", v.error());
    return make_error(fmt::format("Update package signature check failed: {}; the download was removed", v.error()));
  }

  std::error_code ec;
  // Clears a package left by an earlier run. The result is ignored, because an obstacle that
  // remains shows up in the rename.
  fs::remove(package_path, ec);
  if (::rename(partial_path.c_str(), package_path.c_str()) != 0) {
    return make_error(fmt::format("Failed to finalize update file: {}", errno_text(errno)));
  }
  // `written` holds the bytes of the final response only, since redirects store nothing.
  return install_update_package(app, work_dir, package_path, file_name, written, options.exit_delay);
}

}  // namespace tarnvale::updater
