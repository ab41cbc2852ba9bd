#include "views/opmode.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/http/httputil.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "views/secrets.hpp"

namespace qb::views {

namespace {

using Path = std::vector<std::string>;

// A view's primary op-mode text. On failure answers 502 "<what>: <cause>"
// and gives nothing.
std::optional<std::string> primaryText(VyOSClient& client, http::ResponseWriter& w, const Path& path,
                                       std::string_view what) {
  RouterReply<std::string> t = showText(client, path);
  if (!t.ok()) {
    writeError(w, 502, "{}: {}", what, t.failureText());
    return std::nullopt;
  }
  return std::move(t.value());
}

// A secondary op-mode text: empty when the read fails.
std::string secondaryText(VyOSClient& client, const Path& path) { return showText(client, path).value(); }

ordered_json tableRows(std::string_view text) { return rowsJSON(orEmpty(parseTable(text))); }

// A view that answers one configuration subtree as the router gave it.
// Request failures answer 502 "<what>: <cause>"; a refused answer's data
// passes through.
void subtreeView(VyOSClient& client, http::ResponseWriter& w, const http::Request& r, const Path& path,
                 std::string_view what) {
  RouterReply<vyosResponse> res = client.ShowConfig(path);
  if (res.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "{}: {}", what, res.failureText());
    return;
  }
  writeJSON(w, configForCaller(r, std::move(res->Data), path));
}

// The configuration subtree of the path (null on any failure) as the caller
// may see it.
json configShown(VyOSClient& client, const http::Request& r, const Path& path) {
  return configForCaller(r, configOf(client, path), path);
}

}  // namespace

InterfaceCollection collectInterfaces(VyOSClient& client, bool cached) {
  InterfaceCollection out;
  json cfg = configOf(client, {"interfaces"});
  if (!cfg.is_object()) {
    out.err = kInterfacesConfigUnavailable;
    return out;
  }
  for (const auto& [kind, names] : cfg.items()) {
    if (!names.is_object()) continue;
    for (const auto& [name, unused] : names.items()) {
      Path path{"interfaces", kind, name};
      RouterReply<vyosResponse> res = cached ? client.Show(path) : client.ShowUncached(path);
      if (res.outcome() == VyOSOutcome::NoAnswer) continue;
      const json& data = res->Data;
      std::string_view text = data.is_string() ? std::string_view(data.get_ref<const std::string&>()) : "";
      if (auto d = parseInterfaceDetail(text)) out.interfaces.push_back(std::move(*d));
    }
  }
  std::stable_sort(out.interfaces.begin(), out.interfaces.end(),
                   [](const InterfaceDetail& a, const InterfaceDetail& b) { return a.name < b.name; });
  return out;
}

std::map<std::string, std::string> interfaceKinds(VyOSClient& client) {
  std::map<std::string, std::string> kinds;
  json cfg = configOf(client, {"interfaces"});
  if (!cfg.is_object()) return kinds;
  for (const auto& [kind, names] : cfg.items()) {
    if (!names.is_object()) continue;
    for (const auto& [name, unused] : names.items()) kinds.emplace(name, kind);
  }
  return kinds;
}

namespace {

// Where a probe leaves the reads it pinned on a request.
constexpr const char* kPinnedKey = "views.pinned";

// What a probe pinned on the request; null when none did.
std::shared_ptr<const ReadPins> pinnedOn(const http::Request& r) {
  auto it = r.context.find(kPinnedKey);
  if (it == r.context.end()) return nullptr;
  auto* pins = std::any_cast<std::shared_ptr<const ReadPins>>(&it->second);
  return pins ? *pins : nullptr;
}

// Pins the entry of key on the request when it is fresh.
bool pinOn(VyOSClient& client, http::Request& r, const std::string& key, Duration lifetime) {
  auto pins = std::make_shared<ReadPins>();
  if (!client.cache().pin(key, lifetime, *pins)) return false;
  r.context[kPinnedKey] = std::shared_ptr<const ReadPins>(std::move(pins));
  return true;
}

}  // namespace

http::FreshProbe versionCached(std::shared_ptr<VyOSClient> client) {
  return [client = std::move(client)](http::Request& r) {
    return client && pinOn(*client, r, cacheKey(kKindShow, {"version"}), kOpModeLifetime);
  };
}

