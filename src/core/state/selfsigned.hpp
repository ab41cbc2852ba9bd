// The agent's own TLS certificate: with --tls-self-signed and no
// --tls-cert, the daemon serves "agent.crt" and "agent.key" of the data
// directory, made here (ECDSA P-256, self-signed, two years) and reused while
// they have at least 30 days left.
// Includes only base.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/base/duration.hpp"

namespace qb {

// The host name, or "quillbrace" when it cannot be read or is empty.
std::string hostnameOrDefault();

// 127.0.0.1 and ::1, then every non-loopback address of the host's
// interfaces (IPv6 link-local ones included) in the order the system lists
// them; only the first two when the interfaces cannot be listed.
std::vector<std::string> localAddresses();

struct CertKeyPaths {
  std::string cert;
  std::string key;
};

// Makes sure "agent.crt" and "agent.key" in dataDir hold a usable
// certificate and matching key with at least 30 days left, making a new pair
// otherwise, and returns their paths. Throws std::runtime_error on failure.
CertKeyPaths ensureSelfSignedCert(const std::string& dataDir);

// Time from now until the expiry of the certificate in the first PEM block
// of the file (negative once expired). Throws std::runtime_error.
Duration certLifetimeLeft(const std::string& path);

// Replaces the file with one PEM block of that type (no headers), created
// with mode, through a temporary file and a rename. Throws std::runtime_error.
void writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode);

// A new certificate (DER) and its private key (SEC 1 DER, the content of an
// "EC PRIVATE KEY" block).
struct SelfSignedPair {
  std::string certDER;
  std::string keyDER;
  std::chrono::system_clock::time_point notAfter;
};

// Makes a fresh ECDSA P-256 key and a self-signed end-entity server
// certificate for host (DNS names host, host + ".local", "localhost") and
// the given IP addresses (texts; ones that do not parse are skipped), valid
// from notBefore to notAfter. Throws std::runtime_error ("generate key: ...",
// "generate serial: ...", "create certificate: ...", "marshal key: ...").
SelfSignedPair makeSelfSignedPair(const std::string& host, const std::vector<std::string>& ips,
                                  std::chrono::system_clock::time_point notBefore,
                                  std::chrono::system_clock::time_point notAfter);

}  // namespace qb
