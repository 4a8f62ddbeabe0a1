// The command capability: the permission catalogue, the resolved access list, the
// command authority holding both, and the judge that runs before any plugin code for
// every page call.
//
// A command identifier is "<plugin>|<command>" ("tamo-recorder|state", "event|listen").
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "shell/error.hpp"

namespace shell::acl {

// "<plugin>|<command>".
std::string command_id(std::string_view plugin, std::string_view command);
// Splits an identifier; nothing when it is not of that form (no "|", empty halves).
std::optional<std::pair<std::string, std::string>> split_command_id(std::string_view id);

// ---- the permission catalogue ---------------------------------------------------

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<base::json> scope_allow;
  std::optional<base::json> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // ordered
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> sets;
  std::optional<base::json> global_scope_schema;
};

// Keyed by plugin name.
using Catalogue = std::map<std::string, Manifest>;

// The usual manifest of a plugin: for every command c, "allow-k" (allows c) and
// "deny-k" (denies c), k being c with "_" replaced by "-"; the default set "default"
// (empty description) lists the allow- permissions in the order given.
Manifest manifest_for_commands(const std::vector<std::string>& commands);

// The shell's own fourteen manifests: its facilities ("app", "event", "image", "menu",
// "path", "resources", "tray", "webview", "window" and the umbrella "shell") and its
// plugins ("deep-link", "dialog", "opener", "updater"). Only "event" has page commands
// ("listen", "unlisten"); the plugins are used from native code only.
Catalogue shell_manifests();

// ---- patterns -------------------------------------------------------------------

// A file-name-style wildcard pattern: "*" any run, "?" one character, "[...]" a class
// ("[!...]" negated, ranges a-z). Compiled once.
struct Glob {
  std::string text;
  struct Token {
    enum class Kind : std::uint8_t { Literal, AnyRun, AnyOne, Class };
    Kind kind = Kind::Literal;
    std::string chars;  // Literal: the text; Class: the member bytes, expanded
    bool negated = false;
  };
  std::vector<Token> tokens;
};
std::expected<Glob, Error> compile_glob(std::string_view pattern);
bool glob_matches(const Glob& g, std::string_view text);

// An origin pattern read as a URL Pattern constructor string, as far as "*" wildcards
// go ("https://app.example/*"). Components left out follow the standard's rules: after
// a host the port must be empty (the default port), user name and password match
// anything, and an absent or empty search or hash, and a path that is absent, empty or
// "/", are widened to "*". Named groups, regular-expression groups and modifiers are not
// supported and fail to compile.
struct UrlPattern {
  std::string text;
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};
std::expected<UrlPattern, Error> compile_url_pattern(std::string_view constructor_string);
// Parses `url` (WHATWG) and tests every component; false when it does not parse.
bool url_pattern_matches(const UrlPattern& p, std::string_view url);

// ---- the access list ------------------------------------------------------------

struct LocalContext {};
struct RemoteContext {
  UrlPattern pattern;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct Grant {
  ExecutionContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
  std::vector<base::json> allow;
  std::vector<base::json> deny;
};

struct AccessList {
  std::map<std::string, std::vector<Grant>> allowed_commands;  // by command identifier
  std::map<std::string, std::vector<Grant>> denied_commands;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // by plugin name
  bool app_command_check = false;  // judge commands that belong to no plugin too
};

// Shorthands for building grants from constant patterns.
std::expected<Grant, Error> local_grant(const std::vector<std::string>& window_patterns);
std::expected<Grant, Error> remote_grant(std::string_view origin_pattern,
                                         const std::vector<std::string>& window_patterns);

// ---- the authority and the judge -----------------------------------------------------

// Who is calling: a page of the embedded-asset origin, or a remote page with its full
// address.
struct CallOrigin {
  bool local = false;
  std::string url;
};

// Local exactly when the URL parses with the scheme "tamo", the host "localhost" and no
// port; otherwise remote with the URL's full text.
CallOrigin origin_of(std::string_view frame_url);

struct Authority {
  Catalogue catalogue;
  AccessList access;
  mutable std::mutex mu;
};

std::shared_ptr<Authority> make_authority(Catalogue catalogue, AccessList access);

enum class Refusal : std::uint8_t { Denied, NotAllowed };

// Judges one call: the denied commands first, then the allowed ones, keeping each grant
// whose context matches the origin and whose web view or window patterns admit the
// caller. Yields the kept grants, or a refusal. Takes the authority's lock only for the
// lookups.
std::expected<std::vector<Grant>, Refusal> judge(const Authority& authority, std::string_view command,
                                                 std::string_view window, std::string_view webview,
                                                 const CallOrigin& origin);

}  // namespace shell::acl
