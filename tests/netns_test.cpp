// The client role against a small network of its own: two namespaces joined
// by a veth pair, 10.77.0.0/24, nothing routed out. The servers' namespace
// treats every host of the block as its own, so hosts without a server
// refuse at once.
#include "support/netns.h"

#include <gtest/gtest.h>

#include "json.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "client.h"
#include "discovery.h"
#include "os.h"
#include "support/replyserver.h"
#include "support/testutil.h"

namespace kc {

void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.addr << ", " << f.name << "}"; }

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Netns;
using test::ReplyServer;

std::string reply(const std::string& name) { return R"({"app":"kelmor-cloud","desktop":true,"name":")" + name + "\"}"; }

// Client namespace (10.77.0.2) and servers' namespace (every other host).
class Lan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without namespaces these tests must not run at all: they would reach
    // the real network.
    ASSERT_TRUE(client_.ok()) << "cannot create a network namespace: " << client_.error();
    ASSERT_TRUE(servers_.ok()) << servers_.error();
    bool ok = client_.ip({"link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", servers_.name()}) &&
              client_.ip({"addr", "add", "10.77.0.2/24", "dev", "vc"}) && client_.ip({"link", "set", "vc", "up"}) &&
              servers_.ip({"addr", "add", "10.77.0.1/24", "dev", "vs"}) && servers_.ip({"link", "set", "vs", "up"}) &&
              servers_.ip({"route", "add", "local", "10.77.0.0/24", "dev", "lo"}) &&
              servers_.ip({"route", "add", "10.77.0.2/32", "dev", "vs", "table", "local"});
    ASSERT_TRUE(ok) << client_.error() << servers_.error();
  }

  void TearDown() override { hosts_.clear(); }

  ReplyServer& serve(int host, ReplyServer::Handler h, std::uint16_t port = 8080) {
    std::unique_ptr<ReplyServer> s;
    bool entered = servers_.run([&] { s = std::make_unique<ReplyServer>("10.77.0." + std::to_string(host), port, h); });
    EXPECT_TRUE(entered);
    EXPECT_TRUE(s && s->listening()) << host;
    hosts_.push_back(std::move(s));
    return *hosts_.back();
  }
  ReplyServer& serveName(int host, const std::string& name) {
    return serve(host, [name](const std::string&) { return test::ok200(reply(name)); });
  }

  Netns client_{"cli"};
  Netns servers_{"srv"};
  std::vector<std::unique_ptr<ReplyServer>> hosts_;
};

// The Linux build of the launcher, copied into an install folder of its own,
// with a browser stand-in first on PATH under the first name looked for.
class LauncherInLan : public Lan {
 protected:
  void SetUp() override {
    Lan::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_.path() / "install");
    fs::create_directories(dir_.path() / "local");
    fs::create_directories(dir_.path() / "pf");
    fs::copy_file(KC_LAUNCHER_EXE, exe());
    fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(KC_BROWSER_ECHO, bin / "microsoft-edge");
    browserRecord_ = bin / "microsoft-edge.json";
  }

  fs::path exe() const { return dir_.path() / "install" / "KelmorCloud"; }
  fs::path clientJson() const { return dir_.path() / "install" / "client.json"; }

  // Runs the launcher in the client's namespace; its standard error is kept.
  void launch(const std::string& arg) {
    std::vector<std::string> args = client_.exec();
    for (std::string a :
         {std::string("timeout"), std::string("60"), std::string("env"),
          "ProgramFiles(x86)=" + test::utf8(dir_.path() / "pf86"), "ProgramFiles=" + test::utf8(dir_.path() / "pf"),
          "LOCALAPPDATA=" + test::utf8(dir_.path() / "local"),
          "PATH=" + test::utf8(dir_.path() / "bin") + ":" + getEnv("PATH").value_or("/usr/bin:/bin"),
          test::utf8(exe())})
      args.push_back(a);
    if (!arg.empty()) args.push_back(arg);
    std::string out = test::utf8(dir_.path() / "stderr");
    auto status = runAndWait({"ip", args, plainStart(), "", std::nullopt, out});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << test::readText(out);
    output_ = test::readText(out);
  }

  // The addresses the browser stand-in was started with (it is not waited
  // for, so give it a moment).
  std::vector<std::string> windows(bool expectOne) {
    for (int i = 0; i < 100 && expectOne && !fs::exists(browserRecord_); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(browserRecord_)) return {};
    std::vector<std::string> out;
    if (auto argv = json::parse(test::readText(browserRecord_)))
      for (const auto& a : argv->items)
        if (a.text.rfind("--app=", 0) == 0) out.push_back(a.text.substr(6));
    return out;
  }

  test::TempDir dir_{"netns"};
  fs::path browserRecord_;
  std::string output_;
};

