/*
 * Keeps a router configuration as nlohmann JSON and implements set, delete, lookup, show,
 * rendering as set commands or curly-brace text, parsing of curly text, and merging. Two static
 * pattern tables, where "*" matches any one word, decide which paths are tag nodes and which
 * leaves hold several values, and set, remove, showConfig, the renderers and merge all consult
 * them through isTagNode and isMultiLeaf. Parsing runs tokenize and then a recursive parseBlock
 * that shares a token index. Rendering walks the tree depth first, pushing and popping words on
 * one shared Path so that the pattern lookups always see the full path of the current node.
 */
#include "router_double/config_tree.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace qbtest::tree {
namespace {

using nlohmann::json;

std::string fmtLine(int line, const std::string& msg) { return "line " + std::to_string(line) + ": " + msg; }

// Splits each pattern line on spaces into words, so "interfaces * * vif" becomes
// {"interfaces","*","*","vif"}; an empty word is never pushed, so repeated spaces add nothing.
std::vector<Path> splitPatterns(std::initializer_list<const char*> lines) {
  std::vector<Path> out;
  for (const char* line : lines) {
    Path p;
    std::string word;
    // The NUL check comes after the word is flushed, so the last word of a line is kept before the
    // loop ends.
    for (const char* c = line;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) p.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word.push_back(*c);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Built once on the first call as a function-local static. Each entry names a node whose children
// are tag values rather than fixed names, and "*" stands for one word, often an enclosing tag
// value; "firewall name * rule" matches {"firewall","name","WAN","rule"}.
const std::vector<Path>& tagPatterns() {
  static const std::vector<Path> patterns = splitPatterns({
      "interfaces bonding",
      "interfaces bridge",
      "interfaces dummy",
      "interfaces ethernet",
      "interfaces geneve",
      "interfaces input",
      "interfaces l2tpv3",
      "interfaces loopback",
      "interfaces macsec",
      "interfaces openvpn",
      "interfaces pppoe",
      "interfaces pseudo-ethernet",
      "interfaces sstpc",
      "interfaces tunnel",
      "interfaces virtual-ethernet",
      "interfaces vti",
      "interfaces vxlan",
      "interfaces wireguard",
      "interfaces wwan",
      "interfaces * * vif",
      "interfaces * * vif-s",
      "interfaces * * vif-s * vif-c",
      "interfaces wireguard * peer",
      "interfaces bridge * member interface",
      "interfaces bonding * member interface",
      "system login user",
      "system login user * authentication public-keys",
      "system ntp server",
      "service ntp server",
      "system syslog host",
      "system syslog global facility",
      "system syslog host * facility",
      "system syslog console facility",
      "system static-host-mapping host-name",
      "system task-scheduler task",
      "system sysctl parameter",
      "system conntrack ignore ipv4 rule",
      "system option kernel",
      "system flow-accounting interface",
      "service https api keys id",
      "service https virtual-host",
      "service dhcp-server shared-network-name",
      "service dhcp-server shared-network-name * subnet",
      "service dhcp-server shared-network-name * subnet * static-mapping",
      "service dhcp-server shared-network-name * subnet * range",
      "service dhcpv6-server shared-network-name",
      "service dhcpv6-server shared-network-name * subnet",
      "service dns forwarding domain",
      "service dns forwarding authoritative-domain",
      "service dns dynamic name",
      "service dns dynamic interface",
      "service lldp interface",
      "service snmp community",
      "service router-advert interface",
      "service router-advert interface * prefix",
      "service monitoring telegraf",
      "service pppoe-server interface",
      "firewall name",
      "firewall name * rule",
      "firewall ipv6-name",
      "firewall ipv6-name * rule",
      "firewall ipv4 name",
      "firewall ipv4 name * rule",
      "firewall ipv6 name",
      "firewall ipv6 name * rule",
      "firewall ipv4 forward filter rule",
      "firewall ipv4 input filter rule",
      "firewall ipv4 output filter rule",
      "firewall ipv6 forward filter rule",
      "firewall ipv6 input filter rule",
      "firewall ipv6 output filter rule",
      "firewall group address-group",
      "firewall group network-group",
      "firewall group port-group",
      "firewall group interface-group",
      "firewall group domain-group",
      "firewall group mac-group",
      "firewall group ipv6-address-group",
      "firewall group ipv6-network-group",
      "firewall zone",
      "firewall zone * from",
      "firewall interface",
      "nat source rule",
      "nat destination rule",
      "nat static rule",
      "nat66 source rule",
      "nat66 destination rule",
      "protocols static route",
      "protocols static route6",
      "protocols static route * next-hop",
      "protocols static route * interface",
      "protocols static route6 * next-hop",
      "protocols static route6 * interface",
      "protocols static table",
      "protocols static table * route",
      "protocols static table * route * next-hop",
      "protocols static table * route * interface",
      "protocols static arp interface",
      "protocols failover route",
      "protocols failover route * next-hop",
      "protocols failover route * dhcp-interface",
      "protocols failover route * next-hop * check target",
      "protocols failover route * dhcp-interface * check target",
      "protocols static arp interface * address",
      "protocols bgp neighbor",
      "protocols bgp peer-group",
      "protocols bgp address-family * network",
      "protocols ospf area",
      "protocols ospf area * network",
      "protocols ospf interface",
      "protocols ospfv3 area",
      "protocols ospfv3 interface",
      "load-balancing wan interface-health",
      "load-balancing wan interface-health * test",
      "load-balancing wan rule",
      "load-balancing wan rule * interface",
      "load-balancing reverse-proxy service",
      "load-balancing reverse-proxy backend",
      "load-balancing reverse-proxy backend * server",
      "container name",
      "container name * environment",
      "container name * volume",
      "container name * port",
      "container name * device",
      "container name * network",
      "container name * label",
      "container name * sysctl parameter",
      "container network",
      "container registry",
      "vpn ipsec site-to-site peer",
      "vpn ipsec site-to-site peer * tunnel",
      "vpn ipsec ike-group",
      "vpn ipsec ike-group * proposal",
      "vpn ipsec esp-group",
      "vpn ipsec esp-group * proposal",
      "vpn ipsec authentication psk",
      "vpn ipsec remote-access connection",
      "vpn l2tp remote-access authentication local-users username",
      "policy route",
      "policy route * rule",
      "policy route6",
      "policy route6 * rule",
      "policy local-route rule",
      "policy prefix-list",
      "policy prefix-list * rule",
      "policy prefix-list6",
      "policy prefix-list6 * rule",
      "policy route-map",
      "policy route-map * rule",
      "policy access-list",
      "policy access-list * rule",
      "high-availability vrrp group",
      "high-availability vrrp sync-group",
      "high-availability virtual-server",
      "qos interface",
      "qos policy shaper",
      "qos policy shaper * class",
      "qos policy cake",
      "qos policy fq-codel",
      "qos policy limiter",
      "qos policy limiter * class",
      "traffic-policy shaper",
      "traffic-policy shaper * class",
      "vrf name",
      "pki ca",
      "pki certificate",
      "pki key-pair",
      "pki openssh",
  });
  return patterns;
}

// Leaves that may hold several values: set turns a string into a list on a second distinct value,
// and a non-destructive merge joins values instead of replacing them.
const std::vector<Path>& multiPatterns() {
  static const std::vector<Path> patterns = splitPatterns({
      "interfaces * * address",
      "interfaces * * vif * address",
      "interfaces * * vif-s * address",
      "interfaces wireguard * peer * allowed-ips",
      "interfaces * * ipv6 address eui64",
      "system name-server",
      "system domain-search",
      "system login user * authentication otp key",
      "service ssh port",
      "service ssh listen-address",
      "service https listen-address",
      "service dns forwarding listen-address",
      "service dns forwarding allow-from",
      "service dns forwarding name-server",
      "service dns forwarding domain * name-server",
      "service ntp listen-address",
      "service ntp allow-client address",
      "service dhcp-server shared-network-name * subnet * name-server",
      "service dhcp-server shared-network-name * subnet * option name-server",
      "service dhcp-server shared-network-name * subnet * option domain-search",
      "service dhcp-server listen-address",
      "firewall group address-group * address",
      "firewall group network-group * network",
      "firewall group port-group * port",
      "firewall group interface-group * interface",
      "firewall group domain-group * address",
      "firewall group ipv6-address-group * address",
      "firewall group ipv6-network-group * network",
      "container name * capability",
      "container name * network * address",
      "container network * prefix",
      "container name * arguments",
      "high-availability vrrp group * address",
      "high-availability vrrp sync-group * member",
      "vpn ipsec interface",
      "load-balancing wan interface-health * nexthop",
      "service lldp interface * location",
      "policy route * interface",
      "policy route6 * interface",
      "protocols static route * dhcp-interface",
      "protocols static table * route * dhcp-interface",
  });
  return patterns;
}

// Lengths must be equal, so "interfaces * * address" matches
// {"interfaces","ethernet","eth0","address"} but not an address under a vif, which is one word
// deeper.
bool matches(const Path& pattern, const Path& path) {
  if (pattern.size() != path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != path[i]) return false;
  }
  return true;
}

// A linear scan of the table, run for every node the renderers visit.
bool matchesAny(const std::vector<Path>& patterns, const Path& path) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const Path& p) { return matches(p, path); });
}

