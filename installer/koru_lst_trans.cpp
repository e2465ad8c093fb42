// Include option, transaction directive file and renaming of a processed
// directive file.
#include "installer/koru_lst_trans.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "installer/koru_installer.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_persist.h"

namespace {

// Works on the parsed directive held by the installer data: it merges packages of other sections
// into the selected one, or sets a section aside in a transaction directive file. The Include
// decision walks from the selected section towards the ALL section and takes, at each step, either
// the append path or the transaction path. The transaction path sets the flag first, then writes a
// temporary file, keeps a copy of the source directive where needed, moves the file into place and
// last stores the progress record. Renaming a processed directive is a separate step that touches
// files only.
constexpr int kStatusOk = 0;
constexpr int kStatusFail = -2;

// Renamed directive files: P.old, then P.old1 .. P.old49; the last name
// (P.old50) replaces whatever is there.
constexpr int kRenameTries = 50;

// Writes one section of a transaction directive file. The options line has
// no line end: the next section's leading LF ends it, and the file ends
// without one.
bool WriteSection(FILE* file, const KORU_Section_tag& s, bool twoPasses) {
  // The leading LF gives the first section an empty line at the top of the file; for a second
  // section it ends the open options line instead, so no empty line appears between the two.
  bool ok = fprintf(file, "\n%s\n", s.Section_Name.c_str()) >= 0;
  int count = s.Open_count < KORU_LST_MAX_PACKAGES ? s.Open_count : KORU_LST_MAX_PACKAGES;
  // Keys in the file count from 1 while the arrays count from 0: Item[0] is written as "Item1",
  // Item[1] as "Item2".
  for (int n = 1; n <= count && ok; ++n) {
    ok = fprintf(file, "%s%d = %s\n", "Item", n, s.Item[n - 1].c_str()) >= 0 &&
         fprintf(file, "%s%d = %s\n", "Open", n, s.Open[n - 1].c_str()) >= 0;
  }
  if (ok) ok = fprintf(file, "%s = ", "Options") >= 0;
  if (ok && s.SilentInstall) ok = fprintf(file, "%s ,", "SilentInstall") >= 0;
  if (ok && s.AutoInstall) ok = fprintf(file, "%s , ", "AutoInstall") >= 0;
  if (ok && s.Delay) ok = fprintf(file, "%s , ", "Delay") >= 0;
  if (ok && s.RenameLst) ok = fprintf(file, "%s , ", "RenameLst") >= 0;
  // Include and Transaction are written only when two sections go into the file; a file of one
  // section carries neither option.
  if (twoPasses) {
    if (ok && s.Include) ok = fprintf(file, "%s , ", "Include") >= 0;
    if (ok && s.Transaction) ok = fprintf(file, "%s , ", "Transaction") >= 0;
  }
  return ok;
}

// A transaction on `slot` (1 Build_No, 4 ALL). The result of the Include
// decision stays -2 whatever happens here.
void HandleTransaction(KORU_Installer* installer, int slot, const std::string& path) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (slot == KORU_SECTION_BUILD_NO) {
    KORU_LOG(ZONE_LST_INFO, "Transaction option is set in Build Version Section");
  } else {
    KORU_LOG(ZONE_LST_INFO, "Transaction option is set in ALL Version Section");
  }
  // The mode is stored with the transaction record later, so without a mode no file is written.
  // The transaction flag is not touched on this path either.
  if (data->get_UpdateMode_type() == KORU_MODE_NONE) {
    if (slot == KORU_SECTION_BUILD_NO) {
      KORU_LOG(ZONE_WARN, "Invalid update Mode type!");
    } else {
      KORU_LOG(ZONE_WARN, "Invalid update mode type");
    }
    return;
  }
  // KORU_CreateLSTFile may change its path argument to the P.old name; the copy keeps that change
  // from the caller of the Include decision.
  std::string lstPath = path;
  if (KORU_SetTransactionOption(installer, slot, lstPath) == kStatusOk) {
    KORU_LOG(ZONE_LST_INFO, "Transaction option is handled");
  } else {
    KORU_LOG(ZONE_LST_ERR, "Error in handling the transaction option");
  }
}

// The ALL rule of the Include decision.
int ApplyAllRule(KORU_Installer* installer, KORU_Lst* lst, const std::string& path) {
  KORU_Section_tag* all = lst->get_Section(KORU_SECTION_ALL);
  if (!lst->get_all_flag() || all == nullptr) return kStatusFail;
  KORU_LOG(ZONE_LST_INFO, "The ALL Version Section exists");
  if (!all->Include) {
    KORU_LOG(ZONE_LST_INFO, "Include option is not set in All Version Section");
    return kStatusFail;
  }
  // Tested before the append: packages of a section with its own transaction must not also enter
  // the selected section.
  if (all->Transaction) {
    HandleTransaction(installer, KORU_SECTION_ALL, path);
    return kStatusFail;
  }
  return koru_set_and_print_values(installer, KORU_SECTION_ALL);
}

}  // namespace

