// Stand-in of the outside updater: reads its kind and parameter dictionary from the command
// line ("<kind> <Base64 of the bencoded dictionary>"), notes whether its companions lie beside
// it, tells the program that started it through that program's messenger channel, finds no
// update and ends with 0. Every step is appended to "GaldrenLiveUD.log" in the temporary
// folder.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/base64.h"
#include "utility/bencoding.h"
#include "utility/messenger.h"
#include "utility/multithread.h"
#include "utility/share_memory.h"

namespace {

namespace mp = zu::win32::multiprocess;
using zu::encoding::bencoding::var;

constexpr char kReceiverName[] = "{F6C5C8DB-ED6C-467f-966C-C7D607352940}";
constexpr std::uint32_t kReasonCode = 1;
constexpr DWORD kWaitMs = 20000;

const wchar_t* const kCompanions[] = {L"ATL71.dll",    L"msvcr71.dll",      L"msvcp71.dll",
                                      L"libexpat.dll", L"ZUBugHandler.dll", L"ZUBugReport.exe",
                                      L"minizip.dll",  L"zlib1.dll",        L"Quillon.dll"};

void Log(const std::string& line) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"GaldrenLiveUD.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// The value as text: byte strings as they are, dictionaries as {key: value, ...}.
std::string Describe(var& value) {
    switch (value.kind()) {
        case var::kind_integer:
            return std::to_string(value.as_integer());
        case var::kind_string:
            return value.as_string();
        case var::kind_list: {
            std::string text = "[";
            for (var& item : value.as_list()) {
                text += (text.size() > 1 ? ", " : "") + Describe(item);
            }
            return text + "]";
        }
        case var::kind_dictionary: {
            std::string text = "{";
            for (auto& [key, item] : value.as_dictionary()) {
                text += (text.size() > 1 ? ", " : "") + key + ": " + Describe(item);
            }
            return text + "}";
        }
        default:
            return std::string();
    }
}

void LogCompanions() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder = folder.substr(0, folder.rfind(L'\\') + 1);
    std::string missing;
    for (const wchar_t* file : kCompanions) {
        if (GetFileAttributesW((folder + file).c_str()) == INVALID_FILE_ATTRIBUTES) {
            missing += " " + platform::WideToUtf8(file);
        }
    }
    Log(missing.empty() ? "companions present" : "companions missing:" + missing);
}

void AppendU32(std::vector<std::uint8_t>& frame, std::uint32_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    frame.insert(frame.end(), bytes, bytes + sizeof value);
}

// Sends one message to the receiver of the program's channel and returns the reply; false
// when the channel is missing, busy or the message was not handled.
bool Send(DWORD processId, const std::string& module, const std::string& data, std::string& reply) {
    auto nameOf = [&](int kind) {
        return platform::Utf8ToWide(mp::channel_object_name(kind, processId, module));
    };
    auto openEvent = [&](int kind) {
        return platform::unique_handle(OpenEventW(EVENT_ALL_ACCESS, FALSE, nameOf(kind).c_str()));
    };
    const platform::unique_handle request = openEvent(mp::channel_request);
    const platform::unique_handle done = openEvent(mp::channel_done);
    const platform::unique_handle result = openEvent(mp::channel_result);
    const platform::unique_handle free = openEvent(mp::channel_free);
    mp::share_memory channel;
    if (!request || !done || !result || !free ||
        !channel.open(nameOf(mp::channel_memory).c_str(), 0, true, false)) {
        Log("no channel");
        return false;
    }
    struct Closer {
        mp::share_memory& memory;
        ~Closer() { memory.close(); }
    } closeChannel{channel};
    // The messenger frees the channel once it has answered, before the reply is read: every
    // sender holds this lock for its whole exchange.
    zu::win32::multithread::mutex senderLock(false,
                                             (nameOf(mp::channel_memory) + L"{sender}").c_str());
    zu::win32::multithread::scoped_lock<zu::win32::multithread::mutex> hold(senderLock);
    if (WaitForSingleObject(free.get(), kWaitMs) != WAIT_OBJECT_0) {
        Log("channel busy");
        return false;
    }
    const std::uint32_t size = channel.size();
    std::vector<std::uint8_t> frame;
    AppendU32(frame, mp::message_magic);
    AppendU32(frame, static_cast<std::uint32_t>(std::strlen(kReceiverName)));
    frame.insert(frame.end(), kReceiverName, kReceiverName + std::strlen(kReceiverName));
    AppendU32(frame, kReasonCode);
    AppendU32(frame, static_cast<std::uint32_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    if (frame.size() > size || !channel.write_size(size)) {
        Log("message too long");
        SetEvent(free.get());
        return false;
    }
    std::memcpy(channel.data(), frame.data(), frame.size());
    SetEvent(request.get());
    if (WaitForSingleObject(done.get(), kWaitMs) != WAIT_OBJECT_0) {
        Log("no answer");
        return false;
    }
    if (WaitForSingleObject(result.get(), 0) != WAIT_OBJECT_0) {
        Log("not handled");
        return false;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, channel.data(), sizeof length);
    // The reply's length is the other process's word: read no further than the block.
    const std::uint32_t shown = std::min<std::uint32_t>(length, size - sizeof length);
    reply.assign(reinterpret_cast<const char*>(channel.data()) + sizeof length, shown);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    Log("start " + kind);
    std::string bytes;
    var parameters;
    if (argc > 2 && zu::crypto::base64::decode_string(argv[2], bytes)) {
        std::istringstream in(bytes);
        var::decode(in, parameters);
    }
    if (parameters.kind() != var::kind_dictionary) {
        Log("no parameters");
        Log("no update");
        return 0;
    }
    for (auto& [key, value] : parameters.as_dictionary()) {
        Log(key + " = " + Describe(value));
    }
    LogCompanions();

    auto& entries = parameters.as_dictionary();
    const auto pid = entries.find("process_id");
    const auto module = entries.find("module_name");
    if (pid != entries.end() && pid->second.kind() == var::kind_integer &&
        module != entries.end() && module->second.kind() == var::kind_string) {
        var message;
        message["reason"] = "no update";
        std::ostringstream out;
        var::encode(out, message);
        std::string reply;
        if (Send(static_cast<DWORD>(pid->second.as_integer()), module->second.as_string(),
                 out.str(), reply)) {
            Log("reply " + reply);
        }
    }
    Log("no update");
    return 0;
}
