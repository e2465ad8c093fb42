// Partition checksums: the CRC over images of every shape, the cache files
// and when they are trusted, the background worker's request and answer,
// and the framework thread's answers to the diagnostic service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_checksum_worker.h"
#include "diagnostics/koru_diag_callbacks.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_unit_probes.h"
#include "reference_crc.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

using testing_support::ReferenceCrc;

// The generator is seeded explicitly, so a size and seed name the same bytes on each run. Two
// seeds at one size, as 7 and 8 at 16385 bytes below, give images that differ in content but not
// in length.
std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

// Replaces the whole file, so a shorter image leaves no tail of a longer one behind. The stream
// creates no directories; tests call MakeDirs first where the folder may be absent.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened reads as "", so a cache that was not written shows up as a failed
// text comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Works like "mkdir -p": "/fs/rwdata/.chksum" creates "/fs", then "/fs/rwdata", then the last
// folder. The result of mkdir is ignored because leading folders usually exist already. The path
// is built from the root even if the argument has no leading slash.
void MakeDirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    mkdir(cur.c_str(), 0755);
  }
}

// How many images were read so far.
size_t Reads() { return qflog::Count("The partition CRC value is"); }

// Fills one slot of the global table of installed versions, whose part number decides whether a
// cache file still belongs to the installed part.
void SetRecord(int slot, const std::string& type, const std::string& kpn) {
  g_ObjVersionINF[slot].Type = type;
  g_ObjVersionINF[slot].KPN = kpn;
}

const char* kGracenotes = "/fs/images/gracenotes.img";
const char* kGracenotesCache = "/fs/rwdata/.chksum/gracenotes.cksum";

// The exact text expected in a cache file. The checksum is lower-case hex without leading zeros,
// so 0xABC becomes "0xabc". Apart from the part number the text needs at most 70 characters, which
// leaves 89 for the part number before snprintf would cut it.
std::string CacheText(const std::string& kpn, uint32_t crc, uint64_t size) {
  char buf[160];
  snprintf(buf, sizeof(buf), "Kelm Part Number = %s\nChecksum = 0x%x\nSize = %llu\n", kpn.c_str(), crc,
           static_cast<unsigned long long>(size));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
TEST(PartitionCrc, WholeBlocksAndTailAreFolded) {
  MakeDirs("/tmp/crc");
  // The sizes sit on and beside the 512 and 16384 byte boundaries, plus the empty image. 16896 is
  // 33 whole blocks of 512, while 40000 is 78 blocks and a tail of 64 bytes.
  for (size_t size : {0u, 1u, 511u, 512u, 513u, 16384u, 16385u, 16896u, 40000u}) {
    std::string data = Bytes(size, static_cast<unsigned>(size));
    WriteFile("/tmp/crc/img", data);
    uint32_t crc = 0;
    ASSERT_EQ(0, getPartitionCksum("/tmp/crc/img", &crc)) << size;
    EXPECT_EQ(ReferenceCrc(data), crc) << size;
  }
}

TEST(PartitionCrc, MissingSourceFails) {
  uint32_t crc = 0;
  EXPECT_EQ(-2, getPartitionCksum("/tmp/none.img", &crc));
  // The variable was not initialised, so this also shows that a failed open still writes the
  // output. Callers must look at the return code, not at the value.
  EXPECT_EQ(0xFFFFFFFFu, crc);
  EXPECT_TRUE(qflog::Contains("Cann't open src to read data"));
  EXPECT_EQ(-2, getPartitionCksum(nullptr, &crc));
  EXPECT_TRUE(qflog::Contains("src is a Null pointer"));
}

// ---------------------------------------------------------------------------
TEST(ChecksumCache, ComputedOnceThenReusedUntilTheSizeChanges) {
  // The blanks and the tab around the part number are deliberate: the cache file must hold the
  // trimmed "GN-1234".
  SetRecord(0, "Gracenotes", " GN-1234 \t");
  std::string image = Bytes(16385, 7);
  WriteFile(kGracenotes, image);

  uint32_t crc = 0;
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc));
  EXPECT_EQ(ReferenceCrc(image), crc);
  // Reads() counts a log line and is cumulative within the test, so it stays at 1 on a cache hit
  // and reaches 2 after the size change.
  EXPECT_EQ(1u, Reads());
  // The directory did not exist: it is created for the cache.
  struct stat st {};
  ASSERT_EQ(0, stat("/fs/rwdata/.chksum", &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(CacheText("GN-1234", ReferenceCrc(image), 16385), ReadFile(kGracenotesCache));
  // The temporary name must be gone once the cache is complete.
  EXPECT_NE(0, access("/fs/rwdata/.chksum/gracenotes.cksum.tmp", F_OK));

  // Same part number and size: the cached value, even though the bytes changed.
  WriteFile(kGracenotes, Bytes(16385, 8));
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc));
  EXPECT_EQ(ReferenceCrc(image), crc);
  EXPECT_EQ(1u, Reads());

  // Another size: computed again and the cache rewritten.
  std::string bigger = Bytes(20000, 9);
  WriteFile(kGracenotes, bigger);
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc));
  EXPECT_EQ(ReferenceCrc(bigger), crc);
  EXPECT_EQ(2u, Reads());
  EXPECT_TRUE(qflog::Contains("Size does not Match"));
  EXPECT_EQ(CacheText("GN-1234", ReferenceCrc(bigger), 20000), ReadFile(kGracenotesCache));
}

