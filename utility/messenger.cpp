/*
 * Runs a background thread that serves requests from other processes through a shared-memory block
 * and four events, all named from a per-kind prefix, this process's id and its module file name.
 * Receivers register under unique names. For each request the thread parses a frame from the
 * block, calls the named receiver and writes its reply back over the start of the same block. The
 * fields calling_ and idle_ record the receiver whose handler is running, so removing a receiver
 * waits until that call ends. Each receiver's constructor calls create_instance and its destructor
 * calls destroy_instance.
 */
#include "utility/messenger.h"

#include <algorithm>
#include <cstring>

#include "utility/filesystem.h"
#include "utility/share_memory.h"
#include "utility/text.h"

namespace zu::win32::multiprocess {
namespace {
// The constructor waits at most this long for the thread to signal ready, then returns either way.
constexpr DWORD kReadyWaitMs = 10000;

// Process-wide block size that only grows; the thread reads it once when it starts, so a later
// raise does not resize an open block.
std::atomic<std::uint32_t> g_channel_size{default_channel_size};

// Indexed by the channel kind, so the order must match the kind constants that channel_object_name
// range-checks.
const char* const kPrefixes[] = {
    "{D58425E9-079E-46c7-9F73-A82E8DFA17E2}{", "{7ACB2F58-E2F3-4223-9952-D041CB6C12FC}{",
    "{0D19E3E9-9CA9-430d-95AD-21FC04222CDB}{", "{83E909C7-C9B3-40ba-9E89-FD7456C07A98}{",
    "{B8A8677D-3953-4a27-B481-31084D25F370}{",
};

// The Win32 object names are wide strings, so the ANSI text is converted to UTF-16 first.
std::wstring widen(const std::string& text) {
    std::wstring wide;
    zu::text::ansi_to_utf16(text.data(), text.size(), wide);
    return wide;
}

// Reads a 32-bit number at `offset` when four bytes remain; moves past it.
bool read_u32(const std::uint8_t* payload, std::uint32_t size, std::uint32_t& offset,
              std::uint32_t& value) {
    // Written as size - offset so the bound check cannot overflow; callers keep offset no larger
    // than size.
    if (size - offset < sizeof value) {
        return false;
    }
    std::memcpy(&value, payload + offset, sizeof value);
    offset += sizeof value;
    return true;
}

// Clears the messenger's record of a running call when the call ends, however it ends.
class call_scope {
  public:
    call_scope(zu::win32::multithread::critical_section& lock, msg_receiver*& calling, HANDLE idle)
        : lock_(lock), calling_(calling), idle_(idle) {}
    // Clears calling_ and sets idle under the lock, so a waiter sees both together; it also runs
    // when handle_message throws.
    ~call_scope() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(lock_);
        calling_ = nullptr;
        SetEvent(idle_);
    }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;

  private:
    zu::win32::multithread::critical_section& lock_;
    msg_receiver*& calling_;
    HANDLE idle_;
};

struct channel_events {
    platform::unique_handle request;
    platform::unique_handle done;
    platform::unique_handle result;
    platform::unique_handle free;
};
}  // namespace

// Out-of-range kinds give an empty name. For example, with kind channel_request, process id 1234
// and module "a.dll", the result is that kind's prefix followed by "1234}{a.dll}".
std::string channel_object_name(int kind, DWORD process_id, const std::string& module_file) {
    if (kind < channel_memory || kind > channel_free) {
        return {};
    }
    return kPrefixes[kind] + std::to_string(process_id) + "}{" + module_file + "}";
}

// Keeps only what follows the last backslash, or the whole path if there is none.
std::string current_module_file_name() {
    std::wstring path = zu::filesystem::path_utility::get_current_module_path();
    const std::size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
        path.erase(0, slash + 1);
    }
    std::string name;
    zu::text::utf16_to_ansi(path.data(), path.size(), name);
    return name;
}

