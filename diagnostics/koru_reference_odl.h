// Writes the fixed reference ODL "/fs/images/koru_cache/ODL_DIL.xml".
#pragma once

// 0 when the document was written and moved into place, -2 when the rename failed.
int KORU_Create_Reference_ODL();
