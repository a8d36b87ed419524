/*
 * Opens an SSH shell session: reads the host and port from user input, connects, checks the host
 * key, authenticates, and hands the open shell channel to an ActiveSession. spawn_ssh_session()
 * runs the handshake and host-key check on a worker thread while the calling thread counts down a
 * time budget. It then tries the one configured method: password, key file or system agent. Both
 * key methods resolve RSA hashes through rsa_hash_order(), and agent keys go through the
 * ProxyAgent, which shows libssh one identity at a time. Progress lines go to the application as
 * events, and failures come back as Result errors.
 */
#include "ssh/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "base/app_handle.hpp"
#include "platform/text/text.hpp"
#include "ssh/agent.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/ppk.hpp"

namespace tarnvale::ssh {

namespace fs = std::filesystem;
namespace sshconn = platform::sshconn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SESSION_TARGET = "app_lib::ssh::session";
constexpr uint64_t MAX_KEY_FILE_BYTES = 1u << 20;  // far above any private key file
constexpr const char* NUL_IN_CONNECT = "Invalid connection: the host or user name contains a NUL character";

// Guards g_options. Both accessors copy the whole struct under it, so a caller keeps a consistent
// set even if the options change meanwhile.
std::mutex g_options_mutex;
ClientOptions g_options;

// Swallows exceptions, so a progress line that cannot be delivered does not break off the connect.
void emit_log(base::AppHandle& app, const std::string& line) {
  try {
    app.emit(CONNECT_LOG_EVENT, nlohmann::json(line));
  } catch (...) {
  }
}

std::optional<uint16_t> parse_port(std::string_view s) {
  // One leading '+' is accepted, so "+22" reads as 22.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most 5 digits keeps the sum at 99999 or below, so it cannot overflow before the range
  // check. Zero passes as a port.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

void strip_trailing_slashes(std::string_view& s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
}

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  return std::nullopt;
}

// The signature hashes of a key-file attempt for RSA keys, best first.
std::vector<sshconn::BestRsaHash> rsa_hash_order(sshconn::BestRsaHash best, bool announced) {
  std::vector<sshconn::BestRsaHash> out;
  // Adds a hash only once, so the announced one moves to the front without being tried twice. With
  // Sha256 announced the order is Sha256, Sha512, None; with nothing announced it is Sha512,
  // Sha256, None.
  auto add = [&](sshconn::BestRsaHash h) {
    for (auto x : out)
      if (x == h) return;
    out.push_back(h);
  };
  if (announced) add(best);
  add(sshconn::BestRsaHash::Sha512);
  add(sshconn::BestRsaHash::Sha256);
  add(sshconn::BestRsaHash::None);
  return out;
}

const char* rsa_label(sshconn::BestRsaHash h) {
  switch (h) {
    case sshconn::BestRsaHash::Sha512:
      return "rsa-sha2-512";
    case sshconn::BestRsaHash::Sha256:
      return "rsa-sha2-256";
    case sshconn::BestRsaHash::None:
      break;
  }
  return "ssh-rsa";
}

agent::RsaHash to_agent_hash(sshconn::BestRsaHash h) {
  switch (h) {
    case sshconn::BestRsaHash::Sha512:
      return agent::RsaHash::Sha512;
    case sshconn::BestRsaHash::Sha256:
      return agent::RsaHash::Sha256;
    case sshconn::BestRsaHash::None:
      break;
  }
  return agent::RsaHash::None;
}

bool ends_with_pub(const fs::path& p) {
  auto ext = p.extension().string();  // ".pub"; a name whose only dot is the first has none
  return ext.size() == 4 && platform::text::ascii_iequals(ext, ".pub");
}

// Owns one libssh key and frees it on whichever return path is taken. Do not copy a holder: both
// copies would free the same key.
struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key) ssh_key_free(key);
  }
};

