/*
 * Tests the client side in three parts: the fixed message-box text, the six-line JSON text that
 * clientText builds and saveClient writes, and runClient's sequence of decisions. runClient is
 * driven through a ClientCalls set of fakes built by Script. Script logs each call as one string
 * and returns canned ping results, scan lists and Retry or Cancel answers. Each runClient case
 * compares the complete call log, so the order of calls counts as much as their content. The file
 * tests use a temporary folder to check that saving overwrites the old file and that a failed save
 * leaves nothing behind.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/testutil.h"

namespace kc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ClientBox, TextIsExact) {
  EXPECT_EQ(clientBoxTitle, "KelmorMabu");
  // Only the length and two fragments are pinned here; Script's ask fake compares the whole text
  // byte for byte on every box.
  EXPECT_EQ(clientBoxText.size(), 243u);
  EXPECT_TRUE(clientBoxText.starts_with("The main KelmorMabu computer was not found on this network.\n\n1. "));
  EXPECT_NE(clientBoxText.find("must be \"Private\".\n\nTry again?"), std::string_view::npos);
}

TEST(ClientFile, SixLinesExactly) {
  // Each key sits on its own line in the fixed order mode, address, port, name, and the port is
  // printed as a bare integer.
  EXPECT_EQ(clientText({"client", "http://192.168.1.9:8080", 8080, "Kasse"}),
            "{\n  \"mode\": \"client\",\n  \"address\": \"http://192.168.1.9:8080\",\n  \"port\": 8080,\n"
            "  \"name\": \"Kasse\"\n}");
  // A default-constructed config still writes all four keys, with empty strings and port 0.
  EXPECT_EQ(clientText({}), "{\n  \"mode\": \"\",\n  \"address\": \"\",\n  \"port\": 0,\n  \"name\": \"\"\n}");
  EXPECT_EQ(
      clientText({"client", "", -9223372036854775807LL - 1, "Fish & Chips <1> \"q\" \\ \n\t\x01\xE2\x80\xA8 \xFF"}),
      "{\n  \"mode\": \"client\",\n  \"address\": \"\",\n  \"port\": -9223372036854775808,\n"
      "  \"name\": \"Fish \\u0026 Chips \\u003c1\\u003e \\\"q\\\" \\\\ \\n\\t\\u0001\\u2028 \\ufffd\"\n}");
}

TEST(ClientFile, SaveReplacesTheFileAndReadsBack) {
  test::TempDir dir("client");
  // The old file is longer and in another mode, so the new text must replace it entirely, not
  // merely overwrite its start.
  dir.write("client.json",
            "{\"mode\":\"server\",\"address\":\"http://old\",\"port\":1,\"name\":\"much longer old name\"}");
  saveClient(dir.str(), "client", "http://10.0.0.7:9000", 9000, "K&K");
  EXPECT_EQ(test::readText(dir.path() / "client.json"),
            "{\n  \"mode\": \"client\",\n  \"address\": \"http://10.0.0.7:9000\",\n  \"port\": 9000,\n"
            "  \"name\": \"K\\u0026K\"\n}");
  ClientRead r = readClient(dir.str());
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.conf.Address, "http://10.0.0.7:9000");
  EXPECT_EQ(r.conf.Port, 9000);
  EXPECT_EQ(r.conf.Name, "K&K");
  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  // A temporary or backup file left beside client.json would show up in this listing.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(test::utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"client.json"});
}

TEST(ClientFile, FailedSaveIsSilent) {
  test::TempDir dir("client");
  // The parent folder does not exist; saveClient must neither throw nor create it.
  saveClient(test::utf8(dir.path() / "missing" / "folder"), "client", "http://10.0.0.7:8080", 8080, "");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// Every call runClient makes, in order, with canned answers.
struct Script {
  // Each entry reads as "ping base limit-ms", "scan port", "window url", "ask" or "save home mode
  // address port name".
  std::vector<std::string> calls;
  std::map<std::string, PingResult> pings;  // base -> answer
  std::vector<std::vector<Found>> scans;    // one per scan; then empty
  std::vector<bool> answers;                // one per box; then Cancel
  ClientCalls fakes() {
    ClientCalls c;
    c.ping = [this](const std::string& base, std::chrono::milliseconds limit) {
      calls.push_back("ping " + base + " " + std::to_string(limit.count()));
      auto it = pings.find(base);
      // An unlisted base gets a default PingResult, which counts as no answer.
      return it == pings.end() ? PingResult{} : it->second;
    };
    c.scan = [this](std::int64_t port) {
      calls.push_back("scan " + std::to_string(port));
      std::vector<Found> r;
      // Scan results are used front first; once the list is used up, every further scan finds
      // nothing.
      if (!scans.empty()) {
        r = scans.front();
        scans.erase(scans.begin());
      }
      return r;
    };
    c.openWindow = [this](const std::string& url) { calls.push_back("window " + url); };
    c.ask = [this](std::string_view title, std::string_view text) {
      EXPECT_EQ(title, clientBoxTitle);
      EXPECT_EQ(text, clientBoxText);
      calls.push_back("ask");
      // With no answers left, the box counts as Cancel.
      bool retry = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return retry;
    };
    c.saveClient = [this](const std::string& home, const std::string& mode, const std::string& address,
                          std::int64_t port, const std::string& name) {
      calls.push_back("save " + home + " " + mode + " " + address + " " + std::to_string(port) + " " + name);
    };
    return c;
  }
};

TEST(RunClient, StateTable) {
  const std::string a9 = "http://192.168.1.9:8080", a10 = "http://192.168.1.10:8080";
  // The scan result lists a10 before a9, so a case picks a9 only when the saved name leads there.
  const std::vector<Found> two = {{a10, "B"}, {a9, "K"}};
  struct Case {
    const char* what;
    std::string address, name;
    std::int64_t port;
    std::map<std::string, PingResult> pings;
    std::vector<std::vector<Found>> scans;
    std::vector<bool> answers;
    std::vector<std::string> calls;
  };
  // Read from the expectations: a saved address is pinged with a 3000 ms limit and, if it answers,
  // opened with "/" appended, whatever name it reports, and nothing is saved. Otherwise the given
  // port is scanned; the last entry with exactly the saved name, or else the first entry, is saved
  // and opened. An empty scan shows the box, and Retry starts over from the ping.
  const Case cases[] = {
      {"saved address answers, other name: no scan, no save",
       a9,
       "K",
       8080,
       {{a9, {true, "Z"}}},
       {},
       {},
       {"ping " + a9 + " 3000", "window " + a9 + "/"}},
      {"saved address with a trailing slash",
       a9 + "/",
       "",
       8080,
       {{a9 + "/", {true, ""}}},
       {},
       {},
       {"ping " + a9 + "/ 3000", "window " + a9 + "//"}},
      {"no address: scan, first entry",
       "",
       "",
       8080,
       {},
       {two},
       {},
       {"scan 8080", "save H client " + a10 + " 8080 B", "window " + a10 + "/"}},
      {"saved address silent, the saved name preferred",
       "http://192.168.1.50:8080",
       "K",
       8080,
       {},
       {two},
       {},
       {"ping http://192.168.1.50:8080 3000", "scan 8080", "save H client " + a9 + " 8080 K", "window " + a9 + "/"}},
      {"name compared exactly",
       "",
       "k",
       8080,
       {},
       {two},
       {},
       {"scan 8080", "save H client " + a10 + " 8080 B", "window " + a10 + "/"}},
      {"two of the saved name: the later wins",
       "",
       "K",
       8080,
       {},
       {{{a10, "K"}, {"http://192.168.1.2:8080", "X"}, {a9, "K"}}},
       {},
       {"scan 8080", "save H client " + a9 + " 8080 K", "window " + a9 + "/"}},
      {"address on another port than the scan",
       "http://192.168.1.9:7000",
       "",
       9000,
       {},
       {{{"http://192.168.1.9:9000", ""}}},
       {},
       {"ping http://192.168.1.9:7000 3000", "scan 9000", "save H client http://192.168.1.9:9000 9000 ",
        "window http://192.168.1.9:9000/"}},
      {"nothing found, Cancel", a9, "K", 8080, {}, {}, {false}, {"ping " + a9 + " 3000", "scan 8080", "ask"}},
      {"nothing found, Retry, then the saved address answers",
       a9,
       "K",
       8080,
       {},
       {},
       {true},
       {"ping " + a9 + " 3000", "scan 8080", "ask", "ping " + a9 + " 3000", "scan 8080", "ask"}},
      {"Retry twice, found on the third scan",
       "",
       "",
       8080,
       {},
       {{}, {}, {{a9, "K"}}},
       {true, true},
       {"scan 8080", "ask", "scan 8080", "ask", "scan 8080", "save H client " + a9 + " 8080 K", "window " + a9 + "/"}},
  };
  for (const auto& c : cases) {
    Script s;
    s.pings = c.pings;
    s.scans = c.scans;
    s.answers = c.answers;
    // Home "H" and mode "client" are fixed, so they appear in every expected save line.
    runClient("H", "client", c.address, c.port, c.name, s.fakes());
    EXPECT_EQ(s.calls, c.calls) << c.what;
  }
}

// The ask fake is wrapped so that the saved address starts answering only once the box is shown;
// Retry must then ping it again, not only scan again.
TEST(RunClient, RetryProbesTheSavedAddressAgain) {
  // The main computer comes up while the box is open.
  Script s;
  const std::string saved = "http://10.0.0.2:8080";
  s.answers = {true};
  ClientCalls c = s.fakes();
  // The original fake is kept so that logging and the canned answers still work inside the
  // wrapper.
  auto ask = c.ask;
  c.ask = [&](std::string_view t, std::string_view x) {
    s.pings[saved] = {true, "M"};
    return ask(t, x);
  };
  runClient("H", "client", saved, 8080, "", c);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"ping " + saved + " 3000", "scan 8080", "ask", "ping " + saved + " 3000",
                                               "window " + saved + "/"}));
}

}  // namespace
}  // namespace kc
