// Directive-file model and parser.
//
// The file is read through stdio with a line buffer of 1024 bytes. A line is
// "put back" by seeking to the offset at which it started; offsets are taken
// with ftell, so NUL bytes inside a line cannot shift the position.
#include "formats/koru_lst.h"

#include <cerrno>
#include <cstring>

#include "koru/koru_log.h"
#include "koru/koru_text.h"
#include "koru/koru_types.h"

namespace {

// Text after the first '=' with leading blanks, TABs, CRs and LFs skipped
// (the whole line without '='), trailing white space removed.
std::string LineValue(const std::string& line) {
  // Only the first '=' separates, so a value may itself contain '=', as padded base64 does. For
  // "Key1 = QUI=" the result is "QUI=".
  size_t pos = line.find('=');
  size_t start = (pos == std::string::npos) ? 0 : pos + 1;
  while (start < line.size() &&
         (line[start] == ' ' || line[start] == '\t' || line[start] == '\r' || line[start] == '\n')) {
    ++start;
  }
  return KORU_Section_tag::KORU_IsWhiteSpace(line.substr(start));
}

// A group line is recognised only when it starts with its keyword, followed
// by the package number (decimal digits) where the keyword has one, then
// optional blanks or TABs and '='. A word inside another line (a package
// path such as "ZellDepot/DRIVERS.tar.gz" holds "IV") never makes a line of
// that kind. `digits` receives the number as written.
bool StartsWithKeyword(const std::string& line, const char* keyword, bool numbered,
                       std::string* digits) {
  size_t kl = strlen(keyword);
  // On a line shorter than the keyword, compare() sees only the shorter text and reports a
  // difference, so no length check is needed.
  if (line.compare(0, kl, keyword) != 0) return false;
  size_t i = kl;
  size_t first = i;
  if (numbered) {
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  }
  // May be empty: "Item = x" passes as an Item line without a number, and the caller then rejects
  // it when it compares the number.
  if (digits) *digits = line.substr(first, i - first);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

// Blanks, quotes, commas and '=' are outside the set, and so are bytes from 0x80 up, since the
// argument is unsigned.
bool IsAllowedOpenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '\\' || c == '_';
}

// The forbidden character of an Open value, or 0 when the value is clean.
// Scanning from the end, the first character outside the allowed set is
// reported. A ".." path segment (with '\' read as '/') would lead a copy
// or a removal out of its directory, so it counts as a forbidden '.'.
char ForbiddenOpenChar(const std::string& value) {
  for (size_t i = value.size(); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(value[i - 1]);
    if (!IsAllowedOpenChar(c)) return static_cast<char>(c);
  }
  // Splits the value at '/' and '\' and compares whole segments. "a/../b" is refused, while "a..b"
  // passes because its dots are only part of a segment. The loop condition includes the end
  // position, so the segment after the last separator is examined too, as in "a/..".
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of("/\\", start);
    if (end == std::string::npos) end = value.size();
    if (end - start == 2 && value.compare(start, 2, "..") == 0) return '.';
    start = end + 1;
  }
  return 0;
}

}  // namespace

char KORU_ForbiddenOpenChar(const std::string& value) { return ForbiddenOpenChar(value); }

// ---------------------------------------------------------------------------
// KORU_Section_tag

KORU_Section_tag::KORU_Section_tag() = default;
KORU_Section_tag::~KORU_Section_tag() = default;

// Despite the name this is no test: it returns the text with its trailing white space removed.
std::string KORU_Section_tag::KORU_IsWhiteSpace(const std::string& text) { return KORU_TrimRight(text); }

