/*
 * Runs the file helpers on real files under /tmp and /fs and checks four things where they apply:
 * the return value, what is left on disk, the log text and the number of syncs. The sync count
 * comes from the fixture's base class and is expected to be zero when a test starts; a successful
 * change is expected to add two, while a query, a copy or a refused call adds none. Tests that
 * check several steps reset the count in between, so each expectation belongs to one step. Small
 * local helpers create files and read back their presence, mode and content independently of the
 * code under test.
 */
#include "platform/koru_file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/koru_command.h"
#include "sync_count_fixture.h"
#include "wex/qf_log.h"

namespace {


class FileUtilsTest : public sync_count::SyncCountingTest {};

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
// Creates the file or cuts an existing one to the new content. The stream closes on return, so the
// next call sees all of it. The parent directory has to exist already, because a failed open is
// not reported here.
void WriteFile(const std::string& p, const std::string& content = "") {
  std::ofstream f(p);
  f << content;
}
// The mask drops the file type bits, so a directory stored as 040755 compares as 0755. A path that
// cannot be read gives 0.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(FileUtilsTest, PresenceTestsReturnZeroOrMinusTwo) {
  mkdir("/tmp/dir", 0755);
  WriteFile("/tmp/file", "x");
  // The file column is 0 for a directory too, since KORU_IsFilePresent asks only whether something
  // exists at the path. The dir column needs a real directory, so /tmp/file gives 0 and then -2.
  // The empty path counts as missing in both.
  struct Case {
    const char* path;
    int file, dir;
  } cases[] = {
      {"/tmp/file", 0, -2}, {"/tmp/dir", 0, 0}, {"/tmp/dir/", 0, 0}, {"/tmp/missing", -2, -2}, {"", -2, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.file, KORU_IsFilePresent(c.path));
    EXPECT_EQ(c.dir, KORU_IsDirPresent(c.path));
    EXPECT_EQ(c.dir, KORU_ValidatePkgDir(c.path));
  }
  EXPECT_EQ(-2, KORU_IsFilePresent(nullptr));
  EXPECT_EQ(-2, KORU_IsDirPresent(nullptr));
  EXPECT_TRUE(qflog::Contains("File not present /tmp/missing"));
  EXPECT_TRUE(qflog::Contains("Unable to find the directory /tmp/file"));
  EXPECT_TRUE(qflog::Contains("Able to find the directory /tmp/dir"));
  // Covers every call above: asking about a path must not cause a flush.
  EXPECT_EQ(0, Syncs());
}

// A size of 0 is ambiguous: an empty file, a missing one and a null path all give it. A caller
// that has to tell them apart needs a presence test as well.
TEST_F(FileUtilsTest, FileSizes) {
  WriteFile("/tmp/empty");
  WriteFile("/tmp/five", "12345");
  EXPECT_EQ(0u, KORU_GetFileSize("/tmp/empty"));
  EXPECT_EQ(0u, KORU_GetFileSize("/tmp/missing"));
  EXPECT_EQ(0u, KORU_GetFileSize(nullptr));
  EXPECT_EQ(5u, KORU_GetFileSize("/tmp/five"));
  // Partition images of the unit: 4096 KiB for hd0t180.
  EXPECT_EQ(4096u * 1024, KORU_GetFileSize("/dev/hd0t180"));
  EXPECT_TRUE(qflog::Contains("Error Reading file size - invalid file path"));
  EXPECT_TRUE(qflog::Contains("Size of /tmp/five is 5"));
}

TEST_F(FileUtilsTest, CreateDirMakesModeExactlyAndFlushesOnlyOnChange) {
  umask(077);  // the mode must not depend on the process umask
  EXPECT_EQ(0, KORU_CreateDir("/fs/images/koru_cache/", KORU_DIR_MODE));
  // With the umask 077 a plain mkdir of 0755 would leave 0700, so 0755 here shows that the mode is
  // applied regardless of the mask.
  EXPECT_EQ(0755u, ModeOf("/fs/images/koru_cache"));
  EXPECT_EQ(2, Syncs());

  // An existing directory is left as it is, and nothing is flushed.
  chmod("/fs/images/koru_cache", 0700);
  // Drops the two syncs of the creation, so the zero below speaks for the second call alone.
  ResetSyncs();
  EXPECT_EQ(0, KORU_CreateDir("/fs/images/koru_cache/", KORU_DIR_MODE));
  EXPECT_EQ(0700u, ModeOf("/fs/images/koru_cache"));
  EXPECT_EQ(0, Syncs());
  EXPECT_TRUE(qflog::Contains("Directory /fs/images/koru_cache/ already present"));

  // Three refusals: the name is taken by a regular file, the parent is missing (only the last path
  // component is created), and the path is null. The sync count stays at the zero set before.
  WriteFile("/tmp/regular");
  EXPECT_EQ(-2, KORU_CreateDir("/tmp/regular", KORU_DIR_MODE));
  EXPECT_EQ(-2, KORU_CreateDir("/tmp/no_parent/child", KORU_DIR_MODE));
  EXPECT_EQ(-2, KORU_CreateDir(nullptr, KORU_DIR_MODE));
  EXPECT_EQ(0, Syncs());
  EXPECT_TRUE(qflog::Contains("failed to create directory:/tmp/no_parent/child. retStatus= -1"));
}

