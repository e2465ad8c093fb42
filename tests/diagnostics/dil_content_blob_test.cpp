// The unit's own values in the interrogator log and the data blob: texts of
// the date, checksum and DIDs, the MAC handlers, the data-blob DID answers
// cut to their fields, the blob's text form and the XML-safe texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_data_blob.h"
#include "diagnostics/koru_diag_callbacks.h"
#include "diagnostics/koru_dil_content.h"
#include "diagnostics/koru_dil_writer.h"
#include "dil_test_support.h"
#include "koru/koru_ids.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

VSOutboundDiagResponsetoApp BlobAnswer(int32_t status, int32_t app_id, size_t data_bytes, uint16_t length = 0) {
  VSOutboundDiagResponsetoApp a;
  a.Status = status;
  a.AppID = app_id;
  a.ADataBuffer[0] = 0x62;
  for (size_t i = 0; i < data_bytes; ++i) a.ADataBuffer[3 + i] = static_cast<uint8_t>(0x10 + i);
  a.ADataBufferLength = length ? length : static_cast<uint16_t>(3 + data_bytes);
  return a;
}

eWexStatus AttachMacRows(HANDLE hApp) {
  eWexStatus st = WexAttachCallbackToDispatcher(hApp, KORU_APP_NAME, BT_MAC_ADDRESS_RES, KORU_DIL_UpdateBtMAC);
  return st ? st : WexAttachCallbackToDispatcher(hApp, KORU_WIFI_NAME, WIFI_MAC_ADDRESS_RES, KORU_DIL_UpdateWfMAC);
}

}  // namespace

TEST(DilContent, DateChecksumAndConversionTexts) {
  struct {
    const char* date;
    const char* time;
    const char* joined;
  } dates[] = {
      {"2026-03-05\n", "14:07:09+0100\n", "2026-03-05T14:07:09+01:00"},
      {"2026-03-05\n", "", "2026-03-05"},      // the time pipe gave nothing
      {"2026-03-05\n", "1\n", "2026-03-05"},   // too short for a zone
      {"", "14:07:09-0530\n", "T14:07:09-05:30"},
  };
  for (const auto& d : dates) EXPECT_EQ(d.joined, KORU_DIL_JoinDateTime(d.date, d.time)) << d.time;

  EXPECT_EQ("abcdef", KORU_DIL_ChecksumText(0xABCDEF));
  EXPECT_EQ("abcd", KORU_DIL_ChecksumText(0x0000ABCD));
  EXPECT_EQ("00000000", KORU_DIL_ChecksumText(0));
  EXPECT_EQ("ffffffff", KORU_DIL_ChecksumText(0xFFFFFFFF));

  struct {
    const char* hex;
    std::string chars;
  } conversions[] = {
      {"414243", "ABC"}, {"4142434", std::string("ABC\x04", 4)}, {"zz", std::string(1, '\0')}, {"+1", std::string(1, '\0')}};
  for (const auto& c : conversions) {
    std::string out;
    koru_convert_didformat(c.hex, 0, out);
    EXPECT_EQ(c.chars, out) << c.hex;
  }
  std::string untouched = "x";
  koru_convert_didformat("41", 1, untouched);
  EXPECT_EQ("x", untouched);
}

// Locally answered DIDs: the part-number lists as 768 digits even on a unit
// without records; an unknown kind stays empty; sizes that cannot be read
// are "NA".
TEST(DilContent, LocalDidsAndPartitionSizes) {
  std::string text = "stale";
  koru_get_IBdata(text, 0);
  EXPECT_EQ(std::string(768, '0'), text);
  koru_get_IBdata(text, 7);
  EXPECT_EQ("", text);
  koru_get_IBdata(text, 2);  // no application record: nothing to report
  EXPECT_EQ("", text);

  DilGeneralInfo info;
  UpdatePartitionData(info, "/no/such/partition", 1);
  EXPECT_EQ("/no/such/partition", info.text[3]);
  EXPECT_EQ("NA", info.text[33]);
  EXPECT_EQ("NA", info.text[63]);
  UpdatePartitionData(info, "/dev/hd0t180", 0);
  EXPECT_NE("NA", info.text[62]);
  EXPECT_GT(GetAvailableRAMSpace(), 0);
}

// The content step refreshes the blob's identity fields: no application
// record gives "Not Available", the ESN comes from the provisioning store.
TEST(DilContent, FillingTheContentRefreshesTheBlob) {
  dil_test::ProvisionKeys("ESN98765");
  DilContent content;
  ASSERT_EQ(0, KORU_fill_values_for_xml(content));
  EXPECT_EQ("ECU", content.constants->ModuleName);
  EXPECT_EQ("Vector_VMCU_02.02.20", content.can_values->vmcuVersion);
  EXPECT_EQ(25u, content.general_info->text[0].size());  // YYYY-MM-DDThh:mm:ss+hh:mm
  EXPECT_STREQ("Not Available", data_blob.app_kpn);
  EXPECT_STREQ("ESN98765", data_blob.esn);
  EXPECT_EQ(8u, strlen(data_blob.prov_checksum));
}

