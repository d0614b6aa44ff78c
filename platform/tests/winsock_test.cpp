// Windows Sockets in message mode over loopback connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;

namespace {

// Window messages used for notifications: one for socket events and one for finished host lookups,
// both handled by NoticeProc.
constexpr UINT kSocketMessage = WM_USER + 1;
constexpr UINT kLookupMessage = WM_USER + 2;

// One received notification. wParam is the socket or the lookup handle. For socket messages, event
// holds the FD_ code; for lookups it holds the buffer length from WSAGETASYNCBUFLEN, and error
// holds the matching error.
struct Notice {
    UINT message;
    WPARAM wParam;
    int event;
    int error;
};
// Points at the fixture's list between SetUp and TearDown; NoticeProc dereferences it for both
// custom messages without a null check.
std::vector<Notice>* g_notices = nullptr;

LRESULT CALLBACK NoticeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kSocketMessage) {
        g_notices->push_back({msg, wParam, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
        return 0;
    }
    if (msg == kLookupMessage) {
        g_notices->push_back({msg, wParam, WSAGETASYNCBUFLEN(lParam), WSAGETASYNCERROR(lParam)});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class WinsockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        // Version 2.2 is requested, and the version returned must equal it.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = NoticeProc;
        wc.lpszClassName = L"WinsockTestWindow";
        // The result is ignored; the CreateWindowExW assert below is what catches a missing class.
        RegisterClassExW(&wc);
        hwnd_ = CreateWindowExW(0, L"WinsockTestWindow", L"asyn_tcp_socket", WS_POPUP, 0, 0, 0, 0,
                                GetDesktopWindow(), nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd_, nullptr);
        g_notices = &notices_;
    }
    void TearDown() override {
        // The window is destroyed before the list pointer is cleared, and Winsock is released
        // last.
        DestroyWindow(hwnd_);
        g_notices = nullptr;
        WSACleanup();
    }

    // A listening loopback socket; its port in *port.
    static SOCKET Listen(u_short* port) {
        // The zeroed address leaves sin_port at 0, so bind picks a free port, which getsockname
        // reads back in network order.
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(s, 4), 0);
        int length = sizeof address;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        *port = ntohs(address.sin_port);
        return s;
    }
    static sockaddr_in Loopback(u_short port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        return address;
    }
    // Waits for the next notification of `event` for socket `s`, and takes it.
    bool Next(SOCKET s, int event, int* error = nullptr) {
        // Only searches, without removing, so notices can arrive in any order; PumpUntil is given
        // 10 seconds.
        bool found = PumpUntil(
            [&] {
                for (auto& n : notices_) {
                    if (n.wParam == s && n.event == event) {
                        return true;
                    }
                }
                return false;
            },
            10s);
        // On success, removes only the first matching notice and leaves later duplicates for
        // further Next or Count calls; on timeout nothing is removed and false is returned.
        for (auto it = notices_.begin(); found && it != notices_.end(); ++it) {
            if (it->wParam == s && it->event == event) {
                if (error != nullptr) {
                    *error = it->error;
                }
                notices_.erase(it);
                break;
            }
        }
        return found;
    }
    // Counts matching notices still in the list without removing any.
    int Count(SOCKET s, int event) const {
        int count = 0;
        for (auto& n : notices_) {
            count += n.wParam == s && n.event == event;
        }
        return count;
    }

    platform::testing::ScopedMachine machine_;
    HWND hwnd_ = nullptr;
    std::vector<Notice> notices_;
};

