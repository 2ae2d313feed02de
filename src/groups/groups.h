// COPCGroups: the groups collection of one server object. Creates groups on the connected OPC
// server, finds them by position, name or handle, removes them, enumerates them, and is the
// event source of GlobalDataChange.
#pragma once
#include <vector>
#include <memory>
#include "module/connection_state.h"
#include "module/object.h"
#include "module/connection_points.h"
#include "module/parent_object.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroup;
class MethodFrame;

using GroupsParent = ParentObject<IOPCAutoServer>;  // the server object

class COPCGroups : public ComObject<Dual<IOPCGroups>, EventSource<IOPCGroupsEvent, &DIID_DIOPCGroupsEvent>,
                                         ErrorInfoFor<IOPCGroups>> {
public:
    // The OPC server and the server object's locale, for the server's words for a code it
    // returned (trace/error_info.h).
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept;
    COPCGroups() noexcept;

    // IOPCGroups
    STDMETHODIMP get_Parent(IOPCAutoServer **ppParent) override;
    STDMETHODIMP get_DefaultGroupIsActive(VARIANT_BOOL *DefaultGroupIsActive) override;
    STDMETHODIMP put_DefaultGroupIsActive(VARIANT_BOOL a) override;
    STDMETHODIMP get_DefaultGroupUpdateRate(LONG *DefaultGroupUpdateRate) override;
    STDMETHODIMP put_DefaultGroupUpdateRate(LONG a) override;
    STDMETHODIMP get_DefaultGroupDeadband(float *DefaultGroupDeadband) override;
    STDMETHODIMP put_DefaultGroupDeadband(float a) override;
    STDMETHODIMP get_DefaultGroupLocaleID(LONG *DefaultGroupLocaleID) override;
    STDMETHODIMP put_DefaultGroupLocaleID(LONG a) override;
    STDMETHODIMP get_DefaultGroupTimeBias(LONG *DefaultGroupTimeBias) override;
    STDMETHODIMP put_DefaultGroupTimeBias(LONG a) override;
    STDMETHODIMP get_Count(LONG *Count) override;
    STDMETHODIMP get__NewEnum(IUnknown **ppUnk) override;
    STDMETHODIMP Item(VARIANT ItemSpecifier, IOPCGroup **ppGroup) override;
    STDMETHODIMP Add(VARIANT Name, IOPCGroup **ppGroup) override;
    STDMETHODIMP GetOPCGroup(VARIANT ItemSpecifier, IOPCGroup **ppGroup) override;
    STDMETHODIMP RemoveAll() override;
    STDMETHODIMP Remove(VARIANT ItemSpecifier) override;
    STDMETHODIMP ConnectPublicGroup(BSTR Name, IOPCGroup **ppGroup) override;
    STDMETHODIMP RemovePublicGroup(VARIANT ItemSpecifier) override;

    // For the server object. SetParent(nullptr) is how the server object tells the collection
    // that it is gone, so that a client still holding the collection never reaches it.
    void SetParent(GroupsParent* server) noexcept;
    void SetServer(IUnknown* server) noexcept;
    // The server is gone: every group is removed from it. lost: the connection was lost, and
    // the groups kept for the next connection go without a server.
    void Disconnect(bool lost = false) noexcept;
    // Recovery: the connection is lost (every group keeps its state and items, and answers
    // lostError where it needs the server), and back (every lost group added again to the new
    // server; a transport error on the way is returned).
    void Lose(HRESULT lostError) noexcept;
    HRESULT Recover(const ComPtr<IOPCServer>& server) noexcept;
    // The completions of the operations that the loss ended (called with no lock held).
    void CompleteLostOperations() noexcept;
    // The state of the connection, shared by the server object and every group (never null
    // once constructed).
    const std::shared_ptr<ConnectionState>& Connection() const noexcept { return m_connection; }

    // Raises GlobalDataChange on the dual event point (the groups' data callbacks).
    HRESULT Fire_GlobalDataChange(LONG transactionID, LONG groupHandle, LONG numItems,
                                  SAFEARRAY** clientHandles, SAFEARRAY** itemValues,
                                  SAFEARRAY** qualities, SAFEARRAY** timeStamps) noexcept;

protected:
    ~COPCGroups() override;
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

private:
    enum class Match { Position, Handle, Name };
    // The first group that matches, with a reference; null when none does.
    ComPtr<COPCGroup> Find(Match how, LONG number, BSTR name) noexcept;
    HRESULT Lookup(const wchar_t* label, const VARIANT& ItemSpecifier, Match byNumber,
                   IOPCGroup** ppGroup) noexcept;
    ComPtr<IOPCServer> Server() noexcept;
    bool TakeOut(const ComPtr<COPCGroup>& group) noexcept;
    HRESULT RemoveTaken(const MethodFrame& frame, const ComPtr<COPCGroup>& group,
                        const ComPtr<IOPCServer>& server) noexcept;
    void RemoveEvery(const ComPtr<IOPCServer>& server) noexcept;
    HRESULT AddToServer(const MethodFrame& frame, const ComPtr<IOPCServer>& server,
                        const ComPtr<COPCGroup>& group) noexcept;
    HRESULT GetDefault(const wchar_t* label, const wchar_t* argument, LONG* out,
                       const LONG& field) noexcept;
    HRESULT PutDefault(const wchar_t* label, const wchar_t* argument, LONG value,
                       LONG& field) noexcept;

    // All fields below are guarded by m_cs (held only while they are read or changed).
    GroupsParent* m_pAutoServer = nullptr;  // no reference
    VARIANT_BOOL m_defaultGroupIsActive = VARIANT_TRUE;
    LONG m_defaultGroupUpdateRate = 1000;
    float m_defaultGroupDeadband = 0.0f;
    LONG m_defaultGroupLocaleID = LOCALE_USER_DEFAULT;
    LONG m_defaultGroupTimeBias = 0;
    std::vector<ComPtr<COPCGroup>> m_groups;
    ComPtr<IOPCServer> m_pOPCServer;
    std::shared_ptr<ConnectionState> m_connection;  // made with the collection, then fixed
};
