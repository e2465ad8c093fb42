// The HTTP client against the scripted server: what a real server never
// sends on purpose (stalls, truncation, error pages, no length, a silent
// peer) and the exact requests the client makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.h"
#include "network/koru_download_manager.h"
#include "network_test_support.h"
#include "platform/koru_globals.h"  // json_msg, error_msges

using fakehttp::After;
using fakehttp::Length;
using fakehttp::Reply;
using fakehttp::Shape;
using nettest::Exists;
using nettest::Pattern;
using nettest::ReadFile;
using nettest::WriteFile;

namespace {

// Tests script m_server first, then fetch into m_dest and compare two things: the bytes the file
// ended up with and the requests the server logged. The inherited configuration allows two tries,
// so a test that wants one failure to show sets max_num_retry to 1 before it downloads.
class ScriptedDownload : public nettest::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
  }
  void TearDown() override {
    m_server.Stop();
    DownloadFixture::TearDown();
  }
  // A new manager per call leaves the file at m_dest as what one call hands to the next, so a
  // resume seen after a second Download was worked out from the file and not from a member.
  int32_t Download(const std::string& path) {
    Zell9DownLoadManager dm;
    return dm.Zell9DMFileDownLoad(m_server.Url(path).c_str(), m_dest.c_str());
  }
  // Drops the HEAD requests of the size query, so counts and Range checks concern transfers alone.
  // Tests that care about the HEAD read m_server.Requests() instead.
  std::vector<fakehttp::Request> Gets() const {
    std::vector<fakehttp::Request> out;
    for (const auto& r : m_server.Requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }

  fakehttp::Server m_server;
  // Larger than one receive buffer, so a transfer takes several blocks.
  const std::string m_source = Pattern(3 * 1024 * 1024 + 77);
};

