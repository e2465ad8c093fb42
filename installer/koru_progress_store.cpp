/*
 * Keeps the installation's progress in three shared records and passes changes on to the
 * persistence service. A storing change goes through ChangePersist or ChangeTransaction, or works
 * under a lock of its own, and calls Publish before the lock is released. Reads copy a whole
 * record under the lock, so a caller holds a snapshot that later changes don't touch. Several
 * operations hold the lock while calling a helper that takes it again, so the lock has to let the
 * same thread nest it. The Note functions stop at memory and leave storing to a later publication.
 */
#include "installer/koru_progress_store.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "koru/koru_log.h"
#include "koru/koru_types.h"

namespace koru_progress {
namespace {

// Publishes the records in the order given, every one attempted: true when
// the persistence service took them all. The caller holds the lock.
bool Publish(std::initializer_list<uint32_t> records) {
  // A refusal doesn't end the loop: if the first of two records is refused, the second is still
  // handed over and the result is false.
  bool stored = true;
  for (uint32_t record : records) {
    if (KORU_Write_ImmPersist(record) != eKoruStatusOK) stored = false;
  }
  return stored;
}

// Changes PersistData and publishes `records` (PersistData among them).
template <typename Change>
bool ChangePersist(std::initializer_list<uint32_t> records, Change change) {
  // The lock spans both the change and the publication, so no other holder can alter the record
  // between the two. `records` may also name records that `change` doesn't touch; they are
  // published as they stand.
  KORU_PersistLock lock;
  if (!Obj_PersistData) return false;
  change(*Obj_PersistData);
  return Publish(records);
}

// The TransSession counterpart of ChangePersist. Its record list is fixed, so a change that also
// touches a session record has to take the lock and publish by itself, as StartTransaction does.
template <typename Change>
bool ChangeTransaction(Change change) {
  KORU_PersistLock lock;
  if (!ObjTrans_session) return false;
  change(*ObjTrans_session);
  return Publish({KORU_PERSIST_TRANS_SESSION});
}

// Takes no lock itself: the caller must hold it for the test and for as long as it then uses the
// pointers.
bool AllRecords() { return Obj_PersistData && ObjTrans_session && ObjInstall_session; }

// Changes memory only, under the caller's lock, and leaves the publication to the caller. With
// `keepInstallMark` the install mark and the byte beside it survive, which HandOverTransaction
// needs.
void ClearTransactionRecord(TransSession& t, bool keepInstallMark) {
  t.Transaction_flag = 0;
  if (!keepInstallMark) {
    t.reserved_1 = 0;
    t.Trans_Install_flag = 0;
  }
  t.update_mode = KORU_MODE_NONE;
  memset(t.LST_File_Name, 0, sizeof(t.LST_File_Name));
}

// `dest` is a reference to the array, so sizeof gives 500 and not a pointer's size. A value of 600
// characters is cut to 499 and byte 499 stays 0; one of 11 characters leaves the other 489 bytes
// 0, so no tail of a longer old name remains.
void CopyName(char (&dest)[500], const std::string& value) {
  const size_t n = std::min(value.size(), sizeof(dest) - 1);
  memset(dest, 0, sizeof(dest));
  memcpy(dest, value.data(), n);
}

}  // namespace

// --- Reads -----------------------------------------------------------------

bool PersistExists() {
  KORU_PersistLock lock;
  return Obj_PersistData != nullptr;
}

// Both pointers are tested under one lock, so the answer describes a single moment. TransSession
// is not part of it.
bool SessionRecordsExist() {
  KORU_PersistLock lock;
  return Obj_PersistData && ObjInstall_session;
}

// Two calls may see two different states. Fields that have to agree with each other should be read
// from one returned copy.
PersistData Persist() {
  KORU_PersistLock lock;
  return Obj_PersistData ? *Obj_PersistData : PersistData();
}

TransSession Transaction() {
  KORU_PersistLock lock;
  return ObjTrans_session ? *ObjTrans_session : TransSession();
}

InstallSession Session() {
  KORU_PersistLock lock;
  return ObjInstall_session ? *ObjInstall_session : InstallSession();
}

// Any non-zero flag counts as open, since StartTransaction stores whatever value its caller
// passes.
bool TransactionOpen() { return Transaction().Transaction_flag != 0; }

// The range test comes first, so an index past the marks reads as not installed and never reaches
// the array. The size in bytes serves as the number of marks, which holds for marks one byte wide.
bool Installed(uint32_t i) { return i < sizeof(PersistData::Pkg_Installed_Flag) && Persist().Pkg_Installed_Flag[i]; }

bool SecondPartDue() { return Persist().get_bstart_2ndPartofMap_flag() != 0; }

// strnlen stops at the end of the array, so a name that fills it without a terminator is still
// read within bounds.
std::string SessionDirectivePath() {
  const InstallSession s = Session();
  return std::string(s.LST_File_Name, strnlen(s.LST_File_Name, sizeof(s.LST_File_Name)));
}

// --- Directive and copy ----------------------------------------------------

bool MarkDirectiveParsed(bool silent, uint32_t updateMode) {
  KORU_PersistLock lock;
  // Both records are tested before the first write, so a missing one leaves the other as it was.
  if (!Obj_PersistData || !ObjInstall_session) return false;
  Obj_PersistData->LST_Parse = 1;
  Obj_PersistData->LST_Validation = 1;
  Obj_PersistData->Silent_Install_Flag = silent ? 1 : 0;
  ObjInstall_session->update_mode = updateMode;
  return Publish({KORU_PERSIST_DATA, KORU_PERSIST_INSTALL_SESSION});
}

bool ClearDirectiveMarks() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) {
    p.LST_Parse = 0;
    p.LST_Validation = 0;
  });
}

