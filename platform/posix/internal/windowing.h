// Shared state of the window manager: handle encoding, the per-process message endpoint and the
// window list that other processes read. Used by window.cpp, remote_windows.cpp,
// remote_messages.cpp and winsock.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/internal/case_fold.h"
#include "platform/types.h"

namespace platform::detail {

// Window handles are 31-bit numbers: a per-process index above the process id, so a handle
// written as a decimal number (signed or not, 32 or 64 bits) reaches its window from any
// process of the machine.
DWORD HandleProcess(HWND hwnd);
std::uint32_t HandleIndex(HWND hwnd);
HWND MakeHandle(DWORD pid, std::uint32_t index);
std::uint32_t MaxHandleIndex();

DWORD CurrentProcessId();
DWORD CurrentThreadId();
// The time stamp of a message: GetTickCount at the clock's coarse resolution (time.cpp).
DWORD CoarseTickCount();

// What other processes know about a window, read from its process's window list.
struct WindowRecord {
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    bool messageOnly = false;
    bool visible = false;
    std::wstring className;
    std::wstring title;
};

// Rewrites this process's window list in the given runtime folder (removes it when empty).
void PublishWindows(const std::string& runtimeFolder, const std::vector<WindowRecord>& windows);
// The windows that live process `pid` lists in the current runtime folder.
std::vector<WindowRecord> ReadProcessWindows(DWORD pid);
// Every live process's windows in the current runtime folder, this process excluded.
std::vector<WindowRecord> ReadOtherProcessesWindows();

// A message arriving from another process, handed to the window's owner thread.
struct IncomingMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    ULONG_PTR copyDataTag = 0;
    std::vector<BYTE> payload;  // WM_COPYDATA bytes
    // For a sent message: called once with the result, or with an error when the window is gone.
    std::function<void(LRESULT result, DWORD error)> reply;
};

// Queues a message from another process for its window (in window.cpp). Returns false when
// the window does not exist (the reply, if any, has not been called).
bool DeliverIncoming(IncomingMessage message);

// Makes sure this process listens for messages in the current runtime folder.
void EnsureEndpoint();

struct Endpoint;

// A message wait's sleep (ThreadWaiter::WaitUntil of the calling thread's waiter) that reads
// this process's message sockets meanwhile: a datagram that arrives is handled on the calling
// thread (handed to its queue, another thread's, or a waiting send) and ends the sleep.
bool WaitReadingMessages(std::uint32_t seen, std::chrono::steady_clock::time_point deadline);

// Hands over the messages from other processes that arrived while no thread read the sockets,
// for a look at the queue that does not wait.
void CollectIncoming();

// The endpoints of this process as one thread last listed them (shared, never changed).
using EndpointSnapshot = std::shared_ptr<const std::vector<Endpoint*>>;

// For the scope of a message wait that sleeps without reading the sockets: the receiver thread
// reads them meanwhile.
class ReceiverNeeded {
  public:
    ReceiverNeeded();
    ~ReceiverNeeded();
    ReceiverNeeded(const ReceiverNeeded&) = delete;
    ReceiverNeeded& operator=(const ReceiverNeeded&) = delete;

  private:
    EndpointSnapshot endpoints_;
};

// Shared by the window lists (remote_windows.cpp) and the message socket (remote_messages.cpp).
// Whether process `pid` runs (or runs under another user).
bool ProcessAlive(DWORD pid);
// Remembers a file this process made in a runtime folder, removed at process exit.
void RememberFile(const std::string& path);
// The runtime folder for the messages of the calling thread (kept per thread, asked again only
// when the settings it is named after change).
const std::string& MessageFolder();
// Whether the window list of process `pid` names `hwnd`.
bool ProcessListsWindow(DWORD pid, HWND hwnd);

// Posts or sends to a window of another process. Post: true when handed over, else false with
// the last error set. Send: waits for the reply while handling the calling thread's sent
// messages; `timeoutMs` INFINITE waits as long as the peer lives.
bool RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                LRESULT* result);

// Handles the messages other threads and processes sent to the calling thread (window.cpp).
bool ProcessSentMessages();

// Waits on the calling thread until `done` holds, handling sent messages meanwhile; checks
// `alive` every quarter second. Returns false on time-out or when `alive` turned false.
bool WaitHandlingSent(const std::function<bool()>& done, DWORD timeoutMs,
                      const std::function<bool()>& alive);

}  // namespace platform::detail