// Key file bytes, wiped when they go away.
struct WipedText {
  std::string s;
  // Clears the current contents only. A string that had grown and moved its buffer would leave an
  // unwiped copy behind, so the text must get its full size before any key bytes are written into
  // it.
  ~WipedText() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Returns a key that the caller must free. PuTTY files go to the ppk importer, and the rest goes
// to libssh. The file text is wiped on each return path.
Result<ssh_key> load_private_key(const fs::path& path, const std::optional<std::string>& passphrase) {
  WipedText text;
  {
    // Read with plain system calls straight into one buffer: a stream's own buffer would keep a copy.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(fmt::format("cannot read the file: {}", std::strerror(errno)));
    struct stat st {};
    // The size limit applies before the buffer is allocated. An empty file gets past this point
    // and is turned down by the parser.
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MAX_KEY_FILE_BYTES) {
      ::close(fd);
      return make_error("the file is not a key file");
    }
    // Sized once, before reading, so the string does not reallocate while it holds key bytes.
    text.s.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read() may return fewer bytes than asked for, so the loop goes on from `got`. If the file
    // ends early, the loop stops and the size comparison below reports it.
    while (got < text.s.size()) {
      ssize_t n = ::read(fd, text.s.data() + got, text.s.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    int e = errno;
    ::close(fd);
    if (got != text.s.size()) return make_error(fmt::format("cannot read the file: {}", std::strerror(e)));
  }
  if (ppk::looks_like_ppk(text.s)) {
    std::optional<std::string_view> pp;
    // Keeps "no passphrase" apart from a given one, and refers to the caller's string without
    // copying the secret.
    if (passphrase) pp = *passphrase;
    return ppk::import_ppk_private_key(text.s, pp);
  }
  ssh_key key = nullptr;
  // The two null arguments mean no passphrase callback, so an encrypted key without a passphrase
  // fails here instead of asking for one.
  int rc = ssh_pki_import_privkey_base64(text.s.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr, nullptr,
                                         &key);
  if (rc != SSH_OK || !key) {
    return make_error(passphrase ? "the key could not be decrypted with this passphrase, or is not a supported private key"
                                 : "the key is not a supported private key, or it is encrypted and needs a passphrase");
  }
  return key;
}

}  // namespace

void set_client_options(const ClientOptions& options) {
  std::lock_guard l(g_options_mutex);
  g_options = options;
}

ClientOptions client_options() {
  std::lock_guard l(g_options_mutex);
  return g_options;
}

std::pair<std::string, uint16_t> parse_host_and_port(std::string_view input, uint16_t default_port) {
  std::string_view s = platform::text::trim(input);
  strip_trailing_slashes(s);
  if (s.substr(0, 6) == "ssh://") {
    s.remove_prefix(6);
    strip_trailing_slashes(s);
  }
  // Splits at the last '@', since a user name may contain one itself. The user part is dropped
  // here; the login name comes from the connect settings.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  // Brackets separate an IPv6 address from its port: "[::1]:2200" gives "::1" and 2200. Without a
  // closing bracket the text falls through to the colon count below.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']', 1);
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      uint16_t port = default_port;
      if (close + 1 < s.size() && s[close + 1] == ':') {
        if (auto p = parse_port(s.substr(close + 2))) port = *p;
      }
      return {host, port};
    }
  }
  // Exactly one colon means host and port. A bare IPv6 address such as "::1" has more, so it is
  // kept whole with the default port.
  size_t colons = static_cast<size_t>(std::count(s.begin(), s.end(), ':'));
  if (colons == 1) {
    auto c = s.find(':');
    auto p = parse_port(s.substr(c + 1));
    return {std::string(s.substr(0, c)), p ? *p : default_port};
  }
  return {std::string(s), default_port};
}

