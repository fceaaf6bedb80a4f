/*
 * Throws the message as a FatalError, so control never returns to the caller.
 */
#include "error.h"

namespace polycorn {

void fatal(const std::string& message) { throw FatalError(message); }

}  // namespace polycorn
