// The interrogator-log XML writer, with libxml2's text writer.
#include "diagnostics/koru_dil_writer.h"

#include <libxml/xmlwriter.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "diagnostics/koru_data_blob.h"
#include "diagnostics/koru_dil_files.h"
#include "diagnostics/koru_dil_pack.h"
#include "diagnostics/koru_outbound.h"
#include "formats/koru_blob_crypto.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_dps.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"

namespace {

// Turns the ODL tree, the unit's own texts and the DID answers of the vehicle into one XML
// document in memory, then saves it and has it packed. KORU_write_xml drives the work: root
// element first, then one pass over the tree for the unit's broadcast DTCs and a second for the
// full nodes. DIDs are resolved while their node is being written, so the run waits for ECU
// answers in the middle of the document. Write errors stay inside the document object and surface
// once, before the log file is written.
#define NS_D2P1 "urn:kelm/Vehicle/Module/Information/v3.0"
#define NS_XSI "http://www.w3.org/2001/XMLSchema-instance"
#define NS_P "urn:kelm/com/productdesign/ipp/ModuleSnapshot/v2.0"

// Only the pointer type changes, not the bytes, so the text must already be UTF-8.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Thin helpers over the text writer; the first failure is remembered and
// every later call becomes a no-op, so that the caller checks once.
class Doc {
 public:
  // If either allocation fails, m_w stays null: Made() reports it and the writing calls do
  // nothing.
  Doc() {
    m_buf = xmlBufferCreate();
    if (m_buf) m_w = xmlNewTextWriterMemory(m_buf, 0);
    if (m_w) {
      xmlTextWriterSetIndent(m_w, 1);
      xmlTextWriterSetIndentString(m_w, X("  "));
    }
  }
  // The writer goes first, because freeing it can still flush pending output into m_buf.
  ~Doc() {
    if (m_w) xmlFreeTextWriter(m_w);
    if (m_buf) xmlBufferFree(m_buf);
  }
  bool Made() const { return m_w != nullptr; }
  bool Ok() const { return m_ok && m_w; }
  // libxml2 returns a byte count or -1, so 0 is a success.
  void Check(int rc) {
    if (rc < 0) m_ok = false;
  }
  void StartDoc() {
    if (Ok()) Check(xmlTextWriterStartDocument(m_w, "1.0", "UTF-8", nullptr));
  }
  void Start(const char* qname) {
    if (Ok()) Check(xmlTextWriterStartElement(m_w, X(qname)));
  }
  void End() {
    if (Ok()) Check(xmlTextWriterEndElement(m_w));
  }
  // Must follow Start() before any text or child element: libxml2 refuses an attribute once the
  // start tag is closed, and that fails the whole document. XmlSafe also replaces NUL bytes, so
  // c_str() carries the full value. Escaping of "<" and "&" is left to libxml2.
  void Attr(const char* qname, const std::string& value) {
    if (Ok()) Check(xmlTextWriterWriteAttribute(m_w, X(qname), X(KORU_DIL_XmlSafe(value).c_str())));
  }
  void Text(const std::string& value) {
    if (Ok()) Check(xmlTextWriterWriteString(m_w, X(KORU_DIL_XmlSafe(value).c_str())));
  }
  void Element(const char* qname, const std::string& value) {
    Start(qname);
    Text(value);
    End();
  }
  // Ends the document and hands out its bytes.
  bool Finish(std::string& out) {
    // Ending the document closes elements still open, and the flush moves the output into m_buf
    // before it is read. The bytes are copied out because the destructor frees the buffer.
    if (Ok()) Check(xmlTextWriterEndDocument(m_w));
    if (Ok()) Check(xmlTextWriterFlush(m_w));
    if (!Ok()) return false;
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(m_buf)), static_cast<size_t>(xmlBufferLength(m_buf)));
    return true;
  }

 private:
  xmlBufferPtr m_buf = nullptr;
  xmlTextWriterPtr m_w = nullptr;
  bool m_ok = true;
};

// A missing text becomes "", so an attribute filled through this is still written, but empty.
// Missing DID attributes in WriteNode are left out instead.
std::string Str(const KORU_ODL_Text& t) { return t ? *t : std::string(); }

