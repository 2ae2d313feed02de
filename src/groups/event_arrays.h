// EventArrays: the arrays of one group event, built in place while a callback's batch is
// resolved, for the group's data callbacks and the completions of operations a loss ended.
#pragma once
#include "convert/convert.h"
#include "items/items.h"
#include "module/owners.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

// The arrays of one event, lower bound 0, one element per position, filled in place (their
// data stay accessed until Finish); the same arrays serve DataChange and GlobalDataChange.
class EventArrays {
public:
    EventArrays(const wchar_t* method, LONG count, bool values, bool errors) noexcept
        : m_method(method), m_count(count) {
        const ULONG n = static_cast<ULONG>(count);
        m_handles.Open(VT_I4, n);
        if (values) {
            m_values.Open(VT_VARIANT, n);
            m_qualities.Open(VT_I4, n);
            m_timeStamps.Open(VT_DATE, n);
        }
        if (errors) m_errors.Open(VT_I4, n);
    }

    // Inside COPCItems::ForEachHandle: a position that names an item, with its client handle,
    // its value made fit for Automation in its array slot and the item's cache updated from
    // there. False when the value or the cache may hold an interface, which is neither copied
    // nor released under the locks: the caller keeps a reference and calls PutDeferred after.
    bool PutItem(LONG k, COPCItem& item, const VARIANT& value, WORD quality,
                 const FILETIME& timeStamp, bool& slotFilled) noexcept {
        SetHandle(k, item.ClientHandle());
        if (LONG* q = m_qualities.At<LONG>(k)) *q = static_cast<LONG>(quality);
        if (DATE* t = m_timeStamps.At<DATE>(k)) *t = ClientDate(timeStamp, m_method);
        slotFilled = false;
        // References and what may hold an interface wait (they are the ones that can be refused).
        if (MayHoldInterface(value)) return false;
        VARIANT* slot = m_values.At<VARIANT>(k);
        if (!slot) {
            // No values array (out of memory): the event goes without values, the cache not.
            Variant copy;
            CopyClientValue(copy.Get(), value);
            return item.SetCacheLocked(*copy.Get(), quality, timeStamp);
        }
        CopyClientValue(slot, value);
        slotFilled = true;
        return item.SetCacheLocked(*slot, quality, timeStamp);
    }
    // After the locks: the value and cache of a position PutItem left. A value the client cannot
    // be given leaves the cache as it was; its position has no value, quality bad (0), time 0.0
    // and, in a completion, the refusal's code as its error.
    void PutDeferred(LONG k, COPCItem& item, const VARIANT& value, WORD quality,
                     const FILETIME& timeStamp, bool slotFilled) noexcept {
        VARIANT* slot = m_values.At<VARIANT>(k);
        HRESULT hr = S_OK;
        if (slot && !slotFilled) hr = CopyClientValue(slot, value);
        if (hr == kValueRefused || hr == E_OUTOFMEMORY) {
            Refused(k, hr);
            return;
        }
        hr = item.UpdateValue(slot ? *slot : value, quality, timeStamp);
        if (FAILED(hr)) Refused(k, hr);
    }
    // A position whose value is not known: no value, the quality and time stamp given.
    void PutUnknown(LONG k, WORD quality, DATE timeStamp) noexcept {
        if (LONG* q = m_qualities.At<LONG>(k)) *q = static_cast<LONG>(quality);
        if (DATE* t = m_timeStamps.At<DATE>(k)) *t = timeStamp;
    }
    void Refused(LONG k, HRESULT code) noexcept {
        TraceRefusedValue(m_method, k, code);
        if (VARIANT* slot = m_values.At<VARIANT>(k)) ClearVariant(slot);
        PutUnknown(k, 0, 0.0);
        SetError(k, code);
    }
    void SetHandle(LONG k, LONG clientHandle) noexcept {
        if (LONG* h = m_handles.At<LONG>(k)) *h = clientHandle;
    }
    void SetError(LONG k, HRESULT error) noexcept {
        if (LONG* e = m_errors.At<LONG>(k)) *e = static_cast<LONG>(error);
    }

    // Ends the filling, keeping the first `used` positions (the rest were never filled); an
    // array that could not be made is traced ("contains a NULL") and the event is raised all
    // the same.
    void Finish(LONG used) noexcept {
        m_handles.Close(m_method, log_wording::kEventHandles, used, m_count);
        m_values.Close(m_method, log_wording::kEventValues, used, m_count);
        m_qualities.Close(m_method, log_wording::kEventQualities, used, m_count);
        m_timeStamps.Close(m_method, log_wording::kEventTimeStamps, used, m_count);
        m_errors.Close(m_method, log_wording::kEventErrors, used, m_count);
    }

    SAFEARRAY* Handles() const noexcept { return m_handles.array.Get(); }
    SAFEARRAY* Values() const noexcept { return m_values.array.Get(); }
    SAFEARRAY* Qualities() const noexcept { return m_qualities.array.Get(); }
    SAFEARRAY* TimeStamps() const noexcept { return m_timeStamps.array.Get(); }
    SAFEARRAY* Errors() const noexcept { return m_errors.array.Get(); }

private:
    struct Column {
        bool wanted = false;
        SafeArray array;
        SafeArrayAccess access;  // after the array: the access ends before the array goes
        ULONG count = 0;

        void Open(VARTYPE type, ULONG n) noexcept {
            wanted = true;
            access.End();
            array = SafeArray::Create(type, n);
            if (array && FAILED(access.Begin(array.Get()))) array.Reset();
            count = access.Data() ? n : 0;
        }
        template <class T>
        T* At(LONG k) const noexcept {
            return static_cast<ULONG>(k) < count ? static_cast<T*>(access.Data()) + k : nullptr;
        }
        void Close(const wchar_t* method, const wchar_t* name, LONG used, LONG all) noexcept {
            if (!wanted) return;
            access.End();
            count = 0;
            if (array && used < all) {
                SAFEARRAYBOUND bound = {static_cast<ULONG>(used), 0};
                if (FAILED(SafeArrayRedim(array.Get(), &bound))) array.Reset();
            }
            SAFEARRAY* pointer = array.Get();
            CheckPtrPtr(method, name, &pointer, true);
        }
    };

    const wchar_t* m_method;
    LONG m_count;
    Column m_handles, m_values, m_qualities, m_timeStamps, m_errors;
};
