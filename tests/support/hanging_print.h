// A spooler print for tests of the bound around printing: it hangs where
// it is told until let go, and asks its gate right before the slip would
// go out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper.h"

namespace kc::test {

struct HangingPrint {
  enum class Hang { nowhere, beforeTheSlip, whileSending };
  Hang hang = Hang::nowhere;
  std::mutex mutex;
  std::condition_variable released;
  std::condition_variable changed;
  bool release = false;
  int asked = 0;
  int ended = 0;  // prints that came back, sent or not
  std::vector<std::string> sent;

  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return release; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    released.notify_all();
  }
  Error print(std::string_view data, const SendGate& mayStart) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++asked;
    }
    if (hang == Hang::beforeTheSlip) hold();
    if (mayStart && !mayStart()) {
      std::lock_guard<std::mutex> lock(mutex);
      ++ended;
      changed.notify_all();
      return std::string("not sent");
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(data);
    }
    if (hang == Hang::whileSending) hold();
    std::lock_guard<std::mutex> lock(mutex);
    ++ended;
    changed.notify_all();
    return std::nullopt;
  }
  SpoolerPrints prints() {
    return {[this](const std::string&, std::string_view data, const SendGate& g) { return print(data, g); },
            [this](const std::string&, std::string_view data, std::chrono::milliseconds, const SendGate& g) {
              if (Error e = print(data, g)) return PrintResult{Outcome::failed, *e, false};
              return PrintResult{Outcome::printed, {}, true};
            }};
  }
  // Whether `n` prints have come back, waiting 10 s at most.
  bool waitEnded(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended == n; });
  }
  int count(int HangingPrint::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*field;
  }
};

}  // namespace kc::test
