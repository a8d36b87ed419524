/*
 * Checks the two halves of deciding whether OpenGL runs in software: a decision made from per-node
 * usability flags and an optional switch value, and the folder scan that yields such flags. The
 * decision is tested from a table without touching the machine, the scan on a temporary folder.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/gpu/software_gl.hpp"
#include "support/sshd_fixture.hpp"

namespace gpu = tarnvale::platform::gpu;

TEST(SoftwareGl, DecidesFromRenderNodesAndMesasSwitch) {
  struct Case {
    const char* what;
    gpu::GlEnvironment env;
    bool software;
  };
  // With no usable node the answer is software whatever the switch says, so an empty list with "0"
  // still gives true. The switch can only move a usable node to software.
  const Case cases[] = {
      {"no render node", {{}, std::nullopt}, true},
      {"one usable node", {{true}, std::nullopt}, false},
      {"a node this user cannot open", {{false}, std::nullopt}, true},
      {"one of two nodes usable", {{false, true}, std::nullopt}, false},
      {"forced to software", {{true}, "1"}, true},
      {"forced, spelled true", {{true}, "TRUE"}, true},
      {"forced, spelled yes", {{true}, "yes"}, true},
      {"switched off with 0", {{true}, "0"}, false},
      {"switched off with false", {{true}, "false"}, false},
      {"set but empty", {{true}, ""}, false},
      {"an unknown value keeps the default", {{true}, "maybe"}, false},
      {"switched off, but no node", {{}, "0"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu::gl_is_software(c.env), c.software) << c.what;
}

TEST(SoftwareGl, ListsOnlyRenderNodes) {
  tarnvale::support::TempDir dir("software-gl");
  EXPECT_TRUE(gpu::render_nodes(dir.path()).empty());
  EXPECT_TRUE(gpu::render_nodes(dir / "missing").empty());
  std::ofstream(dir / "card0").put('x');
  EXPECT_TRUE(gpu::render_nodes(dir.path()).empty());
  std::ofstream(dir / "renderD128").put('x');
  std::ofstream(dir / "renderD129").put('x');
  EXPECT_EQ(gpu::render_nodes(dir.path()), (std::vector<bool>{true, true}));
}
