// Accounts compared field by field in assertions.
#pragma once

#include "service/session.h"

namespace tolva {
inline bool operator==(const UserInfo &a, const UserInfo &b) { return a.email == b.email && a.name == b.name; }
} // namespace tolva
