#include "platform/console.h"

namespace platform {

void useStartingConsole() {}

}  // namespace platform