// Expects the text to begin at the attribute's name and reads up to the next ',' or ']'. From
// DE01="A1",VIN=... it takes the value A1 with the quotes dropped, and with recordName it also
// stores DE01 in Config_Name. A missing terminator or a missing '=' gives the empty text.
std::string KORU_Section_tag::KORU_Extract_Value(const std::string& text, bool recordName) {
  size_t stop = text.find_first_of(",]");
  if (stop == std::string::npos) return std::string();
  std::string part = text.substr(0, stop);
  size_t eq = part.find('=');
  if (eq == std::string::npos) return std::string();
  if (recordName) Config_Name = part.substr(0, eq);
  std::string value;
  for (size_t i = eq + 1; i < part.size(); ++i) {
    if (part[i] != '"') value.push_back(part[i]);
  }
  return KORU_IsWhiteSpace(value);
}

// Keeps the whole header line, brackets included, as the name. Attributes are searched only behind
// the first comma, so letters in the section's own name are not taken for an attribute. An absent
// attribute leaves its field as it was.
int KORU_Section_tag::KORU_Set_Name(const std::string& line) {
  Section_Name = KORU_IsWhiteSpace(line);
  size_t comma = Section_Name.find(',');
  if (comma == std::string::npos) {
    KORU_LOG(ZONE_LST_INFO, "Optional Params are not found in %s", Section_Name.c_str());
    return 1;
  }
  std::string attrs = Section_Name.substr(comma + 1);
  size_t pos = attrs.find("ESN");
  if (pos != std::string::npos) ESN = KORU_Extract_Value(attrs.substr(pos), false);
  pos = attrs.find("VIN");
  if (pos != std::string::npos) VIN = KORU_Extract_Value(attrs.substr(pos), false);
  pos = attrs.find("DE0");
  if (pos != std::string::npos) Config_Value = KORU_Extract_Value(attrs.substr(pos), true);
  KORU_LOG(ZONE_LST_INFO, "Section %s: ESN %s VIN %s", Section_Name.c_str(), ESN.c_str(), VIN.c_str());
  return 1;
}

// The recogniser sets Item_count to the number of this package before the call, so package n lands
// at index n - 1. On 0 the recogniser restores the count.
int KORU_Section_tag::KORU_Set_Item(const std::string& line) {
  if (Item_count < 1 || Item_count > KORU_LST_MAX_PACKAGES) return 0;
  std::string value = LineValue(line);
  if (value.empty()) {
    KORU_LOG(ZONE_LST_ERR, "Item Parameter is empty");
    return 0;
  }
  Item[Item_count - 1] = value;
  KORU_LOG(ZONE_LST_INFO, "%d Item Parameter %s", Item_count, value.c_str());
  return 1;
}

int KORU_Section_tag::KORU_Set_Open(const std::string& line) {
  if (Open_count < 1 || Open_count > KORU_LST_MAX_PACKAGES) return 0;
  std::string value = LineValue(line);
  if (value.empty()) {
    KORU_LOG(ZONE_LST_ERR, "SWHOOK::Open Parameter is empty");
    return 0;
  }
  // After one forbidden value the section takes no further Open lines.
  if (b_malicious) {
    KORU_LOG(ZONE_LST_ERR, "SWHOOK::Open Parameter %s refused: the section holds a malicious path",
             value.c_str());
    return 0;
  }
  int idx = Open_count - 1;
  // Stored before the check, so a refused value stays readable in the section; b_malicious is what
  // marks it as unusable.
  Open[idx] = value;
  char bad = ForbiddenOpenChar(value);
  if (bad != 0) {
    b_malicious = true;
    KORU_LOG(ZONE_LST_ERR, "SWHOOK::The open parameter %s contains malicious character (%c)", value.c_str(),
             bad);
    // Reports success on purpose of the count: the recogniser keeps the package and passes the
    // malicious flag on to the whole file.
    return 1;
  }
  if (value.find("image") != std::string::npos) {
    b_image[idx] = true;
    KORU_LOG(ZONE_LST_INFO, "The open parameter contains the path of an image");
  }
  KORU_LOG(ZONE_LST_INFO, "%d Open Parameter %s", Open_count, value.c_str());
  return 1;
}

