// The per-process datagram socket that carries posted and sent messages between processes.
//
// Who reads the socket: a thread waiting for messages (in GetMessageW or for the reply to its
// own send) sleeps on the socket itself and handles what arrives, so a message costs one wake-up
// of the thread it is for. A receiver thread reads the socket whenever no waiting thread does,
// or when a thread waits in a way that cannot watch the socket: it hands arriving messages to
// the owner thread's queue. Every read happens under the endpoint's read lock together with the
// hand-over, so messages reach the queues in the order they arrived.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/debug.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/futex.h"
#include "platform/posix/internal/machine_defaults.h"
#include "platform/posix/internal/waiter.h"
#include "platform/posix/internal/windowing.h"
#include "platform/window.h"

namespace fs = std::filesystem;

namespace platform::detail {
namespace {

constexpr std::uint32_t kMagic = 0x56574D31;  // "VWM1"
constexpr std::uint32_t kKindPost = 1;
constexpr std::uint32_t kKindSend = 2;
constexpr std::uint32_t kKindReply = 3;
constexpr std::size_t kHeaderSize = 68;
constexpr std::size_t kMaxDatagram = 1 << 20;

std::string SocketPath(const std::string& folder, DWORD pid) {
    return folder + "/msg/" + std::to_string(pid);
}

// The wire format of a message between processes

struct Wire {
    std::uint32_t kind = 0;
    std::uint64_t seq = 0;
    std::uint32_t senderPid = 0;
    std::uint32_t status = 0;
    std::uint64_t hwnd = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    std::uint64_t copyDataTag = 0;
    std::vector<BYTE> payload;
};

template <typename T>
T Get(const BYTE*& p) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    p += sizeof(T);
    return static_cast<T>(value);
}

// Writes the header of `w` (its payload follows it on the wire) into `out`.
void EncodeHeader(const Wire& w, BYTE (&out)[kHeaderSize]) {
    BYTE* p = out;
    auto put = [&p](auto value) {
        for (std::size_t i = 0; i < sizeof value; ++i) {
            *p++ = static_cast<BYTE>(static_cast<std::uint64_t>(value) >> (8 * i));
        }
    };
    put(std::uint32_t{kMagic});
    put(std::uint32_t{w.kind});
    put(std::uint64_t{w.seq});
    put(std::uint32_t{w.senderPid});
    put(std::uint32_t{w.status});
    put(std::uint64_t{w.hwnd});
    put(std::uint32_t{w.message});
    put(std::uint32_t{0});
    put(std::uint64_t{w.wParam});
    put(std::uint64_t{w.lParam});
    put(std::uint64_t{w.copyDataTag});
    put(static_cast<std::uint32_t>(w.payload.size()));
}

bool Decode(const BYTE* data, std::size_t size, Wire* w) {
    if (size < kHeaderSize) {
        return false;
    }
    const BYTE* p = data;
    if (Get<std::uint32_t>(p) != kMagic) {
        return false;
    }
    w->kind = Get<std::uint32_t>(p);
    w->seq = Get<std::uint64_t>(p);
    w->senderPid = Get<std::uint32_t>(p);
    w->status = Get<std::uint32_t>(p);
    w->hwnd = Get<std::uint64_t>(p);
    w->message = Get<std::uint32_t>(p);
    Get<std::uint32_t>(p);
    w->wParam = Get<std::uint64_t>(p);
    w->lParam = Get<std::uint64_t>(p);
    w->copyDataTag = Get<std::uint64_t>(p);
    const std::uint32_t payloadSize = Get<std::uint32_t>(p);
    if (size - kHeaderSize != payloadSize || w->kind < kKindPost || w->kind > kKindReply) {
        return false;
    }
    w->payload.assign(p, p + payloadSize);
    return true;
}

// Sending

int SendSocket() {
    static const int fd = [] {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            int size = static_cast<int>(kMaxDatagram);
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            timeval timeout{2, 0};  // a peer that stopped reading does not block us for ever
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
        return s;
    }();
    return fd;
}

// The address of the message socket of process `pid` in `folder`; false when it does not fit.
bool SocketAddress(const std::string& folder, DWORD pid, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    char tail[16] = "/msg/";
    const auto end = std::to_chars(tail + 5, tail + sizeof tail - 1, pid).ptr;
    *end = '\0';
    const std::size_t tailSize = static_cast<std::size_t>(end - tail);
    if (folder.size() + tailSize >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, folder.data(), folder.size());
    std::memcpy(address->sun_path + folder.size(), tail, tailSize + 1);
    return true;
}

// Sockets connected to the message sockets of peers, by path: a send on one skips looking the
// path up, which is a good part of a message's cost. When the peer's socket closes (its process
// ended) the connection fails and the send goes by the path again, to whoever is bound there.
struct PeerSocket {
    int fd = -1;
    PeerSocket() = default;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    ~PeerSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct PeerSockets {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<PeerSocket>, std::less<>> byPath;
};

// Lives to process exit, used by any thread. A forked child starts with a set of its own: the
// parent's lock may have been held by another thread at the fork, and the child's sends must not
// share sockets with the parent's.
PeerSockets*& PeersPointer() {
    static PeerSockets* peers = new PeerSockets;
    return peers;
}

PeerSockets& Peers() {
    return *PeersPointer();
}

void NewPeersInChild() {
    PeersPointer() = new PeerSockets;  // the inherited set is left as it was, sockets and all
}

[[maybe_unused]] const int g_peersForkHandler = pthread_atfork(nullptr, nullptr, NewPeersInChild);

constexpr std::size_t kMaxPeerSockets = 64;

// A socket connected to the socket at `address`, or null when it cannot be connected.
std::shared_ptr<PeerSocket> ConnectedSocket(const sockaddr_un& address) {
    const std::string_view path(address.sun_path);
    std::lock_guard<std::mutex> guard(Peers().lock);
    if (auto it = Peers().byPath.find(path); it != Peers().byPath.end()) {
        return it->second;
    }
    auto peer = std::make_shared<PeerSocket>();
    peer->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (peer->fd < 0) {
        return nullptr;
    }
    int size = static_cast<int>(kMaxDatagram);
    setsockopt(peer->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    timeval timeout{2, 0};  // as the unconnected socket
    setsockopt(peer->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(peer->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    if (Peers().byPath.size() >= kMaxPeerSockets) {
        Peers().byPath.clear();  // senders still holding one keep it open
    }
    Peers().byPath.emplace(std::string(path), peer);
    return peer;
}

void ForgetPeerSocket(const sockaddr_un& address, const std::shared_ptr<PeerSocket>& peer) {
    std::lock_guard<std::mutex> guard(Peers().lock);
    if (auto it = Peers().byPath.find(std::string_view(address.sun_path));
        it != Peers().byPath.end() && it->second == peer) {
        Peers().byPath.erase(it);
    }
}

// Sets the last error for a send that failed with `errno`; returns false.
bool SendFailed() {
    switch (errno) {
        case EMSGSIZE:
        case ENOBUFS:
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        case EAGAIN:
            SetLastError(ERROR_TIMEOUT);
            break;
        default:
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return false;
}

// Sends one datagram to the socket of process `pid` in `folder`; false with the last error set.
bool SendDatagram(const std::string& folder, DWORD pid, const Wire& w) {
    sockaddr_un address;
    if (!SocketAddress(folder, pid, &address)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    BYTE header[kHeaderSize];
    EncodeHeader(w, header);
    const int fd = SendSocket();
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    iovec parts[2] = {{header, kHeaderSize},
                      {const_cast<BYTE*>(w.payload.data()), w.payload.size()}};
    msghdr datagram{};
    datagram.msg_name = &address;
    datagram.msg_namelen = sizeof address;
    datagram.msg_iov = parts;
    datagram.msg_iovlen = w.payload.empty() ? 1 : 2;
    const std::size_t size = kHeaderSize + w.payload.size();
    ssize_t sent;
    if (auto peer = ConnectedSocket(address)) {
        msghdr connected = datagram;
        connected.msg_name = nullptr;
        connected.msg_namelen = 0;
        do {
            sent = sendmsg(peer->fd, &connected, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(size)) {
            return true;
        }
        const int error = errno;
        ForgetPeerSocket(address, peer);
        // The sender that finds the peer gone gets ECONNREFUSED and disconnects the socket;
        // another sending on it at the same time gets ECONNRESET, one sending after ENOTCONN.
        if (sent >= 0 ||
            (error != ECONNREFUSED && error != ECONNRESET && error != ENOTCONN && error != EPIPE)) {
            errno = sent >= 0 ? EMSGSIZE : error;
            return SendFailed();
        }
        // The socket connected to is gone: send by the path, as a first send does.
    }
    do {
        sent = sendmsg(fd, &datagram, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) {
        return true;
    }
    return SendFailed();
}

struct Pending {
    std::mutex lock;
    bool done = false;
    LRESULT result = 0;
    DWORD error = 0;
    ThreadWaiter* waiter = nullptr;
};

}  // namespace

// One bound socket (one per runtime folder the process used) and who reads it.
struct Endpoint {
    int fd = -1;
    DWORD pid = 0;  // the process that bound it (a forked child inherits it, not its reader)
    std::string folder;
    std::mutex readLock;  // held while a datagram is read and handed over
    std::vector<BYTE> buffer = std::vector<BYTE>(kMaxDatagram);  // under readLock
    // Threads sleeping on the socket themselves, and threads waiting for messages in a way
    // that needs the receiver thread to read for them.
    std::atomic<int> directReaders{0};
    std::atomic<int> needReceiver{0};
    // The receiver thread steps aside (sleeps on `parkWord`) while direct readers are there.
    std::atomic<bool> parked{false};
    std::atomic<std::uint32_t> parkWord{0};
};

namespace {

struct EndpointState {
    std::mutex lock;
    std::map<std::string, Endpoint*> sockets;  // runtime folder -> endpoint (never freed)
    std::vector<Endpoint*> all;                // the same endpoints, under `lock`
    std::atomic<std::size_t> count{0};         // size of `all`, read without the lock
    std::atomic<int> parked{0};                // receiver threads parked (see Endpoint::parked)
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending;
    std::atomic<std::uint64_t> nextSeq{1};
};

EndpointState& Endpoints() {
    static auto* state = new EndpointState;  // lives to process exit; receivers may still run
    return *state;
}

void Reply(const std::string& folder, DWORD senderPid, std::uint64_t seq, LRESULT result,
           DWORD error) {
    Wire w;
    w.kind = kKindReply;
    w.seq = seq;
    w.senderPid = CurrentProcessId();
    w.status = error;
    w.lParam = static_cast<std::uint64_t>(result);
    if (!SendDatagram(folder, senderPid, w)) {
        OutputDebugStringW(L"window messages: the reply to another process was lost");
    }
}

void HandleDatagram(const std::string& folder, const Wire& w) {
    if (w.kind == kKindReply) {
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard<std::mutex> guard(Endpoints().lock);
            auto it = Endpoints().pending.find(w.seq);
            if (it == Endpoints().pending.end()) {
                return;  // the sender gave up waiting
            }
            pending = it->second;
        }
        std::lock_guard<std::mutex> guard(pending->lock);
        pending->done = true;
        pending->result = static_cast<LRESULT>(w.lParam);
        pending->error = w.status;
        if (pending->waiter != nullptr) {
            pending->waiter->Notify();
        }
        return;
    }
    IncomingMessage message;
    message.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w.hwnd));
    message.message = w.message;
    message.wParam = static_cast<WPARAM>(w.wParam);
    message.lParam = static_cast<LPARAM>(w.lParam);
    message.copyDataTag = static_cast<ULONG_PTR>(w.copyDataTag);
    message.payload = w.payload;
    const bool isSend = w.kind == kKindSend;
    if (isSend) {
        const DWORD sender = w.senderPid;
        const std::uint64_t seq = w.seq;
        message.reply = [folder, sender, seq](LRESULT result, DWORD error) {
            Reply(folder, sender, seq, result, error);
        };
    }
    if (!DeliverIncoming(std::move(message)) && isSend) {
        Reply(folder, w.senderPid, w.seq, 0, ERROR_INVALID_WINDOW_HANDLE);
    }
}

// Reads one datagram from the endpoint, if one is there, and handles it. Returns false when
// there was none.
bool ReadOne(Endpoint& endpoint) {
    std::lock_guard<std::mutex> guard(endpoint.readLock);
    ssize_t n;
    do {
        n = recv(endpoint.fd, endpoint.buffer.data(), endpoint.buffer.size(),
                 MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    Wire w;
    if (static_cast<std::size_t>(n) > endpoint.buffer.size() ||
        !Decode(endpoint.buffer.data(), static_cast<std::size_t>(n), &w)) {
        OutputDebugStringW(L"window messages: dropped a datagram that is not a whole message");
        return true;
    }
    HandleDatagram(endpoint.folder, w);
    return true;
}

// How long the receiver thread, stepped aside for direct readers, may leave a datagram unread
// when the readers have gone and no thread waits for messages (only threads busy elsewhere, whose
// queues it fills).
constexpr auto kReceiverRecheck = std::chrono::milliseconds(10);

void ReceiveLoop(Endpoint* endpoint) {
    for (;;) {
        if (endpoint->directReaders.load() > 0 && endpoint->needReceiver.load() == 0) {
            const std::uint32_t word = endpoint->parkWord.load();
            endpoint->parked.store(true);
            Endpoints().parked.fetch_add(1);
            if (endpoint->directReaders.load() > 0 && endpoint->needReceiver.load() == 0) {
                FutexWait(reinterpret_cast<const std::uint32_t*>(&endpoint->parkWord), word, false,
                          std::chrono::steady_clock::now() + kReceiverRecheck);
            }
            Endpoints().parked.fetch_sub(1);
            endpoint->parked.store(false);
            continue;
        }
        pollfd entry{endpoint->fd, POLLIN, 0};
        if (poll(&entry, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        while (ReadOne(*endpoint)) {
        }
    }
}

// The endpoints of this process (usually one), for a thread about to read them. Endpoints are
// only ever added, so each thread keeps the list it made last and makes it again only when the
// count moved on (or the thread is the only one of a forked child): a message taken costs no
// lock and no allocation for it.
EndpointSnapshot EndpointList() {
    thread_local EndpointSnapshot kept;
    thread_local std::size_t keptCount = 0;
    thread_local DWORD keptPid = 0;
    const std::size_t count = Endpoints().count.load();
    const DWORD self = CurrentProcessId();
    if (kept && keptCount == count && keptPid == self) {
        return kept;
    }
    auto list = std::make_shared<std::vector<Endpoint*>>();
    {
        std::lock_guard<std::mutex> guard(Endpoints().lock);
        for (Endpoint* endpoint : Endpoints().all) {
            if (endpoint->pid == self) {
                list->push_back(endpoint);
            }
        }
        keptCount = Endpoints().all.size();
    }
    keptPid = self;
    kept = std::move(list);
    return kept;
}

// Counts the calling thread as a direct reader of the endpoints for its scope.
struct DirectReading {
    explicit DirectReading(const std::vector<Endpoint*>& list) : endpoints(list) {
        for (Endpoint* endpoint : endpoints) {
            endpoint->directReaders.fetch_add(1);
        }
    }
    ~DirectReading() {
        for (Endpoint* endpoint : endpoints) {
            endpoint->directReaders.fetch_sub(1);
        }
    }
    DirectReading(const DirectReading&) = delete;
    DirectReading& operator=(const DirectReading&) = delete;
    const std::vector<Endpoint*>& endpoints;
};

}  // namespace

bool WaitReadingMessages(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    ThreadWaiter& waiter = CurrentThreadWaiter();
    const EndpointSnapshot snapshot = EndpointList();
    const std::vector<Endpoint*>& endpoints = *snapshot;
    if (endpoints.empty() || endpoints.size() > ThreadWaiter::kMaxPollFds) {
        ReceiverNeeded needed;
        return waiter.WaitUntil(seen, deadline);
    }
    int fds[ThreadWaiter::kMaxPollFds];
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        fds[i] = endpoints[i]->fd;
    }
    DirectReading reading(endpoints);
    std::uint32_t readable = 0;
    bool failed = false;
    const bool woken = waiter.PollUntil(seen, deadline, fds, endpoints.size(), &readable, &failed);
    if (failed) {
        ReceiverNeeded needed;
        return waiter.WaitUntil(seen, deadline);
    }
    bool handled = false;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if ((readable & (std::uint32_t{1} << i)) != 0) {
            handled = ReadOne(*endpoints[i]) || handled;
        }
    }
    return woken || handled;
}

void CollectIncoming() {
    // With no receiver parked, each receiver reads its own socket.
    if (Endpoints().parked.load() == 0) {
        return;
    }
    for (Endpoint* endpoint : *EndpointList()) {
        if (endpoint->parked.load()) {
            while (ReadOne(*endpoint)) {
            }
        }
    }
}

ReceiverNeeded::ReceiverNeeded() {
    if (Endpoints().count.load() == 0) {
        return;
    }
    endpoints_ = EndpointList();
    for (Endpoint* e : *endpoints_) {
        e->needReceiver.fetch_add(1);
        if (e->parked.load()) {
            e->parkWord.fetch_add(1);
            FutexWakeAll(reinterpret_cast<const std::uint32_t*>(&e->parkWord), false);
        }
    }
}

ReceiverNeeded::~ReceiverNeeded() {
    if (!endpoints_) {
        return;
    }
    for (Endpoint* endpoint : *endpoints_) {
        endpoint->needReceiver.fetch_sub(1);
    }
}

void EnsureEndpoint() {
    {
        std::lock_guard<std::mutex> guard(Endpoints().lock);
        if (Endpoints().sockets.count(MessageFolder()) != 0) {
            return;
        }
    }
    const std::string folder = RuntimeFolder();  // made afresh for a new endpoint
    std::lock_guard<std::mutex> guard(Endpoints().lock);
    if (Endpoints().sockets.count(folder) != 0) {
        return;
    }
    std::error_code ec;
    fs::create_directories(folder + "/msg", ec);
    const std::string path = SocketPath(folder, CurrentProcessId());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        OutputDebugStringW(L"window messages: cannot open the process message socket");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());  // left by a dead process that had our id
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        OutputDebugStringW(L"window messages: cannot bind the process message socket");
        close(fd);
        return;
    }
    int size = static_cast<int>(kMaxDatagram);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    RememberFile(path);
    auto* endpoint = new Endpoint;  // lives to process exit, as its receiver thread
    endpoint->fd = fd;
    endpoint->pid = CurrentProcessId();
    endpoint->folder = folder;
    Endpoints().sockets[folder] = endpoint;
    Endpoints().all.push_back(endpoint);
    Endpoints().count.store(Endpoints().all.size());
    std::thread(ReceiveLoop, endpoint).detach();
}

namespace {

// A posted or sent message from this process, as it travels.
Wire MessageWire(std::uint32_t kind, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Wire w;
    w.kind = kind;
    w.senderPid = CurrentProcessId();
    w.hwnd = reinterpret_cast<std::uintptr_t>(hwnd);
    w.message = message;
    w.wParam = wParam;
    w.lParam = static_cast<std::uint64_t>(lParam);
    return w;
}

}  // namespace

bool RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const DWORD pid = HandleProcess(hwnd);
    if (!ProcessListsWindow(pid, hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return SendDatagram(MessageFolder(), pid,
                        MessageWire(kKindPost, hwnd, message, wParam, lParam));
}

bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                LRESULT* result) {
    const DWORD pid = HandleProcess(hwnd);
    Wire w = MessageWire(kKindSend, hwnd, message, wParam, lParam);
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (data == nullptr || (data->cbData != 0 && data->lpData == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const auto* bytes = static_cast<const BYTE*>(data->lpData);
        w.payload.assign(bytes, bytes + data->cbData);
        w.copyDataTag = data->dwData;
        w.lParam = 0;
    }
    EnsureEndpoint();  // the reply comes back to this process's socket
    auto pending = std::make_shared<Pending>();
    pending->waiter = &CurrentThreadWaiter();
    w.seq = Endpoints().nextSeq++;
    {
        std::lock_guard<std::mutex> guard(Endpoints().lock);
        Endpoints().pending[w.seq] = pending;
    }
    auto forget = [&] {
        std::lock_guard<std::mutex> guard(Endpoints().lock);
        Endpoints().pending.erase(w.seq);
    };
    if (!SendDatagram(MessageFolder(), pid, w)) {
        forget();
        return false;
    }
    const bool finished = WaitHandlingSent(
        [&] {
            std::lock_guard<std::mutex> guard(pending->lock);
            return pending->done;
        },
        // The datagram reached a bound socket, so the first check of the peer is left to the
        // next round instead of costing every send a system call.
        timeoutMs,
        [pid, first = true]() mutable {
            if (first) {
                first = false;
                return true;
            }
            return ProcessAlive(pid);
        });
    forget();
    std::lock_guard<std::mutex> guard(pending->lock);
    pending->waiter = nullptr;
    if (!finished) {
        SetLastError(ProcessAlive(pid) ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (pending->error != 0) {
        SetLastError(pending->error);
        return false;
    }
    *result = pending->result;
    return true;
}
}  // namespace platform::detail
