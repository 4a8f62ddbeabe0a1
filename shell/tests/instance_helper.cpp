// A small program for the single-instance tests: builds a minimal application with the
// single-instance guard and the deep-link delivery under the identifier in
// TAMO_HELPER_IDENTIFIER. A later launch ends inside the guard with exit code 0. When
// it becomes the instance itself it writes "primary" and, with TAMO_HELPER_STAY set,
// keeps running until it is killed; otherwise it ends with exit code 3.
#include <cstdio>
#include <cstdlib>

#include "shell/headless.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace shell;
  const char* id = std::getenv("TAMO_HELPER_IDENTIFIER");
  if (!id) return 2;
  Context ctx;
  ctx.config.identifier = id;
  ctx.config.plugins = {{"deep-link", {{"desktop", {{"schemes", {"revuriz"}}}}}}};
  Builder b;
  b.plugin(single_instance::init([](AppHandle&, const std::vector<std::string>&, const std::string&) {}));
  b.plugin(deep_link::init());
  Plugin probe;
  probe.name = "probe";
  probe.setup = [](AppHandle&, const base::json&) -> std::expected<void, Error> {
    std::printf("probe set up\n");
    return {};
  };
  b.plugin(std::move(probe));
  b.args = std::vector<std::string>(argv, argv + argc);
  auto app = build(std::move(b), std::move(ctx), headless::make_backend());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 4;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  if (!std::getenv("TAMO_HELPER_STAY")) return 3;
  app->run();
  return 0;
}
