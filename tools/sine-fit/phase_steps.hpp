#pragma once
// The frequency a recording's windows say, from how far the sine's phase moves from one window
// to the next. A line through all the phases would do if the sine never jumped; but audio put
// in or left out once (an xrun's silence, a latency the instance raised) steps the phase, and a
// single step tilts such a line across the whole recording: the step then reads as a steady
// drift of the latency and a frequency error of parts per million. The median of the window-to-
// window steps moves with the sine, not with the odd jump.
#include <algorithm>
#include <cmath>
#include <vector>

namespace sine_fit {

// `phases` (radians, at one trial frequency) of windows `spacing` samples apart: the phase the
// sine gains per sample beyond that frequency. Each step is taken within half a turn.
inline double phase_gain_per_sample(const std::vector<double>& phases, double spacing) {
    if (phases.size() < 2 || !(spacing > 0)) return 0;
    std::vector<double> steps;
    steps.reserve(phases.size() - 1);
    for (std::size_t k = 1; k < phases.size(); ++k) {
        double d = phases[k] - phases[k - 1];
        d -= 2 * M_PI * std::round(d / (2 * M_PI));
        steps.push_back(d);
    }
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    double median = *middle;
    if (steps.size() % 2 == 0) median = (median + *std::max_element(steps.begin(), middle)) / 2;
    return median / spacing;
}

}  // namespace sine_fit
