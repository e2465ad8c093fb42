// Trimming of texts read from files, listings and messages. White space is
// ' ', '\t', '\n', '\v', '\f' and '\r'.
#pragma once

#include <string>

constexpr const char* KORU_WHITE_SPACE = " \t\n\v\f\r";

// `text` without leading and trailing white space.
inline std::string KORU_Trim(const std::string& text) {
  size_t first = text.find_first_not_of(KORU_WHITE_SPACE);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(KORU_WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

// `text` without trailing white space.
inline std::string KORU_TrimRight(const std::string& text) {
  size_t last = text.find_last_not_of(KORU_WHITE_SPACE);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}
