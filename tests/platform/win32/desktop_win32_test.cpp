// The Windows clipboard, hotkeys, key hook and input under Wine: the contract suites,
// and what only the Windows forms have (bounds on data other programs put, the
// listener window, the busy clipboard, the marked synthetic paste).
#include "platform/contract/clipboard_contract.h"
#include "platform/contract/hotkeys_contract.h"
#include "platform/contract/input_contract.h"
#include "platform/contract/keyhook_contract.h"

#include <windows.h>

// windows.h's modifier macros share two names with the hotkey modifiers.
#undef MOD_ALT
#undef MOD_SHIFT

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/hash.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "monitor/monitor.h"
#include "platform/desktop.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/hotkeys_win32.h"
#include "platform/win32/input_win32.h"
#include "platform/win32/keyhook_win32.h"
#include "platform/win32/text_win32.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {
namespace {

using namespace std::chrono_literals;
using win32::widen;

// Runs the clipboard helper (another program) and waits for it; its exit code.
DWORD run_clip_helper(const std::string& mode, const std::string& arg) {
  std::wstring exe = widen(VORREL_CLIP_HELPER);
  std::wstring cmd = L"\"" + exe + L"\" " + widen(mode) + L" \"" + widen(arg) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return GetLastError();
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

struct Win32ClipboardBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Clipboard> make() { return std::make_unique<win32::Win32Clipboard>(); }
  static std::shared_ptr<void> change_elsewhere(Clipboard&, const std::string& text) {
    EXPECT_EQ(run_clip_helper("copy", text), 0u);
    return nullptr;  // the copy outlives its program
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ClipboardContract, Win32ClipboardBackend);

INPUT key_event(WORD vk, bool press, ULONG_PTR extra = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = press ? 0 : KEYEVENTF_KEYUP;
  in.ki.dwExtraInfo = extra;
  return in;
}

// The user types `vk` with the virtual keys of `held` held around it.
void type_keys(const std::vector<WORD>& held, WORD vk) {
  std::vector<INPUT> in;
  for (WORD h : held) in.push_back(key_event(h, true));
  in.push_back(key_event(vk, true));
  in.push_back(key_event(vk, false));
  for (auto it = held.rbegin(); it != held.rend(); ++it) in.push_back(key_event(*it, false));
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

std::vector<WORD> modifier_keys(uint32_t mods) {
  std::vector<WORD> held;
  if (mods & MOD_CTRL) held.push_back(VK_CONTROL);
  if (mods & MOD_SHIFT) held.push_back(VK_SHIFT);
  if (mods & MOD_ALT) held.push_back(VK_MENU);
  return held;
}

std::unique_ptr<win32::Win32Hotkeys> made_hotkeys() {
  auto h = win32::make_win32_hotkeys();
  EXPECT_TRUE(h) << h.error().full_text();
  return h ? std::move(*h) : nullptr;
}

struct Win32HotkeysBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Hotkeys> make() { return made_hotkeys(); }
  static void press(Hotkeys&, uint32_t mods, char key) { type_keys(modifier_keys(mods), static_cast<WORD>(key)); }
  static std::shared_ptr<void> hold_elsewhere(Hotkeys&, uint32_t mods, char key) {
    std::shared_ptr<Hotkeys> other = made_hotkeys();
    if (other) {
      EXPECT_TRUE(other->register_hotkey(0, mods, key));
    }
    return other;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, HotkeysContract, Win32HotkeysBackend);

void send_mouse(DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  SendInput(1, &in, sizeof(INPUT));
}

void click_button(int button) {
  const DWORD down = button == 1 ? MOUSEEVENTF_LEFTDOWN : button == 2 ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_RIGHTDOWN;
  send_mouse(down);
  send_mouse(down << 1);  // the matching up
}

struct Win32InputBackend {
  static const char* unavailable() { return nullptr; }
  static std::unique_ptr<Input> make() { return std::make_unique<win32::Win32Input>(); }
  static void click(Input&, int button) { click_button(button); }
  static void move_pointer(Input&, Point p) { EXPECT_TRUE(SetCursorPos(p.x, p.y)); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, InputContract, Win32InputBackend);

// A visible window in front with the keyboard focus, on a thread of its own, that
// notes every key it receives (virtual key, down or up, Ctrl held). The tests' keys
// are injected (SendInput): under Wine the X server's own keys reach hooks and
// hotkeys only while a Wine window has the X focus, which no test can count on.
//
// Wine hands a window that was once active to the window manager, and hiding it then
// waits 2 s for one that is not there (the session has none): a window that was in
// front stays until the test's process ends.
class KeyRecorder {
 public:
  struct Key {
    WPARAM vk;
    bool down;
    bool ctrl;
    bool operator==(const Key&) const = default;
  };

  explicit KeyRecorder(bool in_front = true) {
    std::promise<HWND> made;
    auto window = made.get_future();
    thread_ = std::thread([state = state_, in_front, made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"VorrelTestKeyRecorder";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, wc.lpszClassName, L"key recorder", WS_POPUP, 100, 100, 300, 200, nullptr, nullptr,
                               wc.hInstance, nullptr);
      if (w) {
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
        ShowWindow(w, in_front ? SW_SHOW : SW_SHOWNOACTIVATE);
      }
      made.set_value(w);
      if (!w) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    hwnd_ = window.get();
    if (hwnd_ && in_front) bring_to_front();
  }
  ~KeyRecorder() {
    if (was_in_front_) {
      thread_.detach();
      return;
    }
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND window() const { return hwnd_; }
  // Makes this window the one in front with the focus, as a user's click would.
  bool bring_to_front() {
    was_in_front_ = true;
    SetForegroundWindow(hwnd_);
    return eventually([&] { return GetForegroundWindow() == hwnd_; }, 5s);
  }
  std::vector<Key> keys() {
    std::lock_guard lk(state_->mu);
    return state_->keys;
  }
  size_t presses(WPARAM vk, bool ctrl) {
    auto k = keys();
    return static_cast<size_t>(std::count(k.begin(), k.end(), Key{vk, true, ctrl}));
  }
  // Sends an end mark (a key nothing takes) and waits until it arrived: whatever was
  // typed before has been decided on and delivered.
  void wait_delivered() {
    const size_t marks = presses(END_MARK, false);
    type_keys({}, END_MARK);
    EXPECT_TRUE(eventually([&] { return presses(END_MARK, false) > marks; })) << "the end mark never arrived";
  }
  static constexpr WORD END_MARK = VK_F9;

 private:
  // What the window's thread shares with the recorder; it outlives a recorder whose
  // window stays.
  struct State {
    std::mutex mu;
    std::vector<Key> keys;
  };

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP)) {
      std::lock_guard lk(self->mu);
      self->keys.push_back({wp, msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN, (GetKeyState(VK_CONTROL) & 0x8000) != 0});
      return 0;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  bool was_in_front_ = false;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

WORD vk_of(uint32_t key) {
  switch (key) {
    case KEY_UP:
      return VK_UP;
    case KEY_DOWN:
      return VK_DOWN;
    case KEY_RIGHT:
      return VK_RIGHT;
    case KEY_LEFT:
      return VK_LEFT;
    case KEY_ENTER:
      return VK_RETURN;
    case KEY_ESCAPE:
      return VK_ESCAPE;
    default:
      return static_cast<WORD>(key);
  }
}

constexpr uint32_t TEST_MARKER = 0x54455354;  // "TEST"

// Keys go to the recorder, the application in front; our own keys are sent the way
// the program sends them (marked).
class Win32KeyHookBackend {
 public:
  static const char* unavailable() { return nullptr; }
  std::unique_ptr<KeyHook> make() {
    if (!recorder_.window()) {
      ADD_FAILURE() << "the key recorder did not start";
      return nullptr;
    }
    return std::make_unique<win32::Win32KeyHook>();
  }
  uint64_t front() { return reinterpret_cast<uintptr_t>(recorder_.window()); }
  void type(KeyHook&, uint32_t key, bool ctrl) {
    type_keys(ctrl ? std::vector<WORD>{VK_CONTROL} : std::vector<WORD>{}, vk_of(key));
    recorder_.wait_delivered();
  }
  void type_own(KeyHook&, uint32_t key) {
    input_.send_keys({{vk_of(key), true}, {vk_of(key), false}}, TEST_MARKER);
    recorder_.wait_delivered();
  }
  size_t reached(KeyHook&, uint32_t key, bool ctrl) { return recorder_.presses(vk_of(key), ctrl); }
  void click(KeyHook&, int button, Point at) {
    EXPECT_TRUE(SetCursorPos(at.x, at.y));
    click_button(button);
  }
  void activate_other(KeyHook&) {
    other_ = std::make_unique<KeyRecorder>();
    EXPECT_EQ(GetForegroundWindow(), other_->window());
  }

 private:
  KeyRecorder recorder_;
  win32::Win32Input input_;
  std::unique_ptr<KeyRecorder> other_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, KeyHookContract, Win32KeyHookBackend);

// ---- What only the Windows forms have ----

// Puts one raw block on the clipboard, as another program could (in this process:
// the bytes are what matters, not who wrote them).
void put_raw(const std::vector<std::pair<UINT, std::string>>& blocks) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  for (const auto& [format, bytes] : blocks) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    ASSERT_TRUE(h);
    if (!bytes.empty()) {
      void* p = GlobalLock(h);
      std::memcpy(p, bytes.data(), bytes.size());
      GlobalUnlock(h);
    }
    EXPECT_TRUE(SetClipboardData(format, h));
  }
  CloseClipboard();
}

std::string units(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// A text block is read up to its first 0 unit or its end, and the cap counts the
// text with one 0 unit; nothing past the block is read.
TEST(Win32Clipboard, TextEndsAtItsFirstZeroOrAtTheBlocksEnd) {
  struct Case {
    const char* what;
    std::string block;
    uint64_t cap;
    bool refused;  // as too large
    std::wstring_view text;
    // The block reaches a reader as it is: Wine ends a text block that has no 0 unit
    // by overwriting its last unit, and refuses an empty one.
    bool survives_the_clipboard;
  };
  const std::string z(2, '\0');
  const Case cases[] = {
      {"no 0 unit, the block ends the text", units(u"abcd"), NO_CAP, false, L"abcd", false},
      {"bytes after the 0 unit", units(u"ab") + z + units(u"zz"), NO_CAP, false, L"ab", true},
      {"an odd last byte", units(u"ab") + z + "x", NO_CAP, false, L"ab", true},
      {"only zeros", std::string(8, '\0'), NO_CAP, false, L"", true},
      {"an empty block", "", NO_CAP, false, L"", false},
      {"the cap holds the text and its 0 unit", units(u"abcd") + z, 10, false, L"abcd", true},
      {"one byte short of that", units(u"abcd") + z, 9, true, L"", true},
      {"no 0 unit: one more unit than the block", units(u"abcd"), 9, true, L"", false},
      {"a text ended early fits a small cap", units(u"ab") + z + units(u"zzzzzz"), 6, false, L"ab", true},
      {"a huge text over the cap", units(std::u16string(2 << 20, u'x')) + z, 1 << 20, true, L"", true},
      {"CJK", units(u"你好") + z, NO_CAP, false, L"你好", true},
  };
  win32::Win32Clipboard cb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto units_seen = win32::text_in_block(c.block, c.cap);
    if (c.refused) {
      ASSERT_FALSE(units_seen);
      EXPECT_EQ(units_seen.error().message, "剪贴板数据过大");
    } else {
      ASSERT_TRUE(units_seen) << units_seen.error().full_text();
      EXPECT_EQ(*units_seen, c.text);
    }
    if (!c.survives_the_clipboard) continue;
    put_raw({{CF_UNICODETEXT, c.block}});
    auto text = cb.get_text(c.cap);
    auto data = cb.get_data(ClipFormat::UnicodeText, c.cap);
    if (c.refused) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, "剪贴板数据过大");
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().message, "剪贴板数据过大");
      continue;
    }
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, win32::narrow(c.text));
    ASSERT_TRUE(data) << data.error().full_text();
    EXPECT_EQ(*data, std::string(reinterpret_cast<const char*>(c.text.data()), c.text.size() * 2) + z);
  }
}

