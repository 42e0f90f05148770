/*
 * Tests the launcher's start-up choices in isolation. port() reads www/desktop.flag under a
 * temporary install folder, and logLine appends to launcher.log only when its folder already
 * exists. chooseRole is driven through a Recorder whose callbacks each log one line of text, so
 * the order of actions can be compared with a table. readClient is checked against client.json
 * files in temporary folders, and the install-folder test uses the test binary's own path.
 */
#include "launcher.h"

#include <gtest/gtest.h>

#include <regex>

#include "install.h"
#include "os.h"
#include "support/testutil.h"

namespace kc {
namespace {

TEST(AppPort, FromDesktopFlag) {
  struct Case {
    const char* flag;  // nullptr: no file
    std::int64_t port;
  };
  // The default 8080 is kept unless desktop.flag parses as exactly one JSON object whose port
  // member, in any letter case, is a positive integer. 70000 is returned as it is, and the last
  // duplicate wins.
  const Case cases[] = {
      {nullptr, 8080},
      {R"({"port":9000})", 9000},
      {R"({"PORT":9000})", 9000},
      {R"({"Port":9000,"other":"x"})", 9000},
      {R"({"port":70000})", 70000},
      {R"({"port":"9000"})", 8080},
      {R"({"port":0})", 8080},
      {R"({"port":-1})", 8080},
      {R"({"port":80.5})", 8080},
      {R"({"port":null})", 8080},
      {R"({})", 8080},
      {"", 8080},
      {"not json", 8080},
      {"[9000]", 8080},
      {"\xEF\xBB\xBF{\"port\":9000}", 8080},
      {R"({"port":9000} x)", 8080},
      {R"({"port":1,"port":2})", 2},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder so a flag from an earlier case cannot carry over.
    test::TempDir dir("port");
    if (c.flag) dir.write("www/desktop.flag", c.flag);
    EXPECT_EQ(port(dir.str()), c.port) << (c.flag ? c.flag : "(none)");
  }
}

TEST(LauncherLog, AppendsTimestampedLinesAndNeverCreatesTheFolder) {
  test::TempDir dir("log");
  // Without www/storage/logs the line is dropped and no folder is created.
  logLine(dir.str(), "lost");  // no logs folder yet
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "www"));

  std::filesystem::create_directories(dir.path() / "www" / "storage" / "logs");
  logLine(dir.str(), "server started pid 12 port 8080");
  logLine(dir.str(), "error: caf\xC3\xA9");
  std::string log = test::readText(dir.path() / "www" / "storage" / "logs" / "launcher.log");
  // Each line is a YYYY-MM-DD HH:MM:SS stamp, a space and the event, ending in LF. The two lines
  // must appear in call order with their UTF-8 bytes kept.
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} server started pid 12 port 8080\n)"
                  R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} error: caf\xC3\xA9\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

TEST(InstallFolder, IsTheExecutablesFolder) {
  std::string exe = exePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(home(), parentPath(exe));
  // An empty path gives ".".
  EXPECT_EQ(exeName(""), ".");
  // Only the last path component is kept, lowercased.
  EXPECT_EQ(exeName(std::string("x") + pathSeparator + "KelmorPrint.EXE"), "kelmorprint.exe");
}

// Records which role a start took.
struct Recorder {
  std::vector<std::string> calls;
  ClientRead client;
  // An empty Error (the table's {}) leads to no log or alert; a message is logged and shown.
  Error startResult;

  Roles roles() {
    Roles r;
    r.printHelper = [this](const std::string& h, const std::string& exe, const std::string& arg) {
      calls.push_back("printHelper " + h + " " + exe + " [" + arg + "]");
    };
    r.readClient = [this](const std::string&) {
      calls.push_back("readClient");
      return client;
    };
    r.runClient = [this](const std::string&, const std::string& mode, const std::string& addr, std::int64_t port,
                         const std::string& name) {
      calls.push_back("runClient " + mode + " " + addr + " " + std::to_string(port) + " " + name);
    };
    r.stopServer = [this](const std::string&) { calls.push_back("stopServer"); };
    r.startServer = [this](const std::string&, std::int64_t port) {
      calls.push_back("startServer " + std::to_string(port));
      return startResult;
    };
    r.openWindow = [this](const std::string& url) { calls.push_back("openWindow " + url); };
    r.startHelper = [this](const std::string& exe) { calls.push_back("startHelper " + exe); };
    r.alert = [this](std::string_view title, std::string_view text) {
      calls.push_back("alert " + std::string(title) + ": " + std::string(text));
    };
    r.logLine = [this](const std::string&, std::string_view event) { calls.push_back("log " + std::string(event)); };
    return r;
  }
};

