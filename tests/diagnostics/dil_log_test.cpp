// The interrogator log end to end: one generation from the reference ODL
// against the scripted vehicle, checked by an independent XML parser, the
// data blob decrypted with openssl, the cloud packet verified with the
// unit's key; and the writer's shapes for the ODLs it must survive.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/koru_data_blob.h"
#include "diagnostics/koru_dil_files.h"
#include "diagnostics/koru_dil_pack.h"
#include "diagnostics/koru_dil_writer.h"
#include "diagnostics/koru_odl.h"
#include "dil_test_support.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "platform/koru_globals.h"

using dil_test::AttachRouter;
using dil_test::DilThreadRunner;
using dil_test::ReadFile;
using dil_test::Shell;
using dil_test::WriteFile;
using koru_fakes::ScriptedVehicle;
using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// Prints the log as key=value lines, read with Python's ElementTree (an
// independent, namespace-aware parser).
const char* kSummaryScript = R"PY(
import sys, xml.etree.ElementTree as ET
P = "{urn:kelm/com/productdesign/ipp/ModuleSnapshot/v2.0}"
D = "{urn:kelm/Vehicle/Module/Information/v3.0}"
X = "{http://www.w3.org/2001/XMLSchema-instance}"
def short(tag):
    return tag.replace(P, "p:").replace(D, "d2p1:")
root = ET.parse(sys.argv[1]).getroot()
print("root=" + short(root.tag))
print("version=" + root.get("version"))
print("schemaLocation=" + root.get(X + "schemaLocation"))
print("children=" + " ".join(short(c.tag) for c in root))
print("VIN=" + (root.find(P + "VIN").text or ""))
print("role=" + " ".join(short(c.tag) + ":" + c.text for c in root.find(P + "RequestRole")))
print("broadcast=" + " ".join(d.get("DTCValue") for d in root.find(P + "BroadcastDTCType")))
node = root.find(P + "Node")
print("node=" + node.get("isFlashed") + " " + node.get("specificationCategory"))
print("nodechildren=" + " ".join(short(c.tag) for c in node))
print("nodedtc=" + " ".join(d.get("DTCValue") for d in node.findall(D + "DTC")))
net = node.find(D + "ODLNetwork")
print("network=" + " ".join(short(k).replace(D, "d2p1:") + "=" + v for k, v in net.attrib.items()))
for did in node.iter(D + "DID"):
    cfg = did.find(D + "IsConfig")
    print("did:" + did.get("didValue") + "=" + (did.find(D + "Response").text or "") +
          ("|" + cfg.text if cfg is not None else ""))
add = node.find(D + "AdditionalAttributes")
print("additional=" + " ".join(short(c.tag) for c in add))
print("parts=" + " ".join(p.get("type") for p in add.findall(D + "PartitionHealth")))
print("vmcu=" + add.get("vmcuVersion"))
z = add.find(D + "ZellData")
open("/tmp/zelldata.b64", "w").write(z.text if z is not None else "")
)PY";

std::map<std::string, std::string> Summary(const std::string& path) {
  WriteFile("/tmp/summary.py", kSummaryScript);
  int st = 0;
  std::string out = Shell("/usr/bin/python3 /tmp/summary.py " + path, &st);
  EXPECT_EQ(0, st) << out;
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return m;
}

// Names created or moved into the cache folder while a watch is open.
class CacheWatch {
 public:
  CacheWatch() {
    m_fd = inotify_init1(IN_NONBLOCK);
    if (m_fd >= 0) inotify_add_watch(m_fd, "/fs/images/koru_cache", IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~CacheWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof(buf));
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

struct DecodedPacket {
  int rc = -1;
  zellp_packet pkt{};
  std::string payload;
};

DecodedPacket DecodeEnvelope(const std::string& envelope) {
  DecodedPacket d;
  std::vector<std::string> packets;
  if (KORU_CloudEnvelope_Unwrap(envelope, packets) != 0 || packets.size() != 1) return d;
  int n = 0;
  unsigned char* bytes = Base64Decoding(packets[0].data(), static_cast<int>(packets[0].size()), &n);
  if (!bytes) return d;
  memset(&d.pkt, 0, sizeof(d.pkt));
  if (zellp_decode_header(bytes, static_cast<uint32_t>(n), &d.pkt) == 0) {
    d.payload.assign(d.pkt.payload_size, '\0');
    d.pkt.payload = reinterpret_cast<uint8_t*>(&d.payload[0]);
    d.pkt.payload_alloc_size = d.pkt.payload_size;
    uint8_t key[ZELLP_KEY_SIZE];
    if (KORU_ZellP_ReadKey(d.pkt.cpu_key, key) == 0)
      d.rc = zellp_decode_packet(bytes, static_cast<uint32_t>(n), &d.pkt, key);
  }
  free(bytes);
  return d;
}

class InterrogatorLogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p /fs/images/koru_cache");
    dil_test::ProvisionKeys();
    dil_test::MakeBlobCertificate();
    memcpy(vindata, "1KORU0TEST0000017", 18);
    const uint8_t bt[6] = {0x00, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E};
    ZellData::Store(data_blob.bt_mac, KORU_BtMacText(bt));
  }
};

}  // namespace

