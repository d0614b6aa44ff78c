// The detection library's own copy of the utility library's process-wide singleton template:
// a reference-counted instance created and destroyed under an unnamed kernel mutex.
#pragma once

#include <atomic>

#include "mutex.h"

namespace zu::design_pattern {

template <class T>
class singleton_ex {
  public:
    // Creates T with a count of 1, or adds 1 to the count of the existing instance.
    static void create_instance() {
        _lock().lock();
        if (_instance().load() == nullptr) {
            _instance().store(new T);
            _ref() = 1;
        } else {
            ++_ref();
        }
        _lock().unlock();
    }

    // Subtracts 1 from the count and deletes the instance when the count was 1.
    static void destroy_instance() {
        _lock().lock();
        T* instance = _instance().load();
        if (instance != nullptr) {
            if (_ref() == 1) {
                _instance().store(nullptr);
                _ref() = 0;
                delete instance;
            } else {
                --_ref();
            }
        }
        _lock().unlock();
    }

    // The instance, null before creation.
    static T* get_instance() { return _instance().load(); }

  private:
    static std::atomic<T*>& _instance() {
        static std::atomic<T*> instance{nullptr};
        return instance;
    }
    static long& _ref() {
        static long ref = 0;
        return ref;
    }
    // Made on first use and destroyed at process exit.
    static zu::win32::multithread::mutex& _lock() {
        static zu::win32::multithread::mutex lock;
        return lock;
    }
};

}  // namespace zu::design_pattern
