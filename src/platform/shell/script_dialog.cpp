// The page's alert and confirm boxes as the application's own dialogs, titled with its name
// (WebKit's own would be titled with the page's address).
#include <string>

#include "platform/shell/shell_internal.hpp"

namespace tarnvale::platform::shell {

// Shows alert and confirm as a GTK box and returns to the main loop at once, leaving the page's
// call open. The extra reference on the WebKit dialog keeps it alive until the response handler
// stores the answer, closes it and drops the reference. TRUE tells WebKit the dialog is handled
// here; other types return FALSE and get WebKit's default handling.
gboolean WebviewShell::Callbacks::script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text is passed as an argument to "%s", so percent signs in it are shown and not
  // read as format directives.
  GtkWidget* box = gtk_message_dialog_new(self->window_ ? GTK_WINDOW(self->window_) : nullptr,
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  std::string title(config::MAIN_WINDOW.title);
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Answered when the box closes; the page's call waits until then.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer p) {
                     auto* d = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(d) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       // Only the OK button confirms: Cancel, Escape or closing the box gives
                       // another response and the page's confirm returns false.
                       webkit_script_dialog_confirm_set_confirmed(d, response == GTK_RESPONSE_OK);
                     }
                     webkit_script_dialog_close(d);
                     webkit_script_dialog_unref(d);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   dialog);
  gtk_widget_show_all(box);
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK)) gtk_widget_grab_focus(ok);
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

}  // namespace tarnvale::platform::shell
