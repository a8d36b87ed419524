#pragma once
// The command table (all 94 names with their mode) and the dispatcher.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace tarnvale::platform::runtime {
class TaskPool;
}

namespace tarnvale::lib {

struct CommandSpec {
  std::string_view name;
  Mode mode;
};

inline constexpr std::size_t COMMAND_COUNT = 96;
const std::array<CommandSpec, COMMAND_COUNT>& command_table();
const CommandSpec* find_command(std::string_view name);

// Every family's handlers, registered into one registry.
Registry build_registry();

class Dispatcher {
 public:
  using Answer = std::function<void(Reply)>;

  Dispatcher(base::AppHandle& app, state::AppState& state, platform::runtime::TaskPool& pool,
             Registry registry);

  // Takes the call when the name is in the table and has a handler: an immediate command runs and
  // answers before this returns; a task command answers later from a pool thread.
  // Returns false (nothing answered) for a name it does not take.
  bool dispatch(std::string name, Json args, Answer answer);

  // dispatch(), with the shell's rejection of names it does not take ("Command {} not found").
  void dispatch_or_reject(std::string name, Json args, Answer answer);

 private:
  Reply run(const std::string& name, const Handler& handler, const Json& args);

  base::AppHandle& app_;
  state::AppState& state_;
  platform::runtime::TaskPool& pool_;
  Registry registry_;
};

}  // namespace tarnvale::lib
