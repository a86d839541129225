/*
 * Checks that the process-wide manager gives each C registrar handle a single C++ wrapper, and
 * that destroying a registrar takes its plugins and their channel handlers with it. Plugins enter
 * through a C-style entry point that sees only the handle, looks up the wrapper and hands it
 * ownership. Each plugin writes its name to a shared log when it dies, so a test clears the log,
 * registers, destroys the registrar and then reads the order back.
 */
#include "flutter/plugin_registrar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flutter/plugin_registrar_windows.h"
#include "test_messenger.h"
#include "test_registrar.h"

namespace flutter {
namespace {

using testing::TestMessenger;
using testing::TestRegistrar;

// Records its destruction in a shared log, and answers "p" with its name
// while alive.
class LoggingPlugin : public Plugin {
 public:
  LoggingPlugin(std::string name, std::vector<std::string>* log,
                BinaryMessenger* messenger)
      : name_(std::move(name)), log_(log) {
    // The handler captures `this`, so it may run only while the plugin lives.
    messenger->SetMessageHandler(
        "p." + name_, [this](const uint8_t*, size_t, BinaryReply reply) {
          reply(reinterpret_cast<const uint8_t*>(name_.data()), name_.size());
        });
  }
  ~LoggingPlugin() override { log_->push_back(name_); }

 private:
  std::string name_;
  // Not owned. The destructor writes to it, so it must outlive the plugin.
  std::vector<std::string>* log_;
};

// At namespace scope because the entry point below has no parameter through which to pass a log.
std::vector<std::string> destroyed;

// A plugin's C entry point, as a plugin library would offer it.
void RegisterLoggingPlugins(FlutterDesktopPluginRegistrarRef ref) {
  auto* registrar = PluginRegistrarManager::GetInstance()
                        ->GetRegistrar<PluginRegistrarWindows>(ref);
  registrar->AddPlugin(std::make_unique<LoggingPlugin>("first", &destroyed,
                                                       registrar->messenger()));
  registrar->AddPlugin(std::make_unique<LoggingPlugin>("second", &destroyed,
                                                       registrar->messenger()));
}

TEST(PluginRegistrarTest, OneWrapperPerHandle) {
  // Declared before the registrars that point to it, so it is destroyed after them.
  TestMessenger messenger;
  TestRegistrar a(&messenger, "A");
  TestRegistrar b(&messenger, "B");
  auto* manager = PluginRegistrarManager::GetInstance();
  auto* wrapper_a = manager->GetRegistrar<PluginRegistrarWindows>(a.ref());
  EXPECT_EQ(manager->GetRegistrar<PluginRegistrarWindows>(a.ref()), wrapper_a);
  EXPECT_NE(manager->GetRegistrar<PluginRegistrarWindows>(b.ref()), wrapper_a);
  EXPECT_EQ(wrapper_a->registrar(), a.ref());
}

TEST(PluginRegistrarTest, DestroyingTheRegistrarDestroysItsPlugins) {
  destroyed.clear();
  TestMessenger messenger;
  TestRegistrar registrar(&messenger, "Logging");
  RegisterLoggingPlugins(registrar.ref());

  auto reply = messenger.Deliver("p.first", {});
  EXPECT_EQ(std::string(reply->bytes().begin(), reply->bytes().end()), "first");
  EXPECT_TRUE(destroyed.empty());

  registrar.Destroy();
  // Last added, first destroyed: a later plugin may rely on an earlier one.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "first"}));
  // The plugins' handlers went with them: the channel is unhandled now.
  EXPECT_FALSE(messenger.engine()->HasHandler("p.first"));
  EXPECT_TRUE(messenger.Deliver("p.second", {})->bytes().empty());
}

}  // namespace
}  // namespace flutter
