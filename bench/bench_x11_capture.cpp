// The whole capture path on an X server: another client (xclip) copies, the real
// listener (clip_listener_thread on the X11 backend) reads, and a consumer stores the
// capture with store_clip into a real history.db. Each copy is timed from its change
// notification: the listener's first request to the owner, the end of its data
// transfer, the capture's arrival on the clip channel and the stored entry. Reports
//   - small texts: notification to stored entry, and where it goes;
//   - pictures (PNG of 1080p, of about 5 MB, 4K of about 13.5 MB): notification to
//     stored entry;
//   - the next copy's first request after a 4K picture, which should come at the
//     settle delay whatever the listener did with the picture;
//   - beside each picture's read, the same bytes read by a plain second client as the
//     first reader of a new owner, as the capture is: as a clipboard history reads
//     (after the settle delay, the formats asked first: the target), as a bare
//     transfer at once (the most the X server and the owner hand over), and from an
//     owner that has sent them before;
//   - a series of 20 4K pictures copied a second apart: each one's copy to its stored
//     entry, which must stay within a second (no backlog); then again with every
//     hardware thread but one kept busy, where every picture must still be stored;
//   - 1,000 distinct 100 KB texts copied one right after the other, with the store
//     stalled once: every one stored, in order;
//   - a store into a full history of 100,000 entries;
//   - a 5 MB text: its arrival, its stored entry and the bare transfer;
//   - the resident memory before and after a 4K picture;
//   - what keeping a 4K picture's bytes in fresh memory costs, beside writing them
//     into a block in use.
// Needs a display (scripts/with-xvfb) and xclip; skips without a display. The data
// folder is made under TMPDIR: on a disk every stored entry pays SQLite's syncs, on
// a memory file system (TMPDIR=/dev/shm) only the work itself is measured.
//   bench_x11_capture [--rounds N] [--on-listener] [--only PART,...]
// PART: small, memory, pages, pictures, transfer, next, series, many, text, full (all of them
// when not given).
// --on-listener runs the listener as it was before pictures were finished on a
// thread of their own: every read, decode and encode on the listener's thread.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/model/shared_state.h"
#include "app/threads/clip_consumer.h"
#include "base/channel.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/thread.h"
#include "capture_fixture.h"
#include "clip/capture.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "db/db.h"
#include "history_fixture.h"
#include "monitor/monitor.h"
#include "platform/memory.h"
#include "platform/support/child_process.h"
#include "platform/support/x11_probe.h"
#include "platform/x11/clipboard_x11.h"
#include "support/temp_dir.h"
#include "x11_plain_client.h"

namespace {

using namespace std::chrono_literals;
using namespace vorrel;
using platform::ClipFormat;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The backend with a record of when the listener was told of each change, when it
// first asked the owner anything about it, and how long its data transfers took.
class TimedClipboard : public platform::Clipboard {
 public:
  struct Change {
    Clock::time_point notified, first_request, data_start, data_done;
    // The first look at the sequence number after the data was in: the read is over
    // for the clipboard, a later change no longer spoils it.
    Clock::time_point read_over;
    bool requested = false;
    double transfer_ms = 0;  // inside get_data
  };

  explicit TimedClipboard(platform::Clipboard& inner) : inner_(inner) {}

  bool is_format_available(ClipFormat f) override {
    note_request();
    return inner_.is_format_available(f);
  }
  Result<bool> format_offered(ClipFormat f) override {
    note_request();
    return inner_.format_offered(f);
  }
  Result<std::string> get_data(ClipFormat f, uint64_t max_bytes) override {
    note_request();
    auto start = Clock::now();
    auto r = inner_.get_data(f, max_bytes);
    note_transfer(start, Clock::now());
    return r;
  }
  Result<std::string> get_text(uint64_t max_bytes) override {
    note_request();
    auto start = Clock::now();
    auto r = inner_.get_text(max_bytes);
    note_transfer(start, Clock::now());
    return r;
  }
  Result<HashedText> get_hashed_text(uint64_t max_bytes) override {
    note_request();
    auto start = Clock::now();
    auto r = inner_.get_hashed_text(max_bytes);
    note_transfer(start, Clock::now());
    return r;
  }
  Result<void> set_data(std::vector<platform::ClipData> formats) override {
    return inner_.set_data(std::move(formats));
  }
  uint32_t sequence_number() override {
    uint32_t n = inner_.sequence_number();
    std::lock_guard lock(mu_);
    if (!changes_.empty() && changes_.back().data_done != Clock::time_point{} &&
        changes_.back().read_over == Clock::time_point{})
      changes_.back().read_over = Clock::now();
    return n;
  }
  void stop() override { inner_.stop(); }
  Result<void> run_change_loop(const std::function<void()>& on_change) override {
    return inner_.run_change_loop([&] {
      if (muted_.load()) return;
      {
        std::lock_guard lock(mu_);
        changes_.push_back({Clock::now(), {}, {}, {}, {}, false, 0});
      }
      busy_.store(true);
      on_change();
      busy_.store(false);
    });
  }

