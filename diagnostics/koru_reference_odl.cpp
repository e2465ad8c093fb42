// Reference ODL: a fixed ODL naming only the head unit and its own DIDs,
// used when neither the cloud nor the shipped ODL can be parsed.
#include "diagnostics/koru_reference_odl.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"

namespace {

// The finished document is found under kRef. It is written to kRefBk first and then moved, so a
// half-written file never carries the final name.
const char* kRef = KORU_REFERENCE_ODL;
const char* kRefBk = KORU_REFERENCE_ODL_BACKUP;

// libxml2 takes its strings as unsigned UTF-8 bytes. It copies names and values into the tree, so
// literals and short-lived strings may both be passed.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// One row per OptimizedDID, all as text. A null format or len leaves that element out of the
// document, and the ODL parser then reads it as a null text.
struct Did {
  const char *id, *desc, *format, *len, *vin, *priv, *direct;
};
// The row order becomes the order of the DIDs in the file and so their index after parsing: 8033
// is DID 0 and F1D1 is DID 22. The ids are hexadecimal digits without a prefix.
const Did kDids[] = {
    {"8033", "Embedded Consumer Operating System Part Number", "ASCII", "24", "N", "N", "N"},
    {"8060", "Embedded Consumer Applications Part Numbers 1", "Packeted", "384", "Y", "N", "N"},
    {"8061", "Embedded Consumer Applications Part Numbers 2", "Packeted", "384", "Y", "N", "N"},
    {"D704", "ECU Checksum 1", "HEX", "4", "Y", "N", "N"},
    {"D705", "ECU Checksum 2", "HEX", "4", "Y", "N", "N"},
    {"DE00", "Direct Configuraation DID DE00", nullptr, nullptr, "N", "N", "Y"},
    {"DE01", "Direct Configuraation DID DE01", nullptr, nullptr, "N", "N", "N"},
    {"DE02", "Direct Configuraation DID DE02", nullptr, nullptr, "N", "N", "Y"},
    {"DE03", "Direct Configuraation DID DE03", nullptr, nullptr, "N", "N", "Y"},
    {"DE04", "Direct Configuraation DID DE04", nullptr, nullptr, "N", "N", "Y"},
    {"DE05", "Direct Configuraation DID DE05", nullptr, nullptr, "N", "N", "Y"},
    {"DE06", "Direct Configuraation DID DE06", nullptr, nullptr, "N", "N", "Y"},
    {"F110", "On-line Diagnostic Database Reference Number", "ASCII", "24", "N", "N", "N"},
    {"F111", "ECU Core Assembly Number", "ASCII", "24", "N", "N", "N"},
    {"F113", "ECU Delivery Assembly Number", "ASCII", "24", "N", "N", "N"},
    {"F124", "ECU Calibration Data #1 Number", "ASCII", "24", "N", "N", "N"},
    {"F141", "Private Sub Node #1 Serial Number", "ASCII", "16", "N", "Y", "N"},
    {"F162", "Software Download Specification Version", "State Encoded", "1", "N", "N", "N"},
    {"F163", "Diagnostic Specification Version", "State Encoded", "1", "N", "N", "N"},
    {"F188", "Vehicle Manufacturer ECU Software Number", "ASCII", "24", "N", "N", "N"},
    {"F18C", "ECU Serial Number", "ASCII", "16", "Y", "N", "N"},
    {"F1D0", "ECU MAC Address 1", "HEX", "6", "Y", "N", "N"},
    {"F1D1", "ECU MAC Address 2", "HEX", "6", "Y", "N", "N"},
};

}  // namespace

