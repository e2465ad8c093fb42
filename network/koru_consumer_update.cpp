/*
 * Turns one stored answer of the cloud into actions on a ConsumerUpdate object. Base64_Decode_ODL
 * unwraps the envelope and passes its elements in order to ProcessElement, which decodes the
 * packet by way of a cache file and hands the payload to the replay, ODL/manifest or status step.
 * One DecodeRun carries the result and flags from element to element, so their order matters, and
 * a kStop ends the whole answer. The remaining functions compare and store the received files,
 * reset the persisted progress and clean up when an update ends.
 */
#include "network/koru_consumer_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "formats/koru_base64.h"
#include "formats/koru_hash.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_log.h"
#include "koru/koru_ids.h"
#include "platform/koru_globals.h"  // gusersel_cu_triggered, t_UserSelected_CUStatus
#include "network/koru_download_manager.h"
#include "platform/koru_env.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {

constexpr int kZone = ZONE_CLOUD_INFO;

// Reads a whole file of at most `limit` bytes; false when it cannot be read
// or is longer.
bool ReadWhole(const char* path, uint64_t limit, std::vector<uint8_t>& out) {
  // Callers must go by the return value: after a short read `out` keeps its full size with a
  // zero-filled tail.
  out.clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checked before the resize, so the limit also bounds the allocation. A file of exactly `limit`
  // bytes is accepted.
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file became shorter after fstat; the final comparison then reports
    // failure.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == out.size();
}

// Writes `text` to `path` (created or truncated); false on any failure.
bool WriteText(const char* path, const std::string& text) {
  // writeBufferToFile takes its length as an int, so a larger text is refused before the cast; an
  // empty text counts as a failure.
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return false;
  // The buffer is handed to writeBufferToFile and is not freed here, whether the write succeeds or
  // fails. It must be a malloc block of its own, never the string's storage.
  void* copy = malloc(text.size());
  if (!copy) return false;
  memcpy(copy, text.data(), text.size());
  return writeBufferToFile(copy, static_cast<int>(text.size()), path) == 0;
}

// KORU_IsFilePresent answers 0 for a file that is there, the reverse of a bool; the tests in this
// code depend on that.
void RemoveIfPresent(const char* path) {
  // Clean-up: a file left behind is written over or removed again later.
  if (KORU_IsFilePresent(path) == 0) (void)KORU_Remove_Files(path);
}

// State of one run of Base64_Decode_ODL.
struct DecodeRun {
  // Stays -2 until a replay report, an ODL or a manifest sets it to 0. Status packets leave it
  // alone, so an answer made only of those returns -2.
  int result = -2;
  // Set by an ODL and cleared by a manifest, so the later of the two decides.
  bool onlyOdl = false;
  // Remembers a "down" status for the elements after it; a "busy" that follows then ends the
  // update instead of posting again.
  bool serviceDown = false;
  // Overwritten for each decoded element, so after the loop it describes the last one.
  zellp_packet header{};
  zellp_packet packet{};
};

// kNext goes on with the next element; kStop abandons the remaining ones too, and the caller
// returns the result reached so far.
enum class Step { kNext, kStop };

// Byte 0 is the entry count, followed by entries of 9 bytes. The result becomes 0 even when the
// report lists no usable entry.
void ProcessReplayReport(ConsumerUpdate& cu, DecodeRun& run, const uint8_t* payload, uint32_t size) {
  KORU_LOG(kZone, "Replay attack detected\n");
  const uint32_t count = size > 0 ? payload[0] : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Entry 1 starts at 1 + 1 * 9 = 10: service at 10, module id at 11 to 14, server id at 15 to
    // 18. With a size of 15, 10 + 9 = 19 is beyond the end and the loop stops after entry 0. The
    // count is one byte, so this cannot overflow.
    const uint32_t at = 1 + i * KORU_REPLAY_ENTRY_SIZE;
    if (at + KORU_REPLAY_ENTRY_SIZE > size) break;  // a short entry is not read
    const uint8_t service = payload[at];
    const uint32_t module = KORU_GetBe32(payload + at + 1);
    const uint32_t server = KORU_GetBe32(payload + at + 5);
    // Service 7 entries pass this test only to be logged; no ids are advanced for them.
    if (service != KORU_ZELLP_SERVICE_DATA && service != KORU_ZELLP_SERVICE_STATUS && service != KORU_ZELLP_SERVICE_7)
      continue;
    KORU_LOG(kZone, "Message out of order - Service type[%d]: Mod_ID = %u Server ID =%u\n", service, module,
             server);
    if (service == KORU_ZELLP_SERVICE_DATA) {
      // The ids must be advanced before the repost, because the repost rebuilds the log packet
      // with them.
      KORU_ZellP_AdvanceIDs(module, server, 0);
      cu.KORU_Zell_RepostDIL2Cloud();
    } else if (service == KORU_ZELLP_SERVICE_STATUS) {
      KORU_ZellP_AdvanceIDs(module, server, 1);
    }
  }
  run.result = 0;
}

