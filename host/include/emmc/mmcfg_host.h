// Host-side access to the eMMC stand-in's state of a unit, for the unit
// command and tests.
#pragma once

#include <cstdint>
#include <string>

namespace mmchost {

struct State {
  std::string appsActive = "/dev/hd0t177";
  std::string appsPassive = "/dev/hd0t178";
  std::string ifsActive = "/dev/hd0t180";
  std::string ifsPassive = "/dev/hd0t181";
  int imageUpdate = 0;
  bool togglePending = false;
  uint32_t mloChecksum = 0x4D4C4F31u;
  uint32_t ifsChecksum = 0x49465331u;
  bool failActivePart = false;  // makes mmc_get_active_part fail
};

// The state file of the unit at host path `unitDir`.
std::string StateFile(const std::string& unitDir);
// Reads the state (defaults when the file does not exist yet); false when
// the file exists but cannot be read.
bool Load(const std::string& file, State* state);
// Writes the state atomically (sibling file, flush, rename).
bool Save(const std::string& file, const State& state);

// Plays the boot loader on the unit at `unitDir`: a pending toggle exchanges
// active and passive (whatever the image-update flag says); with the flag
// at 1 the staged images of the image store ("U/fs/images/NAME_new.img")
// replace "NAME.img" and the flag becomes 2.
// `report` (optional) receives one line on what was done. false on failure.
bool Boot(const std::string& unitDir, std::string* report);

}  // namespace mmchost
