/*
 * Exercises the cross-process messenger from the receiving side: receivers registered by name in
 * this process are reached by a separate peer program, started with a "send" command line and
 * waited for. Send builds that line through Arguments, which also takes the next report number,
 * and then reads the matching report file once the peer exits, so the reports counter ties the two
 * calls together. Receivers attach when constructed and detach in their destructors. The tests
 * check that the messenger instance and its named request event exist only while at least one
 * receiver does.
 */
#include "utility/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "support/peer_process.h"

namespace mp = zu::win32::multiprocess;

namespace {

// Answers "echo:" and the data, or `reply_size` bytes of 'x' when that is set.
class echo_receiver : public mp::msg_receiver {
  public:
    // A reply_size of 0 selects the echo reply; any other value makes a reply of that many 'x'
    // bytes.
    explicit echo_receiver(const std::string& name, std::size_t reply_size = 0)
        : mp::msg_receiver(name), reply_size_(reply_size) {}
    // Detaching here, while reply_size_, lock_ and seen_ still exist, keeps a handler that is
    // still running from touching destroyed members.
    ~echo_receiver() override { detach(); }

    // Runs on a thread other than the test's, so seen_ is guarded because the test thread reads it
    // through seen().
    void handle_message(std::uint32_t code, const std::uint8_t* data, std::uint32_t length,
                        std::string& reply) override {
        // The payload is not null-terminated, so length alone bounds the text.
        const std::string text(reinterpret_cast<const char*>(data), length);
        {
            std::lock_guard<std::mutex> guard(lock_);
            seen_.push_back(std::to_string(code) + ":" + text);
        }
        // For data "hello" the reply is "echo:hello", which is 10 bytes, and the peer reports that
        // length as "handled 10".
        reply = reply_size_ ? std::string(reply_size_, 'x') : "echo:" + text;
    }
    // Returns a copy taken under the lock, so the caller never reads seen_ while a handler appends
    // to it.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

  private:
    std::size_t reply_size_;
    std::mutex lock_;
    std::vector<std::string> seen_;
};

class Messenger : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
    // Counts the peers started in this test, and each Arguments call takes the next number: the
    // first peer writes report1.txt, the second report2.txt.
    int reports = 0;

    // Runs the sender program to the end; gives its exit code and its report line.
    std::pair<DWORD, std::string> Send(const std::string& receiver, const std::string& data,
                                       const std::string& frame = "good") {
        zu::testing::PeerProcess peer(Arguments(receiver, data, frame));
        const DWORD code = peer.Finish();
        // Reads ReportFile(reports) because Arguments has just incremented the counter; another
        // Arguments call before this read would point it at the wrong file.
        return {code, zu::testing::ReadReport(ReportFile(reports))};
    }
    std::wstring Arguments(const std::string& receiver, const std::string& data,
                           const std::string& frame) {
        // Fields are separated by spaces, so receiver names and data must contain none. The fixed
        // code 7 is why receivers record entries such as "7:hello".
        const std::string line = "send " + std::to_string(GetCurrentProcessId()) + " " +
                                 mp::current_module_file_name() + " " + receiver + " 7 " + data +
                                 " " + frame + " " + ReportFile(++reports);
        return platform::Utf8ToWide(line);
    }
    std::string ReportFile(int n) const {
        return machine.Folder() + "/report" + std::to_string(n) + ".txt";
    }
};

TEST(MessengerNames, FollowTheChannelPattern) {
    EXPECT_EQ(mp::channel_object_name(mp::channel_request, 1234, "Kelvane.exe"),
              "{7ACB2F58-E2F3-4223-9952-D041CB6C12FC}{1234}{Kelvane.exe}");
    EXPECT_EQ(mp::channel_object_name(mp::channel_memory, 1234, "Kelvane.exe"),
              "{D58425E9-079E-46c7-9F73-A82E8DFA17E2}{1234}{Kelvane.exe}");
    EXPECT_EQ(mp::channel_object_name(mp::channel_free, 1, "a"),
              "{B8A8677D-3953-4a27-B481-31084D25F370}{1}{a}");
    // Kinds outside the known channel kinds give an empty name rather than a pattern.
    EXPECT_EQ(mp::channel_object_name(5, 1234, "Kelvane.exe"), "");
    EXPECT_EQ(mp::channel_object_name(-1, 1234, "Kelvane.exe"), "");
    // The module that holds the library: here the test program itself.
    wchar_t program[MAX_PATH];
    // GetModuleFileNameW returns the number of characters written, so the string takes exactly the
    // path.
    const std::wstring path(program, GetModuleFileNameW(nullptr, program, MAX_PATH));
    // Only the part after the last backslash is compared, since the helper gives a bare file name.
    EXPECT_EQ(platform::Utf8ToWide(mp::current_module_file_name()),
              path.substr(path.rfind(L'\\') + 1));
}

