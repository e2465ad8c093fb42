#include "network/koru_wifi_provisioning.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"
#include "network/koru_download_manager.h"
#include "network/koru_network_threads.h"
#include "platform/koru_config.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "wex/qf_config_reader.h"
#include "wex/wex_framework.h"

namespace {

// First word of an open file (leading blanks, tabs and line ends skipped),
// at most KORU_WPROV_SERVER_MAX characters. false when there is none.
bool ReadFirstWord(FILE* f, std::string& word) {
  char buf[KORU_WPROV_SERVER_MAX + 1] = {};
  if (fscanf(f, "%149s", buf) != 1) return false;
  word = buf;
  return true;
}

// One line of at most KORU_WPROV_LINE_MAX characters without its line end
// (a line feed, or a carriage return and a line feed).
bool ReadLine(FILE* f, std::string& line) {
  char buf[KORU_WPROV_LINE_MAX + 1] = {};
  if (fgets(buf, sizeof(buf), f) == nullptr) return false;
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  line.assign(buf, n);
  return true;
}

int CountLines(FILE* f) {
  int lines = 0;
  int last = '\n';
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (last == '\n') ++lines;
    last = c;
  }
  return lines;
}

// The end of a fetch that brought no bill of materials: none is kept, and
// the failure is raised as a diagnostic trouble code.
void EndAsFailedFetch() {
  // Clean-up: a file left behind is removed again by the next clean-up.
  (void)KORU_RemoveFile(KORU_PROV_BOM);
  KORU_LOG(ZONE_INFO, DiagSvc_SetDidDtcBit(5, 1) == 0 ? "DID DTC bit is set" : "Error in setting the DID DTC bit");
}

void SendToManager(uint32_t cmd, const char* failureText, eWexStatus* status) {
  const uint8_t zero = 0;
  *status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_WIFI_PROV_THREAD, cmd, sizeof(zero), &zero);
  if (*status != eWexStatusOK) KORU_LOG(ZONE_ERR, "%s", failureText);
}

template <typename T, eWexStatus (T::*Member)(HANDLE)>
eWexStatus WifiProvisioningCallback(HANDLE hApp) {
  auto* object = static_cast<T*>(WexGetThreadSpecificData(hApp));
  if (object == nullptr) return eKoruStatusOK;
  return (object->*Member)(hApp);
}

const _WexProtocolCallbackHandler wifiProv_koruMgr_callback_handler[] = {
    {EKORU_Manager_WIFI_ProvisioningRequest,
     WifiProvisioningCallback<WifiProvisioning, &WifiProvisioning::koru_get_wifi_prov_update>},
};

}  // namespace

std::string KORU_PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int WifiProvisioning::Set_WiFiProv_BOM_URL() {
  std::string server;
  if (KORU_IsFilePresent(KORU_WPROV_FILE) == 0) {
    KORU_LOG(ZONE_INFO, "Server IP File [wprov.cfg] @ /fs/rwdata is used for WPROV");
    FILE* f = fopen(KORU_WPROV_FILE, "re");
    if (f == nullptr) {
      KORU_LOG(ZONE_ERR, "Unable to open file %s", KORU_WPROV_FILE);
      return -2;
    }
    const int lines = CountLines(f);
    KORU_LOG(ZONE_INFO, "Number of lines read from %s = %d", KORU_WPROV_FILE, lines);
    rewind(f);
    if (lines == 1) {
      if (!ReadFirstWord(f, server)) {
        KORU_LOG(ZONE_ERR, "Error in reading %s file", KORU_WPROV_FILE);
        fclose(f);
        return -2;
      }
      m_vin = KORU_GetVin();
      KORU_LOG(ZONE_INFO, "%s has entry only for IP = %s and VIN will be read from CAN", KORU_WPROV_FILE,
               server.c_str());
    } else if (lines == 2) {
      std::string line;
      if (!ReadLine(f, line)) {
        KORU_LOG(ZONE_ERR, "Reached End of the file");
      } else {
        server = line.substr(0, KORU_WPROV_SERVER_MAX);
        if (!ReadLine(f, line)) KORU_LOG(ZONE_ERR, "Reached End of the file");
        else m_vin = line;
      }
      KORU_LOG(ZONE_INFO, "%s has entry IP = %s and VIN = %s", KORU_WPROV_FILE, server.c_str(), m_vin.c_str());
    }
    fclose(f);
  } else if (KORU_IsFilePresent(KORU_DEFAULT_WPROV_FILE) == 0) {
    FILE* f = fopen(KORU_DEFAULT_WPROV_FILE, "re");
    if (f == nullptr) {
      KORU_LOG(ZONE_ERR, "Unable to open file %s", KORU_DEFAULT_WPROV_FILE);
      return -2;
    }
    const bool read = ReadFirstWord(f, server);
    fclose(f);
    if (!read) {
      KORU_LOG(ZONE_ERR, "Error in reading %s file", KORU_DEFAULT_WPROV_FILE);
      return -2;
    }
  } else {
    CQFConfigReader reader(KORU_CONFIG_FILE);
    if (reader.IsOpen()) server = reader.GetString(KORU_WPROV_DEFAULT_SERVER_KEY).substr(0, KORU_WPROV_SERVER_MAX);
    if (server.empty()) KORU_LOG(ZONE_ERR, "No default provisioning server is configured (%s)",
                                 KORU_WPROV_DEFAULT_SERVER_KEY);
  }
  if (server.empty() || m_vin.empty()) {
    // "http:///getswlist.aspx?..." would ask whatever host the rest of the
    // URL names.
    KORU_LOG(ZONE_ERR, "No provisioning server or VIN (server = %s, VIN = %s): no BOM URL", server.c_str(),
             m_vin.c_str());
    m_noServerOrVin = true;
    return -2;
  }
  m_bomUrl = "http://" + server + "/getswlist.aspx?" + "vin=" + KORU_PercentEncode(m_vin) + "&esn=" +
             KORU_PercentEncode(m_esn);
  KORU_LOG(ZONE_INFO, "BOM URL is %s", m_bomUrl.c_str());
  return 0;
}

