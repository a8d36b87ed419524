// The remote shell tools without a server: every command line as a golden string, the readers of
// what the server prints, the path rules of copies and duplicates, and the search request reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "tools/archive.hpp"
#include "tools/checksum.hpp"
#include "tools/git_status.hpp"
#include "tools/search.hpp"
#include "tools/server_copy.hpp"
#include "tools/tool_frame.hpp"

namespace tools = tarnvale::tools;
namespace lib = tarnvale::lib;

namespace {

// Calls the string-building and string-reading halves of the remote tools directly and compares
// them with literal tables, so no connection is opened. The halves depend on each other: a search
// line makes grep or find print NUL-ended records, its wrapper ends with its own statuses 3 to 6,
// and the search readers further down expect just these records and statuses. A change to a
// command line therefore usually needs its reader's cases changed too. The last test goes through
// the command table instead, where one application state is shared by the calls, so their order
// matters there.
tools::RemoteSearchQuery query(const std::string& type, bool case_sensitive) {
  tools::RemoteSearchQuery q;
  q.search_type = type;
  q.case_sensitive = case_sensitive;
  return q;
}

}  // namespace

// Golden lines: each case names the command line a tool sends for awkward paths (a single quote,
// a leading "-", a colon, blanks, non-ASCII).
TEST(ToolCommandLines, Golden) {
  // Both sides are whole command lines, compared byte for byte. A single quote inside a quoted
  // word closes the word, adds an escaped quote and opens it again, so it's becomes 'it'\''s' (the
  // backslash is doubled in the C++ literal). "--" ends the options for grep, du, cp and the like,
  // but find takes its folder before its expression, so "-dir" is sent as "./-dir". Tar archive
  // names get "./" for a leading "-" and also for a colon, because tar would read "h:x.txz" as a
  // file on host "h".
  struct Case {
    std::string got, want;
  };
  // Only the exact type "content" builds a grep line; "Content" gets find. The depth (5) does not
  // appear in the grep line and the result limit (9) does not appear in the find line, so that
  // limit is left to the reader; grep's -m bounds the matches of one file, not the total. In the
  // wrapped search, descriptor 3 keeps the real input because a background job may get an empty
  // one; a line or the end of that input makes "kill 0" stop the whole process group, and "kill
  // $!" ends the watcher after a normal finish.
  const std::vector<Case> cases = {
      {tools::dir_size_command("/srv/it's here"),
       "du -sb -- '/srv/it'\\''s here' 2>/dev/null || (du -sk -- '/srv/it'\\''s here' 2>/dev/null | "
       "awk '{printf \"%.0f\\n\", $1 * 1024}')"},
      {tools::symlink_command("../a b", "-link:ü"),
       "if [ -e '-link:ü' ] || [ -h '-link:ü' ]; then printf \"'%s' already exists\\n\" '-link:ü'; exit 1; fi; "
       "ln -s -- '../a b' '-link:ü' 2>&1"},
      {tools::build_remote_search_command(query("content", false), "it's", "/srv/my app", 5, 200),
       "grep -rIlZs -i --exclude-dir=.git --exclude-dir=node_modules --exclude-dir=dist --exclude-dir=build "
       "--exclude-dir=vendor --exclude-dir=.vscode --exclude-dir=.idea -e 'it'\\''s' -- '/srv/my app' | xargs -0 -r "
       "grep -nHZs -i -m 200 -e 'it'\\''s' --"},
      {tools::build_remote_search_command(query("content", true), "-v", "-dir", 5, 7),
       "grep -rIlZs  --exclude-dir=.git --exclude-dir=node_modules --exclude-dir=dist --exclude-dir=build "
       "--exclude-dir=vendor --exclude-dir=.vscode --exclude-dir=.idea -e '-v' -- '-dir' | xargs -0 -r grep -nHZs  "
       "-m 7 -e '-v' --"},
      {tools::build_remote_search_command(query("name", false), "it's", "-dir", 3, 9),
       "find './-dir' -maxdepth 3 \\( -path '*/.git' -o -path '*/node_modules' -o -path '*/dist' -o -path '*/build' "
       "-o -path '*/vendor' \\) -prune -o -iname '*it'\\''s*' -printf '%Y%p\\0' 2>/dev/null"},
      {tools::build_remote_search_command(query("Content", true), "*.log", "/var/log", 0, 0),
       "find '/var/log' -maxdepth 0 \\( -path '*/.git' -o -path '*/node_modules' -o -path '*/dist' -o -path "
       "'*/build' -o -path '*/vendor' \\) -prune -o -name '*.log' -printf '%Y%p\\0' 2>/dev/null"},
      {tools::cancellable_search_command(query("content", true), "it's", "grep x"),
       "exec 3<&0; { read -r _ <&3; kill 0; } & if [ ! -e 'it'\\''s' ]; then s=3; elif [ ! -d 'it'\\''s' ]; then "
       "s=4; elif [ ! -r 'it'\\''s' ] || [ ! -x 'it'\\''s' ]; then s=5; else { grep x; } </dev/null; s=$?; fi; kill $! "
       "2>/dev/null; exit $s"},
      {tools::cancellable_search_command(query("name", true), "-d", "find x"),
       "exec 3<&0; { read -r _ <&3; kill 0; } & if [ ! -e '-d' ]; then s=3; elif [ ! -d '-d' ]; then s=4; elif [ ! "
       "-r '-d' ] || [ ! -x '-d' ]; then s=5; elif ! find './-d' -maxdepth 0 -printf '' >/dev/null 2>&1 </dev/null; "
       "then s=6; else { find x; } </dev/null; s=$?; fi; kill $! 2>/dev/null; exit $s"},
      {tools::remote_git_status_command("/srv/it's"),
       "cd -- '/srv/it'\\''s' 2>/dev/null && git rev-parse --show-toplevel 2>/dev/null && git branch "
       "--show-current 2>/dev/null && echo '---TARNVALE_GIT_SEPARATOR---' && git -c core.quotePath=false status "
       "--porcelain=v1 -uall 2>/dev/null"},
      {tools::extract_archive_command("/in/Backup.TAR.GZ", "/in"),
       "mkdir -p -- '/in' && tar -xzf '/in/Backup.TAR.GZ' -C '/in' 2>&1"},
      {tools::extract_archive_command("-a.tbz2", "."), "mkdir -p -- '.' && tar -xjf './-a.tbz2' -C '.' 2>&1"},
      {tools::extract_archive_command("h:x.txz", "t"), "mkdir -p -- 't' && tar -xJf './h:x.txz' -C 't' 2>&1"},
      {tools::extract_archive_command("/r/x.rar", "/o"), "mkdir -p -- '/o' && tar -xf '/r/x.rar' -C '/o' 2>&1"},
      {tools::extract_archive_command("/a/it's.zip", "/t d"),
       "mkdir -p -- '/t d' && (unzip -q -o '/a/it'\\''s.zip' -d '/t d' 2>&1 || tar -xf '/a/it'\\''s.zip' -C '/t d' "
       "2>&1 || python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "
       "'/a/it'\\''s.zip' '/t d' 2>&1 || python -c 'import sys, zipfile; "
       "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '/a/it'\\''s.zip' '/t d' 2>&1)"},
      {tools::extract_archive_command("/a/b.7z", "/t"),
       "mkdir -p -- '/t' && (7z x -y -o'/t' -- '/a/b.7z' 2>&1 || 7za x -y -o'/t' -- '/a/b.7z' 2>&1)"},
      {tools::compress_archive_command(".", {"a b", "it's", "-x", ""}, "out.tar"),
       "cd -- '.' && tar -cf 'out.tar' -- 'a b' 'it'\\''s' '-x' '' 2>&1"},
      {tools::compress_archive_command("/p", {"f"}, "-o.tgz"), "cd -- '/p' && tar -czf './-o.tgz' -- 'f' 2>&1"},
      {tools::compress_archive_command("/p", {"f"}, "b:c.tar.bz2"), "cd -- '/p' && tar -cjf './b:c.tar.bz2' -- 'f' 2>&1"},
      {tools::compress_archive_command("/p", {"f"}, "/abs/x.tar.xz"), "cd -- '/p' && tar -cJf '/abs/x.tar.xz' -- 'f' 2>&1"},
      {tools::compress_archive_command("/p", {"f"}, "x.7z"), "cd -- '/p' && tar -cf 'x.7z' -- 'f' 2>&1"},
      {tools::compress_archive_command("/p", {"f", "g"}, "site.zip"),
       "cd -- '/p' && (zip -r -q 'site.zip' -- 'f' 'g' 2>&1 || (tar --version 2>/dev/null | grep -q bsdtar && tar "
       "-acf 'site.zip' -- 'f' 'g' 2>&1) || { echo 'zip is not available on the server and its tar cannot write zip "
       "archives'; exit 1; })"},
      {tools::copy_paths_command({"/a/it's", "/b/dir/"}, ""),
       "for d in '/it'\\''s' '/dir'; do if [ -e \"$d\" ] || [ -h \"$d\" ]; then printf \"'%s' already exists\\n\" "
       "\"$d\"; exit 1; fi; done; cp -RPp -- '/a/it'\\''s' '/b/dir/' '/' 2>&1 || cp -r -- '/a/it'\\''s' '/b/dir/' "
       "'/' 2>&1"},
      {tools::copy_paths_command({"-x"}, "/t"),
       "for d in '/t/-x'; do if [ -e \"$d\" ] || [ -h \"$d\" ]; then printf \"'%s' already exists\\n\" \"$d\"; exit "
       "1; fi; done; cp -RPp -- '-x' '/t/' 2>&1 || cp -r -- '-x' '/t/' 2>&1"},
      {tools::duplicate_command("/d/ü.txt", "/d/ü - Copy.txt"),
       "for d in '/d/ü - Copy.txt'; do if [ -e \"$d\" ] || [ -h \"$d\" ]; then printf \"'%s' already exists\\n\" "
       "\"$d\"; exit 1; fi; done; cp -RPp -- '/d/ü.txt' '/d/ü - Copy.txt' 2>&1 || cp -r -- '/d/ü.txt' '/d/ü - "
       "Copy.txt' 2>&1"},
      {tools::checksum_command("/f/it's", true),
       "md5sum -- '/f/it'\\''s' 2>/dev/null || md5 -q -- '/f/it'\\''s' 2>/dev/null"},
      {tools::checksum_command("-f", false), "sha256sum -- '-f' 2>/dev/null || shasum -a 256 -- '-f' 2>/dev/null"},
  };
  // The lines are too long to serve as labels, so a failure is named by its index, counted from 0.
  // EXPECT lets the loop go on, so one changed quoting rule shows every line it touches.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// The size is the first word of what du printed; the path after it is ignored.
TEST(ToolReaders, DirSizeFirstWord) {
  // A signed 64-bit field cannot hold the largest unsigned size, so the row for that size is
  // recognised by its text in the loop, not by its expected value.
  struct Case {
    const char* out;
    long long want;  // -1: fails
  };
  // A leading plus sign and a no-break space before the number are accepted. The exponent form is
  // refused, which is why the fallback command line prints with "%.0f" rather than awk's default
  // format. 18446744073709551615 is the largest uint64_t and passes; one more must fail instead of
  // wrapping round to 0.
  const Case cases[] = {{"5120\t/srv\n", 5120},  {"+42\n", 42}, {"\u00a0 7 x", 7},      {"1.07374e+09\n", -1},
                        {"-5\n", -1},            {"", -1},      {"  \n", -1},           {"18446744073709551615", -1LL + 0},
                        {"18446744073709551616", -1}};
  for (const auto& c : cases) {
    auto r = tools::parse_dir_size(c.out);
    // This branch has to come before the test for a negative expectation, since the row carries -1
    // and would otherwise be checked as a failure.
    if (std::string(c.out) == "18446744073709551615") {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), UINT64_MAX);
    } else if (c.want < 0) {
      // The ASSERT forms end the test here, so an error text is not asked of a successful result,
      // nor a value of a failed one.
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error(), "Failed to calculate remote directory size");
    } else {
      ASSERT_TRUE(r.ok()) << c.out;
      EXPECT_EQ(r.value(), static_cast<uint64_t>(c.want));
    }
  }
}

