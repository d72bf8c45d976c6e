// The real program on a private desktop (Xvfb, openbox, a D-Bus session), started and
// used as a user would, every figure read from the outside:
//   start     warm starts (same data folder, files cached) from the spawn to the window
//             mapped and to its first frame drawn (XDamage on the window), with the
//             program's own start-up stamps in between (VORREL_TRACE_FILE);
//   rss       resident size after start, by mapping;
//   idle      CPU time and wake-ups of all the program's threads over 30 s shown and
//             30 s hidden (per-thread scheduler statistics, nanoseconds);
//   memory    resident size after start, and its growth over 1,000 copies of
//             distinct 100 KB texts;
//   copies    from the clipboard's owner change (XFixes) to the entry stored in
//             history.db (its transaction's journal deleted): a small text and a
//             PNG of about 5 MB, copied by xclip; where the time goes by the
//             program's capture stamps (unless idling is measured too;
//             BENCH_KEEP_TRACE=PREFIX keeps each picture's stamps in PREFIX0,
//             PREFIX1, …).
//   bench_startup [RUNS [BINARY [PARTS [ENTRIES]]]]   (default 10 starts of the program built
//   here; PARTS a comma-separated choice of start,rss,idle,memory,copies, default all;
//   ENTRIES, when given, fills the history with that many texts of copied-paragraph
//   length and lets the settings keep them all)
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clip/image.h"
#include "desktop_bench.h"
#include "history_fixture.h"
#include "platform/support/child_process.h"
#include "smoke/desktop_session.h"
#include "support/temp_dir.h"

#include <X11/extensions/Xfixes.h>

namespace {

using namespace vorrel;
using namespace vorrel::bench;
using namespace vorrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto LONG_WAIT = 60s;
constexpr auto IDLE_SPAN = 30s;

int give_up(const std::string& why) {
  std::fprintf(stderr, "bench_startup: %s\n", why.c_str());
  return 1;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The program's stamps (VORREL_TRACE_FILE: "<name> <steady µs> <value>" lines) whose
// names start with `prefix`, each name's first, in ms after `t0`.
std::map<std::string, double> trace_stamps(const fs::path& file, const std::string& prefix, Clock::time_point t0) {
  const int64_t t0_us = std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
  std::map<std::string, double> out;
  std::ifstream in(file);
  std::string name;
  int64_t us = 0, value = 0;
  while (in >> name >> us >> value) {
    if (name.rfind(prefix, 0) == 0) out.emplace(name, static_cast<double>(us - t0_us) / 1000.0);
  }
  return out;
}

// How a transfer in pieces went, by the program's stamps in `file`: each piece's wait
// for the owner (from the previous read to its notification) and its read, in ms.
void piece_times(const fs::path& file, std::vector<double>& waits, std::vector<double>& reads) {
  std::ifstream in(file);
  std::string name;
  int64_t us = 0, value = 0, last = -1;
  while (in >> name >> us >> value) {
    if (name == "clip_incr_begin") last = us;
    if (last < 0) continue;
    if (name == "clip_piece_notified") waits.push_back(static_cast<double>(us - last) / 1000.0);
    if (name == "clip_piece_read") reads.push_back(static_cast<double>(us - last) / 1000.0);
    if (name == "clip_piece_notified" || name == "clip_piece_read") last = us;
    if (name == "clip_incr_end") last = -1;
  }
}

// Watches the root for new top-level windows; the one titled "Vorrel" is the
// program's: its map and its first damage after the map are stamped.
class StartWatch {
 public:
  StartWatch() {
    dpy_ = XOpenDisplay(nullptr);
    int error_base = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &damage_event_, &error_base)) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
    ok_ = true;
  }
  ~StartWatch() {
    for (auto& [w, d] : damages_) XDamageDestroy(dpy_, d);
    if (dpy_) {
      XSync(dpy_, False);
      XCloseDisplay(dpy_);
    }
  }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;
  bool ok() const { return ok_; }

  std::optional<Clock::time_point> mapped, drawn;