TEST_F(ScriptedDownload, FreshDownloadIsTheSourceFromOneRequest) {
  m_server.AddFile("/pkg", m_source);
  EXPECT_EQ(0, Download("/pkg"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFile(m_dest) == m_source);
  auto gets = Gets();
  ASSERT_EQ(1u, gets.size());
  // With no file at m_dest there is no offset to resume from, so the header must be absent, not
  // "bytes=0-".
  EXPECT_FALSE(gets[0].HasHeader("Range"));
}

TEST_F(ScriptedDownload, StalledTryIsResumedFromWhatTheFileHolds) {
  // 1048576 + 4321 = 1052897 bytes, off any round block size, so an offset rounded to a block
  // would not match the Range expected below.
  const uint64_t k = 1024 * 1024 + 4321;
  m_server.AddFile("/pkg", m_source);
  Shape stall;
  stall.sendLimit = k;
  // The connection stays open without data, so the try ends by the low-speed abort of the test
  // configuration (under 1000 bytes a second for 1 second). The shape covers one answer; the
  // second try is served normally.
  stall.after = After::kStall;
  m_server.ShapeNext("/pkg", stall);

  EXPECT_EQ(0, Download("/pkg"));
  EXPECT_TRUE(ReadFile(m_dest) == m_source);
  auto gets = Gets();
  ASSERT_EQ(2u, gets.size());
  EXPECT_FALSE(gets[0].HasHeader("Range"));
  EXPECT_EQ("bytes=" + std::to_string(k) + "-", gets[1].Header("Range"));
  EXPECT_EQ(0, nettest::g_pauses.load()) << "a package download retries without pausing";
}

TEST_F(ScriptedDownload, TruncatedAnswerFailsAndTheNextCallResumes) {
  // With one try the cut is reported to the caller. With the usual two, the second try would
  // resume within the same call and hide it.
  m_cfg.max_num_retry = 1;
  const uint64_t k = 700000;
  m_server.AddFile("/pkg", m_source);
  Shape cut;
  cut.sendLimit = k;
  cut.after = After::kClose;
  m_server.ShapeNext("/pkg", cut);

  EXPECT_EQ(-1, Download("/pkg"));
  // A failed call keeps the 700000 bytes it received. They are the offset the next call asks from,
  // so deleting them on failure would break the resume.
  EXPECT_TRUE(ReadFile(m_dest) == m_source.substr(0, k));
  EXPECT_EQ(0, Download("/pkg"));
  EXPECT_TRUE(ReadFile(m_dest) == m_source);
  EXPECT_EQ("bytes=" + std::to_string(k) + "-", Gets().back().Header("Range"));
}

// The file holds bytes 0 to 3145804, so the resume asks for "bytes=3145805-", one past the end,
// and the server refuses the range. That refusal alone proves nothing; the HEAD that follows gives
// the size to compare with, and equal sizes turn the 416 into success.
TEST_F(ScriptedDownload, CompleteFileGets416AndTheSizeQueryConfirmsIt) {
  m_server.AddFile("/pkg", m_source);
  WriteFile(m_dest, m_source);
  EXPECT_EQ(0, Download("/pkg"));
  EXPECT_TRUE(ReadFile(m_dest) == m_source) << "neither the error page nor the query's headers are appended";
  auto log = m_server.Requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("GET", log[0].method);
  EXPECT_EQ("bytes=" + std::to_string(m_source.size()) + "-", log[0].Header("Range"));
  EXPECT_EQ("HEAD", log[1].method);
}

// In the first case 836 cached bytes are a true start of the 1000, yet the range is refused and
// the sizes differ. In the second the offset 1200 lies past the end of a 1000-byte package. Both
// files are removed, because keeping one would bring the same refusal on every later call.
TEST_F(ScriptedDownload, A416IsCompleteOnlyWhenTheFileHasTheServersSize) {
  // The package as the server has it now, and the file the cache holds.
  struct Case {
    const char* name;
    std::string cached;
    bool refuseRange;  // the server refuses a range inside its file
  };
  const std::string package = Pattern(1000, 5);
  const Case cases[] = {
      {"an error page for a range inside the file", package.substr(0, 836), true},
      {"a package that became shorter on the server", Pattern(1200, 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case starts with an empty request log and no shapes left over from the case
    // before.
    fakehttp::Server server;
    ASSERT_TRUE(server.Start());
    server.AddFile("/pkg", package);
    Shape refuse;
    refuse.refuseRange = c.refuseRange;
    server.ShapeNext("/pkg", refuse);
    WriteFile(m_dest, c.cached);
    Zell9DownLoadManager dm;
    // The call that discards the file still reports failure; it does not start over by itself,
    // though two tries are configured.
    EXPECT_EQ(-1, dm.Zell9DMFileDownLoad(server.Url("/pkg").c_str(), m_dest.c_str()));
    EXPECT_FALSE(Exists(m_dest)) << "a file the server cannot resume is no start of its package";

    // The next call starts afresh and gets the package.
    Zell9DownLoadManager again;
    EXPECT_EQ(0, again.Zell9DMFileDownLoad(server.Url("/pkg").c_str(), m_dest.c_str()));
    EXPECT_TRUE(ReadFile(m_dest) == package);
    EXPECT_FALSE(server.Requests().back().HasHeader("Range"));
  }
}

// The body is 1007 bytes and the reply already states that length, so the added field makes a
// pair: 1000 and 1007 conflict and the answer is refused, while 1007 twice agrees and is accepted.
// The size query follows the same rule and gives 0 for a conflict.
TEST_F(ScriptedDownload, AnAnswerWithTwoDifferentLengthsIsRefused) {
  struct Case {
    const char* name;
    const char* field;  // a second length field beside the body's own
    const char* value;
    int32_t result;
    double size;  // what the size query makes of the same answer
  };
  const std::string body = Pattern(1007, 8);
  const Case cases[] = {
      {"a shorter length first", "Content-Length", "1000", -1, 0},
      {"a longer length first", "Content-Length", "2000", -1, 0},
      {"a lower-case name is the same field", "content-length", "1000", -1, 0},
      {"the same length twice", "Content-Length", "1007", 0, 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left in place would turn the request into a resume, and this test is about whole
    // answers.
    unlink(m_dest.c_str());
    fakehttp::Server server;
    ASSERT_TRUE(server.Start());
    Reply r;
    r.headers.emplace_back(c.field, c.value);
    r.body = body;
    // The one reply listed serves both the download and the size query after it, so the two
    // methods judge the same headers.
    server.AddReplies("/pkg", {r});
    Zell9DownLoadManager dm;
    EXPECT_EQ(c.result, dm.Zell9DMFileDownLoad(server.Url("/pkg").c_str(), m_dest.c_str()));
    if (c.result == 0) {
      EXPECT_TRUE(ReadFile(m_dest) == body);
    } else {
      EXPECT_FALSE(Exists(m_dest)) << "nothing of such an answer reaches the file";
    }
    Zell9DownLoadManager query;
    EXPECT_EQ(c.size, query.Zell9DMFileGetFileSize(server.Url("/pkg").c_str()));
  }
}

// Each case starts from a 5000-byte partial file, so the request is a resume and an error body
// written by mistake would show as extra bytes at the end. The partial file must outlive the
// error, since a later call can still resume from it.
TEST_F(ScriptedDownload, AnswersThatAreNotThePackageNeverReachTheFile) {
  struct Case {
    const char* name;
    int status;
    size_t requests;  // an error answer is not retried; a refused range is
  };
  const Case cases[] = {
      {"not found", 404, 1}, {"server error", 500, 1}, {"forbidden", 403, 1},
      {"unavailable", 503, 1}, {"redirect", 302, 1},   {"version", 505, 1},
  };
  const std::string partial = m_source.substr(0, 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehttp::Server server;
    ASSERT_TRUE(server.Start());
    Reply r;
    r.status = c.status;
    r.body = "<html><body>an error page with a length of its own</body></html>\n";
    // Sent with every status, but it matters for the 302: /elsewhere holds the real package, so a
    // client that followed the redirect would make a second request and the file would grow.
    r.headers.emplace_back("Location", server.Url("/elsewhere"));
    server.AddReplies("/pkg", {r});
    server.AddFile("/elsewhere", m_source);
    WriteFile(m_dest, partial);
    // A global that gathers text, so it is emptied before the call for the comparison below to see
    // this case's note alone.
    error_msges.clear();
    Zell9DownLoadManager dm;
    EXPECT_EQ(-1, dm.Zell9DMFileDownLoad(server.Url("/pkg").c_str(), m_dest.c_str()));
    EXPECT_TRUE(ReadFile(m_dest) == partial);
    EXPECT_EQ(c.requests, server.RequestCount());
    // Of these statuses, 505 is the one that leaves a note for the user; the others fail without
    // text.
    EXPECT_EQ(c.status == 505 ? "Invalid URL\n" : "", error_msges);
  }
}

// A server that ignores Range answers with the whole package from byte 0. Appended to the 5000
// bytes on disk it would make a file of 3150805 bytes with its start doubled, so the answer has to
// be refused before its body is written.
TEST_F(ScriptedDownload, ServerIgnoringTheRangeNeverAppendsItsBody) {
  const std::string partial = m_source.substr(0, 5000);
  m_server.AddFile("/pkg", m_source);
  Shape ignore;
  ignore.ignoreRange = true;
  m_server.ShapeNext("/pkg", ignore);
  // Shaped twice because a shape covers one answer and the configuration allows two tries;
  // otherwise the second try would get a proper partial answer and succeed.
  m_server.ShapeNext("/pkg", ignore);
  WriteFile(m_dest, partial);
  EXPECT_EQ(-1, Download("/pkg"));
  EXPECT_TRUE(ReadFile(m_dest) == partial);
  EXPECT_EQ(2u, Gets().size()) << "each try is refused, the tries are not cut short";
}

// Success needs a length to check the received bytes against. Without one, a connection closed
// early looks the same as a finished transfer, so the result is -1 even though the server sent
// everything.
TEST_F(ScriptedDownload, CompletenessFollowsTheAnnouncedLength) {
  struct Case {
    const char* name;
    Length length;
    int32_t result;
  };
  // Field names are case-insensitive: a lower-case length is a length.
  const Case cases[] = {
      {"standard", Length::kStandard, 0},
      {"lower-case", Length::kLowerCase, 0},
      {"none: every byte arrives, but nothing to check them against", Length::kNone, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(m_dest.c_str());
    fakehttp::Server server;
    ASSERT_TRUE(server.Start());
    server.AddFile("/pkg", m_source);
    Shape s;
    s.length = c.length;
    server.ShapeNext("/pkg", s);
    // A size query just before sees a length; the download's own answer
    // must not borrow it.
    Zell9DownLoadManager query;
    EXPECT_EQ(static_cast<double>(m_source.size()), query.Zell9DMFileGetFileSize(server.Url("/pkg").c_str()));
    Zell9DownLoadManager dm;
    EXPECT_EQ(c.result, dm.Zell9DMFileDownLoad(server.Url("/pkg").c_str(), m_dest.c_str()));
    // Content is checked for successful cases only; what a refused transfer leaves in the file is
    // not fixed here.
    if (c.result == 0) {
      EXPECT_TRUE(ReadFile(m_dest) == m_source);
    }
  }
}

// The server sets the stop flag from its own thread of events once 1 MiB is out, while the client
// is receiving. A second try is configured, but a stop is not a fault to retry, so the log must
// hold one request.
TEST_F(ScriptedDownload, StopDuringTransferEndsItAfterOneRequest) {
  const uint64_t k = 1024 * 1024;
  m_server.AddFile("/pkg", m_source);
  Shape stopAfterK;
  stopAfterK.sendLimit = k;
  stopAfterK.onLimit = [] { Zell9DownLoadManager::StopDownload(); };
  m_server.ShapeNext("/pkg", stopAfterK);

  EXPECT_EQ(-1, Download("/pkg"));
  EXPECT_EQ(1u, m_server.RequestCount());
  // How much was accepted before the flag was noticed depends on timing, so the test fixes no
  // size: it asks for less than the package and for an exact prefix of it.
  const std::string got = ReadFile(m_dest);
  EXPECT_LT(got.size(), m_source.size());
  EXPECT_TRUE(got == m_source.substr(0, got.size())) << "what was accepted is the package's start";
  EXPECT_EQ(1, bStopDownload.load()) << "the flag stays for the installer to clear";
}

// The flag is looked at when data arrives, not before the request: the server still logs one GET,
// and the first block is refused before a file appears.
TEST_F(ScriptedDownload, StopBeforeTheCallRefusesTheFirstBlock) {
  m_server.AddFile("/pkg", m_source);
  Zell9DownLoadManager::StopDownload();
  EXPECT_EQ(-1, Download("/pkg"));
  EXPECT_FALSE(Exists(m_dest));
  EXPECT_EQ(1u, m_server.RequestCount());
}

// libcurl itself can speak these schemes. The file: URL is the telling case, as it needs no server
// and would fill m_dest at once if it were allowed.
TEST_F(ScriptedDownload, OnlyHttpIsSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/pkg", "gopher://127.0.0.1/pkg"}) {
    SCOPED_TRACE(url);
    Zell9DownLoadManager dm;
    EXPECT_EQ(-1, dm.Zell9DMFileDownLoad(url, m_dest.c_str()));
    EXPECT_FALSE(Exists(m_dest));
  }
}

// The result is a double with three kinds of answer: the length, -1 when a good answer states
// none, and 0 when there is no usable answer (an error status or no connection). Callers must tell
// -1 from 0.
TEST_F(ScriptedDownload, SizeQuery) {
  Reply noLength;
  noLength.length = Length::kNone;
  m_server.AddReplies("/nolength", {noLength});
  Reply sized;
  sized.body = std::string(1234, 'x');
  m_server.AddReplies("/sized", {sized});
  struct Case {
    std::string url;
    double size;
    int pauses;
  };
  const Case cases[] = {
      {m_server.Url("/sized"), 1234, 0},
      {m_server.Url("/nolength"), -1, 0},
      {m_server.Url("/missing"), 0, 0},  // the length of an error page is not the package's
      {"http://127.0.0.1:1/pkg", 0, 2},  // refused: two tries, a pause after each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Reset per case, while g_pausedSeconds runs on, so the sum after the loop covers all four
    // cases.
    nettest::g_pauses = 0;
    Zell9DownLoadManager dm;
    EXPECT_EQ(c.size, dm.Zell9DMFileGetFileSize(c.url.c_str()));
    EXPECT_EQ(c.pauses, nettest::g_pauses.load());
  }
  // The two pauses of the refused connection add up to 80 seconds asked for. CountPause records
  // them without sleeping.
  EXPECT_EQ(80u, nettest::g_pausedSeconds.load());
  for (const auto& r : m_server.Requests()) EXPECT_EQ("HEAD", r.method);
}

// A negative number of tries means none, not unlimited: no request goes out, and the methods
// return what they hold before a first try, which is -1 for the download, 0 for the size and 2 for
// both POSTs.
TEST_F(ScriptedDownload, TriesBelowOneSendNothing) {
  m_cfg.max_num_retry = -1;
  m_server.AddFile("/pkg", m_source);
  Zell9DownLoadManager dm;
  EXPECT_EQ(-1, dm.Zell9DMFileDownLoad(m_server.Url("/pkg").c_str(), m_dest.c_str()));
  EXPECT_EQ(0, dm.Zell9DMFileGetFileSize(m_server.Url("/pkg").c_str()));
  EXPECT_EQ(2, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), "/tmp/answer"));
  EXPECT_EQ(2, dm.Zell9DM_Post_DIL(m_server.Url("/cu").c_str()));
  EXPECT_EQ(0u, m_server.RequestCount());
}

// ---------------------------------------------------------------------------
// The POSTs.

class ScriptedPost : public ScriptedDownload {
 protected:
  const std::string m_answer = "/fs/images/koru_cache/ODL";
};

// The body is taken from the global json_msg, so it has to be set before the call, and it is
// cleared at the end to keep 2 MiB out of later tests.
TEST_F(ScriptedPost, CarriesTheListedHeadersAndTheBodyAsIs) {
  // Large enough that libcurl would otherwise ask "Expect: 100-continue".
  json_msg = "{\"data\":[\"" + std::string(2 * 1024 * 1024, 'A') + "\"]}";
  Reply answer;
  answer.body = "{\"data\":[\"answer\"]}";
  m_server.AddReplies("/cu", {answer});
  Zell9DownLoadManager dm;
  EXPECT_EQ(0, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), m_answer.c_str()));
  EXPECT_EQ(answer.body, ReadFile(m_answer));
  ASSERT_EQ(1u, m_server.RequestCount());
  const auto req = m_server.Requests()[0];
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("application/json", req.Header("Accept"));
  EXPECT_EQ("application/json", req.Header("Content-Type"));
  EXPECT_EQ("utf-8", req.Header("charsets"));
  EXPECT_FALSE(req.HasHeader("Expect"));
  EXPECT_TRUE(req.body == json_msg);
  json_msg.clear();
}