bool ResetForNewDirective() {
  KORU_PersistLock lock;
  if (!AllRecords()) return false;
  // The outcome is kept rather than returned, so the transaction and session are cleared even when
  // this reset is refused. Publish stands to the left of && further down for the same reason: a
  // false here can't short-circuit it.
  bool stored = KORU_ResetPersistData() == eKoruStatusOK;
  ClearTransactionRecord(*ObjTrans_session, false);
  ObjInstall_session->Install_Status_Flag = 0;
  ObjInstall_session->Transaction_Info_Saved = 0;
  // Set after the reset and before PersistData is published, so that the publication below carries
  // it.
  Obj_PersistData->set_bstart_2ndPartofMap_flag(0);
  // The sessions are stored at once too: a power loss must not leave the old
  // transaction for the next start to act on.
  stored = Publish({KORU_PERSIST_DATA, KORU_PERSIST_TRANS_SESSION, KORU_PERSIST_INSTALL_SESSION}) && stored;
  return stored;
}

// Recording a failure before the work begins means a power loss needs no handler: the stored
// record already says that the copy didn't finish. MarkCopyDone sets the field back to 0.
bool MarkDownloadStarted() {
  KORU_PersistLock lock;
  if (!ObjInstall_session) return false;
  // InstallSession isn't changed here. Publishing it stores what the Note functions left in
  // memory, such as the directive path.
  return ChangePersist({KORU_PERSIST_DATA, KORU_PERSIST_INSTALL_SESSION},
                       [](PersistData& p) { p.ObjSessionStatus.Binary_Download_Failure = 1; });
}

bool MarkDownloadFailed(bool reparse) {
  return ChangePersist({KORU_PERSIST_DATA}, [reparse](PersistData& p) {
    p.ObjSessionStatus.Binary_Download_Failure = 1;
    // Without `reparse` the two directive marks keep their values, so the failure alone doesn't
    // ask for another parse.
    if (reparse) {
      p.LST_Parse = 0;
      p.LST_Validation = 0;
    }
  });
}

bool MarkDownloadStopped(uint32_t i) {
  return ChangePersist({KORU_PERSIST_DATA}, [i](PersistData& p) {
    p.ObjSessionStatus.Pckg_No_Resume_Download = static_cast<int32_t>(i);
    p.ObjSessionStatus.Binary_Download_Failure = 1;
  });
}

bool MarkCopyDone() {
  KORU_PersistLock lock;
  if (!ObjInstall_session) return false;
  const bool stored = ChangePersist({KORU_PERSIST_DATA, KORU_PERSIST_INSTALL_SESSION}, [](PersistData& p) {
    p.Copy_to_cache_flag = 1;
    p.ObjSessionStatus.Binary_Download_Failure = 0;
  });
  // Put back in memory at once, so that a reader of Persist() sees 0 as soon as this returns
  // false. The lock taken above is still held, so no reader sees the 1 in between.
  if (!stored && Obj_PersistData) Obj_PersistData->Copy_to_cache_flag = 0;
  return stored;
}

bool ClearCopyDone() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) { p.Copy_to_cache_flag = 0; });
}

bool MarkCopied(uint32_t i) {
  if (i >= sizeof(PersistData::Pkg_Copied_Flag)) return false;
  return ChangePersist({KORU_PERSIST_DATA}, [i](PersistData& p) { p.Pkg_Copied_Flag[i] = 1; });
}

