// The WiFi provisioning: the bill-of-materials URL from the server files,
// the VIN and the ESN, and the request on "KoruWifiProvThread" against a
// scripted provisioning server.
#include "network/koru_wifi_provisioning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.h"
#include "koru/koru_paths.h"
#include "network/koru_network_threads.h"
#include "platform/koru_diag_client.h"
#include "wifi_test_support.h"

using nettest::Exists;
using nettest::ReadFile;
using wifitest::Received;

namespace {

// Letters and digits only, so it needs no escaping and the tests can paste it unchanged into the
// URLs they expect.
constexpr const char* kVin = "WVWZZZ1KZ6W000001";

// Calls Create_BOM_URL directly, with no application or thread running, so each row depends only
// on the three server sources, the VIN set here and the stored ESN.
TEST(WifiProvisioningUrl, ServerFromTheFilesVinAndEsnInTheQuery) {
  for (const char* d : {"/fs/rwdata", "/fs/mp/etc", "/fs/mp/etc/system", "/fs/mp/etc/system/config"}) mkdir(d, 0755);
  wifitest::ProvisionTestKeys();
  KORU_SetVin(kVin);
  // Serves the rows whose VIN comes from KORU_SetVin. Rows with a VIN in the file's second line
  // spell out their own query.
  const std::string q = std::string("/getswlist.aspx?vin=") + kVin + "&esn=ESN12345";
  const std::string longServer(200, 's');
  struct Case {
    const char* name;
    // The sources are tried in the order of these three fields, and a file that exists but is
    // unusable ends the search: an empty field file gives -2 even with "shipped" present.
    const char* wprov;       // null: no file
    const char* shipped;     // defaultwprov.cfg, null: none
    const char* configured;  // the system configuration's default, null: none
    int result;
    std::string url;
    // Checked on failure too. A two-line file replaces the unit's VIN even with an empty one, so
    // "prov.example\n\r\n" leaves "" here and does not fall back to kVin.
    std::string vin;
  } cases[] = {
      {"one line", "prov.example\n", "shipped", nullptr, 0, "http://prov.example" + q, kVin},
      {"one line without its end", "  prov.example extra", nullptr, nullptr, 0, "http://prov.example" + q, kVin},
      {"two lines", "prov.example:8080\nVINFROMFILE000001\n", nullptr, nullptr, 0,
       "http://prov.example:8080/getswlist.aspx?vin=VINFROMFILE000001&esn=ESN12345", "VINFROMFILE000001"},
      {"two lines, no final end", "prov.example:8080\nVINFROMFILE000002", nullptr, nullptr, 0,
       "http://prov.example:8080/getswlist.aspx?vin=VINFROMFILE000002&esn=ESN12345", "VINFROMFILE000002"},
      {"two lines, VIN that would change the query", "prov.example\nA&b=c #d?\n", nullptr, nullptr, 0,
       "http://prov.example/getswlist.aspx?vin=A%26b%3Dc%20%23d%3F&esn=ESN12345", "A&b=c #d?"},
      {"two lines with carriage returns", "prov.example:8080\r\nVINFROMFILE000003\r\n", nullptr, nullptr, 0,
       "http://prov.example:8080/getswlist.aspx?vin=VINFROMFILE000003&esn=ESN12345", "VINFROMFILE000003"},
      {"one line with a carriage return", "prov.example\r\n", nullptr, nullptr, 0, "http://prov.example" + q, kVin},
      {"two lines, the VIN empty", "prov.example\n\r\n", nullptr, nullptr, -2, "", ""},
      {"two lines, the server empty", "\r\nVINFROMFILE000004\n", "shipped", nullptr, -2, "", "VINFROMFILE000004"},
      {"three lines", "a\nb\nc\n", "shipped", nullptr, -2, "", kVin},
      {"empty file", "", "shipped", nullptr, -2, "", kVin},
      {"one line without a word", "   \n", "shipped", nullptr, -2, "", kVin},
      {"no field file", nullptr, "shipped.example other\n", "configured.example", 0, "http://shipped.example" + q,
       kVin},
      {"shipped file without a word", nullptr, "\n", "configured.example", -2, "", kVin},
      {"configured default", nullptr, nullptr, "configured.example:81", 0, "http://configured.example:81" + q, kVin},
      {"nothing configured", nullptr, nullptr, nullptr, -2, "", kVin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three sources go first, so that a null field really means no file and not one left by
    // the row before.
    unlink(KORU_WPROV_FILE);
    unlink(KORU_DEFAULT_WPROV_FILE);
    unlink("/fs/mp/etc/system/config/zellmk9_sys.cfg");
    if (c.wprov) nettest::WriteFile(KORU_WPROV_FILE, c.wprov);
    if (c.shipped) nettest::WriteFile(KORU_DEFAULT_WPROV_FILE, c.shipped);
    if (c.configured)
      nettest::WriteFile("/fs/mp/etc/system/config/zellmk9_sys.cfg",
                         std::string("[PROVISIONING]\nDefault_Server = ") + c.configured + "\n");
    // A fresh object for each row, so no URL or VIN carries over.
    WifiProvisioning prov;
    EXPECT_EQ(c.result, prov.Create_BOM_URL());
    EXPECT_EQ(c.url, prov.BomUrl());
    EXPECT_EQ(c.vin, prov.Vin());
  }
  // A long server name in the two-line form is cut to its field.
  nettest::WriteFile(KORU_WPROV_FILE, longServer + "\n" + kVin + "\n");
  WifiProvisioning prov;
  ASSERT_EQ(0, prov.Create_BOM_URL());
  // Only the server is shortened; the VIN on the second line still arrives whole in the query.
  EXPECT_EQ("http://" + longServer.substr(0, KORU_WPROV_SERVER_MAX) + q, prov.BomUrl());
}

// Runs the real provisioning thread against a local server. Each test gets its own fixture object,
// so request counts start at zero.
class WifiProvisioningTest : public wifitest::WifiFixture {
 protected:
  void SetUp() override {
    WifiFixture::SetUp();
    // The server has to be running before its port is written into the server file below.
    ASSERT_TRUE(server.Start());
    KORU_SetVin(kVin);
    Write(KORU_WPROV_FILE, "127.0.0.1:" + std::to_string(server.Port()) + "\n");
    // Comes last because the base SetUp must have started the application that owns the thread,
    // and the server file and VIN are then already in place.
    StartThread(KORU_WIFI_PROV_THREAD, Koru_WifiProvisioningOnStart, Koru_WifiProvisioningOnStop);
  }
  void TearDown() override {
    // Stops the thread before the server goes away.
    WifiFixture::TearDown();
    server.Stop();
  }
  // Returns once the thread is idle again, so the results can be checked straight after it.
  void Request() {
    const uint32_t type = 4;
    FromManager(EKORU_Manager_WIFI_ProvisioningRequest, &type, sizeof(type));
  }
  // Command 0 selects every message, so a size of 1 also proves that nothing else was sent to the
  // manager.
  std::vector<Received> ToManager() { return ReceivedBy(*mgr, 0, KORU_WIFI_PROV_THREAD); }
  std::vector<Received> Dtcs() { return ReceivedBy(*diag, DIAG_SET_DID_DTC_BIT, KORU_WIFI_PROV_THREAD); }
  // The request ended as a failed fetch: 0x713 {0}, DTC bit 5 set, no bill
  // of materials (an earlier one included).
  void ExpectFailedFetch() {
    const auto got = ToManager();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(uint32_t(EKORU_Manager_NoSWUpdateAvailable), got[0].cmd);
    EXPECT_EQ(std::vector<uint8_t>{0}, got[0].data);
    EXPECT_FALSE(Exists(KORU_PROV_BOM));
    const auto dtc = Dtcs();
    ASSERT_EQ(1u, dtc.size());
    EXPECT_EQ((std::vector<uint8_t>{5, 0, 0, 0, 1, 0, 0, 0}), dtc[0].data);
  }

  fakehttp::Server server;
};

const std::string kBom = "[ZELLMk9.0_ALL]\nOpen1 = http://127.0.0.1/packages/app.tar.gz\nOptions = \n";

TEST_F(WifiProvisioningTest, BillOfMaterialsFetchedByVinAndEsnIsReported) {
  fakehttp::Reply ok;
  ok.body = kBom;
  server.AddReplies("/getswlist.aspx", {ok});
  Request();
  const auto requests = server.Requests();
  // The package URL inside the bill of materials is not followed in this step, or a second request
  // would show.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ(std::string("/getswlist.aspx?vin=") + kVin + "&esn=ESN12345", requests[0].target);
  const auto got = ToManager();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_Found_BOM), got[0].cmd);
  EXPECT_EQ("KoruWifiProvThread", got[0].source);
  EXPECT_EQ(std::vector<uint8_t>{0}, got[0].data);
  EXPECT_EQ(kBom, ReadFile(KORU_PROV_BOM));
  EXPECT_TRUE(Dtcs().empty());
}

