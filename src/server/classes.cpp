// The class-object table: the four creatable classes, in registration order. It lives in the
// top layer, beside what it lists; module/ declares it (registration.h) and uses it.
#include "module/registration.h"
#include "module/object.h"
#include "server/server.h"
#include "server/activator.h"
#include "groups/groups.h"
#include "groups/group.h"

namespace {
const ClassEntry kClasses[] = {
    {&CLSID_VantorOPCServer, L"Vantor.OPC.Automation.1", L"Vantor.OPC.Automation", 100,
     &CreateInstanceOf<COPCAutoServer>},
    {&CLSID_VantorOPCActivator, L"Vantor.OPC.Automation.Activator.1",
     L"Vantor.OPC.Automation.Activator", 102, &CreateInstanceOf<COPCActivator>},
    {&CLSID_VantorOPCGroups, L"Vantor.OPC.Automation.Groups.1", L"Vantor.OPC.Automation.Groups",
     103, &CreateInstanceOf<COPCGroups>},
    {&CLSID_VantorOPCGroup, L"Vantor.OPC.Automation.Group.1", L"Vantor.OPC.Automation.Group", 104,
     &CreateInstanceOf<COPCGroup>},
};
}  // namespace

const ClassEntry* ClassTable() noexcept { return kClasses; }
size_t ClassTableSize() noexcept { return sizeof(kClasses) / sizeof(kClasses[0]); }
