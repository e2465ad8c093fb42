// The WiFi provisioning on "KoruWifiProvThread": on the manager's request it
// fetches the provisioning server's bill of materials for this unit (by VIN
// and ESN) into "Prov_BOM.lst" and tells the manager whether it got it
// (0x714) or not (0x713), both with byte 0.
//
// The server is taken from "/fs/rwdata/wprov.cfg" when present (one line:
// the server; two lines: the server, then the VIN to use), else from the
// shipped "defaultwprov.cfg", else from the setting
// "PROVISIONING.Default_Server" of the system configuration. VIN and ESN
// are percent-encoded in the query (letters, digits and "-._~" stand as
// they are), so a VIN from the field file cannot change the request; a
// line end (line feed, or carriage return and line feed) is no part of a
// value. Without a server or a VIN nothing is asked, and the provisioning
// ends as a failed download does. An answer outside 2xx is a failed
// download: no bill of materials is kept, DTC bit 5 is set.
#pragma once

#include <cstddef>
#include <string>

#include "wex/wex_types.h"

// Longest server text.
constexpr size_t KORU_WPROV_SERVER_MAX = 149;
// Longest line read from "wprov.cfg".
constexpr size_t KORU_WPROV_LINE_MAX = 1023;
// Key of the default provisioning server in the system configuration.
#define KORU_WPROV_DEFAULT_SERVER_KEY "PROVISIONING.Default_Server"

class WifiProvisioning {
 public:
  // Handler of 0x716: the status of the message sent to the manager.
  eWexStatus koru_get_wifi_prov_update(HANDLE hApp);
  // VIN and ESN of the unit, then the URL: 0, or -2 (no URL) when either is
  // empty, no server could be read, or the server files left the server or
  // the VIN empty (NoServerOrVin()).
  int Create_BOM_URL();
  // The URL from the server files and the VIN and ESN fields: 0 or -2.
  int Set_WiFiProv_BOM_URL();
  // The last Create_BOM_URL found no server or no VIN to ask for.
  bool NoServerOrVin() const { return m_noServerOrVin; }

  const std::string& Vin() const { return m_vin; }
  const std::string& Esn() const { return m_esn; }
  const std::string& BomUrl() const { return m_bomUrl; }

 private:
  std::string m_vin;
  std::string m_esn;
  std::string m_bomUrl;
  bool m_noServerOrVin = false;
};

// RFC 3986 percent-encoding: every byte but ALPHA / DIGIT / "-._~" as %XX.
std::string KORU_PercentEncode(const std::string& text);
