// The saved connection record: strict reading (object, positional and file forms) and both layouts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "keychain/profile.hpp"

namespace {

using tarnvale::keychain::profiles::SavedConnectionProfile;
using tarnvale::keychain::profiles::profile_from_json;
using tarnvale::keychain::profiles::profile_to_compact;
using tarnvale::keychain::profiles::profiles_from_text;
using tarnvale::keychain::profiles::profiles_to_import;
using tarnvale::keychain::profiles::profiles_to_pretty;
using Json = nlohmann::json;

// Holds just the three fields without a default: id, host and username.
const std::string MINIMAL = R"({"id":"a","host":"h","username":"u"})";
// The same record as written out: all 13 keys in fixed order, with null for an absent optional.
const std::string MINIMAL_COMPACT =
    R"({"id":"a","name":"","group":null,"protocol":"sftp","host":"h","port":22,"username":"u",)"
    R"("auth_type":"Password","key_path":null,"has_saved_secret":false,"default_remote_path":null,)"
    R"("allow_invalid_certs":false,"created_at":0})";

// Reads one record through both entry points: a parsed command argument and a file element.
struct BothReads {
  tarnvale::Result<SavedConnectionProfile> arg;
  tarnvale::Result<std::vector<SavedConnectionProfile>> file;
};
// The file reader receives the raw text, while the argument has already been through Json::parse.
// Rules that depend on the text, such as repeated keys, can therefore differ between the two
// results.
BothReads read_both(const std::string& record) {
  return {profile_from_json(Json::parse(record)), profiles_from_text("[" + record + "]")};
}

// Every field differs from its default, so a field that is dropped on the way shows up in a
// comparison. The positional and the layout tests reuse these values.
SavedConnectionProfile full_profile() {
  SavedConnectionProfile p;
  p.id = "id-1";
  p.name = "Prod \"db\"";
  p.group = "Work";
  p.protocol = "ftps";
  p.host = "example.org";
  p.port = 2121;
  p.username = "deploy";
  p.auth_type = "KeyFile";
  p.key_path = "/home/me/.ssh/id_ed25519";
  p.has_saved_secret = true;
  p.default_remote_path = "/srv/www";
  p.allow_invalid_certs = true;
  p.created_at = 1700000000;
  return p;
}

TEST(KeychainProfileRead, MinimalObjectTakesDefaultsAndWritesAllKeys) {
  auto r = read_both(MINIMAL);
  ASSERT_TRUE(r.arg.ok()) << r.arg.error();
  ASSERT_TRUE(r.file.ok()) << r.file.error();
  ASSERT_EQ(r.file->size(), 1u);
  EXPECT_EQ((*r.file)[0], *r.arg);
  const auto& p = *r.arg;
  EXPECT_EQ(p.name, "");
  EXPECT_FALSE(p.group);
  EXPECT_EQ(p.protocol, "sftp");
  EXPECT_EQ(p.port, 22);
  EXPECT_EQ(p.auth_type, "Password");
  EXPECT_FALSE(p.key_path);
  EXPECT_FALSE(p.has_saved_secret);
  EXPECT_FALSE(p.default_remote_path);
  EXPECT_FALSE(p.allow_invalid_certs);
  EXPECT_EQ(p.created_at, 0u);
  EXPECT_EQ(profile_to_compact(p), MINIMAL_COMPACT);
}

TEST(KeychainProfileRead, RejectedRecordsGiveTheReadersText) {
  struct Case {
    std::string record;
    std::string error;
  };
  // A record without several required fields is blamed for the first in declared order:
  // {"username":"u"} lacks id and host and reports id. Numbers are strict: 65535 is the largest
  // u16, so 65536 fails by value, and 22.0 fails by type although it is whole. An array needs at
  // least seven elements, up to username, and at most 13, so 6 and 14 are refused by length, while
  // a wrong element is reported by its type.
  const std::vector<Case> cases = {
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"username":"u"})", "missing field `id`"},
      {R"({"id":"a","username":"u"})", "missing field `host`"},
      {R"({"id":"a","host":"h"})", "missing field `username`"},
      {R"({"id":"a","host":"h","username":"u","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","host":"h","username":"u","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","host":"h","username":"u","port":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"id":"a","host":"h","username":"u","port":22.0})", "invalid type: floating point `22`, expected u16"},
      {R"({"id":"a","host":"h","username":"u","created_at":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"id":"a","host":"h","username":"u","created_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":null,"host":"h","username":"u"})", "invalid type: null, expected a string"},
      {R"({"id":"a","host":"h","username":"u","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","host":"h","username":"u","group":{}})", "invalid type: map, expected a string"},
      {R"({"id":"a","host":"h","username":"u","key_path":[]})", "invalid type: sequence, expected a string"},
      {R"({"id":"a","host":"h","username":"u","has_saved_secret":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","host":"h","username":"u","allow_invalid_certs":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"5", "invalid type: integer `5`, expected struct SavedConnectionProfile"},
      {R"("a")", "invalid type: string \"a\", expected struct SavedConnectionProfile"},
      {"null", "invalid type: null, expected struct SavedConnectionProfile"},
      {"[]", "invalid length 0, expected struct SavedConnectionProfile with 13 elements"},
      {R"(["a","n",null,"sftp","h",22])",
       "invalid length 6, expected struct SavedConnectionProfile with 13 elements"},
      {R"(["a","n",null,"sftp","h",22,"u","Password",null,false,null,false,0,"extra"])",
       "invalid length 14, expected struct SavedConnectionProfile with 13 elements"},
      {R"(["a","n",null,"sftp","h","22","u"])", "invalid type: string \"22\", expected u16"},
      {R"(["a","n",{},"sftp","h",22,"u"])", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_both(c.record);
    ASSERT_FALSE(r.arg.ok()) << c.record;
    ASSERT_FALSE(r.file.ok()) << c.record;
    // The words must be the same on both paths, so callers see one message for one fault.
    EXPECT_EQ(r.arg.error(), c.error) << c.record;
    EXPECT_EQ(r.file.error(), c.error) << c.record;
  }
}

