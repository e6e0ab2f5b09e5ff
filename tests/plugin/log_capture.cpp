/*
 * Attaches one capturing sink to the plug-in's logger before any test runs: a global test
 * environment, registered during static initialisation, calls the accessor in its set-up.
 */
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "framework/log.hpp"

namespace corvellink::plugin::test {

CaptureSink& captured() {
    // The static shares ownership with the logger, so the returned reference stays valid.
    static const std::shared_ptr<CaptureSink> sink = [] {
        auto made = std::make_shared<CaptureSink>();
        logger()->sinks().push_back(made);
        return made;
    }();
    return *sink;
}

namespace {

class AttachCapture final : public ::testing::Environment {
  public:
    void SetUp() override { (void)captured(); }
};

[[maybe_unused]] const ::testing::Environment* const attach =
    ::testing::AddGlobalTestEnvironment(new AttachCapture);

}  // namespace
}  // namespace corvellink::plugin::test
