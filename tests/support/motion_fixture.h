// The library's motion estimation and compensation installed for a test, as a run
// of the library has them; the previous services come back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "encoder/pipeline.h"
#include "motion/compensation/frame_compensation.h"
#include "motion/estimation/fast_estimator.h"

namespace pelorix_test {

// Installs motion compensation (and, unless asked not to, motion estimation) for
// its lifetime.
class InstalledMotion {
public:
    explicit InstalledMotion(bool estimation = true) : saved_(motion_services) {
        register_motion_compensation();
        if (estimation) register_motion_estimation();
    }
    ~InstalledMotion() { motion_services = saved_; }
    InstalledMotion(const InstalledMotion&) = delete;
    InstalledMotion& operator=(const InstalledMotion&) = delete;

private:
    MotionServices saved_;
};

// Test fixture with the motion services installed from SetUp to TearDown.
// kEstimation false: compensation only (the test supplies or needs no estimator).
template <bool kEstimation = true>
class MotionTest : public ::testing::Test {
protected:
    void SetUp() override { installed_.emplace(kEstimation); }
    void TearDown() override { installed_.reset(); }

private:
    std::optional<InstalledMotion> installed_;
};

}  // namespace pelorix_test
