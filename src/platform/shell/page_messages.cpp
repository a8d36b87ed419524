// Messages from the page: commands, window operations and byte channels.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json_depth.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/shell_internal.hpp"
#include "platform/shell/web_extension.hpp"
#include "platform/web_process/byte_answer_protocol.hpp"

namespace tarnvale::platform::shell {

namespace {
// Checks each message the page posts and answers it through a PendingReply. A message passes
// origin, size, nesting, parse and token checks before handle_message runs a command, a window
// operation or a channel change. A command's answer may arrive on another thread, so its replies
// are posted to the main thread. Large byte answers travel as a memfd or wait in byte_answers_
// until take_byte_answer hands out their parts. The page_loads_ counter ties a kept answer to the
// load that asked for it, so drop_byte_answers has to run at each page load.
constexpr const char* REFUSED_ORIGIN = "Command refused: the call does not come from the application's page";
constexpr const char* MALFORMED_MESSAGE = "Malformed message";
constexpr const char* PAGE_GONE = "The page that asked for this answer has gone";
}  // namespace

gboolean WebviewShell::Callbacks::script_message(WebKitUserContentManager*, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  // The answer may come long after this callback returns, so the reply and its JavaScript context
  // are held by references of their own. Returning TRUE tells WebKit that the reply is being
  // handled, even if later.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  if (!self->is_app_page()) {
    log::warn(LOG_TARGET, "refused a message from a page outside the application");
    pending->answer_error(REFUSED_ORIGIN);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->answer_error(MALFORMED_MESSAGE);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  self->handle_message(message, pending);
  return TRUE;
}

// ---- Messages from the page.

void WebviewShell::handle_message(const std::string& text, std::shared_ptr<PendingReply> reply) {
  // The cheap limits on size and nesting come before the parse, so an oversized or very deep text
  // never gets built into a JSON tree.
  if (text.size() > options_.max_message_bytes) {
    reply->answer_error(fmt::format("Message too large ({} bytes, at most {})", text.size(),
                                    options_.max_message_bytes));
    return;
  }
  if (base::json_nesting_exceeds(text)) {
    reply->answer_error(base::JSON_TOO_DEEP);
    return;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an error reply.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply->answer_error(MALFORMED_MESSAGE);
    return;
  }
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != token_) {
    log::warn(LOG_TARGET, "refused a message without the page's token");
    reply->answer_error(REFUSED_ORIGIN);
    return;
  }
  auto kind = message.find("kind");
  // A missing or non-string kind becomes the empty string, matches no branch and ends in the
  // malformed reply at the bottom.
  std::string k = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";

