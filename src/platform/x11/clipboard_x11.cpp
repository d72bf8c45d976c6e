#include "platform/x11/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/trace.h"
#include "platform/memory.h"
#include "platform/x11/display_x11.h"
#include "platform/x11/formats_x11.h"
#include "platform/x11/property_x11.h"

namespace vorrel::platform::x11 {

namespace {

using namespace std::chrono_literals;

// The owner must answer a conversion within this time, and send each further piece
// of a transfer within the same time; a whole transfer ends after the total limit.
constexpr auto ANSWER_TIMEOUT = 1000ms;
// The listener reads on its own thread, where nobody waits on it: it gives a busy
// owner (a program that answers after a second or two) this much longer.
constexpr auto LISTENER_ANSWER_TIMEOUT = 5000ms;
constexpr auto TRANSFER_LIMIT = 10s;
constexpr uint64_t READ_MAX_BYTES = uint64_t{512} << 20;
// The room a transfer in pieces starts with.
constexpr uint64_t INCR_RESERVE_MAX = uint64_t{64} << 20;
// set_data waits this long for the owner thread to hold the clipboard.
constexpr auto CLAIM_TIMEOUT = 2000ms;
// A requestor that stops taking pieces of a transfer is dropped after this time.
constexpr auto SEND_IDLE_LIMIT = 5s;
// Pieces of a large send (never above the server's request size). The server passes
// moderate pieces on much faster than huge ones: 8 MB went over in ~10 ms in 256 KiB
// pieces and in ~50 ms in 4 MiB pieces.
constexpr size_t MAX_PIECE = size_t{1} << 18;

constexpr std::string_view CONNECTION_LOST = "与 X 服务器的连接已断开";
constexpr std::string_view CHANGED_DURING_READ = "剪贴板在读取时已变化";

constexpr unsigned long CHANGE_EVENTS =
    XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask;

constexpr const char* FILES_TARGETS[] = {"text/uri-list", "x-special/gnome-copied-files"};
constexpr const char* PNG_TARGETS[] = {"image/png"};
constexpr const char* BMP_TARGETS[] = {"image/bmp", "image/x-bmp"};
constexpr const char* TEXT_TARGETS[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"};

// The targets that carry a format, in the order they are preferred when reading.
std::span<const char* const> targets_of(ClipFormat format) {
  switch (format) {
    case ClipFormat::Files:
      return FILES_TARGETS;
    case ClipFormat::Png:
      return PNG_TARGETS;
    case ClipFormat::Dib:
    case ClipFormat::DibV5:
      return BMP_TARGETS;
    case ClipFormat::UnicodeText:
      return TEXT_TARGETS;
  }
  return {};
}

Result<std::string> to_representation(ClipFormat format, std::string_view target, std::string bytes) {
  switch (format) {
    case ClipFormat::Files:
      return build_file_drop(target == FILES_TARGETS[0] ? uri_list_to_paths(bytes)
                                                        : gnome_copied_files_to_paths(bytes));
    case ClipFormat::Png:
      return bytes;
    case ClipFormat::Dib:
    case ClipFormat::DibV5:
      return bmp_file_to_dib(bytes);
    case ClipFormat::UnicodeText:
      return utf8_to_utf16le(target == "STRING" ? latin1_to_utf8(bytes) : utf8_lossy(bytes));
  }
  return fail("未知的剪贴板格式");
}

using Bytes = std::shared_ptr<const std::string>;

// What the owner thread serves: target names and their bytes.
struct Offer {
  std::vector<std::pair<std::string, Bytes>> targets;
  std::vector<Atom> atoms;  // interned by the owner thread, same order

  void put(std::string target, Bytes data) {
    for (auto& [name, bytes] : targets) {
      if (name == target) {
        bytes = std::move(data);
        return;
      }
    }
    targets.emplace_back(std::move(target), std::move(data));
  }
};

Result<std::shared_ptr<Offer>> make_offer(std::vector<ClipData> formats) {
  auto offer = std::make_shared<Offer>();
  bool have_v5 = false;
  auto put_text = [&](std::string text) {
    auto utf8 = std::make_shared<const std::string>(std::move(text));
    offer->put("UTF8_STRING", utf8);
    offer->put("text/plain;charset=utf-8", utf8);
    offer->put("text/plain", utf8);
    offer->put("STRING", std::make_shared<const std::string>(utf8_to_latin1(*utf8)));
  };
  const bool has_text = std::any_of(formats.begin(), formats.end(),
                                    [](const ClipData& f) { return f.format == ClipFormat::UnicodeText; });
  for (auto& f : formats) {
    switch (f.format) {
      case ClipFormat::UnicodeText:
        put_text(utf16le_to_utf8(f.bytes));
        break;
      case ClipFormat::Png:
        offer->put("image/png", std::make_shared<const std::string>(std::move(f.bytes)));
        break;
      case ClipFormat::Dib:
      case ClipFormat::DibV5:
        // The richer header wins when both are given.
        if (f.format == ClipFormat::Dib && have_v5) break;
        have_v5 = have_v5 || f.format == ClipFormat::DibV5;
        offer->put("image/bmp", std::make_shared<const std::string>(dib_to_bmp_file(f.bytes)));
        break;
      case ClipFormat::Files: {
        auto paths = parse_file_drop(f.bytes);
        if (!paths) return fail(paths.error());
        auto uris = paths_to_uri_list(*paths);
        if (!uris) return fail(uris.error());
        auto gnome = paths_to_gnome_copied_files(*paths);
        if (!gnome) return fail(gnome.error());
        offer->put("text/uri-list", std::make_shared<const std::string>(std::move(*uris)));
        offer->put("x-special/gnome-copied-files", std::make_shared<const std::string>(std::move(*gnome)));
        // A text field (a terminal, an editor) takes the paths as text, as file
        // managers offer them; a text given alongside wins.
        if (!has_text) put_text(join(*paths, "\n"));
        break;
      }
    }
  }
  return offer;
}

// What the pieces of a text tell as they arrive, while the owner sends the next:
// their hash, and whether the bytes are valid UTF-8 without a NUL, so that a text
// that came as it is needs no pass over it afterwards. A character cut between two
// pieces is checked once its rest is in.
struct TextPieces {
  Sha256Stream hash;
  std::string cut;  // the start of a character whose rest comes in the next piece
  bool valid = true;

  // The bytes a sequence starting with `lead` has; 1 for a byte that starts none,
  // which the check then refuses.
  static size_t sequence_bytes(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xC0 && lead < 0xE0) return 2;
    return 1;
  }

  void add(std::string_view piece) {
    hash.add(piece);
    if (!valid) return;
    if (piece.find('\0') != std::string_view::npos) {
      valid = false;
      return;
    }
    if (!cut.empty()) {
      size_t need = sequence_bytes(static_cast<unsigned char>(cut[0]));
      size_t take = std::min(need - cut.size(), piece.size());
      cut.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (cut.size() < need) return;
      valid = is_valid_utf8(cut);
      cut.clear();
      if (!valid) return;
    }
    // The last character may go on in the next piece.
    size_t end = piece.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(piece[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0 && end - (lead - 1) < sequence_bytes(static_cast<unsigned char>(piece[lead - 1]))) end = lead - 1;
    valid = is_valid_utf8(piece.substr(0, end));
    if (valid) cut.assign(piece.substr(end));
  }

  // Whether the `size` bytes are the pieces as they came, valid and without a NUL.
  bool as_came(uint64_t size) const { return valid && cut.empty() && hash.size() == size; }
};

using OnPiece = std::function<void(std::string_view)>;

// One property value as Xlib hands it out: 32-bit items arrive as longs.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

enum class Read { Ok, Failed, TooLarge };

// The whole value, appended to what `out` holds; one larger than `cap` bytes is not
// read beyond its first request (and is deleted when `remove` is set), and leaves
// `out` empty. Each piece goes from the connection's reply straight into `out`.
Read append_property(Display* dpy, Window w, Atom prop, bool remove, Property& out, uint64_t cap = UINT64_MAX) {
  // Each request is a round trip that the owner's next piece waits behind: a piece is
  // asked for whole (owners send up to a few megabytes at a time), and what a larger
  // value has left in a second request. In 256 kB steps a 1 MB piece of xclip's took
  // four, and a 4K picture's read about half as long again as a client that takes each
  // piece in one; the larger blocks Xlib then takes for the replies cost fewer page
  // faults than the round trips saved.
  constexpr uint64_t STEP = uint64_t{4} << 20;
  uint64_t taken = 0;  // bytes as the server counts them
  uint64_t ask = STEP;
  // A value that outgrows its room moves to a block hinted for large pages; room
  // reserved ahead gets the pages of each piece as it comes.
  auto make_room = [&out](size_t need) {
    if (need > out.bytes.capacity())
      reserve_large(out.bytes, std::max(need, 2 * out.bytes.capacity()));
    else
      populate_pages(out.bytes.data() + out.bytes.size(), need - out.bytes.size());
  };
  for (;;) {
    PropertyPiece piece;
    uint64_t want = cap - taken < ask ? cap - taken + 1 : ask;
    if (!append_property_piece(dpy, w, prop, static_cast<long>(taken / 4), static_cast<long>((want + 3) / 4), remove,
                               out.bytes, piece, make_room))
      return Read::Failed;
    out.type = piece.type;
    out.format = piece.format;
    taken += piece.items * static_cast<uint64_t>(piece.format / 8);
    if (taken + piece.after > cap) {
      if (remove) XDeleteProperty(dpy, w, prop);
      out.bytes.clear();
      return Read::TooLarge;
    }
    if (piece.after == 0 || piece.type == None) return Read::Ok;
    ask = std::max<uint64_t>(piece.after, 4);
  }
}

Read read_property(Display* dpy, Window w, Atom prop, bool remove, Property& out, uint64_t cap = UINT64_MAX) {
  out = {};
  return append_property(dpy, w, prop, remove, out, cap);
}

// The largest source data that can give a representation of `max_bytes`.
uint64_t source_cap(ClipFormat format, uint64_t max_bytes) {
  auto scaled = [&](uint64_t num, uint64_t den, uint64_t extra) {
    uint64_t limit = (UINT64_MAX - extra) / num;
    return max_bytes / den > limit ? UINT64_MAX : max_bytes / den * num + extra;
  };
  switch (format) {
    case ClipFormat::UnicodeText:
      return scaled(3, 2, 16);  // three UTF-8 bytes per UTF-16 unit at most
    case ClipFormat::Files:
      return scaled(5, 1, 64);  // percent-encoding and "file://" prefixes
    case ClipFormat::Dib:
    case ClipFormat::DibV5:
      return scaled(1, 1, 14);
    case ClipFormat::Png:
      return max_bytes;
  }
  return max_bytes;
}

std::vector<Atom> atoms_of(const Property& p) {
  std::vector<Atom> atoms;
  if (p.format != 32) return atoms;
  atoms.resize(p.bytes.size() / sizeof(long));
  for (size_t i = 0; i < atoms.size(); ++i) {
    unsigned long v = 0;
    std::memcpy(&v, p.bytes.data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<Atom>(v);
  }
  return atoms;
}

struct Claim {
  std::shared_ptr<Offer> offer;
  std::promise<Result<void>> done;
};

// An INCR send in progress: the next piece goes when the requestor deletes the property.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  Bytes data;
  size_t offset = 0;
  Clock::time_point last;
};

}  // namespace

namespace {

// One thread's connection for reading: a read waits only on its own requests, so a
// read on the user-interface thread never queues behind the listener's wait on a
// silent owner.
// Its window also hears of every change of owner: a wait on an owner that does not
// answer ends as soon as another program takes the clipboard, whose copy is then read
// at once instead of after the owner's whole time-out.
struct Fetcher {
  std::unique_ptr<Connection> conn;
  Window win = None;
  Atom clipboard = None, incr_atom = None;
  int fixes_event_base = 0;
  Atom props[8] = {};
  unsigned next_prop = 0;
  // A change between the caller's look at the sequence number and the selection of
  // this window's change events brought no event: the first wait looks once.
  bool look_first = true;

