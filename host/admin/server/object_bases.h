// What the objects of both generations share: the web filter and web filters
// objects differ only in their persistence calls, and product texts are read alike.
#pragma once

#include <memory>
#include <utility>

#include "host/admin/server/com_object.h"
#include "host/admin/server/web_filter_list.h"

namespace admin {

// A web filter of the collection, with its three settable texts.
template <typename Derived, typename IFilter, typename... More>
class WebFilterObject : public ComObject<Derived, IFilter, More...> {
 public:
  explicit WebFilterObject(std::shared_ptr<WebFilterEntry> entry) : entry_(std::move(entry)) {}
  HRESULT put_Description(BSTR bstr) override {
    return SetEntryText(entry_.get(), &WebFilterRecord::szDescription, bstr);
  }
  HRESULT put_Vendor(BSTR bstr) override {
    return SetEntryText(entry_.get(), &WebFilterRecord::szVendor, bstr);
  }
  HRESULT put_Version(BSTR bstr) override {
    return SetEntryText(entry_.get(), &WebFilterRecord::szVersion, bstr);
  }

 protected:
  std::shared_ptr<WebFilterEntry> entry_;
};

// The web filters collection, handing out FilterObject for each filter it adds.
template <typename Derived, typename IFilters, typename FilterObject, typename... More>
class WebFiltersObject : public ComObject<Derived, IFilters, More...> {
 public:
  template <typename IFilter>
  HRESULT AddFilter(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
                    int32_t lDirection, IFilter** ppFilter) {
    if (ppFilter == nullptr) return E_POINTER;
    *ppFilter = nullptr;
    std::shared_ptr<WebFilterEntry> entry;
    const HRESULT hr =
        list_.Add(bstrGuid, bstrName, bstrRelativePath, lPriority, lDirection, &entry);
    if (FAILED(hr)) return hr;
    return NewObject<FilterObject>(ppFilter, std::move(entry));
  }
  HRESULT Remove(VARIANT varGuid) override { return list_.Remove(varGuid); }

 protected:
  WebFilterList list_;
};

// An object that reaches the collection: each call reads the store's list anew.
template <typename Derived, typename IExtensions, typename FiltersObject>
class ExtensionsObject : public ComObject<Derived, IExtensions> {
 public:
  template <typename IFilters>
  HRESULT NewFilters(IFilters** ppWebFilters) {
    return Guarded([&] { return NewObject<FiltersObject>(ppWebFilters); });
  }
};

// A product text of a generation as a new COM string; HRESULT_FILE_NOT_FOUND when
// the store holds none.
HRESULT HandOutProductText(int iGeneration, const char* szName, BSTR* pbstr);

}  // namespace admin
