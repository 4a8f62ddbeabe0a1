/*
 * Sends API requests through the page in the main window, so that they run as fetches from the
 * page's own origin with its cookies. request checks its input, registers an id with a one-shot
 * channel in PENDING, evaluates a generated script and blocks until a reply or the timeout. The
 * script hands its result back under that id; deliver finds the waiting channel and wakes the
 * caller, and outcome turns the reply into an Answer or a BridgeError. The waiting and the
 * delivering side must be on different threads.
 */
#include "app/tamo_api.hpp"

#include <algorithm>
#include <cstdio>

#include "app/nav.hpp"
#include "base/config.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "url/url.hpp"

namespace tamo_app_lib::tamo_api {

namespace {

// The page gives up this much before the app does, leaving its own "timeout" word time to arrive.
constexpr std::chrono::milliseconds kPageMargin{250};
constexpr std::chrono::milliseconds kPageMinimum{250};

// JSON quoting yields a JavaScript string literal, so a quote or backslash in the text cannot end
// it early.
std::string js_string(std::string_view s) { return base::dump(base::json(std::string(s))); }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

// A path segment that the URL parser reads as "." or ".." although it is written with
// a percent-encoded dot.
bool encoded_dot_segment(std::string_view segment) {
  // Lower case first, so "%2E" and "%2e" count alike.
  const std::string s = base::ascii_lower(segment);
  return s == "%2e" || s == "%2e%2e" || s == ".%2e" || s == "%2e.";
}

// Whether the main web view is on the web application's origin.
bool on_tamo(std::string_view current) {
  const auto u = url::parse(current);
  // Scheme and host must match exactly and the parsed address must carry no port.
  return u && u->scheme == "https" && u->host && *u->host == base::endpoints().app_host && !u->port;
}

}  // namespace

std::string_view word(BridgeError e) {
  switch (e) {
    case BridgeError::Invalid:
      return "invalid";
    case BridgeError::TooLarge:
      return "too_large";
    case BridgeError::NoWebview:
      return "no_webview";
    case BridgeError::NotOnTamo:
      return "not_on_tamo";
    case BridgeError::Unauthorized:
      return "unauthorized";
    case BridgeError::Timeout:
      return "timeout";
    case BridgeError::Network:
      return "network";
  }
  return "network";
}

// ---- the registry ---------------------------------------------------------------------

std::string make_id(std::uint64_t sequence) {
  // Room for the 16 hex digits of a 64-bit number and the closing zero. Sequence 255 gives an id
  // that starts with "ff-".
  char seq[17];
  std::snprintf(seq, sizeof seq, "%llx", static_cast<unsigned long long>(sequence));
  return std::string(seq) + "-" + base::random_hex(8) + "-" + base::random_hex(8);
}

Pending::Ticket Pending::register_request() {
  // Atomic, so each caller draws its own number without holding mu.
  const std::uint64_t seq = next.fetch_add(1);
  Ticket t{make_id(seq), {}};
  auto [tx, rx] = shell::oneshot::channel<Reply>();
  t.reply = std::move(rx);
  std::lock_guard lk(mu);
  // The sender is in the table before the id is handed out, so even a reply that comes at once
  // finds it.
  waiting.insert_or_assign(t.id, std::move(tx));
  return t;
}

std::optional<Reply> Pending::wait(Ticket& ticket, std::chrono::milliseconds timeout) {
  auto got = ticket.reply.recv_for(timeout);
  // On a timeout the channel is closed and the entry removed, so a late reply finds no one. After
  // a delivery the entry is gone already and forget changes nothing.
  ticket.reply.close();
  forget(ticket.id);
  if (!got) return std::nullopt;
  return std::move(*got);
}

void Pending::forget(const std::string& id) {
  // Declared before the lock and so destroyed after it: the sender's destructor runs with the
  // mutex released.
  shell::oneshot::Sender<Reply> dropped;
  std::lock_guard lk(mu);
  if (auto it = waiting.find(id); it != waiting.end()) {
    dropped = std::move(it->second);
    waiting.erase(it);
  }
}

bool Pending::deliver(const std::string& id, Reply reply) {
  shell::oneshot::Sender<Reply> tx;
  {
    std::lock_guard lk(mu);
    auto it = waiting.find(id);
    if (it == waiting.end()) return false;
    tx = std::move(it->second);
    // Taken out under the lock, so the first reply for an id wins and a second one returns false.
    // The send itself happens outside the lock.
    waiting.erase(it);
  }
  (void)tx.send(std::move(reply));  // the waiter may have gone
  return true;
}

std::size_t Pending::size() {
  std::lock_guard lk(mu);
  return waiting.size();
}

Pending& PENDING() {
  static Pending p;
  return p;
}

// ---- the request ------------------------------------------------------------------------

bool path_ok(std::string_view path) {
  if (path.size() < 5 || path.size() > 2048) return false;
  if (!path.starts_with("/api/")) return false;
  // Covers the query too: "/api/x?u=a//b" is refused.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // Leaves printable ASCII without space, backslash and "#"; other characters must come
    // percent-encoded.
    if (b < 0x21 || b > 0x7e || c == '\\' || c == '#') return false;
  }
  // The page's fetch resolves "%2e" segments like dots, which would leave "/api/".
  const std::string_view before_query = path.substr(0, path.find('?'));
  // Starts after the leading slash. "/api/%2E%2e/x" gives the segments "api" and "%2E%2e"; the
  // second is refused, as it would resolve to "/x". An encoded dot in the query is allowed.
  std::size_t start = 1;
  while (start <= before_query.size()) {
    const auto slash = before_query.find('/', start);
    const auto end = slash == std::string_view::npos ? before_query.size() : slash;
    if (encoded_dot_segment(before_query.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::chrono::milliseconds page_timeout(std::chrono::milliseconds timeout) {
  // 10000 ms leaves the page 9750. For 400 ms the difference of 150 is raised to 250; with a
  // timeout below 250 ms the app's own wait ends first.
  return std::max(timeout - kPageMargin, kPageMinimum);
}

std::string script(std::string_view id, std::string_view origin, std::string_view path, std::string_view method,
                   const std::optional<std::string>& body, std::chrono::milliseconds page_timeout) {
  const std::string limit = std::to_string(MAX_ANSWER);
  std::string s;
  // The body is JSON text quoted once more as a string, so fetch sends it unchanged. A missing
  // body becomes undefined, which stays distinct from the JSON text null.
  s += "(async function () { var id = " + js_string(id) + "; var origin = " + js_string(origin) +
       "; var path = " + js_string(path) + "; var method = " + js_string(method) +
       "; var body = " + (body ? js_string(*body) : std::string("undefined")) + "; ";
  s += "function answer(r) { try { var a = { id: id }; for (var k in r) a[k] = r[k]; "
       "Promise.resolve(window.__TAMO__.invoke('tamo-app|tamo_api_result', a)).catch(function () {}); } "
       "catch (e) {} } ";
  // Checked again inside the page, since it may have moved to another origin after request looked
  // at its address.
  s += "if (location.origin !== origin) { answer({ error: 'not_on_tamo' }); return; } ";
  s += "var ctl = new AbortController(); var timer = setTimeout(function () { ctl.abort(); }, " +
       std::to_string(page_timeout.count()) + "); ";
  // The announced length is tested first to avoid reading a huge body; a missing header counts as
  // 0, so the text is measured again after reading. A redirect makes fetch fail and is reported as
  // "network", while the aborted flag tells a timeout from other failures.
  s += "try { var headers = { accept: 'application/json' }; "
       "if (body !== undefined) headers['content-type'] = 'application/json'; "
       "var opts = { method: method, credentials: 'include', cache: 'no-store', redirect: 'error', "
       "signal: ctl.signal, headers: headers }; if (body !== undefined) opts.body = body; "
       "var res = await fetch(new URL(path, location.origin).href, opts); "
       "if (Number(res.headers.get('content-length') || 0) > " + limit + ") { answer({ error: 'too_large' }); return; } "
       "var text = await res.text(); "
       "if (text.length > " + limit + ") { answer({ error: 'too_large' }); return; } "
       "answer({ status: res.status, body: text }); "
       "} catch (e) { answer({ error: ctl.signal.aborted ? 'timeout' : 'network' }); } "
       "finally { clearTimeout(timer); } })()";
  return s;
}

std::expected<Answer, BridgeError> outcome(const std::optional<Reply>& reply) {
  if (!reply) return std::unexpected(BridgeError::Timeout);
  if (!reply->ok) {
    if (reply->error == "timeout") return std::unexpected(BridgeError::Timeout);
    if (reply->error == "too_large") return std::unexpected(BridgeError::TooLarge);
    if (reply->error == "not_on_tamo") return std::unexpected(BridgeError::NotOnTamo);
    // Words not listed above, including a shortened one, count as a network error.
    return std::unexpected(BridgeError::Network);
  }
  // Only 401 becomes an error; other statuses, 404 or 500 included, are returned as an Answer for
  // the caller to judge.
  if (reply->status == 401) return std::unexpected(BridgeError::Unauthorized);
  // Counts bytes, whereas the script counted UTF-16 units: "ü" is one there and two here, so a
  // text can pass the page and fail here.
  if (reply->body.size() > MAX_ANSWER) return std::unexpected(BridgeError::TooLarge);
  Answer a;
  a.status = reply->status;
  const auto text = trim(reply->body);
  if (!text.empty()) {
    // A body that is not JSON is no error; the status is returned and body keeps its initial
    // value.
    if (auto v = base::parse(text)) a.body = std::move(*v);
  }
  return a;
}

void deliver(const std::string& id, std::optional<std::uint16_t> status, std::optional<std::string> body,
             std::optional<std::string> error) {
  Reply r;
  // An error word outranks a status; with neither, the reply counts as "network".
  if (error) {
    r.ok = false;
    // At most MAX_ERROR_WORD characters (Unicode scalars).
    std::string cut;
    std::size_t count = 0;
    for (std::size_t i = 0; i < error->size() && count < MAX_ERROR_WORD; ++count) {
      std::size_t n = 1;
      const auto b = static_cast<unsigned char>((*error)[i]);
      // The lead byte gives the length of the sequence, so the cut never falls inside a character:
      // 0xC3 takes two bytes.
      if (b >= 0xf0) n = 4;
      else if (b >= 0xe0) n = 3;
      else if (b >= 0xc0) n = 2;
      // append stops at the end of the string, so a sequence broken off there does not read past
      // it.
      cut.append(*error, i, n);
      i += n;
    }
    r.error = std::move(cut);
  } else if (status) {
    r.ok = true;
    r.status = *status;
    r.body = body ? std::move(*body) : std::string();
  } else {
    r.ok = false;
    r.error = "network";
  }
  (void)PENDING().deliver(id, std::move(r));
}

std::expected<Answer, BridgeError> request(const shell::AppHandle& app, std::string_view method, std::string_view path,
                                           const std::optional<base::json>& body, std::chrono::milliseconds timeout) {
  try {
    // Case matters: "get" is Invalid.
    if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
      return std::unexpected(BridgeError::Invalid);
    if (!path_ok(path)) return std::unexpected(BridgeError::Invalid);
    if (method == "GET" && body) return std::unexpected(BridgeError::Invalid);
    std::optional<std::string> text;
    if (body) {
      text = base::dump(*body);
      // Measured on the serialised text, before anything is registered or sent.
      if (text->size() > MAX_REQUEST_BODY) return std::unexpected(BridgeError::TooLarge);
    }
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return std::unexpected(BridgeError::NoWebview);
    const auto current = window->url();
    if (!current || !on_tamo(*current)) return std::unexpected(BridgeError::NotOnTamo);

    auto& pending = PENDING();
    auto ticket = pending.register_request();
    const std::string origin = "https://" + base::endpoints().app_host;
    if (!window->eval(script(ticket.id, origin, path, method, text, page_timeout(timeout)))) {
      // The script did not start, so no reply will come to remove the entry.
      pending.forget(ticket.id);
      return std::unexpected(BridgeError::NoWebview);
    }
    // Blocks the calling thread. The command that brings the reply runs on the main thread, so a
    // call from there would hold up its own answer until the timeout.
    return outcome(pending.wait(ticket, timeout));
  } catch (...) {
    return std::unexpected(BridgeError::Network);
  }
}

}  // namespace tamo_app_lib::tamo_api