// The rows run in order and build on each other. "remove missing" needs /tmp/f1 to be gone through
// the row before it, and the missing cases of unlink and rename rely on their predecessors in the
// same way, so moving a row changes what it tests.
TEST_F(FileUtilsTest, SingleCallModifiers) {
  mkdir("/tmp/full", 0755);
  WriteFile("/tmp/full/x");
  mkdir("/tmp/emptydir", 0755);
  WriteFile("/tmp/f1");
  WriteFile("/tmp/f2");
  WriteFile("/tmp/from", "new");
  WriteFile("/tmp/to", "old");
  WriteFile("/tmp/perm");
  chmod("/tmp/perm", 0600);

  // op is a plain function pointer, so the lambdas capture nothing and spell out their paths. A
  // null log means that only the result and the sync count are checked. The chmod message prints
  // the mode in decimal: 0755 is 7*64 + 5*8 + 5 = 493.
  struct Case {
    const char* name;
    int (*op)();
    int expected;
    const char* log;
  } cases[] = {
      {"remove non-empty dir", [] { return KORU_RemoveFile("/tmp/full"); }, -2,
       "failed to remove: /tmp/full. retStatus= -1"},
      {"remove empty dir", [] { return KORU_RemoveFile("/tmp/emptydir"); }, 0, nullptr},
      {"remove file", [] { return KORU_RemoveFile("/tmp/f1"); }, 0, nullptr},
      {"remove missing", [] { return KORU_RemoveFile("/tmp/f1"); }, -2, "failed to remove: /tmp/f1"},
      {"unlink file", [] { return KORU_Unlink("/tmp/f2"); }, 0, nullptr},
      {"unlink missing", [] { return KORU_Unlink("/tmp/f2"); }, -2, "failed to unlink: /tmp/f2. retStatus= -1"},
      {"chmod", [] { return KORU_Chmod("/tmp/perm", KORU_DIR_MODE); }, 0, nullptr},
      {"chmod missing", [] { return KORU_Chmod("/tmp/nope", KORU_DIR_MODE); }, -2,
       "chmod failed for given path: /tmp/nope, mode=493 retStatus= -1"},
      {"rename over target", [] { return KORU_RenameFile("/tmp/from", "/tmp/to"); }, 0, nullptr},
      {"rename missing", [] { return KORU_RenameFile("/tmp/from", "/tmp/to"); }, -2,
       "rename failed from:/tmp/from -> to:/tmp/to. retStatus= -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are emptied for each row; otherwise a message or sync from an earlier row could
    // satisfy this one.
    ResetSyncs();
    qflog::Clear();
    EXPECT_EQ(c.expected, c.op());
    EXPECT_EQ(c.expected == 0 ? 2 : 0, Syncs());
    if (c.log) {
      EXPECT_TRUE(qflog::Contains(c.log));
    }
  }
  // KORU_RemoveFile does not descend: the refused directory still has its content, while the empty
  // one is gone.
  EXPECT_TRUE(Exists("/tmp/full/x"));
  EXPECT_FALSE(Exists("/tmp/emptydir"));
  EXPECT_EQ(0755u, ModeOf("/tmp/perm"));
  std::ifstream to("/tmp/to");
  std::string content;
  to >> content;
  EXPECT_EQ("new", content);
}

// A copy returns 0 without any sync, so success says nothing about the data having reached the
// disk. The final count covers the failed and null calls too.
TEST_F(FileUtilsTest, CopyFileCopiesWithoutFlushing) {
  WriteFile("/tmp/src", "payload");
  EXPECT_EQ(0, KORU_CopyFile("/tmp/src", "/tmp/dst"));
  std::ifstream dst("/tmp/dst");
  std::string content;
  dst >> content;
  EXPECT_EQ("payload", content);
  EXPECT_EQ(-2, KORU_CopyFile("/tmp/missing", "/tmp/dst2"));
  EXPECT_TRUE(qflog::Contains("Transferring contents from /tmp/missing to /tmp/dst2 unsuccessful using blocks."));
  EXPECT_EQ(-2, KORU_CopyFile(nullptr, "/tmp/dst"));
  EXPECT_EQ(-2, KORU_CopyFile("/tmp/src", nullptr));
  EXPECT_EQ(0, Syncs());
}

TEST_F(FileUtilsTest, RemoveFilesTakesTheLiteralPath) {
  // Missing path: -2, nothing run, nothing flushed.
  EXPECT_EQ(-2, KORU_Remove_Files("/tmp/missing"));
  // The log calls the path already removed, yet the result is -2, the same as for a refused
  // removal.
  EXPECT_TRUE(qflog::Contains("File already removed"));
  WriteFile("/tmp/p1.img");
  EXPECT_EQ(-2, KORU_Remove_Files("/tmp/*.img"));  // no wildcard expansion
  EXPECT_TRUE(Exists("/tmp/p1.img"));
  EXPECT_EQ(0, Syncs());

  // "a b" removes exactly that path, not "a" and "b".
  mkdir("/tmp/w", 0755);
  WriteFile("/tmp/w/a");
  WriteFile("/tmp/w/b");
  mkdir("/tmp/w/a b", 0755);
  WriteFile("/tmp/w/a b/inner");
  // Makes a split path visible. If "/tmp/w/a b" were taken as two words, the second would be the
  // relative name "b", which from this directory is /tmp/w/b, one of the files checked below.
  EXPECT_EQ(0, chdir("/tmp/w"));
  EXPECT_EQ(0, KORU_Remove_Files("/tmp/w/a b"));
  EXPECT_FALSE(Exists("/tmp/w/a b"));
  EXPECT_TRUE(Exists("/tmp/w/a"));
  EXPECT_TRUE(Exists("/tmp/w/b"));
  EXPECT_EQ(2, Syncs());
  EXPECT_TRUE(qflog::Contains("Success in Removing Files"));

  // A whole tree.
  mkdir("/tmp/tree", 0755);
  mkdir("/tmp/tree/sub", 0755);
  WriteFile("/tmp/tree/sub/f");
  EXPECT_EQ(0, KORU_Remove_Files("/tmp/tree"));
  EXPECT_FALSE(Exists("/tmp/tree"));
}

TEST_F(FileUtilsTest, OverLongRemovalIsRefusedNotCut) {
  // "rm -rf <deep>" would not fit the command buffer: cut, it could name the
  // parent. Every removal helper refuses it and leaves everything in place.
  std::string parent = "/fs/rwdata/" + std::string(240, 'p');
  // Each name stays below the usual limit of 255 bytes, so mkdir accepts it, while the whole path
  // reaches 11 + 240 + 1 + 250 = 502 characters.
  std::string deep = parent + "/" + std::string(250, 'q');
  ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
  ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  WriteFile(deep + "/f");
  WriteFile(parent + "/sibling");
  // "rm -rf " adds 7 characters, giving 509. The assertion stops the test if the buffer limit is
  // raised so far that this path would fit and the refusal would no longer be exercised.
  ASSERT_GT(deep.size() + 7, KORU_CMD_MAX_LEN);
  EXPECT_EQ(-2, KORU_Remove_Files(deep.c_str()));
  EXPECT_EQ(-2, KORU_RemoveDirectory(deep.c_str()));
  EXPECT_EQ(-2, KORU_ClearDir(deep.c_str()));
  EXPECT_TRUE(Exists(deep + "/f"));
  EXPECT_TRUE(Exists(parent + "/sibling"));
  EXPECT_EQ(0, Syncs());
}

TEST_F(FileUtilsTest, RemoveDirectoryAndPattern) {
  mkdir("/fs/rwdata/a b", 0755);
  mkdir("/fs/rwdata/a", 0755);
  WriteFile("/fs/rwdata/a b/f");
  // The neighbour "a" is there to catch a split at the space, which would delete it instead of "a
  // b". The trailing slash is accepted.
  EXPECT_EQ(0, KORU_RemoveDirectory("/fs/rwdata/a b/"));
  EXPECT_FALSE(Exists("/fs/rwdata/a b"));
  EXPECT_TRUE(Exists("/fs/rwdata/a"));
  EXPECT_TRUE(qflog::Contains("Command executed"));
  // Removing the same directory again is an error, not a silent success; a regular file is refused
  // too and stays.
  EXPECT_EQ(-2, KORU_RemoveDirectory("/fs/rwdata/a b/"));
  EXPECT_TRUE(qflog::Contains("Unable to find the /fs/rwdata/a b/ directory"));
  WriteFile("/fs/rwdata/file");
  EXPECT_EQ(-2, KORU_RemoveDirectory("/fs/rwdata/file"));
  EXPECT_TRUE(Exists("/fs/rwdata/file"));

  WriteFile("/fs/images/map_new.img");
  WriteFile("/fs/images/voice_new.img");
  WriteFile("/fs/images/map.img");
  // Unlike KORU_Remove_Files, this helper does expand wildcards. map.img survives because it lacks
  // the "_new" part.
  EXPECT_EQ(0, KORU_Delete_Files_With_Pattern("/fs/images/*_new.img"));
  EXPECT_FALSE(Exists("/fs/images/map_new.img"));
  EXPECT_FALSE(Exists("/fs/images/voice_new.img"));
  EXPECT_TRUE(Exists("/fs/images/map.img"));
}

TEST_F(FileUtilsTest, ClearDirEmptiesAndKeepsTheDirectory) {
  // Outside "mp": the shell's '*' leaves entries beginning with '.'.
  mkdir("/fs/rwdata/.Pending", 0755);
  WriteFile("/fs/rwdata/.Pending/a.inf");
  mkdir("/fs/rwdata/.Pending/sub", 0755);
  WriteFile("/fs/rwdata/.Pending/sub/x");
  WriteFile("/fs/rwdata/.Pending/.hidden");
  // "sub" goes although it has content, so matched entries are removed recursively. The leading
  // dot of .Pending itself does not matter, because only the entries inside it are matched by the
  // '*'.
  EXPECT_EQ(0, KORU_ClearDir("/fs/rwdata/.Pending/"));
  EXPECT_TRUE(Exists("/fs/rwdata/.Pending"));
  EXPECT_FALSE(Exists("/fs/rwdata/.Pending/a.inf"));
  EXPECT_FALSE(Exists("/fs/rwdata/.Pending/sub"));
  EXPECT_TRUE(Exists("/fs/rwdata/.Pending/.hidden"));
  EXPECT_EQ(2, Syncs());

  // Without the final '/', siblings sharing the prefix are not reached.
  mkdir("/fs/images/cdir", 0755);
  mkdir("/fs/images/cdir_old", 0755);
  WriteFile("/fs/images/cdir/f");
  WriteFile("/fs/images/cdirfile");
  // A '*' put straight after this path would give "/fs/images/cdir*", which also matches cdir_old
  // and cdirfile. The separator has to be there before the wildcard.
  EXPECT_EQ(0, KORU_ClearDir("/fs/images/cdir"));
  EXPECT_TRUE(Exists("/fs/images/cdir"));
  EXPECT_FALSE(Exists("/fs/images/cdir/f"));
  EXPECT_TRUE(Exists("/fs/images/cdir_old"));
  EXPECT_TRUE(Exists("/fs/images/cdirfile"));

  // An empty directory clears fine.
  EXPECT_EQ(0, KORU_ClearDir("/fs/images/cdir/"));

  // Paths holding "mp" go to the framework's directory emptying, which
  // clears dot entries too.
  mkdir("/tmp/x", 0755);
  WriteFile("/tmp/x/f");
  WriteFile("/tmp/x/.dot");
  // The "mp" is the one in "/tmp". Hence .dot disappears here, while .hidden under /fs/rwdata
  // stayed.
  EXPECT_EQ(0, KORU_ClearDir("/tmp/x/"));
  EXPECT_TRUE(Exists("/tmp/x"));
  EXPECT_FALSE(Exists("/tmp/x/f"));
  EXPECT_FALSE(Exists("/tmp/x/.dot"));

  WriteFile("/fs/images/plain");
  EXPECT_EQ(-2, KORU_ClearDir("/fs/images/plain"));
  EXPECT_EQ(-2, KORU_ClearDir("/fs/images/none/"));
  EXPECT_TRUE(qflog::Contains("Unable to find the /fs/images/none/ directory"));
}

// The extension may stand anywhere in the name, so x.trans.old matches ".trans". Each directory
// holds at most one match, which keeps the result independent of the order in which entries are
// read.
TEST_F(FileUtilsTest, GetFileWithExtensionFindsASubstring) {
  mkdir("/tmp/t1", 0755);
  WriteFile("/tmp/t1/install.lst.trans");
  mkdir("/tmp/t2", 0755);
  WriteFile("/tmp/t2/x.trans.old");
  mkdir("/tmp/t3", 0755);
  WriteFile("/tmp/t3/install.lst");

  std::string result = "unchanged";
  EXPECT_EQ(0, GetFileWithExtension("/tmp/t1/", ".trans", result));
  EXPECT_EQ("/tmp/t1/install.lst.trans", result);
  EXPECT_TRUE(qflog::Contains("the .trans files are install.lst.trans "));
  EXPECT_EQ(0, GetFileWithExtension("/tmp/t2/", ".trans", result));
  EXPECT_EQ("/tmp/t2/x.trans.old", result);
  // Put back after the successes above, to show that neither a search without a match nor a
  // missing directory touches the caller's string.
  result = "unchanged";
  EXPECT_EQ(-2, GetFileWithExtension("/tmp/t3/", ".trans", result));
  EXPECT_EQ(-2, GetFileWithExtension("/tmp/none/", ".trans", result));
  EXPECT_EQ("unchanged", result);
  EXPECT_TRUE(qflog::Contains("opendir failed"));
}

}  // namespace

