// The interrogator-log XML writer: walks the ODL tree after the ECU probing
// and DTC collection, answers every DID (locally or through the outbound
// diagnostic service, one request at a time), adds the unit's own data and
// the sealed data blob to the unit's own node (Address 0x7D0), saves the
// document crash-safely as "/fs/images/koru_cache/Interrogator_Log.xml" and
// packs it for the cloud. Runs on "KoruDILReqHandlerThread" only.
//
// Texts that come from the vehicle, the ODL or the installation log are
// escaped by the writer; bytes that XML cannot carry (control characters,
// invalid UTF-8) become '?', and a DID converted to characters ends at its
// first NUL.
#pragma once

#include <string>

#include "diagnostics/koru_dil_content.h"
#include "diagnostics/koru_odl.h"

// 0 when the log was saved and renamed into place (also when the packing
// then failed), -2 when the document could not be made or saved.
int KORU_write_xml(DilContent& content, KORU_ODL_Root* root);

// The text of one value as the log carries it (see above).
std::string KORU_DIL_XmlSafe(const std::string& text);
