// The option values of one run. The command line yields them (with the
// environment seeds), start-up completes them (secret files, the
// self-signed certificate step) in a value of its own, and the daemon hands
// a copy to the route table (RouteDeps::options) and to what else it
// builds. There is no process-wide set: code takes the values it is handed.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/duration.hpp"

namespace qb {

struct Options {
  std::string apiURL = "https://127.0.0.1";
  std::string apiKey;
  std::string apiKeyFile;
  std::string addr = "127.0.0.1:8090";
  std::string adminToken;
  std::string adminTokenFile;
  std::string dataDir = "/config/quillbrace";
  std::string uiDir;
  std::string fleetConfig;
  std::string tlsCert;
  std::string tlsKey;
  bool tlsSelfSigned = false;
  bool trustProxy = false;
  bool metricsPublic = false;
  std::string initialAdmin = "admin";
  std::string initialAdminPassword;
  std::string initialAdminPasswordFile;
  std::string logLevel = "info";
  std::string oidcIssuer;
  std::string oidcClientID;
  std::string oidcClientSecret;
  std::string oidcClientSecretFile;
  std::string oidcRedirectURL;
  std::string oidcScopes = "openid profile email groups";
  std::string oidcUsernameClaim = "preferred_username";
  std::string oidcGroupsClaim = "groups";
  std::string oidcAdminGroups;
  std::string oidcOperatorGroups;
  std::string oidcDefaultRole = "viewer";
  bool oidcProvision = true;
  bool oidcLinkByEmail = false;
  std::string oidcLabel = "Authentik";
  std::string oidcCAFile;
  std::string oidcPostLogoutRedirect;
  bool demo = false;
  std::string file;
  bool full = false;
  bool commit = false;
  int64_t confirmMinutes = 0;
  bool json = false;
  std::string agentURL;
  std::string reconcileFile;
  std::string reconcileMode = "stage";
  Duration reconcileInterval = std::chrono::seconds(60);
  Duration reconcileDelay = std::chrono::seconds(15);
  int64_t reconcileConfirm = 2;
  bool reconcileFull = false;
  std::string apiCAFile;
  bool apiInsecureSkipVerify = false;
};

// The version text of the agent.
inline constexpr const char* kVersion = "0.4.0";

}  // namespace qb
