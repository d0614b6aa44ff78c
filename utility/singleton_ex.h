// A process-wide singleton with a use count: create_instance makes the instance or counts one
// more user, destroy_instance counts one fewer and deletes it with the last. Any thread; the
// count and the pointer are guarded by an unnamed kernel mutex.
#pragma once

#include <atomic>

#include "utility/multithread.h"

namespace zu::design_pattern {

template <class T>
class singleton_ex {
  public:
    static void create_instance() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::mutex> guard(lock());
        if (instance().load() == nullptr) {
            instance().store(new T);
            use_count() = 1;
        } else {
            ++use_count();
        }
    }

    static void destroy_instance() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::mutex> guard(lock());
        if (instance().load() == nullptr || --use_count() > 0) {
            return;
        }
        // Deleted under the lock, so a creation that follows makes a fresh instance only after
        // this one is gone.
        delete instance().exchange(nullptr);
    }

    // The instance, null when there is none.
    static T* get_instance() { return instance().load(); }
    // How many users hold the instance.
    static long get_use_count() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::mutex> guard(lock());
        return use_count();
    }

  protected:
    singleton_ex() = default;
    ~singleton_ex() = default;

  private:
    static std::atomic<T*>& instance() {
        static std::atomic<T*> value{nullptr};
        return value;
    }
    static long& use_count() {
        static long value = 0;
        return value;
    }
    // Made on first use, destroyed at process exit.
    static zu::win32::multithread::mutex& lock() {
        static zu::win32::multithread::mutex value;
        return value;
    }
};

}  // namespace zu::design_pattern
