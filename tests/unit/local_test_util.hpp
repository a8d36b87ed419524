#pragma once
// Temp trees for the local file-system tests (`using namespace local_test;` brings them and `fs`).
// HOME points at a temp folder for the whole test program, never at the real home.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/sshd_fixture.hpp"

namespace local_test {

namespace fs = std::filesystem;

// `TempDir d{"tag"}`: a fresh /tmp/tarnvale-<tag>-XXXXXX folder, removed at the end.
struct TempDir : tarnvale::support::TempDir {
  explicit TempDir(const std::string& tag = "local") : tarnvale::support::TempDir("tarnvale-" + tag) {}
};

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sets HOME to a fresh temp folder for the whole program.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>("home");
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }
  static fs::path home() { return fs::path(std::getenv("HOME")); }

 private:
  std::unique_ptr<TempDir> home_;
};

inline const bool home_registered = (::testing::AddGlobalTestEnvironment(new HomeEnvironment), true);

// A tmpfs mounted on a temp folder (root only): another file system for cross-device moves.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& options = "size=16m") : dir_("tmpfs") {
    if (::geteuid() != 0) return;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir_.path(), ec)) fs::remove_all(e.path(), ec);
      ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace local_test
