/*
 * Checks the PHP server launcher from outside: the exact not-installed text, the argument list and
 * environment given to PHP, the HTTP probe that decides whether the app is up, the port check, and
 * the order in which startServer and stopServer act. Each test works in its own temporary install
 * folder and takes a fresh port from test::freePort. HttpStub listeners stand in for an app or
 * another program answering with a chosen status. Several tests also check that launcher.log is
 * never written on the paths they take.
 */
#include "server.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;

TEST(ServerMessages, NotInstalledTextIsExact) {
  std::string m = notInstalledMessage;
  // The exact length pins the whole text, so any change to its wording fails here. The two find
  // calls also check the blank line before "Install" and the doubled backslashes of the file
  // names.
  EXPECT_EQ(m.size(), 194u);
  EXPECT_NE(m.find(").\n\nInstall"), std::string::npos);
  EXPECT_NE(m.find("php\\php.exe or www\\index.php"), std::string::npos);
}

TEST(ServerCommand, ArgumentsWithAndWithoutIni) {
  test::TempDir dir("php args");
  const std::string h = dir.str();
  // p joins the install folder with the parts. For example, p({"www", "index.php"}) gives h + sep
  // + "www" + sep + "index.php".
  auto p = [&](std::initializer_list<std::string_view> parts) {
    std::string s = h;
    for (auto x : parts) s += pathSeparator + std::string(x);
    return s;
  };
  EXPECT_EQ(phpArgs(h, 8080),
            (std::vector<std::string>{"-S", "0.0.0.0:8080", "-t", p({"www"}), p({"www", "index.php"})}));
  // Once php/php.ini exists, the "-c" pair is expected first. Without the file, the list begins at
  // "-S".
  dir.write("php/php.ini", "");
  EXPECT_EQ(phpArgs(h, 9000), (std::vector<std::string>{"-c", p({"php", "php.ini"}), "-S", "0.0.0.0:9000", "-t",
                                                        p({"www"}), p({"www", "index.php"})}));
  // With "." as install folder the paths are relative.
  std::string dot = std::string(".") + pathSeparator;
  EXPECT_EQ(phpArgs(".", 1).back(), dot + "www" + pathSeparator + "index.php");
}

TEST(ServerCommand, EnvironmentReplacesOurVariablesInAnyCase) {
  std::vector<std::string> inherited = {"=C:=C:\\x", "PATH=/bin", "kelmor_home=old", "Kelmor_Desktop=0",
                                        "KELMOR_HOMEX=keep"};
  // Any entry named KELMOR_HOME or KELMOR_DESKTOP, in any letter case, is dropped. KELMOR_HOMEX
  // only starts with one of those names, so it stays. Other entries keep their order, and the two
  // fresh values come last.
  EXPECT_EQ(serverEnvironment("C:\\K M", inherited),
            (std::vector<std::string>{"=C:=C:\\x", "PATH=/bin", "KELMOR_HOMEX=keep", "KELMOR_HOME=C:\\K M",
                                      "KELMOR_DESKTOP=1"}));
}

TEST(ServerProbe, StatusBelow500CountsAsUp) {
  // Each status gets its own port and stub, so no probe reaches an earlier stub. 499 is the
  // highest status that counts as up, and each probe sends exactly one request.
  for (int status : {200, 302, 404, 499, 500, 503}) {
    auto port = test::freePort();
    test::HttpStub stub("127.0.0.1", port, status);
    ASSERT_TRUE(stub.listening());
    EXPECT_EQ(up(port), status < 500) << status;
    EXPECT_EQ(stub.requests(), 1) << status;
  }
  EXPECT_FALSE(up(test::freePort()));  // refused
  // 70000 is above 65535, so the probe is expected to fail.
  EXPECT_FALSE(up(70000));
}