int koru_set_and_print_values(KORU_Installer* /*installer*/, int sourceSlot) {
  KORU_Lst* lst = KORU_Installer::GetInstallerDataObj()->get_lstObj_pointer();
  KORU_Section_tag* dest = lst->get_Section(lst->get_Section_version_value());
  KORU_Section_tag* src = lst->get_Section(sourceSlot);
  // A section must not be appended to itself: the loop below is bounded by src->Open_count, which
  // would grow with every package added and never be reached.
  if (dest == nullptr || src == nullptr || dest == src) {
    KORU_LOG(ZONE_LST_ERR, "No section to append from slot %d", sourceSlot);
    return kStatusFail;
  }
  // All or nothing: a package left out would silently not be installed.
  if (dest->Open_count < 0 || src->Open_count < 0 ||
      dest->Open_count + src->Open_count > KORU_LST_MAX_PACKAGES) {
    KORU_LOG(ZONE_LST_ERR,
             "Include of %s refused: %d and %d packages exceed the %d a section can hold",
             src->Section_Name.c_str(), dest->Open_count, src->Open_count, KORU_LST_MAX_PACKAGES);
    return kStatusFail;
  }
  for (int i = 0; i < src->Open_count; ++i) {
    int at = dest->Open_count;
    dest->Item[at] = src->Item[i];
    dest->Open[at] = src->Open[i];
    // The count is raised only after both strings are in place. New packages go behind the
    // existing ones, so with 3 present the first new one takes index 3 and the earlier positions
    // stay valid.
    dest->Open_count = at + 1;
    KORU_LOG(ZONE_LST_INFO, "%d Item Parameter %s", dest->Open_count, dest->Item[at].c_str());
    KORU_LOG(ZONE_LST_INFO, "%d Open Parameter %s", dest->Open_count, dest->Open[at].c_str());
  }
  return kStatusOk;
}

int KORU_SetIncludeOption(KORU_Installer* installer, const std::string& path) {
  KORU_Lst* lst = KORU_Installer::GetInstallerDataObj()->get_lstObj_pointer();
  int preferred = lst->get_Section_version_value();

  if (preferred == KORU_SECTION_IMAGE_VERSION) {
    KORU_LOG(ZONE_LST_INFO, "The Section is of type Image Version");
    KORU_LOG(ZONE_LST_INFO, "Check for Include option in Build Version and ALL Version");
    KORU_Section_tag* build = lst->get_Section(KORU_SECTION_BUILD_NO);
    if (!lst->get_build_no_flag() || build == nullptr) return ApplyAllRule(installer, lst, path);
    KORU_LOG(ZONE_LST_INFO, "The Build Version Section exists");
    // A Build_No transaction settles the decision at once. The ALL section is not appended here,
    // because KORU_CreateLSTFile writes it into the same transaction file when it exists.
    if (build->Include && build->Transaction) {
      HandleTransaction(installer, KORU_SECTION_BUILD_NO, path);
      return kStatusFail;
    }
    // Transaction alone has no effect: without Include the Build_No section is passed over and
    // only the ALL rule can still add packages.
    if (!build->Include) {
      if (!lst->get_all_flag()) {
        KORU_LOG(ZONE_LST_INFO, "Include option is not set in Build Version Section");
        return kStatusFail;
      }
      return ApplyAllRule(installer, lst, path);
    }
    int result = koru_set_and_print_values(installer, KORU_SECTION_BUILD_NO);
    // An ALL section that carries a transaction is left alone here.
    KORU_Section_tag* all = lst->get_Section(KORU_SECTION_ALL);
    // Tried even when the Build_No append failed, and its success does not turn an earlier -2 into
    // 0. The limit counts what was just added: 3 selected and 4 from Build_No make 7, leaving room
    // for 3 from ALL.
    if (lst->get_all_flag() && all != nullptr && all->Include && !all->Transaction) {
      KORU_LOG(ZONE_LST_INFO, "The ALL Version Section exists");
      if (koru_set_and_print_values(installer, KORU_SECTION_ALL) != kStatusOk) result = kStatusFail;
    }
    return result;
  }
  if (preferred == KORU_SECTION_BUILD_NO) {
    KORU_LOG(ZONE_LST_INFO, "The Section is of type Build Version");
    KORU_LOG(ZONE_LST_INFO, "Check for Include option in ALL Version");
    return ApplyAllRule(installer, lst, path);
  }
  // With any other section selected, ALL included, there is nothing further to append from.
  return kStatusFail;
}

int KORU_SetTransactionOption(KORU_Installer* installer, int slot, std::string& path) {
  // Set before the file is made, because KORU_CreateLSTFile passes this flag on to the stored
  // transaction record.
  KORU_Installer::GetInstallerDataObj()->Transaction_flag = 1;
  if (KORU_CreateLSTFile(installer, slot, path) == kStatusOk) {
    KORU_LOG(ZONE_LST_INFO, "Success in creating the LST File");
    return kStatusOk;
  }
  KORU_LOG(ZONE_LST_ERR, "Error in Creating the LST File");
  return kStatusFail;
}

