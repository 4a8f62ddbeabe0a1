# Starts the services the tests need, each stopped by its process id at exit.
# Sourced by scripts/test; appends to the caller's `pids` array.

start_test_services() {
  local work="$1"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
         XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

  # A virtual display.
  if command -v Xvfb >/dev/null; then
    local d
    for d in $(seq 90 120); do
      [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break
    done
    Xvfb ":$d" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$d"
    local i
    for i in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$d" ] && break; sleep 0.1; done
  fi

  # A private session bus.
  if command -v dbus-daemon >/dev/null; then
    local addr_file="$work/dbus-address"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/dbus-socket" \
      --print-address=3 3>"$addr_file" >"$work/dbus.log" 2>&1 &
    pids+=($!)
    for i in $(seq 1 50); do [ -s "$addr_file" ] && break; sleep 0.1; done
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$addr_file")
    export DBUS_SESSION_BUS_ADDRESS
    # A private stand-in for the system bus, so no test reaches the machine's logind or
    # NetworkManager. Tests that need those services put mocks on buses of their own.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/dbus-system-socket" \
      >"$work/dbus-system.log" 2>&1 &
    pids+=($!)
    for i in $(seq 1 50); do [ -S "$work/dbus-system-socket" ] && break; sleep 0.1; done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/dbus-system-socket"
  fi

  # A headless sound server (see start_pulse_server).
  if command -v pulseaudio >/dev/null; then
    start_pulse_server "$work/pulse"
    export PULSE_SERVER="unix:$work/pulse/native"
  fi
}

# Starts a headless PulseAudio server in folder $1 with its socket at $1/native and appends
# its pid to `pids`; waits (up to 5 s) for the socket. Tests that load modules or change the
# defaults start one of their own this way instead of changing the shared one:
#   . scripts/services.sh; start_pulse_server /tmp/x; PULSE_SERVER=unix:/tmp/x/native ...
# Two null sinks at 48 kHz stereo ("Speakers", the default, and "Headset"); a 440 Hz sine
# source (virtual, as sine sources and null sinks are); a USB microphone, the default
# source, that hears 440 Hz in real time (a remap of a null sink's monitor that a sine
# plays into: a sine source hands out up to 2 s ahead at once, which no microphone does);
# a second virtual sine of 660 Hz at 44.1 kHz.
start_pulse_server() {
  local pa="$1" i
  mkdir -p "$pa"
  cat >"$pa/default.pa" <<PA
load-module module-native-protocol-unix socket=$pa/native auth-anonymous=1
load-module module-null-sink sink_name=tamo_speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=tamo_headset rate=48000 channels=2 sink_properties=device.description=Headset
set-default-sink tamo_speakers
load-module module-sine-source source_name=tamo_sine rate=48000 frequency=440
load-module module-null-sink sink_name=tamo_mic_feed rate=48000 channels=1 sink_properties=device.description=Microphone-feed
load-module module-sine sink=tamo_mic_feed frequency=440
load-module module-remap-source source_name=tamo_mic master=tamo_mic_feed.monitor source_properties="device.description='USB Microphone' device.bus=usb device.class=sound"
load-module module-sine-source source_name=tamo_sine44 rate=44100 frequency=660
set-default-source tamo_mic
PA
  # Kept off D-Bus: a second server would find the bus name taken and quit.
  PULSE_RUNTIME_PATH="$pa" env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no -F "$pa/default.pa" >"$pa/pulse.log" 2>&1 &
  pids+=($!)
  for i in $(seq 1 50); do [ -S "$pa/native" ] && break; sleep 0.1; done
}
