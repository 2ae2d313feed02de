// The items table under mixed adds and removes, and a group of 100,000 items: the registered
// DLL through COM against the in-process simulation server (DA 2.0 and DA 1.0).
//
// After every step the collection must list its items in the order of addition (Item(i), the
// enumerator), find each by its handle, know none of the removed handles, and hand out
// handles that are unique and never 0.
#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "common/component.h"
#include "common/values.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "../sim/server/sim_clsid.h"

namespace {

SafeArray Strings(const std::vector<std::wstring>& values) {
    SafeArray sa = SafeArray::Create(VT_BSTR, static_cast<ULONG>(values.size()));
    SafeArrayData<BSTR> data(sa.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = SysAllocString(values[i].c_str());
    return sa;
}
std::vector<LONG> Elements(SAFEARRAY* sa) {
    std::vector<LONG> out;
    if (!sa) return out;
    SafeArrayData<LONG> data(sa);
    out.assign(data.Data(), data.Data() + sa->rgsabound[0].cElements);
    return out;
}

struct Flavour {
    const char* name;
    const wchar_t* progId;
};

class ItemsScale : public ::testing::TestWithParam<Flavour> {
protected:
    ComApartment com;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IOPCAutoServer, server.PutVoid()), S_OK);
        ASSERT_EQ(server->Connect(Bstr(GetParam().progId).Get(), Missing()), S_OK);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
    }
    void TearDown() override {
        items.Reset();
        group.Reset();
        groups.Reset();
        if (server) server->Disconnect();
        server.Reset();
    }

    // Adds items whose client handles are `first`, first+1, ...; returns their handles.
    std::vector<LONG> Add(size_t count, LONG first) {
        std::vector<std::wstring> ids(count, L"Static.Int4");
        std::vector<LONG> clients(count);
        for (size_t i = 0; i < count; ++i) clients[i] = first + static_cast<LONG>(i);
        SafeArray idArray = Strings(ids), clientArray = Longs(clients);
        SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
        SafeArray handles, errors;
        EXPECT_EQ(items->AddItems(static_cast<LONG>(count), &idp, &cp, handles.Put(),
                                  errors.Put(), Missing(), Missing()), S_OK);
        return Elements(handles.Get());
    }
    std::vector<LONG> Remove(const std::vector<LONG>& handles) {
        SafeArray array = Longs(handles);
        SAFEARRAY* hp = array.Get();
        SafeArray errors;
        EXPECT_EQ(items->Remove(static_cast<LONG>(handles.size()), &hp, errors.Put()), S_OK);
        return Elements(errors.Get());
    }
    LONG Count() {
        LONG n = -1;
        EXPECT_EQ(items->get_Count(&n), S_OK);
        return n;
    }
    LONG HandleAt(LONG position) {
        VARIANT spec;
        V_VT(&spec) = VT_I4;
        V_I4(&spec) = position;
        ComPtr<OPCItem> item;
        if (FAILED(items->Item(spec, item.Put()))) return 0;
        LONG handle = 0;
        item->get_ServerHandle(&handle);
        return handle;
    }
    // The enumerator's handles, fetched in chunks.
    std::vector<LONG> Enumerated() {
        std::vector<LONG> out;
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(items->get__NewEnum(unknown.Put()), S_OK);
        ComPtr<IEnumVARIANT> e;
        EXPECT_EQ(unknown.As(e), S_OK);
        if (!e) return out;
        VARIANT chunk[512];
        ULONG fetched = 0;
        for (;;) {
            HRESULT hr = e->Next(512, chunk, &fetched);
            for (ULONG i = 0; i < fetched; ++i) {
                ComPtr<OPCItem> item;
                V_DISPATCH(&chunk[i])->QueryInterface(IID_OPCItem, item.PutVoid());
                LONG handle = 0;
                if (item) item->get_ServerHandle(&handle);
                out.push_back(handle);
                VariantClear(&chunk[i]);
            }
            if (hr != S_OK) break;
        }
        return out;
    }
    // The collection lists exactly `expected`, in that order, and knows none of `gone`.
    void ExpectTable(const std::vector<LONG>& expected, const std::vector<LONG>& gone,
                     const std::string& where) {
        SCOPED_TRACE(where);
        ASSERT_EQ(Count(), static_cast<LONG>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(HandleAt(static_cast<LONG>(i + 1)), expected[i]) << "position " << i + 1;
        EXPECT_EQ(HandleAt(static_cast<LONG>(expected.size() + 1)), 0);
        EXPECT_EQ(Enumerated(), expected);
        for (LONG handle : expected) {
            ComPtr<OPCItem> item;
            EXPECT_EQ(items->GetOPCItem(handle, item.Put()), S_OK);
        }
        for (LONG handle : gone) {
            ComPtr<OPCItem> item;
            EXPECT_EQ(items->GetOPCItem(handle, item.Put()), E_INVALIDARG);
        }
        // Client handles reach exactly the listed items (0 is never an item's handle).
        std::vector<LONG> probe(expected);
        probe.insert(probe.end(), gone.begin(), gone.end());
        probe.push_back(0);
        SafeArray handles = Longs(probe), clients = Longs(std::vector<LONG>(probe.size(), 5));
        SAFEARRAY *hp = handles.Get(), *cp = clients.Get();
        SafeArray errors;
        ASSERT_EQ(items->SetClientHandles(static_cast<LONG>(probe.size()), &hp, &cp, errors.Put()),
                  S_OK);
        std::vector<LONG> codes = Elements(errors.Get());
        for (size_t i = 0; i < probe.size(); ++i)
            EXPECT_EQ(codes[i], i < expected.size() ? S_OK : OPC_E_INVALIDHANDLE) << i;
    }
};