TEST(DataBlob, MacTextsKeepTheirTwoForms) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E};
  EXPECT_EQ("0:1a:2b:c:4d:5e", KORU_BtMacText(mac));
  EXPECT_EQ(" 0:1a:2b: c:4d:5e", KORU_WifiMacText(mac));
  const uint8_t full[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ("ff:ff:ff:ff:ff:ff", KORU_BtMacText(full));
}

// The MAC answers on the framework thread: six bytes are stored (a shorter
// text leaves nothing of the longer one before it), any other length is
// refused and changes nothing.
TEST(DataBlob, MacHandlersStoreSixByteAnswersOnly) {
  AppRunner framework(AttachMacRows, KORU_APP_NAME);
  ASSERT_TRUE(framework.Started());
  FakePeer wifi(KORU_WIFI_NAME);
  auto send_bt = [](std::vector<uint8_t> bytes) {
    HANDLE s = McOpenSender(KORU_APP_NAME);
    McSend(s, KORU_APP_NAME, BT_MAC_ADDRESS_RES, static_cast<uint32_t>(bytes.size()), bytes.data());
    McClose(s);
  };
  send_bt({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  ASSERT_TRUE(framework.Idle());
  EXPECT_STREQ("aa:bb:cc:dd:ee:ff", data_blob.bt_mac);
  send_bt({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(framework.Idle());
  EXPECT_STREQ("1:2:3:4:5:6", data_blob.bt_mac);
  send_bt({9, 9, 9, 9, 9});
  send_bt({9, 9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(framework.Idle());
  EXPECT_STREQ("1:2:3:4:5:6", data_blob.bt_mac);

  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E};
  ASSERT_EQ(0, wifi.Send(KORU_APP_NAME, WIFI_MAC_ADDRESS_RES, mac, sizeof(mac)));
  ASSERT_TRUE(framework.Idle());
  EXPECT_STREQ(" 0:1a:2b: c:4d:5e", data_blob.wifi_mac);
}

// Data-blob DID answers, each cut to its field; a failed read stores "0",
// an unknown AppID nothing, and a length beyond the buffer is bounded.
TEST(DataBlob, DidAnswersAreCutToTheirFields) {
  struct {
    VSOutboundDiagResponsetoApp answer;
    const char* field;
    const char* value;
  } cases[] = {
      {BlobAnswer(0, 0xD704DB, 4), data_blob.did_d704, "10111213"},
      {BlobAnswer(0, 0xD704DB, 6), data_blob.did_d704, "10111213"},
      {BlobAnswer(0, 0xF111DB, 13), data_blob.did_f111, "101112131415161718191a1b"},
      {BlobAnswer(0, 0xF113DB, 2), data_blob.did_f113, "1011"},
      {BlobAnswer(0, 0xF188DB, 20, 5000), data_blob.did_f188, "101112131415161718191a1b"},
      {BlobAnswer(7, 0xF113DB, 2), data_blob.did_f113, "0"},
      {BlobAnswer(0, 0xF110DB, 2), data_blob.did_f113, "0"},  // unknown AppID: F113 keeps its value
  };
  for (const auto& c : cases) {
    KORU_Process_DataBolb_Status(c.answer);
    EXPECT_STREQ(c.value, c.field) << std::hex << c.answer.AppID;
  }
}

// The text form: 29 lines in field order, fields never filled are empty
// lines, the integer last.
TEST(DataBlob, TextFormHasTwentyNineLines) {
  std::string text = KORU_DataBlob_Text(data_blob);
  EXPECT_EQ(std::string(28, '\n') + "0\n", text);
  ZellData::Store(data_blob.esn, "ESN012345");  // cut to its 8 characters
  ZellData::Store(data_blob.keys[7], "k8");
  text = KORU_DataBlob_Text(data_blob);
  EXPECT_EQ("ESN01234\n", text.substr(0, 9));
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(text.substr(p, nl - p));
  ASSERT_EQ(29u, lines.size());
  EXPECT_EQ("k8", lines[17]);
}

// What the log carries of outside texts: escaping is the writer's; bytes
// XML cannot hold become '?', valid UTF-8 stays.
TEST(DilWriter, OutsideTextsAreMadeXmlSafe) {
  EXPECT_EQ("a&b <c>", KORU_DIL_XmlSafe("a&b <c>"));
  EXPECT_EQ("x?y", KORU_DIL_XmlSafe(std::string("x\x01y")));
  EXPECT_EQ("tab\tok", KORU_DIL_XmlSafe("tab\tok"));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", KORU_DIL_XmlSafe("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ("?", KORU_DIL_XmlSafe("\xAB"));
  EXPECT_EQ("??", KORU_DIL_XmlSafe("\xC0\x80"));       // an overlong NUL
  EXPECT_EQ("???", KORU_DIL_XmlSafe("\xED\xA0\x80"));  // a surrogate
}
