#pragma once
// The administration routes of the notification e-mails: "/admin/notify/get", "set",
// "test" and "test-crash". The set route refuses (as the configuration route does) a text
// holding a control character and a port outside 1..65535, and never changes the mail
// tool's path: a different mailsend_path is only logged. Thread-safe.

#include <string>

namespace orv {

// The [notifications] settings in their order, the SMTP password masked.
std::string GetNotifyJson();
// Applies the members present, saves the whole section; "{}", {"error":"Invalid JSON"} or
// the refusals.
std::string SetNotify(const std::string& Body);
// Sends the test e-mail on the calling thread: {"ok": Boolean} plus "error" when it failed.
std::string SendTestNotification();
// Raises and catches a test exception and hands it to crash reporting:
// {"ok": true, "report_file", "mailed"}.
std::string RaiseTestCrash();

}  // namespace orv