  if (k == "invoke") {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
    if (!commands_) {
      reply->answer_error("The application is not ready");
      return;
    }
    // The id is optional. Without an unsigned one, an answer of whatever size goes back in the
    // reply itself, because the other routes need the id or are tried only when it is there.
    auto rid = message.find("rid");
    std::optional<uint64_t> request_id;
    if (rid != message.end() && rid->is_number_unsigned()) request_id = rid->get<uint64_t>();
    // Read before the command starts: if the page reloads meanwhile, keep_byte_answer sees a
    // different count and refuses to store the late answer.
    uint64_t load = page_load();
    // Runs on whichever thread answers. It picks one route: a memfd or a kept answer for bytes
    // from FETCHED_BYTES up, a script for large text, and otherwise the reply itself.
    commands_->invoke(cmd->get<std::string>(), std::move(args), [this, reply, request_id, load](CommandAnswer r) {
      bool bytes = r.kind == CommandAnswer::Kind::Bytes;
      if (bytes && request_id && r.bytes.size() >= FETCHED_BYTES && extension_written_) {
        // The web process reads these from a sealed memfd straight into the page's buffer.
        int fd = sealed_memfd(r.bytes);
        if (fd >= 0) {
          r.bytes = {};
          // Ownership of fd passes to send_byte_answer, which closes it on its failure paths or
          // leaves that to its callback. When no memfd could be made, r.bytes is still intact and
          // the next route takes it.
          post([this, reply, id = *request_id, fd, load]() { send_byte_answer(reply, id, fd, load); });
          return;
        }
      }
      if (bytes && request_id && r.bytes.size() >= FETCHED_BYTES) {
        // The page fetches these from the page scheme in pieces.
        std::string answer = keep_byte_answer(std::move(r.bytes), load);
        post([reply, answer = std::move(answer)]() {
          if (answer.empty()) {
            reply->answer_error(PAGE_GONE);
          } else {
            reply->answer_value(answer);
          }
        });
        return;
      }
      // Smaller bytes are encoded on the answering thread, off the main loop.
      if (bytes) {
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.bytes.data()), r.bytes.size());
        r.text = b64;
        g_free(b64);
        r.bytes = {};
      }
      // Errors are left out whatever their length, because they must reach the page through
      // answer_error.
      bool large = r.kind != CommandAnswer::Kind::Error && r.text.size() >= LARGE_REPLY_BYTES;
      if (request_id && large && g_utf8_validate(r.text.data(), static_cast<gssize>(r.text.size()), nullptr)) {
        // A large answer goes to the page as a script in the FIFO, which leaves no JavaScript copy of
        // it in this process; the reply then only says so.
        std::string script = reply_script(*request_id, bytes ? 'b' : 'j', r.text);
        r.text = {};
        post_script(std::move(script));
        post([reply]() { reply->answer_value("s"); });
        return;
      }
      // The first character tells the page how to read the rest: the JSON text {"a":1} is sent as
      // j{"a":1}, and base64 text gets a leading b. Error texts carry no such mark.
      if (r.kind != CommandAnswer::Kind::Error) r.text.insert(0, 1, bytes ? 'b' : 'j');
      post([reply, r = std::move(r)]() {
        if (r.kind == CommandAnswer::Kind::Error) {
          reply->answer_error(r.text);
        } else {
          reply->answer_value(r.text);
        }
      });
    });
    return;
  }
  if (k == "window") {
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    Json arg = message.contains("arg") ? message["arg"] : Json();
    // window_operation reports failures by throwing, so they are caught here and become error
    // replies.
    try {
      Json result = window_operation(op->get<std::string>(), arg);
      reply->answer_value("j" + dump_json(result));
    } catch (const std::exception& e) {
      reply->answer_error(e.what());
    }
    return;
  }
  if (k == "channel") {
    auto op = message.find("op");
    auto id = message.find("id");
    if (op == message.end() || !op->is_string() || id == message.end() || !id->is_number_unsigned()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    if (op->get<std::string>() == "open") {
      open_channel(id->get<uint64_t>());
    } else if (op->get<std::string>() == "close") {
      close_channel(id->get<uint64_t>());
    } else {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    // open_channel returns nothing, so a refused id gets this same answer and shows up only in the
    // log.
    reply->answer_value("jnull");
    return;
  }
  reply->answer_error(MALFORMED_MESSAGE);
}

// Gives null for every operation but isMaximized, which gives a boolean. A missing window, a
// missing pointer device and unknown names throw, and the caller turns that into the error reply.
// It uses GTK directly and so belongs on the main thread.
Json WebviewShell::window_operation(const std::string& op, const Json& arg) {
  if (!window_) throw std::runtime_error("The window is gone");
  GtkWindow* w = GTK_WINDOW(window_);
  if (op == "minimize") {
    gtk_window_iconify(w);
    return nullptr;
  }
  if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return nullptr;
  }
  if (op == "isMaximized") return static_cast<bool>(gtk_window_is_maximized(w));
  if (op == "close") {
    // After the answer: closing ends the loop.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* self = static_cast<WebviewShell*>(p);
          // Checked again because the window may have gone between the request and this idle
          // callback.
          if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
          return G_SOURCE_REMOVE;
        },
        this);
    return nullptr;
  }
  if (op == "startDragging" || op == "startResizeDragging") {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) throw std::runtime_error("No pointer device");
    gint x = 0, y = 0;
    // The message brings no pointer position, so it is read from the device, in the screen
    // coordinates that the begin-drag calls expect.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    constexpr gint PRIMARY_BUTTON = 1;
    if (op == "startDragging") {
      gtk_window_begin_move_drag(w, PRIMARY_BUTTON, x, y, gtk_get_current_event_time());
      return nullptr;
    }
    static const std::pair<const char*, GdkWindowEdge> EDGES[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    // An argument that is not a string becomes empty, matches no edge and falls through to the
    // throw below.
    std::string dir = arg.is_string() ? arg.get<std::string>() : "";
    for (const auto& [name, edge] : EDGES) {
      if (dir == name) {
        gtk_window_begin_resize_drag(w, edge, PRIMARY_BUTTON, x, y, gtk_get_current_event_time());
        return nullptr;
      }
    }
    throw std::runtime_error(fmt::format("Unknown resize direction: {}", dump_json(arg)));
  }
  throw std::runtime_error(fmt::format("Unknown window operation: {}", op));
}