// Frame layout: magic, name length, name, code, data length, data, with each number a native
// 32-bit word. A malformed frame or an unknown receiver returns false and leaves the block
// untouched. On success the reply overwrites the block from offset 0 as a length word followed by
// as many reply bytes as fit, while the word still holds the full reply size.
bool handle_message_frame(std::uint8_t* payload, std::uint32_t payload_size,
                          const message_dispatch& dispatch) {
    if (payload == nullptr) {
        return false;
    }
    std::uint32_t offset = 0;
    std::uint32_t magic = 0;
    std::uint32_t name_length = 0;
    if (!read_u32(payload, payload_size, offset, magic) || magic != message_magic ||
        !read_u32(payload, payload_size, offset, name_length) ||
        name_length > payload_size - offset) {
        return false;
    }
    const std::string name(reinterpret_cast<const char*>(payload + offset), name_length);
    offset += name_length;
    std::uint32_t code = 0;
    std::uint32_t data_length = 0;
    if (!read_u32(payload, payload_size, offset, code) ||
        !read_u32(payload, payload_size, offset, data_length) ||
        data_length > payload_size - offset) {
        return false;
    }
    std::string reply;
    // The data pointer points into the block itself, so the reply is built in a separate string
    // and copied only after the handler returns.
    if (!dispatch(name, code, payload + offset, data_length, reply)) {
        return false;
    }
    // The header read above took at least 16 bytes, so the length field fits.
    const std::uint32_t reply_length =
        static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), UINT32_MAX));
    std::memcpy(payload, &reply_length, sizeof reply_length);
    const std::size_t room = payload_size - sizeof reply_length;
    std::memcpy(payload + sizeof reply_length, reply.data(),
                std::min<std::size_t>(reply.size(), room));
    return true;
}

// Ready starts unset. Idle is manual-reset and starts set, because no call is running yet.
messenger::messenger()
    : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
    if (!ready_ || !idle_) {
        return;  // no thread: no messages arrive
    }
    start(false);
    // The ready event stays with the messenger: a thread that is late still sets a live handle.
    WaitForSingleObject(ready_.get(), kReadyWaitMs);
}

messenger::~messenger() {
    stop();
}

std::uint32_t messenger::channel_size() {
    return g_channel_size.load();
}

// On failure compare_exchange_weak reloads current, and the loop ends once size is not larger or
// the store succeeds: with current 4096, size 8192 is stored, while size 1024 changes nothing.
void messenger::raise_channel_size(std::uint32_t size) {
    std::uint32_t current = g_channel_size.load();
    while (size > current && !g_channel_size.compare_exchange_weak(current, size)) {
    }
}

bool messenger::add_receiver(msg_receiver* receiver) {
    if (receiver == nullptr) {
        return false;
    }
    zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(lock_);
    // A duplicate name is refused and returns false, and the existing receiver stays.
    return receivers_.emplace(receiver->name(), receiver).second;
}

bool messenger::remove_receiver(msg_receiver* receiver) {
    if (receiver == nullptr) {
        return false;
    }
    {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(lock_);
        auto it = receivers_.find(receiver->name());
        // A receiver that was refused for a taken name must not remove the one that holds it.
        if (it == receivers_.end() || it->second != receiver) {
            return false;
        }
        receivers_.erase(it);
    }
    // Waits outside the lock, because call_scope's destructor needs lock_ to finish the call being
    // waited on.
    wait_for_call_on(receiver);
    return true;
}

msg_receiver* messenger::find_receiver(const std::string& name) {
    zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(lock_);
    auto it = receivers_.find(name);
    return it == receivers_.end() ? nullptr : it->second;
}

void messenger::wait_for_call_on(msg_receiver* receiver) {
    // A handler that removes a receiver runs on this very thread: its own call is on the stack
    // and nothing touches the receiver after it returns.
    if (GetCurrentThreadId() == get_id()) {
        return;
    }
    HANDLE idle = idle_.get();
    // Idle is manual-reset and another call may begin between wakes, so calling_ is checked again
    // after each wake.
    for (;;) {
        {
            zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(
                lock_);
            if (calling_ != receiver) {
                return;
            }
        }
        // The handler may send to a window of this thread (the user-interface thread), so
        // sent messages are handled while waiting.
        const DWORD woken = MsgWaitForMultipleObjects(1, &idle, FALSE, INFINITE, QS_SENDMESSAGE);
        // A pending sent message woke the wait; PeekMessageW delivers pending sent messages even
        // with PM_NOREMOVE.
        if (woken == WAIT_OBJECT_0 + 1) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        } else if (woken != WAIT_OBJECT_0) {
            return;
        }
    }
}

