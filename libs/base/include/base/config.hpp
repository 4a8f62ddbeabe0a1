// The configured endpoints and identity of the program. The shipped program always
// uses the build values; tests that assemble the application against loopback
// servers replace them once, before anything reads them.
#pragma once

#include <string>
#include <vector>

namespace base {

struct Endpoints {
  std::string app_host;                  // the web application's host, lower case
  std::vector<std::string> embed_hosts;  // the six outside hosts allowed in sub-frames
  std::string app_identifier;            // reverse-DNS application identifier
  std::string update_host;               // host of the update feed
  std::string update_pubkey;             // base64 minisign public key of update packages
  std::string recording_base_url;        // the recording service
  std::string public_api_base;           // the web application's public API
};

// The build configuration's values.
Endpoints build_endpoints();

// The values in force: the build values unless a test replaced them.
const Endpoints& endpoints();

// Replaces the values in force. Only for test programs, and only before any other
// thread reads them; the shipped program never calls it.
void set_endpoints_for_tests(Endpoints e);

}  // namespace base
