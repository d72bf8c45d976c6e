#pragma once
// Where a label's lines break. The toolkit's own wrapping breaks after every "." and
// inside runs of Chinese text wherever the width ends, so an address such as
// 127.0.0.1:8996 or https://example.com was split in its middle. Here a line breaks
// at a space, between two Chinese characters, between Chinese and Latin text and
// before a web address; never before closing or after opening punctuation, never
// inside a Latin word, number or address unless that alone is wider than the line.
#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel {

// The lines of `text` (slices of it, without the spaces at a break and without the
// line breaks) no wider than `width` by `advance`, each at least one character long.
std::vector<std::string_view> wrap_lines(std::string_view text, float width,
                                         const std::function<float(char32_t)>& advance);
// The same measured in `font` at `size` points, as the toolkit draws it.
std::vector<std::string_view> wrap_lines(ImFont* font, float size, std::string_view text, float width);
// The lines joined by line breaks.
std::string join_lines(const std::vector<std::string_view>& lines);

}  // namespace vorrel
