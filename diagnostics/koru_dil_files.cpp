/*
 * Reads a file block by block into a string, testing the limit before each append and emptying the
 * string on failure, so no partial content remains.
 */
#include "diagnostics/koru_dil_files.h"

#include <cstdio>

int KORU_DIL_ReadFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -2;
  char buf[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (out.size() + n > limit) {
      ok = false;
      break;
    }
    out.append(buf, n);
  }
  if (ferror(f)) ok = false;
  fclose(f);
  if (!ok) out.clear();
  return ok ? 0 : -2;
}
