// Self-registration of the creatable classes and the type library.
#pragma once
#include <windows.h>
#include "module/module.h"

// The class-object table: server, activator, groups, group.
const ClassEntry* ClassTable() noexcept;
size_t ClassTableSize() noexcept;

HRESULT RegisterServer() noexcept;
// Always S_OK: a failure only ends the walk.
HRESULT UnregisterServer() noexcept;

// Deletes a key with all its subkeys; a subkey that cannot be deleted ends the deletion and
// its failure is the result. A missing key gives ERROR_FILE_NOT_FOUND.
LONG DeleteKeyTree(HKEY parent, const wchar_t* name) noexcept;
