/*
 * Sends a notification by the first route that takes it, a Windows Runtime toast and then a
 * balloon on the tray icon, and reports a failure only when both refuse. show_toast turns the
 * markup into plain text once and uses that text for both routes. The toast route escapes it into
 * an XML document and hands it to try_toast, whose empty result means success and whose other
 * results are the reason for falling back. The runtime's entry points are looked up on the first
 * toast and kept in a shared Runtime, which also remembers when toasts are not to be had. The
 * balloon route cuts its texts to the shell's fixed fields under the target's lock.
 */
#include "platform/win32/notify_win32.h"

#include <shellapi.h>
#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/com_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

// The Windows Runtime's interfaces the toast needs, declared from their documentation
// (mingw-w64 has no headers for them); each method in its vtable slot. COM objects are
// released, never deleted through these, so they have no destructor of their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct Inspectable : IUnknown {
  // These three take vtable slots 3 to 5, after IUnknown's three, so the first method of a derived
  // interface lands in slot 6. They must stay declared, in this order, although nothing here calls
  // them.
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(void** name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int* level) = 0;
};
struct XmlDocumentIO : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(void* xml) = 0;
};
struct ToastNotificationFactory : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IUnknown* document, IUnknown** toast) = 0;
};
struct ToastNotifier : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IUnknown* toast) = 0;
};
struct ToastNotificationManagerStatics : Inspectable {
  // Not called, but it holds slot 6 so that CreateToastNotifierWithId falls in slot 7.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(ToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(void* app_id, ToastNotifier** notifier) = 0;
};
#pragma GCC diagnostic pop

// Each id must go with the struct whose pointer is asked for: a mismatch still compiles, and the
// call then goes through the wrong vtable.
constexpr IID IID_XML_DOCUMENT = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr IID IID_XML_DOCUMENT_IO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr IID IID_TOAST_FACTORY = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr IID IID_TOAST_MANAGER_STATICS = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

// The system's message followed by the code in brackets, or the code alone when the system has no
// text for it.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    msg = narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  }
  // FormatMessageW allocated this buffer, so it is freed here once the text has been copied out.
  if (buf) LocalFree(buf);
  return msg.empty() ? code : msg + " (" + code + ")";
}

// Appends one code point as one to four UTF-8 bytes. 0x20AC, for example, takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, unsigned long cp) {
  // Zero, the surrogate range and values past the end of Unicode have no usable UTF-8 form, so
  // U+FFFD stands in and the output stays valid.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One entity at the start of `s` (after the "&"): its text and length, or none.
bool read_entity(std::string_view s, std::string& text, size_t& len) {
  const size_t semi = s.find(';');
  // The limit keeps a stray "&" from pairing with a distant semicolon. It also bounds the number:
  // "#x" with eight hex digits or "#" with nine decimal ones fits a 32-bit unsigned long, so
  // strtoul cannot overflow.
  if (semi == std::string_view::npos || semi == 0 || semi > 10) return false;
  const std::string_view name = s.substr(0, semi);
  static constexpr std::pair<std::string_view, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : named) {
    if (name == n) {
      text.assign(1, c);
      len = semi + 1;
      return true;
    }
  }
  // A name outside the table, such as "nbsp", is refused here, and the caller then keeps its "&"
  // as ordinary text.
  if (name[0] != '#' || name.size() < 2) return false;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string digits(name.substr(hex ? 2 : 1));
  if (digits.empty()) return false;
  char* end = nullptr;
  const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  // Digits must run right up to the semicolon: "#12z" stops at the z and is refused.
  if (*end != '\0') return false;
  text.clear();
  append_utf8(text, cp);
  len = semi + 1;
  return true;
}

