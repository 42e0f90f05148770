// Where the alerts show: the notification area on Windows (an icon with its
// tooltip, menu and balloon notifications), launcher.log elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watch.h"

namespace kc {

struct Notice {
  enum class Kind {
    notReady,  // slips wait on a printer that is not ready
    printed,   // its waiting slips have printed
    lost,      // a held slip expired or failed without printing
  };
  Kind kind = Kind::notReady;
  PrinterKey printer;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// The icon while something waits: its tooltip and its menu.
struct TrayView {
  bool shown = false;  // any slip held, or a watched printer not ready
  std::string tip;     // "2 slips waiting – Kitchen: out of paper"
  struct Line {
    PrinterKey printer;
    std::string why;          // "out of paper", "ready", ...
    std::int64_t held = 0;    // slips waiting
    std::int64_t oldest = 0;  // when the oldest was held (ms since 1970)
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;  // printers with waiting slips, in key order
  bool operator==(const TrayView&) const = default;
};

// "Kitchen – out of paper – 2 slips, oldest 4 min", at `wall` (ms since
// 1970), and the menu line that cancels them.
std::string menuText(const TrayView::Line& line, std::int64_t wall);
std::string cancelText(const PrinterKey& printer);

class Tray {
 public:
  virtual ~Tray() = default;
  // The icon as it should be now (shown or gone, its tooltip and menu).
  virtual void show(const TrayView& view) = 0;
  virtual void notify(const Notice& notice) = 0;
};

// The system's own: on Windows the notification area (a hidden window of
// its own on a thread of its own); elsewhere lines in launcher.log of
// `home`. `cancel` is what the menu's cancel line does, once asked.
std::unique_ptr<Tray> systemTray(const std::string& home, std::function<void(const PrinterKey&)> cancel);

}  // namespace kc