// The first try delivers 12 bytes, {"data":["fi, and is cut; the second is complete. The file must
// then hold the second body alone, so each try has to start it from empty instead of appending.
TEST_F(ScriptedPost, AnswerFileHoldsOnlyTheLastTrysBody) {
  json_msg = "{\"data\":[\"x\"]}";
  Reply cut;
  cut.body = "{\"data\":[\"first answer, cut short\"]}";
  cut.sendLimit = 12;
  cut.after = After::kClose;
  Reply whole;
  whole.status = 500;  // a status is no failure: its body is the answer
  whole.body = "{\"data\":[\"second\"]}";
  m_server.AddReplies("/cu", {cut, whole});
  // These 49 characters are longer than the 19 of the final answer, so writing over them without
  // truncating would leave a visible tail.
  WriteFile(m_answer, "an answer of an earlier run that must not survive");
  Zell9DownLoadManager dm;
  EXPECT_EQ(0, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), m_answer.c_str()));
  EXPECT_EQ(whole.body, ReadFile(m_answer));
  EXPECT_EQ(2u, m_server.RequestCount());
  // One failed try, one pause. Unlike a package download, which retries at once, a POST waits
  // before it tries again.
  EXPECT_EQ(1, nettest::g_pauses.load());
  EXPECT_EQ(500, dm.LastHttpCode());
  json_msg.clear();
}