http::FreshProbe configCached(std::shared_ptr<VyOSClient> client) {
  return [client = std::move(client)](http::Request& r) {
    if (!client) return false;
    Path path = parsePathParam(r);
    if (!checkPathWords(path).ok()) return true;  // answered 400 without a read
    if (client->confirmWindow().rollBackDue(client->now())) return false;
    return pinOn(*client, r, cacheKey(kKindConfig, path), kConfigLifetime);
  };
}

void handleVersion(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  ReadPins::Use pinned(pinnedOn(r));
  RouterReply<vyosResponse> res = client.Show({"version"});
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "failed to reach VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Refused: writeError(w, 502, "VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, res->Data); break;
  }
}

void handleConfig(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  ReadPins::Use pinned(pinnedOn(r));
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfig(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config retrieve failed: {}", res.failureText()); break;
    case VyOSOutcome::Refused: writeError(w, 400, "VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, configForCaller(r, std::move(res->Data), path)); break;
  }
}

void handleConfigCommands(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfigCommands(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config commands failed: {}", res.failureText()); return;
    case VyOSOutcome::Refused: writeError(w, 502, "VyOS: {}", res.failureText()); return;
    case VyOSOutcome::Succeeded: break;
  }
  json& data = res->Data;
  if (data.is_string() && !callerSeesSecrets(r)) data = maskSetCommands(data.get_ref<const std::string&>());
  writeJSON(w, data);
}

void handleConfigRaw(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfigRaw(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config: {}", res.failureText()); return;
    case VyOSOutcome::Refused: writeError(w, 400, "VyOS: {}", res.failureText()); return;
    case VyOSOutcome::Succeeded: break;
  }
  const json& data = res->Data;
  if (!data.is_string() || blankText(data.get_ref<const std::string&>())) {
    writeError(w, 502, "the router returned no config text");
    return;
  }
  std::string text = data.get<std::string>();
  if (!callerSeesSecrets(r)) text = maskConfigText(text, path);
  writeJSON(w, json{{"config", std::move(text)}});
}

void handleDhcpReservations(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"service", "dhcp-server"}, "failed");
}

void handleFirewallRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"firewall"}, "failed");
}

void handleNatRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"nat"}, "failed");
}

void handleQos(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"qos"}, "failed");
}

void handleFirewallGroups(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, json{{"groups", configShown(client, r, {"firewall", "group"})}});
}

void handleServices(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json services = configOf(client, {"service"});
  json list = json::array();
  if (services.is_object()) {
    // The object's members come in ascending byte order of their names.
    for (auto& [name, cfg] : services.items()) {
      json entry = json::object();
      entry["config"] = configForCaller(r, std::move(cfg), {"service", name});
      entry["configured"] = true;
      entry["name"] = name;
      list.push_back(std::move(entry));
    }
  }
  writeJSON(w, json{{"services", std::move(list)}});
}

void handleInterfaces(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  RouterReply<vyosResponse> cfg = client.ShowConfig({"interfaces"});
  if (cfg.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "interfaces: {}", cfg.failureText());
    return;
  }
  json out = json::object();
  out["config"] = configForCaller(r, std::move(cfg->Data), {"interfaces"});
  out["status"] = secondaryText(client, {"interfaces"});
  writeJSON(w, out);
}

void handleInterfaceStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  RouterReply<vyosResponse> res = client.Show({"interfaces"});
  if (res.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "failed: {}", res.failureText());
    return;
  }
  writeJSON(w, res->Data);
}

void handleInterfacesDetail(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  InterfaceCollection c = collectInterfaces(client, true);
  if (!c.ok()) {
    writeError(w, 502, "interfaces: {}", c.err->Error());
    return;
  }
  ordered_json list = ordered_json::array();
  for (const auto& d : c.interfaces) list.push_back(d);
  ordered_json out = ordered_json::object();
  out["interfaces"] = std::move(list);
  writeJSON(w, out);
}

void handleQosStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json qos = configOf(client, {"qos"});
  json result = json::object();
  if (qos.is_object()) {
    auto ifaces = qos.find("interface");
    if (ifaces != qos.end() && ifaces->is_object()) {
      std::optional<std::map<std::string, std::string>> kinds;
      for (auto& [name, policy] : ifaces->items()) {
        json entry = json::object();
        entry["policy"] = configForCaller(r, policy, {"qos", "interface", name});
        RouterReply<std::string> t = showText(client, {"interfaces", "ethernet", name});
        if (!t.ok()) {
          // Not an Ethernet interface, or not one the router knows: ask again
          // under the kind its configuration gives it.
          if (!kinds) kinds = interfaceKinds(client);
          auto k = kinds->find(name);
          t = showText(client, {"interfaces", k != kinds->end() ? k->second : "ethernet", name});
        }
        if (t.ok()) {
          if (auto d = parseInterfaceDetail(t.value())) {
            entry["qdisc"] = d->qdisc;
            entry["rx"] = d->rx;
            entry["tx"] = d->tx;
          }
        }
        result[name] = std::move(entry);
      }
    }
  }
  writeJSON(w, json{{"interfaces", std::move(result)}});
}

void handleDhcpLeasesFixed(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"dhcp", "server", "leases"}, "dhcp leases");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["leases"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleNeighbors(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"arp"}, "arp");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["neighbors"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleConntrackStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"conntrack", "statistics"}, "conntrack statistics");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["cpus"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleProcesses(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"system", "processes"}, "processes");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["processes"] = rowsJSON(parseProcesses(*text));
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleFirewallStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"firewall", "statistics"}, "firewall statistics");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["raw"] = *text;
  out["sections"] = splitSections(*text);
  writeJSON(w, out);
}

void handlePKI(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto text = primaryText(client, w, {"pki"}, "pki");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"pki"});
  out["raw"] = *text;
  out["sections"] = splitPKISections(*text);
  writeJSON(w, out);
}

namespace {

// Appends s, a part of a text holding printable ASCII and line feeds alone,
// as the inside of a JSON string.
void appendPlainLines(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const auto* nl = static_cast<const char*>(std::memchr(s.data(), '\n', s.size()));
    const size_t n = nl ? static_cast<size_t>(nl - s.data()) : s.size();
    out.append(s.data(), n);
    if (!nl) return;
    out += "\\n";
    s.remove_prefix(n + 1);
  }
}

// Appends s escaped as the inside of a JSON string.
void appendEscapedInside(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  appendJSONString(out, s);
  out.erase(mark, 1);  // the opening quote
  out.pop_back();      // the closing quote
}

// What appendJSONString writes for each byte alone, but the quotes: a run
// of one byte (the most common, the ">" of a selected route's code) is
// looked up here instead of escaped.
const std::array<std::string, 256>& escapedByteForms() {
  static const std::array<std::string, 256> forms = [] {
    std::array<std::string, 256> f;
    for (size_t b = 0; b < f.size(); ++b) {
      const char c = static_cast<char>(b);
      appendEscapedInside(f[b], std::string_view(&c, 1));
    }
    return f;
  }();
  return forms;
}

// The escaped runs that lie within each record's line, for records taken in
// text order. A run never holds a line feed, so it lies within one line.
class LineRuns {
 public:
  LineRuns(std::string_view text, const std::vector<TextRun>& runs) : text_(text), runs_(runs) {}

  // The runs that reach into the record's line (its raw member); later
  // calls must name later records.
  std::span<const TextRun> within(const Route& r) {
    const auto b = static_cast<size_t>(r.raw().data() - text_.data());
    const size_t e = b + r.raw().size();
    while (next_ < runs_.size() && size_t{runs_[next_].at} + runs_[next_].length <= b) ++next_;
    size_t last = next_;
    while (last < runs_.size() && runs_[last].at < e) ++last;
    return {runs_.data() + next_, last - next_};
  }
  size_t offset(std::string_view part) const { return static_cast<size_t>(part.data() - text_.data()); }

 private:
  std::string_view text_;
  const std::vector<TextRun>& runs_;
  size_t next_ = 0;  // the first run that may reach a later record
};

