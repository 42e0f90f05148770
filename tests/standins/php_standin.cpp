// Stands in for php.exe: records how it was started (arguments, working
// folder, environment) in record.json beside itself, writes one line to each
// output stream, then serves GET /login and GET /ping on the -S address.
//   KC_PHP_MODE=exit      ends at once with status 3 (a PHP that cannot start)
//   KC_PHP_LIFETIME=secs  ends by itself after that long (default 120)
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "os.h"
#include "standin_main.h"
#ifdef _WIN32
#include <windows.h>

#include "wintext.h"
#else
#include <unistd.h>
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int run(const std::vector<std::string>& argv) {
  std::string listen;
  // The loop does not stop at the first match, so the value after the last "-S" wins. The i + 1
  // bound keeps a trailing "-S" with no value from being read.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-S") listen = argv[i + 1];

  // The u8string holds char8_t, so it is copied byte by byte into a std::string before quoting.
  auto cwd = std::filesystem::current_path().u8string();
  std::string rec = "{\"args\":[";
  for (std::size_t i = 1; i < argv.size(); ++i) rec += (i > 1 ? "," : "") + kc::json::quote(argv[i]);
  rec += "],\"cwd\":" + kc::json::quote(std::string(cwd.begin(), cwd.end()));
  rec += ",\"pid\":" + std::to_string(
#ifdef _WIN32
                           GetCurrentProcessId()
#else
                           getpid()
#endif
                       );
  rec += ",\"env\":[";
  bool first = true;
  // Every inherited entry is recorded, so a test can check both what was replaced and what was
  // kept.
  for (const auto& e : kc::environment()) {
    rec += (first ? "" : ",") + kc::json::quote(e);
    first = false;
  }
  rec += "]}";
  (void)kc::writeFile(kc::joinPath({kc::parentPath(kc::exePath()), "record.json"}), rec);

  // The two fixed lines let a test see where PHP's output and error streams ended up. Each is
  // flushed at once, so it survives an early exit.
  std::fputs("php stand-in: output\n", stdout);
  std::fflush(stdout);
  std::fputs("php stand-in: errors\n", stderr);
  std::fflush(stderr);

  auto mode = kc::getEnv("KC_PHP_MODE");
  // Exit mode returns only after the record and the output lines are written.
  if (mode && *mode == "exit") return 3;
  int lifetime = 120;
  // atoi gives 0 for text that is not a number, so such a value ends the process at once.
  if (auto l = kc::getEnv("KC_PHP_LIFETIME")) lifetime = std::atoi(l->c_str());
  // The detached thread ends the process even while the main loop is blocked in accept. _Exit runs
  // no destructors and no atexit handlers.
  std::thread([lifetime] {
    std::this_thread::sleep_for(std::chrono::seconds(lifetime));
    std::_Exit(0);
  }).detach();

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 2;
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon), ec),
                   std::uint16_t(std::atoi(listen.substr(colon + 1).c_str())));
  if (ec) return 2;
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  // On Windows this option would let another socket bind the same port, so it is set only
  // elsewhere.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    std::fprintf(stderr, "php stand-in: cannot listen on %s\n", listen.c_str());
    return 4;
  }
  // Connections are served one at a time, each closed after its reply. A failed accept just waits
  // for the next one.
  for (;;) {
    tcp::socket s(ioc);
    acceptor.accept(s, ec);
    if (ec) continue;
    asio::streambuf buf;
    // Only the request head is read. Errors are ignored, so a partial head simply falls through to
    // 404.
    asio::read_until(s, buf, "\r\n\r\n", ec);
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string body, status = "404 Not Found";
    // The trailing space makes "/login" match only as a whole path; "/loginx" or "/login?x" get
    // 404.
    if (head.rfind("GET /login ", 0) == 0) {
      status = "200 OK";
      body = "login page";
    } else if (head.rfind("GET /ping ", 0) == 0) {
      status = "200 OK";
      body = "{\"app\":\"kelmor-cloud\",\"desktop\":true,\"name\":\"stand-in\"}";
    }
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    asio::write(s, asio::buffer(reply), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
}
