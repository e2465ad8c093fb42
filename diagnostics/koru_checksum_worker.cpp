// The background worker and the partition checksums it computes or takes
// from the cache files, and the framework thread's handler of its answers.
#include "diagnostics/koru_checksum_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __QNXNTO__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "diagnostics/koru_diag_callbacks.h"
#include "emmc/mmcfg.h"
#include "formats/koru_version_store.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_text.h"
#include "koru/koru_types.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_dps.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_messaging.h"
#include "platform/koru_unit_probes.h"
#include "qnx/qnx_stubs.h"
#include "wex/wex_framework.h"

#ifndef O_LARGEFILE
// Where the system headers lack this flag, 0 leaves the open mode in getPartitionCksum unchanged,
// so one call serves every platform.
#define O_LARGEFILE 0
#endif

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kBlocksPerRead = 32;
// One read covers 32 blocks of 512 bytes, 16384 bytes; the read buffer in getPartitionCksum has
// this size and also takes the tail, which is shorter than one block.
constexpr uint32_t kReadStep = kBlockSize * kBlocksPerRead;  // 16 KiB
constexpr size_t kLineMax = 1024;                            // 1023 characters and the NUL
// Room for the message header and up to 4095 bytes of data; the same figure sizes the worker's
// buffer and is the limit given to McReceive, so the two must stay equal.
constexpr uint32_t kWorkerBufferSize = McMsgHeaderSize + 4095;


// The value of a "key = value" line: the text after the first '=' and the
// character behind it, up to the line end.
std::string LineValue(const char* line) {
  const char* eq = strchr(line, '=');
  if (!eq || eq[1] == '\0') return std::string();
  // The jump of two skips '=' and one blank: "Size = 4096\n" gives "4096". For "Size =\n" it lands
  // on the terminating NUL and gives an empty value; the check above keeps it from passing the end
  // when '=' is the last character.
  std::string value(eq + 2);
  size_t nl = value.find('\n');
  if (nl != std::string::npos) value.erase(nl);
  return value;
}

// The part number the installed record of the type has, else the one of its
// backup Version.inf (both trimmed); empty when neither has one.
std::string CurrentKpn(const KORU_ChecksumSource& src) {
  // The installed record comes first because KORU_ReadChecSumfrmFile also compares against it
  // first; a cache file written with this number is therefore accepted at the next read as long as
  // the record stays the same.
  std::string kpn = KORU_Trim(KORU_Get_Inf_Data(src.recordType, KORU_INF_TAG_KPN));
  if (kpn.empty()) kpn = KORU_Trim(Read_KPN_From_Bkp(src.backupInf));
  return kpn;
}

// The size recorded for a type: the image's size, or for the application
// partition the size reported for "/dev/null".
uint64_t RecordedSize(uint8_t type, const KORU_ChecksumSource& src) {
  return KORU_GetFileSize(type == KORU_PART_APPS ? "/dev/null" : src.source);
}

}  // namespace

// ---------------------------------------------------------------------------
void KORU_ChecksumRequest_Encode(const KORU_ChecksumRequest& req, uint8_t out[kChecksumRequestSize]) {
  // Zeroing first gives the bytes no field covers, such as 69 to 71 behind the one-byte partition
  // type, a fixed value on the wire. The offsets here must match KORU_ChecksumRequest_Decode.
  memset(out, 0, kChecksumRequestSize);
  memcpy(out, req.requester, kChecksumRequesterSize);
  // The name is copied at full width, so a name filling the whole field loses its last character
  // to the terminator.
  out[kChecksumRequesterSize - 1] = '\0';
  KORU_PutLe32(out + 64, req.transactionId);
  out[68] = req.partitionType;
  KORU_PutLe32(out + 72, req.command);
}

int KORU_ChecksumRequest_Decode(const void* data, size_t length, KORU_ChecksumRequest* req) {
  // The length must match exactly: a shorter message would be read past its end, and a longer one
  // has another layout. On failure the caller's structure is left untouched.
  if (!data || !req || length != kChecksumRequestSize) return eKoruStatusFail;
  const auto* p = static_cast<const uint8_t*>(data);
  *req = KORU_ChecksumRequest();
  memcpy(req->requester, p, kChecksumRequesterSize);
  // The terminator is forced again on receipt, since the bytes come from a message and the name is
  // later handled as a C string.
  req->requester[kChecksumRequesterSize - 1] = '\0';
  req->transactionId = KORU_GetLe32(p + 64);
  req->partitionType = p[68];
  req->command = KORU_GetLe32(p + 72);
  return eKoruStatusOK;
}

