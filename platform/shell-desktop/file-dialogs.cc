#include "platform/shell-desktop/file-dialogs.h"

#include <gtk/gtk.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "libs/logging/log.h"

namespace tolvane::platform::shell::desktop {

using ::tolvane::LogType;
namespace fs = std::filesystem;

namespace {

// The window the user is working in, so the chooser sits over it; none when no window has focus.
GtkWindow* active_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next)
    if (auto* w = GTK_WINDOW(l->data); gtk_window_is_active(w) && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  g_list_free(all);
  return found;
}

GtkFileChooser* new_chooser(GtkFileChooserAction action, const std::string& title, const char* accept_label) {
  GtkWindow* parent = active_window();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept_label, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The callers hand the paths to file operations: only files with a local path will do.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  return GTK_FILE_CHOOSER(dialog);
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    // A filter without extensions would let nothing through and leave nothing to choose.
    if (f.extensions.empty()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string patterns;
    for (const auto& e : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
      patterns += (patterns.empty() ? "*." : " *.") + e;
    }
    gtk_file_filter_set_name(filter, f.name.empty() ? patterns.c_str() : f.name.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter's floating reference
  }
}

// Where an open chooser starts. A relative path says nothing about where to look and is ignored.
void open_at(GtkFileChooser* chooser, const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  if (!p.is_absolute()) return;
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (fs::exists(p, ec)) {
    gtk_file_chooser_select_filename(chooser, p.c_str());  // opens its folder as well
  } else if (fs::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
}

// Where a save chooser starts and the name it proposes.
void save_at(GtkFileChooser* chooser, const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  if (p.is_absolute() && fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.is_absolute() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (auto name = p.filename().string(); !name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
}

using Finish = std::function<void(GtkFileChooser*, bool accepted)>;

// Shows the chooser and calls `finish` once with its outcome, then destroys it. The chooser's own
// handler runs first and holds back an accept until the choice is valid (a name typed, an
// overwrite confirmed), so `finish` sees only a final answer.
void show(GtkFileChooser* chooser, Finish finish) {
  auto* boxed = new Finish(std::move(finish));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* pending = static_cast<Finish*>(data);
        if (*pending) {
          try {
            std::exchange(*pending, nullptr)(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
          } catch (const std::exception& e) {
            LOG_ERROR(LogType::Window, "file dialog answer failed: {}", e.what());
          } catch (...) {
            LOG_ERROR(LogType::Window, "file dialog answer failed");
          }
        }
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      boxed, +[](gpointer data, GClosure*) { delete static_cast<Finish*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(GTK_WIDGET(chooser));
  gtk_window_present(GTK_WINDOW(chooser));
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = names; l; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
  g_slist_free_full(names, g_free);
  return out;
}

}  // namespace

std::string extension_pattern(std::string_view extension) {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty() || extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      out += '[';
      out += char(u | 0x20);
      out += char(u & ~0x20);
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '\\';  // a character of the name, not of the pattern
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void GtkFileDialogs::open(const OpenFileOptions& options, std::function<void(std::vector<std::string>)> answer) {
  loop_.run_soon([options, answer = std::move(answer)]() mutable {
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !options.title.empty() ? options.title
                        : options.directory    ? "Open Folder"
                                               : "Open File";
    GtkFileChooser* chooser = new_chooser(action, title, options.directory ? "_Select" : "_Open");
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // Filters match names; on folders they would only hide where to go.
    if (!options.directory) add_filters(chooser, options.filters);
    if (options.default_path) open_at(chooser, *options.default_path);
    bool many = options.multiple;
    show(chooser, [answer = std::move(answer), many](GtkFileChooser* c, bool accepted) {
      std::vector<std::string> paths;
      if (accepted) paths = chosen_paths(c);
      if (!many && paths.size() > 1) paths.resize(1);
      answer(std::move(paths));
    });
  }, "file dialog");
}

void GtkFileDialogs::save(const SaveFileOptions& options, std::function<void(std::optional<std::string>)> answer) {
  loop_.run_soon([options, answer = std::move(answer)]() mutable {
    GtkFileChooser* chooser =
        new_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options.title.empty() ? "Save File" : options.title, "_Save");
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    if (options.default_path) save_at(chooser, *options.default_path);
    show(chooser, [answer = std::move(answer)](GtkFileChooser* c, bool accepted) {
      std::optional<std::string> path;
      if (accepted) {
        if (gchar* name = gtk_file_chooser_get_filename(c)) {
          path = name;
          g_free(name);
        }
      }
      answer(std::move(path));
    });
  }, "file dialog");
}

}  // namespace tolvane::platform::shell::desktop
