/*
 * Collects debug strings from both forms of OutputDebugString into one process-wide list of the
 * newest 4096, echoing each to stderr when an environment variable is set. TakeDebugTraces hands
 * back and empties that list, oldest first. A null string is recorded as an empty trace.
 */
#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/utf.h"

namespace {
constexpr std::size_t kMaxTraces = 4096;  // the sink keeps the newest traces only

struct Sink {
    std::mutex lock;
    std::deque<std::wstring> traces;
};

Sink& TheSink() {
    static auto* sink = new Sink;  // used from static destructors too
    return *sink;
}

void Write(std::wstring text) {
    if (std::getenv("VELMORA_DEBUG") != nullptr) {
        std::string utf8 = platform::WideToUtf8(text);
        // A newline is added unless the text already ends with one.
        std::fprintf(stderr, "%s%s", utf8.c_str(),
                     (!utf8.empty() && utf8.back() == '\n') ? "" : "\n");
    }
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    // At the limit the oldest trace is dropped before the new one is added.
    if (sink.traces.size() >= kMaxTraces) {
        sink.traces.pop_front();
    }
    sink.traces.push_back(std::move(text));
}
}  // namespace

extern "C" void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    Write(lpOutputString ? std::wstring(lpOutputString) : std::wstring());
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    Write(lpOutputString ? platform::Utf8ToWide(lpOutputString) : std::wstring());
}

namespace platform {
std::vector<std::wstring> TakeDebugTraces() {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    std::vector<std::wstring> out(sink.traces.begin(), sink.traces.end());
    sink.traces.clear();
    return out;
}
}  // namespace platform
