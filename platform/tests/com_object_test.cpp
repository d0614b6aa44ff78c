// The shared IUnknown implementation of COM-style objects.
#include "platform/com_object.h"

#include <gtest/gtest.h>

#include "platform/com_ptr.h"

namespace {

// The three IIDs differ only in their first field. IID_INeither is never declared, so no object
// answers it.
struct IFirst : IUnknown {
    virtual int First() = 0;
};
struct ISecond : IUnknown {
    virtual int Second() = 0;
};
constexpr GUID IID_IFirst = {0x6A1C0F31, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};
constexpr GUID IID_ISecond = {0x6A1C0F32, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};
constexpr GUID IID_INeither = {0x6A1C0F33, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};

}  // namespace

VELMORA_DECLARE_IID(IFirst, IID_IFirst);
VELMORA_DECLARE_IID(ISecond, IID_ISecond);

namespace {

// Sets the caller's flag when destroyed, so the test sees exactly when the last reference goes.
class Both final : public platform::com_object<IFirst, ISecond> {
  public:
    explicit Both(bool& destroyed) : destroyed_(destroyed) {}
    int First() override { return 1; }
    int Second() override { return 2; }

  private:
    ~Both() override { destroyed_ = true; }
    bool& destroyed_;
};

TEST(ComObject, AnswersItsInterfacesAndDeletesAtTheLastRelease) {
    bool destroyed = false;
    auto* object = new Both(destroyed);
    // From here, five com_ptr objects end up sharing the one Both.
    auto first = platform::com_ptr<IFirst>(object);

    platform::com_ptr<ISecond> second;
    ASSERT_EQ(first.query(IID_ISecond, second), S_OK);
    EXPECT_EQ(second->Second(), 2);
    platform::com_ptr<IFirst> again;
    ASSERT_EQ(second.query(IID_IFirst, again), S_OK);
    EXPECT_EQ(again.get(), first.get());
    // IUnknown is the first interface's, whichever interface is asked.
    platform::com_ptr<IUnknown> fromFirst;
    platform::com_ptr<IUnknown> fromSecond;
    ASSERT_EQ(first.query(IID_IUnknown, fromFirst), S_OK);
    ASSERT_EQ(second.query(IID_IUnknown, fromSecond), S_OK);
    EXPECT_EQ(fromFirst.get(), fromSecond.get());

    // none starts non-null so the test sees E_NOINTERFACE clear it. A null out pointer gives
    // E_POINTER instead.
    void* none = &destroyed;
    EXPECT_EQ(first->QueryInterface(IID_INeither, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(first->QueryInterface(IID_IFirst, nullptr), E_POINTER);

    // destroyed stays false until fromSecond, the last of the five holders, is reset.
    first.reset();
    second.reset();
    again.reset();
    fromFirst.reset();
    EXPECT_FALSE(destroyed);
    fromSecond.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
