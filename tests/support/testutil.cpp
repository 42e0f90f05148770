/*
 * Implements the shared test helpers: UTF-8 path conversion, self-removing temporary folders, file
 * reading, base64, environment edits and small TCP servers. HttpStub answers each request on a
 * blocking thread with a fixed status and body and is stopped by one last connection of its own;
 * SilentServer only listens. On POSIX, tightenAddressSpace saves the current address-space limit
 * in a file-scope variable that looseAddressSpace puts back, so the two are called in that order.
 */
#include "testutil.h"

#include "os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/resource.h>
#endif

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace kc::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

TempDir::TempDir(std::string_view hint) {
  std::random_device rd;
  // create_directory returns false when the name already exists, and the loop then tries another
  // random number.
  for (;;) {
    path_ = fs::temp_directory_path() / (std::string(hint) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view rel, std::string_view text) const {
  fs::path p = path_ / fromUtf8(rel);
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened inserts nothing, which leaves an empty string.
  s << in.rdbuf();
  return s.str();
}

std::string besideTest(std::string_view name) {
  std::string path = kc::joinPath({kc::parentPath(kc::exePath()), name});
#ifdef _WIN32
  path += ".exe";
#endif
  return path;
}

std::string base64(std::string_view data, std::size_t lineBreakAfter) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each step encodes three input bytes as four characters, padding with '=' past the end: "Ma"
  // gives v = 0x4D6100, whose 6-bit parts 19, 22 and 4 map to "TWE", followed by one '='.
  for (std::size_t i = 0, groups = 0; i < data.size(); i += 3) {
    unsigned v = unsigned(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= unsigned(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < data.size()) v |= unsigned(static_cast<unsigned char>(data[i + 2]));
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? table[v & 63] : '=';
    // The break is the four characters backslash, r, backslash, n, ready to sit inside a JSON
    // string.
    if (lineBreakAfter && ++groups % lineBreakAfter == 0) out += "\\r\\n";
  }
  return out;
}

void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // The name is widened byte by byte, which matches its UTF-8 only for ASCII names; the value goes
  // through a path for a UTF-8 to UTF-16 conversion.
  std::wstring n(name.begin(), name.end());
  std::wstring v;
  if (value) {
    fs::path p = fromUtf8(value);
    v = p.wstring();
  }
  SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
#endif
}

std::uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, so the port is free again but nothing reserves it.
  return a.local_endpoint().port();
}

struct HttpStub::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;
  std::atomic<bool> stop{false};
  std::thread thread;
};

HttpStub::HttpStub(std::string address, std::uint16_t port, int status, std::string body)
    : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  // As servers on Linux do, so that closed connections do not hold the port.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(64, ec);
  if (ec) return;
  impl_->endpoint = impl_->acceptor.local_endpoint();
  listening_ = true;
  impl_->thread = std::thread([this, status, body] {
    for (;;) {
      boost::system::error_code e;
      tcp::socket s(impl_->ioc);
      impl_->acceptor.accept(s, e);
      // stop is checked after accept, so the wake connection from the destructor ends the loop
      // without being answered.
      if (e || impl_->stop) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", e);
      if (e) continue;  // a connection without a request
      // Counted only once a full request head has arrived.
      ++requests_;
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " Stub\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          body;
      asio::write(s, asio::buffer(reply), e);
      s.shutdown(tcp::socket::shutdown_both, e);
    }
  });
}

HttpStub::~HttpStub() {
  if (impl_->thread.joinable()) {
    // A blocked accept is woken by one last connection.
    impl_->stop = true;
    boost::system::error_code ec;
    tcp::socket wake(impl_->ioc);
    auto ep = impl_->endpoint;
    // A listener on the unspecified address is reached through 127.0.0.1.
    if (ep.address().is_unspecified()) ep.address(asio::ip::make_address("127.0.0.1"));
    wake.connect(ep, ec);
    impl_->thread.join();
  }
}

struct SilentServer::Impl {
  asio::io_context ioc;
  // This acceptor constructor opens, binds and listens, but accept is never called, so connections
  // wait in the backlog.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) { port_ = impl_->acceptor.local_endpoint().port(); }
SilentServer::~SilentServer() = default;

#ifndef _WIN32
namespace {
rlimit earlierLimit{};
}

bool tightenAddressSpace(std::size_t room) {
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t size = 0;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) size = rlim_t(std::stoull(line.substr(7))) * 1024;
  if (size == 0 || getrlimit(RLIMIT_AS, &earlierLimit) != 0) return false;
  rlimit tight = earlierLimit;
  tight.rlim_cur = size + room;
  return setrlimit(RLIMIT_AS, &tight) == 0;
}

void looseAddressSpace() { setrlimit(RLIMIT_AS, &earlierLimit); }
#endif

}  // namespace kc::test
