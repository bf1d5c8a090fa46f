/*
 * Carries one connection's notifications through the loaded filters and serves the calls the
 * filters make back. A round walks the slots in order, asks SlotWants, and lets Call enter the
 * filter and turn its status into a ChainResult. While inside, a filter may use the function
 * pointers of its context; these thunks find their slot through ServerContext and reach the
 * connection through FilterServices. BeginRequest must come before the rounds of each request,
 * because it resets what the filters switched off and the end-of-request mark.
 */
#include "host/common/filter_chain.h"

#include "host/common/host_log.h"
#include "platform/last_error.h"

namespace {

constexpr DWORD kPortFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;

// Relies on the order Continue < Finished < Error in ChainStatus. On a tie the earlier result
// stays, so of two failing filters the first is the one named.
ChainResult Worse(const ChainResult& a, const ChainResult& b) {
  return static_cast<int>(b.status) > static_cast<int>(a.status) ? b : a;
}

}  // namespace

// Each slot keeps a pointer into modules, so that vector must outlive the chain and must not
// reallocate meanwhile.
FilterChain::FilterChain(const std::vector<FilterModule>& modules, FilterServices& services)
    : services_(services), slots_(modules.size()) {
  for (size_t i = 0; i < modules.size(); ++i) {
    Slot& slot = slots_[i];
    slot.pModule = &modules[i];
    slot.pChain = this;
    HTTP_FILTER_CONTEXT& ctx = slot.context;
    ctx.cb = sizeof(HTTP_FILTER_CONTEXT);
    ctx.Revision = HTTP_FILTER_REVISION;
    // The way back for the static thunks: they receive only the context, and FromContext reads the
    // slot from here.
    ctx.ServerContext = &slot;
    ctx.fIsSecurePort = FALSE;
    ctx.GetServerVariable = GetServerVariableThunk;
    ctx.AddResponseHeaders = AddResponseHeadersThunk;
    ctx.WriteClient = WriteClientThunk;
    ctx.AllocMem = AllocMemThunk;
    ctx.ServerSupportFunction = ServerSupportFunctionThunk;
  }
}

FilterChain::~FilterChain() = default;

// What a filter switched off lasts for one request only. Memory from AllocMem is not released
// here; it stays until the chain is destroyed.
void FilterChain::BeginRequest(bool bSecurePort) {
  bSecurePort_ = bSecurePort;
  for (Slot& slot : slots_) {
    slot.dwDisabled = 0;
    slot.context.fIsSecurePort = bSecurePort ? TRUE : FALSE;
  }
  bEndOfRequestDone_ = false;
}

bool FilterChain::SlotWants(const Slot& slot, DWORD dwNotification) const {
  DWORD dwFlags = slot.pModule->dwFlags;
  // A filter that names neither kind of port takes both.
  DWORD dwPort = bSecurePort_ ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  // A filter registered for secure ports alone is left out of a plain request; one that set both
  // port flags, or neither, passes on to the next test.
  if ((dwFlags & kPortFlags) != 0 && (dwFlags & dwPort) == 0) return false;
  return (dwFlags & dwNotification) != 0 && (slot.dwDisabled & dwNotification) == 0;
}

// During and after the end-of-request round this answers false for that notification, in step with
// EndOfRequest, which then does nothing.
bool FilterChain::Wants(DWORD dwNotification) const {
  if (dwNotification == SF_NOTIFY_END_OF_REQUEST && bEndOfRequestDone_) return false;
  for (const Slot& slot : slots_) {
    if (SlotWants(slot, dwNotification)) return true;
  }
  return false;
}

// Looks at the registration flags alone, so neither the kind of port nor a notification switched
// off for this request changes the answer.
bool FilterChain::Registered(DWORD dwNotification) const {
  for (const Slot& slot : slots_) {
    if ((slot.pModule->dwFlags & dwNotification) != 0) return true;
  }
  return false;
}

