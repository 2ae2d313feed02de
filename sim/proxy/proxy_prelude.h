// Force-included before the widl-generated proxy/stub sources, which were written for a compiler
// with structured exception handling and for Wine's own C headers.
#pragma once
// rpcrt4's DllRegisterServer/DllUnregisterServer, under our own factory class
// {EDB96AB1-0DAF-4933-BF6F-8F4B5FAFA1F7}.
#define REGISTER_PROXY_DLL
#define PROXY_CLSID_IS { 0xedb96ab1, 0x0daf, 0x4933, { 0xbf, 0x6f, 0x8f, 0x4b, 0x5f, 0xaf, 0xa1, 0xf7 } }
#include <objbase.h>
#include <rpcproxy.h>

// GCC has no __try: the generated frames use their own exception frames instead, built on the
// primitives of include/wine/exception.h (the name the generated code includes).

// rpcrt4 exports these, but mingw's C unknwn.h does not declare them.
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);

// The stub frames declare REFIID/REFCLSID locals and assign them; mingw's C headers make REFIID a
// const pointer. A plain pointer to const GUID is compatible with every prototype using it.
#undef REFIID
#define REFIID const GUID*
#undef REFCLSID
#define REFCLSID const GUID*
#undef REFGUID
#define REFGUID const GUID*
