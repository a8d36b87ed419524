// ftp_connect: opens an FTP or FTPS session and registers it under a new "ftp-" id.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {
namespace {

// Progress lines are best effort: anything thrown while building the JSON or emitting the event is
// swallowed here, so ftp_connect can call this at any point without a guard of its own.
void connect_log(lib::Context& c, const std::string& line) {
  try {
    c.app.emit(ssh::CONNECT_LOG_EVENT, nlohmann::ordered_json(line));
  } catch (...) {
    // A line that cannot be delivered does not stop the connect.
  }
}

lib::Reply ftp_connect(lib::Context& c) {
  ftp::FtpConnectParams p;
  p.host = c.args.get<std::string>("host");
  p.port = c.args.get<uint16_t>("port");
  p.username = c.args.get<std::string>("username");
  auto password = c.args.opt<std::string>("password");
  p.password = password.value_or("");
  p.secure = c.args.get<bool>("secure");
  p.allow_invalid_certs = c.args.opt<bool>("allowInvalidCerts").value_or(false);

  connect_log(c, fmt::format("Connecting to {} server at {}:{}...", p.secure ? "FTPS" : "FTP", p.host, p.port));
  connect_log(c, fmt::format("Authenticating as '{}'...", p.username));
  const std::string id = "ftp-" + platform::text::uuid_v4();
  // Starts as a failure only so that the variable exists outside the try; connect either
  // overwrites it or throws, and the throw returns below.
  Result<ftp::ConnectedStream> connected = ftp::fail("");
  try {
    connected = ftp::ActiveFtpSession::connect(p);
  } catch (const std::exception& e) {
    // An exception gets the worker prefix, while a failure that connect returns as a result is
    // passed on below with its own text.
    return lib::Reply::error(fmt::format("FTP worker thread failed: {}", e.what()));
  }
  if (!connected) return lib::Reply::error(connected.error());
  auto session = std::make_shared<ftp::ActiveFtpSession>(id, p, std::move(connected.value()));
  connect_log(c, "FTP authentication successful. Session ready.");
  // This must come before add_ftp_session, because the move there leaves the local pointer empty.
  session->open_transfer_connection_in_background();
  c.state.add_ftp_session(std::move(session));
  return lib::Reply::value(nlohmann::ordered_json(id));
}

}  // namespace

void register_ftp_commands(lib::Registry& r) { r.add("ftp_connect", ftp_connect); }

}  // namespace tarnvale::commands
