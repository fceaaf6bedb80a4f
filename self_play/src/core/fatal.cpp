/*
 * Ends a call by throwing the given message as a FatalStop.
 */
#include "fatal.h"

namespace self_play {

void stop(const std::string& message) { throw FatalStop(message); }

}  // namespace self_play
