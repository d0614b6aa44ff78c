// A program that the kernel-object tests start as a second process. The first argument names
// what it does:
//   report <file>                        writes its command line, current folder, the value of
//                                         VELMORA_TEST_VALUE and its arguments, one a line
//   exit <code>                          ends with that exit code
//   wait <event>                         waits until the named event is set
//   hold-mutex <mutex> <ready>           takes the named mutex, sets the named event <ready> and
//                                         waits to be killed
//   write-mapping <mapping> <text> <ready> <done>
//                                         creates the named mapping, writes <text> into it, sets
//                                         <ready> and waits for <done>
//   release-semaphore <semaphore>        releases the named semaphore once
//   echo <event> <semaphore> <rounds>    <rounds> times: waits for the named auto-reset event,
//                                         alone or together with an unnamed event, and releases
//                                         the named semaphore
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

namespace {

std::wstring Wide(const char* text) {
    return platform::Utf8ToWide(text);
}

int WaitNamedEvent(const char* name) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(name).c_str());
    if (event == nullptr) {
        return 3;
    }
    return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 0 : 4;
}

// The order the exit steps and the atexit handler ran in, appended to this file.
std::string g_orderFile;

void Ran(const char* name) {
    std::ofstream(g_orderFile, std::ios::app) << name << " ";
}

void StepAdded() {
    Ran("added");
}

void StepLast() {
    Ran("last");
    platform::RunExitSteps();  // from inside a step: returns at once
    platform::AddExitStep(&StepAdded);
}

void StepFirst() {
    Ran("first");
}

void AtExit() {
    Ran("atexit");
}

}  // namespace

int main(int argc, char** argv) {
    // The mode is the first argument naming one: a program started through an unquoted path
    // with spaces sees the pieces of that path as its first arguments.
    static const char* const modes[] = {
        "report",     "exit",          "exit-process",      "exit-steps", "wait",
        "hold-mutex", "write-mapping", "release-semaphore", "echo"};
    int first = 1;
    while (first < argc && std::find_if(std::begin(modes), std::end(modes), [&](const char* m) {
                               return std::strcmp(m, argv[first]) == 0;
                           }) == std::end(modes)) {
        ++first;
    }
    if (first >= argc) {
        return 2;
    }
    const std::string mode = argv[first];
    const int skipped = first - 1;
    argc -= skipped;
    argv += skipped;
    if (mode == "report" && argc >= 3) {
        std::ofstream out(argv[2]);
        const std::string line = platform::WideToUtf8(GetCommandLineW());
        char folder[PATH_MAX] = {};
        const char* value = std::getenv("VELMORA_TEST_VALUE");
        out << line << "\n"
            << (getcwd(folder, sizeof folder) ? folder : "") << "\n"
            << (value ? value : "") << "\n";
        for (int i = -skipped; i < argc; ++i) {
            out << argv[i] << "\n";
        }
        return out ? 0 : 3;
    }
    if (mode == "exit" && argc >= 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "exit-steps" && argc >= 4) {
        g_orderFile = argv[2];
        std::atexit(&AtExit);
        platform::AddExitStep(&StepFirst);
        platform::AddExitStep(&StepLast);
        if (std::strcmp(argv[3], "terminate") == 0) {
            TerminateProcess(GetCurrentProcess(), 6);
        }
        ExitProcess(5);
    }
    if (mode == "exit-process" && argc >= 3) {
        ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 10)));
    }
    if (mode == "wait" && argc >= 3) {
        return WaitNamedEvent(argv[2]);
    }
    if (mode == "hold-mutex" && argc >= 4) {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(argv[2]).c_str());
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[3]).c_str());
        if (mutex == nullptr || ready == nullptr ||
            WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
            return 3;
        }
        SetEvent(ready);
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
        return 0;
    }
    if (mode == "write-mapping" && argc >= 6) {
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                            Wide(argv[2]).c_str());
        if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
            return 3;
        }
        char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[4]).c_str());
        if (view == nullptr || ready == nullptr) {
            return 4;
        }
        std::strncpy(view, argv[3], 4095);
        SetEvent(ready);
        return WaitNamedEvent(argv[5]);
    }
    if (mode == "release-semaphore" && argc >= 3) {
        HANDLE semaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
        return semaphore != nullptr && ReleaseSemaphore(semaphore, 1, nullptr) ? 0 : 3;
    }
    if (mode == "echo" && argc >= 5) {
        HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[2]).c_str());
        HANDLE pong = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(argv[3]).c_str());
        HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (ping == nullptr || pong == nullptr || local == nullptr) {
            return 3;
        }
        const HANDLE both[] = {local, ping};
        for (int round = 0, rounds = std::atoi(argv[4]); round < rounds; ++round) {
            const DWORD result = round % 2 == 0 ? WaitForSingleObject(ping, 20000)
                                                : WaitForMultipleObjects(2, both, FALSE, 20000);
            if (result != (round % 2 == 0 ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1)) {
                return 4;
            }
            if (!ReleaseSemaphore(pong, 1, nullptr)) {
                return 5;
            }
        }
        return 0;
    }
    return 2;
}
