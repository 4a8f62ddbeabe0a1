// Dialog values shared by the core (the modal alert) and the message-dialogs plugin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shell {

enum class DialogKind : std::uint8_t { Info, Warning, Error };

// A message dialog: a title, a message and one to three buttons. Shown without holding
// the caller; the answer arrives through a callback on the main thread.
struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  // Button labels, first is the default. Empty: one "OK" button.
  std::vector<std::string> buttons;
};

// The answer to a message dialog: the index of the chosen button, or none when the
// dialog was dismissed without a choice (window closed, application quitting).
struct DialogAnswer {
  bool dismissed = false;
  std::size_t button = 0;
};

// A modal alert: the main thread runs the alert's own loop until it is answered.
enum class AlertStyle : std::uint8_t { Informational, Warning, Critical };

struct Alert {
  AlertStyle style = AlertStyle::Warning;
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // in order; at least one
};

// First button = 1000, second = 1001 and so on (the usual first-button answer);
// kAlertDismissed when no button was chosen.
inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertDismissed = -1;

}  // namespace shell
