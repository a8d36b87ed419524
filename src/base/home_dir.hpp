#pragma once
// The user's home folder.
#include <filesystem>
#include <optional>

namespace tarnvale::base {

// $HOME when set and not empty, else the password database's entry; none when neither names one.
std::optional<std::filesystem::path> home_dir();

}  // namespace tarnvale::base