TEST_F(WifiProvisioningTest, FailedFetchSetsItsDtcAndLeavesNoBillOfMaterials) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // ExpectFailedFetch demands exactly one message and one DTC, so those of the previous status
    // must go.
    mgr->Clear();
    diag->Clear();
    fakehttp::Reply reply;
    reply.status = status;
    reply.body = "<html>error page</html>";
    server.AddReplies("/getswlist.aspx", {reply});
    Write(KORU_PROV_BOM, kBom);  // an earlier one is never taken for this one
    Request();
    ExpectFailedFetch();
  }
}

TEST_F(WifiProvisioningTest, WithoutAServerOrAVinNothingIsAskedAndTheFetchFails) {
  // Whatever host a URL without a server would name is reached through the
  // scripted server as a proxy: a request would show there.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server.Port())).c_str(), 1);
  // The first two yield no server name; the third names a server but has an empty VIN.
  const char* serverFiles[] = {"", "a\nb\nc\n", "prov.example\n\r\n"};
  for (const char* wprov : serverFiles) {
    SCOPED_TRACE(wprov);
    mgr->Clear();
    diag->Clear();
    fakehttp::Reply ok;
    ok.body = kBom;
    server.AddReplies("/getswlist.aspx", {ok});
    Write(KORU_WPROV_FILE, wprov);
    Write(KORU_PROV_BOM, kBom);
    // Compared as a difference, taken anew in each round.
    const size_t before = server.RequestCount();
    Request();
    EXPECT_EQ(before, server.RequestCount());
    ExpectFailedFetch();
  }
  unsetenv("http_proxy");
}

TEST_F(WifiProvisioningTest, WithoutAnEsnNothingIsFetched) {
  const uint8_t blank[8] = {};
  // Overwrites the ESN that the base SetUp stored, before the thread reads it.
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, blank, 8));
  Request();
  EXPECT_EQ(0u, server.RequestCount());
  const auto got = ToManager();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_NoSWUpdateAvailable), got[0].cmd);
  EXPECT_EQ(std::vector<uint8_t>{0}, got[0].data);
  // The manager gets the same answer as after a failed fetch, but here no DTC is reported.
  EXPECT_TRUE(Dtcs().empty());
}

}  // namespace
