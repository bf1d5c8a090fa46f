// The web filters collection that objects of both generations work on: a copy of
// the store's list with the changes made to it since it was read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/admin/admin_store.h"
#include "platform/com_string.h"
#include "platform/com_types.h"

namespace admin {

// One filter of the collection; shared with the filter object Add hands out.
struct WebFilterEntry {
  WebFilterRecord record;
  bool bDirty = false;  // changed since it was last read or written
};

class WebFilterList {
 public:
  // Reads the list from the store.
  WebFilterList();

  // HRESULT_ALREADY_EXISTS when the GUID is listed, E_INVALIDARG when it is not a GUID.
  HRESULT Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
              int32_t lDirection, std::shared_ptr<WebFilterEntry>* pEntry);
  // DISP_E_TYPEMISMATCH for a variant that is not a string, HRESULT_FILE_NOT_FOUND
  // when the GUID is not listed.
  HRESULT Remove(const VARIANT& varGuid);
  // Writes the removals and every changed filter in one store write.
  HRESULT Save();
  // Reads the list anew; unsaved changes are dropped.
  HRESULT Refresh();

 private:
  std::vector<std::shared_ptr<WebFilterEntry>> entries_;
  std::vector<std::string> removedGuids_;
};

// Writes one filter of the collection to the store.
HRESULT SaveWebFilterEntry(WebFilterEntry* entry);
// Reads one filter anew from the store; HRESULT_FILE_NOT_FOUND when it is not stored.
HRESULT RefreshWebFilterEntry(WebFilterEntry* entry);
// A filter property set from a COM string.
HRESULT SetEntryText(WebFilterEntry* entry, std::string WebFilterRecord::*field, BSTR bstrText);

}  // namespace admin
