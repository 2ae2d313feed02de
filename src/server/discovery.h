// Server discovery: the server-list component on a node and the classes registered on this
// machine. The lookup uses nothing of a server object (no lock, no connection), so recovery can
// repeat it on its own thread as well as Connect within a client's call.
#pragma once
#include <windows.h>
#include "trace/frame.h"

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