// The literals need the "s" suffix: as plain C strings they would end at the first NUL. Content
// records are also split after "\0", because a digit directly behind it would join the escape, and
// "\042" is a double quote, not a NUL followed by "42".
TEST(ToolReaders, SearchOutput) {
  using namespace std::string_literals;
  // Records end at NUL: a ":" or a line feed in a name stays in the name; a path outside the base
  // folder, a name with "\\", "." or ".." and the cut last record are skipped.
  auto hits = tools::parse_search_output(
      "/srv/www/conf/site.conf\0" "42:    listen 8080;\r\n"
      "/srv/a:b.txt\0" "3:x:y\n"
      "/srv/n\n/etc/passwd:1:root\0" "7:z\n"
      "/etc/passwd\0" "1:root\n"
      "/srvx/f\0" "1:x\n"
      "/srv/z\\q\0" "1:m\n"
      "/srv/..\0" "1:m\n"
      "/srv/x\0" "+9:y\n"
      "/srv/cut\0" "5:no line end"s,
      true, 200, "/srv/");
  // Nine records go in and four come out. "/srvx/f" is among the dropped ones, so the base "/srv/"
  // is compared as a folder and not as a bare text prefix.
  ASSERT_EQ(hits.size(), 4u);
  // The carriage return before the line feed is removed from the matched line, and the size stays
  // null because grep does not report one.
  EXPECT_EQ(tools::to_json(hits[0]).dump(),
            R"({"path":"/srv/www/conf/site.conf","filename":"site.conf","line_number":42,"line_content":"listen 8080;","is_dir":false,"size":null})");
  EXPECT_EQ(hits[1].path, "/srv/a:b.txt");
  EXPECT_EQ(hits[1].line_number, 3u);
  EXPECT_EQ(hits[1].line_content, "x:y");
  EXPECT_EQ(hits[2].path, "/srv/n\n/etc/passwd:1:root");
  // The file name starts after the last "/", even when the path contains a line feed and looks
  // like a second grep record.
  EXPECT_EQ(hits[2].filename, "passwd:1:root");
  // The number was printed as "+9"; the sign is accepted.
  EXPECT_EQ(hits[3].line_number, 9u);

  // Name records carry find's kind letter: "d" a folder (a link to one too), anything else not.
  auto names =
      tools::parse_search_output("d./-d/build\0f./-d/a b\n\0d./-d/..\0d./-d\0f./-d/c\0f./-d/e\0"s, false, 3, "./-d");
  // The limit of 3 counts accepted records, not those read: the skipped ".." entry does not use up
  // a place, so the base folder itself still gets in as the third.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].filename, "build");
  EXPECT_TRUE(names[0].is_dir);
  EXPECT_EQ(names[1].filename, "a b\n");
  EXPECT_FALSE(names[1].is_dir);
  EXPECT_EQ(names[2].path, "./-d");  // "./-d/.." skipped; the limit stops before the rest
  EXPECT_TRUE(names[2].is_dir);
  // The second record lacks its closing NUL, so it may be cut short and is dropped.
  EXPECT_EQ(tools::parse_search_output("f/a\0f/b"s, false, 9, "/").size(), 1u);
  // A limit of 0 yields nothing, even for a complete record.
  EXPECT_TRUE(tools::parse_search_output("f/a\0"s, false, 0, "/").empty());
}

