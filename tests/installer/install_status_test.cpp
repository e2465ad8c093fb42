// Installation status: DID 419E and the signed status packets prepared for
// the cloud, checked byte for byte and against the OpenSSL command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app_runner.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "install_thread_fixture.h"
#include "installer/koru_install_status.h"
#include "platform/koru_command.h"
#include "platform/koru_dps.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An installer whose status sender records the path it was given.
class SendingInstaller : public KORU_Installer {
 public:
  // Fixed answers that touch no state, so that whatever a test observes on this installer comes
  // from the sender below.
  KORU_ErrorCode ManifestfilePath(std::string&) override { return KORU_ERROR; }
  KORU_Installer* Initialize(uint32_t) override { return this; }
  uint64_t GetSizeofPkgsToBeInstalled(const std::string&) override { return 0; }
  eWexStatus HandleDownloadMediaDisconnected() override { return 0; }
  // Keeps the path before answering, so a refused packet is recorded just like an accepted one.
  eWexStatus PostStatusMsgsToCloud(const std::string& path) override {
    paths.push_back(path);
    return result;
  }
  std::vector<std::string> paths;
  // What the next send answers; a test sets it to a failure code to play a sender that refuses.
  eWexStatus result = 0;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two digits per byte, high half first: 0x1D gives "1D" or "1d". Both cases are needed because the
// OpenSSL output and the log search differ in theirs.
std::string Hex(const uint8_t* p, size_t n, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Big-endian read: 00 00 00 12 gives 18. The cast keeps a top byte of 0x80 or more from being
// shifted into the sign bit of an int. The caller must make sure that at + 3 lies inside the
// packet.
uint32_t Be32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

Bytes DecodeBase64File() {
  const std::string text = Read(KORU_CLOUD_MSG_BASE64_FILE);
  int count = 0;
  unsigned char* raw = Base64Decoding(text.data(), static_cast<int>(text.size()), &count);
  // The bytes are copied before the decoder's heap buffer is freed, which is this function's job.
  Bytes out(raw, raw + count);
  free(raw);
  return out;
}

// The application with the status id pair registered for publication, the
// provisioning store holding eight distinct keys and the unit's ESN.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_app.reset(new testing_support::AppRunner(install_testing::InitApp, "USBUPDT_MID"));
    ASSERT_TRUE(m_app->Started());
    for (int k = 0; k < 8; ++k) {
      // The sum wraps at 256: key 0 is A0..AF, key 5 is F0..FF, key 6 is 00..0F and key 7 is
      // 10..1F. Eight keys of 16 bytes cover 128 values, so no two keys share a byte.
      for (int i = 0; i < 16; ++i) m_keys[k][i] = static_cast<uint8_t>(0xA0 + 16 * k + i);
      ASSERT_EQ(0, dps_write_item(DPS_ITEM_KEY1 + k, m_keys[k], 16));
    }
    ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, "ESN12345", 8));
    // The result is ignored because the directory may be left from an earlier test.
    mkdir("/fs/images/koru_cache", 0755);
    KORU_PersistLock lock;
    // A known starting pair: the first message sent must carry module id 42 beside the unchanged
    // 7.
    g_ZelpStatusIDs = {41, 7};
  }
  void TearDown() override { m_app.reset(); }

  std::unique_ptr<testing_support::AppRunner> m_app;
  uint8_t m_keys[8][16];
  SendingInstaller m_installer;
};

}  // namespace

