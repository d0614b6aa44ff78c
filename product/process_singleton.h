// Accessor of a process-wide singleton: created on first use under a mutex of its own, with a
// use count set to 1 on creation and raised by every later call. The object lives until the
// process ends. Any thread.
#pragma once

#include "utility/multithread.h"

template <class T>
class CProcessSingleton {
  public:
    static T* GetInstance() {
        // One unnamed mutex per singleton type, made on the first call.
        static zu::win32::multithread::mutex lock;
        lock.lock();
        static T* instance = nullptr;
        if (instance == nullptr) {
            instance = new T();  // lives until the process ends
            UseCount() = 1;
        } else {
            ++UseCount();
        }
        lock.unlock();
        return instance;
    }

    static long GetUseCount() { return UseCount(); }

  private:
    static long& UseCount() {
        static long count = 0;
        return count;
    }
};
