// NoDestructor<T>: holds a T that is constructed on first use and never
// destroyed.
//
// The app layer's process-wide state (registries, log state, their mutexes)
// must stay usable until the very end of the process, including from threads
// that are still running while static destructors run. A function-local
// NoDestructor gives thread-safe, order-independent construction and no
// destruction at all:
//
//   Mutex& RegistryMutex() {
//     static NoDestructor<Mutex> mutex(Mutex::kModeRecursive);
//     return *mutex;
//   }
#ifndef FIREBASE_PLATFORM_NO_DESTRUCTOR_H_
#define FIREBASE_PLATFORM_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace firebase {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_NO_DESTRUCTOR_H_
