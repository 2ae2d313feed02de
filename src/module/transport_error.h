// The errors of a COM call that did not reach its server or whose server is gone: what a server
// call anywhere in the object tree tests to tell a lost connection from the server's own
// answer.
#pragma once
#include <windows.h>

// The errors of a server that is gone, unavailable or whose call did not reach it.
inline bool IsTransportError(HRESULT hr) noexcept {
    switch (static_cast<unsigned>(hr)) {
    case 0x80010007u:  // RPC_E_SERVER_DIED
    case 0x80010012u:  // RPC_E_SERVER_DIED_DNE
    case 0x80010108u:  // RPC_E_DISCONNECTED
    case 0x80010006u:  // RPC_E_CONNECTION_TERMINATED
    case 0x8001011Fu:  // RPC_E_TIMEOUT
    case 0x800401FDu:  // CO_E_OBJNOTCONNECTED
    case 0x800706BAu:  // RPC_S_SERVER_UNAVAILABLE
    case 0x800706BEu:  // RPC_S_CALL_FAILED
    case 0x800706BFu:  // RPC_S_CALL_FAILED_DNE
        return true;
    default:
        return false;
    }
}
