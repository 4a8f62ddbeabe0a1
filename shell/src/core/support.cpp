// The smaller helpers of the public interface: window option helpers, JSON argument types,
// semantic versions, the context thread, the fatal end, paths and the command line.
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "shell/window.hpp"

namespace shell {

// ---- window helpers -----------------------------------------------------------------

std::string content_url(const WindowContent& c) {
  if (c.kind == WindowContent::Kind::External) return c.value;
  // Leading slashes are dropped so that exactly one follows the origin: "//a/index.html" and
  // "a/index.html" give the same URL, and an empty value gives the origin with "/".
  std::string_view p = c.value;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(p);
}

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // The cast matters: std::isalnum is undefined for a negative char, which bytes above 127 can
    // be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// ---- JSON argument types ------------------------------------------------------------

std::string_view json_type_name(JsonType t) {
  switch (t) {
    case JsonType::Any: return "any value";
    case JsonType::Null: return "null";
    case JsonType::Bool: return "a boolean";
    case JsonType::Number: return "a number";
    case JsonType::Integer: return "an integer";
    case JsonType::Unsigned: return "an unsigned integer";
    case JsonType::String: return "a string";
    case JsonType::Array: return "an array";
    case JsonType::Object: return "an object";
  }
  return "a value";
}

bool json_type_matches(JsonType t, const base::json& v) {
  switch (t) {
    case JsonType::Any: return true;
    case JsonType::Null: return v.is_null();
    case JsonType::Bool: return v.is_boolean();
    case JsonType::Number: return v.is_number();
    case JsonType::Integer: return v.is_number_integer();
    // A non-negative value stored as a signed integer counts as well: 5 passes and -1 does not.
    // The unsigned test comes first, so a value too large for int64_t is never converted.
    case JsonType::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case JsonType::String: return v.is_string();
    case JsonType::Array: return v.is_array();
    case JsonType::Object: return v.is_object();
  }
  return false;
}

// ---- semantic versions --------------------------------------------------------------

namespace {
bool numeric_id(std::string_view s, std::uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, below the uint64_t limit of
  // 18446744073709551615, so the sum below cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}
bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
// Checks dot-separated identifiers made of letters, digits and "-". no_leading_zero is set for the
// pre-release part, where "01" is refused, and clear for the build part, where "001" is fine.
bool ids_ok(std::string_view s, bool no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // Runs one step past the end so that the last identifier is closed like the others; "rc." then
  // ends in an empty one and fails.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      std::string_view id = s.substr(start, i - start);
      if (id.empty()) return false;
      bool all_digits = true;
      for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
      }
      if (no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
      start = i + 1;
    }
  }
  return true;
}
}  // namespace

// Peels the text from the right: "1.2.3-rc.1+5" gives build "5", then pre "rc.1", and leaves
// "1.2.3" for the three numbers.
std::expected<SemVer, Error> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected(Error{"invalid version \"" + std::string(text) + "\""}); };
  SemVer v;
  std::string_view core = text;
  // The build part goes first because it may contain "-": in "1.2.3+a-b" the dash must not start a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!ids_ok(v.build, false)) return fail();
    core = core.substr(0, plus);
  }
  // Cuts at the first dash, so later ones stay inside: "1.0.0-x-y" has the pre-release "x-y".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!ids_ok(v.pre, true)) return fail();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return fail();
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  if (!numeric_id(core.substr(0, d1), v.major) || !numeric_id(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !numeric_id(core.substr(d2 + 1), v.patch)) {
    return fail();
  }
  return v;
}