// Joins words from `from` up to but not including `to` with single spaces; `to` is clamped to the
// size, so callers may pass a bound past the end.
std::string joinWords(const Path& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// An empty object is not a value here; it is handled as a valueless leaf or an empty node.
bool isLeafValue(const json& v) { return v.is_string() || v.is_array(); }

// Removes `value` from the leaf `leaf` (a string or a list). True when found.
bool removeValue(json& leaf, const std::string& value) {
  if (leaf.is_string()) return leaf.get<std::string>() == value;  // caller erases the leaf
  // For a list, only the first equal string element is erased.
  auto it = std::find(leaf.begin(), leaf.end(), json(value));
  if (it == leaf.end()) return false;
  leaf.erase(it);
  return true;
}

// Single-quoted for "set" lines, the way VyOS prints values: a quote or a
// line feed inside the value is printed as it is, without any escape.
std::string setQuote(const std::string& v) { return "'" + v + "'"; }

// Emits one "set" line per value, depth first; `path` holds the words of the current node and is
// restored after each child, so {"system":{"host-name":"r1"}} gives "set system host-name 'r1'"
// and the caller's path is unchanged.
void renderSet(const json& node, Path& path, std::string& out) {
  // Path words are printed bare; only the trailing value passes through setQuote.
  auto line = [&](const std::string& last) {
    out += "set";
    for (const auto& w : path) {
      out += ' ';
      out += w;
    }
    if (!last.empty()) {
      out += ' ';
      out += last;
    }
    out += '\n';
  };
  if (node.is_string()) {
    line(setQuote(node.get<std::string>()));
  } else if (node.is_array()) {
    // A non-string list item such as 5 is printed as its JSON text, giving '5'.
    for (const auto& v : node) line(setQuote(v.is_string() ? v.get<std::string>() : v.dump()));
  } else if (node.is_object()) {
    // An empty object is either a tag value with nothing under it or a valueless leaf; with an
    // empty path nothing is printed.
    if (node.empty()) {
      if (!path.empty()) {
        Path parent(path.begin(), path.end() - 1);
        // Under a tag node the last word is a tag value and gets quoted, so firewall name WAN with
        // {} prints "set firewall name 'WAN'"; otherwise "set service ssh" is printed bare.
        if (isTagNode(parent)) {
          std::string last = path.back();
          // The tag value is popped so the line shows the parent path plus the quoted value, then
          // pushed back so the caller's path stays intact.
          path.pop_back();
          line(setQuote(last));
          path.push_back(last);
        } else {
          line("");
        }
      }
      return;
    }
    for (const auto& [k, v] : node.items()) {
      path.push_back(k);
      renderSet(v, path, out);
      path.pop_back();
    }
  } else if (!node.is_null()) {
    // Numbers and booleans print their JSON text; a null node prints nothing.
    line(setQuote(node.dump()));
  }
}

// An empty value must be quoted to stay a word, as must whitespace and characters with meaning in
// the curly form or a shell: "eth0" stays bare, while "my host" is quoted.
bool needsCurlyQuotes(const std::string& v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (std::isspace(c) || c == '"' || c == '\'' || c == '{' || c == '}' || c == ';' || c == '#' || c == '&' ||
        c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '!' || c == '*' || c == '`') {
      return true;
    }
  }
  return false;
}