// Packs the worker's result for the framework thread; the requester, transaction and command
// travel back with it, so the responder needs no table of open requests. The layout differs from
// the request's: the command sits at 68 here, at 72 there.
void KORU_ChecksumAnswer_Encode(const KORU_ChecksumAnswer& ans, uint8_t out[kChecksumAnswerSize]) {
  memset(out, 0, kChecksumAnswerSize);
  memcpy(out, ans.requester, kChecksumRequesterSize);
  out[kChecksumRequesterSize - 1] = '\0';
  KORU_PutLe32(out + 64, ans.transactionId);
  KORU_PutLe32(out + 68, ans.command);
  KORU_PutLe32(out + 72, ans.checksum);
  out[76] = ans.valid;
}

int KORU_ChecksumAnswer_Decode(const void* data, size_t length, KORU_ChecksumAnswer* ans) {
  if (!data || !ans || length != kChecksumAnswerSize) return eKoruStatusFail;
  const auto* p = static_cast<const uint8_t*>(data);
  *ans = KORU_ChecksumAnswer();
  memcpy(ans->requester, p, kChecksumRequesterSize);
  // KORU_PartitionChecksumResponder runs strcmp on this name and logs it, so it must end inside
  // the field whatever was received.
  ans->requester[kChecksumRequesterSize - 1] = '\0';
  ans->transactionId = KORU_GetLe32(p + 64);
  ans->command = KORU_GetLe32(p + 68);
  ans->checksum = KORU_GetLe32(p + 72);
  ans->valid = p[76];
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
bool KORU_GetChecksumSource(uint8_t type, KORU_ChecksumSource* out) {
  // Rows stand in the order of the partition type values, starting at KORU_PART_GRACENOTES,
  // because the type is turned into the index by subtraction; a new type needs its row at the
  // matching place. The two map rows share record type and backup file but keep separate cache
  // files. The last column says whether a cached checksum also depends on the image's size.
  static const KORU_ChecksumSource kTable[] = {
      {"/fs/images/gracenotes.img", KORU_CHKSUM_DIR "gracenotes.cksum", "Gracenotes",
       "/fs/Nuance/gracenotes/Version.inf", true},
      {gact_part, KORU_CHKSUM_DIR "apps.cksum", "Application", KORU_FALLBACK_INF, false},
      {"/fs/images/voice.img", KORU_CHKSUM_DIR "voice.cksum", "Voice", "/fs/Nuance/Nuance/Version.inf", true},
      {"/fs/images/voice_nav.img", KORU_CHKSUM_DIR "voice_nav.cksum", "Nav_Voice",
       "/fs/Nuance/Nav_Data/Version.inf", true},
      {"/fs/images/map.img", KORU_CHKSUM_DIR "map.cksum", "Map", "/fs/sd/MAP/Version.inf", true},
      {"/fs/images/map_ext.img", KORU_CHKSUM_DIR "map_ext.cksum", "Map", "/fs/sd/MAP/Version.inf", true},
  };
  // The range check guards the index below. MLO and IFS have no row here;
  // KORU_GetPartitionChecksum handles them before it asks for one.
  if (type < KORU_PART_GRACENOTES || type > KORU_PART_MAP_EXT || !out) return false;
  *out = kTable[type - KORU_PART_GRACENOTES];
  return true;
}

// An empty expected number never matches, not even an empty stored one; otherwise a unit without
// any part number would accept a cache file that has none either. Blanks around both numbers are
// ignored.
int Compare_KPN(const std::string& expected, const std::string& stored) {
  std::string want = KORU_Trim(expected);
  if (want.empty()) {
    KORU_LOG(ZONE_ERR, "KPN EMPTY");
    return eKoruStatusFail;
  }
  return want == KORU_Trim(stored) ? eKoruStatusOK : eKoruStatusFail;
}

std::string Read_KPN_From_Bkp(const char* path) {
  std::string kpn;
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) return kpn;
  char line[kLineMax];
  while (fgets(line, sizeof(line), f)) {
    // Reading goes on after a hit, so the last matching line decides. A missing file or a file
    // without the key gives an empty string, which Compare_KPN then refuses.
    if (strstr(line, "Kelm Part Number")) kpn = LineValue(line);
  }
  fclose(f);
  return kpn;
}

