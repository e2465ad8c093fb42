/*
 * Loads an INI-style text file once, in the constructor, into a map that the getters search. Keys
 * carry their section as a prefix, and a missing file or key reads as an empty string or zero.
 */
#include "wex/qf_config_reader.h"

#include <cstdlib>
#include <fstream>

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

CQFConfigReader::CQFConfigReader(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  m_open = true;
  std::string section;
  std::string line;
  // Bounded: a configuration file is small; stop at 1 MiB of text.
  size_t total = 0;
  while (std::getline(in, line) && total < (1u << 20)) {
    total += line.size() + 1;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = Trim(t.substr(1, t.size() - 2));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    if (key.empty()) continue;
    // Under "[DISK]", the line "heads = 64" is stored as "DISK.heads"; lines above the first
    // section keep their bare key.
    if (!section.empty()) key = section + "." + key;
    // The first definition of a key wins.
    m_values.emplace(key, value);
  }
}

std::string CQFConfigReader::GetString(const std::string& key) const {
  auto it = m_values.find(key);
  return it == m_values.end() ? std::string() : it->second;
}

int CQFConfigReader::GetInt(const std::string& key) const {
  std::string v = GetString(key);
  if (v.empty()) return 0;
  // Parsing stops at the first character that is no decimal digit: "12ms" gives 12, "abc" gives 0.
  return static_cast<int>(strtol(v.c_str(), nullptr, 10));
}

double CQFConfigReader::GetDouble(const std::string& key) const {
  std::string v = GetString(key);
  if (v.empty()) return 0.0;
  return strtod(v.c_str(), nullptr);
}
