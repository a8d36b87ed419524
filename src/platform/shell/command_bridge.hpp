#pragma once
// How the window's bridge reaches the command table: it hands over one call and is answered once,
// on any thread. The application (lib/) implements it over its dispatcher.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::platform::shell {

struct CommandAnswer {
  enum class Kind { Value, Bytes, Error };
  Kind kind = Kind::Error;
  std::string text;            // the compact JSON of a value, or the error text
  std::string bytes;           // the raw bytes of a byte answer
};

class CommandTable {
 public:
  virtual ~CommandTable() = default;
  // Takes one call by name; `answer` runs exactly once, before this returns or later on another
  // thread. A name the table does not know is answered with an error.
  virtual void invoke(std::string name, nlohmann::json args, std::function<void(CommandAnswer)> answer) = 0;
};

}  // namespace tarnvale::platform::shell
