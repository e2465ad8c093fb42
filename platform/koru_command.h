// Command runners and pipe queries.
//
// Two text runners are kept for the system's fixed commands: the shell runner
// (wildcards, pipes and redirections take effect) and the no-shell runner,
// which splits its text at blanks. Anything whose arguments may come from
// outside (a directive file, a manifest, a version file, a package) goes
// through the argument-vector runner instead, so that each argument reaches
// the program exactly as given.
//
// Every runner flushes the file systems twice after the command, whatever
// its outcome, and returns 0 or -2. Programs start and flushes run through
// the environment (platform/koru_env.h). A command text longer than
// KORU_CMD_MAX_LEN characters is refused (-2) and never cut: a cut
// "rm -rf" could name a parent directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Commands are formatted into 500-byte buffers: at most 499 characters.
constexpr size_t KORU_CMD_BUF_SIZE = 500;
constexpr size_t KORU_CMD_MAX_LEN = KORU_CMD_BUF_SIZE - 1;

// Most a program may print for a runner that reads its output; past it the
// program is ended and the read fails.
constexpr size_t KORU_CMD_OUTPUT_CAP = 1024 * 1024;

// ---------------------------------------------------------------------------
// Runs `command` through /bin/sh. 0 when the shell ran it and exited with 0;
// -2 when the shell could not be started, the exit code is not 0, the shell
// was ended by a signal, or the text is null, empty or too long.
[[nodiscard]] int KORU_ExecuteShellCommand(const char* command);

// Runs one program without a shell: the text is split at blanks (one or more,
// no quoting), the first word is the program, found on the search path.
// Wildcards are passed unexpanded. The caller's text is never altered.
// 0 when the program ran and exited with 0, else -2 (also for a text without
// any word or a text that is too long).
[[nodiscard]] int KORU_ExecuteQNXCommand(const char* command);

// Runs argv[0] (found on the search path) with exactly these arguments,
// without a shell. Same results, flushes and logs as the runners above.
[[nodiscard]] int KORU_ExecuteCommandArgv(const std::vector<std::string>& argv);

// Runs argv[0] without a shell and collects what it prints on its standard
// output into `output` (read in pieces of at most 127 characters). Returns 0
// when the program ran and exited with 0, -2 otherwise (output still holds
// whatever it printed, at most `cap` bytes). A program that prints more than
// `cap` bytes is ended and fails. No flush: a query changes nothing.
[[nodiscard]] int KORU_ReadCommandOutputArgv(const std::vector<std::string>& argv, std::string& output,
                               size_t cap = KORU_CMD_OUTPUT_CAP);

// Builds a command text from a printf format. false (and `out` empty) when
// the result would be longer than KORU_CMD_MAX_LEN: such a command must be
// refused, never run cut.
[[nodiscard]] bool KORU_FormatCommand(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Pipe queries.

// The output of "date +%F" as it came: "YYYY-MM-DD" and its line end; empty
// when the pipe cannot be opened.
std::string KORU_GetSystemDate();

// Free bytes of the file system holding `path`: df's available figure (KiB)
// times 1024; 0 when it cannot be determined. The figure is read from the
// fourth column of the first line of df's listing that holds a number there,
// so a header line (as Linux's df prints) is skipped.
uint64_t KORU_CheckFreeSpace(const char* path);

// Size in bytes of member `member` of the gzip'ed tar archive `archive`, from
// the archive's verbose listing (size column of the line whose name column
// equals the member name); 0 when there is none, or when the listing is
// longer than KORU_TAR_LISTING_CAP (the archive may come from a stick). The archive path and the
// member name reach tar and the comparison as plain arguments, never through
// a shell.
constexpr size_t KORU_TAR_LISTING_CAP = 16 * 1024 * 1024;
uint64_t koru_calculate_uncompressed_file_size(const char* archive, const char* member);
