/*
 * Hands the process arguments to qb::agentMain with default daemon settings and returns its
 * status.
 */
#include "agent/flags.hpp"

int main(int argc, char** argv) { return qb::agentMain(argc, argv); }