TEST_F(LauncherInLan, FirstClientStartFindsSavesAndOpens) {
  serveName(9, "K");
  serveName(10, "B");
  serve(20, [](const std::string&) { return test::ok200(R"({"app":"other","desktop":true})"); });
  launch("--client");
  // The first of the text order: .10 before .9.
  EXPECT_EQ(test::readText(clientJson()),
            "{\n  \"mode\": \"client\",\n  \"address\": \"http://10.77.0.10:8080\",\n  \"port\": 8080,\n"
            "  \"name\": \"B\"\n}");
  EXPECT_EQ(windows(true), std::vector<std::string>{"http://10.77.0.10:8080/"});
  for (auto& h : hosts_) EXPECT_EQ(h->requests(), 1);
}

TEST_F(LauncherInLan, SavedAddressThatAnswersNeedsNoScan) {
  auto& saved = serveName(9, "other name");
  auto& more = serveName(10, "B");
  const std::string conf = R"({"mode":"client","address":"http://10.77.0.9:8080","port":8080,"name":"K"})";
  dir_.write("install/client.json", conf);
  launch("");
  EXPECT_EQ(windows(true), std::vector<std::string>{"http://10.77.0.9:8080/"});
  EXPECT_EQ(test::readText(clientJson()), conf);
  EXPECT_EQ(saved.targets(), std::vector<std::string>{"/ping"});
  EXPECT_EQ(more.requests(), 0);
}

