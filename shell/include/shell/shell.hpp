// The whole public interface of the shell's core and its plugins.
#pragma once

#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/dialog.hpp"
#include "shell/error.hpp"
#include "shell/menu.hpp"
#include "shell/plugin.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"
