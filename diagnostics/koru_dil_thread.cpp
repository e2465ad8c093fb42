// The interrogator-log request thread "KoruDILReqHandlerThread" and the
// request that every caller posts to it.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostics/koru_data_blob.h"
#include "diagnostics/koru_dil_content.h"
#include "diagnostics/koru_dil_files.h"
#include "diagnostics/koru_dil_pack.h"
#include "diagnostics/koru_dil_request.h"
#include "diagnostics/koru_dil_writer.h"
#include "diagnostics/koru_ecu_probe.h"
#include "diagnostics/koru_interrogator.h"
#include "diagnostics/koru_odl.h"
#include "diagnostics/koru_reference_odl.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_config.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "wex/wex_framework.h"

// Set when a cached log answers the attempt, and put back to 0 when the cache check finds none or
// a new log has been attempted.
uint32_t g_Isdil_generated = 0;

namespace {

constexpr uint32_t kReceiveWaitMs = 1000;  // the watchdog looks at least this often
constexpr int32_t kDefaultGenerationTimeoutSecs = 60;
constexpr uint8_t kMaxRetries = 2;
// Lies just outside the known sources 0 to 4, so it marks that no attempt has been started yet.
constexpr uint8_t kNoSource = 5;
// Sized for the message header plus one encoded diagnostic answer.
constexpr size_t kReceiveBufferSize = McMsgHeaderSize + kOutboundResponseWireSize;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
// Atomic because the clock can be replaced from another thread while the log thread reads it.
std::atomic<KORU_DilClock> g_clock{SteadyMs};

// A missing configuration and a value of zero or less both fall back to 60 seconds, that is 60000
// ms. The value is widened before the multiplication: 5000000 seconds would give 5000000000, more
// than 32 bits hold.
uint64_t GenerationTimeoutMs() {
  int32_t secs = Obj_koru_zellconfig ? Obj_koru_zellconfig->dil_generation_timeout : kDefaultGenerationTimeoutSecs;
  if (secs <= 0) secs = kDefaultGenerationTimeoutSecs;
  return static_cast<uint64_t>(secs) * 1000u;
}

// The thread's own state; touched by no other thread.
struct DilThread {
  // Stays null when the allocation fails at thread start; parsing then reports failure. The same
  // object is used by every attempt.
  std::unique_ptr<KORU_ODL_Root> root;
  std::vector<uint8_t> waiting;  // sources in order of arrival, each once
  uint8_t current = kNoSource;
  // True from the start of an attempt until its end has been handled, and false between a failed
  // attempt and its retry.
  bool in_progress = false;
  // Failed attempts since the waiting sources were last answered.
  uint8_t retries = 0;
  // A parsed generation waits for presence and DTC answers (since started_ms).
  bool awaiting_answers = false;
  uint64_t started_ms = 0;
};

void HandleEndOfAttempt(DilThread& t, uint8_t source, uint8_t status);

// The end of an attempt goes through the thread's own queue, behind the
// messages already there; when it cannot be posted it is handled at once.
void PostEndOfAttempt(DilThread& t, uint8_t source, uint8_t status) {
  uint8_t payload[2] = {source, status};
  if (KORU_SendMessageToQueue(KORU_DIL_THREAD, KORU_DIL_THREAD, KORU_MANAGE_DIL_RESP, sizeof(payload), payload) ==
      eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Posted the message back to dil thread [KORU_MANAGE_DIL_RESP]");
    return;
  }
  KORU_LOG(ZONE_ERR, "Failed to Post the message back to dil thread [KORU_MANAGE_DIL_RESP]");
  HandleEndOfAttempt(t, source, status);
}

// The generation's data is complete (or the watchdog says it will not get
// more): write the log and end the attempt.
void CompleteGeneration(DilThread& t) {
  // Cleared first, so the watchdog cannot end the same generation twice and answers still in the
  // queue are dropped.
  t.awaiting_answers = false;
  uint8_t status = 0;
  if (KORU_CreateDIL(t.root.get()) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: DIL creation is success");
    status = 1;
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in creating DIL");
  }
  // The phases are reset only once the log has been written, which leaves the next attempt a clean
  // start whether this one succeeded or not.
  KORU_ResetEcuPhases();
  g_Isdil_generated = 0;
  PostEndOfAttempt(t, t.current, status);
}

// Needs at least one waiting source, as it takes the front of the list. It ends in one of four
// ways: cached log, failed parse, nothing to probe, or waiting for answers.
void StartGeneration(DilThread& t) {
  t.current = t.waiting.front();
  t.in_progress = true;
  KORU_LOG(ZONE_INFO, "Current DIL will be generated for source %d", t.current);
  if (KORU_Chk_DIL_Avilability() == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Already Encoded[Base64] DIL is present, using the same");
    g_Isdil_generated = 1;
    PostEndOfAttempt(t, t.current, 1);
  }
  KORU_LOG(ZONE_INFO, "Value of Isdil_generated = %u", g_Isdil_generated);
  // The flag set just above for a cached log ends the function here, before an ODL is parsed and
  // ECUs are probed for nothing.
  if (g_Isdil_generated != 0) return;
  KORU_LOG(ZONE_INFO, "SWHOOK:: Create New Encoded[Base64] DIL");
  if (KORU_Parse_ODL(t.root.get()) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in parsing ODL");
    PostEndOfAttempt(t, t.current, 0);
    return;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: ODL Parsing is success");
  // The root cannot be null at this point, since parsing into a null root has already failed
  // above.
  if (t.root->ecu_count <= 0) {
    // No probe went out, so no answer will come: a generation without any
    // present ECU.
    KORU_LOG(ZONE_INFO, "No ECU could be probed: the log is written without present ECUs");
    KORU_EndEcuPhasesWithWhatIsKnown();
    CompleteGeneration(t);
    return;
  }
  // Waiting starts after parsing, so the time spent there does not count against the timeout.
  // Answers that arrive meanwhile stay in the queue, because this same thread has to fetch them.
  t.awaiting_answers = true;
  t.started_ms = g_clock.load()();
}

void HandleRequest(DilThread& t, const uint8_t* data, uint32_t length) {
  if (length < 1) {
    KORU_LOG(ZONE_ERR, "DIL request without a source dropped");
    return;
  }
  // Only the first byte is read, which serves both forms of the request: four bytes with the
  // lowest first, so source 4 arrives as 4, 0, 0, 0, and the single byte sent for a retry.
  uint8_t source = data[0];
  KORU_LOG(ZONE_INFO, "Rcvd value of UtilGenDil flag %d", source);
  if (t.waiting.empty()) {
    KORU_LOG(ZONE_INFO, "DIL request List is empty.Hence adding the first item to list");
    t.waiting.push_back(source);
  } else {
    KORU_LOG(ZONE_INFO, "DIL request List already has items in it");
    bool listed = false;
    // A source is listed once however often it asks: with 1 waiting, requests from 3 and then 1
    // leave the list as 1, 3.
    for (uint8_t s : t.waiting) listed = listed || s == source;
    if (listed) {
      KORU_LOG(ZONE_INFO, "DIL request List already contains request from src %d.Hence not adding it to the list",
               source);
    } else {
      KORU_LOG(ZONE_INFO, "DIL request List does not contain the src %d.Hence adding it to end of list", source);
      t.waiting.push_back(source);
    }
  }
  // A request that arrives during an attempt only joins the list and shares that attempt's
  // outcome. A retry passes this test because the failed attempt has cleared the flag, although
  // its source is still listed.
  if (t.in_progress) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: DIL generation already in progress");
    return;
  }
  StartGeneration(t);
}

void HandleForwardedAnswer(DilThread& t, uint32_t cmd, const uint8_t* data, uint32_t length) {
  if (!t.awaiting_answers) {
    KORU_LOG(ZONE_WARN, "Forwarded answer 0x%" PRIX32 " without a generation waiting for it dropped", cmd);
    return;
  }
  VSOutboundDiagResponsetoApp answer;
  // The length must match the wire size exactly before decoding, so a short message is never read
  // past its end.
  if (length != kOutboundResponseWireSize || VSOutboundDiagResponsetoApp_Decode(data, length, &answer) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to get  diagnostic data (VSOutboundDiagResponsetoApp)!");
    return;
  }
  // The current phase decides how an answer is used, not cmd, which serves only the log text.
  // Until the presence phase is complete answers count as presence, afterwards as DTC data.
  if (g_isEcuporcessComplete == 0) {
    KORU_ProcessECUAvilability(answer, t.root.get());
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in processing for ECU availability");
  } else {
    KORU_LOG(ZONE_INFO, "Process for ECU is completed = %d", g_isEcuporcessComplete);
    KORU_DecodeOBbuf_UpdateDTCforECUs(answer, t.root.get());
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in decoding DTC for available ECU");
  }
  // Tested after both branches, so the answer that completes the DTC phase ends the generation at
  // once, without waiting for the watchdog.
  if (g_isDTCprocessforallECUComplete) {
    KORU_LOG(ZONE_INFO, "Process for DTCs for all ECU's is completed = %d", g_isDTCprocessforallECUComplete);
    CompleteGeneration(t);
  }
}

// Works without the thread's state, so these answers are processed even when no generation is
// waiting.
void HandleDataBlobAnswer(const uint8_t* data, uint32_t length) {
  KORU_LOG(ZONE_INFO, "Got KORU_OB_FWD_DBDID_MESSAGE");
  VSOutboundDiagResponsetoApp answer;
  if (length != kOutboundResponseWireSize || VSOutboundDiagResponsetoApp_Decode(data, length, &answer) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to get  diagnostic data (VSOutboundDiagResponsetoApp)!");
    return;
  }
  KORU_Process_DataBolb_Status(answer);
}

void Answer(uint8_t source, uint8_t status) {
  KORU_LOG(ZONE_INFO, "Sending response status %d to %d", status, source);
  uint8_t payload[2] = {source, status};
  uint32_t id = 0;
  switch (source) {
    case ekoru_cu_trigger_dil_req:
    case ekoru_user_sel_cu_dil_req:
    case ekoru_genarate_dil_to_8gb_autotrigger:
      id = KORU_DIL_RESPONSE;
      break;
    case ekoru_genarate_dil_to_post_req:
      id = KORU_POST_DIL_RESPONSE;
      break;
    // This source gets an empty message on the application's own queue, so the status is not
    // passed on to it.
    case ekoru_utility_dil_req:
      if (KORU_SendMessageToQueue(KORU_APP_NAME, KORU_APP_NAME, KORU_UTIL_DIL_RESPONSE, 0, nullptr) == eKoruStatusOK) {
        KORU_LOG(ZONE_INFO, "Utility DIL generation response message Posted back to framework thread ");
      } else {
        KORU_LOG(ZONE_ERR, "Failed to Post the Utility DIL generation response message back to framework thread");
      }
      return;
    // A source outside the known ones is only logged. It still leaves the list with the others, so
    // it cannot hold up later requests.
    default:
      KORU_LOG(ZONE_ERR, "Default case of KORU_MANAGE_DIL_RESP");
      return;
  }
  // A response that cannot be sent is logged and not repeated; the caller clears the list
  // regardless.
  if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_DIL_THREAD, id, sizeof(payload), payload) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Message Sent: DIL response from %s to %s [ID %x] to source %d", KORU_DIL_THREAD,
             KORU_MGR_THREAD, id, source);
  } else {
    KORU_LOG(ZONE_ERR, "Message couldn't send: DIL response from %s to %s [ID %x] to source %d", KORU_DIL_THREAD,
             KORU_MGR_THREAD, id, source);
  }
}

