// Base class of a platform plugin: an object that a PluginRegistrar owns and
// destroys when the engine shuts down.
#pragma once

namespace flutter {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

}  // namespace flutter