std::string HexText(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// The seven DIDs the unit answers itself, by koru_get_IBdata kind.
int LocalKind(const char* did) {
  // The position is the kind handed to koru_get_IBdata, so the order matters: "FD02" gives 3. The
  // comparison is case-sensitive, so "fd02" gives -1. The loop limit has to follow the length of
  // the list.
  static const char* const kLocal[] = {"8060", "8061", "8033", "FD02", "F141", "F1D0", "F1D1"};
  for (int i = 0; i < 7; ++i)
    if (strcmp(did, kLocal[i]) == 0) return i;
  return -1;
}

// One DID read from the ECU `ecu_id`: the answer's data bytes as hexadecimal
// text ("" for no answer, a failed one or one without data), and the first
// data byte (0 when none).
std::string AskEcu(uint32_t ecu_id, const char* did, uint8_t* first_data_byte) {
  *first_data_byte = 0;
  char* end = nullptr;
  unsigned long app = strtoul(did, &end, 16);
  // The whole text must be hexadecimal and fit 16 bits: "", "F19G" and "1F190" are turned away
  // without a request. "F190" goes out as high byte 0xF1 and low byte 0x90.
  if (end == did || *end != '\0' || app > 0xFFFF) return "";
  KORU_LOG(ZONE_INFO, " DID response to be requested from OB");
  VSOutboundDiagRequestfromApp req =
      KORU_OB_MakeRequest(static_cast<uint8_t>(ecu_id & 0xFF), 0x22, static_cast<uint8_t>(app >> 8),
                          static_cast<uint8_t>(app & 0xFF), static_cast<int32_t>(app));
  // Done before the send, since clearing afterwards could discard an answer that came quickly.
  KORU_OB_ClearHandOver();
  if (sendOutboundDiagRequestfromApptoDiag(req) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "(sendOutboundDiagRequestfromApptoDiag Error)");
    return "";
  }
  KORU_LOG(ZONE_INFO, "sendOutboundDiagRequestfromApptoDiag Success with appId=%lu", app);
  std::vector<uint8_t> answer;
  // The DID number doubles as the AppID by which the answer is awaited. This blocks the thread for
  // up to KORU_OB_DID_TIMEOUT_MS.
  if (!KORU_OB_WaitAnswer(static_cast<int32_t>(app), answer, KORU_OB_DID_TIMEOUT_MS)) {
    KORU_LOG(ZONE_ERR, "DID [%s] of ECU [%u]: no answer in time", did, ecu_id);
    return "";
  }
  std::string text;
  // A positive answer starts with 62 and the two DID bytes: 62 F1 90 41 42 gives "4142" and first
  // byte 0x41. A negative answer such as 7F 22 31 has just three bytes and so gives "".
  if (answer.size() > 3) {
    *first_data_byte = answer[3];
    text = HexText(answer.data() + 3, answer.size() - 3);
  }
  KORU_LOG(ZONE_INFO, "DID [%s] of ECU [%u] has value = %s", did, ecu_id, text.c_str());
  return text;
}

// The "Response" text of one DID.
std::string Response(const KORU_ODL_DidTable& t, int32_t i, uint32_t ecu_id, bool answered, bool own) {
  const char* did = t.At(t.DID, i);
  const char* format = t.At(t.DIDFormat, i);
  // An ECU that did not answer the probe is not asked, which spares a timeout for each of its
  // DIDs. The unit's own node goes on even then, because its local DIDs need no request.
  if (!answered && !own) return "Blank";
  if (!did) return "Blank";
  std::string text;
  uint8_t first_data_byte = 0;
  int kind = LocalKind(did);
  if (kind >= 0) {
    koru_get_IBdata(text, kind);
  } else if (answered) {
    text = AskEcu(ecu_id, did, &first_data_byte);
  }
  if (text.empty()) return "Blank";
  KORU_LOG(ZONE_DETAIL, "Size of string = %zu bytes to be written to xml", text.size());
  if (!format) return text;
  if (strcmp(format, "ASCII") == 0) {
    // These two local values go into the log as koru_get_IBdata gave them, without the conversion
    // below.
    if (strcmp(did, "8033") == 0 || strcmp(did, "F141") == 0) return text;
    std::string chars;
    koru_convert_didformat(text, 0, chars);
    // Padding is cut here: "AB" followed by NULs is logged as "AB", and a value that starts with a
    // NUL becomes "Blank".
    size_t nul = chars.find('\0');
    if (nul != std::string::npos) chars.resize(nul);
    return chars.empty() ? "Blank" : chars;
  }
  // A state is carried by the first data byte alone: data 05 01 from an ECU is logged as "05", not
  // "0501".
  if (answered && strcmp(format, "State Encoded") == 0) {
    char byte[3];
    snprintf(byte, sizeof(byte), "%02x", first_data_byte);
    return byte;
  }
  return text;
}

