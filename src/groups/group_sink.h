// GroupSink: the sink a group advises to its server group, one for the group's life. It forwards
// the server's callbacks to the group through a CallbackLink (open while the group is
// subscribed), so that the server never holds the group itself: cutting the server's references
// (CoDisconnectObject) cuts only the sink, and the proxies that clients in other apartments hold
// on the group stay valid.
#pragma once
#include "groups/group.h"
#include "module/callback_link.h"
#include "module/object.h"

class GroupSink : public ComObject<IOPCDataCallback, IAdviseSink> {
public:
    explicit GroupSink(COPCGroup* group) noexcept : m_link(group, false) {}
    CallbackLink<COPCGroup>& Link() noexcept { return m_link; }

    // IOPCDataCallback
    STDMETHODIMP OnDataChange(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                              HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                              VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                              HRESULT* errors) override {
        auto target = m_link.Enter();
        return target ? target->OnDataChange(transaction, group, masterQuality, masterError, count,
                                             clientItems, values, qualities, timeStamps, errors)
                      : S_OK;
    }
    STDMETHODIMP OnReadComplete(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                                HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                                VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                HRESULT* errors) override {
        auto target = m_link.Enter();
        return target ? target->OnReadComplete(transaction, group, masterQuality, masterError,
                                               count, clientItems, values, qualities, timeStamps,
                                               errors)
                      : S_OK;
    }
    STDMETHODIMP OnWriteComplete(DWORD transaction, OPCHANDLE group, HRESULT masterError,
                                 DWORD count, OPCHANDLE* clientItems, HRESULT* errors) override {
        auto target = m_link.Enter();
        return target ? target->OnWriteComplete(transaction, group, masterError, count,
                                                clientItems, errors)
                      : S_OK;
    }
    STDMETHODIMP OnCancelComplete(DWORD transaction, OPCHANDLE group) override {
        auto target = m_link.Enter();
        return target ? target->OnCancelComplete(transaction, group) : S_OK;
    }

    // IAdviseSink (the 1.0 streams)
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
        if (auto target = m_link.Enter()) target->OnDataChange(format, medium);
    }
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}

private:
    CallbackLink<COPCGroup> m_link;
};
