/*
 * Decides whether OpenGL will be drawn in software. `current_gl_environment` gathers the facts
 * from the device folder and the process environment, and `gl_is_software` judges them without
 * touching the system, so it can be given made-up values.
 */
#include "platform/gpu/software_gl.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tarnvale::platform::gpu {

namespace {
// Mesa reads its boolean variables this way: these values mean true, anything else leaves the default.
bool mesa_true(const std::string& v) {
  for (const char* t : {"1", "y", "yes", "true"}) {
    if (strcasecmp(v.c_str(), t) == 0) return true;
  }
  return false;
}
}  // namespace

bool gl_is_software(const GlEnvironment& env) {
  // A true setting wins over usable nodes; "0" falls through to them.
  if (env.always_software && mesa_true(*env.always_software)) return true;
  // One usable node is enough: {false, true} gives false, an empty list gives true.
  for (bool usable : env.render_nodes) {
    if (usable) return false;
  }
  return true;
}

std::vector<bool> render_nodes(const std::filesystem::path& dri_dir) {
  std::vector<bool> out;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty list.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    // Unusable nodes are kept as false; both reading and writing must be allowed.
    out.push_back(::access(it->path().c_str(), R_OK | W_OK) == 0);
  }
  return out;
}

GlEnvironment current_gl_environment() {
  GlEnvironment env;
  env.render_nodes = render_nodes("/dev/dri");
  if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE")) env.always_software = v;
  return env;
}

}  // namespace tarnvale::platform::gpu