// Backslash and double quote get a backslash, which is what tokenize undoes inside double quotes;
// a"b becomes "a\"b".
std::string curlyValue(const std::string& v) {
  if (!needsCurlyQuotes(v)) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Four spaces per depth level. `path` carries the full path so tag nodes are recognised: each tag
// value gets its own block, as in "name WAN {", a string prints "name value", a list prints one
// line per item, an empty object prints the bare name, and any other object opens a block.
void renderCurlyNode(const json& node, Path& path, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 4, ' ');
  for (const auto& [k, v] : node.items()) {
    path.push_back(k);
    // Only an object is expanded as tag values; a tag node holding a string or a list falls
    // through to the leaf branches.
    if (isTagNode(path) && v.is_object()) {
      for (const auto& [tag, child] : v.items()) {
        path.push_back(tag);
        out += indent + k + " " + curlyValue(tag) + " {\n";
        if (child.is_object()) renderCurlyNode(child, path, depth + 1, out);
        out += indent + "}\n";
        path.pop_back();
      }
    } else if (v.is_string()) {
      out += indent + k + " " + curlyValue(v.get<std::string>()) + "\n";
    } else if (v.is_array()) {
      for (const auto& item : v) {
        out += indent + k + " " + curlyValue(item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
      }
    } else if (v.is_object() && v.empty()) {
      out += indent + k + "\n";
    } else if (v.is_object()) {
      out += indent + k + " {\n";
      renderCurlyNode(v, path, depth + 1, out);
      out += indent + "}\n";
    }
    path.pop_back();
  }
}

// Tokens of the curly-brace form: words (quoted or bare), braces, line ends.
struct Token {
  // Word is bare or quoted text, Open and Close are braces, End is a line end.
  enum Kind { Word, Open, Close, End } kind;
  std::string text;
  // The 1-based line where the token ended; for a quoted word spanning lines, that is the line of
  // its closing quote.
  int line;
};

// Every newline outside quotes and comments yields an End, and one more End is always appended, so
// parseBlock always meets a terminator. Spaces, tabs and CR only separate words.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      out.push_back({Token::End, "", line++});
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) throw std::runtime_error("unterminated comment");
      // Newlines inside a comment produce no End tokens, but they are counted so that later line
      // numbers stay right.
      line += static_cast<int>(std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
      i = end + 2;
    } else if (c == '{') {
      out.push_back({Token::Open, "{", line});
      ++i;
    } else if (c == '}') {
      out.push_back({Token::Close, "}", line});
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string w;
      ++i;
      while (i < s.size() && s[i] != c) {
        // Inside double quotes a backslash makes the next character literal, so "a\"b" yields a"b;
        // single-quoted text has no escapes and ends at the next single quote.
        if (s[i] == '\\' && c == '"' && i + 1 < s.size()) ++i;
        if (s[i] == '\n') ++line;
        w += s[i++];
      }
      // The reported line is where the input ran out.
      if (i >= s.size()) throw std::runtime_error(fmtLine(line, "unterminated quoted value"));
      ++i;
      out.push_back({Token::Word, w, line});
    } else {
      std::string w;
      // A bare word ends at whitespace or a brace, and quote characters inside it are kept, so
      // eth0{ gives Word "eth0" and then Open.
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '{' && s[i] != '}') {
        w += s[i++];
      }
      out.push_back({Token::Word, w, line});
    }
  }
  out.push_back({Token::End, "", line});
  return out;
}

