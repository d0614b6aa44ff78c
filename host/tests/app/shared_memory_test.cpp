// The hand-over block: slot filling, the size limit and blocks that do not check out.
#include "host/app/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/testing/scoped_machine.h"

namespace {

constexpr wchar_t kName[] = L"handover_test_block";

class SharedMemoryTest : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
};

// Raw access to the block as another process sees it.
struct RawBlock {
    RawBlock() {
        mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kName);
        view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
    }
    ~RawBlock() {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    void SetSlot(int index, std::uint32_t value) { std::memcpy(view + index * 4, &value, 4); }
    std::uint32_t Slot(int index) const {
        std::uint32_t value;
        std::memcpy(&value, view + index * 4, 4);
        return value;
    }
    HANDLE mapping;
    char* view;
};

TEST_F(SharedMemoryTest, ThreeWritersFillTheSlotsAndTheReaderTakesThemInOrder) {
    CSharedMemory reader(kName);
    ASSERT_EQ(reader.Create(), 1);
    CSharedMemory writer(kName);
    ASSERT_EQ(writer.Create(), 0);  // opened, slots kept
    EXPECT_EQ(writer.WriteSlot(L"-a:1"), 0);
    EXPECT_EQ(writer.WriteSlot(L"-b:\u4e2d"), 1);
    EXPECT_EQ(writer.WriteSlot(L""), 2);
    EXPECT_EQ(writer.WriteSlot(L"-d:4"), -1);
    EXPECT_EQ(writer.WriteSlot(nullptr), -1);
    RawBlock raw;
    EXPECT_EQ(raw.Slot(0), 12u);
    EXPECT_EQ(raw.Slot(1), 17u);
    EXPECT_EQ(raw.Slot(2), 22u);

    std::wstring text;
    ASSERT_TRUE(reader.TakeText(text));
    EXPECT_EQ(text, L"-a:1");
    // The taken text is zeroed with its terminator, so a stale offset finds nothing.
    EXPECT_EQ(std::string(raw.view + 24, 10), std::string(10, '\0'));
    EXPECT_EQ(raw.Slot(0), 0u);
    // Slots 1 and 2 are still used: a new writer finds slot 2 taken.
    EXPECT_EQ(writer.WriteSlot(L"-e:5"), -1);
    ASSERT_TRUE(reader.TakeText(text));
    EXPECT_EQ(text, L"-b:\u4e2d");
    ASSERT_TRUE(reader.TakeText(text));
    EXPECT_EQ(text, L"");
    EXPECT_FALSE(reader.TakeText(text));
    EXPECT_EQ(writer.WriteSlot(L"-f:6"), 0);  // all free again: starts over at slot 0
}

TEST_F(SharedMemoryTest, ATextOf4083UnitsFitsAnEmptyBlockAndOneOf4084DoesNot) {
    CSharedMemory block(kName);
    ASSERT_EQ(block.Create(), 1);
    EXPECT_EQ(block.WriteSlot(std::wstring(4084, L'x').c_str()), -1);
    EXPECT_EQ(block.WriteSlot(std::wstring(4083, L'x').c_str()), 0);
    EXPECT_EQ(block.WriteSlot(L""), -1);  // nothing is left after it
    std::wstring text;
    ASSERT_TRUE(block.TakeText(text));
    EXPECT_EQ(text.size(), 4083u);
    // A character beyond U+FFFF counts as two units of the block.
    EXPECT_EQ(block.WriteSlot((std::wstring(4081, L'x') + L"\U0001F600").c_str()), 0);
    ASSERT_TRUE(block.TakeText(text));
    EXPECT_EQ(block.WriteSlot((std::wstring(4082, L'x') + L"\U0001F600").c_str()), -1);
}

TEST_F(SharedMemoryTest, ABlockThatDoesNotCheckOutIsWipedAndIgnored) {
    const struct {
        const char* what;
        std::uint32_t slots[3];
        bool terminate;  // a terminator at unit 20
    } cases[] = {
        {"slot above the block", {12, 8193, 0}, true},
        {"negative slot", {0x80000000u, 0, 0}, true},
        {"slot inside the slot area", {4, 0, 0}, true},
        {"slot at the end of the text area", {4096, 0, 0}, true},
        {"text without a terminator", {12, 0, 0}, false},
    };
    for (const auto& c : cases) {
        CSharedMemory block(kName);
        block.Create();
        RawBlock raw;
        std::memset(raw.view, 'A', 8192);  // no terminator anywhere
        if (c.terminate) {
            raw.view[40] = raw.view[41] = 0;
        }
        for (int i = 0; i < 3; ++i) {
            raw.SetSlot(i, c.slots[i]);
        }
        std::wstring text = L"unchanged";
        EXPECT_FALSE(block.TakeText(text)) << c.what;
        EXPECT_EQ(text, L"unchanged") << c.what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(raw.Slot(i), 0u) << c.what;
        }
        EXPECT_EQ(raw.view[100], 0) << c.what;  // the whole block was wiped
        // A writer of a corrupt block does not follow its offsets.
        raw.SetSlot(0, 5000);
        EXPECT_EQ(block.WriteSlot(L"-x:1"), -1) << c.what;
    }
}

}  // namespace
