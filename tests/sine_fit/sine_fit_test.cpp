// The frequency sine-fit reads from the phases of a recording's windows: a sine whose phase
// steps once (silence put in where audio went missing) keeps its frequency; the step stays a
// step and does not spread into a drift over the whole recording.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "phase_steps.hpp"

namespace {

constexpr double window = 48000;  // samples a window, one second at 48 kHz
// Radians a sample that a part per million of 997 Hz comes to.
constexpr double per_ppm = 2 * M_PI * 997.0 * 1e-6 / 48000;

// The phases of `seconds` windows of a sine `excess` radians a sample above the trial
// frequency, stepped by `step` radians from window `step_at` on (the phase the trial frequency
// finds in each window, wrapped as a fit returns it).
std::vector<double> phases(std::size_t seconds, double excess, double step, std::size_t step_at) {
    std::vector<double> out;
    for (std::size_t k = 0; k < seconds; ++k) {
        double p = 0.3 + excess * window * static_cast<double>(k) + (k >= step_at ? step : 0.0);
        p -= 2 * M_PI * std::round(p / (2 * M_PI));
        out.push_back(p);
    }
    return out;
}

TEST(SineFitFrequency, OneStepInThePhaseLeavesTheFrequencyWhereItIs) {
    // 128 frames of silence put in at 997 Hz step the phase by 2.66 turns: -0.34 of one as a
    // window-to-window step sees it.
    const double step = -2 * M_PI * 997.0 * 128 / 48000;
    struct Case {
        const char* name;
        double ppm;  // the sine against the trial frequency
        double step;
        std::size_t step_at;
    };
    const Case cases[] = {
        {"exact, no step", 0, 0, 0},
        {"exact, a step halfway", 0, step, 100},
        {"exact, a step a third in", 0, step, 66},
        {"1 ppm fast, a step halfway", 1, step, 100},
        {"3 ppm slow, two steps", -3, step, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double excess = per_ppm * c.ppm;
        std::vector<double> ph = phases(200, excess, c.step, c.step_at);
        if (c.ppm < 0) {  // a second step later on
            for (std::size_t k = 150; k < ph.size(); ++k)
                ph[k] = std::remainder(ph[k] + step, 2 * M_PI);
        }
        const double found = sine_fit::phase_gain_per_sample(ph, window);
        // 0.01 ppm of 997 Hz.
        EXPECT_NEAR(found / per_ppm, c.ppm, 0.01);
    }
}

}  // namespace
