#include "platform/koru_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "sync_count_fixture.h"
#include "wex/qf_log.h"

namespace {


class CommandTest : public sync_count::SyncCountingTest {};

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

void WriteFile(const std::string& p, const std::string& content) {
  std::ofstream f(p);
  f << content;
}

// Puts an executable script named `name` in /tmp/bin, ahead on the search path.
void FakeProgram(const std::string& name, const std::string& body) {
  mkdir("/tmp/bin", 0755);
  std::string path = "/tmp/bin/" + name;
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  std::string newPath = std::string("/tmp/bin:") + getenv("PATH");
  setenv("PATH", newPath.c_str(), 1);
}

TEST_F(CommandTest, ShellRunnerResultsAndFlushes) {
  struct Case {
    const char* command;
    int expected;
    const char* log;
  } cases[] = {
      {"exit 0", 0, "Execution Success"},
      {"exit 3", -2, "failed =3"},
      {"kill -9 $$", -2, "ended by signal 9"},  // no exit code: never a success
      {"echo x > /tmp/shell_out && test -f /tmp/shell_out", 0, "Execution Success"},
      {"ls /tmp/nothing_here_* >/dev/null 2>&1", -2, "failed ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ResetSyncs();
    qflog::Clear();
    EXPECT_EQ(c.expected, KORU_ExecuteShellCommand(c.command));
    EXPECT_EQ(2, Syncs());
    EXPECT_TRUE(qflog::Contains(c.log));
  }
}

TEST_F(CommandTest, OverLongCommandsAreRefusedNeverCut) {
  // 499 characters run; 500 are refused without running or flushing.
  std::string fits = "touch /tmp/fits";
  fits += " #";
  fits.resize(KORU_CMD_MAX_LEN, 'x');
  EXPECT_EQ(0, KORU_ExecuteShellCommand(fits.c_str()));
  EXPECT_TRUE(Exists("/tmp/fits"));

  std::string tooLong = "touch /tmp/cut";
  tooLong += " #";
  tooLong.resize(KORU_CMD_MAX_LEN + 1, 'x');
  ResetSyncs();
  EXPECT_EQ(-2, KORU_ExecuteShellCommand(tooLong.c_str()));
  std::string qnx = "touch /tmp/cut2 ";
  qnx.resize(KORU_CMD_MAX_LEN + 1, ' ');
  EXPECT_EQ(-2, KORU_ExecuteQNXCommand(qnx.c_str()));
  EXPECT_FALSE(Exists("/tmp/cut"));
  EXPECT_FALSE(Exists("/tmp/cut2"));
  EXPECT_EQ(0, Syncs());

  std::string out;
  std::string arg(KORU_CMD_MAX_LEN - 7, 'a');
  EXPECT_TRUE(KORU_FormatCommand(out, "rm -rf %s", arg.c_str()));
  EXPECT_EQ(KORU_CMD_MAX_LEN, out.size());
  arg += 'a';
  EXPECT_FALSE(KORU_FormatCommand(out, "rm -rf %s", arg.c_str()));
  EXPECT_TRUE(out.empty());
}

TEST_F(CommandTest, NoShellRunnerSplitsAtBlanksOnly) {
  WriteFile("/tmp/a", "1");
  char text[] = "mv /tmp/a  /tmp/b";  // two blanks: still three words
  EXPECT_EQ(0, KORU_ExecuteQNXCommand(text));
  EXPECT_STREQ("mv /tmp/a  /tmp/b", text);
  EXPECT_TRUE(Exists("/tmp/b"));
  EXPECT_FALSE(Exists("/tmp/a"));
  EXPECT_EQ(2, Syncs());
  EXPECT_TRUE(qflog::Contains("Execution Success using spawnvp!"));

  // A wildcard reaches the program unexpanded.
  mkdir("/tmp/w", 0755);
  WriteFile("/tmp/w/existing", "");
  EXPECT_EQ(0, KORU_ExecuteQNXCommand("touch /tmp/w/*"));
  EXPECT_TRUE(Exists("/tmp/w/*"));

  // A program name of 20 characters or more is used whole.
  std::string longName = "/tmp/a_program_with_a_rather_long_name";
  WriteFile(longName, "#!/bin/sh\ntouch /tmp/long_ran\n");
  chmod(longName.c_str(), 0755);
  EXPECT_EQ(0, KORU_ExecuteQNXCommand(longName.c_str()));
  EXPECT_TRUE(Exists("/tmp/long_ran"));

  struct Case {
    const char* command;
    int syncs;
  } failures[] = {{"", 0}, {"   ", 0}, {"no_such_program_koru x", 2}, {"false", 2}, {"ls /tmp/none_here", 2}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.command);
    ResetSyncs();
    EXPECT_EQ(-2, KORU_ExecuteQNXCommand(c.command));
    EXPECT_EQ(c.syncs, Syncs());
  }
}

TEST_F(CommandTest, ArgumentVectorRunnerKeepsEachArgumentWhole) {
  WriteFile("/tmp/a", "");
  WriteFile("/tmp/b", "");
  EXPECT_EQ(0, KORU_ExecuteCommandArgv({"touch", "/tmp/a b"}));
  EXPECT_TRUE(Exists("/tmp/a b"));
  EXPECT_EQ(0, KORU_ExecuteCommandArgv({"rm", "-f", "/tmp/a b"}));
  EXPECT_FALSE(Exists("/tmp/a b"));
  EXPECT_TRUE(Exists("/tmp/a"));
  EXPECT_TRUE(Exists("/tmp/b"));
  // Shell characters are plain text.
  EXPECT_EQ(0, KORU_ExecuteCommandArgv({"touch", "/tmp/x;$(id)*"}));
  EXPECT_TRUE(Exists("/tmp/x;$(id)*"));
  EXPECT_EQ(6, Syncs());

  ResetSyncs();
  EXPECT_EQ(-2, KORU_ExecuteCommandArgv({"false"}));
  EXPECT_EQ(-2, KORU_ExecuteCommandArgv({}));
  EXPECT_EQ(2, Syncs());

  std::string out;
  EXPECT_EQ(0, KORU_ReadCommandOutputArgv({"echo", "a  b"}, out));
  EXPECT_EQ("a  b\n", out);
  EXPECT_EQ(-2, KORU_ReadCommandOutputArgv({"sh", "-c", "echo partial; exit 4"}, out));
  EXPECT_EQ("partial\n", out);
  EXPECT_EQ(-2, KORU_ReadCommandOutputArgv({"no_such_program_koru"}, out));
  EXPECT_EQ(2, Syncs());  // queries never flush
}

TEST_F(CommandTest, OutputPastTheCapEndsTheProgramAndFails) {
  std::string out;
  // Exactly the cap is whole output; one byte more is not.
  EXPECT_EQ(0, KORU_ReadCommandOutputArgv({"printf", "0123456789"}, out, 10));
  EXPECT_EQ("0123456789", out);
  EXPECT_EQ(-2, KORU_ReadCommandOutputArgv({"printf", "0123456789"}, out, 9));
  EXPECT_EQ("012345678", out);
  // A program that never stops printing is ended rather than read forever.
  EXPECT_EQ(-2, KORU_ReadCommandOutputArgv({"yes"}, out, 4096));
  EXPECT_EQ(4096u, out.size());
  EXPECT_TRUE(qflog::Contains("Output of yes is longer than 4096 bytes"));
}

TEST_F(CommandTest, SystemDateFollowsTheEnvironmentsClock) {
  struct tm day {};
  day.tm_year = 2024 - 1900;
  day.tm_mon = 1;
  day.tm_mday = 29;
  day.tm_hour = 12;
  day.tm_isdst = -1;
  env.SetNow(static_cast<int64_t>(mktime(&day)));
  EXPECT_EQ("2024-02-29\n", KORU_GetSystemDate());
}

// The date as "date +%F" prints it: the local day. Near midnight UTC the
// local day differs from the UTC one on either side of Greenwich.
TEST_F(CommandTest, SystemDateIsTheLocalDayWhereTheUtcDayDiffers) {
  struct Case {
    const char* tz;
    int64_t utc;
    const char* date;
  } cases[] = {
      {"EAST-10", 1709150400, "2024-02-29\n"},  // 2024-02-28 20:00 UTC, 06:00 next day here
      {"WEST+10", 1709269200, "2024-02-29\n"},  // 2024-03-01 05:00 UTC, 19:00 the day before here
  };
  const char* was = getenv("TZ");
  const std::string saved = was ? was : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    env.SetNow(c.utc);
    qflog::Clear();
    EXPECT_EQ(c.date, KORU_GetSystemDate()) << c.tz;
    EXPECT_TRUE(qflog::Contains(std::string("System Date ") + c.date)) << c.tz;
  }
  if (was) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Read on the unit's own /dev, a memory file system that nothing outside
// this test writes: its free space is steady between two readings, so the
// figure must match it to the byte, and follow a file written there.
TEST_F(CommandTest, FreeSpaceMatchesTheFileSystem) {
  const char* dir = "/dev";
  auto avail = [&] {
    struct statvfs vfs;
    EXPECT_EQ(0, statvfs(dir, &vfs));
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  const uint64_t before = avail();
  const uint64_t got = KORU_CheckFreeSpace(dir);
  ASSERT_EQ(before, avail()) << "the file system moved while it was read";
  EXPECT_GT(got, 0u);
  EXPECT_EQ(before, got);

  const std::string probe = std::string(dir) + "/free_space_probe";
  WriteFile(probe, std::string(1 << 20, 'x'));
  const uint64_t filled = avail();
  EXPECT_EQ(filled, KORU_CheckFreeSpace(dir));
  EXPECT_LE(filled + (1u << 20), before);
  unlink(probe.c_str());

  EXPECT_EQ(0u, KORU_CheckFreeSpace("/tmp/no/such/dir"));
  EXPECT_EQ(0u, KORU_CheckFreeSpace(nullptr));
}

TEST_F(CommandTest, FreeSpaceFigureIsReadWithOrWithoutHeader) {
  struct Case {
    const char* listing;
    uint64_t expected;
  } cases[] = {
      // Linux: a header line first.
      {"Filesystem     1K-blocks    Used Available Use% Mounted on\n/dev/sda1 1000 200 800 20% /\n",
       800ull * 1024},
      // No header.
      {"/dev/hd0t177 1000 100 900 10% /fs/images\n", 900ull * 1024},
      {"", 0},
      {"Filesystem 1K-blocks Used Available\n", 0},
      {"a b c word d\n", 0},
  };
  mkdir("/tmp/listing", 0755);
  FakeProgram("df", "cat /tmp/listing/df\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    WriteFile("/tmp/listing/df", c.listing);
    EXPECT_EQ(c.expected, KORU_CheckFreeSpace("/fs/images/"));
  }
}

TEST_F(CommandTest, FreeSpacePathIsOneArgument) {
  FakeProgram("df", "printf 'Filesystem 1K Used Available\\nx 1 1 %s\\n' \"$#\"\n");
  // One argument for "-k" and one for the path, blanks and all.
  EXPECT_EQ(2u * 1024, KORU_CheckFreeSpace("/fs/a b; touch /tmp/injected"));
  EXPECT_FALSE(Exists("/tmp/injected"));
}

TEST_F(CommandTest, UncompressedSizeOfAnArchiveMember) {
  mkdir("/tmp/arc", 0755);
  mkdir("/tmp/arc/dir", 0755);
  WriteFile("/tmp/arc/a.txt", "hello");
  WriteFile("/tmp/arc/dir/b.bin", std::string(1234, 'b'));
  ASSERT_EQ(0, system("cd /tmp/arc && tar -czf /tmp/pkg.tar.gz a.txt dir/b.bin"));
  EXPECT_EQ(5u, koru_calculate_uncompressed_file_size("/tmp/pkg.tar.gz", "a.txt"));
  EXPECT_EQ(1234u, koru_calculate_uncompressed_file_size("/tmp/pkg.tar.gz", "dir/b.bin"));
  EXPECT_EQ(0u, koru_calculate_uncompressed_file_size("/tmp/pkg.tar.gz", "b.bin"));
  EXPECT_EQ(0u, koru_calculate_uncompressed_file_size("/tmp/pkg.tar.gz", "\" || system(\"touch /tmp/injected\") || \""));
  EXPECT_EQ(0u, koru_calculate_uncompressed_file_size("/tmp/none.tar.gz", "a.txt"));
  EXPECT_FALSE(Exists("/tmp/injected"));
}

}  // namespace
