// Text recognition on a picture: the lines of text it shows, with their boxes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_source.h"

namespace tolva::platform {

// One line of text and its box in pixels, origin top left.
struct RecognizedLine {
    int left = 0, top = 0, width = 0, height = 0;
    std::string text;
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Lines in the recogniser's reading order; none when recognition could not run.
    virtual std::optional<std::vector<RecognizedLine>> recognize(const RgbImage &image) = 0;
};

// Tesseract's LSTM engine with its English data; none when that cannot be loaded.
std::unique_ptr<TextRecognizer> make_tesseract_recognizer();

} // namespace tolva::platform