// Leaves Copy_to_cache_flag alone; ClearCopyDone is the operation that reopens the copy step as a
// whole.
bool ClearCopied(uint32_t i) {
  if (i >= sizeof(PersistData::Pkg_Copied_Flag)) return false;
  return ChangePersist({KORU_PERSIST_DATA}, [i](PersistData& p) { p.Pkg_Copied_Flag[i] = 0; });
}

bool ResetPackageSizes() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) {
    p.Pkg_Total_Size = 0;
    p.Pkg_Downloaded_Size = 0;
    p.Pkg_Remaining_Size = 0;
  });
}

// --- Validation and installation -------------------------------------------

bool MarkVersionRead(uint32_t i) {
  if (i >= sizeof(PersistData::Pkg_VersionInfo_Flag)) return false;
  KORU_PersistLock lock;
  // ChangePersist tests PersistData only, so the session is tested here, under a lock that stays
  // held across the call.
  if (!ObjInstall_session) return false;
  return ChangePersist({KORU_PERSIST_DATA, KORU_PERSIST_INSTALL_SESSION},
                       [i](PersistData& p) { p.Pkg_VersionInfo_Flag[i] = 1; });
}

bool MarkValidated() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) { p.Version_Validation_Flag = 1; });
}

bool MarkInstalled(uint32_t i, Staged staged, bool imagePackage) {
  if (i >= sizeof(PersistData::Pkg_Installed_Flag)) return false;
  KORU_PersistLock lock;
  if (imagePackage && !ObjInstall_session) return false;
  auto change = [&](PersistData& p) {
    p.Pkg_Installed_Flag[i] = 1;
    // An empty value leaves an earlier package's entry standing. If package 0 stages tag 2 and
    // package 1 stages only images, Apps_Staged stays 2 and Images_Staged becomes 1; ClearStaged
    // takes both back.
    if (staged.appsTag) p.Apps_Staged = staged.appsTag;
    if (staged.images) p.Images_Staged = 1;
  };
  if (imagePackage) return ChangePersist({KORU_PERSIST_DATA, KORU_PERSIST_INSTALL_SESSION}, change);
  return ChangePersist({KORU_PERSIST_DATA}, change);
}

bool ForgetPackage(uint32_t i) {
  if (i >= sizeof(PersistData::Pkg_Copied_Flag)) return false;
  return ChangePersist({KORU_PERSIST_DATA}, [i](PersistData& p) {
    // The two step flags speak for the whole set of packages, so they can't stay set once one
    // package has to be taken again.
    p.Copy_to_cache_flag = 0;
    p.Version_Validation_Flag = 0;
    p.Pkg_VersionInfo_Flag[i] = 0;
    p.Pkg_Copied_Flag[i] = 0;
  });
}

bool ClearStaged() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) {
    p.Apps_Staged = 0;
    p.Images_Staged = 0;
  });
}

bool SetSecondPartDue(uint8_t value) {
  return ChangePersist({KORU_PERSIST_DATA}, [value](PersistData& p) { p.set_bstart_2ndPartofMap_flag(value); });
}

// Changes nothing itself: it is the way to store what the Note functions set in InstallSession.
bool PublishSession() {
  KORU_PersistLock lock;
  return ObjInstall_session && Publish({KORU_PERSIST_INSTALL_SESSION});
}

bool MarkInstallCompleted(uint8_t installStatus, uint32_t updateMode) {
  KORU_PersistLock lock;
  if (!Obj_PersistData || !ObjInstall_session) return false;
  ObjInstall_session->Install_Status_Flag = installStatus;
  ObjInstall_session->Transaction_Info_Saved = 0;
  ObjInstall_session->update_mode = updateMode;
  // The session goes out before Install_flag is set, so a power loss between the two publications
  // can't leave a stored Install_flag whose session status was never handed over.
  const bool session = Publish({KORU_PERSIST_INSTALL_SESSION});
  Obj_PersistData->Install_flag = 1;
  return Publish({KORU_PERSIST_DATA}) && session;
}

// --- Transaction ------------------------------------------------------------

bool ResetTransaction() {
  const bool stored = ChangeTransaction([](TransSession& t) { ClearTransactionRecord(t, false); });
  KORU_LOG(ZONE_INFO, "Transaction Session is reset");
  return stored;
}

bool MarkTransactionInstalled() {
  KORU_PersistLock lock;
  // Having no transaction to mark is not a lost save, so a caller that stops on false goes on
  // here.
  if (!ObjTrans_session || !ObjTrans_session->Transaction_flag) return true;
  ObjTrans_session->Trans_Install_flag = 1;
  KORU_LOG(ZONE_INFO, "Trans Install is set");
  return Publish({KORU_PERSIST_TRANS_SESSION});
}

