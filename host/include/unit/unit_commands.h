// Stand-ins of the target's partition and boot-image writers and of
// "umount", on the simulated unit's search path:
//   "/sbin/update_part PARTITION ARCHIVE"  writes ARCHIVE into the partition
//                                          image PARTITION ("/dev/hd0t177" or
//                                          "/dev/hd0t178")
//   "update_boot -i IFS -m MLO"            writes IFS into the passive IFS
//                                          partition and MLO into the unit's
//                                          MLO image, prints its verdict "0"
//   "umount -f PATH"                       succeeds on an existing folder
//                                          under "/fs/"
// A written image holds a small header ("KORUIMG1", the payload size as 8
// bytes little-endian) and the file's bytes, so that what was written can be
// read back whole.
//
// A test steers them through the unit's host-side state folder
// ("U/unit/commands/"): each command can be made to fail its next N calls
// or every call, and update_boot can be given the text it prints. Every
// call is recorded, one line per call: the command name and its arguments
// separated by TAB.
#pragma once

#include <string>
#include <vector>

namespace unitcmd {

// Folder of the stand-ins' programs (update_part, update_boot, umount).
std::string BinDir();

// The next `count` calls of `command` ("update_part", "update_boot",
// "umount") fail; count < 0: every call fails; 0: none.
bool FailCalls(const std::string& unitDir, const std::string& command, int count);
// update_boot prints `text` instead of "0\n" (empty text: back to "0\n").
bool SetUpdateBootOutput(const std::string& unitDir, const std::string& text);
// The recorded calls, oldest first: each the command name then its
// arguments.
std::vector<std::vector<std::string>> Calls(const std::string& unitDir);

// The payload written into the image file `imagePath` (a host path such as
// U + "/dev/hd0t178"); false when it holds none.
bool ReadImagePayload(const std::string& imagePath, std::string* payload);
// Writes `payload` into the image file with the header. false on failure.
bool WriteImagePayload(const std::string& imagePath, const std::string& payload);
// The payload of the unit's active application partition (after
// `koru_unit boot`, the one that runs).
bool ReadActiveApplication(const std::string& unitDir, std::string* payload);
// Host path of the unit's MLO image.
std::string MloImage(const std::string& unitDir);

// The stand-ins' main: dispatches on the program name in argv[0].
int CommandMain(int argc, char** argv);

}  // namespace unitcmd
