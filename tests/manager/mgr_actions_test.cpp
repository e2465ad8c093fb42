// The manager's operations on their own: the rotation of the
// consumer-update manifest around a download, the HMI texts of the result
// codes and the error-code message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "koru_test_env.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_files.h"
#include "message_trace.h"
#include "wex/qf_log.h"

using namespace koru_mgr_files;

namespace {
// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads it. An existing file is truncated; a failed open goes unreported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// Keeps an absent file ("-") apart from an empty one (""), which the last two rotation cases rely
// on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "-";  // absent
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

// Files before the rotation that precedes a download, the manifest the
// download brings, and the files after the comparison that follows it.
TEST(ManifestRotation, UnchangedManifestsKeepTheirReferenceChangedOnesDropIt) {
  struct Files {
    std::string bom, cache, prev, old;  // "-" absent
  };
  struct Case {
    const char* name;
    Files before;
    std::string fresh;  // written as the new manifest ("-": none arrives)
    Files after;
    // 0 also covers the cases with nothing to compare, an empty or missing new manifest among
    // them; -2 means the manifest changed and the cached packages were dropped.
    int compared;  // CompareManifestUpdateCache's result
    bool packagesKept;
  };
  // Third row traced: B is current and A is the older reference. The rotation moves B away, the
  // download brings A again, and since A is already known the files end as they began, B current
  // and A old, with the packages kept. In the fifth row C matches neither, so only C remains.
  const Case cases[] = {
      {"first consumer update", {"-", "-", "-", "-"}, "A", {"A", "-", "-", "-"}, 0, true},
      {"unchanged, no older reference", {"A", "-", "-", "-"}, "A", {"A", "-", "-", "-"}, 0, true},
      {"unchanged after an older reference came back", {"B", "-", "-", "A"}, "A", {"B", "-", "-", "A"}, 0, true},
      {"changed", {"A", "-", "-", "-"}, "B", {"B", "-", "-", "-"}, -2, false},
      {"changed after an older reference came back", {"B", "-", "-", "A"}, "C", {"C", "-", "-", "-"}, -2, false},
      {"empty new manifest", {"A", "-", "-", "-"}, "", {"", "A", "-", "-"}, 0, true},
      {"no manifest arrives", {"A", "-", "-", "-"}, "-", {"-", "A", "-", "-"}, 0, true},
  };
  qflog::EnableAllZones();
  testing_support::TestEnv env;
  mkdir("/fs/images", 0755);
  // Must succeed, so the cache directory cannot be left over from an earlier run with files in it.
  ASSERT_EQ(0, mkdir(KORU_CACHE_DIR, 0755));
  TORPAL_Mgr& mgr = *TORPAL_Mgr::GetInstance(nullptr);
  const std::string package = std::string(KORU_CACHE_DIR) + "a.tar.gz";
  auto put = [](const char* path, const std::string& text) {
    // Removing first clears what the previous case left, so "-" really means absent.
    unlink(path);
    if (text != "-") WriteFile(path, text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kCuBom, c.before.bom);
    put(kCuBomCache, c.before.cache);
    put(kCuBomPrev, c.before.prev);
    put(kCuBomOld, c.before.old);
    // Written anew for each case because a changed manifest deletes it.
    WriteFile(package, "p");
    // Succeeds even when there is no manifest to move, as in the first case.
    EXPECT_EQ(0, mgr.RenameWXManifestFile());
    EXPECT_EQ("-", ReadFile(kCuBom));
    put(kCuBom, c.fresh);
    EXPECT_EQ(c.compared, mgr.CompareManifestUpdateCache());
    EXPECT_EQ(c.after.bom, ReadFile(kCuBom));
    EXPECT_EQ(c.after.cache, ReadFile(kCuBomCache));
    EXPECT_EQ(c.after.prev, ReadFile(kCuBomPrev));
    EXPECT_EQ(c.after.old, ReadFile(kCuBomOld));
    // A deleted package reads as "-", which makes the right side false.
    EXPECT_EQ(c.packagesKept, ReadFile(package) == "p");
  }
}

TEST(ErrorCodes, EachCodeShowsItsTextOrNone) {
  // The gaps are 0, 1, 16, 20, 26 and everything above 27; the loop runs to 40 to cover codes past
  // the last text.
  const std::set<uint32_t> withText = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 21, 22, 23, 24, 25, 27};
  EXPECT_EQ("LST_ERR04", TORPAL_Mgr::koruReturnErrorCode(LST_ERR_NO_SECTION));
  EXPECT_EQ("MEM_ERR01", TORPAL_Mgr::koruReturnErrorCode(MEM_NOSPACE_TO_COPY));
  EXPECT_EQ("INSTL_ERR01", TORPAL_Mgr::koruReturnErrorCode(INSTALL_ERROR));
  EXPECT_EQ("BGMAP_ERR01", TORPAL_Mgr::koruReturnErrorCode(BGMAP_ERROR));
  for (uint32_t code = 0; code <= 40; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(withText.count(code) != 0, !TORPAL_Mgr::koruReturnErrorCode(code).empty());
  }
  // Drops the lines logged so far, so the one looked for below can only come from the next call.
  qflog::Clear();
  TORPAL_Mgr::koruReturnErrorCode(KORU_ERROR);
  EXPECT_TRUE(qflog::Contains("Error is KORU_ERROR. Hence no error code will be sent"));
}

// The text travels in 200 bytes, cut to 199 characters and a NUL; an empty
// text is not sent.
TEST(ErrorCodes, TheErrorCodeMessageHoldsAtMost199Characters) {
  testing_support::FakePeer hmi(KORU_HMI_NAME);
  fakes::MessageTrace trace;
  TORPAL_Mgr& mgr = *TORPAL_Mgr::GetInstance(nullptr);
  mgr.koru_show_errcode("");
  mgr.koru_show_errcode(std::string(250, 'x'));
  const auto sent = trace.To(KORU_HMI_NAME, KORU_MSG_ERROR_CODE);
  // Two calls but one message: the empty text sent nothing. The assertion also guards the access
  // to sent[0].
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(200u, sent[0].data.size());
  EXPECT_EQ(std::string(199, 'x'), sent[0].Text());
}
