// SSH commands: sessions and the terminal (connect, keystrokes, window size, disconnect, list,
// history, attach), host-key answers and the hosts of the user's OpenSSH client configuration.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/client.hpp"
#include "ssh/session.hpp"
#include "ssh/ssh_config.hpp"
#include "ssh/types.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {

namespace {

// Never returns null: an unknown id leaves by a thrown CommandError, so the handlers use the
// pointer without checking it. Holding the shared pointer keeps the session object alive for the
// whole command, even if it is removed from the state meanwhile.
std::shared_ptr<ssh::ActiveSession> find_session(lib::Context& c, const std::string& id) {
  auto s = c.state.get_session(id);
  if (!s) throw lib::CommandError(base::session_not_found(id));
  return s;
}

// Declared early because the definition stands below its first use; both unnamed blocks are the
// same namespace within this file.
void register_ssh_keys(lib::Registry& r);

}  // namespace

void register_ssh_commands(lib::Registry& r) {
  register_ssh_keys(r);
  r.add("ssh_connect", [](lib::Context& c) {
    auto config = c.args.get<ssh::SshConnectConfig>("config");
    // The id is chosen before the session starts because spawn_ssh_session needs it; the same id
    // is the answer to the caller.
    std::string id = platform::text::uuid_v4();
    auto session = ssh::spawn_ssh_session(c.app, config, id, &c.state);
    if (!session) return lib::Reply::error(session.error());
    // Reached only after a successful spawn, so a failed connect adds no session here.
    c.state.add_session(session.value());
    return lib::Reply::value(lib::OrderedJson(id));
  });

  r.add("ssh_write_stdin", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto data = c.args.get<std::string>("data");
    auto s = find_session(c, id);
    // The cast only views the string's characters as bytes. The size is passed along, so a zero
    // byte in the input does not cut it short.
    auto res = s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!res) return lib::Reply::error(res.error());
    return lib::Reply::null();
  });

  r.add("ssh_write_stdin_bytes", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    // Takes a list of byte values, so input that is not valid UTF-8, such as the single byte 255,
    // can be sent, which a JSON string could not carry.
    auto data = c.args.get<std::vector<uint8_t>>("data");
    auto s = find_session(c, id);
    auto res = s->send_stdin(data);
    if (!res) return lib::Reply::error(res.error());
    return lib::Reply::null();
  });

  r.add("ssh_resize_pty", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto cols = c.args.get<uint32_t>("cols");
    auto rows = c.args.get<uint32_t>("rows");
    auto s = find_session(c, id);
    auto res = s->resize_pty(cols, rows);
    if (!res) return lib::Reply::error(res.error());
    return lib::Reply::null();
  });

  r.add("ssh_disconnect", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    // One command closes both kinds of session. The FTP sessions are tried first, and a hit ends
    // the command; otherwise the id goes to the SSH sessions. Both ways answer null.
    if (c.state.remove_ftp_session(id)) return lib::Reply::null();
    c.state.remove_session(id);
    return lib::Reply::null();
  });

  r.add("ssh_list_sessions", [](lib::Context& c) {
    lib::OrderedJson out = lib::OrderedJson::array();
    for (const auto& info : c.state.list_sessions()) out.push_back(ssh::to_ordered_json(info));
    return lib::Reply::value(out);
  });

  r.add("ssh_get_history", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto s = find_session(c, id);
    auto h = s->history_copy();
    // The history is raw terminal output and may hold bytes that are not valid UTF-8, while JSON
    // strings must be valid, hence the lossy conversion.
    return lib::Reply::value(lib::OrderedJson(platform::text::utf8_lossy(std::span<const uint8_t>(h))));
  });

  r.add("ssh_attach_stdout", [](lib::Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto channel = c.args.get<lib::Channel>("onData");
    auto s = find_session(c, id);  // an unknown id leaves the channel unattached
    // The bytes that attaching returns are the reply itself, separate from the channel whose id is
    // passed in.
    return lib::Reply::bytes(s->attach_stdout_channel(channel.id));
  });
}

namespace {

void register_ssh_keys(lib::Registry& r) {
  r.add("ssh_host_key_respond", [](lib::Context& c) {
    auto request_id = c.args.get<std::string>("requestId");
    auto accept = c.args.get<bool>("accept");
    // The prompt is matched by its request id, and the value that resolve_host_key_prompt returns
    // is the answer.
    return lib::Reply::value(lib::Json(ssh::resolve_host_key_prompt(request_id, accept)));
  });

  r.add("ssh_list_config_hosts", [](lib::Context& c) {
    // The reading runs as its own task on the blocking pool; an abrupt end of it becomes the error text.
    auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(),
                                                   [] { return ssh::ssh_config::load_user_ssh_config_hosts(); });
    auto done = rx.get();
    // Two layers of failure are checked in turn: this one means the task did not finish, and the
    // next that it finished but the reading returned an error. Only the first gets the prefix.
    if (!done) return lib::Reply::error(fmt::format("Failed to read SSH config task: {}", done.error()));
    auto& hosts = done.value();
    if (!hosts) return lib::Reply::error(hosts.error());
    // Starts as an array, so a configuration without hosts answers an empty list and not null.
    lib::OrderedJson out = lib::OrderedJson::array();
    for (const auto& h : hosts.value()) out.push_back(h.to_json());
    return lib::Reply::value(out);
  });
}

}  // namespace

}  // namespace tarnvale::commands
