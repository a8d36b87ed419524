#pragma once
// The local HTTPS update service (update_service.py) for the updater tests: a test CA, a server
// certificate for 127.0.0.1 and localhost, and an Ed25519 signing key, all made at start.
//
//   support::UpdateService svc;                       // starts at once (throws on failure)
//   svc.add_file("pkg.deb", bytes);                   // served at svc.url("/files/pkg.deb")
//   auto sig = svc.sign(bytes);                       // base64 Ed25519 signature
//   auto s = svc.settings("/204/update");             // updater settings pointing at the service
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/settings.hpp"

namespace tarnvale::support {

class UpdateService {
 public:
  UpdateService();
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  uint16_t port() const { return port_; }
  uint16_t proxy_port() const { return proxy_port_; }  // the tunnelling (CONNECT) proxy beside it
  std::string proxy_log() const;                      // "<host>:<port>" a line, one per tunnel
  const std::filesystem::path& dir() const { return dir_; }
  std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>
  std::string public_key() const;                   // base64 of the raw 32-byte key
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string requests_log() const;                 // "<path> <user agent>" a line

  void add_file(const std::string& name, const std::string& bytes) const;
  void add_reply(const std::string& name, const std::string& json_body) const;  // /json/<name>/...
  std::string sign(const std::string& bytes) const;

  // Endpoint at `endpoint_path`; trusted: 127.0.0.1 (not "localhost"), domain "tarnvale.test".
  updater::UpdateSettings settings(const std::string& endpoint_path = "/204/update") const;
  // The same settings as a JSON file for the test builds of the harness and the window.
  std::filesystem::path write_settings_file(const std::string& endpoint_path) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t proxy_port_ = 0;
};

}  // namespace tarnvale::support