TEST(KeychainProfileRead, AcceptedValuesAndSkippedKeys) {
  // Both ends of the ranges: port 0 is accepted, and 18446744073709551615 is 2^64 - 1, which must
  // not pass through a double or a signed type on the way.
  auto zero_port = read_both(R"({"id":"a","host":"h","username":"u","port":0,"created_at":18446744073709551615})");
  ASSERT_TRUE(zero_port.file.ok()) << zero_port.file.error();
  EXPECT_EQ((*zero_port.file)[0].port, 0);
  EXPECT_EQ((*zero_port.file)[0].created_at, std::numeric_limits<uint64_t>::max());

  // null reads as absent; an empty text stays a text and is written as "".
  auto null_group = profile_from_json(Json::parse(R"({"id":"a","host":"h","username":"u","group":null})"));
  ASSERT_TRUE(null_group.ok());
  EXPECT_FALSE(null_group->group);
  auto empty_group = profile_from_json(Json::parse(R"({"id":"a","host":"h","username":"u","group":""})"));
  ASSERT_TRUE(empty_group.ok());
  // The optional is set and holds an empty string; a reader that folded "" into null would lose
  // the difference on the next write.
  ASSERT_TRUE(empty_group->group);
  EXPECT_NE(profile_to_compact(*empty_group).find(R"("group":"",)"), std::string::npos);

  // Unknown keys (camelCase forms included) are skipped with whatever value they hold, nested or not.
  const std::string extra =
      R"({"id":"a","hasSavedSecret":true,"extra":{"id":5,"name":[1,{"x":null}]},"host":"h",)"
      R"("list":[[],{}],"username":"u","extra":1})";
  // The inner id is a number and the inner name an array. Both would be type errors if the reader
  // looked for fields inside a skipped value. The key extra also appears twice.
  auto r = read_both(extra);
  ASSERT_TRUE(r.arg.ok()) << r.arg.error();
  ASSERT_TRUE(r.file.ok()) << r.file.error();
  // The camelCase key hasSavedSecret was true in the text; the flag still has its default.
  EXPECT_FALSE(r.arg->has_saved_secret);
  EXPECT_EQ((*r.file)[0], *r.arg);
  // Skipped keys are not carried over, so writing gives the same text as the minimal record.
  EXPECT_EQ(profile_to_compact(*r.arg), MINIMAL_COMPACT);
}

