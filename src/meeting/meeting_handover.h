// The hand-over pass: one walk over the meetings folder inside each outbox drain cycle. It closes
// journals that a crash left recording, takes every stopped meeting of the current service as far as
// it goes, removes local copies the service safely holds, and publishes how many meetings are owed.
#pragma once

#include "service/api_client.h"
#include "state/controller.h"

namespace tolva {

// True while at least one meeting is owed to the service. `http` lets tests shorten deadlines.
bool handover_meetings(Controller &ctl, const HttpOptions &http = {});

} // namespace tolva
