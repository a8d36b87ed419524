/*
 * Takes the place of the application so that a test can run code against it and then inspect what
 * that code asked for. Calls made through the base interface go into plain containers, and the
 * test reads them back through getters that return copies, so a result stays valid while other
 * threads go on emitting. One mutex guards that shared record; the data folder is set once by the
 * constructor and read without it.
 */
#pragma once
// An AppHandle for unit tests: records events and channel bytes, answers dialogs from a queue.
#include <deque>
#include <map>
#include <span>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"

namespace tarnvale::support {

class RecordingApp : public base::AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(event), payload);
  }
  // Joins successive sends: bytes 1, 2 and then 3 on the same id read back as 1, 2, 3, so the
  // borders between sends are not kept.
  bool send_channel(uint64_t id, std::span<const uint8_t> bytes) override {
    std::lock_guard l(m_);
    channel_bytes_[id].insert(channel_bytes_[id].end(), bytes.begin(), bytes.end());
    return true;
  }
  std::filesystem::path app_data_dir() override { return data_dir_; }
  std::filesystem::path app_log_dir() override { return data_dir_ / "logs"; }
  void request_exit(int status) override {
    std::lock_guard l(m_);
    exit_status_ = status;
  }
  std::optional<std::filesystem::path> show_file_dialog(const base::FileDialogRequest& r) override {
    std::lock_guard l(m_);
    dialogs_.push_back(r);
    // An empty queue gives the same answer as a queued nullopt, so a test that wants a path must
    // queue it before the dialog opens.
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }

  void queue_dialog_answer(std::optional<std::filesystem::path> a) {
    std::lock_guard l(m_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // Events whose name is `name`.
  std::vector<nlohmann::ordered_json> events_named(const std::string& name) const {
    std::lock_guard l(m_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard l(m_);
    events_.clear();
  }
  std::vector<uint8_t> channel_bytes(uint64_t id) const {
    std::lock_guard l(m_);
    // Uses find() because operator[] would add an entry and cannot be called in a const method.
    auto it = channel_bytes_.find(id);
    return it == channel_bytes_.end() ? std::vector<uint8_t>{} : it->second;
  }
  std::optional<int> exit_status() const {
    std::lock_guard l(m_);
    return exit_status_;
  }
  std::vector<base::FileDialogRequest> dialogs() const {
    std::lock_guard l(m_);
    return dialogs_;
  }

 private:
  mutable std::mutex m_;
  std::filesystem::path data_dir_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::map<uint64_t, std::vector<uint8_t>> channel_bytes_;
  std::optional<int> exit_status_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<base::FileDialogRequest> dialogs_;
};

}  // namespace tarnvale::support
