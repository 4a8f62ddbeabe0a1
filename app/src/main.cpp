// The process entry.
#include "app/run.hpp"
#include "shell/headless.hpp"

namespace {

// The platform backend. The GTK/WebKit backend replaces the headless one once it lands;
// until then the program runs without a display.
std::shared_ptr<shell::Backend> platform_backend() { return shell::headless::make_backend(); }

}  // namespace

int main() { tamo_app_lib::run(platform_backend()); }