std::string drop_header(uint32_t offset, bool wide) {
  std::string h(20, '\0');
  h[0] = static_cast<char>(offset);
  h[16] = wide ? 1 : 0;
  return h;
}

// A file list must end inside its block; a broken one is an error, never a read past
// the block, and a single-byte list comes as the wide block.
TEST(Win32Clipboard, FileListsAreReadOnlyWithinTheirBlock) {
  struct Case {
    const char* what;
    std::string block;
    const char* error;  // null: read as `paths`
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"shorter than its header", std::string(12, '\0'), "文件列表数据过短", {}},
      {"the list starts past the block", drop_header(64, true) + std::string(4, '\0'), "文件列表偏移无效", {}},
      {"the list starts inside the header", drop_header(8, true) + std::string(4, '\0'), "文件列表偏移无效", {}},
      {"no end to the list", drop_header(20, true) + units(u"C:\\a"), "文件列表没有结尾", {}},
      {"no empty name after the last",
       drop_header(20, true) + units(u"C:\\a") + std::string(2, '\0'),
       "文件列表没有结尾",
       {}},
      {"an empty list", drop_header(20, true) + std::string(2, '\0'), nullptr, {}},
      {"wide names",
       drop_header(20, true) + units(u"C:\\a b") + std::string(2, '\0') + units(u"D:\\你") + std::string(4, '\0'),
       nullptr,
       {"C:\\a b", "D:\\你"}},
      {"single-byte names", drop_header(20, false) + std::string("C:\\x\0C:\\y\0\0", 11), nullptr, {"C:\\x", "C:\\y"}},
  };
  win32::Win32Clipboard cb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_raw({{CF_HDROP, c.block}});
    auto got = cb.get_data(ClipFormat::Files, NO_CAP);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().full_text();
    auto paths = parse_file_drop(*got);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, c.paths);
  }
  // Our own write of a broken list is refused before the clipboard is touched.
  ASSERT_TRUE(cb.set_data({{ClipFormat::UnicodeText, utf16z(u"kept")}}));
  const uint32_t seq = cb.sequence_number();
  auto refused = cb.set_data({{ClipFormat::Files, drop_header(20, true) + units(u"C:\\a")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "文件列表没有结尾");
  EXPECT_EQ(cb.sequence_number(), seq);
  EXPECT_EQ(cb.get_text(NO_CAP), "kept");
}

std::string bitmap_header(int32_t width, int32_t height) {
  std::string d(40, '\0');
  d[0] = 40;
  std::memcpy(&d[4], &width, 4);
  std::memcpy(&d[8], &height, 4);
  d[12] = 1;
  d[14] = 32;
  return d;
}

// Broken pictures another program put: the bytes come as they are, bounded by the
// block, and the capture goes on to the text.
TEST(Win32Clipboard, ABrokenPictureGivesWayToTheText) {
  struct Case {
    const char* what;
    std::string dib;
  };
  const Case cases[] = {
      {"zero height", bitmap_header(2, 0) + std::string(16, '\x7f')},
      {"a size the bytes cannot hold", bitmap_header(100000, 100000) + std::string(16, '\x7f')},
      {"shorter than a header", std::string("\x28\0\0\0\x02\0", 6)},
  };
  win32::Win32Clipboard cb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_raw({{CF_DIB, c.dib}, {CF_UNICODETEXT, units(u"after the picture") + std::string(2, '\0')}});
    EXPECT_EQ(cb.get_data(ClipFormat::Dib, NO_CAP), c.dib);
    auto content = read_clipboard(cb);
    ASSERT_TRUE(content);
    auto* text = std::get_if<ClipText>(&*content);
    ASSERT_TRUE(text) << "the picture was taken";
    EXPECT_EQ(text->text, "after the picture");
  }
}