  size_t count() {
    std::lock_guard lock(mu_);
    return changes_.size();
  }
  Change at(size_t i) {
    std::lock_guard lock(mu_);
    return i < changes_.size() ? changes_[i] : Change{};
  }
  bool busy() const { return busy_.load(); }
  // While muted the listener is not told of changes: another client reads them alone.
  void mute(bool on) { muted_.store(on); }

 private:
  void note_transfer(Clock::time_point start, Clock::time_point end) {
    std::lock_guard lock(mu_);
    if (!changes_.empty()) {
      if (changes_.back().data_start == Clock::time_point{}) changes_.back().data_start = start;
      changes_.back().data_done = end;
      changes_.back().transfer_ms += ms_between(start, end);
    }
  }
  void note_request() {
    std::lock_guard lock(mu_);
    if (!changes_.empty() && !changes_.back().requested) {
      changes_.back().requested = true;
      changes_.back().first_request = Clock::now();
    }
  }

  platform::Clipboard& inner_;
  std::mutex mu_;
  std::vector<Change> changes_;
  std::atomic<bool> busy_{false}, muted_{false};
};

struct Stored {
  Clock::time_point arrived, stored;
  double store_ms = 0;
  bool ok = false;
  ClipItem item;
};

// Stores every capture into the current SharedState, as the program's consumer does,
// from a clip channel bounded as the program's (make_clip_channel).
class Consumer {
 public:
  Consumer(Receiver<ClipContent> clips, SharedState* shared) : shared_(shared) {
    auto [tx, rx] = make_channel<Stored>();
    done_ = std::move(rx);
    thread_ = std::thread([this, clips = std::move(clips), tx = tx]() mutable {
      while (auto clip = clips.recv()) {
        Stored s;
        s.arrived = Clock::now();
        if (auto n = ++received_; n == stall_at_.load()) std::this_thread::sleep_for(stall_for_.load());
        SharedState& store = *shared_.load();
        auto item = store_clip({store.db, store.max_items, store.history_changed}, std::move(*clip));
        s.stored = Clock::now();
        s.store_ms = ms_between(s.arrived, s.stored);
        s.ok = item.has_value();
        if (item) s.item = std::move(*item);
        tx.send(std::move(s));
      }
    });
  }
  ~Consumer() { thread_.join(); }
  void use(SharedState* shared) { shared_.store(shared); }
  // The store of the capture numbered `n` (counted from 1) waits `pause` first.
  void stall_at(size_t n, std::chrono::milliseconds pause) {
    stall_for_.store(pause);
    stall_at_.store(n);
  }
  size_t stored_count() const { return received_.load(); }
  std::optional<Stored> next(std::chrono::milliseconds timeout) { return done_->recv_for(timeout); }
  void drain() {
    while (done_->recv_for(50ms)) {
    }
  }

