// ECU presence probes, DTC requests and the two answer phases.
#include "diagnostics/koru_ecu_probe.h"

#include <set>

#include "diagnostics/koru_outbound.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"

// Sends presence and DTC requests and books their answers into the ODL tree. The full ECU id
// travels as the AppID, and answers find their nodes by it. A presence answer triggers the DTC
// request for its id, and g_dtc_requested links the two phases: it prevents a second request and
// decides which DTC answers count. The number of present ECUs is the target of the DTC phase and
// is final only when the availability phase ends, so DTC answers must be handed in after that.
uint32_t g_EcuAnswerCount = 0;
uint32_t g_PresentEcuCount = 0;
uint32_t g_DtcAnswerCount = 0;
uint8_t g_isEcuporcessComplete = 0;
uint8_t g_isDTCprocessforallECUComplete = 0;

namespace {
// ECU ids of this generation whose DTC request was handed over.
std::set<uint32_t> g_dtc_requested;

// A null tree is simply not visited. Nodes sharing an address are visited one by one.
template <typename Fn>
void ForEachNode(KORU_ODL_Root* root, Fn fn) {
  if (!root) return;
  for (int32_t n = 0; n < root->network_count; ++n) {
    KORU_ODL_Network* net = root->networks[static_cast<size_t>(n)].get();
    KORU_LOG(ZONE_DETAIL, "Processing network %d of total networks %d", n, root->network_count);
    for (int32_t c = 0; c < net->category_count; ++c) {
      KORU_ODL_SpecCategory* cat = net->categories[static_cast<size_t>(c)].get();
      for (int32_t k = 0; k < cat->node_count; ++k) fn(cat->nodes[static_cast<size_t>(k)].get());
    }
  }
}

// Id 0x7D0 is sent to target 0xD0 with AppID 2000. The target alone would not tell 0x7D0 from
// 0x6D0; the AppID does.
int SendRequest(int ecu_id, uint8_t sid, uint8_t hi, uint8_t lo) {
  VSOutboundDiagRequestfromApp req =
      KORU_OB_MakeRequest(static_cast<uint8_t>(ecu_id & 0xFF), sid, hi, lo, ecu_id);
  return sendOutboundDiagRequestfromApptoDiag(req) == eWexStatusOK ? eKoruStatusOK : eKoruStatusFail;
}

void LogAnswer(const VSOutboundDiagResponsetoApp& a) {
  KORU_LOG(ZONE_INFO,
           "[AppID =%d\tStatus =%d\tADataBufferLength =%d\tSourceAddress =%X\tTargetAddress =%X\tADataBuffer =%p\t ]",
           a.AppID, a.Status, a.ADataBufferLength, a.SourceAddress, a.TargetAddress,
           static_cast<const void*>(a.ADataBuffer));
}
}  // namespace

int KORU_CheckECUAvilability(int ecu_id) {
  KORU_LOG(ZONE_INFO, "AppID [sent to Diag] =%d", ecu_id);
  KORU_LOG(ZONE_INFO, "Value of ECU = %x and that sent to diag = %x", ecu_id, ecu_id & 0xFF);
  if (SendRequest(ecu_id, 0x22, 0xD1, 0x00) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Success in sending availability check for ECU %x", ecu_id);
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "Error in sending availability check for ECU %x", ecu_id);
  return eKoruStatusFail;
}

// In UDS, 19 02 lists DTCs by status mask, and mask 0x08 selects confirmed ones.
int KORU_GetDTCforECU(int ecu_id) {
  if (SendRequest(ecu_id, 0x19, 0x02, 0x08) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Sucess in sending sendOutboundDiagRequestfromApptoDiag()");
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "Unable to send sendOutboundDiagRequestfromApptoDiag()");
  return eKoruStatusFail;
}

