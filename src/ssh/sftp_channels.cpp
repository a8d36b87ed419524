/*
 * Opens SFTP sessions over a session's SSH connection and decides which callers share them.
 * open_sftp_subsystem does one opening under one deadline; get_sftp caches its result as the
 * primary channel, and get_transfer_sftp spreads transfers over a small pool, falling back to the
 * primary. The primary lock is held during an opening, the pool lock is not, so places in the pool
 * are reserved by a counter. Both stores check the closed flag first.
 */
#include "ssh/sftp_channels.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/sftpclient/channel_transport.hpp"

namespace tarnvale::ssh {
namespace {

constexpr const char* LOG_TARGET = "app_lib::ssh::session";
constexpr const char* INIT_TIMEOUT_TEXT =
    "SFTP session initialization timed out after 15s. Ensure SFTP subsystem is enabled on the server.";

std::mutex g_mutex;  // guards the options and the opener
SftpChannelOptions g_options;
SftpTransportOpener g_opener;

// Needs pool_lock held and a pool that is not empty, as the modulo would divide by zero. With four
// channels, a counter value of 5 picks index 1.
SftpSession pick_round_robin(SftpChannelSlots& c) {
  std::size_t i = c.next.fetch_add(1);
  return c.pool[i % c.pool.size()];
}

void drop_closed_from_pool(SftpChannelSlots& c, const std::string& session_id) {
  std::erase_if(c.pool, [&](const SftpSession& s) {
    if (!s->is_closed()) return false;
    log::debug(LOG_TARGET, "Dropping closed transfer SFTP channel of session '{}'", session_id);
    return true;
  });
}

}  // namespace

void set_sftp_channel_options(const SftpChannelOptions& options) {
  std::lock_guard l(g_mutex);
  g_options = options;
}

SftpChannelOptions sftp_channel_options() {
  std::lock_guard l(g_mutex);
  return g_options;
}

void set_sftp_transport_opener(SftpTransportOpener opener) {
  std::lock_guard l(g_mutex);
  g_opener = std::move(opener);
}

Result<SftpSession> open_sftp_subsystem(ActiveSession& session) {
  SftpChannelOptions options;
  SftpTransportOpener opener;
  {
    // Copied out so that the slow opening runs without g_mutex and sees one consistent pair.
    std::lock_guard l(g_mutex);
    options = g_options;
    opener = g_opener;
  }
  // One time limit for both steps: if the channel takes 4 of the default 15 seconds, the client
  // start has 11 left.
  auto deadline = std::chrono::steady_clock::now() + options.init_timeout;
  Result<std::unique_ptr<platform::sftpclient::Transport>> transport =
      make_error("Failed to open SFTP channel: the session has no SSH connection");
  if (opener) {
    transport = opener(session, deadline);
  } else if (auto conn = session.connection()) {
    transport = platform::sftpclient::open_sftp_channel(*conn, deadline);
  }
  if (!transport) return make_error(transport.error());
  auto client = platform::sftpclient::Client::start(std::move(transport.value()), options.client, deadline);
  if (!client) {
    if (client.error().timed_out()) return make_error(INIT_TIMEOUT_TEXT);
    return make_error(fmt::format("Failed to initialize SFTP session: {}", client.error().text));
  }
  return client.value();
}

Result<SftpSession> get_sftp(ActiveSession& session) {
  auto* c = &session.sftp_slots();
  // Held across the opening, so a concurrent first caller waits here and then finds the channel
  // ready.
  std::lock_guard l(c->primary_lock);
  if (c->primary && c->primary->is_closed()) {
    log::info(LOG_TARGET, "Primary SFTP channel of session '{}' was closed; opening a new one", session.session_id);
    c->primary.reset();
  }
  if (c->primary) return c->primary;
  log::info(LOG_TARGET, "Opening primary SFTP subsystem channel for session '{}'", session.session_id);
  auto s = open_sftp_subsystem(session);
  if (!s) return s;
  log::info(LOG_TARGET, "Primary SFTP session initialized for session '{}'", session.session_id);
  if (!session.is_closed()) c->primary = s.value();  // a closed session keeps no channel
  return s;
}

Result<SftpSession> get_transfer_sftp(ActiveSession& session) {
  auto* c = &session.sftp_slots();
  {
    // Channels are opened outside the lock, so that the first transfers of a folder open theirs
    // at once and transfers on pooled channels never wait for an opening.
    std::lock_guard l(c->pool_lock);
    drop_closed_from_pool(*c, session.session_id);
    // Openings count as taken places: two pooled and two opening make four, so the caller shares
    // one of the two pooled.
    bool full = c->pool.size() + c->pool_opening >= TRANSFER_SFTP_POOL_SIZE;
    if (full && !c->pool.empty()) return pick_round_robin(*c);
    if (!full) ++c->pool_opening;
    else c = nullptr;  // every pooled channel is still being opened
  }
  if (!c) return get_sftp(session);
  auto s = open_sftp_subsystem(session);
  std::unique_lock l(c->pool_lock);
  // Gives back the reservation whether or not the opening worked; a kept channel enters the pool
  // under this same lock.
  --c->pool_opening;
  if (s) {
    if (session.is_closed()) return s;  // a closed session keeps no channel
    c->pool.push_back(s.value());
    log::debug("app_lib::commands::sftp", "Opened transfer SFTP channel {}/{} for session '{}'", c->pool.size(),
               TRANSFER_SFTP_POOL_SIZE, session.session_id);
    return s;
  }
  log::debug("app_lib::commands::sftp",
             "Could not open extra transfer SFTP channel for '{}' ({}); reusing existing SFTP session",
             session.session_id, s.error());
  // Other transfers may have filled the pool during the failed opening.
  if (!c->pool.empty()) return pick_round_robin(*c);
  // get_sftp may wait through an opening of its own, which must not block the pool.
  l.unlock();
  return get_sftp(session);
}

void drop_sftp_channels(ActiveSession& session) { session.sftp_slots().drop(); }

// Counts finished openings only, and includes closed channels until the next get_transfer_sftp
// removes them.
std::size_t transfer_sftp_pool_size(ActiveSession& session) {
  auto& c = session.sftp_slots();
  std::lock_guard l(c.pool_lock);
  return c.pool.size();
}

}  // namespace tarnvale::ssh
