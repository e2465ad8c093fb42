// The calls that a lower library makes into a higher one go through a
// callback or factory that the service registers here, so that every
// library depends only on those below it.
#pragma once

// Registers every such callback and factory. KORU_Main calls it first;
// a test that drives a lower library's handlers without starting the
// service calls it itself. Calling it again changes nothing.
void KORU_RegisterServiceHooks();