// One step of a case: add `add` items, or remove the items at the given 1-based positions of
// the table as it stands (0 names a handle the collection never issued, -1 repeats the
// previous handle of the same batch, -2 is the handle 0).
struct Step {
    size_t add;
    std::vector<int> remove;
};
struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"remove_first_middle_last_then_add", {{5, {}}, {0, {1, 3, 5}}, {2, {}}}},
    {"remove_all_then_add", {{3, {}}, {0, {1, 2, 3}}, {3, {}}}},
    {"remove_in_reverse_order", {{6, {}}, {0, {6, 4, 2}}, {0, {1}}, {1, {}}}},
    {"interleaved_single_steps", {{1, {}}, {1, {}}, {0, {1}}, {1, {}}, {0, {2}}, {1, {}}, {0, {1}}}},
    {"unknown_and_repeated_handles", {{4, {}}, {0, {2, -1, 0, -2, 4}}, {1, {}}}},
    // More holes than items: the table closes them, and order and handles must survive that.
    {"many_holes", {{60, {}}, {0, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                                  32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60}},
                   {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
                   {7, {}}, {0, {3, 10, 17}}, {2, {}}}},
};

TEST_P(ItemsScale, OrderAndHandlesAfterMixedAddsAndRemoves) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<LONG> expected, gone;
        std::set<LONG> issued;
        LONG nextClient = 1;
        int stepNumber = 0;
        for (const Step& step : c.steps) {
            ++stepNumber;
            if (step.add) {
                std::vector<LONG> added = Add(step.add, nextClient);
                nextClient += static_cast<LONG>(step.add);
                ASSERT_EQ(added.size(), step.add);
                for (LONG h : added) {
                    EXPECT_NE(h, 0);
                    EXPECT_TRUE(issued.insert(h).second) << "handle issued twice among live items";
                    expected.push_back(h);
                }
            } else {
                std::vector<LONG> batch;
                std::vector<LONG> codes;
                for (int position : step.remove) {
                    if (position == 0) batch.push_back(0x7ABCDEF1);
                    else if (position == -2) batch.push_back(0);
                    else if (position < 0) batch.push_back(batch.back());
                    else batch.push_back(expected[static_cast<size_t>(position - 1)]);
                }
                // The expected codes: S_OK for the first naming of a listed item.
                std::set<LONG> listed(expected.begin(), expected.end());
                for (LONG h : batch) codes.push_back(listed.erase(h) ? S_OK : OPC_E_INVALIDHANDLE);
                EXPECT_EQ(Remove(batch), codes);
                for (LONG h : batch) {
                    auto at = std::find(expected.begin(), expected.end(), h);
                    if (at == expected.end()) continue;
                    expected.erase(at);
                    gone.push_back(h);
                    issued.erase(h);
                }
            }
            ExpectTable(expected, gone, "after step " + std::to_string(stepNumber));
            if (HasFatalFailure()) return;
        }
        // Leave the collection empty for the next case.
        if (!expected.empty()) Remove(expected);
        ASSERT_EQ(Count(), 0);
    }
}

// Handles are issued process-wide, so a collection must know only its own: another group's
// handles are unknown to it, for lookups and for batches, and that group keeps its items.
TEST_P(ItemsScale, AnotherGroupsHandlesAreUnknown) {
    ComPtr<IOPCGroup> otherGroup;
    ASSERT_EQ(groups->Add(Missing(), otherGroup.Put()), S_OK);
    ComPtr<OPCItems> otherItems;
    ASSERT_EQ(otherGroup->get_OPCItems(otherItems.Put()), S_OK);
    std::vector<LONG> mine = Add(3, 1);
    items.Swap(otherItems);
    std::vector<LONG> theirs = Add(3, 1);
    items.Swap(otherItems);

    ComPtr<OPCItem> item;
    EXPECT_EQ(items->GetOPCItem(theirs[0], item.Put()), E_INVALIDARG);
    std::vector<LONG> batch = {theirs[1], mine[1], theirs[2]};
    EXPECT_EQ(Remove(batch), (std::vector<LONG>{OPC_E_INVALIDHANDLE, S_OK, OPC_E_INVALIDHANDLE}));
    ExpectTable({mine[0], mine[2]}, {mine[1], theirs[0], theirs[1], theirs[2]}, "this group");
    items.Swap(otherItems);
    ExpectTable(theirs, {mine[0], mine[2]}, "the other group");
    items.Swap(otherItems);
}

