// The consumer update over the phone link.
//
// The unit has no network of its own here: the phone application connected
// through the phone-link service "XelWayService" carries the exchange with
// the cloud. The unit hands it files to post (0xA4: the encoded interrogator
// log), gets the cloud's answer back as a file (0xB9), and asks for each
// package with a download request (0x8F); the phone then writes the package
// into the cache chunk by chunk and reports every chunk (0xBA).
//
// Three places take part:
//   "USBUPDT_MID" (framework thread)   the phone-link service's messages,
//       the pause timer and the phone application's disappearance; they are
//       turned into messages for the manager, the consumer-update thread and
//       the install thread.
//   "KoruAppConsUpdatThread"           XelwayConsumerUpdate: posts the log,
//       processes the answer file, reports 0x714 (manifest found) or 0x713.
//   "InstallThread"                    KORU_XelwayInstaller: the package walk,
//       one download request at a time, completion judged on the file size.
//
// While one answer file is processed, later ones are parked in the
// framework thread's deferred queue (g_bDeferMessage). The consumer-update
// thread asks the framework thread, under the sender "USBUPDT_MID", to hand
// back the next parked one when an answer ended its cloud step (0x9F), and
// to drop the parked ones before a new log goes to the phone (0xA1); a
// repost lets the answer to the reposted log through at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "installer/koru_installer.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "network/koru_consumer_update.h"
#include "platform/koru_globals.h"
#include "wex/wex_framework.h"
#include "wex/wex_types.h"

// ---------------------------------------------------------------------------
// Phone-link protocol.

// From "XelWayService".
constexpr uint32_t XELWAY_CONNECTED_TO_KORU = 0xB8;                // u32 app id first
constexpr uint32_t XELWAY_PKG_AVAILABILITY_TO_KORU = 0xB9;         // KORU_XelwayFileMsg
constexpr uint32_t XELWAY_BINARY_PKG_AVAILABILITY_TO_KORU = 0xBA;  // chunk header + path
constexpr uint32_t XELWAY_DOWNLOAD_PAUSE_RES_TO_KORU = 0xA3;       // 8 bytes
// To "XelWayService".
constexpr uint32_t KORU_PKG_DOWNLOAD_REQ_TO_XELWAY = 0x8F;       // 624 bytes
constexpr uint32_t KORU_PKG_AVAILABILITY_ACK_TO_XELWAY = 0x90;   // no data
constexpr uint32_t KORU_FILE_TO_CLOUD_TO_XELWAY = 0xA4;          // KORU_XelwayFileMsg
// Own: next parked answer file, drop the parked answer files (from
// "USBUPDT_MID", sent by the consumer-update thread). The consumer-update thread's messages to itself are
// KORU_EVENT_XCU_REPLY_ATTACK and KORU_EVENT_CU_ONLY_ODL (koru/koru_ids.h).
constexpr uint32_t KORU_XCU_RETRV_ZELLP_REQ = 0x9F;
constexpr uint32_t KORU_XCU_CLEAR_DEFRDQ_REQ = 0xA1;
// The phone application went away: 104 bytes, u32 app id first.
#define KORU_XELWAY_APP_UNREGISTERED "XelWaySrv/OnAppUnregistered"
constexpr uint32_t KORU_XELWAY_UNREGISTERED_SIZE = 104;

// A file for the phone to post (0xA4), or a file the phone received (0xB9,
// forwarded as 0x9803): u32 app id, then the path, NUL-terminated. A
// received file is processed only when it lies directly in the cache folder
// under a plain file name.
struct KORU_XelwayFileMsg {
  uint32_t app_id = 0;
  char path[256] = {};
};
static_assert(sizeof(KORU_XelwayFileMsg) == 260, "KORU_XelwayFileMsg wire size");

// A chunk written (0xBA): u32 bytes of this chunk, u32 chunk marker (0 for
// the first chunk of a package), u32 total package size, then the path of
// the package file the phone writes (to the end of the message).
constexpr uint32_t KORU_XELWAY_CHUNK_HEADER = 12;
// Longest 0xBA read; the path is kept to 254 characters anyway.
constexpr uint32_t KORU_XELWAY_CHUNK_MAX = KORU_XELWAY_CHUNK_HEADER + 4096;
// The package path of 0x724, NUL-terminated.
constexpr uint32_t KORU_XELWAY_CHUNK_PATH = 255;

// The pause answer (0xA3): u32 app id, byte result (non-zero: paused), 3
// bytes not read.
constexpr uint32_t KORU_XELWAY_PAUSE_RES_SIZE = 8;

// The download request (0x8F), little-endian, zero-filled:
//   0 u32 total size   4 u32 remaining   8 u32 resume offset   12 u32 app id
//   16 char[256] name ("Dummy_package.tar.gz")   272 char[350] Open value
//   622 two zero bytes
constexpr uint32_t KORU_XELWAY_DOWNLOAD_REQ_SIZE = 624;
constexpr uint32_t KORU_XELWAY_REQ_NAME_OFFSET = 16;
constexpr uint32_t KORU_XELWAY_REQ_NAME_SIZE = 256;
constexpr uint32_t KORU_XELWAY_REQ_OPEN_OFFSET = 272;
constexpr uint32_t KORU_XELWAY_REQ_OPEN_SIZE = 350;
#define KORU_XELWAY_REQ_PACKAGE_NAME "Dummy_package.tar.gz"

