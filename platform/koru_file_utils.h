// File and directory helpers used by every thread.
//
// Results: 0 success, -2 failure. The presence tests use the same
// convention (0 present, -2 absent): compare with 0, never use the result as
// a truth value. Every helper that changes the file system flushes twice
// (KORU_SyncTwice) after a successful change, not after a failure; the copy helper
// does not flush. Directories are created, and permissions changed, with
// KORU_DIR_MODE (rwxr-xr-x) by the system's callers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr mode_t KORU_DIR_MODE = 0755;

// 0 when anything exists at `path` (a directory counts), else -2.
int KORU_IsFilePresent(const char* path);
// 0 when `path` is an existing directory, else -2.
int KORU_IsDirPresent(const char* path);
// The same test as KORU_IsDirPresent, for package and cache directories.
[[nodiscard]] int KORU_ValidatePkgDir(const char* path);
// Size in bytes; 0 for a null path or a failed status query (as for an
// empty file). For a partition image such as "/dev/hd0t180" it is the
// partition's size.
uint64_t KORU_GetFileSize(const char* path);

// One system call each; two flushes after success.
[[nodiscard]] int KORU_RemoveFile(const char* path);  // a file or an empty directory
[[nodiscard]] int KORU_Unlink(const char* path);
[[nodiscard]] int KORU_Chmod(const char* path, mode_t mode);
[[nodiscard]] int KORU_RenameFile(const char* from, const char* to);  // replaces an existing target
// Creates the last component of `path` with exactly `mode` (whatever the
// process umask). An existing directory gives 0 and is left untouched, with
// no flush. Parents are not created.
[[nodiscard]] int KORU_CreateDir(const char* path, mode_t mode);

// Copies one file's contents with a copier of its own; no flush.
[[nodiscard]] int KORU_CopyFile(const char* source, const char* destination);

// Removes one file or directory tree given by its literal path (no
// wildcards; blanks and leading '-' are part of the name). -2 when nothing
// is there ("File already removed") or the removal fails.
[[nodiscard]] int KORU_Remove_Files(const char* path);
// Removes every match of a shell pattern such as "/fs/images/*_new.img".
// The pattern goes through the shell: only fixed patterns of the system may
// be passed, never text from outside.
[[nodiscard]] int KORU_Delete_Files_With_Pattern(const char* pattern);
// Removes a directory and everything in it; -2 when `path` is not a directory.
[[nodiscard]] int KORU_RemoveDirectory(const char* path);
// Empties a directory and keeps it; -2 when `path` is not a directory.
// Entries whose names begin with '.' are kept, except for paths holding "mp"
// (under /fs/mp/ and /tmp/), which the framework's directory emptying clears
// whole. A path without a final '/' is treated as if it had one.
[[nodiscard]] int KORU_ClearDir(const char* path);

// First entry of `directory` (in the order the directory lists them) whose
// name contains `extension` anywhere. On success `result` = directory text +
// name and 0; else -2 and `result` unchanged.
[[nodiscard]] int GetFileWithExtension(const char* directory, const char* extension, std::string& result);

// ---------------------------------------------------------------------------
// Atomic replacement of a file: a power loss at any moment leaves `path`
// with either its old content or the new one, whole. The content goes to a
// sibling in the same folder (`sibling`, or `path` + ".tmp" when null),
// which is flushed to storage and renamed over `path`; then the folder is
// flushed, and the file systems twice (KORU_SyncTwice). The file gets mode
// 0644. 0, or -2 with the sibling removed and `path` untouched.
[[nodiscard]] int KORU_WriteFileAtomic(const char* path, const void* data, size_t size, const char* sibling = nullptr);
// The same with the content that `write` puts into the open sibling, given
// its descriptor; false from `write` fails the replacement.
[[nodiscard]] int KORU_WriteFileAtomicWith(const char* path, const std::function<bool(int fd)>& write,
                             const char* sibling = nullptr);
// The last steps alone, for a sibling already written and closed by
// something that writes by file name (a library, a copy): flushes it to
// storage, renames it over `path` and flushes the folder and the file
// systems. 0, or -2 with the sibling removed.
[[nodiscard]] int KORU_CommitFileAtomic(const char* sibling, const char* path);
