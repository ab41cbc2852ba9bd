// Router actions and diagnostics: reboot and power-off, system image
// management, traceroute, host lookup, and the packet-capture request that
// is refused as not implemented.
//
// Power and image changes go to the router at once and are written to the
// audit log whatever their outcome; traceroute and host lookup are not
// audited. Bad input answers 400 before any router call. Each handler takes
// the router client (and, for the audited ones, the store and the registry
// of router writes in flight, whose shutdown writes the entry of a change
// the router has not answered by then; null: the handler writes it alone).
// Handlers block on the router (image downloads can take minutes), so they
// run on the server's worker threads.
//
// An image URL may carry a user name and password for the download: they
// are sent to the router, but no audit entry and no answer shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"

namespace qb {
class RouterWrites;
class Store;
class VyOSClient;
}  // namespace qb

namespace qb::views {

// At most this many host lookups stay in the read cache; the oldest go first.
inline constexpr size_t kLookupCacheEntries = 256;

// A host that traceroute or host lookup may take: 1 to 253 letters, digits,
// ".", ":", "_" or "-", not beginning with "-" (the router's command would
// read it as an option).
bool validDiagnosticHost(std::string_view host);

// An image URL as checked for an image add.
struct ImageURL {
  std::string sent;   // the URL in its normal form, as the router gets it
  std::string shown;  // the same without user name and password
  // Every spelling of the URL that holds credentials (as given, normalised),
  // so that a router text echoing one can be cleaned; empty without
  // credentials.
  std::vector<std::string> secretForms;
};

// The trimmed text as an http or https URL with a host, or nullopt.
std::optional<ImageURL> parseImageURL(std::string_view text);

// The text with every spelling of the URL that holds credentials replaced by
// the URL without them.
std::string withoutCredentials(std::string text, const ImageURL& url);

// The addresses of a host lookup text: the last field of every "has address"
// and "has IPv6 address" line, in text order.
std::vector<std::string> lookupAddresses(std::string_view text);

// POST /api/system/power {"action": "reboot" | "poweroff"}
void handlePower(VyOSClient& client, Store& store, RouterWrites* writes, http::ResponseWriter& w, http::Request& r);
// POST /api/system/image {"op", "url", "name"}; "show" changes nothing and
// is neither audited nor registered.
void handleImage(VyOSClient& client, Store& store, RouterWrites* writes, http::ResponseWriter& w, http::Request& r);
// POST /api/diagnostics/traceroute {"host"}
void handleTraceroute(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/diagnostics/lookup?host=
void handleHostLookup(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// POST /api/capture {"interface", "filter"}: always 501 with the command
// that would run.
void handleCaptureStart(http::ResponseWriter& w, http::Request& r);

}  // namespace qb::views