// A group of 100,000 items: one batch in, walked by position and by the enumerator, half of it
// removed in one batch from all over the table, then the rest.
TEST_P(ItemsScale, HundredThousandItemsAddedWalkedAndRemoved) {
    constexpr size_t kItems = 100000;
    std::vector<LONG> handles = Add(kItems, 1);
    ASSERT_EQ(handles.size(), kItems);
    ASSERT_EQ(Count(), static_cast<LONG>(kItems));
    EXPECT_EQ(std::set<LONG>(handles.begin(), handles.end()).size(), kItems);
    EXPECT_EQ(std::count(handles.begin(), handles.end(), 0), 0);
    EXPECT_EQ(Enumerated(), handles);
    for (size_t i = 0; i < kItems; i += 997)
        ASSERT_EQ(HandleAt(static_cast<LONG>(i + 1)), handles[i]) << i;

    // Every other item, from both ends towards the middle.
    std::vector<LONG> odd, even;
    for (size_t i = 0; i < kItems; ++i) (i % 2 ? odd : even).push_back(handles[i]);
    std::vector<LONG> batch;
    for (size_t i = 0, j = odd.size(); i < j; ++i, --j) {
        batch.push_back(odd[i]);
        if (i != j - 1) batch.push_back(odd[j - 1]);
    }
    std::vector<LONG> codes = Remove(batch);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), S_OK), static_cast<long>(odd.size()));
    ASSERT_EQ(Count(), static_cast<LONG>(even.size()));
    EXPECT_EQ(Enumerated(), even);
    for (size_t i = 0; i < even.size(); i += 499)
        ASSERT_EQ(HandleAt(static_cast<LONG>(i + 1)), even[i]) << i;
    EXPECT_EQ(HandleAt(static_cast<LONG>(even.size())), even.back());
    ComPtr<OPCItem> item;
    EXPECT_EQ(items->GetOPCItem(odd[12345], item.Put()), E_INVALIDARG);
    EXPECT_EQ(items->GetOPCItem(even[12345], item.Put()), S_OK);

    codes = Remove(even);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), S_OK), static_cast<long>(even.size()));
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(Enumerated().empty());
}

// Script engines look a member's name up on every call; the component answers from its own
// table, which must agree with the type information for every name in any letter case.
TEST_P(ItemsScale, LateBoundNamesMatchTheTypeInformation) {
    ComPtr<OPCItem> item;
    ASSERT_EQ(items->AddItem(Bstr(L"Static.Int4").Get(), 1, item.Put()), S_OK);
    ComPtr<IDispatch> collection;
    ASSERT_EQ(items.As(collection), S_OK);
    IDispatch* objects[] = {collection.Get(), item.Get()};
    for (IDispatch* object : objects) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        const UINT funcs = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        std::vector<std::wstring> names = {L"NoSuchMember", L"V\u00E4lue", L"", L"ValueX", L"Valu"};
        for (UINT i = 0; i < funcs; ++i) {
            FUNCDESC* desc = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &desc), S_OK);
            Bstr name;
            info->GetDocumentation(desc->memid, name.Put(), nullptr, nullptr, nullptr);
            info->ReleaseFuncDesc(desc);
            std::wstring own(name.Get() ? name.Get() : L""), lower(own), upper(own);
            for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
            for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
            names.insert(names.end(), {own, lower, upper});
        }
        for (const std::wstring& name : names) {
            LPOLESTR asked[] = {const_cast<LPOLESTR>(name.c_str())};
            DISPID expected = 12345, got = 12345;
            HRESULT expectedHr = info->GetIDsOfNames(asked, 1, &expected);
            EXPECT_EQ(object->GetIDsOfNames(IID_NULL, asked, 1, LOCALE_USER_DEFAULT, &got),
                      expectedHr) << std::string(name.begin(), name.end());
            EXPECT_EQ(got, expected) << std::string(name.begin(), name.end());
        }
    }
}

const Flavour kFlavours[] = {{"DA20", L"OPCSim.DA20"}, {"DA10", L"OPCSim.DA10"}};
INSTANTIATE_TEST_SUITE_P(Sim, ItemsScale, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return info.param.name; });

}  // namespace