TEST(KeychainProfileRead, PositionalForm) {
  // Seven elements are the shortest array accepted, because username is the last field without a
  // default and stands seventh. The other six fields take their defaults.
  auto seven = read_both(R"(["a","n",null,"ftp","h",21,"u"])");
  ASSERT_TRUE(seven.arg.ok()) << seven.arg.error();
  ASSERT_TRUE(seven.file.ok()) << seven.file.error();
  EXPECT_EQ(seven.arg->protocol, "ftp");
  EXPECT_EQ(seven.arg->port, 21);
  EXPECT_EQ(seven.arg->auth_type, "Password");
  EXPECT_EQ(seven.arg->created_at, 0u);
  EXPECT_EQ((*seven.file)[0], *seven.arg);

  auto p = full_profile();
  // The array lists all fields in the order in which the object form writes them.
  auto thirteen = read_both(
      R"(["id-1","Prod \"db\"","Work","ftps","example.org",2121,"deploy","KeyFile","/home/me/.ssh/id_ed25519",)"
      R"(true,"/srv/www",true,1700000000])");
  ASSERT_TRUE(thirteen.arg.ok()) << thirteen.arg.error();
  EXPECT_EQ(*thirteen.arg, p);
  EXPECT_EQ((*thirteen.file)[0], p);
}

TEST(KeychainProfileRead, DuplicateKeysFailInFileOnly) {
  // Both values of name are equal, so the failure is about the repeated key and not about a
  // conflict.
  const std::string dup = R"({"id":"a","name":"x","host":"h","name":"x","username":"u"})";
  auto file = profiles_from_text("[" + dup + "]");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "duplicate field `name`");

  // A parsed argument has unique keys: the later value wins.
  auto arg = profile_from_json(Json::parse(R"({"id":"a","name":"x","host":"h","name":"y","username":"u"})"));
  ASSERT_TRUE(arg.ok()) << arg.error();
  EXPECT_EQ(arg->name, "y");

  // Unknown keys may repeat; so may keys inside a skipped value.
  auto ok = profiles_from_text(R"([{"id":"a","x":1,"x":2,"host":"h","y":{"id":1,"id":2},"username":"u"}])");
  // Repeats are an error for the record's own fields at its top level. Here x comes twice, and id
  // comes twice inside the skipped y, so neither counts.
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST(KeychainProfileRead, FileShapes) {
  struct Case {
    std::string text;
    std::string error;  // empty: a prefix check is enough (the JSON reader's own words)
  };
  const std::vector<Case> cases = {
      {"{}", "invalid type: map, expected a sequence"},
      {"5", "invalid type: integer `5`, expected a sequence"},
      {"[1,2]", "invalid type: integer `1`, expected struct SavedConnectionProfile"},
      {R"([{"id":"a","host":"h","username":"u"},"x"])",
       "invalid type: string \"x\", expected struct SavedConnectionProfile"},
      {R"([{"id":"a","host":)", ""},
      {"[] x", ""},
      {"[{}", "missing field `id`"},  // the first fault in reading order wins
  };
  // Records are checked while the text is read. "[{}" therefore reports the record without an id
  // before the reader notices that the list is not closed.
  for (const auto& c : cases) {
    auto r = profiles_from_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      // The JSON library starts its messages with a bracketed exception tag. The reader has to cut
      // that off and keep the readable part.
      EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
  }
  // Blanks around and inside the brackets are allowed, and an empty list is a valid file.
  auto spaced = profiles_from_text(" \n[\n]\t\n");
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  EXPECT_TRUE(spaced->empty());
}

