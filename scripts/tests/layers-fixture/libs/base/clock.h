// Fixture: the lowest library reaching up into the configuration.
#pragma once
#include "src/config/config.h"
