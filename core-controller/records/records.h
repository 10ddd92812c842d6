// Every record of the core's controller replies and the reply decoding, for callers that use several.
#pragma once

#include "core-controller/records/base-config.h"       // IWYU pragma: export
#include "core-controller/records/connections.h"       // IWYU pragma: export
#include "core-controller/records/controller-enums.h"  // IWYU pragma: export
#include "core-controller/records/group-yaml.h"        // IWYU pragma: export
#include "core-controller/records/providers.h"         // IWYU pragma: export
#include "core-controller/records/proxy.h"             // IWYU pragma: export
#include "core-controller/records/reply-decoding.h"    // IWYU pragma: export
#include "core-controller/records/rules.h"             // IWYU pragma: export
#include "core-controller/records/version.h"           // IWYU pragma: export