// Cache files that must not be trusted are recomputed and rewritten.
TEST(ChecksumCache, DamagedOrStaleFilesAreRecomputed) {
  SetRecord(0, "Gracenotes", "GN-1");
  // The image is 1000 bytes long, as the Size line of the cases says, so each file is rejected for
  // its own defect and not for a different size.
  std::string image = Bytes(1000, 3);
  WriteFile(kGracenotes, image);
  MakeDirs("/fs/rwdata/.chksum");
  struct Case {
    const char* what;
    std::string file;
    const char* log;
  };
  // In the first case the size digits are there but the line has no newline, and the log reports
  // an empty size: a value counts only when its line is ended. The 0x1234 in the files is a marker
  // that would surface as the result if a file were wrongly accepted.
  const std::vector<Case> cases = {
      {"no final newline", "Kelm Part Number = GN-1\nChecksum = 0x1234\nSize = 1000", "SIZE EMPTY"},
      {"empty checksum", "Kelm Part Number = GN-1\nChecksum = \nSize = 1000\n", "is not readable"},
      {"no checksum line", "Kelm Part Number = GN-1\nSize = 1000\n", "is not readable"},
      {"checksum not hex", "Kelm Part Number = GN-1\nChecksum = 0x12zz\nSize = 1000\n", "is not readable"},
      {"other part number", "Kelm Part Number = GN-0\nChecksum = 0x1234\nSize = 1000\n", "KPN does not Match"},
      {"empty part number", "Kelm Part Number = \nChecksum = 0x1234\nSize = 1000\n", "KPN does not Match"},
  };
  for (const auto& c : cases) {
    // Clearing the log restarts the count behind Reads() and keeps a message of an earlier case
    // from satisfying this one.
    qflog::Clear();
    WriteFile(kGracenotesCache, c.file);
    uint32_t crc = 0;
    ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc)) << c.what;
    EXPECT_EQ(ReferenceCrc(image), crc) << c.what;
    EXPECT_EQ(1u, Reads()) << c.what;
    EXPECT_TRUE(qflog::Contains(c.log)) << c.what;
    // Comparing the full text shows that the bad file was replaced, not just bypassed for this one
    // call.
    EXPECT_EQ(CacheText("GN-1", ReferenceCrc(image), 1000), ReadFile(kGracenotesCache)) << c.what;
  }
}

TEST(ChecksumCache, BackupVersionFileVouchesForThePartNumber) {
  // No installed record of the type: the backup Version.inf names the part.
  MakeDirs("/fs/Nuance/gracenotes");
  WriteFile("/fs/Nuance/gracenotes/Version.inf",
            "Kelm Part Number = OLD\nType = Gracenotes\nKelm Part Number = GN-BKP\n");
  WriteFile(kGracenotes, Bytes(600, 1));
  MakeDirs("/fs/rwdata/.chksum");
  WriteFile(kGracenotesCache, "Kelm Part Number = GN-BKP\nChecksum = 0xabc\nSize = 600\n");
  uint32_t crc = 0;
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc));
  // 0xABC stands only in the cache file, so getting it with no read of the image shows the file
  // was accepted. Version.inf holds two part numbers, and the match must come from GN-BKP, which
  // follows the Type line, not from OLD.
  EXPECT_EQ(0xABCu, crc);
  EXPECT_EQ(0u, Reads());

  // A record of another part number: the backup still matches.
  SetRecord(0, "Gracenotes", "GN-NEW");
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_GRACENOTES, &crc));
  EXPECT_EQ(0xABCu, crc);
  EXPECT_EQ(0u, Reads());
}