// Another thread holding the clipboard open makes every call fail as busy, leaving
// the content as it was; once it lets go they work.
TEST(Win32Clipboard, AClipboardHeldOpenIsBusyUntilLetGo) {
  win32::Win32Clipboard cb;
  ASSERT_TRUE(cb.set_data({{ClipFormat::UnicodeText, utf16z(u"before")}}));
  std::promise<void> opened, let_go;
  auto go = let_go.get_future();
  // With a window: Wine lets two opens without one share the clipboard.
  std::thread holder([&] {
    HWND w = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_TRUE(w);
    EXPECT_TRUE(OpenClipboard(w));
    opened.set_value();
    go.wait();
    CloseClipboard();
    DestroyWindow(w);
  });
  opened.get_future().wait();
  auto read = cb.get_data(ClipFormat::UnicodeText, NO_CAP);
  auto text = cb.get_text(NO_CAP);
  auto write = cb.set_data({{ClipFormat::UnicodeText, utf16z(u"after")}});
  let_go.set_value();
  holder.join();
  for (const Error* e :
       {read ? nullptr : &read.error(), text ? nullptr : &text.error(), write ? nullptr : &write.error()}) {
    ASSERT_TRUE(e) << "a call got through a held clipboard";
    EXPECT_TRUE(is_clipboard_open_error(*e)) << e->full_text();
  }
  EXPECT_EQ(cb.get_text(NO_CAP), "before");
  ASSERT_TRUE(cb.set_data({{ClipFormat::UnicodeText, utf16z(u"after")}}));
  EXPECT_EQ(cb.get_text(NO_CAP), "after");
}