int KORU_Section_tag::KORU_Set_Key(const std::string& line) {
  // For package 1 the recogniser has already set Key_count to 2, so n is 1 and the key goes to
  // index 0. Calling this without that step would store the key one place too low or refuse it.
  int n = Key_count - 1;  // the recogniser has moved the count past package n
  if (n < 1 || n > KORU_LST_MAX_PACKAGES) return 0;
  std::string value = LineValue(line);
  if (value.empty()) {
    KORU_LOG(ZONE_LST_ERR, "Key Parameter is empty");
    return 0;
  }
  Key[n - 1] = value;
  // Only the package number is logged, not the key itself.
  KORU_LOG(ZONE_LST_INFO, "%d Key Parameter stored", n);
  return 1;
}

// Works like KORU_Set_Key but with its own counter, so a package may have one without the other.
int KORU_Section_tag::KORU_Set_IV(const std::string& line) {
  int n = IV_count - 1;
  if (n < 1 || n > KORU_LST_MAX_PACKAGES) return 0;
  std::string value = LineValue(line);
  if (value.empty()) {
    KORU_LOG(ZONE_LST_ERR, "IV Parameter is empty");
    return 0;
  }
  IV[n - 1] = value;
  KORU_LOG(ZONE_LST_INFO, "%d IV Parameter stored", n);
  return 1;
}

// Looks for words anywhere in the value, so their order and separators do not matter. Flags are
// only switched on here; a word that is absent does not clear one set earlier.
int KORU_Section_tag::KORU_Set_Options(const std::string& line) {
  Options = LineValue(line);
  if (Options.find("AutoInstall") != std::string::npos) AutoInstall = true;
  if (Options.find("RenameLst") != std::string::npos) RenameLst = true;
  // "Silent" also covers "SilentInstall".
  if (Options.find("Silent") != std::string::npos) SilentInstall = true;
  if (Options.find("Include") != std::string::npos) Include = true;
  if (Options.find("Delay") != std::string::npos) Delay = true;
  if (Options.find("Transaction") != std::string::npos) Transaction = true;
  KORU_LOG(ZONE_LST_INFO, "Options %s", Options.c_str());
  return 1;
}

// The first word found in this order decides; a name with none of them leaves image_type
// unchanged.
void KORU_Section_tag::KORU_Find_Image_Type() {
  if (Section_Name.find("DEVTEST") != std::string::npos) {
    image_type = KORU_IMAGE_DEVTEST;
    KORU_LOG(ZONE_LST_INFO, "Image Type is DEVTEST");
  } else if (Section_Name.find("PRODTEST") != std::string::npos) {
    image_type = KORU_IMAGE_PRODTEST;
    KORU_LOG(ZONE_LST_INFO, "Image Type is PRODTEST");
  } else if (Section_Name.find("PRODUCT") != std::string::npos) {
    image_type = KORU_IMAGE_PRODUCT;
    KORU_LOG(ZONE_LST_INFO, "Image Type is PRODUCT");
  }
}

// ---------------------------------------------------------------------------
// KORU_Lst

struct KORU_Lst::LineRead {
  // ReadLine fills at most 1023 characters of the zeroed buffer, so the text is always
  // NUL-terminated.
  char buf[KORU_LST_LINE_BUFFER];
  long start = -1;   // offset of the line's first character
  bool got = false;  // at least one character was read
  bool eof = false;  // the read ran into the end of the file
};

KORU_Lst::KORU_Lst() = default;
KORU_Lst::~KORU_Lst() = default;

// Parsing does not call this itself. A b_malicious left from an earlier file would stop the next
// parse at its first section and fail it, so an object that is used again has to be reset first.
// Pointers obtained from get_Section become invalid here.
void KORU_Lst::Reset_Lst_Sections() {
  m_underscore_count = 0;
  m_fullstop_count = 0;
  b_invalid_section = false;
  b_malicious = false;
  b_img_version = false;
  b_build_no = false;
  b_major_no = false;
  b_minor_no = false;
  b_all = false;
  Section_version = KORU_SECTION_NONE;
  for (auto& s : ObjSection) s.reset();
}

