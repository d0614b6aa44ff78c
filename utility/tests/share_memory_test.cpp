/*
 * Tests share_memory, a named block whose payload is preceded by a 4-byte size header: the tests
 * forge it through data() - 4. Open takes a name, a size and an existing-only flag, plus a fourth
 * flag that a create refuses. size() is read from the header on each call and is 0 when the header
 * claims more than the mapping holds, while mapped_payload_size gives what is actually mapped.
 */
#include "utility/share_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "support/peer_process.h"
#include "utility/error.h"

namespace mp = zu::win32::multiprocess;

namespace {

class ShareMemory : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
    // The process id in the name keeps test processes running in parallel from sharing a block.
    const std::wstring name = L"velmora-test-block-" + std::to_wstring(GetCurrentProcessId());
};

TEST_F(ShareMemory, ChildProcessSeesTheBlockAndWritesIntoIt) {
    mp::share_memory block;
    ASSERT_TRUE(block.open(name.c_str(), 4000, false, false));
    EXPECT_EQ(block.size(), 4000u);
    // A fresh 4000-byte create maps exactly the requested payload.
    EXPECT_EQ(block.mapped_payload_size(), 4000u);
    const std::string report = machine.Folder() + "/block.txt";
    {
        // The peer's "block" command opens the block as existing, reports its size and whether the
        // payload is all zero, then writes the text at the payload start.
        zu::testing::PeerProcess peer(L"block " + std::wstring(name) + L" written-by-child " +
                                      std::wstring(report.begin(), report.end()));
        EXPECT_EQ(peer.Finish(), 0u);
    }
    // A newly created payload starts zeroed.
    EXPECT_EQ(zu::testing::ReadReport(report), "size 4000 zero");
    // The peer wrote its 16 characters at the start of the payload.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 16), "written-by-child");

    // A second create keeps the payload and writes its own size.
    mp::share_memory again;
    // A create on a name that already exists succeeds and keeps the payload.
    ASSERT_TRUE(again.open(name.c_str(), 4000, false, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again.data()), 16), "written-by-child");
    again.close();

    // Open on an open object fails and leaves it open.
    EXPECT_FALSE(block.open(name.c_str(), 4000, false, false));
    // The failed open left the earlier mapping in place.
    EXPECT_NE(block.data(), nullptr);
    block.close();
    EXPECT_EQ(block.data(), nullptr);
    // After close, both the data pointer and the size read as empty.
    EXPECT_EQ(block.size(), 0u);
}

TEST_F(ShareMemory, RefusedOpens) {
    mp::share_memory block;
    SetLastError(0);
    // A zero-size create fails without setting the last error.
    EXPECT_FALSE(block.open(name.c_str(), 0, false, false));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(block.open(name.c_str(), 4000, false, true));
    // The fourth flag combined with a create is rejected with wrong_input_parameter.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(zu::error::wrong_input_parameter));
    EXPECT_FALSE(block.open(nullptr, 4000, false, false));
    EXPECT_FALSE(block.open(L"", 4000, false, false));
    // With the existing-only flag and no block created under the name, the open fails.
    EXPECT_FALSE(block.open(name.c_str(), 0, true, false));  // nobody created it
    EXPECT_EQ(block.data(), nullptr);
}

TEST_F(ShareMemory, CreateOverASmallerBlockFails) {
    mp::share_memory small;
    ASSERT_TRUE(small.open(name.c_str(), 100, false, false));
    mp::share_memory large;
    // Asking for a larger block over an existing smaller one fails and leaves the new object
    // unmapped.
    EXPECT_FALSE(large.open(name.c_str(), 100000, false, false));
    EXPECT_EQ(large.data(), nullptr);
    EXPECT_EQ(small.size(), 100u);  // the header still tells the truth
    small.close();
}

TEST_F(ShareMemory, OpenModeNeverTrustsAHeaderPastTheMapping) {
    mp::share_memory owner;
    ASSERT_TRUE(owner.open(name.c_str(), 100, false, false));
    const std::uint32_t forged = 0xFFFFFFF0u;
    // Writes straight into the size header just before the payload.
    std::memcpy(owner.data() - sizeof forged, &forged, sizeof forged);
    mp::share_memory reader;
    ASSERT_TRUE(reader.open(name.c_str(), 0, true, true));
    // The mapping reflects what was really created, at least 100 bytes, whatever the header says.
    EXPECT_GE(reader.mapped_payload_size(), 100u);
    // The header now claims more than the mapping, so both objects report size 0.
    EXPECT_EQ(reader.size(), 0u);  // a header that claims more than the block holds
    EXPECT_EQ(owner.size(), 0u);
    const std::uint32_t honest = 60;
    std::memcpy(owner.data() - sizeof honest, &honest, sizeof honest);
    // A plausible header is honoured at once, because size() reads the header on every call rather
    // than at open.
    EXPECT_EQ(reader.size(), 60u);
    reader.close();
    owner.close();
}

}  // namespace
