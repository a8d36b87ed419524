// keychain_* and vault_*: saved connection profiles, their secrets, and the vault file.
// Never log the arguments of keychain_save_profile or vault_save_file, nor what keychain_get_secret answers.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "keychain/keychain_manager.hpp"
#include "keychain/profile.hpp"
#include "keychain/profiles.hpp"
#include "keychain/vault.hpp"
#include "platform/runtime/task_pool.hpp"

namespace tarnvale::commands {

namespace {

using keychain::KeychainManager;
using keychain::profiles::SavedConnectionProfile;
namespace profiles = keychain::profiles;

// The placeholder is filled by run_job, and only when the job itself did not complete. An error
// that the work returns as its result reaches the caller without this prefix.
constexpr std::string_view KEYCHAIN_JOIN_FAILED = "Keychain worker task failed: {}";
constexpr std::string_view VAULT_JOIN_FAILED = "Vault worker task failed: {}";

// Runs the work as one job on the blocking pool and waits for it. A job that does not complete
// fails with the join text; otherwise the work's own result is passed through unchanged.
template <class F>
auto run_job(std::string_view join_text, F work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  // Carries only the signal that the job ended or failed; the work's value travels separately
  // through the shared optional below.
  auto [tx, rx] = platform::runtime::make_oneshot<void>();
  // The pool takes copyable tasks: the sender, the work and its result travel behind shared pointers.
  auto sender = std::make_shared<platform::runtime::OneShotSender<void>>(std::move(tx));
  auto job = std::make_shared<F>(std::move(work));
  // Empty until the work returns, so R needs no default constructor and an empty optional means
  // that no result was produced.
  auto result = std::make_shared<std::optional<R>>();
  platform::runtime::global_pool().spawn([sender, job, result] {
    try {
      // The result has to be stored before the signal is sent, since the waiting thread reads it
      // as soon as rx.get() returns.
      result->emplace((*job)());
      sender->send();
    } catch (const std::exception& e) {
      // Exceptions stop here and become the failure text for the waiting side, so the caller of
      // run_job sees an error result and not a throw from the pool's thread.
      sender->fail(e.what());
    } catch (...) {
      sender->fail("task panicked");
    }
  });
  // Blocks the calling thread until the job reports. The handlers below rely on this wait when
  // they capture app by reference: the job has finished with it before the handler returns.
  auto joined = rx.get();
  if (!joined.ok() || !*result) {
    // R must be constructible from make_error, so the work has to return a Result. For example,
    // work that throws "disk full" under the keychain text gives "Keychain worker task failed:
    // disk full". fmt::runtime is needed because the format string is a parameter and not known at
    // compile time.
    return R(make_error(fmt::format(fmt::runtime(join_text), joined.ok() ? "no result" : joined.error())));
  }
  // The first dereference reaches the optional and the second the work's result, which may itself
  // be an error.
  return std::move(**result);
}

lib::Reply profile_reply(Result<SavedConnectionProfile> r) {
  if (!r.ok()) return lib::Reply::error(r.error());
  return lib::Reply::value(profiles::profile_to_json(*r));
}

lib::Reply count_reply(Result<uint64_t> r) {
  if (!r.ok()) return lib::Reply::error(r.error());
  return lib::Reply::value(lib::Json(*r));
}

lib::Reply null_reply(Result<void> r) {
  if (!r.ok()) return lib::Reply::error(r.error());
  return lib::Reply::null();
}

// Three outcomes stay apart: a failure answers an error, a success without a value answers null,
// and a present text answers that text, even when it is empty.
lib::Reply optional_text_reply(Result<std::optional<std::string>> r) {
  if (!r.ok()) return lib::Reply::error(r.error());
  if (!*r) return lib::Reply::null();
  return lib::Reply::value(lib::Json(std::move(**r)));
}

}  // namespace

void register_keychain_commands(lib::Registry& r) {
  r.add("keychain_save_profile", [](lib::Context& c) {
    auto profile = c.args.get<SavedConnectionProfile>("profile");
    auto secret = c.args.opt<std::string>("secret");
    auto& app = c.app;
    // The profile and the secret are moved into the job, while app is only referenced. The secret
    // stays optional all the way, so save_profile can tell an absent one from an empty one.
    return profile_reply(run_job(KEYCHAIN_JOIN_FAILED, [&app, profile = std::move(profile), secret = std::move(secret)] {
      return profiles::save_profile(app, profile, secret);
    }));
  });

  r.add("keychain_rename_group", [](lib::Context& c) {
    auto old_name = c.args.get<std::string>("oldName");
    auto new_name = c.args.get<std::string>("newName");
    auto& app = c.app;
    return count_reply(run_job(KEYCHAIN_JOIN_FAILED, [&app, old_name, new_name] {
      return profiles::rename_group(app, old_name, new_name);
    }));
  });

  r.add("keychain_rename_profile", [](lib::Context& c) {
    auto id = c.args.get<std::string>("id");
    auto new_name = c.args.get<std::string>("newName");
    auto& app = c.app;
    return profile_reply(run_job(KEYCHAIN_JOIN_FAILED, [&app, id, new_name] {
      return profiles::rename_profile(app, id, new_name);
    }));
  });

  r.add("keychain_list_profiles", [](lib::Context& c) {
    auto& app = c.app;
    // The list is encoded on the calling thread after the job has ended; only the loading runs on
    // the pool.
    auto list = run_job(KEYCHAIN_JOIN_FAILED, [&app] { return profiles::load_profiles(app); });
    if (!list.ok()) return lib::Reply::error(list.error());
    return lib::Reply::value(profiles::profiles_to_json(*list));
  });

  r.add("keychain_import_profiles", [](lib::Context& c) {
    // Every record is read before anything is written; a bad one is named in plain words.
    auto read = profiles::profiles_to_import(c.args.get<base::Json>("profiles"));
    // Decoded before the outcome of the reading is checked, so both arguments are taken from the
    // call before any error about the records is answered.
    auto replace_existing = c.args.get<bool>("replaceExisting");
    if (!read.ok()) return lib::Reply::error(read.error());
    auto list = std::move(read).value();
    auto& app = c.app;
    // Only the writing goes to the pool; the records were already parsed above, on the calling
    // thread.
    return count_reply(run_job(KEYCHAIN_JOIN_FAILED, [&app, list = std::move(list), replace_existing] {
      return profiles::import_profiles(app, list, replace_existing);
    }));
  });

  r.add("keychain_delete_profile", [](lib::Context& c) {
    auto id = c.args.get<std::string>("id");
    auto& app = c.app;
    return null_reply(run_job(KEYCHAIN_JOIN_FAILED, [&app, id] { return profiles::delete_profile(app, id); }));
  });

  // Reaches the credential store alone: no lock, no profile file.
  r.add("keychain_get_secret", [](lib::Context& c) {
    auto id = c.args.get<std::string>("id");
    return optional_text_reply(run_job(KEYCHAIN_JOIN_FAILED, [id] { return KeychainManager::get_secret(id); }));
  });

  r.add("vault_load_file", [](lib::Context& c) {
    auto& app = c.app;
    // A null answer means the load succeeded but gave no text, which differs from the error answer
    // of a failed load.
    return optional_text_reply(run_job(VAULT_JOIN_FAILED, [&app] { return profiles::load_vault_file(app); }));
  });

  r.add("vault_save_file", [](lib::Context& c) {
    auto content = c.args.get<std::string>("content");
    auto& app = c.app;
    return null_reply(run_job(VAULT_JOIN_FAILED, [&app, content = std::move(content)] {
      return profiles::save_vault_file(app, content);
    }));
  });

  r.add("vault_delete_file", [](lib::Context& c) {
    auto& app = c.app;
    return null_reply(run_job(VAULT_JOIN_FAILED, [&app] { return profiles::delete_vault_file(app); }));
  });
}

}  // namespace tarnvale::commands