Result<fs::path> resolve_private_key_path(std::string_view raw, base::AppHandle& app) {
  std::string_view s = platform::text::trim(raw);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  // Tested after trimming and unquoting, so input of blanks or quotes alone is reported as no
  // path.
  if (s.empty()) return make_error("No private key path provided");
  // System calls stop at the first NUL and would open a different, shorter path.
  if (s.find('\0') != std::string_view::npos) return make_error("Invalid path: contains control characters");
  fs::path path;
  // Only "~" alone and "~/" or "~\" are expanded; "~name/key" stays as typed. Without HOME the
  // tilde is kept literally.
  if (s == "~") {
    auto h = home_dir();
    path = h ? *h : fs::path(std::string(s));
  } else if (s.size() >= 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\')) {
    auto h = home_dir();
    path = h ? *h / std::string(s.substr(2)) : fs::path(std::string(s));
  } else {
    path = fs::path(std::string(s));
  }
  if (ends_with_pub(path)) {
    // Drops the last extension: "id_ed25519.pub" becomes "id_ed25519". The error_code overload
    // returns false instead of throwing when the path cannot be examined. Paths without .pub are
    // returned without checking that they exist.
    fs::path candidate = path;
    candidate.replace_extension();
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      emit_log(app, fmt::format("Selected key had .pub extension; using matching private key '{}'", candidate.string()));
      return candidate;
    }
    return make_error(fmt::format(
        "Selected file '{}' is a public key (.pub), and no matching private key was found at '{}'. Please select your "
        "private key file (without .pub).",
        path.string(), candidate.string()));
  }
  return path;
}

// Tries the agent's identities in the order listed until the server accepts one, the list ends or
// the connection closes. Success returns at once; otherwise the most recent specific error is
// returned in preference to the general text.
Result<void> authenticate_with_system_agent(sshconn::Connection& conn, const std::string& username,
                                            base::AppHandle& app, Clock::time_point deadline) {
  emit_log(app, "Connecting to SSH agent via SSH_AUTH_SOCK...");
  auto client = agent::connect_system_ssh_agent();
  if (!client) return make_error(client.error());
  // time_point::max() stands for no limit, in which case the client keeps its state without a
  // deadline. Otherwise the listing and each signature share this one point in time.
  if (deadline != Clock::time_point::max()) client.value()->set_deadline(deadline);
  auto ids = client.value()->list_identities();
  if (!ids) return make_error(fmt::format("Failed to query identities from SSH agent: {}", ids.error()));
  if (ids->empty()) {
    emit_log(app, "SSH agent is running, but no identities are loaded.");
    return make_error("SSH agent is running but holds no keys. Add a key with 'ssh-add' or unlock your SSH agent.");
  }
  const size_t n = ids->size();
  emit_log(app, fmt::format("Found {} identit{} in SSH agent. Negotiating authentication...", n, n == 1 ? "y" : "ies"));
  auto best = conn.best_rsa_hash(deadline);
  // None is taken to mean that the server announced no SHA-2 hash. Certificates then use Sha256,
  // and plain RSA keys go through the full order.
  const bool announced = best != sshconn::BestRsaHash::None;

  auto proxy = agent::ProxyAgent::start(client.value());
  if (!proxy) return make_error(fmt::format("Failed to query identities from SSH agent: {}", proxy.error()));
  auto& px = *proxy.value();
  bool handed_over = false;
  std::optional<std::string> last_error;

  // Makes one attempt with one identity and one hash. The identity must be exposed before
  // auth_agent(), because libssh asks the proxy for the listing during that call. Afterwards the
  // listing is emptied again until the next attempt.
  auto attempt = [&](const agent::Identity& id, sshconn::BestRsaHash hash) -> sshconn::AuthResult {
    px.expose(id, to_agent_hash(hash));
    if (!handed_over) {
      px.release_libssh_fd();  // libssh owns and closes its end from the first hand-over on
      handed_over = true;
    }
    auto r = conn.auth_agent(username, px.libssh_fd(), hash, id.is_rsa(), deadline);
    px.expose_none();
    // Taken after each attempt, even an accepted one, so an old error cannot be blamed on a later
    // key. A failed signature becomes Error rather than a rejection, which lets the key loop below
    // go on to the next hash.
    if (auto sign_err = px.take_sign_error(); sign_err && r.outcome != sshconn::AuthOutcome::Accepted) {
      r.outcome = sshconn::AuthOutcome::Error;
      r.error = *sign_err;
    }
    return r;
  };

  for (const auto& id : *ids) {
    if (conn.is_closed()) break;
    if (id.is_certificate()) {
      sshconn::BestRsaHash hash = sshconn::BestRsaHash::None;
      // A certificate gets one attempt. RSA certificates use the announced hash, or Sha256 if
      // there is none; other types have no hash to choose and stay at None.
      if (id.is_rsa()) hash = announced ? best : sshconn::BestRsaHash::Sha256;
      std::string label = agent::attempt_label(id.key_algorithm, id.comment);
      emit_log(app, fmt::format("Trying SSH agent certificate {}...", label));
      auto r = attempt(id, hash);
      if (r.outcome == sshconn::AuthOutcome::Accepted) {
        emit_log(app, fmt::format("Authentication verified via SSH agent certificate ({}).", label));
        return {};
      }
      if (r.outcome == sshconn::AuthOutcome::Error) last_error = r.error;
      continue;
    }
    // Keys other than RSA have a single signature algorithm, so one attempt with None is enough.
    std::vector<sshconn::BestRsaHash> candidates = {sshconn::BestRsaHash::None};
    if (id.is_rsa()) candidates = rsa_hash_order(best, announced);
    for (auto hash : candidates) {
      if (conn.is_closed()) break;
      // For RSA the label names the signature algorithm being tried, so the log tells the attempts
      // with one key apart.
      std::string alg = id.is_rsa() ? rsa_label(hash) : id.key_algorithm;
      std::string label = agent::attempt_label(alg, id.comment);
      emit_log(app, fmt::format("Trying SSH agent key {}...", label));
      auto r = attempt(id, hash);
      if (r.outcome == sshconn::AuthOutcome::Accepted) {
        emit_log(app, fmt::format("Authentication verified via SSH agent ({}).", label));
        return {};
      }
      if (r.outcome == sshconn::AuthOutcome::Error) {
        // An Error may concern this hash alone, for example an agent that cannot sign with
        // SHA-512, so the next hash is tried. A rejection by the server ends the loop for this
        // key.
        last_error = r.error;
        continue;
      }
      break;  // rejected by the server: the next identity
    }
  }
  emit_log(app, "Authentication failed: none of the SSH agent keys were accepted by server.");
  // May stem from an earlier identity than the last one tried, since plain rejections do not
  // replace it.
  if (last_error) return make_error(*last_error);
  return make_error("Authentication failed: none of the keys in your SSH agent were accepted by the server");
}