// Builds the whole document in memory, saves it under the backup name and moves it into place. The
// elements nest as KORU_parse_ODL_xml walks them: Network, SpecificationCategory, Node,
// ECUAcronym, then Gateway and OptimizedDID.
int KORU_Create_Reference_ODL() {
  // Clean-up: a file left behind is removed again by the next clean-up.
  (void)KORU_Remove_Files(kRef);
  std::string version = KORU_GetSystemDate();
  // Drops the last character of the date text. The test is needed because pop_back on an empty
  // string is undefined.
  if (!version.empty()) version.pop_back();

  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  xmlNodePtr top = xmlNewNode(nullptr, X("OTAOptimizedDIDList"));
  // From here the document owns the root and all that is added below it, so the one xmlFreeDoc
  // releases the whole tree.
  xmlDocSetRootElement(doc, top);
  // The declaration hangs on the root element, so the root has to exist first and gets its own
  // namespace only afterwards, through xmlSetNs. The children are given the same pointer and are
  // written with the d2p1 prefix.
  xmlNsPtr ns = xmlNewNs(top, X("urn:kelm/Vehicle/Module/Information/v3.0"), X("d2p1"));
  xmlNsPtr xsi = xmlNewNs(top, X("http://www.w3.org/2001/XMLSchema-instance"), X("xsi"));
  xmlSetNs(top, ns);
  xmlNewProp(top, X("version"), X(version.c_str()));
  xmlNewNsProp(top, xsi, X("schemaLocation"),
               X("urn:kelm/com/productdesign/ipp/ModuleSnapshot/v2.0 ModuleSnapshot.xsd"));

  xmlNodePtr net = xmlNewChild(top, ns, X("Network"), nullptr);
  // Attributes made with xmlNewNsProp carry the prefix, those made with xmlNewProp do not. The
  // parser finds both, because its lookup ignores namespaces.
  xmlNewNsProp(net, ns, X("DLCName"), X("SAE J1962"));
  xmlNewNsProp(net, ns, X("NetworkDataRate"), X("500"));
  xmlNewNsProp(net, ns, X("NetworkName"), X("HS-CAN"));
  xmlNewNsProp(net, ns, X("NetworkProtocol"), X("CAN"));
  xmlNewNsProp(net, ns, X("Pins"), X("6,14"));
  xmlNodePtr cat = xmlNewChild(net, ns, X("SpecificationCategory"), nullptr);
  xmlNewProp(cat, X("type"), X("HXDS"));
  xmlNodePtr node = xmlNewChild(cat, ns, X("Node"), nullptr);
  // Parsed back, this gives the id 0x7D0, the value of KORU_OB_OWN_NODE, so the only ECU probed
  // from this file is the unit's own node.
  xmlNewProp(node, X("Address"), X("7D0"));
  xmlNewNsProp(node, ns, X("NetworkDataRate"), X("500"));
  xmlNewNsProp(node, ns, X("NetworkName"), X("HS-CAN"));
  xmlNewNsProp(node, ns, X("NetworkProtocol"), X("CAN"));
  xmlNodePtr acr = xmlNewChild(node, ns, X("ECUAcronym"), nullptr);
  xmlNewProp(acr, X("Acronym"), X("TABM"));
  xmlNewProp(acr, X("DiagnosticSpecificationResponse"), X("03"));
  xmlNewProp(acr, X("HasConditionBasedOnDTC"), X("N"));
  xmlNodePtr gw = xmlNewChild(acr, ns, X("Gateway"), nullptr);
  // No GatewayNodeID is written, so after parsing that text is null while the Gateway record
  // itself exists.
  xmlNewTextChild(gw, ns, X("GatewayType"), X("NONE"));
  for (const Did& d : kDids) {
    xmlNodePtr o = xmlNewChild(acr, ns, X("OptimizedDID"), nullptr);
    // xmlNewTextChild escapes characters such as & in the content, which xmlNewChild would take as
    // markup.
    xmlNewTextChild(o, ns, X("DID"), X(d.id));
    xmlNewTextChild(o, ns, X("DIDDescription"), X(d.desc));
    // Skipped for the DE rows, which have neither a format nor a length.
    if (d.format) xmlNewTextChild(o, ns, X("DIDFormat"), X(d.format));
    if (d.len) xmlNewTextChild(o, ns, X("DIDResponseLength"), X(d.len));
    xmlNewTextChild(o, ns, X("VINSpecificDIDFlag"), X(d.vin));
    xmlNewTextChild(o, ns, X("PrivateNetworkDIDFlag"), X(d.priv));
    xmlNewTextChild(o, ns, X("DirectConfigurationDIDFlag"), X(d.direct));
  }
  // Format 1 asks for indentation. The whitespace this adds is harmless to the parser, which looks
  // at element nodes only. The call returns the number of bytes written, or -1 on failure, so the
  // tree can be freed before the result is tested.
  const int saved = xmlSaveFormatFileEnc(kRefBk, doc, "UTF-8", 1);
  xmlFreeDoc(doc);
  // A save that failed part way must not replace the reference: the backup
  // is renamed over it only once written whole and flushed.
  if (saved < 0) {
    KORU_LOG(ZONE_ERR, "Reference ODL creation Error: Couldn't write %s", kRefBk);
    // Removes whatever part was written, so no broken backup file stays behind.
    unlink(kRefBk);
    return -2;
  }
  // 0 means the backup now stands under the final name. Callers get -2 for a failed move just as
  // for a failed save; only the log tells them apart.
  if (KORU_CommitFileAtomic(kRefBk, kRef) != 0) {
    KORU_LOG(ZONE_ERR, "Reference ODL creation Error: Couldn't rename %s as %s", kRefBk, kRef);
    return -2;
  }
  KORU_LOG(ZONE_INFO, "Reference ODL Creation Success: renamed %s as %s", kRefBk, kRef);
  // This check affects the log only: once the move has succeeded the function returns 0.
  if (access(kRef, F_OK) == 0) KORU_LOG(ZONE_INFO, "Reference ODL created sucessfully");
  else KORU_LOG(ZONE_ERR, "Error in Creating reference ODL");
  return 0;
}