void HandleEndOfAttempt(DilThread& t, uint8_t source, uint8_t status) {
  KORU_LOG(ZONE_INFO, "Received request from %d with status as %d", source, status);
  t.awaiting_answers = false;
  if (status != 0) {
    KORU_LOG(ZONE_INFO,
             "DIL generation was successful for the source %d.Hence positive response will be posted to all other "
             "sources",
             source);
    // Any nonzero status is reduced to 1, so the sources see just 0 or 1.
    status = 1;
  } else {
    ++t.retries;
    // With a maximum of 2, the first and second failures each ask for another attempt and the
    // third makes the count 3 and is answered with 0: three attempts in all.
    if (t.retries <= kMaxRetries) {
      KORU_LOG(ZONE_INFO, "DIL generation was unsuccessful for the source %d.Hence retrying DIL generation for the %d time",
               source, t.retries);
      if (KORU_SendMessageToQueue(KORU_DIL_THREAD, KORU_DIL_THREAD, KORU_DIL_REQUEST, 1, &source) == eKoruStatusOK) {
        KORU_LOG(ZONE_INFO, "Message Sent: DIL request to DIL thread from source %d", source);
      } else {
        KORU_LOG(ZONE_ERR, "Message couldn't send: DIL request to DIL thread from source %d", source);
      }
      // Without this the retry request would be taken for a duplicate of a running attempt and
      // nothing would start. The waiting list and the retry count are kept, so the sources stay
      // unanswered until the final outcome.
      t.in_progress = false;
      return;
    }
    KORU_LOG(ZONE_ERR,
             "DIL generation was unsuccessful for the source %d after max retry.Sending negative response to all "
             "other sources",
             source);
  }
  // The list is walked in order of arrival and cleared only afterwards. Resetting the count below
  // gives the next round its own two retries.
  for (uint8_t s : t.waiting) Answer(s, status);
  KORU_LOG(ZONE_INFO, "DIL generation response message sent to all the sources.Hence list will be cleared");
  t.waiting.clear();
  t.in_progress = false;
  t.retries = 0;
}