  enum class Wait { Done, TimedOut, Changed };

  // Waits for an event that `pred` takes; `changed` says whether the clipboard has
  // moved on from the change being read, asked at each change event.
  template <class Pred>
  Wait wait_for(Pred pred, Clock::time_point deadline, XEvent& ev, const std::function<bool()>& changed) {
    Display* dpy = conn->dpy();
    if (std::exchange(look_first, false) && changed()) return Wait::Changed;
    for (;;) {
      bool owner_moved = false;
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &ev);
        if (pred(ev)) return Wait::Done;
        owner_moved = owner_moved || ev.type == fixes_event_base + XFixesSelectionNotify;
      }
      // Events of changes read before this one say so too: the sequence number decides.
      if (owner_moved && changed()) return Wait::Changed;
      if (!conn->wait_readable(deadline)) return Wait::TimedOut;
    }
  }

  // Every piece kept of the value also goes to `pieces`, when given, as it arrives, and
  // each piece of a transfer in pieces to `on_incr_piece`. Gives up once `changed`
  // says the clipboard has another owner: what comes now is no longer this change's.
  // A `picture` in pieces may take the kept spare buffer (keep_spare_buffer).
  Result<Property> fetch(Atom target, uint64_t cap, std::chrono::milliseconds answer_timeout,
                         const std::function<bool()>& changed, std::atomic<uint64_t>& incr_count,
                         TextPieces* pieces = nullptr, const OnPiece* on_incr_piece = nullptr, bool picture = false) {
    Display* dpy = conn->dpy();
    if (conn->dead()) return fail(std::string(CONNECTION_LOST));
    Atom prop = props[next_prop++ % std::size(props)];
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, target, prop, win, CurrentTime);
    auto start = Clock::now();
    auto end = start + TRANSFER_LIMIT;
    XEvent ev;
    Wait answered = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == clipboard &&
                 e.xselection.target == target && (e.xselection.property == prop || e.xselection.property == None);
        },
        start + answer_timeout, ev, changed);
    if (answered == Wait::Changed) return fail(std::string(CHANGED_DURING_READ));
    // Like a clipboard held open by someone else: another attempt may succeed.
    if (answered != Wait::Done && conn->dead()) return fail(std::string(CONNECTION_LOST));
    if (answered != Wait::Done) return fail(clipboard_open_error("剪贴板所有者未及时应答"));
    if (ev.xselection.property == None) return fail("剪贴板所有者拒绝提供该格式");
    Property p;
    switch (read_property(dpy, win, prop, true, p, std::min(cap, READ_MAX_BYTES))) {
      case Read::Failed:
        return fail("无法读取剪贴板数据");
      case Read::TooLarge:
        return fail("剪贴板数据过大");
      case Read::Ok:
        break;
    }
    if (p.type != incr_atom) {
      if (pieces) pieces->add(p.bytes);
      return p;
    }
    incr_count.fetch_add(1);
    trace_stamp("clip_incr_begin");
    uint64_t limit = std::min(cap, READ_MAX_BYTES);
    // An oversized transfer is still taken to its end, without keeping it, so that
    // the owner is not left waiting for us.
    bool discard = false;
    Property whole;
    if (p.format == 32 && p.bytes.size() >= sizeof(long)) {
      unsigned long announced = 0;
      std::memcpy(&announced, p.bytes.data(), sizeof(long));
      discard = announced > limit;
    }
    if (!discard) {
      // Room for a big value up front, so the pieces are not copied again and again
      // as the value grows: owners need not announce the size (xclip does not, and
      // an announced one is only a lower bound). Unused room costs address space only.
      // A picture goes into the last picture's buffer when one is kept: its pages are
      // in place already.
      const size_t room = std::min(limit, INCR_RESERVE_MAX);
      if (picture) whole.bytes = take_spare_buffer(room);
      if (whole.bytes.capacity() < room) {
        whole.bytes.reserve(room);
        advise_large_pages(whole.bytes.data(), whole.bytes.capacity());
      }
    }
    for (;;) {
      auto deadline = std::min(Clock::now() + answer_timeout, end);
      Wait more = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline, ev, changed);
      if (more == Wait::Changed) return fail(std::string(CHANGED_DURING_READ));
      if (more != Wait::Done) return fail("剪贴板所有者中途停止发送");
      trace_stamp("clip_piece_notified");
      // Each piece goes straight into the whole value (a discarded transfer keeps
      // nothing of it).
      size_t had = whole.bytes.size();
      uint64_t room = discard ? UINT64_MAX : limit - had;
      switch (append_property(dpy, win, prop, true, whole, room)) {
        case Read::Failed:
          return fail("无法读取剪贴板数据");
        case Read::TooLarge:
          discard = true;
          whole.bytes.clear();
          continue;
        case Read::Ok:
          break;
      }
      if (whole.bytes.size() == had) {
        if (discard) return fail("剪贴板数据过大");
        trace_stamp("clip_incr_end", static_cast<int64_t>(whole.bytes.size()));
        return whole;
      }
      trace_stamp("clip_piece_read", static_cast<int64_t>(whole.bytes.size() - had));
      if (discard) {
        whole.bytes.clear();
        continue;
      }
      std::string_view piece = std::string_view(whole.bytes).substr(had);
      if (pieces) pieces->add(piece);
      if (on_incr_piece) (*on_incr_piece)(piece);
    }
  }
};

