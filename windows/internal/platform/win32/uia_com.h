#pragma once
// The UI Automation client interfaces that the page read calls, which this
// toolchain's headers do not declare. Each is declared in its published
// method order up to the last method the read calls, so that the table of
// functions lines up with the system's; methods the read never calls keep
// their place with plain pointer arguments.

#include <windows.h>
#include <oaidl.h>
#include <unknwn.h>

namespace zelt::platform::win32::uia_com {

// CUIAutomation and IUIAutomation.
inline constexpr CLSID kCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr IID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationCacheRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddProperty(int property) = 0;
};

struct IUIAutomationElementArray;

struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(void** runtimeId) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, IUIAutomationCondition* condition,
                                                        IUIAutomationCacheRequest* cache,
                                                        IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, IUIAutomationCondition* condition,
                                                      IUIAutomationCacheRequest* cache,
                                                      IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUIAutomationCacheRequest* cache,
                                                      IUIAutomationElement** updated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int property, BOOL ignoreDefault, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int property, BOOL ignoreDefault, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(int pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(IUIAutomationElementArray** children) = 0;

  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(void** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentOrientation(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLabeledBy(IUIAutomationElement** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAriaRole(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAriaProperties(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsDataValidForForm(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControllerFor(IUIAutomationElementArray** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentDescribedBy(IUIAutomationElementArray** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFlowsTo(IUIAutomationElementArray** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProviderDescription(BSTR* v) = 0;

  virtual HRESULT STDMETHODCALLTYPE get_CachedProcessId(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedControlType(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedLocalizedControlType(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedName(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAcceleratorKey(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAccessKey(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedHasKeyboardFocus(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsKeyboardFocusable(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAutomationId(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedClassName(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedHelpText(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedCulture(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsControlElement(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsContentElement(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsPassword(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedNativeWindowHandle(void** v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedItemType(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsOffscreen(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedOrientation(int* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedFrameworkId(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsRequiredForForm(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedItemStatus(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedBoundingRectangle(RECT* v) = 0;
};

struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

struct IUIAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* a, IUIAutomationElement* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(void* a, void* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(void* hwnd, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUIAutomationCacheRequest* cache,
                                                             IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(void* hwnd, IUIAutomationCacheRequest* cache,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT point, IUIAutomationCacheRequest* cache,
                                                               IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUIAutomationCacheRequest* cache,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(IUIAutomationCondition* condition, void** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(void** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(void** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(void** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUIAutomationCacheRequest** cache) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int property, VARIANT value,
                                                            IUIAutomationCondition** condition) = 0;
};

}  // namespace zelt::platform::win32::uia_com
