// Base64 helpers, the buffer writer and the cloud envelope.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "wex/qf_log.h"

namespace {

// A null result must come with length 0 and is returned as "<null>", which cannot be mistaken for
// encoded text because '<' is not a Base64 character. The length starts at -1 so that a call which
// leaves it unset fails the checks.
std::string Encode(const std::string& in) {
  int n = -1;
  char* t = Base64Encoding(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), &n);
  if (!t) {
    EXPECT_EQ(0, n);
    return "<null>";
  }
  std::string s(t, static_cast<size_t>(n));
  // The text is NUL-terminated and the reported length leaves the terminator out: "Zg==" gives 4.
  EXPECT_EQ(strlen(t), static_cast<size_t>(n));
  free(t);
  return s;
}

// Null and zero decoded bytes both come back as an empty string, so a test that must tell them
// apart passes isNull.
std::string Decode(const std::string& in, bool* isNull = nullptr) {
  int n = -1;
  unsigned char* b = Base64Decoding(in.data(), static_cast<int>(in.size()), &n);
  if (isNull) *isNull = (b == nullptr);
  std::string s;
  if (b) s.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
  else EXPECT_EQ(0, n);
  free(b);
  return s;
}

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(v.second, Encode(v.first));
    EXPECT_EQ(v.first, Decode(v.second));
  }
  // The empty input has nothing to encode: no text, length 0.
  EXPECT_EQ("<null>", Encode(""));
  bool isNull = false;
  EXPECT_EQ("", Decode("", &isNull));
  EXPECT_TRUE(isNull);
  int n = -1;
  // Valid text still gives null when there is no place for the length. A null input with a
  // non-zero length gives null and sets the length to 0.
  EXPECT_EQ(nullptr, Base64Decoding("Zg==", 4, nullptr));
  EXPECT_EQ(nullptr, Base64Encoding(nullptr, 5, &n));
  EXPECT_EQ(0, n);
}

TEST(Base64, OneLineAtAnyLengthAndRoundTrips) {
  std::mt19937 rng(5);
  for (size_t size : {100u, 3000u}) {
    std::string in(size, '\0');
    for (auto& c : in) c = static_cast<char>(rng());
    std::string text = Encode(in);
    // Each started group of 3 bytes becomes 4 characters: 100 bytes make 34 groups and 136
    // characters, 3000 bytes make 1000 groups and 4000 characters.
    EXPECT_EQ(4 * ((size + 2) / 3), text.size());
    EXPECT_EQ(std::string::npos, text.find('\n'));
    EXPECT_EQ(in, Decode(text));
  }
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 to 1000; zero is left out because empty input has no text to decode
    // again.
    std::string in(1 + rng() % 1000, '\0');
    for (auto& c : in) c = static_cast<char>(rng());
    ASSERT_EQ(in, Decode(Encode(in)));
  }
}

TEST(Base64, BrokenTextGivesFewerBytesOrNone) {
  // 60 is a multiple of 3, so good has 80 characters and no padding. The foreign character goes in
  // after 20 of them, that is after five whole groups or 15 bytes. How many bytes are still
  // decoded is left open, as long as it is under 60.
  std::string good = Encode(std::string(60, 'q'));
  std::string withBreak = good.substr(0, 20) + "\n" + good.substr(20);
  std::string withStar = good.substr(0, 20) + "*" + good.substr(20);
  EXPECT_LT(Decode(withBreak).size(), 60u);
  EXPECT_LT(Decode(withStar).size(), 60u);
  bool isNull = false;
  Decode("****", &isNull);
  EXPECT_TRUE(isNull);
}

TEST(WriteBufferToFile, WritesAndTakesTheBuffer) {
  // The writer takes the buffer over, so it has to come from malloc and must not be used or freed
  // here after the call.
  char* buf = static_cast<char*>(malloc(5));
  memcpy(buf, "hello", 5);
  EXPECT_EQ(0, writeBufferToFile(buf, 5, "/tmp/out.txt"));  // released inside (ASan checks)
  EXPECT_EQ("hello", ReadFile("/tmp/out.txt"));
}

TEST(WriteBufferToFile, RefusalsLeaveTheFileAlone) {
  {
    std::ofstream f("/tmp/keep.txt");
    f << "old";
  }
  int n = -1;
  char* nothing = Base64Encoding(reinterpret_cast<const unsigned char*>(""), 0, &n);
  // The encoder's null and 0 for empty input can go straight to the writer, which refuses them
  // before the old content is lost.
  EXPECT_EQ(-2, writeBufferToFile(nothing, n, "/tmp/keep.txt"));
  EXPECT_TRUE(qflog::Contains("Buffer is NULL"));
  char stackBuf[4] = "abc";
  EXPECT_EQ(-2, writeBufferToFile(stackBuf, 0, "/tmp/keep.txt"));  // not released: len 0
  EXPECT_EQ("old", ReadFile("/tmp/keep.txt"));

  char* buf = static_cast<char*>(malloc(3));
  // The missing directory makes the write fail, and the test does not free buf afterwards: the
  // buffer is handed over on this path too.
  EXPECT_EQ(-2, writeBufferToFile(buf, 3, "/tmp/no/such/dir/x.txt"));
  EXPECT_TRUE(qflog::Contains("Writing File = FAILED"));
}

