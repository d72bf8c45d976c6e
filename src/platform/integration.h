#pragma once
// The program's registration with the desktop: start at log-on, the vorrel:// URL
// handler, and the identity its notifications carry.
#include "base/error.h"

namespace vorrel::platform {

struct Integration {
  virtual ~Integration() = default;
  virtual Result<void> set_autostart(bool on) = 0;
  virtual Result<void> set_url_scheme(bool on) = 0;
  virtual Result<void> ensure_app_identity() = 0;
};

}  // namespace vorrel::platform
