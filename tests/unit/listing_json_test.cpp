// The listing's JSON text: byte for byte what the JSON library writes for the same records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/listing_json.hpp"

using tarnvale::files::listing_json;
using tarnvale::files::RemoteEntry;
using tarnvale::files::to_json;

namespace {

// Builds the reference text. The ordered type keeps keys in insertion order, -1 prints without
// line breaks or indentation, and false leaves non-ASCII text unescaped. The replace handler puts
// U+FFFD in place of ill-formed UTF-8, where the default handler would throw.
std::string library_text(const std::string& path, const std::vector<RemoteEntry>& entries) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  nlohmann::ordered_json j = nlohmann::ordered_json::array({path, list});
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RemoteEntry named(std::string name) {
  RemoteEntry e;
  // The path has to be built before the name is moved away.
  e.path = "/srv/" + name;
  e.name = std::move(name);
  return e;
}

}  // namespace

TEST(ListingJson, SmallListingReadsAsExpected) {
  RemoteEntry dir = named("docs");
  dir.is_dir = true;
  // This is octal and appears in the JSON as decimal: 040000 is 16384 and 0755 is 493, together
  // 16877.
  dir.permissions = 040755;
  dir.modified = 1700000000;
  dir.owner = "root";
  dir.group = "1000";
  // Owner, group and time stay unset here, which shows that missing texts become null while
  // missing numbers become 0.
  RemoteEntry link = named("l");
  link.is_symlink = true;
  link.symlink_target = "docs";
  link.size = 4;
  EXPECT_EQ(listing_json("/srv", {dir, link}),
            R"(["/srv",[{"name":"docs","path":"/srv/docs","is_dir":true,"is_symlink":false,"symlink_target":null,)"
            R"("size":0,"modified":1700000000,"permissions":16877,"owner":"root","group":"1000"},)"
            R"({"name":"l","path":"/srv/l","is_dir":false,"is_symlink":true,"symlink_target":"docs","size":4,)"
            R"("modified":0,"permissions":0,"owner":null,"group":null}]])");
  EXPECT_EQ(listing_json("/empty", {}), R"(["/empty",[]])");
}

TEST(ListingJson, EveryKindOfTextMatchesTheLibrary) {
  // Names that need escaping, non-ASCII text and ill-formed UTF-8 in every text field.
  const std::vector<std::string> texts = {
      "",
      "plain name.txt",
      "quote \" and backslash \\",
      "tab\tnew line\ncarriage\rbell\x07 unit\x1f del\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "lone \xff byte",
      "cut at the end \xe2\x82",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "\x80\x80\x80",
      "a/b/c with spaces and / slashes",
  };
  std::vector<RemoteEntry> entries;
  for (const auto& t : texts) {
    RemoteEntry e = named(t);
    e.symlink_target = t;
    e.owner = t;
    e.group = t;
    entries.push_back(e);
  }
  // The largest values catch a writer that goes through a signed type: a 64-bit maximum would come
  // out as -1 instead of 18446744073709551615.
  RemoteEntry big = named("big");
  big.size = std::numeric_limits<uint64_t>::max();
  big.modified = std::numeric_limits<uint64_t>::max();
  big.permissions = std::numeric_limits<uint32_t>::max();
  entries.push_back(big);
  // The second path holds a bad byte and quotes, so the folder's own path is tested for escaping
  // and replacement too.
  for (const auto& path : {std::string("/srv"), std::string("/w\xffird \"folder\"")}) {
    SCOPED_TRACE(path);
    std::string got = listing_json(path, entries);
    EXPECT_EQ(got, library_text(path, entries));
    // The text is valid JSON whatever the names held.
    EXPECT_FALSE(nlohmann::json::parse(got, nullptr, false).is_discarded());
  }
}
