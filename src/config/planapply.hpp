// The plan and apply subcommands: the desired-state reconciliation from the
// command line, without a daemon. plan prints the operations that would
// bring the router to a desired-state file (exit 0 when none, 2 when some, 1
// on a failure); apply hands them to a running agent's staging area
// (--agent-url) or commits them itself with a commit-confirm window
// (--commit --confirm-minutes N), exit 0 or 1.
//
// Single-threaded; runs after start-up has built the router client. The
// admin token goes to an agent only over https or to a loopback address, and
// redirects are never followed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "config/reconcile.hpp"
#include "core/options.hpp"

namespace qb {

class VyOSClient;

// Runs plan (apply false) or apply with the options; returns the exit status.
// out and err are standard output and standard error.
int runPlanApply(const Options& o, VyOSClient& client, bool apply, std::FILE* out, std::FILE* err);

// POSTs the operations as a staged-operation list to agentURL + "/api/stage".
Status stageViaAgent(const std::string& agentURL, const std::string& token, const std::vector<reconcileOp>& ops);

// Writes the audit entry of an apply run to the data directory's store,
// which it opens for the write (a run writes one entry); a store it cannot
// open (a running agent holding the lock) only gives a note on err.
void recordCLIAudit(const std::string& dataDir, const std::string& operation, const std::vector<std::string>& lines,
                    bool success, const std::string& error, std::FILE* err);

}  // namespace qb
