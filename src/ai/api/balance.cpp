/*
 * Fetches a provider's balance answer and digs the amount out of JSON whose layout is not known
 * beforehand. query_balance finds the endpoint, the request_balance overloads add the key and send
 * one GET, and parse_balance_body starts a recursive walk over the answer. The walk ranks each
 * number by the name it stands under and carries the best candidate and the currency along by
 * reference. format_balance turns the result into display text.
 */
#include "ai/api/balance.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "ai/api/client.h"
#include "ai/api/http.h"
#include "base/text.h"
#include "config/presets.h"

namespace vorrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as people write it in a JSON string: an optional sign, digits
// with an optional fraction and exponent, or inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  // The sign is taken off by hand because from_chars refuses a leading plus. A second sign, as in
  // "--5", then fails for want of digits.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignore_ascii_case(s, "inf") || equals_ignore_ascii_case(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignore_ascii_case(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The shape is checked before converting, since from_chars would accept "12abc" and stop at
    // the "a". "12.50" passes with four digits, ".5" with one, and "." or "1e" is refused.
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
      value = std::strtod(std::string(s).c_str(), nullptr);  // an infinity or a zero, as meant
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Only a strictly better rank replaces the candidate, so among equal names the first one met
// stays.
void offer_candidate(std::string_view key, double amount, std::optional<BalanceCandidate>& best) {
  auto rank = balance_key_rank(key);
  if (rank && (!best || *rank < best->rank)) best = BalanceCandidate{*rank, amount};
}

bool names_currency(std::string_view key) {
  std::string lower = to_lower_ascii(key);
  return lower.find("currency") != std::string::npos || lower.find("unit") != std::string::npos ||
         lower.find("coin") != std::string::npos;
}

std::string status_with_reason(long status) {
  std::string text = status_text(status);
  // A status without a standard phrase is shown as such.
  if (text == fmt::format("{}", status)) text += " <unknown status code>";
  return text;
}

}  // namespace

// Lower ranks win, and the position in `words` is the rank. The words are matched anywhere in the
// name, so the specific ones must stand before plain "balance": "total_balance" gives 1,
// "granted_balance" gives 2.
std::optional<int> balance_key_rank(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string lower = to_lower_ascii(key);
  // Checked first, so that "used_quota" is turned away before its "quota" could rank it.
  for (std::string_view spent : {"usage", "used", "cost", "spent", "consume", "expense"}) {
    if (lower.find(spent) != std::string::npos) return std::nullopt;
  }
  constexpr std::array<std::string_view, 5> words{"available_balance", "total_balance", "balance", "remain", "quota"};
  for (size_t i = 0; i < words.size(); ++i) {
    if (lower.find(words[i]) != std::string::npos) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Array elements inherit the array's name, so the numbers in "balance": [5, 8] both rank as
// "balance" and 5 is kept. Booleans and null are passed over.
void find_balance_fields(const nlohmann::json& value, std::string_view key, std::optional<BalanceCandidate>& best,
                         std::optional<std::string>& currency) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      // nlohmann's objects are ordered by member name, the walk's order.
      for (const auto& [name, member] : value.items()) find_balance_fields(member, name, best, currency);
      return;
    case nlohmann::json::value_t::array:
      for (const auto& element : value) find_balance_fields(element, key, best, currency);
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      offer_candidate(key, value.get<double>(), best);
      return;
    case nlohmann::json::value_t::string: {
      std::string_view text = trim_unicode(value.get_ref<const std::string&>());
      // Only the first short text under such a name becomes the currency; a longer one, or a later
      // one, is tried as an amount instead.
      if (!currency && names_currency(key) && !text.empty() && text.size() <= 8) {
        currency = to_upper_ascii(text);
        return;
      }
      if (auto amount = parse_decimal(text)) offer_candidate(key, *amount, best);
      return;
    }
    default:
      return;
  }
}

// For {"balance_infos": [{"currency": "CNY", "granted_balance": "10.00", "total_balance":
// "110.00"}]} the walk takes CNY, then 10 at rank 2, then 110 at rank 1, and returns 110 CNY.
Result<Balance> parse_balance_body(const std::string& body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("响应不是合法 JSON: {}（{}）", e.what(), body_snippet(body)));
  }
  std::optional<BalanceCandidate> best;
  std::optional<std::string> currency;
  // The root has no name and the empty name has no rank, so a body that is just a number yields no
  // balance.
  find_balance_fields(value, "", best, currency);
  if (!best) return fail(fmt::format("响应里没找到余额字段: {}", body_snippet(body)));
  return Balance{best->amount, std::move(currency)};
}

Result<Balance> request_balance(const std::string& url, const std::string& api_key) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The same headers for every protocol: the providers read either key header. Never
  // in the URL.
  req.headers = any_protocol_key_headers(api_key);
  req.timeout = BALANCE_REQUEST_TIMEOUT;
  req.max_body_bytes = BALANCE_MAX_BODY_BYTES;
  req.tolerate_broken_body = true;  // an unreadable body counts as empty
  HttpClient client(IdleConnections::Close);
  auto resp = client.send(req);
  if (!resp) return fail("请求失败: " + error_chain_text(resp.error()));
  // The status is judged before parsing, so an error page is reported with its status and not as
  // bad JSON.
  if (resp->status < 200 || resp->status > 299) {
    return fail(fmt::format("余额接口返回 {}: {}", status_with_reason(resp->status), body_snippet(resp->body)));
  }
  return parse_balance_body(resp->body);
}

Result<Balance> request_balance(const std::string& url, const ModelConfig& config) {
  auto key = request_api_key(config);
  if (!key) return fail(key.error());
  return request_balance(url, *key);
}

// A provider without a known endpoint fails here, before the key is looked at.
Result<Balance> query_balance(const ModelConfig& config) {
  auto url = preset_balance_url(config.base_url);
  if (!url) return fail("该服务商没有已知的余额接口");
  return request_balance(*url, config);
}

std::string format_balance(const Balance& balance) {
  if (!balance.currency) return fmt::format("{:.2f}", balance.amount);
  // Normalized only for the lookup, so "cny" finds its symbol too. A code outside the table is
  // printed as it was given, behind the amount.
  std::string code = to_upper_ascii(trim_unicode(*balance.currency));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> symbols{{
      {"CNY", "¥"},
      {"RMB", "¥"},
      {"USD", "$"},
      {"EUR", "€"},
      {"GBP", "£"},
      {"HKD", "HK$"},
      {"JPY", "JP¥"},
      {"TWD", "NT$"},
  }};
  for (const auto& [c, symbol] : symbols) {
    if (code == c) return fmt::format("{}{:.2f}", symbol, balance.amount);
  }
  return fmt::format("{:.2f} {}", balance.amount, *balance.currency);
}

}  // namespace vorrel
