// ParentObject: what a child object reaches of its parent through a back-link that holds no
// reference (the groups collection its server object, an items collection and its items their
// group). The parent implements it, so the child's folder needs no header of the parent's.
#pragma once
#include <windows.h>
#include "module/com_ptr.h"
#include "opcda.h"

template <class Interface>
class ParentObject {
public:
    // A reference to the parent, or null once it is in its final release (a back-link is
    // cleared only in the parent's FinalRelease, so the child asks first).
    virtual ComPtr<Interface> LiveParent() noexcept = 0;
    // The OPC server and the server object's locale, for the server's words for a code it
    // returned (trace/error_info.h).
    virtual ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept = 0;

protected:
    ~ParentObject() = default;
};
