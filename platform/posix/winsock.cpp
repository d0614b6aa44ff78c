// Windows Sockets over the C library's sockets: Windows error numbers, the message mode's
// watcher thread (WSAAsyncSelect) and host lookups on worker threads (WSAAsyncGetHostByName).
// One file on purpose: the socket calls, the watcher and the lookups share the error mapping
// and the re-enabling rules of the message mode, which are easiest to check side by side.
#include "platform/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/internal/mutex.h"
#include "platform/window.h"

using platform::detail::Mutex;
using platform::detail::MutexLock;

namespace {

// Maps an errno value to the Windows Sockets error for it. Several POSIX codes fold into one:
// EAGAIN and EINPROGRESS both become WSAEWOULDBLOCK, and EPIPE becomes WSAECONNRESET. Any code not
// listed becomes WSAEINVAL. 0 stays 0, so the SO_ERROR of a healthy socket reports no error.
int ToWsaError(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

// Sets the last error from errno and returns SOCKET_ERROR.
int Fail() {
    SetLastError(static_cast<DWORD>(ToWsaError(errno)));
    return SOCKET_ERROR;
}

// A SOCKET here is the descriptor number itself, as WSASocketW returns it. A value above INT32_MAX
// cannot be a descriptor and becomes -1. The system calls reject -1 with EBADF, which ToWsaError
// turns into WSAENOTSOCK.
int Fd(SOCKET s) {
    return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s);
}

// WSAAsyncSelect

// Notification state of one socket. An event is posted when it is enabled and the socket is
// ready for it; posting disables it until the call that Windows names re-enables it.
struct Watch {
    // Serial number from Watcher::nextId, given anew at each registration. The watcher thread
    // compares it with the id it polled with. If a socket is closed and its fd re-registered while
    // poll waited, the stale readiness is then not applied to the new watch.
    std::uint64_t id = 0;
    HWND hwnd = nullptr;
    UINT message = 0;
    // FD_* bits asked for in WSAAsyncSelect. An event is posted only when its bit is here, but the
    // enabled flags are kept and cleared whatever the mask holds.
    long mask = 0;
    bool readEnabled = false;
    bool writeEnabled = false;
    bool acceptEnabled = false;
    bool closeEnabled = false;
    // True while a connect() is under way. Interest then polls only POLLOUT, and the next
    // readiness is reported as FD_CONNECT instead of read, write or close.
    bool connectPending = false;
    bool listening = false;
};

// State shared by the API calls and the watcher thread, all under lock. watches is keyed by fd.
// connecting records connects under way, including those started before any WSAAsyncSelect, so a
// later registration knows FD_CONNECT is still due. wake is an eventfd that is polled alongside
// the sockets, so a change to watches can end the poll and make the thread rebuild its descriptor
// set.
struct Watcher {
    std::mutex lock;
    std::map<int, Watch> watches;
    std::map<int, bool> connecting;  // sockets whose connect() is under way
    std::uint64_t nextId = 1;
    int wake = -1;
    bool started = false;
};

Watcher& TheWatcher() {
    static auto* watcher = new Watcher;  // lives to process exit; the thread may still run
    return *watcher;
}

// Adds 1 to the eventfd counter so the watcher's poll returns and every Watch's interest is read
// again. The descriptor is non-blocking, so a full counter makes the write fail instead of block;
// a wake-up is then already pending, and the result can be ignored. Before the thread starts, wake
// is -1 and nothing is written.
void WakeWatcher() {
    auto& w = TheWatcher();
    if (w.wake >= 0) {
        const std::uint64_t one = 1;
        ssize_t ignored = write(w.wake, &one, sizeof one);
        (void)ignored;
    }
}

// Reads the socket's pending error through SO_ERROR. If getsockopt itself fails, that call's errno
// is returned instead, so the caller always gets an errno-style code to map.
int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// One message to post. Notices are gathered while the watcher lock is held and posted only after
// it is released, so PostMessageW never runs under that lock.
struct Notice {
    HWND hwnd;
    UINT message;
    int fd;
    int event;
    int error;
};

// The poll events for one watch; a result of 0 leaves the socket out of the poll. Example: a
// connected socket with FD_READ|FD_CLOSE in its mask, readEnabled false and closeEnabled true
// polls no input at all until a read re-enables FD_READ. With a mask of FD_CLOSE alone, only
// POLLRDHUP is polled, so incoming data does not wake the thread but the peer's close does.
short Interest(const Watch& w) {
    short events = 0;
    if (w.connectPending) {
        return POLLOUT;
    }
    if (w.listening) {
        return w.acceptEnabled ? POLLIN : 0;
    }
    if (w.readEnabled) {
        events |= POLLIN | POLLRDHUP;
    } else if (w.closeEnabled && (w.mask & FD_READ) == 0) {
        events |= POLLRDHUP;
    }
    if (w.writeEnabled) {
        events |= POLLOUT;
    }
    return events;
}

// Decides what a socket's readiness means; runs on the watcher thread under the lock.
void Examine(int fd, short revents, Watch& w, std::vector<Notice>& notices) {
    // Queues a notice only when the event was asked for. The callers still clear the enabled flag,
    // so an event that was not asked for is used up silently.
    auto notify = [&](int event, int error) {
        if ((w.mask & event) != 0) {
            notices.push_back({w.hwnd, w.message, fd, event, error});
        }
    };
    // POLLERR and POLLHUP also end the attempt. SO_ERROR then tells success (0) from failure, and
    // FD_CONNECT carries the mapped error in either case.
    if (w.connectPending) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return;
        }
        const int error = SocketError(fd);
        w.connectPending = false;
        // Dropping the fd from connecting keeps a later WSAAsyncSelect on this socket from
        // expecting another FD_CONNECT.
        TheWatcher().connecting.erase(fd);
        notify(FD_CONNECT, ToWsaError(error));
        // Connected: FD_WRITE follows at once, FD_READ and FD_CLOSE when they happen.
        w.readEnabled = w.writeEnabled = w.closeEnabled = error == 0;
        return;
    }
    if (w.listening) {
        if ((revents & POLLIN) != 0 && w.acceptEnabled) {
            w.acceptEnabled = false;
            notify(FD_ACCEPT, 0);
        }
        return;
    }
    // FIONREAD tells waiting data from the end of the stream; if it fails, pending counts as 0.
    // Example: the peer sends 10 bytes and closes. pending is 10 with reads enabled, so FD_READ
    // goes first. Once the application has drained the bytes and Recv re-enabled reading, pending
    // is 0 while POLLRDHUP is set, and FD_CLOSE follows.
    if ((revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) {
            pending = 0;
        }
        // Each FD_READ disables reading until the next recv, so at most one FD_READ is outstanding
        // at a time.
        if (pending > 0 && w.readEnabled) {
            w.readEnabled = false;
            notify(FD_READ, 0);
        } else if ((pending == 0 || (w.mask & FD_READ) == 0) && w.closeEnabled &&
                   (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) != 0) {
            const int error = SocketError(fd);
            w.closeEnabled = w.readEnabled = w.writeEnabled = false;
            notify(FD_CLOSE, ToWsaError(error));
        } else if ((w.mask & FD_READ) == 0 || !w.closeEnabled) {
            w.readEnabled = false;  // nothing more to learn from this socket's input
        }
    }
    // FD_WRITE is posted once per enable. Send and SendTo enable it again only after EAGAIN, so
    // the next FD_WRITE means the send buffer has room again.
    if ((revents & POLLOUT) != 0 && w.writeEnabled) {
        w.writeEnabled = false;
        notify(FD_WRITE, 0);
    }
}