int KORU_CreateLSTFile(KORU_Installer* /*installer*/, int slot, std::string& path) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_Lst* lst = data->get_lstObj_pointer();
  KORU_Section_tag* section = lst->get_Section(slot);
  if (section == nullptr) {
    KORU_LOG(ZONE_LST_ERR, "No section in slot %d", slot);
    return kStatusFail;
  }
  const std::string target = path + ".trans";
  const std::string temp = target + ".temp";

  KORU_Section_tag* all = lst->get_Section(KORU_SECTION_ALL);
  // The mere presence of an ALL section selects two passes for Build_No; its Include and
  // Transaction options are not looked at here.
  const int loops = (slot == KORU_SECTION_BUILD_NO && lst->get_all_flag() && all != nullptr) ? 2 : 1;
  KORU_LOG(ZONE_LST_INFO, "Loop cnt is %d", loops);

  FILE* file = fopen(temp.c_str(), "w");
  if (file == nullptr) {
    KORU_LOG(ZONE_LST_ERR, "Unable to open LST File %s ..", temp.c_str());
    return kStatusFail;
  }
  bool written = WriteSection(file, *section, loops == 2);
  if (written && loops == 2) {
    KORU_LOG(ZONE_LST_INFO, "Handling Multiple Transaction");
    written = WriteSection(file, *all, true);
  }
  // fprintf may only fill the buffer, so a full disk can show first at fflush or fclose. Both
  // results count, and fclose runs even after a failed write so that the handle is released.
  if (written) written = fflush(file) == 0;
  if (fclose(file) != 0) written = false;

  bool ok = written;
  if (!written) KORU_LOG(ZONE_LST_ERR, "Unable to write LST File %s ..", temp.c_str());

  // The transaction's directive name, and the companion both records name
  // once the directive is kept for the second phase; stored with the file.
  std::string transName = data->trans_lst_path;
  std::string sessionName;

  if (ok && (lst->get_Section_version_value() == KORU_SECTION_IMAGE_VERSION || loops == 2)) {
    if (KORU_IsFilePresent(path.c_str()) != 0) {
      KORU_LOG(ZONE_LST_ERR, "%s file not present", path.c_str());
      ok = false;
    } else {
      // A path that already contains ".old" serves as its own companion: nothing is copied, and
      // the path and both recorded names stay as they were.
      const bool ownCompanion = path.find(".old") != std::string::npos;
      const std::string companion = ownCompanion ? path : path + ".old";
      KORU_LOG(ZONE_LST_INFO, "LST Filename in Cache %s", companion.c_str());
      if (!ownCompanion) {
        if (KORU_CopyFile(path.c_str(), companion.c_str()) != 0) {
          KORU_LOG(ZONE_LST_ERR, "Error: failed to copy from %s to %s", path.c_str(), companion.c_str());
          ok = false;
        } else {
          KORU_LOG(ZONE_LST_INFO, "Copied file from %s to %s", path.c_str(), companion.c_str());
          // Changed only after the copy succeeded, so path and both recorded names never point to
          // a companion that was not made.
          path = companion;
          transName = companion;
          sessionName = companion;
        }
      }
    }
  }

  // The sibling is flushed to storage before it is moved over its target, or
  // a power loss could leave an empty transaction file.
  if (ok && KORU_CommitFileAtomic(temp.c_str(), target.c_str()) == 0) {
    // Stored only once the file is in place, so the record cannot announce a transaction whose
    // file is still unfinished.
    if (!koru_progress::StartTransaction(data->Transaction_flag, data->UpdateMode_type, transName, sessionName)) {
      KORU_LOG(ZONE_LST_ERR, "SWHOOK:: The transaction could not be stored");
      return kStatusFail;
    }
    KORU_LOG(ZONE_LST_INFO, "Transaction Session is saved");
    return kStatusOk;
  }
  // Clean-up: a sibling left behind is overwritten by the next attempt.
  (void)KORU_RemoveFile(temp.c_str());
  KORU_LOG(ZONE_LST_ERR, "SWHOOK:: Error Occurred during creation of .trans file");
  return kStatusFail;
}

// Success is 1 and failure 0, unlike the 0 and -2 of the other functions here; callers must test
// for 0 as the failure.
int KORU_Rename_Lst(const std::string& path) {
  std::string target = path + ".old";
  // KORU_IsFilePresent gives 0 for a file that exists, so the loop goes on while the name is
  // taken. With P.old and P.old1 present it stops at P.old2. After k = 49 it ends without testing
  // P.old49, which is why the name is tested once more below.
  for (int k = 1; k < kRenameTries && KORU_IsFilePresent(target.c_str()) == 0; ++k) {
    target = path + ".old" + std::to_string(k);
  }
  // Every name up to P.old49 is taken: P.old50 is replaced.
  if (KORU_IsFilePresent(target.c_str()) == 0) target = path + ".old" + std::to_string(kRenameTries);
  if (KORU_RenameFile(path.c_str(), target.c_str()) == 0) {
    KORU_LOG(ZONE_LST_INFO, "LST File is renamed as %s", target.c_str());
    return 1;
  }
  KORU_LOG(ZONE_LST_ERR, "Error in Renaming the LST file from %s to %s", path.c_str(), target.c_str());
  return 0;
}
