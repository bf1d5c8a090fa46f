// Generation 2004: root, product information, containing array, extensions, web
// filters and web filter, the last two with their persistence interface.
#include "host/admin/admin_install.h"
#include "host/admin/server/object_bases.h"
#include "host/admin/server/roots.h"
#include "platform/admin_object_model.h"

namespace admin {

namespace {

using namespace admin2004;

// IPersist is a second base interface: QueryInterface hands out that base's pointer for it, while
// both interfaces share one reference count.
class WebFilter final : public WebFilterObject<WebFilter, IWebFilter, IPersist> {
 public:
  using WebFilterObject::WebFilterObject;
  // Both flags are ignored: the entry is written if it was changed, whatever the caller passes.
  HRESULT Save(VARIANT_BOOL, VARIANT_BOOL) override { return SaveWebFilterEntry(entry_.get()); }
  // Replaces unsaved texts with the stored ones. If the store has no record for the GUID, as for a
  // filter added but not yet saved, this returns HRESULT_FILE_NOT_FOUND and leaves the entry as it
  // was.
  HRESULT Refresh() override { return RefreshWebFilterEntry(entry_.get()); }
};

class WebFilters final : public WebFiltersObject<WebFilters, IWebFilters, WebFilter, IPersist> {
 public:
  HRESULT Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
              int32_t lDirection, IWebFilter** ppFilter) override {
    return AddFilter(bstrGuid, bstrName, bstrRelativePath, lPriority, lDirection, ppFilter);
  }
  HRESULT Save(VARIANT_BOOL, VARIANT_BOOL) override { return list_.Save(); }
  // Builds new entries, so filter objects handed out earlier keep their old entry and no longer
  // take part in this collection's Save.
  HRESULT Refresh() override { return list_.Refresh(); }
};

class Extensions final : public ExtensionsObject<Extensions, IExtensions, WebFilters> {
 public:
  HRESULT GetWebFilters(IWebFilters** ppWebFilters) override { return NewFilters(ppWebFilters); }
};

class Array final : public ComObject<Array, IArray> {
 public:
  HRESULT GetExtensions(IExtensions** ppExtensions) override {
    return NewObject<Extensions>(ppExtensions);
  }
};

// Each getter looks its text up in the store, so the object keeps no copy; a missing text gives
// HRESULT_FILE_NOT_FOUND.
class ProductInformation final : public ComObject<ProductInformation, IProductInformation> {
 public:
  HRESULT get_ProductName(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2004, kProductName, pbstr);
  }
  HRESULT get_ProductDescription(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2004, kProductDescription, pbstr);
  }
  HRESULT get_ProductVersion(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2004, kProductVersion, pbstr);
  }
  HRESULT get_ProductID(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2004, kProductID, pbstr);
  }
};

class Root final : public ComObject<Root, IRoot> {
 public:
  // Creates a new array on each call, handed out with one reference that the caller must release.
  HRESULT GetContainingArray(IArray** ppArray) override { return NewObject<Array>(ppArray); }
  HRESULT GetProductInformation(IProductInformation** ppInformation) override {
    return NewObject<ProductInformation>(ppInformation);
  }
};

}  // namespace

HRESULT CreateRoot2004(REFIID riid, void** ppvObject) {
  return NewObjectFor<Root>(riid, ppvObject);
}

}  // namespace admin