// The sizes are compared as decimal text without trimming, so the stored text must look exactly as
// Write_Checksum_File prints it: "4096" matches, "04096" or "4096 " does not.
int Compare_Size(const std::string& stored, const char* imagePath) {
  if (stored.empty()) {
    KORU_LOG(ZONE_ERR, "SIZE EMPTY");
    return eKoruStatusFail;
  }
  std::string current;
  // The null device has no size to measure, so a fixed "1" stands for it.
  if (imagePath && strcmp(imagePath, "/dev/null") == 0) {
    current = "1";
  } else {
    char text[32];
    snprintf(text, sizeof(text), "%" PRIu64, KORU_GetFileSize(imagePath));
    current = text;
  }
  return stored == current ? eKoruStatusOK : eKoruStatusFail;
}

// Success means only that the file could be opened: a key that is absent or lies behind a cut line
// leaves its string empty, and the caller has to check each value. Clearing first keeps values of
// an earlier call from showing through.
int Parse_Checksum_File(const char* path, std::string& kpn, std::string& checksum, std::string& size) {
  kpn.clear();
  checksum.clear();
  size.clear();
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) return eKoruStatusFail;
  char line[kLineMax];
  while (fgets(line, sizeof(line), f)) {
    // A last line without its newline was cut short by an interrupted write.
    if (!strchr(line, '\n')) break;
    // The part number is tested first, so that a part number holding the
    // word "Size" or "Checksum" is not taken for another key.
    if (strstr(line, "Kelm Part Number")) {
      kpn = LineValue(line);
    } else if (strstr(line, "Checksum")) {
      checksum = LineValue(line);
    } else if (strstr(line, "Size")) {
      size = LineValue(line);
    }
  }
  fclose(f);
  return eKoruStatusOK;
}

// Takes the checksum from the cache file if that still describes the installed image: the part
// number must match, then the size where it is checked, then the value must parse. Any failure
// leaves 0 in the output and makes KORU_GetPartitionChecksum read the whole image again.
int KORU_ReadChecSumfrmFile(uint32_t* checksum, uint8_t type) {
  if (!checksum) return eKoruStatusFail;
  *checksum = 0;
  KORU_ChecksumSource src{};
  if (!KORU_GetChecksumSource(type, &src)) return eKoruStatusFail;
  if (KORU_IsFilePresent(src.cacheFile) != eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Checksum file %s is not present, KORU is going to create one after finding checksum",
             src.cacheFile);
    return eKoruStatusFail;
  }
  std::string kpn, text, size;
  if (Parse_Checksum_File(src.cacheFile, kpn, text, size) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to Process checksum file");
    return eKoruStatusFail;
  }
  // A match with either source is enough, and the backup file is opened only when the installed
  // record does not match. If both sources lack a part number the cache is refused, so the
  // checksum is computed anew on each request.
  if (Compare_KPN(KORU_Get_Inf_Data(src.recordType, KORU_INF_TAG_KPN), kpn) != eKoruStatusOK &&
      Compare_KPN(Read_KPN_From_Bkp(src.backupInf), kpn) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "KPN does not Match");
    return eKoruStatusFail;
  }
  if (src.sizeChecked && Compare_Size(size, src.source) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Size does not Match");
    return eKoruStatusFail;
  }
  // Only a complete hexadecimal value counts: an empty or damaged checksum
  // line would otherwise pass as a checksum of 0.
  std::string hex = KORU_Trim(text);
  // "0x1a2b" becomes "1a2b". A bare "0x" keeps its prefix because of the length test and is then
  // refused for the 'x'.
  if (hex.size() > 2 && (hex.compare(0, 2, "0x") == 0 || hex.compare(0, 2, "0X") == 0)) hex.erase(0, 2);
  // Eight digits are the most a 32-bit value needs; "123456789" is refused here rather than cut
  // down to its low 32 bits by the cast below.
  if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    KORU_LOG(ZONE_ERR, "Checksum of %s is not readable", src.cacheFile);
    return eKoruStatusFail;
  }
  *checksum = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
  return eKoruStatusOK;
}

