/*
 * Checks the path of a command from its name to its reply: the command table, the registry of
 * handlers, the decoding of arguments, the two ways of running, and the encoding of results.
 * Fixture builds a real dispatcher over a fresh state and a task pool, with an application handle
 * that records an exit request instead of acting on it. Its call method turns the callback style
 * into a plain return value, so the tests read as question and answer. Effects are then read from
 * the state, from the recorded exit status or from the global update flag.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "platform/runtime/task_pool.hpp"
#include "state/app_state.hpp"

namespace lib = tarnvale::lib;

namespace {

// The application handle as far as dispatch needs one: records what the commands ask of it.
class RecordingApp : public tarnvale::base::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool send_channel(uint64_t, std::span<const uint8_t>) override { return true; }
  std::filesystem::path app_data_dir() override { return "/nonexistent"; }
  std::filesystem::path app_log_dir() override { return "/nonexistent"; }
  // Keeping the status instead of ending the process lets the test check it, and an empty value
  // means that nobody asked to exit.
  void request_exit(int status) override { exit_status = status; }
  // An empty result stands for a dialog the user cancelled.
  std::optional<std::filesystem::path> show_file_dialog(const tarnvale::base::FileDialogRequest&) override {
    return std::nullopt;
  }
  std::optional<int> exit_status;
};

// The dispatcher is built from the three members above it, so it must stay declared last: members
// are built in this order and destroyed in reverse, so it also goes first.
struct Fixture {
  RecordingApp app;
  tarnvale::state::AppState state;
  tarnvale::platform::runtime::TaskPool pool;
  lib::Dispatcher dispatcher{app, state, pool, lib::build_registry()};

  // Dispatches and waits for the answer (immediate commands answer before dispatch returns).
  lib::Reply call(const std::string& name, lib::Json args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<lib::Reply> reply;
    dispatcher.dispatch_or_reject(name, std::move(args), [&](lib::Reply r) {
      // A task command may answer from a pool thread, so the reply is written under the same lock
      // that the waiting side holds when it looks.
      std::lock_guard l(m);
      reply = std::move(r);
      cv.notify_all();
    });
    // The lock is taken only after dispatching. An immediate command runs the callback before
    // dispatch returns, and that callback could not lock m if it were already held here.
    std::unique_lock l(m);
    // The predicate is tested before any waiting, so an answer that has already arrived is not
    // missed. After 30 seconds without one, the caller gets the error "no answer" instead of
    // hanging.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return reply.has_value(); });
    return reply ? *reply : lib::Reply::error("no answer");
  }
};

// Written out by hand rather than taken from the table, so that changing the mode of a command
// there fails a test.
const std::set<std::string> IMMEDIATE = {"sftp_cancel_transfer", "sftp_cancel_transfers", "sftp_cancel_all_transfers",
                                         "sftp_reset_cancel_transfers", "exit_app", "app_cancel_update_download"};

}  // namespace

TEST(DispatchTable, NamesFollowTheRules) {
  const auto& table = lib::command_table();
  std::set<std::string> names, immediate, unprefixed;
  // Lower-case words joined by single underscores: a leading, trailing or doubled underscore does
  // not match.
  const std::regex snake("^[a-z][a-z0-9]*(_[a-z0-9]+)*$");
  const char* prefixes[] = {"ssh_", "ftp_", "sftp_", "keychain_", "vault_", "app_"};
  for (const auto& spec : table) {
    std::string n(spec.name);
    EXPECT_TRUE(names.insert(n).second) << "duplicate " << n;
    EXPECT_GE(n.size(), 8u) << n;
    EXPECT_LE(n.size(), 31u) << n;
    EXPECT_TRUE(std::regex_match(n, snake)) << n;
    if (spec.mode == lib::Mode::Immediate) immediate.insert(n);
    // rfind with position 0 can match only at the start, so an "sftp_" name is not taken for an
    // "ftp_" one.
    bool prefixed = std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* p) { return n.rfind(p, 0) == 0; });
    if (!prefixed) unprefixed.insert(n);
    // Addresses are compared, not contents: the lookup must return this very entry of the table.
    EXPECT_EQ(lib::find_command(n), &spec);
  }
  // Adding or removing a command changes this count, and a new name without one of the prefixes
  // must also join the set below.
  EXPECT_EQ(names.size(), 96u);
  EXPECT_EQ(immediate, IMMEDIATE);
  EXPECT_EQ(unprefixed, (std::set<std::string>{"exit_app", "get_system_fonts", "pick_and_read_file", "pick_key_file",
                                               "save_file_dialog"}));
  EXPECT_EQ(table.front().name, "ssh_connect");
  EXPECT_EQ(table.back().name, "app_cancel_update_download");
}

// A misspelt name fails while the registry is being built, not later when the command is called.
TEST(DispatchTable, RegistryRefusesNamesOutsideTheTable) {
  lib::Registry r;
  EXPECT_THROW(r.add("not_a_command", [](lib::Context&) { return lib::Reply::null(); }), std::logic_error);
}

TEST(DispatchTable, EveryNameHasAHandler) {
  auto registry = lib::build_registry();
  // Names are gathered first so that one failure lists every command without a handler.
  std::vector<std::string> missing;
  for (const auto& spec : lib::command_table()) {
    if (!registry.find(spec.name)) missing.emplace_back(spec.name);
  }
  for (const auto& n : IMMEDIATE) EXPECT_NE(registry.find(n), nullptr) << n;
  EXPECT_EQ(missing, std::vector<std::string>{}) << "commands without a handler";
}

TEST(Dispatch, UnknownNamesAreNotFound) {
  Fixture f;
  // Near misses of real commands: names are compared exactly, without folding case or trimming
  // spaces and line ends.
  for (const char* name : {"no_such_command", "SFTP_CANCEL_TRANSFER", "Exit_app", "exit_app ", " exit_app", "exit",
                           "", "exit_app\n"}) {
    auto r = f.call(name, lib::Json::object());
    ASSERT_TRUE(r.is_error()) << name;
    EXPECT_EQ(r.error_text(), fmt::format("Command {} not found", name));
    // The plain dispatch reports an unknown name by returning false, while dispatch_or_reject,
    // used by call, turns it into an error reply.
    EXPECT_FALSE(f.dispatcher.dispatch(name, lib::Json::object(), [](lib::Reply) {}));
  }
  // None of the spellings close to exit_app reached its handler.
  EXPECT_FALSE(f.app.exit_status);
}

TEST(Dispatch, ArgumentDecodingTexts) {
  Fixture f;
  struct Case {
    lib::Json args;
    std::string error;  // empty: accepted
  };
  const std::string prefix = "invalid args `transferId` for command `sftp_cancel_transfer`: ";
  // Null arguments count as an empty object, so the key is missing, whereas a key that is present
  // with the value null has the wrong type. The spelling transfer_id does not stand in for
  // transferId, and extra keys are ignored.
  const Case cases[] = {
      {lib::Json::object(), prefix + "command sftp_cancel_transfer missing required key transferId"},
      {nullptr, prefix + "command sftp_cancel_transfer missing required key transferId"},
      {{{"transfer_id", "x"}}, prefix + "command sftp_cancel_transfer missing required key transferId"},
      {{{"transferId", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"transferId", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"transferId", true}}, prefix + "invalid type: boolean `true`, expected a string"},
      {{{"transferId", lib::Json::array()}}, prefix + "invalid type: sequence, expected a string"},
      {{{"transferId", "dl-1"}, {"extra", 1}, {"more", {{"a", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = f.call("sftp_cancel_transfer", c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(r.is_error()) << r.error_text();
      EXPECT_EQ(r.json_text(), "null");
    } else {
      ASSERT_TRUE(r.is_error()) << c.args.dump();
      EXPECT_EQ(r.error_text(), c.error);
    }
  }
  // Only the accepted call recorded an id.
  EXPECT_TRUE(f.state.is_deletion_cancelled("dl-1"));
  EXPECT_FALSE(f.state.is_deletion_cancelled("x"));
}

TEST(Dispatch, NonObjectArgumentsAreRefused) {
  Fixture f;
  for (const lib::Json& args : {lib::Json::array({1, 2}), lib::Json("transferId"), lib::Json(7)}) {
    auto r = f.call("sftp_cancel_transfer", args);
    ASSERT_TRUE(r.is_error());
    // Only the start of the text is compared, which leaves the rest of the message free to change.
    EXPECT_EQ(r.error_text().rfind("invalid args for command `sftp_cancel_transfer`: expected a JSON object", 0), 0u)
        << r.error_text();
  }
  // A task command refuses them the same way.
  auto r = f.call("get_system_fonts", lib::Json::array());
  ASSERT_TRUE(r.is_error());
  EXPECT_NE(r.error_text().find("expected a JSON object"), std::string::npos);
}

TEST(Dispatch, ImmediateCommandsAnswerBeforeDispatchReturns) {
  Fixture f;
  for (const auto& name : IMMEDIATE) {
    if (name == "exit_app") continue;
    // A plain flag without a lock is enough here, because the answer must come before dispatch
    // returns. It is checked right after that, with no waiting.
    bool answered = false;
    // Two of the commands require ids and would otherwise answer with an error; the rest accept an
    // empty object.
    lib::Json args = name == "sftp_cancel_transfer"    ? lib::Json{{"transferId", "t"}}
                     : name == "sftp_cancel_transfers" ? lib::Json{{"transferIds", lib::Json::array({"t"})}}
                                                       : lib::Json::object();
    EXPECT_TRUE(f.dispatcher.dispatch(name, args, [&](lib::Reply r) {
      answered = true;
      EXPECT_EQ(r.json_text(), "null");
    }));
    EXPECT_TRUE(answered) << name;
  }
}

TEST(Dispatch, ImmediateCommandEffects) {
  Fixture f;
  // The flag is global to the process and other tests set it too, so it is cleared first;
  // otherwise the check below could pass without the command doing anything.
  tarnvale::state::UPDATE_CANCEL_FLAG.store(false);
  EXPECT_EQ(f.call("app_cancel_update_download", {}).json_text(), "null");
  EXPECT_TRUE(tarnvale::state::UPDATE_CANCEL_FLAG.load());
  EXPECT_EQ(f.call("app_cancel_update_download", {}).json_text(), "null");  // set whether or not a download runs
  EXPECT_TRUE(tarnvale::state::UPDATE_CANCEL_FLAG.load());

  // Keeps hold of the flag as a transfer already running would, to see that cancelling reaches it.
  auto before = f.state.cancel_token();
  f.call("sftp_cancel_all_transfers", {});
  f.call("sftp_cancel_all_transfers", {});
  EXPECT_TRUE(before->load());
  EXPECT_TRUE(f.state.is_transfer_cancelled("dl-1"));
  // Cancelling all transfers covers "dl-1", which was never named, but not "del-1".
  EXPECT_FALSE(f.state.is_transfer_cancelled("del-1"));
  f.call("sftp_reset_cancel_transfers", {});
  EXPECT_FALSE(f.state.is_transfer_cancelled("dl-1"));
  // The reset puts a different flag in place instead of clearing the old one.
  EXPECT_NE(f.state.cancel_token(), before);
  // Reset with nothing cancelled still installs a fresh flag.
  auto second = f.state.cancel_token();
  f.call("sftp_reset_cancel_transfers", {});
  EXPECT_NE(f.state.cancel_token(), second);

  // A batch cancels exactly the ids named; a reset clears them.
  f.call("sftp_cancel_transfers", {{"transferIds", lib::Json::array({"dl-a", "dl-b"})}});
  EXPECT_TRUE(f.state.is_transfer_cancelled("dl-a"));
  EXPECT_TRUE(f.state.is_transfer_cancelled("dl-b"));
  EXPECT_FALSE(f.state.is_transfer_cancelled("dl-c"));
  // A single string is refused where a list of ids is expected; it is not taken as a list of one.
  EXPECT_TRUE(f.call("sftp_cancel_transfers", {{"transferIds", "dl-c"}}).is_error());
  f.call("sftp_reset_cancel_transfers", {});
  EXPECT_FALSE(f.state.is_transfer_cancelled("dl-a"));

  EXPECT_EQ(f.call("exit_app", {{"ignored", 1}}).json_text(), "null");
  EXPECT_EQ(f.app.exit_status, 0);
}

namespace {
// The fields are declared b before a, against the alphabet, so the output shows which order was
// kept.
struct PlainRecord {
  int b = 2, a = 1;
};
// nlohmann::json sorts object keys, so the order written here is lost and "a" comes first in the
// text.
void to_json(nlohmann::json& j, const PlainRecord& r) { j = {{"b", r.b}, {"a", r.a}}; }
struct OrderedRecord {
  int b = 2, a = 1;
};
// ordered_json keeps the order of insertion, so these assignments fix the order of the keys in the
// reply.
void to_json(nlohmann::ordered_json& j, const OrderedRecord& r) {
  j = nlohmann::ordered_json::object();
  j["b"] = r.b;
  j["a"] = r.a;
}
}  // namespace

// The conversion that a record offers decides its key order: ordered gives b, a and plain gives a,
// b. A result without a value becomes null, and a failed one keeps its error text.
TEST(Reply, EncodesResultsAndKeepsDeclaredKeyOrder) {
  EXPECT_EQ(lib::Reply::from(tarnvale::Result<OrderedRecord>(OrderedRecord{})).json_text(), R"({"b":2,"a":1})");
  EXPECT_EQ(lib::Reply::from(tarnvale::Result<PlainRecord>(PlainRecord{})).json_text(), R"({"a":1,"b":2})");
  EXPECT_EQ(lib::Reply::from(tarnvale::Result<void>{}).json_text(), "null");
  auto err = lib::Reply::from(tarnvale::Result<int>(tarnvale::make_error("nope")));
  EXPECT_TRUE(err.is_error());
  EXPECT_EQ(err.error_text(), "nope");
  // Ill-formed UTF-8 in a value is written as U+FFFD instead of failing the answer.
  EXPECT_EQ(lib::Reply::value(lib::Json("a\xFF")).json_text(), "\"a\xEF\xBF\xBD\"");
}