 private:
  std::atomic<SharedState*> shared_;
  std::atomic<size_t> received_{0}, stall_at_{0};
  std::atomic<std::chrono::milliseconds> stall_for_{};
  std::optional<Receiver<Stored>> done_;
  std::thread thread_;
};

// About 5 MB of text: lines of code-like ASCII with some Chinese, as copied from a log.
std::string big_text(size_t bytes) {
  std::string s;
  s.reserve(bytes + 200);
  for (size_t line = 0; s.size() < bytes; ++line) {
    s += "2026-12-15 12:00:" + std::to_string(line % 60) + " INFO request " + std::to_string(line) +
         " handled in 12 ms, path=/api/items?page=" + std::to_string(line % 97);
    if (line % 7 == 0) s += " 剪贴板内容已保存";
    s += '\n';
  }
  s.resize(bytes);
  return std::string(utf8_lossy(s));
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What the allocator holds: in use, and freed but kept.
std::string heap_note() {
  struct mallinfo2 m = mallinfo2();
  char out[96];
  std::snprintf(out, sizeof out, "(heap: %.1f MB in use, %.1f MB free, %.1f MB mapped blocks)",
                static_cast<double>(m.uordblks) / 1e6, static_cast<double>(m.fordblks) / 1e6,
                static_cast<double>(m.hblkhd) / 1e6);
  return out;
}

// Every hardware thread but one kept busy by spinning threads of this process, for as
// long as the object lives: the machine of a user who copies while a build runs.
class CpuHog {
 public:
  explicit CpuHog(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      spinners_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~CpuHog() {
    stop_.store(true);
    for (auto& t : spinners_) t.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  size_t size() const { return spinners_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

using bench::median;

struct Bench {
  TimedClipboard& timed;
  Consumer& consumer;
  int rounds = 3;

  std::filesystem::path folder;
  // The backend alone, on a connection of its own, for reads outside the capture.
  platform::x11::X11Clipboard* bare = nullptr;

  // Waits until the listener has dealt with every change so far.
  void settle() {
    size_t n = timed.count();
    for (;;) {
      std::this_thread::sleep_for(150ms);
      size_t now = timed.count();
      if (now == n && !timed.busy()) break;
      n = now;
    }
    consumer.drain();
  }

  struct Copy {
    TimedClipboard::Change change;
    Stored stored;
  };

  // One copy by xclip of the file `path` as `target`, up to its stored entry. xclip
  // reads the file itself, so this process holds no extra copy of big data.
  std::optional<Copy> copy(const std::string& target, const std::filesystem::path& path) {
    settle();
    size_t first = timed.count();
    auto owner = xclip(target, path);
    auto stored = consumer.next(30s);
    std::optional<Copy> out;
    if (stored && stored->ok) out = Copy{timed.at(first), *stored};
    owner.reset();
    return out;
  }

  std::unique_ptr<test::ChildProcess> xclip(const std::string& target, const std::filesystem::path& path) {
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path.string()});
  }

  // A file in the data folder holding `bytes`.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto p = folder / name;
    test::write_all(p, bytes);
    return p;
  }
};

// The machine's load average over the last minute: figures taken beside other work
// are longer, and a report of them says how busy the machine was.
std::string load_note() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "" : "(load average " + one + ")";
}

void row(const char* what, double value, const char* unit, const char* note = "") {
  std::printf("  %-52s %9.1f %-3s %s\n", what, value, unit, note);
}

// The median of the rounds, their 95th percentile and range; with a target, whether
// the median and the 95th percentile are within it.
void row(const char* what, const std::vector<double>& rounds, const char* unit, const char* note = "",
         double target = 0) {
  std::printf("  %-52s ", what);
  bench::print_spread(rounds);
  std::printf(" %s %s", unit, note);
  if (target > 0 && !rounds.empty())
    std::printf(" [target %.0f: median %s, p95 %s]", target, median(rounds) <= target ? "holds" : "misses",
                bench::p95(rounds) <= target ? "holds" : "misses");
  std::printf("\n");
}

void header(const char* title, size_t rounds) {
  std::printf("%s, %zu rounds %s:\n  %-52s %9s %9s (range)\n", title, rounds, load_note().c_str(), "", "median", "p95");
}

// The times of one copy's stages, gathered over the rounds.
struct Stages {
  std::vector<double> first, read, asking, transfer, finish, arrive, store, stored;

  void add(const Bench::Copy& c) {
    first.push_back(ms_between(c.change.notified, c.change.first_request));
    read.push_back(ms_between(c.change.first_request, c.change.data_done));
    asking.push_back(ms_between(c.change.first_request, c.change.data_start));
    transfer.push_back(c.change.transfer_ms);
    finish.push_back(ms_between(c.change.data_done, c.stored.arrived));
    arrive.push_back(ms_between(c.change.notified, c.stored.arrived));
    store.push_back(c.stored.store_ms);
    stored.push_back(ms_between(c.change.notified, c.stored.stored));
  }
};

struct Picture {
  const char* name;
  uint32_t w, h;
  int noise;
  double target_ms;
  std::filesystem::path file;
  size_t png_bytes = 0;
  RgbaImage pixels;

  // The picture with one pixel changed for copy `n`: every copy is new to the history,
  // so each pays for writing its files as a new copy does.
  std::filesystem::path fresh(Bench& b, int n, const std::string& file_name = "") const {
    RgbaImage img = pixels;
    img.pixels[0] = static_cast<uint8_t>(n);
    img.pixels[1] = static_cast<uint8_t>(n >> 8);
    return b.file(file_name.empty() ? std::string("picture-") + std::to_string(w) + ".png" : file_name,
                  encode_png(img).value());
  }
};

// Numbers the picture copies, so that no two are the same.
int next_picture = 1;

// The picture in `file` read by `read` (the time it took, none when it failed) as the
// first reader of a new owner, as the capture reads each copy (an owner's first
// transfer is slower than its later ones: the X server and the owner make their
// buffers for it). The listener is not told of this owner. A `settled` read begins
// the settle delay after the owner came, as a clipboard history's read does (an idle
// wait before a read makes the read itself slower here: 15-18 ms for the 4K picture
// at once, 19-24 ms after it); otherwise it begins at once.
template <class Read>
std::optional<double> first_read_of_owner(Bench& b, const std::filesystem::path& file, bool settled, Read read) {
  b.settle();
  b.timed.mute(true);
  const uint64_t before = test::clipboard_owner();
  auto owner = b.xclip("image/png", file);
  std::optional<double> ms;
  uint64_t now = before;
  if (test::wait_until([&] { return (now = test::clipboard_owner()) != before && now != 0; }, 10s)) {
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(CLIP_SETTLE_DELAY_MS));
    ms = read(static_cast<size_t>(std::filesystem::file_size(file)));
  }
  owner.reset();
  (void)test::wait_until([&] { return test::clipboard_owner() != now; }, 10s);
  b.timed.mute(false);
  return ms;
}

// A plain second client's first read: after the settle it asks for the formats
// first, as the capture does; otherwise the bare transfer at once.
std::optional<double> first_read_by_plain(Bench& b, bench::PlainClient& client, const std::filesystem::path& file,
                                          bool settled) {
  return first_read_of_owner(b, file, settled,
                             [&](size_t bytes) { return client.read("image/png", bytes, {.ask_targets = settled}); });
}

// The backend's own first read after the settle, on the bench's thread: the capture's
// read without the listener's threads around it.
std::optional<double> first_read_by_backend(Bench& b, const std::filesystem::path& file) {
  return first_read_of_owner(b, file, true, [&](size_t bytes) -> std::optional<double> {
    auto start = Clock::now();
    auto got = b.bare->get_data(ClipFormat::Png, MAX_CLIP_IMAGE_BYTES);
    if (!got || got->size() != bytes) return std::nullopt;
    double ms = ms_between(start, Clock::now());
    // Its buffer back for the capture's next read, as the capture's own goes back.
    platform::keep_spare_buffer(std::move(*got));
    return ms;
  });
}

void pictures(Bench& b, const std::vector<Picture>& list) {
  header("Pictures (image/png by xclip)", static_cast<size_t>(b.rounds));
  for (const auto& p : list) {
    Stages t;
    // paired: each round's capture read over its settled plain read
    std::vector<double> plain_first, settled_first, paired, backend_first;
    bench::PlainClient first_reader;
    for (int r = 0; r < b.rounds; ++r) {
      const auto file = p.fresh(b, next_picture++);
      auto c = b.copy("image/png", file);
      if (!c) {
        std::printf("  %s: no entry stored\n", p.name);
        continue;
      }
      t.add(*c);
      if (auto ms = first_read_by_plain(b, first_reader, file, true)) {
        settled_first.push_back(*ms);
        paired.push_back(t.read.back() / *ms);
      }
      if (auto ms = first_read_by_plain(b, first_reader, file, false)) plain_first.push_back(*ms);
      if (auto ms = first_read_by_backend(b, file)) backend_first.push_back(*ms);
    }
    // The same bytes read by a plain second client while xclip holds them.
    std::vector<double> plain, backend;
    {
      auto owner = b.xclip("image/png", p.file);
      (void)test::wait_until([&] { return b.timed.count() > 0 && !b.timed.busy(); }, 10s);
      b.settle();
      bench::PlainClient client;
      const auto bytes = static_cast<size_t>(std::filesystem::file_size(p.file));
      for (int r = 0; r < b.rounds; ++r) {
        if (auto ms = client.read("image/png", bytes)) plain.push_back(*ms);
        auto start = Clock::now();
        auto got = b.bare->get_data(ClipFormat::Png, MAX_CLIP_IMAGE_BYTES);
        if (got && got->size() == bytes) backend.push_back(ms_between(start, Clock::now()));
        if (got) platform::keep_spare_buffer(std::move(*got));
      }
    }
    b.settle();
    std::printf(" %s %ux%u, %.1f MB\n", p.name, p.w, p.h, static_cast<double>(p.png_bytes) / 1e6);
    row("notification to first request (settle delay)", t.first, "ms");
    row("settle's end to its data in (formats, transfer)", t.read, "ms");
    row("  of which asking for the formats offered", t.asking, "ms");
    row("the same read by a plain second client", settled_first, "ms",
        "(a new owner, after the settle, formats first)");
    row("the bare transfer to a plain second client", plain_first, "ms", "(a new owner, bytes dropped)");
    row("  the same, the owner's later transfers", plain, "ms");
    row("the backend's read alone (formats, transfer)", backend_first, "ms", "(a new owner, after the settle)");
    row("  the same, the owner's later transfers", backend, "ms");
    if (!settled_first.empty() && !t.read.empty()) {
      double ratio = median(t.read) / median(settled_first);
      std::printf("  %-52s %9.2f     [target 1.2: %s]\n", "ratio of the medians", ratio,
                  ratio <= 1.2 ? "holds" : "misses");
      // Rounds minutes apart meet different loads; each round's own pair, less so.
      std::printf("  %-52s %9.2f\n", "  median of each round's ratio", median(paired));
    }
    if (!plain_first.empty() && !t.read.empty()) {
      std::printf("  %-52s %9.2f\n", "  the same to the bare transfer", median(t.read) / median(plain_first));
      std::printf("  %-52s %9.2f\n", "  the same to the owner's later transfers", median(t.read) / median(plain));
    }
    row("data transfer (X)", t.transfer, "ms");
    row("data in to capture sent (decode, encode, hash)", t.finish, "ms");
    row("notification to capture on the clip channel", t.arrive, "ms");
    row("store_clip (file writes, db)", t.store, "ms");
    row("notification to stored entry", t.stored, "ms", "", p.target_ms);
  }
}

// The backend's read of each picture beside a plain second client's, alternating on
// the same owner many times: the transfer alone, with less of the machine's noise
// than a capture's single read.
void transfers(Bench& b, const std::vector<Picture>& list) {
  header("Transfer alone, the backend beside a plain client (image/png by xclip)", static_cast<size_t>(b.rounds) * 6);
  for (const auto& p : list) {
    auto owner = b.xclip("image/png", p.file);
    (void)test::wait_until([&] { return b.timed.count() > 0 && !b.timed.busy(); }, 10s);
    b.settle();
    bench::PlainClient client;
    const auto bytes = static_cast<size_t>(std::filesystem::file_size(p.file));
    std::vector<double> plain, backend, faults;
    for (int r = 0; r < b.rounds * 6; ++r) {
      if (auto ms = client.read("image/png", bytes)) plain.push_back(*ms);
      platform::release_free_memory();
      long before = minor_faults();
      auto start = Clock::now();
      auto got = b.bare->get_data(ClipFormat::Png, MAX_CLIP_IMAGE_BYTES);
      double ms = ms_between(start, Clock::now());
      faults.push_back(static_cast<double>(minor_faults() - before));
      if (got && got->size() == bytes) backend.push_back(ms);
      if (got) platform::keep_spare_buffer(std::move(*got));  // as a capture's goes back
    }
    std::printf(" %s, %.1f MB\n", p.name, static_cast<double>(bytes) / 1e6);
    row("plain second client", plain, "ms");
    row("the backend's read (a change's formats known)", backend, "ms");
    row("its page faults (the whole process)", faults, "");
    if (!plain.empty() && !backend.empty()) {
      double ratio = median(backend) / median(plain);
      std::printf("  %-52s %9.2f     [target 1.2: %s]\n", "ratio of the medians", ratio,
                  ratio <= 1.2 ? "holds" : "misses");
    }
  }
  b.settle();
}

// A 4K picture, then a text copied by another owner as soon as the picture's data is
// in: how long the text waits for its first request.
void next_copy_after_picture(Bench& b, const Picture& picture, platform::Clipboard& other_owner) {
  std::vector<double> waits, picture_stored;
  for (int r = 0; r < b.rounds; ++r) {
    auto file = picture.fresh(b, next_picture++);
    b.settle();
    size_t first = b.timed.count();
    auto owner = b.xclip("image/png", file);
    bool in = test::wait_until([&] { return b.timed.at(first).read_over != Clock::time_point{}; }, 20s);
    if (!in) continue;
    std::string units;
    for (char16_t u : utf8_to_utf16("next copy " + std::to_string(r)))
      units += {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
    (void)other_owner.set_data({{ClipFormat::UnicodeText, units}});
    auto copied = Clock::now();
    auto pic = b.consumer.next(30s);
    auto txt = b.consumer.next(30s);
    if (!pic || !txt) continue;
    // The text's change is the first one after the picture's that asked the owner.
    for (size_t i = first + 1; i < b.timed.count(); ++i) {
      auto c = b.timed.at(i);
      if (!c.requested) continue;
      waits.push_back(ms_between(copied, c.first_request));
      break;
    }
    picture_stored.push_back(ms_between(b.timed.at(first).notified, pic->stored));
    owner.reset();
  }
  header("Next copy right after a 4K picture", waits.size());
  row("its copy to its first request", waits, "ms", "(settle delay 30 ms)", 40);
  row("the picture's notification to its stored entry", picture_stored, "ms");
}

// A series of different 4K pictures copied one second apart, as a user taking one
// screenshot after another: each copy's time from its xclip starting to its stored
// entry. A series must build no backlog: every picture stored within a second.
void series_of_pictures(Bench& b, const Picture& picture, int count, const char* how) {
  std::vector<std::filesystem::path> files;
  // Each copy's stored entry is found by its hash: a copy the next one overtook before
  // its data was in is not stored, and the entries after it are not its.
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) {
    files.push_back(picture.fresh(b, next_picture++, "series-" + std::to_string(i) + ".png"));
    hashes.push_back(sha256_hex(test::read_all(files.back())));
  }
  b.settle();
  std::vector<Stored> stored;
  std::thread collect([&] {
    for (int i = 0; i < count; ++i) {
      auto s = b.consumer.next(15s);  // far beyond any backlog; a copy never stored ends it
      if (!s) break;
      stored.push_back(std::move(*s));
    }
  });
  std::vector<Clock::time_point> launched, copied;
  std::vector<std::unique_ptr<test::ChildProcess>> owners;
  const size_t first_change = b.timed.count();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * 1s);
    // The copy is the moment xclip holds the clipboard (it reads the file first).
    uint64_t before = test::clipboard_owner();
    launched.push_back(Clock::now());
    owners.push_back(b.xclip("image/png", files[i]));
    (void)test::wait_until([&] { return test::clipboard_owner() != before; }, 10s);
    copied.push_back(Clock::now());
  }
  collect.join();
  std::vector<double> delays, to_notified, to_data_in, to_arrived, to_stored;
  int late = 0, failed = 0, missing = 0;
  for (const auto& s : stored) failed += s.ok ? 0 : 1;
  // Each copy's change: the first one the listener was told of after its xclip was
  // started. Not after the moment this thread saw xclip holding the clipboard: the
  // listener may be told of that before this thread's look, and the change matched
  // would then be the next copy's.
  size_t change = first_change;
  for (size_t i = 0; i < copied.size(); ++i) {
    auto mine = std::find_if(stored.begin(), stored.end(), [&](const Stored& s) { return s.item.hash == hashes[i]; });
    if (mine == stored.end()) {
      ++missing;
      continue;
    }
    double ms = ms_between(copied[i], mine->stored);
    delays.push_back(ms);
    if (ms > 1000) ++late;
    while (change < b.timed.count() && b.timed.at(change).notified < launched[i]) ++change;
    if (change >= b.timed.count()) continue;
    auto c = b.timed.at(change);
    to_notified.push_back(ms_between(copied[i], c.notified));
    if (c.data_done != Clock::time_point{}) to_data_in.push_back(ms_between(c.notified, c.data_done));
    if (c.data_done != Clock::time_point{}) to_arrived.push_back(ms_between(c.data_done, mine->arrived));
    to_stored.push_back(mine->store_ms);
  }
  std::printf("A series of %d %s copies one second apart, %s %s:\n", count, picture.name, how, load_note().c_str());
  row("its copy (xclip holds the clipboard) to the notification", to_notified, "ms");
  row("notification to its data in (settle, transfer)", to_data_in, "ms");
  row("data in to capture on the clip channel", to_arrived, "ms");
  row("store_clip", to_stored, "ms");
  row("its copy to its stored entry", delays, "ms", "", 1000);
  if (!delays.empty()) {
    row("the first copy's", delays.front(), "ms");
    row("the last copy's", delays.back(), "ms");
    row("the latest one's", *std::max_element(delays.begin(), delays.end()), "ms");
  }
  std::printf("  %d of %d stored, %d failed, %d later than 1 s after their copy%s\n", count - missing, count, failed,
              late, late == 0 && missing == 0 ? " [target holds]" : " [target misses]");
  owners.clear();
  for (const auto& f : files) std::filesystem::remove(f);
}

