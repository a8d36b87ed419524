#pragma once
// The WSL distributions registered for the user, as the Windows tools `reg` and `wsl.exe` tell;
// an empty list wherever they cannot be started (as on Linux).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::local {

struct WslOptions {
  std::string reg_program = "reg";
  std::string wsl_program = "wsl.exe";
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as they take
};

std::vector<std::string> get_wsl_distributions(const WslOptions& options = {});

// The names in `reg query ... /v DistributionName` output, appended to `names` without duplicates.
void parse_reg_distribution_names(std::string_view stdout_bytes, std::vector<std::string>& names);

// The names in `wsl.exe -l -q` output (UTF-16LE when the second byte is 0, else UTF-8).
void parse_wsl_list_names(std::string_view stdout_bytes, std::vector<std::string>& names);

}  // namespace tarnvale::local