// ---- Byte channels. A channel is live from the page's "open" until its "close" or the next
// page load; ids at or below the floor were handed out by an earlier load and stay dead.

void WebviewShell::open_channel(uint64_t id) {
  std::lock_guard lock(channel_mutex_);
  // With channels 3 and 5 live at a page load, reset_channels sets the floor to 5, so a later open
  // of 5 is refused and 6 is accepted.
  if (id <= channel_floor_) {
    log::warn(LOG_TARGET, "refused channel {}: its id belongs to an earlier page", id);
    return;
  }
  live_channels_.insert(id);
}

void WebviewShell::close_channel(uint64_t id) {
  std::lock_guard lock(channel_mutex_);
  live_channels_.erase(id);
}

// ---- Byte answers handed to the page as shared memory.

namespace {
// Allocated for one asynchronous send and freed by byte_answer_sent, which also has to close
// memfd.
struct SentAnswer {
  WebviewShell* shell;
  std::shared_ptr<PendingReply> reply;
  int memfd;      // kept for the fallback
  uint64_t load;  // the page load that asked
};

// The memfd's bytes, mapped; nullptr when they cannot be.
GBytes* map_memfd(int fd) {
  struct stat st {};
  // An empty file is turned away here because mmap cannot map a length of zero.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  auto size = static_cast<std::size_t>(st.st_size);
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  struct Mapping {
    void* data;
    std::size_t size;
  };
  auto* mapping = new Mapping{data, size};
  // The mapping lives until the last reference to these bytes goes, including those held by the
  // parts cut from them. It does not need the descriptor, which the caller may close at once.
  return g_bytes_new_with_free_func(data, size, [](gpointer p) {
    auto* m = static_cast<Mapping*>(p);
    munmap(m->data, m->size);
    delete m;
  }, mapping);
}
}  // namespace

// Takes over memfd: each early return closes it, and after the send the callback does.
void WebviewShell::send_byte_answer(std::shared_ptr<PendingReply> reply, uint64_t request_id, int memfd,
                                    uint64_t load) {
  if (!view_) {
    ::close(memfd);
    reply->answer_error("The window is gone");
    return;
  }
  // The descriptor list takes ownership of the descriptor it is given, so it gets a duplicate and
  // the original stays usable for the fallback.
  int for_page = ::dup(memfd);
  if (for_page < 0) {
    ::close(memfd);
    reply->answer_error("The answer could not be handed to the page");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&for_page, 1);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      web_process::BYTE_ANSWER_MESSAGE, g_variant_new("(t)", static_cast<guint64>(request_id)), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view_, message, nullptr, Callbacks::byte_answer_sent,
                                       new SentAnswer{this, std::move(reply), memfd, load});
}

void WebviewShell::Callbacks::byte_answer_sent(GObject* view, GAsyncResult* result, gpointer sent_ptr) {
  // Owning the record from the first line frees it on every return below; the descriptor still
  // needs an explicit close on each path.
  std::unique_ptr<SentAnswer> sent(static_cast<SentAnswer*>(sent_ptr));
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // The web process accepts by answering with the same message name. Another name counts as a
  // refusal, and that name becomes the error text.
  bool taken = answer && g_strcmp0(webkit_user_message_get_name(answer), web_process::BYTE_ANSWER_MESSAGE) == 0;
  std::string refusal = answer && !taken ? webkit_user_message_get_name(answer) : "";
  if (answer) g_object_unref(answer);
  // Has to be worked out before g_error_free releases the error below.
  bool unhandled = error && error->domain == WEBKIT_USER_MESSAGE_ERROR;
  if (error) {
    refusal = error->message;
    g_error_free(error);
  }
  if (taken) {
    ::close(sent->memfd);
    sent->reply->answer_value("s");  // the bridge has the bytes
    return;
  }
  if (unhandled) {
    // No extension in this web process: the page fetches the answer instead.
    GBytes* whole = map_memfd(sent->memfd);
    ::close(sent->memfd);
    if (!whole) {
      sent->reply->answer_error("The answer could not be handed to the page");
      return;
    }
    // keep_byte_answer consumes the reference to whole, even when it refuses the answer, so
    // nothing is released here.
    std::string fetched = sent->shell->keep_byte_answer(whole, sent->load);
    if (fetched.empty()) {
      sent->reply->answer_error(PAGE_GONE);
    } else {
      sent->reply->answer_value(fetched);
    }
    return;
  }
  ::close(sent->memfd);
  log::warn(LOG_TARGET, "a byte answer was not handed to the page: {}", refusal);
  sent->reply->answer_error("The answer could not be handed to the page: " + refusal);
}

