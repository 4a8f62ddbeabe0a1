// The desktop file that scripts/install-desktop.sh writes: the icon, the link handler and
// the two desktop actions, whose links (after the desktop-entry unescaping) open the same
// pages as the menu entries "neue-aufnahme" and "meine-aufgaben".
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "navigation/deep_link.hpp"
#include "navigation/entries.hpp"

extern char** environ;

namespace {

// The arguments of an Exec line: quoted ones unquoted, "%%" made "%".
std::vector<std::string> exec_args(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Set by a quote, so that an empty quoted argument still counts as an argument.
  bool any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Within quotes a backslash takes the next character as it stands, so an escaped quote does
    // not end the argument; outside them it is an ordinary character.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      // Several spaces in a row end one argument and add no empty ones.
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      cur += '%';
      ++i;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

TEST(DesktopFile, ActionsOpenTheEntriesPages) {
  char tmpl[] = "/tmp/tamo-desktop-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  // The spaces are deliberate input: were the path left unquoted in Exec, exec_args would split it
  // in three and the comparisons with `program` would fail.
  const std::string program = (home / "lib with space" / "Tamo.app/Contents/MacOS/tamo").string();
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  const std::string script = std::string(TAMO_SOURCE_DIR) + "/scripts/install-desktop.sh";
  const std::string data_env = "XDG_DATA_HOME=" + (home / "data").string();
  const std::string home_env = "HOME=" + home.string();
  // The script is handed these three variables alone, so the caller's own home and XDG folders do
  // not reach it.
  std::vector<std::string> env = {home_env, data_env, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which must therefore stay unchanged until the
  // spawn; posix_spawn finds the end by the null. The same goes for `args` and `argv`.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/bin/bash", script, program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(home / "data/applications/tamo.desktop");
  std::map<std::string, std::map<std::string, std::string>> groups;
  std::string group, line;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      // The brackets stay part of the key, which is why the lookups below spell them out.
      group = line;
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      // Split at the first "=" only, so a link with a "=" of its own stays whole.
      groups[group][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // A group or key that was not written reads as an empty string here, so it shows up as a failed
  // comparison.
  auto& main = groups["[Desktop Entry]"];
  EXPECT_EQ(main["Icon"], "tamo");
  EXPECT_EQ(main["MimeType"], "x-scheme-handler/revuriz;");
  EXPECT_EQ(exec_args(main["Exec"]), (std::vector<std::string>{program, "%u"}));
  EXPECT_TRUE(std::filesystem::exists(home / "data/icons/hicolor/scalable/apps/tamo.svg"));
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> actions = {
      {"neue-aufnahme", "New Recording", "Neue Aufnahme", "neue-aufnahme"},
      {"meine-aufgaben", "My Tasks", "Meine Aufgaben", "meine-aufgaben"}};
  EXPECT_EQ(main["Actions"], "neue-aufnahme;meine-aufgaben;");
  for (const auto& [action, en, de, entry] : actions) {
    auto& g = groups["[Desktop Action " + action + "]"];
    EXPECT_EQ(g["Name"], en);
    EXPECT_EQ(g["Name[de]"], de);
    const auto a = exec_args(g["Exec"]);
    // Stops the test before a[0] and a[1] are read from a shorter list.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], program);
    const auto link = tamo_navigation::parse_deep_link(a[1]);
    ASSERT_TRUE(link) << a[1];
    EXPECT_EQ(link->kind, tamo_navigation::DeepLink::Kind::Open);
    // The expected path is looked up from the menu entry, so a link that no longer matches its
    // entry's page fails here.
    EXPECT_EQ(link->text, *tamo_navigation::entries::entry_path(entry));
  }
  std::filesystem::remove_all(home);
}

}  // namespace