// The lookup, setting calling_ and resetting idle happen in one locked section. So a remover that
// erases first makes the lookup fail, and one that erases later sees calling_ and waits.
bool messenger::dispatch(const std::string& name, std::uint32_t code, const std::uint8_t* data,
                         std::uint32_t length, std::string& reply) {
    msg_receiver* receiver = nullptr;
    {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> guard(lock_);
        auto it = receivers_.find(name);
        if (it == receivers_.end()) {
            return false;
        }
        receiver = it->second;
        calling_ = receiver;
        ResetEvent(idle_.get());
    }
    call_scope scope(lock_, calling_, idle_.get());
    receiver->handle_message(code, data, length, reply);
    return true;
}

DWORD messenger::run() {
    const DWORD pid = GetCurrentProcessId();
    const std::string module = current_module_file_name();
    auto name_of = [&](int kind) { return widen(channel_object_name(kind, pid, module)); };
    channel_events events;
    // Request and done are auto-reset, and result is manual-reset. Free is auto-reset and starts
    // signalled, so the channel begins available.
    events.request.reset(CreateEventW(nullptr, FALSE, FALSE, name_of(channel_request).c_str()));
    events.done.reset(CreateEventW(nullptr, FALSE, FALSE, name_of(channel_done).c_str()));
    events.result.reset(CreateEventW(nullptr, TRUE, FALSE, name_of(channel_result).c_str()));
    events.free.reset(CreateEventW(nullptr, FALSE, TRUE, name_of(channel_free).c_str()));
    if (!events.request || !events.done || !events.result || !events.free) {
        return 0;
    }
    const std::uint32_t own_size = channel_size();
    share_memory channel;
    // On failure the thread returns without setting ready.
    if (!channel.open(name_of(channel_memory).c_str(), own_size, false, false)) {
        channel.close();
        return 0;
    }
    serving_.store(true);
    SetEvent(ready_.get());

    // The stop event comes first, so it wins when both are signalled, because the lowest signalled
    // index is the one reported.
    const HANDLE waits[2] = {get_stop_event(), events.request.get()};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // A stop, or a failed wait, ends the loop.
        if (woken != WAIT_OBJECT_0 + 1) {
            break;
        }
        // Free stays unset while the frame is handled, so the channel reads as busy.
        ResetEvent(events.free.get());
        // The header is the sender's word: a size past this process's own block (size 0 from
        // the channel) leaves nothing to handle.
        const std::uint32_t size = std::min(channel.size(), own_size);
        const bool handled = handle_message_frame(
            channel.data(), size,
            [this](const std::string& name, std::uint32_t code, const std::uint8_t* data,
                   std::uint32_t length,
                   std::string& reply) { return dispatch(name, code, data, length, reply); });
        // Result is manual-reset, so it keeps this request's outcome until the next request sets
        // or resets it.
        if (handled) {
            SetEvent(events.result.get());
        } else {
            ResetEvent(events.result.get());
        }
        // A sender may have written a header of its own; the next one reads this one's size.
        channel.write_size(own_size);
        // Done is signalled before free, so the block is released only after the outcome is
        // posted.
        SetEvent(events.done.get());
        SetEvent(events.free.get());
    }
    serving_.store(false);
    channel.close();
    return 0;
}

msg_receiver::msg_receiver(const std::string& name, std::uint32_t channel_size) : name_(name) {
    // The size is raised before the instance is created, so a messenger started here opens a block
    // at least this large.
    messenger::raise_channel_size(channel_size);
    messenger::create_instance();
    messenger::get_instance()->add_receiver(this);
}

msg_receiver::~msg_receiver() {
    // Removes itself first, which waits for any call running on it, then releases its hold on the
    // instance.
    detach();
    messenger::destroy_instance();
}

void msg_receiver::detach() {
    // With no instance there is nothing to remove from.
    if (messenger* instance = messenger::get_instance()) {
        instance->remove_receiver(this);
    }
}

}  // namespace zu::win32::multiprocess
