// What the person at the computer is told when a printer needs attention:
// the rules (which change is worth a notification, how often, in which
// words) apart from where it shows (tray.h: the notification area on
// Windows, launcher.log elsewhere).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job_store.h"
#include "tray.h"
#include "watch.h"

namespace kc {

// At most one notification per printer in this time (a flapping printer
// must not flood the screen); a slip lost is always told, and so is the
// print of slips the person was told are waiting.
constexpr std::int64_t noticeEvery = 30000;

// The rules, with no clock or screen of their own: each change in, what to
// show out.
class AlertRules {
 public:
  // `now`: steady ms for the pacing; `wall`: ms since 1970 for ages.
  std::vector<Notice> printer(const PrinterState& s, std::int64_t now);
  std::vector<Notice> job(const JobRecord& r, std::int64_t now);
  TrayView view() const;

 private:
  struct Printer {
    PrinterState state;
    bool known = false;                      // a state came for it
    std::int64_t printed = 0;                // held slips printed since it last had none
    std::optional<std::int64_t> lastNotice;  // steady ms
    bool owed = false;                       // told slips wait: their print is told too
  };
  struct Held {
    PrinterKey printer;
    std::int64_t created = 0;
    bool wasHeld = false;  // told held once: a waiting slip from then on
  };
  bool paced(Printer& p, std::int64_t now);
  // Its slips in held_; `toldOnly`: only those the pages were told are held.
  std::int64_t heldFor(const PrinterKey& k, bool toldOnly = false) const;
  Notice notReady(const PrinterKey& k, const PrinterState& s) const;
  std::map<PrinterKey, Printer> printers_;
  std::map<std::string, Held, std::less<>> held_;  // held slips (held or printing) by job id
};

// The words.
std::string printerName(const PrinterKey& k);  // "Kitchen printer", "Printer at 192.168.1.50:9100"
std::string slips(std::int64_t n);             // "1 slip", "2 slips"
std::string minutes(std::int64_t ms);          // "4 min", "less than a minute"

// The rules and a tray, as the helper runs them: told every change by the
// events (quickly, under their lock), it shows what the rules say.
class Alerts {
 public:
  // The system's tray for the helper in `home`; `cancel` cancels the
  // waiting slips of a printer (its menu).
  Alerts(const std::string& home, std::function<void(const PrinterKey&)> cancel = {});
  // With a tray of the caller's (tests).
  explicit Alerts(std::unique_ptr<Tray> tray, std::function<std::int64_t()> steady = {},
                  std::function<std::int64_t()> wall = {});
  ~Alerts();
  void printer(const PrinterState& s);
  void job(const JobRecord& r);

 private:
  void show(std::vector<Notice> notices);
  std::mutex mu_;
  AlertRules rules_;
  std::unique_ptr<Tray> tray_;
  std::function<std::int64_t()> steady_, wall_;
  TrayView shown_;
};

}  // namespace kc