// Distinct 100 KB texts copied one after the other, each as soon as the listener has
// its data (no copy replaced within the settle delay), with the store stalled once for
// 0.7 s on the way, as a busy disk does: every one must be stored, in order.
void many_fast_copies(Bench& b, int count) {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) {
    std::string text = "fast copy " + std::to_string(i) + ": ";
    while (text.size() < 100 * 1024) text += "剪贴板里的一段长文字 with some ASCII as well " + std::to_string(i) + "\n";
    files.push_back(b.file("fast-" + std::to_string(i) + ".txt", text));
    hashes.push_back(sha256_hex(text));
  }
  b.settle();
  b.consumer.stall_at(b.consumer.stored_count() + static_cast<size_t>(count) / 2, 700ms);
  std::vector<Stored> stored;
  std::thread collect([&] {
    for (int i = 0; i < count; ++i) {
      auto s = b.consumer.next(15s);
      if (!s) break;
      stored.push_back(std::move(*s));
    }
  });
  const auto start = Clock::now();
  int unread = 0;
  std::unique_ptr<test::ChildProcess> owner;
  for (int i = 0; i < count; ++i) {
    size_t first = b.timed.count();
    auto next = b.xclip("UTF8_STRING", files[static_cast<size_t>(i)]);
    bool read = test::wait_until(
        [&] {
          for (size_t c = first; c < b.timed.count(); ++c) {
            if (b.timed.at(c).read_over != Clock::time_point{}) return true;
          }
          return false;
        },
        10s);
    if (!read) ++unread;
    owner = std::move(next);
  }
  const double copying_ms = ms_between(start, Clock::now());
  collect.join();
  owner.reset();
  int in_order = 0, found = 0;
  size_t at = 0;
  for (const auto& h : hashes) {
    auto it = std::find_if(stored.begin(), stored.end(), [&](const Stored& s) { return s.ok && s.item.hash == h; });
    if (it == stored.end()) continue;
    ++found;
    size_t pos = static_cast<size_t>(it - stored.begin());
    if (pos >= at) ++in_order;
    at = pos;
  }
  std::printf("%d fast copies of 100 KB texts, a store stalled 0.7 s halfway %s:\n", count, load_note().c_str());
  row("copying them all (each once the listener had its data)", copying_ms, "ms");
  std::printf("  %d of %d stored (%d in their order), %d never read%s\n", found, count, in_order, unread,
              found == count && in_order == count ? " [target holds]" : " [target misses]");
  for (const auto& f : files) std::filesystem::remove(f);
}

