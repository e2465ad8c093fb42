// ECU availability probing and DTC collection for one interrogator-log
// generation, on "KoruDILReqHandlerThread" only (nothing here is locked).
//
// The parser sends one presence probe (22 D1 00) per ODL node. Each
// presence answer marks the nodes of its ECU id present and sends that id
// one DTC request (19 02 08); each DTC answer stores the codes in those
// nodes. Answers are counted against requests: when every probe has its
// answer the availability phase is complete, when every present ECU has its
// DTC answer the DTC phase is complete.
//
// An answer is counted once however many nodes share its ECU id, and each
// present id gets one DTC request, so that an ODL listing an address twice
// still waits for exactly the answers that were asked for.
#pragma once

#include <cstdint>

#include "diagnostics/koru_odl.h"
#include "platform/koru_diag_client.h"

// Counters of the current generation.
extern uint32_t g_EcuAnswerCount;   // presence answers matched to a node
extern uint32_t g_PresentEcuCount;  // present ECU ids whose DTC request was handed over
extern uint32_t g_DtcAnswerCount;   // DTC answers matched to a present node
// Phase flags: the availability phase, then the DTC phase, is complete.
extern uint8_t g_isEcuporcessComplete;
extern uint8_t g_isDTCprocessforallECUComplete;

// Sends the presence probe / the DTC request for `ecu_id` (target: its low
// byte, AppID: the id). 0 when handed over, -2 otherwise.
int KORU_CheckECUAvilability(int ecu_id);
int KORU_GetDTCforECU(int ecu_id);

// One presence answer during the availability phase; one DTC answer during
// the DTC phase. Both always 0.
int KORU_ProcessECUAvilability(const VSOutboundDiagResponsetoApp& answer, KORU_ODL_Root* root);
int KORU_DecodeOBbuf_UpdateDTCforECUs(const VSOutboundDiagResponsetoApp& answer, KORU_ODL_Root* root);

// Clears the counters, both phase flags and the record of DTC requests:
// at the start of every parse and whenever a generation ends.
void KORU_ResetEcuPhases();
// Ends both phases with what is known (a missing presence answer counts as
// absent, a missing DTC answer as none) and clears the counters.
void KORU_EndEcuPhasesWithWhatIsKnown();
