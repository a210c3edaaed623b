#pragma once
// The system event log: syslog(3) under the event source's name. Every event is also
// written to standard error, where a console or the service manager's journal shows it.

#include <functional>
#include <string>

namespace orv {

enum class TEventType { Success = 0, Error = 1, Warning = 2, Information = 4 };

class TEventLog {
 public:
  explicit TEventLog(std::string Source);
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  void LogMessage(const std::string& Text, TEventType Type = TEventType::Success,
                  int Category = 0, int Id = 0);

 private:
  std::string FSource;
};

// Test seam: receives every event after it was written. Empty to remove.
using TEventLogObserver =
    std::function<void(const std::string& Source, TEventType Type, const std::string& Text)>;
void SetEventLogObserver(TEventLogObserver Observer);

}  // namespace orv
