// The agent with a one-second shutdown grace, for the tests that run it as a
// child process and wait the grace out; everything else is the program's own
// entry point.
#include "agent/daemon.hpp"
#include "agent/flags.hpp"

int main(int argc, char** argv) {
  qb::DaemonSettings daemon;
  daemon.shutdownGrace = std::chrono::seconds(1);
  return qb::agentMain(argc, argv, daemon);
}
