// eMMC partition configuration library stand-in, its state kept in the unit
// (see emmc/mmcfg.h).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "host_files.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"

namespace mmchost {

// Keeps the partition configuration in a key=value text file and simulates the boot that acts on
// it. Each mmc_ call loads the file into a fresh State under one mutex, reads or changes it, and
// the setters write it back, so nothing is cached between calls. Setting the image update mark or
// toggling only records a request; Boot later swaps the partition names and renames the staged
// images. An empty unit directory gives an empty path, which Load and Save both refuse.
std::string StateFile(const std::string& unitDir) { return unitDir.empty() ? "" : unitDir + "/unit/emmc.cfg"; }

bool Load(const std::string& file, State* state) {
  *state = State();
  if (file.empty()) return false;
  std::ifstream in(file);
  // A missing file succeeds with the defaults, but a file that exists and cannot be opened fails,
  // which keeps callers from saving defaults over it.
  if (!in) return access(file.c_str(), F_OK) != 0;  // not there yet: the defaults
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Only the first '=' splits, so a value may contain more of them. Lines without one and
    // unknown keys are skipped, and the last duplicate wins.
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "apps_active") state->appsActive = v;
    else if (k == "apps_passive") state->appsPassive = v;
    else if (k == "ifs_active") state->ifsActive = v;
    else if (k == "ifs_passive") state->ifsPassive = v;
    else if (k == "image_update") state->imageUpdate = atoi(v.c_str());
    else if (k == "toggle_pending") state->togglePending = atoi(v.c_str()) != 0;
    else if (k == "mlo_checksum") state->mloChecksum = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (k == "ifs_checksum") state->ifsChecksum = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (k == "fail_active_part") state->failActivePart = atoi(v.c_str()) != 0;
  }
  return true;
}

bool Save(const std::string& file, const State& s) {
  if (file.empty()) return false;
  std::ostringstream out;
  // Checksums carry a 0x prefix because Load parses them with base 0: 255 is written as 0xff and
  // reads back as 255.
  out << "apps_active=" << s.appsActive << "\n"
      << "apps_passive=" << s.appsPassive << "\n"
      << "ifs_active=" << s.ifsActive << "\n"
      << "ifs_passive=" << s.ifsPassive << "\n"
      << "image_update=" << s.imageUpdate << "\n"
      << "toggle_pending=" << (s.togglePending ? 1 : 0) << "\n"
      << "mlo_checksum=0x" << std::hex << s.mloChecksum << "\n"
      << "ifs_checksum=0x" << s.ifsChecksum << std::dec << "\n"
      << "fail_active_part=" << (s.failActivePart ? 1 : 0) << "\n";
  std::string text = out.str();
  return hostfiles::WriteFileAtomic(file, text.data(), text.size(), 0644);
}

// The boot takes the staged images of the image store into use:
// "NAME_new.img" replaces "NAME.img". The number taken.
int TakeStagedImages(const std::string& store) {
  int taken = 0;
  DIR* dir = opendir(store.c_str());
  if (!dir) return 0;
  const std::string suffix = "_new.img";
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // The size test also rejects a bare "_new.img", which has no NAME part. "a_new.img" passes and
    // becomes "a.img".
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string target = name.substr(0, name.size() - suffix.size()) + ".img";
    // The paths are joined without a separator, so store must end in a slash. rename replaces an
    // existing target, and a failed one is just not counted.
    if (rename((store + name).c_str(), (store + target).c_str()) == 0) ++taken;
  }
  closedir(dir);
  if (taken > 0) {
    // Syncing the directory makes the renames themselves durable, not just the file contents.
    int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  return taken;
}

bool Boot(const std::string& unitDir, std::string* report) {
  std::string file = StateFile(unitDir);
  State s;
  if (!Load(file, &s)) {
    if (report) *report = "cannot read " + file;
    return false;
  }
  // A toggle takes effect at the next boot on its own; the image-update
  // mark only decides whether the staged images are taken into use.
  std::string what;
  // Both pairs swap together, and the flag is cleared so that the following boot does not swap
  // them back.
  if (s.togglePending) {
    std::swap(s.appsActive, s.appsPassive);
    std::swap(s.ifsActive, s.ifsPassive);
    s.togglePending = false;
    what = "switched: active " + s.appsActive + " and " + s.ifsActive;
  }
  // Moving the mark on to IMG_UPDATE_SWITCHED keeps a later boot from taking images again until
  // they are marked anew.
  if (s.imageUpdate == IMG_UPDATE_MARKED) {
    if (what.empty()) what = "images marked, no partition switch";
    s.imageUpdate = IMG_UPDATE_SWITCHED;
    const int taken = TakeStagedImages(unitDir + "/fs/images/");
    if (taken > 0) what += ", " + std::to_string(taken) + " staged image(s) taken into use";
  } else if (what.empty()) {
    what = "nothing marked (image update " + std::to_string(s.imageUpdate) + ")";
  } else {
    what += ", images not marked";
  }
  // Saving happens even when nothing was marked, so a first boot creates the file from the
  // defaults.
  if (!Save(file, s)) {
    if (report) *report = "cannot write " + file;
    return false;
  }
  if (report) *report = what;
  return true;
}

}  // namespace mmchost

namespace {
// Held across the whole load, change and save, so that two threads cannot overwrite each other's
// update.
std::mutex g_mutex;

std::string MyStateFile() { return mmchost::StateFile(unit::Dir()); }

void CopyName(char* dst, const std::string& src) {
  // Longer names are cut to leave room for the terminator; dst must hold MMC_PART_NAME_SIZE bytes.
  size_t n = src.size() < static_cast<size_t>(MMC_PART_NAME_SIZE - 1) ? src.size() : MMC_PART_NAME_SIZE - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}
}  // namespace

int mmc_get_active_part(char* active, char* passive) {
  if (!active || !passive) return -1;
  // Emptied before loading, so a caller sees empty strings on later failures.
  active[0] = passive[0] = '\0';
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  // fail_active_part in the state file forces this call alone to fail.
  if (!mmchost::Load(MyStateFile(), &s) || s.failActivePart) return -1;
  CopyName(active, s.appsActive);
  CopyName(passive, s.appsPassive);
  return 0;
}

int mmc_get_image_update(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  if (!mmchost::Load(MyStateFile(), &s)) return -1;
  return s.imageUpdate;
}

int mmc_set_image_update(int value) {
  // Out-of-range values are refused before the file is touched.
  if (value < IMG_UPDATE_NOT_PENDING || value > IMG_UPDATE_POST_PROC_1) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  std::string file = MyStateFile();
  if (!mmchost::Load(file, &s)) return -1;
  s.imageUpdate = value;
  return mmchost::Save(file, s) ? 0 : -1;
}

int mmc_toggle_apps_ifs(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  std::string file = MyStateFile();
  if (!mmchost::Load(file, &s)) return -1;
  // Flips the request, so two calls before a boot cancel out. The active names stay unchanged
  // until Boot.
  s.togglePending = !s.togglePending;
  return mmchost::Save(file, s) ? 0 : -1;
}

uint32_t mmc_get_mlo_checksum(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  // Zero also reports a failed load, so callers cannot tell it from a stored zero.
  if (!mmchost::Load(MyStateFile(), &s)) return 0;
  return s.mloChecksum;
}

uint32_t mmc_get_ifs_checksum(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  mmchost::State s;
  if (!mmchost::Load(MyStateFile(), &s)) return 0;
  return s.ifsChecksum;
}
