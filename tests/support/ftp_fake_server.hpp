#pragma once
// A scripted plain FTP server in the test process, for cases where the exact command sequence is
// the behaviour under test. It records every command line (the password replaced) per connection
// and answers by a default dialogue that a test overrides verb by verb.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::test {

class FakeFtpServer {
 public:
  // What a handler answers: a reply text without CR LF (lines joined by "\n"), or DROP to close
  // the connection without a reply. Nothing falls back to the default dialogue.
  static constexpr const char* DROP = "<drop>";
  struct Call {
    int conn;         // 1 for the first connection, 2 for the next...
    std::string verb;  // upper case
    std::string arg;
  };
  using Handler = std::function<std::optional<std::string>(const Call&)>;

  FakeFtpServer();
  ~FakeFtpServer();

  int port() const { return port_; }
  // Overrides one verb (upper case). Thread-safe.
  void on(const std::string& verb, Handler h);
  // The LIST text of a folder (lines with CR LF), keyed by the folder the connection is in.
  void set_listing(const std::string& folder, std::string text);
  void set_file(const std::string& path, std::string content);
  // The address the 227 reply names ("h1,h2,h3,h4"); its listener is always on 127.0.0.1.
  void set_pasv_address(std::string a) {
    std::lock_guard l(mutex_);
    pasv_address_ = std::move(a);
  }
  std::optional<std::string> file(const std::string& path) const;
  // "conn: VERB arg" for each command received, in order.
  std::vector<std::string> log() const;
  std::vector<std::string> verbs(int conn) const;
  int connections() const { return conn_count_.load(); }

 private:
  void accept_loop();
  void serve(int fd, int conn);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_count_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> listings_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> log_;
  std::vector<Call> calls_;
  std::string pasv_address_ = "127,0,0,1";
};

}  // namespace tarnvale::test
