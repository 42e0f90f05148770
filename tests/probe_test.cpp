// Both HTTP probes, the app's (`up`) and the main computer's (`ping`),
// against replies that real servers send, and against host names whose
// lookups hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "discovery.h"
#include "net.h"
#include "server.h"
#include "support/replyserver.h"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::ReplyServer;

const std::string identity = R"({"app":"kelmor-cloud","desktop":true,"name":"Kasse"})";

std::string sized(std::string_view head, const std::string& body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Probes, TakeWhatRealServersSend) {
  // A login page with many cookies and a long security policy: about 900 KB
  // of head. (A single field stays below the parser's 64 KB per field.)
  std::string bigFields;
  for (int i = 0; i < 18; ++i)
    bigFields += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(45 * 1024, 'c') + "\r\n";
  bigFields += "Content-Security-Policy: default-src 'self' " + std::string(60 * 1024, 'p') + "\r\n";
  std::string pad;
  for (int i = 0; i < 4; ++i) pad += "X-Pad: " + std::string(50 * 1024, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string reply;
    bool up;    // what `up` makes of it (status below 500)
    bool ping;  // what `ping` makes of it (200 and the identity)
  };
  const std::vector<Case> cases = {
      {"plain", sized("HTTP/1.1 200 OK\r\n", identity), true, true},
      {"head of 900 KB", sized("HTTP/1.1 200 OK\r\n" + bigFields, identity), true, true},
      {"head over 1 MB", sized("HTTP/1.1 200 OK\r\n" + bigFields + pad, identity), false, false},
      {"100 then 500", "HTTP/1.1 100 Continue\r\n\r\n" + sized("HTTP/1.1 500 Internal Server Error\r\n", "broken"),
       false, false},
      {"100 and 103 then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n" +
           sized("HTTP/1.1 200 OK\r\n", identity),
       true, true},
      {"100 then 302", "HTTP/1.1 100 Continue\r\n\r\n" + sized("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", ""),
       true, false},
      {"no reason phrase", sized("HTTP/1.1 200\r\n", identity), true, true},
      {"no reason phrase, 1.0", sized("HTTP/1.0 404\r\n", ""), true, false},
      {"no reason phrase, 503", sized("HTTP/1.1 503\r\n", ""), false, false},
      {"100 without reason, then 200 without", "HTTP/1.1 100\r\n\r\n" + sized("HTTP/1.1 200\r\n", identity), true,
       true},
  };
  for (const Case& c : cases) {
    ReplyServer server("127.0.0.1", 0, [&](const std::string&) { return test::raw(c.reply); });
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(up(server.port()), c.up) << c.what << ": "
                                       << net::getHead(server.base() + "/login", std::chrono::seconds(2)).error;
    EXPECT_EQ(ping(server.base(), 3s).ok, c.ping) << c.what;
  }
}

// A lookup that the test holds until it lets go, as LLMNR/NetBIOS lookups of
// a single-label name can take many seconds on Windows. No DNS server is
// asked by any of these tests.
struct HeldLookup {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int most = 0;  // the most that ran at once
  std::vector<std::string> hosts;

  net::NameLookup function() {
    return [this](const std::string& host) {
      std::unique_lock<std::mutex> lock(mutex);
      hosts.push_back(host);
      ++running;
      most = std::max(most, running);
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --running;
      changed.notify_all();
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void releaseAndWait() {
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    changed.wait(lock, [&] { return running == 0; });
  }
};

TEST(Probes, HangingLookupEndsAtTheLimit) {
  ReplyServer server("127.0.0.1", 0, [](const std::string&) { return test::ok200(identity); });
  const std::string base = "http://kasse-pc:" + std::to_string(server.port());
  HeldLookup held;
  net::NameLookup system = net::setNameLookup(held.function());
  // The probe gives up at its limit while the lookup still hangs: it does
  // not wait for it.
  EXPECT_FALSE(ping(base, 300ms).ok);
  auto r = net::get(base + "/login", 200ms, 10, [](int, std::string_view) { return true; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  {
    // Both lookups were asked for (their threads may start late on a busy
    // machine) and neither has been let go yet.
    std::unique_lock<std::mutex> lock(held.mutex);
    held.changed.wait_for(lock, 60s, [&] { return held.running == 2; });
    EXPECT_EQ(held.running, 2);
    EXPECT_EQ(held.hosts, (std::vector<std::string>{"kasse-pc", "kasse-pc"}));
  }
  held.releaseAndWait();
  EXPECT_EQ(server.requests(), 0);

  // A lookup that answers in time: its addresses are used, on the URL's port.
  net::setNameLookup([](const std::string& host) {
    return host == "kasse-pc" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  });
  auto found = ping(base, 3s);
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.name, "Kasse");
  EXPECT_FALSE(ping("http://other-pc:" + std::to_string(server.port()), 3s).ok);  // no address
  net::setNameLookup(std::move(system));
}

// Lookups that hang keep their threads: no more than maxNameLookups run at
// once, a probe that finds no place fails at its own limit without starting
// another, and once the held ones end new lookups are served again.
TEST(Probes, LookupsAtOnceAreCapped) {
  ReplyServer server("127.0.0.1", 0, [](const std::string&) { return test::ok200(identity); });
  const std::string port = std::to_string(server.port());
  const auto head = [](int, std::string_view) { return true; };
  HeldLookup held;
  net::NameLookup system = net::setNameLookup(held.function());

  // Twice as many probes at once as there are places, a name each.
  std::vector<std::string> errors(2 * net::maxNameLookups);
  {
    std::vector<std::thread> probes;
    for (std::size_t i = 0; i < errors.size(); ++i)
      probes.emplace_back([&, i] {
        errors[i] = net::get("http://held-" + std::to_string(i) + ":" + port + "/ping", 1s, 1, head).error;
      });
    for (auto& t : probes) t.join();
  }
  EXPECT_EQ(errors, std::vector<std::string>(errors.size(), "timeout"));
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    held.changed.wait_for(lock, 60s, [&] { return held.running == net::maxNameLookups; });
    EXPECT_EQ(held.running, net::maxNameLookups);
    EXPECT_EQ(held.hosts.size(), std::size_t(net::maxNameLookups));
  }

  // One more alone: it waits out its limit for a place, and looks nothing up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::get("http://over-pc:" + port + "/ping", 300ms, 1, head).error, "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A probe waiting for a place gets one when the held lookups are let go;
  // then more names than there are places are served one after another.
  PingResult waited;
  std::thread waiting([&] { waited = ping("http://kasse-pc:" + port, 60s); });
  // It waits for a place and has looked nothing up before one is free.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       net::lookupsWaiting() != 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(net::lookupsWaiting(), 1);
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    EXPECT_EQ(std::count(held.hosts.begin(), held.hosts.end(), "kasse-pc"), 0);
  }
  held.releaseAndWait();
  waiting.join();
  EXPECT_TRUE(waited.ok);
  for (int i = 0; i < net::maxNameLookups + 4; ++i)
    EXPECT_TRUE(ping("http://again-" + std::to_string(i) + ":" + port, 60s).ok) << i;

  std::lock_guard<std::mutex> lock(held.mutex);
  EXPECT_EQ(held.most, net::maxNameLookups);
  EXPECT_EQ(std::count_if(held.hosts.begin(), held.hosts.end(), [](const std::string& h) { return h == "over-pc"; }),
            0);
  EXPECT_EQ(held.hosts.size(), std::size_t(2 * net::maxNameLookups + 5));
  net::setNameLookup(std::move(system));
}

}  // namespace
}  // namespace kc
