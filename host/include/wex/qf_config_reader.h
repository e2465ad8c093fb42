// The framework's configuration reader: "key = value" lines, optionally
// grouped under "[SECTION]" headers; a key inside a section is read as
// "SECTION.key". Lines starting with '#' or ';' are comments. A missing key
// reads as 0 or the empty text.
#pragma once

#include <map>
#include <string>

class CQFConfigReader {
 public:
  explicit CQFConfigReader(const std::string& path);
  bool IsOpen() const { return m_open; }
  int GetInt(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  double GetDouble(const std::string& key) const;

 private:
  bool m_open = false;
  std::map<std::string, std::string> m_values;
};
