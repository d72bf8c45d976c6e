#pragma once
// Failures are values: an Error carries the user-facing message and the chain of
// causes below it; full_text() is what the program shows.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorrel {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

  // A new error whose cause chain is `inner` (its message, then its causes).
  static Error wrap(std::string msg, const Error& inner) {
    Error e(std::move(msg));
    e.causes.reserve(inner.causes.size() + 1);
    e.causes.push_back(inner.message);
    e.causes.insert(e.causes.end(), inner.causes.begin(), inner.causes.end());
    return e;
  }
  static Error with_cause(std::string msg, std::string cause) {
    Error e(std::move(msg));
    e.causes.push_back(std::move(cause));
    return e;
  }

  // The message followed by each cause, each after ": ".
  std::string full_text() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The system's text for an errno value (strerror with the number), for the lowest cause.
std::string errno_text(int err);
// Error{msg} caused by errno `err`.
Error errno_error(std::string msg, int err);

}  // namespace vorrel
