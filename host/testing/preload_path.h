// A shared library as LD_PRELOAD can name it. The loader splits that list
// at blanks and colons, so a library in a folder whose path holds one is
// reached through a link in the unit's own /tmp.
#pragma once

#include <unistd.h>

#include <string>

namespace testing_support {

// `library` itself, or the link to it; "" when the link cannot be made.
inline std::string PreloadPath(const std::string& library) {
  if (library.find_first_of(" :") == std::string::npos) return library;
  std::string name = library.substr(library.find_last_of('/') + 1);
  std::string link = "/tmp/" + name;
  unlink(link.c_str());
  return symlink(library.c_str(), link.c_str()) == 0 ? link : "";
}

}  // namespace testing_support