int Write_Checksum_File(uint8_t type, uint32_t checksum) {
  KORU_ChecksumSource src{};
  if (!KORU_GetChecksumSource(type, &src)) return eKoruStatusFail;
  // This form measures the size at the time of writing; a caller that has read the image
  // beforehand passes the size it took then to the other overload.
  return Write_Checksum_File(type, checksum, RecordedSize(type, src));
}

int Write_Checksum_File(uint8_t type, uint32_t checksum, uint64_t size) {
  KORU_ChecksumSource src{};
  if (!KORU_GetChecksumSource(type, &src)) return eKoruStatusFail;
  std::string kpn = CurrentKpn(src);
  if (KORU_IsDirPresent(KORU_CHKSUM_DIR) != eKoruStatusOK) {
    std::string dir(KORU_CHKSUM_DIR);
    // The constant ends with the separator, since file names are appended to it directly; the
    // folder is created without it.
    dir.pop_back();
    // A missing folder fails the write below, which is reported.
    (void)KORU_CreateDir(dir.c_str(), KORU_DIR_MODE);
  }
  char figures[64];
  // The format is bound to Parse_Checksum_File: one blank after '=' because LineValue skips
  // exactly one, and a newline at the end because a last line without it is thrown away. The
  // longest text, 8 hex digits and a 20-digit size, takes 52 bytes with its NUL.
  snprintf(figures, sizeof(figures), "\nChecksum = 0x%" PRIx32 "\nSize = %" PRIu64 "\n", checksum, size);
  const std::string text = "Kelm Part Number = " + kpn + figures;
  // Replaced whole, so that a cut write never leaves a half file under the
  // cache's name.
  if (KORU_WriteFileAtomic(src.cacheFile, text.data(), text.size()) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "failed to write file %s", src.cacheFile);
    return eKoruStatusFail;
  }
  return eKoruStatusOK;
}

// Runs a CRC over the whole file or block device, first in block reads, then byte-wise for the
// tail. The output holds 0xFFFFFFFF until everything has been read, so a failure never leaves a
// partial CRC. The register starts at the same value and is not inverted at the end; an empty file
// therefore succeeds with 0xFFFFFFFF.
int getPartitionCksum(const char* path, uint32_t* checksum) {
  if (!checksum) return eKoruStatusFail;
  *checksum = 0xFFFFFFFFu;
  if (!path) {
    KORU_LOG(ZONE_ERR, "src is a Null pointer");
    return eKoruStatusFail;
  }
  int fd = open(path, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Cann't open src to read data");
    return eKoruStatusFail;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    KORU_LOG(ZONE_ERR, "Failed Get input file");
    close(fd);
    return eKoruStatusFail;
  }
  uint64_t remaining = static_cast<uint64_t>(st.st_size);
  // For a block device st_size does not give the capacity reliably, so the size is taken from the
  // device's block figures or asked from its driver.
  if (S_ISBLK(st.st_mode)) {
#ifdef __QNXNTO__
    remaining = static_cast<uint64_t>(st.st_nblocks) * static_cast<uint64_t>(st.st_blocksize);
#else
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      KORU_LOG(ZONE_ERR, "Failed Get input file");
      close(fd);
      return eKoruStatusFail;
    }
    remaining = bytes;
#endif
  }
  std::vector<uint8_t> buffer(kReadStep);
  uint32_t crc = 0xFFFFFFFFu;
  unsigned block = 0;
  // Example with 40000 bytes: two reads of 32 blocks leave 7232, a third of 14 blocks leaves 64
  // for the tail below, and block stands at 78.
  while (remaining >= kBlockSize) {
    int blocks = remaining >= kReadStep ? static_cast<int>(kBlocksPerRead) : static_cast<int>(remaining / kBlockSize);
    int got = readblock(fd, kBlockSize, block, blocks, buffer.data());
    // A short count is a failure, not the end of the data: the size was fixed beforehand, and a
    // CRC over fewer bytes would look valid.
    if (got != blocks) {
      KORU_LOG(ZONE_ERR, "Can't read data from buffer");
      close(fd);
      return eKoruStatusFail;
    }
    size_t bytes = static_cast<size_t>(blocks) * kBlockSize;
    for (size_t i = 0; i < bytes; ++i) crc = crc32_step(crc, buffer[i]);
    block += static_cast<unsigned>(blocks);
    remaining -= bytes;
  }
  if (remaining > 0) {
    // The tail's position is set explicitly, so it does not depend on where readblock left the
    // file offset; in the example above it is 78 * 512 = 39936.
    if (lseek(fd, static_cast<off_t>(block) * kBlockSize, SEEK_SET) < 0) {
      KORU_LOG(ZONE_ERR, "Cann't seek %s to read data", path);
      close(fd);
      return eKoruStatusFail;
    }
    // The tail is shorter than one block; a short read is a failure too.
    size_t want = static_cast<size_t>(remaining);
    size_t have = 0;
    while (have < want) {
      ssize_t n = read(fd, buffer.data() + have, want - have);
      // A read interrupted by a signal is repeated; an error or an early end of file leaves the
      // loop with have below want.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have != want) {
      KORU_LOG(ZONE_ERR, "Can't read data from buffer");
      close(fd);
      return eKoruStatusFail;
    }
    for (size_t i = 0; i < want; ++i) crc = crc32_step(crc, buffer[i]);
  }
  close(fd);
  *checksum = crc;
  KORU_LOG(ZONE_INFO, "The partition CRC value is 0x%" PRIx32, crc);
  return eKoruStatusOK;
}

