// Fixture: a top folder the map does not name.
#include "libs/base/clock.h"
