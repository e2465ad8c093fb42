// Directive-file intake, the package list, the comparison of two directive
// files and the revoke lists. Everything here runs on "InstallThread".
//
// The directive file is unsigned: on a USB stick it decides what is copied
// from where into which cache file, and what is removed afterwards. So an
// Open value is accepted only when it keeps to the parser's characters and
// its path parts are real names (no empty, "." or ".." part; for a URL, the
// parts after the host), and every part of a package name that is appended
// to a cache folder is a plain file name. Anything else refuses the whole
// directive with LST_ERR_MALICIOUS_CHAR, and its package gets no paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/koru_installer.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"

// The selected section of the parsed directive file, or null.
KORU_Section_tag* KORU_SelectedSection(const InstallerData* data);
// Its package count, at most KORU_MAX_PACKAGES (0 without a section).
uint32_t KORU_SectionPackageCount(const InstallerData* data);

// Asks the installer for the directive file (ManifestfilePath) and parses
// it into the installer data: 0, the installer's code, or the code of
// ParseManifestfile. Sets silent_flag for a SilentInstall section.
KORU_ErrorCode KORU_ParseLSTFile(KORU_Installer* installer);

// Parses `path`, selects the ImageVersion, else Build_No, else ALL section,
// applies its Include and Transaction options, builds the package list and
// checks the section: 0; LST_ERR_NO_APPROPRIATE_SECTION; LST_ERR_NO_OPEN1_PARAM;
// LST_ERR_MALICIOUS_CHAR; VER_ESN_MISMATCH; VER_VIN_MISMATCH (the later
// check wins: 8 over 7, both over 4); or the parser's code.
KORU_ErrorCode ParseManifestfile(KORU_Installer* installer, const std::string& path);

// Fills source_path, copy_to_cache, open_param and packagename of every
// package of the selected section by the update type. A package whose Open
// value is refused (KORU_IsAcceptedOpenValue) keeps empty paths. Always 0.
int KORU_ManipulateStrings(KORU_Installer* installer);

// Whether an Open value may name a package of an update of `updateType`.
// A network package lands in the cache under the last path element of its
// Open value, so that element may not be one of the cache's own files.
bool KORU_IsAcceptedOpenValue(const std::string& value, uint32_t updateType);
// Whether `name` is one of the files of "/fs/images/koru_cache/" that the
// update works from (manifests, the cloud's answer, the ODL, the
// interrogator log, the status messages, ...).
bool KORU_IsCacheControlFile(const std::string& name);

// Compares the persisted directive file (the install session's path) with
// the stick's directive file of `updateMode` (3 USB, 0 USB provisioning) by
// SHA-256: 0 when equal, -2 otherwise. After a real mismatch the persisted
// copy, its ".trans", every cached "*.lst" and the cached packages are
// removed.
int KORU_CalculateCompare_Hash_Lst(uint32_t updateMode);

// After a failed transaction: when the cached ".old" directive file is the
// one the install session names, removes the cached directive and
// transaction files and gives the ".old" file its name back; the install
// session then names it and is published.
void koru_handle_install_failure_if_trans();

// Removes every match of a fixed pattern of the system (never text from
// outside) by glob and unlink. 0 when every match was removed (none is
// fine), else -2.
int KORU_RemoveMatching(const char* pattern);

// ---------------------------------------------------------------------------
// Revoke lists: "/fs/mp/etc/Koru_Revoke.txt" then
// "/fs/rwdata/.Revoke/Koru_Revoke.txt" (KORU_REVOKE_FILE_*), one package
// file name without its last seven characters per line. Read only.
// Adds the entries of the file at `path` to `list` (each once, in the order
// first met). A missing or unreadable file adds nothing.
void KORU_ParseRevokeList(KORU_Installer* installer, std::vector<std::string>& list, const char* path);

// Clears the ten revoked flags, then sets the flag of each package of the
// selected section whose file name (the last element of packagename) less
// its last seven characters is an entry of the lists. Always 0.
int KORU_Revoke(KORU_Installer* installer);
