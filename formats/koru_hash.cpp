/*
 * Computes the SHA-256 of a file or block device as hexadecimal text, compares two such texts and
 * classifies a file name by the extension it contains. The hash is built in two stages on one
 * descriptor: whole 512-byte blocks go through the platform's block read, then the rest is fetched
 * with an ordinary seek and read. Both stages feed the same digest context in file order. Failures
 * surface as an empty text, so a caller has to test for that before using a hash.
 */
#include "formats/koru_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "qnx/qnx_stubs.h"

namespace {

constexpr size_t kBufferSize = KORU_HASH_BLOCK_SIZE * KORU_HASH_BLOCKS_PER_READ;  // 32 KiB

// Reads `count` blocks of 512 bytes starting at block `first` with the
// platform's block read: the number of whole blocks read, or -1.
int ReadBlocks(int fd, uint64_t first, uint32_t count, unsigned char* buffer) {
  // The block number is passed on as an unsigned int; a larger one would be cut off and address
  // the wrong block. With 512-byte blocks the limit lies at 2 TiB.
  if (first > UINT32_MAX) return -1;  // beyond what a block number addresses
  return readblock(fd, KORU_HASH_BLOCK_SIZE, static_cast<unsigned>(first), static_cast<int>(count), buffer);
}

// Reads exactly `length` bytes at the current position; false on a short read.
bool ReadExactly(int fd, unsigned char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, buffer + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Closes the descriptor on each return path of the hash calculation; a negative one, from a failed
// open, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string ToHex(const unsigned char* digest, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace

// Example with 100000 bytes: 195 whole blocks are read as 64, 64, 64 and 3, which covers 99840
// bytes, and the last 160 bytes are read from offset 99840.
std::string KORU_Calculate_Hash_Value(const char* path) {
  KORU_LOG_ENTER();
  const char* shown = path ? path : "(null)";
  int fd = path ? open(path, O_RDONLY | O_LARGEFILE) : -1;
  FdCloser closer{fd};
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: opening a file / stat failed: %s\n", shown);
    KORU_LOG_EXIT();
    return std::string();
  }

  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // The status of a device does not give its length reliably on every
    // driver; the device itself does.
    off_t end = lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  if (size == 0) {
    KORU_LOG_EXIT();
    return std::string();
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    KORU_LOG(ZONE_ERR, "SWHOOK::Failed to read : %s\n", shown);
    KORU_LOG_EXIT();
    return std::string();
  }

  std::vector<unsigned char> buffer(kBufferSize);
  uint64_t block = 0;
  uint64_t remaining = size;
  while (remaining >= KORU_HASH_BLOCK_SIZE) {
    uint64_t whole = remaining / KORU_HASH_BLOCK_SIZE;
    uint32_t count = static_cast<uint32_t>(whole < KORU_HASH_BLOCKS_PER_READ ? whole : KORU_HASH_BLOCKS_PER_READ);
    memset(buffer.data(), 0, buffer.size());
    int got = ReadBlocks(fd, block, count, buffer.data());
    // A short block read ends the calculation, since hashing the zeroed rest of the buffer would
    // give a plausible but wrong hash.
    if (got != static_cast<int>(count)) {
      KORU_LOG(ZONE_ERR, "SWHOOK::Failed to read : %s\n", shown);
      KORU_LOG_EXIT();
      return std::string();
    }
    size_t bytes = static_cast<size_t>(count) * KORU_HASH_BLOCK_SIZE;
    EVP_DigestUpdate(ctx.get(), buffer.data(), bytes);
    block += count;
    remaining -= bytes;
  }

  if (remaining > 0) {
    // The tail is read at the file position, while the block reads go by block number, so the
    // position is set explicitly to the first byte not yet hashed.
    off_t offset = static_cast<off_t>(block * KORU_HASH_BLOCK_SIZE);
    if (lseek(fd, offset, SEEK_SET) != offset) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to seek %s to read data", shown);
      KORU_LOG_EXIT();
      return std::string();
    }
    memset(buffer.data(), 0, buffer.size());
    if (!ReadExactly(fd, buffer.data(), static_cast<size_t>(remaining))) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to read data from %s", shown);
      KORU_LOG_EXIT();
      return std::string();
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(remaining));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    KORU_LOG(ZONE_ERR, "SWHOOK::Failed to read : %s\n", shown);
    KORU_LOG_EXIT();
    return std::string();
  }
  std::string text = ToHex(digest, length);
  KORU_LOG(ZONE_INFO, "SWHOOK::Calculated Hash value is %s", text.c_str());
  KORU_LOG_EXIT();
  return text;
}

// Null counts as the empty text, so null and "" match. Two failed hash calculations would
// therefore also compare equal.
int KORU_Compare_Hash_Value(const char* a, const char* b) {
  std::string first = a ? a : "";
  std::string second = b ? b : "";
  if (first == second) {
    KORU_LOG(ZONE_INFO, "SWHOOK::hashed values matched.");
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "SWHOOK::hashed values do not match.");
  return eKoruStatusFail;
}

int KORU_Get_Security_Type(const char* name) {
  struct Row {
    const char* extension;
    int type;
    const char* text;
  };
  // The order of the rows decides when a name holds several extensions: "a.tar.gz.enc" is an ENC
  // file because ".enc" stands before ".tar.gz".
  static const Row kRows[] = {
      {".lst", KORU_SECTYPE_LST, "LST File"}, {".der", KORU_SECTYPE_DER, "DER File"},
      {".enc", KORU_SECTYPE_ENC, "ENC File"}, {".tar.gz", KORU_SECTYPE_TAR, "TAR File"},
      {".tar", KORU_SECTYPE_TAR, "TAR File"}, {".xml", KORU_SECTYPE_XML, "xml File"},
      {".pfx", KORU_SECTYPE_PFX, "PFX File"},
  };
  const char* text = name ? name : "";
  KORU_LOG(ZONE_INFO, "File Ext %s", text);
  for (const Row& row : kRows) {
    // Looks for the extension anywhere in the name, so "a.xml.bak" still counts as XML.
    if (strstr(text, row.extension)) {
      KORU_LOG(ZONE_INFO, "%s", row.text);
      return row.type;
    }
  }
  KORU_LOG(ZONE_INFO, "Invalid Security Type");
  return KORU_SECTYPE_INVALID;
}
