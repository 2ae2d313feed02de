// What a host of the simulation server needs: the in-process DLL (dll.cpp) and the local-server
// EXE both link sim_core and serve the same classes through these functions.
//
//   SimGetClassObject(da10, riid, ppv)  the class object of the DA 2.0 (da10 false) or DA 1.0
//                                       flavour; it creates server objects and implements
//                                       LockServer through SimLockModule.
//   SimLockModule(lock)                 counts a host lock (IClassFactory::LockServer).
//   SimCanUnload()                      true when no simulation object, worker thread or
//                                       host lock is alive (DllCanUnloadNow; the EXE's exit test).
//   SimSetIdleCallback(fn)              fn runs whenever that count falls to 0 (the EXE posts
//                                       its quit message from it); it may run on any thread.
//
// The simulation's objects do not use the component's module object: sim_core has its own
// count of live objects, so it links without vantor_core.
//
// Call log (IOPCSimControl::GetCallLog): one line per call received on an OPC interface (or
// IConnectionPoint / IConnectionPointContainer / IDataObject of the sim), in order of arrival,
// "Interface::Method" followed by its arguments as space-separated key=value pairs, e.g.
//   IOPCServer::AddGroup name=G active=1 rate=1000 hClient=7 bias=null deadband=null lcid=0x409
//   IOPCItemMgt::SetActiveState group=1 count=2 handles=5,6 active=0
//   IOPCAsyncIO2::Read group=1 count=1 handles=5 tid=17
// Group-level calls carry group=<server group handle>; handle lists are decimal and
// comma-separated; strings are written as they are (empty as nothing after '='), null
// pointers as "null", HRESULTs and LCIDs as 0x-hex. The exact keys per method are in
// the log calls of server.cpp and group.cpp.
#pragma once
#include <windows.h>
#include <objbase.h>

HRESULT SimGetClassObject(bool da10, REFIID riid, void** ppv) noexcept;
void SimLockModule(bool lock) noexcept;
bool SimCanUnload() noexcept;
void SimSetIdleCallback(void (*fn)()) noexcept;
// A host that ends with its shutdown (the EXE) sets fn: once a server object has sent its
// shutdown request (IOPCSimControl::FireShutdown), the class objects create nothing more
// (CO_E_SERVER_STOPPING) and fn runs, so that the host stops serving and ends once idle; the
// next activation starts a new process, as after a real server's restart.
void SimSetShutdownCallback(void (*fn)()) noexcept;
// Called by FireShutdown after the requests were sent.
void SimShutdownRequested() noexcept;
bool SimStopping() noexcept;

// The in-process CLSIDs of the two flavours (design notes).
extern const CLSID CLSID_OPCSimDA20;
extern const CLSID CLSID_OPCSimDA10;
