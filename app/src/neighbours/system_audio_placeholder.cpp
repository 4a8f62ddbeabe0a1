// Stand-in until the recorder plugin lands: nothing can be captured yet.
#include "app/neighbours/system_audio.hpp"

namespace tamo_recorder {

bool system_audio_supported() { return false; }

}  // namespace tamo_recorder
