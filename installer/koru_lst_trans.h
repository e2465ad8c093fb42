// Include option, transaction directive file and moving a processed file
// aside. They run on the installing thread, on the list held by the
// installer data (KORU_Installer::GetInstallerDataObj).
//
// Files beside a directive file P:
//   P.trans.temp   the transaction directive file while it is written
//   P.trans        the transaction directive file
//   P.old          the source directive file during a transaction, or a
//                  processed directive file
//   P.old1..P.old50  further processed directive files
#pragma once

#include <string>

#include "formats/koru_lst.h"

class KORU_Installer;

// Appends the packages of the Build_No and ALL sections that carry Include
// (without Transaction) to the selected section, or writes the transaction
// directive file for a section that carries both. 0 when packages were
// appended, -2 otherwise (every transaction case, and an Include refused
// because the section would exceed ten packages).
int KORU_SetIncludeOption(KORU_Installer* installer, const std::string& path);
// Appends the packages of the section in `sourceSlot` to the selected
// section: 0 appended, -2 nothing appended (the section would hold more
// than ten packages, or a section is missing).
int koru_set_and_print_values(KORU_Installer* installer, int sourceSlot);
// Sets the installer data's transaction flag and writes the transaction
// directive file: 0 written, -2 failed.
int KORU_SetTransactionOption(KORU_Installer* installer, int slot, std::string& path);
// Writes P.trans for the section in `slot` (and the ALL section after a
// Build_No section), copies P to P.old where needed (then `path` becomes
// the P.old name) and publishes the transaction and install sessions:
// 0 written, -2 failed.
int KORU_CreateLSTFile(KORU_Installer* installer, int slot, std::string& path);
// Moves a processed directive file to the first free name of P.old,
// P.old1 .. P.old49, else over P.old50: 1 renamed, 0 failed.
int KORU_Rename_Lst(const std::string& path);
