/*
 * Wraps file system work in helpers that turn system call and command results into the service's
 * status codes. Single changes are one or two system calls, while removals of trees and patterns
 * check their input and then run rm through the command helpers. Atomic replacement fills a
 * sibling, flushes it, renames it over the target and flushes the folder; both ways into it end in
 * RenameFlushed, which relies on the sibling's content being on storage already. Nothing is
 * remembered between calls.
 */
#include "platform/koru_file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "wex/wex_utils.h"

namespace {

// Passing a null pointer to a %s conversion is undefined, so log lines that may meet a null path
// go through this.
const char* Shown(const char* path) { return path ? path : "(null)"; }

// The "rm -rf <path>" of the removal helpers must fit the system's command
// buffer; a longer one is refused rather than cut.
bool RemovalFits(const char* path, const char* suffix) {
  // The text is built only to measure it and then dropped; the removals themselves pass the path
  // as an argument.
  std::string command;
  return KORU_FormatCommand(command, "rm -rf %s%s", path, suffix);
}

// stat follows symbolic links, so a link to a directory passes, while a plain file fails just as a
// missing path does.
int DirTest(const char* path) {
  struct stat st;
  if (path && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    KORU_LOG(ZONE_INFO, "Able to find the directory %s", path);
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "Unable to find the directory %s", Shown(path));
  return eKoruStatusFail;
}

}  // namespace

