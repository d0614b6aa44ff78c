// The detection library's own copy of the utility library's kernel mutex. Any thread.
#pragma once

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::win32::multithread {
// The library's own copy: an inline namespace keeps its symbols apart from the utility
// library's while callers write the same qualified names.
inline namespace vestibar_copy {

class mutex {
  public:
    // An unnamed mutex.
    mutex();
    // Opens the mutex of that name, or creates it when there is none.
    explicit mutex(const wchar_t* name);
    virtual ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // Waits without a time-out.
    void lock();
    void unlock();

  private:
    platform::unique_handle handle_;
};

}  // namespace vestibar_copy
}  // namespace zu::win32::multithread
