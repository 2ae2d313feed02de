// The trace log's own wording, where its lines name what this code does not have under that
// name: member labels of an earlier naming of the classes, call names that stand for the calls
// of either of a group's paths, and texts that quote an expression with a parameter's earlier
// name. They are the log's wording, not the code's: readers of existing logs and the tests rely
// on it, so it stays exactly as it stands here, whatever the code's own names become. Every
// other label is the member's own "Class::member".
#pragma once
#include <wchar.h>

namespace log_wording {

// Member labels.
inline constexpr wchar_t kServerPutLocaleID[] = L"OPCAutoServer::put_LocaleID";
inline constexpr wchar_t kServerCreateEnumerator[] = L"CCOPCAutoServer::CreateEnumerator";
inline constexpr wchar_t kServerCheckHealth[] = L"COPCAutoServer::CheckHealth";
inline constexpr wchar_t kGroupCompleteLostOperations[] = L"COPCGroup::CompleteLostOperations";
inline constexpr wchar_t kItemsLookupItem[] = L"COPCItems::LookupItem";
inline constexpr wchar_t kItemsGetOPCItem[] = L"OPCItems::GetOPCItem";
inline constexpr wchar_t kItemsAddItem[] = L"OPCItems::AddItem";
inline constexpr wchar_t kItemsAddItems[] = L"OPCItems::AddItems";
inline constexpr wchar_t kItemsValidate[] = L"OPCItems::Validate";
inline constexpr wchar_t kItemsRemove[] = L"OPCItems::Remove";
inline constexpr wchar_t kItemsSetActive[] = L"OPCItems::SetActive";
inline constexpr wchar_t kItemsSetClientHandles[] = L"OPCItems::SetClientHandles";
inline constexpr wchar_t kItemsSetDataTypes[] = L"OPCItems::SetDataTypes";

// Call names of a group's and an item's server calls, the same on the 2.0 and the 1.0 path
// (IOPCSyncIO; IOPCAsyncIO2 or IOPCAsyncIO, Refresh2 and Cancel2 included).
inline constexpr wchar_t kSyncRead[] = L"SyncIO::Read";
inline constexpr wchar_t kSyncWrite[] = L"SyncIO::Write";
inline constexpr wchar_t kAsyncRead[] = L"AsyncIO::Read";
inline constexpr wchar_t kAsyncWrite[] = L"AsyncIO::Write";
inline constexpr wchar_t kAsyncRefresh[] = L"AsyncIO::Refresh";
inline constexpr wchar_t kAsyncCancel[] = L"AsyncIO::Cancel";
// AsyncRead's name for the interface when the group has neither asynchronous interface.
inline constexpr wchar_t kEitherAsyncIO[] = L"IAsyncIO";

// Texts.
inline constexpr wchar_t kUnknownCompletion[] =
    L"COPCGroup, 'Completion of Transaction=%u, which the client did not start or which was completed already: dropped'";
inline constexpr wchar_t kItemsWithoutServerGroup[] = L"%s, '!m_pOPCItem'";
inline constexpr wchar_t kNoMedium[] = L"%s, 'pFE == NULL || pSTM == NULL'";
inline constexpr wchar_t kMediumNotGlobal[] = L"%s, 'TYMED_HGLOBAL != pFE->tymed'";
inline constexpr wchar_t kMediumWithoutBlock[] = L"%s, 'pSTM->hGlobal == NULL'";
inline constexpr wchar_t kNotWriteComplete[] = L"%s, 'OPCSTMFORMATWRITECOMPLETE != pFE->cfFormat'";
// The event arrays, as their "contains a NULL" lines name them.
inline constexpr wchar_t kEventHandles[] = L"&psaHandles";
inline constexpr wchar_t kEventValues[] = L"&psaValues";
inline constexpr wchar_t kEventQualities[] = L"&psaQualities";
inline constexpr wchar_t kEventTimeStamps[] = L"&psaTimestamps";
inline constexpr wchar_t kEventErrors[] = L"&psaErrors";

}  // namespace log_wording
