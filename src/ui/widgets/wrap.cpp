#include "ui/widgets/wrap.h"

#include <imgui_internal.h>

#include <array>

#include "base/text.h"

namespace vorrel {

namespace {

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

// Characters laid out one by one in Chinese and Japanese text: a line may break
// before and after each.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD) || c == 0x2014 || c == 0x2026 || c == 0x201C ||
         c == 0x201D || c == 0x2018 || c == 0x2019;
}

template <size_t N>
bool one_of(char32_t c, const std::array<char32_t, N>& set) {
  for (char32_t s : set)
    if (s == c) return true;
  return false;
}

// Only characters in these blocks can be punctuation that binds to its neighbour.
bool maybe_punctuation(char32_t c) {
  return c < 0x80 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF00 && c <= 0xFF65) ||
         c == 0x00B7;
}

// No line starts with these.
bool is_closing(char32_t c) {
  if (!maybe_punctuation(c)) return false;
  static constexpr std::array<char32_t, 37> CLOSING{
      U')',  U']',  U'}',  U',',  U'.',  U';',  U':',  U'!',  U'?',  U'%',  U'、', U'。', U'，',
      U'．', U'：', U'；', U'！', U'？', U'）', U'」', U'』', U'】', U'》', U'〉', U'〕', U'〗',
      U'｝', U'”',  U'’',  U'…',  U'‥',  U'ー', U'～', U'々', U'％', U'］', U'·'};
  return one_of(c, CLOSING);
}

// No line ends with these.
bool is_opening(char32_t c) {
  if (!maybe_punctuation(c)) return false;
  static constexpr std::array<char32_t, 14> OPENING{U'(',  U'[',  U'{',  U'（', U'「', U'『', U'【',
                                                    U'《', U'〈', U'〔', U'〖', U'｛', U'“',  U'‘'};
  return one_of(c, OPENING);
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_web_address(std::string_view rest) {
  auto starts = [&](std::string_view p) {
    return rest.size() >= p.size() && equals_ignore_ascii_case(rest.substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://");
}

// Whether a line may break between `a` and `b` (neither blank), `rest` starting with b.
bool may_break_between(char32_t a, char32_t b, std::string_view rest) {
  if (is_closing(b) || is_opening(a)) return false;
  // "Ctrl+数字", "$价格": a sign stays with what it stands before.
  if (a < 0x80 && std::string_view("+$#@\\").find(static_cast<char>(a)) != std::string_view::npos) return false;
  // A dash or an ellipsis of two characters stays whole.
  if (a == b && (a == 0x2014 || a == 0x2026)) return false;
  if (is_wide(a) || is_wide(b)) return true;
  // "地址:https://…": the address may begin a line, but "https://www." stays whole.
  static constexpr std::string_view URL_CHARS = "/.-_~%+#&?@=";
  return (b == 'h' || b == 'H') && starts_web_address(rest) && !is_ascii_alnum(a) &&
         URL_CHARS.find(static_cast<char>(a)) == std::string_view::npos;
}

template <class Advance>
std::vector<std::string_view> wrap_with(std::string_view text, float width, const Advance& advance) {
  std::vector<std::string_view> lines;
  size_t line_start = 0;
  size_t content_end = 0;  // the end of the line's last character that is not blank
  float line_w = 0;        // from line_start to the character read last, blanks included
  size_t brk = std::string_view::npos, brk_content_end = 0;
  char32_t prev = 0;
  bool blank_before = false;
  auto push = [&](size_t from, size_t to) { lines.push_back(text.substr(from, to - from)); };
  auto measure = [&](size_t from, size_t to) {
    float w = 0;
    for (size_t k = from; k < to;) w += advance(decode_utf8(text, k));
    return w;
  };
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    const char32_t c = decode_utf8(text, j);
    if (c == '\n') {
      push(line_start, content_end);
      line_start = content_end = j;
      line_w = 0;
      brk = std::string_view::npos;
      prev = 0;
      blank_before = false;
      i = j;
      continue;
    }
    const float adv = advance(c);
    if (is_blank(c)) {
      line_w += adv;
      blank_before = prev != 0;
      i = j;
      continue;
    }
    if (prev != 0 &&
        ((blank_before && !is_closing(c) && !is_opening(prev)) || may_break_between(prev, c, text.substr(i)))) {
      brk = i;
      brk_content_end = content_end;
    }
    line_w += adv;
    if (line_w > width && content_end > line_start) {
      if (brk != std::string_view::npos) {
        push(line_start, brk_content_end);
        line_start = brk;
        line_w = measure(brk, j);
      } else {
        push(line_start, content_end);
        line_start = i;
        line_w = adv;
      }
      brk = std::string_view::npos;
      // What follows the break is itself too wide: it is cut where the width ends.
      if (line_w > width && line_start < i) {
        push(line_start, i);
        line_start = i;
        line_w = adv;
      }
    }
    content_end = j;
    prev = c;
    blank_before = false;
    i = j;
  }
  if (content_end > line_start || lines.empty()) push(line_start, content_end);
  return lines;
}

}  // namespace

std::vector<std::string_view> wrap_lines(std::string_view text, float width,
                                         const std::function<float(char32_t)>& advance) {
  return wrap_with(text, width, advance);
}

std::vector<std::string_view> wrap_lines(ImFont* font, float size, std::string_view text, float width) {
  const float scale = size / font->FontSize;
  return wrap_with(text, width, [&](char32_t c) {
    if (c == '\r') return 0.0f;
    // Characters beyond 16 bits are drawn as the replacement character.
    const ImWchar w =
        c > IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(IM_UNICODE_CODEPOINT_INVALID) : static_cast<ImWchar>(c);
    return font->GetCharAdvance(w) * scale;
  });
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace vorrel