// A file that cannot take every byte (full disk, here a file-size limit) is
// a failure, not a truncated packet reported as written.
TEST(WriteBufferToFile, ShortWriteFails) {
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored the write fails with an error instead, which the function can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {100, 100};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  char* buf = static_cast<char*>(malloc(1000));
  memset(buf, 'x', 1000);
  // Another test provokes the same message, so the log is emptied to tie the line found below to
  // this call.
  qflog::Clear();
  EXPECT_EQ(-2, writeBufferToFile(buf, 1000, "/tmp/big.txt"));
  EXPECT_TRUE(qflog::Contains("Writing File = FAILED"));
}

TEST(CloudEnvelope, WrapsOnePacketExactly) {
  std::string text = Encode("some packet bytes");
  std::string env = KORU_CloudEnvelope_Wrap(text);
  EXPECT_EQ("{\"data\":[\"" + text + "\"]}", env);
  // The fixed frame is 13 characters: 10 before the text, from the opening brace to the quote, and
  // 3 after it.
  EXPECT_EQ(text.size() + 13, env.size());
  EXPECT_EQ(env, KORU_CloudEnvelope_Wrap(std::vector<std::string>{text}));
}

// Several ZellP packets travel in one envelope and come out intact.
TEST(CloudEnvelope, SeveralPacketsRoundTrip) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<std::string> payloads = {"first", "", "third packet, with a comma", std::string(300, 'z')};
  std::vector<std::string> texts;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // An empty payload is sent as one 0 byte; the comparison after decoding makes the same
    // substitution.
    std::string pl = payloads[i].empty() ? std::string(1, '\0') : payloads[i];
    zellp_packet p{};
    p.security_mode = ZELLP_MODE_SIGN;
    p.high_bandwidth = 1;
    p.response_req = 1;
    p.service_type = 1;
    p.msg_id_module = static_cast<uint32_t>(i);
    p.payload = reinterpret_cast<uint8_t*>(&pl[0]);
    p.payload_size = p.payload_alloc_size = static_cast<uint32_t>(pl.size());
    std::vector<uint8_t> wire(pl.size() + ZELLP_MAX_OVERHEAD);
    // len goes in as the room in the buffer and comes back as the packet's real length.
    uint32_t len = static_cast<uint32_t>(wire.size());
    ASSERT_EQ(ZELLP_OK, zellp_encode_packet(wire.data(), &len, &p, key));
    texts.push_back(Encode(std::string(reinterpret_cast<char*>(wire.data()), len)));
  }
  texts.push_back("");  // an empty element is kept as such
  std::string env = KORU_CloudEnvelope_Wrap(texts);

  std::vector<std::string> out;
  ASSERT_EQ(0, KORU_CloudEnvelope_Unwrap(env, out));
  ASSERT_EQ(texts, out);
  for (size_t i = 0; i < payloads.size(); ++i) {
    std::string wire = Decode(out[i]);
    zellp_packet d{};
    // The decoder writes into memory supplied here. The size of the whole packet is enough for the
    // payload inside it, and payload_alloc_size passes that limit on.
    std::vector<uint8_t> back(wire.size());
    d.payload = back.data();
    d.payload_alloc_size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(ZELLP_OK, zellp_decode_packet(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<uint32_t>(wire.size()), &d, key));
    EXPECT_EQ(i, d.msg_id_module);
    std::string pl = payloads[i].empty() ? std::string(1, '\0') : payloads[i];
    EXPECT_EQ(pl, std::string(reinterpret_cast<char*>(back.data()), d.payload_size));
  }

  // Blanks and line ends between the elements do not matter.
  ASSERT_EQ(0, KORU_CloudEnvelope_Unwrap("{ \"data\" : [ \"QQ==\" ,\r\n \"Qg==\" ] }\n", out));
  EXPECT_EQ((std::vector<std::string>{"QQ==", "Qg=="}), out);
}

TEST(CloudEnvelope, MalformedAnswersAreRefused) {
  // Stale content shows that a refusal empties the list. A string in place of the array and an
  // array cut off inside its first element are refused, while an empty array is valid and gives 0
  // with no elements.
  std::vector<std::string> out = {"stale"};
  EXPECT_EQ(-2, KORU_CloudEnvelope_Unwrap("", out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(-2, KORU_CloudEnvelope_Unwrap("{\"data\":\"QQ==\"}", out));
  EXPECT_EQ(-2, KORU_CloudEnvelope_Unwrap("{\"data\":[\"QQ==", out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, KORU_CloudEnvelope_Unwrap("{\"data\":[]}", out));
  EXPECT_TRUE(out.empty());
}
