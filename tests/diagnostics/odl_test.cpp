// ODL parser: the tree built from small documents, probes and data-blob
// requests, malformed input, bounds and entities that must stay unexpanded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/koru_odl.h"
#include "wex/qf_log.h"

namespace {

const char* kCloud = "/fs/images/koru_cache/Decoded_ODL.xml";

// What the parser asked for through its hooks. probe_rc is the result handed back for each probe:
// 0 counts the ECU, while the -2 used below stands for a failed send.
struct Recorder {
  std::vector<uint32_t> probes;
  int blob_requests = 0;
  int probe_rc = 0;
};

// The hooks keep the raw pointer and stay installed after the test ends, so the recorder must
// outlive every parse that reaches a hook, and each test installs its own.
void Install(Recorder* r) {
  KORU_ODL_SetHooks({[r](uint32_t id) { r->probes.push_back(id); return r->probe_rc; },
                     [r]() { r->blob_requests++; }});
}

void Write(const std::string& text) {
  ::mkdir("/fs/images", 0755);
  ::mkdir("/fs/images/koru_cache", 0755);
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // parser opens it.
  std::ofstream(kCloud, std::ios::trunc) << text;
}

// Makes an absent value distinguishable from an empty one, and avoids building a std::string from
// a null pointer.
std::string S(const char* p) { return p ? p : "<null>"; }

const char* kTwoNodes = R"(<?xml version="1.0"?>
<ODL xmlns:d2p1="urn:x">
  <!-- comment -->
  <Other/>
  <Network d2p1:DLCName="SAE J1962" NetworkDataRate="500" NetworkName="HS-CAN" NetworkProtocol="CAN" Pins="6,14">
    <SpecificationCategory type="HXDS">
      <Node Address="7D0" NetworkName="HS-CAN">
        <ECUAcronym Acronym="TABM" HasConditionBasedOnDTC="false">
          <Gateway><GatewayNodeID>716</GatewayNodeID></Gateway>
          <Gateway/>
          <OptimizedDID><DID>F111</DID><DIDFormat>ASCII</DIDFormat></OptimizedDID>
          <OptimizedDID><DIDDescription>second</DIDDescription><DID>F113</DID></OptimizedDID>
          <IgnoreDIDs><IgnoreDID>A1</IgnoreDID></IgnoreDIDs>
          <IgnoreDIDs><IgnoreDID>B1</IgnoreDID><IgnoreDID>B2</IgnoreDID></IgnoreDIDs>
        </ECUAcronym>
      </Node>
      <Node Address="726"><ECUAcronym Acronym="IPC"/></Node>
    </SpecificationCategory>
  </Network>
</ODL>)";

// The hook only records the probes, so this shows the tree as it stands right after parsing,
// before an ECU has answered.
TEST(OdlParse, BuildsTreeAndProbesEveryNode) {
  Recorder r;
  Install(&r);
  Write(kTwoNodes);
  KORU_ODL_Root root;
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, kCloud));
  ASSERT_EQ(1, root.network_count);
  const auto& net = *root.networks[0];
  EXPECT_EQ("SAE J1962", S(KORU_ODL_Str(net.DLCName)));  // namespaced attribute
  EXPECT_EQ("6,14", S(KORU_ODL_Str(net.Pins)));
  ASSERT_EQ(1, net.category_count);
  EXPECT_EQ("HXDS", S(KORU_ODL_Str(net.categories[0]->type)));
  ASSERT_EQ(2, net.categories[0]->node_count);
  const auto& n0 = *net.categories[0]->nodes[0];
  // A probe that was sent does not mark the node available; that needs the ECU's answer.
  EXPECT_EQ(0, n0.available);
  // The enclosing Network has the protocol CAN, but a node does not inherit it: an attribute
  // missing from the element reads as null.
  EXPECT_EQ("<null>", S(KORU_ODL_Str(n0.NetworkProtocol)));
  ASSERT_EQ(1, n0.acronym_count);
  EXPECT_EQ(1, net.categories[0]->nodes[1]->acronym_count);
  const auto& a = *n0.acronyms[0];
  EXPECT_EQ("TABM", S(KORU_ODL_Str(a.Acronym)));
  EXPECT_EQ("<null>", S(KORU_ODL_Str(a.DiagnosticSpecificationResponse)));
  ASSERT_EQ(2, a.gateway_count);
  ASSERT_NE(nullptr, a.gateways[0]);
  EXPECT_FALSE(a.gateways[0]->GatewayType.has_value());
  EXPECT_EQ("716", S(KORU_ODL_Str(a.gateways[0]->GatewayNodeID)));
  // The empty Gateway element still takes a slot and is counted, but its pointer is null, so code
  // walking the gateways must check each one.
  EXPECT_EQ(nullptr, a.gateways[1]);
  ASSERT_EQ(2, a.did_count);
  // The DID with index i sits at position i of table i, and Did(i) reads it there. That is why
  // F113 is found at position 1 of table 1, while position 1 of table 0 stays null.
  EXPECT_EQ("F111", S(a.Did(0)));
  EXPECT_EQ("F113", S(a.Did(1)));
  EXPECT_EQ(nullptr, a.did_tables[0]->At(a.did_tables[0]->DID, 1));  // position 1 of table 0 untouched
  EXPECT_EQ("second", S(a.did_tables[1]->At(a.did_tables[1]->DIDDescription, 1)));
  EXPECT_EQ(nullptr, a.did_tables[1]->At(a.did_tables[1]->DIDFormat, 1));
  // An index equal to did_count gives null rather than a read past the tables.
  EXPECT_EQ(nullptr, a.Did(2));
  // A later IgnoreDIDs block replaces the earlier one: A1 is gone, and the count of 2 comes from
  // B1 and B2, not from the number of blocks.
  ASSERT_EQ(2, a.ignore_count);
  EXPECT_EQ("B1", S(KORU_ODL_Str(a.ignore_list[0])));
  // Addresses are read as hexadecimal and probed in document order.
  EXPECT_EQ((std::vector<uint32_t>{0x7D0, 0x726}), r.probes);
  EXPECT_EQ(2, root.ecu_count);
  // The data-blob values are requested once for the document, not once for each of its two nodes.
  EXPECT_EQ(1, r.blob_requests);
  EXPECT_TRUE(qflog::Contains("ODL parsing: No. of ECU's present = 2 [global - 2]"));
}

