// Placeholder module so the program's library is never empty.
namespace tolva {
const char *app_version() { return "0.1.0"; }
} // namespace tolva
