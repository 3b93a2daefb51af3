// The text of attached PDF files through Poppler, over arbitrary bytes: no input may crash the
// reader, and what it gives is UTF-8 with something besides white space in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pdf_text.h"
#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto text = tolva::platform::pdf_text(bytes);
    if (text && (tolva::is_blank(*text) || tolva::replace_invalid_utf8(*text) != *text)) std::abort();
    return 0;
}