bool StartTransaction(uint8_t flag, uint32_t updateMode, const std::string& directive,
                      const std::string& sessionDirective) {
  KORU_PersistLock lock;
  if (!ObjTrans_session || !ObjInstall_session) return false;
  ObjTrans_session->Transaction_flag = flag;
  // Drops the install mark of an earlier transaction, which HandOverTransaction may have kept.
  ObjTrans_session->Trans_Install_flag = 0;
  ObjTrans_session->update_mode = updateMode;
  CopyName(ObjTrans_session->LST_File_Name, directive);
  // An empty name leaves the session's existing path in place instead of blanking it.
  if (!sessionDirective.empty()) CopyName(ObjInstall_session->LST_File_Name, sessionDirective);
  KORU_LOG(ZONE_LST_INFO, "Transaction Flag %d", ObjTrans_session->Transaction_flag);
  KORU_LOG(ZONE_LST_INFO, "LST Filename ImmPersist %s", ObjTrans_session->LST_File_Name);
  return Publish({KORU_PERSIST_TRANS_SESSION, KORU_PERSIST_INSTALL_SESSION});
}

bool HandOverTransaction() {
  KORU_PersistLock lock;
  if (!ObjTrans_session || !ObjInstall_session) return false;
  ObjInstall_session->Transaction_Info_Saved = 1;
  // Published before the transaction is cleared: a power loss in between leaves both the note and
  // the old transaction, not neither.
  const bool session = Publish({KORU_PERSIST_INSTALL_SESSION});
  KORU_LOG(ZONE_INFO, "Transaction info saved");
  ClearTransactionRecord(*ObjTrans_session, true);
  return Publish({KORU_PERSIST_TRANS_SESSION}) && session;
}

bool ResetForNewManifest() {
  KORU_PersistLock lock;
  if (!AllRecords()) return false;
  // Each step runs whatever the one before it returned, and `stored` gathers the outcomes. The
  // step flags and the consumer-update block are left to the two reset calls; this function
  // publishes only the transaction and session.
  bool stored = KORU_ResetPersistData() == eKoruStatusOK;
  stored = KORU_ResetCUPersistData() == eKoruStatusOK && stored;
  ClearTransactionRecord(*ObjTrans_session, false);
  ObjInstall_session->Install_Status_Flag = 0;
  stored = Publish({KORU_PERSIST_TRANS_SESSION}) && stored;
  ObjInstall_session->Transaction_Info_Saved = 0;
  return Publish({KORU_PERSIST_INSTALL_SESSION}) && stored;
}

// --- Consumer update ---------------------------------------------------------

bool MarkManifestConsumed() {
  // Only PersistData is changed; the check date and the ignition count are published alongside it.
  return ChangePersist({KORU_PERSIST_DATA, KORU_PERSIST_SYSTEM_DATE, KORU_PERSIST_IGNITION_COUNT},
                       [](PersistData& p) { p.ObjSessionStatus.WCU_Success_Post_DIL = 1; });
}

bool ClearPostDilDue() {
  return ChangePersist({KORU_PERSIST_DATA}, [](PersistData& p) { p.ObjSessionStatus.WCU_Success_Post_DIL = 0; });
}

// --- In memory only ---------------------------------------------------------

void NoteInstallStatus(uint8_t status) {
  // A missing record is passed over silently, as the function has no result to report it with.
  KORU_PersistLock lock;
  if (ObjInstall_session) ObjInstall_session->Install_Status_Flag = status;
}

void NoteTransactionInfoSaved(uint8_t saved) {
  KORU_PersistLock lock;
  if (ObjInstall_session) ObjInstall_session->Transaction_Info_Saved = saved;
}

// Differs from ClearDirectiveMarks in that nothing is published: after a power loss the marks read
// as they were last stored.
void NoteDirectiveToParse() {
  KORU_PersistLock lock;
  if (!Obj_PersistData) return;
  Obj_PersistData->LST_Parse = 0;
  Obj_PersistData->LST_Validation = 0;
}

void NoteWakeUp(uint8_t wakeUp) {
  KORU_PersistLock lock;
  if (Obj_PersistData) Obj_PersistData->WakeUp_flag = wakeUp;
}

void NoteUpdateType(uint32_t updateType) {
  KORU_PersistLock lock;
  if (Obj_PersistData) Obj_PersistData->update_type = updateType;
}

// The path takes effect for SessionDirectivePath at once, but survives a power loss only after
// InstallSession is next published.
void NoteSessionDirectivePath(const std::string& path) {
  KORU_PersistLock lock;
  if (ObjInstall_session) CopyName(ObjInstall_session->LST_File_Name, path);
}

}  // namespace koru_progress