HWND listener_window() {
  return FindWindowExW(HWND_MESSAGE, nullptr, win32::CLIP_LISTENER_CLASS, win32::CLIP_LISTENER_CLASS);
}

// The loop listens through its message-only window, which goes with the loop; our
// own writes are told like anyone's; a later clipboard's loop makes its window again.
TEST(Win32Clipboard, TheListenerWindowLivesForTheLoop) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    win32::Win32Clipboard cb;
    std::atomic<int> changes{0};
    std::atomic<bool> listening{false};
    auto loop = std::async(std::launch::async, [&] { return cb.run_change_loop([&] { ++changes; }); });
    ASSERT_TRUE(eventually([&] { return listener_window() != nullptr; }));
    // The window exists before it listens: our writes go on until one is told.
    ASSERT_TRUE(eventually([&] {
      const int before = changes.load();
      EXPECT_TRUE(cb.set_data({{ClipFormat::UnicodeText, utf16z(u"ours")}}));
      return eventually([&] { return changes.load() > before; }, 1s);
    }));
    cb.stop();
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loop.get());
    EXPECT_EQ(listener_window(), nullptr);
  }
}

// A registrar with its loop collecting the events.
class Win32HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hk = made_hotkeys();
    ASSERT_TRUE(hk);
  }
  void TearDown() override {
    if (hk) hk->stop();
    if (loop.valid()) {
      EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
    }
  }
  void start_loop() {
    loop = std::async(std::launch::async, [this] {
      return hk->run_event_loop([this](HotkeyEvent e) {
        std::lock_guard lk(mu);
        seen.emplace_back(e.id, e.pressed);
      });
    });
  }
  Events events() {
    std::lock_guard lk(mu);
    return seen;
  }

  std::unique_ptr<win32::Win32Hotkeys> hk;
  std::mutex mu;
  Events seen;
  std::future<Result<void>> loop;
};

