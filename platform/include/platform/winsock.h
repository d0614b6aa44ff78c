// Windows Sockets: the BSD calls as Windows code writes them (SOCKET handles, closesocket,
// ioctlsocket, WSAGetLastError with Windows socket error numbers) and the message mode
// (WSAAsyncSelect, WSAAsyncGetHostByName). Structures, address helpers and constants that
// Windows shares with the BSD interface are the C library's own.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <type_traits>

#include "platform/com.h"
#include "platform/types.h"

using SOCKET = UINT_PTR;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;
using SOCKADDR_IN = sockaddr_in;
using PSOCKADDR_IN = sockaddr_in*;
using LPSOCKADDR_IN = sockaddr_in*;
using HOSTENT = hostent;
using PHOSTENT = hostent*;
using LPHOSTENT = hostent*;
using IN_ADDR = in_addr;
using LPWSADATA = struct WSAData*;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using WSADATA = WSAData;

// Asynchronous notification events (WSAAsyncSelect).
#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20
#define MAXGETHOSTSTRUCT 1024

#define WSAMAKEASYNCREPLY(buflen, error) MAKELONG(buflen, error)
#define WSAMAKESELECTREPLY(event, error) MAKELONG(event, error)
#define WSAGETASYNCBUFLEN(lParam) LOWORD(lParam)
#define WSAGETASYNCERROR(lParam) HIWORD(lParam)
#define WSAGETSELECTEVENT(lParam) LOWORD(lParam)
#define WSAGETSELECTERROR(lParam) HIWORD(lParam)

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// Windows socket error numbers.
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// The calls whose Windows form differs from the C library's take a SOCKET, so they are
// chosen over the C library's for a SOCKET argument. socket(), select(), the byte-order and
// address helpers and gethostbyname() are the C library's own.
int WINAPI WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);
int WINAPI WSACleanup();
int WINAPI WSAGetLastError();
void WINAPI WSASetLastError(int iError);

int WINAPI closesocket(SOCKET s);
int WINAPI ioctlsocket(SOCKET s, long cmd, u_long* argp);
int WINAPI bind(SOCKET s, const sockaddr* name, int namelen);
int WINAPI listen(SOCKET s, int backlog);
SOCKET WINAPI accept(SOCKET s, sockaddr* addr, int* addrlen);
int WINAPI connect(SOCKET s, const sockaddr* name, int namelen);
int WINAPI shutdown(SOCKET s, int how);
int WINAPI getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int WINAPI setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int WINAPI getsockname(SOCKET s, sockaddr* name, int* namelen);
int WINAPI getpeername(SOCKET s, sockaddr* name, int* namelen);

// send, recv, sendto and recvfrom share their parameter lists with the C library's forms, so
// the Windows forms are templates taken only for a SOCKET argument: C library code with an int
// descriptor still reaches the C library.
namespace platform::winsock {
int Send(SOCKET s, const char* buf, int len, int flags);
int Recv(SOCKET s, char* buf, int len, int flags);
int SendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int RecvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
template <typename S, typename L>
constexpr bool kSocketCall = std::is_same_v<S, SOCKET>&& std::is_integral_v<L>;
}  // namespace platform::winsock

template <typename S, typename L, typename = std::enable_if_t<platform::winsock::kSocketCall<S, L>>>
inline int send(S s, const char* buf, L len, int flags) {
    return platform::winsock::Send(s, buf, static_cast<int>(len), flags);
}
template <typename S, typename L, typename = std::enable_if_t<platform::winsock::kSocketCall<S, L>>>
inline int recv(S s, char* buf, L len, int flags) {
    return platform::winsock::Recv(s, buf, static_cast<int>(len), flags);
}
template <typename S, typename L, typename = std::enable_if_t<platform::winsock::kSocketCall<S, L>>>
inline int sendto(S s, const char* buf, L len, int flags, const sockaddr* to, int tolen) {
    return platform::winsock::SendTo(s, buf, static_cast<int>(len), flags, to, tolen);
}
template <typename S, typename L, typename = std::enable_if_t<platform::winsock::kSocketCall<S, L>>>
inline int recvfrom(S s, char* buf, L len, int flags, sockaddr* from, int* fromlen) {
    return platform::winsock::RecvFrom(s, buf, static_cast<int>(len), flags, from, fromlen);
}

// Socket hand-over within this process. WSADuplicateSocketW fills the protocol information
// (628 bytes, as on Windows; the protocol name in UTF-16 units) for a duplicate of `s` that
// waits for this process: another process id gives WSAEINVAL. WSASocketW with that
// information takes the duplicate (once); information that names no waiting duplicate gives
// INVALID_SOCKET and WSAEINVAL, nothing opened. Without information it makes a new socket.
#define WSAPROTOCOL_LEN 255
#define MAX_PROTOCOL_CHAIN 7
#define FROM_PROTOCOL_INFO (-1)
#define WSA_FLAG_OVERLAPPED 0x01
using GROUP = unsigned int;
struct WSAPROTOCOLCHAIN {
    int ChainLen;
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
};
struct WSAPROTOCOL_INFOW {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    char16_t szProtocol[WSAPROTOCOL_LEN + 1];
};
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628, "the Windows size of the protocol information");
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;
int WINAPI WSADuplicateSocketW(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo);
SOCKET WINAPI WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                         GROUP g, DWORD dwFlags);

// Message mode: `wMsg` is posted to `hWnd` with the socket in wParam and
// WSAMAKESELECTREPLY(event, error) in lParam. The socket becomes non-blocking; lEvent 0 stops
// the notifications.
int WINAPI WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent);
// Resolves `name` on a worker thread into `buf` (a hostent laid out inside the buffer) and posts
// `wMsg` with the task handle in wParam and WSAMAKEASYNCREPLY(size, error) in lParam.
HANDLE WINAPI WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen);
// Stops a lookup: its message is not posted and its buffer is not written afterwards.
int WINAPI WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
