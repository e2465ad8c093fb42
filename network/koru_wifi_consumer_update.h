// The consumer update over WiFi, on "KoruWifiConsUpdatThread": posts the
// packed interrogator log to the consumer-update server, hands the answer
// to the cloud-answer processing and tells the manager whether a manifest
// is ready (0x714) or nothing is to be installed (0x713). After an
// installation it posts the log once more and tells the WiFi service.
//
// The server is the first line of "DefaultWCU.cfg" (everything of the URL
// after "http://"). A post that fails, or an answer that cannot be decoded,
// leaves the manager without an answer from this thread and the
// intermediate files removed.
#pragma once

#include "network/koru_consumer_update.h"
#include "wex/wex_types.h"

// Longest server text taken from "DefaultWCU.cfg".
constexpr size_t KORU_WCU_SERVER_MAX = 149;

class WifiConsumerUpdate : public ConsumerUpdate {
 public:
  WifiConsumerUpdate() = default;
  virtual ~WifiConsumerUpdate() = default;

  int KORU_Zell_RepostDIL2Cloud() override;
  int KORU_CU_Noupdate() override;
  eWexStatus koru_cu_getupdate_frm_cloud(HANDLE hApp) override;
  eWexStatus koru_cu_activation_post_dil(HANDLE hApp) override;
  eWexStatus koru_cu_handle_reply_attack(HANDLE hApp) override;
  eWexStatus koru_cu_handle_odl_only(HANDLE hApp) override;
  eWexStatus KORU_PostDIL_Generate(HANDLE hApp) override;
  int koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int reserved, zellp_packet& header) override;

  // Posts the log of a finished update and tells the WiFi service (0x2017):
  // 0, or -2 when there is no log, no URL, the post failed or the message
  // could not be sent.
  int koru_wcu_post_dil();

 private:
  // Steps 2 and 4 of an update request: post, decode, report.
  eWexStatus RequestUpdate(HANDLE hApp, bool replay);
};

// consumer_update_url := "http://" + the first line of "DefaultWCU.cfg"
// (without its line end, at most KORU_WCU_SERVER_MAX characters). 0, or -2
// with the URL left "http://".
int KORU_Create_URL();

// Posts the encoded log and stores the answer in the cache ("ODL"). 0 or -2.
int KORU_Post_DIL_Receive_Packet();
