// Server discovery: the server-list component on a node and the classes registered on this
// machine. The lookup uses nothing of a server object (no lock, no connection), so recovery can
// repeat it on its own thread as well as Connect within a client's call.
#pragma once
#include <windows.h>
#include "module/com_ptr.h"
#include "trace/frame.h"
#include "opcda.h"

// "localhost" and "127.0.0.1" name this machine: no remote activation for them.
bool IsLocalName(const wchar_t* node) noexcept;
// True when the class's registered in-process server is "opcdisp.dll": such a class is then
// activated as a local server only.
bool IsInprocWrapper(REFCLSID clsid) noexcept;
// The class of a ProgID, asked of the server list on the node (null: this machine), else read
// from this machine's registry; the lines go out under frame's label. The server list's failure
// as it answered, E_FAIL (ERROR "%s, 'Lookup CLSID for %s Failed'") when no class is found;
// clsid is GUID_NULL on failure.
HRESULT FindServerClsid(const MethodFrame& frame, const wchar_t* progID, const wchar_t* node,
                        CLSID& clsid) noexcept;

// How a class is activated: on the node when one is named, as a local server for the classes of
// the in-process wrapper, else in any context.
DWORD ActivationContext(REFCLSID clsid, const wchar_t* node) noexcept;
// Creates the class in that context (on the node when one is named) and takes its IOPCServer;
// the lines go out under frame's label.
HRESULT CreateServer(const MethodFrame& frame, REFCLSID clsid, DWORD context, const wchar_t* node,
                     ComPtr<IOPCServer>& server) noexcept;
