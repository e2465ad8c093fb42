// SHA-256 hashes of files and block devices as text, their comparison, and
// the classification of a file name by its extension.
//
// A hash text is the 32 digest bytes as 64 lower-case hexadecimal digits,
// without separators or line end. The empty text means "no hash": the file
// could not be read, or it is empty; every check treats it as a failure.
#pragma once

#include <cstdint>
#include <string>

// Security types of a file name (the first extension found anywhere in the
// name, case-sensitive, decides).
enum KORU_SecurityType : int {
  KORU_SECTYPE_LST = 0,      // ".lst"
  KORU_SECTYPE_TAR = 1,      // ".tar.gz" or ".tar"
  KORU_SECTYPE_ENC = 2,      // ".enc"
  KORU_SECTYPE_DER = 3,      // ".der"
  KORU_SECTYPE_XML = 4,      // ".xml"
  KORU_SECTYPE_PFX = 5,      // ".pfx"
  KORU_SECTYPE_INVALID = 6,  // none of these
};

// Bytes hashed per block read and blocks per read (32 KiB buffer).
constexpr uint32_t KORU_HASH_BLOCK_SIZE = 512;
constexpr uint32_t KORU_HASH_BLOCKS_PER_READ = 64;

// SHA-256 of the file's (or block device's) bytes as hash text; the empty
// text on any failure (logged) and for an empty file (not logged). Reads in
// 512-byte blocks, at most 64 at a time, then the last bytes that do not
// fill a block; memory use does not depend on the size.
std::string KORU_Calculate_Hash_Value(const char* path);

// 0 when both texts are equal byte for byte (two empty texts are equal), -2
// otherwise. Case matters.
int KORU_Compare_Hash_Value(const char* a, const char* b);

// 0 to 6 by the table of KORU_SecurityType; the name is never opened.
int KORU_Get_Security_Type(const char* name);
