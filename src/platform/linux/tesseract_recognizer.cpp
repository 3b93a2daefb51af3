// Text recognition with Tesseract's LSTM engine and its English data. One engine serves every call,
// one call at a time: an engine is not safe to share between threads and loading one costs more
// than most pictures take to read.
#include "platform/text_recognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <mutex>

namespace tolva::platform {
namespace {

class TesseractRecognizer final : public TextRecognizer {
public:
    bool load() { return api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0; }

    std::optional<std::vector<RecognizedLine>> recognize(const RgbImage &image) override {
        if (image.width == 0 || image.height == 0 || image.rgb.size() < std::size_t{image.width} * image.height * 3)
            return std::nullopt;
        std::lock_guard lock(mu_);
        api_.SetImage(image.rgb.data(), static_cast<int>(image.width), static_cast<int>(image.height), 3,
                      static_cast<int>(image.width) * 3);
        // Pictures carry no resolution; a screen's is close to 96 dots per inch.
        api_.SetSourceResolution(96);
        if (api_.Recognize(nullptr) != 0) {
            api_.Clear();
            return std::nullopt;
        }
        std::vector<RecognizedLine> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        if (it) {
            do {
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                lines.push_back({left, top, right - left, bottom - top, text.get()});
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api_.Clear();
        return lines;
    }

private:
    std::mutex mu_;
    tesseract::TessBaseAPI api_;
};

} // namespace

std::unique_ptr<TextRecognizer> make_tesseract_recognizer() {
    auto recognizer = std::make_unique<TesseractRecognizer>();
    if (!recognizer->load()) return nullptr;
    return recognizer;
}

} // namespace tolva::platform