  // Reads events until the first frame was seen; false on time-out.
  bool wait_first_frame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!drawn) {
      if (!wait_for_event(dpy_, deadline)) return false;
      XEvent ev;
      XNextEvent(dpy_, &ev);
      const auto at = Clock::now();
      if (ev.type == CreateNotify && ev.xcreatewindow.parent == DefaultRootWindow(dpy_)) {
        Window w = ev.xcreatewindow.window;
        XSelectInput(dpy_, w, StructureNotifyMask);
        damages_[w] = XDamageCreate(dpy_, w, XDamageReportRawRectangles);
      } else if (ev.type == MapNotify && damages_.count(ev.xmap.window) && !mapped) {
        char* name = nullptr;
        if (XFetchName(dpy_, ev.xmap.window, &name) && name && std::string(name) == "Vorrel") {
          mapped = at;
          window_ = ev.xmap.window;
        }
        if (name) XFree(name);
      } else if (ev.type == damage_event_ + XDamageNotify) {
        auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        if (mapped && d->drawable == window_) drawn = at;
      }
    }
    return true;
  }

 private:
  Display* dpy_ = nullptr;
  int damage_event_ = 0;
  Window window_ = 0;
  std::map<Window, Damage> damages_;
  bool ok_ = false;
};

// Changes of the clipboard's owner, stamped as the server reports them.
class OwnerWatch {
 public:
  OwnerWatch() {
    dpy_ = XOpenDisplay(nullptr);
    int error_base = 0;
    if (!dpy_ || !XFixesQueryExtension(dpy_, &event_base_, &error_base)) return;
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
    ok_ = true;
  }
  ~OwnerWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;
  bool ok() const { return ok_; }
  std::optional<Clock::time_point> next_change(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!wait_for_event(dpy_, deadline)) return std::nullopt;
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == event_base_ + XFixesSelectionNotify) return Clock::now();
    }
  }

 private:
  Display* dpy_ = nullptr;
  int event_base_ = 0;
  bool ok_ = false;
};

// The newest entry's id in the program's history.db, read as another process would,
// and the moment a store of the program ends. The history keeps SQLite's rollback
// journal, whose deletion is the end of a write transaction: that is watched (inotify)
// instead of reading the file every millisecond, since a reader holds the file's
// shared lock now and then, and a commit that meets it waits in SQLite's busy handler
// (a millisecond and more) for a reason the program's users never have.
class Store {
 public:
  explicit Store(const fs::path& file) : journal_(file.filename().string() + "-journal") {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 1000);
    sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM items", -1, &st_, nullptr);
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0 && inotify_add_watch(watch_, file.parent_path().c_str(), IN_DELETE) < 0) {
      close(watch_);
      watch_ = -1;
    }
  }
  ~Store() {
    if (watch_ >= 0) close(watch_);
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  bool ok() const { return st_ && watch_ >= 0; }
  int64_t newest() {
    int64_t id = -1;
    if (st_ && sqlite3_step(st_) == SQLITE_ROW) id = sqlite3_column_int64(st_, 0);
    if (st_) sqlite3_reset(st_);
    return id;
  }
  // Forgets the transactions that ended before now.
  void forget_past() { (void)journal_deleted(); }
  // Waits until a transaction that stores an entry newer than `than` ends; its time.
  std::optional<Clock::time_point> wait_newer(int64_t than, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{watch_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
      const auto at = Clock::now();
      if (journal_deleted() && newest() > than) return at;
    }
    return std::nullopt;
  }

 private:
  // Reads the waiting events: whether the journal was deleted among them.
  bool journal_deleted() {
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(watch_, buf, sizeof buf);
      if (n <= 0) return seen;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && journal_ == ev->name) seen = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::string journal_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int watch_ = -1;
};

// CPU time (ns) and context switches of every thread of a process, by thread name.
struct ThreadUse {
  uint64_t cpu_ns = 0, switches = 0;
};
std::map<std::string, ThreadUse> thread_use(int pid) {
  std::map<std::string, ThreadUse> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::string comm;
    std::ifstream(t.path() / "comm") >> comm;
    ThreadUse u;
    std::ifstream(t.path() / "schedstat") >> u.cpu_ns;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) u.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    // Threads of one name are counted together; each has its own id in the name.
    out[comm + "#" + t.path().filename().string()] = u;
  }
  return out;
}

uint64_t rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Resident memory by what is mapped (a file, [heap], [stack], or anonymous), largest
// first: shows what belongs to the program and what to the libraries it loads.
void print_rss_by_mapping(int pid, size_t top) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, uint64_t> kb;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      auto slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::stoull(line.substr(4));
    }
  }
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const auto& [n, k] : kb) order.emplace_back(k, n);
  std::sort(order.rbegin(), order.rend());
  for (size_t i = 0; i < std::min(top, order.size()); ++i) {
    std::printf("    %-40s %7.1f MB\n", order[i].second.c_str(), static_cast<double>(order[i].first) / 1024.0);
  }
}