// The program's three combinations, as it registers them, each reported under its id.
TEST_F(Win32HotkeysTest, TheProgramsCombinationsArriveUnderTheirIds) {
  const std::pair<uint32_t, char> combos[] = {{1, 'V'}, {2, 'Z'}, {3, 'C'}};
  for (auto [id, key] : combos) ASSERT_TRUE(hk->register_hotkey(id, MOD_CTRL | MOD_SHIFT, key));
  start_loop();
  for (auto [id, key] : combos) {
    type_keys({VK_CONTROL, VK_SHIFT}, static_cast<WORD>(key));
    ASSERT_TRUE(eventually([&] { return events().size() >= 2 * id; }));
  }
  EXPECT_EQ(events(), (Events{{1, true}, {1, false}, {2, true}, {2, false}, {3, true}, {3, false}}));
  // The same combination from another registrar is refused, naming it.
  auto other = made_hotkeys();
  ASSERT_TRUE(other);
  auto taken = other->register_hotkey(9, MOD_CTRL | MOD_SHIFT, 'V');
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "热键已被其他程序占用: Ctrl+Shift+V");
}

// The system reports only presses: the release comes when the key is let go, also
// after the combination was given back meanwhile.
TEST_F(Win32HotkeysTest, AReleaseComesWhenTheKeyIsLetGo) {
  ASSERT_TRUE(hk->register_hotkey(4, MOD_CTRL | MOD_ALT, 'K'));
  start_loop();
  std::vector<INPUT> down = {key_event(VK_CONTROL, true), key_event(VK_MENU, true), key_event('K', true)};
  SendInput(static_cast<UINT>(down.size()), down.data(), sizeof(INPUT));
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  hk->unregister_hotkey(4);
  EXPECT_EQ(events(), (Events{{4, true}})) << "released while still held";
  std::vector<INPUT> up = {key_event('K', false), key_event(VK_MENU, false), key_event(VK_CONTROL, false)};
  SendInput(static_cast<UINT>(up.size()), up.data(), sizeof(INPUT));
  EXPECT_TRUE(eventually([&] { return events().size() >= 2; }));
  EXPECT_EQ(events(), (Events{{4, true}, {4, false}}));
}

using Key = KeyRecorder::Key;

