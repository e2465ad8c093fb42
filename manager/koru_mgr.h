// The update manager: one object that is both the state machine of the
// update (states, events and rows in manager/koru_mgr_states.h) and the
// owner of the manager thread "KoruMgrThread".
//
// The object is created on the manager thread by its start function
// (KoruMgrOnStart, manager/koru_mgr_thread.h) and never destroyed. Its
// fields are the context every state action and reaction works on; they are
// touched on the manager thread only (the two VHM bytes through the pointer
// GetVHMData hands to Start_VHM/Stop_VHM, on that thread too), so nothing is
// locked.
//
// Messages reach the manager through thirteen dispatcher tables routed by
// (sender, command): callback rows run one member through KoruMgrCallback,
// event rows post an event straight into the state machine, or, for a
// message an action reads, from a callback row with the message as the
// event's data (CMessageData). The sender is
// part of the address: 0x714 from a consumer-update thread calls
// ValidateWXManifestFile, from "KoruWifiProvThread" it becomes evValidDire.
#pragma once

#include <cstdint>
#include <string>

#include "koru/koru_types.h"
#include "manager/koru_mgr_states.h"
#include "platform/koru_handler_table.h"
#include "platform/koru_identity.h"
#include "wex/wex_framework.h"
#include "wex/wex_hsm.h"
#include "wex/wex_types.h"

// Indexes of the manager's child threads (their names in m_childThreadNames).
enum KORU_MgrChild : uint32_t {
  KORU_CHILD_USB_INSERT = 0,
  KORU_CHILD_USB_REMOVE = 1,
  KORU_CHILD_INSTALL = 2,
  KORU_CHILD_WIFI_PROV = 3,
  KORU_CHILD_WIFI_CU = 4,
  KORU_CHILD_XELWAY_CU = 5,
  KORU_CHILD_COUNT = 6,
};

// What the prioritisation works on, and what it decides.
struct KORU_MediaState {
  uint8_t usbAvailable;
  uint8_t wifiAvailable;
  uint8_t xelwayAvailable;
  uint32_t current;
  uint32_t prioritized;
  uint32_t provisioning;
  uint8_t yetToActivate;
};
struct KORU_MediaChoice {
  uint32_t current;      // the new m_currentMedium
  uint32_t prioritized;  // the new m_prioritizedMedium
  uint32_t event;        // evswitchMedium, evProvisioningMedium or 0 (nothing posted)
  int32_t first;         // the event's two values
  int32_t second;
};
// The prioritisation of a report of `kind`: USB before WiFi before the
// phone link, and a medium that asked for provisioning before all of them
// (unless an installation waits for its activation, after which only a USB
// stick starts another update). A normal change (kind 2) takes the first
// available medium; any other kind clears both media first.
KORU_MediaChoice KORU_ChooseMedium(const KORU_MediaState& state, uint32_t kind);

// The mount point of no stick.
extern const char* const KORU_INVALID_MOUNT_POINT;  // "Invalid Mount Point"

class TORPAL_Mgr : public CWexHSM {
 public:
  // The singleton, constructed on the first call with `hApp` as the
  // machine's application handle.
  static TORPAL_Mgr* GetInstance(HANDLE hApp);

  // Creates the states, events and rows of the update; 0.
  eWexStatus BuildStateMachine() override;

  // --- Start and stop ---------------------------------------------------
  // Attaches the thirteen tables, then creates and starts the children.
  // 0, or -2 when a table cannot be attached or a child fails to start.
  eWexStatus Init(HANDLE hApp);
  // The thirteen tables in their order, each failure logged: 0, or -2 when one
  // failed (the others are attached all the same).
  eWexStatus AttachHandlerTables(HANDLE hApp);
  // Creates and starts the six children in order; a child that cannot be
  // created is skipped; a start failure ends the operation with its status
  // (the children not reached yet are not created). 22 for a null handle.
  eWexStatus CreateAndStartAllChildThreads(HANDLE hApp);
  // Stops and destroys every child that exists, then forgets the pause
  // timer's sender and timer.
  void DeInit(HANDLE hApp);

  void SetPersistentObjsInMgr(const PersistentObjs* objects);
  void GetPersistentObjsInMgr(PersistentObjs* objects) const;
  KORU_VHMData* GetVHMData() { return &m_VHMData; }

  // --- Medium status and prioritisation ---------------------------------
  // 0x709 and 0x70A with a 108-byte KORU_MediumInfo: -2 for another length,
  // 0 otherwise (also when nothing changed).
  eWexStatus OnMediumConnected(HANDLE hApp);
  eWexStatus OnMediumDisConnected(HANDLE hApp);
  // Records one change of a medium and runs the prioritisation.
  void SetMediumStatus(const KORU_MediumInfo* info, bool connected);
  // Chooses the medium to update from and posts evswitchMedium or
  // evProvisioningMedium when that changes; 0.
  eWexStatus PrioritizeMedium(uint32_t kind);
  // The availability byte of medium 1, 2 or 3; 0 for any other value.
  uint8_t GetMediumStatus(uint32_t medium) const;

  // --- Download and installation results --------------------------------
  eWexStatus OnErrorInDownload(HANDLE hApp);      // 0x70D from "InstallThread"
  eWexStatus OnInstallationSuccess(HANDLE hApp);  // 0x70F from "InstallThread"
  // What the error state does for a failure of the download (phase 1) and
  // of the installation (phase 2); 0.
  eWexStatus ErrorHandlingInDownload(const KORU_ErrorInfo* info);
  eWexStatus ErrorHandlingInInstall(const KORU_ErrorInfo* info);
  // The text the HMI shows for `code` ("MEM_ERR01"), empty when it has none.
  static std::string koruReturnErrorCode(uint32_t code);
  // Sends a non-empty text to the HMI (0xB9, 200 bytes, cut to 199
  // characters) unless the update is silent.
  void koru_show_errcode(const std::string& text);
  // The update type of the download the manager asks for: the provisioning
  // medium first, else the prioritised medium; KORU_UPDATE_NONE when the
  // media give none.
  uint32_t DownloadUpdateType() const;

