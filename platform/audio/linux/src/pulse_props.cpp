/*
 * Sorts a device into a transport code and an output code from its property strings and port type;
 * the first match wins and 0 means nothing fitted.
 */
#include "audio/pulse_props.hpp"

#include <pulse/def.h>

#include "audio/audio.hpp"

namespace platform::audio::pulse {

namespace {

// Only `hay` is folded, and only A to Z, so `needle` must be lower case; an empty one matches.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < needle.size() && ok; ++j) {
      char a = hay[i + j];
      if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
      ok = a == needle[j];
    }
    if (ok) return true;
  }
  return false;
}

bool port_says(const DeviceProps& d, std::string_view word) {
  return contains_nocase(d.port_name, word) || contains_nocase(d.port_description, word);
}

}  // namespace

uint32_t transport_for(const DeviceProps& d) {
  if (d.device_class == "abstract" || d.device_class == "filter") return transport::virtual_device;
  // ALSA describes its HDMI ports as "HDMI / DisplayPort": the type and the port's name
  // decide first.
  if (d.port_type == PA_DEVICE_PORT_TYPE_HDMI || contains_nocase(d.port_name, "hdmi")) return transport::hdmi;
  if (port_says(d, "displayport")) return transport::displayport;
  // Only the description can still match here, as the name was tried above.
  if (port_says(d, "hdmi")) return transport::hdmi;
  if (d.bus == "usb") return transport::usb;
  if (d.bus == "bluetooth" || d.api == "bluez") return transport::bluetooth;
  // Tested after the ports, so an HDMI port on a PCI card counts as hdmi, not builtin, and
  // output_data_source gives 0 for it.
  if (d.bus == "pci") return transport::builtin;
  if (d.bus == "firewire") return transport::firewire;
  return 0;
}

uint32_t output_data_source(const DeviceProps& d) {
  if (transport_for(d) != transport::builtin) return 0;
  // Headphones go first: a port whose texts mention both headphone and speaker counts as
  // headphones.
  if (d.port_type == PA_DEVICE_PORT_TYPE_HEADPHONES || d.port_type == PA_DEVICE_PORT_TYPE_HEADSET ||
      port_says(d, "headphone"))
    return data_source::headphones;
  if (d.port_type == PA_DEVICE_PORT_TYPE_SPEAKER || port_says(d, "speaker")) return data_source::internal_speaker;
  return 0;
}

}  // namespace platform::audio::pulse
