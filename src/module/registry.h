// Registry helper shared by registration and the trace settings.
#pragma once
#include <windows.h>
#include "module/owners.h"

// Deletes parent\name (name may be a path) with all its subkeys: repeatedly deletes the first
// subkey, then the key itself. A subkey that cannot be deleted ends the deletion and its
// failure is the result, so a protected subkey cannot hold the walk forever. A missing key
// gives ERROR_FILE_NOT_FOUND.
inline LONG DeleteKeyTree(HKEY parent, const wchar_t* name) noexcept {
    {
        RegKey key;
        LONG rc = RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, key.Put());
        if (rc != ERROR_SUCCESS) return rc;
        for (;;) {
            wchar_t sub[256];
            DWORD length = 256;
            rc = RegEnumKeyExW(key.Get(), 0, sub, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) return rc;
            rc = DeleteKeyTree(key.Get(), sub);
            if (rc != ERROR_SUCCESS) return rc;
        }
    }
    return RegDeleteKeyW(parent, name);
}