// A line that found nothing: which endings are failures, and the reason each gives.
TEST(ToolReaders, SearchFailures) {
  const auto content = query("content", false);
  const auto name = query("name", false);
  // A shell can print this warning before it runs the line. It must not turn an empty result into
  // a failure, nor appear in the reason when a real message follows it.
  const std::string warn = "bash: warning: setlocale: LC_ALL: cannot change locale (xx_YY.UTF-8)\n";
  // The status is the exit status of the whole wrapped line and errors is the text that came with
  // it; a missing expectation means the search simply found nothing.
  struct Case {
    tools::RemoteSearchQuery q;
    uint32_t status;
    std::string errors;
    std::optional<std::string> want;
  };
  // Status 0 is not proof of success: if the first grep rejects the pattern, xargs -r gets no
  // input, runs nothing and ends with 0, so only the message reveals it. Status 123 is how xargs
  // reports that a command it ran ended with 1 to 125, here the second grep finding no line.
  // Statuses 3 to 6 come from the checks the wrapper makes before searching, which is why they
  // have fixed reasons and need no message. Without any message, status 126 is reported by its
  // number.
  const std::vector<Case> cases = {
      {content, 0, "", std::nullopt},
      {content, 1, warn, std::nullopt},    // no line matched
      {content, 123, warn, std::nullopt},  // a file stopped matching between the two steps
      {content, 0, "grep: Invalid regular expression\n", "Search failed on the server: grep: Invalid regular expression"},
      {name, 1, "", std::nullopt},         // a folder below the base could not be read
      {content, 3, "", "Cannot search '/srv/x': no such folder"},
      {name, 4, "", "Cannot search '/srv/x': not a folder"},
      {content, 5, "", "Cannot search '/srv/x': permission denied"},
      {name, 6, "", "The server's find cannot print the kind of its entries (-printf)"},
      {content, 2, warn, std::nullopt},  // unreadable files only (kept quiet by -s)
      {content, 2, warn + "grep: Unmatched [, [^, [:, [., or [=\n",
       "Search failed on the server: grep: Unmatched [, [^, [:, [., or [="},
      {content, 0, warn + "sh: 1: grep: not found\n", "Search failed on the server: sh: 1: grep: not found"},
      {content, 127, warn + "sh: 1: xargs: not found\n", "Search failed on the server: sh: 1: xargs: not found"},
      {name, 126, "", "Search failed on the server (exit status 126)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::search_failure(c.q, "/srv/x", c.status, c.errors), c.want) << c.status << " " << c.errors;
  }
}

// The walks' matching: plain text is contained, a query with "*" or "?" matches the whole name.
TEST(ToolReaders, SearchNameMatching) {
  // The fields follow the argument order of name_matches; mind that the name comes before the
  // query.
  struct Case {
    const char* name;
    const char* query;
    bool case_sensitive;
    bool want;
  };
  // "r*t-*.t?t" fits "report-2024.txt" with the stars taking "epor" and "2024" and the question
  // mark taking "x". A star may take nothing, as in "a*c*" on "abc", but a question mark takes
  // exactly one character, and a two-byte UTF-8 letter counts as one. Ignoring case also covers
  // letters beyond ASCII, and blanks at the ends of a query are significant.
  const Case cases[] = {
      {"Report.txt", "report", false, true},   {"Report.txt", "report", true, false},
      {"app.log", "*.log", false, true},       {"app.log.1", "*.log", false, false},
      {"APP.LOG", "*.log", false, true},       {"APP.LOG", "*.log", true, false},
      {"notes.txt", "*.TXT", false, true},     {"a.txt", "?.txt", false, true},
      {"ab.txt", "?.txt", false, false},       {"\xc3\xa9.txt", "?.txt", false, true},
      {"report-2024.txt", "r*t-*.t?t", true, true}, {"x", "*", true, true},
      {"", "*", true, true},                   {"abc", "a*c*", true, true},
      {"abcd", "a*c", true, false},            {"\xc3\x89T\xc3\x89", "\xc3\xa9t", false, true},
      {" trail ", " trail ", true, true},      {"trail", " trail", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::name_matches(c.name, c.query, c.case_sensitive), c.want) << c.name << " ~ " << c.query;
}

// Missing or excessive request values are replaced or capped, not refused.
TEST(ToolReaders, SearchEffectiveValues) {
  EXPECT_EQ(tools::effective_base_path(""), "/");
  EXPECT_EQ(tools::effective_base_path("/srv/d\\e "), "/srv/d\\e ");  // every character kept
  // A missing depth becomes 5 and 99 is cut to 15, but 0 is a given value and stays: with find's
  // -maxdepth 0 only the base itself is looked at.
  EXPECT_EQ(tools::effective_depth(std::nullopt), 5u);
  EXPECT_EQ(tools::effective_depth(99), 15u);
  EXPECT_EQ(tools::effective_depth(0), 0u);
  // A missing limit becomes 200, and 1000 is cut to 500.
  EXPECT_EQ(tools::effective_results(std::nullopt), 200u);
  EXPECT_EQ(tools::effective_results(1000), 500u);
}

TEST(ToolReaders, GitAnswer) {
  // The answer holds the root, the branch, the separator line and then git's porcelain lines: two
  // status letters, a blank and the path. A rename is filed under its new path, quotes around a
  // path are removed and a trailing carriage return is dropped.
  auto s = tools::parse_remote_git_answer(
      "/srv/app\nmain\n---TARNVALE_GIT_SEPARATOR---\nR  old/name.txt -> new/name.txt\r\n M src/a.md\n?? docs/a.md\n"
      "AD x\nMD y\n?? \"sp ace\"\nUU ü.txt\n");
  EXPECT_TRUE(s.is_repo);
  EXPECT_EQ(s.root, "/srv/app");
  EXPECT_EQ(s.branch, "main");
  // Each file appears under its path in the repository and under its absolute path, and also under
  // its bare name. When two files share a bare name the first line wins: "a.md" is "modified" from
  // src, not "untracked" from docs. The letters are weighed together, so "AD" counts as staged but
  // "MD" as modified. Seven files give 16 keys, because for files at the root the bare name and
  // the repository path are the same key.
  const std::map<std::string, std::string> want = {
      {"new/name.txt", "renamed"},       {"/srv/app/new/name.txt", "renamed"}, {"name.txt", "renamed"},
      {"src/a.md", "modified"},          {"/srv/app/src/a.md", "modified"},     {"a.md", "modified"},
      {"docs/a.md", "untracked"},        {"/srv/app/docs/a.md", "untracked"},   {"x", "staged"},
      {"/srv/app/x", "staged"},          {"y", "modified"},                     {"/srv/app/y", "modified"},
      {"sp ace", "untracked"},           {"/srv/app/sp ace", "untracked"},      {"ü.txt", "conflict"},
      {"/srv/app/ü.txt", "conflict"}};
  EXPECT_EQ(s.files, want);

  // Trailing slashes of the root all go; a line whose status letters are not two single bytes is
  // skipped.
  auto slashes = tools::parse_remote_git_answer("/r// \nmain\n---TARNVALE_GIT_SEPARATOR---\n?\xC3\xBC x\n?? a\n");
  // The root arrives as "/r// " yet the absolute key is "/r/a", so the blank at the end goes as
  // well as the slashes. In the skipped line the second status character is a two-byte letter.
  EXPECT_EQ(slashes.files, (std::map<std::string, std::string>{{"a", "untracked"}, {"/r/a", "untracked"}}));

  // On a detached HEAD git prints an empty branch line. That means no branch, not "no repository".
  auto detached = tools::parse_remote_git_answer("/r\n\n---TARNVALE_GIT_SEPARATOR---\n");
  EXPECT_TRUE(detached.is_repo);
  EXPECT_EQ(detached.branch, std::nullopt);
  EXPECT_TRUE(detached.files.empty());
  // Three ways to be no repository: no output at all, no separator because a step of the && chain
  // failed, and an empty root, which discards even a valid status line after it.
  for (const char* none : {"", "/r\nmain\n", "\n---TARNVALE_GIT_SEPARATOR---\n?? a\n"}) {
    auto n = tools::parse_remote_git_answer(none);
    EXPECT_FALSE(n.is_repo) << none;
    // The files stay an empty object while root and branch become null.
    EXPECT_EQ(tarnvale::local::to_json(n).dump(), R"({"is_repo":false,"root":null,"branch":null,"files":{}})");
  }
}

// A folder copied below itself would keep finding its own copy, so such a request is refused by
// comparing paths alone.
TEST(ToolPaths, CopyIntoItself) {
  // One refused path is enough to refuse the whole selection, as the row with "/x" in front shows.
  struct Case {
    std::vector<std::string> paths;
    std::string target;
    std::string want;  // empty: passes
  };
  // The destination is the target plus the last name of the source, so "/a/b" into "/a/b/c" would
  // land on "/a/b/c/b". The target must be the source itself or lie behind a "/" after it: "/a/bc"
  // merely starts with the same text and passes. The message quotes the source as given, with its
  // trailing slash, but builds the destination without it. Backslashes and trailing blanks belong
  // to the name, and "/", "" and a source ending in ".." are let through by this check.
  const std::vector<Case> cases = {
      {{"/a/b"}, "/a/b/c", "Cannot copy '/a/b' into its own subdirectory '/a/b/c/b'"},
      {{"/a/b"}, "/a/b", "Cannot copy '/a/b' into its own subdirectory '/a/b/b'"},
      {{"/x", "/a/b/"}, "/a/b/c", "Cannot copy '/a/b/' into its own subdirectory '/a/b/c/b'"},
      {{"/a/b"}, "/a/b/", "Cannot copy '/a/b' into its own subdirectory '/a/b/b'"},
      {{"/a\\b"}, "/a/b", ""},    // "a\\b" is one name beside "a"
      {{"/a/b "}, "/a/b/", ""},
      {{"/a/b"}, "/a/bc", ""},
      {{"/a/b"}, "/a", ""},
      {{"/a/b/.."}, "/a/b/..", ""},
      {{"/", ""}, "/", ""},
  };
  for (const auto& c : cases) {
    auto e = tools::copy_into_itself_error(c.paths, c.target);
    // A pass is compared as the empty text. The label reads the first path, so every row needs at
    // least one.
    EXPECT_EQ(e.value_or(""), c.want) << c.paths[0] << " -> " << c.target;
  }
}

// FTP copies: one pair per entry (a blank one copies "" to "file"); nothing may land on a taken
// destination, whether the server has it or an earlier entry of the same selection writes it.
TEST(ToolPaths, FtpCopyPairsAndTakenDestinations) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A trailing slash is removed before the name is taken, while a backslash or a trailing blank
  // stays part of it.
  EXPECT_EQ(tools::ftp_copy_pairs({"/a/x.txt", "/d/f\\g", "/a/dir/", "/a/trail ", ""}, "/t"),
            (Pairs{{"/a/x.txt", "/t/x.txt"},
                   {"/d/f\\g", "/t/f\\g"},
                   {"/a/dir/", "/t/dir"},
                   {"/a/trail ", "/t/trail "},
                   {"", "/t/file"}}));
  // An empty target stands for the root, giving "/x" and not the relative "x".
  EXPECT_EQ(tools::ftp_copy_pairs({"/a/x"}, ""), (Pairs{{"/a/x", "/x"}}));

  // Stands in for the server's listing; the lambda below holds it by reference, so it has to
  // outlive the check.
  const std::set<std::string> on_server = {"/t/old", "/t/dir"};
  const tools::ExistsCheck exists = [&](const std::string& p) -> tarnvale::Result<bool> { return on_server.count(p) > 0; };
  struct Case {
    Pairs pairs;
    std::optional<std::string> taken;
  };
  // In the row with two sources named "x" the server has no "/t/x" at all; the second pair is
  // refused because the first would already have written it. With several pairs the answer is the
  // taken destination, not its source.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"/a/new", "/t/new"}}, std::nullopt},
      {{{"/a/new", "/t/new"}, {"/b/old", "/t/old"}}, "/t/old"},
      {{{"/a/dir/", "/t/dir"}}, "/t/dir"},
      {{{"/a/x", "/t/x"}, {"/b/x", "/t/x"}}, "/t/x"},
      {{{"/t/old", "/t/old"}}, "/t/old"},  // a file copied onto itself
  };
  for (const auto& c : cases) {
    auto r = tools::first_taken_destination(c.pairs, exists);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.taken) << (c.pairs.empty() ? "" : c.pairs.back().second);
  }
  // A check that cannot tell must pass its error on. Reading it as "not there" would let the copy
  // overwrite an existing file.
  const tools::ExistsCheck unknown = [](const std::string&) -> tarnvale::Result<bool> {
    return tarnvale::make_error("cannot list");
  };
  auto r = tools::first_taken_destination({{"/a/x", "/t/x"}}, unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot list");
}