// The program's CPU share and wake-ups over `span`; the busiest threads are listed.
void measure_idle(const char* label, int pid, std::chrono::seconds span) {
  auto before = thread_use(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  auto after = thread_use(pid);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t cpu = 0, switches = 0;
  struct Busy {
    uint64_t cpu_ns, switches;
    std::string name;
    auto operator<=>(const Busy&) const = default;
  };
  std::vector<Busy> busy;
  for (const auto& [name, u] : after) {
    ThreadUse b = before.count(name) ? before[name] : ThreadUse{};
    cpu += u.cpu_ns - b.cpu_ns;
    switches += u.switches - b.switches;
    if (u.cpu_ns > b.cpu_ns || u.switches > b.switches)
      busy.push_back({u.cpu_ns - b.cpu_ns, u.switches - b.switches, name});
  }
  const double percent = 100.0 * static_cast<double>(cpu) / (secs * 1e9);
  std::printf("idle %-6s CPU %.4f %% over %.0f s (%.2f ms)  wake-ups %.2f/s  target 0.03 %%: %s\n", label, percent,
              secs, static_cast<double>(cpu) / 1e6, static_cast<double>(switches) / secs,
              percent <= 0.03 ? "met" : "MISSED");
  std::sort(busy.rbegin(), busy.rend());
  for (size_t i = 0; i < std::min<size_t>(busy.size(), 5); ++i) {
    std::printf("    %-32s %8.2f ms CPU %6llu switches\n", busy[i].name.c_str(),
                static_cast<double>(busy[i].cpu_ns) / 1e6, static_cast<unsigned long long>(busy[i].switches));
  }
}

// Texts as they are copied: a line of Chinese with a running number.
std::vector<std::string> seed_texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("第 " + std::to_string(i) + " 条：会议纪要，下周三讨论预算与排期 entry");
  return out;
}

// About 100 KB of text, different for each `n`.
std::string big_text(int n) {
  std::string line = "copy " + std::to_string(n) + ": 剪贴板里的一段长文字 with some ASCII as well\n";
  std::string out;
  while (out.size() < 100 * 1024) out += line;
  return out;
}