// The ODL marker is looked for first, so a text is treated as a manifest only when it holds no
// "xml". With neither marker the result is unchanged and the next element follows.
Step ProcessOdlOrManifest(ConsumerUpdate& cu, DecodeRun& run, const uint8_t* payload, uint32_t size) {
  KORU_LOG(kZone, "SWHOOK:: Message with BOM/ODL detected\n");
  // The payload is text up to its first NUL, never past its size.
  const char* chars = reinterpret_cast<const char*>(payload);
  const std::string text(chars, strnlen(chars, size));
  const unsigned mode = run.header.security_mode;
  size_t at;
  if ((at = text.find(KORU_CU_ODL_MARKER)) != std::string::npos) {
    // An ODL needs just the signature bit, whatever else the mode holds; the manifest below needs
    // the mode to equal encrypt-and-sign exactly.
    if ((mode & ZELLP_MODE_SIGN) == 0) {
      KORU_LOG(kZone, "SWHOOK:: ZellP packet [ODL] doesn't follow the security criteria. Can't proceed with CU");
      cu.KORU_CU_Noupdate();
      return Step::kStop;
    }
    // The search finds "xml", behind the "<?" of the declaration. For "<?xml version" the position
    // is 2, substr gives "xml version", and the prefix restores the start. Anything before the
    // marker is dropped.
    const std::string odl = "<?" + text.substr(at);
    // Made durable by the rename that puts it in force.
    if (!WriteText(KORU_CU_ODL_NEW_FILE, odl)) {
      KORU_LOG(ZONE_CLOUD_ERR, "Unable to open file %s for writing..returning error !!!!\n", KORU_CU_ODL_NEW_FILE);
      return Step::kStop;
    }
    KORU_SyncTwice();
    // True leaves the new file in place for the rename below; false means it has already been
    // deleted, so there is nothing to rename.
    if (CheckIsNewODL()) {
      if (KORU_CommitFileAtomic(KORU_CU_ODL_NEW_FILE, KORU_CU_ODL_FILE) == 0) {
        KORU_LOG(kZone, "ODL Creation Success: renamed %s as %s", KORU_CU_ODL_NEW_FILE, KORU_CU_ODL_FILE);
      } else {
        KORU_LOG(ZONE_CLOUD_ERR, "ODL Error: Couldn't rename %s as %s", KORU_CU_ODL_NEW_FILE, KORU_CU_ODL_FILE);
      }
    } else {
      KORU_LOG(kZone, "ODL is same, so using the earlier ODL");
    }
    RemoveIfPresent(KORU_CU_ENCODED_LOG_FILE);
    run.onlyOdl = true;
    run.result = 0;
  } else if ((at = text.find(KORU_CU_BOM_MARKER)) != std::string::npos) {
    if (mode != ZELLP_MODE_ENCRYPT_SIGN) {
      KORU_LOG(kZone,
               "SWHOOK:: ZellP packet [ODL/BOM] doesn't follow the security criteria. Can't proceed with CU");
      cu.KORU_CU_Noupdate();
      return Step::kStop;
    }
    KORU_LOG(kZone, "Service Type=0x04: Manifest decoded successfully\n");
    if (KORU_Write_BOM(cu, text.substr(at)) != 0) return Step::kStop;
    run.onlyOdl = false;
    run.result = 0;
  } else {
    KORU_LOG(kZone, "Service Type=0x04: Could find ODL / ODL+Manifest\n");
  }
  // Clean-up: files left behind are removed again by the next clean-up.
  (void)KORU_Remove_Files(KORU_CU_TODECODE_FILE);
  (void)KORU_Remove_Files(KORU_CU_DECODED_FILE);
  return Step::kNext;
}