namespace {

Result<void> authenticate_with_key_file(sshconn::Connection& conn, const SshConnectConfig& config, const KeyFileAuth& k,
                                        base::AppHandle& app, Clock::time_point deadline) {
  auto path = resolve_private_key_path(k.path, app);
  if (!path) return make_error(path.error());
  std::optional<std::string> passphrase;
  // An empty passphrase is treated as none, so the failure text says the key may need one.
  if (k.passphrase && !k.passphrase->empty()) passphrase = *k.passphrase;
  auto loaded = load_private_key(*path, passphrase);
  if (!loaded) {
    // Can still be true after resolving: for "id.pub.pub" the resolver returns "id.pub" if that
    // file exists.
    if (ends_with_pub(*path)) {
      return make_error(fmt::format(
          "Failed to load private key: '{}' is a public key (.pub). Please select the matching private key file "
          "(without the .pub extension).",
          path->string()));
    }
    return make_error(fmt::format("Failed to load private key '{}': {}", path->string(), loaded.error()));
  }
  // Takes ownership right after loading, so the key is freed on each return below.
  KeyHolder key{loaded.value()};
  auto type = ssh_key_type(key.key);
  bool rsa = type == SSH_KEYTYPE_RSA;
  std::vector<std::pair<sshconn::BestRsaHash, std::string>> attempts;
  // Only RSA keys have a choice of signature hash. Asking the server which it prefers is skipped
  // for the other types.
  if (rsa) {
    auto best = conn.best_rsa_hash(deadline);
    for (auto h : rsa_hash_order(best, best != sshconn::BestRsaHash::None)) attempts.emplace_back(h, rsa_label(h));
  } else {
    const char* name = ssh_key_type_to_char(type);
    attempts.emplace_back(sshconn::BestRsaHash::None, name ? name : "unknown");
  }
  std::optional<std::string> last_error;
  // Unlike the agent loop, a rejection does not end the search: the remaining hashes are tried
  // too, until one is accepted or the connection closes.
  for (auto& [hash, label] : attempts) {
    emit_log(app, fmt::format("Attempting public key authentication ({})...", label));
    auto r = conn.auth_private_key(config.username, key.key, hash, deadline);
    if (r.outcome == sshconn::AuthOutcome::Accepted) {
      emit_log(app, fmt::format("Authentication verified ({}).", label));
      return {};
    }
    if (r.outcome == sshconn::AuthOutcome::Error) last_error = r.error;
    if (conn.is_closed()) break;
  }
  emit_log(app, "Authentication failed: private key rejected by server");
  if (last_error) return make_error(*last_error);
  return make_error("Authentication failed: private key rejected");
}

// The connect and the host-key check, run off the caller's thread so the budget can tick.
struct ConnectState {
  // Guards done, connect_error and refused. The worker and the waiting caller share the struct
  // through a shared_ptr, because after a timeout the worker may outlive the caller's frame.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> connect_error;  // libssh's text
  bool refused = false;                      // the handler refused the key
  // Atomic because the handshake reads it without the mutex. Once set, a handshake that still
  // succeeds is not followed by a host-key question.
  std::atomic<bool> abandon{false};
};

}  // namespace