// Each pass builds a new poll set from the watches under the lock: entry 0 is the eventfd, and ids
// runs parallel to fds. The thread then waits with no time-out and with the lock released, takes
// the lock again to examine the results, and posts the collected notices after releasing it. Any
// change to watches must be followed by WakeWatcher, or it waits until some polled socket becomes
// ready.
void WatchLoop() {
    auto& watcher = TheWatcher();
    for (;;) {
        std::vector<pollfd> fds{{watcher.wake, POLLIN, 0}};
        std::vector<std::uint64_t> ids{0};
        {
            std::lock_guard<std::mutex> guard(watcher.lock);
            for (auto& [fd, w] : watcher.watches) {
                const short events = Interest(w);
                if (events != 0) {
                    fds.push_back({fd, events, 0});
                    ids.push_back(w.id);
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        // Reading the eventfd resets its counter to 0. Without this the wake descriptor would stay
        // readable and every later poll would return at once.
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count;
            ssize_t ignored = read(watcher.wake, &count, sizeof count);
            (void)ignored;
        }
        std::vector<Notice> notices;
        {
            std::lock_guard<std::mutex> guard(watcher.lock);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // POLLNVAL means the descriptor was closed after the set was built, so there is
                // nothing to examine.
                if (fds[i].revents == 0 || (fds[i].revents & POLLNVAL) != 0) {
                    continue;
                }
                auto it = watcher.watches.find(fds[i].fd);
                if (it == watcher.watches.end() || it->second.id != ids[i]) {
                    continue;  // closed or registered anew meanwhile
                }
                Examine(fds[i].fd, fds[i].revents, it->second, notices);
            }
        }
        // Notices are posted in the order they were collected, with wParam holding the socket and
        // lParam the event and error packed by WSAMAKESELECTREPLY.
        for (auto& n : notices) {
            PostMessageW(n.hwnd, n.message, static_cast<WPARAM>(n.fd),
                         WSAMAKESELECTREPLY(n.event, n.error));
        }
    }
}

// Called only with the watcher lock held, so at most one thread is started. wake is created before
// the thread, so the loop's first poll already includes it.
void StartWatcherLocked() {
    auto& watcher = TheWatcher();
    if (watcher.started) {
        return;
    }
    watcher.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watcher.started = true;
    std::thread(WatchLoop).detach();
}

// Re-enables an event after the call that Windows names for it.
void Reenable(int fd, bool Watch::*flag) {
    auto& watcher = TheWatcher();
    {
        std::lock_guard<std::mutex> guard(watcher.lock);
        auto it = watcher.watches.find(fd);
        // A socket that is not watched, or whose event is already enabled, needs no change, and
        // the watcher is not woken.
        if (it == watcher.watches.end() || it->second.*flag) {
            return;
        }
        // flag points to a member of Watch, so the same code re-enables acceptEnabled after accept
        // and writeEnabled after a blocked send.
        it->second.*flag = true;
    }
    WakeWatcher();
}

// After a read: when bytes are still waiting, FD_READ is posted again at once from here, as the
// watcher would post it, without a round trip through the watcher thread; otherwise the watcher
// looks for the next bytes.
void ReenableRead(int fd) {
    auto& watcher = TheWatcher();
    Notice notice{};
    bool postNow = false;
    {
        std::lock_guard<std::mutex> guard(watcher.lock);
        auto it = watcher.watches.find(fd);
        if (it == watcher.watches.end() || it->second.readEnabled) {
            return;
        }
        Watch& w = it->second;
        int pending = 0;
        // Example: a Recv takes 100 bytes and leaves 50 waiting. FIONREAD gives 50, so FD_READ is
        // posted from here and readEnabled stays false, keeping one FD_READ outstanding. If 0
        // bytes remain, readEnabled is set and the watcher waits for new bytes or the peer's
        // close. Connecting, listening and sockets without FD_READ always take the second path.
        postNow = !w.connectPending && !w.listening && (w.mask & FD_READ) != 0 &&
                  ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
        if (postNow) {
            notice = {w.hwnd, w.message, fd, FD_READ, 0};  // FD_READ stays disabled
        } else {
            w.readEnabled = true;
        }
    }
    if (!postNow) {
        WakeWatcher();
        return;
    }
    // Posted after the lock is released, the same way the watcher posts its notices.
    PostMessageW(notice.hwnd, notice.message, static_cast<WPARAM>(notice.fd),
                 WSAMAKESELECTREPLY(notice.event, notice.error));
}

// WSAAsyncGetHostByName

struct Lookup {
    // One host lookup. finished is set once, by whichever comes first: the worker posting its
    // reply or WSACancelAsyncRequest. The other side sees the flag and backs off, so the caller's
    // buffer is written and the message posted at most once, and never after a successful cancel.
    Mutex lock;
    bool finished GUARDED_BY(lock) = false;  // message posted, or cancelled
};

// The task handles of the lookups under way.
struct Lookups {
    Mutex lock;
    // Maps each task handle given to a caller to its Lookup; an entry leaves when the worker
    // finishes or on cancel. next starts at 1, so no handle is null, which is the value
    // WSAAsyncGetHostByName returns on failure.
    std::map<std::uintptr_t, std::shared_ptr<Lookup>> tasks GUARDED_BY(lock);
    std::uintptr_t next GUARDED_BY(lock) = 1;
};

Lookups& TheLookups() {
    static auto* lookups = new Lookups;
    return *lookups;
}

// Lays a hostent for `name` and its IPv4 addresses out inside `buffer`. Returns the size
// needed; writes only when it fits.
std::size_t LayOutHostent(const std::string& name, const std::vector<in_addr>& addresses,
                          char* buffer, std::size_t size) {
    // The layout is the hostent, then the alias list (only its null terminator), then the address
    // pointers with their terminator, then the raw addresses, then the name and its NUL. Example:
    // name "host" with 2 addresses needs sizeof(hostent) + 1 + 3 pointers + 2 * 4 bytes + 5.
    const std::size_t pointers = sizeof(char*);
    const std::size_t fixed = sizeof(hostent);
    const std::size_t aliasList = pointers;  // just the terminator
    const std::size_t addressList = (addresses.size() + 1) * pointers;
    const std::size_t addressBytes = addresses.size() * sizeof(in_addr);
    const std::size_t needed = fixed + aliasList + addressList + addressBytes + name.size() + 1;
    // When the buffer is too small nothing is written, and the size returned tells the caller how
    // large it must be.
    if (needed > size) {
        return needed;
    }
    auto* entry = reinterpret_cast<hostent*>(buffer);
    auto** aliases = reinterpret_cast<char**>(buffer + fixed);
    auto** list = reinterpret_cast<char**>(buffer + fixed + aliasList);
    char* bytes = buffer + fixed + aliasList + addressList;
    char* text = bytes + addressBytes;
    aliases[0] = nullptr;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::memcpy(bytes + i * sizeof(in_addr), &addresses[i], sizeof(in_addr));
        list[i] = bytes + i * sizeof(in_addr);
    }
    list[addresses.size()] = nullptr;
    std::memcpy(text, name.c_str(), name.size() + 1);
    entry->h_name = text;
    entry->h_aliases = aliases;
    entry->h_addrtype = AF_INET;
    entry->h_length = sizeof(in_addr);
    entry->h_addr_list = list;
    return needed;
}

}  // namespace

