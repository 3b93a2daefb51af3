// The short sounds the program plays: "Tink" (a dictation starts, the recording countdown ticks)
// and "Pop" (a dictation stops), two tones made here and played on the default output device.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/audio_output.h"

namespace tolva::platform {

class Sounds {
public:
    virtual ~Sounds() = default;
    // Plays the named sound from its start, cutting it off first when it still plays, and answers
    // its length in seconds; none for a name it does not know or a device that cannot play.
    virtual std::optional<double> play(std::string_view name) = 0;
};

std::unique_ptr<Sounds> make_tone_sounds(std::shared_ptr<AudioOutput> output);

} // namespace tolva::platform