// Repeats build a list: the first value is a string, the second makes ["a","b"], and later ones
// are appended, duplicates included; an existing object is replaced by the value.
void addLeaf(json& node, const std::string& name, const std::string& value) {
  if (!node.contains(name)) {
    node[name] = value;
  } else if (node[name].is_string()) {
    node[name] = json::array({node[name], value});
  } else if (node[name].is_array()) {
    node[name].push_back(value);
  } else {
    node[name] = value;
  }
}

// Reads statements of the form name [value] [{...}] until the matching '}' (nested) or the end of
// tokens (top). The index `i` is shared, so a nested call returns with it just past its '}'. A
// value followed by a block makes a tag entry, so "name WAN { ... }" gives {"name":{"WAN":{...}}};
// a block alone becomes node[name], a value alone goes to addLeaf, and a bare name becomes {}.
void parseBlock(const std::vector<Token>& toks, size_t& i, json& node, bool top) {
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.kind == Token::End) {
      ++i;
      // The final End stops the loop; for a nested block this falls through to the missing '}'
      // error.
      if (i >= toks.size()) break;
      continue;
    }
    if (t.kind == Token::Close) {
      if (top) throw std::runtime_error(fmtLine(t.line, "unexpected '}'"));
      ++i;
      return;
    }
    if (t.kind == Token::Open) throw std::runtime_error(fmtLine(t.line, "unexpected '{'"));
    // A statement: name [value] [{ ... }]
    std::string name = t.text;
    ++i;
    std::optional<std::string> value;
    // An End token sits between the lines, so a value and its '{' must be on the same line as the
    // name.
    if (i < toks.size() && toks[i].kind == Token::Word) {
      value = toks[i].text;
      ++i;
    }
    if (i < toks.size() && toks[i].kind == Token::Word) {
      throw std::runtime_error(fmtLine(toks[i].line, "unexpected word '" + toks[i].text + "'"));
    }
    if (i < toks.size() && toks[i].kind == Token::Open) {
      ++i;
      json child = json::object();
      parseBlock(toks, i, child, false);
      if (value) {
        // A leaf with the same name is replaced by an object; a second block for the same tag
        // value overwrites the first.
        if (!node.contains(name) || !node[name].is_object()) node[name] = json::object();
        node[name][*value] = std::move(child);
      } else {
        // A second valueless block with the same name replaces the first rather than merging with
        // it.
        node[name] = std::move(child);
      }
    } else if (value) {
      addLeaf(node, name, *value);
    } else {
      node[name] = json::object();
    }
  }
  // Reached when the tokens run out inside a nested block.
  if (!top) throw std::runtime_error("missing '}' at the end");
}

}  // namespace

