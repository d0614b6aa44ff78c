// The other process of the shared-memory and messenger tests, started with CreateProcessW.
//   channel_peer block <block name> <text to write> <report file>
//       opens the block, reports its size and whether the payload is all zero, then writes the
//       text at the start of the payload.
//   channel_peer send <process id> <module file> <receiver> <code> <data> [<frame> [<report>]]
//       sends one message as a sender does (free event, size header and frame, request event,
//       done event, result event, reply) and prints "handled <length> <reply>" or
//       "unhandled intact|changed". <frame> is "good" or a hostile frame: "bad-magic",
//       "long-name", "long-data" (lengths past the payload), "big-header" (a size header larger
//       than the block). Exit code 0 handled, 1 not handled, 2 and up a failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/messenger.h"
#include "utility/multithread.h"
#include "utility/share_memory.h"

namespace mp = zu::win32::multiprocess;

namespace {
constexpr DWORD kWaitMs = 20000;

void report(const std::string& text, const char* file) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (file != nullptr) {
        std::ofstream(file) << text << "\n";
    }
}

void append_u32(std::vector<std::uint8_t>& frame, std::uint32_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    frame.insert(frame.end(), bytes, bytes + sizeof value);
}

int block(const char* name, const char* text, const char* file) {
    mp::share_memory memory;
    if (!memory.open(platform::Utf8ToWide(name).c_str(), 0, true, false)) {
        report("open failed", file);
        return 2;
    }
    const std::uint32_t size = memory.size();
    const bool zero =
        std::all_of(memory.data(), memory.data() + size, [](std::uint8_t b) { return b == 0; });
    const std::size_t length = std::min<std::size_t>(std::strlen(text), size);
    std::memcpy(memory.data(), text, length);
    memory.close();
    report("size " + std::to_string(size) + (zero ? " zero" : " data"), file);
    return 0;
}

int send(char** argv, int argc) {
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const std::string module = argv[3];
    const std::string receiver = argv[4];
    const std::uint32_t code = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
    const std::string data = argv[6];
    const std::string frame_kind = argc > 7 ? argv[7] : "good";
    const char* file = argc > 8 ? argv[8] : nullptr;
    auto name_of = [&](int kind) {
        return platform::Utf8ToWide(mp::channel_object_name(kind, pid, module).c_str());
    };
    auto open_event = [&](int kind) {
        return platform::unique_handle(OpenEventW(EVENT_ALL_ACCESS, FALSE, name_of(kind).c_str()));
    };
    const platform::unique_handle request_event = open_event(mp::channel_request);
    const platform::unique_handle done_event = open_event(mp::channel_done);
    const platform::unique_handle result_event = open_event(mp::channel_result);
    const platform::unique_handle free_event = open_event(mp::channel_free);
    HANDLE request = request_event.get();
    HANDLE done = done_event.get();
    HANDLE result = result_event.get();
    HANDLE free = free_event.get();
    mp::share_memory channel;
    if (!request || !done || !result || !free ||
        !channel.open(name_of(mp::channel_memory).c_str(), 0, true, false)) {
        report("no channel", file);
        return 2;
    }
    // The messenger frees the channel as soon as it has answered, before this sender has read
    // the reply: senders of this program hold a lock of their own until they have read it.
    zu::win32::multithread::mutex sender_lock(false,
                                              (name_of(mp::channel_memory) + L"{sender}").c_str());
    zu::win32::multithread::scoped_lock<zu::win32::multithread::mutex> hold(sender_lock);
    if (WaitForSingleObject(free, kWaitMs) != WAIT_OBJECT_0) {
        report("channel busy", file);
        return 3;
    }
    const std::uint32_t size = channel.size();
    // Closed on every way out, as a sender's own objects are.
    struct closer {
        mp::share_memory& memory;
        ~closer() { memory.close(); }
    } close_channel{channel};
    std::vector<std::uint8_t> frame;
    append_u32(frame, frame_kind == "bad-magic" ? mp::message_magic + 1 : mp::message_magic);
    append_u32(frame,
               frame_kind == "long-name" ? size : static_cast<std::uint32_t>(receiver.size()));
    frame.insert(frame.end(), receiver.begin(), receiver.end());
    append_u32(frame, code);
    append_u32(frame, frame_kind == "long-data" ? size : static_cast<std::uint32_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    if (frame.size() > size) {
        report("frame too long", file);
        SetEvent(free);
        return 4;
    }
    if (frame_kind == "big-header") {
        // write_size refuses a size past the block: put it in place by hand.
        const std::uint32_t header = 0xFFFFFFF0u;
        std::memcpy(channel.data() - sizeof header, &header, sizeof header);
    } else {
        channel.write_size(size);
    }
    std::memcpy(channel.data(), frame.data(), frame.size());
    SetEvent(request);
    if (WaitForSingleObject(done, kWaitMs) != WAIT_OBJECT_0) {
        report("no answer", file);
        return 5;
    }
    if (WaitForSingleObject(result, 0) != WAIT_OBJECT_0) {
        const bool intact = std::memcmp(channel.data(), frame.data(), frame.size()) == 0;
        report(intact ? "unhandled intact" : "unhandled changed", file);
        return 1;
    }
    std::uint32_t reply_length = 0;
    std::memcpy(&reply_length, channel.data(), sizeof reply_length);
    const std::size_t shown = std::min<std::size_t>(reply_length, size - sizeof reply_length);
    const std::string reply(reinterpret_cast<const char*>(channel.data()) + sizeof reply_length,
                            shown);
    report("handled " + std::to_string(reply_length) + " " + reply, file);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "block") == 0) {
        return block(argv[2], argv[3], argv[4]);
    }
    if (argc >= 7 && std::strcmp(argv[1], "send") == 0) {
        return send(argv, argc);
    }
    return 9;
}
