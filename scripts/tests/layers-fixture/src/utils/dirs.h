// Fixture: the helpers reaching up into the configuration.
#include "src/config/config.h"
