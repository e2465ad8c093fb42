// Base64 text of binary packets and blobs, and the cloud envelope in which
// packets travel to and from the backend.
//
// Base64 is the standard alphabet with '=' padding, all on one line: the
// encoder writes no line breaks and the decoder accepts none.
#pragma once

#include <string>
#include <vector>

// A newly allocated, NUL-terminated base64 text of `len` bytes; its length
// (without the NUL) goes to *outlen when given. No bytes or len < 1: null
// and length 0. Released with free() (or handed to writeBufferToFile).
char* Base64Encoding(const unsigned char* bytes, int len, int* outlen);

// A newly allocated buffer with the bytes of `len` characters of base64
// text (not NUL-terminated) and their count in *outcount. No text, no count
// pointer, or text that is not base64: null and count 0 (where it can be
// stored). A broken text decodes to fewer bytes or none. Released with free().
unsigned char* Base64Decoding(const char* text, int len, int* outcount);

// Creates or truncates `path` and writes `len` bytes of `buf` to it: 0 when
// every byte was written and the file closed cleanly, else -2 ("Writing
// File = FAILED"). Takes the buffer over and releases it with free(). A
// null buffer or len <= 0: -2 ("Buffer is NULL"), nothing released, the
// file untouched.
[[nodiscard]] int writeBufferToFile(void* buf, int len, const char* path);

// The cloud envelope as sent: {"data":["<base64 of one packet>"]}, with
// nothing before or after it (13 characters more than the base64 text).
#define KORU_CLOUD_ENVELOPE_PREFIX "{\"data\":[\""
#define KORU_CLOUD_ENVELOPE_SUFFIX "\"]}"

std::string KORU_CloudEnvelope_Wrap(const std::string& base64);
// The envelope of several packets: their texts, each quoted, separated by
// commas (the form of the backend's answers).
std::string KORU_CloudEnvelope_Wrap(const std::vector<std::string>& packets);

// The packets of an envelope: element k is the text between the k-th pair
// of double quotes after the first '['; reading ends at the ']' that closes
// the array. 0 with the elements (an empty element stays in the list), -2
// for an empty text, a text without '[' or an unterminated quote.
[[nodiscard]] int KORU_CloudEnvelope_Unwrap(const std::string& text, std::vector<std::string>& packets);
