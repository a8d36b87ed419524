/*
 * Starts an SFTP server process on a temporary folder, connects a client to it over pipes, and
 * lets a test prepare files and look at the requests made. The constructor makes the folder first,
 * because the server's arguments and working directory come from it, and then connects. A failed
 * connection does not throw: the client stays null and the reason is kept as the start error.
 * Request queries read the log file again on each call, so they show what has been written up to
 * then.
 */
#include "support/sftp_test_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/sftpclient/pipe_transport.hpp"

namespace tarnvale::support {
namespace fs = std::filesystem;
using namespace tarnvale::platform::sftpclient;

std::string sftp_proxy_script() { return std::string(TARNVALE_SOURCE_DIR) + "/tests/support/sftp_slow_proxy.py"; }

std::string random_bytes(size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so one seed gives the same bytes on each run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::optional<std::pair<unsigned, unsigned>> test_user_ids() {
  passwd* pw = ::getpwnam("tarnvale-test");
  if (!pw) return std::nullopt;
  return std::make_pair(unsigned(pw->pw_uid), unsigned(pw->pw_gid));
}

SftpTestServer::SftpTestServer(SftpProxyOptions proxy, Settings settings) : proxy_(std::move(proxy)), settings_(settings) {
  char tmpl[] = "/tmp/tarnvale-sftp-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  // Resolves symbolic links in the temporary path, so that it compares equal to the real paths a
  // server reports.
  root_ = fs::canonical(root_);
  // The log lies beside the root, not in it, so it does not turn up in listings of the root.
  log_ = root_.string() + ".log";
  if (proxy_.as_test_user) {
    if (auto ids = test_user_ids()) {
      // mkdtemp makes the folder for its owner only, so the test user has to own it to work there.
      // The log is created here so that it can be handed over too.
      [[maybe_unused]] int rc = ::chown(root_.c_str(), ids->first, ids->second);
      std::ofstream(log_).flush();
      rc = ::chown(log_.c_str(), ids->first, ids->second);
    }
  }
  auto c = connect_again();
  client_ = c;
}

SftpTestServer::~SftpTestServer() {
  client_.reset();
  std::error_code ec;
  // Entries made read-only by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because the change would hit their target, which may lie outside the root.
    // Rights are added before the iterator moves on, so it can then enter a folder that was
    // closed.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
  fs::remove(log_, ec);
}

std::vector<std::string> SftpTestServer::server_argv() const {
  std::vector<std::string> argv;
  if (proxy_.as_test_user) {
    if (auto ids = test_user_ids()) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(ids->first), "--regid=" + std::to_string(ids->second),
              "--clear-groups"};
    }
  }
  if (!proxy_.use_proxy) {
    argv.insert(argv.end(), {"/usr/lib/openssh/sftp-server", "-d", root_.string()});
    return argv;
  }
  // With args {"--delay", "REALPATH=5"} the command ends in: --log <log> --delay REALPATH=5 -- -d
  // <root>.
  argv.insert(argv.end(), {"/usr/bin/python3", sftp_proxy_script(), "--log", log_.string()});
  for (const auto& a : proxy_.args) argv.push_back(a);
  argv.push_back("--");
  argv.push_back("-d");
  argv.push_back(root_.string());
  return argv;
}

std::shared_ptr<Client> SftpTestServer::connect_again() {
  auto t = PipeTransport::spawn(server_argv(), root_);
  if (!t) {
    start_error_ = t.error();
    return nullptr;
  }
  pid_ = t.value()->pid();
  auto c = Client::start(std::move(t.value()), settings_, Clock::now() + std::chrono::seconds(10));
  if (!c) {
    start_error_ = c.error().text;
    return nullptr;
  }
  return c.value();
}

std::vector<std::string> SftpTestServer::request_log() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

size_t SftpTestServer::count_requests(const std::string& type) const {
  size_t n = 0;
  for (const auto& l : request_log()) {
    // The space after the type keeps OPEN from also counting "REQ OPENDIR 20 /x".
    if (l.rfind("REQ " + type + " ", 0) == 0) ++n;
  }
  return n;
}

std::vector<std::string> SftpTestServer::request_paths(const std::string& type) const {
  std::vector<std::string> out;
  for (const auto& l : request_log()) {
    std::string head = "REQ " + type + " ";
    if (l.rfind(head, 0) != 0) continue;
    // Skips the length field: "REQ STAT 21 /tmp/a b" gives "/tmp/a b", spaces included. A line
    // with no path gives an empty string, so the result has as many entries as count_requests()
    // counts.
    auto sp = l.find(' ', head.size());
    out.push_back(sp == std::string::npos ? "" : l.substr(sp + 1));
  }
  return out;
}

void SftpTestServer::clear_log() const { std::ofstream(log_, std::ios::trunc); }

void SftpTestServer::write_file(const std::string& rel, const std::string& content) const {
  fs::create_directories((root_ / rel).parent_path());
  std::ofstream(root_ / rel, std::ios::binary) << content;
}

std::string SftpTestServer::read_file(const std::string& rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SftpTestServer::make_dir(const std::string& rel) const { fs::create_directories(root_ / rel); }

}  // namespace tarnvale::support
