// Text recognition for tests: answers the lines the test set, and counts the pictures it was given.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/text_recognizer.h"

namespace tolva::platform {

class FakeTextRecognizer final : public TextRecognizer {
public:
    std::optional<std::vector<RecognizedLine>> recognize(const RgbImage &image) override {
        std::lock_guard lock(mu_);
        ++calls;
        last_width = image.width;
        last_height = image.height;
        return lines;
    }

    std::optional<std::vector<RecognizedLine>> lines; // none: recognition fails
    int calls = 0;
    std::uint32_t last_width = 0, last_height = 0;

private:
    std::mutex mu_;
};

} // namespace tolva::platform