// Escapes text for use inside an element. It works on UTF-16 units, which is enough because no
// half of a surrogate pair equals one of the escaped characters.
std::wstring xml_text(const std::string& plain) {
  std::wstring out;
  for (wchar_t c : widen(plain)) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string without_controls(std::string text) {
  for (char& c : text) {
    // Compared as unsigned, so the bytes of multi-byte UTF-8 characters, all 0x80 or above, are
    // not taken for controls.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) c = ' ';
  }
  return text;
}

// One pass from left to right, and decoded text is not scanned again: "&lt;b&gt;" comes out as a
// literal "<b>" instead of being dropped as a tag.
std::string markup_to_plain(const std::string& markup) {
  std::string out;
  out.reserve(markup.size());
  for (size_t i = 0; i < markup.size();) {
    const char c = markup[i];
    if (c == '<') {
      const size_t close = markup.find('>', i);
      // A "<" with no ">" after it is no tag; it falls through and is copied, so the rest of the
      // text is not lost.
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    } else if (c == '&') {
      std::string text;
      size_t len = 0;
      if (read_entity(std::string_view(markup).substr(i + 1), text, len)) {
        // A numeric entity can name a control too, so "&#7;" becomes a space. A carriage return
        // written as an entity also does, while a raw one is kept below.
        for (char t : text) out += (static_cast<unsigned char>(t) < 0x20 && t != '\t' && t != '\n') ? ' ' : t;
        // One for the "&", and len covers the name and semicolon: "&amp;" has len 4 and moves on
        // by 5.
        i += 1 + len;
        continue;
      }
    }
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F ? ' ' : c;
    ++i;
  }
  return out;
}

// The body must already be free of controls, as markup_to_plain leaves it; only the title is
// cleaned here. Both are escaped, so their characters cannot change the document's structure.
std::wstring toast_xml(const std::string& title, const std::string& body_plain) {
  return L"<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_text(without_controls(title)) +
         L"</text><text>" + xml_text(body_plain) + L"</text></binding></visual></toast>";
}

std::wstring fit_units(std::wstring text, size_t units) {
  if (text.size() <= units) return text;
  size_t n = units;
  // A high surrogate in the last kept place has lost its partner, so it goes too: "ab" plus one
  // pair, cut to 3 units, gives "ab".
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.resize(n);
  return text;
}

bool BalloonTarget::show(const std::wstring& title, const std::wstring& text, std::string& why) {
  // Held through the shell call, so set and clear cannot change the window and id halfway, and
  // clear returns only after a running balloon call has ended.
  std::lock_guard lk(mu_);
  if (!window_) {
    why = "托盘图标未创建";
    return false;
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_;
  nid.uID = id_;
  // Only the balloon fields are marked valid, so the icon's picture and tip stay as they are.
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  // An empty text would take a balloon away instead of showing one.
  const std::wstring t = fit_units(title, std::size(nid.szInfoTitle) - 1);
  const std::wstring b = fit_units(text.empty() ? L" " : text, std::size(nid.szInfo) - 1);
  // copy writes no terminator; the zeroed structure and the one unit held back by fit_units supply
  // it.
  t.copy(nid.szInfoTitle, t.size());
  b.copy(nid.szInfo, b.size());
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    why = "托盘气泡未显示: " + win32_text(GetLastError());
    return false;
  }
  return true;
}

// combase's entry points, loaded once: the program starts on systems without them.
struct Win32Notify::Runtime {
  using RoInitializeFn = HRESULT(WINAPI*)(int);
  using RoUninitializeFn = void(WINAPI*)();
  using RoGetActivationFactoryFn = HRESULT(WINAPI*)(void*, REFIID, void**);
  using RoActivateInstanceFn = HRESULT(WINAPI*)(void*, Inspectable**);
  using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, void**);
  using WindowsDeleteStringFn = HRESULT(WINAPI*)(void*);
  RoInitializeFn ro_initialize = nullptr;
  RoUninitializeFn ro_uninitialize = nullptr;
  RoGetActivationFactoryFn get_factory = nullptr;
  RoActivateInstanceFn activate = nullptr;
  WindowsCreateStringFn create_string = nullptr;
  WindowsDeleteStringFn delete_string = nullptr;
  // Set once the system said it has no toast classes: later toasts go straight to
  // the balloon.
  std::atomic<bool> unavailable{false};
  std::string unavailable_why;

  // A runtime string, deleted when it goes.
  struct String {
    // A reference, so a String must not outlive its Runtime.
    Runtime& rt;
    void* h = nullptr;
    String(Runtime& r, const std::wstring& s) : rt(r) {
      if (FAILED(rt.create_string(s.c_str(), static_cast<UINT32>(s.size()), &h))) h = nullptr;
    }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    ~String() {
      if (h) rt.delete_string(h);
    }
  };
};

