// Files dragged onto the window from outside: enter, over, leave and drop as the event
// the application's drag-drop event, with native paths and positions in physical pixels. Drags that carry no
// file list stay with the page.
#include "gtk_runtime_impl.h"

namespace morva::shell::gtk {
namespace {

// Shared by the four signal handlers of one view. The position is the last one reported, in
// logical pixels.
struct DropContext {
  GtkRuntime* rt;
  WindowHandle* window;
  int x = 0, y = 0;
};

// Looks only at the types on offer, so no data has to be fetched to decide whose drag it is.
bool carries_files(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// Scales logical to physical pixels: at a scale factor of 2, (100, 40) becomes (200, 80).
Json position(DropContext& d) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(d.window->view));
  return Json{{"x", d.x * scale}, {"y", d.y * scale}};
}

void emit(DropContext& d, const char* type, bool with_paths, bool with_position) {
  Json payload = Json::object();
  payload["type"] = type;
  if (with_paths) payload["paths"] = d.window->drop.paths;
  if (with_position) payload["position"] = position(d);
  d.rt->app()->emit(d.rt->names().drag_drop_event, payload);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& d = *static_cast<DropContext*>(data);
  if (!carries_files(ctx)) return FALSE;
  d.x = x;
  d.y = y;
  DropState& s = d.window->drop;
  // The pointer is back over the view, so a leave still waiting in the idle callback is void.
  s.leave_pending = false;
  // The first motion only requests the file list; on_data sends "enter" when it arrives. Until
  // then motions emit nothing, so "over" does not come ahead of "enter".
  if (!s.hovering) {
    s.hovering = true;
    s.want_enter = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (!s.want_enter) {
    emit(d, "over", false, true);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto& d = *static_cast<DropContext*>(data);
  if (!carries_files(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop too; only a leave that no drop follows is one.
  d.window->drop.leave_pending = true;
  // By the time the idle callback runs, a drop that follows the leave has set dropping, or a new
  // motion has cleared leave_pending, and no "leave" goes out.
  g_idle_add(+[](gpointer p) -> gboolean {
    auto& dd = *static_cast<DropContext*>(p);
    DropState& s = dd.window->drop;
    if (s.leave_pending && !s.dropping) {
      s.leave_pending = false;
      s.hovering = false;
      emit(dd, "leave", false, false);
    }
    return G_SOURCE_REMOVE;
  }, data);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& d = *static_cast<DropContext*>(data);
  if (!carries_files(ctx)) return FALSE;
  d.x = x;
  d.y = y;
  // Set before the data is requested, because on_data tells a drop from a first motion by it.
  d.window->drop.dropping = true;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto& d = *static_cast<DropContext*>(data);
  DropState& s = d.window->drop;
  // Data that neither a first motion nor a drop asked for is left to the view's other handlers.
  if (!s.want_enter && !s.dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  s.paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    // A URI that names no local file gives no path and is skipped, so the list can be shorter than
    // the drag's, or empty.
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        s.paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  d.x = x;
  d.y = y;
  // Tested first, so a drop whose "enter" data never came is still reported as a drop. The reset
  // also clears leave_pending, which silences a leave callback that has yet to run. The source is
  // told the drop succeeded and that it should not delete its files.
  if (s.dropping) {
    emit(d, "drop", true, true);
    s = DropState{};
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    return;
  }
  s.want_enter = false;
  emit(d, "enter", true, true);
}

}  // namespace

// The view owns the context and frees it at its own end, while the runtime and window handle are
// held by address and must live as long. Attach once per view: a second call would free the first
// context with its handlers still connected.
void attach_drop_events(GtkRuntime& rt, WindowHandle& window) {
  auto* d = new DropContext{&rt, &window};
  GtkWidget* view = GTK_WIDGET(window.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), d);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), d);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), d);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), d);
  g_object_set_data_full(G_OBJECT(view), "shell-drop", d, [](gpointer p) { delete static_cast<DropContext*>(p); });
}

}  // namespace morva::shell::gtk