TEST_F(StatusTest, AllPackagesCachedGivesASignedPacketThatVerifies) {
  // Taken before the send, since the check below is on the increase and not on the total.
  const uint32_t published = wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID);
  ASSERT_EQ(0, SendStatusMsgToCloud(&m_installer, KORU_CLOUD_MSG_ALL_CACHED));
  EXPECT_EQ("{\"type\":0,\"id\":2}\n", Read(KORU_CLOUD_MSG_FILE));  // 18 bytes

  const std::string text = Read(KORU_CLOUD_MSG_BASE64_FILE);
  // 24 header bytes, 18 of text and a 16-byte tag make 58; base64 turns each started group of
  // three into four characters, so 20 groups give 80.
  EXPECT_EQ(80u, text.size());
  EXPECT_EQ(std::string::npos, text.find('\n'));
  const Bytes packet = DecodeBase64File();
  ASSERT_EQ(58u, packet.size());
  // esn_req, sign, high_bandwidth, response_req; service 4; command 6, cpu, key k.
  EXPECT_EQ(0x1D, packet[0]);
  EXPECT_EQ(0x04, packet[1]);
  // The upper half is command 6 and bit 3 the cpu flag. The low three bits are masked out because
  // the key index may differ from run to run.
  EXPECT_EQ(0x68, packet[2] & 0xF8);
  const unsigned k = packet[2] & 7;
  // Three bits could also hold 7, and the store has an eighth key, but the sender is expected to
  // pick among the first seven.
  EXPECT_LE(k, 6u);
  EXPECT_EQ(18u, Be32(packet, 3));
  EXPECT_EQ("ESN12345", std::string(packet.begin() + 7, packet.begin() + 15));
  EXPECT_EQ(42u, Be32(packet, 15));
  EXPECT_EQ(7u, Be32(packet, 19));
  EXPECT_EQ(1, packet[23]);
  EXPECT_EQ("{\"type\":0,\"id\":2}\n", std::string(packet.begin() + 24, packet.begin() + 42));

  // The codec verifies the tag with the key the header names ...
  Bytes payload(64);
  zellp_packet pkt{};
  pkt.payload = payload.data();
  pkt.payload_alloc_size = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(ZELLP_OK, zellp_decode_packet(packet.data(), 58, &pkt, m_keys[k]));
  // The neighbouring key must fail, which shows that the tag really depends on the key and the
  // decoder does not accept just anything.
  EXPECT_NE(ZELLP_OK, zellp_decode_packet(packet.data(), 58, &pkt, m_keys[(k + 1) % 8]));
  // ... and so does OpenSSL: AES-CMAC over header and payload.
  {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Only the first 42 bytes go in, as the tag does not cover itself.
    std::ofstream("/tmp/signed.bin", std::ios::binary).write(reinterpret_cast<const char*>(packet.data()), 42);
  }
  std::string mac;
  ASSERT_EQ(0, KORU_ReadCommandOutputArgv({"openssl", "mac", "-cipher", "AES-128-CBC", "-macopt",
                                           "hexkey:" + Hex(m_keys[k], 16, false), "-in", "/tmp/signed.bin", "CMAC"},
                                          mac));
  // The tool prints upper-case hex; taking 32 characters drops the line end after the 16-byte tag.
  EXPECT_EQ(Hex(packet.data() + 42, 16, true), mac.substr(0, 32));

  // The id pair advanced once and was published once; the sender was handed
  // the base64 file; no key reached the log.
  EXPECT_EQ(42u, KORU_ZellP_GetIDs(1).module_id);
  EXPECT_EQ(published + 1, wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID));
  EXPECT_EQ(std::vector<std::string>{KORU_CLOUD_MSG_BASE64_FILE}, m_installer.paths);
  for (const auto& line : qflog::Lines()) {
    for (const auto& key : m_keys) {
      ASSERT_EQ(std::string::npos, line.find(Hex(key, 16, false))) << line;
      ASSERT_EQ(std::string::npos, line.find(Hex(key, 16, true))) << line;
    }
  }
}