// The writer's own fields of the blob and its text form, under the blob's
// lock; the text is sealed in memory and wiped. "" when it could not be
// sealed.
std::string SealDataBlob() {
  std::string clear;
  {
    // Filling the fields and taking the text share one lock, so the text shows a single state of
    // the blob. Sealing works on the local copy after the lock is released.
    std::lock_guard<std::mutex> guard(data_blob.lock.Native());
    ZellData::Store(data_blob.fixed_a, "00");
    ZellData::Store(data_blob.fixed_b, "0");
    for (auto& z : data_blob.zeros) ZellData::Store(z, sizeof(z), "0000000000000000");
    for (uint32_t k = 1; k <= KORU_BLOB_KEY_COUNT; ++k) {
      uint8_t key[16] = {};
      // Item k goes into slot k - 1, its 16 bytes as 32 hexadecimal digits. A failed read leaves
      // that slot as it was and the loop carries on.
      if (dps_read_item(k, key, sizeof(key)) == 0) {
        KORU_LOG(ZONE_INFO, "Security Key index used=%u", k);
        std::string hex = HexText(key, sizeof(key));
        ZellData::Store(data_blob.keys[k - 1], sizeof(data_blob.keys[k - 1]), hex);
        std::fill(hex.begin(), hex.end(), '\0');
      } else {
        KORU_LOG(ZONE_ERR, "Data Blob: Error in reading Security Key");
      }
      memset(key, 0, sizeof(key));
    }
    data_blob.value = 0;
    clear = KORU_DataBlob_Text(data_blob);
  }
  std::string encoded;
  int rc = KORU_DataBlob_Seal(clear, encoded);
  std::fill(clear.begin(), clear.end(), '\0');
  // An empty result counts as a failure too. The caller then leaves out the ZellData element and
  // the log goes on without it.
  if (rc != 0 || encoded.empty()) {
    KORU_LOG(ZONE_ERR, "Data Blob: Error in encryption due to a failure or invalid outputbuffer(%p) or its size(%d)",
             static_cast<const void*>(nullptr), 0);
    return "";
  }
  return encoded;
}

// One "DTC" per entry of the node, its value in `format` (lower-case
// hexadecimal, without or with a zero to make two digits).
void WriteDtcs(Doc& doc, const KORU_ODL_Node& node, const char* format) {
  // The second bound keeps the loop inside the dtcs array whatever the count says.
  for (int32_t d = 0; d < node.dtc_count && d < KORU_ODL_MAX_DTCS; ++d) {
    char value[16];
    // With "%02x" the value 5 is written as "05", with "%x" as "5". A 32-bit value needs at most
    // eight digits and the NUL, so 16 bytes are enough.
    snprintf(value, sizeof(value), format, node.dtcs[d]);
    doc.Start("d2p1:DTC");
    doc.Attr("DTCValue", value);
    doc.End();
  }
}

