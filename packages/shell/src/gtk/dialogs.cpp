// Modal file and message dialogs on the main window, and the confirm of leaving a page.
#include "gtk_runtime_impl.h"

namespace morva::shell::gtk {

// Blocks until the chooser closes. Answers null after a cancel, an array of paths for an open with
// multiple selection, and otherwise a single path as a string.
Json GtkRuntime::file_dialog(const FileDialogRequest& r) {
  GtkWindow* parent = nullptr;
  for (auto& w : windows_)
    if (w->window) {
      parent = GTK_WINDOW(w->window);
      break;
    }
  // Save is tested first, so the directory flag has no effect on a save request.
  GtkFileChooserAction action = r.kind == FileDialogRequest::Kind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.directory                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !r.title.empty() ? r.title.c_str()
                      : r.kind == FileDialogRequest::Kind::Save ? "Save File"
                      : r.directory                             ? "Open Folder"
                                                                : "Open File";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, r.multiple && r.kind == FileDialogRequest::Kind::Open);
  if (r.kind == FileDialogRequest::Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // An existing directory becomes the starting folder. Otherwise a save path is split, since its
  // file need not exist yet: "/home/a/new.txt" offers the name "new.txt" and starts in "/home/a"
  // if that is a directory. An open request has the file itself preselected.
  if (!r.default_path.empty()) {
    if (g_file_test(r.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, r.default_path.c_str());
    } else if (r.kind == FileDialogRequest::Kind::Save) {
      gchar* dir = g_path_get_dirname(r.default_path.c_str());
      gchar* base = g_path_get_basename(r.default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(fc, r.default_path.c_str());
    }
  }
  // Extensions come without a dot: "png" becomes the pattern "*.png". The chooser takes ownership
  // of each filter, so none is released here.
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  Json result = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (r.multiple && r.kind == FileDialogRequest::Kind::Open) {
      result = Json::array();
      // The caller owns both the list and the strings in it, so each string is freed after its
      // copy went into the result, and the list last.
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* f = files; f; f = f->next) {
        result.push_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (gchar* name = gtk_file_chooser_get_filename(fc)) {
      result = name;
      g_free(name);
    }
  }
  // A native chooser is no widget; dropping the reference is what frees it.
  g_object_unref(chooser);
  return result;
}

// Blocks until the user closes the box and does not report how that happened. Kinds other than
// "error" and "warning" appear as information.
void GtkRuntime::message_dialog(const MessageDialogRequest& r) {
  GtkWindow* parent = nullptr;
  for (auto& w : windows_)
    if (w->window) parent = GTK_WINDOW(w->window);
  GtkMessageType type = r.kind == "error" ? GTK_MESSAGE_ERROR : r.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The message passes through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.empty() ? "OK" : r.ok_label.c_str(), GTK_RESPONSE_OK);
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

namespace {

// The one question before a page is left; true: leave.
bool ask_to_leave(GtkWindow* parent, const char* message) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "Close the window?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Stay", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_ACCEPT);
  // Enter on the untouched dialog keeps the page.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  if (parent) gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(parent));
  int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Escape or closing the dialog gives another response, which counts as staying.
  return answer == GTK_RESPONSE_ACCEPT;
}

// Whether the page wants to stay: its beforeunload handlers get a cancelable event, and a
// cancelled one, or a message left in returnValue, says so.
constexpr const char* kPageWantsToStay = R"JS((() => {
  let e;
  try {
    e = document.createEvent('BeforeUnloadEvent');
    e.initEvent('beforeunload', false, true);
  } catch (_) {
    e = new Event('beforeunload', { cancelable: true });
  }
  window.dispatchEvent(e);
  return e.defaultPrevented || (typeof e.returnValue === 'string' && e.returnValue !== '');
})())JS";

// Set on the window while its page is being asked, so a second close request waits for the answer.
constexpr const char* kAsking = "morva-asking-to-close";

// Receives the answer to the script started by close_when_the_page_agrees and gives back the
// window reference taken there.
void on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  // A script that failed or returned something other than a boolean counts as a page that does not
  // mind leaving.
  const bool stay = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // The window can be destroyed while the script runs. The reference then keeps its memory valid,
  // but there is nothing left to ask or close.
  if (!gtk_widget_in_destruction(window)) {
    // Cleared before the user is asked, so that after "Stay" a later close request can question
    // the page again.
    g_object_set_data(G_OBJECT(window), kAsking, nullptr);
    // A page that does not want to stay leaves through WebKit's own try-close.
    if (!stay) webkit_web_view_try_close(view);
    else if (ask_to_leave(GTK_WINDOW(window), "What the page holds will be lost.")) gtk_widget_destroy(window);
  }
  g_object_unref(window);
}

}  // namespace

// Passes the user's choice to WebKit and to the caller alike. The request has to be a confirm or
// before-unload dialog, the kinds that take a confirmed state.
bool confirm_leaving(GtkWindow* parent, WebKitScriptDialog* request) {
  const bool leave = ask_to_leave(parent, webkit_script_dialog_get_message(request));
  webkit_script_dialog_confirm_set_confirmed(request, leave);
  return leave;
}

// True means the closing is in hand: the answer comes later in on_page_answer, and the caller must
// leave the window open until then. False means no page can answer, because there is no view or
// its web process hangs, and the caller has to decide alone.
bool close_when_the_page_agrees(GtkWidget* window, WebKitWebView* view) {
  if (view == nullptr || !webkit_web_view_get_is_web_process_responsive(view)) return false;
  if (g_object_get_data(G_OBJECT(window), kAsking) == nullptr) {
    g_object_set_data(G_OBJECT(window), kAsking, GINT_TO_POINTER(1));
    // The extra reference keeps the window's memory alive until on_page_answer has run.
    webkit_web_view_evaluate_javascript(view, kPageWantsToStay, -1, nullptr, nullptr, nullptr, on_page_answer,
                                        g_object_ref(window));
  }
  return true;
}

}  // namespace morva::shell::gtk
