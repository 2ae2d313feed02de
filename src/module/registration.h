// Self-registration of the creatable classes and the type library.
#pragma once
#include <windows.h>
#include "module/module.h"

// The class-object table: server, activator, groups, group (defined in server/classes.cpp).
const ClassEntry* ClassTable() noexcept;
size_t ClassTableSize() noexcept;

HRESULT RegisterServer() noexcept;
// Always S_OK: a failure only ends the walk. DllUnregisterServer also removes the trace's settings.
HRESULT UnregisterServer() noexcept;