// Three different counts are kept apart here: all three nodes enter the tree, only the one with a
// readable address is probed, and since that probe fails ecu_count stays 0.
TEST(OdlParse, FailedProbesAndBadAddressesDoNotCount) {
  Recorder r;
  r.probe_rc = -2;
  Install(&r);
  Write(R"(<R><Network><SpecificationCategory><Node Address="7D0"/><Node/><Node Address="zz"/>
           </SpecificationCategory></Network></R>)");
  KORU_ODL_Root root;
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, kCloud));
  EXPECT_EQ(3, root.networks[0]->categories[0]->node_count);
  EXPECT_EQ((std::vector<uint32_t>{0x7D0}), r.probes);
  EXPECT_EQ(0, root.ecu_count);
  EXPECT_TRUE(qflog::Contains("Error in sending to D100 to for ECU 7d0"));
  // A later parse rebuilds the tree from scratch and its count starts at 0.
  r.probe_rc = 0;
  Write(R"(<R><Network><SpecificationCategory><Node Address="10"/></SpecificationCategory></Network></R>)");
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, kCloud));
  EXPECT_EQ(1, root.networks[0]->categories[0]->node_count);
  EXPECT_EQ(1, root.ecu_count);
}

// Mismatched tags, an empty file and plain text all take the same failure path, on which neither
// hook may be called.
TEST(OdlParse, UnparsableFilesFailWithoutRequests) {
  for (const char* text : {"<ODL><Network></ODL>", "", "not xml"}) {
    SCOPED_TRACE(text);
    Recorder r;
    Install(&r);
    Write(text);
    KORU_ODL_Root root;
    // A stale count set beforehand shows that a failed parse resets the root, so callers do not
    // walk networks that are not there.
    root.network_count = 5;
    EXPECT_EQ(-2, KORU_parse_ODL_xml(&root, kCloud));
    EXPECT_EQ(0, root.network_count);
    EXPECT_TRUE(r.probes.empty());
    EXPECT_EQ(0, r.blob_requests);
  }
  KORU_ODL_Root root;
  EXPECT_EQ(-2, KORU_parse_ODL_xml(&root, "/fs/images/koru_cache/missing.xml"));
  EXPECT_TRUE(qflog::Contains("ODL XML syntax is NOT OK"));
}

