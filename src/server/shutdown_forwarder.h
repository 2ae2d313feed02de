// The OPC server holds the shutdown sink it is advised. Were that sink the server object
// itself, the OPC server's reference would keep a server object alive that every client has
// released (and with it the connection, its groups and the DLL). So the advised sink is this
// small forwarder, which reaches the server object through a CallbackLink.
#pragma once
#include "module/callback_link.h"
#include "server/server.h"

class ShutdownForwarder : public ComObject<IOPCShutdown> {
public:
    explicit ShutdownForwarder(COPCAutoServer* target) noexcept : m_link(target, true) {}
    CallbackLink<COPCAutoServer>& Link() noexcept { return m_link; }
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
        auto target = m_link.Enter();
        return target ? target->ShutdownRequest(reason) : S_OK;
    }

private:
    CallbackLink<COPCAutoServer> m_link;
};
