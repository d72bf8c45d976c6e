#pragma once
#include <string>

namespace vorrel::platform {

// Desktop notifications (toasts). Failures are reported through `on_error` of the
// backend, never to the caller.
struct Notify {
  virtual ~Notify() = default;
  // `title` is plain text; `body_markup` is notification markup, so plain text in it
  // must be escaped by the caller (see xml_escape). Any thread.
  virtual void show_toast(const std::string& title, const std::string& body_markup) = 0;
};

}  // namespace vorrel::platform
