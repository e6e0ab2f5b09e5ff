#pragma once
// A private X server (Xvfb with Mesa's software GLX) for the editor tests: started once per
// test process, DISPLAY pointed at it, stopped when the process ends. A developer's own
// display is never used, so scripted input cannot reach their desktop.

#include <string>

namespace corvellink::editor_test {

// True when the server runs (started now or before). False when Xvfb is missing or does
// not come up within 10 s; `why` then says what happened.
bool start_x_server(std::string* why = nullptr);

}  // namespace corvellink::editor_test

// Skips the test where no X server can be started (CI installs Xvfb, so it runs there).
#define CORVELLINK_NEED_X()                                          \
    do {                                                             \
        std::string why_no_x;                                        \
        if (!::corvellink::editor_test::start_x_server(&why_no_x)) { \
            GTEST_SKIP() << "no X server: " << why_no_x;             \
        }                                                            \
    } while (false)
