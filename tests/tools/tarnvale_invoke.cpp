// tarnvale-invoke: drives the back end by JSON lines, without a window.
//
// stdin, one JSON object a line:
//   {"id": 1, "cmd": "name", "args": {...}}     a front-end call (dispatched as it arrives)
//   {"dialog_answer": "/path"} / {"dialog_answer": null}   the answer for the next file dialog
// stdout, one JSON object a line:
//   {"id": 1, "ok": value} | {"id": 1, "ok_bytes_b64": "..."} | {"id": 1, "err": "text"}
//   {"event": "name", "payload": value}
//   {"channel": 7, "data_b64": "..."}
//   {"dialog": {"kind": "pick"|"save", "title", "start_dir", "suggested_name", "filters"}}
// A dialog without a queued answer is cancelled. At the end of stdin the harness waits for every
// outstanding answer and exits 0; exit_app exits at once with its status. Logs go to stderr.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_depth.hpp"
#include "lib/commands.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "base/app_handle.hpp"
#include "platform/text/text.hpp"
#include "state/app_state.hpp"

namespace {

using tarnvale::lib::Json;
using tarnvale::lib::OrderedJson;
namespace text = tarnvale::platform::text;

constexpr const char* APP_IDENTIFIER = "com.tarnvale.desktop";

// Without indentation the text has no raw line breaks, which the one-object-a-line protocol relies
// on. The replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// An XDG_DATA_HOME that is empty or relative is passed over. With HOME=/home/u the fallback is
// /home/u/.local/share/com.tarnvale.desktop.
std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / APP_IDENTIFIER;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local/share" / APP_IDENTIFIER;
}