// The synthetic paste reaches the window in focus as Ctrl+V, and the key hook knows
// its V for the program's own while navigation holds the keys.
TEST(Win32Input, ThePasteIsCtrlVMarkedAsOurs) {
  KeyRecorder recorder;
  ASSERT_TRUE(recorder.window());
  win32::Win32KeyHook hook;
  std::mutex mu;
  std::vector<GrabbedPress> presses;
  std::atomic<bool> ready{false};
  KeyHookHandlers h;
  h.wanted = [] { return true; };
  h.on_key = [&](const GrabbedPress& p) {
    std::lock_guard lk(mu);
    presses.push_back(p);
    return KeyDecision::Pass;
  };
  h.on_ready = [&] { ready = true; };
  const std::vector<GrabKey> keys{{'V', true}};
  auto run = std::async(std::launch::async, [&] { return hook.run(keys, h); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));

  win32::Win32Input input;
  input.send_ctrl_v(TEST_MARKER);
  type_keys({VK_CONTROL}, 'V');  // the user's own, right after
  recorder.wait_delivered();
  hook.stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());

  auto got = recorder.keys();
  std::erase_if(got, [](const Key& k) { return k.vk == KeyRecorder::END_MARK; });
  const std::vector<Key> ctrl_v = {
      {VK_CONTROL, true, true}, {'V', true, true}, {'V', false, true}, {VK_CONTROL, false, false}};
  std::vector<Key> twice = ctrl_v;
  twice.insert(twice.end(), ctrl_v.begin(), ctrl_v.end());
  EXPECT_EQ(got, twice);
  std::lock_guard lk(mu);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_TRUE(presses[0].own);
  EXPECT_TRUE(presses[0].ctrl);
  EXPECT_FALSE(presses[1].own) << "the user's Ctrl+V is not ours";
}

TEST(Win32Input, ADelayedPasteComesLaterAndGoesWithTheInput) {
  KeyRecorder recorder;
  ASSERT_TRUE(recorder.window());
  {
    win32::Win32Input input;
    input.send_ctrl_v_after(50ms, TEST_MARKER);
    EXPECT_TRUE(eventually([&] { return recorder.presses('V', true) == 1; }));
    input.send_ctrl_v_after(1h, TEST_MARKER);
  }
  recorder.wait_delivered();
  EXPECT_EQ(recorder.presses('V', true), 1u) << "a paste still waiting went with the input";
}

TEST(Win32Input, TheMainWindowsRectangleWhileItExists) {
  win32::Win32Input input;
  auto recorder = std::make_unique<KeyRecorder>(false);
  ASSERT_TRUE(recorder->window());
  input.set_main_window(reinterpret_cast<uintptr_t>(recorder->window()));
  RECT r;
  ASSERT_TRUE(GetWindowRect(recorder->window(), &r));
  auto got = input.main_window_rect();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->left, r.left);
  EXPECT_EQ(got->top, r.top);
  EXPECT_EQ(got->right, r.right);
  EXPECT_EQ(got->bottom, r.bottom);
  recorder.reset();
  EXPECT_FALSE(input.main_window_rect()) << "the window is gone";
  input.set_main_window(0);
  EXPECT_FALSE(input.main_window_rect());
}

