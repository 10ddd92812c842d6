// Fixture: the shell seam reaching into the program.
#include "platform/shell/app.h"
  #  include "src/utils/dirs.h"
