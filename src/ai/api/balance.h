#pragma once
// The credit left at a model provider: one GET to the provider's balance endpoint
// and a search of its JSON answer for the amount and its currency.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace vorrel {

inline constexpr std::chrono::seconds BALANCE_REQUEST_TIMEOUT{30};
// A balance answer is a small JSON object; anything far larger is not one.
inline constexpr size_t BALANCE_MAX_BODY_BYTES = size_t{1} << 20;

// A provider balance: amount and optional currency code (upper-case, 1 to 8 bytes).
struct Balance {
  double amount = 0;
  std::optional<std::string> currency;
  bool operator==(const Balance&) const = default;
};

// How well a member name says "balance": 0 is best; none for a name that is not a
// balance (or names what was used or spent).
std::optional<int> balance_key_rank(std::string_view key);

struct BalanceCandidate {
  int rank = 0;
  double amount = 0;
};

// Walks `value` depth first (object members in byte order of their names, array
// elements under the array's own name), keeping the best-ranked amount and the first
// currency code seen.
void find_balance_fields(const nlohmann::json& value, std::string_view key, std::optional<BalanceCandidate>& best,
                         std::optional<std::string>& currency);

// The balance in an answer body that came with a 2xx status.
Result<Balance> parse_balance_body(const std::string& body);

// Asks `url` for the balance with the key in the key headers of every protocol
// (any_protocol_key_headers). The key appears in no error text.
Result<Balance> request_balance(const std::string& url, const std::string& api_key);
// The same with the configuration's key as its model requests take it (a key that
// could not be unprotected, or none, fails before anything is sent).
Result<Balance> request_balance(const std::string& url, const ModelConfig& config);

// The balance of a configuration from its provider's known endpoint.
Result<Balance> query_balance(const ModelConfig& config);

// "¥110.00", "$3.00", "12.30 CHF", "5.00".
std::string format_balance(const Balance& balance);

}  // namespace vorrel
