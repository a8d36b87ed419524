// The WSL distribution list: parsing of the two Windows tools' output, and their absence.
#include "local/wsl.hpp"

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;
using Names = std::vector<std::string>;

// Checks how distribution names are read from the output of two tools, and when the second tool is
// asked. The parsers fill a list passed in by the caller, keeping first-seen order without
// repeats. The WslDistributions tests replace the tools with missing paths or shell scripts
// through WslOptions. utf16le() imitates two-byte output by putting a zero byte after each ASCII
// character.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WslNames, RegistryOutput) {
  Names n;
  // The value name is matched by exact case, so "distributionname" adds nothing, and the second
  // Ubuntu is not repeated.
  parse_reg_distribution_names(
      "\r\nHKEY_CURRENT_USER\\...\\Lxss\\{a}\r\n    DistributionName    REG_SZ    Ubuntu\r\n\r\n"
      "HKEY_CURRENT_USER\\...\\Lxss\\{b}\r\n\tDistributionName\tREG_SZ\tDebian\r\n"
      "    DistributionName    REG_SZ    Ubuntu\r\n    distributionname REG_SZ Lower\r\n",
      n);
  EXPECT_EQ(n, (Names{"Ubuntu", "Debian"}));
  Names spaced;
  parse_reg_distribution_names("DistributionName REG_SZ My Distro\n", spaced);
  // The last word of the line is taken as the name, so "My Distro" yields "Distro".
  EXPECT_EQ(spaced, Names{"Distro"});
  Names none;
  parse_reg_distribution_names("ERROR: The system was unable to find the specified registry key.\n", none);
  EXPECT_TRUE(none.empty());
}

TEST(WslNames, WslListOutput) {
  Names a, b, c;
  parse_wsl_list_names(utf16le("Ubuntu\r\nDebian\r\n\r\nUbuntu\r\n") + "x", a);  // odd byte ignored
  EXPECT_EQ(a, (Names{"Ubuntu", "Debian"}));
  // The same list in single bytes must parse alike, and the line of blanks gives no name.
  parse_wsl_list_names("Ubuntu\r\nDebian\r\n  \n", b);
  EXPECT_EQ(b, (Names{"Ubuntu", "Debian"}));
  parse_wsl_list_names("U", c);
  EXPECT_EQ(c, Names{"U"});
}

TEST(WslDistributions, EmptyWithoutTheTools) {
  WslOptions o;
  o.reg_program = "/nonexistent/reg";
  o.wsl_program = "/nonexistent/wsl.exe";
  EXPECT_TRUE(get_wsl_distributions(o).empty());
  EXPECT_TRUE(get_wsl_distributions().empty());  // neither tool exists on this system
}

TEST(WslDistributions, AsksWslOnlyWhenTheRegistryGivesNoName) {
  TempDir bin{"bin"};
  const fs::path ran = bin / "wsl-ran";
  write_file(bin / "reg-names", "#!/bin/sh\nprintf '  DistributionName  REG_SZ  Ubuntu\\r\\n'\n");
  // This script offers no name and also exits with an error, which leads on to the second tool.
  write_file(bin / "reg-empty", "#!/bin/sh\necho nothing\nexit 1\n");
  write_file(bin / "wsl", "#!/bin/sh\ntouch '" + ran.string() + "'\nprintf 'Alpine\\r\\n'\n");
  for (const char* f : {"reg-names", "reg-empty", "wsl"}) fs::permissions(bin / f, fs::perms(0755));
  WslOptions o;
  o.reg_program = (bin / "reg-names").string();
  o.wsl_program = (bin / "wsl").string();
  EXPECT_EQ(get_wsl_distributions(o), Names{"Ubuntu"});
  // The marker is absent because the registry answer was enough and the wsl script did not start.
  EXPECT_FALSE(fs::exists(ran));
  o.reg_program = (bin / "reg-empty").string();
  EXPECT_EQ(get_wsl_distributions(o), Names{"Alpine"});
  EXPECT_TRUE(fs::exists(ran));
}

}  // namespace