// The request's size fields are 32 bits wide: a larger package cannot be
// asked for.
constexpr uint64_t KORU_XELWAY_MAX_PACKAGE_SIZE = 0xFFFFFFFFull;

// ---------------------------------------------------------------------------
// Process-wide values.

// KoruAppID (platform/koru_globals.h): the connected phone application,
// set by every 0xB8.
// Set when an answer file went to the consumer-update thread; while set,
// later answer files are parked in the framework thread's deferred queue.
extern std::atomic<uint8_t> g_bDeferMessage;

// ---------------------------------------------------------------------------
// The consumer update over the phone link, the thread data of
// "KoruAppConsUpdatThread" (Koru_XelwayUpdateOnStart, network/koru_network_threads.h).
class XelwayConsumerUpdate : public ConsumerUpdate {
 public:
  XelwayConsumerUpdate() = default;

  int KORU_Zell_RepostDIL2Cloud() override;
  int KORU_CU_Noupdate() override;
  eWexStatus koru_cu_getupdate_frm_cloud(HANDLE hApp) override;
  eWexStatus koru_cu_activation_post_dil(HANDLE hApp) override;
  eWexStatus koru_cu_handle_reply_attack(HANDLE hApp) override;
  eWexStatus koru_cu_handle_odl_only(HANDLE hApp) override;
  eWexStatus KORU_PostDIL_Generate(HANDLE hApp) override;
  int koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int reserved, zellp_packet& header) override;

 private:
  // Fills the file-to-post record with the encoded log and sends it (0xA4).
  eWexStatus SendLogToPhone();

  KORU_XelwayFileMsg m_fileToPost;
  // The answer being processed asked for the log again (slot 0 queued 0x20B6).
  bool m_repostQueued = false;
};

// The table adaptor: fetches the thread's object and calls one operation;
// without an object it does nothing.
template <typename T, eWexStatus (T::*Fn)(HANDLE)>
eWexStatus XelwayConsumerUpdateCallback(HANDLE hApp) {
  auto* object = hApp ? static_cast<T*>(WexGetThreadSpecificData(hApp)) : nullptr;
  if (object == nullptr) return eWexStatusOK;
  return (object->*Fn)(hApp);
}

// ---------------------------------------------------------------------------
// The installer of update type 3. Its directive is the cloud's manifest
// "CU_BOM.lst"; its packages are written into the cache by the phone, one
// download request at a time:
//   0x70B  DownloadPackages         -> 0x725 to itself
//   0x725  DownloadManager          the walk: 0x8F for the first package that
//                                   is neither revoked nor complete, or 0x70C
//                                   when every package is complete
//   0x724  HandleDownloadCallbacks  a chunk: when the remembered package's
//                                   file reached the announced total, it is
//                                   flushed (file and folder), marked copied
//                                   and 0x725 follows
//   0x726  HandleDownloadPauseCallbacks   -> 0x70D {30, 1, 0}
//   0x727  HandleDownloadMediaDisconnected -> 0x70D {16, 1, 0}
// A pause or a disappearance leaves the flags and the partial file, so the
// next download request resumes from the file's size.
class KORU_XelwayInstaller : public KORU_Installer {
 public:
  KORU_XelwayInstaller() = default;
  ~KORU_XelwayInstaller() override = default;

  KORU_ErrorCode DownloadPackages() override { return DownloadToCacheXelway(); }
  eWexStatus PreDownloadMediumSpecific() override;
  KORU_ErrorCode PreInstallMediumSpecific(uint8_t) override { return KORU_SUCCESS; }
  KORU_ErrorCode ManifestfilePath(std::string& path) override;
  KORU_Installer* Initialize(uint32_t updateType) override;
  KORU_ErrorCode validate_available_space() override { return KORU_SUCCESS; }
  uint64_t GetSizeofPkgsToBeInstalled(const std::string&) override { return 0; }
  eWexStatus HandleDownloadCallbacks(const std::string& packagePath) override;
  eWexStatus DownloadManager() override;
  eWexStatus HandleDownloadPauseCallbacks(uint8_t timedOut) override;
  eWexStatus HandleDownloadMediaDisconnected() override;

  // Stops the write patrol and starts the walk (0x725 to the install
  // thread): DWNLD_BY_CALLBACK, or KORU_ERROR when the message was not sent.
  KORU_ErrorCode DownloadToCacheXelway();
  // Asks the phone for the package (0x8F) unless its cache file is complete;
  // a package the request cannot describe is reported as a failed download.
  // 0, or -2 when the package was refused.
  int SendReqstForDownLoad(const std::string& openValue, const std::string& cachePath);

  // The package being downloaded (index in the directive section).
  uint32_t PackageBeingDownloaded() const { return m_downloadIndex; }

 private:
  // Whether package i counts as copied: installed, or marked copied with its
  // file in the cache, and that file not short of the announced total when
  // the persisted sizes are package i's.
  bool IsComplete(const InstallerData* data, uint32_t i) const;

  uint32_t m_downloadIndex = 0;
  // The persisted sizes are those of m_downloadIndex: set once this run has
  // asked the phone for it.
  bool m_sizesOfIndex = false;
};

// The factory the composition root registers for the phone-link medium.
std::unique_ptr<KORU_Installer> KORU_MakeXelwayInstaller();
