// Callback: one piece of work that a scheduler runs on its worker thread.
//
// Derive from Callback and implement Run, or wrap a lambda:
//
//   std::unique_ptr<callback::Callback> work =
//       std::make_unique<callback::CallbackStdFunction>([] { DoIt(); });
//   work->Run();
//
// Run must not let an exception escape: nothing on the worker thread catches
// it.
#ifndef FIREBASE_SCHEDULER_CALLBACK_H_
#define FIREBASE_SCHEDULER_CALLBACK_H_

#include <functional>

namespace firebase {
namespace callback {

class Callback {
 public:
  virtual ~Callback() = default;
  virtual void Run() = 0;
};

// Runs a callable that takes no arguments and returns nothing. Running one that
// holds no callable is a programming error, reported through LogAssert.
class CallbackStdFunction : public Callback {
 public:
  explicit CallbackStdFunction(std::function<void()> function);
  ~CallbackStdFunction() override;

  void Run() override;

 private:
  std::function<void()> function_;
};

}  // namespace callback
}  // namespace firebase

#endif  // FIREBASE_SCHEDULER_CALLBACK_H_