void full_history(Bench& b, SharedState& full) {
  b.consumer.use(&full);
  std::vector<double> stored, store;
  auto total = [&] {
    auto db = full.db.lock();
    return db->count_items("").value_or(ItemCounts{}).total;
  };
  int64_t before = total();
  for (int r = 0; r < b.rounds * 3; ++r) {
    auto c = b.copy("UTF8_STRING", b.file("full.txt", "a copy into a full history " + std::to_string(r)));
    if (!c) continue;
    stored.push_back(ms_between(c->change.notified, c->stored.stored));
    store.push_back(c->stored.store_ms);
  }
  std::printf("Full history (max_items %lld, %lld entries before, %lld after), %zu rounds:\n",
              static_cast<long long>(full.max_items.load()), static_cast<long long>(before),
              static_cast<long long>(total()), store.size());
  row("store_clip (insert, prune, look-ups)", store, "ms", "", 5);
  row("notification to stored entry", stored, "ms");
}

// Small texts: the fixed cost of a copy beyond the settle delay.
void small_texts(Bench& b) {
  Stages t;
  for (int r = 0; r < b.rounds * 4; ++r) {
    auto c = b.copy("UTF8_STRING", b.file("small.txt", "小段文字 small text " + std::to_string(r)));
    if (c) t.add(*c);
  }
  header("Small text (UTF8_STRING by xclip)", t.stored.size());
  row("notification to first request (settle delay)", t.first, "ms");
  row("data transfer", t.transfer, "ms");
  row("notification to capture on the clip channel", t.arrive, "ms");
  row("store_clip", t.store, "ms");
  row("notification to stored entry", t.stored, "ms");
}

