// The manager thread's thirteen dispatcher tables. Rows keep their order;
// each callback row runs one member of the manager through KoruMgrCallback,
// each event row posts its event into the manager's state machine. A
// message whose event enters an action that reads the message posts its
// event from a callback row, with the message as the event's data; the
// other rows of its table do the same, as a table has one kind of row.
// The provisioning thread's 0x713 has a table of its own for that reason.
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_event_data.h"
#include "manager/koru_mgr.h"

namespace {
template <eWexStatus (TORPAL_Mgr::*Member)(HANDLE)>
constexpr _WexProtocolCallbackHandler Row(uint32_t cmd) {
  return _WexProtocolCallbackHandler{cmd, &KoruMgrCallback<TORPAL_Mgr, Member>};
}

template <uint32_t Event>
eWexStatus PostWithMessage(HANDLE hApp) {
  return KORU_PostMessageEvent(hApp, Event);
}
template <uint32_t Event>
constexpr _WexProtocolCallbackHandler EventRow(uint32_t cmd) {
  return _WexProtocolCallbackHandler{cmd, &PostWithMessage<Event>};
}

const _WexProtocolCallbackHandler tor_pal_usb_insert_protocol_handlers[] = {
    Row<&TORPAL_Mgr::OnMediumConnected>(EKORU_Manager_MediumConnected),
};

const _WexProtocolCallbackHandler tor_pal_usb_remove_protocol_handlers[] = {
    Row<&TORPAL_Mgr::OnMediumDisConnected>(EKORU_Manager_MediumDisconnected),
};

// 0x710's record goes to the error state, 0x71C's request to the copy.
const _WexProtocolCallbackHandler tor_pal_install_protocol_handlers[] = {
    EventRow<evCpyedPackages>(EKORU_Manager_DownloadSuccess),
    EventRow<evFail>(EKORU_Manager_InstallFail),
    EventRow<evLSTalreadyProcessed>(EKORU_Manager_LSTAlreadyProcessed),
    EventRow<evReceivedResrcReleaseRes>(EKORU_Manager_ResourceReleaseResponse_Go_to_Download),
};

// The framework thread relays the WiFi and phone-link media, its resource
// and VHM answers and the consumer-update triggers.
const _WexProtocolCallbackHandler tor_pal_framework_protocol_handlers[] = {
    Row<&TORPAL_Mgr::OnMediumConnected>(EKORU_Manager_MediumConnected),
    Row<&TORPAL_Mgr::OnMediumDisConnected>(EKORU_Manager_MediumDisconnected),
    Row<&TORPAL_Mgr::OnReceiveResourceReleaseResponseMap>(EKORU_Manager_ResourceReleaseResponseMap),
    Row<&TORPAL_Mgr::OnCUTriggeredInfo>(EKORU_ManagerCU_Triggered),
    Row<&TORPAL_Mgr::OnUserSelCUTriggeredInfo>(EKORU_ManagerUserSelCU_Triggered),
    Row<&TORPAL_Mgr::OnReceiveResourceReleaseResponseNavVoice>(EKORU_Manager_ResourceReleaseResponseNavVoice),
    Row<&TORPAL_Mgr::OnEnteredVHMMode>(EKORU_Manager_EnteredVHMMode),
};

// 0x713's byte says whether the user asked for the update.
const _WexProtocolCallbackHandler tor_pal_wifi_event_handlers[] = {
    EventRow<evOdl>(EKORU_Manager_NoSWUpdateAvailable),
};

const _WexProtocolCallbackHandler tor_pal_wifi_protocol_handlers[] = {
    Row<&TORPAL_Mgr::ValidateWXManifestFile>(EKORU_Manager_Found_BOM),
};

const _WexProtocolCallbackHandler tor_pal_wifi_prov_message_handlers[] = {
    EventRow<evOdl>(EKORU_Manager_NoSWUpdateAvailable),
};

// The provisioning thread's manifest needs no comparison: 0x714 is the event.
const _WexProtocolEvent tor_pal_wifi_prov_protocol_handlers[] = {
    {EKORU_Manager_Found_BOM, evValidDire},
};

const _WexProtocolCallbackHandler tor_pal_xelway_event_handlers[] = {
    EventRow<evOdl>(EKORU_Manager_NoSWUpdateAvailable),
};

const _WexProtocolCallbackHandler tor_pal_xelway_protocol_handlers[] = {
    Row<&TORPAL_Mgr::ValidateWXManifestFile>(EKORU_Manager_Found_BOM),
};

const _WexProtocolEvent tor_pal_DIL_protocol_handlers[] = {
    {KORU_DIL_RESPONSE, evCuTriggertd},
    {KORU_POST_DIL_RESPONSE, evDilRespForPostDil},
};

const _WexProtocolCallbackHandler tor_pal_Download_Err_protocol_handlers[] = {
    Row<&TORPAL_Mgr::OnErrorInDownload>(EKORU_Manager_DownloadFail),
    Row<&TORPAL_Mgr::OnwaitforResourceReleaseResponse>(EKORU_Manager_WaitforResourceReleaseResponse),
    Row<&TORPAL_Mgr::OnInstallationSuccess>(EKORU_Manager_InstallSuccess),
    Row<&TORPAL_Mgr::OnMapTypeFound>(EKORU_Manager_MapTypeFound),
    Row<&TORPAL_Mgr::OnInVHMModePopup_Utility>(EKORU_Manager_InVHMModePopup_Utility),
    Row<&TORPAL_Mgr::OnStartVHMMode>(EKORU_Manager_StartVHM),
};

const _WexProtocolEvent tor_pal_frame_work_thread_event_handlers[] = {
    {EKORU_Manager_eCALL_Activated, evECallActivated},
    {EKORU_Manager_AutoUpdateTurnedOFF, evAutoSWUpdateTurnedOFF},
};

#define KORU_TABLE(kind, sender, table) kind(sender, #table, table)
}  // namespace

const KORU_MgrTable kKoruMgrTables[KORU_MGR_TABLE_COUNT] = {
    KORU_TABLE(KORU_CallbackTable, KORU_USB_INSERT_THREAD, tor_pal_usb_insert_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_USB_REMOVE_THREAD, tor_pal_usb_remove_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_INSTALL_THREAD, tor_pal_install_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_APP_NAME, tor_pal_framework_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_WIFI_CU_THREAD, tor_pal_wifi_event_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_WIFI_CU_THREAD, tor_pal_wifi_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_WIFI_PROV_THREAD, tor_pal_wifi_prov_message_handlers),
    KORU_TABLE(KORU_EventTable, KORU_WIFI_PROV_THREAD, tor_pal_wifi_prov_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_APP_CU_THREAD, tor_pal_xelway_event_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_APP_CU_THREAD, tor_pal_xelway_protocol_handlers),
    KORU_TABLE(KORU_EventTable, KORU_DIL_THREAD, tor_pal_DIL_protocol_handlers),
    KORU_TABLE(KORU_CallbackTable, KORU_INSTALL_THREAD, tor_pal_Download_Err_protocol_handlers),
    KORU_TABLE(KORU_EventTable, KORU_APP_NAME, tor_pal_frame_work_thread_event_handlers),
};
#undef KORU_TABLE

eWexStatus TORPAL_Mgr::AttachHandlerTables(HANDLE hApp) {
  return KORU_AttachHandlerTables(hApp, kKoruMgrTables, [](const KORU_HandlerTable& table, eWexStatus status) {
    KORU_LOG(ZONE_ERR, "Attaching %s failed, status=%d", table.name, status);
  });
}
