/*
 * Keeps a working copy of the stored web filters in memory and writes back what changed. Entries
 * are shared between the list and the filter objects, and each carries a changed mark; removals
 * are remembered as GUIDs until the next successful Save or a Refresh. The list's Save writes
 * changed entries and pending removals together, while the entry functions save or reload a single
 * filter. Apart from the first load in the constructor, the operations run inside Guarded, which
 * turns exceptions into error codes.
 */
#include "host/admin/server/web_filter_list.h"

#include <algorithm>

#include "host/admin/server/com_object.h"
#include "host/admin/server/object_bases.h"

namespace admin {

namespace {

std::vector<std::shared_ptr<WebFilterEntry>> ReadEntries() {
  std::vector<std::shared_ptr<WebFilterEntry>> entries;
  for (WebFilterRecord& record : ReadWebFilters()) {
    entries.push_back(std::make_shared<WebFilterEntry>(WebFilterEntry{std::move(record), false}));
  }
  return entries;
}

HRESULT FromStoreError(long error) { return HRESULT_FROM_WIN32(static_cast<uint32_t>(error)); }

}  // namespace

// Reading the store may throw here, which is why NewFilters creates the collection inside Guarded.
WebFilterList::WebFilterList() : entries_(ReadEntries()) {}

HRESULT WebFilterList::Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
                           int32_t lDirection, std::shared_ptr<WebFilterEntry>* pEntry) {
  return Guarded([&]() -> HRESULT {
    if (pEntry == nullptr) return E_POINTER;
    const auto guid = CanonicalGuid(TextOf(bstrGuid));
    if (!guid) return E_INVALIDARG;
    // Stored and added GUIDs are both canonical, so plain string comparison finds a duplicate
    // whatever letter case the caller used.
    for (const auto& entry : entries_) {
      if (entry->record.szGuid == *guid) return HRESULT_ALREADY_EXISTS;
    }
    // Adding a GUID removed since the last save cancels its pending deletion; the new entry is
    // marked changed, so Save overwrites the stored values instead.
    std::erase(removedGuids_, *guid);
    // A negative priority or direction wraps to unsigned: -1 becomes 4294967295.
    WebFilterRecord record{*guid,
                           TextOf(bstrName),
                           TextOf(bstrRelativePath),
                           {},
                           {},
                           {},
                           static_cast<uint32_t>(lPriority),
                           static_cast<uint32_t>(lDirection)};
    auto entry = std::make_shared<WebFilterEntry>(WebFilterEntry{std::move(record), true});
    entries_.push_back(entry);
    *pEntry = std::move(entry);
    return S_OK;
  });
}

HRESULT WebFilterList::Remove(const VARIANT& varGuid) {
  return Guarded([&]() -> HRESULT {
    if (varGuid.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    const auto guid = CanonicalGuid(TextOf(varGuid.bstrVal));
    if (!guid) return HRESULT_FILE_NOT_FOUND;
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry->record.szGuid == *guid;
    });
    if (found == entries_.end()) return HRESULT_FILE_NOT_FOUND;
    entries_.erase(found);
    // Noted even for a filter that was never saved, since deleting an absent one is no error.
    removedGuids_.push_back(*guid);
    return S_OK;
  });
}

HRESULT WebFilterList::Save() {
  return Guarded([&]() -> HRESULT {
    std::vector<WebFilterRecord> written;
    for (const auto& entry : entries_) {
      if (entry->bDirty) written.push_back(entry->record);
    }
    const long error = WriteWebFilters(written, removedGuids_);
    if (error != 0) return FromStoreError(error);
    // Reached after a successful write; on failure the marks and removals stay, so a later Save
    // tries the same changes again.
    removedGuids_.clear();
    for (const auto& entry : entries_) entry->bDirty = false;
    return S_OK;
  });
}

HRESULT WebFilterList::Refresh() {
  return Guarded([&]() -> HRESULT {
    // The new list is read completely before it replaces the old one, so a read that throws leaves
    // entries and pending removals untouched.
    entries_ = ReadEntries();
    removedGuids_.clear();
    return S_OK;
  });
}

HRESULT SaveWebFilterEntry(WebFilterEntry* entry) {
  return Guarded([&]() -> HRESULT {
    if (!entry->bDirty) return S_OK;
    const long error = WriteWebFilters({entry->record}, {});
    if (error != 0) return FromStoreError(error);
    entry->bDirty = false;
    return S_OK;
  });
}

HRESULT RefreshWebFilterEntry(WebFilterEntry* entry) {
  return Guarded([&]() -> HRESULT {
    for (WebFilterRecord& record : ReadWebFilters()) {
      if (record.szGuid == entry->record.szGuid) {
        entry->record = std::move(record);
        entry->bDirty = false;
        return S_OK;
      }
    }
    return HRESULT_FILE_NOT_FOUND;
  });
}

HRESULT SetEntryText(WebFilterEntry* entry, std::string WebFilterRecord::*field, BSTR bstrText) {
  return Guarded([&]() -> HRESULT {
    entry->record.*field = TextOf(bstrText);
    entry->bDirty = true;
    return S_OK;
  });
}

HRESULT HandOutProductText(int iGeneration, const char* szName, BSTR* pbstr) {
  return Guarded([&]() -> HRESULT {
    const auto text = ReadProductText(iGeneration, szName);
    // An absent value is an error, while a stored empty text is handed out as an empty string.
    if (!text) return HRESULT_FILE_NOT_FOUND;
    return HandOutText(*text, pbstr);
  });
}

}  // namespace admin