void WriteNode(Doc& doc, const KORU_ODL_Network& net, const KORU_ODL_SpecCategory& cat, const KORU_ODL_Node& node,
               const DilContent& content) {
  const uint32_t ecu_id = KORU_ODL_EcuId(node.Address);
  const bool own = ecu_id == KORU_OB_OWN_NODE;
  const bool answered = node.available != 0;
  doc.Start("p:Node");
  doc.Attr("isFlashed", "false");
  doc.Attr("specificationCategory", Str(cat.type));
  doc.Element("d2p1:Address", Str(node.Address));
  for (int32_t a = 0; a < node.acronym_count; ++a) {
    const KORU_ODL_EcuAcronym& acr = *node.acronyms[static_cast<size_t>(a)];
    doc.Start("d2p1:ECUAcronym");
    doc.Attr("name", Str(acr.Acronym));
    // DIDs are resolved inside this loop, once per gateway: two gateways and ten DIDs mean twenty
    // lookups, each possibly a request with its own timeout. An acronym without gateways logs no
    // DIDs.
    for (int32_t g = 0; g < acr.gateway_count; ++g) {
      const KORU_ODL_Gateway* gw = acr.gateways[static_cast<size_t>(g)].get();
      doc.Start("d2p1:State");
      doc.Start("d2p1:Gateway");
      // A null gateway still gets its elements and DIDs, just without the type.
      if (gw && gw->GatewayType) doc.Attr("gatewayType", *gw->GatewayType);
      for (int32_t i = 0; i < acr.did_count; ++i) {
        // DID number i sits in table i at index i, not at index 0, so both uses of i belong
        // together.
        const KORU_ODL_DidTable& t = *acr.did_tables[static_cast<size_t>(i)];
        doc.Start("d2p1:DID");
        if (const char* v = t.At(t.DIDFormat, i)) doc.Attr("didFormat", v);
        if (const char* v = t.At(t.DIDDescription, i)) doc.Attr("didType", v);
        if (const char* v = t.At(t.DID, i)) doc.Attr("didValue", v);
        if (const char* v = t.At(t.DIDResponseLength, i)) doc.Attr("responseLength", v);
        doc.Element("d2p1:Response", Response(t, i, ecu_id, answered, own));
        // A flag other than "Y" or "N" writes no IsConfig element.
        if (const char* flag = t.At(t.DirectConfigurationDIDFlag, i)) {
          if (strcmp(flag, "Y") == 0) doc.Element("d2p1:IsConfig", "true");
          if (strcmp(flag, "N") == 0) doc.Element("d2p1:IsConfig", "false");
        }
        doc.End();
      }
      doc.End();
      doc.End();
    }
    doc.End();
  }
  doc.Start("d2p1:ODLNetwork");
  doc.Attr("d2p1:NetworkDataRate", Str(node.NetworkDataRate));
  doc.Attr("d2p1:NetworkName", Str(node.NetworkName));
  doc.Attr("d2p1:NetworkProtocol", Str(node.NetworkProtocol));
  doc.Attr("d2p1:DLCName", Str(net.DLCName));
  doc.Attr("d2p1:Pins", Str(net.Pins));
  doc.End();
  if (answered) WriteDtcs(doc, node, "%02" PRIx32);
  // Depends on the address alone, so the unit's own data is logged even if its probe went
  // unanswered; DTCs above need the answer.
  if (own) {
    const DilGeneralInfo& info = *content.general_info;
    doc.Start("d2p1:AdditionalAttributes");
    doc.Attr("logGeneratedDateTime", info.text[KORU_DIL_INFO_DATETIME]);
    doc.Attr("RAM", info.text[KORU_DIL_INFO_RAM]);
    doc.Attr("vmcuVersion", content.can_values->vmcuVersion);
    // Name, total and free texts are three runs of three neighbouring entries: k = 1 reads NAME +
    // 1, TOTAL + 1 and FREE + 1. Reordering the indexes would mix up partitions.
    for (int k = 0; k < 3; ++k) {
      doc.Start("d2p1:PartitionHealth");
      doc.Attr("type", info.text[static_cast<size_t>(KORU_DIL_INFO_NAME + k)]);
      doc.Attr("total", info.text[static_cast<size_t>(KORU_DIL_INFO_TOTAL + k)]);
      doc.Attr("available", info.text[static_cast<size_t>(KORU_DIL_INFO_FREE + k)]);
      doc.End();
    }
    doc.Element("d2p1:InstallationLog", info.text[KORU_DIL_INFO_INSTALL_LOG]);
    std::string blob = SealDataBlob();
    if (!blob.empty()) doc.Element("d2p1:ZellData", blob);
    doc.End();
  }
  doc.End();
}