// A picture that compresses badly, so that its PNG is about 5 MB.
std::string five_mb_png(unsigned seed) {
  RgbaImage img{1150, 1150, {}};
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
  return encode_png(img).value_or(std::string());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string binary = argc > 2 && *argv[2] ? argv[2] : VORREL_BINARY;
  const std::string parts = argc > 3 ? std::string(",") + argv[3] + "," : ",start,rss,idle,memory,copies,";
  auto part = [&](const char* name) { return parts.find(std::string(",") + name + ",") != std::string::npos; };
  const int64_t entries = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  XSetErrorHandler(ignore_x_errors);
  DesktopSession desk;
  if (!desk.ready()) return give_up(desk.error());
  TempDataDir data;
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  if (auto e = prepare_data_dir(data.path(), seed_texts(60),
                                [&](Config& c) {
                                  if (entries > 0) c.max_items = static_cast<uint64_t>(entries);
                                });
      !e.empty())
    return give_up(e);
  if (entries > 0) {
    auto db = open_db(data.path() / "history.db");
    if (!db) return give_up("history.db: " + db.error().full_text());
    fill_history(*db, entries);
    std::printf("history of %lld entries\n", static_cast<long long>(entries));
  }
  const auto log = data.path() / "debug.log";

  // Warm starts: the first one (files not yet cached) is not counted.
  Figures to_map{"start -> window mapped", 0}, to_frame{"start -> first frame drawn", 200};
  // Where a start's time goes, by the program's own stamps.
  const fs::path trace_file = runtime.path() / "trace.txt";
  std::vector<std::pair<std::string, std::string>> hops = {{"start_main", "spawn -> main (libraries loaded)"},
                                                           {"start_glfw", "spawn -> glfwInit done"},
                                                           {"start_baked", "spawn -> fonts baked (start-up thread)"},
                                                           {"start_window", "spawn -> window created"},
                                                           {"start_services", "spawn -> start-up thread done"},
                                                           {"start_renderer", "spawn -> renderer set up (atlas)"},
                                                           {"start_gui", "spawn -> App created"},
                                                           {"start_frame_memory", "spawn -> frame memory made"},
                                                           {"start_shown", "spawn -> show requested"}};
  std::map<std::string, Figures> hop_ms;
  for (const auto& [stamp, label] : hops) hop_ms.emplace(stamp, Figures{label, 0});
  for (int i = 0; part("start") && i <= runs; ++i) {
    StartWatch watch;
    if (!watch.ok()) return give_up("no X connection or no DAMAGE extension");
    std::error_code ec;
    fs::remove(trace_file, ec);
    setenv("VORREL_TRACE_FILE", trace_file.c_str(), 1);
    const auto t0 = Clock::now();
    auto program = start_program(binary);
    unsetenv("VORREL_TRACE_FILE");
    if (!watch.wait_first_frame(LONG_WAIT)) return give_up("no first frame (run " + std::to_string(i) + ")");
    if (i > 0) {
      to_map.ms.push_back(ms_since(t0, *watch.mapped));
      to_frame.ms.push_back(ms_since(t0, *watch.drawn));
    }
    program->stop();
    if (i > 0) {
      for (const auto& [stamp, at] : trace_stamps(trace_file, "start_", t0)) {
        // Stamps without a label of their own are shown under their names.
        hop_ms.try_emplace(stamp, Figures{"spawn -> " + stamp, 0});
        hop_ms.at(stamp).ms.push_back(at);
      }
    }
  }
  std::printf("bench_startup: the real program under Xvfb with openbox\n");
  if (part("start")) {
    for (const auto& [stamp, label] : hops) hop_ms.at(stamp).print();
    for (const auto& [stamp, f] : hop_ms) {
      if (std::none_of(hops.begin(), hops.end(), [&](const auto& h) { return h.first == stamp; })) f.print();
    }
    to_map.print();
    to_frame.print();
  }
  if (!part("rss") && !part("idle") && !part("memory") && !part("copies")) return 0;

  // One program for the rest; its capture stamps are read for the pictures' hops (not
  // while idling is measured, which counts every write).
  StartWatch watch;
  if (!part("idle")) setenv("VORREL_TRACE_FILE", trace_file.c_str(), 1);
  auto program = start_program(binary);
  unsetenv("VORREL_TRACE_FILE");
  if (!watch.wait_first_frame(LONG_WAIT)) return give_up("the program did not start:\n" + read_all(log));
  const int pid = program->pid();
  std::optional<WindowInfo> win = desk.find_window("Vorrel");
  if (!win || !wait_until([&] { return log_has(log, "hotkey registered: Ctrl+Shift+V"); }, LONG_WAIT)) {
    return give_up("no window or no hotkey:\n" + read_all(log));
  }
  Observer obs(win->id);
  if (!obs.ok()) return give_up("no X connection for the window");
  obs.settle(3s);
  const uint64_t rss_start = rss_kb(pid);
  std::printf("RSS after start %.1f MB  target 80 MB: %s\n", static_cast<double>(rss_start) / 1024.0,
              rss_start <= 80 * 1024 ? "met" : "MISSED");
  print_rss_by_mapping(pid, 14);
  if (!part("idle") && !part("memory") && !part("copies")) {
    program->stop();
    return 0;
  }
  if (part("idle")) measure_idle("shown", pid, IDLE_SPAN);

  obs.key_sync("Control_L", true);
  obs.key_sync("Shift_L", true);
  obs.key_sync("v", true);
  obs.key_sync("v", false);
  obs.key_sync("Shift_L", false);
  obs.key_sync("Control_L", false);
  if (!obs.wait(Observer::Kind::Unmap)) return give_up("the hotkey did not hide the window");
  // The paints a hide posts later (up to 2 s) belong to the hide, not to idling.
  std::this_thread::sleep_for(3s);
  if (part("idle")) measure_idle("hidden", pid, IDLE_SPAN);

  // Copies, each waited for until stored.
  OwnerWatch owner;
  Store store(data.path() / "history.db");
  if (!owner.ok()) return give_up("no XFIXES");
  if (!store.ok()) return give_up("history.db cannot be read or its folder watched");
  std::optional<Clock::time_point> last_change;
  auto copy = [&](std::vector<std::string> command, const std::string& input) -> std::optional<double> {
    const int64_t before = store.newest();
    store.forget_past();
    ChildProcess xclip(std::move(command), input);
    auto changed = owner.next_change(LONG_WAIT);
    if (!changed) return std::nullopt;
    last_change = changed;
    auto stored = store.wait_newer(before, LONG_WAIT);
    if (!stored) return std::nullopt;
    xclip.stop();
    // The program hears of the owner's exit too, and settles and reads again: the next
    // copy comes after that, so that each copy is timed from its own change with the
    // whole settle in it.
    std::this_thread::sleep_for(100ms);
    return ms_since(*changed, *stored);
  };
  const std::vector<std::string> text_copy = {"xclip", "-quiet", "-selection", "clipboard", "-i"};

  const uint64_t rss_before = rss_kb(pid);
  const int big_copies = part("memory") ? 1000 : 0;
  for (int i = 0; i < big_copies; ++i) {
    if (!copy(text_copy, big_text(i))) return give_up("copy " + std::to_string(i) + " was not stored");
  }
  if (big_copies > 0) std::this_thread::sleep_for(2s);
  const uint64_t rss_after = rss_kb(pid);
  const double growth = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024.0;
  if (part("memory")) {
    std::printf("RSS before %d copies of 100 KB %.1f MB, after %.1f MB: growth %.1f MB  target 5 MB: %s\n", big_copies,
                static_cast<double>(rss_before) / 1024.0, static_cast<double>(rss_after) / 1024.0, growth,
                growth <= 5 ? "met" : "MISSED");
  }
  if (!part("copies")) {
    program->stop();
    return 0;
  }

  Figures small{"copy -> stored, small text", 40}, picture{"copy -> stored, 5 MB PNG", 120};
  // Where a small text's time goes, by the program's stamps, from the owner change.
  const std::vector<std::pair<std::string, std::string>> text_hops = {
      {"clip_owner_change", "owner change seen by the program"},
      {"clip_settled", "settle over"},
      {"clip_received", "received by the consumer"},
      {"clip_committed", "entry committed"}};
  std::map<std::string, Figures> text_ms;
  for (const auto& [stamp, label] : text_hops) text_ms.emplace(stamp, Figures{"  " + label, 0});
  for (int i = 0; i < std::max(runs, 20); ++i) {
    std::error_code ec;
    fs::resize_file(trace_file, 0, ec);
    auto ms = copy(text_copy, "小段文字 small text " + std::to_string(i));
    if (!ms) return give_up("a small text was not stored");
    small.ms.push_back(*ms);
    for (const auto& [stamp, at] : trace_stamps(trace_file, "clip_", *last_change)) {
      if (text_ms.count(stamp)) text_ms.at(stamp).ms.push_back(at);
    }
  }
  // Where a picture's time goes, by the program's capture stamps, in ms after the
  // owner change as this process saw it.
  const std::vector<std::pair<std::string, std::string>> capture_hops = {
      {"clip_owner_change", "owner change seen by the program"},
      {"clip_settled", "settle over"},
      {"clip_incr_begin", "transfer started (INCR)"},
      {"clip_incr_end", "transfer ended"},
      {"clip_picture_read", "picture read (checks done)"},
      {"clip_png_inflated", "inflated"},
      {"clip_png_unfiltered", "rows undone"},
      {"clip_picture_encoded", "encoded (PNG and thumbnail)"},
      {"clip_picture_hashed", "hashed"},
      {"clip_received", "received by the consumer"},
      {"clip_files_written", "picture files written"},
      {"clip_committed", "entry committed"}};
  std::map<std::string, Figures> capture_ms;
  // Our concurrent decoding slows the reads: this shows by how much.
  Figures piece_wait{"  each piece: wait for the owner", 0}, piece_read{"  each piece: its read", 0};
  for (const auto& [stamp, label] : capture_hops) capture_ms.emplace(stamp, Figures{"  " + label, 0});
  size_t png_bytes = 0;
  for (int i = 0; i < std::max(runs / 2, 5); ++i) {
    // A picture of its own each time: the same one again would be the same entry.
    const std::string png = five_mb_png(static_cast<unsigned>(i) + 1);
    png_bytes = png.size();
    const fs::path png_file = data.path() / ("picture-" + std::to_string(i) + ".png");
    write_all(png_file, png);
    std::error_code ec;
    fs::resize_file(trace_file, 0, ec);  // the program appends: its next stamps start the file
    auto ms = copy({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png_file.string()}, "");
    if (!ms) return give_up("a picture was not stored");
    picture.ms.push_back(*ms);
    if (const char* keep = std::getenv("BENCH_KEEP_TRACE"))
      fs::copy_file(trace_file, keep + std::to_string(i), fs::copy_options::overwrite_existing, ec);
    for (const auto& [stamp, at] : trace_stamps(trace_file, "clip_", *last_change)) {
      if (capture_ms.count(stamp)) capture_ms.at(stamp).ms.push_back(at);
    }
    piece_times(trace_file, piece_wait.ms, piece_read.ms);
  }
  std::printf("PNG of %.1f MB\n", static_cast<double>(png_bytes) / 1e6);
  small.print();
  if (!part("idle")) {
    std::printf("  the small text's hops, from the owner change:\n");
    for (const auto& [stamp, label] : text_hops) text_ms.at(stamp).print();
  }
  picture.print();
  if (!part("idle")) {
    std::printf("  the picture's hops, from the owner change:\n");
    for (const auto& [stamp, label] : capture_hops) capture_ms.at(stamp).print();
    piece_wait.print();
    piece_read.print();
  }
  program->stop();
  return 0;
}