// libcurl reports a low-speed abort and an elapsed time limit with the same code, so this shows
// that the call ends and how it is reported, not which limit ended it.
TEST_F(ScriptedPost, SilentServerEndsByTheTimeOut) {
  m_cfg.max_num_retry = 1;
  m_server.SetSilent(true);
  json_msg = "{}";
  Zell9DownLoadManager dm;
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), m_answer.c_str()));
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, dm.Zell9DM_Post_DIL(m_server.Url("/cu").c_str()));
  json_msg.clear();
}

TEST_F(ScriptedPost, OversizedAnswerFailsTheTry) {
  m_cfg.max_num_retry = 1;
  Reply huge;
  // One byte past the limit. Refusing data in the write callback is what makes libcurl return
  // CURLE_WRITE_ERROR, which both methods pass on to the caller.
  huge.body = std::string(KORU_HTTP_ANSWER_MAX + 1, 'a');
  m_server.AddReplies("/cu", {huge});
  Zell9DownLoadManager dm;
  EXPECT_EQ(CURLE_WRITE_ERROR, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), m_answer.c_str()));
  EXPECT_EQ(CURLE_WRITE_ERROR, dm.Zell9DM_WiFiProv_BOM(m_server.Url("/cu").c_str(), "/tmp/Prov_BOM.lst"));
}