TEST(ChecksumCache, ApplicationPartitionTrustedWhileItsPartNumberHolds) {
  // The global names the device that is read for the application partition, so it must be set
  // before the checksum is requested.
  strcpy(gact_part, "/dev/hd0t177");
  SetRecord(0, "Application", "APP-1");
  uint32_t crc = 0;
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_APPS, &crc));
  EXPECT_EQ(ReferenceCrc(ReadFile("/dev/hd0t177")), crc);
  EXPECT_EQ(1u, Reads());
  std::string cache = ReadFile("/fs/rwdata/.chksum/apps.cksum");
  EXPECT_EQ(0u, cache.find("Kelm Part Number = APP-1\n")) << cache;

  // The partition changes (size too): the part number alone decides.
  WriteFile("/dev/hd0t177", Bytes(4096, 5));
  uint32_t again = 0;
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_APPS, &again));
  // The expected value is the checksum of the old contents. Unlike the Gracenotes image, where a
  // new size forces a new read, this partition is read again only when its part number stops
  // matching.
  EXPECT_EQ(crc, again);
  EXPECT_EQ(1u, Reads());
}

TEST(ChecksumCache, PartNumberHoldingKeyWordsStaysThePartNumber) {
  MakeDirs("/tmp/ck");
  // The value contains both "Size" and "Checksum", so a parser that searched for key words
  // anywhere in a line would take this line for the wrong field.
  WriteFile("/tmp/ck/f", "Kelm Part Number = Size-Checksum-9\nChecksum = 0xbeef\nSize = 12\n");
  std::string kpn, sum, size;
  ASSERT_EQ(0, Parse_Checksum_File("/tmp/ck/f", kpn, sum, size));
  EXPECT_EQ("Size-Checksum-9", kpn);
  EXPECT_EQ("0xbeef", sum);
  EXPECT_EQ("12", size);
  EXPECT_EQ(-2, Parse_Checksum_File("/tmp/ck/none", kpn, sum, size));
}

TEST(ChecksumCache, HelpersCompareAsTheCacheNeeds) {
  EXPECT_EQ(0, Compare_KPN(" A1 \r\n", "A1"));
  EXPECT_EQ(-2, Compare_KPN("A1", "A2"));
  // Both sides are empty after trimming and so would be equal, yet this must fail: a missing part
  // number may never vouch for a cache.
  EXPECT_EQ(-2, Compare_KPN(" \t", ""));
  EXPECT_TRUE(qflog::Contains("KPN EMPTY"));
  EXPECT_EQ(0, Compare_Size("1", "/dev/null"));
  // The same path matched the size "1" just above, so it is the empty text alone that makes this
  // fail.
  EXPECT_EQ(-2, Compare_Size("", "/dev/null"));
  EXPECT_TRUE(qflog::Contains("SIZE EMPTY"));
  // A missing backup file gives an empty part number, which Compare_KPN then refuses.
  EXPECT_EQ("", Read_KPN_From_Bkp("/fs/none/Version.inf"));
  EXPECT_EQ(-2, Write_Checksum_File(1, 5));
  EXPECT_EQ(-2, Write_Checksum_File(8, 5));
}

TEST(PartitionChecksum, BootImagesAndUnknownTypes) {
  uint32_t crc = 0;
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_MLO, &crc));
  EXPECT_EQ(0x4D4C4F31u, crc);
  ASSERT_EQ(0, KORU_GetPartitionChecksum(KORU_PART_IFS, &crc));
  EXPECT_EQ(0x49465331u, crc);
  // 0 and 9 lie just outside the known types, and 255 is the largest value the byte can hold.
  for (uint8_t type : {0, 9, 255}) {
    EXPECT_EQ(-2, KORU_GetPartitionChecksum(type, &crc)) << int(type);
    // Before the loop the variable held the IFS checksum, so zero shows that a refused type clears
    // it instead of leaving an old value for the caller.
    EXPECT_EQ(0u, crc);
  }
  EXPECT_TRUE(qflog::Contains("unknown partition type  9"));
  // An image that is not there.
  EXPECT_EQ(-2, KORU_GetPartitionChecksum(KORU_PART_MAP, &crc));
  EXPECT_TRUE(qflog::Contains("getPartitionCksum Failed, Didn't get checksum value for /fs/images/map.img"));
}

