/*
 * Turns an errno value into its message with the number and can attach it to an Error as cause.
 */
#include "base/error.h"

#include <fmt/format.h>
#include <system_error>

namespace vorrel {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

Error errno_error(std::string msg, int err) { return Error::with_cause(std::move(msg), errno_text(err)); }

}  // namespace vorrel
