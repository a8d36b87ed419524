// The web process extension as the program writes it out, and the memory its answers travel in.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/web_extension.hpp"

namespace fs = std::filesystem;
using namespace tarnvale::platform::shell;

TEST(WebExtension, WrittenWholeIntoAPrivateFolderAndRemoved) {
  fs::path parent = fs::temp_directory_path() / ("web-extension-test-" + std::to_string(::getpid()));
  fs::create_directories(parent);
  fs::path folder = write_web_extension(parent);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.parent_path(), parent);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  ASSERT_EQ(entries, 1);
  fs::path library = fs::directory_iterator(folder)->path();
  EXPECT_EQ(library.extension(), ".so");  // the engine loads only these
  std::ifstream in(library, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto built = web_extension_library();
  ASSERT_GT(built.size(), 4u);
  EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(built.data()), built.size()));
  EXPECT_EQ(written.substr(0, 4), "\x7f" "ELF");

  remove_web_extension(folder);
  EXPECT_FALSE(fs::exists(folder));
  // A parent that is no folder gives no extension (the page then fetches its answers).
  EXPECT_TRUE(write_web_extension("/dev/null").empty());
  fs::remove_all(parent);
}

TEST(WebExtension, AnswerMemoryHoldsTheBytesAndCannotChange) {
  std::string bytes;
  for (int i = 0; i < (3 << 20) + 7; ++i) bytes.push_back(static_cast<char>(i * 31 % 256));
  int fd = sealed_memfd(bytes);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
  std::string read(bytes.size(), '\0');
  ASSERT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, bytes);

  // Neither the size nor the contents can change, nor the seals be lifted.
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(fd, 1), 0);
  EXPECT_NE(::ftruncate(fd, st.st_size + 1), 0);
  EXPECT_EQ(::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & F_SEAL_SEAL, F_SEAL_SEAL);
  ::close(fd);
}