// Spells a record as appendRouteJSON does, handing each part to put: every
// member is copied as it is but for the stretches of runs within it, which
// go to escape. at(part) gives where a member starts in the text.
template <class Put, class Escape, class At>
void spellRoute(const Route& r, std::span<const TextRun> runs, At&& at, Put&& put, Escape&& escape) {
  auto value = [&](std::string_view v) {
    if (runs.empty() || v.empty()) {
      put(v);
      return;
    }
    const size_t b = at(v);
    const size_t e = b + v.size();
    size_t from = b;
    for (const TextRun& run : runs) {
      const size_t rb = std::max<size_t>(run.at, from);
      const size_t re = std::min<size_t>(size_t{run.at} + run.length, e);
      if (rb >= re) continue;
      put(v.substr(from - b, rb - from));
      escape(v.substr(rb - b, re - rb));
      from = re;
    }
    put(v.substr(from - b));
  };
  auto optionalMember = [&](std::string_view key, std::string_view v) {
    if (v.empty()) return;
    put(key);
    value(v);
    put("\"");
  };
  put("{\"prefix\":\"");
  value(r.prefix());
  put("\",\"protocol\":\"");
  put(r.protocol());  // a name of ours, plain
  put(r.selected() ? "\",\"selected\":true" : "\",\"selected\":false");
  put(r.fib() ? ",\"fib\":true" : ",\"fib\":false");
  optionalMember(",\"via\":\"", r.via());
  optionalMember(",\"interface\":\"", r.interface());
  optionalMember(",\"distance\":\"", r.distance());
  optionalMember(",\"uptime\":\"", r.uptime());
  put(",\"raw\":\"");
  value(r.raw());
  put("\"}");
}

// At most what spellRoute writes: a byte escaped grows by five at most
// ("\u00XX"), and a byte of a run may lie in each of the six members that
// come from the line.
size_t routeLengthBound(const Route& r, std::span<const TextRun> runs) {
  size_t n = 0;
  spellRoute(
      r, {}, [](std::string_view) { return size_t{0}; }, [&n](std::string_view part) { n += part.size(); },
      [](std::string_view) {});
  for (const TextRun& run : runs) n += size_t{30} * run.length;
  return n;
}

}  // namespace

bool routesAnswerPieces(const RouteListing& listing, const json& staticConfig, size_t pieceSize,
                        const std::function<bool(std::string&&)>& emit) {
  const std::string_view raw = listing.text();
  const std::vector<Route>& routes = listing.routes();
  const std::vector<TextRun>* runs = listing.escapedRuns();
  std::string out;
  out.reserve(pieceSize + 4096);
  // False once emit takes nothing more.
  auto flushIfFull = [&] {
    if (out.size() < pieceSize) return true;
    if (!emit(std::move(out))) return false;
    out = std::string();
    out.reserve(pieceSize + 4096);
    return true;
  };
  // The text, as one string cut into pieces: its plain parts (cut anywhere,
  // since they hold ASCII alone) copied but for the line feeds, each escaped
  // run escaped alone. Without the runs, all of it escaped in segments that
  // end after a line break, so that no character of several bytes is cut.
  out += "{\"raw\":\"";
  size_t at = 0;
  auto plainUpTo = [&](size_t end) {
    while (at < end) {
      const size_t take = std::min(end - at, std::max<size_t>(pieceSize - std::min(pieceSize, out.size()), 1));
      appendPlainLines(out, raw.substr(at, take));
      at += take;
      if (!flushIfFull()) return false;
    }
    return true;
  };
  const auto& forms = escapedByteForms();
  if (runs) {
    for (const TextRun& run : *runs) {
      if (!plainUpTo(run.at)) return false;
      if (run.length == 1) out += forms[static_cast<unsigned char>(raw[run.at])];
      else appendEscapedInside(out, raw.substr(run.at, run.length));
      at = size_t{run.at} + run.length;
      if (!flushIfFull()) return false;
    }
    if (!plainUpTo(raw.size())) return false;
  } else {
    while (at < raw.size()) {
      size_t end = raw.size();
      if (raw.size() - at > pieceSize) {
        size_t nl = raw.find('\n', at + pieceSize);
        if (nl != std::string_view::npos) end = nl + 1;
      }
      appendEscapedInside(out, raw.substr(at, end - at));
      at = end;
      if (!flushIfFull()) return false;
    }
  }
  out += "\",\"routes\":[";
  // Without the runs, each record is escaped field by field. With them,
  // records are taken in batches that fit the piece: room for the batch at
  // its longest is made at once, every member copied into it as it is but
  // for the runs within, which are escaped, and the rest cut off again.
  if (!runs) {
    for (size_t i = 0; i < routes.size(); ++i) {
      if (i > 0) out += ',';
      appendRouteJSON(out, routes[i]);
      if (!flushIfFull()) return false;
    }
  } else {
    LineRuns lines(raw, *runs);
    std::string scratch;
    std::vector<std::span<const TextRun>> batch;
    auto at = [&lines](std::string_view part) { return lines.offset(part); };
    for (size_t i = 0; i < routes.size();) {
      batch.clear();
      size_t bound = 0;
      do {
        batch.push_back(lines.within(routes[i + batch.size()]));
        bound += 1 + routeLengthBound(routes[i + batch.size() - 1], batch.back());
      } while (i + batch.size() < routes.size() && out.size() + bound < pieceSize);
      const size_t mark = out.size();
      out.resize(mark + bound);
      char* p = out.data() + mark;
      auto put = [&p](std::string_view part) {
        if (part.empty()) return;  // its data may be null
        std::memcpy(p, part.data(), part.size());
        p += part.size();
      };
      auto escape = [&](std::string_view part) {
        if (part.size() == 1) {
          put(forms[static_cast<unsigned char>(part[0])]);
          return;
        }
        scratch.clear();
        appendEscapedInside(scratch, part);
        put(scratch);
      };
      for (const auto& lineRuns : batch) {
        if (i > 0) *p++ = ',';
        spellRoute(routes[i], lineRuns, at, put, escape);
        ++i;
      }
      out.resize(static_cast<size_t>(p - out.data()));
      if (!flushIfFull()) return false;
    }
  }
  out += "],\"static\":";
  out += toJSON(staticConfig);
  out += '}';
  return emit(std::move(out));
}