TEST_F(Messenger, SenderProcessReachesTheReceiverAndReadsTheReply) {
    echo_receiver receiver("updater");
    ASSERT_NE(mp::messenger::get_instance(), nullptr);
    EXPECT_TRUE(mp::messenger::get_instance()->is_serving());
    const auto [code, report] = Send("updater", "hello");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(report, "handled 10 echo:hello");
    // The receiver saw exactly one message, carrying the code fixed in Arguments.
    EXPECT_EQ(receiver.seen(), std::vector<std::string>{"7:hello"});
}

TEST_F(Messenger, ReplyLongerThanThePayloadIsCut) {
    echo_receiver receiver("long", 5000);
    const std::uint32_t size = mp::messenger::channel_size();
    // The reply must be larger than the channel for the cut to show.
    ASSERT_LT(size, 5000u);
    const auto [code, report] = Send("long", "x");
    EXPECT_EQ(code, 0u);
    // The reported length stays 5000, but the payload holds a 4-byte length before the text, so
    // the peer can show only size - 4 bytes: a 4096-byte channel would show 4092 'x'.
    EXPECT_EQ(report, "handled 5000 " + std::string(size - 4, 'x'));
}

TEST_F(Messenger, BadFramesAreNotHandled) {
    echo_receiver receiver("guarded");
    struct Case {
        const char* receiver;
        const char* frame;
    };
    // "nobody" has no receiver; the other frames lie about the magic value or the lengths, or
    // carry a size header larger than the block.
    const Case cases[] = {
        {"nobody", "good"},       {"guarded", "bad-magic"},  {"guarded", "long-name"},
        {"guarded", "long-data"}, {"guarded", "big-header"},
    };
    for (const Case& c : cases) {
        const auto [code, report] = Send(c.receiver, "data", c.frame);
        EXPECT_EQ(code, 1u) << c.frame << " " << c.receiver;
        // "intact" means the peer found its frame unchanged, so nothing was written back into the
        // channel.
        EXPECT_EQ(report, "unhandled intact") << c.frame << " " << c.receiver;
    }
    EXPECT_TRUE(receiver.seen().empty());
    // The channel still serves good frames afterwards.
    EXPECT_EQ(Send("guarded", "ok").second, "handled 7 echo:ok");
}

// All three peers start before any is waited for, so they compete for the channel. The peers
// themselves take turns through a named lock and the free event.
TEST_F(Messenger, SendersStartedTogetherAreServedInTurn) {
    echo_receiver receiver("turns");
    std::vector<std::unique_ptr<zu::testing::PeerProcess>> peers;
    const int count = 3;
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<zu::testing::PeerProcess>(
            Arguments("turns", "sender" + std::to_string(i), "good")));
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(peers[i]->Finish(), 0u);
        // Peer i wrote report i + 1, because the counter starts at 0 and is incremented before
        // use. "echo:sender0" is 12 bytes.
        EXPECT_EQ(zu::testing::ReadReport(ReportFile(i + 1)),
                  "handled 12 echo:sender" + std::to_string(i));
    }
    EXPECT_EQ(receiver.seen().size(), static_cast<std::size_t>(count));
}

