// Families whose code has not landed yet: each is known by name, and loading one answers
// "not implemented" (a descriptor without load hooks). A family's entry moves to its own folder
// when the family is built.
#include "core/families.h"

namespace transcribe {

#define TRANSCRIBE_PENDING_FAMILY(ns, family_name) \
    namespace ns {                                 \
    const Arch arch = {.name = family_name};       \
    }

TRANSCRIBE_PENDING_FAMILY(voxtral, "voxtral")

#undef TRANSCRIBE_PENDING_FAMILY

} // namespace transcribe
