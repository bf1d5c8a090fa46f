// The web proxy's administration object model, in its two generations: what the
// registration adapters walk to (root, containing array, product information,
// intermediate object, web filters collection) and the operations on it. The host
// implements these interfaces in its administration server module; both
// generations serve one administration store with one list of web filters.
//
// Every call returns a result; a negative one is a failure. An object handed out
// through a pointer carries one reference for the caller.
#pragma once

#include "platform/com_string.h"
#include "platform/com_types.h"

// Generation 2000: the root class is activated by its class identifier.
namespace admin2000 {

inline constexpr CLSID CLSID_Root = {
    0xE205C653, 0x0426, 0x11D2, {0x9A, 0x4D, 0x00, 0x60, 0x08, 0x1E, 0x9D, 0x26}};

struct IArray;
struct IArrayParent;
struct IExtensions;
struct IWebFilters;
struct IWebFilter;

struct IRoot : IUnknown {
  static constexpr IID iid = {
      0xE205C652, 0x0426, 0x11D2, {0x9A, 0x4D, 0x00, 0x60, 0x08, 0x1E, 0x9D, 0x26}};
  virtual HRESULT GetArrayParent(IArrayParent** ppParent) = 0;

 protected:
  ~IRoot() = default;
};

struct IArrayParent : IUnknown {
  static constexpr IID iid = {
      0xE205C656, 0x0426, 0x11D2, {0x9A, 0x4D, 0x00, 0x60, 0x08, 0x1E, 0x9D, 0x26}};
  virtual HRESULT GetContainingArray(IArray** ppArray) = 0;

 protected:
  ~IArrayParent() = default;
};

// The containing array carries the product's name and description itself.
struct IArray : IUnknown {
  static constexpr IID iid = {
      0xE205C654, 0x0426, 0x11D2, {0x9A, 0x4D, 0x00, 0x60, 0x08, 0x1E, 0x9D, 0x26}};
  virtual HRESULT get_Name(BSTR* pbstrName) = 0;
  virtual HRESULT get_Description(BSTR* pbstrDescription) = 0;
  virtual HRESULT GetExtensions(IExtensions** ppExtensions) = 0;

 protected:
  ~IArray() = default;
};

struct IExtensions : IUnknown {
  static constexpr IID iid = {
      0x6F6A26E4, 0x7CAA, 0x482E, {0xBA, 0xD4, 0x22, 0xEE, 0x85, 0x8A, 0xF1, 0xD7}};
  virtual HRESULT GetWebFilters(IWebFilters** ppWebFilters) = 0;

 protected:
  ~IExtensions() = default;
};

struct IWebFilters : IUnknown {
  static constexpr IID iid = {
      0x2493D990, 0x6DE2, 0x49E0, {0x88, 0x08, 0x58, 0xD6, 0x8F, 0x69, 0x54, 0x85}};
  // Adds a filter; HRESULT_ALREADY_EXISTS when its GUID is in the list already.
  virtual HRESULT Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
                      int32_t lDirection, IWebFilter** ppFilter) = 0;
  // Removes by a VT_BSTR variant holding the GUID; HRESULT_FILE_NOT_FOUND when absent.
  virtual HRESULT Remove(VARIANT varGuid) = 0;
  // Writes the collection's changes to the store.
  virtual HRESULT Save() = 0;
  // Reads the collection anew from the store; unsaved changes are dropped.
  virtual HRESULT Refresh() = 0;

 protected:
  ~IWebFilters() = default;
};

struct IWebFilter : IUnknown {
  static constexpr IID iid = {
      0x1D980A72, 0xA4CC, 0x4099, {0x86, 0x07, 0x77, 0x26, 0x01, 0xA3, 0xC7, 0x1E}};
  virtual HRESULT put_Description(BSTR bstrDescription) = 0;
  virtual HRESULT put_Vendor(BSTR bstrVendor) = 0;
  virtual HRESULT put_Version(BSTR bstrVersion) = 0;
  // Writes this filter to the store.
  virtual HRESULT Save() = 0;

