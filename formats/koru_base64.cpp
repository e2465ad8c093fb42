// Base64 through OpenSSL's base64 filter (one line, no breaks), the buffer
// writer and the cloud envelope.
#include "formats/koru_base64.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "koru/koru_log.h"

namespace {

// Releases a filter chain on every path.
struct BioChain {
  // Stays null until BIO_push has joined both parts; until then the two BIOs have to be released
  // one by one.
  BIO* head = nullptr;
  ~BioChain() {
    if (head) BIO_free_all(head);
  }
};

}  // namespace

// Pushes the bytes through the base64 filter into a memory sink and hands out a malloc'ed copy,
// because the sink's memory goes with the chain on return. Every started group of three bytes
// gives four characters: 4 bytes become 8 characters, the last two being '='.
char* Base64Encoding(const unsigned char* bytes, int len, int* outlen) {
  KORU_LOG(ZONE_FUNC, "Entered ... +\n");
  if (outlen) *outlen = 0;
  if (!bytes || len < 1) {
    KORU_LOG(ZONE_FUNC, "Entered ... -\n");
    return nullptr;
  }
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* sink = BIO_new(BIO_s_mem());
  BioChain chain;
  if (!b64 || !sink) {
    BIO_free(b64);
    BIO_free(sink);
    return nullptr;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  chain.head = BIO_push(b64, sink);

  int done = 0;
  while (done < len) {
    int n = BIO_write(chain.head, bytes + done, len - done);
    if (n > 0) {
      done += n;
    } else if (!BIO_should_retry(chain.head)) {
      KORU_LOG(ZONE_ERR, "Base64 encoding failed");
      return nullptr;
    }
  }
  // The filter holds back an incomplete group of three bytes. Only the flush writes it out with
  // its padding, so the sink must not be read earlier.
  if (BIO_flush(chain.head) != 1) {
    KORU_LOG(ZONE_ERR, "Base64 encoding failed");
    return nullptr;
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(sink, &data);
  if (size <= 0 || !data) return nullptr;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!text) return nullptr;
  memcpy(text, data, static_cast<size_t>(size));
  text[size] = '\0';
  if (outlen) *outlen = static_cast<int>(size);
  KORU_LOG(ZONE_FUNC, "Entered ... -\n");
  return text;
}

// Reads from the filter until it delivers nothing more. The end of the text and a broken spot look
// the same here, so the bytes decoded before a broken spot are still returned.
unsigned char* Base64Decoding(const char* text, int len, int* outcount) {
  if (outcount) *outcount = 0;
  if (!text || !outcount || len < 1) return nullptr;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* source = BIO_new_mem_buf(text, len);
  BioChain chain;
  if (!b64 || !source) {
    BIO_free(b64);
    BIO_free(source);
    return nullptr;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  chain.head = BIO_push(b64, source);

  // Base64 never grows when decoded: the text's length bounds the result.
  unsigned char* out = static_cast<unsigned char*>(malloc(static_cast<size_t>(len)));
  if (!out) return nullptr;
  int total = 0;
  while (total < len) {
    int n = BIO_read(chain.head, out + total, len - total);
    if (n <= 0) break;
    total += n;
  }
  if (total == 0) {
    free(out);
    return nullptr;
  }
  *outcount = total;
  return out;
}

int writeBufferToFile(void* buf, int len, const char* path) {
  if (!buf || len <= 0) {
    KORU_LOG(ZONE_ERR, "Buffer is NULL");
    return -2;
  }
  int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Writing File = FAILED");
    // Past the argument check the buffer belongs to this function, so a failed open or a null path
    // must release it too.
    free(buf);
    return -2;
  }
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  size_t left = static_cast<size_t>(len);
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure; otherwise the loop could spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A full disk may only show at close; either way the file is incomplete
  // and must not be taken for the packet.
  if (close(fd) != 0) ok = false;
  free(buf);
  if (!ok) {
    KORU_LOG(ZONE_ERR, "Writing File = FAILED");
    return -2;
  }
  return 0;
}

std::string KORU_CloudEnvelope_Wrap(const std::string& base64) {
  return KORU_CLOUD_ENVELOPE_PREFIX + base64 + KORU_CLOUD_ENVELOPE_SUFFIX;
}

// The texts are not escaped, which suits base64 because its alphabet has neither quotes nor
// backslashes. An empty list gives {"data":[]}.
std::string KORU_CloudEnvelope_Wrap(const std::vector<std::string>& packets) {
  std::string text = "{\"data\":[";
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i) text += ',';
    text += '"';
    text += packets[i];
    text += '"';
  }
  text += "]}";
  return text;
}

// Walks from quote to quote and skips whatever stands between the elements, so a ']' inside quotes
// does not end the list. For ["AB",""] it returns two elements, "AB" and an empty one.
int KORU_CloudEnvelope_Unwrap(const std::string& text, std::vector<std::string>& packets) {
  packets.clear();
  size_t pos = text.find('[');
  if (text.empty() || pos == std::string::npos) return -2;
  ++pos;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ']') break;
    if (c != '"') {
      ++pos;
      continue;
    }
    size_t end = text.find('"', pos + 1);
    if (end == std::string::npos) {
      // The elements found so far are dropped, so a failure does not leave a partial list behind.
      packets.clear();
      return -2;
    }
    packets.emplace_back(text, pos + 1, end - pos - 1);
    pos = end + 1;
  }
  return 0;
}