TEST_F(StatusTest, TextsByIndexWithTheProgressFilledIn) {
  struct Case {
    uint32_t index;
    uint8_t progress;
    const char* text;
  };
  // Only index 2 follows the progress. Indexes 1 and 3 keep their fixed values 20 and 3 even
  // though the progress is 0.
  const Case cases[] = {
      {0, 0, "{\"type\":1,\"id\":100}"},          {1, 0, "{\"type\":0,\"id\":1,\"value\":20}"},
      {2, 100, "{\"type\":0,\"id\":3,\"value\":100}"}, {2, 0, "{\"type\":0,\"id\":3,\"value\":0}"},
      {2, 40, "{\"type\":0,\"id\":3,\"value\":40}"}, {3, 0, "{\"type\":1,\"id\":104,\"value\":3}"},
      {4, 0, "{\"type\":1,\"id\":110}"},          {6, 0, "{\"type\":0,\"id\":4}"},
      {7, 0, "{\"type\":1,\"id\":105}"},
  };
  // Reading the pair this way does not advance it, so the loop can expect exactly one step per
  // message.
  uint32_t module = KORU_ZellP_GetIDs(1).module_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    t_ConsCurrentStatus = c.progress;
    ASSERT_EQ(0, SendStatusMsgToCloud(&m_installer, c.index));
    EXPECT_EQ(std::string(c.text) + "\n", Read(KORU_CLOUD_MSG_FILE));
    const Bytes packet = DecodeBase64File();
    // The text, its newline, and 40 bytes of header and tag: 29 characters at progress 100 give a
    // packet of 70.
    ASSERT_EQ(strlen(c.text) + 1 + 40, packet.size());
    EXPECT_EQ(std::string(c.text) + "\n", std::string(packet.begin() + 24, packet.end() - 16));
    EXPECT_EQ(++module, KORU_ZellP_GetIDs(1).module_id);
  }
}

TEST_F(StatusTest, FailuresLeaveThePreviousPacketAndReportMinusTwo) {
  ASSERT_EQ(0, SendStatusMsgToCloud(&m_installer, KORU_CLOUD_MSG_ALL_CACHED));
  const std::string previous = Read(KORU_CLOUD_MSG_BASE64_FILE);

  // No such message: nothing written, no id used.
  EXPECT_EQ(eKoruStatusFail, SendStatusMsgToCloud(&m_installer, KORU_CLOUD_MSG_COUNT));
  EXPECT_EQ("{\"type\":0,\"id\":2}\n", Read(KORU_CLOUD_MSG_FILE));
  EXPECT_EQ(42u, KORU_ZellP_GetIDs(1).module_id);

  // The sender refuses the packet.
  m_installer.result = eKoruStatusFail;
  EXPECT_EQ(eKoruStatusFail, SendStatusMsgToCloud(&m_installer, KORU_CLOUD_MSG_INSTALL_SUCCESS));
  EXPECT_TRUE(qflog::Contains("Error in sending status message 6 to cloud"));
  const std::string sixth = Read(KORU_CLOUD_MSG_BASE64_FILE);
  // A refusal comes after the packet is written, so the file already holds the refused message.
  EXPECT_NE(previous, sixth);

  // The provisioning store cannot be read: the new text is written, the
  // packet of the previous message stays, the id was used.
  ASSERT_EQ(0, truncate("/dev/hd0", 0));
  // The sender accepts again, so the failure below can only come from the unreadable store.
  m_installer.result = 0;
  EXPECT_EQ(eKoruStatusFail, SendStatusMsgToCloud(&m_installer, KORU_CLOUD_MSG_INSTALL_FAILED));
  EXPECT_EQ("{\"type\":1,\"id\":105}\n", Read(KORU_CLOUD_MSG_FILE));
  EXPECT_EQ(sixth, Read(KORU_CLOUD_MSG_BASE64_FILE));
  EXPECT_TRUE(qflog::Contains("Error in reading Security Key"));
  // 42 after the first message, 43 after the refused one and 44 after this one: an id is spent
  // even when no packet results.
  EXPECT_EQ(44u, KORU_ZellP_GetIDs(1).module_id);
}

TEST_F(StatusTest, Did419EFailureIsReportedWhenTheDiagnosticServiceIsAbsent) {
  SendingInstaller installer;
  // This fixture starts the application alone, with no diagnostic peer to receive the message, so
  // the send has to fail; the exact code is left open.
  EXPECT_NE(0, InstallStatusUpdateToDID419E(&installer, DID419E_MAP_UPDATE_FAILED));
  EXPECT_TRUE(qflog::Contains("DID DID419E is not sent to Diag module"));
}
