// Stand-in for the embedded start page and icon until they land: a start page that
// moves on to the web application (to the path of its "to" query or of
// window.__tamoTo when that is an app path) and a plain icon.
#include <optional>
#include <string>

#include "app/neighbours/assets.hpp"
#include "base/config.hpp"

namespace tamo_app_lib::assets {

namespace {

std::string start_page() {
  const std::string origin = "https://" + base::endpoints().app_host;
  return "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Tamo</title></head>"
         "<body><p>Tamo wird geladen …</p><script>(function () {"
         "var q = new URLSearchParams(location.search);"
         "if (q.get('offline') === '1') return;"
         "setTimeout(function () {"
         "var to = typeof window.__tamoTo === 'string' ? window.__tamoTo : (q.get('to') || '/');"
         "if (!/^\\/(?!\\/)/.test(to) || to.indexOf('\\\\') >= 0) to = '/';"
         "location.replace('" + origin + "' + to);"
         "}, 0); })();</script></body></html>";
}

const char* const kIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\"><rect x=\"2\" y=\"2\" width=\"28\" "
    "height=\"28\" rx=\"7\" fill=\"#111828\"/><path d=\"M9 9h14v4h-5v11h-4V13H9z\" fill=\"#ecf0f5\"/></svg>";

}  // namespace

shell::AssetResolver resolver() {
  return [page = start_page()](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "/index.html") return shell::Asset{page, "text/html; charset=utf-8"};
    if (path == "/app-icon.svg") return shell::Asset{kIcon, "image/svg+xml"};
    return std::nullopt;
  };
}

}  // namespace tamo_app_lib::assets