// Writes to result only when the filter finishes or fails the request. A caller may stop its round
// on false or, as EndOfRequest does, go on regardless.
bool FilterChain::Call(Slot& slot, DWORD dwNotification, void* pvNotification,
                       ChainResult& result) {
  // Once the host has begun to terminate the filter, no call enters it any more.
  FilterCallGate& calls = *slot.pModule->pCalls;
  // A refused entry counts as the filter passing the notification on: the round continues and
  // result stays as it was.
  if (!calls.Enter()) return true;
  // Pairs the successful Enter with one Leave on every return path below. It is built only after
  // Enter has succeeded, so a refused entry is never given back.
  struct Inside {
    FilterCallGate& calls;
    ~Inside() { calls.Leave(); }
  } inside{calls};
  // Cleared so that the GetLastError read after SF_STATUS_REQ_ERROR cannot pick up an error left
  // from earlier work on this thread.
  SetLastError(ERROR_SUCCESS);
  DWORD dwStatus = slot.pModule->pfnHttpFilterProc(&slot.context, dwNotification, pvNotification);
  switch (dwStatus) {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_READ_NEXT:
      return true;
    // Ends the round but leaves result alone, so if no filter ended the request the caller still
    // sees Continue.
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
      return false;
    case SF_STATUS_REQ_FINISHED:
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
      result = Worse(result, {ChainStatus::Finished, 0, slot.pModule->szPath});
      return false;
    case SF_STATUS_REQ_ERROR:
      result = Worse(result, {ChainStatus::Error, GetLastError(), slot.pModule->szPath});
      return false;
    default:
      HostLog(
          "filter %s answered notification 0x%x with the unknown status 0x%x; taken as an error",
          slot.pModule->szPath.c_str(), dwNotification, dwStatus);
      result = Worse(result, {ChainStatus::Error, ERROR_INVALID_PARAMETER, slot.pModule->szPath});
      return false;
  }
}

// The header thunks work on the head that PreprocHead returns, so that must be non-null before
// this runs. A later filter sees the header changes of those before it.
ChainResult FilterChain::PreprocHeaders() {
  ChainResult result;
  for (Slot& slot : slots_) {
    if (!SlotWants(slot, SF_NOTIFY_PREPROC_HEADERS)) continue;
    // Filled afresh for each filter, so nothing one filter writes into the structure reaches the
    // next.
    HTTP_FILTER_PREPROC_HEADERS headers{};
    headers.GetHeader = GetHeaderThunk;
    headers.SetHeader = SetHeaderThunk;
    headers.AddHeader = AddHeaderThunk;
    if (!Call(slot, SF_NOTIFY_PREPROC_HEADERS, &headers, result)) break;
  }
  return result;
}

ChainResult FilterChain::SendRawData(HTTP_FILTER_RAW_DATA& raw) {
  ChainResult result;
  for (Slot& slot : slots_) {
    // Tested before each filter: a chunk of zero bytes, whether it came in empty or a filter
    // emptied it, reaches no further filter.
    if (raw.cbInData == 0) break;
    if (!SlotWants(slot, SF_NOTIFY_SEND_RAW_DATA)) continue;
    if (!Call(slot, SF_NOTIFY_SEND_RAW_DATA, &raw, result)) break;
  }
  // Filters may replace both pointer and length. Bytes without a buffer become an error here,
  // before the caller would read through a null pointer. A result that already ended the request
  // is kept.
  if (result.status == ChainStatus::Continue && raw.cbInData > 0 && raw.pvInData == nullptr) {
    HostLog("a filter returned %u raw-data bytes without a buffer", raw.cbInData);
    result = {ChainStatus::Error, ERROR_INVALID_PARAMETER, "(raw data)"};
  }
  return result;
}

ChainResult FilterChain::EndOfRequest() {
  ChainResult result;
  if (bEndOfRequestDone_) return result;
  // Set before the calls, so a nested call during the round returns at once.
  bEndOfRequestDone_ = true;
  // Every filter gets it, whatever the one before answered: it frees what it holds.
  for (Slot& slot : slots_) {
    if (!SlotWants(slot, SF_NOTIFY_END_OF_REQUEST)) continue;
    // The return value is left unused on purpose of the round reaching everyone; Worse, inside
    // Call, keeps the gravest answer in result.
    Call(slot, SF_NOTIFY_END_OF_REQUEST, nullptr, result);
  }
  return result;
}

// Clears the switched-off notifications first, so a filter that disabled this one during the last
// request still gets it. The port test still goes by the last BeginRequest. Answers are dropped,
// as no request is left for them to end.
void FilterChain::EndOfNetSession() {
  ChainResult ignored;
  for (Slot& slot : slots_) {
    slot.dwDisabled = 0;
    if (SlotWants(slot, SF_NOTIFY_END_OF_NET_SESSION))
      Call(slot, SF_NOTIFY_END_OF_NET_SESSION, nullptr, ignored);
  }
}

