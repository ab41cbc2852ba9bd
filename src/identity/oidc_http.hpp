// The HTTP client single sign-on uses to reach the identity provider:
// discovery, the signing keys and the token request. libcurl with a 10 s
// limit per request, TLS 1.2 or later, no proxy whatever the environment
// says, no redirects, and, with --oidc-ca-file, that file's certificates as
// the only trusted roots.
//
// A client is immutable once made and safe to use from any number of
// threads at once (each request takes its own curl handle).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/errors.hpp"

namespace qb::oidc {

// One answer of the provider.
struct HTTPAnswer {
  long status = 0;
  std::string body;
  std::string contentType;
};
// An answer, or the transport's error text.
using HTTPResult = qb::Result<HTTPAnswer>;

class ProviderClient {
 public:
  // The roots are the PEM text of the trusted certificates; empty: the
  // system's roots.
  ProviderClient(std::string roots, std::chrono::milliseconds timeout);

  HTTPResult get(const std::string& url) const;
  // POSTs an application/x-www-form-urlencoded body, with an
  // "Authorization" field when authorization is not empty.
  HTTPResult postForm(const std::string& url, const std::string& body, const std::string& authorization = {}) const;

 private:
  HTTPResult perform(const std::string& url, const std::string* body, const std::string& authorization) const;

  std::string roots_;
  std::chrono::milliseconds timeout_;
};

inline constexpr std::chrono::seconds kProviderTimeout{10};

// The client of --oidc-ca-file: that file's certificates (errors
// "--oidc-ca-file: <cause>" and "--oidc-ca-file contains no usable
// certificate"; empty: the system's roots), the 10 s limit unless given.
using ClientResult = qb::Result<std::shared_ptr<const ProviderClient>>;
ClientResult providerClientFor(const std::string& caFile, std::chrono::milliseconds timeout = kProviderTimeout);

}  // namespace qb::oidc