// Turns the back end's calls on its host application into output lines. It must be constructed on
// the thread that runs the read loop, because request_exit compares against the thread id taken
// here.
class JsonLinesApp final : public tarnvale::base::AppHandle {
 public:
  JsonLinesApp(std::filesystem::path data_dir, std::filesystem::path log_dir)
      : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)), main_thread_(std::this_thread::get_id()) {}

  // Writes one whole line and flushes it.
  void write_line(const std::string& line) {
    // One lock over text, newline and flush keeps lines from pool threads and the read loop from
    // mixing. The flush matters on a pipe, where stdout would otherwise hold lines back until its
    // buffer fills.
    std::lock_guard l(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void emit(std::string_view event, const OrderedJson& payload) override {
    OrderedJson j;
    j["event"] = std::string(event);
    j["payload"] = payload;
    write_line(dump(j));
  }

  bool send_channel(uint64_t channel_id, std::span<const uint8_t> bytes) override {
    OrderedJson j;
    j["channel"] = channel_id;
    // JSON strings cannot carry arbitrary bytes, hence base64.
    j["data_b64"] = text::base64_encode(bytes);
    write_line(dump(j));
    return true;
  }

  std::filesystem::path app_data_dir() override { return data_dir_; }
  std::filesystem::path app_log_dir() override { return log_dir_; }

  void request_exit(int status) override {
    if (std::this_thread::get_id() == main_thread_) {
      // The immediate command's answer is written first; the read loop then exits.
      exit_status_ = status;
      return;
    }
    // On any other thread the process ends right here, without waiting for commands that are still
    // outstanding.
    finish(status);
  }

  std::optional<std::filesystem::path> show_file_dialog(const tarnvale::base::FileDialogRequest& request) override {
    OrderedJson d;
    d["kind"] = request.kind == tarnvale::base::FileDialogRequest::Kind::SaveFile ? "save" : "pick";
    d["title"] = request.title;
    d["start_dir"] = request.start_dir ? OrderedJson(request.start_dir->string()) : OrderedJson(nullptr);
    d["suggested_name"] = request.suggested_name ? OrderedJson(*request.suggested_name) : OrderedJson(nullptr);
    OrderedJson filters = OrderedJson::array();
    for (const auto& f : request.filters) {
      OrderedJson fj;
      fj["name"] = f.name;
      fj["extensions"] = f.extensions;
      filters.push_back(fj);
    }
    d["filters"] = filters;
    // The outer optional says whether an answer was queued, the inner one whether it was a path or
    // null; both empty cases cancel the dialog. The answer is taken before the dialog line is
    // written, so one sent in reaction to that line serves a later dialog. Answers have to be
    // queued ahead.
    std::optional<std::optional<std::string>> answer;
    {
      std::lock_guard l(dialog_mutex_);
      if (!dialog_answers_.empty()) {
        answer = dialog_answers_.front();
        dialog_answers_.pop_front();
      }
    }
    OrderedJson line;
    line["dialog"] = d;
    write_line(dump(line));
    if (!answer || !*answer) return std::nullopt;
    return std::filesystem::path(**answer);
  }

  void queue_dialog_answer(std::optional<std::string> path) {
    std::lock_guard l(dialog_mutex_);
    dialog_answers_.push_back(std::move(path));
  }

  std::optional<int> exit_requested() const { return exit_status_; }

  [[noreturn]] void finish(int status) {
    {
      // Taking the lock waits for a line that another thread is still writing. _Exit does not
      // flush stdio, so both streams are flushed by hand.
      std::lock_guard l(out_mutex_);
      std::fflush(stdout);
    }
    std::fflush(stderr);
    // Pool threads may still run: end without running static destructors under them.
    std::_Exit(status);
  }

 private:
  std::filesystem::path data_dir_, log_dir_;
  std::thread::id main_thread_;
  std::mutex out_mutex_;
  std::mutex dialog_mutex_;
  std::deque<std::optional<std::string>> dialog_answers_;
  // Written and read on the main thread only, so it needs no lock.
  std::optional<int> exit_status_;
};

// Counts commands that were dispatched but not yet answered, so that the end of stdin does not cut
// off replies still being worked on.
class Outstanding {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
  }
  void done() {
    std::lock_guard l(m_);
    --n_;
    cv_.notify_all();
  }
  void wait_zero() {
    std::unique_lock l(m_);
    // The predicate returns at once when the count is already zero, and guards against spurious
    // wakeups.
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long n_ = 0;
};

// Builds the line as text, so the reply's JSON goes in as it stands without being parsed again: id
// 1 with the value true gives {"id":1,"ok":true}. The id is echoed in whatever JSON type the
// caller sent.
std::string reply_line(const Json& id, const tarnvale::lib::Reply& reply) {
  using Kind = tarnvale::lib::Reply::Kind;
  std::string head = "{\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace);
  switch (reply.kind()) {
    case Kind::Value: return head + ",\"ok\":" + reply.json_text() + "}";
    case Kind::Bytes: return head + ",\"ok_bytes_b64\":" + Json(text::base64_encode(reply.byte_data())).dump() + "}";
    case Kind::Error:
    default:
      return head + ",\"err\":" + Json(reply.error_text()).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  }
}

int usage() {
  std::fprintf(stderr, "usage: tarnvale-invoke [--data-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--data-dir" as the last argument has no value, fails this test and ends in the usage text.
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir_arg = argv[++i];
    } else {
      return usage();
    }
  }
  std::filesystem::path data_dir = data_dir_arg ? *data_dir_arg : default_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  ::chmod(data_dir.c_str(), 0700);
  std::filesystem::path log_dir = data_dir / "logs";

  // Logging to stdout stays off because stdout carries the protocol.
  tarnvale::log::init({.to_stdout = false, .log_dir = log_dir});

  JsonLinesApp app(data_dir, log_dir);
  tarnvale::state::AppState state;
  tarnvale::lib::Dispatcher dispatcher(app, state, tarnvale::platform::runtime::global_pool(),
                                       tarnvale::lib::build_registry());
  // Reply callbacks hold references to this and to app. Once the loop has started, main leaves
  // through finish(), which runs no destructors, so these references stay valid for pool threads
  // still at work.
  Outstanding outstanding;

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Checked first, so that everything after it, including the echoed id, works on valid UTF-8.
    if (!text::is_valid_utf8(line)) {
      app.write_line(R"({"id":null,"err":"invalid input line: not valid UTF-8"})");
      continue;
    }
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    // Nesting is measured on the raw text, so a line that is too deep is refused before a Json
    // value is built from it.
    if (tarnvale::base::json_nesting_exceeds(trimmed)) {
      app.write_line(Json{{"id", nullptr}, {"err", tarnvale::base::JSON_TOO_DEEP}}.dump());
      continue;
    }
    // With exceptions turned off by the last argument, a syntax error gives a discarded value,
    // tested next.
    Json msg = Json::parse(trimmed, nullptr, false);
    if (msg.is_discarded()) {
      app.write_line(R"({"id":null,"err":"invalid input line: not a JSON value"})");
      continue;
    }
    if (!msg.is_object()) {
      app.write_line(R"({"id":null,"err":"invalid input line: expected a JSON object"})");
      continue;
    }
    // This key wins over "cmd": a line with both only queues an answer and gets no reply. Any
    // value that is not a string counts as a cancelled dialog, not just null.
    if (auto it = msg.find("dialog_answer"); it != msg.end()) {
      if (it->is_string()) {
        app.queue_dialog_answer(it->get<std::string>());
      } else {
        app.queue_dialog_answer(std::nullopt);
      }
      continue;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      tarnvale::lib::Reply r = tarnvale::lib::Reply::error("invalid input line: \"cmd\" must be a string");
      app.write_line(reply_line(id, r));
      continue;
    }
    Json args = msg.contains("args") ? msg["args"] : Json(nullptr);
    // Counted before dispatching, since the reply may arrive before the call returns and would
    // then take the count below zero. The callback calls done() after writing, so a count of zero
    // means that every reply is out. It copies id because the loop moves on to the next line.
    outstanding.add();
    dispatcher.dispatch_or_reject(cmd->get<std::string>(), std::move(args),
                                  [&app, &outstanding, id](tarnvale::lib::Reply reply) {
                                    app.write_line(reply_line(id, reply));
                                    outstanding.done();
                                  });
    // Picks up an exit asked for on this thread during the dispatch, before another line is read.
    if (auto status = app.exit_requested()) app.finish(*status);
  }
  outstanding.wait_zero();
  app.finish(0);
}
