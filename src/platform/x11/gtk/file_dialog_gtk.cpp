// The file dialogs of the GTK module: GTK's own file chooser, kept above the program's
// window (transient for it, and above others).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/x11/gtk/gtk_home_gtk.h"
#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform::x11 {

namespace {

// Far above what the tray's thread takes to come round (it wakes for every event);
// only a loop that does not run reaches it.
constexpr auto DIALOG_START_BOUND = std::chrono::seconds(10);

// From the dialog's creation to its window on the screen; a few seconds at most even
// on a loaded machine.
constexpr std::chrono::milliseconds DIALOG_MAP_BOUND{10000};

// The name a test or a window rule finds the dialog by (WM_CLASS).
constexpr const char* DIALOG_CLASS = "vorrel-file-dialog";

// One dialog, from the caller's request to the answer. Shared by the caller and the
// GTK thread; `state` says which of them gave up or took it first.
struct Job {
  enum State { Waiting, Shown, Abandoned };
  bool save = false;
  FileDialogOptions options;
  uint64_t parent = 0;
  std::atomic<State> state{Waiting};
  std::promise<FileChoice> answer;
  std::atomic<bool> answered{false};
  // On the GTK thread: the dialog's window reached the screen; the dialog while it lives.
  bool mapped = false;
  GtkWidget* widget = nullptr;

  void give(FileChoice choice) {
    if (!answered.exchange(true)) answer.set_value(std::move(choice));
  }
};

// A case-blind pattern for one extension: "json" → "*.[jJ][sS][oO][nN]".
std::string any_case_pattern(const std::string& ext) {
  std::string out = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The chooser still reading its folder accepts with no file yet: the dialog stays
    // for the next press rather than reporting a cancel the user did not make.
    if (!name) return;
    chosen = std::filesystem::path(name);
    g_free(name);
  }
  if (chosen && (*job)->save) chosen = with_filter_extension(*chosen, (*job)->options.filter);
  (*job)->give(chosen);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_job(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Job>*>(data); }

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  (*static_cast<std::shared_ptr<Job>*>(data))->mapped = true;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) { (*static_cast<std::shared_ptr<Job>*>(data))->widget = nullptr; }

// A dialog whose window has not come up by then (a loaded machine, a window manager
// that keeps it off the screen) is given up and said to be so: the caller's button
// works again, rather than the program waiting on a dialog nobody sees.
gboolean give_up_unshown(gpointer data) {
  const std::shared_ptr<Job>& job = *static_cast<std::shared_ptr<Job>*>(data);
  if (!job->mapped && !job->answered.load()) {
    job->give(fail(Error::with_cause("无法打开文件对话框", "对话框没有出现")));
    if (job->widget) gtk_widget_destroy(job->widget);
  }
  return G_SOURCE_REMOVE;
}

