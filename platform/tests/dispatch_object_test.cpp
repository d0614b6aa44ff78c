// Objects driven through their own methods behind an IDispatch-derived interface.
#include "platform/dispatch_object.h"

#include <gtest/gtest.h>

#include "platform/com_ptr.h"

namespace {

// IReport adds one plain virtual method to IDispatch, so Report's answers for IDispatch and
// IUnknown must be this same object seen through its base classes.
struct IReport : IDispatch {
    virtual int Value() = 0;
};
constexpr GUID IID_IReport = {0x6A1C0F51, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};
constexpr GUID IID_IOther = {0x6A1C0F52, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};

}  // namespace

VELMORA_DECLARE_IID(IReport, IID_IReport);

namespace {

class Report final : public platform::dispatch_object<IReport> {
  public:
    int Value() override { return 3; }
};

TEST(DispatchObject, AnswersIDispatchAsItsInterfaceAndInvokesNothing) {
    platform::com_ptr<IReport> report(new Report());
    platform::com_ptr<IDispatch> dispatch;
    platform::com_ptr<IUnknown> unknown;
    ASSERT_EQ(report.query(IID_IDispatch, dispatch), S_OK);
    ASSERT_EQ(report.query(IID_IUnknown, unknown), S_OK);
    EXPECT_EQ(dispatch.get(), static_cast<IDispatch*>(report.get()));
    EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(report.get()));
    // answer points at itself, so the expectation below shows that QueryInterface wrote null
    // rather than leaving it alone.
    void* answer = &answer;
    EXPECT_EQ(report->QueryInterface(IID_IOther, &answer), E_NOINTERFACE);
    EXPECT_EQ(answer, nullptr);

    // Starting at 5 shows that the call really writes the zero.
    UINT count = 5;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ITypeInfo* info = nullptr;
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    wchar_t name[] = L"Value";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    // Value exists as a C++ method, yet no name maps to a dispatch id and Invoke finds no member:
    // the object exposes nothing through IDispatch.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    DISPPARAMS none{};
    EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

}  // namespace