// The file is really created, so a parser that did expand the entity would have text to deliver.
// The document itself must still parse with 0; the DID may come out null or as other text, as long
// as the file's content is not in it.
TEST(OdlParse, EntitiesAreNeitherExpandedNorFetched) {
  Recorder r;
  Install(&r);
  std::ofstream("/tmp/secret.txt") << "SECRET";
  Write(R"(<?xml version="1.0"?>
<!DOCTYPE ODL [ <!ENTITY ext SYSTEM "file:///tmp/secret.txt"> <!ENTITY net SYSTEM "http://192.0.2.1/x.dtd"> ]>
<ODL><Network NetworkName="A"><SpecificationCategory type="T"><Node Address="7D0">
<ECUAcronym Acronym="X"><OptimizedDID><DID>&ext;</DID><DIDDescription>&net;</DIDDescription></OptimizedDID></ECUAcronym>
</Node></SpecificationCategory></Network></ODL>)");
  KORU_ODL_Root root;
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, kCloud));
  const auto& a = *root.networks[0]->categories[0]->nodes[0]->acronyms[0];
  EXPECT_EQ(std::string::npos, S(a.Did(0)).find("SECRET"));
}

// The category holds 1000 nodes and the document has 1002. The surplus is dropped without failing
// the parse, and a dropped node is not probed either, so the probes stop at 1000 too.
TEST(OdlParse, EntriesBeyondTheArraysAreIgnored) {
  Recorder r;
  Install(&r);
  std::string doc = "<R><Network><SpecificationCategory>";
  for (int i = 0; i < 1001; ++i) doc += "<Node Address=\"" + std::to_string(i + 1) + "\"/>";
  doc += "<Node Address=\"";
  doc += std::string(100, 'F');  // oversized address: cut, still no overflow
  doc += "\"/></SpecificationCategory></Network></R>";
  Write(doc);
  KORU_ODL_Root root;
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, kCloud));
  EXPECT_EQ(1000, root.networks[0]->categories[0]->node_count);
  EXPECT_EQ(1000u, root.networks[0]->categories[0]->nodes.size());
  EXPECT_EQ(1000u, r.probes.size());
}

}  // namespace

#include "diagnostics/koru_reference_odl.h"

namespace {

// The garbage written first would fail to parse, so the successful parse below proves that the
// file was replaced.
TEST(ReferenceOdl, ParsesIntoTheHeadUnitNodeAndReplacesEarlierFile) {
  Recorder r;
  Install(&r);
  ::mkdir("/fs/images", 0755);
  ::mkdir("/fs/images/koru_cache", 0755);
  std::ofstream("/fs/images/koru_cache/ODL_DIL.xml") << "garbage";
  ASSERT_EQ(0, KORU_Create_Reference_ODL());
  KORU_ODL_Root root;
  ASSERT_EQ(0, KORU_parse_ODL_xml(&root, "/fs/images/koru_cache/ODL_DIL.xml"));
  ASSERT_EQ(1, root.network_count);
  EXPECT_EQ("SAE J1962", S(KORU_ODL_Str(root.networks[0]->DLCName)));
  const auto& cat = *root.networks[0]->categories[0];
  EXPECT_EQ("HXDS", S(KORU_ODL_Str(cat.type)));
  ASSERT_EQ(1, cat.node_count);
  EXPECT_EQ((std::vector<uint32_t>{0x7D0}), r.probes);
  const auto& a = *cat.nodes[0]->acronyms[0];
  EXPECT_EQ("TABM", S(KORU_ODL_Str(a.Acronym)));
  ASSERT_EQ(1, a.gateway_count);
  EXPECT_EQ("NONE", S(KORU_ODL_Str(a.gateways[0]->GatewayType)));
  ASSERT_EQ(23, a.did_count);
  EXPECT_EQ("F111", S(a.Did(13)));
  // The entry at index 5 has a description but no format, so its format reads as null. The
  // description is compared letter for letter, spelling included.
  EXPECT_EQ(nullptr, a.did_tables[5]->At(a.did_tables[5]->DIDFormat, 5));  // DE00
  EXPECT_EQ("Direct Configuraation DID DE00", S(a.did_tables[5]->At(a.did_tables[5]->DIDDescription, 5)));
}

TEST(ReferenceOdl, AFailedSaveIsAFailureAndLeavesNoReference) {
  ::mkdir("/fs/images", 0755);
  ::mkdir("/fs/images/koru_cache", 0755);
  // An earlier reference is in place so that the last check can show it is gone after the failure,
  // and a stale file cannot pass for the new one.
  std::ofstream("/fs/images/koru_cache/ODL_DIL.xml") << "earlier";
  // The backup's name is taken by a folder: the document cannot be saved,
  // and nothing may be renamed into the reference's place.
  ASSERT_EQ(0, ::mkdir("/fs/images/koru_cache/ODL_DIL_bk.xml", 0755));
  EXPECT_EQ(-2, KORU_Create_Reference_ODL());
  EXPECT_NE(0, ::access("/fs/images/koru_cache/ODL_DIL.xml", F_OK));
}

}  // namespace
