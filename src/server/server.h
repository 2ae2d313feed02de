// COPCAutoServer: one connection to one OPC DA server. Connect finds the server's CLSID (through
// the server list on the target node, else the local registry), creates the server, takes its
// interfaces, hands IOPCServer to the groups collection and advises itself as shutdown sink.
// The connection, its properties and the recovery steps are in server.cpp; the status properties
// and the server-level queries in server_status.cpp; GetOPCServers and the lookup in discovery.cpp.
#pragma once
#include "module/object.h"
#include "module/connection_points.h"
#include "module/connection_state.h"
#include "trace/frame.h"
#include <memory>
#include <vector>
#include "groups/groups.h"
#include "server/recovery.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class ShutdownForwarder;

class COPCAutoServer : public ComObject<IOPCShutdown, Dual<IOPCAutoServer>, EventSource<IOPCServerEvent, &DIID_DIOPCServerEvent>,
                                             ErrorInfoFor<IOPCAutoServer>>,
                       public GroupsParent {
public:
    // GroupsParent
    ComPtr<IOPCAutoServer> LiveParent() noexcept override;
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept override;
    COPCAutoServer() noexcept;

    // IOPCAutoServer
    STDMETHODIMP get_StartTime(DATE *StartTime) override;
    STDMETHODIMP get_CurrentTime(DATE *CurrentTime) override;
    STDMETHODIMP get_LastUpdateTime(DATE *LastUpdateTime) override;
    STDMETHODIMP get_MajorVersion(short *MajorVersion) override;
    STDMETHODIMP get_MinorVersion(short *MinorVersion) override;
    STDMETHODIMP get_BuildNumber(short *BuildNumber) override;
    STDMETHODIMP get_VendorInfo(BSTR *VendorInfo) override;
    STDMETHODIMP get_ServerState(LONG *ServerState) override;
    STDMETHODIMP get_ServerName(BSTR *ServerName) override;
    STDMETHODIMP get_ServerNode(BSTR *ServerNode) override;
    STDMETHODIMP get_ClientName(BSTR *ClientName) override;
    STDMETHODIMP put_ClientName(BSTR a) override;
    STDMETHODIMP get_LocaleID(LONG *LocaleID) override;
    STDMETHODIMP put_LocaleID(LONG a) override;
    STDMETHODIMP get_Bandwidth(LONG *Bandwidth) override;
    STDMETHODIMP get_OPCGroups(IOPCGroups **ppGroups) override;
    STDMETHODIMP get_PublicGroupNames(VARIANT *PublicGroups) override;
    STDMETHODIMP GetOPCServers(VARIANT Node, VARIANT *OPCServers) override;
    STDMETHODIMP Connect(BSTR ProgID, VARIANT Node) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP CreateBrowser(OPCBrowser **ppBrowser) override;
    STDMETHODIMP GetErrorString(LONG ErrorCode, BSTR *ErrorString) override;
    STDMETHODIMP QueryAvailableLocaleIDs(VARIANT *LocaleIDs) override;
    STDMETHODIMP QueryAvailableProperties(BSTR ItemID, LONG *Count, SAFEARRAY **PropertyIDs, SAFEARRAY **Descriptions, SAFEARRAY **DataTypes) override;
    STDMETHODIMP GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **PropertyValues, SAFEARRAY **Errors) override;
    STDMETHODIMP LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **NewItemIDs, SAFEARRAY **Errors) override;

    // IOPCShutdown
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override;

    // Wraps an OPC server the client already holds (the activator's work): like Connect, but
    // the server is given instead of created; NodeName is kept as given.
    virtual HRESULT Attach(IUnknown* Server, BSTR ProgID, VARIANT NodeName);

    // The steps of a recovery (see server/recovery.h), run in the client's apartment.
    // LoseConnection: takes the connection out, keeping the groups and items for the next
    // connection, and raises ServerShutDown; false when there was nothing to lose or stop was
    // signalled. Reconnect: one attempt; true once the connection is back with every group,
    // item and subscription (or was ended meanwhile).
    bool LoseConnection(HRESULT cause, const wchar_t* reason, HANDLE stop) noexcept;
    bool Reconnect(HANDLE stop) noexcept;

protected:
    ~COPCAutoServer() override;
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

private:
    // Connect and Attach once the server is in hand: takes its interfaces, hands it to the
    // groups collection and refreshes the locale.
    void Bind(const ComPtr<IOPCServer>& server, BSTR progID, const wchar_t* node) noexcept;
    // Advises the shutdown forwarder at the server's IOPCShutdown point, when it has one.
    HRESULT AdviseShutdown(const MethodFrame& frame) noexcept;
    // The status record for the status properties; E_FAIL when not connected.
    template <class Take>
    HRESULT ReadStatus(const MethodFrame& frame, const ComPtr<IOPCServer>& server, Take&& take) noexcept;
    // The three batch queries of IOPCItemProperties with a property-ID array.
    HRESULT CheckPropertyCall(const MethodFrame& frame, const ComPtr<IOPCItemProperties>& properties,
                              LONG Count, SAFEARRAY** ppPropertyIDs, std::vector<DWORD>& ids) noexcept;
    HRESULT GetStringField(const wchar_t* label, const wchar_t* argument, const Bstr& field,
                           BSTR* out) noexcept;
    // The connection's interfaces and the locale, read under the lock (null when not connected).
    ComPtr<IOPCServer> Server() noexcept;
    ComPtr<IOPCCommon> Common() noexcept;
    ComPtr<IOPCItemProperties> ItemProperties() noexcept;
    LCID LocaleID() noexcept;
    // What a member answers that needs the server while there is none: the transport's error
    // while the connection is lost, else fallback (with the member's line).
    HRESULT NotConnected(const MethodFrame& frame, const wchar_t* interfaceName,
                         HRESULT fallback) noexcept;
    // m_changes for the recovery thread, which must never block a Disconnect that waits for it.
    bool EnterChanges(HANDLE stop) noexcept;
    // Reconnect's attempt, with m_changes held.
    bool ReconnectHeld() noexcept;
    // Under m_changes: the connection's interfaces out, the groups and items kept as lost.
    bool TakeOutConnection(HRESULT lostError) noexcept;
    void StartRecovery(REFCLSID clsid, DWORD context, const wchar_t* node) noexcept;

    ComPtr<COPCGroups> m_groups;  // set at construction, for the object's life
    // Serializes what changes the connection or what the server keeps of it (Connect, Attach,
    // Disconnect, the ClientName and LocaleID puts); held across their server calls, so never
    // taken under m_cs. Every field below is guarded by m_cs.
    RecursiveLock m_changes;
    Bstr m_serverName;
    Bstr m_serverNode;
    Bstr m_clientName;
    LCID m_localeID = 0;
    DWORD m_shutdownCookie = 0;
    ComPtr<ShutdownForwarder> m_shutdownSink;  // the sink advised to the OPC server
    ComPtr<IOPCServer> m_pServer;
    ComPtr<IOPCItemProperties> m_pItemProperties;
    ComPtr<IOPCCommon> m_pCommon;
    // Recovery: how the server was created (to create it again) and the thread while connected.
    RecoverySettings m_recoverySettings;
    CLSID m_clsid = GUID_NULL;
    DWORD m_context = 0;
    Bstr m_activationNode;
    std::shared_ptr<RecoveryThread> m_recovery;
    // The connection's state, shared with the groups (the groups collection's, for the
    // object's life; one that is never lost when the collection could not be made).
    std::shared_ptr<ConnectionState> m_connection = ConnectionState::None();
};