// A swallowed press's release is swallowed too; a passed key arrives whole, also a
// key held on once navigation ended; while another window than the target is in
// front nothing is taken.
TEST(Win32KeyHook, AKeyIsTakenWholeOrNotAtAll) {
  KeyRecorder target;
  ASSERT_TRUE(target.window());
  win32::Win32KeyHook hook;
  std::atomic<bool> ready{false};
  std::atomic<bool> navigating{true};
  std::atomic<int> decided{0};
  KeyHookHandlers h;
  h.wanted = [&] { return navigating.load(); };
  h.target = [&] { return reinterpret_cast<uintptr_t>(target.window()); };
  h.on_key = [&](const GrabbedPress& p) {
    ++decided;
    return p.key == KEY_DOWN ? KeyDecision::Swallow : KeyDecision::Pass;
  };
  h.on_ready = [&] { ready = true; };
  const std::vector<GrabKey> keys{{KEY_DOWN, false}, {KEY_UP, false}};
  auto run = std::async(std::launch::async, [&] { return hook.run(keys, h); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));

  type_keys({}, VK_DOWN);
  type_keys({}, VK_UP);
  target.wait_delivered();
  auto got = target.keys();
  std::erase_if(got, [](const Key& k) { return k.vk == KeyRecorder::END_MARK; });
  EXPECT_EQ(got, (std::vector<Key>{{VK_UP, true, false}, {VK_UP, false, false}}));
  EXPECT_EQ(decided.load(), 2);

  // Down held: its first press swallowed, then navigation ends and it repeats.
  INPUT press = key_event(VK_DOWN, true);
  SendInput(1, &press, sizeof(INPUT));
  target.wait_delivered();
  navigating = false;
  SendInput(1, &press, sizeof(INPUT));
  INPUT release = key_event(VK_DOWN, false);
  SendInput(1, &release, sizeof(INPUT));
  target.wait_delivered();
  got = target.keys();
  std::erase_if(got, [](const Key& k) { return k.vk != VK_DOWN; });
  EXPECT_EQ(got, (std::vector<Key>{{VK_DOWN, true, false}, {VK_DOWN, false, false}}))
      << "the repeat and its release reach the window";
  EXPECT_EQ(decided.load(), 3);
  navigating = true;

  {
    KeyRecorder other;  // now in front
    ASSERT_EQ(GetForegroundWindow(), other.window());
    type_keys({}, VK_DOWN);
    other.wait_delivered();
    EXPECT_EQ(other.presses(VK_DOWN, false), 1u) << "taken from a window that is not the target";
    EXPECT_EQ(decided.load(), 3);
  }
  hook.stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

// Notes the key-downs of one key as the system hands them to the low-level hooks,
// before the hooks installed earlier see them.
class KeySpy {
 public:
  explicit KeySpy(DWORD vk) {
    std::promise<void> ready;
    auto installed = ready.get_future();
    thread_ = std::thread([this, vk, ready = std::move(ready)]() mutable {
      spied_vk = vk;
      spied = &seen_;
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      thread_id_ = GetCurrentThreadId();
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, proc, GetModuleHandleW(nullptr), 0);
      ready.set_value();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      if (hook) UnhookWindowsHookEx(hook);
    });
    installed.wait();
  }
  ~KeySpy() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool seen() const { return seen_.load(); }

 private:
  static LRESULT CALLBACK proc(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && wp == WM_KEYDOWN && reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp)->vkCode == spied_vk)
      *spied = true;
    return CallNextHookEx(nullptr, code, wp, lp);
  }
  static inline thread_local DWORD spied_vk = 0;
  static inline thread_local std::atomic<bool>* spied = nullptr;
  std::atomic<bool> seen_{false};
  DWORD thread_id_ = 0;
  std::thread thread_;
};