void big_texts(Bench& b, platform::x11::X11Clipboard& bare) {
  const std::string text = big_text(5'000'000);
  Stages t;
  std::vector<double> bare_read;
  for (int r = 0; r < b.rounds; ++r) {
    // A different text each round, so that each makes a new entry.
    std::string copied = text;
    copied.replace(0, 8, "round " + std::to_string(r) + " ");
    auto c = b.copy("UTF8_STRING", b.file("text.txt", copied));
    if (!c) continue;
    if (c->stored.item.content != copied) std::printf("  the stored text differs from the copied one\n");
    t.add(*c);
  }
  // The backend's read alone, while xclip holds the text.
  auto owner = b.xclip("UTF8_STRING", b.file("text.txt", text));
  b.settle();
  std::vector<double> bare_faults;
  for (int r = 0; r < b.rounds; ++r) {
    // As in the program, where the memory of the copy before went back to the system.
    platform::release_free_memory();
    long faults = minor_faults();
    auto start = Clock::now();
    auto got = bare.get_text(MAX_CLIP_TEXT_BYTES);
    auto end = Clock::now();
    bare_faults.push_back(static_cast<double>(minor_faults() - faults));
    if (!got)
      std::printf("  backend read failed: %s\n", got.error().full_text().c_str());
    else if (*got != text)
      std::printf("  backend read gave %zu bytes, not the %zu copied\n", got->size(), text.size());
    else
      bare_read.push_back(ms_between(start, end));
  }
  owner.reset();
  header("5 MB text (UTF8_STRING by xclip)", t.stored.size());
  row("notification to first request (settle delay)", t.first, "ms");
  row("first request to the data request (formats offered)", t.asking, "ms");
  row("data transfer inside the capture", t.transfer, "ms");
  row("backend read alone (transfer and conversion)", bare_read, "ms");
  row("its page faults (the whole process)", bare_faults, "");
  row("data in to capture sent (checks, hash)", t.finish, "ms");
  row("notification to capture on the clip channel", t.arrive, "ms");
  row("store_clip", t.store, "ms");
  row("notification to stored entry", t.stored, "ms", "", 80);
}

