// The unit command.
//   koru_unit create DIR [--hd0-kib N]   lay out a fresh unit
//   koru_unit run DIR -- PROGRAM ARGS    run a program inside it (one ignition cycle)
//   koru_unit boot DIR                   play the boot loader between two runs
//   koru_unit remove DIR                 remove it
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emmc/mmcfg_host.h"
#include "unit/sim_unit.h"

static int Usage() {
  fprintf(stderr,
          "usage: koru_unit create DIR [--hd0-kib N]\n"
          "       koru_unit run DIR -- PROGRAM [ARGS...]\n"
          "       koru_unit boot DIR\n"
          "       koru_unit remove DIR\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::string dir = argv[2];
  if (cmd == "create") {
    unit::Layout layout;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "--hd0-kib") == 0) layout.hd0Kib = strtoull(argv[i + 1], nullptr, 10);
      else return Usage();
    }
    std::string err;
    if (!unit::Create(dir, layout, &err)) {
      fprintf(stderr, "koru_unit: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "run") {
    int i = 3;
    if (i < argc && strcmp(argv[i], "--") == 0) ++i;
    if (i >= argc) return Usage();
    std::vector<std::string> args(argv + i, argv + argc);
    return unit::Run(dir, args);
  }
  if (cmd == "boot") {
    // The boot loader: a switch marked with image update 1 takes effect.
    std::string report;
    bool ok = mmchost::Boot(dir, &report);
    fprintf(ok ? stdout : stderr, "koru_unit boot: %s\n", report.c_str());
    return ok ? 0 : 1;
  }
  if (cmd == "remove") return unit::Remove(dir) ? 0 : 1;
  return Usage();
}