// Judged only from the table, word for word, with equal lengths.
bool isTagNode(const Path& path) { return matchesAny(tagPatterns(), path); }
bool isMultiLeaf(const Path& path) { return matchesAny(multiPatterns(), path); }

// set, remove and showConfig reject any path whose first word is not in this set.
bool isKnownTopLevel(const std::string& word) {
  static const std::set<std::string> top = {
      "container",
      "firewall",
      "high-availability",
      "interfaces",
      "load-balancing",
      "nat",
      "nat64",
      "nat66",
      "netns",
      "pki",
      "policy",
      "protocols",
      "qos",
      "service",
      "system",
      "traffic-policy",
      "vpn",
      "vrf",
      "zone-policy",
      "cluster",
  };
  return top.count(word) > 0;
}

// With words {"system","bogus","x"}, bad 1 and "Set", this gives "\n  Configuration path: system
// [bogus] is not valid\n  Set failed\n\n"; a bad index past the end shows empty brackets.
std::string invalidPathText(const Path& words, size_t bad, const std::string& action) {
  std::string shown = joinWords(words, 0, bad);
  if (!shown.empty()) shown += ' ';
  shown += "[" + (bad < words.size() ? words[bad] : std::string()) + "]";
  return "\n  Configuration path: " + shown + " is not valid\n  " + action + " failed\n\n";
}

