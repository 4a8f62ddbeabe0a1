// The short view of one meeting that the meeting service's change notice carries.
#pragma once

#include "app/meeting/store.hpp"
#include "base/json.hpp"

namespace tamo_app_lib::api {

// {"audio", "dauer", "error", "id", "meetingId", "sourceApp", "sprache", "state",
// "tamoPath", "tamoStatus", "tamoTranscript", "teilnehmer", "terminEnde",
// "terminStart", "titel", "transcript"}. Pure; never fails.
base::json summary(const store::Meeting& m);

}  // namespace tamo_app_lib::api
