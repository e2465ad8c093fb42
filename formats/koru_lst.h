// The directive ("LST") file: its parsed model and the parser.
//
// A directive file is a plain text of sections. A section line such as
// "[ZELLMk9.0_ALL, ESN=..., VIN=...]" names the kind of software version it
// applies to; it is followed by up to ten package groups
//
//   Item<n> = <name>      (optional)
//   Open<n> = <path>
//   Key<n>  = <key>       (optional)
//   IV<n>   = <iv>        (optional)
//
// and one "Options = ..." line that ends the section. Lines whose first
// character is ';', '#' or a blank are comments.
//
// The directive file is the one unsigned input that decides what a USB stick
// makes the unit do: every Open value it lets through reaches the copy, the
// install and the clean-up. Open values are therefore restricted to letters,
// digits and "-./:\_", and a ".." path segment is refused like a forbidden
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Section marker every accepted section line holds.
#define KORU_LST_SECTION_MARKER "ZELLMk9.0_"

// Packages a section holds at most.
constexpr int KORU_LST_MAX_PACKAGES = 10;
// Slots of the parsed list.
constexpr int KORU_LST_MAX_SLOTS = 10;
// Size of the line buffer: a line holds at most 1023 characters.
constexpr size_t KORU_LST_LINE_BUFFER = 1024;

// Section slots of KORU_Lst.
enum KORU_SectionSlot : int {
  KORU_SECTION_IMAGE_VERSION = 0,
  KORU_SECTION_BUILD_NO = 1,
  KORU_SECTION_MAJOR_NO = 2,
  KORU_SECTION_MINOR_NO = 3,
  KORU_SECTION_ALL = 4,
  KORU_SECTION_NONE = 5,
};

// Image types of an ImageVersion section.
enum KORU_ImageType : uint32_t {
  KORU_IMAGE_DEVTEST = 0,
  KORU_IMAGE_PRODTEST = 1,
  KORU_IMAGE_PRODUCT = 2,
  KORU_IMAGE_UNKNOWN = 3,
};

// One section of a directive file.
class KORU_Section_tag {
 public:
  KORU_Section_tag();
  ~KORU_Section_tag();
  KORU_Section_tag(const KORU_Section_tag&) = default;
  KORU_Section_tag& operator=(const KORU_Section_tag&) = default;

  // Each returns 1 when the line's value was stored, 0 when it was refused.
  // They act on the package numbers already advanced by the recognisers of
  // KORU_Lst.
  int KORU_Set_Name(const std::string& line);
  int KORU_Set_Item(const std::string& line);
  int KORU_Set_Open(const std::string& line);
  int KORU_Set_Key(const std::string& line);
  int KORU_Set_IV(const std::string& line);
  int KORU_Set_Options(const std::string& line);

  // Value of an attribute written as NAME=VALUE inside the section line's
  // brackets; with `recordName` the NAME is kept as the configuration name.
  std::string KORU_Extract_Value(const std::string& text, bool recordName);
  void KORU_Find_Image_Type();

  // A copy of `text` without its trailing blanks, TAB, LF, VT, FF and CR;
  // leading characters stay.
  static std::string KORU_IsWhiteSpace(const std::string& text);

  std::string Section_Name;  // the whole section line, trailing white space removed
  std::string ESN;           // "ESN" attribute, else empty
  std::string VIN;           // "VIN" attribute, else empty
  std::string Config_Name;   // name of the "DE0..." attribute, else empty
  std::string Config_Value;  // its value
  std::string Item[KORU_LST_MAX_PACKAGES];  // entry k: package k+1
  std::string Open[KORU_LST_MAX_PACKAGES];
  std::string Key[KORU_LST_MAX_PACKAGES];
  std::string IV[KORU_LST_MAX_PACKAGES];
  std::string Options;

  int Item_count = 0;
  int Open_count = 0;  // number of packages of the section (at most 10)
  int Key_count = 0;
  int IV_count = 0;

  bool AutoInstall = false;
  bool RenameLst = false;
  bool SilentInstall = false;
  bool Include = false;
  bool Delay = false;
  bool Transaction = false;

  bool b_Open1 = false;     // the section holds a usable first package
  bool b_malicious = false; // an Open value held a forbidden character
  bool b_image[KORU_LST_MAX_PACKAGES] = {};
  uint32_t image_type = KORU_IMAGE_UNKNOWN;
};

// The first character of an Open value outside the allowed set (scanning
// from the end), '.' for a ".." path segment, or 0 for a clean value.
char KORU_ForbiddenOpenChar(const std::string& value);

// The parsed directive file: at most one section of each kind.
class KORU_Lst {
 public:
  KORU_Lst();
  ~KORU_Lst();
  KORU_Lst(const KORU_Lst&) = delete;
  KORU_Lst& operator=(const KORU_Lst&) = delete;

  // Back to the state after construction: no section, slot 5.
  void Reset_Lst_Sections();

  int get_img_version_flag() const { return b_img_version ? 1 : 0; }
  int get_build_no_flag() const { return b_build_no ? 1 : 0; }
  int get_all_flag() const { return b_all ? 1 : 0; }
  int get_Section_version_value() const { return Section_version; }
  void set_Section_version_value(const int slot);
  // The section record of a slot, or null; the list keeps ownership.
  KORU_Section_tag* get_Section(const int slot) const;

  void set_img_version_flag(int value) { b_img_version = value != 0; }
  void set_build_no_flag(int value) { b_build_no = value != 0; }
  void set_all_flag(int value) { b_all = value != 0; }
  // Puts a new, empty section record into a slot.
  void set_ObjSection_value(const int slot);

  // 0 valid, 2 (LST_ERR_NO_SECTION) no section line before the first
  // package line, 35 (KORU_ERROR) the file cannot be opened.
  int KORU_ValidateLSTfile(const std::string& path);
  // 0, 2, 4 (LST_ERR_MALICIOUS_CHAR) or 35; fills the list. The caller
  // resets the list before.
  int KORU_ParseAllSections(const std::string& path);

  // Skips comment and blank lines up to the first character of the next line.
  void KORU_SkipComments(FILE* file);
  // Recognisers; they act on the current section (slot Section_version).
  bool KORU_IsSectionLine(const char* line, size_t length);
  bool KORU_IsItem(const std::string& line);
  bool KORU_IsOpen(const std::string& line);
  bool KORU_IsKey(const std::string& line);
  bool KORU_IsIV(const std::string& line);
  bool KORU_IsOptions(const std::string& line);

  bool is_malicious() const { return b_malicious; }
  bool is_invalid_section() const { return b_invalid_section; }

 private:
  struct LineRead;
  bool ReadLine(FILE* file, LineRead& out);
  KORU_Section_tag* Current() const;

  int m_underscore_count = 0;
  int m_fullstop_count = 0;
  bool b_invalid_section = false;
  bool b_malicious = false;
  bool b_img_version = false;
  bool b_build_no = false;
  bool b_major_no = false;
  bool b_minor_no = false;
  bool b_all = false;
  int Section_version = KORU_SECTION_NONE;
  std::unique_ptr<KORU_Section_tag> ObjSection[KORU_LST_MAX_SLOTS];
};
