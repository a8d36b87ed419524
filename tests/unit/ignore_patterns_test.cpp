/*
 * Checks which ignore pattern, if any, catches a file, given its name and its relative path. One
 * table holds each input with the expected answer, and a single loop passes the rows through the
 * matcher. The answer is the first matching pattern in its original spelling, or nothing.
 */
#include <gtest/gtest.h>

#include "transfer/ignore_patterns.hpp"

using tarnvale::transfer::get_matching_ignore_pattern;

namespace {

struct Case {
  const char* name;
  const char* relative;
  std::vector<std::string> patterns;
  std::optional<std::string> expected;
};

TEST(IgnorePatterns, WorkedExamples) {
  const std::vector<Case> cases = {
      {"main.txt", "src/main.txt", {"node_modules"}, std::nullopt},
      {"index.js", "node_modules/lib/index.js", {"node_modules"}, "node_modules"},
      {"lib", "node_modules/lib", {"Node_Modules"}, "Node_Modules"},
      {"debug.LOG", "logs/debug.LOG", {"*.log"}, "*.log"},
      {".#notes.txt", "docs/.#notes.txt", {".#*"}, ".#*"},
      {"main.txt", "src/main.txt", {"  /SRC  "}, "  /SRC  "},
      {"gen.txt", "src/gen/gen.txt", {"src/gen"}, "src/gen"},
      {"x.txt", "a/src/gen/x.txt", {"src/gen"}, "src/gen"},
      {"file", "target/debug/file", {"debug/file"}, "debug/file"},
      {"a.bak", "dir/a.bak", {"dir/*"}, "dir/*"},
      {"b.txt", "x/dir/b.txt", {"dir/*"}, std::nullopt},
      {"build", "build", {"build/"}, std::nullopt},
      {"x", "build/x", {"build/"}, std::nullopt},
      {"a.txt", "a.txt", {"*"}, "*"},
      {"a.txt", "a.txt", {"", "   "}, std::nullopt},
      {"report.txt", "C:\\Users\\me\\report.txt", {"users"}, std::nullopt},
      {"report.txt", "C:\\Users\\me\\report.txt", {"report.txt"}, "report.txt"},
      {"x.txt", "dir\\sub\\x.txt", {"sub"}, "sub"},
      {"foo.tmp", "foo.tmp", {"f*.tmp"}, std::nullopt},
      {"cache", "a/cache", {"*che*"}, std::nullopt},
      {"targets", "targets", {"target"}, std::nullopt},
      {"any", "any", {}, std::nullopt},
      // The earliest matching pattern wins, whatever test matched it.
      {"a.log", "logs/a.log", {"*.log", "a.log"}, "*.log"},
      {"a.log", "logs/a.log", {"zzz", "logs", "a.log"}, "logs"},
      // An empty relative path has no segments; name and wildcard tests still apply.
      {"x.tmp", "", {"*.tmp"}, "*.tmp"},
      {"x.tmp", "", {"sub"}, std::nullopt},
      // Full Unicode lower case on both sides.
      {"ÄRGER.TXT", "DIR/ÄRGER.TXT", {"ärger.txt"}, "ärger.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_matching_ignore_pattern(c.name, c.relative, c.patterns), c.expected)
        << c.name << " | " << c.relative << " | " << (c.patterns.empty() ? "" : c.patterns[0]);
  }
}

}  // namespace