namespace {
template <class Fn>
Fn load(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace

Win32Notify::Win32Notify(std::shared_ptr<BalloonTarget> balloon, std::function<void(const std::string&)> on_error,
                         Options options)
    : balloon_(std::move(balloon)), on_error_(std::move(on_error)), options_(std::move(options)) {}

std::string Win32Notify::try_toast(const std::wstring& xml) {
  // Runs on the first toast only. combase is never unloaded, which keeps the function pointers
  // valid.
  std::call_once(runtime_once_, [this] {
    auto rt = std::make_shared<Runtime>();
    HMODULE combase = LoadLibraryW(L"combase.dll");
    if (combase) {
      rt->ro_initialize = load<Runtime::RoInitializeFn>(combase, "RoInitialize");
      rt->ro_uninitialize = load<Runtime::RoUninitializeFn>(combase, "RoUninitialize");
      rt->get_factory = load<Runtime::RoGetActivationFactoryFn>(combase, "RoGetActivationFactory");
      rt->activate = load<Runtime::RoActivateInstanceFn>(combase, "RoActivateInstance");
      rt->create_string = load<Runtime::WindowsCreateStringFn>(combase, "WindowsCreateString");
      rt->delete_string = load<Runtime::WindowsDeleteStringFn>(combase, "WindowsDeleteString");
    }
    // All six are needed; one missing counts as no runtime at all.
    if (!rt->ro_initialize || !rt->ro_uninitialize || !rt->get_factory || !rt->activate || !rt->create_string ||
        !rt->delete_string) {
      rt->unavailable = true;
      rt->unavailable_why = "系统没有 Windows 运行时";
    }
    // Set even when loading failed, so the dereference below always has an object.
    runtime_ = rt;
  });
  Runtime& rt = *runtime_;
  if (rt.unavailable) return rt.unavailable_why;

  const HRESULT init = rt.ro_initialize(1);  // the multithreaded apartment
  // Leaves the apartment only if entering succeeded; a thread already in another kind of apartment
  // fails to enter and goes on in its own. Declared before the strings and interface pointers so
  // that it is destroyed after them.
  struct Uninit {
    Runtime& rt;
    bool on;
    ~Uninit() {
      if (on) rt.ro_uninitialize();
    }
  } uninit{rt, SUCCEEDED(init)};

  // Only an unregistered class turns toasts off for good; after other errors the next notification
  // tries again.
  auto failed = [&](const char* step, HRESULT hr) {
    if (hr == REGDB_E_CLASSNOTREG) {
      rt.unavailable_why = std::string("系统不提供通知: ") + hresult_text(hr);
      rt.unavailable = true;
      return rt.unavailable_why;
    }
    return std::string(step) + ": " + hresult_text(hr);
  };
  Runtime::String manager_class(rt, L"Windows.UI.Notifications.ToastNotificationManager");
  Runtime::String toast_class(rt, L"Windows.UI.Notifications.ToastNotification");
  Runtime::String document_class(rt, L"Windows.Data.Xml.Dom.XmlDocument");
  Runtime::String xml_text_h(rt, xml);
  Runtime::String app_id(rt, options_.app_id);
  // The runtime represents an empty string as a null handle, so an empty app_id ends here as well.
  if (!manager_class.h || !toast_class.h || !document_class.h || !xml_text_h.h || !app_id.h) return "无法创建字符串";

  Com<ToastNotificationManagerStatics> manager;
  HRESULT hr = rt.get_factory(manager_class.h, IID_TOAST_MANAGER_STATICS, manager.out());
  if (FAILED(hr) || !manager.p) return failed("ToastNotificationManager", hr);
  Com<Inspectable> document;
  hr = rt.activate(document_class.h, &document.p);
  if (FAILED(hr) || !document.p) return failed("XmlDocument", hr);
  Com<XmlDocumentIO> io;
  hr = document.p->QueryInterface(IID_XML_DOCUMENT_IO, io.out());
  if (FAILED(hr) || !io.p) return failed("IXmlDocumentIO", hr);
  hr = io.p->LoadXml(xml_text_h.h);
  if (FAILED(hr)) return failed("LoadXml", hr);
  Com<IUnknown> xml_document;
  // The factory's slot expects this interface's own pointer, so the document is queried again
  // instead of passing the one it was activated with.
  hr = document.p->QueryInterface(IID_XML_DOCUMENT, xml_document.out());
  if (FAILED(hr) || !xml_document.p) return failed("IXmlDocument", hr);
  Com<ToastNotificationFactory> factory;
  hr = rt.get_factory(toast_class.h, IID_TOAST_FACTORY, factory.out());
  if (FAILED(hr) || !factory.p) return failed("ToastNotification", hr);
  Com<IUnknown> toast;
  hr = factory.p->CreateToastNotification(xml_document.p, &toast.p);
  if (FAILED(hr) || !toast.p) return failed("CreateToastNotification", hr);
  Com<ToastNotifier> notifier;
  // The id is given explicitly because a desktop program without package identity has none the
  // system could look up.
  hr = manager.p->CreateToastNotifierWithId(app_id.h, &notifier.p);
  if (FAILED(hr) || !notifier.p) return failed("CreateToastNotifierWithId", hr);
  hr = notifier.p->Show(toast.p);
  if (FAILED(hr)) return failed("Show", hr);
  return {};
}

void Win32Notify::show_toast(const std::string& title, const std::string& body_markup) {
  const std::string body = markup_to_plain(body_markup);
  std::string toast_why = "已关闭";
  if (options_.toasts) {
    toast_why = try_toast(toast_xml(title, body));
    if (toast_why.empty()) {
      if (options_.on_delivered) options_.on_delivered(title, body_markup, NotifyRoute::Toast);
      return;
    }
  }
  // Stands as the reason when there is no balloon target at all; show replaces it with its own
  // when it fails.
  std::string balloon_why = "托盘图标未创建";
  if (balloon_ && balloon_->show(widen(without_controls(title)), widen(body), balloon_why)) {
    if (options_.on_delivered) options_.on_delivered(title, body_markup, NotifyRoute::Balloon);
    return;
  }
  // Both reasons are joined, since the toast's failure alone would not tell why nothing appeared.
  if (on_error_) on_error_("系统通知发送失败: " + toast_why + "；" + balloon_why);
}

}  // namespace vorrel::platform::win32