int WifiProvisioning::Create_BOM_URL() {
  m_bomUrl.clear();
  m_noServerOrVin = false;
  m_vin = KORU_GetVin();
  KORU_LOG(ZONE_INFO, "VIN received =%s", m_vin.c_str());
  m_esn = KORU_Get_ESN_DPS();
  KORU_LOG(ZONE_INFO, "ESN received =%s", m_esn.c_str());
  if (m_vin.empty() || m_esn.empty()) {
    KORU_LOG(ZONE_ERR, "Invalid VIN / ESN.");
    return -2;
  }
  const int rc = Set_WiFiProv_BOM_URL();
  KORU_LOG(ZONE_FUNC, "SWHOOK:: Updated VechileInfo details: VIN=%s, ESN=%s, BOM_URL=%s", m_vin.c_str(),
           m_esn.c_str(), m_bomUrl.c_str());
  return rc;
}

eWexStatus WifiProvisioning::koru_get_wifi_prov_update(HANDLE) {
  eWexStatus status = eKoruStatusFail;
  if (Create_BOM_URL() != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to Create_BOM_URL Information! aborting WifiProvisioning");
    // Nothing is asked without a server or a VIN; the step ends as a fetch
    // that failed.
    if (m_noServerOrVin) EndAsFailedFetch();
  } else {
    // No earlier bill of materials may be taken for this one.
    // Clean-up: a file left behind is removed again by the next clean-up.
    (void)KORU_RemoveFile(KORU_PROV_BOM);
    Zell9DownLoadManager dm;
    const int32_t rc = dm.Zell9DM_WiFiProv_BOM(m_bomUrl.c_str(), KORU_PROV_BOM);
    const long code = dm.LastHttpCode();
    if (rc == 0 && code >= 200 && code <= 299) {
      KORU_LOG(ZONE_INFO, "BOM is downloaded and proceed with the Installation");
      KORU_LOG(ZONE_INFO, "SWHOOK: KPN of application is %s", APP_KPN);
      SendToManager(EKORU_Manager_Found_BOM,
                    "KORU_SendMessageToQueue failed of EKORU_Manager_Found_BOM msg from wifi provisioning Thread",
                    &status);
      return status;
    }
    // An error page or a partial body is no bill of materials.
    KORU_LOG(ZONE_ERR, "BOM cannot be downloaded (libcurl %d, HTTP %ld)", static_cast<int>(rc), code);
    EndAsFailedFetch();
  }
  SendToManager(EKORU_Manager_NoSWUpdateAvailable,
                "KORU_SendMessageToQueue failed of EKORU_Manager_NoSWUpdateAvailable ( BOM doest not Found for wifi "
                "provisioning) msg",
                &status);
  return status;
}

eWexStatus Koru_WifiProvisioningOnStart(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  auto* prov = new WifiProvisioning();
  eWexStatus status = WexSetThreadSpecificData(hApp, prov);
  if (status != eWexStatusOK) delete prov;  // nothing would ever reach or free it
  if (WexAttachCallbacksToDispatcher(hApp, KORU_MGR_THREAD, wifiProv_koruMgr_callback_handler, 1) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error: Attaching callback for wifiProv_koruMgr_callback_handler for  Wifi Provisioning");
    status = eKoruStatusFail;
  }
  return status;
}

eWexStatus Koru_WifiProvisioningOnStop(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  const char* name = WexGetAppName(hApp);
  if (name == nullptr) {
    KORU_LOG(ZONE_ERR, "WexGetAppName returned NULL");
    return eKoruStatusNullObject;
  }
  auto* prov = static_cast<WifiProvisioning*>(WexGetThreadSpecificData(hApp));
  WexSetThreadSpecificData(hApp, nullptr);
  delete prov;
  // The thread's only rows are those of the manager's request.
  return WexDetachServiceFromDispatcher(hApp, KORU_MGR_THREAD);
}