// The owner's TARGETS answer for one clipboard change: asked once per change, and a
// failure is remembered too, for every reader that would not wait longer than the
// one that failed.
struct TargetsAnswer {
  uint32_t sequence = 0;
  bool known = false;
  Result<std::vector<Atom>> answer = std::vector<Atom>{};
  std::chrono::milliseconds waited{0};
};

}  // namespace

// The change watch (XFixes events, the sequence number) has one connection of its
// own; each reading thread has its own connection, and the owner thread and each
// change loop theirs.
struct X11Clipboard::Impl {
  // Change watch (any thread, under reader_mu; never waits on an owner).
  std::mutex reader_mu;
  std::unique_ptr<Connection> reader;
  Window reader_win = None;
  int fixes_event_base = 0;
  Atom clipboard = None, targets_atom = None, incr_atom = None;
  uint32_t sequence = 0;
  TargetsAnswer targets;
  std::atomic<uint64_t> incremental_reads{0};

  // Reading connections, one per thread that reads.
  std::mutex fetchers_mu;
  std::map<std::thread::id, std::unique_ptr<Fetcher>> fetchers;

  // Change loops; the thread of the running one reads with the longer time-out.
  WakePipe stop_pipe;
  std::atomic<bool> stopped{false};
  std::atomic<std::thread::id> loop_thread{};
  // Set once a change loop has told a change or looked for one it missed.
  std::atomic<bool> told{false};

