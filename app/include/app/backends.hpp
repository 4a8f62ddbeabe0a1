// The operating-system backends of the shipped program that live outside the shell:
// the capture engine's platform bundle and the recorder's network path monitor. `main`
// installs them once, before the application is built; tests install simulated ones.
#pragma once

namespace tamo_app_lib {

void install_backends();

}  // namespace tamo_app_lib
