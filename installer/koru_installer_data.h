// The one record of the update in progress, InstallerData, and its timing
// record InstallTimes.
//
// The record is created at static initialisation and lives until the
// process ends; every update reuses it, each step overwriting the fields it
// needs. "InstallThread" writes it without a lock. Two fields are shared
// with the manager thread and are therefore atomic: the manager reads
// silent_flag and writes s_inVHMInstaller.
//
// The per-package arrays are indexed by the package's position in the
// selected directive section: at most KORU_MAX_PACKAGES packages take part
// in one update, and every writer bounds its index by that.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/koru_lst.h"
#include "formats/koru_version_inf.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"

constexpr uint32_t KORU_MAX_PACKAGES = KORU_LST_MAX_PACKAGES;

// Durations of one update's steps, in seconds.
struct InstallTimes {
  timespec start{};  // CLOCK_MONOTONIC, start of the step being timed
  timespec stop{};   // its end
  double pkg_install_time[KORU_MAX_PACKAGES] = {};  // install package i or run its script
  double pkg_version_time[KORU_MAX_PACKAGES] = {};  // validate its version file
  double copy_time = 0.0;                           // copy or download every package
  uint32_t pkgs_copied = 0;
  int32_t pkg_installed[KORU_MAX_PACKAGES] = {};    // 1: package i was installed in this run
  double total_time = 0.0;
};

class InstallerData {
 public:
  InstallerData();
  InstallerData(const InstallerData&) = delete;
  InstallerData& operator=(const InstallerData&) = delete;

  uint8_t get_transaction_flag() const { return Transaction_flag; }
  uint32_t get_Update_type() const { return Update_type; }
  void set_Update_type(uint32_t type);  // logs "\tUpdate_type is set to %d"
  uint32_t get_UpdateMode_type() const { return UpdateMode_type; }
  void set_UpdateMode_type(uint32_t mode);  // logs "\tUpdateMode_type is set to %d"
  KORU_Lst* get_lstObj_pointer() const { return ObjLst.get(); }
  void set_silent_flag(uint8_t value) { silent_flag = value; }
  // Copies of package i's cache path and file name (empty for i out of range).
  std::string get_copy_path(uint32_t i) const;
  std::string get_packagename(uint32_t i) const;
  std::string get_Pkg_dir() const { return Pkg_dir; }

  // 1 while the directive of the running update has the SilentInstall
  // option: every parse sets it anew (0 when the parse fails). Read by the
  // manager thread.
  std::atomic<uint8_t> silent_flag{0};
  uint32_t cur_pkg_index = 0;  // package being installed
  uint32_t ver_pkg_index = 0;  // package whose version file is being validated
  std::string source_path[KORU_MAX_PACKAGES];    // where package i is taken from
  std::string copy_to_cache[KORU_MAX_PACKAGES];  // package i in the install cache
  std::string open_param[KORU_MAX_PACKAGES];     // its Open value, '\' turned into '/'
  std::string packagename[KORU_MAX_PACKAGES];    // its file name
  int32_t slash_pos = 0;       // scratch: first '/' of an Open value
  std::string trans_lst_path;  // the transaction directive file
  uint8_t prov_flag = 0;       // provisioning flag read or written after a USB provisioning
  uint8_t prov_state = 0;      // provisioning state, likewise
  uint8_t Transaction_flag = 0;  // the directive asks for a transaction
  uint8_t resume_flag = 0;       // the running installation resumes an interrupted one
  std::string Pkg_dir;           // where the packages are copied from; then the install cache
  std::unique_ptr<KORU_Lst> ObjLst;                 // the parsed directive file
  std::unique_ptr<::InstallTimes> InstallTimes;     // timing record
  uint32_t Update_type = 0;                         // KORU_UpdateType in progress
  uint32_t UpdateMode_type = 0;                     // its KORU_UpdateMode
  // Parsed version file of package i, made afresh by each validation run.
  std::unique_ptr<KORU_VersionInf> VersionInf[KORU_MAX_PACKAGES];
  uint8_t revoked[KORU_MAX_PACKAGES] = {};           // named in a revoke list
  uint8_t version_obtained[KORU_MAX_PACKAGES] = {};  // version file extracted and parsed
  uint8_t is_utility[KORU_MAX_PACKAGES] = {};        // a utility package
  uint8_t script_executed = 0;  // a utility's pre- or post-script ran in this run
  uint8_t map_update_flag = 0;  // the directive holds a map package not yet installed

  // Class-wide: set by the manager when the unit entered VHM mode for an
  // installation; cleared when a pop-up utility ends the installation.
  static inline std::atomic<uint8_t> s_inVHMInstaller{0};
};
