#pragma once

#include "sim/simfirmware.h"

#include <cstdint>
#include <random>

// The gas meter behind the device: gas use comes and goes, the flow drifts towards a target now and then
// chosen anew, and whole pulses move the meter reading. Driven by time steps and a seedable generator, so
// a run can be repeated.
class PulseModel
{
public:
    explicit PulseModel(std::uint32_t seed = std::random_device{}());

    // Switched on, the simulation starts with gas flowing towards the first target, kept at least 5 s.
    void restart();
    // Moves `state` (flow, meter reading) on by `seconds`.
    void step(SimFirmware::State &state, double seconds);

    double target() const { return m_flowTarget; }

private:
    std::mt19937 m_random;
    double m_flowTarget = 1.0;
    double m_sinceRestart = 0.0;  // seconds; a target holds a while before gas use changes again
    double m_pulseFraction = 0.0; // pulses counted but not yet whole
};
