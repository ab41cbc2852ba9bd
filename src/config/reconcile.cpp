/*
 * Turns a desired configuration tree and the router's current tree, both JSON, into an ordered
 * list of set and delete operations plus warnings. diffMap walks the desired keys beside the
 * router's, flatten plans sets for whole subtrees the router lacks, and multiLeafOps compares
 * multi-valued nodes as sets of words; full mode also deletes router keys the desired tree leaves
 * out and warns when such deletes touch lifelines. Faults inside the walk are thrown as DiffFault
 * and become failures only at reconcile and flattenDesired. The HTTP handlers feed this from a
 * request body or from a file inside the data directory.
 */
#include "config/reconcile.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/http/httputil.hpp"
#include "core/base/jsonread.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb {

namespace {

using Path = std::vector<std::string>;

// An error that stops the whole diff; caught at the public entries.
struct DiffFault {
  std::string text;
};

// Throws, so every recursion level unwinds at once; the text is the dotted path, a colon and what
// went wrong.
[[noreturn]] void diffFault(const Path& p, std::string_view what) {
  throw DiffFault{fmt::format("{}: {}", dottedPath(p), what)};
}

// Returns a new path, leaving the caller's path as it was for the next sibling key.
Path extend(const Path& p, const std::string& word) {
  Path q = p;
  q.push_back(word);
  return q;
}

// Null and {} both mean a node without a value, such as a flag; either becomes a bare set.
bool valueless(const json& v) { return v.is_null() || (v.is_object() && v.empty()); }

// A router leaf: a text, a number, a boolean or a list.
bool routerLeaf(const json& v) { return v.is_string() || v.is_number() || v.is_boolean() || v.is_array(); }

// Go's %v of a float64: the shortest digits that read back as the value,
// plain between the decimal exponents -4 and 5, else in exponent form with at
// least two exponent digits.
std::string shortestFloat(double d) {
  // NaN and infinities are answered first: to_chars writes them without an 'e', and the exponent
  // read below would then fail.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // Scientific form with no precision gives the shortest digits that read back to d, e.g. 0.00012
  // as "1.2e-04".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string s(buf.data(), res.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  // Outside the plain range the to_chars text is kept as it is, e.g. 1234567.5 as "1.2345675e+06".
  if (exp < -4 || exp >= 6) return s;
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  std::string digits;
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  // Traces: "1.2e-04" has digits "12" and dp -3, giving "0.00012"; "1.2345e+02" has dp 3, giving
  // "123.45".
  int dp = exp + 1;  // digits before the decimal point
  std::string out = neg ? "-" : "";
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

// Refuses the list at p on a null or blank entry, or on a nested map or list.
void checkListEntries(const Path& p, const json& list) {
  if (emptyInList(list)) diffFault(p, fmt::format("one of its entries is empty — {}", kBlankValueText));
  // A map or a list as one of the values would become its JSON text as a
  // command word.
  for (const auto& e : list)
    if (e.is_object() || e.is_array())
      diffFault(p, "one of its entries is a list or a map, which VyOS cannot take as a value");
}

// Ops keep the order the walk finds them in; a bare set also leaves a warning naming its path.
struct Diff {
  std::vector<reconcileOp> ops;
  std::vector<std::string> warnings;

  void set(Path p) { ops.push_back({"set", std::move(p)}); }
  void del(Path p) { ops.push_back({"delete", std::move(p)}); }
  void bareSet(const Path& p) {
    set(p);
    warnings.push_back(dottedPath(p) + ": planned as a bare set (a node with no value)");
  }
};

// Plans every leaf under d as a set below p: {"b":"x","c":["1","2"]} at [a] gives set a b x, set a
// c 1, set a c 2; a valueless d is one bare set of p.
void flatten(const json& d, const Path& p, Diff& out) {
  if (valueless(d)) {
    out.bareSet(p);
    return;
  }
  for (auto it = d.begin(); it != d.end(); ++it) {
    Path q = extend(p, it.key());
    const json& v = it.value();
    if (v.is_null()) {
      out.bareSet(q);
    } else if (v.is_object()) {
      flatten(v, q, out);
    } else if (v.is_string()) {
      // A blank string is refused rather than sent as an empty command word.
      if (blankText(v.get_ref<const std::string&>())) diffFault(q, kBlankValueText);
      out.set(extend(q, v.get<std::string>()));
    } else if (v.is_array()) {
      checkListEntries(q, v);
      for (const auto& e : v) out.set(extend(q, leafValue(e)));
    } else {
      out.set(extend(q, leafValue(v)));
    }
  }
}

// The words a router value holds: a tag node's keys, a list's entries (maps
// and lists among them skipped), a single value.
std::vector<std::string> routerWords(const json& c) {
  std::vector<std::string> words;
  if (c.is_object()) {
    for (auto it = c.begin(); it != c.end(); ++it) words.push_back(it.key());
  } else if (c.is_array()) {
    for (const auto& e : c)
      if (!e.is_object() && !e.is_array()) words.push_back(leafValue(e));
  } else {
    words = leafValues(c);
  }
  return words;
}

// Compares the desired map D with the router's value C at P key by key; C may be any kind, and a C
// that is not a map matches no key.
void diffMap(const json& D, const json& C, const Path& P, bool full, Diff& out) {
  static const json kEmpty = json::object();
  for (auto it = D.begin(); it != D.end(); ++it) {
    const std::string& k = it.key();
    const json& d = it.value();
    Path p = extend(P, k);
    const json* c = nullptr;
    if (C.is_object())
      if (auto f = C.find(k); f != C.end()) c = &*f;

    // A desired node (a map or valueless) meets whatever the router has: a map is recursed into, a
    // leaf or null is replaced, and nothing at all is flattened.
    if (valueless(d) || d.is_object()) {
      const json& dm = d.is_object() ? d : kEmpty;
      if (c && c->is_object()) {
        diffMap(dm, *c, p, full, out);
      } else if (c && routerLeaf(*c)) {
        if (valueless(d))
          diffFault(p, fmt::format("the router holds {} here but the file gives it no value — give it a value, "
                                   "or drop the key (full mode deletes it)",
                                   quote(leafValue(*c))));
        if (full) out.del(p);
        flatten(dm, p, out);
      } else if (c && c->is_null()) {
        if (full) out.del(p);
        flatten(dm, p, out);
      } else {
        flatten(dm, p, out);
      }
      continue;
    }
    if (d.is_string() && blankText(d.get_ref<const std::string&>())) diffFault(p, kBlankValueText);
    if (d.is_array()) checkListEntries(p, d);
    // A tag node the router holds as a map ({"1.1.1.1": {}}) is compared by
    // its keys, so a list or a single value never meets the map's JSON text.
    if (d.is_array() || (c && (c->is_array() || c->is_object()))) {
      for (auto& op : multiLeafOps(p, d, c ? *c : json(), full)) out.ops.push_back(std::move(op));
      continue;
    }
    // Scalars compare by canonical text, so 1 and "1", or true and "true", count as equal and plan
    // nothing.
    if (!c || !sameLeaf(d, *c)) out.set(extend(p, leafValue(d)));
  }
  // Full mode deletes the router's keys at this level that D lacks, after all the level's sets;
  // deeper keys are reached by the recursion.
  if (full && C.is_object()) {
    for (auto it = C.begin(); it != C.end(); ++it)
      if (!D.contains(it.key())) out.del(extend(P, it.key()));
  }
}

// Deletes that full mode may make under nodes the agent and the operators
// need to reach the router.
struct Lifeline {
  Path path;
  const char* warning;
};
const Lifeline kLifelines[] = {
    {{"service", "https"},
     "full mode deletes service https — the agent reaches the router through its HTTP API, so this change can "
     "cut the agent off the router"},
    {{"system", "login"}, "full mode deletes system login — this change can lock the operators out of the router"},
};

// True when one path is a prefix of the other.
bool overlaps(const Path& a, const Path& b) {
  // Compares only up to the shorter length, so [service] overlaps [service, https] and an empty
  // path overlaps every path, while [service, ssh] and [service, https] do not.
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<long>(n), b.begin());
}

// True when the router tree at path holds the node at target (or path lies
// inside it already).
bool holds(const json& current, const Path& path, const Path& target) {
  // current is the tree found at path; only the words of target past path are walked, so when path
  // is as long as target the answer is true.
  if (!overlaps(path, target)) return false;
  const json* node = &current;
  for (size_t i = path.size(); i < target.size(); ++i) {
    if (!node->is_object()) return false;
    auto it = node->find(target[i]);
    if (it == node->end()) return false;
    node = &*it;
  }
  return true;
}

// One warning per lifeline the router holds, when any delete's path overlaps it: a delete of
// [service] and one of [service, https, port] both raise the https warning, and the break keeps it
// to one.
void warnLifelines(Diff& out, const json& current, const Path& path) {
  for (const auto& l : kLifelines) {
    if (!holds(current, path, l.path)) continue;
    for (const auto& op : out.ops) {
      if (op.op == "delete" && overlaps(op.path, l.path)) {
        out.warnings.emplace_back(l.warning);
        break;
      }
    }
  }
}

// ---- request bodies ------------------------------------------------------------

struct ReconcileRequest {
  json desired;  // null when absent
  bool apply = false;
  bool full = false;
};

// Returns the error text, or nullopt on success; jsonread reports a wrong kind by throwing
// runtime_error, caught here. i is the key's place in kKeys, so 1 is apply and 2 is full.
std::optional<std::string> decodeReconcileRequest(std::string_view body, ReconcileRequest& req) {
  Result<json> decoded = decodeJSONValue(body);
  if (!decoded.ok()) return decoded.error();
  json doc = std::move(decoded).value();
  static constexpr std::array<std::string_view, 3> kKeys{"desired_state", "apply", "full"};
  try {
    jsonread::eachField(doc, "", kKeys, [&](size_t i, std::string_view name, const json& v) {
      if (i == 0) {
        if (!v.is_null() && !v.is_object()) jsonread::wrongKind(name, "an object", v);
        req.desired = v;
      } else {
        jsonread::readBool(v, name, i == 1 ? req.apply : req.full);
      }
    });
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// "a/./b/../c/" becomes "a/c"; an empty path becomes ".", so callers never get an empty name.
std::string cleanFilePath(std::string_view p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// ops is always written; warnings only when there are some.
void to_json(ordered_json& j, const ReconcileResult& r) {
  j = ordered_json::object();
  j["ops"] = r.ops;
  j["count"] = r.ops.size();
  if (!r.warnings.empty()) j["warnings"] = r.warnings;
}

// Integral floats print as integers, 3.0 as "3"; the range test keeps the cast within int64, and
// larger or fractional floats go through shortestFloat. Integers and other kinds use their JSON
// text, 5 as "5".
std::string leafValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::to_string(static_cast<int64_t>(d));
    return shortestFloat(d);
  }
  return toJSON(v);
}

std::vector<std::string> leafValues(const json& v) {
  if (v.is_null()) return {};
  if (!v.is_array()) return {leafValue(v)};
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(leafValue(e));
  return out;
}

// Lists and maps compare by their JSON text, null as the empty string.
std::string canonicalLeaf(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string() || v.is_boolean() || v.is_number()) return leafValue(v);
  return toJSON(v);
}

bool sameLeaf(const json& a, const json& b) { return canonicalLeaf(a) == canonicalLeaf(b); }

bool emptyInList(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (e.is_null() || (e.is_string() && blankText(e.get_ref<const std::string&>()))) return true;
  return false;
}

// Sets follow desired order for each wanted word the router lacks; in full mode deletes follow
// router order for each router word not wanted. Example: want [a, b], have [b, c], full gives set
// p a, then delete p c. A missing word listed twice is set twice.
std::vector<reconcileOp> multiLeafOps(const Path& p, const json& desired, const json& current, bool full) {
  std::vector<std::string> want = leafValues(desired);
  std::vector<std::string> have = routerWords(current);
  std::set<std::string> wantSet(want.begin(), want.end()), haveSet(have.begin(), have.end());
  std::vector<reconcileOp> ops;
  for (const auto& w : want)
    if (!haveSet.contains(w)) ops.push_back({"set", extend(p, w)});
  if (full) {
    for (const auto& h : have)
      if (!wantSet.contains(h)) ops.push_back({"delete", extend(p, h)});
  }
  return ops;
}

// A desired tree that is not a map is read as empty, so only full mode's deletes can come of it.
// Lifeline warnings are drawn from the finished op list.
Result<ReconcileResult> reconcile(const json& desired, const json& current, const Path& path, bool full) {
  // Blank keys and control characters never reach a command, whichever road
  // the tree came by.
  if (Status err = checkDesiredWords(desired, path); !err.ok()) return Result<ReconcileResult>::failure(err);
  Diff out;
  try {
    diffMap(desired.is_object() ? desired : json::object(), current, path, full, out);
  } catch (const DiffFault& f) {
    return Result<ReconcileResult>::failure(f.text);
  }
  if (full) warnLifelines(out, current, path);
  return ReconcileResult{std::move(out.ops), std::move(out.warnings)};
}

// Plans the desired tree as sets alone, with no router tree to compare against.
Result<ReconcileResult> flattenDesired(const json& desired, const Path& path) {
  Diff out;
  try {
    flatten(desired, path, out);
  } catch (const DiffFault& f) {
    return Result<ReconcileResult>::failure(f.text);
  }
  return ReconcileResult{std::move(out.ops), std::move(out.warnings)};
}

// The fetch bypasses the cache, so the diff is made against what the router holds now; null data
// counts as an empty tree, and any other kind that is not a map is refused.
Result<json> currentConfig(VyOSClient& client) {
  RouterReply<vyosResponse> r = client.ShowConfigUncached({});
  switch (r.outcome()) {
    case VyOSOutcome::NoAnswer: return Result<json>::failure("vyos config fetch failed: " + r.failureText());
    case VyOSOutcome::Refused: return Result<json>::failure("vyos: " + r.failureText());
    case VyOSOutcome::Succeeded: break;
  }
  const json& data = r->Data;
  if (data.is_object()) return data;
  if (data.is_null()) return json::object();
  return Result<json>::failure(fmt::format("config parse: expected an object, found {}", jsonread::kindOf(data)));
}

Result<ReconcileResult> plan(const desiredSpec& document, VyOSClient& client) {
  Result<json> current = currentConfig(client);
  if (!current.ok()) return Result<ReconcileResult>::failure(current.status());
  return reconcile(document.Root, *current, {}, document.Full);
}

std::vector<std::string> renderOps(const std::vector<reconcileOp>& ops) {
  std::vector<std::string> lines;
  lines.reserve(ops.size());
  for (const auto& o : ops) lines.push_back(renderOp(o.op, o.path));
  return lines;
}

// With dataDir /d: "agent.yaml" gives /d/agent.yaml; "/d/sub/x.yaml" is accepted but "sub/x.yaml"
// is not, as a relative name must be one element; "/d/../x" cleans to "/x" and is refused, as is
// "/d" itself.
Result<std::string> resolveDesiredFile(const std::string& dataDir, const std::string& name) {
  using R = Result<std::string>;
  std::string inside = fmt::format("file must be a name inside the agent's data dir ({})", dataDir);
  std::string trimmed(trimUnicodeSpace(name));
  // Checked before anything else: a NUL would cut the name short when the
  // file is opened ("agent.key\0.json" naming agent.key).
  if (hasControlChar(trimmed)) return R::failure(inside);
  std::string cleaned = cleanFilePath(trimmed);
  namespace fs = std::filesystem;
  // The data directory is made absolute and cleaned too, so the relative path is taken between
  // like forms.
  std::string base = cleanFilePath(fs::absolute(fs::path(dataDir)).string());
  if (!cleaned.empty() && cleaned[0] == '/') {
    std::string outside = fmt::format("the desired-state file must live in the agent's data dir ({})", dataDir);
    std::string rel = fs::path(cleaned).lexically_relative(base).string();
    if (rel.empty() || rel == "." || rel == ".." || hasPrefix(rel, "../")) return R::failure(outside);
    return (fs::path(base) / rel).string();
  }
  if (cleaned == "." || cleaned == ".." || cleaned.find('/') != std::string::npos) return R::failure(inside);
  return (fs::path(base) / cleaned).string();
}

// The extension test ignores case, so "A.YAML" passes; a base name starting with "state." is
// refused whatever its extension.
bool allowedDesiredName(const std::string& path) {
  std::string base = toLower(std::filesystem::path(path).filename().string());
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  if (ext != ".yaml" && ext != ".yml" && ext != ".json") return false;
  return !hasPrefix(base, "state.");
}

// Answers 400 for a body or diff fault and 502 when the router cannot be read. With no ops and no
// warnings the answer is an empty list; with apply the ops are staged and the answer gives the
// staged count, not the warnings.
void handleReconcile(StagingArea& area, VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  ReconcileRequest req;
  if (auto err = decodeReconcileRequest(r.body, req)) {
    writeError(w, 400, "invalid JSON: {}", *err);
    return;
  }
  if (!req.desired.is_object() || req.desired.empty()) {
    writeError(w, 400, "desired_state has no keys");
    return;
  }
  Result<json> current = currentConfig(client);
  if (!current.ok()) {
    writeError(w, 502, current.error());
    return;
  }
  Result<ReconcileResult> diff = reconcile(req.desired, *current, {}, req.full);
  if (!diff.ok()) {
    writeError(w, 400, diff.error());
    return;
  }
  std::vector<reconcileOp> ops = std::move(diff->ops);
  std::vector<std::string> warnings = std::move(diff->warnings);
  if (ops.empty() && warnings.empty()) {
    log::info("reconcile: no changes needed");
    writeJSON(w, json{{"ops", json::array()}, {"count", 0}});
    return;
  }
  if (req.apply) {
    size_t staged = area.AddIfAbsent(ops);
    log::info(fmt::format("reconcile: staged {} ops (apply=true, awaiting /api/commit)", staged));
    writeJSON(w, json{{"staged", staged}, {"hint", "POST /api/commit to apply"}});
    return;
  }
  writeJSON(w, ReconcileResult{std::move(ops), std::move(warnings)});
}

// The name comes from the query's file parameter (agent.yaml when empty) and is always diffed in
// non-full mode, with nothing staged. The name and content checks run before the router is read.
void handleReconcileFile(const std::string& dataDir, VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string name(trimUnicodeSpace(r.queryValue("file")));
  if (name.empty()) name = "agent.yaml";
  Result<std::string> resolved = resolveDesiredFile(dataDir, name);
  if (!resolved.ok()) {
    writeError(w, 400, resolved.error());
    return;
  }
  const std::string path = std::move(resolved).value();
  if (!allowedDesiredName(path)) {
    writeError(w, 400, "file must be a .yaml, .yml or .json desired-state document");
    return;
  }
  // The name rule above read the name as given: a link below the data
  // directory could stand for any file (the state file, /etc/passwd).
  Result<std::string> text = readDesiredFileBelow(dataDir, path);
  if (!text.ok()) {
    writeError(w, 400, "cannot read {}: {}", name, text.error());
    return;
  }
  Result<json> tree = parseDesiredDoc(*text);
  if (!tree.ok()) {
    writeError(w, 400, "{}: {}", name, tree.error());
    return;
  }
  Result<json> current = currentConfig(client);
  if (!current.ok()) {
    writeError(w, 502, current.error());
    return;
  }
  Result<ReconcileResult> diff = reconcile(*tree, *current, {}, false);
  if (!diff.ok()) {
    writeError(w, 400, "{}: {}", name, diff.error());
    return;
  }
  std::vector<reconcileOp> ops = std::move(diff->ops);
  std::vector<std::string> warnings = std::move(diff->warnings);
  log::info(fmt::format("reconcile-file {}: {} ops", name, ops.size()));
  ordered_json out = ReconcileResult{std::move(ops), std::move(warnings)};
  // No ops are written as null rather than an empty list.
  if (out["ops"].empty()) out["ops"] = nullptr;
  writeJSON(w, out);
}

}  // namespace qb
