// One joint's jerk-limited motion: a sequence of constant-jerk phases from the start state,
// after which the joint rests at its target.
#pragma once

#include <array>
#include <cstddef>

namespace tarvelkin::otg {

namespace detail {
struct ProfileWriter;
}

class Profile {
public:
    // A leading brake (at most four phases) and the motion proper (at most seven).
    static constexpr int kMaxPhases = 12;

    // Time at which the joint arrives at its target, seconds.
    double duration() const { return start_time_[static_cast<std::size_t>(phase_count_)]; }
    int phase_count() const { return phase_count_; }

    // State at time t (times before zero count as zero); from the end on, the target at rest.
    void state_at(double t, double& position, double& velocity, double& acceleration,
                  double& jerk) const;

private:
    friend struct detail::ProfileWriter;

    int phase_count_ = 0;
    double target_position_ = 0.0;
    // Start time and state of each phase; entry phase_count_ is the end of the last phase.
    std::array<double, kMaxPhases + 1> start_time_{};
    std::array<double, kMaxPhases + 1> position_{};
    std::array<double, kMaxPhases + 1> velocity_{};
    std::array<double, kMaxPhases + 1> acceleration_{};
    std::array<double, kMaxPhases> jerk_{};
};

}  // namespace tarvelkin::otg
