// The ODL tree: the networks, ECUs and DIDs to interrogate, read from an XML
// file. Every record below the root is owned by the tree and rebuilt by each
// parse; absent attributes or empty elements are null texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int32_t KORU_ODL_MAX_ENTRIES = 1000;
constexpr int32_t KORU_ODL_MAX_DTCS = 1025;

using KORU_ODL_Text = std::optional<std::string>;
// A null text reads as nullptr.
inline const char* KORU_ODL_Str(const KORU_ODL_Text& t) { return t ? t->c_str() : nullptr; }

struct KORU_ODL_Gateway {
  KORU_ODL_Text GatewayType;
  KORU_ODL_Text GatewayNodeID;
};

// One table per OptimizedDID; its values stand at position `position` of the
// seven parallel columns, every other position is unset. The columns are kept
// as one row because 7 x 1000 texts per DID would be very large.
struct KORU_ODL_DidTable {
  int32_t position = 0;
  KORU_ODL_Text DID, DIDDescription, VINSpecificDIDFlag, PrivateNetworkDIDFlag, DirectConfigurationDIDFlag,
      DIDFormat, DIDResponseLength;
  const char* At(const KORU_ODL_Text& column, int32_t i) const {
    return i == position ? KORU_ODL_Str(column) : nullptr;
  }
};

struct KORU_ODL_EcuAcronym {
  int32_t gateway_count = 0;
  int32_t did_count = 0;
  int32_t ignore_count = 0;
  KORU_ODL_Text Acronym, DiagnosticSpecificationResponse, HasConditionBasedOnDTC;
  std::vector<std::unique_ptr<KORU_ODL_Gateway>> gateways;  // null entry: Gateway without children
  std::vector<std::unique_ptr<KORU_ODL_DidTable>> did_tables;
  std::vector<KORU_ODL_Text> ignore_list;
  // DID i of the acronym: position i of table i.
  const char* Did(int32_t i) const {
    if (i < 0 || i >= did_count) return nullptr;
    return did_tables[static_cast<size_t>(i)]->At(did_tables[static_cast<size_t>(i)]->DID, i);
  }
};

struct KORU_ODL_Node {
  uint8_t available = 0;
  int32_t acronym_count = 0;
  int32_t dtc_count = 0;
  uint32_t dtcs[KORU_ODL_MAX_DTCS] = {};
  KORU_ODL_Text Address, NetworkDataRate, NetworkName, NetworkProtocol;
  std::vector<std::unique_ptr<KORU_ODL_EcuAcronym>> acronyms;
};

struct KORU_ODL_SpecCategory {
  int32_t node_count = 0;
  KORU_ODL_Text type;
  std::vector<std::unique_ptr<KORU_ODL_Node>> nodes;
};

struct KORU_ODL_Network {
  int32_t category_count = 0;
  KORU_ODL_Text NetworkName, DLCName, NetworkDataRate, NetworkProtocol, Pins;
  std::vector<std::unique_ptr<KORU_ODL_SpecCategory>> categories;
};

struct KORU_ODL_Root {
  int32_t network_count = 0;
  int32_t ecu_count = 0;
  std::vector<std::unique_ptr<KORU_ODL_Network>> networks;
};

// The ECU id of a node: its Address read as hexadecimal digits ("0x" put in
// front); 0 when the Address is missing or not hexadecimal.
uint32_t KORU_ODL_EcuId(const KORU_ODL_Text& address);

// Hooks to the ECU probing and data-blob request senders. The probe returns 0
// when handed over. An empty hook uses the outbound diagnostic service: the
// presence probe KORU_CheckECUAvilability and SendReqtoOBforDataBlobValues.
struct KORU_ODL_Hooks {
  std::function<int(uint32_t ecu_id)> check_ecu_availability;
  std::function<void()> send_data_blob_requests;
};
void KORU_ODL_SetHooks(KORU_ODL_Hooks hooks);

// 0 when the file parsed and had a document element, -2 otherwise.
int KORU_parse_ODL_xml(KORU_ODL_Root* root, const char* path);
