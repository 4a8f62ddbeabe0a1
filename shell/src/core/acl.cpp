/*
 * Answers whether a page may run a command, and builds the data behind that answer. Command names
 * become allow and deny permissions in a catalogue; window globs and origin patterns are compiled
 * into grants, so a malformed pattern is reported while the grant is built and matching has no
 * error path. For a call, origin_of turns the frame's URL into a CallOrigin, and judge looks the
 * command up in the Authority that make_authority filled. It reads the access lists, not the
 * catalogue, under the Authority's mutex, and denials go before permissions.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "url/url.hpp"

namespace shell::acl {

// Makes "event|listen" from "event" and "listen", the form split_command_id takes apart. The
// plugin name must hold no bar, because the split is made at the first one.
std::string command_id(std::string_view plugin, std::string_view command) {
  std::string s(plugin);
  s += '|';
  s += command;
  return s;
}

std::optional<std::pair<std::string, std::string>> split_command_id(std::string_view id) {
  auto bar = id.find('|');
  // Both halves must be non-empty: "|listen", "event|" and "listen" all give nullopt. Later bars
  // stay in the command, so "a|b|c" gives "a" and "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 >= id.size()) return std::nullopt;
  return std::pair{std::string(id.substr(0, bar)), std::string(id.substr(bar + 1))};
}

// ---- catalogue ----------------------------------------------------------------------

Manifest manifest_for_commands(const std::vector<std::string>& commands) {
  Manifest m;
  PermissionSet def;
  def.identifier = "default";
  for (const auto& c : commands) {
    // Identifiers use dashes where commands use underscores: "open_path" yields "allow-open-path"
    // and "deny-open-path", while the permissions themselves keep the command as written.
    std::string k = c;
    std::replace(k.begin(), k.end(), '_', '-');
    Permission allow;
    allow.identifier = "allow-" + k;
    allow.commands_allow = {c};
    Permission deny;
    deny.identifier = "deny-" + k;
    deny.commands_deny = {c};
    // The default set lists the allow permissions; a deny permission exists in the manifest but
    // applies only when something names it.
    def.permissions.push_back(allow.identifier);
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  m.default_set = std::move(def);
  return m;
}

Catalogue shell_manifests() {
  Catalogue c;
  for (const char* name : {"app", "image", "menu", "path", "resources", "tray", "webview", "window",
                           "deep-link", "dialog", "opener", "updater"}) {
    // No commands means no permissions and an empty default set, yet the name is still present in
    // the catalogue and "name:default" has something to refer to.
    c.emplace(name, manifest_for_commands({}));
  }
  c.emplace("event", manifest_for_commands({"listen", "unlisten"}));
  // The umbrella set names the default sets of the facilities.
  Manifest shell = manifest_for_commands({});
  // deep-link, dialog, opener and updater are not part of the umbrella, so "shell:default" does
  // not bring in their default sets. Dereferencing default_set is fine here because
  // manifest_for_commands fills it even for an empty list.
  for (const char* name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    shell.default_set->permissions.push_back(std::string(name) + ":default");
  }
  c.emplace("shell", std::move(shell));
  return c;
}

// ---- globs --------------------------------------------------------------------------

std::expected<Glob, Error> compile_glob(std::string_view pattern) {
  // Scans the pattern once from left to right and emits tokens: "main-*" becomes the literal
  // "main-" and an AnyRun. An empty pattern gives no tokens and matches the empty text alone.
  Glob g;
  g.text = std::string(pattern);
  std::size_t i = 0;
  // Neighbouring ordinary characters are gathered in one Literal token, so glob_at compares them
  // in one go.
  auto literal = [&](char ch) {
    if (g.tokens.empty() || g.tokens.back().kind != Glob::Token::Kind::Literal) {
      g.tokens.push_back({Glob::Token::Kind::Literal, {}, false});
    }
    g.tokens.back().chars += ch;
  };
  while (i < pattern.size()) {
    char ch = pattern[i];
    // A run of stars collapses into one token. "a**b" means the same as "a*b", and without this
    // each extra star would add another level of backtracking.
    if (ch == '*') {
      while (i < pattern.size() && pattern[i] == '*') ++i;
      g.tokens.push_back({Glob::Token::Kind::AnyRun, {}, false});
      continue;
    }
    if (ch == '?') {
      g.tokens.push_back({Glob::Token::Kind::AnyOne, {}, false});
      ++i;
      continue;
    }
    if (ch == '[') {
      std::size_t j = i + 1;
      bool negated = false;
      if (j < pattern.size() && pattern[j] == '!') {
        negated = true;
        ++j;
      }
      std::string members;
      // A "]" directly after "[" or "[!" is a member and does not close the class: "[]a]" matches
      // "]" or "a", and "[]" is unclosed.
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        char c = pattern[j];
        if (c == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A dash makes a range only with a character other than "]" after it, so "[a-c]" holds a,
        // b and c, while "[a-]" holds "a" and "-".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          unsigned char lo = static_cast<unsigned char>(c);
          unsigned char hi = static_cast<unsigned char>(pattern[j + 2]);
          if (lo > hi) return std::unexpected(Error{"invalid range in pattern \"" + g.text + "\""});
          // The counter is wider than a byte: with an upper end of 255 an unsigned char would wrap
          // to 0 and the loop would not end.
          for (unsigned v = lo; v <= hi; ++v) members += static_cast<char>(v);
          j += 3;
          continue;
        }
        members += c;
        ++j;
      }
      if (!closed) return std::unexpected(Error{"unclosed class in pattern \"" + g.text + "\""});
      g.tokens.push_back({Glob::Token::Kind::Class, std::move(members), negated});
      i = j + 1;
      continue;
    }
    literal(ch);
    ++i;
  }
  return g;
}

namespace {

// Matches the tokens from ti on against the text from si on. The whole text must be used up, so a
// pattern without stars never matches a mere prefix.
bool glob_at(const std::vector<Glob::Token>& toks, std::size_t ti, std::string_view s, std::size_t si) {
  while (ti < toks.size()) {
    const auto& t = toks[ti];
    switch (t.kind) {
      case Glob::Token::Kind::Literal:
        // substr cuts at the end of the text, so a text that is too short compares unequal. It
        // cannot throw, since si moves only past characters that were matched and never exceeds
        // s.size().
        if (s.substr(si, t.chars.size()) != t.chars) return false;
        si += t.chars.size();
        ++ti;
        break;
      case Glob::Token::Kind::AnyOne:
        if (si >= s.size()) return false;
        ++si;
        ++ti;
        break;
      case Glob::Token::Kind::Class: {
        if (si >= s.size()) return false;
        bool in = t.chars.find(s[si]) != std::string::npos;
        // Fails when the character is in a plain class or absent from a negated one: for "[!ab]",
        // "a" gives in == negated == true and is refused.
        if (in == t.negated) return false;
        ++si;
        ++ti;
        break;
      }
      case Glob::Token::Kind::AnyRun:
        // A trailing star takes whatever is left, even nothing. Otherwise each possible length of
        // the run is tried, shortest first, up to the end of the text.
        if (ti + 1 == toks.size()) return true;
        for (std::size_t k = si; k <= s.size(); ++k) {
          if (glob_at(toks, ti + 1, s, k)) return true;
        }
        return false;
    }
  }
  return si == s.size();
}

// "*" matches any run; everything else literally.
bool wildcard_matches(std::string_view pattern, std::string_view s) {
  // Matches the text before the first star as a prefix, then tries the remaining pattern at every
  // later position. "*.example.com" takes "a.example.com" with k = 1 but not "example.com", since
  // the dot must be there. Unlike glob_matches, "?" and "[" have no special meaning.
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == s;
  std::string_view head = pattern.substr(0, star);
  if (s.substr(0, head.size()) != head) return false;
  std::string_view rest = pattern.substr(star + 1);
  for (std::size_t k = head.size(); k <= s.size(); ++k) {
    if (wildcard_matches(rest, s.substr(k))) return true;
  }
  return false;
}

}  // namespace

bool glob_matches(const Glob& g, std::string_view text) { return glob_at(g.tokens, 0, text, 0); }

// ---- URL patterns ---------------------------------------------------------------------

std::expected<UrlPattern, Error> compile_url_pattern(std::string_view input) {
  UrlPattern p;
  p.text = std::string(input);
  auto fail = [&](const char* why) {
    return std::unexpected(Error{std::string("origin pattern \"") + p.text + "\": " + why});
  };
  // Group and escape syntax, spaces and control characters are refused outright, so such a pattern
  // yields an error and is not taken as literal text.
  for (char c : input) {
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || c == '+' ||
        static_cast<unsigned char>(c) <= 0x20) {
      return fail("unsupported character");
    }
  }
  auto sep = input.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no protocol");
  // Protocol and host are lowered because they are case-insensitive in URLs; path, query and
  // fragment keep their case.
  p.protocol = base::ascii_lower(input.substr(0, sep));
  for (char c : p.protocol) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '*')) {
      return fail("invalid protocol");
    }
  }
  std::string_view rest = input.substr(sep + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  // user info
  p.username = "*";
  p.password = "*";
  // The last "@" ends the user info. "bob@host" sets the username to "bob" and leaves the password
  // at "*"; without any user info both stay "*".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = ui.find(':');
    p.username = std::string(ui.substr(0, colon));
    p.password = colon == std::string_view::npos ? std::string("*") : std::string(ui.substr(colon + 1));
  }
  // host and port
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail("invalid host");
      port = tail.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("no host");
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*') return fail("invalid port");
  }
  p.hostname = base::ascii_lower(host);
  // With no port in the pattern this stays empty and matches just those URLs whose parsed port is
  // absent; ":*" accepts any port.
  p.port = std::string(port);

  // path, search, hash
  std::string_view path = after;
  std::string_view search, hash;
  bool has_search = false, has_hash = false;
  // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment:
  // "/a#b?c" has hash "b?c" and no search.
  if (auto h = path.find('#'); h != std::string_view::npos) {
    hash = path.substr(h + 1);
    has_hash = true;
    path = path.substr(0, h);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    search = path.substr(q + 1);
    has_search = true;
    path = path.substr(0, q);
  }
  // A colon followed by a letter or underscore would start a named group, as in "/:id"; "/a:8"
  // passes.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == ':' && (std::isalpha(static_cast<unsigned char>(path[i + 1])) || path[i + 1] == '_')) {
      return fail("named groups are not supported");
    }
  }
  p.pathname = (path.empty() || path == "/") ? std::string("*") : std::string(path);
  p.search = (!has_search || search.empty()) ? std::string("*") : std::string(search);
  p.hash = (!has_hash || hash.empty()) ? std::string("*") : std::string(hash);
  return p;
}

bool url_pattern_matches(const UrlPattern& p, std::string_view text) {
  // Text that does not parse as a URL matches no pattern, not even one made of stars. Every
  // component has to match on its own.
  auto u = url::parse(text);
  if (!u) return false;
  std::string port = u->port ? std::to_string(*u->port) : std::string();
  return wildcard_matches(p.protocol, u->scheme) && wildcard_matches(p.username, u->username) &&
         wildcard_matches(p.password, u->password) && wildcard_matches(p.hostname, u->hostname()) &&
         wildcard_matches(p.port, port) && wildcard_matches(p.pathname, u->pathname()) &&
         wildcard_matches(p.search, u->query.value_or("")) && wildcard_matches(p.hash, u->fragment.value_or(""));
}

// ---- grants ---------------------------------------------------------------------------

namespace {
std::expected<std::vector<Glob>, Error> globs(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const auto& s : patterns) {
    auto g = compile_glob(s);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}
}  // namespace

std::expected<Grant, Error> local_grant(const std::vector<std::string>& window_patterns) {
  // The first bad pattern fails the whole grant. An empty list compiles, but the resulting grant
  // admits no window.
  auto w = globs(window_patterns);
  if (!w) return std::unexpected(w.error());
  Grant g;
  g.context = LocalContext{};
  g.windows = std::move(*w);
  return g;
}

std::expected<Grant, Error> remote_grant(std::string_view origin_pattern,
                                         const std::vector<std::string>& window_patterns) {
  auto p = compile_url_pattern(origin_pattern);
  if (!p) return std::unexpected(p.error());
  auto w = globs(window_patterns);
  if (!w) return std::unexpected(w.error());
  Grant g;
  g.context = RemoteContext{std::move(*p)};
  g.windows = std::move(*w);
  return g;
}

// ---- judging ----------------------------------------------------------------------------

CallOrigin origin_of(std::string_view frame_url) {
  CallOrigin o;
  o.url = std::string(frame_url);
  if (auto u = url::parse(frame_url)) {
    o.local = u->scheme == "tamo" && u->host && *u->host == "localhost" && !u->port;
  }
  return o;
}

std::shared_ptr<Authority> make_authority(Catalogue catalogue, AccessList access) {
  auto a = std::make_shared<Authority>();
  a->catalogue = std::move(catalogue);
  a->access = std::move(access);
  return a;
}

namespace {

bool context_matches(const ExecutionContext& ctx, const CallOrigin& origin) {
  if (std::holds_alternative<LocalContext>(ctx)) return origin.local;
  if (origin.local) return false;
  return url_pattern_matches(std::get<RemoteContext>(ctx).pattern, origin.url);
}

bool admits(const Grant& g, std::string_view window, std::string_view webview) {
  // Either list is enough: a matching web view label admits the call even if the window label
  // matches nothing.
  for (const auto& w : g.webviews) {
    if (glob_matches(w, webview)) return true;
  }
  for (const auto& w : g.windows) {
    if (glob_matches(w, window)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<Grant>, Refusal> judge(const Authority& authority, std::string_view command,
                                                 std::string_view window, std::string_view webview,
                                                 const CallOrigin& origin) {
  std::lock_guard lk(authority.mu);
  const std::string key(command);
  // Denials are looked at first and by origin alone: one whose context matches refuses the command
  // in every window, whatever the allow list says.
  if (auto d = authority.access.denied_commands.find(key); d != authority.access.denied_commands.end()) {
    for (const auto& g : d->second) {
      if (context_matches(g.context, origin)) return std::unexpected(Refusal::Denied);
    }
  }
  auto a = authority.access.allowed_commands.find(key);
  if (a == authority.access.allowed_commands.end()) return std::unexpected(Refusal::NotAllowed);
  // The matching grants are returned as copies, so the caller can go on using them after the lock
  // is released.
  std::vector<Grant> kept;
  for (const auto& g : a->second) {
    if (context_matches(g.context, origin) && admits(g, window, webview)) kept.push_back(g);
  }
  if (kept.empty()) return std::unexpected(Refusal::NotAllowed);
  return kept;
}

}  // namespace shell::acl
