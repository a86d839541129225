// HeartbeatController: records, at most once per UTC day, that an app was used
// and with which client libraries.
//
// Each app owns one controller (App::Create makes it right after registering
// the app). The controller's HeartbeatStorage prepares the app's heartbeat file
// when the controller is constructed, on the creating thread; everything else
// happens on the controller's own worker thread, started by the first
// LogHeartbeat:
//
//   HeartbeatController controller(package_name + "." + app_name, logger,
//                                  date_provider);
//   controller.LogHeartbeat();  // queues the work and returns at once
//
// The work files today's date under the current user-agent text (GetUserAgent)
// unless the file already records today or a later day; each user agent keeps
// its 30 newest dates. The logger and the date provider must outlive the
// controller. Destroying the controller first stops its worker (a running
// heartbeat finishes, a queued one is dropped); it must not be destroyed on
// that worker.
#ifndef FIREBASE_HEARTBEAT_HEARTBEAT_CONTROLLER_H_
#define FIREBASE_HEARTBEAT_HEARTBEAT_CONTROLLER_H_

#include <cstddef>
#include <string>

#include "firebase/heartbeat/date_provider.h"
#include "firebase/heartbeat/heartbeat_storage.h"
#include "firebase/log/logger.h"
#include "firebase/scheduler/scheduler.h"

namespace firebase {
namespace heartbeat {

class HeartbeatController {
 public:
  // Dates kept per user agent; the oldest goes when a 31st is added.
  static constexpr size_t kMaxDatesPerAgent = 30;

  HeartbeatController(const std::string& app_id, const Logger& logger,
                      const DateProvider& date_provider);
  ~HeartbeatController();
  HeartbeatController(const HeartbeatController&) = delete;
  HeartbeatController& operator=(const HeartbeatController&) = delete;

  // Queues one heartbeat on the worker thread and returns at once.
  void LogHeartbeat();

  // LogHeartbeat that hands back the queued work's handle, so that a caller can
  // tell when it has run (RequestHandle::IsTriggered).
  scheduler::RequestHandle QueueHeartbeat();

 private:
  // The heartbeat work; runs on the worker thread only.
  void RecordHeartbeat();

  HeartbeatStorage storage_;
  scheduler::Scheduler scheduler_;
  const DateProvider& date_provider_;
  // The newest day known to be in the file; touched only by the worker.
  std::string last_recorded_date_;
};

}  // namespace heartbeat
}  // namespace firebase

#endif  // FIREBASE_HEARTBEAT_HEARTBEAT_CONTROLLER_H_
