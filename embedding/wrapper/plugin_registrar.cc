#include "flutter/plugin_registrar.h"

#include <utility>

#include "flutter/binary_messenger_impl.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(
    FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar),
      messenger_(std::make_unique<BinaryMessengerImpl>(
          FlutterDesktopPluginRegistrarGetMessenger(core_registrar))) {}

PluginRegistrar::~PluginRegistrar() {
  // Newest first, so a plugin added later (which may use an earlier one) goes
  // first; the messenger goes last, after every plugin that may use it.
  while (!plugins_.empty()) plugins_.pop_back();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Never destroyed: engines may shut down during static destruction.
  static PluginRegistrarManager* const instance = new PluginRegistrarManager();
  return instance;
}

PluginRegistrar* PluginRegistrarManager::Insert(
    FlutterDesktopPluginRegistrarRef registrar,
    std::unique_ptr<PluginRegistrar> wrapper) {
  std::unique_ptr<PluginRegistrar> loser;  // destroyed after the lock is gone
  PluginRegistrar* stored = nullptr;
  {
    velko::StdMutexLock lock(mutex_);
    auto [it, inserted] = registrars_.emplace(registrar, nullptr);
    if (inserted) {
      it->second = std::move(wrapper);
    } else {
      loser = std::move(wrapper);
    }
    stored = it->second.get();
  }
  if (!loser) {
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar,
                                                       OnRegistrarDestroyed);
  }
  return stored;
}

void PluginRegistrarManager::OnRegistrarDestroyed(
    FlutterDesktopPluginRegistrarRef registrar) {
  PluginRegistrarManager* manager = GetInstance();
  std::unique_ptr<PluginRegistrar> wrapper;
  {
    velko::StdMutexLock lock(manager->mutex_);
    auto it = manager->registrars_.find(registrar);
    if (it == manager->registrars_.end()) return;
    wrapper = std::move(it->second);
    manager->registrars_.erase(it);
  }
  // Destroyed outside the lock: plugin destructors may use the manager.
}

void PluginRegistrarManager::Reset() {
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>>
      wrappers;
  {
    velko::StdMutexLock lock(mutex_);
    wrappers.swap(registrars_);
  }
}

}  // namespace flutter
