// Whether the recorder can capture other applications' sound on this system.
#pragma once

namespace tamo_recorder {

bool system_audio_supported();

}  // namespace tamo_recorder