void CheckWatchdog(DilThread& t) {
  if (!t.awaiting_answers) return;
  uint64_t now = g_clock.load()();
  // The difference of the two readings is compared, not a stored deadline: started at 5000 with a
  // timeout of 60000 ms, the watchdog acts from 65000 on.
  if (now - t.started_ms < GenerationTimeoutMs()) return;
  KORU_LOG(ZONE_ERR,
           "SWHOOK:: DIL generation timed out waiting for the vehicle (%" PRIu32 " of %d presence answers, %" PRIu32
           " of %" PRIu32 " DTC answers): writing the log with what is known",
           g_EcuAnswerCount, t.root ? t.root->ecu_count : 0, g_DtcAnswerCount, g_PresentEcuCount);
  // The phases are closed before the log is written, so that it is made from a finished state. The
  // counters are logged above, before this call can change them.
  KORU_EndEcuPhasesWithWhatIsKnown();
  CompleteGeneration(t);
}

// Tries again every second for as long as it takes, so the thread never enters its loop without a
// receiver.
HANDLE OpenReceiver() {
  for (;;) {
    HANDLE h = McOpenReceiver(KORU_DIL_THREAD);
    if (h) {
      KORU_LOG(ZONE_INFO, "Success: Creating receiving handle");
      return h;
    }
    KORU_LOG(ZONE_ERR, "Error: Creating receiving handle");
    KORU_PauseMs(1000);
  }
}

}  // namespace