void KORU_Lst::set_Section_version_value(const int slot) {
  Section_version = slot;
  KORU_LOG(ZONE_LST_INFO, "Section_version flag is set to  %d", slot);
}

// The section stays owned by this object. The pointer is valid only until the slot is filled again
// or the sections are reset.
KORU_Section_tag* KORU_Lst::get_Section(const int slot) const {
  if (slot < 0 || slot >= KORU_LST_MAX_SLOTS) return nullptr;
  return ObjSection[slot].get();
}

void KORU_Lst::set_ObjSection_value(const int slot) {
  if (slot < 0 || slot >= KORU_LST_MAX_SLOTS) return;
  ObjSection[slot].reset(new KORU_Section_tag());
}

KORU_Section_tag* KORU_Lst::Current() const { return get_Section(Section_version); }

// Leaves the file at the first character of the next line that counts. A line starting with ';',
// '#' or a blank is dropped up to its LF, but '%', TAB, CR and LF are dropped alone. So "%Item1=x"
// and a line indented by a TAB are still read, while one indented by a blank is a comment.
void KORU_Lst::KORU_SkipComments(FILE* file) {
  for (;;) {
    int c = getc(file);
    if (c == EOF) {
      if (ferror(file)) KORU_LOG(ZONE_LST_ERR, "Error in reading LST file");
      return;
    }
    if (c == ';' || c == '#' || c == ' ') {
      int d;
      while ((d = getc(file)) != EOF && d != '\n') {
      }
      if (d == EOF) {
        if (ferror(file)) KORU_LOG(ZONE_LST_ERR, "Error in reading parameters from LST file");
        return;
      }
      continue;
    }
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') continue;
    if (ungetc(c, file) == EOF) KORU_LOG(ZONE_LST_ERR, "Error in reading characters from LST file");
    return;
  }
}