  // Owner thread.
  std::mutex owner_mu;
  std::deque<Claim> claims;
  bool owner_stop = false;
  bool owner_ended = false;
  WakePipe owner_wake;
  Thread owner_thread;
  std::atomic<uint64_t> incremental_writes{0};

  ~Impl() {
    {
      std::lock_guard lock(owner_mu);
      owner_stop = true;
    }
    owner_wake.poke();
    owner_thread.join();
  }

  bool is_change(const XEvent& ev) const { return ev.type == fixes_event_base + XFixesSelectionNotify; }

  // How a look at the change takes in the server's change events: every one sent before
  // now (a round trip), or those that have arrived. A look that has arrived only can
  // miss a change made in the last fraction of a millisecond, which is as if it came
  // just after the look: each read ends with a round trip look, which tells the read
  // was of its own change (our own claims are taken in when they are made).
  enum class Look { RoundTrip, Arrived };

  // Takes in the server's change events (see Look). Caller holds reader_mu.
  void catch_up(Look look = Look::RoundTrip) {
    Display* dpy = reader->dpy();
    if (look == Look::RoundTrip) XSync(dpy, False);
    XEvent ev;
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (is_change(ev) && ++sequence == 0) sequence = 1;
    }
  }

  // Whether the clipboard changed before any change loop listened; true once.
  bool untold_change() {
    if (told.exchange(true)) return false;
    std::lock_guard lock(reader_mu);
    if (reader->dead()) return false;
    catch_up();
    return sequence != 0;
  }

  // The current change's sequence number.
  Result<uint32_t> current_change(Look look = Look::RoundTrip) {
    std::lock_guard lock(reader_mu);
    if (reader->dead()) return fail(std::string(CONNECTION_LOST));
    catch_up(look);
    if (reader->dead()) return fail(std::string(CONNECTION_LOST));
    return sequence;
  }

  // Fails when the clipboard changed after `change`: what a read got may then be the
  // next owner's, and it must not pass for this change's.
  Result<void> still(uint32_t change) {
    auto now = current_change();
    if (!now) return fail(now.error());
    if (*now != change) return fail(std::string(CHANGED_DURING_READ));
    return {};
  }

  // Whether the clipboard has left change `change` (or the connection is gone).
  std::function<bool()> moved_on(uint32_t change) {
    return [this, change] {
      auto now = current_change();
      return !now || *now != change;
    };
  }

  std::chrono::milliseconds answer_timeout() const {
    return std::this_thread::get_id() == loop_thread.load() ? LISTENER_ANSWER_TIMEOUT : ANSWER_TIMEOUT;
  }

  Result<Fetcher*> fetcher() {
    std::lock_guard lock(fetchers_mu);
    auto& slot = fetchers[std::this_thread::get_id()];
    if (slot && !slot->conn->dead()) return slot.get();
    auto conn = Connection::open();
    if (!conn) return fail(conn.error());
    auto f = std::make_unique<Fetcher>();
    f->conn = std::move(*conn);
    Display* dpy = f->conn->dpy();
    f->win = f->conn->make_helper_window(PropertyChangeMask);
    f->clipboard = clipboard;
    f->incr_atom = incr_atom;
    int error_base = 0;
    if (!XFixesQueryExtension(dpy, &f->fixes_event_base, &error_base)) return fail("X 服务器缺少 XFixes 扩展");
    int major = 5, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    XFixesSelectSelectionInput(dpy, f->win, clipboard, CHANGE_EVENTS);
    for (size_t i = 0; i < std::size(f->props); ++i)
      f->props[i] = f->conn->atom(("VORREL_CLIP_" + std::to_string(i)).c_str());
    slot = std::move(f);
    return slot.get();
  }

  // What the owner offers in change `change`.
  Result<std::vector<Atom>> targets_of_change(uint32_t change) {
    auto timeout = answer_timeout();
    {
      std::lock_guard lock(reader_mu);
      if (targets.known && targets.sequence == change && (targets.answer || targets.waited >= timeout))
        return targets.answer;
    }
    auto f = fetcher();
    if (!f) return fail(f.error());
    Result<std::vector<Atom>> answer = std::vector<Atom>{};
    if ((*f)->conn->dead()) return fail(std::string(CONNECTION_LOST));
    if (XGetSelectionOwner((*f)->conn->dpy(), clipboard) != None) {
      auto p = (*f)->fetch(targets_atom, 1 << 20, timeout, moved_on(change), incremental_reads);
      if (p)
        answer = atoms_of(*p);
      else
        answer = fail(p.error());
    }
    std::lock_guard lock(reader_mu);
    if (reader->dead()) return fail(std::string(CONNECTION_LOST));
    catch_up();
    if (sequence != change) return fail(std::string(CHANGED_DURING_READ));
    bool fresh = !targets.known || targets.sequence != change;
    if (fresh || (answer && !targets.answer) || (!answer && !targets.answer && timeout > targets.waited))
      targets = TargetsAnswer{change, true, answer, timeout};
    return targets.answer;
  }

  // The first target of the format that the owner offers in `change`, None when
  // there is none.
  Result<Atom> offered_target(uint32_t change, ClipFormat format, std::string& name) {
    auto offered = targets_of_change(change);
    if (!offered) return fail(offered.error());
    for (const char* t : targets_of(format)) {
      Atom a = reader_atom(t);
      if (std::find(offered->begin(), offered->end(), a) != offered->end()) {
        name = t;
        return a;
      }
    }
    return None;
  }

  Atom reader_atom(const char* name) {
    std::lock_guard lock(reader_mu);
    return reader->atom(name);
  }

  // One format's bytes as the owner sent them, from the first target it offers.
  struct Fetched {
    std::string target;
    std::string bytes;
  };
  // Each piece that arrives goes to `pieces` too, when given.
  Result<Fetched> fetch_format(ClipFormat format, uint64_t max_bytes, TextPieces* pieces = nullptr,
                               const OnPiece* on_incr_piece = nullptr);
  // The text get_text gives; hashed when `pieces` is given, from the pieces when the
  // text is the bytes as they came.
  Result<HashedText> fetch_text(uint64_t max_bytes, TextPieces* pieces);

  // Owner thread body.
  void owner_main(std::unique_ptr<Connection> conn);
};

