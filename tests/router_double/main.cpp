// vyos-double: a stand-in VyOS router API for trying the agent by hand and for
// tests that run the agent as a separate process.
//
//   vyos-double --addr 127.0.0.1:8443 --key devkey
//   vyos-double --addr 127.0.0.1:0 --tls-cert cert.pem --tls-key key.pem
//   vyos-double --addr 127.0.0.1:0 --delay 120000      (a router that hangs)
//
// Prints "listening on <url>" once it accepts connections, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "router_double/router_double.hpp"

namespace {

void usage(std::ostream& out) {
  out << "usage: vyos-double [options]\n"
         "  --addr HOST:PORT       address to listen on (default 127.0.0.1:8443; port 0 picks a free one)\n"
         "  --key KEY              API key the router accepts (default test-key)\n"
         "  --fixture DIR          configuration and op-mode texts (default: the bundled fixture)\n"
         "  --tls-cert FILE        PEM certificate (with --tls-key: serve HTTPS)\n"
         "  --tls-key FILE         PEM private key\n"
         "  --confirm-minute MS    length of one commit-confirm minute in milliseconds (default 60000)\n"
         "  --strict-delete        deleting a missing path fails (\"rest strict\")\n"
         "  --delay MS             hold every answer MS milliseconds (a slow or hung router)\n"
         "  --delay-endpoint PATH  with --delay: hold only answers of this endpoint, e.g. /show\n"
         "  --quiet                no log line per request\n";
}

// Splits at the last colon so IPv6 works: "[::1]:8443" gives host "::1" and port 8443, with the
// brackets removed. The port text is limited to five digits before stoul, so stoul cannot throw,
// and the value is then checked against 65535.
bool splitAddr(const std::string& addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = addr.substr(colon + 1);
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) return false;
  unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  // An empty host, as in ":8443", is rejected.
  return !host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  qbtest::RouterDoubleOptions opts;
  opts.port = 8443;
  opts.verbose = true;
  int delayMs = 0;
  std::string delayEndpoint;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Turns a single-dash option into its double-dash form, so -key and --key reach the same
    // branch.
    if (arg.rfind("--", 0) != 0 && arg.rfind("-", 0) == 0) arg = "-" + arg;  // -key works like --key
    // Accepts --key=value as well as --key value; hasValue tells take() not to consume the next
    // argument.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Exits with status 2 when an option that needs a value is the last argument.
    auto take = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) {
        std::cerr << "vyos-double: " << arg << " needs a value\n";
        usage(std::cerr);
        std::exit(2);
      }
      // Advances i so the loop does not read the value again as an option.
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h" || arg == "--h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--addr") {
      if (!splitAddr(take(), opts.host, opts.port)) {
        std::cerr << "vyos-double: --addr wants HOST:PORT\n";
        return 2;
      }
    } else if (arg == "--key") {
      opts.key = take();
    } else if (arg == "--fixture") {
      opts.fixtureDir = take();
    } else if (arg == "--tls-cert") {
      opts.tlsCert = take();
    } else if (arg == "--tls-key") {
      opts.tlsKey = take();
    } else if (arg == "--confirm-minute") {
      const std::string v = take();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "vyos-double: --confirm-minute wants milliseconds\n";
        return 2;
      }
      opts.confirmMinute = std::chrono::milliseconds(std::stoll(v));
    } else if (arg == "--delay") {
      const std::string v = take();
      // Nine digits at most keeps the number inside int range for stoi.
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "vyos-double: --delay wants milliseconds\n";
        return 2;
      }
      delayMs = std::stoi(v);
    } else if (arg == "--delay-endpoint") {
      delayEndpoint = take();
    } else if (arg == "--strict-delete") {
      opts.strictDelete = true;
    } else if (arg == "--quiet") {
      opts.verbose = false;
    } else {
      std::cerr << "vyos-double: unknown option " << argv[i] << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  // TLS needs both files, so one without the other is a usage error.
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) {
    std::cerr << "vyos-double: --tls-cert and --tls-key go together\n";
    return 2;
  }

  // This only warns; any host is still served.
  if (opts.host != "127.0.0.1" && opts.host != "::1" && opts.host != "localhost" && opts.host.rfind("127.", 0) != 0) {
    std::cerr << "vyos-double: warning: serving a test router with a known API key on " << opts.host
              << ", which is not a loopback address\n";
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server threads start, so they inherit the mask and the signals are
  // delivered only to the sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client hanging up during a write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Construction loads the fixture and start binds the socket; either may throw, which ends the
  // program with status 1.
  try {
    qbtest::RouterDouble d(opts);
    if (delayMs > 0) d.addFault(qbtest::Fault::delay(delayMs, delayEndpoint));
    d.start();
    // endl flushes, so a process reading this output sees the URL as soon as the socket listens;
    // with port 0 the URL carries the port actually bound.
    std::cout << "listening on " << d.url() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    // stop joins all server threads before main returns.
    d.stop();
  } catch (const std::exception& e) {
    std::cerr << "vyos-double: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