// A navigation key typed right after the hotkey that starts navigation meets the
// navigation the hotkey's handling started, however long that handling takes: here it
// ends only once the key is on its way through the hooks.
TEST(Win32KeyHook, AKeyRightAfterAHotkeyMeetsWhatTheHotkeyStarted) {
  KeyRecorder target;
  ASSERT_TRUE(target.window());
  auto hk = made_hotkeys();
  ASSERT_TRUE(hk);
  ASSERT_TRUE(hk->register_hotkey(1, MOD_CTRL | MOD_SHIFT, 'V'));
  std::atomic<bool> navigating{false};
  std::unique_ptr<KeySpy> spy;
  auto hotkeys = std::async(std::launch::async, [&] {
    return hk->run_event_loop([&](HotkeyEvent e) {
      if (!e.pressed) return;
      EXPECT_TRUE(eventually([&] { return spy->seen(); }, 5s)) << "Down never reached the hooks";
      navigating = true;
    });
  });
  win32::Win32KeyHook hook;
  std::atomic<bool> ready{false};
  std::atomic<int> decided{0};
  KeyHookHandlers h;
  h.wanted = [&] { return navigating.load(); };
  h.on_key = [&](const GrabbedPress&) {
    ++decided;
    return KeyDecision::Swallow;
  };
  h.on_ready = [&] { ready = true; };
  const std::vector<GrabKey> keys{{KEY_DOWN, false}};
  auto run = std::async(std::launch::async, [&] { return hook.run(keys, h); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  spy = std::make_unique<KeySpy>(VK_DOWN);  // installed last: called first

  std::vector<INPUT> in = {key_event(VK_CONTROL, true), key_event(VK_SHIFT, true),  key_event('V', true),
                           key_event('V', false),       key_event(VK_SHIFT, false), key_event(VK_CONTROL, false),
                           key_event(VK_DOWN, true),    key_event(VK_DOWN, false)};
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  target.wait_delivered();
  EXPECT_EQ(decided.load(), 1);
  EXPECT_EQ(target.presses(VK_DOWN, false), 0u) << "Down went by before the hotkey was handled";
  hook.stop();
  hk->stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(hotkeys.wait_for(20s), std::future_status::ready);
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Windows tells the hook of the window in front through EVENT_SYSTEM_FOREGROUND, also
// while no key is wanted (the looking every 100 ms runs only while keys are wanted).
TEST(Win32KeyHook, TheApplicationInFrontIsToldWithoutLookingAtIt) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 sends no EVENT_SYSTEM_FOREGROUND (the contract suite covers the looking)";
  KeyRecorder first;
  ASSERT_TRUE(first.window());
  win32::Win32KeyHook hook;
  std::atomic<bool> ready{false};
  std::atomic<int> changes{0};
  KeyHookHandlers h;
  h.wanted = [] { return false; };
  h.on_active_change = [&] { ++changes; };
  h.on_ready = [&] { ready = true; };
  auto run = std::async(std::launch::async, [&] { return hook.run({}, h); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  KeyRecorder second;
  EXPECT_TRUE(eventually([&] { return changes.load() > 0; }, 5s));
  hook.stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
}

// The capture as the program runs it on Windows: the listener thread reads each copy
// of another program, and the program's own writes of each kind come back with the
// hash the write gave, by which they are known as its own.
TEST(Win32Capture, CopiesArriveAndOurOwnWritesComeBackWithTheirHash) {
  win32::Win32Clipboard cb;
  auto [tx, rx] = make_channel<ClipContent>();
  auto listener = start_clipboard_monitor(std::move(tx), cb);
  ASSERT_TRUE(listener);
  struct End {
    win32::Win32Clipboard& cb;
    Thread& t;
    ~End() {
      cb.stop();
      t.join();
      clip_sender_slot().clear();
    }
  } end{cb, *listener};
  auto next = [&] { return rx.recv_for(20s); };

  const std::string theirs = "另一个程序复制的 text";
  ASSERT_EQ(run_clip_helper("copy", theirs), 0u);
  auto got = next();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<ClipText>(*got));
  EXPECT_EQ(std::get<ClipText>(*got).text, theirs);
  EXPECT_EQ(clip_hash(*got), sha256_hex(theirs));

  test::TempDir dir;
  RgbaImage picture{3, 2, std::vector<uint8_t>(3 * 2 * 4, 0x80)};
  picture.pixels[0] = 0xFF;
  auto png = encode_png(picture);
  ASSERT_TRUE(png);
  const std::string image_path = (dir.path() / "entry.png").string();
  ASSERT_TRUE(write_file(image_path, *png));
  struct Write {
    ItemKind kind;
    std::string content;
    std::optional<std::string> image;
    size_t kind_index;  // in ClipContent
  };
  const Write writes[] = {
      {ItemKind::Text, "ours 我们的", std::nullopt, 0},
      {ItemKind::Files, "C:\\a b.txt\r\n\r\nD:\\你好\n", std::nullopt, 2},
      {ItemKind::Image, "", image_path, 1},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(static_cast<int>(w.kind));
    auto hash = write_clipboard(cb, w.kind, w.content, w.image);
    ASSERT_TRUE(hash) << hash.error().full_text();
    auto back = next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), w.kind_index);
    if (w.kind == ItemKind::Files) {
      EXPECT_EQ(std::get<ClipFiles>(*back).paths, (std::vector<std::string>{"C:\\a b.txt", "D:\\你好"}));
    } else {
      EXPECT_EQ(clip_hash(*back), *hash);
    }
  }
}

TEST(Win32Platform, TheFactoryGivesTheClipboardInputHotkeysAndKeyHook) {
  auto p = make_platform([](const std::string&) {});
  ASSERT_TRUE(p) << p.error().full_text();
  const Platform& s = (*p)->services;
  EXPECT_TRUE(dynamic_cast<win32::Win32Clipboard*>(s.clipboard));
  EXPECT_TRUE(dynamic_cast<win32::Win32Input*>(s.input));
  EXPECT_TRUE(dynamic_cast<win32::Win32Hotkeys*>(s.hotkeys));
  EXPECT_TRUE(dynamic_cast<win32::Win32KeyHook*>(s.key_hook));
}

}  // namespace
}  // namespace vorrel::platform::contract