// A restore names the connection it cannot read in plain words, never the reader's own text.
TEST(KeychainProfileRead, RestoreNamesTheBadConnection) {
  // The label is the name, then the id when the name is absent or empty, then the position counted
  // from 1: the bare 7 is the second element, so "Connection 2". The positional row has an empty
  // name and is called 'x' after its id. Offending values are shown without quotes, so "22" reads
  // as 22.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"a","name":"web","host":"h","username":"u","port":99999}])", "Connection 'web' has an invalid port: 99999"},
      {R"([{"id":"a","host":"h","username":"u","port":-1}])", "Connection 'a' has an invalid port: -1"},
      {R"([{"id":"a","host":"h","username":"u","port":"22"}])", "Connection 'a' has an invalid port: 22"},
      {R"([{"id":"a","host":"h","username":"u"},{"name":"db","host":"h","username":"u"}])", "Connection 'db' has no id"},
      {R"([{"id":"a","host":"h","username":"u"},{"id":"b","username":"u"}])", "Connection 'b' has no host"},
      {R"([{"id":"a","host":"h","username":"u","has_saved_secret":"yes"}])",
       "Connection 'a' has an invalid saved-password flag: yes"},
      {R"([["x","",null,"sftp","h",70000,"u"]])", "Connection 'x' has an invalid port: 70000"},
      {R"([{"id":"a","host":"h","username":"u"},7])", "Connection 2 is not a connection record"},
      {R"({"id":"a"})", "The connections to restore are not a list"},
  };
  // One unusable record fails the whole list, even when a valid one comes before it.
  for (const auto& [list, want] : cases) {
    auto r = profiles_to_import(Json::parse(list));
    ASSERT_FALSE(r.ok()) << list;
    EXPECT_EQ(r.error(), want) << list;
  }
  // 65535 is the top of the port range, and an id that is special in JavaScript is plain text
  // here.
  auto good = profiles_to_import(Json::parse(R"([{"id":"__proto__","host":"h","username":"u","port":65535}])"));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good.value().at(0).id, "__proto__");
  EXPECT_EQ(good.value().at(0).port, 65535);
}

TEST(KeychainProfileWrite, PrettyLayoutIsByteExact) {
  auto a = full_profile();
  SavedConnectionProfile b;
  b.id = "b";
  b.host = "h\u00e9";
  b.username = "tab\tnew\nline\x01";
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"id-1\",\n"
      "    \"name\": \"Prod \\\"db\\\"\",\n"
      "    \"group\": \"Work\",\n"
      "    \"protocol\": \"ftps\",\n"
      "    \"host\": \"example.org\",\n"
      "    \"port\": 2121,\n"
      "    \"username\": \"deploy\",\n"
      "    \"auth_type\": \"KeyFile\",\n"
      "    \"key_path\": \"/home/me/.ssh/id_ed25519\",\n"
      "    \"has_saved_secret\": true,\n"
      "    \"default_remote_path\": \"/srv/www\",\n"
      "    \"allow_invalid_certs\": true,\n"
      "    \"created_at\": 1700000000\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"b\",\n"
      "    \"name\": \"\",\n"
      "    \"group\": null,\n"
      "    \"protocol\": \"sftp\",\n"
      "    \"host\": \"h\u00e9\",\n"
      "    \"port\": 22,\n"
      "    \"username\": \"tab\\tnew\\nline\\u0001\",\n"
      "    \"auth_type\": \"Password\",\n"
      "    \"key_path\": null,\n"
      "    \"has_saved_secret\": false,\n"
      "    \"default_remote_path\": null,\n"
      "    \"allow_invalid_certs\": false,\n"
      "    \"created_at\": 0\n"
      "  }\n"
      "]";
  EXPECT_EQ(profiles_to_pretty({a, b}), expected);
  // An empty list has no inner line break.
  EXPECT_EQ(profiles_to_pretty({}), "[]");

  // What the writer wrote reads back equal, in both layouts.
  auto back = profiles_from_text(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  // Guards against a writer that emits something the strict reader refuses, for instance in the
  // escaped username or the nulls.
  EXPECT_EQ(*back, (std::vector<SavedConnectionProfile>{a, b}));
  auto compact = profile_from_json(Json::parse(profile_to_compact(b)));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, b);
  // In the compact form the first blank or line break must be the one in "Prod ": P stands at the
  // found position and the space 4 further on. A layout blank before it would give a smaller
  // index.
  EXPECT_EQ(profile_to_compact(a).find_first_of(" \n"), profile_to_compact(a).find("Prod ") + 4);
}

}  // namespace
