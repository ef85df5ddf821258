// The values the simulated analyzer serves when no fixed image is asked for.
#pragma once

#include "measurement/measurement_image.h"

#include <cstdint>

namespace kelvane::sim {

// A realistic image: about 230 V, a few A, powers whose instantaneous, mean and peak values
// differ (peak >= mean), power factor about 0.95, 50 Hz, energies growing from readout to
// readout. The seed fixes the installation's operating point; readoutNumber varies the values
// around it, so successive readouts differ.
//
// Layout of the items the system carries but does not decode, as this analyzer fills them:
//   0x3C (7 bytes)  the line-to-line voltages L1-L2, L2-L3, L3-L1 as three signed 16-bit
//                   mantissas (little-endian) and one shared signed 8-bit decimal exponent;
//   energies (9)    an unsigned 64-bit count (little-endian) and a signed 8-bit decimal
//                   exponent, in kWh, kvarh.
MeasurementImage makeRealisticImage(std::uint32_t seed, std::uint32_t readoutNumber);

} // namespace kelvane::sim