// Returns the next line with its LF. A line longer than 1023 characters comes back in pieces, and
// each further piece goes through the comment skipping again. The result is false only when
// nothing was read; a last line without LF gives true with eof set.
bool KORU_Lst::ReadLine(FILE* file, LineRead& out) {
  memset(out.buf, 0, sizeof(out.buf));
  out.got = false;
  out.eof = false;
  KORU_SkipComments(file);
  // Taken after the skipping, so a put-back returns to the line itself and not to the comments
  // before it.
  out.start = ftell(file);
  size_t n = 0;
  while (n < sizeof(out.buf) - 1) {
    int c = getc(file);
    if (c == EOF) {
      out.eof = true;
      break;
    }
    out.buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  out.got = n > 0;
  return out.got;
}

// True means only that the line has the form of a section header; the caller must look at
// b_invalid_section before using the section. A valid header creates the section, makes it current
// through Section_version and reads its attributes.
bool KORU_Lst::KORU_IsSectionLine(const char* line, size_t length) {
  if (line == nullptr) return false;
  std::string text = KORU_Section_tag::KORU_IsWhiteSpace(std::string(line, strnlen(line, length)));
  if (text.empty()) return false;
  m_underscore_count = 0;
  m_fullstop_count = 0;
  bool brackets = text.find('[') != std::string::npos && text.find(']') != std::string::npos;
  if (!brackets) return false;
  if (text.find(KORU_LST_SECTION_MARKER) == std::string::npos) {
    KORU_LOG(ZONE_LST_ERR, "This Section %s does not belong to Mk9", text.c_str());
    b_invalid_section = true;
    return true;
  }
  b_invalid_section = false;
  KORU_LOG(ZONE_LST_INFO, "The line read is a Section");
  // Counts over the whole trimmed line, so characters in the attributes behind a comma count as
  // well.
  for (char c : text) {
    if (c == '_') ++m_underscore_count;
    if (c == '.') ++m_fullstop_count;
  }
  bool hasAll = text.find("ALL") != std::string::npos;
  static const char kAllPrefix[] = "[" KORU_LST_SECTION_MARKER "ALL";
  const size_t allLen = sizeof(kAllPrefix) - 1;
  int slot = -1;
  if (m_underscore_count == 2) {
    slot = KORU_SECTION_IMAGE_VERSION;
  } else if (m_underscore_count == 1 && m_fullstop_count == 3) {
    slot = KORU_SECTION_BUILD_NO;
  } else if (m_underscore_count == 1 && !hasAll) {
    slot = KORU_SECTION_MAJOR_NO;
  } else if (m_underscore_count == 1 && m_fullstop_count == 2) {
    slot = KORU_SECTION_MINOR_NO;
  } else if (text.compare(0, allLen, kAllPrefix) == 0 && text.size() > allLen &&
             (text[allLen] == ',' || text[allLen] == ']')) {
    slot = KORU_SECTION_ALL;
  }
  if (slot < 0) {
    KORU_LOG(ZONE_LST_ERR, "This Section %s does not belong to Mk9", text.c_str());
    b_invalid_section = true;
    return true;
  }
  // A second header of the same kind replaces the earlier section with all its packages, so the
  // last one in the file wins.
  ObjSection[slot].reset(new KORU_Section_tag());
  switch (slot) {
    case KORU_SECTION_IMAGE_VERSION: b_img_version = true; break;
    case KORU_SECTION_BUILD_NO: b_build_no = true; break;
    case KORU_SECTION_MAJOR_NO: b_major_no = true; break;
    case KORU_SECTION_MINOR_NO: b_minor_no = true; break;
    default: b_all = true; break;
  }
  Section_version = slot;
  KORU_Section_tag* section = ObjSection[slot].get();
  section->KORU_Set_Name(text);
  if (slot == KORU_SECTION_IMAGE_VERSION) section->KORU_Find_Image_Type();
  return true;
}

// Here and in the other recognisers, true means that the line was of this kind and is used up,
// even if its number or value was refused; the parser then reads on.
bool KORU_Lst::KORU_IsItem(const std::string& line) {
  KORU_Section_tag* s = Current();
  std::string digits;
  if (s == nullptr || !StartsWithKeyword(line, "Item", true, &digits)) return false;
  // Item lines are optional, so the expected number follows whichever count is ahead. If package 1
  // had only an Open line, the counts are 0 and 1 and Item2 is expected next.
  int n = (s->Item_count > s->Open_count ? s->Item_count : s->Open_count) + 1;
  std::string expected = "Item" + std::to_string(n);
  if (n <= KORU_LST_MAX_PACKAGES && digits == std::to_string(n)) {
    int before = s->Item_count;
    // The count must be raised first because KORU_Set_Item derives its index from it; an empty
    // value puts it back.
    s->Item_count = n;
    if (!s->KORU_Set_Item(line)) s->Item_count = before;
  } else {
    KORU_LOG(ZONE_LST_ERR, "The %s parameter not found", expected.c_str());
  }
  return true;
}

bool KORU_Lst::KORU_IsOpen(const std::string& line) {
  KORU_Section_tag* s = Current();
  if (s == nullptr) return false;
  if (line.find("Open1") != std::string::npos) s->b_Open1 = true;
  if (line.find("Open") == std::string::npos) return false;
  // Open numbers must run without gaps. After Open1 only Open2 is stored; an Open3 at that point
  // is logged and passed over.
  int n = s->Open_count + 1;
  std::string expected = "Open" + std::to_string(n);
  if (n <= KORU_LST_MAX_PACKAGES && line.find(expected) != std::string::npos) {
    int before = s->Open_count;
    s->Open_count = n;
    if (!s->KORU_Set_Open(line)) {
      if (n == 1) {
        // A refused first package leaves its place taken but unusable.
        s->b_Open1 = false;
      } else {
        // Frees the number again, so the same package number is expected next time. A refused
        // first package keeps its number, and Open2 follows.
        s->Open_count = before;
      }
    }
    // Raises the section's flag to the whole file; the parser tests it before it takes up another
    // section.
    if (s->b_malicious) b_malicious = true;
  } else {
    KORU_LOG(ZONE_LST_ERR, "The %s parameter not found", expected.c_str());
  }
  return true;
}

// Key_count holds the next number to expect, not the number of keys stored. Taking the larger of
// it and Open_count lets packages without a key be passed over: if only package 3 has one,
// Open_count is 3 and Key3 is accepted.
bool KORU_Lst::KORU_IsKey(const std::string& line) {
  KORU_Section_tag* s = Current();
  std::string digits;
  if (s == nullptr || !StartsWithKeyword(line, "Key", true, &digits)) return false;
  int n = s->Open_count > s->Key_count ? s->Open_count : s->Key_count;
  std::string expected = "Key" + std::to_string(n);
  if (n >= 1 && n <= KORU_LST_MAX_PACKAGES && digits == std::to_string(n)) {
    int before = s->Key_count;
    s->Key_count = n + 1;
    // Restoring the count after an empty value keeps it in step with the keys really stored.
    if (!s->KORU_Set_Key(line)) s->Key_count = before;
  } else {
    KORU_LOG(ZONE_LST_ERR, "The %s parameter not found", expected.c_str());
  }
  return true;
}

bool KORU_Lst::KORU_IsIV(const std::string& line) {
  KORU_Section_tag* s = Current();
  std::string digits;
  if (s == nullptr || !StartsWithKeyword(line, "IV", true, &digits)) return false;
  int n = s->Open_count > s->IV_count ? s->Open_count : s->IV_count;
  std::string expected = "IV" + std::to_string(n);
  if (n >= 1 && n <= KORU_LST_MAX_PACKAGES && digits == std::to_string(n)) {
    int before = s->IV_count;
    s->IV_count = n + 1;
    if (!s->KORU_Set_IV(line)) s->IV_count = before;
  } else {
    KORU_LOG(ZONE_LST_ERR, "The %s parameter not found", expected.c_str());
  }
  return true;
}

// The keyword carries no number because the options apply to the section as a whole. The parser
// takes this line as the end of the section's groups.
bool KORU_Lst::KORU_IsOptions(const std::string& line) {
  KORU_Section_tag* s = Current();
  if (s == nullptr || !StartsWithKeyword(line, "Options", false, nullptr)) return false;
  s->KORU_Set_Options(line);
  return true;
}

// A quick first pass that only looks for a line with the section marker and changes no sections.
// It does not check that the header is well formed; KORU_IsSectionLine does that later.
int KORU_Lst::KORU_ValidateLSTfile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    KORU_LOG(ZONE_LST_ERR, "Unable to open LST file %s ..", path.c_str());
    return KORU_ERROR;
  }
  LineRead line;
  int result = LST_ERR_NO_SECTION;
  for (;;) {
    if (!ReadLine(file, line) || line.buf[0] == '\0') {
      KORU_LOG(ZONE_LST_ERR, "Reached End of the file");
      break;
    }
    // Tested before the group words, so a header that happens to contain "Item" or "Open" still
    // counts as a section.
    if (strstr(line.buf, KORU_LST_SECTION_MARKER) != nullptr) {
      result = KORU_SUCCESS;
      break;
    }
    // A group line ahead of any section belongs to nothing, so the search stops there with
    // LST_ERR_NO_SECTION.
    if (strstr(line.buf, "Item") != nullptr || strstr(line.buf, "Open") != nullptr) break;
  }
  fclose(file);
  if (result == KORU_SUCCESS) {
    KORU_LOG(ZONE_LST_INFO, "LST File in path %s is validated", path.c_str());
  } else {
    KORU_LOG(ZONE_LST_ERR, "No section found in LST. Hence %s is Not a Valid LST File", path.c_str());
  }
  return result;
}

