// The installation's progress records (PersistData, TransSession and
// InstallSession) as the installation engine and the network installers
// use them. Nothing else of those layers touches the records.
//
// A read returns a copy taken under the records' lock (a record that does
// not exist yet reads as its defaults). A change is one named operation: it
// takes the lock, changes the fields, publishes the changed records to the
// persistence service while it still holds the lock, and returns whether
// every publication was taken; false also when a record it changes does
// not exist (nothing is changed then). A change that was not stored stays
// in memory, and the record's next publication stores it. The caller
// decides what a lost save costs: a step whose progress a resume relies on
// fails on false.
//
// The Note operations change a field in memory only; the record's next
// publication stores it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/koru_persist.h"

namespace koru_progress {

// --- Reads -----------------------------------------------------------------
bool PersistExists();        // PersistData has been created
bool SessionRecordsExist();  // PersistData and InstallSession have been created
PersistData Persist();
TransSession Transaction();
InstallSession Session();
bool TransactionOpen();
bool Installed(uint32_t i);  // the installed mark of package i
bool SecondPartDue();        // the second part of a two-part map is due

// The install session's directive path (empty without the record).
std::string SessionDirectivePath();

// --- Directive and copy ----------------------------------------------------
// The directive was parsed: LST_Parse and LST_Validation 1, the silent flag,
// the session's update mode. PersistData and InstallSession.
[[nodiscard]] bool MarkDirectiveParsed(bool silent, uint32_t updateMode);
// LST_Parse and LST_Validation 0, so that the next attempt parses again.
[[nodiscard]] bool ClearDirectiveMarks();
// A new directive file replaces the old one: the step flags and package
// marks (KORU_ResetPersistData), the transaction, the session's status and
// transaction-saved flag and the second-part flag. All three records.
[[nodiscard]] bool ResetForNewDirective();
// The copy or download starts: Binary_Download_Failure 1 until it ends.
// PersistData and InstallSession.
[[nodiscard]] bool MarkDownloadStarted();
// The copy or download failed (Binary_Download_Failure 1); with
// `reparse` the directive marks are cleared too. PersistData.
[[nodiscard]] bool MarkDownloadFailed(bool reparse);
// A network download stopped at package i: it resumes there. PersistData.
[[nodiscard]] bool MarkDownloadStopped(uint32_t i);
// Every package is in the cache: Copy_to_cache_flag 1,
// Binary_Download_Failure 0. PersistData and InstallSession; when either
// was not stored the copy flag goes back to 0, so nothing installs on it.
[[nodiscard]] bool MarkCopyDone();
// Copy_to_cache_flag 0: the next attempt copies again. PersistData.
[[nodiscard]] bool ClearCopyDone();
// Package i is in the cache (or is to be installed from the stick).
// PersistData.
[[nodiscard]] bool MarkCopied(uint32_t i);
[[nodiscard]] bool ClearCopied(uint32_t i);
// A phone-link package started afresh: its sizes count from zero.
[[nodiscard]] bool ResetPackageSizes();

// --- Validation and installation -------------------------------------------
// The version file of package i was read. PersistData and InstallSession.
[[nodiscard]] bool MarkVersionRead(uint32_t i);
// Every version file was read: Version_Validation_Flag 1. PersistData.
[[nodiscard]] bool MarkValidated();
// What a package staged for the next switch.
struct Staged {
  uint8_t appsTag = 0;  // KORU_PartitionTag of the application's partition, 0 none
  bool images = false;
};
// Package i is installed; what it staged is recorded with the mark, in the
// same publication. PersistData, and InstallSession after an image package.
[[nodiscard]] bool MarkInstalled(uint32_t i, Staged staged = Staged(), bool imagePackage = false);
// Package i failed to install: its copy and validation marks and the
// copy and validation flags are cleared, so that a later attempt takes it
// again. PersistData.
[[nodiscard]] bool ForgetPackage(uint32_t i);
// Nothing staged waits for a switch any more. PersistData.
[[nodiscard]] bool ClearStaged();
// The second part of a two-part map is due (1) or not (0). PersistData.
[[nodiscard]] bool SetSecondPartDue(uint8_t value);
// Publishes InstallSession as it stands.
[[nodiscard]] bool PublishSession();
// The installation completed: the session's install status, transaction-
// saved flag 0 and update mode, then Install_flag 1. InstallSession, then
// PersistData.
[[nodiscard]] bool MarkInstallCompleted(uint8_t installStatus, uint32_t updateMode);

// --- Transaction ------------------------------------------------------------
// Ends the transaction: no transaction, no trans-install mark, mode 5, no
// directive name (and the byte beside the flag cleared). TransSession.
[[nodiscard]] bool ResetTransaction();
// The open transaction's directive was installed (Trans_Install_flag 1).
// true without publishing when no transaction is open. TransSession.
[[nodiscard]] bool MarkTransactionInstalled();
// A transaction starts with its flag, update mode and directive name; a
// non-empty `sessionDirective` becomes the session's directive path too.
// TransSession and InstallSession.
[[nodiscard]] bool StartTransaction(uint8_t flag, uint32_t updateMode, const std::string& directive,
                                    const std::string& sessionDirective);
// A network transaction is handed to its second phase: the session notes
// that its information was saved, and the transaction record is cleared
// except for its install mark. InstallSession, then TransSession.
[[nodiscard]] bool HandOverTransaction();
// A new network manifest replaces everything of the last one: the step
// flags, the consumer-update block, the transaction and the session's
// status and transaction-saved flag. All three records.
[[nodiscard]] bool ResetForNewManifest();

// --- Consumer update ---------------------------------------------------------
// A consumer update's manifest was consumed: the post-update log is due
// (WCU_Success_Post_DIL 1) and the check date counts from now. PersistData,
// the check date and the ignition count.
[[nodiscard]] bool MarkManifestConsumed();
// The post-update log was sent (WCU_Success_Post_DIL 0). PersistData.
[[nodiscard]] bool ClearPostDilDue();

// --- In memory only ---------------------------------------------------------
void NoteInstallStatus(uint8_t status);
void NoteTransactionInfoSaved(uint8_t saved);
void NoteDirectiveToParse();  // LST_Parse and LST_Validation 0
void NoteWakeUp(uint8_t wakeUp);
void NoteUpdateType(uint32_t updateType);
// Sets the session's directive path, cut to 499 characters.
void NoteSessionDirectivePath(const std::string& path);

}  // namespace koru_progress
