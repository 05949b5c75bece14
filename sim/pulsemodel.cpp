#include "sim/pulsemodel.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double keepFirstTarget = 5.0; // seconds
constexpr double newTargetEvery = 20.0; // seconds on average
constexpr double driftTime = 5.0;       // seconds to close most of the gap to the target

} // namespace

PulseModel::PulseModel(std::uint32_t seed) : m_random(seed) {}

void PulseModel::restart()
{
    m_flowTarget = 1.0;
    m_sinceRestart = 0.0;
}

void PulseModel::step(SimFirmware::State &state, double seconds)
{
    // Gas use comes and goes: now and then a new flow to drift towards, sometimes none at all.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    m_sinceRestart += seconds;
    if (m_sinceRestart >= keepFirstTarget && unit(m_random) < seconds / newTargetEvery)
        m_flowTarget = unit(m_random) < 0.2 ? 0.0 : 0.2 + 3.8 * unit(m_random);
    state.flow += (m_flowTarget - state.flow) * std::min(1.0, seconds / driftTime);
    if (state.flow < 0.005)
        state.flow = 0.0;

    const int impulses = state.impulses > 0 ? state.impulses : 100;
    m_pulseFraction += state.flow * seconds / 3600.0 * impulses;
    const double whole = std::floor(m_pulseFraction);
    m_pulseFraction -= whole;
    state.meterReading = std::min(9999999.9999, state.meterReading + whole / impulses);
}