void ProcessStatus(ConsumerUpdate& cu, DecodeRun& run) {
  switch (run.header.status) {
    case KORU_CLOUD_STATUS_BUSY: {
      KORU_LOG(kZone, "SWHOOK:: Service Busy message is received, re-trying");
      KORU_ZellP_NextIDs(0);
      // Order counts: "down" then "busy" ends the update here, while "busy" then "down" posts
      // again and only sets the flag.
      if (run.serviceDown) cu.KORU_CU_Noupdate();
      else cu.KORU_Zell_RepostDIL2Cloud();
      break;
    }
    case KORU_CLOUD_STATUS_DOWN: {
      KORU_ZellP_NextIDs(0);
      run.serviceDown = true;
      KORU_LOG(kZone, "SWHOOK:: Service Down message is received");
      break;
    }
    case KORU_CLOUD_STATUS_SECURITY:
      KORU_LOG(kZone, "SWHOOK:: Invalid Security Type message is received");
      break;
    case KORU_CLOUD_STATUS_ERROR:
      KORU_LOG(kZone, "SWHOOK:: Service Error message is received");
      break;
    default:
      KORU_LOG(kZone, "SWHOOK:: Other Status is received");
      break;
  }
}

// Takes one element from Base64 text to action: decode into a file, read it back, decode the
// header, fetch the key that header names, decode the payload, then dispatch on service and
// command.
Step ProcessElement(ConsumerUpdate& cu, DecodeRun& run, const std::string& element) {
  if (element.empty()) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK:: ZellP empty packet is received");
    KORU_ZellP_NextIDs(0);
    cu.KORU_CU_Noupdate();
    return Step::kStop;
  }
  // A failed decode must find no "decoded" of an earlier element, or that
  // packet would be acted on twice.
  RemoveIfPresent(KORU_CU_DECODED_FILE);
  int count = 0;
  // The decoder takes an int length; an oversized element skips it and is handled like a failed
  // decode.
  unsigned char* bytes = element.size() <= static_cast<size_t>(INT32_MAX)
                             ? Base64Decoding(element.data(), static_cast<int>(element.size()), &count)
                             : nullptr;
  if (writeBufferToFile(bytes, count, KORU_CU_DECODED_FILE) != 0) {
    // Counts on writeBufferToFile having taken over the buffer when the count is positive; freeing
    // it here in that case too would be a double free.
    if (bytes && count <= 0) free(bytes);
    KORU_LOG(ZONE_CLOUD_ERR, " SWHOOK:: Failed writing data to %s", KORU_CU_DECODED_FILE);
    // No return here: the presence test below stops the run if no file came into being. This also
    // overrides a 0 set by an earlier element.
    run.result = -2;
  }
  if (KORU_IsFilePresent(KORU_CU_DECODED_FILE) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "File %s is not present \n", KORU_CU_DECODED_FILE);
    run.result = -2;
    return Step::kStop;
  }
  std::vector<uint8_t> packet;
  // The size limit keeps the later cast to uint32_t exact.
  if (!ReadWhole(KORU_CU_DECODED_FILE, KORU_CU_ANSWER_MAX, packet) || packet.empty()) {
    KORU_LOG(ZONE_CLOUD_ERR, "Unable to read %s", KORU_CU_DECODED_FILE);
    return Step::kStop;
  }
  const uint32_t size = static_cast<uint32_t>(packet.size());

  // Cleared so that no field of the previous element survives a header decode that fails early.
  run.header = zellp_packet{};
  if (cu.koru_decode_header(packet, size, 0, run.header) != 0) return Step::kStop;
  koru_print_ZellPinfo(cu, run.header);

  const uint32_t payloadSize = run.header.payload_size;
  if (payloadSize == 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "Zellp payload size = %u", payloadSize);
    cu.KORU_CU_Noupdate();
    return Step::kStop;
  }
  // The header of a packet that did not decode may claim any size; a
  // payload cannot be larger than the packet that carries it.
  if (payloadSize > size) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK:: Zellp payload size %u is beyond the packet's %u bytes, packet skipped",
             payloadSize, size);
    return Step::kNext;
  }
  std::vector<uint8_t> payload(payloadSize);
  run.packet = zellp_packet{};
  // The record only borrows this vector's memory, which ends with the function, so the payload
  // pointer in `run` must not be used after the return.
  run.packet.payload = payload.data();
  run.packet.payload_alloc_size = payloadSize;

  uint8_t key[ZELLP_KEY_SIZE + 1] = {0};
  if (KORU_ZellP_ReadKey(run.header.cpu_key, key) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK:: Error in reading Security Key from DPS");
    return Step::kStop;
  }
  const int rc = zellp_decode_packet(packet.data(), size, &run.packet, key);
  memset(key, 0, sizeof(key));
  const uint8_t service = run.header.service_type;
  const bool ours = service == KORU_ZELLP_SERVICE_DATA || service == KORU_ZELLP_SERVICE_STATUS;
  if (rc != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK: Error in decoding Zellp Packet [error code %d]", rc);
    // A failed packet of another service type goes on, but matches no branch of the dispatch below
    // and is passed over.
    if (ours) {
      cu.KORU_CU_Noupdate();
      return Step::kStop;
    }
  }
  koru_print_ZellPinfo(cu, run.packet);
  packet.clear();

  // Dispatch uses the header from the first decode. Combinations not listed are ignored without
  // changing the result. The status field is used only with high_bandwidth set, the same condition
  // under which it is logged.
  const uint8_t cmd = run.header.cmd_ver_type;
  if (service == KORU_ZELLP_SERVICE_STATUS && cmd == KORU_ZELLP_CMD_REPLAY) {
    ProcessReplayReport(cu, run, payload.data(), payloadSize);
  } else if (service == KORU_ZELLP_SERVICE_DATA && (cmd == 0 || cmd == 2)) {
    return ProcessOdlOrManifest(cu, run, payload.data(), payloadSize);
  } else if (service == KORU_ZELLP_SERVICE_STATUS && cmd == KORU_ZELLP_CMD_STATUS && run.header.high_bandwidth) {
    ProcessStatus(cu, run);
  }
  return Step::kNext;
}

}  // namespace

