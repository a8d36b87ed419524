// Native file dialogs, run on the main thread for the pool thread that asks.
#include <chrono>
#include <future>
#include <memory>

#include "platform/shell/shell_internal.hpp"

namespace tarnvale::platform::shell {

// Opens a GTK save or open dialog and blocks the caller until the user responds. Caller and dialog
// share one DialogCall: the caller waits on the future, and the "response" handler fulfils the
// promise. From a pool thread the opening step is posted and the thread sleeps in get(); on the
// main thread the step runs directly. The result is empty when the dialog ends without an accepted
// file name.
std::optional<std::filesystem::path> WebviewShell::show_file_dialog(const FileDialogRequest& request) {
  struct DialogCall {
    FileDialogRequest request;
    std::promise<std::optional<std::filesystem::path>> result;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto call = std::make_shared<DialogCall>();
  call->request = request;
  auto future = call->result.get_future();

  auto open = [call]() {
    const auto& r = call->request;
    bool save = r.kind == FileDialogRequest::Kind::SaveFile;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        r.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (r.start_dir) gtk_file_chooser_set_current_folder(chooser, r.start_dir->c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (r.suggested_name) gtk_file_chooser_set_current_name(chooser, r.suggested_name->c_str());
    }
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // The extension "png" becomes "*.png", while a lone "*" stays as it is, since "*.*" would
        // miss names without a dot.
        std::string pattern = ext == "*" ? "*" : "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    call->dialog = dialog;
    // The signal carries only a plain pointer, so a heap-held shared_ptr keeps the call alive
    // until the response deletes it.
    auto* keep = new std::shared_ptr<DialogCall>(call);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto& c = *static_cast<std::shared_ptr<DialogCall>*>(p);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (name) chosen = std::filesystem::path(name);
            g_free(name);
          }
          c->result.set_value(std::move(chosen));
          // Disconnected before the delete, so a further response cannot reach freed data.
          g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
          delete static_cast<std::shared_ptr<DialogCall>*>(p);
          // The dialog is still emitting its signal here, so its reference is dropped later, from
          // the idle callback.
          g_idle_add(
              [](gpointer dlg) -> gboolean {
                g_object_unref(dlg);
                return G_SOURCE_REMOVE;
              },
              d);
        }),
        keep, nullptr, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  };

  if (std::this_thread::get_id() == main_thread_) {
    // Not expected (dialogs run from pool threads); answered by a nested loop.
    open();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
    return future.get();
  }
  post(open);
  return future.get();
}

}  // namespace tarnvale::platform::shell
