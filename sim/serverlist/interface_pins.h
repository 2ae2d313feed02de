// Keeps the RPC registration of the interfaces a simulation EXE hands out for its whole life.
// Wine's COM registers an interface ID with its RPC runtime when the first stub of that ID
// appears in the process and unregisters it, waiting for the calls on it to end, when the last
// one goes; that wait can miss its wake-up and hang a client's final Release for good. One
// table-strong marshal of a pin object per ID keeps a stub of each ID alive, so the
// registration never drops. No one unmarshals these streams: only IUnknown is ever called.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <initializer_list>
#include <utility>
#include <vector>
#include "module/com_ptr.h"

namespace simpin {

// Answers QueryInterface for its IDs with its bare IUnknown (enough for the stubs to connect).
class Pin final : public IUnknown {
public:
    explicit Pin(std::vector<IID> iids) : m_iids(std::move(iids)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID& iid : m_iids) known = known || IsEqualIID(riid, iid);
        if (!known) return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }

private:
    std::vector<IID> m_iids;
    volatile LONG m_refs = 1;
};

// Not counted by the EXE's "end when the last object goes" logic: the pin is not a client object.
class InterfacePins {
public:
    void Hold(std::initializer_list<IID> iids) {
        ComPtr<IUnknown> pin = ComPtr<IUnknown>::Attach(new Pin(std::vector<IID>(iids)));
        for (const IID& iid : iids) {
            ComPtr<IStream> stream;
            if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()))) continue;
            if (SUCCEEDED(CoMarshalInterface(stream.Get(), iid, pin.Get(), MSHCTX_LOCAL, nullptr,
                                             MSHLFLAGS_TABLESTRONG)))
                m_streams.push_back(std::move(stream));
        }
    }
    void Release() {
        for (ComPtr<IStream>& stream : m_streams) {
            LARGE_INTEGER zero = {};
            stream->Seek(zero, STREAM_SEEK_SET, nullptr);
            CoReleaseMarshalData(stream.Get());
        }
        m_streams.clear();
    }

private:
    std::vector<ComPtr<IStream>> m_streams;
};

}  // namespace simpin