std::string routesAnswer(const RouteListing& listing, const json& staticConfig) {
  std::string whole;
  routesAnswerPieces(listing, staticConfig, size_t{4} << 20, [&whole](std::string&& piece) {
    if (whole.empty()) whole = std::move(piece);
    else whole += piece;
    return true;
  });
  return whole;
}

RouterReply<std::shared_ptr<const RouteListing>> cachedRoutes(VyOSClient& client) {
  return showRecords<RouteListing>(client, {"ip", "route"}, [](std::shared_ptr<const std::string> text) {
    return std::make_shared<const RouteListing>(std::move(text));
  });
}

void handleRoutes(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto listing = cachedRoutes(client);
  if (!listing.ok()) {
    writeError(w, 502, "ip route: {}", listing.failureText());
    return;
  }
  // Hundreds of megabytes for a full table: written a mebibyte at a time
  // from the records the read cache shares, each piece sent as it comes and
  // made once there is room for it; a client that has gone stops it within
  // a piece.
  w.header().set("Content-Type", "application/json");
  const json staticConfig = configShown(client, r, {"protocols", "static"});
  if (!w.awaitRoom(kRoutesPiece)) return;
  const bool whole = routesAnswerPieces(*listing.value(), staticConfig, kRoutesPiece, [&w](std::string&& piece) {
    w.writeOwned(std::move(piece));
    return w.awaitRoom(kRoutesPiece);
  });
  if (whole) w.write("\n");
}

void handleContainers(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto text = primaryText(client, w, {"container"}, "container");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"container"});
  out["containers"] = rowsJSON(orEmpty(parseAlignedTable(*text)));
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleNatStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  std::string dest = secondaryText(client, {"nat", "destination", "statistics"});
  std::string src = secondaryText(client, {"nat", "source", "statistics"});
  ordered_json out = ordered_json::object();
  out["destination"] = tableRows(dest);
  ordered_json raw = ordered_json::object();
  raw["destination"] = dest;
  raw["source"] = src;
  out["raw"] = std::move(raw);
  out["source"] = tableRows(src);
  writeJSON(w, out);
}

void handleDNS(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"dns", "forwarding", "statistics"});
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"service", "dns"});
  out["statistics"] = tableRows(text);
  writeJSON(w, out);
}

void handleNTP(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"ntp"});
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"service", "ntp"});
  out["raw"] = text;
  out["sources"] = tableRows(text);
  writeJSON(w, out);
}

void handleWireGuard(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"interfaces", "wireguard"});
  json tags = configTag(client, {"interfaces", "wireguard"});
  if (tags.is_object() && tags.empty()) tags = nullptr;
  ordered_json out = ordered_json::object();
  out["config"] = configForCaller(r, std::move(tags), {"interfaces", "wireguard"});
  out["interfaces"] = tableRows(text);
  out["raw"] = std::move(text);
  writeJSON(w, out);
}

}  // namespace qb::views
