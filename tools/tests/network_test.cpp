// Network exports of Halvex.dll: the MAC address from the machine's adapter list, the silent
// URL request against a loopback server, and opening a URL in the Internet Explorer stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/wininet.h"
#include "platform/winsock.h"
#include "tools/tests/support/halvex_library.h"

namespace fs = std::filesystem;
using namespace halvex_test;
using namespace std::chrono_literals;

namespace {

class HalvexNetwork : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(library_.Loaded()); }
    platform::testing::ScopedMachine machine_;
    HalvexLibrary library_;
};

TEST_F(HalvexNetwork, MacAddressOfTheFirstAdapterOrZeros) {
    auto mac = library_.Get<BOOL (*)(char*)>("GetMacAddress");
    const std::string list = platform::MachineFolder() + "/netbios_adapters";
    struct Case {
        const char* adapters;
        int result;
        const char* text;
    } cases[] = {
        {"00-1A-2b-3c-4d-5e\n0a:0b:0c:0d:0e:0f\n", 1, "001a2b3c4d5e"},
        {"not an address\n0a0b0c0d0e0f\n", 1, "0a0b0c0d0e0f"},
        {"", 0, "0000000000000000"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteHostFile(list, c.adapters));
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(mac(out), c.result) << c.adapters;
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(mac(nullptr), 0);
}

// A loopback HTTP server that records each request's head and answers with a long body,
// until a connection whose request starts with "STOP" arrives.
class RecordingServer {
  public:
    RecordingServer() {
        listener_ = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback server";
        }
        port_ = ntohs(address.sin_port);
        worker_ = std::thread([this] { Serve(); });
    }
    ~RecordingServer() {
        Stop();
        closesocket(listener_);
    }

    int Port() const { return port_; }

    // Ends the server after every earlier connection was handled; the recorded requests.
    const std::vector<std::string>& Stop() {
        if (worker_.joinable()) {
            SOCKET s = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                send(s, "STOP\r\n\r\n", 8, 0);
            } else {
                shutdown(listener_, SHUT_RDWR);
            }
            worker_.join();
            closesocket(s);
        }
        return requests_;
    }

  private:
    void Serve() {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                return;
            }
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(n));
            }
            if (head.rfind("STOP", 0) == 0) {
                closesocket(client);
                return;
            }
            requests_.push_back(head);
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
            send(client, answer.data(), static_cast<int>(answer.size()), MSG_NOSIGNAL);
            closesocket(client);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread worker_;
    std::vector<std::string> requests_;
};

TEST_F(HalvexNetwork, SilentOpenSendsOneGetWithTheUserAgent) {
    auto open = library_.Get<void (*)(const char*)>("SilentOpenURLA");
    RecordingServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/page?id=7";
    open(url.c_str());
    open("file:///C:/windows/win.ini");  // not a scheme the request takes: nothing is sent
    open(nullptr);
    const std::vector<std::string> requests = server.Stop();
    ASSERT_EQ(requests.size(), 1u);
    char agent[1024] = {};
    DWORD size = sizeof(agent);
    ASSERT_EQ(ObtainUserAgentString(0, agent, &size), S_OK);
    EXPECT_EQ(requests[0].rfind("GET /page?id=7 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: " + std::string(agent) + "\r\n"), std::string::npos)
        << requests[0];
    EXPECT_NE(requests[0].find("Cache-Control: no-cache\r\n"), std::string::npos) << requests[0];
}

// Servers that hold the request: one that never answers, and ones that trickle their answer
// (a header line, or one byte of the status line, at a time, each well inside the receive
// time-out). The request gives up within the receive time-out of the user's Internet settings
// after the connection, whatever arrives meanwhile.
TEST_F(HalvexNetwork, SilentOpenGivesUpOnServersThatHoldIt) {
    auto open = library_.Get<void (*)(const char*)>("SilentOpenURLA");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD timeoutMs = 500;
    RegSetValueExW(key, L"ReceiveTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeoutMs),
                   sizeof timeoutMs);
    RegCloseKey(key);

    const struct {
        const char* name;
        std::string first;   // sent at once
        std::string repeat;  // then sent every 100 ms until the request gives up
    } servers[] = {
        {"silent", "", ""},
        {"header lines", "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n"},
        {"status bytes", "", "H"},
    };
    for (const auto& server : servers) {
        SOCKET listener = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

        std::atomic<bool> returned{false};
        std::thread request([&] {
            open(url.c_str());
            returned = true;
        });
        SOCKET client = accept(listener, nullptr, nullptr);
        send(client, server.first.data(), static_cast<int>(server.first.size()), 0);
        const bool gaveUp = platform::testing::PumpUntil(
            [&] {
                if (!server.repeat.empty()) {
                    send(client, server.repeat.data(), static_cast<int>(server.repeat.size()), 0);
                }
                std::this_thread::sleep_for(100ms);  // the server's pace
                return returned.load();
            },
            20s);
        EXPECT_TRUE(gaveUp) << server.name;
        closesocket(client);  // ends a request that did not give up by itself
        request.join();
        closesocket(listener);
    }
}

TEST_F(HalvexNetwork, OpenInBrowserStartsItWithTheQuotedUrlOnly) {
    auto open = library_.Get<void (*)(const char*)>("OpenURLInIEA");
    const fs::path folder = fs::path(machine_.DriveC()) / "Program Files" / "Internet Explorer";
    fs::create_directories(folder);
    fs::copy_file(std::string(HALVEX_HELPER_DIR) + "/iexplore.exe", folder / "iexplore.exe");
    const std::string log = (folder / "iexplore.log").string();

    // Refused: a program path, other schemes, a quote that would end the quoted URL.
    for (const char* refused :
         {"C:\\windows\\system32\\calc.exe", "file:///C:/boot.ini", "javascript:alert(1)",
          "http://a/\" -evil \"", static_cast<const char*>(nullptr)}) {
        open(refused);
    }
    open("http://example.test/a b?x=1&y=2");
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return ReadHostFile(log).find('\n') != std::string::npos; }, 10s));
    EXPECT_EQ(ReadHostFile(log), "-new \"http://example.test/a b?x=1&y=2\"\n");
}

}  // namespace