int KORU_IsFilePresent(const char* path) {
  KORU_LOG_ENTER();
  int result = eKoruStatusOK;
  // access also follows links: a link whose target is gone counts as absent.
  if (!path || access(path, F_OK) != 0) {
    KORU_LOG(ZONE_ERR, "File not present %s", Shown(path));
    result = eKoruStatusFail;
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_IsDirPresent(const char* path) {
  KORU_LOG_ENTER();
  int result = DirTest(path);
  KORU_LOG_EXIT();
  return result;
}

int KORU_ValidatePkgDir(const char* path) {
  KORU_LOG_ENTER();
  int result = DirTest(path);
  KORU_LOG_EXIT();
  return result;
}

uint64_t KORU_GetFileSize(const char* path) {
  KORU_LOG_ENTER();
  // Stays 0 on both failure branches, so a caller cannot tell a failed query from an empty file by
  // the result alone.
  uint64_t size = 0;
  struct stat st;
  if (!path) {
    KORU_LOG(ZONE_ERR, "Error Reading file size - invalid file path");
  } else if (stat(path, &st) != 0) {
    KORU_LOG(ZONE_ERR, "Error Reading file size ");
  } else {
    size = static_cast<uint64_t>(st.st_size);
    KORU_LOG(ZONE_INFO, "Size of %s is %" PRIu64, path, size);
  }
  KORU_LOG_EXIT();
  return size;
}

int KORU_RemoveFile(const char* path) {
  KORU_LOG_ENTER();
  // A null path takes the same failure branch as a failed call, without reaching the system.
  int ret = path ? remove(path) : -1;
  int result = eKoruStatusOK;
  if (ret != 0) {
    KORU_LOG(ZONE_ERR, "failed to remove: %s. retStatus= %d", Shown(path), ret);
    result = eKoruStatusFail;
  } else {
    KORU_SyncTwice();
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_Unlink(const char* path) {
  KORU_LOG_ENTER();
  int ret = path ? unlink(path) : -1;
  int result = eKoruStatusOK;
  if (ret != 0) {
    KORU_LOG(ZONE_ERR, "failed to unlink: %s. retStatus= %d", Shown(path), ret);
    result = eKoruStatusFail;
  } else {
    KORU_SyncTwice();
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_Chmod(const char* path, mode_t mode) {
  KORU_LOG_ENTER();
  int ret = path ? chmod(path, mode) : -1;
  int result = eKoruStatusOK;
  if (ret != 0) {
    KORU_LOG(ZONE_ERR, "chmod failed for given path: %s, mode=%d retStatus= %d", Shown(path),
             static_cast<int>(mode), ret);
    result = eKoruStatusFail;
  } else {
    KORU_SyncTwice();
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_RenameFile(const char* from, const char* to) {
  KORU_LOG_ENTER();
  // rename works only within one file system; a move to another one fails here, with no fallback
  // to copying.
  int ret = (from && to) ? rename(from, to) : -1;
  int result = eKoruStatusOK;
  if (ret != 0) {
    KORU_LOG(ZONE_ERR, "rename failed from:%s -> to:%s. retStatus= %d", Shown(from), Shown(to), ret);
    result = eKoruStatusFail;
  } else {
    KORU_SyncTwice();
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_CreateDir(const char* path, mode_t mode) {
  KORU_LOG_ENTER();
  int result = eKoruStatusOK;
  // A null path skips the test and fails below. A plain file of this name is not a directory, so
  // it reaches mkdir, which refuses it.
  if (path && KORU_IsDirPresent(path) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Directory %s already present", path);
  } else {
    int ret = path ? mkdir(path, mode) : -1;
    if (ret == 0) {
      // mkdir honours the process umask; the system's directories must
      // carry exactly the mode asked for.
      ret = chmod(path, mode);
    }
    if (ret != 0) {
      KORU_LOG(ZONE_ERR, "failed to create directory:%s. retStatus= %d", Shown(path), ret);
      result = eKoruStatusFail;
    } else {
      KORU_SyncTwice();
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_CopyFile(const char* source, const char* destination) {
  KORU_LOG_ENTER();
  if (!source || !destination) {
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  int result = eKoruStatusOK;
  QFFileCopier copier;
  if (!copier.copy(source, destination, 0)) {
    KORU_LOG(ZONE_ERR, "Transferring contents from %s to %s unsuccessful using blocks.", source, destination);
    result = eKoruStatusFail;
  }
  // Runs after a failed copy as well as after a good one, so the copier is cleaned up on both ways
  // out.
  copier.cleanup();
  KORU_LOG_EXIT();
  return result;
}

int KORU_Remove_Files(const char* path) {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;
  // A null path and a missing one are treated alike: nothing is run and the result stays a
  // failure, so a caller that only wants the path gone must allow for that.
  if (!path || KORU_IsFilePresent(path) != eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "File already removed");
  } else if (RemovalFits(path, "")) {
    KORU_LOG(ZONE_INFO, "File Present");
    // The path is one argument: a blank or a leading '-' is part of the name.
    if (KORU_ExecuteCommandArgv({"rm", "-rf", "--", path}) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Error in Removing Files");
    } else {
      KORU_LOG(ZONE_INFO, "Success in Removing Files");
      result = eKoruStatusOK;
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_Delete_Files_With_Pattern(const char* pattern) {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;
  std::string command;
  // The pattern stands unquoted so that the shell expands it, which also means a blank would split
  // it in two. A null or overlong pattern runs nothing and fails. When nothing matches, rm gets
  // the pattern as it stands, and its -f option does not count a missing name as an error.
  if (pattern && KORU_FormatCommand(command, "rm -rf %s", pattern)) {
    if (KORU_ExecuteShellCommand(command.c_str()) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Error in Removing Files");
    } else {
      KORU_LOG(ZONE_INFO, "Success in Removing Files");
      result = eKoruStatusOK;
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_RemoveDirectory(const char* path) {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;
  // Unlike KORU_Remove_Files, this refuses a plain file, because the test accepts directories
  // only.
  if (!path || KORU_ValidatePkgDir(path) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to find the %s directory", Shown(path));
  } else if (RemovalFits(path, "")) {
    // The directory was found under this literal name, so it is removed as
    // one argument, without a shell.
    if (KORU_ExecuteCommandArgv({"rm", "-rf", "--", path}) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Command not executed");
    } else {
      KORU_LOG(ZONE_INFO, "Command executed");
      result = eKoruStatusOK;
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_ClearDir(const char* path) {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;
  if (!path || KORU_ValidatePkgDir(path) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to find the %s directory", Shown(path));
  } else if (strstr(path, "mp") != nullptr) {
    // The framework call reports success as 0, which is mapped to this file's own status codes.
    result = UtilityDeleteFiles(path) == 0 ? eKoruStatusOK : eKoruStatusFail;
  } else {
    // "<dir>/*" names the directory's entries only; without the '/' the
    // pattern would also reach siblings such as "<dir>_old".
    std::string dir = path;
    // back() needs a non-empty string, which holds here because stat fails on an empty path and
    // the check above has then already returned a failure.
    if (dir.back() != '/') dir += '/';
    if (RemovalFits(dir.c_str(), "*")) {
      // The shell expands the '*' (entries beginning with '.' stay); the
      // directory itself is handed over as one argument, never parsed.
      if (KORU_ExecuteCommandArgv({"sh", "-c", "rm -rf -- \"$1\"*", "sh", dir}) != eKoruStatusOK) {
        KORU_LOG(ZONE_ERR, "Command not executed");
      } else {
        KORU_LOG(ZONE_INFO, "Command executed");
        result = eKoruStatusOK;
      }
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int GetFileWithExtension(const char* directory, const char* extension, std::string& result) {
  KORU_LOG_ENTER();
  if (!directory || !extension) {
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  DIR* dir = opendir(directory);
  if (!dir) {
    KORU_LOG(ZONE_ERR, "opendir failed %s", strerror(errno));
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  int status = eKoruStatusFail;
  while (struct dirent* entry = readdir(dir)) {
    KORU_LOG(ZONE_INFO, "the files are %s ", entry->d_name);
    // The text may stand anywhere in the name, so ".trans" also matches "a.trans.bak".
    if (strstr(entry->d_name, extension) != nullptr) {
      // No separator is added, so `directory` must end in '/': "/fs/usb0/" and "x.trans" give
      // "/fs/usb0/x.trans".
      result = std::string(directory) + entry->d_name;
      KORU_LOG(ZONE_INFO, "the .trans files are %s ", entry->d_name);
      status = eKoruStatusOK;
      break;
    }
  }
  closedir(dir);
  KORU_LOG_EXIT();
  return status;
}

namespace {

// write may take only part of the data, so the loop moves on by what was taken: of 10 bytes with 4
// accepted, the next call offers the remaining 6. A size of 0 succeeds without touching `data`.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    // A signal that interrupts the call before any byte is written is no failure; the same piece
    // is offered again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 makes no progress and counts as failure, otherwise the loop could spin
    // forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder that holds `path`, so that a rename in it is on storage.
bool SyncFolderOf(const std::string& path) {
  // The three cases are "a.txt", which gives ".", "/a.txt", which gives "/", and "/fs/x/a.txt",
  // which gives "/fs/x".
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The default sibling lies beside the target, so the later rename stays within one file system.
// Calls for the same path share that name and must not overlap.
std::string SiblingOf(const char* path, const char* sibling) {
  return sibling != nullptr ? std::string(sibling) : std::string(path) + ".tmp";
}

}  // namespace

namespace {

// Renames the flushed `sibling` over `path`, then flushes the folder and the
// file systems. The sibling is removed when the rename fails.
int RenameFlushed(const char* sibling, const char* path) {
  // The rename swaps the name in one step, so a reader opening `path` gets the old file or the new
  // one; on failure the old one stays.
  if (rename(sibling, path) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to rename %s to %s: %s", sibling, path, strerror(errno));
    unlink(sibling);
    return eKoruStatusFail;
  }
  // The new name is in place; a folder that cannot be flushed only leaves the
  // rename to the file systems' own flush below.
  if (!SyncFolderOf(path)) KORU_LOG(ZONE_ERR, "Unable to flush the folder of %s", path);
  KORU_SyncTwice();
  return eKoruStatusOK;
}

}  // namespace

int KORU_CommitFileAtomic(const char* sibling, const char* path) {
  if (!sibling || !path || !*sibling || !*path) return eKoruStatusFail;
  bool ok = false;
  int fd = open(sibling, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // fsync covers data written earlier through other descriptors, which is why reopening the file
    // by name is enough.
    ok = fsync(fd) == 0;
    // close stands first in the condition so that it runs even when the flush has failed.
    ok = close(fd) == 0 && ok;
  }
  if (!ok) {
    KORU_LOG(ZONE_ERR, "Unable to flush %s: %s", sibling, strerror(errno));
    unlink(sibling);
    return eKoruStatusFail;
  }
  return RenameFlushed(sibling, path);
}

// `writeContent` must leave the descriptor open, since the flush and the close follow it. The
// flush has to come before the rename; the other way round, a power loss could leave the new name
// on incomplete content.
int KORU_WriteFileAtomicWith(const char* path, const std::function<bool(int fd)>& writeContent,
                             const char* sibling) {
  if (!path || !*path) return eKoruStatusFail;
  const std::string temp = SiblingOf(path, sibling);
  // O_TRUNC discards what an interrupted earlier run may have left in the sibling.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Unable to create %s: %s", temp.c_str(), strerror(errno));
    return eKoruStatusFail;
  }
  // The mode is exact, whatever the process umask.
  bool ok = fchmod(fd, 0644) == 0 && writeContent(fd) && fsync(fd) == 0;
  // An error reported only at close still fails the replacement, before the target is touched.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    KORU_LOG(ZONE_ERR, "Unable to write %s", temp.c_str());
    unlink(temp.c_str());
    return eKoruStatusFail;
  }
  return RenameFlushed(temp.c_str(), path);
}

int KORU_WriteFileAtomic(const char* path, const void* data, size_t size, const char* sibling) {
  // Null data is accepted with size 0, which replaces the file with an empty one.
  if (size > 0 && data == nullptr) return eKoruStatusFail;
  return KORU_WriteFileAtomicWith(path, [&](int fd) { return WriteAll(fd, data, size); }, sibling);
}