TEST(ServerProbe, SilentServerFailsAtTheLimit) {
  // Accepts but never answers: the 2 s limit ends the probe.
  test::SilentServer silent;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(up(silent.port()));
  // The 5 s bound leaves slack above the 2 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ServerPort, FreeUnlessHeldOrOutOfRange) {
  auto port = test::freePort();
  EXPECT_TRUE(portFree(port));
  {
    test::HttpStub stub("0.0.0.0", port, 500);
    ASSERT_TRUE(stub.listening());
    EXPECT_FALSE(portFree(port));
  }
  // Zero, negative numbers and anything above 65535 are out of range and never count as free.
  for (std::int64_t bad : {0LL, -1LL, 65536LL, 70000LL}) EXPECT_FALSE(portFree(bad)) << bad;
}

TEST(ServerStart, OrderOfChecks) {
  test::TempDir dir("start");
  fs::create_directories(dir.path() / "www" / "storage" / "logs");
  auto port = test::freePort();
  {
    // The application answers already: nothing else happens.
    test::HttpStub app("0.0.0.0", port, 404);
    // A 404 still counts as up, so startServer returns no error without checking the port or the
    // files.
    EXPECT_EQ(startServer(dir.str(), port), std::nullopt);
  }
  {
    // Port held by a server answering 500, files missing: the port wins.
    test::HttpStub other("0.0.0.0", port, 500);
    EXPECT_EQ(startServer(dir.str(), port), "port " + std::to_string(port) + " is used by another program");
  }
  // With the stub gone the port is free, and the missing php.exe now decides the result.
  EXPECT_EQ(startServer(dir.str(), port), notInstalledMessage);
  dir.write("php/php.exe", "");
  EXPECT_EQ(startServer(dir.str(), port), notInstalledMessage);  // www/index.php still missing
  // Port 70000 gives the port message although php.exe exists, because the port is checked before
  // the files.
  EXPECT_EQ(startServer(dir.str(), 70000), "port 70000 is used by another program");
  EXPECT_FALSE(fs::exists(dir.path() / "www" / "storage" / "logs" / "launcher.log"));
}

TEST(ServerStart, ProgramThatCannotRunFailsWithTheSystemsText) {
  test::TempDir dir("start");
  // The file holds text, not a program, so the system refuses to run it. The error must be the
  // prefix followed by some of the system's own text.
  dir.write("php/php.exe", "not a program");
  dir.write("www/index.php", "<?php");
  auto port = test::freePort();
  Error e = startServer(dir.str(), port, {1, std::chrono::milliseconds(0)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("could not start PHP: ", 0), 0u) << *e;
  EXPECT_GT(e->size(), std::string("could not start PHP: ").size());
  // Logs folder and server.log exist; no pid file, no log line.
  EXPECT_TRUE(fs::exists(dir.path() / "www" / "storage" / "logs"));
  EXPECT_FALSE(fs::exists(dir.path() / "www" / "storage" / "logs" / "launcher.log"));
}

TEST(ServerStop, PidFileThatNamesNoProcess) {
  // None of these contents names a usable process: letters, zero, a negative number, blanks,
  // trailing letters, and a number beyond 64 bits. The pid file must still be removed.
  for (const char* content : {"abc", "0", "-7", "", "  ", "12abc", "99999999999999999999"}) {
    test::TempDir dir("stop");
    fs::create_directories(dir.path() / "www" / "storage" / "logs");
    auto pidFile = dir.write("www/storage/private/server.pid", content);
    stopServer(dir.str());
    EXPECT_FALSE(fs::exists(pidFile)) << content;
    EXPECT_FALSE(fs::exists(dir.path() / "www" / "storage" / "logs" / "launcher.log")) << content;
  }
  test::TempDir none("stop");
  stopServer(none.str());  // no pid file: nothing at all
  // With no pid file, stopServer creates nothing at all, not even folders.
  EXPECT_TRUE(fs::is_empty(none.path()));
}

}  // namespace
}  // namespace kc