void KORU_DIL_SetClock(KORU_DilClock clock) { g_clock.store(clock ? clock : SteadyMs); }

// A plain log is packed first, but the outcome does not decide the result: that rests on the
// encoded file alone, so an earlier one is still used when packing fails.
int KORU_Chk_DIL_Avilability() {
  if (KORU_IsFilePresent(KORU_DIL_FILE) == 0) {
    KORU_LOG(ZONE_INFO, "DIL %s is already present, using the same", KORU_DIL_FILE);
    if (DIL_TO_JSON() == 0) {
      KORU_LOG(ZONE_INFO, "Created json msg successfully\n");
    } else {
      KORU_LOG(ZONE_ERR, "Error in Creating json msg\n");
    }
  } else {
    KORU_LOG(ZONE_INFO, "DIL %s is not present", KORU_DIL_FILE);
  }
  std::string text;
  if (KORU_IsFilePresent(KORU_ENCODED_DIL_FILE) != 0 ||
      KORU_DIL_ReadFile(KORU_ENCODED_DIL_FILE, text, 2 * KORU_DIL_MAX_LOG_SIZE) != 0) {
    KORU_LOG(ZONE_INFO, "Need to create New Encoded[Base64] DIL");
    g_Isdil_generated = 0;
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Encoded[Base64] DIL is present, using the same");
  KORU_SetJsonMsg(text);
  return eKoruStatusOK;
}

// The candidates are tried in a fixed order, and one that is absent or does not parse passes the
// turn to the next. The reference file is created only when both others have failed.
int KORU_Parse_ODL(KORU_ODL_Root* root) {
  KORU_ResetEcuPhases();
  if (root) {
    if (KORU_IsFilePresent(KORU_CLOUD_ODL_FILE) == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: ODL received from KMCSS %s is available on ZELL", KORU_CLOUD_ODL_FILE);
      if (KORU_parse_ODL_xml(root, KORU_CLOUD_ODL_FILE) == 0) {
        KORU_LOG(ZONE_INFO, "Success in parsing %s", KORU_CLOUD_ODL_FILE);
        return eKoruStatusOK;
      }
    }
    if (KORU_IsFilePresent(KORU_SHIPPED_ODL_FILE) == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK::  Default ODL %s is available on ZELL", KORU_SHIPPED_ODL_FILE);
      if (KORU_parse_ODL_xml(root, KORU_SHIPPED_ODL_FILE) == 0) {
        KORU_LOG(ZONE_INFO, "Success in parsing %s", KORU_SHIPPED_ODL_FILE);
        return eKoruStatusOK;
      }
    }
    if (KORU_Create_Reference_ODL() == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK::  Success in creating reference ODL %s", KORU_REFERENCE_ODL_FILE);
      if (KORU_parse_ODL_xml(root, KORU_REFERENCE_ODL_FILE) == 0) {
        KORU_LOG(ZONE_INFO, "Success in parsing %s", KORU_REFERENCE_ODL_FILE);
        return eKoruStatusOK;
      }
    }
  }
  KORU_LOG(ZONE_ERR,
           "SWHOOK:: ODL can't be parsed/ Reference ODL is not available and can't proceed with the Installation");
  return eKoruStatusFail;
}

int KORU_CreateDIL(KORU_ODL_Root* root) {
  if (!root) return eKoruStatusFail;
  // Lives only for this call, so its records are released as soon as the writer returns.
  DilContent content;
  KORU_fill_values_for_xml(content);
  if (KORU_write_xml(content, root) != 0) {
    KORU_LOG(ZONE_ERR, "Dealer Interrogator Log not written and can't proceed with the Installation");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Success in creating DIL");
  return eKoruStatusOK;
}

void* KORU_Handle_ReqstDil(void* /*arg*/) {
  DilThread t;
  // A failed allocation does not stop the thread. Requests are still taken; without a cached log
  // each attempt fails at parsing, and the sources get status 0 after the retries instead of no
  // answer.
  t.root.reset(new (std::nothrow) KORU_ODL_Root());
  if (!t.root) KORU_LOG(ZONE_ERR, "Error in creating object: odl_parsing");
  HANDLE receiver = OpenReceiver();
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    char source[MAX_NAME_SIZE_APP] = {};
    uint32_t cmd = 0;
    // The wait is limited so that a silent queue still brings the loop round to the watchdog.
    eWexStatus st = McReceiveTimed(receiver, source, &cmd, static_cast<uint32_t>(buffer.size()), buffer.data(),
                                   kReceiveWaitMs);
    // The one way out of the loop; other receive errors are logged and the loop goes on.
    if (st == eWexStatusNotFound) break;  // the queue is gone: nothing will arrive any more
    if (st == eWexStatusTimeout) {
      CheckWatchdog(t);
      continue;
    }
    if (st != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "Error: in receing the message");
      continue;
    }
    // Ends the name inside its array before it is logged, even if the sender's name filled it.
    source[MAX_NAME_SIZE_APP - 1] = '\0';
    const uint32_t length = McGetLength(buffer.data());
    const uint8_t* data = buffer.data() + McMsgHeaderSize;
    KORU_LOG(ZONE_INFO, "Rcvd Message from(%s) Msg(%" PRIu32 ") Size(%" PRIu32 ")", source, cmd, length);
    switch (cmd) {
      case KORU_DIL_REQUEST:
        HandleRequest(t, data, length);
        break;
      // Both messages share a handler because it goes by the phase reached, not by the message id.
      case KORU_OB_FWD_ECU_AVAIL_MESSAGE:
      case KORU_OB_FWD_DTC_MESSAGE:
        HandleForwardedAnswer(t, cmd, data, length);
        break;
      case KORU_OB_FWD_DBDID_MESSAGE:
        HandleDataBlobAnswer(data, length);
        break;
      case KORU_MANAGE_DIL_RESP:
        // Source and status take one byte each, so a shorter payload is dropped before data[1] is
        // read.
        if (length >= 2) {
          HandleEndOfAttempt(t, data[0], data[1]);
        } else {
          KORU_LOG(ZONE_ERR, "End of attempt of %" PRIu32 " bytes dropped", length);
        }
        break;
      default:
        KORU_LOG(ZONE_INFO, "Message 0x%" PRIX32 " from %s dropped", cmd, source);
        break;
    }
    // Checked after each message too: with messages arriving more often than once a second, the
    // receive would never time out and a stalled generation would not be ended.
    CheckWatchdog(t);
  }
  McClose(receiver);
  KORU_LOG(ZONE_INFO, "%s receiver ended", KORU_DIL_THREAD);
  return nullptr;
}

