// The embedded asset table against the folder it was built from, the policy's script hashes,
// the configuration and the embedding tool's handling of inline scripts.
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/app_config.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/icon.hpp"

namespace fs = std::filesystem;
using namespace tarnvale::platform::shell;

namespace {

// Binary mode keeps the bytes as they are on disk, which the hash and equality checks depend on. A
// file that cannot be opened yields an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Packs up to three bytes into 24 bits and writes them as four letters of six bits each; missing
// bytes count as zero and their letters become '='. The single byte 77 gives the indexes 19 and 16
// and so "TQ==".
std::string b64(const unsigned char* d, size_t n) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    out += A[v >> 18 & 63];
    out += A[v >> 12 & 63];
    out += i + 1 < n ? A[v >> 6 & 63] : '=';
    out += i + 2 < n ? A[v & 63] : '=';
  }
  return out;
}

// The quotes are part of the result because a policy names a hash source in that form. The digest
// covers the exact bytes, so one changed space in a script gives another hash.
std::string csp_hash(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return "'sha256-" + b64(md, sizeof md) + "'";
}

// Inline script bodies, found independently of the tool's scanner.
std::vector<std::string> inline_scripts(const std::string& html) {
  // Attributes must begin with white space, so a tag such as <scripted> does not match. The body
  // is matched lazily and ends at the first closing tag; [\s\S] is used because a dot would stop
  // at a line break.
  static const std::regex SCRIPT(R"(<script(\s[^>]*)?>([\s\S]*?)</script\s*>)", std::regex::icase);
  // The name must open the attribute text or follow white space, so data-src does not count as
  // src.
  static const std::regex SRC(R"((^|\s)src\s*=)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), SCRIPT); it != std::sregex_iterator(); ++it) {
    // For a bare <script> group 1 did not take part in the match and reads as an empty string,
    // which holds no src, so the body is kept as inline.
    if (!std::regex_search((*it)[1].str(), SRC)) out.push_back((*it)[2].str());
  }
  return out;
}

// Walks the folder the table names as its source, so that folder must still exist when the test
// runs. Folders are entered but not listed, which makes the result's size comparable with the
// table's count.
std::vector<fs::path> built_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(embedded::SOURCE_DIR)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// Turns a file into its key in the table: <SOURCE_DIR>/_nuxt/a.js becomes "/_nuxt/a.js".
std::string table_path(const fs::path& file) {
  return "/" + fs::relative(file, embedded::SOURCE_DIR).generic_string();
}

}  // namespace