int koru_cu_decode_header(ConsumerUpdate& cu, std::vector<uint8_t>& packet, uint32_t size, zellp_packet& header) {
  // Never lets the decoder read past the vector: a size of 500 with 200 bytes held gives 200.
  const uint32_t len = std::min<uint32_t>(size, static_cast<uint32_t>(packet.size()));
  const int rc = zellp_decode_header(packet.data(), len, &header);
  // Other service types return 0 even when decoding failed, so callers must check payload_size
  // themselves. The type is read after a failure as well, hence `header` should come in zeroed, as
  // ProcessElement does.
  if (rc != 0 && (header.service_type == KORU_ZELLP_SERVICE_DATA || header.service_type == KORU_ZELLP_SERVICE_STATUS)) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK: Error in decoding Zellp Packet header [error code %d]", rc);
    cu.KORU_CU_Noupdate();
    packet.clear();
    packet.shrink_to_fit();
    return -2;
  }
  return 0;
}

int Base64_Decode_ODL(ConsumerUpdate& cu, const char* answerPath) {
  KORU_LOG(ZONE_CLOUD_FUNC, "+");
  if (!answerPath || KORU_IsFilePresent(answerPath) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "ZELLP Packet downloaded is not found in the path %s\n", answerPath ? answerPath : "");
    KORU_SyncTwice();
    return -2;
  }
  std::vector<uint8_t> raw;
  if (!ReadWhole(answerPath, KORU_CU_ANSWER_MAX, raw)) {
    KORU_LOG(ZONE_CLOUD_ERR, "Unable to read %s", answerPath);
    return -2;
  }
  const std::string text(raw.begin(), raw.end());
  // For the log only: commas plus one, so an empty text logs 1. The loop below goes by the
  // unwrapped elements.
  KORU_LOG(kZone, "Number of packets received in message from server is %d",
           static_cast<int>(std::count(text.begin(), text.end(), ',')) + 1);
  // The elements are the quoted texts of the array, up to its end.
  std::vector<std::string> elements;
  if (KORU_CloudEnvelope_Unwrap(text, elements) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK:: No packet array in %s", answerPath);
    return -2;
  }
  DecodeRun run;
  for (const std::string& element : elements) {
    // An earlier success can survive a stop: if an ODL set 0 and a later element's header is
    // refused, 0 is returned.
    if (ProcessElement(cu, run, element) == Step::kStop) return run.result;
  }
  KORU_SyncTwice();
  // Ends the update only if the last header was service 4 and no manifest came after the ODL. An
  // ODL followed by a manifest has cleared the flag, so the update goes on.
  if (run.header.service_type == KORU_ZELLP_SERVICE_DATA && run.onlyOdl) {
    KORU_LOG(kZone, "SWHOOK:: Only ODL is available and there is no software update");
    cu.KORU_CU_Noupdate();
  }
  KORU_LOG(ZONE_CLOUD_FUNC, "-");
  return run.result;
}

