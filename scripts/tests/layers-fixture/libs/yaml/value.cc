// Fixture: a library on the lowest one, as the map allows.
#include "libs/base/clock.h"
#include <vector>
#include "yaml.h"
