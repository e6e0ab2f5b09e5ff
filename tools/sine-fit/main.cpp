// sine-fit: how clean a recorded sine is, window by window. For the live-audio figures: the
// frequency over the whole recording, and per window (1 s unless told otherwise) the noise and
// distortion beside the sine (THD+N), where its phase stands against that frequency (as frames
// of latency gained or lost), and the samples that leave the sine by more than -60 dB of it
// (or --limit-db; a click, a gap, a block played twice: a discontinuity). Prints one JSON
// object.
//
//   sine-fit FILE.wav --freq HZ [--skip S] [--window S] [--channel C] [--limit-db DB]
//
// --skip counts from where the sine begins to sound; the first and the last window of it
// (the stream's start and end) are left out.

#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/wav/wav.hpp"
#include "phase_steps.hpp"

namespace {

struct Fit {
    double a = 0, b = 0, c = 0;  // a cos + b sin + c
    [[nodiscard]] double amplitude() const { return std::hypot(a, b); }
    [[nodiscard]] double phase() const { return std::atan2(-b, a); }
};

// Least squares for a cos(w n) + b sin(w n) + c over samples [from, to) of one channel.
Fit fit(const corvellink::wav::WavData& wav, std::size_t channel, std::size_t from, std::size_t to,
        double w) {
    double m[3][3] = {};
    double v[3] = {};
    for (std::size_t n = from; n < to; ++n) {
        const double x = static_cast<double>(n) * w;
        const double basis[3] = {std::cos(x), std::sin(x), 1.0};
        const double y = wav.samples[n * wav.channels + channel];
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * y;
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination on the 3 x 3 normal equations.
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) {
            const double f = m[k][i] / m[i][i];
            for (int j = i; j < 3; ++j)
                m[k][j] -= f * m[i][j];
            v[k] -= f * v[i];
        }
    }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < 3; ++j)
            s -= m[i][j] * x[j];
        x[i] = s / m[i][i];
    }
    return {x[0], x[1], x[2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    double freq = 997, skip = 0, window_s = 1, limit_db = -60;
    std::size_t channel = 0;
    {
        namespace cli = corvellink::cli;
        const auto app = cli::make_app(
            "sine-fit",
            "How clean a recorded sine is, window by window: the frequency over the whole\n"
            "recording and per window the noise and distortion beside the sine (THD+N), its\n"
            "phase against that frequency and the samples that leave it (discontinuities).\n"
            "Prints one JSON object; exits 2 when the recording holds too few windows.",
            "Usage: sine-fit FILE.wav --freq HZ [--skip S] [--window S] [--channel C]\n"
            "               [--limit-db DB]\n");
        app->add_option("FILE.wav", path, "the recording")->type_name("")->required();
        app->add_option("--freq", freq, "the sine's frequency (default 997)")
            ->type_name("HZ")
            ->check(cli::number)
            ->check(cli::positive);
        app->add_option("--skip", skip,
                        "seconds left out after the sine begins to sound (default 0)")
            ->type_name("S")
            ->check(cli::number)
            ->check(cli::not_negative);
        app->add_option("--window", window_s, "the window's length in seconds (default 1)")
            ->type_name("S")
            ->check(cli::number)
            ->check(cli::positive);
        app->add_option("--channel", channel, "the channel, from 0 (default 0)")
            ->type_name("C")
            ->check(cli::whole_number);
        app->add_option("--limit-db", limit_db,
                        "a sample further off the sine than this (dB of it) is a discontinuity "
                        "(default -60)")
            ->type_name("DB")
            ->check(cli::number);
        if (const auto code = cli::parse(*app, argc, argv, 1)) return *code;
    }
    corvellink::wav::WavData wav;
    try {
        wav = corvellink::wav::read_wav(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sine-fit: %s\n", e.what());
        return 1;
    }
    if (channel >= wav.channels) {
        std::fprintf(stderr, "sine-fit: no channel %zu\n", channel);
        return 1;
    }
    const double rate = wav.rate;
    const auto window = static_cast<std::size_t>(std::llround(window_s * rate));
    // The search for the sine steps a tenth of a window at a time.
    if (window < 10) {
        std::fprintf(stderr, "sine-fit: --window: %g s is too short at %g Hz\n", window_s, rate);
        return 1;
    }
    const auto first = static_cast<std::size_t>(std::llround(skip * rate));
    // Where the sine sounds: from the first to the last window of it (silence before and after
    // is the stream not yet begun or over), and --skip seconds into that.
    const auto sounding = [&](std::size_t from) {
        double peak = 0;
        for (std::size_t n = from; n < from + window && n < wav.frames(); ++n)
            peak = std::max(
                peak, static_cast<double>(std::fabs(wav.samples[n * wav.channels + channel])));
        return peak > 0.01;
    };
    std::size_t onset = 0;
    while (onset + window <= wav.frames() && !sounding(onset))
        onset += window / 10;
    std::size_t end = wav.frames();
    while (end >= onset + window && !sounding(end - window))
        end -= window / 10;
    // The last window that sounds may hold the stream's end: leave it out.
    end = end > onset + window ? end - window : onset;
    std::vector<std::size_t> starts;
    for (std::size_t s = onset + first + window; s + window <= end; s += window)
        starts.push_back(s);
    nlohmann::json out;
    out["windows"] = starts.size();
    out["onset_s"] = static_cast<double>(onset) / rate;
    if (starts.size() < 3) {
        out["error"] = "too short";
        std::printf("%s\n", out.dump().c_str());
        return 2;
    }
    // The frequency: phases at the expected one, and the median of their steps from window to
    // window (twice: the second pass at the frequency the first found).
    double w = 2 * M_PI * freq / rate;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<double> ph;
        ph.reserve(starts.size());
        for (const std::size_t s : starts)
            ph.push_back(fit(wav, channel, s, s + window, w).phase());
        w += sine_fit::phase_gain_per_sample(ph, static_cast<double>(window));
    }
    const double found = w * rate / (2 * M_PI);
    double worst = -400, worst_dev = 0, lo = 1e300, hi = -1e300;
    // The taper and the transform for the spectra, once.
    std::vector<double> taper(window);
    constexpr double coefficients[7] = {0.27105140069342,  -0.43329793923448, 0.21812299954311,
                                        -0.06592544638803, 0.01081174209837,  -0.00077658482522,
                                        0.00001388721735};
    for (std::size_t i = 0; i < window; ++i) {
        const double x = 2 * M_PI * static_cast<double>(i) / static_cast<double>(window);
        for (int c = 0; c < 7; ++c)
            taper[i] += coefficients[c] * std::cos(c * x);
    }
    kiss_fftr_cfg fft = kiss_fftr_alloc(static_cast<int>(window), 0, nullptr, nullptr);
    std::vector<float> spectrum_in(window);
    std::vector<kiss_fft_cpx> spectrum(window / 2 + 1);
    std::uint64_t discontinuities = 0;
    std::vector<double> thdn, latency;
    double previous = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // The noise beside the sine is judged against the sine as it is in this window: a
        // clock that is steered moves its frequency by parts per billion from window to window,
        // which a fixed frequency would count as noise. Its own frequency comes from the phase
        // of the window's two halves against each other, twice over.
        double wk = w;
        for (int pass = 0; pass < 2; ++pass) {
            const std::size_t half = window / 2;
            const double p1 = fit(wav, channel, starts[k], starts[k] + half, wk).phase();
            const double p2 = fit(wav, channel, starts[k] + half, starts[k] + 2 * half, wk).phase();
            double dp = p2 - p1;
            dp -= 2 * M_PI * std::round(dp / (2 * M_PI));
            wk += dp / static_cast<double>(half);
        }
        const Fit own = fit(wav, channel, starts[k], starts[k] + window, wk);
        const Fit f = fit(wav, channel, starts[k], starts[k] + window, w);
        const double amp = own.amplitude();
        // Discontinuities: samples off the window's own sine by more than the limit.
        const double limit = amp * std::pow(10.0, limit_db / 20);
        for (std::size_t n = starts[k]; n < starts[k] + window; ++n) {
            const double x = static_cast<double>(n) * wk;
            const double r = wav.samples[n * wav.channels + channel] -
                             (own.a * std::cos(x) + own.b * std::sin(x) + own.c);
            if (std::fabs(r) > limit) ++discontinuities;
        }
        // Noise and distortion as a notch meter reads them: the power of the window's spectrum
        // more than 20 Hz from the sine (and above 10 Hz) against the power within. A clock
        // steered by parts per million moves the sine's phase slowly; that lands right beside
        // it, not in the noise. A 7-term Blackman-Harris window keeps the sine's own skirts
        // far below what is measured.
        for (std::size_t i = 0; i < window; ++i)
            spectrum_in[i] = static_cast<float>(
                wav.samples[(starts[k] + i) * wav.channels + channel] * taper[i]);
        kiss_fftr(fft, spectrum_in.data(), spectrum.data());
        const double bin_hz = rate / static_cast<double>(window);
        const double sine_hz = wk * rate / (2 * M_PI);
        double inside = 0, outside = 0;
        for (std::size_t bin = 0; bin <= window / 2; ++bin) {
            const double hz = static_cast<double>(bin) * bin_hz;
            const double power = static_cast<double>(spectrum[bin].r) * spectrum[bin].r +
                                 static_cast<double>(spectrum[bin].i) * spectrum[bin].i;
            if (std::fabs(hz - sine_hz) <= 20) {
                inside += power;
            } else if (hz > 10) {
                outside += power;
            }
        }
        const double db = 10 * std::log10(std::max(outside, 1e-300) / std::max(inside, 1e-300));
        thdn.push_back(db);
        worst = std::max(worst, db);
        double p = f.phase();
        if (k > 0) p += 2 * M_PI * std::round((previous - p) / (2 * M_PI));
        previous = p;
        // A phase that falls behind is audio that comes later: latency gained.
        const double frames = -p / w;
        latency.push_back(frames);
    }
    double mean = 0;
    for (double l : latency)
        mean += l;
    mean /= static_cast<double>(latency.size());
    for (double& l : latency) {
        l -= mean;
        lo = std::min(lo, l);
        hi = std::max(hi, l);
        worst_dev = std::max(worst_dev, std::fabs(l));
    }
    kiss_fftr_free(fft);
    out["rate"] = wav.rate;
    out["frequency_hz"] = found;
    out["frequency_error_ppm"] = (found / freq - 1) * 1e6;
    out["worst_thdn_db"] = worst;
    out["latency_deviation_frames"] = worst_dev;
    out["latency_span_frames"] = hi - lo;
    out["discontinuities"] = discontinuities;
    out["thdn_db"] = thdn;
    out["latency_frames"] = latency;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