TEST_F(WinsockTest, LoopbackConnectionInMessageMode) {
    u_short port = 0;
    SOCKET listener = Listen(&port);
    ASSERT_EQ(WSAAsyncSelect(listener, hwnd_, kSocketMessage, FD_ACCEPT), 0);

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(WSAAsyncSelect(client, hwnd_, kSocketMessage, 63), 0);
    sockaddr_in address = Loopback(port);
    // Message mode makes the socket non-blocking, so connect may fail with WSAEWOULDBLOCK and
    // complete later through FD_CONNECT.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    int error = -1;
    // The order of these Next calls does not matter, since each one pumps until its notice appears
    // anywhere in the list.
    ASSERT_TRUE(Next(client, FD_CONNECT, &error));
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(Next(client, FD_WRITE));
    ASSERT_TRUE(Next(listener, FD_ACCEPT));
    SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    // Data in two pieces before the client reads: one FD_READ until recv is called.
    ASSERT_EQ(send(server, "abc", 3, 0), 3);
    ASSERT_TRUE(Next(client, FD_READ));
    ASSERT_EQ(send(server, "def", 3, 0), 3);
    // The marker: a later event on another socket, posted after anything the watcher saw.
    SOCKET marker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(WSAAsyncSelect(marker, hwnd_, kSocketMessage, FD_CONNECT), 0);
    connect(marker, reinterpret_cast<sockaddr*>(&address), sizeof address);
    u_long pending = 0;
    // Once FIONREAD shows all 6 bytes, the marker's FD_CONNECT awaited next is queued after any
    // FD_READ the second send could have caused, so a zero count then proves none was posted.
    ASSERT_TRUE(PumpUntil(
        [&] { return ioctlsocket(client, FIONREAD, &pending) == 0 && pending == 6; }, 10s));
    ASSERT_TRUE(Next(marker, FD_CONNECT));
    EXPECT_EQ(Count(client, FD_READ), 0);

    char buffer[16] = {};
    // Reading 2 of the 6 bytes leaves 4, so recv re-enables FD_READ and a new one is posted.
    ASSERT_EQ(recv(client, buffer, 2, 0), 2);
    ASSERT_TRUE(Next(client, FD_READ));  // data remains after the recv
    ASSERT_EQ(recv(client, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    // The buffer is now empty, and the non-blocking socket reports WSAEWOULDBLOCK instead of
    // waiting.
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // The accepted socket inherited the listener's notifications (FD_ACCEPT only).
    ASSERT_EQ(WSAAsyncSelect(server, hwnd_, kSocketMessage, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    ASSERT_TRUE(Next(server, FD_READ));
    ASSERT_EQ(recv(server, buffer, sizeof buffer, 0), 1);  // unread data would reset the close

    // Because the server read everything first, the client gets FD_CLOSE with error 0, and recv
    // then returns 0.
    ASSERT_EQ(closesocket(server), 0);
    error = -1;
    ASSERT_TRUE(Next(client, FD_CLOSE, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 0);

    EXPECT_EQ(closesocket(client), 0);
    EXPECT_EQ(closesocket(marker), 0);
    EXPECT_EQ(closesocket(listener), 0);
    // Closing the same handle a second time fails, since it is no longer a socket.
    EXPECT_EQ(closesocket(client), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, RefusedConnectionsReportWindowsErrorNumbers) {
    u_short port = 0;
    SOCKET listener = Listen(&port);
    closesocket(listener);  // nothing listens on the port any more
    sockaddr_in address = Loopback(port);

    // Without WSAAsyncSelect the socket blocks, so connect fails at once with the refusal.
    SOCKET blocking = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(blocking, reinterpret_cast<sockaddr*>(&address), sizeof address),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(blocking);

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(WSAAsyncSelect(s, hwnd_, kSocketMessage, FD_CONNECT | FD_CLOSE), 0);
    u_long blockingMode = 0;
    // After WSAAsyncSelect the socket cannot be switched back to blocking.
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &blockingMode), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    int error = 0;
    // The refusal arrives as the FD_CONNECT error, a Windows error number.
    ASSERT_TRUE(Next(s, FD_CONNECT, &error));
    EXPECT_EQ(error, WSAECONNREFUSED);
    closesocket(s);
}

TEST_F(WinsockTest, HostLookupFillsTheCallersBuffer) {
    char buffer[MAXGETHOSTSTRUCT];
    // The result is written into buffer, and completion arrives as kLookupMessage with the task
    // handle as wParam.
    HANDLE task = WSAAsyncGetHostByName(hwnd_, kLookupMessage, "localhost", buffer, sizeof buffer);
    ASSERT_NE(task, nullptr);
    // Lookups get 30 seconds, longer than the socket waits.
    ASSERT_TRUE(PumpUntil([&] { return !notices_.empty(); }, 30s));
    EXPECT_EQ(notices_[0].wParam, reinterpret_cast<WPARAM>(task));
    ASSERT_EQ(notices_[0].error, 0);
    EXPECT_GT(notices_[0].event, 0);  // the size used
    auto* entry = reinterpret_cast<hostent*>(buffer);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    // The hostent's pointers lead into buffer itself, so the entry stays usable only while buffer
    // lives.
    EXPECT_GE(entry->h_addr_list[0], buffer);
    EXPECT_LT(entry->h_addr_list[0], buffer + sizeof buffer);
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    EXPECT_EQ(first.s_addr, inet_addr("127.0.0.1"));
    EXPECT_STREQ(entry->h_name, "localhost");
    EXPECT_EQ(WSACancelAsyncRequest(task), SOCKET_ERROR);  // already finished

    notices_.clear();
    // 8 bytes cannot hold the result, so the notice reports WSAENOBUFS and puts the size needed in
    // the length field.
    char small[8];
    ASSERT_NE(WSAAsyncGetHostByName(hwnd_, kLookupMessage, "localhost", small, sizeof small),
              nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !notices_.empty(); }, 30s));
    EXPECT_EQ(notices_[0].error, WSAENOBUFS);
    EXPECT_GT(notices_[0].event, static_cast<int>(sizeof small));  // the size needed
}

}  // namespace

TEST_F(WinsockTest, HandOverASocketWithinTheProcess) {
    u_short port = 0;
    const SOCKET listener = Listen(&port);
    const SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    // There is no async select here, so connect blocks until connected and accept takes the
    // waiting connection.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    WSAPROTOCOL_INFOW info{};
    // Only the current process id is accepted as the target; any other id gives WSAEINVAL.
    EXPECT_EQ(WSADuplicateSocketW(client, GetCurrentProcessId() + 1, &info), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    ASSERT_EQ(WSADuplicateSocketW(client, GetCurrentProcessId(), &info), 0);
    EXPECT_EQ(info.iAddressFamily, AF_INET);
    EXPECT_EQ(info.iSocketType, SOCK_STREAM);
    EXPECT_EQ(info.iProtocol, IPPROTO_TCP);

    // Information that names no waiting duplicate opens nothing.
    WSAPROTOCOL_INFOW forged = info;
    // Flipping one bit of the catalog entry id makes the info name no waiting duplicate.
    forged.dwCatalogEntryId ^= 1;
    WSAPROTOCOL_INFOW zero{};
    WSAPROTOCOL_INFOW otherType = info;
    for (WSAPROTOCOL_INFOW* bad : {&forged, &zero}) {
        EXPECT_EQ(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, bad, 0, WSA_FLAG_OVERLAPPED),
                  INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    }
    // The same info with a datagram type does not match the stream duplicate.
    EXPECT_EQ(WSASocketW(AF_INET, SOCK_DGRAM, 0, &otherType, 0, 0), INVALID_SOCKET);

    // The duplicate is taken once and speaks for the original.
    const SOCKET taken =
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    ASSERT_NE(taken, INVALID_SOCKET);
    // Taking the duplicate again with the same info fails, because it was consumed by the first
    // take.
    EXPECT_EQ(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, 0), INVALID_SOCKET);
    // Closing the original leaves the connection open through taken, as the send and recv below
    // show.
    EXPECT_EQ(closesocket(client), 0);
    EXPECT_EQ(send(taken, "hi", 2, 0), 2);
    char buffer[4] = {};
    EXPECT_EQ(recv(server, buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "hi");
    closesocket(taken);
    closesocket(server);
    closesocket(listener);
}
