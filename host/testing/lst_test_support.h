// Helpers shared by the directive-file tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "formats/koru_lst.h"

namespace lst_test {

// Replaces an existing file and writes the bytes unchanged, embedded zeros and line ends included.
// A failed open is not reported.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened gives "", the same as an empty one.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One line per section:
//   slot:name [esn=..] [vin=..] | item>open [k=..] [iv=..] [img] | ... | opt=ARSIDT [o1] [mal]
inline std::string Dump(const KORU_Lst& lst) {
  std::string out;
  for (int slot = 0; slot < KORU_LST_MAX_SLOTS; ++slot) {
    const KORU_Section_tag* s = lst.get_Section(slot);
    // Empty slots give no line but keep their number: sections in slots 0 and 2 start with "0:"
    // and "2:".
    if (s == nullptr) continue;
    if (!out.empty()) out += "\n";
    out += std::to_string(slot) + ":" + s->Section_Name;
    if (!s->ESN.empty()) out += " esn=" + s->ESN;
    if (!s->VIN.empty()) out += " vin=" + s->VIN;
    for (int i = 0; i < s->Open_count && i < KORU_LST_MAX_PACKAGES; ++i) {
      out += " | " + s->Item[i] + ">" + s->Open[i];
      if (!s->Key[i].empty()) out += " k=" + s->Key[i];
      if (!s->IV[i].empty()) out += " iv=" + s->IV[i];
      if (s->b_image[i]) out += " img";
    }
    // Written even when no option is set. Section A in slot 0 with item X, open Y, AutoInstall and
    // Transaction gives "0:A | X>Y | opt=AT".
    out += " | opt=";
    if (s->AutoInstall) out += "A";
    if (s->RenameLst) out += "R";
    if (s->SilentInstall) out += "S";
    if (s->Include) out += "I";
    if (s->Delay) out += "D";
    if (s->Transaction) out += "T";
    if (s->b_Open1) out += " o1";
    if (s->b_malicious) out += " mal";
  }
  return out;
}

}  // namespace lst_test