namespace {

// State of the owner thread, which alone touches its connection.
struct OwnerState {
  Connection& conn;
  X11Clipboard::Impl& impl;
  Window win = None;
  Atom clipboard, targets_atom, multiple_atom, timestamp_atom, incr_atom, atom_pair, claim_atom;
  size_t piece = 0;
  std::shared_ptr<Offer> offer;
  Time owned_since = CurrentTime;
  std::deque<Claim> waiting;  // claims whose server timestamp is on its way
  std::vector<Transfer> transfers;

  void start_claim(Claim claim) {
    for (const auto& [name, bytes] : claim.offer->targets) claim.offer->atoms.push_back(conn.atom(name.c_str()));
    // A zero-length append yields a PropertyNotify that carries the server time.
    XChangeProperty(conn.dpy(), win, claim_atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    waiting.push_back(std::move(claim));
  }

  void finish_claim(Time t) {
    if (waiting.empty()) return;
    Claim claim = std::move(waiting.front());
    waiting.pop_front();
    XSetSelectionOwner(conn.dpy(), clipboard, win, t);
    if (XGetSelectionOwner(conn.dpy(), clipboard) != win) {
      claim.done.set_value(fail(clipboard_open_error("另一程序占有剪贴板")));
      return;
    }
    offer = std::move(claim.offer);
    owned_since = t;
    claim.done.set_value({});
  }

  void stop_watching(Window requestor) {
    for (const auto& t : transfers) {
      if (t.requestor == requestor) return;
    }
    XSelectInput(conn.dpy(), requestor, NoEventMask);
  }

  bool convert(Window requestor, Atom target, Atom prop) {
    Display* dpy = conn.dpy();
    if (target == targets_atom) {
      std::vector<long> list = {static_cast<long>(targets_atom), static_cast<long>(multiple_atom),
                                static_cast<long>(timestamp_atom)};
      for (Atom a : offer->atoms) list.push_back(static_cast<long>(a));
      XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_atom) {
      long t = static_cast<long>(owned_since);
      XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&t),
                      1);
      return true;
    }
    for (size_t i = 0; i < offer->atoms.size(); ++i) {
      if (offer->atoms[i] != target) continue;
      const Bytes& data = offer->targets[i].second;
      if (data->size() <= piece) {
        XChangeProperty(dpy, requestor, prop, target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return true;
      }
      // Too big for one request: announce the size and send pieces as the requestor
      // deletes the property.
      XSelectInput(dpy, requestor, PropertyChangeMask);
      long size = static_cast<long>(data->size());
      XChangeProperty(dpy, requestor, prop, incr_atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
      transfers.push_back({requestor, prop, target, data, 0, Clock::now()});
      impl.incremental_writes.fetch_add(1);
      return true;
    }
    return false;
  }

  void answer(const XSelectionRequestEvent& rq) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = rq.display;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.property = None;
    reply.time = rq.time;
    Atom prop = rq.property != None ? rq.property : rq.target;
    bool ours =
        offer && rq.selection == clipboard && rq.owner == win && (rq.time == CurrentTime || rq.time >= owned_since);
    if (ours && rq.target == multiple_atom) {
      Property pairs;
      if (rq.property != None &&
          read_property(conn.dpy(), rq.requestor, rq.property, false, pairs, 1 << 16) == Read::Ok) {
        std::vector<Atom> list = atoms_of(pairs);
        std::vector<long> out;
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
          bool ok = list[i] != multiple_atom && list[i + 1] != None && convert(rq.requestor, list[i], list[i + 1]);
          out.push_back(static_cast<long>(list[i]));
          out.push_back(ok ? static_cast<long>(list[i + 1]) : static_cast<long>(None));
        }
        XChangeProperty(conn.dpy(), rq.requestor, rq.property, atom_pair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
        reply.property = rq.property;
      }
    } else if (ours && convert(rq.requestor, rq.target, prop)) {
      reply.property = prop;
    }
    XSendEvent(conn.dpy(), rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void next_piece(const XPropertyEvent& ev) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      size_t n = std::min(piece, it->data->size() - it->offset);
      XChangeProperty(conn.dpy(), it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->last = Clock::now();
      if (n == 0) {
        Window requestor = it->requestor;
        transfers.erase(it);
        stop_watching(requestor);
      }
      return;
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        // A claim of our own may have raced the loss; only a real loss drops the offer.
        if (ev.xselectionclear.selection == clipboard && XGetSelectionOwner(conn.dpy(), clipboard) != win) {
          offer.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.window == win && ev.xproperty.atom == claim_atom) {
          if (ev.xproperty.state == PropertyNewValue) finish_claim(ev.xproperty.time);
        } else if (ev.xproperty.state == PropertyDelete) {
          next_piece(ev.xproperty);
        }
        break;
      default:
        break;
    }
  }

  void drop_stalled() {
    auto now = Clock::now();
    std::vector<Window> left;
    std::erase_if(transfers, [&](const Transfer& t) {
      if (now - t.last < SEND_IDLE_LIMIT) return false;
      left.push_back(t.requestor);
      return true;
    });
    for (Window w : left) stop_watching(w);
  }
};

}  // namespace

void X11Clipboard::Impl::owner_main(std::unique_ptr<Connection> conn) {
  OwnerState s{*conn, *this};
  Display* dpy = conn->dpy();
  s.win = conn->make_helper_window(PropertyChangeMask);
  s.clipboard = conn->atom("CLIPBOARD");
  s.targets_atom = conn->atom("TARGETS");
  s.multiple_atom = conn->atom("MULTIPLE");
  s.timestamp_atom = conn->atom("TIMESTAMP");
  s.incr_atom = conn->atom("INCR");
  s.atom_pair = conn->atom("ATOM_PAIR");
  s.claim_atom = conn->atom("VORREL_CLAIM_TIME");
  long max_units = XExtendedMaxRequestSize(dpy);
  if (max_units == 0) max_units = XMaxRequestSize(dpy);
  s.piece = std::min(MAX_PIECE, static_cast<size_t>(max_units) * 4 - 256);

  // However the thread ends, every claim gets its answer and later ones fail at once.
  auto end = [&] {
    for (auto& c : s.waiting) c.done.set_value(fail(std::string(CONNECTION_LOST)));
    s.waiting.clear();
    std::lock_guard lock(owner_mu);
    owner_ended = true;
    for (auto& c : claims) c.done.set_value(fail(std::string(CONNECTION_LOST)));
    claims.clear();
  };
  try {
    for (;;) {
      {
        std::lock_guard lock(owner_mu);
        if (owner_stop) break;
        while (!claims.empty()) {
          s.start_claim(std::move(claims.front()));
          claims.pop_front();
        }
      }
      XEvent ev;
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &ev);
        s.handle(ev);
      }
      s.drop_stalled();
      if (conn->dead()) break;
      conn->wait_readable(Clock::now() + 1s, owner_wake.read_end);
      owner_wake.drain();
    }
  } catch (...) {
    end();
    throw;  // logged where the thread started
  }
  end();
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Result<bool> X11Clipboard::format_offered(ClipFormat format) {
  auto change = impl_->current_change(Impl::Look::Arrived);
  if (!change) return fail(change.error());
  std::string name;
  auto target = impl_->offered_target(*change, format, name);
  if (!target) return fail(target.error());
  return *target != None;
}

