// The user's preferred languages.
#pragma once

#include <string>
#include <vector>

namespace tamo_app_lib::locale {

// Most preferred first, as language tags ("de-DE", "en"); empty when the system names none.
std::vector<std::string> preferred_languages();

}  // namespace tamo_app_lib::locale