// ---------------------------------------------------------------------------
TEST(ChecksumRecords, WireLayouts) {
  KORU_ChecksumRequest req;
  strcpy(req.requester, "VS_DiagService");
  req.transactionId = 0x12;
  req.partitionType = 2;
  req.command = 31;
  uint8_t wire[kChecksumRequestSize];
  KORU_ChecksumRequest_Encode(req, wire);
  // Fifteen bytes cover the 14 letters and the terminating zero. The name field takes 64 bytes,
  // which is why the numbers start at offsets 64, 68 and 72.
  EXPECT_EQ(0, memcmp(wire, "VS_DiagService\0", 15));
  EXPECT_EQ(0x12, wire[64]);
  EXPECT_EQ(2, wire[68]);
  EXPECT_EQ(31, wire[72]);
  KORU_ChecksumRequest back;
  EXPECT_EQ(0, KORU_ChecksumRequest_Decode(wire, sizeof(wire), &back));
  EXPECT_EQ(2, back.partitionType);
  // A request is 76 bytes, so 75 is one short and is refused.
  EXPECT_EQ(-2, KORU_ChecksumRequest_Decode(wire, 75, &back));

  KORU_ChecksumAnswer ans;
  strcpy(ans.requester, "VS_DiagService");
  ans.transactionId = 7;
  ans.command = 178;
  ans.checksum = 0xA1B2C3D4;
  ans.valid = 1;
  uint8_t awire[kChecksumAnswerSize];
  KORU_ChecksumAnswer_Encode(ans, awire);
  EXPECT_EQ(7, awire[64]);
  EXPECT_EQ(178, awire[68]);
  // The checksum goes out with its lowest byte first at offset 72, then the valid flag at 76 and
  // three zero bytes, 80 in all.
  EXPECT_EQ((std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0}),
            std::vector<uint8_t>(awire + 72, awire + 80));
  // One byte too many is refused as well: the length must match exactly, not merely suffice.
  EXPECT_EQ(-2, KORU_ChecksumAnswer_Decode(awire, 81, &ans));
}

// The worker serves the queue: one answer per request, copied fields, and
// nothing for what it does not know.
TEST(BackgroundWorker, AnswersEachRequestToTheFramework) {
  // The fake peer takes the framework's queue before the worker starts, so the answers have
  // somewhere to arrive.
  FakePeer framework(KORU_APP_NAME);
  std::thread worker([] { KORU_background_worker(nullptr); });
  ASSERT_TRUE(wexhost::WaitForQueue(KORU_BG_WORKER_QUEUE));

  std::string image = Bytes(16385, 11);
  WriteFile(kGracenotes, image);
  // Posts under the framework's name. The id and the length have defaults so that a call can spoil
  // just one of them while the record stays valid.
  auto post = [](uint8_t type, uint32_t txn, uint32_t cmd, uint32_t id = KORU_PARTITION_CKSUM_REQ,
                 uint32_t length = kChecksumRequestSize) {
    KORU_ChecksumRequest req;
    strcpy(req.requester, "VS_DiagService");
    req.transactionId = txn;
    req.partitionType = type;
    req.command = cmd;
    uint8_t wire[kChecksumRequestSize + 4] = {};
    KORU_ChecksumRequest_Encode(req, wire);
    HANDLE s = McOpenSender(KORU_BG_WORKER_QUEUE);
    // A fatal assertion returns from this lambda only; the test body goes on.
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, McSend(s, KORU_APP_NAME, id, length, wire));
    McClose(s);
  };
  post(2, 7, 31);
  post(2, 8, 31, KORU_PARTITION_CKSUM_REQ, kChecksumRequestSize - 1);  // wrong length: dropped
  post(2, 9, 31, 0x999);                                              // unknown id: dropped
  // Type 9 is unknown, but the request is well formed, so it is answered with the valid flag at 0
  // rather than dropped.
  post(9, 10, 178);
  // The two bad messages were posted before the last good one, so its answer shows that the worker
  // has already gone past them.
  ASSERT_TRUE(framework.WaitFor(KORU_PARTITION_CKSUM_RESP, 2));
  // Removing the queue is what lets the worker's loop end. It must come before the join, which
  // would otherwise wait forever.
  wexhost::RemoveQueue(KORU_BG_WORKER_QUEUE);
  worker.join();

  auto answers = framework.MessagesWith(KORU_PARTITION_CKSUM_RESP);
  ASSERT_EQ(2u, answers.size());
  KORU_ChecksumAnswer a;
  ASSERT_EQ(0, KORU_ChecksumAnswer_Decode(answers[0].data.data(), answers[0].data.size(), &a));
  EXPECT_EQ(KORU_APP_NAME, answers[0].source);
  EXPECT_STREQ("VS_DiagService", a.requester);
  EXPECT_EQ(7u, a.transactionId);
  EXPECT_EQ(31u, a.command);
  EXPECT_EQ(1, a.valid);
  EXPECT_EQ(ReferenceCrc(image), a.checksum);
  ASSERT_EQ(0, KORU_ChecksumAnswer_Decode(answers[1].data.data(), answers[1].data.size(), &a));
  EXPECT_EQ(10u, a.transactionId);
  EXPECT_EQ(178u, a.command);
  EXPECT_EQ(0, a.valid);
  EXPECT_EQ(0u, a.checksum);
  // 2457 is the decimal form of the id 0x999 posted above.
  EXPECT_TRUE(qflog::Contains("Unknown request ID : 2457"));
  EXPECT_TRUE(qflog::Contains("Checksum request of 75 bytes dropped"));
}

