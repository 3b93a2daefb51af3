// The pages' build output compiled into the program (generated at build time from web/dist): each
// file as one brotli stream under its absolute path; each script carries its own 'sha256-…' source.
#pragma once

#include "base/config.h"

namespace tolva {

PageTable embedded_pages();

} // namespace tolva
