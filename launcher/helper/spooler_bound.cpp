#include "spooler_bound.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "text.h"

namespace kc {

namespace {

// Questions left hanging by one bound spooler, and those running.
struct Stuck {
  std::mutex mutex;
  std::condition_variable freed;  // a running call ended
  std::size_t count = 0;
  std::size_t running = 0;  // on threads of their own, left hanging or not
};

// Under the lock: a place among the running calls, waited for until
// `until`; false at the cap of calls left hanging or when none freed in time.
bool takePlace(std::unique_lock<std::mutex>& lock, Stuck& stuck, const SpoolerBound& bound,
               std::chrono::steady_clock::time_point until) {
  auto full = [&] { return stuck.count >= bound.maxStuck; };
  if (!stuck.freed.wait_until(lock, until, [&] { return full() || stuck.running < bound.maxRunning; }) || full())
    return false;
  ++stuck.running;
  return true;
}

// Under the lock: the place of a call that ended (or never started).
void leavePlace(Stuck& stuck) {
  --stuck.running;
  stuck.freed.notify_all();
}

// Runs `ask` on a thread of its own and waits `bound.wait` for its answer;
// nothing when the wait ran out, the stuck questions are at their cap, or no
// thread could be had.
template <class T>
std::optional<T> askBounded(std::function<T()> ask, const SpoolerBound& bound, const std::shared_ptr<Stuck>& stuck) {
  struct Answer {
    std::condition_variable done;
    std::optional<T> value;
    bool finished = false;
    bool abandoned = false;
  };
  const auto asked = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(stuck->mutex);
    if (!takePlace(lock, *stuck, bound, asked + bound.wait)) return std::nullopt;
  }
  std::shared_ptr<Answer> answer;
  try {
    answer = std::make_shared<Answer>();
    std::thread([answer, stuck, ask = std::move(ask)] {
      std::optional<T> value;
      try {
        value = ask();
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(stuck->mutex);
      answer->value = std::move(value);
      answer->finished = true;
      if (answer->abandoned) --stuck->count;
      leavePlace(*stuck);
      answer->done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(stuck->mutex);
    leavePlace(*stuck);
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(stuck->mutex);
  if (answer->done.wait_until(lock, asked + bound.wait, [&] { return answer->finished; }))
    return std::move(answer->value);
  answer->abandoned = true;
  ++stuck->count;
  return std::nullopt;
}

std::string seconds(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

std::string noAnswerText(const SpoolerBound& bound) {
  return "the spooler did not answer within " + seconds(bound.wait);
}

// Runs a spooler print on a thread of its own. The request waits
// `bound.wait` for the slip to begin going out and then `bound.wait` +
// `confirmWait` for the print's end. Whether the slip may still begin is
// decided under the stuck questions' lock, by the print at its gate and by
// the request when it stops waiting, so the answer never says less than
// what happened: given up before the gate, the print sends nothing; after
// it, the slip may have printed.
// `mayStart`, the caller's own gate, is asked at the print's gate under that
// lock, so only while the request still waits.
PrintResult printBounded(std::function<PrintResult(const SendGate&)> print, const std::string& printer,
                         std::chrono::milliseconds confirmWait, const SpoolerBound& bound,
                         const std::shared_ptr<Stuck>& stuck, SendGate mayStart = {}) {
  struct Run {
    std::condition_variable changed;
    std::optional<PrintResult> result;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
  };
  const std::string q = quoteText(printer);
  const PrintResult notSent{Outcome::failed, "printer " + q + ": nothing was sent (" + noAnswerText(bound) + ")",
                            false};
  using clock = std::chrono::steady_clock;
  const auto asked = clock::now();
  {
    std::unique_lock<std::mutex> lock(stuck->mutex);
    if (!takePlace(lock, *stuck, bound, asked + bound.wait)) return notSent;
  }
  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
    std::thread([run, stuck, print = std::move(print), mayStart = std::move(mayStart)] {
      SendGate gate = [run, stuck, &mayStart] {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        if (run->abandoned || (mayStart && !mayStart())) return false;
        run->started = true;
        run->changed.notify_all();
        return true;
      };
      std::optional<PrintResult> result;
      try {
        result = print(gate);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(stuck->mutex);
      if (!result)
        result = run->started ? PrintResult{Outcome::unknown, "printing stopped halfway", true}
                              : PrintResult{Outcome::failed, "printing failed before anything was sent", false};
      run->result = std::move(result);
      run->finished = true;
      if (run->abandoned) --stuck->count;
      leavePlace(*stuck);
      run->changed.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(stuck->mutex);
    leavePlace(*stuck);
    return {Outcome::failed, "printer " + q + ": nothing was sent (no thread to print on)", false};
  }
  std::unique_lock<std::mutex> lock(stuck->mutex);
  run->changed.wait_until(lock, asked + bound.wait, [&] { return run->finished || run->started; });
  if (!run->finished && run->started) {
    const auto end = clock::now() + bound.wait +
                     std::clamp(confirmWait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
    run->changed.wait_until(lock, end, [&] { return run->finished; });
  }
  if (run->finished) return std::move(*run->result);
  run->abandoned = true;
  ++stuck->count;
  if (!run->started) return notSent;
  return {Outcome::unknown,
          "printer " + q + ": the spooler stopped answering once the slip began going to it (no answer within " +
              seconds(bound.wait) + "): it may have printed",
          true};
}

}  // namespace

SpoolerPrints spoolerPrints() {
  return {[](const std::string& printer, std::string_view data, const SendGate& mayStart) {
            return rawPrint(printer, data, mayStart);
          },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
             const SendGate& mayStart) { return rawPrintConfirmed(printer, data, wait, mayStart); }};
}

PrintOps boundSpooler(PrintOps ops, SpoolerBound bound, SpoolerPrints prints) {
  auto stuck = std::make_shared<Stuck>();
  auto list = std::move(ops.listPrinters);
  ops.listPrinters = [list, bound, stuck]() -> PrinterList {
    if (auto answer = askBounded<PrinterList>(list, bound, stuck)) return std::move(*answer);
    return {{}, "could not list printers (" + noAnswerText(bound) + ")"};
  };
  auto status = std::move(ops.printerStatus);
  ops.printerStatus = [status, bound, stuck](const std::string& printer) -> PrinterStatus {
    if (auto answer = askBounded<PrinterStatus>([status, printer] { return status(printer); }, bound, stuck))
      return std::move(*answer);
    return {"printer " + quoteText(printer) + " could not be looked up (" + noAnswerText(bound) + ")",
            Readiness::unknown,
            {}};
  };
  // The slip goes with the print's thread: the request's copy may be gone
  // before a print it gave up on ends.
  if (auto plain = prints.rawPrint)
    ops.rawPrint = [plain, bound, stuck](const std::string& printer, std::string_view data) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded(
          [plain, printer, slip](const SendGate& mayStart) { return plainResult(plain(printer, *slip, mayStart)); },
          printer, {}, bound, stuck);
    };
  if (auto confirmed = prints.rawPrintConfirmed)
    ops.rawPrintConfirmed = [confirmed, bound, stuck](const std::string& printer, std::string_view data,
                                                      std::chrono::milliseconds wait) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded([confirmed, printer, slip,
                           wait](const SendGate& mayStart) { return confirmed(printer, *slip, wait, mayStart); },
                          printer, wait, bound, stuck);
    };
  // The kept jobs' prints: the keeper's gate behind the bound's.
  if (auto plain = prints.rawPrint)
    ops.gated.rawPrint = [plain, bound, stuck](const std::string& printer, std::string_view data,
                                               const SendGate& keep) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded(
          [plain, printer, slip](const SendGate& mayStart) {
            return plainResult([&](const SendGate& gate) { return plain(printer, *slip, gate); }, mayStart);
          },
          printer, {}, bound, stuck, keep);
    };
  if (auto confirmed = prints.rawPrintConfirmed)
    ops.gated.rawPrintConfirmed = [confirmed, bound, stuck](const std::string& printer, std::string_view data,
                                                            std::chrono::milliseconds wait, const SendGate& keep) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded([confirmed, printer, slip,
                           wait](const SendGate& mayStart) { return confirmed(printer, *slip, wait, mayStart); },
                          printer, wait, bound, stuck, keep);
    };
  return ops;
}

KeeperPrint keeperPrintOf(const PrintOps& ops) {
  KeeperPrint p = ops.gated;
  p.printerStatus = ops.printerStatus;
  p.tcpStatus = ops.tcpStatus;
  const PrintResult refused{Outcome::failed, "the slip was not sent", false};
  if (!p.rawPrintConfirmed && ops.rawPrintConfirmed)
    p.rawPrintConfirmed = [f = ops.rawPrintConfirmed, refused](const std::string& printer, std::string_view data,
                                                               std::chrono::milliseconds wait,
                                                               const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(printer, data, wait);
    };
  if (!p.sendTCPConfirmed && ops.sendTCPConfirmed)
    p.sendTCPConfirmed = [f = ops.sendTCPConfirmed, refused](std::string_view ip, std::int64_t port,
                                                             std::string_view data, std::chrono::milliseconds wait,
                                                             const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(ip, port, data, wait);
    };
  if (!p.rawPrint && ops.rawPrint)
    p.rawPrint = [f = ops.rawPrint, refused](const std::string& printer, std::string_view data,
                                             const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(printer, data);
    };
  if (!p.sendTCP && ops.sendTCP)
    p.sendTCP = [f = ops.sendTCP, refused](std::string_view ip, std::int64_t port, std::string_view data,
                                           const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : plainResult(f(ip, port, data));
    };
  return p;
}

PrintOps printOps() {
  return boundSpooler(
      PrintOps{
          [] { return listPrinters(); },
          [](const std::string& printer, std::string_view data) { return plainResult(rawPrint(printer, data)); },
          [](std::string_view ip, std::int64_t port, std::string_view data) { return sendTCP(ip, port, data); },
          [](const std::string& printer) { return printerStatus(printer); },
          [](std::string_view ip, std::int64_t port) { return tcpStatus(ip, port); },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait) {
            return rawPrintConfirmed(printer, data, wait);
          },
          [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait) {
            return sendTCPConfirmed(ip, port, data, wait);
          },
          KeeperPrint{{},
                      {},
                      {},
                      [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait,
                         const SendGate& mayStart) { return sendTCPConfirmed(ip, port, data, wait, mayStart); },
                      {},
                      [](std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart) {
                        return sendTCPPlain(ip, port, data, mayStart);
                      }}},
      {}, spoolerPrints());
}

}  // namespace kc
