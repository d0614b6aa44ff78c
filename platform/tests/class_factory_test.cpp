// Class factories of COM-style objects and create_com_object.
#include "platform/class_factory.h"

#include <gtest/gtest.h>

namespace {

// VELMORA_DECLARE_IID below binds IThing to IID_IThing. IID_IOther is bound to nothing, so asking
// for it must fail.
struct IThing : IUnknown {
    virtual int Value() = 0;
};
constexpr GUID IID_IThing = {0x6A1C0F41, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};
constexpr GUID IID_IOther = {0x6A1C0F42, 0x1D2E, 0x4B9A, {0x8E, 1, 2, 3, 4, 5, 6, 7}};

}  // namespace

VELMORA_DECLARE_IID(IThing, IID_IThing);

namespace {

// Counts live Thing objects. It shows that refusals leave no object behind and that the final
// releases delete both objects.
int g_alive = 0;

class Thing final : public platform::com_object<IThing> {
  public:
    explicit Thing(int value = 7) : value_(value) { ++g_alive; }
    int Value() override { return value_; }

  private:
    // The destructor is private, so a Thing is destroyed only through its own release path.
    ~Thing() override { --g_alive; }
    int value_;
};

TEST(ClassFactory, MakesANewObjectForEachCreateInstance) {
    platform::com_ptr<IClassFactory> factory;
    // The factory itself is made by create_com_object and answers IClassFactory.
    ASSERT_EQ(platform::create_com_object<platform::class_factory<Thing>>(IID_IClassFactory,
                                                                          factory.put_void()),
              S_OK);
    platform::com_ptr<IThing> first;
    platform::com_ptr<IThing> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IThing, first.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IThing, second.put_void()), S_OK);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->Value(), 7);
    EXPECT_EQ(g_alive, 2);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);

    // Refusals leave a null answer and no object behind.
    void* answer = &answer;
    // answer is preset to a non-null value so the test can see each refusal clear it. An outer
    // object is refused as aggregation, and an unknown interface gives E_NOINTERFACE.
    EXPECT_EQ(factory->CreateInstance(first.get(), IID_IThing, &answer), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(answer, nullptr);
    answer = &answer;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOther, &answer), E_NOINTERFACE);
    EXPECT_EQ(answer, nullptr);
    // A null out pointer gives E_POINTER. g_alive staying at 2 shows that none of the three
    // refusals left a Thing behind.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IThing, nullptr), E_POINTER);
    EXPECT_EQ(g_alive, 2);

    first.reset();
    second.reset();
    EXPECT_EQ(g_alive, 0);
}

TEST(ClassFactory, CreateComObjectPassesArgumentsAndChecksItsOutValue) {
    platform::com_ptr<IThing> thing;
    // Arguments after the out pointer go to Thing's constructor, here the value 42.
    ASSERT_EQ(platform::create_com_object<Thing>(IID_IThing, thing.put_void(), 42), S_OK);
    EXPECT_EQ(thing->Value(), 42);
    thing.reset();
    EXPECT_EQ(platform::create_com_object<Thing>(IID_IThing, nullptr), E_POINTER);
    void* answer = &answer;
    EXPECT_EQ(platform::create_com_object<Thing>(IID_IOther, &answer), E_NOINTERFACE);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(g_alive, 0);
}

}  // namespace