FilterChain::Slot* FilterChain::FromContext(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc == nullptr || pfc->ServerContext == nullptr) return nullptr;
  return static_cast<Slot*>(pfc->ServerContext);
}

BOOL FilterChain::GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPVOID pBuffer,
                                         LPDWORD pdwSize) {
  Slot* pSlot = FromContext(pfc);
  if (pSlot == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return GetServerVariableValue(pSlot->pChain->services_.Variables(), szName, pBuffer, pdwSize);
}

BOOL FilterChain::AddResponseHeadersThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szHeaders, DWORD) {
  Slot* pSlot = FromContext(pfc);
  if (pSlot == nullptr || szHeaders == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!pSlot->pChain->services_.AddResponseHeaders(szHeaders)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL FilterChain::WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID pBuffer, LPDWORD pdwBytes,
                                   DWORD) {
  Slot* pSlot = FromContext(pfc);
  if (pSlot == nullptr || pdwBytes == nullptr || (pBuffer == nullptr && *pdwBytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Writing nothing succeeds without reaching the connection, even with a null buffer.
  if (*pdwBytes == 0) return TRUE;
  return pSlot->pChain->services_.WriteToClient(static_cast<const char*>(pBuffer), *pdwBytes)
             ? TRUE
             : FALSE;
}

LPVOID FilterChain::AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD) {
  Slot* pSlot = FromContext(pfc);
  if (pSlot == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& allocations = pSlot->pChain->allocations_;
  // A request for zero bytes still yields a distinct, valid pointer. Growth of the vector moves
  // only the owning pointers, so blocks already handed out keep their addresses.
  allocations.push_back(std::make_unique<char[]>(cbSize == 0 ? 1 : cbSize));
  return allocations.back().get();
}

BOOL FilterChain::ServerSupportFunctionThunk(HTTP_FILTER_CONTEXT* pfc, DWORD dwRequest,
                                             LPVOID pData, ULONG_PTR ul1, ULONG_PTR) {
  Slot* pSlot = FromContext(pfc);
  if (pSlot == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwRequest == SF_REQ_DISABLE_NOTIFICATIONS) {
    // ul1 is a mask of SF_NOTIFY_ flags. Repeated calls add up, nothing switches a flag back on
    // before BeginRequest, and only the calling filter's slot is affected.
    pSlot->dwDisabled |= static_cast<DWORD>(ul1);
    return TRUE;
  }
  if (dwRequest == SF_REQ_TRICKLE_HELD_RESPONSE) {
    if (pData == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return pSlot->pChain->services_.TrickleHeldResponse(*static_cast<HTTP_FILTER_TRICKLE*>(pData));
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL FilterChain::GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPVOID pBuffer,
                                 LPDWORD pdwSize) {
  Slot* pSlot = FromContext(pfc);
  // The head is null outside the header notification, so a filter that kept the function pointer
  // and calls it later gets ERROR_INVALID_PARAMETER.
  RequestHead* pHead = pSlot != nullptr ? pSlot->pChain->services_.PreprocHead() : nullptr;
  if (pHead == nullptr || szName == nullptr || pdwSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string> value = GetHeaderForFilter(*pHead, szName);
  if (!value) {
    // A different error from the one for bad arguments, so a filter can tell an absent header from
    // a wrong call.
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyValueToBuffer(*value, pBuffer, pdwSize);
}

BOOL FilterChain::SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPSTR szValue) {
  Slot* pSlot = FromContext(pfc);
  RequestHead* pHead = pSlot != nullptr ? pSlot->pChain->services_.PreprocHead() : nullptr;
  // The null checks come first in the chain of ||, so SetHeaderForFilter runs only with a head, a
  // name and a value. Its refusal is reported with the same error as a null argument.
  if (pHead == nullptr || szName == nullptr || szValue == nullptr ||
      !SetHeaderForFilter(*pHead, szName, szValue)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL FilterChain::AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR szName, LPSTR szValue) {
  Slot* pSlot = FromContext(pfc);
  RequestHead* pHead = pSlot != nullptr ? pSlot->pChain->services_.PreprocHead() : nullptr;
  if (pHead == nullptr || szName == nullptr || szValue == nullptr ||
      !AddHeaderForFilter(*pHead, szName, szValue)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
