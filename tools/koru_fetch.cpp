// koru_fetch URL DEST: downloads one package with the service's download
// manager, resuming from what DEST holds, as the WiFi installer would.
// Exit status 0 when DEST holds the complete package, 1 otherwise, 2 on
// wrong use. The configuration file of the unit is read when present.
#include <cstdio>

#include "network/koru_download_manager.h"
#include "platform/koru_config.h"
#include "wex/qf_log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s URL DEST\n", argv[0]);
    return 2;
  }
  // Only the transfer's own lines: progress, statistics and errors.
  QfLogSetZones(4, 20, 23, 24, 25);
  static KORU_Config config;
  Obj_koru_zellconfig = &config;
  // Without a configuration file the defaults are used.
  (void)KORU_ReadKoruConfig();
  if (KORU_DM_GlobalInit() != 0) return 1;
  Zell9DownLoadManager dm;
  return dm.Zell9DMFileDownLoad(argv[1], argv[2]) == 0 ? 0 : 1;
}
