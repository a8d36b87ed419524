// Files dragged from the desktop over the view: the window's drag events beside WebKit's own.
#include <cstring>
#include <string>
#include <vector>

#include "platform/shell/shell_internal.hpp"

namespace tarnvale::platform::shell {

namespace {

// Local paths of the file:// URIs in a drop; other URIs are skipped.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* hostname = nullptr;
    gchar* path = g_filename_from_uri(*u, &hostname, nullptr);
    if (path && (!hostname || std::strcmp(hostname, "localhost") == 0)) out.emplace_back(path);
    g_free(path);
    g_free(hostname);
  }
  g_strfreev(uris);
  return out;
}

}  // namespace

// Files dragged from the desktop: the page gets WebKit's own drag events; the window events
// are emitted beside them once the dragged data names local files.
void WebviewShell::Callbacks::drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                                 GtkSelectionData* data, guint, guint, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  auto& d = self->drag_;
  if (d.context == context && d.finished) return;
  if (d.context != context) {
    d = DesktopDrag{};
    d.context = context;
  }
  auto paths = local_paths(data);
  if (paths.empty()) return;
  d.paths = std::move(paths);
  if (!d.entered) {
    d.entered = true;
    // Data asked for during a motion comes with no position: the motion's is kept.
    if (!d.moved) {
      int scale = gtk_widget_get_scale_factor(widget);
      d.x = x * scale;
      d.y = y * scale;
    }
    self->emit_drag("window:drag-enter", d.x, d.y);
  }
}

gboolean WebviewShell::Callbacks::drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint,
                                              gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  auto& d = self->drag_;
  if (d.context != context || d.finished) {
    d = DesktopDrag{};
    d.context = context;
  }
  d.leave_pending = false;
  int scale = gtk_widget_get_scale_factor(widget);
  d.x = x * scale;
  d.y = y * scale;
  d.moved = true;
  if (d.entered) self->emit_drag("window:drag-over", d.x, d.y);
  return FALSE;  // WebKit's handler runs on
}

// GTK sends "drag-leave" right before "drag-drop"; the leave is emitted only when no drop follows.
gboolean WebviewShell::Callbacks::deferred_leave(gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  auto& d = self->drag_;
  if (d.leave_pending && !d.finished) {
    if (d.entered) self->emit_drag("window:drag-leave", d.x, d.y);
    d = DesktopDrag{};
  }
  return G_SOURCE_REMOVE;
}

void WebviewShell::Callbacks::drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  if (self->drag_.context != context) return;
  self->drag_.leave_pending = true;
  g_idle_add(deferred_leave, self);
}

gboolean WebviewShell::Callbacks::drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint,
                                            gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  auto& d = self->drag_;
  if (d.context == context && d.entered) {
    int scale = gtk_widget_get_scale_factor(widget);
    d.x = x * scale;
    d.y = y * scale;
    self->emit_drag("window:drag-drop", d.x, d.y);
  }
  d = DesktopDrag{};
  d.context = context;
  d.finished = true;
  return FALSE;
}

void WebviewShell::emit_drag(std::string_view kind, double x, double y) {
  using OJ = nlohmann::ordered_json;
  emit(kind, OJ{{"paths", drag_.paths}, {"position", OJ{{"x", x}, {"y", y}}}});
}

}  // namespace tarnvale::platform::shell
