// How a PulseAudio server's properties become the audio platform's: the transport type
// and data source of a sink or source, and the bundle identifier of a client. Pure
// functions, so the mapping can be checked without a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::audio::pulse {

// What a sink or source says about itself.
struct DeviceProps {
  std::string_view bus;           // "device.bus": "usb", "bluetooth", "pci", ...
  std::string_view device_class;  // "device.class": "sound", "abstract", "filter", "monitor"
  std::string_view api;           // "device.api": "alsa", "bluez", ...
  std::string_view port_name;     // the active port's name, empty without ports
  std::string_view port_description;
  uint32_t port_type = 0;         // the active port's pa_device_port_type (0: unknown)
};

// Virtual for the classes "abstract" and "filter" (null sinks, sine sources, remaps
// without a bus), HDMI or DisplayPort for such an active port, else by bus: usb, bluetooth
// (also the bluez API), pci (built-in), firewire; 0 when nothing tells.
uint32_t transport_for(const DeviceProps& d);

// The data source of a built-in output, from its active port: internal speaker or
// headphones; 0 for any other port, a device without ports or one that is not built in.
uint32_t output_data_source(const DeviceProps& d);

}  // namespace platform::audio::pulse
