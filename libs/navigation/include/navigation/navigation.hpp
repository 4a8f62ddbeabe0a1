// The navigation module: URL rules, deep links and sign-in values, page scripts and
// addresses, entries, settings and last page, and the tab state of the Window menu.
#pragma once

#include "navigation/asset_origin.hpp"
#include "navigation/deep_link.hpp"
#include "navigation/entries.hpp"
#include "navigation/page.hpp"
#include "navigation/rules.hpp"
#include "navigation/settings.hpp"
#include "navigation/tabs.hpp"
