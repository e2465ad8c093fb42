// What the simulated car is, beside its roads: the identity its vehicle bus
// gives the unit. koru_sim and every ignition share it.
#pragma once

namespace simcar {

// The car's vehicle identification number: 17 letters and digits, which the
// CAN shadow ("VS_CANShadow") publishes as "CANShadow/VIN" (18 bytes, the
// last one NUL) in every ignition.
constexpr char kCarVin[] = "KSC1SIMCAR0000001";
static_assert(sizeof(kCarVin) == 18, "a VIN is 17 characters and its NUL");

}  // namespace simcar
