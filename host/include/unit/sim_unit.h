// The simulated head unit: a directory tree laid out like the unit's file
// systems and devices, bound at the target's own absolute paths ("/fs",
// "/pps", "/dev/hd0", "/dev/mcd", "/tmp") in a private mount namespace
// (bubblewrap). The tree persists between runs: one run is one ignition
// cycle.
//
// Layout of a unit directory U:
//   U/fs/...            -> /fs        (images, rwdata, mp, usb0-usb3)
//   U/pps/...           -> /pps       (qnx/mount)
//   U/dev/hd0, hd0tNNN  -> /dev/...   (sparse image files of the eMMC and its partitions)
//   U/dev/mcd/EJECTED   -> /dev/mcd/  (FIFO)
//   U/tmp               -> /tmp
//   U/unit/             host-side state of the stand-ins (settings, eMMC state);
//                       reached through KORU_UNIT_DIR, never by the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace unit {

struct Layout {
  // Size of "/dev/hd0" in KiB (sparse). 7634944 KiB makes an 8 GB unit.
  uint64_t hd0Kib = 15269888;
  // Partition images and their sizes in KiB.
  std::vector<std::pair<std::string, uint64_t>> partitions = {
      {"hd0t177", 8192}, {"hd0t178", 8192}, {"hd0t180", 4096}, {"hd0t181", 4096}};
};

// Unit folders may lie anywhere but under the host's /fs or /pps (relative
// paths are taken against the working folder); a folder that cannot be used
// is refused with a one-line reason naming it.

// Lays out a fresh unit at `dir` (which must not exist yet).
bool Create(const std::string& dir, const Layout& layout, std::string* error);
// Removes a unit's whole tree.
bool Remove(const std::string& dir);
// Creates a new unit directory under `parent` with a unique name.
std::string CreateFresh(const std::string& parent, const Layout& layout, std::string* error);

// Runs argv inside the unit, waits, and returns the exit status as the
// shell would (128+signal for a signal); 125 after a one-line reason on
// stderr when the unit or a folder cannot be used. Inside, the unit's own
// folders stand at /fs, /pps, /dev and /tmp; the unit folder, the working
// folder, the program's folder and `reachable` stay at their host paths even
// where they lie under the host's /tmp or /dev.
int Run(const std::string& dir, const std::vector<std::string>& argv,
        const std::vector<std::string>& reachable = {});

// True inside a unit (the unit's paths are bound).
bool Inside();
// Host path of the unit we are inside, or "".
std::string Dir();
// Host path of a file of the unit's host-side state ("U/unit/<name>").
std::string StatePath(const std::string& name);

// Where fresh units are made: $KORU_UNITS_DIR, else /var/tmp/koru-units.
std::string UnitsParent();

}  // namespace unit
