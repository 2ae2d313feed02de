// COPCBrowser: walks the connected OPC server's address space through its
// IOPCBrowseServerAddressSpace. The browse position lives in the OPC server; the browser keeps
// the client's filters and the names of the last ShowBranches or ShowLeafs, which every move
// empties.
#pragma once
#include <vector>
#include "module/object.h"
#include "trace/frame.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCBrowser : public ComObject<DualNoDispatch<OPCBrowser>, ErrorInfoFor<OPCBrowser>> {
public:
    // The OPC server and the server object's locale, for the server's words for a code it
    // returned (trace/error_info.h).
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept;
    // Takes the server's browse interface; false when the server has none.
    bool Initialize(IOPCServer* server) noexcept;

    // OPCBrowser
    STDMETHODIMP get_Organization(LONG* pOrganization) override;
    STDMETHODIMP get_Filter(BSTR* pFilter) override;
    STDMETHODIMP put_Filter(BSTR Filter) override;
    STDMETHODIMP get_DataType(SHORT* pDataType) override;
    STDMETHODIMP put_DataType(SHORT DataType) override;
    STDMETHODIMP get_AccessRights(LONG* pAccessRights) override;
    STDMETHODIMP put_AccessRights(LONG AccessRights) override;
    STDMETHODIMP get_CurrentPosition(BSTR* pCurrentPosition) override;
    STDMETHODIMP get_Count(LONG* pCount) override;
    STDMETHODIMP get__NewEnum(IUnknown** ppUnk) override;
    STDMETHODIMP Item(VARIANT ItemSpecifier, BSTR* pItem) override;
    STDMETHODIMP ShowBranches() override;
    STDMETHODIMP ShowLeafs(VARIANT Flat) override;
    STDMETHODIMP MoveUp() override;
    STDMETHODIMP MoveToRoot() override;
    STDMETHODIMP MoveDown(BSTR Branch) override;
    STDMETHODIMP MoveTo(SAFEARRAY** ppBranches) override;
    STDMETHODIMP GetItemID(BSTR Leaf, BSTR* pItemID) override;
    STDMETHODIMP GetAccessPaths(BSTR ItemID, VARIANT* pAccessPaths) override;

    // Up-steps MoveToRoot takes before it stops asking: a server that answers every step with
    // success would otherwise keep it looping for ever.
    static constexpr int kMaxUpSteps = 1000;
    // Bounds of one enumeration of the server's (ShowBranches, ShowLeafs, GetAccessPaths), far
    // beyond any real address space: names, their characters together, and the time the reading
    // may take. A server past one fails the member with the code beside it.
    static constexpr size_t kMaxNames = 1000000;
    static constexpr size_t kMaxNameCharacters = 64u << 20;
    static constexpr ULONGLONG kMaxEnumerationMs = 60000;
    static constexpr HRESULT kEnumerationTooLong = static_cast<HRESULT>(0x80070718);  // ERROR_NOT_ENOUGH_QUOTA
    static constexpr HRESULT kEnumerationTooSlow = static_cast<HRESULT>(0x800705B4);  // ERROR_TIMEOUT

private:
    ~COPCBrowser() override = default;
    void ClearNames() noexcept;
    // ShowBranches and ShowLeafs: the server's enumeration, read in batches of 100.
    HRESULT Show(const MethodFrame& frame, const wchar_t* kind, OPCBROWSETYPE type, VARTYPE dataType,
                 DWORD accessRights) noexcept;
    // Reads a server's enumeration, `asked` strings per Next, into `names`: S_OK at its end by
    // the contract (S_FALSE, or S_OK with fewer strings than asked); the server's code (with
    // its trace line) when Next fails; kEnumerationTooLong or kEnumerationTooSlow past a bound.
    // With a kind, each name gets its MISC line; without, each Next its INVOKE line.
    static HRESULT ReadEnumeration(const MethodFrame& frame, IEnumString* strings, ULONG asked,
                                   const wchar_t* kind, std::vector<TaskMem<wchar_t>>& names) noexcept;
    HRESULT Move(const MethodFrame& frame, OPCBROWSEDIRECTION direction, const wchar_t* name) noexcept;
    Bstr FilterCopy() noexcept;

    ComPtr<IOPCBrowseServerAddressSpace> m_pBrowse;
    // Guarded by m_cs (held only to read or swap them), so that overlapping calls on one
    // browser never see a list or filter half changed.
    Bstr m_filter{L""};
    VARTYPE m_dataTypeFilter = VT_EMPTY;
    LONG m_accessRightsFilter = 3;  // OPCReadable | OPCWritable
    // The server's own strings, kept as they came (task memory): a list of thousands of names
    // is then taken over without a copy; Item and _NewEnum copy what they hand out.
    std::vector<TaskMem<wchar_t>> m_names;
};