// ---------------------------------------------------------------------------
namespace {
// AppRunner calls this with the application's handle, so that checksum answers arriving on its
// queue reach the responder under test.
eWexStatus AttachResponder(HANDLE hApp) {
  return WexAttachCallbackToDispatcher(hApp, KORU_APP_NAME, KORU_PARTITION_CKSUM_RESP,
                                       KORU_PartitionChecksumResponder);
}
}  // namespace

TEST(ChecksumResponder, AnswersTheDiagnosticServiceByCommand) {
  FakePeer diag(KORU_DIAG_SERVICE_NAME);
  AppRunner app(AttachResponder, KORU_APP_NAME);
  ASSERT_TRUE(app.Started());

  struct Case {
    const char* requester;
    uint32_t command;
    uint8_t valid;
    uint32_t length;
    bool answered;
    uint32_t answerId;
    int32_t status;
    std::vector<uint8_t> payload;
  };
  // Command 31 is answered under its own id with eight payload bytes, command 178 under 0xF007
  // with four. An invalid checksum still gets an answer, with status 0x80 and zeros. Another
  // requester, another command or a length of 79 gets none.
  const std::vector<Case> cases = {
      {"VS_DiagService", 31, 1, 80, true, 31, 0, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
      {"VS_DiagService", 178, 1, 80, true, 0xF007, 0, {0x78, 0x56, 0x34, 0x12}},
      {"VS_DiagService", 31, 0, 80, true, 31, 0x80, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"VS_DiagService", 178, 0, 80, true, 0xF007, 0x80, {0, 0, 0, 0}},
      {"HMI_MID", 31, 1, 80, false, 0, 0, {}},
      {"VS_DiagService", 40, 1, 80, false, 0, 0, {}},
      {"VS_DiagService", 31, 1, 79, false, 0, 0, {}},
  };
  uint32_t txn = 0x40;
  for (const auto& c : cases) {
    diag.Clear();
    KORU_ChecksumAnswer ans;
    strcpy(ans.requester, c.requester);
    // Each case has its own transaction number, starting at 0x41, so a late answer to an earlier
    // case cannot pass for this one.
    ans.transactionId = ++txn;
    ans.command = c.command;
    ans.checksum = c.valid ? 0x12345678u : 0u;
    ans.valid = c.valid;
    uint8_t wire[kChecksumAnswerSize];
    KORU_ChecksumAnswer_Encode(ans, wire);
    HANDLE s = McOpenSender(KORU_APP_NAME);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, McSend(s, KORU_APP_NAME, KORU_PARTITION_CKSUM_RESP, c.length, wire));
    McClose(s);
    // The callback runs on the framework's thread; without this wait, the check that nothing was
    // answered could run too early.
    ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    if (!c.answered) {
      // Anything answered went out before the framework went idle; a fence
      // sent now passes after it.
      ASSERT_TRUE(diag.Fence());
      EXPECT_EQ(0u, diag.Messages().size()) << c.requester << " " << c.command;
      diag.Clear();
      continue;
    }
    ASSERT_TRUE(diag.WaitFor(c.answerId)) << c.command;
    Received r = diag.Messages().at(0);
    DiagServiceMessage m;
    ASSERT_EQ(0, DiagServiceMessage_Decode(r.data.data(), r.data.size(), &m));
    // The record keeps the original command even when the queue message has another id: for 178
    // the wait above is on 0xF007, while m.id is 178.
    EXPECT_EQ(c.command, m.id);
    EXPECT_EQ(c.status, m.statusCode);
    EXPECT_EQ(txn, m.transactionId);
    // This must be fatal, because the next line builds its vector from messageLength.
    ASSERT_EQ(c.payload.size(), m.messageLength);
    EXPECT_EQ(c.payload, std::vector<uint8_t>(m.messageBuffer, m.messageBuffer + m.messageLength));
  }
  EXPECT_TRUE(qflog::Contains("Requester (HMI_MID) not supported at this time"));
  EXPECT_TRUE(qflog::Contains("Message ID (40) not supported at this time"));
}