// The same flag that makes a package download fail at its first block must leave the two POSTs and
// the provisioning GET untouched, so all three return 0 with it set.
TEST_F(ScriptedPost, StopFlagGovernsPackageDownloadsOnly) {
  Zell9DownLoadManager::StopDownload();
  Reply answer;
  answer.body = "[ZELLMk] a manifest";
  m_server.AddReplies("/cu", {answer});
  m_server.AddReplies("/getswlist.aspx", {answer});
  Zell9DownLoadManager dm;
  EXPECT_EQ(0, dm.Zell9DM_WiFi_Consumer_Update(m_server.Url("/cu").c_str(), m_answer.c_str()));
  EXPECT_EQ(answer.body, ReadFile(m_answer));
  EXPECT_EQ(0, dm.Zell9DM_Post_DIL(m_server.Url("/cu").c_str()));
  EXPECT_EQ(0, dm.Zell9DM_WiFiProv_BOM(m_server.Url("/getswlist.aspx?vin=V&esn=E").c_str(), "/tmp/Prov_BOM.lst"));
  EXPECT_EQ(answer.body, ReadFile("/tmp/Prov_BOM.lst"));
  // The reply was registered under the bare path; the query string has to reach the server
  // unchanged.
  EXPECT_EQ("vin=V&esn=E", m_server.Requests().back().query);
}

// A completed transfer returns 0 whatever its status, so the 505 shows in LastHttpCode() and
// error_msges. The package download treats the same status as a failure.
TEST_F(ScriptedPost, ProvisioningGetIsOneTryAnd505IsNoted) {
  Reply r;
  r.status = 505;
  r.body = "bad version";
  m_server.AddReplies("/getswlist.aspx", {r});
  error_msges.clear();
  Zell9DownLoadManager dm;
  EXPECT_EQ(0, dm.Zell9DM_WiFiProv_BOM(m_server.Url("/getswlist.aspx").c_str(), "/tmp/Prov_BOM.lst"));
  EXPECT_EQ(505, dm.LastHttpCode());
  EXPECT_EQ("Invalid URL\n", error_msges);
  EXPECT_EQ(1u, m_server.RequestCount());
  error_msges.clear();
}

}  // namespace
