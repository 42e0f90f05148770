// An ESC/POS network printer for the demo and for trying pages by hand: the
// tests' stand-in on ADDRESS:PORT until SIGINT or SIGTERM, appending what
// each connection printed to FILE (or, with --folder, writing it to
// FILE/job-N.bin, renamed into place once whole, as tools/print-sink.php does).
// SIGUSR1 makes it ready (paper loaded, cover shut) while it runs. With
// --picture FILE.png it draws everything it has printed, as a paper roll,
// into FILE.png after each slip (--dots: the paper's width, 576 by default).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "standin_main.h"
#include "support/escpos_picture.h"
#include "support/escpos_printer.h"

namespace {

constexpr const char* usage =
    "usage: escpos_printer ADDRESS PORT FILE [--folder] [--mode MODE] [--print-time MS] [--paper BYTES]\n"
    "                      [--no-process-id] [--status-delay MS] [--earlier-job] [--picture FILE.png]\n"
    "                      [--dots 576|512|384] [--read-rate BYTES_PER_10MS] [--status-back-every MS]\n"
    "                      [--keeps-open]\n"
    "  MODE: ready (default), out-of-paper, cover-open, near-end, silent, chatty, flood, echo\n";

bool number(const std::string& text, unsigned long long& n) {
  try {
    std::size_t used = 0;
    n = std::stoull(text, &used);
    return used == text.size() && !text.empty() && text[0] != '-';
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  using kc::test::EscposPrinter;
  if (argv.size() < 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  EscposPrinter::Options o;
  o.ip = argv[1];
  const std::string out = argv[3];
  bool folder = false;
  std::string picture;
  int dots = 576;
  unsigned long long n = 0;
  if (!number(argv[2], n) || n > 65535) {
    std::fputs(usage, stderr);
    return 2;
  }
  o.port = std::uint16_t(n);
  for (std::size_t i = 4; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool hasValue = i + 1 < argv.size();
    if (a == "--folder") {
      folder = true;
    } else if (a == "--picture" && hasValue) {
      picture = argv[++i];
    } else if (a == "--dots" && hasValue && number(argv[i + 1], n) && n >= 8 && n <= 4096) {
      dots = int(n);
      ++i;
    } else if (a == "--no-process-id") {
      o.processIds = false;
    } else if (a == "--earlier-job") {
      o.earlierJob = true;
    } else if (a == "--keeps-open") {
      o.keepsOpen = true;
    } else if (a == "--read-rate" && hasValue && number(argv[i + 1], n)) {
      o.readRate = std::size_t(n);
      ++i;
    } else if (a == "--status-back-every" && hasValue && number(argv[i + 1], n)) {
      o.statusBackEvery = std::chrono::milliseconds(n);
      ++i;
    } else if (a == "--status-delay" && hasValue && number(argv[i + 1], n)) {
      o.statusDelay = std::chrono::milliseconds(n);
      ++i;
    } else if (a == "--mode" && hasValue && EscposPrinter::modeNamed(argv[i + 1])) {
      o.mode = *EscposPrinter::modeNamed(argv[++i]);
    } else if (a == "--print-time" && hasValue && number(argv[i + 1], n)) {
      o.printTime = std::chrono::milliseconds(n);
      ++i;
    } else if (a == "--paper" && hasValue && number(argv[i + 1], n)) {
      o.paper = std::size_t(n);
      ++i;
    } else {
      std::fprintf(stderr, "escpos_printer: %s?\n%s", a.c_str(), usage);
      return 2;
    }
  }

  std::error_code ec;
  if (folder) std::filesystem::create_directories(out, ec);
  int jobs = 0;
  std::string roll;  // everything printed, for the picture
  o.onJob = [&](const std::string& printed) {
    ++jobs;
    if (!picture.empty() && !printed.empty()) {
      roll += printed;
      const std::string tmp = picture + ".part";
      std::ofstream(tmp, std::ios::binary | std::ios::trunc) << kc::test::pngOf(kc::test::drawPrinted(roll, dots));
      std::error_code ignored;
      std::filesystem::rename(tmp, picture, ignored);
    }
    if (!folder) {
      std::ofstream(out, std::ios::binary | std::ios::app) << printed;
      return;
    }
    auto tmp = std::filesystem::path(out) / (".job-" + std::to_string(jobs));
    std::ofstream(tmp, std::ios::binary) << printed;
    std::error_code ignored;
    std::filesystem::rename(tmp, std::filesystem::path(out) / ("job-" + std::to_string(jobs) + ".bin"), ignored);
  };

  // The signals are waited for, not handled: the printer's thread must not get them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  EscposPrinter printer(o);
  if (!printer.listening()) {
    std::fprintf(stderr, "escpos_printer: cannot listen on %s:%s\n", argv[1].c_str(), argv[2].c_str());
    return 1;
  }
  std::printf("escpos_printer: listening on %s:%u\n", printer.ip().c_str(), unsigned(printer.port()));
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && sig == SIGUSR1) {
    printer.setMode(EscposPrinter::Mode::ready);
    std::printf("escpos_printer: ready (paper loaded)\n");
    std::fflush(stdout);
  }
  return 0;
}
