// Host networking for the peers of the simulated car and the tests.
#pragma once

#include <cstdint>

namespace hostnet {

// A TCP port on 127.0.0.1 that the system reports free at the moment of
// the call (bound and released again); 0 when none can be had. Nothing
// keeps another program from taking it afterwards.
uint16_t FreeLoopbackPort();

}  // namespace hostnet
