// EngineProject: what an engine is to run.
//
// The three files of a Flutter application (its assets folder, the ICU data and
// the compiled Dart program) are named by paths that are kept exactly as given;
// relative paths are resolved by the engine against the executable's folder.
// Beside them: the Dart entry point's name (empty for the default), the UTF-8
// arguments handed to it, and three engine settings.
//
// Example:
//   flutter::EngineProject project(L"data");  // data\flutter_assets, ...
//   project.set_dart_entrypoint_arguments(std::move(arguments));
//   flutter::FlutterViewController controller(1280, 720, project);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace flutter {

class EngineProject {
 public:
  // The project in `folder`: its assets in folder + L"\\flutter_assets", the
  // ICU data in folder + L"\\icudtl.dat", the program in folder + L"\\app.so".
  explicit EngineProject(const std::wstring& folder)
      : assets_path_(folder + L"\\flutter_assets"),
        icu_data_path_(folder + L"\\icudtl.dat"),
        aot_library_path_(folder + L"\\app.so") {}

  const std::wstring& assets_path() const { return assets_path_; }
  const std::wstring& icu_data_path() const { return icu_data_path_; }
  const std::wstring& aot_library_path() const { return aot_library_path_; }

  const std::string& dart_entrypoint() const { return dart_entrypoint_; }
  void set_dart_entrypoint(std::string entrypoint) {
    dart_entrypoint_ = std::move(entrypoint);
  }

  // UTF-8 arguments of the Dart entry point, in order.
  const std::vector<std::string>& dart_entrypoint_arguments() const {
    return dart_entrypoint_arguments_;
  }
  void set_dart_entrypoint_arguments(std::vector<std::string> arguments) {
    dart_entrypoint_arguments_ = std::move(arguments);
  }

  // Which graphics adapter to prefer: 0 no preference, 1 low power.
  int32_t gpu_preference() const { return gpu_preference_; }
  void set_gpu_preference(int32_t value) { gpu_preference_ = value; }

  // Where the UI work runs: 0 the engine's choice, 1 its own thread, 2 the
  // platform thread.
  int32_t ui_thread_policy() const { return ui_thread_policy_; }
  void set_ui_thread_policy(int32_t value) { ui_thread_policy_ = value; }

  // Upper limit of frames per second; 0 for the display's rate.
  int32_t max_frame_rate() const { return max_frame_rate_; }
  void set_max_frame_rate(int32_t value) { max_frame_rate_ = value; }

 private:
  std::wstring assets_path_;
  std::wstring icu_data_path_;
  std::wstring aot_library_path_;
  std::string dart_entrypoint_;
  std::vector<std::string> dart_entrypoint_arguments_;
  int32_t gpu_preference_ = 0;
  int32_t ui_thread_policy_ = 0;
  int32_t max_frame_rate_ = 0;
};

}  // namespace flutter
