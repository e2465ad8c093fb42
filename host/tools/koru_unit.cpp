// The unit command.
//   koru_unit create DIR [--hd0-kib N]   lay out a fresh unit
//   koru_unit run DIR -- PROGRAM ARGS    run a program inside it (one ignition cycle)
//   koru_unit trust DIR CA.pem           install CA.pem as the unit's production CA bundle
//   koru_unit boot DIR                   play the boot loader between two runs
//   koru_unit status DIR                 print what the unit runs, as key=value lines
//   koru_unit remove DIR                 remove it
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emmc/mmcfg_host.h"
#include "koru/koru_dps_layout.h"
#include "unit/sim_unit.h"
#include "wex/qf_config_reader.h"

namespace {

// Where the unit keeps what the service reads: the production CA bundle and
// the store of installed version records.
constexpr const char* kProdCaBundle = "/fs/mp/usr/share/kelm_prod_ca_certs.pem";
constexpr const char* kVersionStore = "/fs/rwdata/.Version/";

bool IsUnit(const std::string& dir) {
  struct stat st;
  return stat((dir + "/fs").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         stat((dir + "/unit").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies `src` over `dst` whole or not at all (sibling, flush, rename).
bool CopyFileAtomic(const std::string& src, const std::string& dst, std::string* error) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot read " + src + ": " + strerror(errno);
    return false;
  }
  const std::string tmp = dst + ".tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ok = ok && fsync(out) == 0;
  ok = (close(out) == 0) && ok;
  close(in);
  ok = ok && rename(tmp.c_str(), dst.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + dst + ": " + strerror(errno);
    unlink(tmp.c_str());
  }
  return ok;
}

int Trust(const std::string& dir, const std::string& ca) {
  if (!IsUnit(dir)) {
    fprintf(stderr, "koru_unit: %s is not a unit\n", dir.c_str());
    return 1;
  }
  // A bundle the service could not use is refused here, not found out at
  // the first signature check.
  std::string head(64, '\0');
  FILE* f = fopen(ca.c_str(), "r");
  size_t n = f ? fread(&head[0], 1, head.size(), f) : 0;
  if (f) fclose(f);
  head.resize(n);
  if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    fprintf(stderr, "koru_unit: %s is not a PEM certificate bundle\n", ca.c_str());
    return 1;
  }
  std::string error;
  if (!CopyFileAtomic(ca, dir + kProdCaBundle, &error)) {
    fprintf(stderr, "koru_unit: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// A one-byte item of the unit's provisioning store, read from its hd0 image
// at the item's place counted from the image's end; false when the image is
// missing or too short to hold the store.
bool ReadStoreByte(const std::string& dir, uint32_t item, int* value) {
  const DPS_ItemEntry* entry = DPS_FindItem(item);
  if (!entry || entry->size != 1) return false;
  int fd = open((dir + "/dev/hd0").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint8_t byte = 0;
  const bool ok = fstat(fd, &st) == 0 && st.st_size >= KORU_DPS_AREA_SIZE &&
                  pread(fd, &byte, 1, st.st_size - KORU_DPS_AREA_SIZE + entry->offset) == 1;
  close(fd);
  if (ok) *value = byte;
  return ok;
}

// active_partition, image_update, provisioned (the provisioning state),
// prov_flag (the provisioning flag) and one version.<KPN> line per
// installed record, by part number.
int Status(const std::string& dir) {
  if (!IsUnit(dir)) {
    fprintf(stderr, "koru_unit: %s is not a unit\n", dir.c_str());
    return 1;
  }
  mmchost::State emmc;
  if (!mmchost::Load(mmchost::StateFile(dir), &emmc)) {
    fprintf(stderr, "koru_unit: cannot read the eMMC state of %s\n", dir.c_str());
    return 1;
  }
  int provisioned = 0, provFlag = 0;
  if (!ReadStoreByte(dir, DPS_ITEM_PROV_STATE, &provisioned) || !ReadStoreByte(dir, DPS_ITEM_PROV_FLAG, &provFlag)) {
    fprintf(stderr, "koru_unit: cannot read the provisioning store of %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> versions;
  const std::string store = dir + kVersionStore;
  if (DIR* d = opendir(store.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.find("Version.inf") == std::string::npos) continue;
      struct stat st;
      if (stat((store + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      CQFConfigReader record(store + name);
      std::string kpn = record.GetString("Kelm Part Number");
      if (kpn.empty()) continue;
      versions.emplace_back(kpn, record.GetString("Version Number"));
    }
    closedir(d);
  }
  std::sort(versions.begin(), versions.end());
  printf("active_partition=%s\n", emmc.appsActive.c_str());
  printf("image_update=%d\n", emmc.imageUpdate);
  printf("provisioned=%d\n", provisioned);
  printf("prov_flag=%d\n", provFlag);
  for (const auto& v : versions) printf("version.%s=%s\n", v.first.c_str(), v.second.c_str());
  return 0;
}

}  // namespace

static int Usage() {
  fprintf(stderr,
          "usage: koru_unit create DIR [--hd0-kib N]\n"
          "       koru_unit run DIR -- PROGRAM [ARGS...]\n"
          "       koru_unit trust DIR CA.pem\n"
          "       koru_unit boot DIR\n"
          "       koru_unit status DIR\n"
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
  if (cmd == "trust") {
    if (argc != 4) return Usage();
    return Trust(dir, argv[3]);
  }
  if (cmd == "status") {
    if (argc != 3) return Usage();
    return Status(dir);
  }
  if (cmd == "remove") return unit::Remove(dir) ? 0 : 1;
  return Usage();
}