eWexStatus KORU_SendDILRequst(uint32_t source) {
  const char* sender = KORU_APP_NAME;
  // The manager is told before the request is posted. The utility and post sources send no notice,
  // and a notice that fails does not hold back the request.
  switch (source) {
    case ekoru_cu_trigger_dil_req:
    case ekoru_genarate_dil_to_8gb_autotrigger:
      if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, EKORU_ManagerCU_Triggered, 0, nullptr) != 0)
        KORU_LOG(ZONE_ERR, "Error in sending  EKORU_ManagerCU_Triggered to KORU_MANAGER_THREAD_NAME ");
      if (source == ekoru_genarate_dil_to_8gb_autotrigger) sender = KORU_MGR_THREAD;
      break;
    case ekoru_user_sel_cu_dil_req:
      if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, EKORU_ManagerUserSelCU_Triggered, 0, nullptr) != 0)
        KORU_LOG(ZONE_ERR, "Error in sending  EKORU_ManagerUserSelCU_Triggered to KORU_MANAGER_THREAD_NAME ");
      break;
    case ekoru_utility_dil_req:
      break;
    case ekoru_genarate_dil_to_post_req:
      sender = KORU_MGR_THREAD;
      break;
    // An unknown source is sent on as ekoru_cu_trigger_dil_req, under the application's name and
    // without the notice that source normally brings.
    default:
      KORU_LOG(ZONE_ERR, "Default case of DIL request");
      source = ekoru_cu_trigger_dil_req;
      break;
  }
  // The bytes are laid out lowest first by hand, so the layout does not depend on the processor
  // and the log thread finds the source in the first byte.
  uint8_t payload[4] = {static_cast<uint8_t>(source), static_cast<uint8_t>(source >> 8),
                        static_cast<uint8_t>(source >> 16), static_cast<uint8_t>(source >> 24)};
  if (KORU_SendMessageToQueue(KORU_DIL_THREAD, sender, KORU_DIL_REQUEST, sizeof(payload), payload) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Message couldn't send: DIL request to DIL thread from source %d", static_cast<int>(source));
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Message Sent: DIL request to DIL thread from source %d", static_cast<int>(source));
  return eKoruStatusOK;
}
