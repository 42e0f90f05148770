/*
 * Decides what the person at the computer is told about held print slips and printers that are not
 * ready, and hands it to a tray. AlertRules keeps per-printer state in printers_ and held slips by
 * job id in held_; printer() and job() update both from each change and return notices, paced to
 * one per printer per noticeEvery except for lost slips and owed print reports. view() rebuilds
 * the tray's tip and menu lines from the same maps. Alerts wraps the rules with clocks, a mutex
 * and a tray, and sends the tray a view only when it changed.
 */
#include "alerts.h"

#include <chrono>

#include "text.h"

namespace kc {

namespace {

std::int64_t steadyNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t wallNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string why(const PrinterState& s) {
  // A reason wins only for a printer that is not ready; a ready one reads "ready" whatever its
  // reason.
  if (!s.reason.empty() && s.state != Readiness::ready) return s.reason;
  switch (s.state) {
    case Readiness::ready: return "ready";
    case Readiness::notReady: return "not ready";
    case Readiness::unknown: return "state unknown";
  }
  return "state unknown";
}

}  // namespace

std::string printerName(const PrinterKey& k) {
  if (!k.ip.empty()) return "Printer at " + k.label();
  const std::string_view name = k.printer;
  // A name already ending in "printer", in any ASCII case, is kept: "Bar Printer" stays, "Kitchen"
  // becomes "Kitchen printer".
  if (name.size() >= 7 && equalAsciiFold(name.substr(name.size() - 7), "printer")) return k.printer;
  return k.printer + " printer";
}

std::string slips(std::int64_t n) { return std::to_string(n) + (n == 1 ? " slip" : " slips"); }

std::string minutes(std::int64_t ms) {
  // Whole minutes rounded down: 150000 ms is "2 min"; anything under 60000, negatives too, is
  // "less than a minute".
  if (ms < 60000) return "less than a minute";
  return std::to_string(ms / 60000) + " min";
}

std::string menuText(const TrayView::Line& line, std::int64_t wall) {
  return line.printer.label() + " – " + line.why + " – " + slips(line.held) + ", oldest " + minutes(wall - line.oldest);
}

std::string cancelText(const PrinterKey& printer) { return "Cancel the waiting slips of " + printer.label(); }

bool AlertRules::paced(Printer& p, std::int64_t now) {
  // A true answer also stamps now, so it must be the last condition of a notice: last at 10000,
  // now 35000 gives false, now 40000 true.
  if (p.lastNotice && now - *p.lastNotice < noticeEvery) return false;
  p.lastNotice = now;
  return true;
}

std::int64_t AlertRules::heldFor(const PrinterKey& k, bool toldOnly) const {
  std::int64_t n = 0;
  for (const auto& [id, h] : held_) n += h.printer == k && (h.wasHeld || !toldOnly);
  return n;
}

Notice AlertRules::notReady(const PrinterKey& k, const PrinterState& s) const {
  const std::int64_t n = heldFor(k, true);
  return {Notice::Kind::notReady, k,
          printerName(k) + ": " + why(s) + ". " + slips(n) +
              (n == 1 ? " is waiting and prints" : " are waiting and print") + " when the printer is ready."};
}

std::vector<Notice> AlertRules::printer(const PrinterState& s, std::int64_t now) {
  std::vector<Notice> out;
  if (!s.watched) {
    // Nothing follows it any longer: it no longer counts, unless slips wait.
    if (auto it = printers_.find(s.key); it != printers_.end() && heldFor(s.key) == 0) printers_.erase(it);
    return out;
  }
  Printer& p = printers_[s.key];
  // Read before the state is replaced, so a notice comes only on the change into not ready, not on
  // each repeated not-ready report.
  const bool was = p.known && p.state.state == Readiness::notReady;
  p.state = s;
  p.known = true;
  // Slips wait on a printer that has just become not ready.
  if (s.state == Readiness::notReady && !was && heldFor(s.key, true) > 0 && paced(p, now)) {
    out.push_back(notReady(s.key, s));
    p.owed = true;
  }
  return out;
}

std::vector<Notice> AlertRules::job(const JobRecord& r, std::int64_t now) {
  std::vector<Notice> out;
  if (!r.Held) return out;
  const PrinterKey k = PrinterKey::of(r);
  if (r.State == JobState::held || r.State == JobState::printing) {
    // try_emplace keeps the first record's printer and creation time across later updates of the
    // job.
    Held& h = held_.try_emplace(r.Job, Held{k, r.Created}).first->second;
    // A slip held on a printer that is not ready: once, when it is first
    // held (a slip tried at once is printing before that, and each later
    // round's try goes back to held).
    const bool fresh = r.State == JobState::held && !h.wasHeld;
    if (r.State == JobState::held) h.wasHeld = true;
    // find rather than [], so a job never makes a printer entry here; only a printer that reported
    // a state can trigger the notice.
    auto it = printers_.find(k);
    if (fresh && it != printers_.end() && it->second.known && it->second.state.state == Readiness::notReady &&
        paced(it->second, now)) {
      out.push_back(notReady(k, it->second.state));
      it->second.owed = true;
    }
    return out;
  }
  auto held = held_.find(r.Job);
  if (held == held_.end()) return out;
  // Only a slip the pages were told is held waited: one that printed at
  // once is no waiting slip.
  const bool waited = held->second.wasHeld;
  held_.erase(held);
  Printer& p = printers_[k];
  if (waited && (r.State == JobState::printed || r.State == JobState::sent)) ++p.printed;
  // Loudest, and never held back: a slip that will not print.
  if (r.State == JobState::expired) {
    p.lastNotice = now;
    out.push_back(
        {Notice::Kind::lost, k,
         printerName(k) + ": 1 slip expired without printing – it was held " + minutes(r.Updated - r.Created) + "."});
  } else if (r.State == JobState::failed && !r.Sent) {
    p.lastNotice = now;
    out.push_back({Notice::Kind::lost, k,
                   printerName(k) + ": 1 slip failed without printing – " +
                       (r.Reason.empty() ? std::string("it could not be printed") : r.Reason) + "."});
  }
  // The report waits until the printer has no held slip: two told slips printing one after the
  // other give one "2 waiting slips printed." at the second; printed is cleared either way.
  if (heldFor(k) == 0) {
    // A person told that slips wait is told that they printed, however
    // soon; otherwise this too waits its turn.
    if (p.printed > 0 && (p.owed || paced(p, now))) {
      p.owed = false;
      p.lastNotice = now;
      out.push_back({Notice::Kind::printed, k,
                     printerName(k) + ": " + std::to_string(p.printed) +
                         (p.printed == 1 ? " waiting slip printed." : " waiting slips printed.")});
    }
    p.printed = 0;
  }
  return out;
}

TrayView AlertRules::view() const {
  TrayView v;
  std::int64_t total = 0;
  for (const auto& [id, h] : held_) total += h.wasHeld;
  if (total > 0) v.tip = slips(total) + " waiting";
  for (const auto& [k, p] : printers_) {
    if (!p.known || p.state.state != Readiness::notReady) continue;
    v.tip += (v.tip.empty() ? "" : " – ") + k.label() + ": " + why(p.state);
  }
  v.shown = !v.tip.empty();
  std::map<PrinterKey, TrayView::Line> lines;
  for (const auto& [id, h] : held_) {
    if (!h.wasHeld) continue;
    TrayView::Line& line = lines[h.printer];
    line.printer = h.printer;
    ++line.held;
    if (line.oldest == 0 || h.created < line.oldest) line.oldest = h.created;
    auto it = printers_.find(h.printer);
    line.why = it != printers_.end() && it->second.known ? why(it->second.state) : "state unknown";
  }
  for (auto& [k, line] : lines) v.lines.push_back(std::move(line));
  return v;
}

Alerts::Alerts(const std::string& home, std::function<void(const PrinterKey&)> cancel)
    : Alerts(systemTray(home, std::move(cancel))) {}

Alerts::Alerts(std::unique_ptr<Tray> tray, std::function<std::int64_t()> steady, std::function<std::int64_t()> wall)
    : tray_(std::move(tray)),
      steady_(steady ? std::move(steady) : steadyNow),
      wall_(wall ? std::move(wall) : wallNow) {}

Alerts::~Alerts() = default;

void Alerts::show(std::vector<Notice> notices) {
  // Without a tray notices are dropped; the view goes out only when it differs from the last one,
  // then every notice follows.
  if (!tray_) return;
  TrayView v = rules_.view();
  if (v != shown_) {
    shown_ = v;
    tray_->show(v);
  }
  for (const Notice& n : notices) tray_->notify(n);
}

void Alerts::printer(const PrinterState& s) {
  // mu_ keeps rules_ and shown_ to one caller at a time.
  std::lock_guard lock(mu_);
  show(rules_.printer(s, steady_()));
}

void Alerts::job(const JobRecord& r) {
  std::lock_guard lock(mu_);
  show(rules_.job(r, steady_()));
}

}  // namespace kc