bool X11Clipboard::is_format_available(ClipFormat format) {
  auto offered = format_offered(format);
  return offered && *offered;
}

Result<X11Clipboard::Impl::Fetched> X11Clipboard::Impl::fetch_format(ClipFormat format, uint64_t max_bytes,
                                                                     TextPieces* pieces, const OnPiece* on_incr_piece) {
  auto change = current_change(Look::Arrived);
  if (!change) return fail(change.error());
  std::string name;
  auto target = offered_target(*change, format, name);
  if (!target) return fail(target.error());
  if (*target == None) return fail("剪贴板中没有该格式");
  auto f = fetcher();
  if (!f) return fail(f.error());
  auto p = (*f)->fetch(*target, source_cap(format, max_bytes), answer_timeout(), moved_on(*change), incremental_reads,
                       pieces, on_incr_piece, is_picture_format(format));
  if (auto same = still(*change); !same) return fail(same.error());
  if (!p) return fail(p.error());
  return Fetched{std::move(name), std::move(p->bytes)};
}

namespace {

Result<std::string> as_representation(ClipFormat format, Result<X11Clipboard::Impl::Fetched> got, uint64_t max_bytes) {
  if (!got) return fail(got.error());
  auto data = to_representation(format, got->target, std::move(got->bytes));
  if (data && data->size() > max_bytes) return fail("剪贴板数据过大");
  return data;
}

}  // namespace

