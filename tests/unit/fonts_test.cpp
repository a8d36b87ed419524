/*
 * Runs the system font listing against a fake fc-list on PATH and checks the names, their order
 * and the monospace flags, then checks the name-based monospace guess by itself. FakeFcList has to
 * exist before fetch_system_fonts is called, because its constructor replaces PATH and its
 * destructor puts the old value back. PATH belongs to the whole process, so these tests must not
 * overlap in one process.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/fonts.hpp"
#include "support/sshd_fixture.hpp"

namespace fonts = tarnvale::lib::fonts;
namespace fs = std::filesystem;

namespace {

// Puts a fake fc-list (printing `output` with printf) alone on PATH for the test's lifetime.
class FakeFcList {
 public:
  explicit FakeFcList(const std::optional<std::string>& output, const std::string& extra = "") {
    // With nullopt the folder stays empty, so a PATH search finds no fc-list.
    if (output) {
      auto data = dir_ / "output.bin";
      std::ofstream(data, std::ios::binary) << *output;
      auto script = dir_ / "fc-list";
      // The script answers only to the exact arguments ":" and "family". It calls cat by absolute
      // path because PATH holds nothing else, and cat passes bytes such as 0xFF through unchanged.
      // The stderr noise and exit status 1 must not spoil the result.
      std::ofstream(script) << "#!/bin/sh\n"
                            << "[ \"$1\" = \":\" ] && [ \"$2\" = \"family\" ] && [ $# -eq 2 ] || exit 9\n"
                            << extra << "/bin/cat '" << data.string() << "'\necho noise >&2\nexit 1\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeFcList() {
    ::setenv("PATH", old_path_.c_str(), 1);
  }

 private:
  tarnvale::support::TempDir tmp_{"fonts-test"};
  // Must stay declared after tmp_, from which it is initialised.
  fs::path dir_ = tmp_.path();
  std::string old_path_;
};

std::vector<std::string> names(const std::vector<fonts::SystemFont>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.name);
  return out;
}

}  // namespace

TEST(Fonts, WithoutFcListOnlyTheFixedFamilies) {
  FakeFcList none(std::nullopt);
  auto list = fonts::fetch_system_fonts();
  EXPECT_EQ(names(list), (std::vector<std::string>{"DejaVu Sans Mono", "Liberation Mono", "Monospace", "Ubuntu Mono"}));
  for (const auto& f : list) EXPECT_TRUE(f.is_monospace) << f.name;
}

TEST(Fonts, ParsesSortsAndDeduplicatesFcListOutput) {
  // Output in fc-list's shape: each line one family with its alternative names, comma-separated.
  FakeFcList fake(std::string("Noto Sans,Noto Sans UI\r\n"
                              "   \n"
                              "foo,,Foo\n"
                              "DejaVu Sans Mono\n"
                              "Noto Sans\n"
                              "\xE3\x80\x80Source Code Pro\xC2\xA0\n"
                              "Fira Sans, Cascadia Code\n"
                              "Noto Serif"));
  auto list = fonts::fetch_system_fonts();
  // Byte order puts "Foo" well before "foo", and both stay because duplicates are matched by exact
  // case. "Noto Sans" came twice and "DejaVu Sans Mono" is also a fixed family, yet each appears
  // once.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Cascadia Code", "DejaVu Sans Mono", "Fira Sans", "Foo",
                                                   "Liberation Mono", "Monospace", "Noto Sans", "Noto Sans UI",
                                                   "Noto Serif", "Source Code Pro", "Ubuntu Mono", "foo"}));
  for (const auto& f : list) {
    bool expected = f.name != "Foo" && f.name != "foo" && f.name.rfind("Noto", 0) != 0;
    EXPECT_EQ(f.is_monospace, expected) << f.name;
  }
  nlohmann::ordered_json j = list.front();
  EXPECT_EQ(j.dump(), R"({"name":"Cascadia Code","is_monospace":true})");
}

TEST(Fonts, InvalidUtf8OutputIsIgnoredAsAWhole) {
  FakeFcList fake(std::string("Good Font\nBad \xFF Font\n"));
  // The four are the fixed families; even the valid "Good Font" line is dropped.
  EXPECT_EQ(fonts::fetch_system_fonts().size(), 4u);
}

TEST(Fonts, MonospaceGuessByName) {
  struct Case {
    const char* name;
    bool mono;
  };
  // The literal before "BERCODE" is split because B and E are hex digits and would extend the \x9C
  // escape.
  const Case cases[] = {{"COURIER NEW", true},     {"Source Code Pro", true}, {"Fira Sans", true},
                        {"Cascadia Code", true},   {"Noto Serif", false},     {"VICTOR Mono", true},
                        {"Hasklig", true},         {"Arial", false},          {"Ubuntu", false},
                        {"\xC3\x9C" "BERCODE", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(fonts::is_monospace_font(c.name), c.mono) << c.name;
}