 protected:
  ~IWebFilter() = default;
};

}  // namespace admin2000

// Generation 2004: the root class is found through the ProgID.
namespace admin2004 {

inline constexpr const char kRootProgID[] = "FPC.Root";

struct IArray;
struct IProductInformation;
struct IExtensions;
struct IWebFilters;
struct IWebFilter;

struct IRoot : IUnknown {
  static constexpr IID iid = {
      0x77C180DA, 0xAF0D, 0x4314, {0x8F, 0xA7, 0xBA, 0x0C, 0x5B, 0x8C, 0x9E, 0x94}};
  virtual HRESULT GetContainingArray(IArray** ppArray) = 0;
  virtual HRESULT GetProductInformation(IProductInformation** ppInformation) = 0;

 protected:
  ~IRoot() = default;
};

struct IProductInformation : IUnknown {
  static constexpr IID iid = {
      0xA4CE7060, 0x75BC, 0x48E2, {0xAB, 0x9A, 0xBB, 0xA1, 0x5A, 0x82, 0xD8, 0xAB}};
  virtual HRESULT get_ProductName(BSTR* pbstr) = 0;
  virtual HRESULT get_ProductDescription(BSTR* pbstr) = 0;
  virtual HRESULT get_ProductVersion(BSTR* pbstr) = 0;
  virtual HRESULT get_ProductID(BSTR* pbstr) = 0;

 protected:
  ~IProductInformation() = default;
};

struct IArray : IUnknown {
  static constexpr IID iid = {
      0xCFCEEC97, 0x7BC5, 0x4890, {0xAA, 0x02, 0x35, 0xE4, 0xE4, 0x83, 0x04, 0xA6}};
  virtual HRESULT GetExtensions(IExtensions** ppExtensions) = 0;

 protected:
  ~IArray() = default;
};

struct IExtensions : IUnknown {
  static constexpr IID iid = {
      0x7CF68D01, 0x7EBB, 0x40E6, {0x94, 0x31, 0x2B, 0x7D, 0x09, 0xC2, 0xDE, 0x8F}};
  virtual HRESULT GetWebFilters(IWebFilters** ppWebFilters) = 0;

 protected:
  ~IExtensions() = default;
};

struct IWebFilters : IUnknown {
  static constexpr IID iid = {
      0x7B407F22, 0x3DBB, 0x4879, {0xAE, 0x9B, 0x93, 0xB7, 0xFC, 0x97, 0xAC, 0x8F}};
  // As in generation 2000.
  virtual HRESULT Add(BSTR bstrGuid, BSTR bstrName, BSTR bstrRelativePath, int32_t lPriority,
                      int32_t lDirection, IWebFilter** ppFilter) = 0;
  virtual HRESULT Remove(VARIANT varGuid) = 0;

 protected:
  ~IWebFilters() = default;
};

struct IWebFilter : IUnknown {
  static constexpr IID iid = {
      0x910878C4, 0x9634, 0x49FB, {0xA0, 0x1E, 0x14, 0xD3, 0x97, 0xED, 0x58, 0x13}};
  virtual HRESULT put_Description(BSTR bstrDescription) = 0;
  virtual HRESULT put_Vendor(BSTR bstrVendor) = 0;
  virtual HRESULT put_Version(BSTR bstrVersion) = 0;

 protected:
  ~IWebFilter() = default;
};

// Persistence of a web filter or of the collection, reached through QueryInterface.
struct IPersist : IUnknown {
  static constexpr IID iid = {
      0x37FEA673, 0x89F3, 0x4E50, {0xB8, 0xA1, 0x59, 0xA4, 0xA1, 0xA9, 0xB2, 0xF0}};
  // Writes the object's changes to the store.
  virtual HRESULT Save(VARIANT_BOOL fResetRequiredServices, VARIANT_BOOL fReloadConfiguration) = 0;
  // Reads the object anew from the store; unsaved changes are dropped.
  virtual HRESULT Refresh() = 0;

 protected:
  ~IPersist() = default;
};

}  // namespace admin2004
