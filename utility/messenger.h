// The inter-process messenger: another process sends short messages to named receivers of this
// process through a shared-memory channel and four named events, whose names carry this
// process's id and the file name of the module that holds this library. One messenger thread
// per process serves the channel and calls the receivers' handlers; receivers are made and
// destroyed on their owners' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/multithread.h"
#include "utility/singleton_ex.h"
#include "utility/thread.h"

namespace zu::win32::multiprocess {

class msg_receiver;

// Kinds of the channel's kernel objects.
enum channel_object : int {
    channel_memory = 0,   // the shared-memory block
    channel_request = 1,  // request event: auto reset, non-signalled
    channel_done = 2,     // done event: auto reset, non-signalled
    channel_result = 3,   // result event: manual reset, non-signalled
    channel_free = 4,     // free event: auto reset, signalled
};

constexpr std::uint32_t message_magic = 0x20090630;
constexpr std::uint32_t default_channel_size = 4000;

// The name of one channel object: prefix, process id, "}{", module file name, "}". Empty for
// an unknown kind.
std::string channel_object_name(int kind, DWORD process_id, const std::string& module_file);

// The file name of the module that holds this library (the part after the last backslash).
std::string current_module_file_name();

// Calls the receiver of `name` with the message; false when there is none.
using message_dispatch =
    std::function<bool(const std::string& name, std::uint32_t code, const std::uint8_t* data,
                       std::uint32_t length, std::string& reply)>;

// Reads one request frame from `payload` (never past `payload_size` bytes), hands it to
// `dispatch` and writes the reply frame over it: the reply's full length, then as many of its
// bytes as fit. False, with the payload untouched, for a wrong magic, a header or data that
// runs past the payload, or a name nobody receives.
bool handle_message_frame(std::uint8_t* payload, std::uint32_t payload_size,
                          const message_dispatch& dispatch);

// The process-wide messenger: made by the first receiver, deleted with the last.
class messenger : public zu::design_pattern::singleton_ex<messenger>,
                  public zu::win32::multithread::thread {
  public:
    // Starts the thread and waits up to 10 seconds for its channel.
    messenger();
    // Stops the thread (waiting for a handler that runs).
    ~messenger() override;

    // Adds the receiver under its name; false when that name has a receiver already.
    bool add_receiver(msg_receiver* receiver);
    // Removes the entry of the receiver's name when it points to this receiver, then waits
    // until a handler call running on it has returned, handling messages sent to the calling
    // thread meanwhile. False when the receiver had no entry.
    bool remove_receiver(msg_receiver* receiver);
    msg_receiver* find_receiver(const std::string& name);

    // Whether the thread made its channel and serves it.
    bool is_serving() const { return serving_.load(); }

    // The size of the channel's payload that the next messenger makes: 4000, raised by
    // receivers that ask for more.
    static std::uint32_t channel_size();
    static void raise_channel_size(std::uint32_t size);

  protected:
    DWORD run() override;

  private:
    bool dispatch(const std::string& name, std::uint32_t code, const std::uint8_t* data,
                  std::uint32_t length, std::string& reply);
    void wait_for_call_on(msg_receiver* receiver);

    platform::unique_handle ready_;
    platform::unique_handle idle_;  // set while no handler call runs
    zu::win32::multithread::critical_section lock_;
    std::map<std::string, msg_receiver*> receivers_;
    msg_receiver* calling_ = nullptr;
    std::atomic<bool> serving_{false};
};

// The base of receivers. Handlers run on the messenger thread. A derived class calls detach()
// first in its destructor, so that no handler runs on a half-destroyed object.
class msg_receiver {
  public:
    msg_receiver(const std::string& name, std::uint32_t channel_size = default_channel_size);
    virtual ~msg_receiver();
    msg_receiver(const msg_receiver&) = delete;
    msg_receiver& operator=(const msg_receiver&) = delete;

    // Stops deliveries: removes this receiver's entry and waits for a handler call running on
    // it. Safe to call again.
    void detach();

    const std::string& name() const { return name_; }

    // One message: its code, its data in place in the channel (outside input, valid during the
    // call) and the reply to fill.
    virtual void handle_message(std::uint32_t code, const std::uint8_t* data, std::uint32_t length,
                                std::string& reply) = 0;

  private:
    std::string name_;
};

}  // namespace zu::win32::multiprocess
