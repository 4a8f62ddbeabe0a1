// The preferred languages come from the platform's locale service.
#include "app/locale.hpp"
#include "locale/system.hpp"

namespace tamo_app_lib::locale {

std::vector<std::string> preferred_languages() { return platform::locale::system_preferred_languages(); }

}  // namespace tamo_app_lib::locale
