// Compiles every public header on its own terms.
#include "shell/headless.hpp"
#include "shell/shell.hpp"