// The low byte is the major version and the high byte the minor one, as MAKEWORD packs them. Below
// 1.1 is refused. 2.2 and above are granted 2.2, and anything in between is granted as asked.
// Example: MAKEWORD(2, 0) gets 2.0, and MAKEWORD(3, 0) gets 2.2. Errors come back as the return
// value, not through the last error.
int WINAPI WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
    if (lpWSAData == nullptr) {
        return WSAEFAULT;
    }
    const BYTE major = LOBYTE(wVersionRequested);
    const BYTE minor = HIBYTE(wVersionRequested);
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion =
        major >= 2 && (major > 2 || minor >= 2) ? MAKEWORD(2, 2) : wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    return 0;
}

// WSAStartup keeps no state, so there is nothing to undo.
int WINAPI WSACleanup() {
    return 0;
}

// The Windows Sockets error shares the thread's last error, so WSAGetLastError and GetLastError
// read the same value.
int WINAPI WSAGetLastError() {
    return static_cast<int>(GetLastError());
}

void WINAPI WSASetLastError(int iError) {
    SetLastError(static_cast<DWORD>(iError));
}

// The watch is removed before the descriptor is closed, so the watcher cannot act on the fd once
// the number may be reused by a new descriptor. The wake-up then makes it drop the fd from its
// poll set. A descriptor that close rejects is reported as WSAENOTSOCK.
int WINAPI closesocket(SOCKET s) {
    const int fd = Fd(s);
    {
        std::lock_guard<std::mutex> guard(TheWatcher().lock);
        TheWatcher().watches.erase(fd);
        TheWatcher().connecting.erase(fd);
    }
    if (fd < 0 || ::close(fd) != 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    WakeWatcher();
    return 0;
}

namespace {

// Duplicates waiting to be taken, by the 64-bit key their protocol information carries.
struct Handover {
    std::mutex lock;
    std::map<std::uint64_t, int> waiting;
};

Handover& TheHandover() {
    static Handover* const handover = new Handover();  // lives as long as the process
    return *handover;
}

// Marks protocol information made here.
constexpr GUID kHandoverProvider = {
    0x5D1E6A2C, 0x0B7F, 0x4C39, {0x9A, 0x41, 0x6E, 0x2D, 0x83, 0xF0, 0x17, 0xC4}};

// Rebuilds the key as WSADuplicateSocketW split it: the high 32 bits from dwProviderReserved and
// the low 32 from dwCatalogEntryId.
std::uint64_t KeyOf(const WSAPROTOCOL_INFOW& info) {
    return (static_cast<std::uint64_t>(info.dwProviderReserved) << 32) | info.dwCatalogEntryId;
}

}  // namespace

// The target process must be the current one; any other id fails with WSAEINVAL. The socket's
// domain, type and protocol are read with getsockopt and copied into the information, so
// WSASocketW can check its caller's arguments against them.
int WINAPI WSADuplicateSocketW(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo) {
    if (lpProtocolInfo == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (dwProcessId != static_cast<DWORD>(getpid())) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    int domain = 0;
    int type = 0;
    int protocol = 0;
    socklen_t length = sizeof(int);
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    std::uint64_t key = 0;
    std::random_device random;
    // Key 0 is never handed out. random_device yields unsigned int, and two draws fill the high
    // and the low half.
    while (key == 0) {
        key = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    }
    // The duplicate is a separate descriptor, so closing the original leaves the parked copy open.
    // CLOEXEC keeps it out of programs started with exec.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return Fail();
    }
    {
        std::lock_guard<std::mutex> guard(TheHandover().lock);
        // A key that is already waiting is not overwritten: the new copy is closed and the call
        // fails with WSAENOBUFS.
        if (!TheHandover().waiting.emplace(key, copy).second) {
            ::close(copy);
            SetLastError(WSAENOBUFS);
            return SOCKET_ERROR;
        }
    }
    std::memset(lpProtocolInfo, 0, sizeof *lpProtocolInfo);
    lpProtocolInfo->ProviderId = kHandoverProvider;
    lpProtocolInfo->dwCatalogEntryId = static_cast<DWORD>(key);
    lpProtocolInfo->dwProviderReserved = static_cast<DWORD>(key >> 32);
    lpProtocolInfo->iVersion = 2;
    lpProtocolInfo->iAddressFamily = domain;
    lpProtocolInfo->iMaxSockAddr = sizeof(sockaddr_storage);
    lpProtocolInfo->iMinSockAddr = sizeof(sockaddr_in);
    lpProtocolInfo->iSocketType = type;
    lpProtocolInfo->iProtocol = protocol;
    return 0;
}

// Without protocol information a new socket is made. With it, the information must carry
// kHandoverProvider and agree with every argument that is not FROM_PROTOCOL_INFO; protocol 0
// matches any. The parked descriptor is removed from the map, so each duplicate can be taken once,
// and any later attempt fails with WSAEINVAL.
SOCKET WINAPI WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                         GROUP /*g*/, DWORD /*dwFlags*/) {
    if (lpProtocolInfo == nullptr) {
        const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) {
            Fail();
            return INVALID_SOCKET;
        }
        return static_cast<SOCKET>(fd);
    }
    const WSAPROTOCOL_INFOW& info = *lpProtocolInfo;
    const bool matches =
        info.ProviderId == kHandoverProvider &&
        (af == FROM_PROTOCOL_INFO || af == info.iAddressFamily) &&
        (type == FROM_PROTOCOL_INFO || type == info.iSocketType) &&
        (protocol == FROM_PROTOCOL_INFO || protocol == 0 || protocol == info.iProtocol);
    int fd = -1;
    if (matches) {
        std::lock_guard<std::mutex> guard(TheHandover().lock);
        auto it = TheHandover().waiting.find(KeyOf(info));
        if (it != TheHandover().waiting.end()) {
            fd = it->second;
            TheHandover().waiting.erase(it);
        }
    }
    if (fd < 0) {
        SetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

// FIONBIO switches blocking mode, but a socket registered for messages may not become blocking.
// FIONREAD returns the number of bytes waiting. Any other command, and a null argp for any
// command, is refused.
int WINAPI ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    const int fd = Fd(s);
    if (argp == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (cmd == static_cast<long>(FIONBIO)) {
        {
            std::lock_guard<std::mutex> guard(TheWatcher().lock);
            // The check is made under the watcher lock, which is released before the fcntl calls.
            if (*argp == 0 && TheWatcher().watches.count(fd) != 0) {
                SetLastError(WSAEINVAL);  // message mode needs a non-blocking socket
                return SOCKET_ERROR;
            }
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 ||
            fcntl(fd, F_SETFL, *argp != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
            return Fail();
        }
        return 0;
    }
    if (cmd == static_cast<long>(FIONREAD)) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) {
            return Fail();
        }
        *argp = static_cast<u_long>(pending);
        return 0;
    }
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

// A negative length would turn into a huge socklen_t, so it is refused before the call.
int WINAPI bind(SOCKET s, const sockaddr* name, int namelen) {
    if (namelen < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return ::bind(Fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : Fail();
}

// If WSAAsyncSelect already registered the socket, the watch now reports FD_ACCEPT and nothing
// else, with accepting enabled.
int WINAPI listen(SOCKET s, int backlog) {
    const int fd = Fd(s);
    if (::listen(fd, backlog) != 0) {
        return Fail();
    }
    std::lock_guard<std::mutex> guard(TheWatcher().lock);
    if (auto it = TheWatcher().watches.find(fd); it != TheWatcher().watches.end()) {
        it->second.listening = true;
        it->second.acceptEnabled = true;
    }
    WakeWatcher();
    return 0;
}

SOCKET WINAPI accept(SOCKET s, sockaddr* addr, int* addrlen) {
    const int fd = Fd(s);
    socklen_t length = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
    const int accepted = ::accept4(fd, addr, addr != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    // errno is saved because Reenable takes a lock and may write to the eventfd before Fail reads
    // errno.
    const int savedErrno = errno;
    // FD_ACCEPT is enabled again after every accept call, whether or not it succeeded.
    Reenable(fd, &Watch::acceptEnabled);
    if (accepted < 0) {
        errno = savedErrno;
        Fail();
        return INVALID_SOCKET;
    }
    if (addrlen != nullptr) {
        *addrlen = static_cast<int>(length);
    }
    // The accepted socket inherits the listening socket's notifications.
    auto& watcher = TheWatcher();
    std::lock_guard<std::mutex> guard(watcher.lock);
    // Only a watched listening socket passes its registration on. The new socket becomes
    // non-blocking and gets a new id with read, write and close enabled at once, so a writable new
    // connection sees FD_WRITE on the watcher's next pass.
    if (auto it = watcher.watches.find(fd); it != watcher.watches.end()) {
        const int flags = fcntl(accepted, F_GETFL);
        fcntl(accepted, F_SETFL, flags | O_NONBLOCK);
        Watch w;
        w.id = watcher.nextId++;
        w.hwnd = it->second.hwnd;
        w.message = it->second.message;
        w.mask = it->second.mask;
        w.readEnabled = w.writeEnabled = w.closeEnabled = true;
        watcher.watches[accepted] = w;
        WakeWatcher();
    }
    return static_cast<SOCKET>(accepted);
}

// An immediate success still sets connectPending, so the watcher posts FD_CONNECT; POLLOUT is
// ready at once. On EINPROGRESS the fd goes into connecting whether or not it is watched, and the
// call still returns SOCKET_ERROR, which Fail maps to WSAEWOULDBLOCK.
int WINAPI connect(SOCKET s, const sockaddr* name, int namelen) {
    const int fd = Fd(s);
    if (::connect(fd, name, static_cast<socklen_t>(namelen)) == 0) {
        std::lock_guard<std::mutex> guard(TheWatcher().lock);
        if (auto it = TheWatcher().watches.find(fd); it != TheWatcher().watches.end()) {
            it->second.connectPending = true;  // reported by the watcher at once
        }
        WakeWatcher();
        return 0;
    }
    if (errno == EINPROGRESS) {
        std::lock_guard<std::mutex> guard(TheWatcher().lock);
        TheWatcher().connecting[fd] = true;
        if (auto it = TheWatcher().watches.find(fd); it != TheWatcher().watches.end()) {
            it->second.connectPending = true;
        }
        WakeWatcher();
    }
    return Fail();
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, which becomes WSAECONNRESET, instead
// of raising SIGPIPE. FD_WRITE is enabled again only on EAGAIN.
int platform::winsock::Send(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    const ssize_t sent = ::send(fd, static_cast<const void*>(buf), static_cast<std::size_t>(len),
                                flags | MSG_NOSIGNAL);
    if (sent < 0) {
        const int savedErrno = errno;
        if (savedErrno == EAGAIN) {
            Reenable(fd, &Watch::writeEnabled);
        }
        errno = savedErrno;
        return Fail();
    }
    return static_cast<int>(sent);
}

// ReenableRead runs after every recv, whether or not it succeeded, and errno is saved across it
// for Fail.
int platform::winsock::Recv(SOCKET s, char* buf, int len, int flags) {
    if (len < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    const ssize_t got = ::recv(fd, static_cast<void*>(buf), static_cast<std::size_t>(len), flags);
    const int savedErrno = errno;
    ReenableRead(fd);
    if (got < 0) {
        errno = savedErrno;
        return Fail();
    }
    return static_cast<int>(got);
}

// The same rules as Send: no SIGPIPE, and FD_WRITE is enabled again only when the send would
// block.
int platform::winsock::SendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to,
                              int tolen) {
    if (len < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    const ssize_t sent = ::sendto(fd, static_cast<const void*>(buf), static_cast<std::size_t>(len),
                                  flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(tolen));
    if (sent < 0) {
        const int savedErrno = errno;
        if (savedErrno == EAGAIN) {
            Reenable(fd, &Watch::writeEnabled);
        }
        errno = savedErrno;
        return Fail();
    }
    return static_cast<int>(sent);
}

// *fromlen is updated only on success, and only from the length recvfrom filled in.
int platform::winsock::RecvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from,
                                int* fromlen) {
    if (len < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    socklen_t length = fromlen != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
    const ssize_t got = ::recvfrom(fd, static_cast<void*>(buf), static_cast<std::size_t>(len),
                                   flags, from, from != nullptr ? &length : nullptr);
    const int savedErrno = errno;
    ReenableRead(fd);
    if (got < 0) {
        errno = savedErrno;
        return Fail();
    }
    if (fromlen != nullptr) {
        *fromlen = static_cast<int>(length);
    }
    return static_cast<int>(got);
}

// SD_RECEIVE maps to SHUT_RD and SD_SEND to SHUT_WR; any other value, SD_BOTH among them, maps to
// SHUT_RDWR.
int WINAPI shutdown(SOCKET s, int how) {
    const int mapped = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(Fd(s), mapped) == 0 ? 0 : Fail();
}

// Time-outs are converted from a timeval. Example: 2 s and 500000 us give 2500 ms. SO_ERROR is
// returned as a Windows Sockets code. Every other option passes through unchanged with the
// caller's length.
int WINAPI getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (optval == nullptr || optlen == nullptr || *optlen < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        // Windows gives time-outs as a DWORD of milliseconds.
        timeval value{};
        socklen_t length = sizeof value;
        if (*optlen < static_cast<int>(sizeof(DWORD))) {
            SetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        if (::getsockopt(fd, level, optname, &value, &length) != 0) {
            return Fail();
        }
        const DWORD ms = static_cast<DWORD>(value.tv_sec * 1000 + value.tv_usec / 1000);
        std::memcpy(optval, &ms, sizeof ms);
        *optlen = sizeof ms;
        return 0;
    }
    if (level == SOL_SOCKET && optname == SO_ERROR) {
        int error = 0;
        socklen_t length = sizeof error;
        if (*optlen < static_cast<int>(sizeof error)) {
            SetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        if (::getsockopt(fd, level, optname, &error, &length) != 0) {
            return Fail();
        }
        error = ToWsaError(error);
        std::memcpy(optval, &error, sizeof error);
        *optlen = sizeof error;
        return 0;
    }
    socklen_t length = static_cast<socklen_t>(*optlen);
    if (::getsockopt(fd, level, optname, static_cast<void*>(optval), &length) != 0) {
        return Fail();
    }
    *optlen = static_cast<int>(length);
    return 0;
}

// Example: a time-out of 1500 ms becomes tv_sec 1 and tv_usec 500000. Every other option except
// linger passes through as given.
int WINAPI setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (optval == nullptr || optlen < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    const int fd = Fd(s);
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        if (optlen < static_cast<int>(sizeof(DWORD))) {
            SetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        DWORD ms;
        std::memcpy(&ms, optval, sizeof ms);
        timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
        return ::setsockopt(fd, level, optname, &value, sizeof value) == 0 ? 0 : Fail();
    }
    if (level == SOL_SOCKET && optname == SO_LINGER) {
        // Windows' linger holds two u_shorts.
        if (optlen < static_cast<int>(2 * sizeof(u_short))) {
            SetLastError(WSAEFAULT);
            return SOCKET_ERROR;
        }
        u_short fields[2];
        std::memcpy(fields, optval, sizeof fields);
        // The two u_shorts are the on/off flag and the seconds, widened into the int fields of the
        // POSIX linger.
        linger value{fields[0], fields[1]};
        return ::setsockopt(fd, level, optname, &value, sizeof value) == 0 ? 0 : Fail();
    }
    return ::setsockopt(fd, level, optname, static_cast<const void*>(optval),
                        static_cast<socklen_t>(optlen)) == 0
               ? 0
               : Fail();
}

int WINAPI getsockname(SOCKET s, sockaddr* name, int* namelen) {
    if (namelen == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t length = static_cast<socklen_t>(*namelen);
    if (::getsockname(Fd(s), name, &length) != 0) {
        return Fail();
    }
    *namelen = static_cast<int>(length);
    return 0;
}

int WINAPI getpeername(SOCKET s, sockaddr* name, int* namelen) {
    if (namelen == nullptr) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t length = static_cast<socklen_t>(*namelen);
    if (::getpeername(Fd(s), name, &length) != 0) {
        return Fail();
    }
    *namelen = static_cast<int>(length);
    return 0;
}

// lEvent 0 removes the watch, without checking the window. Otherwise the socket is made
// non-blocking, and any earlier watch is replaced by one with a new id, so poll results still in
// flight for the old watch are dropped. The lock is held throughout, including while the watcher
// thread is started.
int WINAPI WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent) {
    const int fd = Fd(s);
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    auto& watcher = TheWatcher();
    std::lock_guard<std::mutex> guard(watcher.lock);
    if (lEvent == 0) {
        watcher.watches.erase(fd);
        WakeWatcher();
        return 0;
    }
    if (hWnd == nullptr || !IsWindow(hWnd)) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return Fail();
    }
    // If SO_ACCEPTCONN cannot be read, accepting stays 0 and the socket is treated as not
    // listening. A socket whose connect is still recorded in connecting waits for FD_CONNECT.
    int accepting = 0;
    length = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    sockaddr_storage peer{};
    length = sizeof peer;
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;

    Watch w;
    w.id = watcher.nextId++;
    w.hwnd = hWnd;
    w.message = wMsg;
    w.mask = lEvent;
    w.listening = accepting != 0;
    w.acceptEnabled = w.listening;
    w.connectPending = watcher.connecting.count(fd) != 0;
    // A connected socket is told at once that it can write; otherwise FD_WRITE follows
    // FD_CONNECT.
    w.readEnabled = w.closeEnabled = w.writeEnabled = connected && !w.connectPending;
    watcher.watches[fd] = w;
    StartWatcherLocked();
    WakeWatcher();
    return 0;
}

// Returns a task handle at once while a detached thread resolves IPv4 addresses only. When done,
// it writes a hostent into buf and posts wMsg with the handle as wParam; lParam packs the buffer
// size needed (capped at 0xffff) and the error. name is copied before the thread starts, but buf
// is kept as a pointer, so it must stay valid until the reply or a successful cancel.
HANDLE WINAPI WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const char* name, char* buf, int buflen) {
    if (name == nullptr || buf == nullptr || buflen <= 0) {
        SetLastError(WSAEFAULT);
        return nullptr;
    }
    if (hWnd == nullptr || !IsWindow(hWnd)) {
        SetLastError(WSAEINVAL);
        return nullptr;
    }
    auto task = std::make_shared<Lookup>();
    std::uintptr_t id;
    {
        auto& lookups = TheLookups();
        MutexLock guard(lookups.lock);
        id = lookups.next++;
        lookups.tasks[id] = task;
    }
    std::string host(name);
    std::thread([=] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        std::vector<in_addr> addresses;
        int error = 0;
        if (status == 0) {
            for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                auto address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
                // The same address can come back more than once from getaddrinfo, and each is
                // listed only once.
                bool seen = false;
                for (auto& known : addresses) {
                    seen = seen || known.s_addr == address.s_addr;
                }
                if (!seen) {
                    addresses.push_back(address);
                }
            }
            freeaddrinfo(found);
        } else {
            // EAI_AGAIN becomes WSATRY_AGAIN, EAI_NONAME and EAI_FAIL become WSAHOST_NOT_FOUND,
            // and every other failure becomes WSANO_DATA.
            error = status == EAI_AGAIN                          ? WSATRY_AGAIN
                    : status == EAI_NONAME || status == EAI_FAIL ? WSAHOST_NOT_FOUND
                                                                 : WSANO_DATA;
#ifdef EAI_NODATA
            if (status == EAI_NODATA) {
                error = WSANO_DATA;
            }
#endif
        }
        // The task lock is held while buf is written and the message posted. A cancel either comes
        // first, and nothing is written, or waits until the reply is posted and then gets
        // WSAEALREADY.
        MutexLock guard(task->lock);
        if (task->finished) {
            return;  // cancelled: the caller's buffer may be gone
        }
        std::size_t size = 0;
        if (error == 0) {
            size = LayOutHostent(host, addresses, buf, static_cast<std::size_t>(buflen));
            // A buffer that is too small gives WSAENOBUFS, and the reply carries the size needed
            // so the caller can retry with a larger buffer.
            if (size > static_cast<std::size_t>(buflen)) {
                error = WSAENOBUFS;
            }
        }
        task->finished = true;
        PostMessageW(
            hWnd, wMsg, static_cast<WPARAM>(id),
            WSAMAKEASYNCREPLY(static_cast<WORD>(std::min<std::size_t>(size, 0xffff)), error));
        // The lookups lock is taken while the task lock is still held. WSACancelAsyncRequest
        // releases the lookups lock before it takes the task lock, so the two locks are never
        // waited for in opposite orders.
        MutexLock tasks(TheLookups().lock);
        TheLookups().tasks.erase(id);
    }).detach();
    return reinterpret_cast<HANDLE>(id);
}

// A handle that is unknown, or whose reply was posted and removed, gives WSAEINVAL. A lookup whose
// reply was posted but not yet removed gives WSAEALREADY. Otherwise the lookup is marked finished,
// so the worker writes nothing and posts nothing. Its getaddrinfo call still runs to the end.
int WINAPI WSACancelAsyncRequest(HANDLE hAsyncTaskHandle) {
    std::shared_ptr<Lookup> task;
    {
        auto& lookups = TheLookups();
        MutexLock guard(lookups.lock);
        auto it = lookups.tasks.find(reinterpret_cast<std::uintptr_t>(hAsyncTaskHandle));
        if (it != lookups.tasks.end()) {
            task = it->second;
            lookups.tasks.erase(it);
        }
    }
    if (!task) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    MutexLock guard(task->lock);
    if (task->finished) {
        SetLastError(WSAEALREADY);
        return SOCKET_ERROR;
    }
    task->finished = true;
    return 0;
}