TEST_F(Messenger, SecondReceiverOfANameNeitherTakesNorRemovesTheFirst) {
    echo_receiver first("same");
    // Kept in a unique_ptr so it can be destroyed while first still lives.
    auto second = std::make_unique<echo_receiver>("same");
    mp::messenger* instance = mp::messenger::get_instance();
    EXPECT_EQ(instance->find_receiver("same"), &first);
    // The second object was never registered under "same", so it cannot remove the entry that
    // belongs to first.
    EXPECT_FALSE(instance->remove_receiver(second.get()));
    second.reset();
    EXPECT_EQ(instance->find_receiver("same"), &first);
    EXPECT_EQ(Send("same", "one").second, "handled 8 echo:one");
    EXPECT_EQ(first.seen().size(), 1u);
}

TEST_F(Messenger, ThreadEndsWithTheLastReceiver) {
    // Built before the scopes so the same name can be tried after the last receiver is gone.
    const std::wstring request = platform::Utf8ToWide(mp::channel_object_name(
        mp::channel_request, GetCurrentProcessId(), mp::current_module_file_name()));
    {
        echo_receiver a("a");
        {
            echo_receiver b("b");
            // The use count follows the number of live receivers.
            EXPECT_EQ(mp::messenger::get_use_count(), 2);
        }
        ASSERT_NE(mp::messenger::get_instance(), nullptr);
        platform::unique_handle open(OpenEventW(SYNCHRONIZE, FALSE, request.c_str()));
        EXPECT_TRUE(open);
    }
    EXPECT_EQ(mp::messenger::get_instance(), nullptr);
    platform::unique_handle gone(OpenEventW(SYNCHRONIZE, FALSE, request.c_str()));
    // Once the messenger is torn down and its handles are closed, the named event can no longer be
    // opened.
    EXPECT_FALSE(gone);
}

// A handler that sends to a window of the thread that destroys its receiver.
class sending_receiver : public mp::msg_receiver {
  public:
    sending_receiver(HWND window, HANDLE entered, std::atomic<bool>* finished)
        : mp::msg_receiver("sending"), window_(window), entered_(entered), finished_(finished) {}
    ~sending_receiver() override { detach(); }
    void handle_message(std::uint32_t, const std::uint8_t*, std::uint32_t,
                        std::string& reply) override {
        // Tells the test thread that the handler has started.
        SetEvent(entered_);
        // SendMessageW to a window owned by another thread blocks until that thread takes the
        // message. Here that thread is inside the receiver's destruction, so destruction must let
        // sent messages through while it waits, or both threads stall.
        reply = SendMessageW(window_, WM_USER + 9, 0, 0) == 1 ? "done" : "fail";
        *finished_ = true;
    }

  private:
    HWND window_;
    HANDLE entered_;
    std::atomic<bool>* finished_;
};

// A window procedure has no object of its own, so the count is kept in a global.
std::atomic<int> g_window_calls{0};
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER + 9) {
        ++g_window_calls;
        // Returning 1 makes the handler reply "done".
        return 1;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(Messenger, DestroyingAReceiverWaitsForItsHandlerAndLetsSentMessagesThrough) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = L"MessengerTestWindow";
    RegisterClassExW(&wc);
    // HWND_MESSAGE creates a message-only window owned by this thread, so messages sent to it from
    // the handler's thread must wait for this thread.
    HWND window = CreateWindowExW(0, L"MessengerTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    platform::unique_handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // A second receiver keeps the messenger alive, so the wait is the receiver's own.
    echo_receiver keeper("keeper");
    std::atomic<bool> finished{false};
    auto receiver = std::make_unique<sending_receiver>(window, entered.get(), &finished);
    zu::testing::PeerProcess peer(Arguments("sending", "x", "good"));
    // Waits until the handler is running, so the reset below overlaps it.
    ASSERT_EQ(WaitForSingleObject(entered.get(), 30000), WAIT_OBJECT_0);
    // The handler now waits for this thread to take its sent message.
    receiver.reset();
    // The handler had finished by the time reset returned, and the window saw exactly one message.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(g_window_calls.load(), 1);
    EXPECT_EQ(mp::messenger::get_instance()->find_receiver("sending"), nullptr);
    EXPECT_EQ(peer.Finish(), 0u);
    // "done" is 4 bytes; reports is 1 because this test started a single peer.
    EXPECT_EQ(zu::testing::ReadReport(ReportFile(reports)), "handled 4 done");
    DestroyWindow(window);
}

}  // namespace