// ---- Byte answers kept for one fetch of the page. A page load drops those its predecessor left.

uint64_t WebviewShell::page_load() {
  // The counter shares the mutex of the kept answers, since keep_byte_answer may read it on an
  // answering thread.
  std::lock_guard lock(byte_answer_mutex_);
  return page_loads_;
}

std::string WebviewShell::keep_byte_answer(std::string bytes, uint64_t load) {
  // The string moves to the heap so that the GBytes can point into it without copying; it is
  // deleted with the last reference.
  auto* owned = new std::string(std::move(bytes));
  GBytes* whole = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  return keep_byte_answer(whole, load);
}

std::string WebviewShell::keep_byte_answer(GBytes* whole, uint64_t load) {
  std::size_t size = g_bytes_get_size(whole);
  // Rounds up to whole parts, then limits the count to between 1 and FETCHED_PARTS, so an empty
  // answer still has one part and a huge one gets larger parts.
  std::size_t parts = std::clamp<std::size_t>((size + FETCHED_PART_BYTES - 1) / FETCHED_PART_BYTES, 1, FETCHED_PARTS);
  KeptBytes kept;
  for (std::size_t i = 0; i < parts; ++i) {
    // Neighbouring parts share a bound, so no byte is lost or repeated: 10 bytes in 3 parts give
    // the ranges 0 to 3, 3 to 6 and 6 to 10.
    std::size_t from = size * i / parts, to = size * (i + 1) / parts;
    kept.parts.push_back(g_bytes_new_from_bytes(whole, from, to - from));
  }
  kept.left = parts;
  // Each part holds its own reference to the data, so the caller's can go now.
  g_bytes_unref(whole);
  std::string key = random_token();
  std::lock_guard lock(byte_answer_mutex_);
  // Compared and stored under one lock, so a page load cannot slip in between and leave a stale
  // answer behind.
  if (load != page_loads_) {
    // Kept now, it would wait for a fetch that never comes until the next load.
    for (GBytes* b : kept.parts) g_bytes_unref(b);
    return {};
  }
  byte_answers_[key] = std::move(kept);
  // For a key K and three parts the page receives "fK/3", and the valid part numbers are 0 to 2.
  return fmt::format("f{}/{}", key, parts);
}

GBytes* WebviewShell::take_byte_answer(const std::string& key, std::size_t part) {
  std::lock_guard lock(byte_answer_mutex_);
  auto it = byte_answers_.find(key);
  if (it == byte_answers_.end() || part >= it->second.parts.size()) return nullptr;
  // Each part can be taken once, and the caller then owns its reference. A repeated request finds
  // nullptr and leaves the count alone; the last part taken removes the entry.
  GBytes* bytes = std::exchange(it->second.parts[part], nullptr);
  if (bytes && --it->second.left == 0) byte_answers_.erase(it);
  return bytes;
}

void WebviewShell::drop_byte_answers() {
  std::lock_guard lock(byte_answer_mutex_);
  // Advanced under the same lock as the clearing, so commands still running for the old page can
  // no longer add answers.
  ++page_loads_;
  for (auto& [key, kept] : byte_answers_) {
    for (GBytes* b : kept.parts) {
      // Parts already taken are null and belong to whoever took them.
      if (b) g_bytes_unref(b);
    }
  }
  byte_answers_.clear();
}

void WebviewShell::reset_channels() {
  std::lock_guard lock(channel_mutex_);
  // The last element is the highest live id, and max keeps the floor from ever moving down. With
  // no live channel the floor stays where it was.
  if (!live_channels_.empty()) channel_floor_ = std::max(channel_floor_, *live_channels_.rbegin());
  live_channels_.clear();
}

}  // namespace tarnvale::platform::shell
