// COPCGroup: one group on the OPC server, as its clients see it. The face holds the binding to
// the server group (Initialize, the loss and Rebind), a cache of the group's state with the
// properties that read and write it, and the IO members; it owns the group's items collection
// and three parts, each in a file of its own:
// - the subscription (subscription.h): the IsSubscribed state machine and the serialization of
//   the group's state changes at the server;
// - the asynchronous operations (async_operations.h): what is pending, what a loss takes and
//   the completions with the loss's error;
// - the path to the server group (server_group_path.h): the 2.0 or the 1.0 way to advise, read,
//   write, refresh and cancel, chosen when the group binds or rebinds.
// The server's callbacks (group_callbacks.cpp) reach the group through the subscription's sink.
#pragma once
#include <memory>
#include <vector>
#include "groups/async_operations.h"
#include "groups/subscription.h"
#include "items/group_link.h"
#include "module/connection_state.h"
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroups;
class COPCItems;
class MethodFrame;
class ServerGroupPath;

class COPCGroup : public ComObject<IAdviseSink, IOPCDataCallback, Dual<IOPCGroup>, EventSource<IOPCGroupEvent, &DIID_DIOPCGroupEvent>,
                                        ErrorInfoFor<IOPCGroup>>,
                  public ItemsParent {
public:
    // ItemsParent
    ComPtr<IOPCGroup> LiveParent() noexcept override;
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept override;
    COPCGroup() noexcept;

    // IOPCGroup
    STDMETHODIMP get_Parent(IOPCAutoServer **ppParent) override;
    STDMETHODIMP get_Name(BSTR *Name) override;
    STDMETHODIMP put_Name(BSTR a) override;
    STDMETHODIMP get_IsPublic(VARIANT_BOOL *IsPublic) override;
    STDMETHODIMP get_IsActive(VARIANT_BOOL *IsActive) override;
    STDMETHODIMP put_IsActive(VARIANT_BOOL a) override;
    STDMETHODIMP get_IsSubscribed(VARIANT_BOOL *IsSubscribed) override;
    STDMETHODIMP put_IsSubscribed(VARIANT_BOOL a) override;
    STDMETHODIMP get_ClientHandle(LONG *ClientHandle) override;
    STDMETHODIMP put_ClientHandle(LONG a) override;
    STDMETHODIMP get_ServerHandle(LONG *ServerHandle) override;
    STDMETHODIMP get_LocaleID(LONG *LocaleID) override;
    STDMETHODIMP put_LocaleID(LONG a) override;
    STDMETHODIMP get_TimeBias(LONG *TimeBias) override;
    STDMETHODIMP put_TimeBias(LONG a) override;
    STDMETHODIMP get_DeadBand(float *DeadBand) override;
    STDMETHODIMP put_DeadBand(float a) override;
    STDMETHODIMP get_UpdateRate(LONG *UpdateRate) override;
    STDMETHODIMP put_UpdateRate(LONG a) override;
    STDMETHODIMP get_OPCItems(OPCItems **ppItems) override;
    STDMETHODIMP SyncRead(short Source, LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, VARIANT *Qualities, VARIANT *TimeStamps) override;
    STDMETHODIMP SyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors) override;
    STDMETHODIMP AsyncRead(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncRefresh(short Source, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncCancel(LONG CancelID) override;

    // IAdviseSink
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP_(void) OnViewChange(DWORD aspect, LONG index) override;
    STDMETHODIMP_(void) OnRename(IMoniker* moniker) override;
    STDMETHODIMP_(void) OnSave() override;
    STDMETHODIMP_(void) OnClose() override;
    // IOPCDataCallback
    STDMETHODIMP OnDataChange(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                              HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                              VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                              HRESULT* errors) override;
    STDMETHODIMP OnReadComplete(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                                HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                                VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                HRESULT* errors) override;
    STDMETHODIMP OnWriteComplete(DWORD transaction, OPCHANDLE group, HRESULT masterError,
                                 DWORD count, OPCHANDLE* clientItems, HRESULT* errors) override;
    STDMETHODIMP OnCancelComplete(DWORD transaction, OPCHANDLE group) override;

    // For the groups collection: binds the group to the server's group object (the IUnknown
    // that IOPCServer::AddGroup returned), and unbinds it again.
    HRESULT Initialize(COPCGroups* pParent, IUnknown* pUnknown, const wchar_t* name = nullptr) noexcept;
    void Uninitialize() noexcept;

    // Recovery. The state a group is added with again.
    struct Settings {
        Bstr name;
        BOOL active = FALSE;
        DWORD updateRate = 0;
        LONG timeBias = 0;
        FLOAT deadband = 0.0f;
        DWORD localeID = 0;
    };
    // Lose: the server group's interfaces and the subscription's sink go (nothing is asked of
    // the server); the state, the items and the wish to be subscribed stay. InitializeLost: a
    // group added while the connection is lost, bound to the collection with that state.
    void Lose(HRESULT lostError) noexcept;
    void InitializeLost(COPCGroups* pParent, Settings state) noexcept;
    bool IsLost() noexcept;
    // What a member answers that needs the server group while it has none: the transport's
    // error while the connection is lost, else fallback (with the member's line).
    HRESULT NotBound(const MethodFrame& frame, const wchar_t* interfaceName, HRESULT fallback) noexcept;
    // The state to add a lost group with; false once it is unbound.
    bool LostSettings(Settings& state) noexcept;
    // Binds a lost group to the server group added for it, adds its items again and subscribes
    // it again when it was; a transport error on the way is returned.
    HRESULT Rebind(IUnknown* serverGroup, OPCHANDLE serverHandle, DWORD revisedRate) noexcept;
    // Raises the completions of the operations that were pending at the loss, with its error
    // (see AsyncOperations). Called with no lock held, after Lose.
    void CompleteLostOperations() noexcept { m_operations.CompleteLost(); }

    // The group's handle: its ServerHandle property, the client group handle at the OPC
    // server and the collection's VT_I4 specifier. Unique among live groups, never 0.
    DWORD Handle() const noexcept { return m_handle; }
    // The live group of a handle, with a reference; null when the handle names no live group.
    static ComPtr<COPCGroup> FromHandle(DWORD handle) noexcept;

    // False once the group is removed (or before it was ever added).
    bool IsBound() noexcept;
    // The OPC server's handle for the group (m_serverHandle), used to remove it.
    OPCHANDLE ServerGroupHandle() noexcept;
    // Exact (case-sensitive) comparison with the cached name; a null name matches nothing.
    bool NameEquals(BSTR name) noexcept;
    // The client's own number for the group (GroupHandle of GlobalDataChange).
    LONG ClientHandle() noexcept;
    // The groups collection while bound, with a reference.
    ComPtr<COPCGroups> Parent() noexcept;
    // The server group's interfaces while bound, with a reference (null otherwise).
    ComPtr<IOPCGroupStateMgt> GroupStateMgt() noexcept;
    ComPtr<IOPCSyncIO> SyncIO() noexcept;
    // The raising operations of the group's events (to every sink of both event points).
    HRESULT Fire_DataChange(LONG transactionID, LONG numItems, SAFEARRAY* clientHandles,
                            SAFEARRAY* itemValues, SAFEARRAY* qualities,
                            SAFEARRAY* timeStamps) noexcept;
    HRESULT Fire_AsyncReadComplete(LONG transactionID, LONG numItems, SAFEARRAY* clientHandles,
                                   SAFEARRAY* itemValues, SAFEARRAY* qualities,
                                   SAFEARRAY* timeStamps, SAFEARRAY* errors) noexcept;
    HRESULT Fire_AsyncWriteComplete(LONG transactionID, LONG numItems, SAFEARRAY* clientHandles,
                                    SAFEARRAY* errors) noexcept;
    HRESULT Fire_AsyncCancelComplete(LONG transactionID) noexcept;
    // The handler of the 1.0 write-complete stream (called by IAdviseSink::OnDataChange).
    void OnWriteComplete(FORMATETC* format, STGMEDIUM* medium) noexcept;
    // DataChange on the group, then GlobalDataChange on the collection while the group is bound.
    struct EventArraysView {
        SAFEARRAY* handles;
        SAFEARRAY* values;
        SAFEARRAY* qualities;
        SAFEARRAY* timeStamps;
    };
    void RaiseDataChange(LONG transactionID, LONG numItems, const EventArraysView& arrays) noexcept;

    // The group's items collection (never null after creation).
    COPCItems* Items() const noexcept { return m_pItems.Get(); }

    // For the group's parts. The path of the current binding (never null once constructed);
    // the operations; whether the group waits for the connection to come back (under m_cs);
    // whether the completions of lost operations still reach the client (bound and wanting the
    // subscription).
    std::shared_ptr<ServerGroupPath> Path() noexcept;
    AsyncOperations& Operations() noexcept { return m_operations; }
    bool AwaitsConnectionLocked() noexcept;
    bool WantsCompletions() noexcept;

protected:
    ~COPCGroup() override;
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

private:
    // The state read of the getters: GetState into the whole cache; the name into *name when
    // given. The frame's binding test and out-pointer checks come first.
    HRESULT ReadState(const MethodFrame& frame, Bstr* name) noexcept;
    template <class ReadField>
    HRESULT GetLongState(const wchar_t* label, const wchar_t* argument, LONG* out,
                         ReadField readField) noexcept;
    // The state write of the setters: SetState with null for every field but the one given.
    HRESULT WriteState(const MethodFrame& frame, DWORD* updateRate, BOOL* active, LONG* timeBias,
                       FLOAT* deadband, DWORD* localeID) noexcept;
    // The asynchronous interface of the group's path, or the member's answer with its line.
    // `neither` names the interface in the line when the group has no asynchronous interface
    // (null: the path's own).
    HRESULT AsyncPath(const MethodFrame& frame, const wchar_t* neither,
                      std::shared_ptr<ServerGroupPath>& path) noexcept;
    // Initialize's choice of the path to the server group; false when out of memory.
    bool BindPath(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept;
    // Whether the connection recovers (the operations then keep their item handles).
    bool TracksOperations() noexcept;
    // Takes out the binding's interfaces under m_cs, for release after it (a release may
    // reach the OPC server).
    struct Interfaces {
        ComPtr<IOPCGroupStateMgt> stateMgt;
        ComPtr<IOPCSyncIO> syncIO;
        std::shared_ptr<ServerGroupPath> path;
    };
    Interfaces TakeInterfacesLocked() noexcept;

    DWORD m_handle = 0;

    // Guarded by m_cs: the binding, the server group's interfaces and the state cache are read
    // by the server's callbacks on its own threads while clients call.
    ComPtr<COPCGroups> m_pParent;
    Bstr m_name;
    DWORD m_updateRate = 0;
    BOOL m_isActive = FALSE;
    LONG m_timeBias = 0;
    FLOAT m_deadband = 0.0f;
    DWORD m_localeID = LOCALE_SYSTEM_DEFAULT;
    LONG m_clientHandle = 0;
    OPCHANDLE m_serverHandle = 0;
    std::shared_ptr<ConnectionState> m_connection;  // the collection's, once bound
    DWORD m_stateGeneration = 0;  // counts the state writes (see ReadState)
    ComPtr<IOPCGroupStateMgt> m_pGroupStateMgt;
    ComPtr<IOPCSyncIO> m_pSyncIO;
    std::shared_ptr<ServerGroupPath> m_path;

    GroupSubscription m_subscription;
    AsyncOperations m_operations;
    ComPtr<COPCItems> m_pItems;
};
