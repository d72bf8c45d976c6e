/*
 * Passes each on/off setting straight to the platform integration and returns its result
 * unchanged.
 */
#include "app/startup.h"

namespace vorrel {

Result<void> sync_autostart(platform::Integration& integration, bool on) { return integration.set_autostart(on); }

Result<void> sync_url_scheme(platform::Integration& integration, bool on) { return integration.set_url_scheme(on); }

}  // namespace vorrel
