#pragma once
// Whether OpenGL on this machine runs on the CPU: Mesa's software rasterisers stand in when no
// GPU render node can be opened, or when the user forces software rendering.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::platform::gpu {

struct GlEnvironment {
  // One entry per DRM render node (renderD*): whether this user can open it read-write.
  std::vector<bool> render_nodes;
  // LIBGL_ALWAYS_SOFTWARE, when set.
  std::optional<std::string> always_software;
};

bool gl_is_software(const GlEnvironment& env);

// The render nodes under `dri_dir` (normally /dev/dri), each with whether it opens read-write.
std::vector<bool> render_nodes(const std::filesystem::path& dri_dir);

// This machine and process: /dev/dri and the environment.
GlEnvironment current_gl_environment();

}  // namespace tarnvale::platform::gpu