// Expects the received ODL already written to its sibling file. The interrogator log is removed
// whenever the ODL is new and kept when it is the same.
bool CheckIsNewODL() {
  if (KORU_IsFilePresent(KORU_CU_ODL_FILE) != 0) {
    KORU_LOG(kZone, "Earlier ODL from KMCSS is not present");
    RemoveIfPresent(KORU_CU_LOG_FILE);
    return true;
  }
  const std::string inForce = KORU_Calculate_Hash_Value(KORU_CU_ODL_FILE);
  const std::string received = KORU_Calculate_Hash_Value(KORU_CU_ODL_NEW_FILE);
  // An empty hash of the file in force counts as a difference whatever the comparison says, so the
  // received ODL is taken.
  if (KORU_Compare_Hash_Value(inForce.c_str(), received.c_str()) != 0 || inForce.empty()) {
    // The rename that follows replaces the ODL in force in one step, so it
    // is not removed first: a power cut leaves the old or the new one.
    KORU_LOG(kZone, "Old & New ODL are different");
    RemoveIfPresent(KORU_CU_LOG_FILE);
    return true;
  }
  KORU_LOG(kZone, "Old & New ODL are same");
  RemoveIfPresent(KORU_CU_ODL_NEW_FILE);
  return false;
}

int KORU_Write_BOM(ConsumerUpdate&, const std::string& manifest) {
  // The manifest's existence after the run signals that software was found. Removing the old one
  // first keeps a failed write from leaving a stale manifest that would be mistaken for a new one.
  RemoveIfPresent(KORU_CU_BOM_FILE);
  if (KORU_WriteFileAtomic(KORU_CU_BOM_FILE, manifest.data(), manifest.size(), KORU_CU_BOM_TMP_FILE) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "BOM Error: Couldn't write %s as %s", KORU_CU_BOM_TMP_FILE, KORU_CU_BOM_FILE);
    return -2;
  }
  KORU_LOG(kZone, "BOM Creation Success: renamed %s as %s", KORU_CU_BOM_TMP_FILE, KORU_CU_BOM_FILE);
  // Reached only once the manifest is in place; a failed write leaves this state untouched.
  koru_clear_cu_notcomplete();
  return 0;
}

// Blocks the calling thread for the two pauses, about 4 seconds together. Failed steps are logged
// and the rest still run, with the trigger flags cleared last.
int koru_cu_only_odl_case(ConsumerUpdate& cu) {
  // Nothing to install: records left unreset are reset again by the next
  // manifest.
  if (KORU_ResetPersistData() != eKoruStatusOK) KORU_LOG(ZONE_CLOUD_ERR, "The reset step flags were not stored");
  KORU_PauseMs(2000);
  if (KORU_ResetCUPersistData() != eKoruStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "The reset consumer-update flags were not stored");
  KORU_PauseMs(2000);
  if (Remove_Files() == 0) KORU_LOG(kZone, "Success in removing the intermediate files");
  else KORU_LOG(ZONE_CLOUD_ERR, "Error in removing the intermediate files");
  koru_clear_usersel_cu_trigger(cu);
  return 0;
}

