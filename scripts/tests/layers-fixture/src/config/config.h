// Fixture: the configuration on the helpers below it.
#include "src/utils/dirs.h"
#include "libs/yaml/value.h"