// A KelmorPrint.exe executable or the --print-helper argument goes to the print helper before any
// client file is read. --stop only stops the server, and --server starts the server and helper
// without a window. --client runs the client, using 8080 when the settings are invalid. An empty
// argument reads the client file first and runs the client when it is valid. Any other argument,
// such as a different case or a single dash, skips the file and serves with a window.
TEST(RoleChoice, PrecedenceTable) {
  const std::string exe = std::string("C:") + pathSeparator + "KelmorCloud.exe";
  const std::string printExe = std::string("C:") + pathSeparator + "KelmorPrint.exe";
  // The invalid record has mode Client and port 0. runClient still gets its address and name, but
  // with mode client and port 8080.
  ClientRead valid{{"client", "http://10.0.0.5:8080", 8081, "Bar"}, true};
  ClientRead invalid{{"Client", "http://10.0.0.5:8080", 0, "Bar"}, false};
  const std::string port9000 = "http://127.0.0.1:9000/";
  struct Case {
    std::string exe, arg;
    ClientRead client;
    Error start;
    std::vector<std::string> calls;
  };
  // When the server fails to start after --server, the helper still starts. After a plain start
  // the failure ends the start with no window and no helper.
  const Case cases[] = {
      {exe, "", {}, {}, {"readClient", "startServer 9000", "openWindow " + port9000, "startHelper " + exe}},
      {exe, "--print-helper", valid, {}, {"printHelper H " + exe + " [--print-helper]"}},
      {printExe, "--server", {}, {}, {"printHelper H " + printExe + " [--server]"}},
      {printExe, "", valid, {}, {"printHelper H " + printExe + " []"}},
      {exe, "--client", {}, {}, {"readClient", "runClient client  8080 "}},
      {exe, "--client", invalid, {}, {"readClient", "runClient client http://10.0.0.5:8080 8080 Bar"}},
      {exe, "--client", valid, {}, {"readClient", "runClient client http://10.0.0.5:8080 8081 Bar"}},
      {exe, "", valid, {}, {"readClient", "runClient client http://10.0.0.5:8080 8081 Bar"}},
      {exe, "", invalid, {}, {"readClient", "startServer 9000", "openWindow " + port9000, "startHelper " + exe}},
      {exe, "--stop", valid, {}, {"stopServer"}},
      {exe, "--server", valid, {}, {"startServer 9000", "startHelper " + exe}},
      {exe,
       "--server",
       {},
       "port 9000 is used by another program",
       {"startServer 9000", "log error: port 9000 is used by another program",
        "alert KelmorMabu: Could not start: port 9000 is used by another program", "startHelper " + exe}},
      {exe,
       "",
       {},
       "boom",
       {"readClient", "startServer 9000", "log error: boom", "alert KelmorMabu: Could not start: boom"}},
      {exe, "--Server", valid, {}, {"startServer 9000", "openWindow " + port9000, "startHelper " + exe}},
      {exe, "--STOP", {}, {}, {"startServer 9000", "openWindow " + port9000, "startHelper " + exe}},
      {exe, "-server", {}, {}, {"startServer 9000", "openWindow " + port9000, "startHelper " + exe}},
      {"", "", {}, {}, {"readClient", "startServer 9000", "openWindow " + port9000, "startHelper "}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.client = c.client;
    rec.startResult = c.start;
    // "H" is passed as the install folder and 9000 as the port; the expected printHelper and
    // openWindow lines echo them.
    chooseRole(rec.roles(), "H", 9000, c.exe, c.arg);
    EXPECT_EQ(rec.calls, c.calls) << "exe " << c.exe << " arg [" << c.arg << "]";
  }
}

TEST(ClientSettings, ValidOnlyWithModeClient) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t port;
  };
  // A record is valid only when mode is exactly client. On a valid record a port of 0 reads as
  // 8080, and an invalid file leaves the port at 0.
  const Case cases[] = {
      {R"({"mode":"client","address":"http://10.0.0.2:8080","port":0,"name":"K"})", true, 8080},
      {R"({"mode":"client","port":9000})", true, 9000},
      {R"({"mode":"Client"})", false, 0},
      {R"({"mode":" client"})", false, 0},
      {R"({"mode":"client","port":"9000"})", false, 0},
      {R"({"mode":"client"} x)", false, 0},
      {"\xEF\xBB\xBF{\"mode\":\"client\"}", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir("client");
    dir.write("client.json", c.text);
    ClientRead r = readClient(dir.str());
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(r.conf.Port, c.port) << c.text;
  }
  test::TempDir none("client");
  // A folder with no client.json gives an invalid read.
  EXPECT_FALSE(readClient(none.str()).valid);
}

}  // namespace
}  // namespace kc