int KORU_ProcessECUAvilability(const VSOutboundDiagResponsetoApp& a, KORU_ODL_Root* root) {
  LogAnswer(a);
  if (!root) return 0;
  KORU_LOG(ZONE_INFO, "No. of Network Nodes %d", root->network_count);
  const uint32_t id = static_cast<uint32_t>(a.AppID);
  const bool present = a.Status == 0 && a.ADataBufferLength != 0;
  bool matched = false;
  ForEachNode(root, [&](KORU_ODL_Node* node) {
    uint32_t node_id = KORU_ODL_EcuId(node->Address);
    KORU_LOG(ZONE_DETAIL, "AppID: OB = %d & ODL = %u", a.AppID, node_id);
    // Id 0 is treated as no address, so an answer with AppID 0 matches nothing.
    if (node_id == 0 || node_id != id) return;
    matched = true;
    if (!present) return;
    KORU_LOG(ZONE_INFO, "ECU [ID: %u] is available", id);
    // The count is cleared when the node first becomes available; a repeated presence answer keeps
    // codes already stored.
    if (!node->available) node->dtc_count = 0;
    node->available = 1;
  });
  if (!matched) return 0;

  // The id is recorded and counted only if the request was handed over. After a failed send the
  // node stays available, but the DTC phase does not wait for it.
  if (present && g_dtc_requested.count(id) == 0) {
    if (KORU_GetDTCforECU(static_cast<int>(id)) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "Send message for availability of DTC ECU");
      g_dtc_requested.insert(id);
      ++g_PresentEcuCount;
    } else {
      KORU_LOG(ZONE_ERR, "Not able to send message for availability of DTC ECU");
    }
  }
  ++g_EcuAnswerCount;
  KORU_LOG(ZONE_INFO, "Processing [after OB response] of ECU [%u] out of %d is processed", g_EcuAnswerCount,
           root->ecu_count);
  // The sign test comes before the cast, which would turn -1 into 4294967295. With three ECUs the
  // third matched answer ends the phase, whether those ECUs are present or not.
  if (root->ecu_count >= 0 && g_EcuAnswerCount >= static_cast<uint32_t>(root->ecu_count)) {
    KORU_LOG(ZONE_INFO, "Processing for ECU availability response got from DIAG is completed, no of ecu = %d",
             root->ecu_count);
    KORU_LOG(ZONE_INFO, "No. of ECU's present = %u", g_PresentEcuCount);
    g_EcuAnswerCount = 0;
    g_isEcuporcessComplete = 1;
    // The DTC phase otherwise ends on a DTC answer, and with no request out none would come.
    if (g_PresentEcuCount == 0) {
      KORU_LOG(ZONE_INFO, "No ECu's are present, so can skip DTC processing");
      g_isDTCprocessforallECUComplete = 1;
    }
  }
  return 0;
}

int KORU_DecodeOBbuf_UpdateDTCforECUs(const VSOutboundDiagResponsetoApp& a, KORU_ODL_Root* root) {
  LogAnswer(a);
  if (!root) return 0;
  const uint32_t id = static_cast<uint32_t>(a.AppID);
  // Only an ECU that was asked for its DTCs in this generation has an answer
  // to count.
  if (g_dtc_requested.count(id) == 0) return 0;
  // The reported length is capped at the buffer size before the number of codes is derived from
  // it.
  const uint32_t length = a.ADataBufferLength < kOutboundDataSize ? a.ADataBufferLength
                                                                  : static_cast<uint32_t>(kOutboundDataSize);
  const bool positive = a.Status == 0 && length != 0;
  uint32_t n = KORU_DtcCountOf(length);
  if (n > static_cast<uint32_t>(KORU_ODL_MAX_DTCS)) n = KORU_ODL_MAX_DTCS;
  bool matched = false;
  ForEachNode(root, [&](KORU_ODL_Node* node) {
    KORU_LOG(ZONE_DETAIL, "Response for DTC is received");
    if (!node->available || KORU_ODL_EcuId(node->Address) != id) return;
    matched = true;
    // A negative or empty answer leaves the codes alone but is still counted below, so the phase
    // can finish.
    if (!positive) return;
    KORU_LOG(ZONE_INFO, "Positive response for DTC is received");
    node->dtc_count = static_cast<int32_t>(n);
    KORU_LOG(ZONE_INFO, " ECU %u has no. of DTC's = %u", id, n);
    for (uint32_t i = 0; i < n; ++i) {
      // Codes start after three header bytes: i = 0 reads bytes 3 to 6, i = 1 bytes 7 to 10. Bytes
      // 12 34 56 08 are stored as 0x12345608, the status byte lowest.
      const uint8_t* p = a.ADataBuffer + 3 + 4 * i;
      uint32_t dtc = KORU_GetBe32(p);
      node->dtcs[i] = dtc;
      KORU_LOG(ZONE_DETAIL, "DTC %u DTC_Data[local] = %X", i, dtc);
      KORU_LOG(ZONE_DETAIL, "DTC %u DTC_Data[tree] = %X", i, node->dtcs[i]);
    }
  });
  if (!matched) return 0;
  // With the id gone, a duplicate DTC answer is dropped at the top and not counted twice.
  g_dtc_requested.erase(id);
  ++g_DtcAnswerCount;
  KORU_LOG(ZONE_INFO, "No. of ECU's processed for DTC is %u out of %u", g_DtcAnswerCount, g_PresentEcuCount);
  if (g_DtcAnswerCount >= g_PresentEcuCount) {
    KORU_LOG(ZONE_INFO, "Processing for DTC's for all ECU -%u [which which are present] is completed",
             g_PresentEcuCount);
    g_PresentEcuCount = 0;
    g_DtcAnswerCount = 0;
    g_isDTCprocessforallECUComplete = 1;
  }
  return 0;
}

void KORU_ResetEcuPhases() {
  g_EcuAnswerCount = 0;
  g_PresentEcuCount = 0;
  g_DtcAnswerCount = 0;
  g_isEcuporcessComplete = 0;
  g_isDTCprocessforallECUComplete = 0;
  // An id left over from the previous generation would keep its ECU from being asked again.
  g_dtc_requested.clear();
}

void KORU_EndEcuPhasesWithWhatIsKnown() {
  // The reset must come first, since it clears the two flags set below. It also empties the
  // request record, so a late DTC answer is ignored.
  KORU_ResetEcuPhases();
  g_isEcuporcessComplete = 1;
  g_isDTCprocessforallECUComplete = 1;
}
