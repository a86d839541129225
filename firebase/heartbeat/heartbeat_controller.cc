#include "firebase/heartbeat/heartbeat_controller.h"

#include <vector>

#include "firebase/app/library_registry.h"

namespace firebase {
namespace heartbeat {

HeartbeatController::HeartbeatController(const std::string& app_id,
                                         const Logger& logger,
                                         const DateProvider& date_provider)
    : storage_(app_id, logger), date_provider_(date_provider) {}

HeartbeatController::~HeartbeatController() {
  // The queued work refers to this controller: the worker must be gone before
  // any other member is.
  scheduler_.Shutdown();
}

void HeartbeatController::LogHeartbeat() { QueueHeartbeat(); }

scheduler::RequestHandle HeartbeatController::QueueHeartbeat() {
  return scheduler_.Schedule([this] { RecordHeartbeat(); });
}

void HeartbeatController::RecordHeartbeat() {
  const std::string user_agent = GetUserAgent();
  const std::string today = date_provider_.GetDate();
  // A clock that cannot be read as a date records nothing rather than an empty
  // day.
  if (today.empty()) return;
  // Dates have a fixed width, so byte-wise order is day order.
  if (!last_recorded_date_.empty() && !(last_recorded_date_ < today)) return;

  StoredHeartbeats log;
  if (!storage_.Read(&log)) return;
  if (!log.last_date.empty() && !(log.last_date < today)) {
    // Today, or (after the clock went back) a later day, is already recorded.
    last_recorded_date_ = log.last_date;
    return;
  }

  log.last_date = today;
  std::vector<std::string>& dates = log.dates_by_agent[user_agent];
  dates.push_back(today);
  if (dates.size() > kMaxDatesPerAgent) dates.erase(dates.begin());
  if (storage_.Write(log)) last_recorded_date_ = today;
}

}  // namespace heartbeat
}  // namespace firebase