// What keeping a picture's bytes costs beyond dropping them, as a read in pieces
// keeps them: a fresh block hinted for large pages, its pages put in place, then each
// 1 MB piece written into it; beside it the same pieces written into a block in use,
// as a client that drops what it reads does. Each round after the memory lay free
// for two seconds, as it has before most copies.
void fresh_memory(size_t bytes, int rounds) {
  constexpr size_t PIECE = size_t{1} << 20;
  const std::string piece(PIECE, 'p');
  auto write = [&](std::string& block) {
    auto start = Clock::now();
    for (size_t at = 0; at < bytes; at += PIECE) block.append(piece, 0, std::min(PIECE, bytes - at));
    return ms_between(start, Clock::now());
  };
  std::vector<double> placed, written, in_use;
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(2s);
    std::string block;
    block.reserve(bytes);
    platform::advise_large_pages(block.data(), block.capacity());
    auto start = Clock::now();
    platform::populate_pages(block.data(), bytes);
    placed.push_back(ms_between(start, Clock::now()));
    written.push_back(write(block));
    block.clear();
    in_use.push_back(write(block));
  }
  header("Keeping a 4K picture's bytes", placed.size());
  std::printf(" %.1f MB in 1 MB pieces\n", static_cast<double>(bytes) / 1e6);
  row("a fresh block's pages put in place", placed, "ms");
  row("the pieces written into them", written, "ms");
  row("the same pieces written into a block in use", in_use, "ms");
}