// ---------------------------------------------------------------------------
namespace {
// Reads every byte, including blanks and line ends, which the >> used in the earlier tests would
// stop at. A missing file reads as an empty string.
std::string Content(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

TEST_F(FileUtilsTest, AtomicWriteReplacesTheFileWholeOrNotAtAll) {
  const std::string target = "/tmp/record.txt";
  // The strict mask applies to the first write only and is restored at once, so that the mode
  // check below tests the helper and not the environment.
  const mode_t old = umask(077);
  EXPECT_EQ(0, KORU_WriteFileAtomic(target.c_str(), "first", 5));
  umask(old);
  EXPECT_EQ("first", Content(target));
  EXPECT_EQ(0644u, ModeOf(target));  // whatever the umask
  EXPECT_FALSE(Exists(target + ".tmp"));
  EXPECT_EQ(2, Syncs());

  // The content goes to the sibling; the target keeps the old one until the
  // rename, and a failed write leaves it and removes the sibling.
  ResetSyncs();
  bool oldWhileWriting = false;
  // The callback runs between creating the sibling and the rename, the one moment when the old
  // target and the new file exist side by side. Its return value decides whether the rename takes
  // place; the last argument replaces the default sibling name, the target plus ".tmp".
  EXPECT_EQ(0, KORU_WriteFileAtomicWith(target.c_str(), [&](int fd) {
    oldWhileWriting = Content(target) == "first" && Exists("/tmp/record.new");
    return write(fd, "second", 6) == 6;
  }, "/tmp/record.new"));
  EXPECT_TRUE(oldWhileWriting);
  EXPECT_EQ("second", Content(target));
  EXPECT_FALSE(Exists("/tmp/record.new"));
  // The write itself succeeds and returns 3, so "3 < 0" is false and the callback reports failure
  // with bytes already in the sibling. The target must still read "second", and no sync is added
  // to the two of the good write.
  EXPECT_EQ(-2, KORU_WriteFileAtomicWith(target.c_str(), [](int fd) { return write(fd, "cut", 3) < 0; }));
  EXPECT_EQ("second", Content(target));
  EXPECT_FALSE(Exists(target + ".tmp"));
  EXPECT_EQ(2, Syncs());

  // A folder that does not exist; no path.
  EXPECT_EQ(-2, KORU_WriteFileAtomic("/tmp/no/such/dir/f", "x", 1));
  EXPECT_EQ(-2, KORU_WriteFileAtomic(nullptr, "x", 1));
  EXPECT_EQ(-2, KORU_WriteFileAtomic(target.c_str(), nullptr, 1));
}

TEST_F(FileUtilsTest, CommitMovesAWrittenSiblingOverItsTarget) {
  WriteFile("/tmp/target", "old");
  WriteFile("/tmp/target.bk", "new");
  EXPECT_EQ(0, KORU_CommitFileAtomic("/tmp/target.bk", "/tmp/target"));
  EXPECT_EQ("new", Content("/tmp/target"));
  EXPECT_FALSE(Exists("/tmp/target.bk"));
  EXPECT_EQ(2, Syncs());
  // No sibling: the target stays.
  EXPECT_EQ(-2, KORU_CommitFileAtomic("/tmp/target.bk", "/tmp/target"));
  EXPECT_EQ("new", Content("/tmp/target"));
  // A sibling that cannot be renamed over a directory is removed.
  mkdir("/tmp/adir", 0755);
  WriteFile("/tmp/adir.bk", "x");
  // A regular file cannot be renamed over a directory, so this reaches the failure after the
  // sibling was found. The sibling is cleaned up then, so a caller cannot retry with the same
  // file.
  EXPECT_EQ(-2, KORU_CommitFileAtomic("/tmp/adir.bk", "/tmp/adir"));
  EXPECT_FALSE(Exists("/tmp/adir.bk"));
}
