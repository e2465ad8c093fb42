// The installation engine's shared record of the update in progress and the
// installer base that reaches it.
//
// Minimal for now: it holds what the directive-file operations (Include,
// transaction file) read and write. The installers and the rest of the
// record's fields follow with the installation engine.
#pragma once

#include <cstdint>
#include <string>

#include "formats/koru_lst.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"

class InstallerData {
 public:
  InstallerData() : ObjLst(new KORU_Lst()) {}
  ~InstallerData() { delete ObjLst; }
  InstallerData(const InstallerData&) = delete;
  InstallerData& operator=(const InstallerData&) = delete;

  uint8_t get_transaction_flag() const { return Transaction_flag; }
  uint32_t get_UpdateMode_type() const { return UpdateMode_type; }
  void set_UpdateMode_type(uint32_t mode) {
    UpdateMode_type = mode;
    KORU_LOG(ZONE_INFO, "\tUpdateMode_type is set to %u", mode);
  }
  KORU_Lst* get_lstObj_pointer() const { return ObjLst; }
  void set_silent_flag(uint8_t value) { silent_flag = value; }

  // Non-zero while the directive file's silent option is in force.
  uint8_t silent_flag = 0;
  // Path of the transaction directive file.
  std::string trans_lst_path;
  // 1 while a transaction is being prepared.
  uint8_t Transaction_flag = 0;
  // The one parsed directive file (owned).
  KORU_Lst* ObjLst;
  uint32_t Update_type = 0;
  uint32_t UpdateMode_type = 0;  // KORU_UpdateMode; 5 none

  // Class-wide: 1 once the unit is in VHM mode.
  static inline uint8_t s_inVHMInstaller = 0;
};

class KORU_Installer {
 public:
  virtual ~KORU_Installer() = default;

  // The one installer-data record of the process; never null.
  static InstallerData* GetInstallerDataObj() { return dataObj; }

  // Created at static initialisation and never destroyed.
  static inline InstallerData* dataObj = new InstallerData();
};
