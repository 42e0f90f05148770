// A printer that needs attention with the real executable: a page's event
// stream hears the held slip and its print, and the person at the computer
// sees the icon in the notification area (Wine's tray window on the test's
// display) or, natively, the alert lines in launcher.log.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "helper.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "support/escpos_printer.h"
#include "support/httpclient.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

bool helperAnswers() { return net::getHead("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s).ok; }

// Whether Wine's notification area shows on the display: its window is
// mapped while an icon is in it.
bool trayShown() {
  RunResult tree = runProgram({"xwininfo", "-root", "-tree"}, {}, 20s);
  std::istringstream lines(tree.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Wine System Tray\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    RunResult info = runProgram({"xwininfo", "-id", id}, {}, 20s);
    if (info.output.find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

bool logHas(const Install& in, const std::string& event) {
  for (const std::string& e : in.logEvents())
    if (e == event) return true;
  return false;
}

std::string logText(const Install& in) {
  std::string all;
  for (const std::string& e : in.logEvents()) all += e + "\n";
  return all;
}

TEST(Attention, AHeldSlipIsOnThePagesStreamAndOnTheScreenUntilItPrints) {
  ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
  Install in;
  fs::create_directories(in.at("www/storage/logs"));
  const fs::path local = in.dir() / "Local App Data";
  fs::create_directories(local);
  in.setUserEnv("LOCALAPPDATA", local);
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + test::utf8(local)};
  auto run = std::async(std::launch::async, [&] { return in.run({"--print-helper"}, env, 90s); });
  struct EndHelpers {
    Install& in;
    ~EndHelpers() {
      killProcessesMentioning(test::utf8(in.dir()));
      if (target().wine) killProcessesMentioning(hostPath(in.dir()));
      waitFor([] { return !helperRunning(); }, 5s);
    }
  } endHelpers{in};
  const std::string page = "http://127.0.0.1:8080";
  ASSERT_TRUE(waitFor(helperAnswers, 30s));
  if (target().wine) {
    EXPECT_FALSE(trayShown()) << "nothing waits yet";
  }

  test::HttpClient stream("127.0.0.1", helperPort);
  ASSERT_TRUE(stream.send(test::httpRequest("GET", "/events?net=127.0.0.1:9106", page)));
  auto head = stream.read(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  ASSERT_TRUE(stream.readUntil("retry: 2000\n\n", 10s));

  // No printer answers at that address yet: the slip is held.
  const std::string body = R"({"ip":"127.0.0.1","port":9106,"b64":"S2l0Y2hlbiAjNw==","job":"order-7","hold":true})";
  auto held = test::httpCall(helperPort, test::httpRequest("POST", "/print", page, body));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 202) << held->body;
  // Tried at once (waiting from then on), then held with the reason.
  ASSERT_TRUE(stream.readUntil(R"("job":"order-7","port":9106,"state":"printing")", 10s));
  ASSERT_TRUE(stream.readUntil(R"("held":1,"ip":"127.0.0.1")", 10s));
  ASSERT_TRUE(stream.readUntil(R"("state":"held")", 10s));
  if (target().wine) {
    EXPECT_TRUE(waitFor(trayShown, 20s)) << "the icon shows while a slip waits";
  } else {
    EXPECT_TRUE(waitFor(
        [&] {
          return logHas(in, "printers: 1 slip waiting – 127.0.0.1:9106: could not reach the printer at 127.0.0.1:9106");
        },
        20s))
        << logText(in);
    EXPECT_TRUE(logHas(in,
                       "attention: Printer at 127.0.0.1:9106: could not reach the printer at 127.0.0.1:9106. 1 slip "
                       "is waiting and prints when the printer is ready."))
        << logText(in);
  }

  // The printer comes: the slip prints, and the page and the screen hear it.
  test::EscposPrinter::Options o;
  o.ip = "127.0.0.1";
  o.port = 9106;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  ASSERT_TRUE(stream.readUntil(R"("job":"order-7","port":9106,"state":"printed")", 30s));
  ASSERT_TRUE(stream.readUntil(R"("held":0,"ip":"127.0.0.1")", 10s));
  if (target().wine) {
    // The balloon that says it printed keeps the icon until it goes.
    EXPECT_TRUE(waitFor([] { return !trayShown(); }, 60s)) << "the icon goes once nothing waits";
  } else {
    EXPECT_TRUE(waitFor([&] { return logHas(in, "printers: nothing waits"); }, 20s));
    EXPECT_TRUE(logHas(in, "printed: Printer at 127.0.0.1:9106: 1 waiting slip printed.")) << logText(in);
  }
}

}  // namespace
}  // namespace kc::e2e
