#include "navigation/tabs.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "text_util.hpp"

namespace tamo_navigation::tabs {

namespace {

constexpr std::size_t kMaxTitleChars = 40;

std::string_view trim_white(std::string_view s) {
  // Leading white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!detail::is_white_space(base::next_scalar(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // Trailing white space: walk forward and remember where the last non-space ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = base::next_scalar(s, i);
    if (!detail::is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

bool non_negative_integer(const base::json& v) {
  return base::is_integer(v) && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

std::size_t as_size(const base::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
  return static_cast<std::size_t>(v.get<std::int64_t>());
}

std::string plain_label(unsigned n) { return "Tab " + std::to_string(n); }

Item item(std::string label, std::string id, std::string accel, bool hidden) {
  return Item{std::move(label), std::move(id), std::move(accel), hidden};
}

}  // namespace

std::optional<TabState> parse_state(std::string_view text) {
  auto value = base::parse(trim_white(text));
  if (!value) return std::nullopt;
  if (value->is_string()) {
    value = base::parse(value->get_ref<const std::string&>());
    if (!value) return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;

  const auto n = value->find("n");
  if (n == value->end() || !non_negative_integer(*n)) return std::nullopt;
  TabState state;
  state.count = std::min(as_size(*n), MAX_TABS);
  if (const auto a = value->find("a"); a != value->end() && non_negative_integer(*a))
    state.active = as_size(*a);
  if (const auto t = value->find("t"); t != value->end() && t->is_array()) {
    state.titles.reserve(t->size());
    for (const auto& e : *t) state.titles.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  return state;
}

std::string clean_title(std::string_view title) {
  // Split at white space, with controls read as spaces, and join with single spaces.
  std::vector<char32_t> chars;
  bool gap = false;
  for (std::size_t i = 0; i < title.size();) {
    char32_t c = base::next_scalar(title, i);
    if (base::is_control_scalar(c)) c = ' ';
    if (detail::is_white_space(c)) {
      gap = !chars.empty();
      continue;
    }
    if (gap) chars.push_back(' ');
    gap = false;
    chars.push_back(c);
  }
  if (chars.size() > kMaxTitleChars) {
    chars.resize(kMaxTitleChars - 1);
    while (!chars.empty() && detail::is_white_space(chars.back())) chars.pop_back();
    chars.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : chars) base::append_utf8(out, c);
  return out;
}

std::pair<std::string, bool> show_line(unsigned n, const std::optional<TabState>& state, bool german) {
  const std::string last_label = german ? "Letzter Tab" : "Last Tab";
  if (!state) return {n >= 9 ? last_label : plain_label(n), true};
  if (n < 9) {
    std::string label = plain_label(n);
    if (n >= 1 && state->titles.size() >= n) {
      std::string cleaned = clean_title(state->titles[n - 1]);
      if (!cleaned.empty()) label = std::move(cleaned);
    }
    return {std::move(label), state->count >= n};
  }
  std::string label = last_label;
  if (state->count > 8 && state->titles.size() >= state->count) {
    const std::string cleaned = clean_title(state->titles[state->count - 1]);
    if (!cleaned.empty()) label += " \u2013 " + cleaned;
  }
  return {std::move(label), state->count > 0};
}

std::vector<Line> lines(bool german, const std::optional<TabState>& state) {
  const std::string next = german ? "Nächster Tab" : "Next Tab";
  const std::string prev = german ? "Vorheriger Tab" : "Previous Tab";
  std::vector<Line> out;
  out.reserve(19);
  out.emplace_back(item(next, "tab-naechster", "CmdOrCtrl+Alt+ArrowRight", false));
  out.emplace_back(item(prev, "tab-vorheriger", "CmdOrCtrl+Alt+ArrowLeft", false));
  out.emplace_back(item(next, "tab-naechster-klammer", "CmdOrCtrl+Shift+]", true));
  out.emplace_back(item(prev, "tab-vorheriger-klammer", "CmdOrCtrl+Shift+[", true));
  out.emplace_back(item(next, "tab-naechster-ctrl", "Ctrl+Tab", true));
  out.emplace_back(item(prev, "tab-vorheriger-ctrl", "Ctrl+Shift+Tab", true));
  out.emplace_back(Separator{});
  out.emplace_back(item(german ? "Neuer Tab" : "New Tab", "tab-neu", "CmdOrCtrl+T", false));
  out.emplace_back(item(german ? "Tab schließen" : "Close Tab", "tab-schliessen", "CmdOrCtrl+W", false));
  out.emplace_back(Separator{});
  for (unsigned n = 1; n <= 9; ++n) {
    auto [label, visible] = show_line(n, state, german);
    std::string id = n == 9 ? std::string("tab-letzter") : "tab-" + std::to_string(n);
    out.emplace_back(item(std::move(label), std::move(id), "CmdOrCtrl+" + std::to_string(n), !visible));
  }
  return out;
}

std::optional<Command> command(std::string_view id) {
  if (id == "tab-naechster" || id == "tab-naechster-klammer" || id == "tab-naechster-ctrl")
    return Command{CommandKind::Next, 0};
  if (id == "tab-vorheriger" || id == "tab-vorheriger-klammer" || id == "tab-vorheriger-ctrl")
    return Command{CommandKind::Previous, 0};
  if (id == "tab-neu") return Command{CommandKind::New, 0};
  if (id == "tab-schliessen") return Command{CommandKind::Close, 0};
  if (id == "tab-letzter") return Command{CommandKind::Show, 9};
  if (id.size() == 5 && id.starts_with("tab-") && id[4] >= '1' && id[4] <= '8')
    return Command{CommandKind::Show, static_cast<unsigned>(id[4] - '0')};
  return std::nullopt;
}

std::string script(const Command& command) {
  std::string body;
  switch (command.kind) {
    case CommandKind::Next:
      body = "if (typeof t.naechster === 'function') t.naechster();";
      break;
    case CommandKind::Previous:
      body = "if (typeof t.vorheriger === 'function') t.vorheriger();";
      break;
    case CommandKind::New:
      body = "if (typeof t.neu === 'function') t.neu();";
      break;
    case CommandKind::Close:
      body = "if (typeof t.schliessen === 'function') t.schliessen();";
      break;
    case CommandKind::Show: {
      std::string cond;
      std::string n;
      if (command.tab >= 9) {
        cond = "c > 0";
        n = "9";
      } else {
        const unsigned k = command.tab == 0 ? 1 : command.tab;
        n = std::to_string(k);
        cond = n + " <= c";
      }
      body = "var c = typeof t.anzahl === 'function' ? Number(t.anzahl()) || 0 : 0; if (" + cond +
             " && typeof t.zeige === 'function') t.zeige(" + n + ");";
      break;
    }
  }
  return "(function (t) { if (!t) return; try { " + body + " } catch (e) {} })(window.__tamoTabs)";
}

}  // namespace tamo_navigation::tabs