// On an empty tree, "system host-name r1" creates the system object, and since host-name is
// followed by exactly one word and is not a tag node, r1 becomes its string value. In "firewall
// name WAN", name is a tag node, so it becomes an object and WAN the empty-object tag value.
std::optional<std::string> set(json& root, const Path& words) {
  if (words.empty()) return invalidPathText(words, 0, "Set");
  if (!isKnownTopLevel(words[0])) return invalidPathText(words, 0, "Set");
  // A root that is not an object is replaced by an empty object before the walk.
  if (!root.is_object()) root = json::object();
  json* cur = &root;
  Path prefix;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    prefix.push_back(w);
    const bool last = i + 1 == words.size();
    // An existing node of any kind is left as it is, so setting a path that already exists changes
    // nothing.
    if (last) {
      if (!cur->contains(w)) (*cur)[w] = json::object();
      return std::nullopt;
    }
    const size_t remaining = words.size() - i - 1;
    auto it = cur->find(w);
    if (it != cur->end() && isLeafValue(*it)) {
      if (remaining != 1) return invalidPathText(words, i + 1, "Set");
      const std::string& value = words[i + 1];
      if (it->is_array()) {
        if (std::find(it->begin(), it->end(), json(value)) == it->end()) it->push_back(value);
      } else if (isMultiLeaf(prefix)) {
        if (it->get<std::string>() != value) *it = json::array({*it, value});
      } else {
        *it = value;
      }
      return std::nullopt;
    }
    if (it != cur->end() && it->is_object()) {
      cur = &*it;
      continue;
    }
    // A number, boolean or null in the way is reported at this word.
    if (it != cur->end()) return invalidPathText(words, i, "Set");
    // Not configured yet: a leaf when only its value follows, unless the
    // node is a tag node (then the last word is a tag value).
    if (remaining == 1 && !isTagNode(prefix)) {
      (*cur)[w] = words[i + 1];
      return std::nullopt;
    }
    (*cur)[w] = json::object();
    cur = &(*cur)[w];
  }
  return std::nullopt;
}

// Erases the node named by the last word, or, when the word before it names a leaf, one value of
// that leaf. Absent paths succeed unless `strict`, which returns "Cannot delete [...]: path/value
// does not exist". Afterwards, tag nodes emptied by the delete are pruned.
std::optional<std::string> remove(json& root, const Path& words, bool strict) {
  auto absent = [&]() -> std::optional<std::string> {
    if (!strict) return std::nullopt;
    return "Cannot delete [" + joinWords(words, 0, words.size()) + "]: path/value does not exist";
  };
  if (words.empty()) return invalidPathText(words, 0, "Delete");
  if (!isKnownTopLevel(words[0])) return invalidPathText(words, 0, "Delete");
  // A root that is not an object has nothing to delete.
  if (!root.is_object()) return absent();
  // Remember the chain of nodes to prune empty tag nodes afterwards.
  std::vector<json*> chain{&root};
  json* cur = &root;
  bool done = false;
  for (size_t i = 0; i < words.size() && !done; ++i) {
    const std::string& w = words[i];
    auto it = cur->find(w);
    if (it == cur->end()) return absent();
    if (i + 1 == words.size()) {
      cur->erase(it);
      done = true;
      break;
    }
    if (isLeafValue(*it)) {
      // More than one word after a leaf cannot name one of its values.
      if (i + 2 != words.size()) return absent();
      if (!removeValue(*it, words[i + 1])) return absent();
      // A matched string, or a list left empty, is erased; a list left with one value collapses to
      // a string, so deleting a from ["a","b"] leaves "b".
      if (it->is_string() || it->empty()) {
        cur->erase(it);
      } else if (it->size() == 1) {
        // The element is copied out before it is assigned over its own parent.
        json only = (*it)[0];
        *it = only;
      }
      done = true;
      break;
    }
    if (!it->is_object()) return absent();
    cur = &*it;
    chain.push_back(cur);
  }
  // Prune tag nodes left without values, innermost first.
  for (size_t depth = chain.size() - 1; depth >= 1; --depth) {
    Path nodePath(words.begin(), words.begin() + static_cast<long>(depth));
    json* node = chain[depth];
    if (node->is_object() && node->empty() && isTagNode(nodePath)) {
      chain[depth - 1]->erase(words[depth - 1]);
    } else {
      break;
    }
  }
  return std::nullopt;
}

