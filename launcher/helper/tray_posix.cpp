// Elsewhere than on Windows the alerts are lines of launcher.log: a desktop
// notification is not needed there.
#include "install.h"
#include "tray.h"

namespace kc {

namespace {

class LogTray : public Tray {
 public:
  explicit LogTray(std::string home) : home_(std::move(home)) {}
  void show(const TrayView& view) override {
    // Only when it changes: the icon appears, its words change, it goes.
    if (view.tip == last_) return;
    last_ = view.tip;
    logLine(home_, view.shown ? "printers: " + view.tip : std::string("printers: nothing waits"));
  }
  void notify(const Notice& notice) override {
    const char* kind = notice.kind == Notice::Kind::lost      ? "alert: "
                       : notice.kind == Notice::Kind::printed ? "printed: "
                                                              : "attention: ";
    logLine(home_, kind + notice.text);
  }

 private:
  std::string home_;
  std::string last_;
};

}  // namespace

std::unique_ptr<Tray> systemTray(const std::string& home, std::function<void(const PrinterKey&)>) {
  return std::make_unique<LogTray>(home);
}

}  // namespace kc