TEST(AssetTable, EveryBuiltFileIsPresentAndByteEqual) {
  auto files = built_files();
  // An empty folder beside an empty table would otherwise pass, as the loop below would check
  // nothing.
  ASSERT_FALSE(files.empty()) << embedded::SOURCE_DIR;
  // Equal counts, together with each file being found below, also prove that the table has no
  // entry beyond the folder's files.
  EXPECT_EQ(AssetTable::count(), files.size());
  for (const auto& f : files) {
    std::string path = table_path(f);
    const auto* asset = AssetTable::find(path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = AssetTable::decompress(*asset);
    ASSERT_TRUE(bytes.has_value()) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the path and not the whole contents of
    // both files.
    EXPECT_TRUE(*bytes == read(f)) << path;
    // Data that does not compress may grow a little in the stream; 16 bytes is the allowance.
    EXPECT_LE(asset->compressed_size, asset->size + 16) << path;
  }
}

TEST(AssetTable, PagePathsServeThePageShellAndLookupIsExact) {
  const auto* index = AssetTable::find("/index.html");
  ASSERT_NE(index, nullptr);
  // The pointers are compared, so these paths must lead to the very same entry and not to one with
  // equal contents.
  for (const char* p : {"/", "/index.html", "/200.html", "/404.html"}) EXPECT_EQ(AssetTable::resolve(p), index) << p;
  // Near misses: wrong case, no leading slash, a trailing space, an unknown file, nothing at all
  // and a climb out of the root. None may fall back to the page shell.
  for (const char* p : {"/INDEX.HTML", "index.html", "/index.html ", "/nope.js", "", "/../index.html"}) {
    EXPECT_EQ(AssetTable::resolve(p), nullptr) << p;
  }
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/_nuxt/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/icons/icon.png"), "image/png");
  EXPECT_EQ(mime_type_for("/blob.unknown"), "application/octet-stream");
}

TEST(AssetTable, CorruptEntriesAreRefused) {
  const auto* index = AssetTable::find("/index.html");
  ASSERT_NE(index, nullptr);
  // Each case breaks one field of its own copy, so the shared table stays intact for other tests.
  embedded::Asset wrong_size = *index;
  // The stream itself is whole here, but it decodes to one byte less than the entry states.
  wrong_size.size += 1;
  EXPECT_FALSE(AssetTable::decompress(wrong_size).has_value());
  embedded::Asset truncated = *index;
  // Half the length cuts the stream off before its end.
  truncated.compressed_size /= 2;
  EXPECT_FALSE(AssetTable::decompress(truncated).has_value());
  embedded::Asset outside = *index;
  // An offset equal to the blob's size is one past the last byte, so no byte of the entry lies
  // inside the blob.
  outside.offset = embedded::ASSET_BLOB_SIZE;
  EXPECT_FALSE(AssetTable::decompress(outside).has_value());
}

TEST(ScriptHashes, OnePerShippedScriptAndPerInlineScript) {
  // A multiset, so two scripts with the same text must give two hashes; a plain set would hide a
  // missing or repeated one.
  std::multiset<std::string> expected;
  for (const auto& f : built_files()) {
    auto ext = f.extension().string();
    if (ext == ".js" || ext == ".mjs") expected.insert(csp_hash(read(f)));
  }
  auto page = read(fs::path(embedded::SOURCE_DIR) / "index.html");
  auto inline_bodies = inline_scripts(page);
  // Without an inline script in the page, the second half of this comparison would test nothing.
  EXPECT_FALSE(inline_bodies.empty());
  for (const auto& body : inline_bodies) expected.insert(csp_hash(body));
  auto hashes = AssetTable::script_hashes();
  // The order of the table's hashes is free; their number and values are not.
  EXPECT_EQ(std::multiset<std::string>(hashes.begin(), hashes.end()), expected);
}

TEST(ContentSecurityPolicy, DirectivesInOrderWithTheHashesInScriptSrc) {
  // Made-up hashes let the whole policy be compared as one fixed string.
  const char* hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  std::string csp = config::content_security_policy(hashes);
  EXPECT_EQ(csp,
            "default-src 'self' tarnvale://localhost; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; media-src 'self' blob: data:; "
            "frame-src 'self' blob: data:; font-src 'self' data:; connect-src 'self' tarnvale://localhost; "
            "worker-src 'self' blob:; object-src 'none'; base-uri 'self'");

  auto ctx = build_generated_context();
  for (const char* h : AssetTable::script_hashes()) EXPECT_NE(ctx.csp.find(h), std::string::npos) << h;
  // Cuts out the one directive, from its name to the next semicolon. The whole policy cannot be
  // searched for "unsafe" because style-src does contain 'unsafe-inline'.
  auto script_src = ctx.csp.substr(ctx.csp.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_EQ(script_src.find("unsafe"), std::string::npos);
}

TEST(Configuration, IdentityAndTheOneWindow) {
  auto ctx = build_generated_context();
  EXPECT_EQ(ctx.version, "1.0.5");
  EXPECT_EQ(ctx.package_name, "tarnvale");
  EXPECT_EQ(config::IDENTIFIER, "com.tarnvale.desktop");
  // Must stop the test on failure, since the next line takes the first window.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Tarnvale");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(420, 320));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.file_drop_handler);
  ASSERT_NE(ctx.icon, nullptr);
}

TEST(WindowIcon, IsA128SquareWithTransparentCornersAndOpaqueArt) {
  const auto& px = window_icon_rgba();
  // 128 x 128 pixels of four bytes are 65536 bytes; a shorter buffer would make the reads below
  // run past its end.
  ASSERT_EQ(px.size(), 65536u);
  // Pixels lie row by row with alpha as the fourth byte. With a side of 128, (64, 120) is read at
  // (120 * 128 + 64) * 4 + 3 = 61699.
  auto alpha = [&](int x, int y) { return px[(y * ICON_SIZE + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(127, 127), 0);
  EXPECT_EQ(alpha(64, 64), 255);
  EXPECT_EQ(alpha(64, 120), 255);
}

TEST(BridgeScript, CarriesTokenVersionAndNoPlaceholders) {
  auto s = bridge_script("0123abcd", "1.0.5");
  EXPECT_NE(s.find("'0123abcd'"), std::string::npos);
  EXPECT_NE(s.find("'1.0.5'"), std::string::npos);
  EXPECT_NE(s.find("__TARNVALE_IPC__"), std::string::npos);
  // An '@' that is still there would belong to a placeholder that was not filled in.
  EXPECT_EQ(s.find('@'), std::string::npos);
}

// The answer is the one argument of a call, as a JSON string holding the answer's text, which the
// page parses: as an object literal, a key "__proto__" would set the prototype instead.
TEST(BridgeScript, ReplyScriptPassesTheAnswerTextAsAString) {
  // The answer is already JSON text, so it gets escaped a second time: its \" becomes \\\" in the
  // script.
  EXPECT_EQ(reply_script(7, 'j', R"({"__proto__":{"a":"q\"\\"}})"),
            R"(__TARNVALE_IPC__.__reply([7,"j","{\"__proto__\":{\"a\":\"q\\\"\\\\\"}}"]))");
  // The largest 64-bit id must appear with all its digits, which a signed or floating-point
  // conversion would change.
  EXPECT_EQ(reply_script(18446744073709551615ull, 'b', "AAEC"), R"(__TARNVALE_IPC__.__reply([18446744073709551615,"b","AAEC"]))");
  // Every text comes back whole from the string, which holds no raw control character, quote or
  // line separator.
  const std::string texts[] = {
      "", "\"", "\\", std::string("nul\0tab\tcr\r\x1f", 12), "sep\u2028para\u2029end", "\u2028",
      R"(["\u00fcber 😀","a\\b"])", "\xe2\x80\xa7\xe2\x80\xaa",
  };
  const std::string head = "__TARNVALE_IPC__.__reply([1,\"j\",";
  for (const auto& text : texts) {
    std::string script = reply_script(1, 'j', text);
    ASSERT_EQ(script.compare(0, head.size(), head), 0) << script;
    ASSERT_EQ(script.substr(script.size() - 2), "])") << script;
    // Removing the known head and the closing "])" leaves just the string literal, quotes
    // included.
    std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\u2029"), std::string::npos) << literal;
    // With false as the last argument a parse error throws nothing and gives a discarded value,
    // which the is_string check then reports.
    auto back = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(back.is_string()) << literal;
    EXPECT_EQ(back.get<std::string>(), text);
  }
}

// The tool on a small front end: which script elements count as inline, nested folders, and a
// missing page shell.
TEST(EmbedTool, HashesInlineScriptsOnlyAndNeedsThePage) {
  // The process id keeps concurrent runs apart; the removal below clears what an earlier run with
  // the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("embed-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in" / "_nuxt" / "deep");
  // Four script elements, of which three are inline: the upper-case one, the one with data-src and
  // the JSON block.
  const std::string page =
      "<html><head><script type=\"module\" src=\"/_nuxt/a.js\"></script>"
      "<SCRIPT>window.x=1</SCRIPT><scripted>not a script</scripted>"
      "<script data-src=\"x\">window.y=2</script>"
      "<script type=\"application/json\" id=\"d\">{\"serverRendered\":false}</script></head></html>";
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the tool runs.
  std::ofstream(dir / "in" / "index.html") << page;
  std::ofstream(dir / "in" / "_nuxt" / "a.js") << "console.log(1)";
  std::ofstream(dir / "in" / "_nuxt" / "deep" / "b.mjs") << "export {}";
  std::ofstream(dir / "in" / "_nuxt" / "c.css") << "body{}";
  std::string cmd = std::string(EMBED_TOOL) + " " + (dir / "in").string() + " " + (dir / "t.cpp").string() + " " +
                    (dir / "t.bin").string() + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string cpp = read(dir / "t.cpp");
  // Two script files and three inline bodies. The style sheet adds no hash, and the element with a
  // src counts only through its file.
  std::set<std::string> want = {csp_hash("console.log(1)"), csp_hash("export {}"), csp_hash("window.x=1"),
                                csp_hash("window.y=2"), csp_hash("{\"serverRendered\":false}")};
  std::set<std::string> got;
  static const std::regex HASH("'sha256-[A-Za-z0-9+/=]+'");
  for (auto it = std::sregex_iterator(cpp.begin(), cpp.end(), HASH); it != std::sregex_iterator(); ++it) {
    got.insert(it->str());
  }
  EXPECT_EQ(got, want);
  EXPECT_NE(cpp.find("\"/_nuxt/deep/b.mjs\""), std::string::npos);
  // index.html, a.js, b.mjs and c.css.
  EXPECT_NE(cpp.find("ASSET_COUNT = 4u"), std::string::npos);

  // The second run writes to new names, because t.cpp from the first run still exists and would
  // spoil the check that no source was written.
  fs::remove(dir / "in" / "index.html");
  std::string fail = std::string(EMBED_TOOL) + " " + (dir / "in").string() + " " + (dir / "u.cpp").string() + " " +
                     (dir / "u.bin").string() + " > /dev/null 2>&1";
  EXPECT_NE(std::system(fail.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir / "u.cpp"));
  fs::remove_all(dir);
}
