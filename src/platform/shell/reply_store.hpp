#pragma once
// Large command replies waiting for the page to fetch them by id: each body is handed out once,
// and bodies the page never fetches (a reload in between) are dropped after a while.
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace tarnvale::platform::shell {

template <class Body>
class ReplyStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds KEEP{60};

  void put(std::string id, std::unique_ptr<Body> body, Clock::time_point now) {
    for (auto it = bodies_.begin(); it != bodies_.end();) {
      it = now - it->second.stored > KEEP ? bodies_.erase(it) : std::next(it);
    }
    bodies_[std::move(id)] = Stored{std::move(body), now};
  }

  // The body stored under `id`, removed from the store; nullptr when there is none.
  std::unique_ptr<Body> take(const std::string& id) {
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return nullptr;
    auto body = std::move(it->second.body);
    bodies_.erase(it);
    return body;
  }

  std::size_t size() const { return bodies_.size(); }

 private:
  struct Stored {
    std::unique_ptr<Body> body;
    Clock::time_point stored;
  };
  std::map<std::string, Stored> bodies_;
};

}  // namespace tarnvale::platform::shell
