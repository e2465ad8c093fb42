// The consumer update's common part: the base class that the WiFi and the
// phone-link consumer updates implement, the processing of one answer of the
// cloud backend, and the small steps that end a consumer update.
//
// An answer is the cloud envelope {"data":["<base64>", ...]}: each element
// one ZellP packet. Base64_Decode_ODL decodes each with the key its header
// names (provisioning store) and acts on it:
//   service 1, command 2            replay report: the message ids are reset
//                                   and the log posted again (slot 0)
//   service 4, command 0 or 2       an ODL (signed) or a manifest (signed and
//                                   encrypted), stored in the cache
//   service 1, command 0, high bw   a status: busy (post again), down, others
// Whatever ends or continues the consumer update is a call on the object:
// the same processing serves both media.
//
// Files of the cache it writes: "Decoded_ODL.xml" (the ODL in force, moved
// into place by a rename only when it changed), "CU_BOM.lst" (the manifest,
// written to a sibling and renamed). A consumer update found software
// exactly when "CU_BOM.lst" exists after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "koru/koru_paths.h"
#include "formats/zellp.h"
#include "wex/wex_types.h"

#define KORU_CU_ANSWER_FILE KORU_CU_ANSWER
#define KORU_CU_DECODED_FILE KORU_CU_DECODED
#define KORU_CU_TODECODE_FILE KORU_CU_TODECODE
#define KORU_CU_ODL_NEW_FILE KORU_DECODED_ODL_SIBLING
#define KORU_CU_ODL_FILE KORU_DECODED_ODL
#define KORU_CU_BOM_TMP_FILE KORU_CU_BOM_SIBLING
#define KORU_CU_BOM_FILE KORU_CU_BOM
#define KORU_CU_ENCODED_LOG_FILE KORU_ENCODED_INTERROGATOR_LOG
#define KORU_CU_LOG_FILE KORU_INTERROGATOR_LOG

// Largest answer file read.
constexpr uint64_t KORU_CU_ANSWER_MAX = 16 * 1024 * 1024;

// Markers of the payload text.
#define KORU_CU_ODL_MARKER "xml"
#define KORU_CU_BOM_MARKER "[ZELLMk"

// Packet kinds.
constexpr uint8_t KORU_ZELLP_SERVICE_STATUS = 1;  // status and replay reports
constexpr uint8_t KORU_ZELLP_SERVICE_DATA = 4;    // ODL, manifest, interrogator log
constexpr uint8_t KORU_ZELLP_SERVICE_7 = 7;
constexpr uint8_t KORU_ZELLP_CMD_STATUS = 0;
constexpr uint8_t KORU_ZELLP_CMD_REPLAY = 2;

// Status values of a status packet.
constexpr uint8_t KORU_CLOUD_STATUS_BUSY = 2;
constexpr uint8_t KORU_CLOUD_STATUS_DOWN = 3;
constexpr uint8_t KORU_CLOUD_STATUS_SECURITY = 4;
constexpr uint8_t KORU_CLOUD_STATUS_ERROR = 9;

// One entry of a replay report: u8 service type, u32 module id, u32 server
// id, big-endian.
constexpr uint32_t KORU_REPLAY_ENTRY_SIZE = 9;

// The consumer update of one medium. Holds no data; its objects are the
// thread data of their consumer-update thread and are never deleted through
// this class.
class ConsumerUpdate {
 public:
  // 0: rebuild the log packet (its ids were just set) and post it again.
  virtual int KORU_Zell_RepostDIL2Cloud() = 0;
  // 1: end the consumer update as "no software update".
  virtual int KORU_CU_Noupdate() = 0;
  // 2: the manager's update request.
  virtual eWexStatus koru_cu_getupdate_frm_cloud(HANDLE hApp) = 0;
  // 3: the manager's post-installation request 0x718.
  virtual eWexStatus koru_cu_activation_post_dil(HANDLE hApp) = 0;
  // 4: the self message 0x20B6: post the rebuilt log.
  virtual eWexStatus koru_cu_handle_reply_attack(HANDLE hApp) = 0;
  // 5: the self message 0x20B7: tell the manager 0x713 and clean up.
  virtual eWexStatus koru_cu_handle_odl_only(HANDLE hApp) = 0;
  // 6: obtain the cloud's answer and process it with Base64_Decode_ODL.
  virtual eWexStatus KORU_PostDIL_Generate(HANDLE hApp) = 0;
  // 7: the header of one packet into `header`; 0 when usable. An
  // implementation that refuses the packet releases `packet` (clears it).
  // `reserved` is passed as 0 and not read.
  virtual int koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int reserved, zellp_packet& header) {
    (void)packet;
    (void)size;
    (void)reserved;
    (void)header;
    return -2;
  }
  // 8: not called.
  virtual int PostZellpEncodedServiceType1Msgs() { return 0; }

 protected:
  ConsumerUpdate() = default;
  ~ConsumerUpdate() = default;
};

// What both media's slot 7 do: zellp_decode_header into `header`; when that
// fails for a service type 4 or 1, logs, ends the consumer update (slot 1),
// releases `packet` and returns -2; otherwise 0.
int koru_cu_decode_header(ConsumerUpdate& cu, std::vector<uint8_t>& packet, uint32_t size, zellp_packet& header);

// Processes the answer stored at `answerPath`. 0 when a replay report, an
// ODL or a manifest was processed, else -2.
int Base64_Decode_ODL(ConsumerUpdate& cu, const char* answerPath);

// Whether "Decoded_ODL_bk.xml" is to become the ODL in force: there is none
// yet, or its SHA-256 differs. Removes what the outcome makes stale.
bool CheckIsNewODL();

// Stores a manifest as "CU_BOM.lst" (sibling and rename). 0 or -2.
int KORU_Write_BOM(ConsumerUpdate& cu, const std::string& manifest);

// Ends a consumer update that brought no software: resets the persisted
// progress and the consumer-update fields, removes the intermediate files,
// clears the trigger flags. Always 0.
int koru_cu_only_odl_case(ConsumerUpdate& cu);

// Answers the user's request for an update (0x8503 with `status` to the
// HMI), only while a user-selected update is pending.
void koru_if_usersel_inform_hmi(ConsumerUpdate& cu, uint8_t status);

// Clears the trigger flags, only while a user-selected update is pending.
void koru_clear_usersel_cu_trigger(ConsumerUpdate& cu);

// Clears and publishes the persisted post-log flag when it is set.
void koru_cu_reset_postdil_flag(ConsumerUpdate& cu);

// Removes the consumer update's twelve intermediate files. Always 0.
int Remove_Files();

// Logs a packet record's fields.
void koru_print_ZellPinfo(ConsumerUpdate& cu, const zellp_packet& pkt);
