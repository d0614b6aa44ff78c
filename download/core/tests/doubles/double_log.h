// Test doubles of the download engine and the URL library: shared objects that export the
// components' names and record every call, with its arguments and the calling thread, in a
// log that the test program reads through `double_log` (one log per double).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace doubles {

struct Call {
    std::string text;  // name(arguments); a text argument as "bytes"/count
    DWORD thread = 0;
};

struct Log {
    std::mutex lock;
    std::vector<Call> calls;
    // What every entry point answers where a result is relied on.
    std::int32_t result = 0;
    // When set, the double writes back lengths beyond the room it was given.
    bool oversize = false;
    // What query_task_info reports: the engine state and the sizes.
    std::int32_t state = 2;
    std::uint64_t fileSize = 0;
    std::uint64_t received = 0;
    std::uint32_t fileCreated = 0;
    // The engine file name query_task_info reports (oversize: 5000 bytes claimed).
    std::string fileName = "nnnn";

    void Add(std::string text) {
        const std::lock_guard<std::mutex> hold(lock);
        calls.push_back({std::move(text), GetCurrentThreadId()});
    }
    std::vector<Call> Take() {
        const std::lock_guard<std::mutex> hold(lock);
        return std::exchange(calls, {});
    }
    std::vector<std::string> TakeTexts() {
        std::vector<std::string> texts;
        for (Call& call : Take()) {
            texts.push_back(std::move(call.text));
        }
        return texts;
    }
};

// A text argument as the log shows it: the counted bytes only, quoted, then the count.
inline std::string Show(const char* bytes, std::uint32_t count) {
    if (bytes == nullptr) {
        return "null/" + std::to_string(count);
    }
    return "\"" + std::string(bytes, count) + "\"/" + std::to_string(count);
}

using LogFn = Log* (*)();

}  // namespace doubles
