// GUIDs in registry text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <string>
#include <string_view>

#include "platform/com_types.h"
#include "platform/export.h"

// Upper-case text form with braces.
PLATFORM_API std::string GuidToString(const GUID& guid);
// Parses the text form with braces (hex digits in either case); false otherwise.
PLATFORM_API bool GuidFromString(std::string_view text, GUID* pGuid);
// CLSIDFromString: S_OK, or CO_E_CLASSSTRING for a text that is not a GUID.
PLATFORM_API HRESULT CLSIDFromString(const char* szText, CLSID* pclsid);