// An empty path returns the root; the result is null when a word is missing or a leaf is reached
// before the path ends.
const json* find(const json& root, const Path& path) {
  const json* cur = &root;
  for (const auto& w : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(w);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool exists(const json& root, const Path& path) {
  if (find(root, path)) return true;
  if (path.empty()) return false;
  Path leafPath(path.begin(), path.end() - 1);
  const json* leaf = find(root, leafPath);
  if (!leaf) return false;
  if (leaf->is_string()) return leaf->get<std::string>() == path.back();
  if (leaf->is_array()) return std::find(leaf->begin(), leaf->end(), json(path.back())) != leaf->end();
  return false;
}

// Missing, null and empty nodes all give the "empty" text, including an empty root shown at the
// empty path. The whole tree is returned with no base. A leaf or tag node is wrapped under its own
// name with the parent as base, so showing firewall name gives {"name":{...}} under {"firewall"};
// other nodes return their content with base = path.
ShowResult showConfig(const json& root, const Path& path) {
  static const std::string empty = "Configuration under specified path is empty\n";
  ShowResult r;
  if (!path.empty() && !isKnownTopLevel(path[0])) {
    r.error = "Specified configuration path is not valid";
    return r;
  }
  const json* node = find(root, path);
  if (!node || (node->is_object() && node->empty()) || node->is_null()) {
    r.error = empty;
    return r;
  }
  if (path.empty()) {
    r.data = *node;
    return r;
  }
  if (isLeafValue(*node) || isTagNode(path)) {
    r.data = json::object({{path.back(), *node}});
    r.base = Path(path.begin(), path.end() - 1);
    return r;
  }
  r.data = *node;
  r.base = path;
  return r;
}

// Each top-level key is pushed after the base, so base {"service"} and tree {"ssh":{}} give "set
// service ssh".
std::string renderSetCommands(const json& tree, const Path& base) {
  std::string out;
  Path path = base;
  if (tree.is_object()) {
    for (const auto& [k, v] : tree.items()) {
      path.push_back(k);
      renderSet(v, path, out);
      path.pop_back();
    }
  }
  return out;
}

// `base` only seeds the path so tag nodes are detected correctly; its words are not printed.
std::string renderCurly(const json& tree, const Path& base) {
  std::string out;
  Path path = base;
  if (tree.is_object()) renderCurlyNode(tree, path, 0, out);
  return out;
}

// Errors come as exceptions from tokenize or parseBlock; on success the result is always an
// object.
json parseCurly(const std::string& text) {
  auto toks = tokenize(text);
  json root = json::object();
  size_t i = 0;
  parseBlock(toks, i, root, true);
  return root;
}

// `base` tracks the path so isMultiLeaf can be asked. New keys are copied, two objects merge
// recursively, and two leaf values are joined when not destructive and either the path is a table
// multi-leaf or the existing value is a list. In every other case, including an object meeting a
// leaf, the value from `add` wins. An `add` that is not an object is ignored.
void merge(json& into, const json& add, bool destructive, const Path& base) {
  if (!add.is_object()) return;
  if (!into.is_object()) into = json::object();
  for (const auto& [k, v] : add.items()) {
    Path path = base;
    path.push_back(k);
    auto it = into.find(k);
    if (it == into.end()) {
      into[k] = v;
    } else if (v.is_object() && it->is_object()) {
      merge(*it, v, destructive, path);
    } else if (isLeafValue(v) && isLeafValue(*it) && !destructive && (isMultiLeaf(path) || it->is_array())) {
      json values = it->is_array() ? *it : json::array({*it});
      for (const auto& item : v.is_array() ? v : json::array({v})) {
        if (std::find(values.begin(), values.end(), item) == values.end()) values.push_back(item);
      }
      *it = values.size() == 1 ? values[0] : values;
    } else {
      *it = v;
    }
  }
}

}  // namespace qbtest::tree