// Returns -1, 0 or 1. The build part plays no role, so versions that differ only there compare
// equal.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() || !y.empty()) {
    // One list ran out with all earlier identifiers equal, so the shorter is the smaller: "alpha"
    // comes before "alpha.1".
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    auto ex = x.find('.'), ey = y.find('.');
    // Without a dot the position is npos, and substr then takes the whole rest.
    std::string_view ix = x.substr(0, ex), iy = y.substr(0, ey);
    x = ex == std::string_view::npos ? std::string_view{} : x.substr(ex + 1);
    y = ey == std::string_view::npos ? std::string_view{} : y.substr(ey + 1);
    // Numeric identifiers of any length compare as numbers: without leading zeros
    // (parse_semver refuses them) the longer one is the larger.
    const bool dx = digits_only(ix), dy = digits_only(iy);
    // A numeric identifier ranks below one with letters: "1" comes before "beta".
    if (dx != dy) return dx ? -1 : 1;
    if (dx && ix.size() != iy.size()) return ix.size() < iy.size() ? -1 : 1;
    // Numbers of equal length order the same as text and as values, so "rc.19" comes before
    // "rc.21"; "rc.2" against "rc.10" was settled by length above.
    if (ix != iy) return ix < iy ? -1 : 1;
  }
  return 0;
}

// ---- the context thread ---------------------------------------------------------------

namespace {
struct ContextJob {
  std::function<Context()> routine;
  std::optional<Context> result;
  std::string failure;
};

// An exception leaving a thread's start routine would end the process, so failures become text in
// the job. A missing result is what tells create_context() that the routine failed; an empty
// routine ends the same way, through std::bad_function_call.
void* context_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "tamo-context");
  try {
    job->result.emplace(job->routine());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  if (!job->result) {
    std::fprintf(stderr, "thread 'tamo-context' failed: %s\n", job->failure.c_str());
    std::fflush(stderr);
  }
  return nullptr;
}
}  // namespace

// Runs the routine on a thread of its own and blocks until it ends. pthreads are used directly
// because std::thread cannot set a stack size.
std::expected<Context, Error> create_context(std::function<Context()> routine) {
  ContextJob job{std::move(routine), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t t{};
  if (rc == 0) rc = pthread_create(&t, &attr, &context_main, &job);
  pthread_attr_destroy(&attr);
  // pthread functions return the error number instead of setting errno, so rc is what strerror
  // needs.
  if (rc != 0) {
    return std::unexpected(Error{std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)});
  }
  // The job lives on this stack frame and the thread writes into it, so the function must not
  // return before the join.
  pthread_join(t, nullptr);
  if (!job.result) {
    // The reason itself went to stderr from the thread; the caller gets this general text.
    return std::unexpected(Error{"the generated context failed during its creation"});
  }
  return std::move(*job.result);
}

// Ends the process at once with kFatalExitCode. The detail follows after ": " when there is one.
void fatal_exit(std::string_view message, std::string_view detail) {
  std::string line(message);
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  line += '\n';
  // std::_Exit runs no destructors or atexit handlers and need not flush streams, so output still
  // buffered has to be pushed out first.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

// ---- paths and the command line ---------------------------------------------------------

namespace {

// $<variable>/<identifier> when the variable is an absolute path, else
// $HOME/<fallback>/<identifier>.
std::expected<std::filesystem::path, Error> user_dir_for(std::string_view identifier, const char* variable,
                                                         const char* fallback) {
  if (identifier.empty()) return std::unexpected(Error{"no application identifier"});
  // A relative or empty value is ignored, as the result would otherwise depend on the working
  // directory.
  if (const char* x = std::getenv(variable); x && *x == '/') {
    return std::filesystem::path(x) / std::string(identifier);
  }
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    // With HOME unset or empty, the user database supplies the folder. The text is copied at once,
    // because getpwuid may reuse its storage.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return std::unexpected(Error{"no home folder"});
  // With HOME=/home/u, the fallback ".local/share" and the identifier "app", this gives
  // /home/u/.local/share/app. The path is only composed, not created.
  return std::filesystem::path(h) / fallback / std::string(identifier);
}

}  // namespace

std::expected<std::filesystem::path, Error> data_dir_for(std::string_view identifier) {
  return user_dir_for(identifier, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, Error> cache_dir_for(std::string_view identifier) {
  return user_dir_for(identifier, "XDG_CACHE_HOME", ".cache");
}

// The kernel ends each argument with a NUL: "app\0-x\0" gives "app" and "-x", and an empty
// argument is kept as an empty string. If the file cannot be read the list is empty, so callers
// cannot count on a first element.
std::vector<std::string> process_args() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last piece that has no closing NUL.
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

}  // namespace shell