void drop_idle(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

// On the thread that runs GTK.
void show(const std::shared_ptr<Job>& job) {
  Job::State waiting = Job::Waiting;
  if (!job->state.compare_exchange_strong(waiting, Job::Shown)) return;  // the caller gave up
  const FileDialogOptions& o = job->options;
  GtkWidget* d = gtk_file_chooser_dialog_new(o.title.empty() ? nullptr : o.title.c_str(), nullptr,
                                             job->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                             "取消(_C)", GTK_RESPONSE_CANCEL, job->save ? "保存(_S)" : "打开(_O)",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  if (!d) {
    job->give(fail("无法打开文件对话框"));
    return;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (o.filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, o.filter->name.c_str());
    for (const auto& ext : o.filter->extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  if (job->save) {
    // The chosen file is replaced, as the caller says.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (!o.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, o.proposed_name.c_str());
  }
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(d), DIALOG_CLASS, "Vorrel");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  g_signal_connect_data(d, "response", G_CALLBACK(on_response), new std::shared_ptr<Job>(job), &free_job,
                        GConnectFlags(0));
  job->widget = d;
  g_signal_connect_data(d, "map-event", G_CALLBACK(on_map), new std::shared_ptr<Job>(job), &free_job, GConnectFlags(0));
  g_signal_connect_data(d, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<Job>(job), &free_job,
                        GConnectFlags(0));
  gtk_widget_realize(d);
  // Transient for the program's window, so that a window manager keeps it in front of
  // that always-on-top window and on its screen.
  GdkDisplay* display = gtk_widget_get_display(d);
  if (job->parent && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_error_trap_push(display);
    if (GdkWindow* owner = gdk_x11_window_foreign_new_for_display(display, static_cast<::Window>(job->parent))) {
      gdk_window_set_transient_for(gtk_widget_get_window(d), owner);
      g_object_unref(owner);
    }
    gdk_x11_display_error_trap_pop_ignored(display);  // a window that just went away
  }
  gtk_window_present(GTK_WINDOW(d));
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(DIALOG_MAP_BOUND.count()), &give_up_unshown,
                     new std::shared_ptr<Job>(job), &drop_idle);
}

gboolean show_idle(gpointer data) {
  show(*static_cast<std::shared_ptr<Job>*>(data));
  return G_SOURCE_REMOVE;
}

class GtkFileDialog : public FileDialog {
 public:
  GtkFileDialog(ToolkitRunner toolkit_start, std::function<uint64_t()> parent)
      : toolkit_start_(std::move(toolkit_start)), parent_(std::move(parent)) {}

  FileChoice open_file(const FileDialogOptions& options) override { return run(false, options); }
  FileChoice save_file(const FileDialogOptions& options) override { return run(true, options); }

 private:
  FileChoice run(bool save, const FileDialogOptions& options) {
    if (busy_.exchange(true)) return fail("已有文件对话框打开");
    struct Done {
      std::atomic<bool>& busy;
      ~Done() { busy.store(false); }
    } done{busy_};
    auto job = std::make_shared<Job>();
    job->save = save;
    job->options = options;
    job->parent = parent_ ? parent_() : 0;
    auto answer = job->answer.get_future();

    GtkHome& home = gtk_home();
    std::unique_lock lk(home.mu);
    if (home.tray_loop) {
      // The tray's thread shows it; its answer comes back through the future.
      g_idle_add_full(G_PRIORITY_DEFAULT, &show_idle, new std::shared_ptr<Job>(job), &drop_idle);
      lk.unlock();
      if (answer.wait_for(DIALOG_START_BOUND) != std::future_status::ready) {
        Job::State waiting = Job::Waiting;
        if (job->state.compare_exchange_strong(waiting, Job::Abandoned)) {
          return fail(Error::with_cause("无法打开文件对话框", "托盘线程没有响应"));
        }
      }
      return answer.get();
    }
    // No loop runs GTK: this thread does until the dialog is answered.
    home.dialog_loop = true;
    lk.unlock();
    struct LoopEnd {
      GtkHome& home;
      ~LoopEnd() {
        {
          std::lock_guard lk(home.mu);
          home.dialog_loop = false;
        }
        home.cv.notify_all();
      }
    } loop_end{home};
    if (!start_gtk(toolkit_start_)) return fail(Error::with_cause("无法打开文件对话框", "无法初始化 GTK"));
    show(job);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      g_main_context_iteration(nullptr, TRUE);
    // Let the destroyed dialog's window go from the screen before the caller goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return answer.get();
  }

  ToolkitRunner toolkit_start_;
  std::function<uint64_t()> parent_;
  std::atomic<bool> busy_{false};
};

}  // namespace

std::unique_ptr<FileDialog> make_gtk_file_dialog(ToolkitRunner toolkit_start, std::function<uint64_t()> parent) {
  return std::make_unique<GtkFileDialog>(std::move(toolkit_start), std::move(parent));
}

}  // namespace vorrel::platform::x11
