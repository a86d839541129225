// Storage for an object that must outlive every static destructor: the crash
// handler's state is used by a crash during the process's end (a library's
// detach, a static destructor), after the destructors of the program's own
// statics have run.
//
//   NoDestructor<WriterEnvironment> g_environment;   // never destroyed
//   g_environment->Prepare();
#pragma once

#include <new>
#include <utility>

template <typename T>
class NoDestructor {
 public:
  template <typename... Arguments>
  explicit NoDestructor(Arguments&&... arguments) {
    new (storage_) T(std::forward<Arguments>(arguments)...);
  }
  // The object stays: its memory is the process's until the process is gone.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