  // --- Consumer-update manifest and transaction recovery ----------------
  eWexStatus ValidateWXManifestFile(HANDLE hApp);    // 0x714 from a consumer-update thread
  eWexStatus OnUserSelCUTriggeredInfo(HANDLE hApp);  // 0x72A from "USBUPDT_MID"
  eWexStatus OnCUTriggeredInfo(HANDLE hApp);         // 0x728 from "USBUPDT_MID"
  eWexStatus CompareManifestUpdateCache();
  eWexStatus RenameWXManifestFile();
  bool IsResumeUpdate();
  bool IsResume_WifiProv();
  bool HandleTransaction();
  bool IsPOstDilToCloud();
  uint32_t Get_lastSession_UpdateType() const;

  // --- Resource release, VHM and download pause -------------------------
  eWexStatus OnwaitforResourceReleaseResponse(HANDLE hApp);          // 0x719 from "InstallThread"
  eWexStatus OnReceiveResourceReleaseResponseMap(HANDLE hApp);       // 0x71A from "USBUPDT_MID"
  eWexStatus OnReceiveResourceReleaseResponseNavVoice(HANDLE hApp);  // 0x729 from "USBUPDT_MID"
  eWexStatus OnMapTypeFound(HANDLE hApp);                            // 0x71D from "InstallThread"
  eWexStatus OnStartVHMMode(HANDLE hApp);                            // 0x723 from "InstallThread"
  eWexStatus OnEnteredVHMMode(HANDLE hApp);                          // 0x71F from "USBUPDT_MID"
  eWexStatus OnInVHMModePopup_Utility(HANDLE hApp);                  // 0x71E from "InstallThread"
  // Forgets both resource-release waits: they belong to one update, so
  // every entry to sIdle and every download request starts without them.
  void ForgetReleaseWaits();
  // Stops the transfer on `medium`; `eCall` 1 when an emergency call caused it.
  void PauseDownloadfrmCurrentMedium(uint32_t medium, uint32_t eCall);
  // Arms the one-shot acknowledgement timer of a phone-link pause (0x9805
  // to "USBUPDT_MID" after the configured seconds); 0 or -2.
  eWexStatus XelwayPauseTimeOutReq();

  // --- The context of the states (see the header comment) ---------------
  std::string m_childThreadNames[KORU_CHILD_COUNT];
  HANDLE m_hChildThreads[KORU_CHILD_COUNT] = {};
  HANDLE m_hFrameworkSender = nullptr;  // to "USBUPDT_MID", for the pause timer
  HANDLE m_hPauseTimer = nullptr;       // the phone-link pause acknowledgement timer
  uint8_t m_bUSB_available = 0;
  uint8_t m_bWiFi_available = 0;
  uint8_t m_bXelway_available = 0;
  std::string m_strUsbMountPoint;           // of the stick in use
  uint32_t m_currentMedium = 0;             // KORU_MediumType of the update in progress
  uint32_t m_prioritizedMedium = 0;         // chosen by the prioritisation
  uint32_t m_provisioningMedium = 0;        // that asked for provisioning; cleared in sIdle
  uint8_t m_bResumeAllowed = 1;             // an interrupted update may still resume
  uint8_t m_bWaitMapRelease = 0;            // the installer waits for the map resources
  uint8_t m_bWaitNavVoiceRelease = 0;       // ... for the navigation-voice resources
  uint8_t m_bYetToActivate = 0;             // an installation waits for its activation
  uint8_t m_bIsRecvDILResponse = 0;         // a log answer arrived while idle
  PersistData* m_Obj_PersistData = nullptr;
  TransSession* m_Obj_TransSession = nullptr;
  InstallSession* m_Obj_InstallSession = nullptr;
  SystemDate* m_Obj_SystemDate = nullptr;
  KORU_VHMData m_VHMData = {0, 0};
  uint8_t m_bMapTypeUpdate = 0;             // the USB directive holds a map package
  uint8_t m_bCUTriggeredInfo = 0;           // a consumer update was triggered
  uint8_t m_bPostDilRequested = 0;          // the post-update log was requested
  uint8_t m_bUserSelCU = 0;                 // the consumer update was chosen by the user

  // The states and reactions BuildStateMachine made (null before).
  const KORU_UpdateMachine& Machine() const { return m_machine; }

 private:
  explicit TORPAL_Mgr(HANDLE hApp);
  eWexStatus OnMedium(HANDLE hApp, bool connected);
  ~TORPAL_Mgr() override;

  static TORPAL_Mgr* m_torPalMgr;
  KORU_UpdateMachine m_machine;
};

// The adaptor behind every callback row: runs `Member` on the manager held
// as the thread's data. Without thread data it does nothing and returns 0.
template <typename T, eWexStatus (T::*Member)(HANDLE)>
eWexStatus KoruMgrCallback(HANDLE hApp) {
  T* object = static_cast<T*>(WexGetThreadSpecificData(hApp));
  if (object == nullptr) return eWexStatusOK;
  return (object->*Member)(hApp);
}

// The manager's thirteen dispatcher tables, in the order Init attaches them.
using KORU_MgrTable = KORU_HandlerTable;
constexpr uint32_t KORU_MGR_TABLE_COUNT = 13;
extern const KORU_MgrTable kKoruMgrTables[KORU_MGR_TABLE_COUNT];
