/*
 * Tests discovery of the main computer on the local network. It covers ping's verdict on an HTTP
 * reply, its redirects and its single time limit, against ReplyServer instances on loopback that
 * send canned Replies and record each request target. It covers localNetsFrom's choice of
 * addresses from interface lists. It covers scanNetsWith, which calls a Probe for hosts 1 to 254
 * of each block sharing an address's first three bytes and returns the answering bases sorted as
 * text. FakeProbe stands in for the network where only the probed set matters, while loopback
 * servers exercise the real probe end to end.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "support/replyserver.h"
#include "support/testutil.h"

namespace kc {

// Lets gtest print a Found in failure messages as {addr, name}.
void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.addr << ", " << f.name << "}"; }

namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::ReplyServer;

const std::string right = R"({"app":"kelmor-cloud","desktop":true,"name":"Kasse 1"})";

// Written at once, and the connection stays open.
Reply held(std::string now) {
  Reply r;
  r.now = std::move(now);
  r.hold = true;
  return r;
}

TEST(Ping, ReplyRules) {
  struct Case {
    const char* what;
    Reply reply;
    bool ok;
    std::string name;
  };
  // Read from the cases: only status 200 counts. The first JSON value must be an object whose keys
  // match without regard to case, and the last duplicate key wins. app must equal the lowercase
  // text exactly, and desktop must be literal true. name may be absent or null but not another
  // type. Text after the object is ignored, and a leading byte-order mark fails.
  const Case cases[] = {
      {"right", test::ok200(right), true, "Kasse 1"},
      {"no name", test::ok200(R"({"app":"kelmor-cloud","desktop":true})"), true, ""},
      {"name null", test::ok200(R"({"app":"kelmor-cloud","desktop":true,"name":null})"), true, ""},
      {"keys in other case", test::ok200(R"({"App":"kelmor-cloud","DESKTOP":true,"Name":"K"})"), true, "K"},
      {"other keys ignored", test::ok200(R"({"app":"kelmor-cloud","desktop":true,"x":[1,{}],"name":"K"})"), true, "K"},
      {"last duplicate counts", test::ok200(R"({"app":"x","APP":"kelmor-cloud","desktop":true})"), true, ""},
      {"last duplicate counts, wrong", test::ok200(R"({"app":"kelmor-cloud","app":"x","desktop":true})"), false, ""},
      {"text after the object", test::ok200(right + "garbage {\"x\":"), true, "Kasse 1"},
      {"white space before", test::ok200(" \t\r\n" + right), true, "Kasse 1"},
      {"not UTF-8 in name", test::ok200("{\"app\":\"kelmor-cloud\",\"desktop\":true,\"name\":\"a\xFF\"}"), true,
       "a\xEF\xBF\xBD"},
      {"app Kelmor-Cloud", test::ok200(R"({"app":"Kelmor-Cloud","desktop":true})"), false, ""},
      {"app with blank", test::ok200(R"({"app":"kelmor-cloud ","desktop":true})"), false, ""},
      {"desktop false", test::ok200(R"({"app":"kelmor-cloud","desktop":false})"), false, ""},
      {"desktop missing", test::ok200(R"({"app":"kelmor-cloud","name":"K"})"), false, ""},
      {"desktop null", test::ok200(R"({"app":"kelmor-cloud","desktop":null})"), false, ""},
      {"desktop text", test::ok200(R"({"app":"kelmor-cloud","desktop":"true"})"), false, ""},
      {"name a number", test::ok200(R"({"app":"kelmor-cloud","desktop":true,"name":5})"), false, ""},
      {"byte-order mark", test::ok200("\xEF\xBB\xBF" + right), false, ""},
      {"empty body", test::ok200(""), false, ""},
      {"array", test::ok200("[" + right + "]"), false, ""},
      {"syntax error", test::ok200(R"({"app":"kelmor-cloud","desktop":tru})"), false, ""},
      {"cut short", test::ok200(R"({"app":"kelmor-cloud","desktop":true)"), false, ""},
      {"status 201", test::withStatus(201, right), false, ""},
      {"status 204", test::withStatus(204, ""), false, ""},
      {"status 500", test::withStatus(500, right), false, ""},
      {"302 without Location", test::withStatus(302, right), false, ""},
      {"chunked",
       test::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"app\r\n" +
                 [] {
                   // The first chunk carries the object's first five bytes; the rest goes in a
                   // second chunk whose size %zx writes in hex, as chunked encoding requires.
                   std::string rest = right.substr(5);
                   char n[16];
                   std::snprintf(n, sizeof n, "%zx", rest.size());
                   return std::string(n) + "\r\n" + rest + "\r\n0\r\n\r\n";
                 }()),
       true, "Kasse 1"},
      {"body to the end of the connection", test::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + right), true,
       "Kasse 1"},
      // The rest of the announced body never comes: only the object is read.
      {"more announced than sent", held("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + right), true, "Kasse 1"},
      {"object in two parts",
       test::raw(
           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(right.size()) + "\r\n\r\n" + right.substr(0, 20),
           100ms, right.substr(20)),
       true, "Kasse 1"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so its request log holds only this probe.
    ReplyServer server("127.0.0.1", 0, [&](const std::string&) { return c.reply; });
    ASSERT_TRUE(server.listening());
    PingResult r = ping(server.base(), 3s);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
    // Exactly one request to /ping: the probe neither retries nor sends any other request.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ping"}) << c.what;
  }
}

// The probe stops reading once the first JSON value is settled: a reply cut
// anywhere by the network must be judged as the whole reply.
TEST(Ping, ReplyCutAnywhereIsJudgedAsTheWhole) {
  const std::string bodies[] = {
      "{\"app\":\"kelmor-cloud\",\"desktop\":true,\"name\":\"K\xC3\xBC"
      "che\"}",
      "{\"app\":\"kelmor-cloud\",\"desktop\":true,\"name\":\"\xF0\x9F\x8D\x95\"}",
      R"({"app":"kelmor-cloud","desktop":true,"name":"\ud800"})",
      R"({"app":"kelmor-cloud","desktop":true,"name":"\ud83c\udf55"})",
      R"({"app":"kelmor-cloud","desktop":true,"name":"a\ud800\u0041"})",
  };
  for (const auto& body : bodies) {
    PingResult whole = checkPingReply(200, body);
    ASSERT_TRUE(whole.ok) << body;
    // The first prefix that pingBodyDone calls complete must be judged exactly like the whole
    // body; shorter prefixes are skipped.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      std::string_view read(body.data(), cut);
      if (!pingBodyDone(200, read)) continue;
      PingResult part = checkPingReply(200, read);
      EXPECT_TRUE(part.ok && part.name == whole.name) << body << " settled after " << cut << " bytes";
      break;
    }
  }
}

TEST(Ping, RequestPathFromTheBase) {
  ReplyServer server("127.0.0.1", 0, [](const std::string&) { return test::ok200(right); });
  ASSERT_TRUE(server.listening());
  // From the expected targets: trailing slashes are dropped from the base before /ping is added,
  // and a path in the base is kept.
  for (std::string base :
       {server.base(), server.base() + "/", server.base() + "///", server.base() + "/app", server.base() + "/app//"})
    EXPECT_TRUE(ping(base, 3s).ok) << base;
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/ping", "/ping", "/ping", "/app/ping", "/app/ping"}));
}

// /hop/N redirects to /hop/N-1; /hop/0 redirects to the right reply.
ReplyServer::Handler chain(const std::string& finalBase) {
  // Odd hops answer 301 and even ones 302, so both codes are followed.
  return [finalBase](const std::string& target) {
    if (target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(target.substr(5));
      std::string next = n == 0 ? finalBase + "/ok" : "/hop/" + std::to_string(n - 1);
      return test::withStatus(n % 2 ? 301 : 302, "", "Location: " + next + "\r\n");
    }
    if (target == "/ok") return test::ok200(right);
    return test::withStatus(404, "");
  };
}

TEST(Ping, RedirectsUpToTenRequests) {
  // Serves only the final /ok; the hops run on each probe's own server, whose last hop points
  // here.
  ReplyServer other("127.0.0.1", 0, chain(""));  // the final reply on another server
  ASSERT_TRUE(other.listening());
  struct Outcome {
    bool ok;
    int requests;  // on both servers
  };
  // probe(n) makes n redirects: /ping answers 307 to other's /ok when n is 1, or else to /hop/n-2,
  // and each hop down to /hop/0 adds one more. That is n + 1 requests; for n = 9 that is /ping,
  // eight hops and /ok, which makes 10.
  auto probe = [&](int redirects) {
    int before = other.requests();
    ReplyServer server("127.0.0.1", 0, [&](const std::string& target) {
      if (target.ends_with("/ping")) {
        std::string first = redirects == 1 ? other.base() + "/ok" : "/hop/" + std::to_string(redirects - 2);
        return test::withStatus(307, "", "Location: " + first + "\r\n");
      }
      return chain(other.base())(target);
    });
    // Starting at /x makes the first target /x/ping, which still ends with /ping.
    bool ok = ping(server.base() + "/x", 5s).ok;
    // other outlives all probes, so its count from before this probe is subtracted.
    return Outcome{ok, server.requests() + other.requests() - before};
  };
  auto one = probe(1);
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.requests, 2);
  auto nine = probe(9);  // ten requests in all
  EXPECT_TRUE(nine.ok);
  EXPECT_EQ(nine.requests, 10);
  auto ten = probe(10);  // an eleventh would be needed
  EXPECT_FALSE(ten.ok);
  EXPECT_EQ(ten.requests, 10);
}

TEST(Ping, RelativeRedirects) {
  // Probed at /a/b/ping; the Location is resolved against that.
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "/a/b/ok"},
      {"./ok", "/a/b/ok"},
      {"../ok", "/a/ok"},
      {"../../../ok", "/ok"},
      {"/ok", "/ok"},
      {"?q=1", "/a/b/ping?q=1"},
      {"c/./d/../ok#frag", "/a/b/c/ok"},
      {"..", "/a/"},
  };
  for (const auto& [location, target] : cases) {
    ReplyServer server("127.0.0.1", 0, [&](const std::string& t) {
      if (t == "/a/b/ping") return test::withStatus(303, "", "Location: " + location + "\r\n");
      return test::ok200(right);
    });
    EXPECT_TRUE(ping(server.base() + "/a/b", 3s).ok) << location;
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/a/b/ping", target})) << location;
  }
}

TEST(Ping, RedirectToAnotherSchemeFails) {
  ReplyServer server("127.0.0.1", 0, [](const std::string&) {
    return test::withStatus(302, "", "Location: https://127.0.0.1:1/ping\r\n");
  });
  EXPECT_FALSE(ping(server.base(), 3s).ok);
  // A single request: the https Location is refused without being followed.
  EXPECT_EQ(server.requests(), 1);
}

TEST(Ping, OneLimitOverTheWholeExchange) {
  // Head at once, the body only after the limit.
  ReplyServer late("127.0.0.1", 0, [](const std::string&) {
    Reply r = test::ok200("");
    // The head with Content-Length goes out at once and the body after 1000 ms, which is beyond
    // 400 ms but within 5 s.
    r.now = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(right.size()) + "\r\n\r\n";
    r.delay = 1000ms;
    r.later = right;
    return r;
  });
  EXPECT_FALSE(ping(late.base(), 400ms).ok);
  EXPECT_TRUE(ping(late.base(), 5s).ok);  // the same within a longer limit

  // Every redirect hop is slow; together they pass the limit.
  ReplyServer slowHops("127.0.0.1", 0, [](const std::string& target) {
    // Every reply, redirect or final, is held back 250 ms, so the 302 and then the 200 need at
    // least 500 ms against a 400 ms limit.
    Reply r = target == "/ok" ? test::ok200(right) : test::withStatus(302, "", "Location: /ok\r\n");
    r.later = std::move(r.now);
    r.now.clear();
    r.delay = 250ms;
    return r;
  });
  EXPECT_FALSE(ping(slowHops.base(), 400ms).ok);

  ReplyServer silent("127.0.0.1", 0, [](const std::string&) { return test::silentReply(); });
  EXPECT_FALSE(ping(silent.base(), 300ms).ok);
}

TEST(Ping, NoServerOrNoUrl) {
  auto port = test::freePort();
  EXPECT_FALSE(ping("http://127.0.0.1:" + std::to_string(port), 3s).ok);  // refused
  // Empty, relative, non-http, out-of-range-port and hostless bases all fail.
  for (const char* base :
       {"", "/", "not a url", "https://127.0.0.1:1", "http://127.0.0.1:70000", "http://127.0.0.1:-1", "http://:8080"})
    EXPECT_FALSE(ping(base, 3s).ok) << base;
}

// Every interface gets the same name; the tests vary only up, loopback and addresses.
NetInterface iface(bool up, bool loopback, std::vector<NetAddress> addrs) {
  return {"if", up, loopback, std::move(addrs)};
}
NetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool prefix = true) {
  return {{a, b, c, d}, prefix};
}
// An IPv4-mapped IPv6 address: ten zero bytes, two 0xFF bytes, then the four IPv4 bytes.
NetAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}

TEST(LocalNets, ClassifiesInterfacesAndAddresses) {
  std::vector<NetInterface> list = {
      iface(true, true, {v4(127, 0, 0, 1), v4(10, 0, 0, 1)}),  // loopback
      iface(false, false, {v4(192, 168, 5, 5)}),               // down
      iface(true, false,
            {v4(192, 168, 1, 23), v4(169, 254, 1, 1), v4(100, 64, 0, 1), v4(8, 8, 8, 8), v4(172, 15, 0, 1),
             v4(172, 16, 0, 1), v4(172, 31, 255, 1), v4(172, 32, 0, 1), v4(192, 169, 0, 1), v4(11, 0, 0, 1),
             v4(10, 9, 9, 9, false)}),
      iface(true, false,
            {mapped(10, 1, 2, 3),
             {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, true},
             {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 10, 0, 0, 2}, true},
             {{10, 0, 0}, true}}),
      iface(true, false, {v4(192, 168, 1, 23)}),  // the same address again
  };
  // Expected: only interfaces that are up and not loopback, and only 10/8, 172.16 to 172.31 and
  // 192.168/16 addresses. 169.254, 100.64, public and neighbouring ranges drop out. A mapped IPv6
  // address counts as its IPv4, while other 16-byte forms and a 3-byte address drop out.
  // Duplicates across interfaces stay, in order.
  EXPECT_EQ(
      localNetsFrom(list),
      (std::vector<Ipv4>{{192, 168, 1, 23}, {172, 16, 0, 1}, {172, 31, 255, 1}, {10, 1, 2, 3}, {192, 168, 1, 23}}));
  EXPECT_TRUE(localNetsFrom({}).empty());
}

// Records every probe without sending anything; the listed bases answer.
struct FakeProbe {
  // Guards the records, because scanNetsWith calls the probe from several workers at once.
  std::mutex m;
  std::multiset<std::string> probed;
  std::set<long long> limits;
  std::map<std::string, std::string> answering;  // base -> name
  Probe fn() {
    return [this](const std::string& base, std::chrono::milliseconds limit) {
      std::lock_guard lock(m);
      limits.insert(limit.count());
      probed.insert(base);
      auto it = answering.find(base);
      return it == answering.end() ? PingResult{} : PingResult{true, it->second};
    };
  }
  // The base URLs of hosts 1 to 254 of one block, minus the listed host numbers: what scanning
  // that block should probe.
  std::multiset<std::string> block(const std::string& prefix, int port, std::set<int> without) {
    std::multiset<std::string> out;
    for (int i = 1; i <= 254; ++i)
      if (!without.count(i)) out.insert("http://" + prefix + std::to_string(i) + ":" + std::to_string(port));
    return out;
  }
};

TEST(ScanNets, ProbesEveryOtherHostOfEachBlockOnce) {
  struct Case {
    std::vector<Ipv4> nets;
    int port;
    std::vector<std::pair<std::string, std::set<int>>> blocks;  // expected: prefix, hosts left out
  };
  const Case cases[] = {
      {{{192, 168, 1, 23}}, 8080, {{"192.168.1.", {23}}}},
      {{{10, 1, 2, 3}}, 8080, {{"10.1.2.", {3}}}},
      {{{192, 168, 1, 200}}, 9000, {{"192.168.1.", {200}}}},
      // Two own addresses in one block: each skips only itself.
      {{{192, 168, 1, 10}, {192, 168, 1, 20}}, 8080, {{"192.168.1.", {}}}},
      // One block reached twice: every base URL once.
      {{{192, 168, 1, 23}, {192, 168, 1, 23}}, 8080, {{"192.168.1.", {23}}}},
      {{{10, 0, 0, 1}, {172, 16, 5, 9}}, 8080, {{"10.0.0.", {1}}, {"172.16.5.", {9}}}},
      // Host numbers 0 and 255 are never probed, also when they are our own.
      {{{10, 0, 0, 0}, {10, 0, 1, 255}}, 8080, {{"10.0.0.", {}}, {"10.0.1.", {}}}},
      // Out-of-range ports are formatted as they are.
      {{{10, 0, 0, 1}}, 70000, {{"10.0.0.", {1}}}},
      {{}, 8080, {}},
  };
  for (const auto& c : cases) {
    FakeProbe fake;
    // Nothing answers, so the result is empty; the multiset makes any base probed twice show up as
    // a mismatch.
    EXPECT_TRUE(scanNetsWith(c.nets, c.port, fake.fn()).empty());
    std::multiset<std::string> expected;
    for (const auto& [prefix, without] : c.blocks) expected.merge(fake.block(prefix, c.port, without));
    EXPECT_EQ(fake.probed, expected) << c.nets.size() << " nets, port " << c.port;
    if (!expected.empty()) {
      // Every probe gets the same 700 ms limit.
      EXPECT_EQ(fake.limits, std::set<long long>{700});
    }
  }
}

TEST(ScanNets, ManyBlocksPassThroughTheBoundedQueue) {
  // More bases than the queue holds: the producer waits for the workers.
  std::vector<Ipv4> nets;
  // Eight blocks of 253 probes each; the one answering host is in the last block, so every base
  // must pass the queue before it is found.
  for (std::uint8_t b = 0; b < 8; ++b) nets.push_back({10, 0, b, 1});
  FakeProbe fake;
  fake.answering["http://10.0.7.254:8080"] = "last";
  EXPECT_EQ(scanNetsWith(nets, 8080, fake.fn()), (std::vector<Found>{{"http://10.0.7.254:8080", "last"}}));
  EXPECT_EQ(fake.probed.size(), 8u * 253u);
}

TEST(ScanNets, AnswersSortedAsText) {
  FakeProbe fake;
  // Inserted out of order; the expected order is plain string order, so .100 precedes .10 and .1,
  // and 10.x precedes 192.x.
  for (int host : {2, 10, 1, 254, 100, 23})
    fake.answering["http://192.168.1." + std::to_string(host) + ":8080"] = "h" + std::to_string(host);
  fake.answering["http://10.0.0.7:8080"] = "";
  auto found = scanNetsWith({{192, 168, 1, 50}, {10, 0, 0, 1}}, 8080, fake.fn());
  std::vector<std::string> order;
  for (const auto& f : found) order.push_back(f.addr + " " + f.name);
  EXPECT_EQ(order, (std::vector<std::string>{"http://10.0.0.7:8080 ", "http://192.168.1.100:8080 h100",
                                             "http://192.168.1.10:8080 h10", "http://192.168.1.1:8080 h1",
                                             "http://192.168.1.23:8080 h23", "http://192.168.1.254:8080 h254",
                                             "http://192.168.1.2:8080 h2"}));
}

// Servers on chosen loopback addresses stand for the hosts of a block. The
// probes are the real ones with three times the scan's limit, so that a
// loaded machine (Wine, parallel tests) still gets every right answer in
// time; the 700 ms itself is checked above and in the probe tests.
TEST(ScanNets, LoopbackBlock) {
  const Probe roomyPing = [](const std::string& base, std::chrono::milliseconds limit) {
    return ping(base, 3 * limit);
  };
  // All servers share one port on different 127.0.0.x addresses, as a scan probes a single port
  // across the block.
  const auto port = test::freePort();
  auto answer = [](std::string name) {
    return [name](const std::string&) {
      return test::ok200(R"({"app":"kelmor-cloud","desktop":true,"name":")" + name + "\"}");
    };
  };
  auto at = [&](int host) { return "127.0.0." + std::to_string(host); };
  std::vector<std::unique_ptr<ReplyServer>> servers;
  auto add = [&](int host, ReplyServer::Handler h) {
    servers.push_back(std::make_unique<ReplyServer>(at(host), port, std::move(h)));
    ASSERT_TRUE(servers.back()->listening()) << at(host);
  };
  add(1, answer("own"));  // our own address: never probed
  add(2, answer("A"));
  add(10, answer("B"));
  add(100, answer(""));
  // Hosts 5 to 8 answer with another app, an error status, too late or never; each still gets
  // exactly one request.
  add(5, [](const std::string&) { return test::ok200(R"({"app":"other","desktop":true})"); });
  add(6, [](const std::string&) { return test::withStatus(404, right); });
  add(7, [&](const std::string&) {  // answers rightly, but too late
    Reply r;
    r.later = test::ok200(right).now;
    // 4 s exceeds 3 × 700 ms = 2100 ms, so even the roomy probe misses this answer.
    r.delay = 4s;
    return r;
  });
  add(8, [](const std::string&) { return test::silentReply(); });

  std::string p = ":" + std::to_string(port);
  // Only hosts 100, 10 and 2 qualify, in text order; host 1 is our own address and is skipped.
  EXPECT_EQ(scanNetsWith({{127, 0, 0, 1}}, port, roomyPing),
            (std::vector<Found>{
                {"http://127.0.0.100" + p, ""}, {"http://127.0.0.10" + p, "B"}, {"http://127.0.0.2" + p, "A"}}));
  EXPECT_EQ(servers[0]->requests(), 0);
  for (std::size_t i = 1; i < servers.size(); ++i) EXPECT_EQ(servers[i]->requests(), 1) << i;

  // Two own addresses in one block: the other one is probed like any host.
  // The same block twice: probed once.
  EXPECT_EQ(scanNetsWith({{127, 0, 0, 1}, {127, 0, 0, 2}, {127, 0, 0, 1}}, port, roomyPing),
            (std::vector<Found>{{"http://127.0.0.100" + p, ""},
                                {"http://127.0.0.10" + p, "B"},
                                {"http://127.0.0.1" + p, "own"},
                                {"http://127.0.0.2" + p, "A"}}));
  // Every other count rises by exactly one, so repeating the block added no probes.
  EXPECT_EQ(servers[0]->requests(), 1);
  for (std::size_t i = 1; i < servers.size(); ++i) EXPECT_EQ(servers[i]->requests(), 2) << i;
}

#ifdef _WIN32
// This machine has no private address: the adapters are listed through
// GetAdaptersAddresses and the scan ends without a probe.
TEST(LocalNets, AdaptersOfThisMachine) {
  // The adapter list must hold at least one IPv4 address on an interface that is up and not
  // loopback.
  auto list = listInterfaces();
  ASSERT_FALSE(list.empty());
  bool anyV4 = false;
  for (const auto& i : list)
    for (const auto& a : i.addrs) anyV4 |= a.bytes.size() == 4 && i.up && !i.loopback;
  EXPECT_TRUE(anyV4);
  auto nets = localNets();
  // A private address here would make scan() probe a real network.
  ASSERT_TRUE(nets.empty()) << "this machine has a private address; not scanning";
  // With no private address there is no block to scan, so any port gives an empty result.
  EXPECT_TRUE(scan(test::freePort()).empty());
}
#endif

}  // namespace
}  // namespace kc