Result<std::shared_ptr<ActiveSession>> spawn_ssh_session(base::AppHandle& app, const SshConnectConfig& config,
                                                         const std::string& session_id, state::AppState* state) {
  // Copied once, so changes to the options during the connect do not affect this attempt.
  const ClientOptions opts = client_options();
  if (config.host.find('\0') != std::string::npos || config.username.find('\0') != std::string::npos) {
    return make_error(NUL_IN_CONNECT);
  }
  // A port typed with the host wins: "host:2222" with a configured port of 22 connects to 2222.
  auto [host, port] = parse_host_and_port(config.host, config.port);
  const std::string trimmed_user(platform::text::trim(config.username));
  log::info(SESSION_TARGET, "Connecting to SSH server at {}:{} as '{}'", host, port, trimmed_user);
  emit_log(app, fmt::format("Connecting to SSH server at {}:{}...", host, port));
  emit_log(app, "Establishing TCP socket & SSH transport handshake...");

  auto handler = std::make_shared<SshClientHandler>(app, host, port, opts.host_key_prompt_timeout);
  // Taken from the handler before the worker starts. This thread reads them while the handler is
  // at work on the other one.
  auto prompt_pending = handler->prompt_pending;
  auto failure = handler->failure_message;

  sshconn::ConnectionSettings settings = opts.connection;
  // Prefer the host-key algorithms already stored for this host, so a known host is checked
  // against the key it is known by.
  settings.host_key_algorithms = known_hosts::preferred_host_key_algorithms(app, known_hosts::host_id(host, port));
  auto conn = sshconn::Connection::start(settings);

  auto st = std::make_shared<ConnectState>();
  // Captures copies and shared pointers and nothing from this frame, so the thread can run on
  // after a timeout has made the function return.
  std::thread worker([st, conn, handler, host = host, port = port] {
    // Gets no deadline of its own. The loop below keeps the time and ends the handshake through
    // `abandon` and disconnect().
    auto hs = conn->handshake(host, port, Clock::time_point::max(), &st->abandon);
    bool refused = false;
    std::optional<std::string> err;
    if (!hs) {
      err = hs.error();
    } else if (st->abandon) {
      // A successful handshake hands over the host key, which must be freed here and in the branch
      // below.
      ssh_key_free(hs->host_key);
      err = "cancelled";
    } else {
      // May put a question to the user and wait for the answer, which is one reason this runs on
      // the worker.
      bool ok = handler->check_server_key(hs->host_key);
      ssh_key_free(hs->host_key);
      if (!ok) refused = true;
    }
    // The results are set together under the lock, so the waiting side cannot see `done` without
    // the matching error or refusal.
    std::lock_guard l(st->m);
    st->done = true;
    st->connect_error = err;
    st->refused = refused;
    st->cv.notify_all();
  });

  // The budget: ticks that pass while a host-key question is open do not count.
  auto remaining = opts.connect_budget;
  bool timed_out = false;
  {
    std::unique_lock l(st->m);
    while (!st->done) {
      // Returns true once the worker is done. False means a full tick has passed, which is then
      // charged to the budget unless a question is open.
      if (st->cv.wait_for(l, opts.budget_tick, [&] { return st->done; })) break;
      if (prompt_pending->load()) continue;
      // Takes off no more than is left, so the budget stops at zero. With 250 ms and ticks of 100
      // ms it goes 150, 50, 0.
      remaining -= std::min(remaining, opts.budget_tick);
      if (remaining.count() <= 0) {
        timed_out = true;
        break;
      }
    }
  }
  if (timed_out) {
    // Set before disconnect(), so the worker already sees the cancellation when its handshake
    // breaks off. Joining here could block for as long as the handshake does, so the thread is
    // detached instead.
    st->abandon = true;
    conn->disconnect();
    worker.detach();  // it ends once the handshake returns; it owns only shared state
    return make_error(fmt::format("Connection to {}:{} timed out after 10 seconds", host, port));
  }
  // After the join the results can be read without the lock.
  worker.join();
  if (st->connect_error || st->refused) {
    conn->disconnect();
    // The handler's message, when it left one, explains a host-key problem better than the
    // library's text, so it comes first.
    if (auto msg = failure->take()) {
      emit_log(app, *msg);
      return make_error(*msg);
    }
    return make_error(fmt::format("Failed to connect to {}:{}: {}", host, port,
                                  st->connect_error ? *st->connect_error : std::string("host key refused")));
  }

  emit_log(app, fmt::format("Authenticating as '{}' ({})...", config.username, config.auth.label()));
  // Authentication (and the agent) get the connect budget, so a stalled server cannot hang the connect.
  const auto auth_deadline = Clock::now() + opts.connect_budget;
  Result<void> auth = {};
  // Runs the one method held by the variant, with no fallback to another. The final else covers
  // the agent.
  if (auto* pw = std::get_if<PasswordAuth>(&config.auth.method)) {
    auto r = conn->auth_password(config.username, pw->password, auth_deadline);
    // Keeps a failure of the exchange, reported with its own text, apart from a password the
    // server turned down.
    if (r.outcome == sshconn::AuthOutcome::Error) {
      auth = make_error(fmt::format("Password auth error: {}", r.error));
    } else if (r.outcome != sshconn::AuthOutcome::Accepted) {
      emit_log(app, "Authentication failed: invalid password");
      auth = make_error("Authentication failed: invalid password");
    }
  } else if (auto* kf = std::get_if<KeyFileAuth>(&config.auth.method)) {
    auth = authenticate_with_key_file(*conn, config, *kf, app, auth_deadline);
  } else {
    auth = authenticate_with_system_agent(*conn, config.username, app, auth_deadline);
  }
  // Disconnects before returning, as do the later failure paths, because no session has taken over
  // the connection yet.
  if (!auth) {
    conn->disconnect();
    return make_error(auth.error());
  }

  emit_log(app, "Authentication verified. Opening channel & requesting PTY shell...");
  // The terminal and the environment variable are queued before the shell, since they must be in
  // place when the server starts it.
  auto channel = conn->open_session_channel();
  if (!channel) {
    conn->disconnect();
    return make_error(fmt::format("Failed to open channel: {}", channel.error()));
  }
  auto& shell = channel.value();
  // Sent in order without waiting for answers: a server that refuses a terminal (SFTP-only accounts)
  // still gives a usable session, and the terminal shows whatever the server sends.
  if (auto r = shell->queue_pty(config.term, config.cols, config.rows); !r) {
    conn->disconnect();
    return make_error(fmt::format("Failed to request PTY: {}", r.error()));
  }
  (void)shell->queue_env("COLORTERM", "truecolor");  // a refusal is not a failure
  if (auto r = shell->queue_shell(); !r) {
    conn->disconnect();
    return make_error(fmt::format("Failed to request shell: {}", r.error()));
  }
  emit_log(app, "PTY Shell ready. Connection established.");

  auto session = std::make_shared<ActiveSession>(session_id, host, port, trimmed_user);
  // Passes the connection and the shell channel to the session, which carries on the input and
  // output from here.
  session->start_io(app, state, conn, shell);
  return session;
}

}  // namespace tarnvale::ssh