void memory_after_picture(Bench& b, const Picture& picture) {
  auto file = picture.fresh(b, next_picture++);
  // What making the picture here left behind is not the capture's.
  platform::release_free_memory();
  b.settle();
  long before = rss_kib();
  std::string before_heap = heap_note();
  auto c = b.copy("image/png", file);
  if (!c) return;
  long right_after = rss_kib();
  std::string after_heap = heap_note();
  std::this_thread::sleep_for(1s);
  long later = rss_kib();
  std::printf("Resident memory around one 4K picture:\n");
  row("before", static_cast<double>(before) / 1024, "MB", before_heap.c_str());
  row("right after its stored entry", static_cast<double>(right_after) / 1024, "MB", after_heap.c_str());
  row("1 s later (the picture's buffer kept)", static_cast<double>(later) / 1024, "MB", heap_note().c_str());
  // Kept for the next picture's read, the buffer goes once none came for a while.
  std::this_thread::sleep_for(CaptureFinisher::SPARE_HOLD);
  long dropped = rss_kib();
  row("once that buffer is dropped", static_cast<double>(dropped) / 1024, "MB",
      (heap_note() + (dropped - before <= 20 * 1024 ? " within 20 MB of before" : " more than 20 MB above before"))
          .c_str());
  platform::release_free_memory();
  row("after a release on this thread", static_cast<double>(rss_kib()) / 1024, "MB", heap_note().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::printf("bench_x11_capture: no DISPLAY, skipped (run under scripts/with-xvfb)\n");
    return 0;
  }
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  bool on_listener = false;
  for (int i = 1; i < argc; ++i) on_listener = on_listener || std::strcmp(argv[i], "--on-listener") == 0;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--only") == 0) only = "," + std::string(argv[i + 1]) + ",";
  auto part = [&](const char* name) { return only.empty() || only.find("," + std::string(name) + ",") != only.npos; };

  test::TempDataDir data;
  auto db = open_db(data.path() / "history.db");
  auto full_db = open_db(data.path() / "full.db");
  if (!db || !full_db) {
    std::fprintf(stderr, "bench_x11_capture: cannot open the history\n");
    return 1;
  }
  bench::fill_history(*full_db, 100'000);
  Config config;
  SharedState shared(config, std::move(*db));
  Config full_config;
  full_config.max_items = 100'000 - 100'000 / 5000;  // every unpinned entry
  SharedState full(full_config, std::move(*full_db));

  auto backend = platform::x11::make_x11_clipboard();
  auto bare = platform::x11::make_x11_clipboard();
  auto other_owner = platform::x11::make_x11_clipboard();
  if (!backend || !bare || !other_owner) {
    std::fprintf(stderr, "bench_x11_capture: no X clipboard\n");
    return 1;
  }
  TimedClipboard timed(**backend);
  auto [tx, rx] = make_clip_channel();
  Consumer consumer(std::move(rx), &shared);
  // The listener's handle joins its thread when it goes: it is kept to the end, which
  // leaves without destructors.
  Thread listener;
  if (on_listener) {
    clip_sender_slot().replace(tx);
    std::thread([&timed] {
      uint32_t last = 0;
      (void)timed.run_change_loop([&] { handle_clipboard_update(timed, last); });
    }).detach();
  } else if (auto started = start_clipboard_monitor(tx, timed)) {
    listener = std::move(*started);
  } else {
    return 1;
  }
  // Until the listener's loop selects its events, copies go unseen.
  if (!test::wait_until(
          [&] {
            std::string unit("w\0\0\0", 4);
            (void)(*other_owner)->set_data({{ClipFormat::UnicodeText, unit}});
            return consumer.next(50ms).has_value();
          },
          10s)) {
    std::fprintf(stderr, "bench_x11_capture: the listener sees no copy\n");
    return 1;
  }

  std::printf("bench_x11_capture: data folder %s, %u hardware threads, %s\n", data.path().c_str(),
              std::thread::hardware_concurrency(), on_listener ? "all on the listener" : "pictures finished apart");
  Bench b{timed, consumer, rounds, data.path(), bare->get()};
  std::vector<Picture> list = {
      {"1080p PNG", 1920, 1080, 2, 120, {}}, {"5 MB PNG", 1600, 920, 7, 150, {}}, {"4K PNG", 3840, 2160, 2, 300, {}}};
  for (auto& p : list) {
    auto png = encode_png(bench::photo(p.w, p.h, p.noise));
    if (!png) return 1;
    p.png_bytes = png->size();
    p.file = b.file(std::string("picture-") + std::to_string(p.w) + ".png", *png);
    p.pixels = bench::photo(p.w, p.h, p.noise);
  }
  // Warm-up: the first copies pay for connections and caches.
  (void)b.copy("UTF8_STRING", b.file("warm-up.txt", "warm-up"));
  (void)b.copy("image/png", list[0].file);
  if (part("small")) small_texts(b);
  if (part("memory")) memory_after_picture(b, list[2]);
  if (part("pages")) fresh_memory(list[2].png_bytes, std::min(b.rounds, 5));
  if (part("pictures")) pictures(b, list);
  if (part("transfer")) transfers(b, list);
  if (part("next")) next_copy_after_picture(b, list[2], **other_owner);
  if (part("series")) series_of_pictures(b, list[2], 20, "nothing else running here");
  if (part("series")) {
    // Every hardware thread but one busy: the listener's read competes with the
    // spinners, the owner and the X server, and the decoding and encoding of the
    // pictures before it.
    CpuHog hog(std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::string how = "with " + std::to_string(hog.size()) + " threads spinning";
    series_of_pictures(b, list[2], 20, how.c_str());
  }
  if (part("many")) many_fast_copies(b, 1000);
  if (part("text")) big_texts(b, **bare);
  if (part("full")) full_history(b, full);
  b.consumer.use(&shared);
  b.settle();
  clip_sender_slot().clear();
  (*backend)->stop();
  std::fflush(stdout);
  // The listener thread still runs and holds the backend: leave without
  // running destructors under it, after taking away the data folder (hundreds of
  // megabytes of pictures) that the destructors would have removed.
  std::error_code ec;
  std::filesystem::remove_all(data.root(), ec);
  std::_Exit(0);
}