TEST_F(LauncherInLan, SavedNameIsPreferred) {
  serveName(9, "K");
  serveName(10, "B");
  serve(20, [](const std::string&) { return test::withStatus(503, reply("K")); });  // the saved address
  dir_.write("install/client.json", R"({"mode":"client","address":"http://10.77.0.20:8080","port":0,"name":"K"})");
  launch("");
  EXPECT_EQ(windows(true), std::vector<std::string>{"http://10.77.0.9:8080/"});
  EXPECT_EQ(test::readText(clientJson()),
            "{\n  \"mode\": \"client\",\n  \"address\": \"http://10.77.0.9:8080\",\n  \"port\": 8080,\n"
            "  \"name\": \"K\"\n}");
}

TEST_F(LauncherInLan, NothingFoundAsksAndCancelLeavesEverything) {
  serve(9, [](const std::string&) { return test::ok200(R"({"app":"kelmor-cloud","desktop":false})"); });
  const std::string conf = R"({"mode":"client","address":"http://10.77.0.9:8080","port":8080,"name":"K"})";
  dir_.write("install/client.json", conf);
  launch("");
  // Without a desktop the box goes to standard error and counts as Cancel.
  EXPECT_NE(output_.find("[KelmorMabu] " + std::string(clientBoxText)), std::string::npos) << output_;
  EXPECT_TRUE(windows(false).empty());
  EXPECT_EQ(test::readText(clientJson()), conf);
  EXPECT_EQ(hosts_[0]->requests(), 2);  // the saved address, then the scan

  fs::remove(clientJson());
  launch("--client");
  EXPECT_TRUE(windows(false).empty());
  EXPECT_FALSE(fs::exists(clientJson()));
}

// runClient itself inside the client's namespace: real localNets, scan and
// probe; the box answers Retry once, and meanwhile the saved address starts
// answering rightly.
TEST_F(Lan, RetryProbesTheSavedAddressAgain) {
  std::atomic<bool> up{false};
  auto& saved =
      serve(20, [&](const std::string&) { return test::ok200(up ? reply("M") : R"({"app":"kelmor-cloud"})"); });
  test::TempDir home("netns-home");
  std::vector<std::string> calls;
  ClientCalls c = productClientCalls();
  c.ask = [&](std::string_view, std::string_view) {
    calls.push_back("ask");
    up = true;
    return true;
  };
  c.openWindow = [&](const std::string& url) { calls.push_back("window " + url); };
  ASSERT_TRUE(client_.run([&] { runClient(home.str(), "client", "http://10.77.0.20:8080", 8080, "", c); }));
  EXPECT_EQ(calls, (std::vector<std::string>{"ask", "window http://10.77.0.20:8080/"}));
  EXPECT_EQ(saved.requests(), 3);  // saved address, scan, saved address again
  EXPECT_FALSE(fs::exists(home.path() / "client.json"));
}

TEST_F(Lan, ScanFromTheClientsOwnAddress) {
  serveName(1, "gateway");
  serveName(254, "Z");
  // A server on the client's own address is never probed.
  std::unique_ptr<ReplyServer> own;
  ASSERT_TRUE(client_.run([&] {
    own =
        std::make_unique<ReplyServer>("10.77.0.2", 8080, [](const std::string&) { return test::ok200(reply("own")); });
  }));
  ASSERT_TRUE(own->listening());
  std::vector<Ipv4> nets;
  std::vector<Found> found;
  ASSERT_TRUE(client_.run([&] {
    nets = localNets();
    found = scan(8080);
  }));
  EXPECT_EQ(nets, (std::vector<Ipv4>{{10, 77, 0, 2}}));
  EXPECT_EQ(found, (std::vector<Found>{{"http://10.77.0.1:8080", "gateway"}, {"http://10.77.0.254:8080", "Z"}}));
  EXPECT_EQ(own->requests(), 0);
}

// Only private addresses of interfaces that are up and not loopback count.
TEST(LocalNetsInNamespace, SkipsWhatIsNotAPrivateNetwork) {
  Netns ns("nets");
  ASSERT_TRUE(ns.ok()) << "cannot create a network namespace: " << ns.error();
  bool ok =
      ns.ip({"link", "add", "a1", "type", "veth", "peer", "name", "a2"}) &&
      ns.ip({"link", "add", "b1", "type", "veth", "peer", "name", "b2"}) &&
      ns.ip({"addr", "add", "10.77.0.2/24", "dev", "a1"}) &&
      ns.ip({"addr", "add", "10.88.0.1/24", "dev", "a2"}) &&  // a2 stays down
      ns.ip({"addr", "add", "169.254.3.4/16", "dev", "b1"}) && ns.ip({"addr", "add", "100.64.5.6/10", "dev", "b1"}) &&
      ns.ip({"addr", "add", "198.51.100.7/24", "dev", "b1"}) && ns.ip({"addr", "add", "172.16.9.9/12", "dev", "b1"}) &&
      ns.ip({"addr", "add", "172.32.0.1/16", "dev", "b1"}) && ns.ip({"addr", "add", "192.168.7.7/25", "dev", "b1"}) &&
      ns.ip({"addr", "add", "fd00::1/64", "dev", "b1"}) && ns.ip({"addr", "add", "10.99.0.1/8", "dev", "lo"}) &&
      ns.ip({"link", "set", "a1", "up"}) && ns.ip({"link", "set", "b1", "up"}) && ns.ip({"link", "set", "b2", "up"});
  ASSERT_TRUE(ok) << ns.error();
  std::vector<Ipv4> nets;
  ASSERT_TRUE(ns.run([&] { nets = localNets(); }));
  EXPECT_EQ(nets, (std::vector<Ipv4>{{10, 77, 0, 2}, {172, 16, 9, 9}, {192, 168, 7, 7}}));
}

}  // namespace
}  // namespace kc
