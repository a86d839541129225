// The client side of an engine plugin registrar, and the manager that hands out
// one such object per registrar handle.
//
// A PluginRegistrar wraps a FlutterDesktopPluginRegistrarRef: it gives the
// plugin its messenger and owns the plugins added to it until it is destroyed.
//
// PluginRegistrarManager::GetInstance()->GetRegistrar<R>(handle) returns the
// wrapper for `handle`, creating it on the first request. The wrapper (and with
// it every plugin it owns) is destroyed when the engine destroys the registrar
// (the manager installs the registrar's destruction handler), so plugins live
// exactly as long as the engine.
//
// Example (a plugin's C entry point):
//   void MyPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef ref) {
//     auto* registrar = flutter::PluginRegistrarManager::GetInstance()
//                           ->GetRegistrar<flutter::PluginRegistrarWindows>(ref);
//     auto plugin = std::make_unique<MyPlugin>(registrar->messenger());
//     registrar->AddPlugin(std::move(plugin));
//   }
//
// Registrars are created and destroyed on the platform thread; the manager's
// table is also safe to use from other threads.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "binary_messenger.h"
#include "common/std_mutex.h"
#include "flutter_plugin_registrar.h"
#include "plugin.h"

namespace flutter {

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  // Destroys the plugins (newest first), then the messenger wrapper.
  virtual ~PluginRegistrar();

  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  // The messenger of the engine this registrar belongs to; owned by the
  // registrar.
  BinaryMessenger* messenger() const { return messenger_.get(); }

  // Takes ownership of `plugin` until the registrar is destroyed.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

class PluginRegistrarManager {
 public:
  // The process-wide manager (never destroyed).
  static PluginRegistrarManager* GetInstance();

  PluginRegistrarManager(const PluginRegistrarManager&) = delete;
  PluginRegistrarManager& operator=(const PluginRegistrarManager&) = delete;

  // The wrapper of `registrar`, created as an R on the first request. R must
  // derive from PluginRegistrar and be constructible from the handle; every
  // request for one handle must name the same R.
  template <class R>
  R* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar)
      VELKO_EXCLUDES(mutex_) {
    {
      velko::StdMutexLock lock(mutex_);
      auto it = registrars_.find(registrar);
      if (it != registrars_.end()) return static_cast<R*>(it->second.get());
    }
    // Built outside the lock; if another thread got there first, its wrapper
    // wins and this one is dropped.
    return static_cast<R*>(Insert(registrar, std::make_unique<R>(registrar)));
  }

  // Destroys every wrapper (for tests that outlive their engines).
  void Reset() VELKO_EXCLUDES(mutex_);

 private:
  PluginRegistrarManager() = default;

  // Stores `wrapper` unless the handle has one already; returns the stored one.
  PluginRegistrar* Insert(FlutterDesktopPluginRegistrarRef registrar,
                          std::unique_ptr<PluginRegistrar> wrapper)
      VELKO_EXCLUDES(mutex_);
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  velko::StdMutex mutex_;
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>>
      registrars_ VELKO_GUARDED_BY(mutex_);
};

}  // namespace flutter