int KORU_GetPartitionChecksum(uint8_t type, uint32_t* checksum) {
  if (!checksum) return eKoruStatusFail;
  *checksum = 0;
  // These two checksums come from the eMMC configuration, not from an image file, and skip the
  // cache. A value of 0 counts as a failed read, so a checksum that really is 0 would be reported
  // as failed too.
  if (type == KORU_PART_MLO || type == KORU_PART_IFS) {
    uint32_t value = type == KORU_PART_MLO ? mmc_get_mlo_checksum() : mmc_get_ifs_checksum();
    if (value == 0) {
      if (type == KORU_PART_MLO) KORU_LOG(ZONE_ERR, "SWHOOK::CRC for MLO read FAILED");
      else KORU_LOG(ZONE_ERR, "SWHOOK::CRC for IFS read FAILED");
      return eKoruStatusFail;
    }
    *checksum = value;
    return eKoruStatusOK;
  }
  KORU_ChecksumSource src{};
  if (!KORU_GetChecksumSource(type, &src)) {
    KORU_LOG(ZONE_ERR, "unknown partition type  %d", type);
    return eKoruStatusFail;
  }
  // The cache is tried first because the alternative reads the complete image.
  uint32_t cached = 0;
  if (KORU_ReadChecSumfrmFile(&cached, type) == eKoruStatusOK) {
    *checksum = cached;
    return eKoruStatusOK;
  }
  // The size recorded is the one the image had when it was read.
  uint64_t size = RecordedSize(type, src);
  uint32_t crc = 0;
  if (getPartitionCksum(src.source, &crc) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "getPartitionCksum Failed, Didn't get checksum value for %s", src.source);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK::CRC for %s is 0x%" PRIx32, src.source, crc);
  // The result is ignored on purpose of the return value: the checksum is already known, and
  // without a cache file the next request just computes it again.
  Write_Checksum_File(type, crc, size);
  *checksum = crc;
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
void* KORU_background_worker(void* /*arg*/) {
  HANDLE receiver = nullptr;
  // The worker has no use without its queue, so it tries once a second without limit; the error is
  // logged at the first attempt alone to keep the log short.
  for (int attempt = 0; (receiver = McOpenReceiver(KORU_BG_WORKER_QUEUE)) == nullptr; ++attempt) {
    if (attempt == 0) KORU_LOG(ZONE_ERR, "Failed: Creating receiving handle %s", KORU_BG_WORKER_QUEUE);
    KORU_PauseMs(1000);
  }
  KORU_LOG(ZONE_INFO, "Success: Creating receiving handle");
  std::vector<uint8_t> buffer(kWorkerBufferSize);
  for (;;) {
    char source[MAX_NAME_SIZE_APP] = {};
    uint32_t cmd = 0;
    eWexStatus st = McReceive(receiver, source, &cmd, kWorkerBufferSize, buffer.data());
    if (st == eWexStatusNotFound) break;  // the queue is gone: nothing will arrive any more
    if (st != eWexStatusOK) continue;
    if (cmd != KORU_PARTITION_CKSUM_REQ) {
      KORU_LOG(ZONE_ERR, "Unknown request ID : %" PRIu32, cmd);
      continue;
    }
    uint8_t data[kChecksumRequestSize] = {};
    KORU_ChecksumRequest req;
    // The length is tested before the data is copied into the fixed array, and a message that
    // fails any of the three tests is dropped without an answer, since its requester cannot be
    // known.
    if (McGetLength(buffer.data()) != kChecksumRequestSize ||
        McGetData(buffer.data(), data, sizeof(data)) != eWexStatusOK ||
        KORU_ChecksumRequest_Decode(data, sizeof(data), &req) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Checksum request of %" PRIu32 " bytes dropped", McGetLength(buffer.data()));
      continue;
    }
    KORU_ChecksumAnswer ans;
    memcpy(ans.requester, req.requester, sizeof(ans.requester));
    ans.transactionId = req.transactionId;
    ans.command = req.command;
    uint32_t crc = 0;
    // An answer is sent after a failed computation as well, with valid not set to 1, so the
    // requester gets a negative response instead of waiting.
    if (KORU_GetPartitionChecksum(req.partitionType, &crc) == eKoruStatusOK) {
      ans.valid = 1;
      ans.checksum = crc;
    }
    uint8_t wire[kChecksumAnswerSize];
    KORU_ChecksumAnswer_Encode(ans, wire);
    // The answer goes to the application's own queue, so that the diagnostic response is sent by
    // KORU_PartitionChecksumResponder on the framework thread and not from this one.
    if (KORU_SendMessageToQueue(KORU_APP_NAME, KORU_APP_NAME, KORU_PARTITION_CKSUM_RESP, sizeof(wire), wire) !=
        eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "Failed to Post the message back to framework thread");
    }
  }
  McClose(receiver);
  KORU_LOG(ZONE_INFO, "%s receiver ended", KORU_BG_WORKER_QUEUE);
  return nullptr;
}

