/*
 * Walks a path pair by pair, keeping segments that pass the certifier and splicing in certified
 * replacements for the others; one unusable replacement discards the whole result.
 */
#include "tarvelkin/plan/path_certification.hpp"

namespace tarvelkin::plan {

std::optional<std::vector<Eigen::VectorXd>> certify_and_repair(RobotWrapper& robot, const SegmentCertifier& certifier,
                                                                const std::vector<Eigen::VectorXd>& path,
                                                                double distance_padding, const SegmentPlanner& replan,
                                                                int* repaired) {
    if (repaired) *repaired = 0;
    if (path.empty()) return std::vector<Eigen::VectorXd>{};
    if (path.size() == 1) {
        // The loop below needs two states, so a lone state is tested as a zero-length segment.
        if (!certifier.segment_is_free(robot, path[0], path[0], distance_padding)) return std::nullopt;
        return path;
    }
    std::vector<Eigen::VectorXd> out{path.front()};
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
        const Eigen::VectorXd& a = path[k];
        const Eigen::VectorXd& b = path[k + 1];
        if (certifier.segment_is_free(robot, a, b, distance_padding)) {
            out.push_back(b);
            continue;
        }
        const std::vector<Eigen::VectorXd> piece = replan(a, b);
        // The ends must match exactly: a is already the last state in out, and the next segment
        // starts at b.
        if (piece.size() < 2 || piece.front() != a || piece.back() != b) return std::nullopt;
        for (std::size_t j = 0; j + 1 < piece.size(); ++j)
            if (!certifier.segment_is_free(robot, piece[j], piece[j + 1], distance_padding)) return std::nullopt;
        // Skips the shared first state: a piece a, m, b adds only m and b.
        out.insert(out.end(), piece.begin() + 1, piece.end());
        if (repaired) ++*repaired;
    }
    return out;
}

}  // namespace tarvelkin::plan