// One request, one generation: the reference ODL, the own node present with
// DTC 0x5 and known DID bytes. The log has the shape the cloud reads, the
// blob decrypts to its text and SHA-1 line and was never on disk in clear,
// the packet verifies and carries the log, and the requester gets status 1.
TEST_F(InterrogatorLogRun, ReferenceOdlGenerationGivesLogBlobAndPacket) {
  FakePeer manager(KORU_MGR_THREAD);
  AppRunner framework(AttachRouter, KORU_APP_NAME);
  ASSERT_TRUE(framework.Started());
  ScriptedVehicle vehicle({dil_test::OwnNode()});
  CacheWatch watch;
  ASSERT_TRUE(watch.Ok());
  {
    DilThreadRunner dil;
    ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
    ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE, 1, 20000));
  }
  auto answer = manager.MessagesWith(KORU_DIL_RESPONSE)[0];
  EXPECT_EQ(KORU_DIL_THREAD, answer.source);
  EXPECT_EQ((std::vector<uint8_t>{0, 1}), answer.data);

  for (const auto& name : watch.Names()) EXPECT_NE("data_blob.txt", name);
  EXPECT_FALSE(dil_test::Exists("/fs/images/koru_cache/data_blob.txt"));

  // Probe, the four data-blob reads, the DTC read, then one read per DID
  // asked from the node (all to target 0xD0).
  auto requests = vehicle.Requests();
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ((std::vector<uint8_t>{0x22, 0xD1, 0x00}), requests[0].data);
  EXPECT_EQ((std::vector<uint8_t>{0x19, 0x02, 0x08}), requests[5].data);
  for (const auto& r : requests) EXPECT_EQ(0xD0, r.target);

  auto s = Summary(KORU_DIL_FILE);
  EXPECT_EQ("p:OTAModuleSnapShot", s["root"]);
  EXPECT_EQ("urn:kelm/Vehicle/Module/Information/v3.0 ModuleSnapshot.xsd", s["schemaLocation"]);
  EXPECT_EQ("p:VIN p:ModuleName p:RequestRole p:BroadcastDTCType p:Node", s["children"]);
  EXPECT_EQ("1KORU0TEST0000017", s["VIN"]);
  EXPECT_EQ("d2p1:Role:CONSUMER d2p1:RoleSource:OTA d2p1:RoleDesc:ZELL d2p1:RoleID:OTA", s["role"]);
  EXPECT_EQ("5", s["broadcast"]);
  EXPECT_EQ("false HXDS", s["node"]);
  EXPECT_EQ("d2p1:Address d2p1:ECUAcronym d2p1:ODLNetwork d2p1:DTC d2p1:AdditionalAttributes", s["nodechildren"]);
  EXPECT_EQ("05", s["nodedtc"]);
  EXPECT_EQ(
      "d2p1:NetworkDataRate=500 d2p1:NetworkName=HS-CAN d2p1:NetworkProtocol=CAN d2p1:DLCName=SAE J1962 "
      "d2p1:Pins=6,14",
      s["network"]);
  // Response per format: HEX and ASCII from the node, State Encoded from the
  // first data byte, local DIDs as they stand, no answer "Blank".
  EXPECT_EQ("12345678|false", s["did:D704"]);
  EXPECT_EQ("Blank|false", s["did:D705"]);
  EXPECT_EQ("SW1|false", s["did:F188"]);
  EXPECT_EQ("CORE|false", s["did:F111"]);
  EXPECT_EQ("?|false", s["did:F113"]);  // the byte 0xAB is no character
  EXPECT_EQ("05|false", s["did:F162"]);
  EXPECT_EQ("ESN01234|false", s["did:F141"]);
  EXPECT_EQ("0:1a:2b:c:4d:5e|false", s["did:F1D0"]);
  EXPECT_EQ("Blank|false", s["did:F1D1"]);
  EXPECT_EQ(std::string(768, '0') + "|false", s["did:8060"]);
  EXPECT_EQ("Blank|true", s["did:DE00"]);
  EXPECT_EQ("Blank|false", s["did:DE01"]);
  EXPECT_EQ("d2p1:PartitionHealth d2p1:PartitionHealth d2p1:PartitionHealth d2p1:InstallationLog d2p1:ZellData",
            s["additional"]);
  EXPECT_EQ("/dev/hd0t180 /dev/hd0t181", s["parts"].substr(0, 25));
  EXPECT_EQ("Vector_VMCU_02.02.20", s["vmcu"]);

  // The blob: base64 of PKCS#7 DER that the test key opens.
  std::string b64 = ReadFile("/tmp/zelldata.b64");
  ASSERT_FALSE(b64.empty());
  EXPECT_EQ(b64, ReadFile("/fs/images/koru_cache/encoded_data_blob.txt"));
  int st = 0;
  Shell("base64 -d /tmp/zelldata.b64 > /tmp/blob.der && openssl cms -decrypt -inform DER -binary -in /tmp/blob.der "
      "-recip /fs/mp/usr/share/dev-zellmk9-enc-1-pub.pem -inkey /tmp/blob_key.pem -out /tmp/blob.txt",
      &st);
  ASSERT_EQ(0, st);
  std::string clear = ReadFile("/tmp/blob.txt");
  ASSERT_GT(clear.size(), 40u);
  std::string text = clear.substr(0, clear.size() - 40);
  WriteFile("/tmp/blob_text.txt", text);
  EXPECT_EQ(clear.substr(clear.size() - 40), Shell("sha1sum /tmp/blob_text.txt | cut -c1-40 | tr -d '\\n'"));
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(text.substr(p, nl - p));
  ASSERT_EQ(29u, lines.size());
  EXPECT_EQ("ESN01234", lines[0]);
  EXPECT_EQ("1KORU0TEST0000017", lines[1]);
  EXPECT_EQ("434f5245", lines[2]);  // F111 from its data-blob read
  EXPECT_EQ("ab", lines[3]);
  EXPECT_EQ("0:1a:2b:c:4d:5e", lines[4]);
  EXPECT_EQ("00", lines[6]);
  EXPECT_EQ("0", lines[7]);
  EXPECT_EQ("Not Available", lines[8]);
  EXPECT_EQ("535731", lines[9]);
  EXPECT_EQ("1112131415161718191a1b1c1d1e1f20", lines[10]);  // key 1
  EXPECT_EQ("0000000000000000", lines[18]);
  EXPECT_EQ("12345678", lines[27 - 0]);
  EXPECT_EQ("0", lines[28]);

  // The packet: verifies with the key item it names, carries the log.
  std::string log = ReadFile(KORU_DIL_FILE);
  DecodedPacket first = DecodeEnvelope(ReadFile(KORU_ENCODED_DIL_FILE));
  ASSERT_EQ(0, first.rc);
  EXPECT_EQ(log, first.payload);
  EXPECT_EQ(4, first.pkt.service_type);
  EXPECT_EQ(1, first.pkt.cmd_ver_type);
  EXPECT_EQ(ZELLP_MODE_SIGN, first.pkt.security_mode);
  EXPECT_LE(first.pkt.cpu_key, 6u);
  EXPECT_EQ(0, memcmp(first.pkt.esn, "ESN01234", 8));

  // Each packing takes the next module id, the server id stays.
  ASSERT_EQ(0, DIL_TO_JSON());
  DecodedPacket second = DecodeEnvelope(ReadFile(KORU_ENCODED_DIL_FILE));
  ASSERT_EQ(0, second.rc);
  EXPECT_EQ(first.pkt.msg_id_module + 1, second.pkt.msg_id_module);
  EXPECT_EQ(first.pkt.msg_id_server, second.pkt.msg_id_server);
}
