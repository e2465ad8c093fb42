// ODL parser: reads the ODL XML into the tree and sends each ECU's
// availability probe while walking it.
#include "diagnostics/koru_odl.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "diagnostics/koru_ecu_probe.h"
#include "diagnostics/koru_outbound.h"
#include "koru/koru_log.h"

namespace {

// Empty members make ParseNode and KORU_parse_ODL_xml fall back to the outbound diagnostic
// service. No lock guards the hooks, so set them while no parse is running.
KORU_ODL_Hooks g_hooks;
// Running count of probes handed over in the current parse. ParseNode raises it and
// KORU_parse_ODL_xml copies it to the root, then zeroes it for the next parse.
int g_numecu = 0;

bool Is(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Attribute lookup that ignores namespaces (the reference ODL writes
// prefixed attributes).
KORU_ODL_Text Attr(xmlNode* n, const char* name) {
  // xmlGetProp returns an allocated copy, so it is freed once the string holds the text. An
  // attribute that is present but empty stays an empty string here, whereas Text() turns an empty
  // element into a null text.
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

KORU_ODL_Text Text(xmlNode* n) {
  // Gathers the text of the element and everything below it, again as a copy to free.
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  if (s.empty()) return std::nullopt;
  return s;
}

// Callers ask before they allocate or append: a count of 999 still passes, 1000 is refused. They
// then move on to the next sibling, so one full list does not end the parse.
bool Room(int32_t count, const char* what) {
  if (count < KORU_ODL_MAX_ENTRIES) return true;
  KORU_LOG(ZONE_ODL_ERR, "Too many %s entries, ignoring the rest\n", what);
  return false;
}

}  // namespace

uint32_t KORU_ODL_EcuId(const KORU_ODL_Text& address) {
  if (!address || address->empty()) return 0;
  // "7D0" becomes "0x7D0" and yields 2000. An Address that already has the prefix becomes
  // "0x0x7D0": strtoul stops at the second x and the result is 0.
  std::string s = "0x" + *address;
  if (s.size() > 31) s.resize(31);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 16);
  // The whole text must be consumed, so trailing characters, even a blank, give 0. An Address of
  // "0" also gives 0, and callers cannot tell it from a missing one.
  if (end == s.c_str() + 2 || *end != '\0' || v > 0xFFFFFFFFul) return 0;
  return static_cast<uint32_t>(v);
}

namespace {

// Walks the children once in document order and skips unknown elements. Each count is raised right
// after its append, so it stays equal to the size of its vector.
void ParseAcronym(xmlNode* e, KORU_ODL_EcuAcronym* a) {
  a->Acronym = Attr(e, "Acronym");
  a->DiagnosticSpecificationResponse = Attr(e, "DiagnosticSpecificationResponse");
  a->HasConditionBasedOnDTC = Attr(e, "HasConditionBasedOnDTC");
  for (xmlNode* c = e->children; c; c = c->next) {
    if (Is(c, "Gateway")) {
      KORU_LOG(ZONE_ODL_ERR, "Gateway Tag FOUND\n");
      if (!Room(a->gateway_count, "Gateway")) continue;
      // Allocated only when the first GatewayType or GatewayNodeID turns up. A Gateway with
      // neither still takes a slot, as a null entry, so users of the list must test for null.
      std::unique_ptr<KORU_ODL_Gateway> g;
      for (xmlNode* gc = c->children; gc; gc = gc->next) {
        bool type = Is(gc, "GatewayType"), id = Is(gc, "GatewayNodeID");
        if (!type && !id) continue;
        if (!g) g = std::make_unique<KORU_ODL_Gateway>();
        (type ? g->GatewayType : g->GatewayNodeID) = Text(gc);
      }
      a->gateways.push_back(std::move(g));
      a->gateway_count++;
    } else if (Is(c, "OptimizedDID")) {
      KORU_LOG(ZONE_ODL_ERR, "OptimizedDID Tag FOUND\n");
      if (!Room(a->did_count, "OptimizedDID")) continue;
      auto t = std::make_unique<KORU_ODL_DidTable>();
      // Taken before the append, so table i has position i. KORU_ODL_EcuAcronym::Did(i) depends on
      // this: with any other position At() would return nullptr.
      t->position = a->did_count;
      for (xmlNode* dc = c->children; dc; dc = dc->next) {
        if (Is(dc, "DID")) t->DID = Text(dc);
        else if (Is(dc, "DIDDescription")) t->DIDDescription = Text(dc);
        else if (Is(dc, "DIDFormat")) t->DIDFormat = Text(dc);
        else if (Is(dc, "DIDResponseLength")) t->DIDResponseLength = Text(dc);
        else if (Is(dc, "VINSpecificDIDFlag")) t->VINSpecificDIDFlag = Text(dc);
        else if (Is(dc, "PrivateNetworkDIDFlag")) t->PrivateNetworkDIDFlag = Text(dc);
        else if (Is(dc, "DirectConfigurationDIDFlag")) t->DirectConfigurationDIDFlag = Text(dc);
      }
      a->did_tables.push_back(std::move(t));
      a->did_count++;
    } else if (Is(c, "IgnoreDIDs")) {
      KORU_LOG(ZONE_ODL_ERR, "IgnoreDIDs Tag FOUND\n");
      // A further IgnoreDIDs block replaces the list of the one before it instead of adding to it.
      a->ignore_list.clear();
      a->ignore_count = 0;
      for (xmlNode* ic = c->children; ic; ic = ic->next) {
        // The name is tested first, so whitespace and other nodes never reach Room() and its log
        // line. An empty IgnoreDID is still stored, as a null text, and counted.
        if (!Is(ic, "IgnoreDID") || !Room(a->ignore_count, "IgnoreDID")) continue;
        a->ignore_list.push_back(Text(ic));
        a->ignore_count++;
      }
    }
  }
}

void ParseNode(xmlNode* e, KORU_ODL_Node* n) {
  n->Address = Attr(e, "Address");
  n->NetworkDataRate = Attr(e, "NetworkDataRate");
  n->NetworkName = Attr(e, "NetworkName");
  n->NetworkProtocol = Attr(e, "NetworkProtocol");
  n->available = 0;
  uint32_t id = KORU_ODL_EcuId(n->Address);
  int rc = -2;
  // A node without a usable id is neither probed nor counted, but it stays in the tree and its
  // acronyms are still read.
  if (id == 0) {
    KORU_LOG(ZONE_ERR, "Node without a usable Address, not probed\n");
  } else {
    // The probe goes out in the middle of the walk, before this node's acronyms are read, so its
    // answer may arrive while the tree is still being built.
    rc = g_hooks.check_ecu_availability ? g_hooks.check_ecu_availability(id)
                                        : KORU_CheckECUAvilability(static_cast<int>(id));
    // Counts requests that were handed over, not ECUs that answered.
    if (rc == 0) g_numecu++;
    else KORU_LOG(ZONE_ERR, "Error in sending to D100 to for ECU %x", id);
  }
  for (xmlNode* c = e->children; c; c = c->next) {
    if (!Is(c, "ECUAcronym")) continue;
    KORU_LOG(ZONE_ODL_ERR, "ECUAcronym Tag FOUND\n");
    if (!Room(n->acronym_count, "ECUAcronym")) continue;
    // Appended first and filled through the pointer. The record lives on the heap, so its address
    // holds when the vector grows.
    n->acronyms.push_back(std::make_unique<KORU_ODL_EcuAcronym>());
    ParseAcronym(c, n->acronyms.back().get());
    n->acronym_count++;
  }
}

}  // namespace

void KORU_ODL_SetHooks(KORU_ODL_Hooks hooks) { g_hooks = std::move(hooks); }

int KORU_parse_ODL_xml(KORU_ODL_Root* root, const char* path) {
  KORU_LOG(ZONE_ODL_INFO, "Entered\n");
  // Leaves before anything is touched or sent: neither probes nor data-blob requests go out.
  if (!root || !path) return -2;
  // Cleared before the file is read, so after a failed read the tree shows no networks to anyone
  // going by the count.
  root->network_count = 0;
  // No entity expansion, no DTD loading, no network: a hostile ODL cannot
  // pull in external content.
  xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET);
  if (!doc) {
    KORU_LOG(ZONE_ODL_ERR, "ODL XML syntax is NOT OK\n");
    KORU_LOG(ZONE_ODL_INFO, "End of the Function. Returning %d\n", -2);
    return -2;
  }
  root->ecu_count = 0;
  root->networks.clear();
  int result = -2;
  xmlNode* top = xmlDocGetRootElement(doc);
  // The name of the document element is not checked. Without one the result stays -2, but the
  // clean-up and the data-blob requests below still run.
  if (top) {
    for (xmlNode* ne = top->children; ne; ne = ne->next) {
      if (!Is(ne, "Network")) continue;
      KORU_LOG(ZONE_ODL_ERR, "Network Tag FOUND\n");
      if (!Room(root->network_count, "Network")) continue;
      root->networks.push_back(std::make_unique<KORU_ODL_Network>());
      KORU_ODL_Network* net = root->networks.back().get();
      net->DLCName = Attr(ne, "DLCName");
      net->NetworkDataRate = Attr(ne, "NetworkDataRate");
      net->NetworkName = Attr(ne, "NetworkName");
      net->NetworkProtocol = Attr(ne, "NetworkProtocol");
      net->Pins = Attr(ne, "Pins");
      for (xmlNode* ce = ne->children; ce; ce = ce->next) {
        if (!Is(ce, "SpecificationCategory")) continue;
        KORU_LOG(ZONE_ODL_ERR, "SpecificationCategory Tag FOUND\n");
        if (!Room(net->category_count, "SpecificationCategory")) continue;
        net->categories.push_back(std::make_unique<KORU_ODL_SpecCategory>());
        KORU_ODL_SpecCategory* cat = net->categories.back().get();
        cat->type = Attr(ce, "type");
        for (xmlNode* nd = ce->children; nd; nd = nd->next) {
          if (!Is(nd, "Node")) continue;
          KORU_LOG(ZONE_ODL_ERR, "Node Tag FOUND\n");
          if (!Room(cat->node_count, "Node")) continue;
          cat->nodes.push_back(std::make_unique<KORU_ODL_Node>());
          ParseNode(nd, cat->nodes.back().get());
          cat->node_count++;
        }
        net->category_count++;
      }
      root->network_count++;
    }
    // The number of probes handed over during this walk, not the number of nodes in the tree.
    root->ecu_count = g_numecu;
    KORU_LOG(ZONE_INFO, "ODL parsing: No. of ECU's present = %d [global - %d]", root->ecu_count, g_numecu);
    result = 0;
  }
  g_numecu = 0;
  xmlFreeDoc(doc);
  // Sent after the walk, so these requests follow every probe. Their outcome does not change the
  // result of the parse.
  if (g_hooks.send_data_blob_requests) {
    g_hooks.send_data_blob_requests();
  } else {
    SendReqtoOBforDataBlobValues();
  }
  KORU_LOG(ZONE_ODL_INFO, "End of the Function. Returning %d\n", result);
  return result;
}