// Visits nodes in tree order, so both passes of KORU_write_xml agree. The counts must match the
// containers and no entry may be null, as nothing is checked here.
template <typename Fn>
void ForEachNode(const KORU_ODL_Root& root, Fn fn) {
  for (int32_t n = 0; n < root.network_count; ++n) {
    const KORU_ODL_Network& net = *root.networks[static_cast<size_t>(n)];
    for (int32_t c = 0; c < net.category_count; ++c) {
      const KORU_ODL_SpecCategory& cat = *net.categories[static_cast<size_t>(c)];
      for (int32_t k = 0; k < cat.node_count; ++k) fn(net, cat, *cat.nodes[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace

std::string KORU_DIL_XmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      bool allowed = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
      out += allowed ? static_cast<char>(c) : '?';
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length, its first code point bits and the
    // smallest code point it may carry (shorter forms are invalid).
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // The length test comes first, so a sequence cut off at the end of the text is not read past
    // it.
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C3 A9 gives 0xE9 and passes. C0 80 gives 0, below the minimum 0x80, and fails. Surrogates,
    // FFFE and FFFF are well-formed bit patterns that XML still forbids.
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (valid) {
      out.append(in, i, len);
      i += len;
    } else {
      // One byte is skipped, not the claimed length, so valid text after a bad lead byte survives:
      // E2 41 becomes "?A".
      out += '?';
      ++i;
    }
  }
  return out;
}

int KORU_write_xml(DilContent& content, KORU_ODL_Root* root) {
  // Clean-up: files left behind are removed again by the next clean-up.
  (void)KORU_Remove_Files(KORU_DIL_FILE);
  (void)KORU_Remove_Files(KORU_ENCODED_DIL_FILE);
  (void)KORU_Remove_Files(KORU_ZELLP_DIL_FILE);
  // Checked after the clean-up, so a call refused here has already tried to remove the previous
  // log.
  if (!root || !content.constants || !content.can_values || !content.general_info) return -2;

  Doc doc;
  if (!doc.Made()) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in creating DIL - can't create xml pointer");
    return -2;
  }
  std::string version = KORU_GetSystemDate();
  // The last character of the date is dropped; the test guards pop_back, which is undefined on an
  // empty string. A one-character date ends up empty and takes the fixed date too.
  if (!version.empty()) version.pop_back();
  if (version.empty()) version = "2010-01-01";

  const std::string vin = KORU_GetVin();
  ZellData::Store(data_blob.vin, vin.c_str());

  doc.StartDoc();
  doc.Start("p:OTAModuleSnapShot");
  // The prefixes in element names are plain text to the writer, so these declarations on the root
  // are what binds them.
  doc.Attr("xmlns:d2p1", NS_D2P1);
  doc.Attr("xmlns:xsi", NS_XSI);
  doc.Attr("xmlns:p", NS_P);
  doc.Attr("version", version);
  doc.Attr("xsi:schemaLocation", NS_D2P1 " ModuleSnapshot.xsd");
  doc.Element("p:VIN", vin);
  doc.Element("p:ModuleName", content.constants->ModuleName);
  doc.Start("p:RequestRole");
  doc.Element("d2p1:Role", "CONSUMER");
  doc.Element("d2p1:RoleSource", "OTA");
  doc.Element("d2p1:RoleDesc", "ZELL");
  doc.Element("d2p1:RoleID", "OTA");
  doc.End();

  // The unit's own DTCs appear twice in the log: here without zero padding, and again inside its
  // node with it.
  ForEachNode(*root, [&](const KORU_ODL_Network&, const KORU_ODL_SpecCategory&, const KORU_ODL_Node& node) {
    if (KORU_ODL_EcuId(node.Address) != KORU_OB_OWN_NODE || !node.available) return;
    doc.Start("p:BroadcastDTCType");
    WriteDtcs(doc, node, "%" PRIx32);
    doc.End();
  });
  ForEachNode(*root, [&](const KORU_ODL_Network& net, const KORU_ODL_SpecCategory& cat, const KORU_ODL_Node& node) {
    WriteNode(doc, net, cat, node, content);
  });
  doc.End();

  std::string bytes;
  // This one check covers the writer calls made since the document was started, so a half-built
  // log does not reach the disk.
  if (!doc.Finish(bytes)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in creating DIL - the document could not be written");
    return -2;
  }
  if (KORU_WriteFileAtomic(KORU_DIL_FILE, bytes.data(), bytes.size(), KORU_DIL_TMP_FILE) != 0) {
    KORU_LOG(ZONE_ERR, "DIL creation Error: Couldn't rename %s as %s", KORU_DIL_TMP_FILE, KORU_DIL_FILE);
    return -2;
  }
  KORU_LOG(ZONE_ERR, "DIL Creation Success: renamed %s as %s", KORU_DIL_TMP_FILE, KORU_DIL_FILE);
  if (DIL_TO_JSON() != 0) {
    KORU_LOG(ZONE_ERR, "Error in Creating json msg");
  } else {
    KORU_LOG(ZONE_INFO, "Created json msg successfully");
  }
  return 0;
}
