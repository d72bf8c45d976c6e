#pragma once
#include <string>
#include <variant>

namespace vorrel {

// A value or the error text ready to show, as the agent's steps still pass them;
// what leaves the agent (the Final event) is a Result.
template <class T>
using ValueOrError = std::variant<T, std::string>;

}  // namespace vorrel