Result<std::string> X11Clipboard::get_data(ClipFormat format, uint64_t max_bytes) {
  return as_representation(format, impl_->fetch_format(format, max_bytes), max_bytes);
}

Result<std::string> X11Clipboard::get_png_in_pieces(uint64_t max_bytes, const OnPiece& on_piece) {
  return as_representation(ClipFormat::Png, impl_->fetch_format(ClipFormat::Png, max_bytes, nullptr, &on_piece),
                           max_bytes);
}

Result<Clipboard::HashedText> X11Clipboard::Impl::fetch_text(uint64_t max_bytes, TextPieces* pieces) {
  auto got = fetch_format(ClipFormat::UnicodeText, max_bytes, pieces);
  if (!got) return fail(got.error());
  std::string text = std::move(got->bytes);
  bool as_came = got->target != "STRING" && pieces && pieces->as_came(text.size());
  if (got->target == "STRING")
    text = latin1_to_utf8(text);
  else if (!as_came)
    make_valid_utf8(text);
  // What get_data would have given: the UTF-16 units and a closing 0 unit. There are
  // never more units than bytes, so a text well within the limit needs no count.
  if ((text.size() + 1) * 2 > max_bytes && (utf16_length(text) + 1) * 2 > max_bytes) return fail("剪贴板数据过大");
  if (size_t nul = as_came ? std::string::npos : text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::string sha;
  if (as_came) sha = pieces->hash.hex();
  if (pieces && sha.empty()) sha = sha256_hex(text);
  return HashedText{std::move(text), std::move(sha)};
}

Result<std::string> X11Clipboard::get_text(uint64_t max_bytes) {
  auto got = impl_->fetch_text(max_bytes, nullptr);
  if (!got) return fail(got.error());
  return std::move(got->text);
}

Result<Clipboard::HashedText> X11Clipboard::get_hashed_text(uint64_t max_bytes) {
  TextPieces pieces;
  return impl_->fetch_text(max_bytes, &pieces);
}

Result<void> X11Clipboard::set_data(std::vector<ClipData> formats) {
  auto offer = make_offer(std::move(formats));
  if (!offer) return fail(offer.error());
  Claim claim{std::move(*offer), {}};
  auto done = claim.done.get_future();
  {
    std::lock_guard lock(impl_->owner_mu);
    if (impl_->owner_ended) return fail(std::string(CONNECTION_LOST));
    if (!impl_->owner_thread.joinable()) {
      auto conn = Connection::open();
      if (!conn) return fail(conn.error());
      auto started = spawn_thread(
          "clipboard_owner", [impl = impl_.get(), c = std::move(*conn)]() mutable { impl->owner_main(std::move(c)); });
      if (!started) return fail(started.error());
      impl_->owner_thread = std::move(*started);
    }
    impl_->claims.push_back(std::move(claim));
  }
  impl_->owner_wake.poke();
  if (done.wait_for(CLAIM_TIMEOUT) != std::future_status::ready)
    return fail(clipboard_open_error("剪贴板写入线程未及时响应"));
  auto claimed = done.get();
  if (claimed) {
    // Our own change is taken in now: the looks that follow need no round trip for it.
    std::lock_guard lock(impl_->reader_mu);
    if (!impl_->reader->dead()) impl_->catch_up();
  }
  return claimed;
}

uint32_t X11Clipboard::sequence_number() {
  std::lock_guard lock(impl_->reader_mu);
  if (!impl_->reader->dead()) impl_->catch_up();
  return impl_->sequence;
}

Result<void> X11Clipboard::run_change_loop(const std::function<void()>& on_change) {
  auto opened = Connection::open();
  if (!opened) return fail(opened.error());
  auto conn = std::move(*opened);
  Display* dpy = conn->dpy();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base)) return fail("X 服务器缺少 XFixes 扩展");
  int major = 5, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  Window win = conn->make_helper_window(NoEventMask);
  XFixesSelectSelectionInput(dpy, win, conn->atom("CLIPBOARD"), CHANGE_EVENTS);
  XSync(dpy, False);
  impl_->loop_thread.store(std::this_thread::get_id());
  // A copy made after the clipboard was opened and before this loop listened (the
  // first instants of the program) is told now rather than waiting for the next one.
  if (impl_->untold_change()) on_change();
  struct LoopEnd {
    Impl& impl;
    ~LoopEnd() { impl.loop_thread.store(std::thread::id{}); }
  } loop_end{*impl_};
  while (!impl_->stopped.load()) {
    XEvent ev;
    while (XPending(dpy) > 0 && !impl_->stopped.load()) {
      XNextEvent(dpy, &ev);
      if (ev.type == event_base + XFixesSelectionNotify) {
        trace_stamp("clip_owner_change", reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).subtype);
        impl_->told.store(true);
        on_change();
      }
    }
    if (conn->dead()) return fail(std::string(CONNECTION_LOST));
    conn->wait_readable(Clock::now() + 1h, impl_->stop_pipe.read_end);
  }
  return {};
}

