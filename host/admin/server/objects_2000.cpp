// Generation 2000: root, array parent, containing array (with the product's name
// and description), extensions, web filters, web filter.
#include "host/admin/admin_install.h"
#include "host/admin/server/object_bases.h"
#include "host/admin/server/roots.h"
#include "platform/admin_object_model.h"

namespace admin {

namespace {

using namespace admin2000;

// Holds its entry jointly with the collection that added it, so a text set here is also written by
// that collection's Save.
class WebFilter final : public WebFilterObject<WebFilter, IWebFilter> {
 public:
  using WebFilterObject::WebFilterObject;
  // Writes this one filter and clears the entry's changed mark, after which the collection's Save
  // skips it unless it is changed again.
  HRESULT Save() override { return SaveWebFilterEntry(entry_.get()); }
};

// Constructing it reads the stored list; additions and removals then stay in memory until Save,
// and Refresh drops them.
class WebFilters final : public WebFiltersObject<WebFilters, IWebFilters, WebFilter> {
 public:
  HRESULT Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
              int32_t lDirection, IWebFilter** ppFilter) override {
    return AddFilter(bstrGuid, bstrName, bstrRelativePath, lPriority, lDirection, ppFilter);
  }
  HRESULT Save() override { return list_.Save(); }
  HRESULT Refresh() override { return list_.Refresh(); }
};

class Extensions final : public ExtensionsObject<Extensions, IExtensions, WebFilters> {
 public:
  // Each call makes a collection with its own list, so unsaved changes in one are not seen in
  // another.
  HRESULT GetWebFilters(IWebFilters** ppWebFilters) override { return NewFilters(ppWebFilters); }
};

class Array final : public ComObject<Array, IArray> {
 public:
  HRESULT get_Name(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2000, kProductName, pbstr);
  }
  HRESULT get_Description(BSTR* pbstr) override {
    return HandOutProductText(kGeneration2000, kProductDescription, pbstr);
  }
  HRESULT GetExtensions(IExtensions** ppExtensions) override {
    return NewObject<Extensions>(ppExtensions);
  }
};

class ArrayParent final : public ComObject<ArrayParent, IArrayParent> {
 public:
  HRESULT GetContainingArray(IArray** ppArray) override { return NewObject<Array>(ppArray); }
};

class Root final : public ComObject<Root, IRoot> {
 public:
  HRESULT GetArrayParent(IArrayParent** ppParent) override {
    return NewObject<ArrayParent>(ppParent);
  }
};

}  // namespace

HRESULT CreateRoot2000(REFIID riid, void** ppvObject) {
  // NewObjectFor releases its creating reference after QueryInterface, so a root that does not
  // offer riid is deleted at once.
  return NewObjectFor<Root>(riid, ppvObject);
}

}  // namespace admin