void koru_if_usersel_inform_hmi(ConsumerUpdate&, uint8_t status) {
  if (!gusersel_cu_triggered) return;
  // Stored before sending, so the global holds the status even when the message fails.
  t_UserSelected_CUStatus = status;
  if (KORU_SendMcMsg(1, "USBUPDT_MID", KORU_USER_SELECT_CU_START_RES, sizeof(status), &status) != 0)
    KORU_LOG(ZONE_CLOUD_ERR, "Failed to send the user-selected update status %u to the HMI", status);
}

void koru_clear_usersel_cu_trigger(ConsumerUpdate&) {
  if (!gusersel_cu_triggered) return;
  KORU_LOG(kZone, "User Selected CU information is cleared");
  // Calls the overload without parameters, which does the clearing; this one adds the pending
  // check and the log line.
  koru_clear_usersel_cu_trigger();
}

void koru_cu_reset_postdil_flag(ConsumerUpdate&) {
  if (!Obj_PersistData) return;
  {
    // The lock covers just the test and the change of the flag; it is released before the store
    // and the 2000 ms pause, so other users of the data do not wait for those. A flag already 0
    // skips both.
    KORU_PersistLock lock;
    if (!Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL) return;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 0;
  }
  // A flag left stored only posts the log once more after the next start.
  if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "The reset flag for posting DIL was not stored");
  KORU_PauseMs(2000);
  KORU_LOG(kZone, "Reset the flag for Posting DIL");
}

int Remove_Files() {
  static const char* const kFiles[] = {
      KORU_CU_ANSWER_FILE,
      KORU_CACHE_DIR "Signed_Interrogator_Log.der",
      KORU_ZELLP_INTERROGATOR_LOG,
      KORU_REFERENCE_ODL,
      KORU_CACHE_DIR "data_blob.txt",
      KORU_CACHE_DIR "encrypted_data_blob.txt",
      KORU_ENCODED_DATABLOB_FILE,
      KORU_CU_DECODED_FILE,
      KORU_CU_TODECODE_FILE,
      KORU_CLOUD_MSG_FILE,
      KORU_CACHE_DIR "Koru_zellp_cloud_msg.txt",
      KORU_CLOUD_MSG_BASE64_FILE,
  };
  // Absent files are skipped and a failed removal does not end the loop. The manifest is not in
  // the table, since its presence carries the outcome of the run.
  for (const char* f : kFiles) RemoveIfPresent(f);
  return 0;
}

// ProcessElement calls this for the header alone and again for the decoded packet, so one element
// can log two blocks.
void koru_print_ZellPinfo(ConsumerUpdate&, const zellp_packet& pkt) {
  const int z = ZONE_CLOUD_INFO;
  KORU_LOG(z, "ZELLP HEADER INFORMATION ==============");
  KORU_LOG(z, "protocol_version = %u", static_cast<unsigned>(pkt.protocol_version));
  KORU_LOG(z, "response_req = %u", static_cast<unsigned>(pkt.response_req));
  KORU_LOG(z, "security_mode = %u", static_cast<unsigned>(pkt.security_mode));
  KORU_LOG(z, "high_bandwidth = %u", static_cast<unsigned>(pkt.high_bandwidth));
  KORU_LOG(z, "esn_req = %u", static_cast<unsigned>(pkt.esn_req));
  KORU_LOG(z, "cpu_key = %u", static_cast<unsigned>(pkt.cpu_key));
  KORU_LOG(z, "msg_id_module = %u", pkt.msg_id_module);
  KORU_LOG(z, "payload_size = %u", pkt.payload_size);
  KORU_LOG(z, "cmd_ver_type = %u", static_cast<unsigned>(pkt.cmd_ver_type));
  KORU_LOG(z, "service_type = %u", static_cast<unsigned>(pkt.service_type));
  if (pkt.high_bandwidth) KORU_LOG(z, "status = %u", static_cast<unsigned>(pkt.status));
  KORU_LOG(z, "ZELLP HEADER INFORMATION ==============");
}