// ---------------------------------------------------------------------------
eWexStatus KORU_PartitionChecksumResponder(HANDLE hApp) {
  uint8_t data[kChecksumAnswerSize] = {};
  KORU_ChecksumAnswer ans;
  if (WexGetMsgLength(hApp) != kChecksumAnswerSize || WexGetMsgData(hApp, data, sizeof(data)) != eWexStatusOK ||
      KORU_ChecksumAnswer_Decode(data, sizeof(data), &ans) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Failed to read the data from the diag");
    return 0;
  }
  if (strcmp(ans.requester, KORU_DIAG_SERVICE_NAME) != 0) {
    KORU_LOG(ZONE_ERR, "Requester (%s) not supported at this time", ans.requester);
    return 0;
  }
  // The diagnostic service takes a one-byte transaction number, so only the low 8 bits survive:
  // 0x105 becomes 0x05.
  uint8_t txn = static_cast<uint8_t>(ans.transactionId);
  // The payload stays all zero for an invalid answer, and bytes 4 to 7 are zero in either case.
  uint8_t payload[8] = {};
  if (ans.valid == 1) KORU_PutLe32(payload, ans.checksum);
  int32_t status = ans.valid == 1 ? 0 : 0x80;
  eWexStatus rc;
  // The two commands differ in length: 31 sends all 8 bytes, checksum and four zeros, while 178
  // sends the 4 checksum bytes alone. Another command gets no response, only a log entry.
  if (ans.command == 31) {
    rc = DiagSvc_Respond31(status, txn, payload, 8);
  } else if (ans.command == 178) {
    rc = DiagSvc_Respond178(status, txn, payload, 4);
  } else {
    KORU_LOG(ZONE_ERR, "Message ID (%" PRIu32 ") not supported at this time", ans.command);
    return 0;
  }
  // A response that could not be sent is logged and not repeated; the handler returns 0 on every
  // path.
  if (rc != eWexStatusOK) {
    if (status == 0) KORU_LOG(ZONE_ERR, "Diag PartitionChecksum  is not sent, error : %d", rc);
    else KORU_LOG(ZONE_ERR, "Diag NACK  is not sent ,error : %d", rc);
  }
  return 0;
}
