// Thread-safety annotations: which lock guards which data, and which functions
// take, release or expect a lock, stated so that clang's -Wthread-safety
// checks every access at compile time. Other compilers ignore them.
//
//   class Counter {
//    public:
//     void Add() VELKO_EXCLUDES(mutex_) {
//       firebase::MutexLock lock(mutex_);
//       AddLocked();
//     }
//    private:
//     void AddLocked() VELKO_REQUIRES(mutex_) { ++count_; }
//     firebase::Mutex mutex_;
//     int count_ VELKO_GUARDED_BY(mutex_) = 0;
//   };
//
// A lock type is a VELKO_CAPABILITY whose lock and unlock functions are
// VELKO_ACQUIRE() and VELKO_RELEASE(); an object that holds a lock for its
// lifetime is a VELKO_SCOPED_CAPABILITY. The analysis does not know recursive
// locks: it reports taking a lock that is already held in the same function,
// and cannot see a lock taken again further down the call chain. Code that
// relies on re-entering a lock says so in a comment where it happens.
//
// VELKO_NO_THREAD_SAFETY_ANALYSIS turns the analysis off for one function. It
// is the escape for the rare function whose locking the annotations cannot
// express (for example a lock chosen at run time); each use carries a comment
// saying why and what the function guarantees instead.
#ifndef COMMON_THREAD_ANNOTATIONS_H_
#define COMMON_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VELKO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELKO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in messages).
#define VELKO_CAPABILITY(name) VELKO_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from construction to destruction.
#define VELKO_SCOPED_CAPABILITY VELKO_THREAD_ANNOTATION(scoped_lockable)
// On data: read and written only while `lock` is held.
#define VELKO_GUARDED_BY(lock) VELKO_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer: what it points to is used only while `lock` is held.
#define VELKO_PT_GUARDED_BY(lock) VELKO_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: its caller must hold the locks.
#define VELKO_REQUIRES(...) \
  VELKO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: it takes the locks itself; its caller must not hold them.
#define VELKO_EXCLUDES(...) VELKO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns holding the locks (none named: `this`).
#define VELKO_ACQUIRE(...) \
  VELKO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it holds the locks on return exactly when it returns
// `result`.
#define VELKO_TRY_ACQUIRE(result, ...) \
  VELKO_THREAD_ANNOTATION(try_acquire_capability(result, ##__VA_ARGS__))
// On a function: it releases the locks (none named: `this`).
#define VELKO_RELEASE(...) \
  VELKO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it returns a reference to `lock`.
#define VELKO_RETURN_CAPABILITY(lock) \
  VELKO_THREAD_ANNOTATION(lock_returned(lock))
// The escape described above.
#define VELKO_NO_THREAD_SAFETY_ANALYSIS \
  VELKO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // COMMON_THREAD_ANNOTATIONS_H_