// Works on two levels: the outer loop looks for a section header, the inner one reads that
// section's groups in the fixed order Item, Open, Key, IV, Options. One line is always in hand in
// cur; a recogniser that accepts it lets the next be read, and a line that fits nowhere is put
// back for the outer loop. The result starts as KORU_SUCCESS from the validity pass, so a section
// without an Open line is logged but does not by itself fail the file.
int KORU_Lst::KORU_ParseAllSections(const std::string& path) {
  KORU_LOG(ZONE_LST_FUNC, "+ %s", path.c_str());
  int result = KORU_ValidateLSTfile(path);
  if (result != KORU_SUCCESS) return result;

  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    // The file passed the validity pass a moment ago; an empty list would
    // only surface later as "no appropriate section".
    KORU_LOG(ZONE_LST_ERR, "Unable to open LST file %s ..", path.c_str());
    return KORU_ERROR;
  }

  LineRead cur;
  // Repositions the file before the line in hand so that the next read
  // returns it again.
  auto putBack = [&]() -> bool {
    // fseek also clears the end-of-file state, so a put-back works after the last line has been
    // read.
    if (cur.start < 0 || fseek(file, cur.start, SEEK_SET) != 0) {
      KORU_LOG(ZONE_LST_ERR, "fseek returned Error");
      result = KORU_ERROR;
      return false;
    }
    return true;
  };

  for (;;) {
    // Section level. A last line without LF is not examined here.
    if (!ReadLine(file, cur) || cur.eof || cur.buf[0] == '\0') break;
    // Checked before the next header is examined, so no further section is created once a
    // forbidden value was found.
    if (b_malicious) break;
    if (!KORU_IsSectionLine(cur.buf, sizeof(cur.buf))) {
      KORU_LOG(ZONE_LST_INFO, "Not a Section");
      continue;
    }
    if (b_invalid_section) {
      KORU_LOG(ZONE_LST_ERR, "Invalid Section");
      // The groups of an invalid section are then read here as lines that are no section, until
      // the next header appears.
      continue;
    }
    // The section's groups.
    if (!ReadLine(file, cur) || cur.buf[0] == '\0') break;
    for (int group = 0; group < KORU_LST_MAX_PACKAGES; ++group) {
      if (KORU_IsItem(cur.buf)) ReadLine(file, cur);
      // The line in hand may already be the header of the next section, so it has to go back;
      // otherwise that section would be lost.
      if (!KORU_IsOpen(cur.buf)) {
        putBack();
        KORU_LOG(ZONE_LST_ERR, "No Open parameter is found");
        break;
      }
      ReadLine(file, cur);
      // Key and IV may each be missing, but not change places. With the IV first, the Key line
      // stays in hand, is neither Options nor Open in the next round, and so ends the section's
      // groups.
      if (KORU_IsKey(cur.buf)) ReadLine(file, cur);
      if (KORU_IsIV(cur.buf)) ReadLine(file, cur);
      if (KORU_IsOptions(cur.buf)) {
        result = KORU_SUCCESS;
        // Options closes the section even if fewer than ten packages were read; group lines behind
        // it are passed over at section level.
        break;
      }
      if (group == KORU_LST_MAX_PACKAGES - 1) {
        // Ten packages: the line in hand goes back to the section level.
        result = KORU_SUCCESS;
        putBack();
        break;
      }
      // Putting the line back and reading it again hands the same line to the next round, where it
      // may be an Item or an Open line.
      if (!putBack()) break;
      ReadLine(file, cur);
    }
  }
  fclose(file);

  // A malicious Open value fails the whole file, also when it stands in the
  // last section: its path could otherwise still be appended to the
  // selected section by an Include.
  if (b_malicious) {
    // Comes last so that it overrides a success set by an earlier section.
    KORU_LOG(ZONE_LST_ERR, "The Open Parameter contains a malicious character");
    result = LST_ERR_MALICIOUS_CHAR;
  }
  KORU_LOG(ZONE_LST_FUNC, "- %d", result);
  return result;
}