TEST(ToolPaths, DuplicateDestination) {
  // An absent new name asks for a generated one.
  struct Case {
    std::string source;
    std::optional<std::string> new_name;
    std::string want;
  };
  // " - Copy" goes in front of the last dot of the name, so "archive.tar.gz" becomes "archive.tar
  // - Copy.gz". A dot in first place counts too: ".bashrc" has an empty stem and becomes " -
  // Copy.bashrc". Without a dot the suffix goes at the end, and a trailing slash is removed first.
  // A source without any folder is placed under "/", and an empty new name is treated like an
  // absent one.
  const std::vector<Case> cases = {
      {"/docs/report.pdf", std::nullopt, "/docs/report - Copy.pdf"},
      {"/docs/Makefile", std::nullopt, "/docs/Makefile - Copy"},
      {"/home/u/.bashrc", std::nullopt, "/home/u/ - Copy.bashrc"},
      {"/top", std::nullopt, "/top - Copy"},
      {"name", std::nullopt, "/name - Copy"},
      {"/a/archive.tar.gz", std::nullopt, "/a/archive.tar - Copy.gz"},
      {"/a/notes.", std::nullopt, "/a/notes - Copy."},
      {"/a/dir/", std::nullopt, "/a/dir - Copy"},
      {"/a/r.txt", "x.txt", "/a/x.txt"},
      {"/a/r.txt", "", "/a/r - Copy.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::duplicate_destination(c.source, c.new_name), c.want) << c.source;
}

TEST(ToolReaders, ArchiveKindsAndTargets) {
  using K = tools::ArchiveKind;
  // Endings are compared without regard to case. ".rar" is filed as plain tar, which matches the
  // golden line that hands such a file to "tar -xf" without a compression flag.
  const std::vector<std::pair<std::string, K>> kinds = {
      {"a.ZIP", K::Zip},         {"a.tar.gz", K::GzipTar}, {"a.TGZ", K::GzipTar}, {"a.tar.bz2", K::Bzip2Tar},
      {"a.tbz2", K::Bzip2Tar},   {"a.tar.xz", K::XzTar},   {"a.txz", K::XzTar},   {"a.7z", K::SevenZip},
      {"a.tar", K::Tar},         {"a.rar", K::Tar}};
  for (const auto& [n, k] : kinds) EXPECT_EQ(tools::archive_kind(n), k) << n;
  // The default target is the folder that holds the archive. An archive directly below the root
  // must give "/" and not an empty path, and a bare name gives ".", the folder the shell starts
  // in.
  EXPECT_EQ(tools::default_extract_target("/srv/in/a.zip"), "/srv/in");
  EXPECT_EQ(tools::default_extract_target("/a.zip"), "/");
  EXPECT_EQ(tools::default_extract_target("data.tgz"), ".");
  EXPECT_EQ(tools::default_extract_target(""), ".");
}

TEST(ToolReaders, ChecksumAnswerAndAlgorithm) {
  // An MD5 digest has 32 hex digits and a SHA-256 digest 64; the reader uses these lengths to
  // reject other output.
  const std::string md5(32, 'a'), sha(64, '0');
  // The first word must have the right length and consist of hex digits only. "bash:" plus the
  // last 27 digits of the sample is again 32 characters long and still refused, as is a word whose
  // last character is "g". Upper-case digits come back in lower case, and one leading backslash is
  // removed before the word is measured.
  const struct {
    std::string output;
    bool md5;
    std::optional<std::string> digest;
  } answers[] = {
      {md5 + "  f\n", true, md5},
      {"\\" + md5 + "  \\x\\ny\n", true, md5},  // md5sum's mark of an escaped name
      {"  " + std::string(32, 'F') + "\n", true, std::string(32, 'f')},
      {sha + " *f", false, sha},
      {md5 + "  f", false, std::nullopt},  // the wrong length for the algorithm
      {sha, true, std::nullopt},
      {"bash: warning: setlocale: LC_ALL: cannot change locale\n", true, std::nullopt},
      {"bash:" + md5.substr(5), true, std::nullopt},
      {std::string(31, 'a') + "g", true, std::nullopt},
      {"  \n", true, std::nullopt},
      {"\\ x", true, std::nullopt},
  };
  for (const auto& a : answers) EXPECT_EQ(tools::shell_checksum_answer(a.output, a.md5), a.digest) << a.output;
  // Only "md5", in whatever case, selects MD5; the other spellings below, even "sha1" and the
  // empty one, count as not MD5.
  EXPECT_TRUE(tools::is_md5("Md5"));
  for (const char* a : {"sha256", "SHA-256", "sha1", "", "md55"}) EXPECT_FALSE(tools::is_md5(a)) << a;
}

// The request reader and the answers that need no server, through the command table.
TEST(ToolCommands, SearchRequestAndSessionlessAnswers) {
  // Both objects live through the whole test, so a cancel mark set by one call is seen by later
  // ones.
  tarnvale::support::RecordingApp app;
  tarnvale::state::AppState state;
  auto registry = lib::build_registry();
  // A command may report an error by returning it or by throwing a CommandError. Both end up as a
  // Reply here, so the checks below need not know which way was taken. The lookup is dereferenced
  // directly, so the name must be one the registry holds.
  auto call = [&](const std::string& name, const lib::Json& args) {
    lib::Args a(name, args);
    lib::Context c{app, state, a};
    try {
      return (*registry.find(name))(c);
    } catch (const lib::CommandError& e) {
      return lib::Reply::error(e.what());
    }
  };
  auto search = [&](const lib::Json& q) { return call("sftp_search_remote", {{"query", q}}); };
  const std::string prefix = "invalid args `query` for command `sftp_search_remote`: ";

  EXPECT_EQ(search({{"session_id", "s"}, {"base_path", "/"}, {"search_type", "name"}}).error_text(),
            prefix + "missing field `query`");
  // A request may also come as an array with its eight fields in order; too few and too many
  // elements have different messages.
  EXPECT_EQ(search(lib::Json::array({nullptr, "s", "/", "q", "name", true, nullptr})).error_text(),
            prefix + "invalid length 7, expected struct RemoteSearchQuery with 8 elements");
  EXPECT_EQ(search(lib::Json::array({nullptr, "s", "/", "q", "name", true, nullptr, nullptr, 1})).error_text(),
            prefix + "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(search(5).error_text(), prefix + "invalid type: integer `5`, expected struct RemoteSearchQuery");
  EXPECT_EQ(search({{"session_id", "s"}, {"base_path", "/"}, {"query", "q"}, {"search_type", "n"},
                    {"case_sensitive", "yes"}})
                .error_text(),
            prefix + "invalid type: string \"yes\", expected a boolean");

  // A complete request: the unknown field "extra" is ignored and a null depth counts as absent. No
  // session "nope" exists, so reaching the "not connected" answer shows that the request itself
  // was accepted.
  lib::Json ok = {{"session_id", "nope"}, {"base_path", "/"}, {"query", "q"}, {"search_type", "content"},
                  {"case_sensitive", false}, {"max_depth", nullptr}, {"extra", {1, 2}}, {"search_id", "s1"}};
  EXPECT_EQ(search(ok).error_text(), "Session 'nope' not connected");
  // The session is still unknown, yet the line break is what gets reported, so the query text is
  // checked before the session. A line break would split the pattern that grep gets into two.
  ok["query"] = "a\nb";
  EXPECT_EQ(search(ok).error_text(), "Search query must not contain line breaks");
  // A blank query answers an empty list, also without looking for the session.
  ok["query"] = "  ";
  EXPECT_EQ(search(ok).json_text(), "[]");
  // The array form works as well; its second element is the session id.
  EXPECT_EQ(search(lib::Json::array({nullptr, "x", "/", "q", "name", true, nullptr, nullptr})).error_text(),
            "Session 'x' not connected");

  // Cancelling an id no search carries answers null; the mark stays until a search with it ends.
  EXPECT_EQ(call("sftp_cancel_search", {{"searchId", "s1"}}).json_text(), "null");
  EXPECT_TRUE(state.is_search_cancelled("s1"));
  // With a usable query again the search gets as far as the missing session and fails there. Even
  // this early end must clear the mark, or the next search using the same id would start out
  // cancelled.
  ok["query"] = "q";
  (void)search(ok);
  EXPECT_FALSE(state.is_search_cancelled("s1"));

  const lib::Json sid = {{"sessionId", "none"}};
  // Merges into a copy, so the shared session argument stays unchanged from one call to the next.
  auto with = [&](lib::Json extra) {
    lib::Json a = sid;
    a.update(extra);
    return a;
  };
  // Each command words a missing session in its own way: size and checksum give their general
  // failure, and the symlink command answers as it would for FTP. The copy of "/a/b" into itself
  // is refused with the path message although the session is missing too, so the paths are checked
  // first.
  const std::vector<std::pair<lib::Reply, std::string>> answers = {
      {call("sftp_get_remote_dir_size", with({{"path", "/"}})), "Failed to calculate remote directory size"},
      {call("sftp_create_remote_symlink", with({{"target", "a"}, {"linkPath", "b"}})),
       "Symlink creation is not supported on FTP sessions"},
      {call("sftp_extract_remote_archive", with({{"archivePath", "a.zip"}})), "Session 'none' not found"},
      {call("sftp_compress_remote_archive", with({{"parentDir", "/"}, {"items", lib::Json::array()}, {"archiveName", "a"}})),
       "Session 'none' not found"},
      {call("sftp_copy_remote_paths", with({{"paths", {"/a/b"}}, {"targetDir", "/a/b"}})),
       "Cannot copy '/a/b' into its own subdirectory '/a/b/b'"},
      {call("sftp_copy_remote_paths", with({{"paths", {"/a"}}, {"targetDir", "/t"}})), "Session 'none' not found"},
      {call("sftp_duplicate_remote_path", with({{"path", "/a"}})), "Session 'none' not found"},
      {call("sftp_calculate_remote_checksum", with({{"path", "/a"}, {"algorithm", "md5"}})),
       "Failed to calculate remote file checksum"},
  };
  for (const auto& [reply, text] : answers) EXPECT_EQ(reply.error_text(), text);
  // Nothing to copy is a success, even without a session.
  EXPECT_EQ(call("sftp_copy_remote_paths", with({{"paths", lib::Json::array()}, {"targetDir", "/"}})).json_text(),
            "null");
  // For git status a missing session is not an error: the answer is the same as for a folder
  // outside a repository.
  EXPECT_EQ(call("sftp_get_remote_git_status", with({{"path", "/"}})).json_text(),
            R"({"is_repo":false,"root":null,"branch":null,"files":{}})");
}