void X11Clipboard::stop() {
  impl_->stopped.store(true);
  impl_->stop_pipe.poke();
}

X11Clipboard::Stats X11Clipboard::stats() const {
  return {impl_->incremental_reads.load(), impl_->incremental_writes.load()};
}

Result<std::unique_ptr<X11Clipboard>> make_x11_clipboard() {
  auto conn = Connection::open();
  if (!conn) return fail(conn.error());
  auto impl = std::make_unique<X11Clipboard::Impl>();
  impl->reader = std::move(*conn);
  Connection& c = *impl->reader;
  int error_base = 0;
  if (!XFixesQueryExtension(c.dpy(), &impl->fixes_event_base, &error_base)) {
    return fail("X 服务器缺少 XFixes 扩展");
  }
  int major = 5, minor = 0;
  XFixesQueryVersion(c.dpy(), &major, &minor);
  if (!impl->stop_pipe.ok() || !impl->owner_wake.ok()) return fail("无法创建管道");
  impl->reader_win = c.make_helper_window(PropertyChangeMask);
  impl->clipboard = c.atom("CLIPBOARD");
  impl->targets_atom = c.atom("TARGETS");
  impl->incr_atom = c.atom("INCR");
  XFixesSelectSelectionInput(c.dpy(), impl->reader_win, impl->clipboard, CHANGE_EVENTS);
  XSync(c.dpy(), False);
  return std::make_unique<X11Clipboard>(std::move(impl));
}

}  // namespace vorrel::platform::x11
