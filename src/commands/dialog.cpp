// Native file dialogs: pick_key_file, save_file_dialog, pick_and_read_file.
#include "commands/families.hpp"
#include "lib/dialogs.hpp"
#include "platform/runtime/task_pool.hpp"

namespace tarnvale::commands {
namespace {

using base::FileDialogRequest;

// Stands in for a cause when run_blocking itself gives no result, as opposed to a file operation
// that ran and reported its own error.
constexpr const char* BACKGROUND_FAILED = "background task failed";

lib::Reply path_reply(const std::filesystem::path& p) { return lib::Reply::value(lib::Json(lib::dialogs::path_text(p))); }

}  // namespace

// The three commands share one course: fill a request, show the dialog, which blocks the calling
// thread until the user answers, then act on the chosen path.
void register_dialog_commands(lib::Registry& r) {
  r.add("pick_key_file", [](lib::Context& c) {
    FileDialogRequest req;
    req.kind = FileDialogRequest::Kind::PickFile;
    req.title = lib::dialogs::KEY_FILE_TITLE;
    req.start_dir = lib::dialogs::key_start_dir(lib::dialogs::home_dir());
    req.filters = lib::dialogs::key_file_filters();
    auto chosen = c.app.show_file_dialog(req);
    // A cancelled dialog is a normal outcome and answers null, not an error, so the page must
    // handle both null and a path.
    if (!chosen) return lib::Reply::null();
    // The path goes through private_key_for first, so the reply need not be the very file the user
    // picked.
    return path_reply(lib::dialogs::private_key_for(*chosen));
  });

  r.add("save_file_dialog", [](lib::Context& c) {
    auto default_name = c.args.opt<std::string>("defaultName");
    auto content = c.args.get<std::string>("content");
    auto filter_name = c.args.opt<std::string>("filterName");
    auto filter_ext = c.args.opt<std::string>("filterExt");
    FileDialogRequest req;
    req.kind = FileDialogRequest::Kind::SaveFile;
    req.title = lib::dialogs::SAVE_FILE_TITLE;
    req.suggested_name = default_name;
    req.start_dir = lib::dialogs::document_start_dir(lib::dialogs::download_dir(), lib::dialogs::home_dir());
    // Without a usable filter the list stays empty and the request goes out with no filter at all.
    if (auto f = lib::dialogs::filter_from(filter_name, filter_ext)) req.filters.push_back(*f);
    auto chosen = c.app.show_file_dialog(req);
    if (!chosen) return lib::Reply::null();
    // Two results are nested here: the outer one tells whether the task ran, the inner one whether
    // the write succeeded. The lambda borrows chosen and content from this frame, so it must
    // finish before the handler returns.
    auto written = platform::runtime::run_blocking([&] { return lib::dialogs::write_text_file(*chosen, content); });
    if (!written.ok()) {
      return lib::Reply::error(
          fmt::format("Failed to write file to {}: {}", lib::dialogs::path_text(*chosen), BACKGROUND_FAILED));
    }
    // Safe to look inside only after the outer check above. The inner error already carries its
    // display text and is passed on unchanged.
    if (!written.value().ok()) return lib::Reply::error(written.value().error());
    return path_reply(*chosen);
  });

  r.add("pick_and_read_file", [](lib::Context& c) {
    auto filter_name = c.args.opt<std::string>("filterName");
    auto filter_ext = c.args.opt<std::string>("filterExt");
    FileDialogRequest req;
    req.kind = FileDialogRequest::Kind::PickFile;
    req.title = lib::dialogs::PICK_FILE_TITLE;
    req.start_dir = lib::dialogs::document_start_dir(lib::dialogs::download_dir(), lib::dialogs::home_dir());
    if (auto f = lib::dialogs::filter_from(filter_name, filter_ext)) req.filters.push_back(*f);
    auto chosen = c.app.show_file_dialog(req);
    if (!chosen) return lib::Reply::null();
    auto read = platform::runtime::run_blocking([&] { return lib::dialogs::read_text_file(*chosen); });
    if (!read.ok()) return lib::Reply::error(fmt::format("Failed to read file: {}", BACKGROUND_FAILED));
    if (!read.value().ok()) return lib::Reply::error(read.value().error());
    // Both layers are known to be good by now, so the text is moved out of the inner result
    // instead of copied, which matters for a large file.
    return lib::Reply::value(lib::Json(std::move(read.value()).value()));
  });
}

}  // namespace tarnvale::commands
