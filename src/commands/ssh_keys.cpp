// Host-key answers and the hosts of the user's OpenSSH client configuration.
#include "commands/families.hpp"
#include "platform/runtime/task_pool.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/ssh_config.hpp"

namespace tarnvale::commands {

void register_ssh_keys_commands(lib::Registry& r) {
  r.add("ssh_host_key_respond", [](lib::Context& c) {
    auto request_id = c.args.get<std::string>("requestId");
    auto accept = c.args.get<bool>("accept");
    return lib::Reply::value(lib::Json(ssh::resolve_host_key_prompt(request_id, accept)));
  });

  r.add("ssh_list_config_hosts", [](lib::Context& c) {
    // The reading runs as its own task on the blocking pool; an abrupt end of it becomes the error text.
    auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(),
                                                   [] { return ssh::ssh_config::load_user_ssh_config_hosts(); });
    auto done = rx.get();
    if (!done) return lib::Reply::error(fmt::format("Failed to read SSH config task: {}", done.error()));
    auto& hosts = done.value();
    if (!hosts) return lib::Reply::error(hosts.error());
    lib::OrderedJson out = lib::OrderedJson::array();
    for (const auto& h : hosts.value()) out.push_back(h.to_json());
    return lib::Reply::value(out);
  });
}

}  // namespace tarnvale::commands
