// COPCGroup: one group on the OPC server. Holds the server group's interfaces and a cache of
// its state, owns the group's items collection, and is the sink of the server's callbacks for
// the group (IOPCDataCallback on the 2.0 path, IAdviseSink with the two 1.0 streams).
#pragma once
#include <vector>
#include "groups/pending_transactions.h"
#include "items/group_link.h"
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroups;
class COPCItems;
class GroupSink;
class MethodFrame;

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
    void InitializeLost(COPCGroups* pParent, Settings state, HRESULT lostError) noexcept;
    bool IsLost() noexcept;
    // What a member answers that needs the server group while it has none: the transport's
    // error while the connection is lost, else fallback (with the member's line).
    HRESULT NotBound(const MethodFrame& frame, const wchar_t* interfaceName, HRESULT fallback) noexcept;
    // The state to add a lost group with; false once it is unbound.
    bool LostSettings(Settings& state) noexcept;
    // Binds a lost group to the server group added for it, adds its items again and subscribes
    // it again when it was; a transport error on the way is returned.
    HRESULT Rebind(IUnknown* serverGroup, OPCHANDLE serverHandle, DWORD revisedRate) noexcept;
    // Raises the completions of the operations that were pending at the loss, with its error:
    // AsyncReadComplete and AsyncWriteComplete with the error at every position, a refresh's
    // DataChange with quality "not connected". Called with no lock held, after Lose.
    void CompleteLostOperations() noexcept;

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
    // True on the OPC DA 2.0 path (the server group has connection points).
    bool UsesConnectionPoints() const noexcept { return m_useConnectionPoints; }
    // The groups collection while bound, with a reference.
    ComPtr<COPCGroups> Parent() noexcept;
    // The server group's interfaces while bound, with a reference (null otherwise).
    ComPtr<IOPCGroupStateMgt> GroupStateMgt() noexcept;
    ComPtr<IOPCSyncIO> SyncIO() noexcept;
    ComPtr<IOPCAsyncIO2> AsyncIO2() noexcept;
    ComPtr<IOPCAsyncIO> AsyncIO() noexcept;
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

    // The group's items collection (never null after creation).
    COPCItems* Items() const noexcept { return m_pItems.Get(); }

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
    // Changes of the group's state at the server (subscription, SetState, unbinding) run one at
    // a time per group, inside a StateChange; see there.
    class StateChange;
    HRESULT ChangeSubscription(const MethodFrame& frame, bool wanted) noexcept;
    // Inside a StateChange: one step of the subscription towards m_wantSubscribed.
    HRESULT Subscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept;
    void Unsubscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept;
    HRESULT PathAsyncIO(const MethodFrame& frame, const wchar_t* neither,
                        ComPtr<IOPCAsyncIO2>& io2, ComPtr<IOPCAsyncIO>& io) noexcept;
    // The bookkeeping around an asynchronous call (see PendingTransactions). TracksOperations:
    // whether the connection recovers (every kind is kept then). BeginAsync gives the list the
    // call is kept in, or null when it is not kept; EndAsync books the call's result, with the
    // item handles of the positions the server accepted.
    enum class AsyncKind { Read, Write, Refresh };
    struct AsyncBooking {
        AsyncKind kind;
        PendingTransactions* pending;  // null: not kept
        DWORD connection;              // m_connection when the call began
    };
    bool TracksOperations() noexcept;
    AsyncBooking BeginAsync(AsyncKind kind, bool keep) noexcept;
    void EndAsync(const AsyncBooking& booking, HRESULT hr, DWORD transaction,
                  std::vector<DWORD> items) noexcept;
    PendingTransactions& PendingOf(AsyncKind kind) noexcept;
    // Under m_cs: every pending operation goes to m_lostOperations with the loss's error; and
    // every operation is forgotten (the group unsubscribed or unbound).
    void TakeLostOperationsLocked(HRESULT error) noexcept;
    void ForgetOperationsLocked() noexcept;
    // A server's completion of an operation of that kind: false when the operation was already
    // completed with a loss's error, or when it names none the client started and has not seen
    // completed (the server's completion is then dropped, an unknown one with its ERROR line);
    // *known tells whether it named an operation of that kind at all.
    bool TakeCompletion(AsyncKind kind, DWORD transaction, bool* known = nullptr) noexcept;
    // The same for a cancel's completion, of an operation of any kind.
    bool TakeCancelCompletion(DWORD transaction) noexcept;
    static void TraceUnknownCompletion(DWORD transaction) noexcept;
    int TakeLostLocked(const AsyncKind* kind, DWORD transaction) noexcept;
    struct EventArraysView {
        SAFEARRAY* handles;
        SAFEARRAY* values;
        SAFEARRAY* qualities;
        SAFEARRAY* timeStamps;
    };
    void RaiseDataChange(LONG transactionID, LONG numItems, const EventArraysView& arrays) noexcept;

    DWORD m_handle = 0;
    bool m_useConnectionPoints = false;  // fixed at Initialize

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
    HRESULT m_lostError = S_OK;                    // the transport's error while lost
    VARIANT_BOOL m_isSubscribed = VARIANT_FALSE;  // true while the server holds our sink
    bool m_wantSubscribed = false;                 // what the last IsSubscribed put asked for
    ComPtr<GroupSink> m_sink;                      // what the server is advised (fixed)
    bool m_sinkMarshalled = false;                 // advised to a server in another apartment
    DWORD m_stateGeneration = 0;                   // counts the state writes (see ReadState)
    DWORD m_stateChanger = 0;                      // the thread inside the StateChange, or 0
    int m_stateChangeDepth = 0;                    // its nesting (touched by that thread only)
    DWORD m_adviseCookie = 0;
    DWORD m_writeAdviseCookie = 0;
    ComPtr<IOPCGroupStateMgt> m_pGroupStateMgt;
    ComPtr<IOPCSyncIO> m_pSyncIO;
    ComPtr<IOPCAsyncIO> m_pAsyncIO;
    ComPtr<IOPCAsyncIO2> m_pAsyncIO2;
    ComPtr<IDataObject> m_pDataObject;
    // Asynchronous operations the server accepted and has not completed. The 1.0 path always
    // keeps its reads: its data stream carries a read's completion like a refresh's data. While
    // the connection recovers, both paths keep all three kinds, so that the operations a lost
    // connection will never complete end with its error (CompleteLostOperations).
    PendingTransactions m_pendingReads;
    PendingTransactions m_pendingWrites;
    PendingTransactions m_pendingRefreshes;
    struct LostOperation {
        AsyncKind kind;
        PendingTransactions::Entry operation;
        HRESULT error;
    };
    // Taken from the pending ones at the loss (a server's completion still under way then takes
    // its operation back), then completed with the error; the transactions so completed, until
    // the next connection, so that a late completion of the lost server is dropped.
    std::vector<LostOperation> m_lostOperations;
    std::vector<std::pair<AsyncKind, DWORD>> m_failedOperations;
    DWORD m_connection = 0;             // counts the losses (an operation's call may span one)
    HRESULT m_lastLossError = S_OK;     // the error of the latest loss

    ComPtr<COPCItems> m_pItems;
    RecursiveLock m_stateChange;
};
