#include "tarvelkin/toppra/algorithm.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/toppra/lanes.hpp"
#include "tarvelkin/toppra/lp2d.hpp"

namespace tarvelkin::toppra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Bound on x = sdot^2 where no limit binds at all (nothing moves). Where limits bind, the bound
// is set from the path's own scale instead (see StageSolver::set_bounds): x grows as the
// inverse square of the path's length, so no fixed number fits every move.
constexpr double kBigX = 1e10;
// How far above the largest x the limits allow the bound on x is put, so that it never binds.
constexpr double kBoundMargin = 1e6;
// Beyond this the squares of the stage arithmetic could overflow.
constexpr double kLargestBound = 1e250;
// Relative excess over a limit between gridpoints that an interval may keep; beyond it the
// interval gets a check point (or is guarded).
constexpr double kCheckTolerance = 1e-4;
constexpr int kMaxRefinementRounds = 8;
// The passes work to the limits scaled by this, so that the excess they let the motion keep
// between gridpoints stays within the true limits.
constexpr double kInnerLimits = 1.0 - kCheckTolerance;
// Where a velocity-limited interval loses this much of its time to the grid, its straight
// x = sdot^2 not following the curved limit (judged by Simpson's rule on the limit), it is cut.
// On paths held by the velocity limit over long stretches the loss adds up to about this share
// of the whole duration: at 1e-3, random 14-joint paths read up to 0.12 % and a smooth
// 1,000-waypoint one 0.11 % over fine-grid references, at kFineSlackTolerance 0.08 % for ~6 %
// more instructions on the latter (measured). The finer one is not taken where the extra rounds
// after the check points may follow on a path of several joints (see kFirstGate): their gates
// judge the grid the slack left, and on a finer one some paths no longer passed them and ended
// up to 0.8 % longer.
constexpr double kSlackTolerance = 1e-3;
constexpr double kFineSlackTolerance = 3e-4;
constexpr int kMaxSlackRounds = 2;
// Where the time the grid still loses to one path acceleration per interval is estimated, on
// the checked solution, above kOvershootGate times the budget kAccelerationSlackTolerance of the
// duration (near a joint whose q' nearly vanishes, or on rough acceleration-limited paths, where
// it runs to hundreds), more rounds cut the grid and solve it afresh. In the first the budget is
// kOvershootSlackTolerance, intervals that needed check points or guards are cut into
// kOvershootPieces, and an interval is also cut where the path acceleration its ends allow
// drifts by more than kDriftTolerance of x across it. The estimate misses much of the loss where
// x runs steeply (it follows a joint's ~1/q'^2), so the rounds go on, up to
// kMaxOvershootRounds, while the last one shortened the timing by more than kRoundGain, and they
// also halve the intervals beside gridpoints whose x rose by more than kGainTolerance in it:
// the loss as measured. They stop before the grid would grow beyond kMaxOvershootGrowth times its
// size when they began, or kOvershootPoints (kOvershootValues samples of q') if more.
constexpr int kMaxOvershootRounds = 8;
constexpr double kOvershootGate = 10.0;
// The estimate the gate reads comes from about this many intervals of a long grid.
constexpr Eigen::Index kSampledIntervals = 4096;
// Nor is the gate read where the first slack, on the first grid, estimated less than this many
// budgets lost (up to ~20 on typical smooth and random paths, from ~40 on one-joint paths through
// a turn and from hundreds where q' nearly vanishes).
constexpr double kFirstGate = 30.0;
constexpr int kOvershootPieces = 4;
constexpr double kOvershootSlackTolerance = 3e-3;
constexpr double kDriftTolerance = 1e-3;
constexpr double kRoundGain = 3e-3;
constexpr double kGainTolerance = 1e-2;
constexpr Eigen::Index kMaxOvershootGrowth = 8;
constexpr Eigen::Index kOvershootPoints = 1 << 17;
constexpr Eigen::Index kOvershootValues = 1 << 18;
// Each round solves the whole finer grid afresh, which costs more than the first solve. Where
// the check points and guards changed the timing by no more than kRefinementCost of it and
// held fewer than kCheckedShare of the intervals, what the estimate sees is mostly the plain
// grid loss: on paths of several joints it read 11-18 budgets there and a round won back only
// ~0.05-0.3 % of the duration (measured), so the rounds are left out unless a sample of about
// kPlainSampledIntervals intervals estimates more than kPlainGate budgets (one case read 22 and
// lost 3.8 %). They stay for one joint, whose stages are a fraction of the cost and where they
// win up to ~1 %; where the checks cost time, a round wins 0.7-40 %.
constexpr double kRefinementCost = 1e-4;
constexpr double kCheckedShare = 1.0 / 12.0;
constexpr double kPlainGate = 20.0;
constexpr Eigen::Index kPlainSampledIntervals = 256;
// The same for the time lost to one path acceleration per interval, summed over the path,
// relative to the whole duration.
constexpr double kAccelerationSlackTolerance = 1e-3;
// On the finer grid the slack's second look judges, the time lost to one path acceleration per
// interval as it is carried along the arcs the limits hold (see propagated_loss): where it reads
// above kPropagatedGate of the duration, the intervals are cut to bring it within
// kPropagatedBudget, but only where that grid is to be cut and solved again anyway, so that no
// path pays an extra solve for it. The estimate reads 0.5-1.6 times the loss against fine-grid
// references (measured: 0.22 % for 0.14 % on a rough 40-waypoint path, 0.10 % for 0.11 % on a
// smooth 1,000-waypoint one, 0.06 % for 0.12 % on a smooth 12-waypoint one); the low readings,
// on smooth paths, set the gate and budget.
constexpr double kPropagatedGate = 7e-4;
constexpr double kPropagatedBudget = 5e-4;
// Where the first slack, on the first grid, estimated the acceleration loss below
// kPropagatedFirstGate budgets, the cut is taken only where the estimate reads above
// kPropagatedQuietGate: smooth paths of 300-2,000 waypoints read 4-7 budgets there (7-12 on
// smooth random paths that read up to 0.12 % uncut), their grid stays at ~3.5 points per
// waypoint interval and they read 0.077-0.110 % over converged references, and the estimate,
// 0.89e-3 to 1.8e-3 of the duration on them, tells the worse apart only roughly (measured on the
// 70 of 200 such paths that read so: 0.110 % at 1.45e-3, 0.082 % at 1.36e-3; below this gate, at
// most 0.091 %). Cut, they read 0.048-0.068 % on 1.25-1.6 times the points. The gate is low
// enough for that margin and above the bench's 1,000-waypoint path (1.0085e-3, 0.082 %), which
// cut would grow from 4.4k to 5.6k points for ~10 % more time; the estimate itself costs ~6 % of
// its call (instructions counted). One joint is left out: its own grid follows (see
// optimum_grid). Nor is the cut taken here beyond kFirstGate, where the extra rounds may follow:
// cut first, a path there may no longer pass their gates and end on a grid that loses more
// (measured: up to +6 % on paths whose q' nearly vanishes).
constexpr double kPropagatedFirstGate = 7.0;
constexpr double kPropagatedQuietGate = 1.02e-3;
// Beyond kFirstGate the carried-loss cut is taken once more on the grid the extra rounds left
// (or the checked one, where they did not run), and the finer grid's timing is kept only where
// it is shorter. It costs an extra solve, so it is left out for paths of several joints whose
// first slack read more than kPropagatedRoundGate budgets (random walks: 52 and 112, and their
// cut grids 2.3 and 4 times as long, for 0.2-0.3 %; rough 10-waypoint paths: 31-45, which
// read up to 0.23 % and come within 0.1 % on grids up to 2.6 times as long), and where the
// cut would make the grid more than kPropagatedGrowth times as long.
constexpr double kPropagatedRoundGate = 45.0;
constexpr Eigen::Index kPropagatedGrowth = 4;
// On the paths cut evenly (see kRoughGate) that do not turn as little as smooth ones (see
// kSmoothTurning), the estimate here reads about the loss itself: 0.89-1.11 times what the
// uncut grid loses against phase-plane references (measured on ~390 random walks of 7 and 14
// joints and 10 waypoints, ~100 rough random paths and smooth ones of few waypoints), where the
// smooth paths that set kPropagatedGate read down to half of it. There the cut, a further solve
// on a grid ~40 % longer (about twice the call), is taken only beyond kPropagatedWalkGate: the
// walks it then leaves uncut read 0.065-0.08 % over the references (~0.04 % cut).
constexpr double kPropagatedWalkGate = 8e-4;
// Smooth paths of many waypoints at uneven knots read as rough (60-250 budgets), but their loss
// is not at sharp bends, which the even cut aims at, but along their acceleration-limited arcs,
// and the slack's estimate on the first grid foretells it (measured: 138 budgets on 370 points,
// +0.49 % over a converged fine-grid reference on the even cut's 7.7k): up to 0.6 % over the
// references where the carried-loss cut was left out. So it is taken beyond kPropagatedRoundGate
// too where the path's direction turns by less than kSmoothTurning radians per waypoint interval
// on the first grid (see StageSolver::turning; smooth paths of 10-1,000 waypoints read 0.1-1.15,
// random walks of 10 or more 1.33-2.0, the bench's 1.83), up to kSmoothGrowth times the points:
// those paths came within 0.09 % of converged references on 1.3-5 times the points (4.6 on the
// one above, +0.08 %; a 200-waypoint one +0.13 % of a reference converged only to 0.4 %).
// Paths along a line are left to their own grid (see optimum_grid): a shorter timing before it
// may keep that grid from being tried.
constexpr double kSmoothTurning = 1.25;
constexpr Eigen::Index kSmoothGrowth = 8;
// On paths of several joints whose first slack read more than kRoughGate budgets (random walks,
// bent sharply at every waypoint, read 30-210, rough random paths of few waypoints 15-65), the
// slack's estimate of where the grid loses, taken on the first grid, is of little use: it asks
// for more than its cap of pieces on nearly every interval, and where it asks for fewer the loss
// is as large (measured on a 14-joint random walk of 100 waypoints: +0.74 % over a fine-grid
// reference with the estimate's cuts, +0.31 % with every interval cut at least 8-fold, for 20 %
// more points; its own cuts raised to 16 where it asked for more read +0.60 % on 90 % more). The
// loss falls as the length of the parts there (one path acceleration per part against a limit
// that moves across it), and evenly along the path, so every inner interval is cut evenly.
// A walk loses alike at every bend, whatever its step: held by the acceleration limits, a path
// scaled in size keeps its timing's shape in s, while the first grid, which follows the path's
// curvature, has fewer points on a walk of small steps (measured: walks of steps up to 0.03,
// 0.08 and 0.13 lost 0.17, 0.10 and 0.085 % on 82, 126 and 160 points per waypoint interval,
// about 13.5 % / points per interval each). So the cut aims at kRoughTurnPoints points per
// radian the path's direction turns (see StageSolver::turning; walks turn by ~1.8 per waypoint,
// smooth paths of many waypoints by 0.2-0.5, which a number per waypoint would cut up to ~4.7
// times as finely for under 0.02 %), and kRoughRestPoints more for the rest ends, which hold a
// share of the loss that does not shrink with the path (measured on walks of 20 waypoints: at
// most 0.11 % over a fine-grid reference without them, 0.09 % with), none of the first grid's
// intervals in fewer than kRoughPieces parts: walks of 20-200 waypoints come within ~0.09 % on
// 4k-36k points (measured). Where that aim would pass kRoughPoints in all, the intervals share
// kRoughPoints evenly, in kRoughPieces parts at most and kMinRoughPieces at least: the bench's
// 14-joint walk of 1,000 waypoints is cut to ~65k points and reads +0.19 % over a converged
// reference (+0.26 % on 50k for 0.91-0.95 times the time, +0.30 % on 43k), its buffers kept (see
// kKeptSampleBytes; on 68k they were not, and every call faulted them in again). Shared instead
// in proportion to the time the first solve spends on each interval, the same points bought
// under 0.012 % more. Walks whose first grid is already fine for their bends, turning by less
// than kRoughCoarseTurning radians per interval of it (walks of steps 0.05-0.13 turn by
// 0.22-0.36, of 0.2-0.5 by 0.12-0.19), keep the cap of kRoughFinePoints: of 300 waypoints, many
// are cut by the extra rounds after the check points from there, which a finer start gates off
// (measured: on 55k-65k up to 0.03 % longer than on the rounds' 73k-86k). Where the first
// grid has kRoughPieces parts per interval within the cap but the aim would pass it, the cut
// keeps those parts, and the cap's points (the arcs' finer parts counted in) are tried on the
// first grid once the rounds are done, kept if shorter: walks of tiny steps, whose first grid
// splits few waypoint intervals, are cut much finer by the extra rounds after the check points
// from 20 parts, which a finer start gates off (measured on the cap's points alone: 1,000
// waypoints 0.066-0.094 % longer than on the rounds' 124k-137k, 2,000 waypoints 0.29-0.34 %
// longer than on 248k-277k; with limits drawn per joint, 13 of 160 walks up to 0.16 % longer),
// and no measure of the first grid told those apart beforehand. Elsewhere the cap's points
// won: walks of 400 and 500 waypoints, steps 0.02, went from 0.171 % over a converged reference
// to under a tenth of a percent, on ~65.2k points instead of ~29k and ~37k. The rest
// ends are graded (see graded_shares), and the arcs that leave and reach them are cut
// kRestArcFactor times finer still: on short walks they held 60 % of what was left (x climbs from
// zero there, so the motion spends long on them), and the finer cut took a 10-waypoint walk from
// +0.10 % to +0.08 % for 4 % more points. On short walks, which turn by less than
// kRoughRestTurning radians (up to ~18 waypoints), the rest ends hold a larger share of the loss
// and the points spread evenly for them bought little: there the arcs are cut
// kShortRestArcFactor times finer, the rest ends' points shrink in proportion to the turning,
// the arcs' parts count towards the aim in the share the rest ends' points lost, and no interval
// is cut in fewer than kShortRoughPieces parts (measured on 80 10-waypoint walks of 7 and 14
// joints, steps 0.03-0.13: at most +0.076 % over a fine-grid reference on ~2,800 points with
// the rule for longer walks, +0.080 % on ~2,520 with this one). Longer walks keep that rule:
// their loss lies along the path more than at its ends (counting the arcs' parts in full made
// some 20-waypoint walks up to 0.09 % longer on as many points).
constexpr std::size_t kRoughPieces = 20;
constexpr std::size_t kMinRoughPieces = 8;
constexpr double kRoughTurnPoints = 95.0;
constexpr std::size_t kRoughRestPoints = 1000;
constexpr double kRoughRestTurning = 32.0;
constexpr int kShortRestArcFactor = 6;
constexpr std::size_t kShortRoughPieces = 10;
constexpr std::size_t kRoughPoints = 65000;
constexpr std::size_t kRoughFinePoints = 50000;
constexpr double kRoughCoarseTurning = 0.2;
constexpr int kRestArcFactor = 2;
// Nor are paths cut so where the path's speed somewhere falls below 1 / kRoughSlowdown of its
// median (random walks of 7-14 joints: at most 8): where all joints nearly stop at once, x has
// to spike there, and the extra rounds after the check points, which find such stretches, are
// gated on the grid they start from; on the even cut some of those paths no longer passed and
// ended up to 13 % longer (measured on paths along a line at uneven knots and on fast smooth
// ones, whose speed fell to 1/18-1/124 of the median). Left on the slack's cut alone, though,
// such paths keep its cap of pieces wherever the rounds do not follow or stop early (out and
// back through repeated waypoints, a joint of far tighter limits, smooth paths at uneven knots;
// their first slack reads 50-250 budgets), and lose as the walks do: up to 0.4 % over fine-grid
// references on grids of 100-80k points (measured). So where the grid they end on is still
// coarser than the even cut of the first grid, that cut is solved as well, with the velocity
// limit's second look and then the carried-loss cut (see kPropagatedGate), and kept where it is
// shorter: those paths came within 0.06 % of the references, mostly on 3.5-6 times the points
// (measured); where the grid the rounds left was finer, it was shorter in 1 of 27 paths.
constexpr double kRoughSlowdown = 16.0;
// Below kFirstGate too: random and smooth paths of 10-120 waypoints, with limits of their own
// per joint, that read 14-30 budgets ended up to 0.19 % over a fine-grid reference on the
// estimate's cuts and within 0.09 % on the even cut, for 2-4 times the points (measured; the
// bench's smooth paths read 6-12 and keep the estimate's cuts).
constexpr double kRoughGate = 14.0;
// The first slack grades an interval at a rest end (see kRestGrading) in at least this many
// pieces: its loss judges the interval's u against the bounds at its ends, but where q' nearly
// vanishes at the rest point the bound there lets x rise almost at once, and the interval,
// started from x = 0 at one u, takes up to twice the time (measured: one-joint paths starting
// near a turn of their joint 0.3-0.65 % over a fine-grid reference). It is done where the grid
// is cut and solved again anyway and the extra rounds do not follow (see kFineSlackTolerance),
// and always for one joint.
constexpr int kRestPieces = 4;
// Ratio of neighbouring pieces of an interval at a rest end: x lost on a piece near the rest
// point stays lost over the rest of the motion, and a piece loses in proportion to its length
// relative to its distance from the rest point.
constexpr double kRestGrading = 1.25;
// The finest part of a graded rest interval, in units of the rounding of its path parameter: far
// from zero (knots from 1e8 on) the grading's first parts, 2^-k of an interval of a short path,
// fall below what a double can tell apart there, and repeated gridpoints leave no timing at all.
constexpr double kLeastRestPart = 64.0;
// A one-joint path whose joint nearly stops without turning (|q'| at a local minimum below
// kSaddleShare of its largest value, q' keeping its sign) needs x = v^2/q'^2 there to keep the
// joint at its velocity limit: a narrow spike that one path acceleration per interval follows
// only on a very fine grid, as the joint acceleration x (q''' + 3 q''^2/|q'|) h/2 that the
// straight x leaves over an interval of length h must stay within the limit. Where it does not,
// the passes hold x far below the spike and the joint slows right down on the way through
// (measured: 0.15 s of a 6.3 s motion, +2.4 % over the joint's bang-bang closed form, all of it
// in one such stretch). The stretch up to kSaddleWidth times the minimum's |q'| is cut to that
// h once the other rounds are done, the finer timing kept only where shorter; the cuts are
// coarsened alike so that the grid grows at most kSaddleGrowth times (and to kOvershootPoints).
constexpr double kSaddleShare = 0.05;
constexpr double kSaddleWidth = 128.0;
constexpr Eigen::Index kSaddleGrowth = 16;
constexpr int kMaxSaddlePieces = 4096;
// A one-joint path, or one along a line, is also timed on a grid of its own, spread by where
// the known fastest timing is curved (see optimum_grid), and kept where shorter. The points
// are placed so that the estimated loss is kOptimumLossTolerance of the duration (the estimate
// reads about twice the loss measured against the closed form), but at most kOptimumPoints and
// kOptimumValues samples of q' in all: one-joint paths of 200 waypoints at uneven knots, which
// ask for ~1.4 million, came within 0.1 % of the closed form on ~1 million (~170 MB at the
// peak of the call, ~1 s); those of 1,000 waypoints ask for ~15 million and end 1-5 % over
// it; paths of 14 joints along a line get ~300,000 points (~130 MB). The estimate is read at
// kOptimumSamples points per interval of the first grid (and more about near-stops, see
// optimum_grid). Waypoints within kLineTolerance of
// their extent off a line count as on it.
// Where the velocity limit holds the joint (it cruises), the straight x between gridpoints lies
// under the curved x* = v^2 / q'^2, or has to be lowered below it where that is convex: that
// loss is estimated apart and takes kOptimumChordShare of the budget, as its estimate reads
// only 0.75-1.4 times the loss measured against the closed form. Paths held so almost
// everywhere (a small against the speeds) read almost nothing in the acceleration's estimate,
// and kept the first grid there (measured: one-joint paths at uneven knots, v = 1e-4 and
// a = 1e-3, up to 1.5 % over the closed form at 200 waypoints; 0.03-0.05 % on grids of this
// rule, no longer than those; at a share of 0.5, up to 0.097 %). Where a cruise meets an arc at
// the acceleration limit, x* bends by 2 a / |q'| over a stretch that may be far shorter than the
// spacing (the arc from rest at a path's end, v^2 / (2 a) of the joint's travel: its part took
// twice its time); the parts about each such junction keep its loss within its even share of
// kOptimumJunctionShare of the budget (one-joint paths of 80 waypoints there: 0.13 % over the
// closed form without them, 0.04 % with ~60 more points).
// Where the points run short, they go where the time is lost, as measured against the closed
// form per knot interval:
// - The sawtooth's floor keeps the joint acceleration's jump at a gridpoint within the limit;
//   where the passes can take a larger one, the budget is better spent on the loss. With the
//   floor within the budget, it is lowered to kOptimumBoundTooth of it (the jump within
//   1 / kOptimumBoundTooth of the limit): the intervals held by the floor took half the points
//   and 1 % of the loss (one-joint paths of 1,000 waypoints: 1.8-2.0 % over the closed form at
//   the full floor, 1.2-1.25 % at 0.7, 1.35 % at 0.5, 2.9 % at 0.35); `thin` may then rise up
//   to kOptimumMostThin to fill the budget. Not so along a line: the joints' small departures
//   from it (up to kLineTolerance) shape the near-stops' cores, and the full floor's margin
//   paid there (7 joints, 200 waypoints: 0.04 % longer at 0.7).
// - Where the floor alone passes the budget, a near-stop given fewer points than its floor holds
//   x far below x* there and on both sides of it, and loses about as much as it takes. Such
//   near-stops have to come first: the losses' densities are thinned kOptimumStarvedLoss times
//   as much as the floor (one-joint paths of 1,000 waypoints: 4.3 % over the closed form when
//   thinned alike, 1.0 % at 0.05). One near-stop can ask for most of the budget on its own and
//   lose no less on it (one core took 80 % of the points): past kOptimumSqueeze times the
//   floor's mean, the floor grows only by the square root (29 % over -> 20 %).
constexpr double kOptimumLossTolerance = 1e-3;
constexpr double kOptimumChordShare = 0.25;
constexpr double kOptimumJunctionShare = 0.1;
constexpr Eigen::Index kOptimumPoints = Eigen::Index{1} << 20;
constexpr Eigen::Index kOptimumValues = Eigen::Index{1} << 22;
constexpr double kOptimumBoundTooth = 0.7;
constexpr double kOptimumStarvedLoss = 0.05;
constexpr double kOptimumSqueeze = 32.0;
constexpr double kOptimumMostThin = 1024.0;
constexpr int kOptimumSamples = 32;
constexpr int kOptimumCloseIn = 24;
constexpr double kLineTolerance = 1e-5;
// A path of several joints is also timed on the grid of the least of its joints' fastest timings
// (see envelope_grid) where the timing is within kEnvelopeGap of that envelope's duration, or the
// grid it was found on loses, by the estimate optimum_grid spreads its points by, more than
// kEnvelopeGate budgets following the envelope. Farther from it the joints share the pace and the
// envelope's grid does not lead the timing (measured on smooth random paths of 7 and 14 joints,
// 8-33 % above it, whose grids read 8-15 budgets: not shorter, for 1.5-4 times the time of the
// call); paths that won read 25-400 budgets (one joint far tighter than the others, or the joints
// nearly stopping together, 4-74 % above it) or were within 0.7 % of it. Where the path's speed
// somewhere falls below 1 / kStopSlowdown of its median (see StageSolver::slowdown: all joints
// nearly stop at once, which smooth random paths, at up to ~800, do not), each stop's pace is
// that of the joints' own fastest timings, and the gap above the envelope is the grid's loss
// even where the estimate reads little of it: there kStopGate budgets suffice (measured: a path
// out and back at uneven knots 7.2 % above its envelope read 15.7 budgets and came within 0.06 %
// of it).
constexpr double kEnvelopeGap = 1e-2;
constexpr double kEnvelopeGate = 20.0;
constexpr double kStopSlowdown = 1e5;
constexpr double kStopGate = 1.0;
// The envelope's grid shares out the sawtooth's floor as where it passes the points allowed (see
// kOptimumStarvedLoss) once it takes this share of them: with the floor at 0.98 of the budget,
// the losses got almost none and the stops' cores most of the rest (out and back at uneven
// knots, 7 joints, 1,000 waypoints: 6.3 % over the envelope's bound; 2.8 % so; at a share of 0.5,
// a 14-joint path of 200 waypoints lost 0.3 % more).
constexpr double kEnvelopeStarvedShare = 0.9;
// Where the envelope's grid runs short of points, D is thinned where the pacing joint cruises
// (see envelope_grid), down to this share of it at the least, in kEnvelopeCruiseSteps halvings
// (14 joints out and back, 200 waypoints, over the bound: 0.154 % at the full share, 0.069 % at
// none, 0.086 % at this one; but paths that lost 0.12-1.25 % kept 0.09-0.16 % at this share,
// 0.40-0.73 % at none).
constexpr double kEnvelopeCruiseShare = 0.25;
constexpr int kEnvelopeCruiseSteps = 10;
// How near its limit a joint's acceleration along the envelope must come for its own loss to
// place the envelope's grid as well (see raise_held_joints; 14-joint paths with one joint far
// tighter than the others came out within 1e-7 of each other from 0.5 to 0.99, and below 0.99 it
// also took in a path of 7 joints nearly stopping together, which came out 1.5e-10 longer).
constexpr double kEnvelopeNearLimit = 0.99;
// Points inside an interval at which its limits are imposed besides its ends, added where the
// exact motion overshot; an interval that overshoots beyond them is guarded instead.
constexpr int kMaxCheckPoints = 4;
// The room, relative to the terms involved, by which a stage's other rows must hold at the path
// acceleration that takes the timing onto the next controllable bound for that bound to be the
// forward step's (see StageSolver::ride_step): far beyond the rounding of a bound on u.
constexpr double kRideRoom = 1e-12;
// At a check point the limits are imposed this much tighter, so that the overshoot left as
// the peak moves a little with the new solution stays within kCheckTolerance.
constexpr double kCheckPointMargin = 1.0 - 0.5 * kCheckTolerance;

std::atomic<int> g_log_threshold{spdlog::level::info};

bool module_logs(spdlog::level::level_enum level) { return level >= g_log_threshold.load(); }

// Time to cross an interval of length h under one path acceleration, from x0 to x1 (x = sd^2);
// infinite or NaN where both ends are at rest.
inline double interval_time(double h, double x0, double x1) { return 2.0 * h / (std::sqrt(x0) + std::sqrt(x1)); }

// Per-joint tightest limits over a constraint list.
void combine_limits(const ConstraintList& constraints, int dof, Eigen::VectorXd& velocity,
                    Eigen::VectorXd& acceleration) {
    velocity = Eigen::VectorXd::Constant(dof, kInf);
    acceleration = Eigen::VectorXd::Constant(dof, kInf);
    for (const Constraint& c : constraints) {
        std::visit(
            [&](const auto& constraint) {
                if (constraint.dof() != dof) {
                    throw InvalidArgumentError("TOPPRA: a constraint covers " +
                                               std::to_string(constraint.dof()) +
                                               " joints, the path has " + std::to_string(dof));
                }
                using T = std::decay_t<decltype(constraint)>;
                Eigen::VectorXd& target =
                    std::is_same_v<T, JointVelocityConstraint> ? velocity : acceleration;
                target = target.cwiseMin(constraint.limits());
            },
            c);
    }
}

// What a shortfall of x at an interval's end carries to the next gridpoint (forward) or to the
// controllable bound of the previous one (backward), and the shortfall the interval adds itself.
struct Carry {
    double forward = 0.0, forward_shortfall = 0.0, backward = 0.0, backward_shortfall = 0.0;
};

// An interval's acceleration loss (see StageSolver::acceleration_loss) with what it was
// computed from: the path samples' generation, the interval's ends and x there. Kept for grids
// of up to kLossMemoIntervals intervals: the look that asks twice is taken on the first grid,
// a few thousand intervals even on long paths, while finer grids are judged once.
struct LossMemo {
    std::uint64_t generation = 0;
    double key[4] = {0.0, 0.0, 0.0, 0.0};
    double loss = 0.0, drift = 0.0;
};
constexpr std::size_t kLossMemoIntervals = std::size_t{1} << 14;

// An allocator whose `resize` leaves new doubles unset, for the per-thread buffers that every
// pass writes in full before it reads them: the grids of a call differ in size, and zeroing
// what a pass overwrites at once cost some 3 % of a short path's call.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UnsetDoubles = std::vector<double, UnsetAllocator<double>>;

// What the passes keep per gridpoint: q' and q'' (dof values each, gridpoint by gridpoint) and
// the bounds. A long path needs megabytes of them, and on fresh pages the first touch costs
// more than the passes over them: the buffers are kept per thread and grown during a call.
// The refinement's per-interval vectors are kept the same way, with spares that a cut grid's
// are written to and swapped with.
struct PathSamples {
    UnsetDoubles qd, qdd;
    std::vector<LossMemo> loss_memo;
    std::vector<Carry> carries;
    std::vector<double> loss_weights;
    UnsetDoubles end_envelopes, envelope_scratch;
    std::vector<Eigen::Index> sampled;  // the intervals a sampled loss asks for, their times and losses
    UnsetDoubles sampled_taken, sampled_loss;
    UnsetDoubles xv, xv_inner, kmax;
    std::vector<double> acceleration_loss;
    std::vector<unsigned char> slack_flags;
    std::vector<unsigned char> k_changed;
    UnsetDoubles excess, where;
    std::vector<double> check_points, spare_check_points;
    std::vector<unsigned char> guarded, check_count, spare_guarded, spare_check_count;
    std::vector<unsigned char> dirty, newly_guarded, x_changed;
    std::vector<int> pieces;
    std::vector<double> cuts, shares, end_shares;
    std::uint64_t generation = 0;  // of qd and qdd, counted up by each evaluation (never 0 then)

    std::size_t bytes() const {
        std::size_t total = 0;
        const auto add = [&total](const auto&... vectors) {
            ((total += vectors.capacity() * sizeof(vectors[0])), ...);
        };
        add(qd, qdd, loss_memo, carries, loss_weights, end_envelopes, envelope_scratch, sampled, sampled_taken, sampled_loss, xv,
            xv_inner, kmax,
            acceleration_loss, slack_flags, k_changed, excess, where, check_points, spare_check_points, guarded, check_count,
            spare_guarded, spare_check_count, dirty, newly_guarded, x_changed, pieces, cuts, shares, end_shares);
        return total;
    }
};

// What a thread keeps after a call: enough for the grids of long ordinary paths (a 14-joint
// random walk of 1,000 waypoints refines to 50k-67k gridpoints by its steps, up to ~24 MB), so
// that those do not fault the pages in again call after call (measured: given back, the walks
// of 53k and 67k points took 64-108 ms a call, kept 24-29 ms); the much finer grids of the
// extra rounds (up to ~45 MB) are given back once the call is done.
constexpr std::size_t kKeptSampleBytes = std::size_t{24} << 20;

// Not inlined: inlined, the compiler recomputes the thread-local address (a call in a shared
// library) at every use of the buffers instead of keeping the reference.
[[gnu::noinline]] PathSamples& thread_path_samples() {
    thread_local PathSamples samples;
    return samples;
}

// Gives the thread's buffers back when the call leaves them beyond kKeptSampleBytes.
struct TrimPathSamples {
    TrimPathSamples() = default;
    TrimPathSamples(const TrimPathSamples&) = delete;
    TrimPathSamples& operator=(const TrimPathSamples&) = delete;
    ~TrimPathSamples() {
        PathSamples& samples = thread_path_samples();
        if (samples.bytes() > kKeptSampleBytes) samples = PathSamples{};
    }
};

// The interval check's worst ratios to the limits so far, the speed's squared (see
// StageSolver::interval_excess), and where on the interval they occur.
struct IntervalExcess {
    double worst_acceleration, acceleration_at, worst_speed2, speed_at;
};

// The interval check's worst excess over a limit, relative, and where it lies, from its worst
// ratios: one square root per interval, not per peak.
[[gnu::always_inline]] inline void excess_of(const IntervalExcess& found, double& worst, double& where) {
    const double acceleration_excess = found.worst_acceleration - 1.0;
    const double speed_excess = std::sqrt(found.worst_speed2) - 1.0;
    if (acceleration_excess >= speed_excess) {
        worst = acceleration_excess;
        where = found.acceleration_at;
    } else {
        worst = speed_excess;
        where = found.speed_at;
    }
}

// The interval check of joint j, from the samples at the interval's ends (q' and q'' at its
// start, q' and q'' at its end) and its length, the x at its ends and the path acceleration u.
// Inlined into both the baseline and the four-lane check.
[[gnu::always_inline]] inline void joint_excess(const double* qd0, const double* qdd0, const double* qd1,
                                                const double* qdd1, const double* inverse_acceleration,
                                                const double* inverse_velocity2, int j, double h, double xi, double xn,
                                                double u, IntervalExcess& out) {
    double& worst_acceleration = out.worst_acceleration;
    double& acceleration_at = out.acceleration_at;
    double& worst_speed2 = out.worst_speed2;
    double& speed_at = out.speed_at;
    const double p1 = qd0[j];
    const double p2 = qdd0[j];
    const double p3 = (qdd1[j] - p2) / h;
    const double a0 = u * p1 + p2 * xi;
    const double a1 = 3.0 * u * p2 + p3 * xi;
    const double a2 = 2.5 * u * p3;
    const double inverse_a = inverse_acceleration[j];
    // A joint whose crude bound over the interval stays within the limit, or below the
    // worst found, cannot change the answer where it matters; most joints are far from
    // their limits on most intervals.
    if (inverse_a > 0.0 &&
        (std::abs(a0) + h * (std::abs(a1) + h * std::abs(a2))) * inverse_a > std::max(worst_acceleration, 1.0)) {
        const auto consider = [&](double value, double tau) {
            const double r = std::abs(value) * inverse_a;
            if (r > worst_acceleration) {
                worst_acceleration = r;
                acceleration_at = tau;
            }
        };
        consider(a0, 0.0);
        consider(a0 + h * (a1 + h * a2), h);
        if (a2 != 0.0) {
            const double tv = -a1 / (2.0 * a2);
            if (tv > 0.0 && tv < h) consider(a0 + tv * (a1 + tv * a2), tv);
        }
    }
    const double inverse_v2 = inverse_velocity2[j];
    const double speed_bound = std::abs(p1) + h * (std::abs(p2) + 0.5 * h * std::abs(p3));
    if (inverse_v2 > 0.0 &&
        speed_bound * speed_bound * std::max(xi, xn) * inverse_v2 > std::max(worst_speed2, 1.0)) {
        // Inlined by force: see push_end_rows.
        const auto consider = [&](double tau) __attribute__((always_inline)) {
            const double dq = p1 + tau * (p2 + 0.5 * p3 * tau);
            const double r = dq * dq * std::max(0.0, xi + 2.0 * u * tau) * inverse_v2;
            if (r > worst_speed2) {
                worst_speed2 = r;
                speed_at = tau;
            }
        };
        const double end_speed = qd1[j];
        const double r0 = p1 * p1 * xi * inverse_v2;
        const double r1 = end_speed * end_speed * xn * inverse_v2;
        if (r0 > worst_speed2) worst_speed2 = r0, speed_at = 0.0;
        if (r1 > worst_speed2) worst_speed2 = r1, speed_at = h;
        // Inside, q'^2 x peaks where the acceleration vanishes.
        if (a2 != 0.0) {
            const double disc = a1 * a1 - 4.0 * a2 * a0;
            if (disc >= 0.0) {
                // Both roots, in the form that loses no digits.
                const double qq = -0.5 * (a1 + std::copysign(std::sqrt(disc), a1));
                const double root1 = qq / a2;
                const double root2 = qq != 0.0 ? a0 / qq : 0.0;
                if (root1 > 0.0 && root1 < h) consider(root1);
                if (root2 > 0.0 && root2 < h) consider(root2);
            }
        } else if (a1 != 0.0) {
            const double root = -a0 / a1;
            if (root > 0.0 && root < h) consider(root);
        }
    }
}

#if defined(__x86_64__)
// Four-lane forms of two of StageSolver's loops over joints, for processors with AVX2; each
// handles whole groups of four joints and returns the first joint it left to the two-lane
// loop, with the same values.

[[gnu::target("avx2")]] inline __m256d abs4(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

// The forward step's bound on u from the end acceleration row |al u + be x| <= a at x = xi.
// Returns each row's upper bound, +infinity where the row bounds x alone or is not limited.
[[gnu::target("avx2")]] inline __m256d end_row_bound4(__m256d al, __m256d be, __m256d a, __m256d limited,
                                                      __m256d xi, __m256d& lo, __m256d& hi) {
    const __m256d used =
        _mm256_andnot_pd(_mm256_cmp_pd(abs4(al), _mm256_mul_pd(_mm256_set1_pd(1e-13), abs4(be)), _CMP_LE_OQ), limited);
    const __m256d r = _mm256_div_pd(_mm256_set1_pd(1.0), al);
    const __m256d centre = _mm256_mul_pd(_mm256_mul_pd(_mm256_xor_pd(be, _mm256_set1_pd(-0.0)), xi), r);
    const __m256d half = _mm256_mul_pd(a, abs4(r));
    const __m256d upper = _mm256_blendv_pd(_mm256_set1_pd(kInf), _mm256_add_pd(centre, half), used);
    hi = _mm256_min_pd(upper, hi);
    lo = _mm256_max_pd(_mm256_blendv_pd(_mm256_set1_pd(-kInf), _mm256_sub_pd(centre, half), used), lo);
    return upper;
}

// Each group's upper bounds are also stored in `bounds`, eight values a group (its joints' rows at
// the start, then at the end), for least_end_row4.
[[gnu::target("avx2")]] int end_row_bounds4(const double* qd0, const double* qdd0, const double* qd1,
                                            const double* qdd1, const double* alim, int dof, double xi, double h,
                                            double& lo, double& hi, double* bounds) {
    const __m256d xi4 = _mm256_set1_pd(xi), two_h = _mm256_set1_pd(2.0 * h), inf = _mm256_set1_pd(kInf);
    __m256d hi4 = _mm256_set1_pd(hi), lo4 = _mm256_set1_pd(lo);
    int j = 0;
    // The last group overlaps the one before where the joints do not fill it: a joint taken twice
    // leaves every result below as it was.
    for (int start = 0; dof >= 4 && start < dof; start += 4, bounds += 8) {
        const int q = std::min(start, dof - 4);
        const __m256d a = _mm256_loadu_pd(alim + q);
        const __m256d limited = _mm256_cmp_pd(abs4(a), inf, _CMP_LT_OQ);
        _mm256_storeu_pd(bounds, end_row_bound4(_mm256_loadu_pd(qd0 + q), _mm256_loadu_pd(qdd0 + q), a, limited, xi4,
                                                lo4, hi4));
        const __m256d be1 = _mm256_loadu_pd(qdd1 + q);
        _mm256_storeu_pd(bounds + 4, end_row_bound4(_mm256_add_pd(_mm256_loadu_pd(qd1 + q), _mm256_mul_pd(two_h, be1)),
                                                    be1, a, limited, xi4, lo4, hi4));
    }
    if (dof >= 4) j = dof;
    alignas(32) double his[4], los[4];
    _mm256_store_pd(his, hi4);
    _mm256_store_pd(los, lo4);
    hi = std::min({hi, his[0], his[1], his[2], his[3]});
    lo = std::max({lo, los[0], los[1], los[2], los[3]});
    return j;
}

// The first end row (2 j for joint j's row at the start, 2 j + 1 at the end) whose upper bound
// end_row_bounds4 stored in `bounds` is `least`, or -1.
[[gnu::target("avx2")]] int least_end_row4(const double* bounds, int dof, double least) {
    const __m256d value = _mm256_set1_pd(least);
    for (int start = 0, g = 0; dof >= 4 && start < dof; start += 4) {
        for (int end = 0; end < 2; ++end, ++g) {
            const int lanes = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(bounds + 4 * g), value, _CMP_EQ_OQ));
            if (lanes != 0) return 2 * (std::min(start, dof - 4) + std::countr_zero(static_cast<unsigned>(lanes))) + end;
        }
    }
    return -1;
}

// Four joints' rows [a0 b0 a1 b1 a2 b2 a3 b3] from [a0 a1 a2 a3] and [b0 b1 b2 b3].
[[gnu::target("avx2")]] inline void store_interleaved4(double* p, __m256d a, __m256d b) {
    const __m256d low = _mm256_unpacklo_pd(a, b), high = _mm256_unpackhi_pd(a, b);
    _mm256_storeu_pd(p, _mm256_permute2f128_pd(low, high, 0x20));
    _mm256_storeu_pd(p + 4, _mm256_permute2f128_pd(low, high, 0x31));
}

// An unguarded stage's end acceleration rows (see StageSolver::push_end_rows) for whole groups
// of four joints from joint `from` on, as long as every row of the group is kept; returns the
// first joint left to the caller.
[[gnu::target("avx2")]] int push_end_rows4(const double* qd0, const double* qdd0, const double* qd1,
                                           const double* qdd1, const double* alim, int from, int dof, double h,
                                           double* au, double* ax, double* lo, double* hi, std::size_t& count) {
    const __m256d two_h = _mm256_set1_pd(2.0 * h), inf = _mm256_set1_pd(kInf), zero = _mm256_setzero_pd();
    int j = from;
    for (; j + 4 <= dof; j += 4) {
        const __m256d a = _mm256_loadu_pd(alim + j);
        const __m256d al0 = _mm256_loadu_pd(qd0 + j);
        const __m256d be0 = _mm256_loadu_pd(qdd0 + j);
        const __m256d be1 = _mm256_loadu_pd(qdd1 + j);
        const __m256d al1 = _mm256_add_pd(_mm256_loadu_pd(qd1 + j), _mm256_mul_pd(two_h, be1));
        const __m256d kept = _mm256_and_pd(
            _mm256_cmp_pd(abs4(a), inf, _CMP_LT_OQ),
            _mm256_and_pd(_mm256_or_pd(_mm256_cmp_pd(al0, zero, _CMP_NEQ_UQ), _mm256_cmp_pd(be0, zero, _CMP_NEQ_UQ)),
                          _mm256_or_pd(_mm256_cmp_pd(al1, zero, _CMP_NEQ_UQ), _mm256_cmp_pd(be1, zero, _CMP_NEQ_UQ))));
        if (_mm256_movemask_pd(kept) != 15) break;
        const __m256d minus_a = _mm256_xor_pd(a, _mm256_set1_pd(-0.0));
        store_interleaved4(au + count, al0, al1);
        store_interleaved4(ax + count, be0, be1);
        store_interleaved4(lo + count, minus_a, minus_a);
        store_interleaved4(hi + count, a, a);
        count += 8;
    }
    return j;
}

// The end acceleration rows of a usual stage none of whose rows is left out (see
// StageSolver::build_plain_stage), written from row 3 on in the order push_end_rows gives them.
// The last group overlaps the one before where the joints do not fill it: a joint taken twice
// writes its rows again with the same values. At least four joints.
[[gnu::target("avx2")]] void write_end_rows4(const double* qd0, const double* qdd0, const double* qd1,
                                             const double* qdd1, const double* alim, int dof, double h, double* au,
                                             double* ax, double* lo, double* hi) {
    const __m256d two_h = _mm256_set1_pd(2.0 * h);
    for (int start = 0; start < dof; start += 4) {
        const int q = std::min(start, dof - 4);
        const std::size_t at = 3 + 2 * static_cast<std::size_t>(q);
        const __m256d a = _mm256_loadu_pd(alim + q);
        const __m256d be1 = _mm256_loadu_pd(qdd1 + q);
        const __m256d al1 = _mm256_add_pd(_mm256_loadu_pd(qd1 + q), _mm256_mul_pd(two_h, be1));
        store_interleaved4(au + at, _mm256_loadu_pd(qd0 + q), al1);
        store_interleaved4(ax + at, _mm256_loadu_pd(qdd0 + q), be1);
        const __m256d minus_a = _mm256_xor_pd(a, _mm256_set1_pd(-0.0));
        store_interleaved4(lo + at, minus_a, minus_a);
        store_interleaved4(hi + at, a, a);
    }
}

// A check point's rows of interval i (see StageSolver::stage_rows), four joints at a time (at
// least four): joint j's acceleration row (al[j], be[j]) with its limit limit[j] (the margin's
// share of alim[j]), and the velocity limits' bound on x in `bound`. Every value is computed as
// the joint-by-joint loop computes it. The bound is a minimum of squares (never -0) that passes
// a NaN over as std::min does, so the order of the joints does not matter. The last group
// overlaps the one before where the joints do not fill it: a joint taken twice writes the same
// values again.
[[gnu::target("avx2")]] double check_point_rows4(const double* qd0, const double* qdd0, const double* qdd1,
                                                 const double* vlim, const double* alim, int dof, double h,
                                                 double tau, double margin, double* al, double* be, double* limit) {
    const __m256d h4 = _mm256_set1_pd(h), tau4 = _mm256_set1_pd(tau), half = _mm256_set1_pd(0.5);
    const __m256d two_tau = _mm256_set1_pd(2.0 * tau), margin4 = _mm256_set1_pd(margin);
    const __m256d inf = _mm256_set1_pd(kInf), zero = _mm256_setzero_pd();
    __m256d bound = inf;
    for (int start = 0; start < dof; start += 4) {
        const int q = std::min(start, dof - 4);
        const __m256d p1 = _mm256_loadu_pd(qd0 + q), p2 = _mm256_loadu_pd(qdd0 + q);
        const __m256d p3 = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(qdd1 + q), p2), h4);
        const __m256d dq = _mm256_add_pd(
            p1, _mm256_mul_pd(tau4, _mm256_add_pd(p2, _mm256_mul_pd(_mm256_mul_pd(half, p3), tau4))));
        const __m256d ddq = _mm256_add_pd(p2, _mm256_mul_pd(p3, tau4));
        const __m256d v = _mm256_loadu_pd(vlim + q);
        const __m256d limited = _mm256_and_pd(_mm256_cmp_pd(abs4(v), inf, _CMP_LT_OQ), _mm256_cmp_pd(dq, zero, _CMP_NEQ_UQ));
        const __m256d r = _mm256_div_pd(_mm256_mul_pd(margin4, v), dq);
        bound = _mm256_min_pd(_mm256_blendv_pd(inf, _mm256_mul_pd(r, r), limited), bound);
        _mm256_storeu_pd(al + q, _mm256_add_pd(dq, _mm256_mul_pd(two_tau, ddq)));
        _mm256_storeu_pd(be + q, ddq);
        _mm256_storeu_pd(limit + q, _mm256_mul_pd(margin4, _mm256_loadu_pd(alim + q)));
    }
    const __m128d pair = _mm_min_pd(_mm256_castpd256_pd128(bound), _mm256_extractf128_pd(bound, 1));
    return _mm_cvtsd_f64(_mm_min_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// The backward step's check of an unguarded stage's end acceleration rows (see
// StageSolver::push_end_rows) at (u, x), for whole groups of four joints: bit j of `start_unmet`
// and of `end_unmet` is set for each joint j whose row at that end is not met outright (as the
// programme's own scan judges it), `dropped` where a row would be left out. Returns the first
// joint left to the caller. Without `Resting`, `dropped` is left as it is.
template <bool Resting>
[[gnu::target("avx2")]] inline int end_rows_unmet4(const double* qd0, const double* qdd0, const double* qd1,
                                                   const double* qdd1, const double* alim, int dof, double h, double u,
                                                   double x, std::uint64_t& start_unmet, std::uint64_t& end_unmet,
                                                   bool& dropped) {
    const __m256d two_h = _mm256_set1_pd(2.0 * h), zero = _mm256_setzero_pd();
    const __m256d u4 = _mm256_set1_pd(u), x4 = _mm256_set1_pd(x);
    int j = 0;
    __m256d resting = zero;
    // The last group overlaps the one before where the joints do not fill it: a joint taken twice
    // leaves every result below as it was.
    for (int start = 0; dof >= 4 && start < dof; start += 4) {
        const int q = std::min(start, dof - 4);
        const __m256d a = _mm256_loadu_pd(alim + q);
        const __m256d al0 = _mm256_loadu_pd(qd0 + q);
        const __m256d be0 = _mm256_loadu_pd(qdd0 + q);
        const __m256d be1 = _mm256_loadu_pd(qdd1 + q);
        const __m256d al1 = _mm256_add_pd(_mm256_loadu_pd(qd1 + q), _mm256_mul_pd(two_h, be1));
        // A row is left out where al and be are both zero: then, and only then, their bits ORed
        // are a zero (NaN ORed with anything stays a NaN, which is kept as before).
        if constexpr (Resting) {
            resting = _mm256_or_pd(resting, _mm256_or_pd(_mm256_cmp_pd(_mm256_or_pd(al0, be0), zero, _CMP_EQ_OQ),
                                                         _mm256_cmp_pd(_mm256_or_pd(al1, be1), zero, _CMP_EQ_OQ)));
        }
        const __m256d v0 = _mm256_add_pd(_mm256_mul_pd(al0, u4), _mm256_mul_pd(be0, x4));
        const __m256d v1 = _mm256_add_pd(_mm256_mul_pd(al1, u4), _mm256_mul_pd(be1, x4));
        // -a <= v <= a as |v| <= a: the same verdict, NaN included.
        const int unmet0 = ~_mm256_movemask_pd(_mm256_cmp_pd(abs4(v0), a, _CMP_LE_OQ)) & 15;
        const int unmet1 = ~_mm256_movemask_pd(_mm256_cmp_pd(abs4(v1), a, _CMP_LE_OQ)) & 15;
        // Without a branch: at the corner of two rows, whether those two count as met is down to
        // rounding, which no branch predictor follows.
        start_unmet |= static_cast<std::uint64_t>(unmet0) << q;
        end_unmet |= static_cast<std::uint64_t>(unmet1) << q;
    }
    if (dof >= 4) j = dof;
    if constexpr (Resting) dropped = dropped || _mm256_movemask_pd(resting) != 0;
    return j;
}

// Whether every end acceleration row of an unguarded stage is met outright at (u, x) (see
// end_rows_unmet4), but for the rows marked in `start_skip` and `end_skip` (bit j for joint j's
// row at the start and at the end); `dropped` is set where a row would be left out, with
// `dropped_if_met` also where they are met (otherwise only where they are not: a caller that
// takes a met answer whatever the rows' order). At least four joints and at most 64.
[[gnu::target("avx2")]] bool end_rows_met4(const double* qd0, const double* qdd0, const double* qd1,
                                           const double* qdd1, const double* alim, int dof, double h, double u,
                                           double x, std::uint64_t start_skip, std::uint64_t end_skip,
                                           bool dropped_if_met, bool& dropped) {
    std::uint64_t start_unmet = 0, end_unmet = 0;
    if (dropped_if_met) {
        end_rows_unmet4<true>(qd0, qdd0, qd1, qdd1, alim, dof, h, u, x, start_unmet, end_unmet, dropped);
        return ((start_unmet & ~start_skip) | (end_unmet & ~end_skip)) == 0;
    }
    end_rows_unmet4<false>(qd0, qdd0, qd1, qdd1, alim, dof, h, u, x, start_unmet, end_unmet, dropped);
    if (((start_unmet & ~start_skip) | (end_unmet & ~end_skip)) == 0) return true;
    end_rows_unmet4<true>(qd0, qdd0, qd1, qdd1, alim, dof, h, u, x, start_unmet, end_unmet, dropped);
    return false;
}

// Whether every end acceleration row |al u + be x| <= a of an unguarded stage holds at (u, x)
// with room beyond the rounding of the bounds on u it gives (see StageSolver::ride_step), for
// whole groups of four joints; `outside` is set where one does not. Returns the first joint
// left to the caller.
// With `Skip`, the row `skip` names (2 j for joint j's row at the start, 2 j + 1 at the end) is
// left out.
template <bool Skip = false>
[[gnu::target("avx2")]] int end_rows_inside4(const double* qd0, const double* qdd0, const double* qd1,
                                             const double* qdd1, const double* alim, int dof, double h, double u,
                                             double x, bool& outside, int skip = 0) {
    const __m256d two_h = _mm256_set1_pd(2.0 * h), u4 = _mm256_set1_pd(u), x4 = _mm256_set1_pd(x);
    const __m256d room = _mm256_set1_pd(kRideRoom);
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), none = _mm256_setzero_pd();
    // Which end the left-out row is at, as a mask for each end.
    const __m256d skip_end[2] = {skip % 2 == 0 ? all : none, skip % 2 == 0 ? none : all};
    int j = 0;
    __m256d inside = all;
    // The last group overlaps the one before where the joints do not fill it: a joint taken twice
    // leaves every result below as it was.
    for (int start = 0; dof >= 4 && start < dof; start += 4) {
        const int q = std::min(start, dof - 4);
        const __m256d a = _mm256_loadu_pd(alim + q);
        const __m256d be1 = _mm256_loadu_pd(qdd1 + q);
        const __m256d al[2] = {_mm256_loadu_pd(qd0 + q),
                               _mm256_add_pd(_mm256_loadu_pd(qd1 + q), _mm256_mul_pd(two_h, be1))};
        const __m256d be[2] = {_mm256_loadu_pd(qdd0 + q), be1};
        // The left-out row's lane, where it is in this group.
        __m256d skipped = _mm256_setzero_pd();
        if constexpr (Skip) skipped = _mm256_castsi256_pd(_mm256_cmpeq_epi64(lane, _mm256_set1_epi64x(skip / 2 - q)));
        for (int end = 0; end < 2; ++end) {
            const __m256d au = _mm256_mul_pd(al[end], u4), bx = _mm256_mul_pd(be[end], x4);
            const __m256d used = _mm256_add_pd(
                abs4(_mm256_add_pd(au, bx)), _mm256_mul_pd(room, _mm256_add_pd(_mm256_add_pd(abs4(au), abs4(bx)), a)));
            __m256d met = _mm256_cmp_pd(used, a, _CMP_LE_OQ);
            if constexpr (Skip) met = _mm256_or_pd(met, _mm256_and_pd(skipped, skip_end[end]));
            inside = _mm256_and_pd(inside, met);
        }
    }
    if (dof >= 4) j = dof;
    outside = outside || _mm256_movemask_pd(inside) != 15;
    return j;
}

// The largest of four lanes, none of them NaN nor -0 (so the order of the comparisons does
// not matter).
[[gnu::target("avx2")]] inline double largest_of(__m256d v) {
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
}

// One gridpoint's maxima over the joints for grid_bounds4, still in four lanes: (q'/v)^2, the
// acceleration's inverse bound, and (q'/v)^2 at the midpoint of the interval that starts there
// (its q'' at the end in qdd1).
struct GridMaxima4 {
    __m256d speed, accel, middle;
};
template <bool exact_inverse>
[[gnu::target("avx2")]] inline void grid_group4(const double* qd0, const double* qdd0, const double* qdd1,
                                                const double* inverse_v2, const double* inverse_a, std::ptrdiff_t q,
                                                __m256d half_h, __m256d eighth_h, __m256d inverse_two_length,
                                                __m256d two_length, GridMaxima4& m) {
    const __m256d iv = _mm256_loadu_pd(inverse_v2 + q);
    const __m256d p1 = _mm256_loadu_pd(qd0 + q);
    const __m256d dq = abs4(p1);
    m.speed = _mm256_max_pd(_mm256_mul_pd(_mm256_mul_pd(dq, dq), iv), m.speed);
    const __m256d be0 = _mm256_loadu_pd(qdd0 + q);
    const __m256d ddq = abs4(be0);
    const __m256d scaled = exact_inverse ? _mm256_mul_pd(dq, inverse_two_length) : _mm256_div_pd(dq, two_length);
    // An unlimited joint's inverse limit is 0: its value is 0, or NaN (which the maximum passes
    // over), never the largest, as if it were left out.
    const __m256d value = _mm256_mul_pd(_mm256_max_pd(scaled, ddq), _mm256_loadu_pd(inverse_a + q));
    m.accel = _mm256_max_pd(value, m.accel);
    const __m256d mid = abs4(_mm256_add_pd(_mm256_add_pd(p1, _mm256_mul_pd(half_h, be0)),
                                           _mm256_mul_pd(eighth_h, _mm256_sub_pd(_mm256_loadu_pd(qdd1 + q), be0))));
    m.middle = _mm256_max_pd(_mm256_mul_pd(_mm256_mul_pd(mid, mid), iv), m.middle);
}
template <bool exact_inverse>
[[gnu::target("avx2")]] inline GridMaxima4 grid_maxima4(const double* qd0, const double* qdd0, const double* qdd1,
                                                        const double* inverse_v2, const double* inverse_a, int dof,
                                                        double h, __m256d inverse_two_length, __m256d two_length) {
    const __m256d half_h = _mm256_set1_pd(0.5 * h), eighth_h = _mm256_set1_pd(0.125 * h);
    const __m256d zero = _mm256_setzero_pd();
    GridMaxima4 m{zero, zero, zero};
    std::ptrdiff_t q = 0;
    for (; q + 4 <= dof; q += 4) {
        grid_group4<exact_inverse>(qd0, qdd0, qdd1, inverse_v2, inverse_a, q, half_h, eighth_h, inverse_two_length,
                                   two_length, m);
    }
    // The last group overlaps the one before where the joints do not fill it: a joint taken
    // twice leaves each maximum as it was.
    if (q < dof) {
        grid_group4<exact_inverse>(qd0, qdd0, qdd1, inverse_v2, inverse_a, dof - 4, half_h, eighth_h,
                                   inverse_two_length, two_length, m);
    }
    return m;
}

// The largest lane of each of a, b, c, d, in that order (none of them NaN nor -0).
[[gnu::target("avx2")]] inline __m256d largest_of4(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d ab = _mm256_max_pd(_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b));
    const __m256d cd = _mm256_max_pd(_mm256_unpacklo_pd(c, d), _mm256_unpackhi_pd(c, d));
    return _mm256_max_pd(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
}

// 1 / v where v > 0, +inf elsewhere, lane by lane.
[[gnu::target("avx2")]] inline __m256d inverse_or_inf4(__m256d v) {
    return _mm256_blendv_pd(_mm256_set1_pd(kInf), _mm256_div_pd(_mm256_set1_pd(1.0), v),
                            _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ));
}

// The gridpoints' velocity bounds, the unguarded intervals' bounds at their midpoints and the
// largest bound on x and shortest interval the programmes' box is set from, for a whole grid and
// four joints at a time (see StageSolver::evaluate_path, inner_bound and set_bounds; at least
// four joints, none of them with a zero limit). Guarded intervals' inner bounds are left as
// they are. Every maximum over the joints passes NaN over, as the two-lane one does, so that
// the order they are taken in does not matter; none of them is NaN or -0, so neither does the
// order the lanes are reduced in. Four gridpoints are reduced and inverted at once.
template <bool exact_inverse>
[[gnu::target("avx2")]] void grid_bounds4(const double* qd, const double* qdd, const double* grid, Eigen::Index g,
                                          int dof, const double* inverse_v2, const double* inverse_a,
                                          const unsigned char* guarded, double* xv, double* xv_inner,
                                          double& largest, double& shortest_interval) {
    const auto stride = static_cast<std::size_t>(dof);
    const double length = grid[g - 1] - grid[0];
    const __m256d inverse_two_length = _mm256_set1_pd(1.0 / (2.0 * length)), two_length = _mm256_set1_pd(2.0 * length);
    const __m256d zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(kInf);
    double shortest = length;
    __m256d largest4 = zero;
    Eigen::Index i = 0;
    // Blocks of four gridpoints that each start an interval.
    for (; i + 4 < g; i += 4) {
        GridMaxima4 m[4];
        for (int k = 0; k < 4; ++k) {
            const double* qd0 = qd + stride * static_cast<std::size_t>(i + k);
            const double* qdd0 = qdd + stride * static_cast<std::size_t>(i + k);
            m[k] = grid_maxima4<exact_inverse>(qd0, qdd0, qdd0 + stride, inverse_v2, inverse_a, dof,
                                               grid[i + k + 1] - grid[i + k], inverse_two_length, two_length);
        }
        for (int k = 0; k < 4; ++k) shortest = std::min(shortest, grid[i + k + 1] - grid[i + k]);
        const __m256d bound_v = inverse_or_inf4(largest_of4(m[0].speed, m[1].speed, m[2].speed, m[3].speed));
        _mm256_storeu_pd(xv + i, bound_v);
        const __m256d inner = inverse_or_inf4(largest_of4(m[0].middle, m[1].middle, m[2].middle, m[3].middle));
        std::uint32_t flags = 0;
        std::memcpy(&flags, guarded + i, sizeof flags);
        const __m256i unguarded = _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(flags))),
                                                     _mm256_setzero_si256());
        _mm256_storeu_pd(xv_inner + i,
                         _mm256_blendv_pd(_mm256_loadu_pd(xv_inner + i), inner, _mm256_castsi256_pd(unguarded)));
        const __m256d bound_a = inverse_or_inf4(largest_of4(m[0].accel, m[1].accel, m[2].accel, m[3].accel));
        const __m256d bound = _mm256_min_pd(bound_a, bound_v);
        largest4 = _mm256_max_pd(_mm256_and_pd(bound, _mm256_cmp_pd(abs4(bound), inf, _CMP_LT_OQ)), largest4);
    }
    double most = largest_of(largest4);
    for (; i < g; ++i) {
        const double* qd0 = qd + stride * static_cast<std::size_t>(i);
        const double* qdd0 = qdd + stride * static_cast<std::size_t>(i);
        // The midpoint of the interval that starts here, in the same pass over the joints; at the
        // last gridpoint and on guarded intervals it is left unused.
        const bool interval = i + 1 < g;
        const double h = interval ? grid[i + 1] - grid[i] : 0.0;
        const double* qdd1 = interval ? qdd0 + stride : qdd0;
        const GridMaxima4 m = grid_maxima4<exact_inverse>(qd0, qdd0, qdd1, inverse_v2, inverse_a, dof, h,
                                                          inverse_two_length, two_length);
        const double worst = largest_of(m.speed);
        xv[i] = worst > 0.0 ? 1.0 / worst : kInf;
        if (interval) {
            shortest = std::min(shortest, h);
            if (!guarded[i]) {
                const double worst_middle = largest_of(m.middle);
                xv_inner[i] = worst_middle > 0.0 ? 1.0 / worst_middle : kInf;
            }
        }
        const double inverse = largest_of(m.accel);
        const double bound = std::min(xv[i], inverse > 0.0 ? 1.0 / inverse : kInf);
        if (std::isfinite(bound)) most = std::max(most, bound);
    }
    largest = most;
    shortest_interval = shortest;
}

// The acceleration loss's test (see StageSolver::fresh_acceleration_loss) in four lanes: where
// a limited joint's acceleration at either end, at path acceleration u from x = xi, comes within
// rounding of its limit (al0, be0 its start row, al1, be1 its end row, ia its inverse limit).
[[gnu::target("avx2")]] inline __m256d held_rows4(__m256d ia, __m256d al0, __m256d be0, __m256d al1, __m256d be1,
                                                 __m256d u, __m256d xi) {
    const __m256d rounding = _mm256_set1_pd(1e-6), near = _mm256_set1_pd(1.0 - 1e-3), zero = _mm256_setzero_pd();
    const __m256d au0 = _mm256_mul_pd(al0, u), au1 = _mm256_mul_pd(al1, u);
    const __m256d at0 =
        _mm256_add_pd(abs4(_mm256_add_pd(au0, _mm256_mul_pd(be0, xi))), _mm256_mul_pd(rounding, abs4(au0)));
    const __m256d at1 =
        _mm256_add_pd(abs4(_mm256_add_pd(au1, _mm256_mul_pd(be1, xi))), _mm256_mul_pd(rounding, abs4(au1)));
    // std::max(at0, at1), which gives at0 where either is NaN, as _mm256_max_pd(at1, at0) does.
    return _mm256_and_pd(_mm256_cmp_pd(ia, zero, _CMP_GT_OQ),
                         _mm256_cmp_pd(_mm256_mul_pd(_mm256_max_pd(at1, at0), ia), near, _CMP_GE_OQ));
}
// The test for joints q .. q + 3.
[[gnu::target("avx2")]] inline bool held_group4(const double* qd0, const double* qdd0, const double* qd1,
                                                const double* qdd1, const double* inverse_a, std::ptrdiff_t q,
                                                __m256d two_h, __m256d u4, __m256d xi4) {
    const __m256d be1 = _mm256_loadu_pd(qdd1 + q);
    const __m256d al1 = _mm256_add_pd(_mm256_loadu_pd(qd1 + q), _mm256_mul_pd(two_h, be1));
    return _mm256_movemask_pd(held_rows4(_mm256_loadu_pd(inverse_a + q), _mm256_loadu_pd(qd0 + q),
                                         _mm256_loadu_pd(qdd0 + q), al1, be1, u4, xi4)) != 0;
}
// The same test over whole groups of four joints: whether a joint's acceleration at an
// interval's end, at path acceleration u from x = xi, comes within rounding of its limit.
// Returns the first joint left to the caller, or -1 where one does.
[[gnu::target("avx2")]] int any_held4(const double* qd0, const double* qdd0, const double* qd1, const double* qdd1,
                                      const double* inverse_a, int dof, double h, double xi, double u) {
    if (dof < 4) return 0;
    const __m256d two_h = _mm256_set1_pd(2.0 * h), u4 = _mm256_set1_pd(u), xi4 = _mm256_set1_pd(xi);
    std::ptrdiff_t q = 0;
    for (; q + 4 <= dof; q += 4) {
        if (held_group4(qd0, qdd0, qd1, qdd1, inverse_a, q, two_h, u4, xi4)) return -1;
    }
    // The last group overlaps the one before where the joints do not fill it: a joint taken twice
    // leaves the verdict as it was.
    if (q < dof && held_group4(qd0, qdd0, qd1, qdd1, inverse_a, dof - 4, two_h, u4, xi4)) return -1;
    return dof;
}

// The tightest bounds on u from the acceleration rows |al u + be x| <= a at one end of an
// interval (`at_end`: al = q'_1 + 2 h q''_1), at x = xi, over whole groups of four joints: per
// lane the upper and lower bound, each with its slope -be / al in x and the joint that set it.
// One end at a time keeps the accumulators in registers.
struct LaneBounds4 {
    __m256d upper, upper_slope, upper_joint, lower, lower_slope, lower_joint;
};
// One end's acceleration row |al u + be x| <= a at x = xi in four lanes: the bounds on u it
// gives, its slope -be / al in x, and where it is used (a limited joint, al not 0) and tighter
// than `upper` or `lower`.
struct BoundRow4 {
    __m256d up, down, slope, tighter_up, tighter_down;
};
[[gnu::target("avx2")]] inline BoundRow4 bound_row4(__m256d al, __m256d be, __m256d a, __m256d limited, __m256d xi,
                                                    __m256d upper, __m256d lower) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
    const __m256d used = _mm256_and_pd(limited, _mm256_cmp_pd(al, zero, _CMP_NEQ_UQ));
    const __m256d r = _mm256_div_pd(one, al);
    const __m256d minus_be = _mm256_xor_pd(be, sign);
    const __m256d centre = _mm256_mul_pd(_mm256_mul_pd(minus_be, xi), r);
    const __m256d half = _mm256_mul_pd(a, abs4(r));
    BoundRow4 row;
    row.slope = _mm256_mul_pd(minus_be, r);
    row.up = _mm256_add_pd(centre, half);
    row.down = _mm256_sub_pd(centre, half);
    row.tighter_up = _mm256_and_pd(used, _mm256_cmp_pd(row.up, upper, _CMP_LT_OQ));
    row.tighter_down = _mm256_and_pd(used, _mm256_cmp_pd(row.down, lower, _CMP_GT_OQ));
    return row;
}
template <bool at_end>
[[gnu::target("avx2")]] inline void end_bounds_group4(const double* qd, const double* qdd, const double* alim,
                                                      const double* inverse_a, std::ptrdiff_t q, __m256d here,
                                                      __m256d two_h, __m256d xi4, LaneBounds4& b) {
    const __m256d limited = _mm256_cmp_pd(_mm256_loadu_pd(inverse_a + q), _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d be = _mm256_loadu_pd(qdd + q);
    const __m256d al =
        at_end ? _mm256_add_pd(_mm256_loadu_pd(qd + q), _mm256_mul_pd(two_h, be)) : _mm256_loadu_pd(qd + q);
    const BoundRow4 row = bound_row4(al, be, _mm256_loadu_pd(alim + q), limited, xi4, b.upper, b.lower);
    b.upper = _mm256_blendv_pd(b.upper, row.up, row.tighter_up);
    b.upper_slope = _mm256_blendv_pd(b.upper_slope, row.slope, row.tighter_up);
    b.upper_joint = _mm256_blendv_pd(b.upper_joint, here, row.tighter_up);
    b.lower = _mm256_blendv_pd(b.lower, row.down, row.tighter_down);
    b.lower_slope = _mm256_blendv_pd(b.lower_slope, row.slope, row.tighter_down);
    b.lower_joint = _mm256_blendv_pd(b.lower_joint, here, row.tighter_down);
}
template <bool at_end>
[[gnu::target("avx2")]] inline LaneBounds4 end_bounds4(const double* qd, const double* qdd, const double* alim,
                                                       const double* inverse_a, int dof, double h, double xi) {
    const __m256d two_h = _mm256_set1_pd(2.0 * h), xi4 = _mm256_set1_pd(xi), zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0), inf = _mm256_set1_pd(kInf), four = _mm256_set1_pd(4.0);
    LaneBounds4 b{inf, zero, inf, _mm256_xor_pd(inf, sign), zero, inf};
    // Each lane's joint, as a number (exact far beyond any count of joints).
    __m256d here = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    std::ptrdiff_t q = 0;
    for (; q + 4 <= dof; q += 4, here = _mm256_add_pd(here, four)) {
        end_bounds_group4<at_end>(qd, qdd, alim, inverse_a, q, here, two_h, xi4, b);
    }
    // The last group overlaps the one before where the joints do not fill it: a joint taken
    // twice leaves every result below as it was.
    if (q < dof) {
        const std::ptrdiff_t last = dof - 4;
        const __m256d at = _mm256_set1_pd(static_cast<double>(last));
        end_bounds_group4<at_end>(qd, qdd, alim, inverse_a, last, _mm256_add_pd(at, _mm256_set_pd(3.0, 2.0, 1.0, 0.0)),
                                  two_h, xi4, b);
    }
    return b;
}

// The tightest of a bound's lanes, the first joint among equals (a pass over the joints in order
// keeps the first): its value and slope into out[0], out[1]. The values are never NaN, and lanes
// with the same value and joint hold the same slope (a joint taken twice, or no joint at all), so
// the lanes may be compared in pairs in any order.
template <bool upper>
[[gnu::target("avx2")]] inline void take_tighter(__m256d& v, __m256d& s, __m256d& j, __m256d ov, __m256d os,
                                                 __m256d oj) {
    const __m256d tighter = upper ? _mm256_cmp_pd(ov, v, _CMP_LT_OQ) : _mm256_cmp_pd(ov, v, _CMP_GT_OQ);
    const __m256d first = _mm256_and_pd(_mm256_cmp_pd(ov, v, _CMP_EQ_OQ), _mm256_cmp_pd(oj, j, _CMP_LT_OQ));
    const __m256d take = _mm256_or_pd(tighter, first);
    v = _mm256_blendv_pd(v, ov, take);
    s = _mm256_blendv_pd(s, os, take);
    j = _mm256_blendv_pd(j, oj, take);
}
template <bool upper>
[[gnu::target("avx2")]] inline void tightest_lane(__m256d value, __m256d slope, __m256d joint, double* out) {
    take_tighter<upper>(value, slope, joint, _mm256_permute_pd(value, 0b0101), _mm256_permute_pd(slope, 0b0101),
                 _mm256_permute_pd(joint, 0b0101));
    take_tighter<upper>(value, slope, joint, _mm256_permute2f128_pd(value, value, 1), _mm256_permute2f128_pd(slope, slope, 1),
                 _mm256_permute2f128_pd(joint, joint, 1));
    out[0] = _mm256_cvtsd_f64(value);
    out[1] = _mm256_cvtsd_f64(slope);
}

// The tightest bounds on u from the acceleration rows |al u + be x| <= a at both ends of an
// interval at x = xi (see StageSolver::fresh_acceleration_loss), over whole groups of four
// joints, each with its slope -be / al in x and the first joint that sets it, as a pass over the
// joints in order would find them: `out` holds value and slope of the upper and lower bound at
// the start, then at the end. Returns the first joint left to the caller.
[[gnu::target("avx2")]] int interval_bounds4(const double* qd0, const double* qdd0, const double* qd1,
                                             const double* qdd1, const double* alim, const double* inverse_a,
                                             int dof, double h, double xi, double (&out)[8]) {
    if (dof < 4) {
        const double inf = kInf;
        const double empty[8] = {inf, 0.0, -inf, 0.0, inf, 0.0, -inf, 0.0};
        std::copy(empty, empty + 8, out);
        return 0;
    }
    const LaneBounds4 start = end_bounds4<false>(qd0, qdd0, alim, inverse_a, dof, h, xi);
    tightest_lane<true>(start.upper, start.upper_slope, start.upper_joint, out);
    tightest_lane<false>(start.lower, start.lower_slope, start.lower_joint, out + 2);
    const LaneBounds4 end = end_bounds4<true>(qd1, qdd1, alim, inverse_a, dof, h, xi);
    tightest_lane<true>(end.upper, end.upper_slope, end.upper_joint, out + 4);
    tightest_lane<false>(end.lower, end.lower_slope, end.lower_joint, out + 6);
    return dof;
}

// The interval check's screen over whole groups of four joints from `from` up to `end` (at most
// 64 joints): bit j - from of `open` is set for each joint j whose bounds may exceed a limit by
// more than half the check's tolerance. Returns the first joint left to the caller.
//
// What the check gives is only ever judged against kCheckTolerance: a joint that stays within
// half of it cannot decide that judgement (the worst joint beyond the tolerance is always opened,
// and taken in order with the others opened, the first to reach the largest ratio is the same),
// nor where the check point goes. The speed is screened by its crude bound; so is the
// acceleration, and where that bound does not keep it within, by its largest magnitude over the
// interval (at the ends and at the vertex held within [0, h]).
[[gnu::target("avx2")]] inline int open_joints4(const double* qd0, const double* qdd0, const double* qdd1,
                                         const double* inverse_a, const double* inverse_v2, int from, int end,
                                         double h, double xi, double xn, double u, std::uint64_t& open_joints) {
    const __m256d h4 = _mm256_set1_pd(h), xi4 = _mm256_set1_pd(xi), u4 = _mm256_set1_pd(u);
    const __m256d u3 = _mm256_set1_pd(3.0 * u), u25 = _mm256_set1_pd(2.5 * u), half_h = _mm256_set1_pd(0.5 * h);
    const __m256d x_top = _mm256_set1_pd(std::max(xi, xn)), zero = _mm256_setzero_pd();
    // p3 from one division per interval, not four per joint: it may differ from the quotient by
    // a few units in the last place, so the values below may differ from the check's by about
    // that much of the crude bound; far below the margin, as long as that bound stays moderate
    // (a joint beyond it is opened whatever its values).
    const __m256d inverse_h = _mm256_set1_pd(1.0 / h), minus_half = _mm256_set1_pd(-0.5);
    const __m256d margin = _mm256_set1_pd(1.0 + 0.5 * kCheckTolerance);
    const __m256d margin2 = _mm256_mul_pd(margin, margin), moderate = _mm256_set1_pd(1e6);
    int j = from;
    // The last group overlaps the one before where the joints do not fill it: a joint taken twice
    // leaves every result below as it was.
    for (int start = j; end - j >= 4 && start < end; start += 4) {
        const int q = std::min(start, end - 4);
        const __m256d p1 = _mm256_loadu_pd(qd0 + q);
        const __m256d p2 = _mm256_loadu_pd(qdd0 + q);
        const __m256d p3 = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(qdd1 + q), p2), inverse_h);
        const __m256d a0 = _mm256_add_pd(_mm256_mul_pd(u4, p1), _mm256_mul_pd(p2, xi4));
        const __m256d a1 = _mm256_add_pd(_mm256_mul_pd(u3, p2), _mm256_mul_pd(p3, xi4));
        const __m256d a2 = _mm256_mul_pd(u25, p3);
        const __m256d ia = _mm256_loadu_pd(inverse_a + q);
        const __m256d iv = _mm256_loadu_pd(inverse_v2 + q);
        const __m256d crude_a = _mm256_mul_pd(
            _mm256_add_pd(abs4(a0), _mm256_mul_pd(h4, _mm256_add_pd(abs4(a1), _mm256_mul_pd(h4, abs4(a2))))), ia);
        const __m256d speed = _mm256_add_pd(
            abs4(p1), _mm256_mul_pd(h4, _mm256_add_pd(abs4(p2), _mm256_mul_pd(half_h, abs4(p3)))));
        const __m256d crude_v = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(speed, speed), x_top), iv);
        // An unlimited joint's inverse limit is 0, which takes its bounds to 0 (or NaN where a
        // bound is infinite), never above the margins: no test of the limit itself is needed.
        const __m256d fast_v = _mm256_cmp_pd(crude_v, margin2, _CMP_GT_OQ);
        const __m256d crude_open = _mm256_or_pd(_mm256_cmp_pd(crude_a, margin, _CMP_GT_OQ), fast_v);
        // Mostly every joint's crude bounds stay within the margins.
        if (_mm256_movemask_pd(crude_open) == 0) continue;
        // The vertex -a1 / (2 a2) held within [0, h] (0 where it is NaN: max gives its second
        // operand then), so that the value there never exceeds the largest on the interval.
        const __m256d vertex =
            _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(_mm256_mul_pd(minus_half, a1), a2), zero), h4);
        const __m256d at_end = _mm256_add_pd(a0, _mm256_mul_pd(h4, _mm256_add_pd(a1, _mm256_mul_pd(h4, a2))));
        const __m256d at_vertex =
            _mm256_add_pd(a0, _mm256_mul_pd(vertex, _mm256_add_pd(a1, _mm256_mul_pd(vertex, a2))));
        const __m256d largest_a =
            _mm256_mul_pd(_mm256_max_pd(_mm256_max_pd(abs4(a0), abs4(at_end)), abs4(at_vertex)), ia);
        const __m256d open_a =
            _mm256_or_pd(_mm256_cmp_pd(largest_a, margin, _CMP_GT_OQ), _mm256_cmp_pd(crude_a, moderate, _CMP_GT_OQ));
        const __m256d open = _mm256_or_pd(_mm256_and_pd(crude_open, open_a), fast_v);
        open_joints |= static_cast<std::uint64_t>(_mm256_movemask_pd(open)) << (q - from);
    }
    if (end - j >= 4) j = end;
    return j;
}

// joint_excess for each joint base + m with bit m of `open_joints` set, in order. Out of line:
// the four-lane screen opens a joint on few intervals, and inlined, this would crowd its loop.
[[gnu::noinline]] void opened_excess(const double* qd0, const double* qdd0, const double* qd1, const double* qdd1,
                                     const double* inverse_a, const double* inverse_v2, int base,
                                     std::uint64_t open_joints, double h, double xi, double xn, double u,
                                     IntervalExcess& found) {
    for (; open_joints != 0; open_joints &= open_joints - 1) {
        joint_excess(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, base + std::countr_zero(open_joints), h, xi, xn, u,
                     found);
    }
}

// The interval check (see StageSolver::interval_excess) for joints that fill groups of four in
// every block of 64: each block screened by open_joints4, its open joints then taken in order.
// The check from the joints of the first block the screen opened on: those, then the other
// blocks. Out of line, as that is rare.
[[gnu::target("avx2"), gnu::noinline]] void opened_interval_excess(
    const double* qd0, const double* qdd0, const double* qd1, const double* qdd1, const double* inverse_a,
    const double* inverse_v2, int dof, double h, double xi, double xn, double u, std::uint64_t open_joints,
    double& worst, double& where) {
    IntervalExcess found{0.0, 0.5 * h, 0.0, 0.5 * h};
    opened_excess(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, 0, open_joints, h, xi, xn, u, found);
    for (int base = 64; base < dof; base += 64) {
        const int end = std::min(dof, base + 64);
        open_joints = 0;
        open_joints4(qd0, qdd0, qdd1, inverse_a, inverse_v2, base, end, h, xi, xn, u, open_joints);
        opened_excess(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, base, open_joints, h, xi, xn, u, found);
    }
    excess_of(found, worst, where);
}

// The whole check, to its worst excess and where it lies (see excess_of), in one function: it
// runs on every interval, mostly without opening a joint.
[[gnu::target("avx2")]] void interval_excess4(const double* qd0, const double* qdd0, const double* qd1,
                                              const double* qdd1, const double* inverse_a, const double* inverse_v2,
                                              int dof, double h, double xi, double xn, double& worst,
                                              double& where) {
    const double u = (xn - xi) / (2.0 * h);
    std::uint64_t open_joints = 0;
    open_joints4(qd0, qdd0, qdd1, inverse_a, inverse_v2, 0, std::min(dof, 64), h, xi, xn, u, open_joints);
    if (open_joints != 0 || dof > 64) [[unlikely]] {
        opened_interval_excess(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, dof, h, xi, xn, u, open_joints, worst,
                               where);
        return;
    }
    // No joint opened: the ratios as the check starts them.
    excess_of(IntervalExcess{0.0, 0.5 * h, 0.0, 0.5 * h}, worst, where);
}

// The tightest bounds on u from the acceleration rows |al u + be x| <= a at one end of an
// interval, al = q' + end_scale q'', be = q'', over whole groups of four joints: the upper one
// at x = x_upper, the lower at x = x_lower, each with its slope -be / al in x (see
// StageSolver::position_envelope). Returns the first joint left to the caller.
[[gnu::target("avx2")]] int end_envelope4(const double* qd, const double* qdd, const double* alim,
                                          const double* inverse_a, int dof, double end_scale, double x_upper,
                                          double x_lower, double (&out)[4]) {
    const __m256d xu = _mm256_set1_pd(x_upper), xl = _mm256_set1_pd(x_lower), scale = _mm256_set1_pd(end_scale);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    __m256d upper = _mm256_set1_pd(kInf), upper_slope = zero, lower = _mm256_set1_pd(-kInf), lower_slope = zero;
    int j = 0;
    for (; j + 4 <= dof; j += 4) {
        const __m256d be = _mm256_loadu_pd(qdd + j);
        const __m256d al = _mm256_add_pd(_mm256_loadu_pd(qd + j), _mm256_mul_pd(scale, be));
        const __m256d used = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(inverse_a + j), zero, _CMP_GT_OQ),
                                           _mm256_cmp_pd(al, zero, _CMP_NEQ_OQ));
        const __m256d r = _mm256_div_pd(one, al);
        const __m256d slope = _mm256_mul_pd(_mm256_xor_pd(be, _mm256_set1_pd(-0.0)), r);
        const __m256d half = _mm256_mul_pd(_mm256_loadu_pd(alim + j), abs4(r));
        const __m256d up = _mm256_add_pd(_mm256_mul_pd(slope, xu), half);
        const __m256d down = _mm256_sub_pd(_mm256_mul_pd(slope, xl), half);
        const __m256d tighter_up = _mm256_and_pd(used, _mm256_cmp_pd(up, upper, _CMP_LT_OQ));
        const __m256d tighter_down = _mm256_and_pd(used, _mm256_cmp_pd(down, lower, _CMP_GT_OQ));
        upper = _mm256_blendv_pd(upper, up, tighter_up);
        upper_slope = _mm256_blendv_pd(upper_slope, slope, tighter_up);
        lower = _mm256_blendv_pd(lower, down, tighter_down);
        lower_slope = _mm256_blendv_pd(lower_slope, slope, tighter_down);
    }
    alignas(32) double ups[4], up_slopes[4], downs[4], down_slopes[4];
    _mm256_store_pd(ups, upper);
    _mm256_store_pd(up_slopes, upper_slope);
    _mm256_store_pd(downs, lower);
    _mm256_store_pd(down_slopes, lower_slope);
    for (int m = 0; m < 4; ++m) {
        if (ups[m] < out[0]) out[0] = ups[m], out[1] = up_slopes[m];
        if (downs[m] > out[2]) out[2] = downs[m], out[3] = down_slopes[m];
    }
    return j;
}

// Rows k .. k + 3 of a gridpoint-by-gridpoint array of dof values, joint by joint: joint j's four
// values at slot[j] (of four values each). With `lanes_first` the slots are end_envelope4's order
// of all the joints (see grid_envelopes4) and are not read: in each group of four, joint j + m
// goes to lane m's run of dof / 4 slots, the joints after the last group follow in order.
template <bool lanes_first>
[[gnu::target("avx2")]] inline void transpose_rows4(const double* rows, std::size_t dof, const int* slot, double* to) {
    const double* r0 = rows;
    const double* r1 = r0 + dof;
    const double* r2 = r1 + dof;
    const double* r3 = r2 + dof;
    const std::size_t run = 4 * (dof / 4);  // values between a joint's slot and the next lane's
    std::size_t j = 0;
    for (; j + 4 <= dof; j += 4) {
        const __m256d a = _mm256_loadu_pd(r0 + j), b = _mm256_loadu_pd(r1 + j);
        const __m256d c = _mm256_loadu_pd(r2 + j), d = _mm256_loadu_pd(r3 + j);
        const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
        const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
        double* const at[4] = {lanes_first ? to + j : to + 4 * slot[j],
                               lanes_first ? to + j + run : to + 4 * slot[j + 1],
                               lanes_first ? to + j + 2 * run : to + 4 * slot[j + 2],
                               lanes_first ? to + j + 3 * run : to + 4 * slot[j + 3]};
        _mm256_storeu_pd(at[0], _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(at[1], _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(at[2], _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(at[3], _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; j < dof; ++j) {
        _mm256_storeu_pd(lanes_first ? to + 4 * j : to + 4 * slot[j], _mm256_setr_pd(r0[j], r1[j], r2[j], r3[j]));
    }
}

// _mm256_blendv_pd for a mask that is a comparison's: as the instruction alone (the compiler
// would test the mask's sign again).
[[gnu::target("avx2")]] inline __m256d blend_where(__m256d kept, __m256d taken, __m256d mask) {
    asm("vblendvpd %2, %1, %0, %0" : "+x"(kept) : "x"(taken), "x"(mask));
    return kept;
}

// One joint's row in four envelopes at once, as end_envelope4 takes it. A row whose al is 0 is
// left out there; here its 1 / al is infinite and the bounds it gives are infinite or NaN on the
// loose side (x >= 0), which the strict comparisons never take either.
struct Envelope4 {
    __m256d upper, upper_slope, lower, lower_slope;
};
[[gnu::target("avx2")]] inline void envelope_row4(__m256d al, __m256d be, __m256d a, __m256d xu, __m256d xl,
                                                  Envelope4& e) {
    const __m256d r = _mm256_div_pd(_mm256_set1_pd(1.0), al);
    const __m256d slope = _mm256_mul_pd(_mm256_xor_pd(be, _mm256_set1_pd(-0.0)), r);
    const __m256d half = _mm256_mul_pd(a, abs4(r));
    const __m256d up = _mm256_add_pd(_mm256_mul_pd(slope, xu), half);
    const __m256d down = _mm256_sub_pd(_mm256_mul_pd(slope, xl), half);
    const __m256d tighter_up = _mm256_cmp_pd(up, e.upper, _CMP_LT_OQ);
    const __m256d tighter_down = _mm256_cmp_pd(down, e.lower, _CMP_GT_OQ);
    e.upper = blend_where(e.upper, up, tighter_up);
    e.upper_slope = blend_where(e.upper_slope, slope, tighter_up);
    e.lower = blend_where(e.lower, down, tighter_down);
    e.lower_slope = blend_where(e.lower_slope, slope, tighter_down);
}

[[gnu::target("avx2")]] inline void store_envelope4(const Envelope4& e, std::size_t n, std::size_t at, double* out) {
    _mm256_storeu_pd(out + at, e.upper);
    _mm256_storeu_pd(out + n + at, e.upper_slope);
    _mm256_storeu_pd(out + 2 * n + at, e.lower);
    _mm256_storeu_pd(out + 3 * n + at, e.lower_slope);
}

// end_envelope4 for both ends of every interval, four gridpoints k at a time: at k as the start
// of interval k (at x_k and the controllable bound there) and as the end of interval k - 1 (at
// x_k-1 and the bound there), for k in [1, g - 2] (g >= 6). `out` receives the eight sequences
// start upper, its slope, start lower, its slope, then the same for the ends, g values each.
// The `ordered` acceleration-limited joints are taken in end_envelope4's order, its lanes one
// after the other and then the joints it leaves to the caller, so that of equal bounds the same
// joint's slope is kept: joint j at slot[j] of that order (the others at slot `ordered`), its
// limit at ordered_alim[slot[j]]. `scratch` holds 8 (dof + 1) values.
[[gnu::target("avx2")]] void grid_envelopes4(const double* qd, const double* qdd, const double* grid,
                                             const double* x, const double* kmax, const double* ordered_alim,
                                             const int* slot, int ordered, int dof, Eigen::Index g,
                                             double* scratch, double* out) {
    const auto d = static_cast<std::size_t>(dof);
    double* qd_t = scratch;  // the block's q' in that order, four gridpoints each, then q''
    double* qdd_t = scratch + 4 * (d + 1);
    const auto n = static_cast<std::size_t>(g);
    const __m256d zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(kInf), minus_inf = _mm256_set1_pd(-kInf);
    const bool all_limited = ordered == dof;  // then the slots are end_envelope4's order of every joint
    for (Eigen::Index block = 1; block < g - 1; block += 4) {
        const Eigen::Index k = std::min(block, g - 5);
        const auto at = static_cast<std::size_t>(k);
        if (all_limited) {
            transpose_rows4<true>(qd + d * at, d, slot, qd_t);
            transpose_rows4<true>(qdd + d * at, d, slot, qdd_t);
        } else {
            transpose_rows4<false>(qd + d * at, d, slot, qd_t);
            transpose_rows4<false>(qdd + d * at, d, slot, qdd_t);
        }
        const __m256d xu_start = _mm256_loadu_pd(x + k), xl_start = _mm256_loadu_pd(kmax + k);
        const __m256d xu_end = _mm256_loadu_pd(x + k - 1), xl_end = _mm256_loadu_pd(kmax + k - 1);
        const __m256d end_scale =
            _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_sub_pd(_mm256_loadu_pd(grid + k), _mm256_loadu_pd(grid + k - 1)));
        Envelope4 start{inf, zero, minus_inf, zero}, end{inf, zero, minus_inf, zero};
        for (int m = 0; m < ordered; ++m) {
            const __m256d dq = _mm256_loadu_pd(qd_t + 4 * m), be = _mm256_loadu_pd(qdd_t + 4 * m);
            const __m256d a = _mm256_broadcast_sd(ordered_alim + m);
            envelope_row4(_mm256_add_pd(dq, _mm256_mul_pd(zero, be)), be, a, xu_start, xl_start, start);
            envelope_row4(_mm256_add_pd(dq, _mm256_mul_pd(end_scale, be)), be, a, xu_end, xl_end, end);
        }
        store_envelope4(start, n, at, out);
        store_envelope4(end, n, at, out + 4 * n);
    }
}

// What propagated_loss's loop gives each interval i in [1, g - 3] whose limits are imposed at its
// ends alone (no check points, unguarded), four intervals at a time from the envelopes
// grid_envelopes4 stored in `ends`: the same operations in the same order, lane by lane.
[[gnu::target("avx2")]] void end_carries4(const double* grid, const double* x, const double* kmax, const double* xv,
                                          const double* xv_inner, const double* ends, Eigen::Index g,
                                          Carry* carries) {
    const auto n = static_cast<std::size_t>(g);
    const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0), inf = _mm256_set1_pd(kInf);
    const __m256d below12 = _mm256_set1_pd(1.0 - 1e-12), below9 = _mm256_set1_pd(1.0 - 1e-9);
    const __m256d relative = _mm256_set1_pd(1e-6), rounding = _mm256_set1_pd(2e-9);
    for (Eigen::Index block = 1; block < g - 2; block += 4) {
        const Eigen::Index i = std::min(block, g - 6);
        const auto at = static_cast<std::size_t>(i);
        const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 1);
        const __m256d k0 = _mm256_loadu_pd(kmax + i), k1 = _mm256_loadu_pd(kmax + i + 1);
        const __m256d v0 = _mm256_loadu_pd(xv + i), v1 = _mm256_loadu_pd(xv + i + 1);
        const __m256d inner = _mm256_mul_pd(_mm256_loadu_pd(xv_inner + i), below9);
        const __m256d h = _mm256_sub_pd(_mm256_loadu_pd(grid + i + 1), _mm256_loadu_pd(grid + i));
        const __m256d forward_held = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(x1, _mm256_mul_pd(k1, below12), _CMP_LT_OQ),
                          _mm256_cmp_pd(x1, _mm256_mul_pd(v1, below9), _CMP_LT_OQ)),
            _mm256_cmp_pd(_mm256_mul_pd(half, _mm256_add_pd(x0, x1)), inner, _CMP_LT_OQ));
        const __m256d backward_held = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(k0, zero, _CMP_GT_OQ),
                          _mm256_cmp_pd(k0, _mm256_mul_pd(v0, below9), _CMP_LT_OQ)),
            _mm256_cmp_pd(_mm256_mul_pd(half, _mm256_add_pd(k0, k1)), inner, _CMP_LT_OQ));
        const __m256d su = _mm256_loadu_pd(ends + at), sus = _mm256_loadu_pd(ends + n + at);
        const __m256d sl = _mm256_loadu_pd(ends + 2 * n + at), sls = _mm256_loadu_pd(ends + 3 * n + at);
        const __m256d eu = _mm256_loadu_pd(ends + 4 * n + at + 1), eus = _mm256_loadu_pd(ends + 5 * n + at + 1);
        const __m256d el = _mm256_loadu_pd(ends + 6 * n + at + 1), els = _mm256_loadu_pd(ends + 7 * n + at + 1);
        const __m256d all_finite = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(abs4(su), inf, _CMP_LT_OQ), _mm256_cmp_pd(abs4(sl), inf, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(abs4(eu), inf, _CMP_LT_OQ), _mm256_cmp_pd(abs4(el), inf, _CMP_LT_OQ)));
        const __m256d end_up = _mm256_cmp_pd(eu, su, _CMP_LT_OQ), end_down = _mm256_cmp_pd(el, sl, _CMP_GT_OQ);
        const __m256d upper = _mm256_blendv_pd(su, eu, end_up), upper_slope = _mm256_blendv_pd(sus, eus, end_up);
        const __m256d lower = _mm256_blendv_pd(sl, el, end_down), lower_slope = _mm256_blendv_pd(sls, els, end_down);
        const __m256d upper_integral =
            _mm256_add_pd(zero, _mm256_mul_pd(_mm256_mul_pd(half, _mm256_add_pd(eu, su)), h));
        const __m256d lower_integral =
            _mm256_add_pd(zero, _mm256_mul_pd(_mm256_mul_pd(half, _mm256_add_pd(el, sl)), h));
        const __m256d two_h = _mm256_mul_pd(two, h);
        // Forward: u at the bound, within rounding.
        const __m256d uf = _mm256_div_pd(_mm256_sub_pd(x1, x0), two_h);
        const __m256d f_room = _mm256_sub_pd(
            _mm256_sub_pd(upper, _mm256_mul_pd(relative, _mm256_add_pd(abs4(uf), abs4(upper)))),
            _mm256_div_pd(_mm256_mul_pd(rounding, x0), h));
        const __m256d f_on =
            _mm256_and_pd(_mm256_and_pd(forward_held, all_finite), _mm256_cmp_pd(uf, f_room, _CMP_GE_OQ));
        const __m256d forward = _mm256_max_pd(_mm256_add_pd(one, _mm256_mul_pd(two_h, upper_slope)), zero);
        const __m256d forward_shortfall =
            _mm256_max_pd(_mm256_mul_pd(two, _mm256_sub_pd(upper_integral, _mm256_mul_pd(h, uf))), zero);
        // Backward: the controllable bound's u at the lower bound.
        const __m256d ub = _mm256_div_pd(_mm256_sub_pd(k1, k0), two_h);
        const __m256d b_room = _mm256_add_pd(
            _mm256_add_pd(lower, _mm256_mul_pd(relative, _mm256_add_pd(abs4(ub), abs4(lower)))),
            _mm256_div_pd(_mm256_mul_pd(rounding, k0), h));
        const __m256d b_on =
            _mm256_and_pd(_mm256_and_pd(backward_held, all_finite), _mm256_cmp_pd(ub, b_room, _CMP_LE_OQ));
        const __m256d backward =
            _mm256_div_pd(one, _mm256_max_pd(_mm256_add_pd(one, _mm256_mul_pd(two_h, lower_slope)), half));
        const __m256d backward_shortfall =
            _mm256_max_pd(_mm256_mul_pd(two, _mm256_sub_pd(_mm256_mul_pd(h, ub), lower_integral)), zero);
        const __m256d c0 = _mm256_and_pd(f_on, forward), c1 = _mm256_and_pd(f_on, forward_shortfall);
        const __m256d c2 = _mm256_and_pd(b_on, backward), c3 = _mm256_and_pd(b_on, backward_shortfall);
        // Interval by interval, as Carry lays them out.
        const __m256d t0 = _mm256_unpacklo_pd(c0, c1), t1 = _mm256_unpackhi_pd(c0, c1);
        const __m256d t2 = _mm256_unpacklo_pd(c2, c3), t3 = _mm256_unpackhi_pd(c2, c3);
        alignas(32) double lanes[16];
        _mm256_store_pd(lanes, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_store_pd(lanes + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_store_pd(lanes + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_store_pd(lanes + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
        static_assert(sizeof(Carry) == 4 * sizeof(double));
        std::memcpy(carries + at, lanes, sizeof lanes);
    }
}

// Rows r[0] .. r[3] of dof values each, joint by joint: joint j's four values at to + 4 j.
[[gnu::target("avx2")]] inline void transpose_lanes4(const double* const (&r)[4], std::size_t dof, double* to) {
    std::size_t j = 0;
    for (; j + 4 <= dof; j += 4) {
        const __m256d a = _mm256_loadu_pd(r[0] + j), b = _mm256_loadu_pd(r[1] + j);
        const __m256d c = _mm256_loadu_pd(r[2] + j), d = _mm256_loadu_pd(r[3] + j);
        const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
        const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
        _mm256_storeu_pd(to + 4 * j, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(to + 4 * j + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(to + 4 * j + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(to + 4 * j + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; j < dof; ++j) _mm256_storeu_pd(to + 4 * j, _mm256_setr_pd(r[0][j], r[1][j], r[2][j], r[3][j]));
}

// The tightest bounds on u from one end's acceleration rows (al, be joint by joint, four lanes
// each, as transpose_lanes4 lays them out; al = q' + end_scale q''), at x = xi, the joints taken
// in order: per lane the first joint among equals sets the slope, as a pass over the joints does.
// Out of line, so that each end's pass has the registers to itself.
[[gnu::target("avx2"), gnu::noinline]] void lane_bounds4(const double* qd, const double* qdd, const double* alim,
                                                         const double* inverse_a, int dof, __m256d end_scale,
                                                         bool at_end, __m256d xi, double (*out)[4]) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d upper = _mm256_set1_pd(kInf), upper_slope = zero, lower = _mm256_set1_pd(-kInf), lower_slope = zero;
    for (int j = 0; j < dof; ++j) {
        const __m256d limited = _mm256_cmp_pd(_mm256_broadcast_sd(inverse_a + j), zero, _CMP_GT_OQ);
        const __m256d be = _mm256_loadu_pd(qdd + 4 * j);
        const __m256d al = at_end ? _mm256_add_pd(_mm256_loadu_pd(qd + 4 * j), _mm256_mul_pd(end_scale, be))
                                  : _mm256_loadu_pd(qd + 4 * j);
        const BoundRow4 row = bound_row4(al, be, _mm256_broadcast_sd(alim + j), limited, xi, upper, lower);
        upper = blend_where(upper, row.up, row.tighter_up);
        upper_slope = blend_where(upper_slope, row.slope, row.tighter_up);
        lower = blend_where(lower, row.down, row.tighter_down);
        lower_slope = blend_where(lower_slope, row.slope, row.tighter_down);
    }
    _mm256_storeu_pd(out[0], upper);
    _mm256_storeu_pd(out[1], upper_slope);
    _mm256_storeu_pd(out[2], lower);
    _mm256_storeu_pd(out[3], lower_slope);
}

// fresh_acceleration_loss's test and bounds (see any_held4 and interval_bounds4) for four
// intervals at once, one in each lane, the joints taken in order: lane m's interval has its
// start's q' and q'' at qd[m] and qdd[m] (its end's dof values further), its length
// lane_h[m], x at its start lane_xi[m] and its path acceleration lane_u[m]. Returns a bit per lane where a joint comes
// within rounding of its limit at an end; `out` receives, lane by lane, the value and slope of
// the upper and the lower bound at the start, then at the end (where any lane is held).
// `scratch` holds 16 dof values.
[[gnu::target("avx2")]] int interval_bounds_lanes4(const double* const (&qd)[4], const double* const (&qdd)[4],
                                                   const double* alim, const double* inverse_a, int dof,
                                                   const double (&lane_h)[4], const double (&lane_xi)[4],
                                                   const double (&lane_u)[4], double* scratch, double (&out)[8][4]) {
    const __m256d h = _mm256_loadu_pd(lane_h), xi = _mm256_loadu_pd(lane_xi), u = _mm256_loadu_pd(lane_u);
    const auto d = static_cast<std::size_t>(dof);
    double* qd0 = scratch;
    double* qdd0 = scratch + 4 * d;
    double* qd1 = scratch + 8 * d;
    double* qdd1 = scratch + 12 * d;
    transpose_lanes4(qd, d, qd0);
    transpose_lanes4(qdd, d, qdd0);
    transpose_lanes4({qd[0] + d, qd[1] + d, qd[2] + d, qd[3] + d}, d, qd1);
    transpose_lanes4({qdd[0] + d, qdd[1] + d, qdd[2] + d, qdd[3] + d}, d, qdd1);
    const __m256d two_h = _mm256_mul_pd(_mm256_set1_pd(2.0), h), zero = _mm256_setzero_pd();
    __m256d held = zero;
    for (int j = 0; j < dof; ++j) {
        const __m256d be1 = _mm256_loadu_pd(qdd1 + 4 * j);
        const __m256d al1 = _mm256_add_pd(_mm256_loadu_pd(qd1 + 4 * j), _mm256_mul_pd(two_h, be1));
        held = _mm256_or_pd(held, held_rows4(_mm256_broadcast_sd(inverse_a + j), _mm256_loadu_pd(qd0 + 4 * j),
                                             _mm256_loadu_pd(qdd0 + 4 * j), al1, be1, u, xi));
    }
    // The bounds only serve a held interval.
    const int held_lanes = _mm256_movemask_pd(held);
    if (held_lanes == 0) return 0;
    lane_bounds4(qd0, qdd0, alim, inverse_a, dof, zero, false, xi, out);
    lane_bounds4(qd1, qdd1, alim, inverse_a, dof, two_h, true, xi, out + 4);
    return held_lanes;
}

// One block of slack_screen4, from its gridpoints' x, square roots and ratios to the velocity
// bounds at both ends of its intervals.
[[gnu::target("avx2")]] inline void screen_block4(const double* grid, const double* xv_inner,
                                                  const unsigned char* guarded, Eigen::Index i, __m256d x0, __m256d x1,
                                                  __m256d root0, __m256d root1, __m256d ratio0, __m256d ratio1,
                                                  double& duration, unsigned char* flagged) {
    const __m256d two = _mm256_set1_pd(2.0), half = _mm256_set1_pd(0.5), inf = _mm256_set1_pd(kInf);
    const __m256d minus_zero = _mm256_set1_pd(-0.0), gate = _mm256_set1_pd(0.9);
    const __m256d h = _mm256_sub_pd(_mm256_loadu_pd(grid + i + 1), _mm256_loadu_pd(grid + i));
    const __m256d taken = _mm256_div_pd(_mm256_mul_pd(two, h), _mm256_add_pd(root0, root1));
    const __m256d middle = _mm256_div_pd(_mm256_mul_pd(half, _mm256_add_pd(x0, x1)), _mm256_loadu_pd(xv_inner + i));
    // std::max({ratio0, ratio1, middle}): the first of the largest, the first where one is NaN.
    const __m256d nearest = _mm256_max_pd(middle, _mm256_max_pd(ratio1, ratio0));
    int bits = _mm256_movemask_pd(_mm256_cmp_pd(nearest, gate, _CMP_GT_OQ));
    std::uint32_t guards = 0;
    std::memcpy(&guards, guarded + i, sizeof guards);
    const __m128i zero_bytes = _mm_cmpeq_epi8(_mm_cvtsi32_si128(static_cast<int>(guards)), _mm_setzero_si128());
    bits |= ~_mm_movemask_epi8(zero_bytes) & 15;
    flagged[i / 4] = static_cast<unsigned char>(bits);
    alignas(32) double times[4];
    _mm256_store_pd(times, _mm256_blendv_pd(minus_zero, taken, _mm256_cmp_pd(abs4(taken), inf, _CMP_LT_OQ)));
    duration += times[0];
    duration += times[1];
    duration += times[2];
    duration += times[3];
}

// Lanes 1 .. 3 of `a`, then lane 0 of `b`.
[[gnu::target("avx2")]] inline __m256d shifted_in(__m256d a, __m256d b) {
    return _mm256_shuffle_pd(a, _mm256_permute2f128_pd(a, b, 0x21), 0b0101);
}

// The velocity side of StageSolver::slack over whole blocks of four intervals from the first:
// each interval's time, added to `duration` in order as the pass over the intervals adds it (a
// time that is not finite adds -0, which leaves any sum as it is), and per block in `flagged` a
// bit for each interval whose solution comes within 0.9 of its velocity bounds, or that is
// guarded (its midpoint bound is then the caller's to work out). Returns the intervals taken.
// A gridpoint's square root of x and ratio to its velocity bound serve both its intervals: those
// of the next block's first four, shifted in, give the ends of this block's.
[[gnu::target("avx2")]] Eigen::Index slack_screen4(const double* grid, const double* x, const double* xv,
                                                   const double* xv_inner, const unsigned char* guarded,
                                                   Eigen::Index intervals, double& duration, unsigned char* flagged) {
    Eigen::Index i = 0;
    if (intervals >= 4) {
        __m256d x0 = _mm256_loadu_pd(x);
        __m256d root0 = _mm256_sqrt_pd(x0), ratio0 = _mm256_div_pd(x0, _mm256_loadu_pd(xv));
        for (; i + 8 <= intervals + 1; i += 4) {
            const __m256d next = _mm256_loadu_pd(x + i + 4);
            const __m256d next_root = _mm256_sqrt_pd(next), next_ratio = _mm256_div_pd(next, _mm256_loadu_pd(xv + i + 4));
            screen_block4(grid, xv_inner, guarded, i, x0, shifted_in(x0, next), root0, shifted_in(root0, next_root),
                          ratio0, shifted_in(ratio0, next_ratio), duration, flagged);
            x0 = next;
            root0 = next_root;
            ratio0 = next_ratio;
        }
    }
    for (; i + 4 <= intervals; i += 4) {
        const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 1);
        screen_block4(grid, xv_inner, guarded, i, x0, x1, _mm256_sqrt_pd(x0), _mm256_sqrt_pd(x1),
                      _mm256_div_pd(x0, _mm256_loadu_pd(xv + i)), _mm256_div_pd(x1, _mm256_loadu_pd(xv + i + 1)),
                      duration, flagged);
    }
    return i;
}
#endif

// The interval check (see StageSolver::interval_excess) two joints at a time, for processors
// without AVX2 or joints that do not fill groups of four.
[[gnu::noinline]] void interval_excess_pairs(const double* qd0, const double* qdd0, const double* qd1,
                                             const double* qdd1, const double* inverse_a, const double* inverse_v2,
                                             int dof, double h, double xi, double xn, double& out_worst,
                                             double& out_where) {
    const double u = (xn - xi) / (2.0 * h);
    // Ratios to the limits, the velocity's squared.
    IntervalExcess found{0.0, 0.5 * h, 0.0, 0.5 * h};
    {
        // A joint whose crude bounds (those below) stay within the limits cannot change the
        // answer: they are screened two at a time, and the rest taken one by one. The screen
        // does not depend on what the joints before found, so a block of joints is screened
        // first and its open ones then taken in order: which they are follows no pattern a
        // branch per joint could predict.
        using namespace lanes;
        const Pair h2 = splat(h), xi2 = splat(xi), u2 = splat(u), u3 = splat(3.0 * u), u25 = splat(2.5 * u);
        const Pair half_h = splat(0.5 * h), x_top = splat(std::max(xi, xn)), zero = splat(0.0), one = splat(1.0);
        for (int base = 0; base < dof; base += 64) {
            const int end = std::min(dof, base + 64);
            std::uint64_t open_joints = 0;
            int j = base;
            for (; j + 2 <= end; j += 2) {
                const Pair p1 = load(qd0 + j);
                const Pair p2 = load(qdd0 + j);
                const Pair p3 = (load(qdd1 + j) - p2) / h2;
                const Pair a0 = u2 * p1 + p2 * xi2;
                const Pair a1 = u3 * p2 + p3 * xi2;
                const Pair a2 = u25 * p3;
                const Pair ia = load(inverse_a + j);
                const Pair iv = load(inverse_v2 + j);
                const Pair speed_bound = abs(p1) + h2 * (abs(p2) + half_h * abs(p3));
                const Mask open = ((ia > zero) & ((abs(a0) + h2 * (abs(a1) + h2 * abs(a2))) * ia > one)) |
                                  ((iv > zero) & (speed_bound * speed_bound * x_top * iv > one));
                open_joints |= static_cast<std::uint64_t>(bits(open)) << (j - base);
            }
            for (; j < end; ++j) open_joints |= std::uint64_t{1} << (j - base);
            for (; open_joints != 0; open_joints &= open_joints - 1) {
                joint_excess(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, base + std::countr_zero(open_joints), h, xi,
                             xn, u, found);
            }
        }
    }
    excess_of(found, out_worst, out_where);
}


// The passes over one grid. Buffers live as long as the solver, so a pass allocates nothing.
//
// Between gridpoints s_i and s_{i+1} = s_i + h the spline is one cubic, so with tau = s - s_i
// q' = p1 + p2 tau + p3 tau^2 / 2, q'' = p2 + p3 tau, x = x_i + 2 u tau, and each joint's
// acceleration q' u + q'' x = A0 + A1 tau + A2 tau^2 is a quadratic with A2 = 5/2 p3 u. At any
// fixed tau both q'^2 x and the acceleration are linear in (u, x_i), so a limit can be imposed
// exactly at any point of the interval. A stage bounds the velocity at both ends and the
// midpoint, the acceleration at both ends, and both at the interval's check points: those
// where an earlier solution overshot. An interval that overshoots beyond its check points is
// "guarded": it then bounds |q'| by its largest value over the interval, and each end
// acceleration plus the largest bulge of the quadratic over it, |A2| h^2 / 4, which keeps the
// limits everywhere on it at the cost of some speed.
class StageSolver {
public:
    StageSolver(const SplineInterpolator& path, const Eigen::VectorXd& velocity_limits,
                const Eigen::VectorXd& acceleration_limits)
        : path_(path), vlim_(velocity_limits), alim_(acceleration_limits) {
        const std::size_t dof = static_cast<std::size_t>(path.dof());
        inverse_acceleration_.resize(path.dof());
        inverse_velocity2_.resize(path.dof());
        for (int j = 0; j < path.dof(); ++j) {
            const bool a_limited = std::isfinite(alim_[j]) && alim_[j] > 0.0;
            const bool v_limited = std::isfinite(vlim_[j]) && vlim_[j] > 0.0;
            inverse_acceleration_[j] = a_limited ? 1.0 / alim_[j] : 0.0;
            inverse_velocity2_[j] = v_limited ? 1.0 / (vlim_[j] * vlim_[j]) : 0.0;
            zero_velocity_limit_ = zero_velocity_limit_ || vlim_[j] == 0.0;
            zero_acceleration_limit_ = zero_acceleration_limit_ || alim_[j] == 0.0;
        }
        // end_envelope4's order of the joints (see grid_envelopes4): its lanes, then the rest.
        const int grouped = path.dof() / 4 * 4;
        std::vector<int> order;
        for (int lane = 0; lane < 4; ++lane) {
            for (int j = lane; j < grouped; j += 4) order.push_back(j);
        }
        for (int j = grouped; j < path.dof(); ++j) order.push_back(j);
        // The unlimited joints share the slot after the last.
        envelope_slot_.assign(dof, 0);
        for (const int j : order) {
            if (inverse_acceleration_[j] > 0.0) {
                envelope_slot_[static_cast<std::size_t>(j)] = static_cast<int>(ordered_alim_.size());
                ordered_alim_.push_back(alim_[j]);
            }
        }
        for (int j = 0; j < path.dof(); ++j) {
            if (!(inverse_acceleration_[j] > 0.0)) {
                envelope_slot_[static_cast<std::size_t>(j)] = static_cast<int>(ordered_alim_.size());
            }
        }
        plain_stages_ = path.dof() <= 64;
        for (int j = 0; j < path.dof(); ++j) plain_stages_ = plain_stages_ && std::isfinite(alim_[j]);
        check_rows_.resize(3 * dof);
        const std::size_t capacity = 6 * dof + 4 + kMaxCheckPoints * (dof + 1);
        au_.resize(capacity);
        ax_.resize(capacity);
        lo_.resize(capacity);
        b_.resize(capacity);
        end_bounds_.resize(8 * static_cast<std::size_t>(dof / 4 + 1));
    }

    // The fastest x at every gridpoint; false if the passes find no timing.
    // `check_points`: kMaxCheckPoints slots per interval, as offsets from its start;
    // `check_count`: how many of them each interval uses.
    // With `check_as_it_goes`, `excess` and `where` receive the intervals' excess as `excess()`
    // gives it; without, they are left for the caller to fill through `excess()` should it need
    // them (a grid that is cut and solved again never does). With it the forward pass also
    // checks each interval as soon as its ends are set and,
    // where it overshoots, gives it a check point and takes the step again at once, so that the
    // later stages start from the corrected x: no further pass over the grid is needed, where
    // rounds of check points would each redo most of it. The controllable bounds before such an
    // interval may still stem from its looser stage; a later `resolve` that then finds no step
    // fails, and the caller solves afresh.
    bool solve(const Eigen::VectorXd& grid, const std::vector<unsigned char>& guarded,
               std::vector<double>& check_points, std::vector<unsigned char>& check_count, Eigen::VectorXd& x,
               UnsetDoubles& excess, UnsetDoubles& where, bool check_as_it_goes) {
        guarded_ = &guarded;
        check_points_ = &check_points;
        check_count_ = &check_count;
        const auto n = static_cast<std::size_t>(grid.size() - 1);
        excess.resize(n);
        where.resize(n);
        excess_ = &excess;
        where_ = &where;
        writable_points_ = &check_points;
        writable_count_ = &check_count;
        check_as_it_goes_ = check_as_it_goes;
        evaluate_path(grid);
        set_bounds(grid);
        for (;;) {
            if (!(backward(grid) && forward(grid, x))) return false;
            // The bounds were set from an estimate; should they come near binding, widen them.
            if (!estimated_bounds_ || x.maxCoeff() < 1e-3 * big_x_ || big_x_ >= kLargestBound) {
                return true;
            }
            big_x_ = std::min(big_x_ * kBoundMargin, kLargestBound);
            big_u_ = std::min(big_u_ * kBoundMargin, kLargestBound);
        }
    }

    // The passes again after the stages flagged in `dirty` gained check points (same grid and
    // guards): only stages whose constraints, controllable bound or start changed are solved
    // again, since the others would give what they gave. `x_changed` flags the gridpoints
    // whose x changed.
    bool resolve(const Eigen::VectorXd& grid, const std::vector<unsigned char>& dirty, Eigen::VectorXd& x,
                 std::vector<unsigned char>& x_changed) {
        const Eigen::Index g = grid.size();
        k_changed_.assign(static_cast<std::size_t>(g), 0);
        for (Eigen::Index i = g - 2; i >= 0; --i) {
            const auto ui = static_cast<std::size_t>(i);
            if (!dirty[ui] && !k_changed_[ui + 1]) continue;
            double k = 0.0;
            if (!backward_step(grid, i, k)) return false;
            if (k != kmax_[i]) {
                kmax_[i] = k;
                k_changed_[ui] = 1;
            }
        }
        x_changed.assign(static_cast<std::size_t>(g), 0);
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            if (!dirty[ui] && !k_changed_[ui + 1] && !x_changed[ui]) continue;
            double next = 0.0;
            if (!forward_step(grid, i, x[i], next)) return false;
            if (next != x[i + 1]) {
                x[i + 1] = next;
                x_changed[ui + 1] = 1;
            }
        }
        return true;
    }

    // After intervals flagged in `changed` were guarded (same grid): their own velocity bound
    // follows the guard, and resolve then takes them as dirty.
    void update_guards(const Eigen::VectorXd& grid, const std::vector<unsigned char>& changed) {
        for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
            if (changed[static_cast<std::size_t>(i)]) xv_inner_[i] = inner_bound(grid, i);
        }
    }

    // The largest relative excess over a limit on every interval, and the offset from the
    // interval's start where it occurs; where the limits are kept only a value <= 0.
    void excess(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, UnsetDoubles& out,
                UnsetDoubles& where) const {
        const Eigen::Index g = grid.size();
        out.resize(static_cast<std::size_t>(g - 1));
        where.resize(static_cast<std::size_t>(g - 1));
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            interval_excess(grid, x, i, out[static_cast<std::size_t>(i)], where[static_cast<std::size_t>(i)]);
        }
    }
    // The same, only where an end's x changed.
    void update_excess(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, const std::vector<unsigned char>& x_changed,
                       UnsetDoubles& out, UnsetDoubles& where) const {
        for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
            const auto ui = static_cast<std::size_t>(i);
            if (x_changed[ui] || x_changed[ui + 1]) interval_excess(grid, x, i, out[ui], where[ui]);
        }
    }
    // Exact maxima over each interval: the acceleration is the quadratic above (ends and vertex),
    // and the velocity squared q'^2 x has the derivative 2 q' (q' u + q'' x), so it peaks where
    // the acceleration vanishes.
    void interval_excess(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, Eigen::Index i, double& worst,
                         double& where) const {
        const double h = grid[i + 1] - grid[i];
        const double xi = x[i];
        const double xn = x[i + 1];
        const int dof = path_.dof();
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        const double* inverse_a = inverse_acceleration_.data();
        const double* inverse_v2 = inverse_velocity2_.data();
#if defined(__x86_64__)
        // Four joints at a time where the processor can and every block of joints fills a group.
        if (excess_quads_) {
            interval_excess4(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, dof, h, xi, xn, worst, where);
            return;
        }
#endif
        interval_excess_pairs(qd0, qdd0, qd1, qdd1, inverse_a, inverse_v2, dof, h, xi, xn, worst, where);
    }

    // For each interval that loses more than `velocity_tolerance` of its time to the grid against
    // the velocity limit it touches, the number of pieces that brings it within (the loss falls
    // as the square of the length), as cut_intervals takes it; with `with_acceleration` also the
    // pieces that bring the time lost to one path acceleration per interval within
    // kAccelerationSlackTolerance of the whole duration; 1 elsewhere. True if any interval is
    // to be cut.
    bool slack(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, bool with_acceleration,
               std::vector<int>& pieces, double acceleration_tolerance = kAccelerationSlackTolerance,
               double drift_tolerance = 0.0, double velocity_tolerance = kSlackTolerance) {
        const Eigen::Index g = grid.size();
        pieces.assign(static_cast<std::size_t>(g - 1), 1);
        acceleration_loss_.assign(static_cast<std::size_t>(g - 1), 0.0);
        bool any = false;
        double duration = 0.0;        // of the current solution
        double root_sum = 0.0;        // of the square roots of the acceleration losses
        double acceleration_total = 0.0;
        // Each gridpoint's square root of x and its ratio to the velocity bound serve both its
        // intervals: carried over to the next (as interval_time and touching compute them).
        // An end interval, where the motion starts or stops at rest, loses time whenever it is
        // near the limit at its other side.
        const auto velocity_bound_near = [&](Eigen::Index i, double near) {
            return near > (i == 0 || i + 2 == g ? 0.9 : 0.995);
        };
        const auto velocity_pieces = [&](Eigen::Index i, double taken, double xv_mid) {
            const double h = grid[i + 1] - grid[i];
            const double allowed =
                h / 6.0 * (1.0 / std::sqrt(xv_[i]) + 4.0 / std::sqrt(xv_mid) + 1.0 / std::sqrt(xv_[i + 1]));
            const double over = taken / allowed - 1.0;
            return over > velocity_tolerance ? std::ceil(std::sqrt(over / velocity_tolerance)) : 1.0;
        };
        Eigen::Index first = 0;  // the first interval the pass below takes
#if defined(__x86_64__)
        if (avx2_ && !with_acceleration) {
            // Without the acceleration side only the intervals near their velocity bounds have a
            // verdict to give: the others add their time, four at a time.
            std::vector<unsigned char>& flagged = samples_.slack_flags;
            flagged.resize(static_cast<std::size_t>(g / 4 + 1));
            first = slack_screen4(grid.data(), x.data(), xv_.data(), xv_inner_.data(), guarded_->data(), g - 1,
                                  duration, flagged.data());
            for (Eigen::Index block = 0; block < first; block += 4) {
                for (unsigned bits = flagged[static_cast<std::size_t>(block / 4)]; bits != 0; bits &= bits - 1) {
                    const Eigen::Index i = block + std::countr_zero(bits);
                    const double taken = interval_time(grid[i + 1] - grid[i], x[i], x[i + 1]);
                    const double xv_mid = midpoint_bound(grid, i);
                    if (!velocity_bound_near(i, touching(x, i, xv_mid))) continue;
                    const double wanted = velocity_pieces(i, taken, xv_mid);
                    if (wanted > 1.0) set_pieces(i, wanted, i == 0 || i + 2 == g, pieces), any = true;
                }
            }
        }
#endif
        double next_root = g > first ? std::sqrt(x[first]) : 0.0;
        double next_ratio = g > first ? x[first] / xv_[first] : 0.0;
        for (Eigen::Index i = first; i + 1 < g; ++i) {
            const double h = grid[i + 1] - grid[i];
            const double root = next_root, ratio = next_ratio;
            next_root = std::sqrt(x[i + 1]);
            next_ratio = x[i + 1] / xv_[i + 1];
            const double taken = 2.0 * h / (root + next_root);
            if (std::isfinite(taken)) duration += taken;
            const double xv_mid = midpoint_bound(grid, i);
            const double near = std::max({ratio, next_ratio, 0.5 * (x[i] + x[i + 1]) / xv_mid});
            double wanted = 1.0;
            const bool at_rest_end = i == 0 || i + 2 == g;
            if (velocity_bound_near(i, near)) {
                wanted = velocity_pieces(i, taken, xv_mid);
            } else if (with_acceleration) {
                double drift = 0.0;
                const double loss = acceleration_loss(grid, x, i, drift);
                if (drift_tolerance > 0.0 && drift > drift_tolerance) {
                    // x is off by about the drift per interval, and cutting in p pieces takes it to
                    // drift / p^2 each, drift / p over the same stretch.
                    wanted = std::max(wanted, std::ceil(std::sqrt(drift / drift_tolerance)));
                }
                if (at_rest_end) {
                    if (loss > kAccelerationSlackTolerance) wanted = std::ceil(loss / kAccelerationSlackTolerance);
                } else if (loss > 0.0 && std::isfinite(taken)) {
                    // Time lost, to be shared out below.
                    const double lost = loss * taken;
                    acceleration_loss_[static_cast<std::size_t>(i)] = lost;
                    acceleration_total += lost;
                    root_sum += std::sqrt(lost);
                }
            }
            if (wanted > 1.0) set_pieces(i, wanted, at_rest_end, pieces), any = true;
        }
        // An interval cut into p pieces loses 1/p of its time, so the fewest pieces that keep the
        // sum within the budget go as the square root of each interval's loss. Intervals that
        // lose little against the whole stay as they are.
        estimated_loss_ = duration > 0.0 ? acceleration_total / duration : 0.0;
        slack_duration_ = duration;
        const double budget = acceleration_tolerance * duration;
        if (acceleration_total > budget && budget > 0.0) {
            const double scale = root_sum / budget;
            for (std::size_t i = 0; i < acceleration_loss_.size(); ++i) {
                const double wanted = std::ceil(scale * std::sqrt(acceleration_loss_[i]));
                if (wanted > 1.0) {
                    pieces[i] = static_cast<int>(std::min(wanted, 8.0));
                    any = true;
                }
            }
        }
        return any;
    }

    // The pieces slack gives interval i that wants `wanted` > 1.
    static void set_pieces(Eigen::Index i, double wanted, bool at_rest_end, std::vector<int>& pieces) {
        pieces[static_cast<std::size_t>(i)] = static_cast<int>(std::min(wanted, 8.0));
        if (at_rest_end) {
            // x is zero at one side, and the loss falls only as the length: grade the pieces
            // towards the rest point, halving each time, so a few reach far down.
            const double over = wanted * wanted * kSlackTolerance;
            pieces[static_cast<std::size_t>(i)] =
                -static_cast<int>(std::clamp(std::ceil(std::log2(over / kSlackTolerance)), 2.0, 24.0));
        }
    }

    // The velocity bound at interval i's midpoint, which an unguarded stage already holds, and
    // how near the solution comes to the velocity bounds on the interval (1: touching).
    double midpoint_bound(const Eigen::VectorXd& grid, Eigen::Index i) const {
        if ((*guarded_)[static_cast<std::size_t>(i)] == 0) return xv_inner_[i];
        const double h = grid[i + 1] - grid[i];
        return velocity_bound([&](int j) {
            return std::abs(qd(j, i) + 0.5 * h * qdd(j, i) + 0.125 * h * (qdd(j, i + 1) - qdd(j, i)));
        });
    }
    double touching(const Eigen::VectorXd& x, Eigen::Index i, double xv_mid) const {
        return std::max({x[i] / xv_[i], x[i + 1] / xv_[i + 1], 0.5 * (x[i] + x[i + 1]) / xv_mid});
    }

    // The share of the duration that `slack` with acceleration would estimate lost to one path
    // acceleration per interval, from every `stride`-th inner interval (time lost over time
    // taken on those), so that judging a long grid costs a small part of a pass.
    double sampled_acceleration_loss(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, Eigen::Index stride) const {
        const Eigen::Index g = grid.size();
        double taken_sum = 0.0;
        std::vector<Eigen::Index>& asked = samples_.sampled;  // the intervals whose loss counts
        UnsetDoubles& times = samples_.sampled_taken;
        asked.clear();
        times.clear();
        for (Eigen::Index i = 1; i + 2 < g; i += stride) {
            const double h = grid[i + 1] - grid[i];
            const double taken = interval_time(h, x[i], x[i + 1]);
            if (!std::isfinite(taken)) continue;
            taken_sum += taken;
            if (touching(x, i, midpoint_bound(grid, i)) > 0.995) continue;
            asked.push_back(i);
            times.push_back(taken);
        }
        UnsetDoubles& losses = samples_.sampled_loss;
        losses.resize(asked.size());
        bool quads = false;
#if defined(__x86_64__)
        quads = avx2_ && path_.dof() >= 4;
        if (quads) asked_losses4(grid, x, asked, losses);
#endif
        for (std::size_t k = 0; k < asked.size() && !quads; ++k) {
            double drift = 0.0;
            losses[k] = acceleration_loss(grid, x, asked[k], drift);
        }
        double lost_sum = 0.0;
        for (std::size_t k = 0; k < asked.size(); ++k) lost_sum += losses[k] * times[k];
        return taken_sum > 0.0 ? lost_sum / taken_sum : 0.0;
    }
#if defined(__x86_64__)
    // acceleration_loss of each of the (distinct) intervals in `asked`, into `losses`: those kept
    // from before as they are, the others four at a time, one in each lane (the last block padded
    // with its first interval), and kept as acceleration_loss keeps them. At least four joints.
    void asked_losses4(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, const std::vector<Eigen::Index>& asked,
                       UnsetDoubles& losses) const {
        const auto intervals = static_cast<std::size_t>(grid.size() - 1);
        const bool kept = intervals <= kLossMemoIntervals;
        std::vector<LossMemo>& memo = samples_.loss_memo;
        if (kept && memo.size() < intervals) memo.resize(intervals);
        const auto key_of = [&](Eigen::Index i, double (&key)[4]) {
            key[0] = grid[i], key[1] = grid[i + 1], key[2] = x[i], key[3] = x[i + 1];
        };
        std::size_t fresh[4];
        std::size_t count = 0;
        const auto work_out = [&] {
            const double* qd_rows[4];
            const double* qdd_rows[4];
            double h4[4], xi4[4], u4[4];
            for (std::size_t m = 0; m < 4; ++m) {
                const Eigen::Index i = asked[fresh[m < count ? m : 0]];
                qd_rows[m] = qd_of(i);
                qdd_rows[m] = qdd_of(i);
                h4[m] = grid[i + 1] - grid[i];
                xi4[m] = x[i];
                u4[m] = (x[i + 1] - xi4[m]) / (2.0 * h4[m]);
            }
            if (samples_.envelope_scratch.size() < 16 * dof_) samples_.envelope_scratch.resize(16 * dof_);
            double bounds[8][4];
            const int held = interval_bounds_lanes4(qd_rows, qdd_rows, alim_.data(), inverse_acceleration_.data(),
                                                    path_.dof(), h4, xi4, u4, samples_.envelope_scratch.data(),
                                                    bounds);
            for (std::size_t m = 0; m < count; ++m) {
                const Eigen::Index i = asked[fresh[m]];
                double drift = 0.0;
                double loss = 0.0;
                if ((held >> m) & 1) {
                    loss = held_loss(grid, x, i, u4[m], {bounds[0][m], bounds[1][m]}, {bounds[2][m], bounds[3][m]},
                                     {bounds[4][m], bounds[5][m]}, {bounds[6][m], bounds[7][m]}, drift);
                }
                losses[fresh[m]] = loss;
                if (kept) {
                    LossMemo& entry = memo[static_cast<std::size_t>(i)];
                    entry.loss = loss;
                    entry.drift = drift;
                    entry.generation = samples_generation_;
                    key_of(i, entry.key);
                }
            }
            count = 0;
        };
        for (std::size_t k = 0; k < asked.size(); ++k) {
            const Eigen::Index i = asked[k];
            if (kept) {
                const LossMemo& entry = memo[static_cast<std::size_t>(i)];
                double key[4];
                key_of(i, key);
                if (entry.generation == samples_generation_ && std::memcmp(entry.key, key, sizeof key) == 0) {
                    losses[k] = entry.loss;
                    continue;
                }
            }
            fresh[count++] = k;
            if (count == 4) work_out();
        }
        if (count > 0) work_out();
    }
#endif

    // The time lost to one path acceleration per interval that the last `slack` with
    // acceleration estimated, relative to the whole duration.
    double estimated_loss() const { return estimated_loss_; }
    // The duration of the solution the last `slack` judged, summed as interval_time gives each
    // interval's time, in order, the finite ones only.
    double slack_duration() const { return slack_duration_; }

    // The largest x from which the end can still be reached at rest, per gridpoint, as the
    // last solve found it.
    const UnsetDoubles& controllable() const { return kmax_; }

    // How far the path's speed against the velocity limits, max_j |q'_j| / v_j, falls below its
    // median over the last solve's grid: the median at the inner gridpoints over the least, at
    // those and, between two where every joint turns, at the least of q' taken as linear there
    // (the joints' turns may all but coincide: the path nearly stops).
    double slowdown(Eigen::Index g) const {
        std::vector<double> speeds;
        speeds.reserve(static_cast<std::size_t>(std::max<Eigen::Index>(g - 2, 0)));
        double least = kInf;
        for (Eigen::Index i = 1; i + 1 < g; ++i) {
            speeds.push_back(xv_[i] > 0.0 ? 1.0 / std::sqrt(xv_[i]) : kInf);
            least = std::min(least, speeds.back());
            bool all_turn = true;
            for (int j = 0; j < path_.dof() && all_turn; ++j) all_turn = qd(j, i) * qd(j, i + 1) < 0.0;
            if (!all_turn) continue;
            // The largest of the joints' |q'| / v is convex along the interval.
            const auto speed = [&](double t) {
                double most = 0.0;
                for (int j = 0; j < path_.dof(); ++j) {
                    const double dq = qd(j, i) + t * (qd(j, i + 1) - qd(j, i));
                    most = std::max(most, dq * dq * inverse_velocity2_[j]);
                }
                return std::sqrt(most);
            };
            double lo = 0.0, hi = 1.0;
            for (int step = 0; step < 40; ++step) {
                const double a = lo + (hi - lo) / 3.0, b = hi - (hi - lo) / 3.0;
                if (speed(a) < speed(b)) {
                    hi = b;
                } else {
                    lo = a;
                }
            }
            least = std::min(least, speed(0.5 * (lo + hi)));
        }
        if (speeds.empty()) return 1.0;
        const auto middle = speeds.begin() + static_cast<std::ptrdiff_t>(speeds.size() / 2);
        std::nth_element(speeds.begin(), middle, speeds.end());
        if (!(*middle > 0.0)) return 1.0;  // no joint's velocity is limited
        return least > 0.0 ? *middle / least : kInf;
    }

    // How much the path turns over the last solve's grid: the sum of the angles between the
    // joint-space directions of q' at neighbouring gridpoints, in radians.
    // Asked twice of the first grid: kept with the samples it was summed from.
    double turning(Eigen::Index g) const {
        if (turning_generation_ == samples_generation_ && turning_size_ == g) return turning_;
        double total = 0.0;
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            double along = 0.0, here = 0.0, next = 0.0;
            for (int j = 0; j < path_.dof(); ++j) {
                along += qd(j, i) * qd(j, i + 1);
                here += qd(j, i) * qd(j, i);
                next += qd(j, i + 1) * qd(j, i + 1);
            }
            if (here > 0.0 && next > 0.0) total += std::acos(std::clamp(along / std::sqrt(here * next), -1.0, 1.0));
        }
        turning_generation_ = samples_generation_;
        turning_size_ = g;
        turning_ = total;
        return total;
    }

    // The time lost to one path acceleration per interval, as it is carried along the motion:
    // `loss` receives each interval's share, `duration` the timing's, and the sum is returned.
    // An interval held by an acceleration limit takes one u that suits its tightest point,
    // where the exact motion would follow the limit as it moves across the interval; its end x
    // falls short by about the difference integrated over the interval. On an arc where the
    // limit keeps holding, that shortfall is not made up at the next gridpoint: the next stage
    // starts lower and its own bound on u moves with x, so it is carried (and grows or fades)
    // until the velocity limit or the other pass takes over, costing time all the way. A
    // deceleration arc carries the controllable bound's shortfall backwards the same way. Each
    // shortfall is weighed by the time it costs downstream, from one sweep each way.
    double propagated_loss(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, std::vector<double>& loss,
                           double& duration) {
        const Eigen::Index g = grid.size();
        const auto n = static_cast<std::size_t>(g - 1);
        loss.assign(n, 0.0);
        carries_.assign(n, Carry{});
        // The unguarded ends' envelopes, all at once where the processor takes four gridpoints
        // at a time (the same bounds position_envelope gives), and with them what the loop below
        // would give the intervals whose limits are imposed at their ends alone.
        const double* ends = nullptr;
        bool ends_carried = false;
#if defined(__x86_64__)
        if (avx2_ && g >= 6) {
            const auto size = static_cast<std::size_t>(g);
            if (samples_.end_envelopes.size() < 8 * size) samples_.end_envelopes.resize(8 * size);
            if (samples_.envelope_scratch.size() < 8 * (dof_ + 1)) samples_.envelope_scratch.resize(8 * (dof_ + 1));
            grid_envelopes4(samples_.qd.data(), samples_.qdd.data(), grid.data(), x.data(), kmax_.data(),
                            ordered_alim_.data(), envelope_slot_.data(), static_cast<int>(ordered_alim_.size()),
                            path_.dof(), g, samples_.envelope_scratch.data(), samples_.end_envelopes.data());
            ends = samples_.end_envelopes.data();
            if (g >= 7) {
                end_carries4(grid.data(), x.data(), kmax_.data(), xv_.data(), xv_inner_.data(), ends, g,
                             carries_.data());
                ends_carried = true;
            }
        }
#endif
        const auto size = static_cast<std::size_t>(g);
        const auto stored = [&](std::size_t k, std::size_t part) {
            const double* at = ends + 4 * part * size + k;
            return Envelope{at[0], at[size], at[2 * size], at[3 * size]};
        };
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (ends_carried) {
                if ((*check_count_)[i] == 0 && (*guarded_)[i] == 0) continue;
                carries_[i] = Carry{};
            }
            const auto ii = static_cast<Eigen::Index>(i);
            const double h = grid[ii + 1] - grid[ii];
            // Only where the forward pass took its own step (not the controllable bound) can it
            // sit on an upper bound on u; the backward pass's bound only where it is positive.
            // Neither where a velocity bound holds the step instead.
            const bool forward_held = x[ii + 1] < kmax_[ii + 1] * (1.0 - 1e-12) &&
                                      x[ii + 1] < xv_[ii + 1] * (1.0 - 1e-9) &&
                                      0.5 * (x[ii] + x[ii + 1]) < xv_inner_[ii] * (1.0 - 1e-9);
            const bool backward_held = kmax_[ii] > 0.0 && kmax_[ii] < xv_[ii] * (1.0 - 1e-9) &&
                                       0.5 * (kmax_[ii] + kmax_[ii + 1]) < xv_inner_[ii] * (1.0 - 1e-9);
            if (!forward_held && !backward_held) continue;
            // Where in the interval the limits are imposed, in order: its ends and check points.
            double taus[kMaxCheckPoints + 2];
            std::size_t count = 0;
            taus[count++] = 0.0;
            const std::size_t first = i * kMaxCheckPoints;
            for (std::size_t m = 0; m < (*check_count_)[i]; ++m) {
                const double tau = (*check_points_)[first + m];
                std::size_t at = count++;
                for (; at > 1 && taus[at - 1] > tau; --at) taus[at] = taus[at - 1];
                taus[at] = tau;
            }
            taus[count++] = h;
            // The tightest bound on u at each of those points, at the forward pass's x (upper)
            // and at the controllable bound (lower), each with its slope in x; their integrals
            // over the interval by the trapezoidal rule.
            const double x_forward = x[ii], x_backward = kmax_[ii];
            Envelope tightest, previous;
            double upper_integral = 0.0, lower_integral = 0.0;
            const bool stored_ends = ends != nullptr && (*guarded_)[i] == 0;
            for (std::size_t p = 0; p < count; ++p) {
                const bool at_start = p == 0, at_end = p + 1 == count;
                const Envelope here =
                    stored_ends && (at_start || at_end)
                        ? stored(at_start ? i : i + 1, at_start ? 0 : 1)
                        : position_envelope(grid, ii, taus[p], at_start, at_end, x_forward, x_backward);
                if (!std::isfinite(here.upper) || !std::isfinite(here.lower)) {
                    tightest = Envelope{};
                    break;
                }
                if (here.upper < tightest.upper) tightest.upper = here.upper, tightest.upper_slope = here.upper_slope;
                if (here.lower > tightest.lower) tightest.lower = here.lower, tightest.lower_slope = here.lower_slope;
                if (p > 0) {
                    upper_integral += 0.5 * (here.upper + previous.upper) * (taus[p] - taus[p - 1]);
                    lower_integral += 0.5 * (here.lower + previous.lower) * (taus[p] - taus[p - 1]);
                }
                previous = here;
            }
            Carry& carry = carries_[i];
            // Held: u within rounding of the bound (the controllable bound keeps a 1e-9 margin).
            if (forward_held && std::isfinite(tightest.upper)) {
                const double u = (x[ii + 1] - x_forward) / (2.0 * h);
                const double upper = tightest.upper;
                if (u >= upper - 1e-6 * (std::abs(u) + std::abs(upper)) - 2e-9 * x_forward / h) {
                    carry.forward = std::max(0.0, 1.0 + 2.0 * h * tightest.upper_slope);
                    carry.forward_shortfall = std::max(0.0, 2.0 * (upper_integral - h * u));
                }
            }
            if (backward_held && std::isfinite(tightest.lower)) {
                const double u = (kmax_[ii + 1] - x_backward) / (2.0 * h);
                const double lower = tightest.lower;
                if (u <= lower + 1e-6 * (std::abs(u) + std::abs(lower)) + 2e-9 * x_backward / h) {
                    carry.backward = 1.0 / std::max(0.5, 1.0 + 2.0 * h * tightest.lower_slope);
                    carry.backward_shortfall = std::max(0.0, 2.0 * (h * u - lower_integral));
                }
            }
        }
        // The time one unit more x at gridpoint k would save, with what it carries forward:
        // each interval's time 2 h / (sqrt(x_k) + sqrt(x_k+1)) falls by h / (sum^2 sqrt(x_k)).
        std::vector<double>& weight = samples_.loss_weights;
        weight.assign(static_cast<std::size_t>(g), 0.0);
        duration = 0.0;
        double root_next = std::sqrt(x[g - 1]);
        double after = 0.0;  // h / sum^2 of the interval after gridpoint k
        for (Eigen::Index k = g - 2; k >= 0; --k) {
            const double root = std::sqrt(x[k]);
            const double sum = root + root_next;
            const double h = grid[k + 1] - grid[k];
            if (sum > 0.0) duration += 2.0 * h / sum;
            const double before = h / (sum * sum);
            if (k + 1 < g - 1) {
                const double own = (before + after) / root_next;
                weight[k + 1] = (std::isfinite(own) ? own : 0.0) +
                                carries_[static_cast<std::size_t>(k + 1)].forward * weight[k + 2];
            }
            after = before;
            root_next = root;
        }
        // The same for the controllable bound, which costs time only where the timing runs on it.
        double total = 0.0;
        double bound_weight = 0.0;
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const auto ii = static_cast<Eigen::Index>(i);
            bound_weight = (x[ii] >= kmax_[ii] * (1.0 - 1e-12) ? weight[i] : 0.0) +
                           carries_[i - 1].backward * bound_weight;
            const Carry& carry = carries_[i];
            loss[i] = carry.forward_shortfall * weight[i + 1] + carry.backward_shortfall * bound_weight;
            total += loss[i];
        }
        return total;
    }

    // Where the time `propagated_loss` estimates exceeds `gate` of the duration, the
    // pieces (at least those in `pieces`) that bring it within kPropagatedBudget, shared out as
    // `slack` shares its own; rest ends are left to their grading. True if any interval is to
    // be cut more.
    bool propagated_cuts(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, std::vector<int>& pieces,
                         double gate = kPropagatedGate) {
        double duration = 0.0;
        const double total = propagated_loss(grid, x, acceleration_loss_, duration);
        if (!(total > gate * duration)) return false;
        double root_sum = 0.0;
        for (const double lost : acceleration_loss_) root_sum += std::sqrt(lost);
        const double scale = root_sum / (kPropagatedBudget * duration);
        bool any = false;
        for (std::size_t i = 1; i + 1 < acceleration_loss_.size(); ++i) {
            const double wanted = std::ceil(scale * std::sqrt(acceleration_loss_[i]));
            if (wanted > 1.0 && pieces[i] > 0 && wanted > pieces[i]) {
                pieces[i] = static_cast<int>(std::min(wanted, 8.0));
                any = true;
            }
        }
        return any;
    }

    // A bound on u with how fast it changes with x (the binding one's).
    struct Bound {
        double value;
        double slope;
    };
    // An interval held by an acceleration limit has one path acceleration u for its whole
    // length, which must suit both ends; where the ends would allow quite different ones the
    // interval and those after it lose time in proportion to the difference. That loss relative
    // to the interval's own time.
    // `drift` receives h times that spread over the mean x: the share by which x itself is off
    // at the interval's end, which the following stages carry on where they are held the same way.
    // The grid rules ask for it twice on the same solution (and a sample of it before), and it
    // costs a division per joint at each end of most intervals on rough paths: an interval's is
    // kept with the ends and x it came from, for the same path samples.
    double acceleration_loss(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, Eigen::Index i,
                             double& drift) const {
        const auto intervals = static_cast<std::size_t>(grid.size() - 1);
        if (intervals > kLossMemoIntervals) return fresh_acceleration_loss(grid, x, i, drift);
        std::vector<LossMemo>& memo = samples_.loss_memo;
        if (memo.size() < intervals) memo.resize(intervals);
        LossMemo& entry = memo[static_cast<std::size_t>(i)];
        const double key[4] = {grid[i], grid[i + 1], x[i], x[i + 1]};
        if (entry.generation == samples_generation_ && std::memcmp(entry.key, key, sizeof key) == 0) {
            drift = entry.drift;
            return entry.loss;
        }
        entry.loss = fresh_acceleration_loss(grid, x, i, entry.drift);
        entry.generation = samples_generation_;
        std::memcpy(entry.key, key, sizeof key);
        drift = entry.drift;
        return entry.loss;
    }
    double fresh_acceleration_loss(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, Eigen::Index i,
                                   double& drift) const {
        drift = 0.0;
        const double h = grid[i + 1] - grid[i];
        const double xi = x[i];
        const double u = (x[i + 1] - xi) / (2.0 * h);
        Bound hi_start{kInf, 0.0}, hi_end{kInf, 0.0}, lo_start{-kInf, 0.0}, lo_end{-kInf, 0.0};
        // Only an interval with a joint at its acceleration limit at an end (up to the rounding
        // the bounds below allow) can sit on such a bound: most intervals are passed over
        // without a division.
        bool held = false;
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        int first_joint = 0;
#if defined(__x86_64__)
        const bool quads = avx2_;
        if (quads) {
            first_joint = any_held4(qd0, qdd0, qd0 + dof_, qdd0 + dof_, inverse_acceleration_.data(), path_.dof(), h,
                                    xi, u);
            held = first_joint < 0;
        }
#endif
        for (int j = first_joint; j < path_.dof() && !held; ++j) {
            const double inverse_a = inverse_acceleration_[j];
            if (!(inverse_a > 0.0)) continue;
            const double al0 = qd(j, i), al1 = qd(j, i + 1) + 2.0 * h * qdd(j, i + 1);
            const double at0 = std::abs(al0 * u + qdd(j, i) * xi) + 1e-6 * std::abs(al0 * u);
            const double at1 = std::abs(al1 * u + qdd(j, i + 1) * xi) + 1e-6 * std::abs(al1 * u);
            held = std::max(at0, at1) * inverse_a >= 1.0 - 1e-3;
        }
        if (!held) return 0.0;
        const auto narrow = [&](double al, double be, double a, Bound& lo, Bound& hi) {
            if (al == 0.0) return;
            const double r = 1.0 / al;
            const double centre = -be * xi * r;
            const double half = a * std::abs(r);
            const double slope = -be * r;
            if (centre + half < hi.value) hi = {centre + half, slope};
            if (centre - half > lo.value) lo = {centre - half, slope};
        };
        first_joint = 0;
#if defined(__x86_64__)
        if (quads) {
            double found[8];
            first_joint = interval_bounds4(qd0, qdd0, qd0 + dof_, qdd0 + dof_, alim_.data(),
                                           inverse_acceleration_.data(), path_.dof(), h, xi, found);
            hi_start = {found[0], found[1]};
            lo_start = {found[2], found[3]};
            hi_end = {found[4], found[5]};
            lo_end = {found[6], found[7]};
        }
#endif
        for (int j = first_joint; j < path_.dof(); ++j) {
            if (!(inverse_acceleration_[j] > 0.0)) continue;
            narrow(qd(j, i), qdd(j, i), alim_[j], lo_start, hi_start);
            narrow(qd(j, i + 1) + 2.0 * h * qdd(j, i + 1), qdd(j, i + 1), alim_[j], lo_end, hi_end);
        }
        return held_loss(grid, x, i, u, hi_start, lo_start, hi_end, lo_end, drift);
    }
    // What fresh_acceleration_loss gives a held interval from the bounds at its ends.
    double held_loss(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, Eigen::Index i, double u,
                     const Bound& hi_start, const Bound& lo_start, const Bound& hi_end, const Bound& lo_end,
                     double& drift) const {
        const double h = grid[i + 1] - grid[i];
        const double xi = x[i];
        double spread = 0.0;  // of the path acceleration the two ends allow
        double slope = 0.0;   // of the binding bound
        const double hi = std::min(hi_start.value, hi_end.value);
        const double lo = std::max(lo_start.value, lo_end.value);
        const double tight = 1e-6 * std::abs(u);
        if (std::isfinite(hi_start.value) && std::isfinite(hi_end.value) && u >= hi - tight) {
            spread = std::abs(hi_start.value - hi_end.value);
            slope = hi_start.value < hi_end.value ? hi_start.slope : hi_end.slope;
        } else if (std::isfinite(lo_start.value) && std::isfinite(lo_end.value) && u <= lo + tight) {
            spread = std::abs(lo_start.value - lo_end.value);
            slope = lo_start.value > lo_end.value ? lo_start.slope : lo_end.slope;
        }
        // One path acceleration for both ends gives up about half the spread, h * spread of x
        // at the interval's end. That x is not made up on the next interval: the following ones
        // win it back only as fast as the binding bound on u rises as x falls (|slope| per unit
        // of x), so x runs short by about spread / (2 |slope|), at most over the path's length,
        // all along the stretch the limit holds, which costs a quarter of it relative to x in
        // time. The spread shrinks with the pieces, so the loss falls as their number.
        const double mean_x = 0.5 * (xi + x[i + 1]);
        if (!(mean_x > 0.0)) return 0.0;
        drift = h * spread / mean_x;
        const double length = grid[grid.size() - 1] - grid[0];
        const double recovery = std::abs(slope) * length > 1.0 ? 1.0 / std::abs(slope) : length;
        return spread * recovery / (4.0 * mean_x);
    }

private:
    // q'_j and q''_j at gridpoint i.
    double qd(int j, Eigen::Index i) const { return samples_.qd[at(j, i)]; }
    double qdd(int j, Eigen::Index i) const { return samples_.qdd[at(j, i)]; }
    std::size_t at(int j, Eigen::Index i) const {
        return dof_ * static_cast<std::size_t>(i) + static_cast<std::size_t>(j);
    }

    // The tightest bounds on u that interval i's acceleration limits impose at offset tau (its
    // start, its end or a check point): the upper one at x = x_upper, the lower at x = x_lower,
    // each with its slope in x.
    struct Envelope {
        double upper = kInf, upper_slope = 0.0, lower = -kInf, lower_slope = 0.0;
    };
    Envelope position_envelope(const Eigen::VectorXd& grid, Eigen::Index i, double tau, bool at_start, bool at_end,
                               double x_upper, double x_lower) const {
        const double h = grid[i + 1] - grid[i];
        Envelope out;
        // |al u + be x| <= a bounds u to -be / al x +- a / |al|.
        const auto row = [&](double al, double be, double a) {
            if (al == 0.0) return;
            const double r = 1.0 / al;
            const double slope = -be * r;
            const double half = a * std::abs(r);
            if (slope * x_upper + half < out.upper) out.upper = slope * x_upper + half, out.upper_slope = slope;
            if (slope * x_lower - half > out.lower) out.lower = slope * x_lower - half, out.lower_slope = slope;
        };
        const int dof = path_.dof();
        const bool guarded = (*guarded_)[static_cast<std::size_t>(i)] != 0;
        if (!(at_start || at_end) || guarded) {
            for (int j = 0; j < dof; ++j) {
                if (!(inverse_acceleration_[j] > 0.0)) continue;
                const double a = alim_[j];
                if (at_start || at_end) {
                    const double be = at_start ? qdd(j, i) : qdd(j, i + 1);
                    const double al = at_start ? qd(j, i) : qd(j, i + 1) + 2.0 * h * be;
                    const double bulge = 0.625 * std::abs(qdd(j, i + 1) - qdd(j, i)) * h;
                    row(al, be, a);
                    row(al + bulge, be, a);
                    row(al - bulge, be, a);
                } else {
                    const double p1 = qd(j, i), p2 = qdd(j, i), p3 = (qdd(j, i + 1) - p2) / h;
                    const double dq = p1 + tau * (p2 + 0.5 * p3 * tau);
                    const double ddq = p2 + p3 * tau;
                    row(dq + 2.0 * tau * ddq, ddq, kCheckPointMargin * a);
                }
            }
            return out;
        }
        // An unguarded end, the usual case: four joints at a time where the processor can.
        const double* qd_at = qd_of(at_start ? i : i + 1);
        const double* qdd_at = qdd_of(at_start ? i : i + 1);
        const double end_scale = at_start ? 0.0 : 2.0 * h;
        int j = 0;
#if defined(__x86_64__)
        if (avx2_) {
            double found[4] = {kInf, 0.0, -kInf, 0.0};
            j = end_envelope4(qd_at, qdd_at, alim_.data(), inverse_acceleration_.data(), dof, end_scale, x_upper,
                              x_lower, found);
            out = Envelope{found[0], found[1], found[2], found[3]};
        }
#endif
        for (; j < dof; ++j) {
            if (!(inverse_acceleration_[j] > 0.0)) continue;
            const double be = qdd_at[j];
            row(qd_at[j] + end_scale * be, be, alim_[j]);
        }
        return out;
    }

    void evaluate_path(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        const int dof = path_.dof();
        dof_ = static_cast<std::size_t>(dof);
        const std::size_t size = dof_ * static_cast<std::size_t>(g);
        // Grown only: see PathSamples.
        if (samples_.qd.size() < size) {
            samples_.qd.resize(size);
            samples_.qdd.resize(size);
        }
        path_.eval_derivatives(grid.data(), g, samples_.qd.data(), samples_.qdd.data());
        samples_generation_ = ++samples_.generation;
        xv_.resize(static_cast<std::size_t>(g));
        xv_inner_.resize(static_cast<std::size_t>(g - 1));
        box_scanned_ = false;
#if defined(__x86_64__)
        if (avx2_ && dof >= 4 && !zero_velocity_limit_ && !zero_acceleration_limit_) {
            const auto bounds = box_exact_inverse(grid) ? grid_bounds4<true> : grid_bounds4<false>;
            bounds(samples_.qd.data(), samples_.qdd.data(), grid.data(), g, dof, inverse_velocity2_.data(),
                   inverse_acceleration_.data(), guarded_->data(), xv_.data(), xv_inner_.data(), box_largest_,
                   box_shortest_);
            // Most intervals are not guarded: passed over eight at a time.
            const unsigned char* guards = guarded_->data();
            for (Eigen::Index i = 0; i + 1 < g; ++i) {
                if (i + 9 <= g) {
                    std::uint64_t word = 0;
                    std::memcpy(&word, guards + i, sizeof word);
                    if (word == 0) {
                        i += 7;
                        continue;
                    }
                }
                if (guards[i]) xv_inner_[i] = inner_bound(grid, i);
            }
            box_scanned_ = true;
            return;
        }
#endif
        for (Eigen::Index i = 0; i < g; ++i) {
            const double* qd0 = qd_of(i);
            xv_[i] = velocity_bound([&](int j) { return std::abs(qd0[j]); },
                                    [&](int j) { return lanes::abs(lanes::load(qd0 + j)); });
        }
        for (Eigen::Index i = 0; i + 1 < g; ++i) xv_inner_[i] = inner_bound(grid, i);
    }

    double inner_bound(const Eigen::VectorXd& grid, Eigen::Index i) const {
        const double h = grid[i + 1] - grid[i];
        if ((*guarded_)[static_cast<std::size_t>(i)]) {
            return velocity_bound([&](int j) {
                const double p1 = qd(j, i);
                const double p2 = qdd(j, i);
                const double p3 = (qdd(j, i + 1) - p2) / h;
                double peak = std::max(std::abs(p1), std::abs(qd(j, i + 1)));
                if (p3 != 0.0) {
                    const double tv = -p2 / p3;
                    if (tv > 0.0 && tv < h) peak = std::max(peak, std::abs(p1 + 0.5 * p2 * tv));
                }
                return peak;
            });
        }
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qdd1 = qdd0 + dof_;
        const lanes::Pair half_h = lanes::splat(0.5 * h), eighth_h = lanes::splat(0.125 * h);
        return velocity_bound(
            [&](int j) { return std::abs(qd0[j] + 0.5 * h * qdd0[j] + 0.125 * h * (qdd1[j] - qdd0[j])); },
            [&](int j) {
                const lanes::Pair be0 = lanes::load(qdd0 + j);
                return lanes::abs(lanes::load(qd0 + j) + half_h * be0 + eighth_h * (lanes::load(qdd1 + j) - be0));
            });
    }

    // The box of every stage's programme: x = sdot^2 up to far above what the limits allow
    // anywhere (each gridpoint's tightest joint, by its velocity limit, its acceleration limit
    // against q'' or against q' over the path's length), u = sddot up to what takes such an x
    // to zero within the shortest interval.
    // Dividing by a power of two is multiplying by its inverse, to the last bit; paths over
    // [0, 1] have one.
    static bool box_exact_inverse(const Eigen::VectorXd& grid) {
        const double length = grid[grid.size() - 1] - grid[0];
        int exponent = 0;
        return std::frexp(2.0 * length, &exponent) == 0.5 && exponent > -1020 && exponent < 1020;
    }
    void set_bounds(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        const double length = grid[g - 1] - grid[0];
        double largest = box_largest_;
        double shortest_interval = box_shortest_;
        const bool exact_inverse = box_exact_inverse(grid);
        // Where evaluate_path already scanned the grid for them, only the box is left to set.
        if (!box_scanned_) largest = 0.0, shortest_interval = length;
        for (Eigen::Index i = 0; i < g && !box_scanned_; ++i) {
            if (i + 1 < g) shortest_interval = std::min(shortest_interval, grid[i + 1] - grid[i]);
            // The largest of |q''_j| / a_j and |q'_j| / (2 length a_j) is the inverse of the
            // tightest of these bounds; a zero limit on a moving joint allows no x at all.
            double inverse = 0.0;
            bool zero = false;
            int first_joint = 0;
            if (!zero_acceleration_limit_) {
                // Two joints at a time; unlimited ones count as 0, which never is the largest.
                const double* qd0 = qd_of(i);
                const double* qdd0 = qdd_of(i);
                const lanes::Pair two_length = lanes::splat(2.0 * length), inf = lanes::splat(kInf);
                const lanes::Pair inverse_two_length = lanes::splat(1.0 / (2.0 * length));
                lanes::Pair inverse2 = lanes::splat(0.0);
                for (; first_joint + 2 <= path_.dof(); first_joint += 2) {
                    const int j = first_joint;
                    const lanes::Pair a = lanes::load(alim_.data() + j);
                    const lanes::Pair dq = lanes::abs(lanes::load(qd0 + j));
                    const lanes::Pair ddq = lanes::abs(lanes::load(qdd0 + j));
                    const lanes::Pair scaled = exact_inverse ? dq * inverse_two_length : dq / two_length;
                    const lanes::Pair value = lanes::max(scaled, ddq) * lanes::load(inverse_acceleration_.data() + j);
                    inverse2 = lanes::max(lanes::select(lanes::abs(a) < inf, value, lanes::splat(0.0)), inverse2);
                }
                inverse = std::max(lanes::first(inverse2), lanes::second(inverse2));
            }
            for (int j = first_joint; j < path_.dof(); ++j) {
                const double a = alim_[j];
                if (!std::isfinite(a)) continue;
                const double dq = std::abs(qd(j, i));
                const double ddq = std::abs(qdd(j, i));
                if (a == 0.0) {
                    zero = zero || dq != 0.0 || ddq != 0.0;
                    continue;
                }
                inverse = std::max(inverse, std::max(ddq, dq / (2.0 * length)) * inverse_acceleration_[j]);
            }
            const double bound = zero ? 0.0 : std::min(xv_[i], inverse > 0.0 ? 1.0 / inverse : kInf);
            if (std::isfinite(bound)) largest = std::max(largest, bound);
        }
        estimated_bounds_ = largest > 0.0;
        big_x_ = estimated_bounds_ ? std::min(kBoundMargin * largest, kLargestBound) : kBigX;
        big_u_ = std::min(big_x_ / shortest_interval, kLargestBound);
    }

    // min_j (v_j / |q'_j|)^2 for |q'_j| = speed(j); +inf where no joint is limited. `speeds(j)`,
    // where given, gives those of joints j and j + 1 at once.
    template <class Speed>
    double velocity_bound(Speed&& speed) const {
        return velocity_bound(speed, [&](int j) { return lanes::make(speed(j), speed(j + 1)); });
    }
    template <class Speed, class Speeds>
    double velocity_bound(Speed&& speed, Speeds&& speeds) const {
        if (zero_velocity_limit_) {
            for (int j = 0; j < path_.dof(); ++j) {
                if (vlim_[j] == 0.0 && speed(j) > 0.0) return 0.0;
            }
        }
        // The largest (q'_j / v_j)^2, 0 for unlimited joints: one division, not one per joint.
        const int dof = path_.dof();
        lanes::Pair worst2 = lanes::splat(0.0);
        int j = 0;
        for (; j + 2 <= dof; j += 2) {
            const lanes::Pair dq = speeds(j);
            worst2 = lanes::max(dq * dq * lanes::load(inverse_velocity2_.data() + j), worst2);
        }
        double worst = std::max(lanes::first(worst2), lanes::second(worst2));
        for (; j < dof; ++j) {
            const double dq = speed(j);
            worst = std::max(worst, dq * dq * inverse_velocity2_[j]);
        }
        return worst > 0.0 ? 1.0 / worst : kInf;
    }

    void push(double au, double ax, double lo, double hi) {
        au_[count_] = au;
        ax_[count_] = ax;
        lo_[count_] = lo;
        b_[count_] = hi;
        ++count_;
    }

    // |al u + be x| + bulge |u| <= a as rows in (u, x), each handed to `row`: with a bulge,
    // |(al +- bulge) u + be x| <= a.
    template <class Row>
    static void acceleration_rows(double al, double be, double bulge, double a, Row& row) {
        if (al == 0.0 && be == 0.0 && bulge == 0.0) return;
        row(al, be, -a, a);
        if (bulge != 0.0) {
            row(al + bulge, be, -a, a);
            row(al - bulge, be, -a, a);
        }
    }

    // Stage i in (u, x) = (u_i, x_i): x_{i+1} = x + 2 h u within [0, kmax_next], the velocity
    // and acceleration limits as described above the class; each row lo <= au u + ax x <= hi
    // (lo may be -infinity) is handed to `row`, except an unguarded stage's end acceleration
    // rows, for which `plain_rows(h)` is called in their place. Inlined with `row`: called out of
    // line, the forward step's bounds on u went through memory at every row.
    template <class Row, class PlainRows>
    [[gnu::always_inline]] void stage_rows(const Eigen::VectorXd& grid, Eigen::Index i, double kmax_next,
                                           Row&& row, PlainRows&& plain_rows) const {
        const double h = grid[i + 1] - grid[i];
        const bool guarded = (*guarded_)[static_cast<std::size_t>(i)] != 0;
        row(2.0 * h, 1.0, 0.0, kmax_next);
        if (xv_[i] < big_x_) row(0.0, 1.0, -kInf, xv_[i]);
        if (xv_inner_[i] < big_x_) {
            if (guarded) {
                row(0.0, 1.0, -kInf, xv_inner_[i]);
                row(2.0 * h, 1.0, -kInf, xv_inner_[i]);
            } else {
                row(h, 1.0, -kInf, xv_inner_[i]);
            }
        }
        if (guarded) {
            for (int j = 0; j < path_.dof(); ++j) {
                const double a = alim_[j];
                if (!std::isfinite(a)) continue;
                const double bulge = 0.625 * std::abs(qdd(j, i + 1) - qdd(j, i)) * h;
                acceleration_rows(qd(j, i), qdd(j, i), bulge, a, row);
                const double be1 = qdd(j, i + 1);
                acceleration_rows(qd(j, i + 1) + 2.0 * h * be1, be1, bulge, a, row);
            }
        } else {
            plain_rows(h);
        }
        const std::size_t first = static_cast<std::size_t>(i) * kMaxCheckPoints;
        const std::size_t checks = (*check_count_)[static_cast<std::size_t>(i)];
        for (std::size_t m = 0; m < checks; ++m) {
            const double tau = (*check_points_)[first + m];
#if defined(__x86_64__)
            if (avx2_ && path_.dof() >= 4) {
                const int dof = path_.dof();
                double* al = check_rows_.data();
                double* be = al + dof;
                double* limit = be + dof;
                const double* qd0 = qd_of(i);
                const double* qdd0 = qdd_of(i);
                const double bound = check_point_rows4(qd0, qdd0, qdd0 + dof_, vlim_.data(), alim_.data(), dof, h, tau,
                                                       kCheckPointMargin, al, be, limit);
                for (int j = 0; j < dof; ++j) {
                    if (std::isfinite(alim_[j])) acceleration_rows(al[j], be[j], 0.0, limit[j], row);
                }
                if (bound < big_x_) row(2.0 * tau, 1.0, -kInf, bound);
                continue;
            }
#endif
            double bound = kInf;
            for (int j = 0; j < path_.dof(); ++j) {
                const double p1 = qd(j, i);
                const double p2 = qdd(j, i);
                const double p3 = (qdd(j, i + 1) - p2) / h;
                const double dq = p1 + tau * (p2 + 0.5 * p3 * tau);
                const double ddq = p2 + p3 * tau;
                if (std::isfinite(vlim_[j]) && dq != 0.0) {
                    const double r = kCheckPointMargin * vlim_[j] / dq;
                    bound = std::min(bound, r * r);
                }
                if (std::isfinite(alim_[j])) {
                    acceleration_rows(dq + 2.0 * tau * ddq, ddq, 0.0, kCheckPointMargin * alim_[j], row);
                }
            }
            if (bound < big_x_) row(2.0 * tau, 1.0, -kInf, bound);
        }
    }

    void build_stage(const Eigen::VectorXd& grid, Eigen::Index i, double kmax_next) {
        count_ = 0;
        stage_rows(
            grid, i, kmax_next, [this](double au, double ax, double lo, double hi) { push(au, ax, lo, hi); },
            [this, i](double h) { push_end_rows(i, h); });
    }

    // build_stage for a usual stage (see plain_backward_step) none of whose rows is left out:
    // the same rows, without asking which are kept.
    void build_plain_stage(const Eigen::VectorXd& grid, Eigen::Index i) {
#if defined(__x86_64__)
        const int dof = path_.dof();
        if (avx2_ && dof >= 4) {
            const double h = grid[i + 1] - grid[i];
            count_ = 0;
            push(2.0 * h, 1.0, 0.0, kmax_[i + 1]);
            push(0.0, 1.0, -kInf, xv_[i]);
            push(h, 1.0, -kInf, xv_inner_[i]);
            const double* qd0 = qd_of(i);
            const double* qdd0 = qdd_of(i);
            write_end_rows4(qd0, qdd0, qd0 + dof_, qdd0 + dof_, alim_.data(), dof, h, au_.data(), ax_.data(),
                            lo_.data(), b_.data());
            count_ = 3 + 2 * static_cast<std::size_t>(dof);
            return;
        }
#endif
        build_stage(grid, i, kmax_[i + 1]);
    }

    // An unguarded stage's end acceleration rows |al u + be x| <= a: at the start
    // (al, be) = (q', q''), at the end (q' + 2 h q'', q''), joint by joint, leaving out rows that
    // are zero. Two joints at a time where all four of their rows are kept, the usual case.
    void push_end_rows(Eigen::Index i, double h) {
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        const double* alim = alim_.data();
        // Inlined by force: left to the compiler, whether it is depends on how much of its inlining
        // budget the rest of this file takes (measured: 9 % more instructions building a stage where
        // it was not).
        const auto joint = [&](int j) __attribute__((always_inline)) {
            const double a = alim[j];
            if (!std::isfinite(a)) return;
            if (qd0[j] != 0.0 || qdd0[j] != 0.0) push(qd0[j], qdd0[j], -a, a);
            const double al1 = qd1[j] + 2.0 * h * qdd1[j];
            if (al1 != 0.0 || qdd1[j] != 0.0) push(al1, qdd1[j], -a, a);
        };
        using namespace lanes;
        const int dof = path_.dof();
        const Pair two_h = splat(2.0 * h), inf = splat(kInf), zero = splat(0.0);
        int j = 0;
#if defined(__x86_64__)
        // Groups of four where the processor can; a group with a row left out goes by pairs.
        int quads_from = 0;
        const bool quads = avx2_;
#endif
        for (; j + 2 <= dof; j += 2) {
#if defined(__x86_64__)
            if (quads && j >= quads_from) {
                j = push_end_rows4(qd0, qdd0, qd1, qdd1, alim, j, dof, h, au_.data(), ax_.data(), lo_.data(),
                                   b_.data(), count_);
                quads_from = j + 4;
                if (j + 2 > dof) break;
            }
#endif
            const Pair a = load(alim + j);
            const Pair al0 = load(qd0 + j);
            const Pair be0 = load(qdd0 + j);
            const Pair be1 = load(qdd1 + j);
            const Pair al1 = load(qd1 + j) + two_h * be1;
            const Mask kept = (abs(a) < inf) & ((al0 != zero) | (be0 != zero)) & ((al1 != zero) | (be1 != zero));
            if (bits(kept) != 3) {
                joint(j);
                joint(j + 1);
                continue;
            }
            const Pair minus_a = -a;
            store_interleaved(au_.data() + count_, al0, al1);
            store_interleaved(ax_.data() + count_, be0, be1);
            store_interleaved(lo_.data() + count_, minus_a, minus_a);
            store_interleaved(b_.data() + count_, a, a);
            count_ += 4;
        }
        for (; j < dof; ++j) joint(j);
    }

    bool backward(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        kmax_.resize(static_cast<std::size_t>(g));
        kmax_[g - 1] = 0.0;  // at rest at the end
        for (Eigen::Index i = g - 2; i >= 0; --i) {
            if (!backward_step(grid, i, kmax_[i])) return false;
        }
        return true;
    }

    bool forward(const Eigen::VectorXd& grid, Eigen::VectorXd& x) {
        const Eigen::Index g = grid.size();
        x.resize(g);
        x[0] = 0.0;  // from rest
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            if (!forward_step(grid, i, x[i], x[i + 1])) return false;
            if (!check_as_it_goes_) continue;
            const auto ui = static_cast<std::size_t>(i);
            double& worst = (*excess_)[ui];
            double& at = (*where_)[ui];
            for (;;) {
                interval_excess(grid, x, i, worst, at);
                unsigned char& count = (*writable_count_)[ui];
                if (worst <= kCheckTolerance || count >= kMaxCheckPoints) break;
                (*writable_points_)[ui * kMaxCheckPoints + count] = at;
                ++count;
                double next = 0.0;
                if (forward_step(grid, i, x[i], next)) {
                    x[i + 1] = next;
                    double k = 0.0;
                    if (!backward_step(grid, i, k)) return false;
                    kmax_[ui] = std::max(k, x[i]);
                    continue;
                }
                // The new point leaves no step from x_i: it lay on the controllable bound,
                // which now falls (braking, or where the timing touches the largest x the
                // stages allow). Lower the bounds behind it until the timing passes under them,
                // and take the steps again from there.
                Eigen::Index j = i;
                if (!backward_step(grid, j, kmax_[j])) return false;
                while (j > 0 && x[j] > kmax_[j]) {
                    --j;
                    if (!backward_step(grid, j, kmax_[j])) return false;
                }
                if (x[j] > kmax_[j]) return false;
                i = j - 1;  // the loop steps on to j
                break;
            }
        }
        return x.allFinite();
    }

    // The largest x at gridpoint i + 1 reachable from x_i at gridpoint i.
    [[gnu::always_inline]] bool forward_step(const Eigen::VectorXd& grid, Eigen::Index i, double xi, double& next) {
        if (riding_ && ride_step(grid, i, xi, next)) return std::isfinite(next);
        if (pushing_row_ >= 0 && push_step(grid, i, xi, next)) return std::isfinite(next);
        return full_forward_step(grid, i, xi, next);
    }
    // The step from every row of the stage. Out of line, so that the ride's path stays short.
    [[gnu::noinline]] bool full_forward_step(const Eigen::VectorXd& grid, Eigen::Index i, double xi, double& next) {
        riding_ = false;
        double lo = -big_u_;
        double hi = big_u_;
        const double h = grid[i + 1] - grid[i];
        // The least of the end rows' bounds on u (see end_row_bounds4).
        double end_rows_hi = kInf;
        const bool unguarded = (*guarded_)[static_cast<std::size_t>(i)] == 0;
        if (unguarded) {
            // The end acceleration rows |al u + be x| <= a, most of the stage: with x fixed each
            // bounds u to -be x / al +- a / |al|, one division per row.
            const double* qd0 = qd_of(i);
            const double* qdd0 = qdd_of(i);
            const double* qd1 = qd0 + dof_;
            const double* qdd1 = qdd0 + dof_;
            const auto bound = [&](double al, double be, double a) {
                if (std::abs(al) <= 1e-13 * std::abs(be)) return;  // a bound on x alone
                const double r = 1.0 / al;
                const double centre = -be * xi * r;
                const double half = a * std::abs(r);
                hi = std::min(hi, centre + half);
                lo = std::max(lo, centre - half);
            };
            // Two joints at a time; the bounds are minima and maxima, whatever their order.
            using namespace lanes;
            const Pair xi2 = splat(xi), two_h = splat(2.0 * h), tiny = splat(1e-13), inf = splat(kInf);
            Pair hi2 = splat(hi), lo2 = splat(lo);
            const auto bound2 = [&](Pair al, Pair be, Pair a, Mask limited) {
                const Mask used = and_not(limited, abs(al) <= tiny * abs(be));
                const Pair r = splat(1.0) / al;
                const Pair centre = -be * xi2 * r;
                const Pair half = a * abs(r);
                hi2 = min(select(used, centre + half, inf), hi2);
                lo2 = max(select(used, centre - half, -inf), lo2);
            };
            const int dof = path_.dof();
            const double* alim = alim_.data();
            int j = 0;
#if defined(__x86_64__)
            if (avx2_) {
                j = end_row_bounds4(qd0, qdd0, qd1, qdd1, alim, dof, xi, h, lo, hi, end_bounds_.data());
                end_rows_hi = hi;
                hi2 = splat(hi);
                lo2 = splat(lo);
            }
#endif
            for (; j + 2 <= dof; j += 2) {
                const Pair a = load(alim + j);
                const Mask limited = abs(a) < inf;
                bound2(load(qd0 + j), load(qdd0 + j), a, limited);
                const Pair be1 = load(qdd1 + j);
                bound2(load(qd1 + j) + two_h * be1, be1, a, limited);
            }
            hi = std::min({hi, first(hi2), second(hi2)});
            lo = std::max({lo, first(lo2), second(lo2)});
            for (; j < dof; ++j) {
                const double a = alim_[j];
                if (!std::isfinite(a)) continue;
                bound(qd0[j], qdd0[j], a);
                bound(qd1[j] + 2.0 * h * qdd1[j], qdd1[j], a);
            }
        }
        // x_i is fixed: every row bounds u alone, so no row needs storing.
        stage_rows(
            grid, i, kmax_[i + 1],
            [&](double au, double ax, double row_lo, double row_hi) __attribute__((always_inline)) {
            if (std::abs(au) <= 1e-13 * std::abs(ax)) return;  // a bound on x alone
            const double at_x = ax * xi;
            const double first = (row_hi - at_x) / au;
            if (row_lo == -kInf) {
                // Bounded above only: the other side would be an infinity (at_x is finite, as x
                // is) that moves neither bound, so it is not divided out.
                if (au > 0.0) {
                    hi = std::min(hi, first);
                } else {
                    lo = std::max(lo, first);
                }
                return;
            }
            const double second = (row_lo - at_x) / au;
            // The signs of the rows' u coefficients follow no pattern a branch could predict.
            hi = std::min(hi, std::max(first, second));
            lo = std::max(lo, std::min(first, second));
            },
            [](double) {});
        // The row to try first at the next stage: the one that bound u here, if it is an end row.
#if defined(__x86_64__)
        if (unguarded) {
            pushing_row_ = avx2_ && hi == end_rows_hi && lo <= hi ? least_end_row4(end_bounds_.data(), path_.dof(), hi) : -1;
        }
#endif
        double u = hi;
        if (lo > hi) {
            build_stage(grid, i, kmax_[i + 1]);
            // xi is the largest controllable x up to the rounding of the backward pass; near
            // a joint whose q' is almost zero that rounding is amplified in u, so judge the
            // compromise by how far it breaks the constraints themselves.
            u = 0.5 * (lo + hi);
            if (relative_violation(u, xi) > 1e-5) return false;
        }
        next = std::clamp(xi + 2.0 * h * u, 0.0, kmax_[i + 1]);
        riding_ = next >= kmax_[i + 1] * (1.0 - 1e-12);
        return std::isfinite(next);
    }

    // Where the timing rides the controllable bounds (braking, or held at the velocity limit),
    // the forward step's u is the one that takes x onto the next bound, from the bound's own row,
    // whenever every other row of the stage holds there with room to spare: then each of their
    // bounds on u lies beyond it even as rounded. For the usual stage only (see
    // plain_backward_step), and tried only while the steps before rode the bounds; false where
    // the full step is needed.
    bool ride_step(const Eigen::VectorXd& grid, Eigen::Index i, double xi, double& next) const {
        if (!usual_stage(i)) return false;
        const double h = grid[i + 1] - grid[i];
        const double kmax_next = kmax_[i + 1];
        // As the full step takes the bound from the next stage's row (2 h u + x within [0, kmax]).
        const double u = (kmax_next - 1.0 * xi) / (2.0 * h);
        if (!(std::abs(2.0 * h) > 1e-13 && kmax_next >= 0.0 && u < big_u_ && u > -big_u_)) return false;
        if (!rows_hold_with_room<false>(i, h, u, xi)) return false;
        next = std::clamp(xi + 2.0 * h * u, 0.0, kmax_next);
        return true;
    }

    // Whether the usual stage's rows that bound u are met outright with room at (u, xi), as
    // ride_step needs them: the bound at the midpoint and each end acceleration row, with `Skip`
    // but `skip` (2 j for joint j's row at the start, 2 j + 1 at the end).
    template <bool Skip>
    [[gnu::always_inline]] bool rows_hold_with_room(Eigen::Index i, double h, double u, double xi,
                                                    int skip = -1) const {
        const double at_middle = h * u + 1.0 * xi;
        const double inner = xv_inner_[i];
        if (!(at_middle + kRideRoom * (std::abs(h * u) + std::abs(xi) + std::abs(inner)) <= inner)) return false;
        const int dof = path_.dof();
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        const double* alim = alim_.data();
        bool outside = false;
        int j = 0;
#if defined(__x86_64__)
        if (avx2_) {
            j = end_rows_inside4<Skip>(qd0, qdd0, qd1, qdd1, alim, dof, h, u, xi, outside, skip);
        }
#endif
        for (; j < dof && !outside; ++j) {
            const double a = alim[j];
            const double al[2] = {qd0[j], qd1[j] + 2.0 * h * qdd1[j]}, be[2] = {qdd0[j], qdd1[j]};
            for (int end = 0; end < 2; ++end) {
                if (Skip && 2 * j + end == skip) continue;
                const double au = al[end] * u, bx = be[end] * xi;
                outside = outside || !(std::abs(au + bx) + kRideRoom * (std::abs(au) + std::abs(bx) + a) <= a);
            }
        }
        return !outside;
    }

    // The usual stage (see plain_backward_step) with the bound at the midpoint, the ride's and
    // the push's.
    [[gnu::always_inline]] bool usual_stage(Eigen::Index i) const {
        const auto ui = static_cast<std::size_t>(i);
        return plain_stages_ && !(*guarded_)[ui] && (*check_count_)[ui] == 0 && xv_inner_[i] < big_x_;
    }

    // Where the timing climbs under the controllable bounds, u is usually held by the same end
    // acceleration row over a run of stages. The forward step's u is that row's bound on it,
    // computed as the full step computes it, whenever every other row of the stage holds there
    // with room to spare (see ride_step): then the full step's least bound is that one. For the
    // usual stage only, and with the end rows' bounds taken four joints at a time (where the
    // hint is found); false where the full step is needed.
    [[gnu::noinline]] bool push_step(const Eigen::VectorXd& grid, Eigen::Index i, double xi, double& next) {
        if (!usual_stage(i)) return false;
        const double h = grid[i + 1] - grid[i];
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        const int j = pushing_row_ / 2;
        const bool at_end = pushing_row_ % 2 != 0;
        const double al = at_end ? qd1[j] + 2.0 * h * qdd1[j] : qd0[j];
        const double be = at_end ? qdd1[j] : qdd0[j];
        if (std::abs(al) <= 1e-13 * std::abs(be)) return false;  // a bound on x alone: not in the full step
        // As end_row_bound4 computes the row's upper bound.
        const double r = 1.0 / al;
        const double u = -be * xi * r + alim_[j] * std::abs(r);
        if (!(u < big_u_ && u > -big_u_)) return false;
        const double kmax_next = kmax_[i + 1];
        const double reach = 2.0 * h * u + 1.0 * xi;
        if (!(std::abs(2.0 * h) > 1e-13 &&
              reach + kRideRoom * (std::abs(2.0 * h * u) + std::abs(xi) + std::abs(kmax_next)) <= kmax_next &&
              reach - kRideRoom * (std::abs(2.0 * h * u) + std::abs(xi)) >= 0.0)) {
            return false;
        }
        if (!rows_hold_with_room<true>(i, h, u, xi, pushing_row_)) return false;
        next = std::clamp(xi + 2.0 * h * u, 0.0, kmax_next);
        riding_ = next >= kmax_next * (1.0 - 1e-12);
        return true;
    }

    // How a step of the usual stage ends (see plain_backward_step); kOnward where the corner
    // leaves it to the programme.
    enum class PlainStep { kSolved, kInfeasible, kUnsettled, kOnward };

    bool backward_step(const Eigen::VectorXd& grid, Eigen::Index i, double& k) {
        const auto ui = static_cast<std::size_t>(i);
        const bool plain = plain_stages_ && !(*guarded_)[ui] && (*check_count_)[ui] == 0 && xv_[i] < big_x_ &&
                           xv_inner_[i] < big_x_;
        if (plain) {
            const PlainStep corner = corner_step(grid, i, k);
            if (corner == PlainStep::kSolved) return true;
            if (corner == PlainStep::kUnsettled) return general_backward_step(grid, i, k, false);
        }
        return general_backward_step(grid, i, k, plain);
    }

    // The step where the corner does not settle it (see plain_backward_step); `plain` for the
    // usual stage. Out of line, so that the corner's path stays short.
    [[gnu::noinline]] bool general_backward_step(const Eigen::VectorXd& grid, Eigen::Index i, double& k, bool plain) {
        // The programme's state on its first three rows, where the usual stage's step left it.
        std::optional<Lp2dSolution> start;
        if (plain) {
            const PlainStep step = plain_backward_step(grid, i, k, start);
            if (step != PlainStep::kUnsettled) return step == PlainStep::kSolved;
        }
        // A start comes only from a stage none of whose rows is left out.
        if (start) {
            build_plain_stage(grid, i);
        } else {
            build_stage(grid, i, kmax_[i + 1]);
        }
        // Neighbouring stages are usually held by the same two constraints: taking the previous
        // stage's first (after the bound from the next stage) saves the programme most of its
        // moves, and the long ones.
        // The rows handed over are the built ones with at most two pairs exchanged.
        std::size_t swapped[2][2] = {{0, 0}, {0, 0}};
        const auto to_front = [&](int step, std::size_t at, std::size_t from) {
            std::swap(au_[at], au_[from]);
            std::swap(ax_[at], ax_[from]);
            std::swap(lo_[at], lo_[from]);
            std::swap(b_[at], b_[from]);
            swapped[step][0] = at;
            swapped[step][1] = from;
        };
        const std::size_t first = hint_ > 0 && hint_ < count_ ? hint_ : 1;
        if (count_ > 1) to_front(0, 1, first);
        if (count_ > 2 && second_hint_ > 0 && second_hint_ < count_ && second_hint_ != first) {
            to_front(1, 2, second_hint_ == 1 ? first : second_hint_);
        }
        const Lp2dBox box{-big_u_, big_u_, 0.0, big_x_};
        const Lp2dSolution sol =
            start ? resume_lp2d_ranged(0.0, 1.0, au_.data(), ax_.data(), lo_.data(), b_.data(),
                                       static_cast<int>(count_), box, 1e-12, *start, 3)
                  : solve_lp2d_ranged(0.0, 1.0, au_.data(), ax_.data(), lo_.data(), b_.data(),
                                      static_cast<int>(count_), box, 1e-12);
        if (!sol.feasible) return false;
        const auto natural = [&](int row) -> std::size_t {
            if (row <= 0) return 0;
            auto r = static_cast<std::size_t>(row);
            for (int step = 1; step >= 0; --step) {
                if (r == swapped[step][0]) {
                    r = swapped[step][1];
                } else if (r == swapped[step][1]) {
                    r = swapped[step][0];
                }
            }
            return r;
        };
        hint_ = natural(sol.last_row);
        second_hint_ = natural(sol.previous_row);
        if (hint_ == 0) std::swap(hint_, second_hint_);
        sides_known_ = false;  // rows of another order than the usual stage's
        // A hair inside the boundary, so that the forward pass, which starts its stages on it,
        // finds a non-empty choice of u despite rounding.
        k = std::max(0.0, sol.x * (1.0 - 1e-9));
        return true;
    }

    // Row r of the usual stage i (see plain_backward_step).
    [[gnu::always_inline]] Lp2dRow plain_row(const Eigen::VectorXd& grid, Eigen::Index i, std::size_t r) const {
        const double h = grid[i + 1] - grid[i];
        if (r == 0) return {2.0 * h, 1.0, 0.0, kmax_[i + 1]};
        if (r == 1) return {0.0, 1.0, -kInf, xv_[i]};
        if (r == 2) return {h, 1.0, -kInf, xv_inner_[i]};
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* alim = alim_.data();
        const std::size_t j = (r - 3) / 2;
        if ((r - 3) % 2 == 0) return {qd0[j], qdd0[j], -alim[j], alim[j]};
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        return {qd1[j] + 2.0 * h * qdd1[j], qdd1[j], -alim[j], alim[j]};
    }

    // Whether every row of the usual stage i but those in `skip` is met outright at (u, x);
    // `dropped` where the stage would leave a row out, which no longer has this order.
    // With `dropped_if_met` false, `dropped` is only set where they are not met (see end_rows_met4).
    [[gnu::always_inline]] bool plain_rows_met(const Eigen::VectorXd& grid, Eigen::Index i, double u, double x,
                                               const std::size_t (&skip)[3], bool dropped_if_met,
                                               bool& dropped) const {
        return plain_rows_met(grid, i, u, x, RowSkip(skip), dropped_if_met, dropped);
    }

    // The rows of a usual stage a check leaves out, the first three apart: the end rows as bit j
    // for joint j's row at the start and at the end.
    struct RowSkip {
        RowSkip() = default;
        explicit RowSkip(const std::size_t (&skip)[3]) {
            for (const std::size_t r : skip) {
                if (r < 3) {
                    first[r] = true;
                } else {
                    ((r - 3) % 2 == 0 ? start : end) |= std::uint64_t{1} << ((r - 3) / 2);
                }
            }
        }
        std::uint64_t start = 0, end = 0;
        bool first[3] = {false, false, false};
    };

    [[gnu::always_inline]] bool plain_rows_met(const Eigen::VectorXd& grid, Eigen::Index i, double u, double x,
                                               const RowSkip& skip, bool dropped_if_met, bool& dropped) const {
        const int dof = path_.dof();
        const double h = grid[i + 1] - grid[i];
        const double* qd0 = qd_of(i);
        const double* qdd0 = qdd_of(i);
        const double* qd1 = qd0 + dof_;
        const double* qdd1 = qdd0 + dof_;
        const double* alim = alim_.data();
        const std::uint64_t start_skip = skip.start, end_skip = skip.end;
        const bool(&skipped)[3] = skip.first;
        bool rows_met = false;
#if defined(__x86_64__)
        if (avx2_ && dof >= 4) {
            rows_met = end_rows_met4(qd0, qdd0, qd1, qdd1, alim, dof, h, u, x, start_skip, end_skip, dropped_if_met,
                                     dropped);
        } else
#endif
        {
            std::uint64_t start_unmet = 0, end_unmet = 0;
            int j = 0;
            using namespace lanes;
            const Pair two_h = splat(2.0 * h), u2 = splat(u), x2 = splat(x), zero = splat(0.0);
            for (; j + 2 <= dof; j += 2) {
                const Pair a = load(alim + j), minus_a = -a;
                const Pair al0 = load(qd0 + j), be0 = load(qdd0 + j), be1 = load(qdd1 + j);
                const Pair al1 = load(qd1 + j) + two_h * be1;
                dropped =
                    dropped || bits(((al0 != zero) | (be0 != zero)) & ((al1 != zero) | (be1 != zero))) != 3;
                const Pair v0 = al0 * u2 + be0 * x2, v1 = al1 * u2 + be1 * x2;
                start_unmet |= static_cast<std::uint64_t>(~bits((v0 <= a) & (v0 >= minus_a)) & 3) << j;
                end_unmet |= static_cast<std::uint64_t>(~bits((v1 <= a) & (v1 >= minus_a)) & 3) << j;
            }
            for (; j < dof; ++j) {
                const double a = alim[j], al1 = qd1[j] + 2.0 * h * qdd1[j];
                dropped = dropped || !((qd0[j] != 0.0 || qdd0[j] != 0.0) && (al1 != 0.0 || qdd1[j] != 0.0));
                const double v0 = qd0[j] * u + qdd0[j] * x, v1 = al1 * u + qdd1[j] * x;
                if (!(v0 <= a && v0 >= -a)) start_unmet |= std::uint64_t{1} << j;
                if (!(v1 <= a && v1 >= -a)) end_unmet |= std::uint64_t{1} << j;
            }
            rows_met = ((start_unmet & ~start_skip) | (end_unmet & ~end_skip)) == 0;
        }
        if (!rows_met) return false;
        // The first three rows as row_at gives them.
        const double next = 2.0 * h * u + 1.0 * x, at_start = 0.0 * u + 1.0 * x, at_middle = h * u + 1.0 * x;
        return (skipped[0] || (next <= kmax_[i + 1] && next >= 0.0)) && (skipped[1] || at_start <= xv_[i]) &&
               (skipped[2] || at_middle <= xv_inner_[i]);
    }

    // The usual stage i's step at the corner of the rows that held the stage before (see
    // plain_backward_step): kSolved where it settles the stage, kUnsettled where the stage
    // would leave a row out, kOnward where the step goes on to the programme.
    PlainStep corner_step(const Eigen::VectorXd& grid, Eigen::Index i, double& k) {
        const std::size_t count = 3 + 2 * static_cast<std::size_t>(path_.dof());
        // The previous stage's active rows, on the sides that held it, usually hold this one too:
        // their corner is the answer where it meets every other row and the largest x lies
        // there (the objective a non-negative combination of the two rows' outward normals).
        if (sides_known_ && hint_ != second_hint_ && hint_ < count && second_hint_ < count) {
            const std::optional<Lp2dSolution> corner =
                maximum_x_corner(plain_row(grid, i, hint_), hint_upper_[0], plain_row(grid, i, second_hint_),
                                 hint_upper_[1]);
            if (corner && corner->x >= 0.0 && corner->x <= big_x_ && std::abs(corner->u) <= big_u_) {
                // The hints mostly outlast several stages: their rows are worked out once.
                if (corner_skip_for_[0] != hint_ || corner_skip_for_[1] != second_hint_) {
                    const std::size_t skip[3] = {hint_, second_hint_, hint_};
                    corner_skip_ = RowSkip(skip);
                    corner_skip_for_[0] = hint_;
                    corner_skip_for_[1] = second_hint_;
                }
                bool dropped = false;
                // A met corner is taken whatever the rows' order.
                if (plain_rows_met(grid, i, corner->u, corner->x, corner_skip_, false, dropped)) {
                    k = std::max(0.0, corner->x * (1.0 - 1e-9));
                    return PlainStep::kSolved;
                }
                if (dropped) {
                    sides_known_ = false;
                    return PlainStep::kUnsettled;
                }
            }
        }
        return PlainStep::kOnward;
    }

    // The usual stage, unguarded and without check points, has its rows in a fixed order (see
    // stage_rows): the bound from the next stage, the velocity at the start and at the midpoint,
    // then each joint's acceleration rows at the start and the end. Its answer is first sought
    // at the corner of the rows that held the stage before (corner_step). Failing that: the programme
    // above moves only on its first three rows (the hinted ones) on most stages and then finds
    // every other row met, so those three are solved alone, and the others checked at the answer
    // as they are computed, without building the stage. Where all are met outright, the whole
    // programme would have ended on the same answer, and the hints follow as from it; otherwise
    // the programme goes on from that answer over the stage built in full.
    // `start` receives the three rows' answer where the other rows, all built, are what failed.
    PlainStep plain_backward_step(const Eigen::VectorXd& grid, Eigen::Index i, double& k,
                                  std::optional<Lp2dSolution>& start) {
        const std::size_t count = 3 + 2 * static_cast<std::size_t>(path_.dof());
        using Row = Lp2dRow;
        const auto row_at = [&](std::size_t r) { return plain_row(grid, i, r); };
        const auto others_met = [&](double u, double x, const std::size_t (&skip)[3], bool& dropped) {
            return plain_rows_met(grid, i, u, x, skip, true, dropped);
        };
        // Where the programme's rows would stand after the hinted ones are brought to the front.
        const std::size_t first = hint_ > 0 && hint_ < count ? hint_ : 1;
        std::size_t third = first == 2 ? 1 : 2;
        if (second_hint_ > 0 && second_hint_ < count && second_hint_ != first) third = second_hint_;
        const std::size_t front[3] = {0, first, third};
        double au[3], ax[3], lo[3], hi[3];
        for (int m = 0; m < 3; ++m) {
            const Row row = row_at(front[m]);
            au[m] = row.au, ax[m] = row.ax, lo[m] = row.lo, hi[m] = row.hi;
        }
        const Lp2dBox box{-big_u_, big_u_, 0.0, big_x_};
        const Lp2dSolution sol = maximise_x_lp2d_ranged3(au, ax, lo, hi, box, 1e-12);
        if (!sol.feasible) return PlainStep::kInfeasible;  // as the whole programme finds on these rows
        bool dropped = false;
        const bool met = others_met(sol.u, sol.x, front, dropped);
        sides_known_ = false;
        if (dropped) return PlainStep::kUnsettled;
        start = sol;
        if (!met) return PlainStep::kUnsettled;
        // The hinted rows by their place among the three (none counts as the first, the bound
        // from the next stage, which is never hinted first).
        int place[2] = {std::max(sol.last_row, 0), std::max(sol.previous_row, 0)};
        if (place[0] == 0) std::swap(place[0], place[1]);
        hint_ = front[place[0]];
        second_hint_ = front[place[1]];
        // Which side of each hinted row held this stage, for the next one.
        for (int m = 0; m < 2; ++m) {
            const int r = place[m];
            const double value = au[r] * sol.u + ax[r] * sol.x;
            hint_upper_[m] = !(lo[r] > -kInf) || value - lo[r] >= hi[r] - value;
        }
        sides_known_ = true;
        k = std::max(0.0, sol.x * (1.0 - 1e-9));
        return PlainStep::kSolved;
    }

    // Largest violation of the current stage's constraints at (u, x), relative to the size of
    // the terms involved.
    double relative_violation(double u, double x) const {
        double worst = 0.0;
        for (std::size_t k = 0; k < count_; ++k) {
            const double lhs = au_[k] * u + ax_[k] * x;
            const double terms = std::abs(au_[k] * u) + std::abs(ax_[k] * x);
            if (lhs > b_[k] && terms + std::abs(b_[k]) > 0.0) {
                worst = std::max(worst, (lhs - b_[k]) / (terms + std::abs(b_[k])));
            }
            if (lhs < lo_[k] && terms + std::abs(lo_[k]) > 0.0) {
                worst = std::max(worst, (lo_[k] - lhs) / (terms + std::abs(lo_[k])));
            }
        }
        return worst;
    }

    const SplineInterpolator& path_;
    const Eigen::VectorXd& vlim_;
    const Eigen::VectorXd& alim_;
    Eigen::VectorXd inverse_acceleration_;  // 1 / a_j, 0 where unlimited (or a_j = 0)
    Eigen::VectorXd inverse_velocity2_;     // 1 / v_j^2, likewise
    bool zero_velocity_limit_ = false;      // some joint may not move at all
    bool zero_acceleration_limit_ = false;  // likewise
#if defined(__x86_64__)
    const bool avx2_ = cpuHasAvx2();  // asked once: the stages ask at every step
    // Whether the interval check takes four joints at a time: every block of 64 joints fills a group.
    const bool excess_quads_ =
        avx2_ && path_.dof() >= 4 && (path_.dof() % 64 == 0 || path_.dof() % 64 >= 4);
#endif
    std::vector<int> envelope_slot_;        // see grid_envelopes4
    std::vector<double> ordered_alim_;
    bool plain_stages_ = false;             // every joint's acceleration limited, see plain_backward_step
    const std::vector<unsigned char>* guarded_ = nullptr;
    const std::vector<double>* check_points_ = nullptr;
    const std::vector<unsigned char>* check_count_ = nullptr;
    std::vector<double>* writable_points_ = nullptr;  // the same two, for the forward pass
    std::vector<unsigned char>* writable_count_ = nullptr;
    UnsetDoubles* excess_ = nullptr;
    UnsetDoubles* where_ = nullptr;
    bool check_as_it_goes_ = false;
    PathSamples& samples_ = thread_path_samples();
    std::size_t dof_ = 0;
    // q' and q'' at gridpoint i, dof_ values each.
    const double* qd_of(Eigen::Index i) const { return samples_.qd.data() + dof_ * static_cast<std::size_t>(i); }
    const double* qdd_of(Eigen::Index i) const { return samples_.qdd.data() + dof_ * static_cast<std::size_t>(i); }
    std::uint64_t samples_generation_ = 0;  // of the samples this solver evaluated last
    mutable std::uint64_t turning_generation_ = 0;  // the samples, grid size and sum `turning` kept
    mutable Eigen::Index turning_size_ = 0;
    mutable double turning_ = 0.0;
    UnsetDoubles& xv_ = samples_.xv;  // velocity bound on x at each gridpoint
    // at each interval's midpoint, or over the whole of a guarded one
    UnsetDoubles& xv_inner_ = samples_.xv_inner;
    UnsetDoubles& kmax_ = samples_.kmax;
    std::vector<unsigned char>& k_changed_ = samples_.k_changed;
    // time each interval loses to its one path acceleration
    std::vector<double>& acceleration_loss_ = samples_.acceleration_loss;
    std::vector<Carry>& carries_ = samples_.carries;  // per interval, see Carry
    double estimated_loss_ = 0.0;
    double slack_duration_ = 0.0;
    std::size_t hint_ = 1;  // the rows that held the previous backward stage, in the built order
    std::size_t second_hint_ = 0;
    bool hint_upper_[2] = {true, true};  // which side of each hinted row held, see plain_backward_step
    bool sides_known_ = false;
    RowSkip corner_skip_;  // the rows corner_step's check leaves out, for the hints in corner_skip_for_
    std::size_t corner_skip_for_[2] = {0, 0};
    bool riding_ = false;  // the last forward step took x onto the next controllable bound
    int pushing_row_ = -1;  // the end row that held u at the last full forward step, see push_step
    // What evaluate_path found for set_bounds where it scanned the grid for the box too.
    bool box_scanned_ = false;
    double box_largest_ = 0.0, box_shortest_ = 0.0;
    double big_x_ = kBigX;  // the box of the stages' programmes
    double big_u_ = kBigX;
    bool estimated_bounds_ = false;  // from the limits, rather than the fixed kBigX
    std::vector<double> au_, ax_, lo_, b_;  // rows lo <= au u + ax x <= b
    std::vector<double> end_bounds_;         // the forward step's, see end_row_bounds4
    mutable std::vector<double> check_rows_;  // a check point's rows, see check_point_rows4
    std::size_t count_ = 0;
};

// Cuts every interval i into pieces[i] equal parts.
Eigen::VectorXd subdivide(const Eigen::VectorXd& grid, const std::vector<int>& pieces) {
    Eigen::Index total = 1;
    for (int p : pieces) total += p;
    Eigen::VectorXd out(total);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
        const int p = pieces[static_cast<std::size_t>(i)];
        const double h = grid[i + 1] - grid[i];
        for (int m = 0; m < p; ++m) out[k++] = grid[i] + h * m / p;
    }
    out[k] = grid[grid.size() - 1];
    return out;
}

// Where an interval at a rest end is cut for -k = `minus_k` < 0: its inner cuts as shares of it,
// measured from the rest point and increasing, the parts growing by kRestGrading from 2^-k of
// it (shares below `least` left out, see kLeastRestPart), but none longer than 1 / `neighbour`
// of it. Cut so on rough paths (see kRoughPieces), with
// `neighbour` the parts of the next interval: graded to the end, the rest interval's outer parts
// would be coarser than the path next to it, where x still climbs steeply from rest and each
// part's one path acceleration falls short of the moving limit in proportion to its length
// (measured: 3.5 % of x lost by the end of the graded interval of a 10-waypoint random walk, ~0.1 %
// of its whole duration, with its neighbours cut 16-fold; 2.3 % with the cap).
void graded_shares(int minus_k, int neighbour, double least, std::vector<double>& shares) {
    shares.clear();
    const int count = static_cast<int>(std::ceil(-minus_k * std::log(2.0) / std::log(kRestGrading)));
    const double longest = 1.0 / std::max(1, neighbour);
    double last = 0.0;
    for (int m = count; m >= 1; --m) {
        const double share = std::pow(kRestGrading, -m);
        if (share < least) continue;
        if (share - last > longest) break;
        shares.push_back(share);
        last = share;
    }
    if (1.0 - last > longest) {
        const int rest = static_cast<int>(std::ceil((1.0 - last) / longest));
        for (int m = 1; m < rest; ++m) shares.push_back(last + (1.0 - last) * m / rest);
    }
}

// The parts interval i of `pieces` is cut into (see cut_intervals).
int neighbour_pieces(const std::vector<int>& pieces, std::size_t i) {
    const std::size_t n = pieces.size();
    if (n < 2) return 1;
    return pieces[i == 0 ? 1 : n - 2];
}

// Cuts interval i into pieces[i] equal parts, or for -pieces[i] = k > 0 into parts growing by
// kRestGrading from the path's end it touches (see graded_shares; with `graded_to_neighbour` none
// longer than the next interval's); the parts inherit the guard and the check points that fall
// on them.
#if defined(__x86_64__)
// out = sqrt(x) over whole blocks of four; returns the values taken and whether each was finite.
[[gnu::target("avx2")]] Eigen::Index square_roots4(const double* x, Eigen::Index n, double* out, bool& finite) {
    const __m256d inf = _mm256_set1_pd(kInf);
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    Eigen::Index i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d root = _mm256_sqrt_pd(_mm256_loadu_pd(x + i));
        _mm256_storeu_pd(out + i, root);
        all = _mm256_and_pd(all, _mm256_cmp_pd(abs4(root), inf, _CMP_LT_OQ));
    }
    finite = _mm256_movemask_pd(all) == 15;
    return i;
}
#endif

// out = the square roots of x, each as std::sqrt gives it; whether all of them are finite.
bool square_roots(const Eigen::VectorXd& x, Eigen::VectorXd& out) {
    out.resize(x.size());
    bool finite = true;
    Eigen::Index i = 0;
#if defined(__x86_64__)
    if (cpuHasAvx2()) i = square_roots4(x.data(), x.size(), out.data(), finite);
#endif
    for (; i < x.size(); ++i) {
        out[i] = std::sqrt(x[i]);
        finite = finite && std::isfinite(out[i]);
    }
    return finite;
}

// Whether the largest of the (at least one) values, as std::max_element finds it, is at most
// `bound`: a NaN is never taken for the largest, but where it comes first it stays, and fails.
bool largest_within(const UnsetDoubles& values, double bound) {
    const std::size_t n = values.size();
    const double* v = values.data();
    if (!(v[0] <= bound)) return false;
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        if ((v[i] > bound) | (v[i + 1] > bound) | (v[i + 2] > bound) | (v[i + 3] > bound)) return false;
    }
    for (; i < n; ++i) {
        if (v[i] > bound) return false;
    }
    return true;
}

// How many intervals have check points or a guard: eight at a time, as most have neither.
std::size_t checked_intervals(const std::vector<unsigned char>& check_count, const std::vector<unsigned char>& guarded) {
    const std::size_t n = check_count.size();
    std::size_t checked = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t counts = 0, guards = 0;
        std::memcpy(&counts, check_count.data() + i, sizeof counts);
        std::memcpy(&guards, guarded.data() + i, sizeof guards);
        std::uint64_t any = counts | guards;
        if (any == 0) continue;
        // A byte that is not zero, as its lowest bit.
        any |= any >> 4;
        any |= any >> 2;
        any |= any >> 1;
        checked += static_cast<std::size_t>(std::popcount(any & 0x0101010101010101ull));
    }
    for (; i < n; ++i) checked += check_count[i] > 0 || guarded[i];
    return checked;
}

void cut_intervals(Eigen::VectorXd& grid, std::vector<unsigned char>& guarded, std::vector<double>& check_points,
                   std::vector<unsigned char>& check_count, const std::vector<int>& pieces,
                   bool graded_to_neighbour = false) {
    const std::size_t n = pieces.size();
    PathSamples& buffers = thread_path_samples();
    // Only the rest ends are graded: the shares of each are worked out once, here.
    const auto shares_of = [&buffers](std::size_t i) -> std::vector<double>& {
        return i == 0 ? buffers.shares : buffers.end_shares;
    };
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int p = pieces[i];
        if (p > 0) {
            total += static_cast<std::size_t>(p);
        } else {
            const auto ii = static_cast<Eigen::Index>(i);
            const double h = grid[ii + 1] - grid[ii];
            const double magnitude = std::max(std::abs(grid[ii]), std::abs(grid[ii + 1]));
            const double least = kLeastRestPart * magnitude * std::numeric_limits<double>::epsilon() / h;
            graded_shares(p, graded_to_neighbour ? neighbour_pieces(pieces, i) : 1, least, shares_of(i));
            total += 1 + shares_of(i).size();
        }
    }
    Eigen::VectorXd out_grid(static_cast<Eigen::Index>(total + 1));
    std::vector<unsigned char>& out_guarded = buffers.spare_guarded;
    std::vector<unsigned char>& out_count = buffers.spare_check_count;
    std::vector<double>& out_points = buffers.spare_check_points;
    out_guarded.assign(total, 0);
    out_count.assign(total, 0);
    out_points.assign(total * kMaxCheckPoints, 0.0);
    std::vector<double>& cuts = buffers.cuts;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<Eigen::Index>(i);
        const double a = grid[ii];
        const double b = grid[ii + 1];
        const double h = b - a;
        const int p = pieces[i];
        // Part [start, end) of interval i becomes interval k.
        const auto emit = [&](double start, double end) {
            out_grid[static_cast<Eigen::Index>(k)] = start;
            out_guarded[k] = guarded[i];
            for (std::size_t c = 0; c < check_count[i]; ++c) {
                const double tau = a + check_points[i * kMaxCheckPoints + c] - start;
                if (tau > 0.0 && tau < end - start) out_points[k * kMaxCheckPoints + out_count[k]++] = tau;
            }
            ++k;
        };
        if (p > 0 && check_count[i] == 0) {
            // Equal parts that only take the guard. The stores go through raw pointers: a store
            // of a byte may alias anything, and the compiler would otherwise load every vector's
            // data again for each part.
            double* parts = out_grid.data() + k;
            unsigned char* part_guarded = out_guarded.data() + k;
            const unsigned char guard = guarded[i];
            parts[0] = a;
            for (int m = 1; m < p; ++m) parts[m] = a + h * m / p;
            for (int m = 0; m < p; ++m) part_guarded[m] = guard;
            k += static_cast<std::size_t>(p);
            continue;
        }
        if (p > 0) {
            // Equal parts, each cut worked out once.
            double start = a;
            for (int m = 1; m <= p; ++m) {
                const double end = m == p ? b : a + h * m / p;
                emit(start, end);
                start = end;
            }
            continue;
        }
        cuts.clear();
        cuts.push_back(a);
        const std::vector<double>& shares = shares_of(i);
        // Increasing cut positions: from the start's rest point outwards, or towards the end's.
        const std::size_t count = shares.size();
        for (std::size_t m = 0; m < count; ++m) {
            const double offset = h * shares[i == 0 ? m : count - 1 - m];
            cuts.push_back(i == 0 ? a + offset : b - offset);
        }
        cuts.push_back(b);
        for (std::size_t m = 0; m + 1 < cuts.size(); ++m) emit(cuts[m], cuts[m + 1]);
    }
    out_grid[static_cast<Eigen::Index>(total)] = grid[grid.size() - 1];
    grid = std::move(out_grid);
    guarded.swap(out_guarded);
    check_points.swap(out_points);
    check_count.swap(out_count);
}

// For a one-joint path: the pieces that cut the stretches around the joint's near-stops (see
// kSaddleShare) fine enough for x to follow its velocity limit; false if there are none.
bool saddle_cuts(const SplineInterpolator& path, double velocity_limit, double acceleration_limit,
                 const Eigen::VectorXd& grid, std::vector<int>& pieces) {
    const Eigen::Index g = grid.size();
    pieces.assign(static_cast<std::size_t>(g - 1), 1);
    if (!(std::isfinite(velocity_limit) && velocity_limit > 0.0 && std::isfinite(acceleration_limit)) || g < 3) {
        return false;
    }
    const Eigen::MatrixXd first = path.eval(grid, 1);
    const Eigen::MatrixXd second = path.eval(grid, 2);
    const double* d = first.data();
    const double* dd = second.data();
    const double largest = first.cwiseAbs().maxCoeff();
    const double v2 = velocity_limit * velocity_limit;
    double added = 0.0;
    for (Eigen::Index i = 1; i + 1 < g; ++i) {
        const double here = std::abs(d[i]);
        if (!(here < std::abs(d[i - 1]) && here <= std::abs(d[i + 1]) && d[i] * d[i - 1] > 0.0 &&
              d[i] * d[i + 1] > 0.0 && here < kSaddleShare * largest)) {
            continue;
        }
        // q'' is linear on a spline piece: its slope is q'''.
        const double third = std::abs((dd[i + 1] - dd[i - 1]) / (grid[i + 1] - grid[i - 1]));
        Eigen::Index lo = i;
        Eigen::Index hi = i;
        while (lo > 0 && std::abs(d[lo - 1]) < kSaddleWidth * here) --lo;
        while (hi + 2 < g && std::abs(d[hi + 1]) < kSaddleWidth * here) ++hi;
        for (Eigen::Index k = lo; k <= hi; ++k) {
            const double slope = std::min(std::abs(d[k]), std::abs(d[k + 1]));
            const double h = 2.0 * acceleration_limit * slope * slope /
                             (v2 * (third + 3.0 * dd[k] * dd[k] / std::abs(d[k])));
            const double wanted = std::min<double>(kMaxSaddlePieces, std::ceil((grid[k + 1] - grid[k]) / h));
            int& p = pieces[static_cast<std::size_t>(k)];
            if (wanted > p) added += wanted - p, p = static_cast<int>(wanted);
        }
    }
    if (!(added > 0.0)) return false;
    const double allowed = static_cast<double>(std::min(kSaddleGrowth * g, std::max(kOvershootPoints, g)) - g);
    if (added > allowed) {
        const double scale = allowed / added;
        for (int& p : pieces) p = std::max(1, static_cast<int>(1 + (p - 1) * scale));
    }
    return std::any_of(pieces.begin(), pieces.end(), [](int p) { return p > 1; });
}

// Drops from sorted `points` each one within `least` of the point kept before it or of the next
// of `kept` (sorted, all among `points`, all staying): closer than that the path parameter no
// longer tells them apart, and repeated gridpoints leave no timing at all.
void drop_indistinct(std::vector<double>& points, const Eigen::VectorXd& kept, double least) {
    std::size_t out = 0;
    Eigen::Index next = 0;
    for (const double p : points) {
        while (next < kept.size() && kept[next] < p) ++next;
        const bool stays = next < kept.size() && kept[next] == p;
        if (!stays && ((out > 0 && p - points[out - 1] <= least) || (next < kept.size() && kept[next] - p <= least))) {
            continue;
        }
        points[out++] = p;
    }
    points.resize(out);
}

// The samples the rules of the fastest timing are read at (see optimum_grid): kOptimumSamples
// per interval of `grid` (fewer, down to 4, on a first grid so long that they would pass
// kOptimumPoints, or kOptimumValues values of q' over the path's joints) and, where a joint's |q'|
// is least inside one and far below its ends (a near-stop, whose x* spikes over a stretch that
// may be much narrower than a sample), more closing in on that point by halves, up to
// kOptimumCloseIn each side. `opening` receives each interval's first sample.
Eigen::VectorXd optimum_samples(const SplineInterpolator& path, const Eigen::VectorXd& grid,
                                std::vector<Eigen::Index>& opening) {
    const Eigen::Index base = grid.size();
    opening.assign(static_cast<std::size_t>(base), 0);
    std::vector<double> taken;
    const Eigen::Index allowed = std::min(kOptimumPoints, kOptimumValues / path.dof());
    const int even = static_cast<int>(std::clamp<Eigen::Index>(allowed / base, 4, kOptimumSamples));
    const Eigen::MatrixXd base_first = path.eval(grid, 1);
    const Eigen::MatrixXd base_second = path.eval(grid, 2);
    for (Eigen::Index b = 0; b + 1 < base; ++b) {
        opening[static_cast<std::size_t>(b)] = static_cast<Eigen::Index>(taken.size());
        const double h = grid[b + 1] - grid[b];
        const std::size_t from = taken.size();
        for (int m = 0; m < even; ++m) taken.push_back(grid[b] + h * m / even);
        bool closed_in = false;
        for (int j = 0; j < path.dof(); ++j) {
            const double p1 = base_first(b, j), p2 = base_second(b, j), p3 = (base_second(b + 1, j) - p2) / h;
            const double at = p3 != 0.0 ? -p2 / p3 : -1.0;
            const double least = std::abs(p1 + at * (p2 + 0.5 * p3 * at));
            if (!(at > 0.0 && at < h && least < 0.25 * std::max(std::abs(p1), std::abs(base_first(b + 1, j))))) {
                continue;
            }
            closed_in = true;
            for (int k = 1; k <= kOptimumCloseIn; ++k) {
                for (const double offset : {at - h * std::ldexp(1.0, -k), at + h * std::ldexp(1.0, -k)}) {
                    if (offset > 0.0 && offset < h) taken.push_back(grid[b] + offset);
                }
            }
        }
        if (closed_in) {
            std::sort(taken.begin() + static_cast<std::ptrdiff_t>(from), taken.end());
            taken.erase(std::unique(taken.begin() + static_cast<std::ptrdiff_t>(from), taken.end()), taken.end());
        }
    }
    opening[static_cast<std::size_t>(base - 1)] = static_cast<Eigen::Index>(taken.size());
    taken.push_back(grid[base - 1]);
    return Eigen::Map<const Eigen::VectorXd>(taken.data(), static_cast<Eigen::Index>(taken.size()));
}

// Where joint j's q' changes sign between `lo` and `hi` (from negative to positive where
// `rising`).
double turnaround(const SplineInterpolator& path, int j, double lo, double hi, bool rising) {
    for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        ((path.eval(mid, 1)[j] < 0.0) == rising ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The points the densities at the samples `s` of `grid` ask for (see optimum_grid): `root`,
// sqrt(D), spread so that the loss is kOptimumLossTolerance of `duration`, `chord`, E^(1/3), for
// its share of that, `sawtooth` and one part per interval of `grid` the least, within the points
// allowed for `path_dof` joints; `short_of_points`, if given, is set where they did not suffice.
// The floor is shared out as where it passes the budget (see kOptimumStarvedLoss) once it passes
// `starved_share` of it.
std::vector<double> spread_points(const Eigen::VectorXd& s, const std::vector<Eigen::Index>& opening,
                                  const Eigen::VectorXd& grid, const std::vector<double>& root,
                                  const std::vector<double>& sawtooth, const std::vector<double>& chord,
                                  double duration, Eigen::Index path_dof, bool* short_of_points = nullptr,
                                  double starved_share = 1.0) {
    const Eigen::Index g = s.size();
    const Eigen::Index base = grid.size();
    // Per sample interval: the parts per unit of s the loss asks for (at the budget), the sawtooth,
    // the base and the straight x under the velocity limit.
    std::vector<double> wanted(static_cast<std::size_t>(g - 1), 0.0), floor(static_cast<std::size_t>(g - 1), 0.0);
    std::vector<double> bent(static_cast<std::size_t>(g - 1), 0.0);
    double root_sum = 0.0, chord_sum = 0.0;
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        root_sum += std::max(root[ui], root[ui + 1]) * (s[i + 1] - s[i]);
        bent[ui] = std::max(chord[ui], chord[ui + 1]);
        chord_sum += bent[ui] * (s[i + 1] - s[i]);
    }
    double floor_total = 0.0;
    std::vector<double> one_part(static_cast<std::size_t>(g - 1), 0.0);
    for (Eigen::Index b = 0; b + 1 < base; ++b) {
        const double plain = 1.0 / (grid[b + 1] - grid[b]);  // one part per interval of the base
        for (Eigen::Index i = opening[static_cast<std::size_t>(b)]; i < opening[static_cast<std::size_t>(b + 1)]; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            one_part[ui] = plain;
            floor[ui] = std::max(plain, std::max(sawtooth[ui], sawtooth[ui + 1]));
            if (!std::isfinite(floor[ui])) floor[ui] = plain;
            wanted[ui] = std::max(root[ui], root[ui + 1]);
            floor_total += floor[ui] * (s[i + 1] - s[i]);
        }
    }
    // The losses' densities at their budgets, or lower where that would pass the points allowed
    // (by `thin`, which raises both losses alike), with the sawtooth's floor lowered then (see
    // kOptimumBoundTooth). Where the floor alone passes it, the floor is scaled by `thin` (but
    // past kOptimumSqueeze times its mean only by the square root) and the losses by
    // kOptimumStarvedLoss times that (see there).
    const double full_scale = root_sum / (kOptimumLossTolerance * duration);
    const double chord_scale = std::sqrt(chord_sum / (kOptimumChordShare * kOptimumLossTolerance * duration));
    double mean_floor = 0.0;  // set where the floor alone passes the budget
    const auto density = [&](std::size_t ui, double thin) {
        double lowest = floor[ui];
        if (mean_floor > 0.0) {
            const double share = floor[ui] / mean_floor;
            const double squeezed = share > kOptimumSqueeze ? std::sqrt(kOptimumSqueeze * share) : share;
            lowest = std::max(one_part[ui], std::min(floor[ui], thin * mean_floor * squeezed));
            thin *= kOptimumStarvedLoss;
        }
        return std::max({lowest, thin * full_scale * wanted[ui], std::sqrt(thin) * chord_scale * bent[ui]});
    };
    // The points at `thin`: the sum of density(i, thin) (s[i + 1] - s[i]) in order, each term as
    // density computes it, with what stays the same along the sum worked out once (the bisection
    // below sums it some fifty times).
    std::vector<double> lengths(static_cast<std::size_t>(g - 1)), squeezed;
    for (Eigen::Index i = 0; i + 1 < g; ++i) lengths[static_cast<std::size_t>(i)] = s[i + 1] - s[i];
    const auto points_at = [&](double thin) {
        double total = 0.0;
        if (mean_floor > 0.0) {
            const double floor_scale = thin * mean_floor, loss_thin = thin * kOptimumStarvedLoss;
            const double full = loss_thin * full_scale, chordal = std::sqrt(loss_thin) * chord_scale;
            for (std::size_t ui = 0; ui < lengths.size(); ++ui) {
                const double lowest = std::max(one_part[ui], std::min(floor[ui], floor_scale * squeezed[ui]));
                total += std::max({lowest, full * wanted[ui], chordal * bent[ui]}) * lengths[ui];
            }
        } else {
            const double full = thin * full_scale, chordal = std::sqrt(thin) * chord_scale;
            for (std::size_t ui = 0; ui < lengths.size(); ++ui) {
                total += std::max({floor[ui], full * wanted[ui], chordal * bent[ui]}) * lengths[ui];
            }
        }
        return total;
    };
    const auto budget = static_cast<double>(std::min(kOptimumPoints, kOptimumValues / path_dof));
    // The largest `thin` (up to kOptimumMostThin) whose points stay within the budget.
    const auto filling = [&] {
        double lo = 0.0, hi = 1.0;
        while (!(points_at(hi) > budget) && hi < kOptimumMostThin) hi *= 2.0;
        if (!(points_at(hi) > budget)) return hi;
        for (int it = 0; it < 40; ++it) {
            const double mid = 0.5 * (lo + hi);
            (points_at(mid) > budget ? hi : lo) = mid;
        }
        return lo;
    };
    double thin = 1.0;
    if (floor_total > starved_share * budget) {
        mean_floor = floor_total / (s[g - 1] - s[0]);
        squeezed.resize(floor.size());
        for (std::size_t ui = 0; ui < floor.size(); ++ui) {
            const double share = floor[ui] / mean_floor;
            squeezed[ui] = share > kOptimumSqueeze ? std::sqrt(kOptimumSqueeze * share) : share;
        }
        thin = filling();
    } else if (points_at(1.0) > budget) {
        if (path_dof == 1) {
            for (std::size_t ui = 0; ui < floor.size(); ++ui) {
                floor[ui] = std::max(one_part[ui], kOptimumBoundTooth * floor[ui]);
            }
        }
        thin = filling();
    }
    if (short_of_points != nullptr) *short_of_points = thin < 1.0 || mean_floor > 0.0;
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        wanted[ui] = density(ui, thin);
    }
    // Each interval of the base in whole parts, spread by the density within it. The parts are
    // counted first, and the points (up to a million) written into room set aside for them: grown
    // as they came, their copies and fresh pages took most of this function's time.
    std::vector<double> totals(static_cast<std::size_t>(base - 1), 0.0);
    double count = 1.0;
    for (Eigen::Index b = 0; b + 1 < base; ++b) {
        const Eigen::Index from = opening[static_cast<std::size_t>(b)], to = opening[static_cast<std::size_t>(b + 1)];
        double& total = totals[static_cast<std::size_t>(b)];
        for (Eigen::Index i = from; i < to; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            total += wanted[ui] * (s[i + 1] - s[i]);
        }
        count += std::max(1.0, std::ceil(total - 1e-9)) + 1.0;  // one more where the rounding adds one
    }
    std::vector<double> points;
    points.reserve(static_cast<std::size_t>(count));
    for (Eigen::Index b = 0; b + 1 < base; ++b) {
        const Eigen::Index from = opening[static_cast<std::size_t>(b)], to = opening[static_cast<std::size_t>(b + 1)];
        const double total = totals[static_cast<std::size_t>(b)];
        const double parts = std::max(1.0, std::ceil(total - 1e-9));
        const double step = total / parts;
        points.push_back(s[from]);
        double reached = 0.0, next = step;
        for (Eigen::Index i = from; i < to; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            const double rate = wanted[ui];
            const double span = rate * (s[i + 1] - s[i]);
            while (next < reached + span && next < total - 0.5 * step) {
                points.push_back(s[i] + (next - reached) / rate);
                next += step;
            }
            reached += span;
        }
    }
    points.push_back(s[g - 1]);
    return points;
}

// V^2 of a joint's fastest timing (see optimum_grid) with its first two derivatives in s, at
// `from` past its last turnaround and `to` before its next along `sign`, q' = p1 and q'' = p2.
struct SquaredPace {
    double f, f1, f2;
};
SquaredPace squared_pace(double v2, double a, double sign, double from, double to, double p1, double p2) {
    SquaredPace pace{v2, 0.0, 0.0};
    if (2.0 * a * from < pace.f) pace = {2.0 * a * from, 2.0 * a * sign * p1, 2.0 * a * sign * p2};
    if (2.0 * a * to < pace.f) pace = {2.0 * a * to, -2.0 * a * sign * p1, -2.0 * a * sign * p2};
    return pace;
}

// |q'| |x*''| for x* = f / q'^2, with q''' = `third`.
double pace_spread(const SquaredPace& pace, double p1, double p2, double third) {
    const double inv = 1.0 / (p1 * p1);
    const double g1 = -2.0 * p2 * inv / p1, g2 = (6.0 * p2 * p2 * inv - 2.0 * third / p1) * inv;
    return std::abs(p1) * std::abs(pace.f2 * inv + 2.0 * pace.f1 * g1 + pace.f * g2);
}

// For a one-joint path the fastest timing is known: between the joint's turnarounds (where q'
// changes sign) the joint goes from rest to rest at its limits, so its speed at position q is
// V = min(v, sqrt(2 a |q - q_a|), sqrt(2 a |q_b - q|)) and x* = V^2 / q'^2. One path acceleration
// per interval lets x follow x* only in a sawtooth: at a gridpoint u jumps by about x*'' h / 2,
// so the joint acceleration there differs between the interval before and after by |q'| x*'' h / 2,
// and where the joint runs at its acceleration limit the passes must give up about half of that.
// Where q' is small x* = V^2 / q'^2 is strongly curved (near-stops, and the swings of q' between
// unevenly spaced knots), and an interval whose sawtooth passes the limit holds x far below x*:
// the joint slows right down there (measured: to 0.06 of its optimal speed at a near-stop on a
// 1.0-long knot interval cut into 2,000 parts, and 5-66 % over the closed form on paths of
// 200-1,000 waypoints). Parts of length l then lose about D l per unit of s, with
// D = |q'| |x*''| / (8 a sqrt(x*)): the fewest points that keep the loss within
// kOptimumLossTolerance of the duration are spread with density sqrt(D) (times the sum of it over
// the path and over that budget), and never so sparse that the sawtooth passes half the limit,
// nor sparser than `grid`. Where the velocity limit holds x*, the straight x falls short of it
// by about |x*''| l^2 / 12 on average, a loss of E l^2 per unit of s with
// E = |x*''| / (24 x*^(3/2)): density E^(1/3) for its share of the budget (see
// kOptimumChordShare). About each junction of a cruise and an arc, where x* bends by 2 a / |q'|
// and a part of length l across the bend loses about (2 a / |q'|) l^2 / (4 x*^(3/2)), the parts
// are graded from the length that keeps that within the junction's share. At most
// kOptimumPoints points in all, and kOptimumValues samples of q' for a path of `path_dof` joints
// (see kOptimumLossTolerance; how they are shared where they run short, see kOptimumBoundTooth).
// D and E are read at kOptimumSamples points per interval of `grid`, which holds every knot; so
// does the grid returned. False where the limits give no such rule, the `current` duration is
// within kOptimumLossTolerance of the closed form already, or the grid would be no finer than
// `grid`.
bool optimum_grid(const SplineInterpolator& path, double velocity_limit, double acceleration_limit,
                  const Eigen::VectorXd& grid, Eigen::Index path_dof, double current, Eigen::VectorXd& out) {
    const Eigen::Index base = grid.size();
    if (!(std::isfinite(acceleration_limit) && acceleration_limit > 0.0 && velocity_limit > 0.0) || base < 2) {
        return false;
    }
    const double a = acceleration_limit;
    const double v2 = velocity_limit * velocity_limit;  // may be infinite
    std::vector<Eigen::Index> opening;  // each interval's first sample
    const Eigen::VectorXd s = optimum_samples(path, grid, opening);
    const Eigen::Index g = s.size();
    const Eigen::MatrixXd q = path.eval(s, 0);
    const Eigen::MatrixXd first = path.eval(s, 1);
    const Eigen::MatrixXd second = path.eval(s, 2);
    const double* d = first.data();
    const double* dd = second.data();
    // The turnarounds, with the path's ends: q there and the first sample after each.
    std::vector<double> turn_q{q(0, 0)}, turn_s{s[0]};
    std::vector<Eigen::Index> turn_after{0};
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        if (!(d[i] * d[i + 1] < 0.0)) continue;
        turn_s.push_back(turnaround(path, 0, s[i], s[i + 1], d[i] < 0.0));
        turn_q.push_back(path.eval(turn_s.back(), 0)[0]);
        turn_after.push_back(i + 1);
    }
    turn_s.push_back(s[g - 1]);
    turn_q.push_back(q(g - 1, 0));
    turn_after.push_back(g);
    double duration = 0.0;
    for (std::size_t k = 0; k + 1 < turn_q.size(); ++k) {
        const double distance = std::abs(turn_q[k + 1] - turn_q[k]);
        duration += std::isfinite(v2) && distance > v2 / a ? distance / velocity_limit + velocity_limit / a
                                                           : 2.0 * std::sqrt(distance / a);
    }
    // A timing already that near it is left as it is. The closed form is taken at the limits the
    // passes work to, kInnerLimits of the true ones, and judged against the true ones' (shorter by
    // up to kCheckTolerance): otherwise timings up to that much beyond the tolerance were left.
    if (!(duration > 0.0) || current <= duration * kInnerLimits * (1.0 + kOptimumLossTolerance)) return false;
    // sqrt(D) and |q'| |x*''| / (2 a) at each sample, and E^(1/3) where the velocity limit holds
    // x*, with q''' of the sample interval after it (before it at the last).
    std::vector<double> root(static_cast<std::size_t>(g), 0.0), sawtooth(static_cast<std::size_t>(g), 0.0);
    std::vector<double> chord(static_cast<std::size_t>(g), 0.0);
    std::size_t segment = 0;
    for (Eigen::Index i = 0; i < g; ++i) {
        while (segment + 2 < turn_after.size() && i >= turn_after[segment + 1]) ++segment;
        const double qa = turn_q[segment], qb = turn_q[segment + 1];
        const double sign = qb >= qa ? 1.0 : -1.0;
        const double d1 = std::max(0.0, sign * (q(i, 0) - qa)), d2 = std::max(0.0, sign * (qb - q(i, 0)));
        const SquaredPace pace = squared_pace(v2, a, sign, d1, d2, d[i], dd[i]);
        const double f = pace.f;
        const Eigen::Index k = i + 1 < g ? i : i - 1;
        const double third = (dd[k + 1] - dd[k]) / (s[k + 1] - s[k]);
        const double p1 = d[i], p2 = dd[i];
        if (p1 == 0.0 || !(f > 0.0)) continue;
        const double x = f / (p1 * p1);
        const double spread = pace_spread(pace, p1, p2, third);
        if (std::isfinite(spread) && std::isfinite(x)) {
            root[static_cast<std::size_t>(i)] = std::sqrt(spread / (8.0 * a * std::sqrt(x)));
            sawtooth[static_cast<std::size_t>(i)] = spread / (2.0 * a);
        }
        if (f == v2) {
            // E = |x*''| / (24 x*^(3/2)) with x* = v^2 / q'^2
            const double bend = std::abs(6.0 * p2 * p2 / std::abs(p1) - 2.0 * std::copysign(third, p1)) /
                                (24.0 * velocity_limit);
            if (std::isfinite(bend)) chord[static_cast<std::size_t>(i)] = std::cbrt(bend);
        }
    }
    std::vector<double> points = spread_points(s, opening, grid, root, sawtooth, chord, duration, path_dof);
    const auto budget = static_cast<double>(std::min(kOptimumPoints, kOptimumValues / path_dof));
    // Parts no finer than the path parameter can tell apart (see kLeastRestPart).
    const double least =
        kLeastRestPart * std::numeric_limits<double>::epsilon() * std::max(std::abs(s[0]), std::abs(s[g - 1]));
    // About each junction of a cruise and an arc, parts of h there, growing by kRestGrading away
    // from it up to the spacing the densities set.
    if (std::isfinite(v2)) {
        std::vector<double> junctions;
        for (std::size_t k = 0; k + 1 < turn_q.size(); ++k) {
            const double qa = turn_q[k], qb = turn_q[k + 1];
            if (!(std::abs(qb - qa) > v2 / a)) continue;
            const double sign = qb >= qa ? 1.0 : -1.0;
            for (const double level : {qa + sign * 0.5 * v2 / a, qb - sign * 0.5 * v2 / a}) {
                // q runs monotonically from qa to qb: bracketed by the segment's samples, then halved.
                double lo = turn_s[k], hi = turn_s[k + 1];
                for (Eigen::Index i = turn_after[k]; i < turn_after[k + 1]; ++i) {
                    if (sign * (q(i, 0) - level) < 0.0) {
                        lo = s[i];
                    } else {
                        hi = s[i];
                        break;
                    }
                }
                for (int it = 0; it < 60 && hi - lo > 0.0; ++it) {
                    const double mid = 0.5 * (lo + hi);
                    if (mid <= lo || mid >= hi) break;
                    (sign * (path.eval(mid, 0)[0] - level) < 0.0 ? lo : hi) = mid;
                }
                junctions.push_back(0.5 * (lo + hi));
            }
        }
        const double per_junction = kOptimumJunctionShare * kOptimumLossTolerance * duration /
                                    static_cast<double>(std::max<std::size_t>(1, junctions.size()));
        std::vector<double> extra;
        for (const double at : junctions) {
            const double slope = std::abs(path.eval(at, 1)[0]);
            const double x = v2 / (slope * slope), bend = 2.0 * a / slope;
            const double h = std::max(least, std::sqrt(4.0 * x * std::sqrt(x) * per_junction / bend));
            if (!std::isfinite(h)) continue;
            for (const double side : {-1.0, 1.0}) {
                double offset = 0.5 * h, step = h;
                for (;;) {
                    const double here = at + side * offset;
                    const auto next = std::upper_bound(points.begin(), points.end(), here);
                    if (next == points.begin() || next == points.end() || *next - *(next - 1) <= step) break;
                    if (here - *(next - 1) > least && *next - here > least) extra.push_back(here);
                    offset += step;
                    step *= kRestGrading;
                }
            }
        }
        // Within the points allowed, or not at all.
        if (static_cast<double>(points.size() + extra.size()) <= budget) {
            points.insert(points.end(), extra.begin(), extra.end());
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
        }
    }
    drop_indistinct(points, grid, least);
    out = Eigen::Map<const Eigen::VectorXd>(points.data(), static_cast<Eigen::Index>(points.size()));
    return out.size() > base;
}

// What the pacing joint alone does not show of where the envelope's timing loses (see
// envelope_grid): another joint whose acceleration along the envelope, q'' x + q' x'/2, comes
// within kEnvelopeNearLimit of its limit loses to one path acceleration per interval as the pacing
// joint does (see optimum_grid), by |q'| |x''| h / 2 of its acceleration at a gridpoint, x'' the
// envelope's own. A joint far tighter than the others paces almost everywhere, but where it
// nearly stops another joint takes over, and the tight joint is still held at its limit there:
// the grid read from the pacing joint alone was coarsest right there, and the timing crept through
// the stop far below the envelope (measured on 14-joint paths of 200 waypoints with one joint's
// limits 100 and 1,000 times tighter: 0.65 s of 356 lost about one stop, +0.21 % over a converged
// fine-grid reference; elsewhere a 300,000-point grid 0.6 % longer than the 53,000 points the
// other rules left). At a sample where joint `pacer` holds the envelope at x with `pace` (see
// squared_pace) and |q'| |x''| = `spread`, `root` (sqrt(D)) and `sawtooth` are raised to each
// such joint's; `d` and `dd` hold q' and q'' of all joints there.
void raise_held_joints(const Eigen::VectorXd& acceleration_limits, int pacer, const SquaredPace& pace, double x,
                       double spread, const Eigen::VectorXd& d, const Eigen::VectorXd& dd, double& root,
                       double& sawtooth) {
    // x' and |x''| of the pacing joint's x* = f / q'^2.
    const double p1 = d[pacer], p2 = dd[pacer];
    const double slope = (pace.f1 - 2.0 * pace.f * p2 / p1) / (p1 * p1), bend = spread / std::abs(p1);
    for (Eigen::Index j = 0; j < d.size(); ++j) {
        const double a = acceleration_limits[j];
        if (j == pacer || !std::isfinite(a) || !(std::abs(dd[j] * x + 0.5 * d[j] * slope) >= kEnvelopeNearLimit * a)) {
            continue;
        }
        const double held = std::abs(d[j]) * bend;
        if (!std::isfinite(held)) continue;
        root = std::max(root, std::sqrt(held / (8.0 * a * std::sqrt(x))));
        sawtooth = std::max(sawtooth, held / (2.0 * a));
    }
}

// For a path of several joints no timing is faster at any point than each joint's own fastest
// one (see optimum_grid): a joint's fastest timing is the greatest of its timings point by point,
// and any timing of the path times each joint. So x <= min_j x*_j, and the duration of that
// envelope bounds the optimum from below. Where one joint sets the pace over most of the path (a
// joint far tighter than the others), or all joints nearly stop together (the ringing of a path
// out and back at uneven knots), the fastest timing follows the envelope almost everywhere, and
// one path acceleration per interval follows it only on a grid spread by the pacing joint's D, as
// optimum_grid spreads it for one joint (measured: 0.3-12 % over fine-grid references on the
// grid the other rules leave). That grid, with D read for the joint that holds the envelope at
// each sample (and for the joints it holds near their limits, see raise_held_joints); false where
// a limit is zero, the `current` duration is within kOptimumLossTolerance of the bound already, or
// the grid would be no finer than `grid`.
// - Where the pacing joint cruises, its acceleration is not at the limit and the loss there is
//   the chord's (E, as in optimum_grid). D counted there still paid where the points suffice
//   (paths of 80-120 waypoints within the budget: 0.02-0.06 % over the bound with it, 0.06-0.085 %
//   without), but where they run short it took most of them from the stops, where the time is
//   lost (14 joints, 200 waypoints: 0.154 % over the bound with it, 0.069 % without, on the same
//   number of points). There it is thinned (see kEnvelopeCruiseShare).
// - The jump of the path acceleration at a gridpoint moves each joint's acceleration by |q'|
//   times it, and where the pacing joint cruises the joint nearest its acceleration limit per
//   |q'| may be another: the floor keeps the jump within the pacing joint's limit and within
//   twice every joint's (one not at its limit has room on both sides). With D left out where the
//   pacing joint cruises and its floor alone, the grid lost to the one before it (2.4 % over the
//   bound against 0.065 % with every joint's); with every joint's jump held to its limit, not
//   twice it, 14 joints at 200 waypoints ended up to 0.04 % longer.
bool envelope_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity_limits,
                   const Eigen::VectorXd& acceleration_limits, const Eigen::VectorXd& grid, double current,
                   const Eigen::VectorXd& current_grid, double gate, Eigen::VectorXd& out) {
    const int dof = path.dof();
    if (grid.size() < 2 || !(velocity_limits.minCoeff() > 0.0 && acceleration_limits.minCoeff() > 0.0)) return false;
    std::vector<Eigen::Index> opening;
    const Eigen::VectorXd s = optimum_samples(path, grid, opening);
    const Eigen::Index g = s.size();
    // Two sweeps over the samples, each joint's values taken as they come: the samples of all
    // joints at once would be several times the grid this returns. The first finds each joint's
    // turnarounds (q there, with the path's ends, and the first sample after each).
    Eigen::VectorXd q(dof), d(dof), dd(dof), d_next(dof), dd_next(dof);
    std::vector<std::vector<double>> turn_q(static_cast<std::size_t>(dof));
    std::vector<std::vector<Eigen::Index>> turn_after(static_cast<std::size_t>(dof));
    path.eval_all(s[0], q, d, dd);
    for (int j = 0; j < dof; ++j) {
        turn_q[static_cast<std::size_t>(j)] = {q[j]};
        turn_after[static_cast<std::size_t>(j)] = {0};
    }
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        path.eval_all(s[i + 1], q, d_next, dd);
        for (int j = 0; j < dof; ++j) {
            if (!(d[j] * d_next[j] < 0.0)) continue;
            turn_q[static_cast<std::size_t>(j)].push_back(
                path.eval(turnaround(path, j, s[i], s[i + 1], d[j] < 0.0), 0)[j]);
            turn_after[static_cast<std::size_t>(j)].push_back(i + 1);
        }
        d.swap(d_next);
    }
    for (int j = 0; j < dof; ++j) {
        turn_q[static_cast<std::size_t>(j)].push_back(q[j]);
        turn_after[static_cast<std::size_t>(j)].push_back(g);
    }
    // The second: at each sample the joint with the least x*, its sqrt(D) and |q'| |x*''| / (2 a)
    // (q''' from the sample interval after it, none at the last), and the bound's duration.
    std::vector<double> root(static_cast<std::size_t>(g), 0.0), sawtooth(static_cast<std::size_t>(g), 0.0);
    std::vector<double> chord(static_cast<std::size_t>(g), 0.0);
    std::vector<unsigned char> cruising(static_cast<std::size_t>(g), 0);
    std::vector<std::size_t> segment(static_cast<std::size_t>(dof), 0);
    double duration = 0.0, root_x_before = 0.0;
    Eigen::VectorXd q_next(dof);
    path.eval_all(s[0], q, d, dd);
    for (Eigen::Index i = 0; i < g; ++i) {
        if (i + 1 < g) path.eval_all(s[i + 1], q_next, d_next, dd_next);
        // `steepest`: the largest |q'| / a over the joints, whose acceleration the sawtooth of the
        // path acceleration moves the most against its limit.
        double least = kInf, spread = 0.0, pace_a = kInf, bend = 0.0, pace_slope = 0.0, steepest = 0.0;
        bool cruise = false;
        int pacer = -1;
        SquaredPace pacer_pace{0.0, 0.0, 0.0};
        for (int j = 0; j < dof; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            const double a = acceleration_limits[j], v2 = velocity_limits[j] * velocity_limits[j];
            if (std::isfinite(a)) steepest = std::max(steepest, std::abs(d[j]) / a);
            std::size_t& at = segment[uj];
            while (at + 2 < turn_after[uj].size() && i >= turn_after[uj][at + 1]) ++at;
            const double p1 = d[j], p2 = dd[j];
            if (p1 == 0.0 || !(std::isfinite(a) || std::isfinite(v2))) continue;
            const double qa = turn_q[uj][at], qb = turn_q[uj][at + 1];
            const double sign = qb >= qa ? 1.0 : -1.0;
            const double d1 = std::max(0.0, sign * (q[j] - qa)), d2 = std::max(0.0, sign * (qb - q[j]));
            const SquaredPace pace = squared_pace(v2, a, sign, d1, d2, p1, p2);
            const double x = pace.f / (p1 * p1);
            if (!(x < least)) continue;
            least = x;
            pace_a = a;
            pacer = j;
            pacer_pace = pace;
            const double third = i + 1 < g ? (dd_next[j] - p2) / (s[i + 1] - s[i]) : 0.0;
            spread = pace_spread(pace, p1, p2, third);
            cruise = pace.f == v2;
            pace_slope = std::abs(p1);
            // E = |x*''| / (24 x*^(3/2)) with x* = v^2 / q'^2, as in optimum_grid
            bend = cruise ? std::abs(6.0 * p2 * p2 / std::abs(p1) - 2.0 * std::copysign(third, p1)) /
                                (24.0 * velocity_limits[j])
                          : 0.0;
        }
        if (least > 0.0 && std::isfinite(least) && std::isfinite(spread) && std::isfinite(pace_a)) {
            const auto ui = static_cast<std::size_t>(i);
            root[ui] = std::sqrt(spread / (8.0 * pace_a * std::sqrt(least)));
            // The sawtooth |x*''| h / 2 of the path acceleration: within the pacing joint's limit,
            // and within twice the limit of every joint (see above).
            sawtooth[ui] = spread / pace_slope * std::max(pace_slope / pace_a, 0.5 * steepest) / 2.0;
            raise_held_joints(acceleration_limits, pacer, pacer_pace, least, spread, d, dd, root[ui], sawtooth[ui]);
            cruising[ui] = cruise;
            if (std::isfinite(bend)) chord[ui] = std::cbrt(bend);
        }
        const double root_x = std::sqrt(std::min(least, kLargestBound));
        if (i > 0 && root_x_before + root_x > 0.0) duration += 2.0 * (s[i] - s[i - 1]) / (root_x_before + root_x);
        root_x_before = root_x;
        if (i + 1 < g) q.swap(q_next), d.swap(d_next), dd.swap(dd_next);
    }
    // A timing already that near it is left as it is (judged as optimum_grid judges it), and one
    // far above it only where the grid it was found on would lose more than `gate` budgets
    // following the envelope (see kEnvelopeGap).
    if (!(duration > 0.0) || current <= duration * kInnerLimits * (1.0 + kOptimumLossTolerance)) return false;
    if (current > duration * (1.0 + kEnvelopeGap)) {
        // The loss D l per unit of s (see optimum_grid) at the parts l of `current_grid`.
        double loss = 0.0;
        Eigen::Index at = 0;
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            while (at + 2 < current_grid.size() && current_grid[at + 1] <= s[i]) ++at;
            const double r = std::max(root[static_cast<std::size_t>(i)], root[static_cast<std::size_t>(i + 1)]);
            loss += r * r * (current_grid[at + 1] - current_grid[at]) * (s[i + 1] - s[i]);
        }
        if (!(loss > gate * kOptimumLossTolerance * duration)) return false;
    }
    // Where the points run short, D is thinned where the pacing joint cruises, as far as needed
    // for the rest to fit, but to kEnvelopeCruiseShare of it at most.
    bool short_of_points = false;
    std::vector<double> points = spread_points(s, opening, grid, root, sawtooth, chord, duration, dof,
                                               &short_of_points, kEnvelopeStarvedShare);
    if (short_of_points && std::find(cruising.begin(), cruising.end(), 1) != cruising.end()) {
        std::vector<double> thinned(root.size());
        const auto spread_at = [&](double share, bool& still_short) {
            for (std::size_t i = 0; i < root.size(); ++i) thinned[i] = cruising[i] ? share * root[i] : root[i];
            return spread_points(s, opening, grid, thinned, sawtooth, chord, duration, dof, &still_short,
                                 kEnvelopeStarvedShare);
        };
        bool still_short = false;
        points = spread_at(kEnvelopeCruiseShare, still_short);
        if (!still_short) {
            double lo = kEnvelopeCruiseShare, hi = 1.0;
            for (int it = 0; it < kEnvelopeCruiseSteps; ++it) {
                const double mid = 0.5 * (lo + hi);
                std::vector<double> tried = spread_at(mid, still_short);
                if (still_short) {
                    hi = mid;
                } else {
                    lo = mid;
                    points.swap(tried);
                }
            }
        }
    }
    drop_indistinct(points, grid,
                    kLeastRestPart * std::numeric_limits<double>::epsilon() * std::max(std::abs(s[0]), std::abs(s[g - 1])));
    out = Eigen::Map<const Eigen::VectorXd>(points.data(), static_cast<Eigen::Index>(points.size()));
    return out.size() > grid.size();
}

// A path whose waypoints lie on a line (within kLineTolerance of its extent) moves every joint
// in proportion, q(s) = q_0 + d t(s), t the spline through the waypoints' positions along d: as
// one joint t with the tightest of the joints' limits over |d_j|. Empty for any other path.
std::optional<SplineInterpolator> line_path(const SplineInterpolator& path, const Eigen::VectorXd& velocity_limits,
                                            const Eigen::VectorXd& acceleration_limits, double& velocity_limit,
                                            double& acceleration_limit) {
    // Most paths are told apart by three points: the ends and the middle knot.
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::VectorXd start = path.eval(knots[0], 0);
    const Eigen::VectorXd middle = path.eval(knots[knots.size() / 2], 0) - start;
    const Eigen::VectorXd end = path.eval(knots[knots.size() - 1], 0) - start;
    const Eigen::VectorXd& longer = middle.squaredNorm() > end.squaredNorm() ? middle : end;
    const double reach = longer.squaredNorm();
    if (!(reach > 0.0) || !std::isfinite(reach)) return std::nullopt;
    for (const Eigen::VectorXd* p : {&middle, &end}) {
        if ((*p - p->dot(longer) / reach * longer).norm() > 1e-3 * std::sqrt(reach)) return std::nullopt;
    }
    const Eigen::MatrixXd w = path.eval(knots, 0);
    const Eigen::Index n = w.rows();
    Eigen::Index far = 0;
    for (Eigen::Index i = 1; i < n; ++i) {
        if ((w.row(i) - w.row(0)).squaredNorm() > (w.row(far) - w.row(0)).squaredNorm()) far = i;
    }
    const Eigen::RowVectorXd d = w.row(far) - w.row(0);
    const double extent = d.norm();
    if (!(extent > 0.0) || !std::isfinite(extent)) return std::nullopt;
    Eigen::VectorXd t(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::RowVectorXd offset = w.row(i) - w.row(0);
        t[i] = offset.dot(d) / (extent * extent);
        if ((offset - t[i] * d).cwiseAbs().maxCoeff() > kLineTolerance * extent) return std::nullopt;
    }
    velocity_limit = kInf;
    acceleration_limit = kInf;
    for (Eigen::Index j = 0; j < d.size(); ++j) {
        const double share = std::abs(d[j]);
        if (!(share > 0.0)) continue;
        velocity_limit = std::min(velocity_limit, velocity_limits[j] / share);
        acceleration_limit = std::min(acceleration_limit, acceleration_limits[j] / share);
    }
    return SplineInterpolator(path.knots(), t);
}

}  // namespace

Eigen::VectorXd propose_gridpoints(const SplineInterpolator& path, double max_error, int min_points) {
    if (!std::isfinite(max_error) || max_error <= 0.0) {
        throw InvalidArgumentError("propose_gridpoints: max_error must be a positive finite number, got " +
                                   py::repr(max_error));
    }
    if (min_points < 2) {
        throw InvalidArgumentError("propose_gridpoints: min_points must be at least 2, got " +
                                   std::to_string(min_points));
    }
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size();
    const int min_pieces = static_cast<int>((min_points - 1 + (n - 2)) / (n - 1));
    std::vector<int> pieces(static_cast<std::size_t>(n - 1));
    Eigen::VectorXd curvature_here = path.eval(knots[0], 2).cwiseAbs();
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const Eigen::VectorXd curvature_next = path.eval(knots[k + 1], 2).cwiseAbs();
        // q'' is linear on a piece, so its largest magnitude sits at an end.
        const double curvature = std::max(curvature_here.maxCoeff(), curvature_next.maxCoeff());
        const double h = knots[k + 1] - knots[k];
        const double needed = std::ceil(h * std::sqrt(curvature / (8.0 * max_error)));
        pieces[static_cast<std::size_t>(k)] =
            std::max(min_pieces, static_cast<int>(std::min(needed, 1e7)));
        curvature_here = curvature_next;
    }
    return subdivide(knots, pieces);
}

void setup_logging(const std::string& level) {
    spdlog::level::level_enum value;
    if (level == "DEBUG") {
        value = spdlog::level::debug;
    } else if (level == "INFO") {
        value = spdlog::level::info;
    } else if (level == "WARNING") {
        value = spdlog::level::warn;
    } else if (level == "ERROR") {
        value = spdlog::level::err;
    } else if (level == "CRITICAL") {
        value = spdlog::level::critical;
    } else {
        throw InvalidArgumentError("setup_logging: unknown level " + py::quote(level));
    }
    g_log_threshold.store(value);
}

TOPPRA::TOPPRA(ConstraintList constraints, SplineInterpolator path, Parametrizer /*parametrizer*/)
    : path_(std::make_shared<const SplineInterpolator>(std::move(path))),
      constraints_(std::move(constraints)) {
    combine_limits(constraints_, path_->dof(), velocity_limits_, acceleration_limits_);
    gridpoints_ = propose_gridpoints(*path_);
}

bool TOPPRA::solve_fastest(Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) const {
    const Eigen::VectorXd velocity_limits = velocity_limits_ * kInnerLimits;
    const Eigen::VectorXd acceleration_limits = acceleration_limits_ * kInnerLimits;
    // Declared before the solver, which holds the buffers, so that it runs after the solver is gone.
    const TrimPathSamples trim;
    StageSolver solver(*path_, velocity_limits, acceleration_limits);
    grid = gridpoints_;
    // Kept per thread, see PathSamples; each is set in full before it is read.
    PathSamples& buffers = thread_path_samples();
    std::vector<unsigned char>& guarded = buffers.guarded;
    std::vector<double>& check_points = buffers.check_points;
    std::vector<unsigned char>& check_count = buffers.check_count;
    // No interval of a grid put in place afresh carries a guard or check points yet.
    const auto unmark = [&] {
        const auto intervals = static_cast<std::size_t>(grid.size() - 1);
        guarded.assign(intervals, 0);
        check_points.assign(intervals * kMaxCheckPoints, 0.0);
        check_count.assign(intervals, 0);
    };
    unmark();
    Eigen::VectorXd x;
    UnsetDoubles& excess = buffers.excess;
    UnsetDoubles& where = buffers.where;
    std::vector<int>& pieces = buffers.pieces;
    std::vector<unsigned char>& dirty = buffers.dirty;
    std::vector<unsigned char>& newly_guarded = buffers.newly_guarded;
    std::vector<unsigned char>& x_changed = buffers.x_changed;
    int slack_rounds = 0;
    double first_loss = 0.0;  // as the first slack estimated it, on the first grid
    double first_slowdown = 1.0;  // of the path's speed, see StageSolver::slowdown
    bool smooth_rough = false;    // a rough path that turns little per waypoint, see kSmoothTurning
    // The grid before a round, its timing and what its intervals carry (guards, check points):
    // a round that does not pay puts all of them back, so later cuts inherit the right ones.
    Eigen::VectorXd kept_grid, kept_x;
    std::vector<unsigned char> kept_guarded, kept_count;
    std::vector<double> kept_points;
    const auto keep = [&] {
        kept_grid = grid;
        kept_x = x;
        kept_guarded = guarded;
        kept_points = check_points;
        kept_count = check_count;
    };
    const auto put_back = [&] {
        grid = std::move(kept_grid);
        x = std::move(kept_x);
        guarded.swap(kept_guarded);
        check_points.swap(kept_points);
        check_count.swap(kept_count);
    };
    // The slack's own pieces before the carried-loss cuts, with the grid kept: should the finer
    // grid find no timing, those cuts alone stand.
    bool uncut_kept = false;
    std::vector<int> plain_pieces;
    // The first grid's pieces cut evenly where its slack reads beyond kRoughGate (see kRoughPieces),
    // from the first solve's x and bounds. Where the aim passes the cap, the cap's own points are
    // taken only if `share_cap`; either way the return says the aim passed it. `turned` is how far
    // the path's direction turns over the first grid (StageSolver::turning).
    const auto even_cut = [&](std::vector<int>& pieces, bool share_cap, double turned) {
        const std::size_t m = pieces.size();
        bool passed = false;
        // The cap on the cut's points, lower where the first grid is fine for the path's bends (see
        // kRoughPoints).
        const std::size_t most_points =
            turned < kRoughCoarseTurning * static_cast<double>(m) ? kRoughFinePoints : kRoughPoints;
        // Parts per interval on average; where that is not whole, the intervals take the
        // whole numbers below and above it in turn, so that the cut keeps to its points.
        double share = std::clamp(static_cast<double>(most_points) / static_cast<double>(m),
                                  static_cast<double>(kMinRoughPieces), static_cast<double>(kRoughPieces));
        // The arcs that leave and reach the rest ends (see kRestArcFactor), each within a
        // quarter of the grid: from the start as long as the timing climbs below the
        // controllable bound, up to the end from where it last did.
        const UnsetDoubles& bound = solver.controllable();
        const auto below = [&](std::size_t k) {
            return x[static_cast<Eigen::Index>(k)] < bound[k] * (1.0 - 1e-9);
        };
        const std::size_t quarter = m / 4;
        std::size_t first_arc_end = 1;  // past the start's arc
        while (first_arc_end < quarter && below(first_arc_end + 1)) ++first_arc_end;
        std::size_t last_arc_start = m - 2;  // before the end's arc
        while (quarter > 1 && last_arc_start > m - quarter && !below(last_arc_start)) --last_arc_start;
        const std::size_t arc_intervals = (first_arc_end - 1) + (m - 2 - last_arc_start);
        // The aim is worked out only where it can fit within the cap. On a short walk (see
        // kRoughRestTurning) the arcs' finer parts count towards it.
        int arc_factor = kRestArcFactor;
        if (kRoughPieces * m <= most_points) {
            double rest_points = static_cast<double>(kRoughRestPoints);
            std::size_t parts = m;
            std::size_t fewest = kRoughPieces;
            if (turned < kRoughRestTurning) {
                arc_factor = kShortRestArcFactor;
                const double longer = turned / kRoughRestTurning;
                rest_points *= longer;
                parts += static_cast<std::size_t>(
                    std::lround((arc_factor - 1) * static_cast<double>(arc_intervals) * (1.0 - longer)));
                fewest = kShortRoughPieces;
            }
            const auto wanted = static_cast<std::size_t>(kRoughTurnPoints * turned + rest_points);
            const std::size_t aimed = std::max(fewest, (wanted + parts - 1) / parts);
            if (aimed * m <= most_points) {
                share = static_cast<double>(aimed);
            } else {
                passed = true;
                if (share_cap) {
                    // The cap's points, the arcs' finer parts counted in.
                    const std::size_t counted = m + static_cast<std::size_t>(arc_factor - 1) * arc_intervals;
                    share = std::max(share, static_cast<double>(most_points) / static_cast<double>(counted));
                }
            }
        }
        const auto floor = [share](std::size_t i) {
            const auto at = [share](std::size_t k) { return std::llround(share * static_cast<double>(k)); };
            return static_cast<int>(at(i) - at(i - 1));
        };
        for (std::size_t i = 1; i + 1 < m; ++i) pieces[i] = std::max(pieces[i], floor(i));
        for (const std::size_t end : {std::size_t{0}, m - 1}) {
            if (pieces[end] > 0) pieces[end] = -kRestPieces;
        }
        const auto arc = [&](std::size_t i) { pieces[i] = std::max(pieces[i], floor(i) * arc_factor); };
        for (std::size_t i = 1; i < first_arc_end; ++i) arc(i);
        for (std::size_t i = m - 2; i > last_arc_start; --i) arc(i);
        return passed;
    };
    // A path the even cut leaves out for its slowdown alone, or a walk whose aim passes the cap (see
    // kRoughPieces): the first grid and its even cut, tried once the rounds are done.
    Eigen::VectorXd first_grid;
    std::vector<int> slowed_pieces;
    Eigen::Index slowed_size = 0;
    bool cap_tried = false;
    const auto keep_first_cut = [&](std::vector<int> first_pieces, bool share_cap, double turned) {
        first_grid = grid;
        slowed_pieces = std::move(first_pieces);
        even_cut(slowed_pieces, share_cap, turned);
        // About the points the cut gives (a rest end's grading counted as one part).
        slowed_size = 1;
        for (const int p : slowed_pieces) slowed_size += std::max(p, 1);
    };
    bool slack_saw_grid = false;  // the last slack judged the grid and x the rounds end on
    for (;;) {
        slack_saw_grid = false;
        // The first grid is cut almost everywhere, and its overshoot would only tighten what the
        // cutting is judged by.
        if (!solver.solve(grid, guarded, check_points, check_count, x, excess, where, slack_rounds > 0)) {
            if (!uncut_kept) return false;
            uncut_kept = false;
            put_back();
            cut_intervals(grid, guarded, check_points, check_count, plain_pieces);
            continue;
        }
        // Where the grid costs time, cut it first: the solution on the finer grid is the one
        // whose overshoot matters. The velocity limit's curvature shows fully only on a grid
        // fine enough for the acceleration limits: it gets a second look.
        if (slack_rounds == kMaxSlackRounds) break;
        const auto slack = [&](double velocity_tolerance) {
            return solver.slack(grid, x, slack_rounds == 0, pieces, kAccelerationSlackTolerance, 0.0,
                                velocity_tolerance);
        };
        const auto rough = [&] {
            return path_->dof() > 1 && first_loss > kRoughGate * kAccelerationSlackTolerance &&
                   first_slowdown <= kRoughSlowdown;
        };
        const auto slowed = [&] {
            return path_->dof() > 1 && first_loss > kRoughGate * kAccelerationSlackTolerance && !rough();
        };
        // One joint always takes the extra rounds (see kPlainGate).
        const auto fine = [&] { return path_->dof() == 1 || !(first_loss > kFirstGate * kAccelerationSlackTolerance); };
        bool cut = slack(fine() ? kFineSlackTolerance : kSlackTolerance);
        slack_saw_grid = true;
        if (slack_rounds == 0) {
            first_loss = solver.estimated_loss();
            if (path_->dof() > 1 && first_loss > kRoughGate * kAccelerationSlackTolerance) {
                first_slowdown = solver.slowdown(grid.size());
            }
            if (!fine()) cut = slack(kSlackTolerance);
            if ((cut && fine()) || path_->dof() == 1) {
                for (const std::size_t end : {std::size_t{0}, pieces.size() - 1}) {
                    if (pieces[end] == 1) pieces[end] = -kRestPieces, cut = true;
                }
            }
        }
        if (slack_rounds == 0 && rough()) {
            const auto waypoint_intervals = static_cast<double>(std::max<Eigen::Index>(path_->knots().size() - 1, 1));
            const double turned = solver.turning(grid.size());
            smooth_rough = turned < kSmoothTurning * waypoint_intervals;
            std::vector<int> first_pieces = pieces;
            if (even_cut(pieces, false, turned)) {
                keep_first_cut(std::move(first_pieces), true, turned);
                cap_tried = true;
            }
            cut = true;
        } else if (slack_rounds == 0 && slowed()) {
            // See kRoughSlowdown.
            keep_first_cut(pieces, false, solver.turning(grid.size()));
        }
        if (!cut) break;
        // The last cut also takes the carried acceleration loss (see kPropagatedGate), on paths
        // the extra rounds after the check points do not take up.
        const bool quiet = !(first_loss > kPropagatedFirstGate * kAccelerationSlackTolerance);
        if (slack_rounds + 1 == kMaxSlackRounds && (!quiet || path_->dof() > 1) &&
            !(first_loss > kFirstGate * kAccelerationSlackTolerance)) {
            plain_pieces = pieces;
            if (solver.propagated_cuts(grid, x, pieces, quiet ? kPropagatedQuietGate : kPropagatedGate)) {
                keep();
                uncut_kept = true;
            }
        }
        cut_intervals(grid, guarded, check_points, check_count, pieces, slack_rounds == 0 && rough());
        ++slack_rounds;
    }
    // The first grid's excess, which its solve left out (see StageSolver::solve).
    if (slack_rounds == 0) solver.excess(grid, x, excess, where);
    int round = 0;
    // Check points and guards until the limits hold between the gridpoints of the current grid.
    const auto refine = [&]() -> bool {
        for (round = 0;; ++round) {
            if (largest_within(excess, kCheckTolerance)) return true;
            if (round == kMaxRefinementRounds) {
                // Guarded stages keep the limits everywhere by construction: guard the intervals
                // that still overshoot, or all of them if that only moves the overshoot.
                for (std::size_t i = 0; i < excess.size(); ++i) {
                    if (excess[i] > kCheckTolerance) guarded[i] = 1;
                }
                if (!solver.solve(grid, guarded, check_points, check_count, x, excess, where, true)) return false;
                if (largest_within(excess, kCheckTolerance)) return true;
                std::fill(guarded.begin(), guarded.end(), 1);
                return solver.solve(grid, guarded, check_points, check_count, x, excess, where, true);
            }
            dirty.assign(excess.size(), 0);
            newly_guarded.assign(excess.size(), 0);
            for (std::size_t i = 0; i < excess.size(); ++i) {
                if (excess[i] <= kCheckTolerance) continue;
                dirty[i] = 1;
                if (check_count[i] < kMaxCheckPoints) {
                    check_points[i * kMaxCheckPoints + check_count[i]] = where[i];
                    ++check_count[i];
                } else {
                    guarded[i] = 1;
                    newly_guarded[i] = 1;
                }
            }
            // A guard changes the interval's own velocity bound too.
            solver.update_guards(grid, newly_guarded);
            if (solver.resolve(grid, dirty, x, x_changed)) {
                solver.update_excess(grid, x, x_changed, excess, where);
            } else if (!solver.solve(grid, guarded, check_points, check_count, x, excess, where, true)) {
                return false;
            }
        }
    };
    // The rules below ask for the duration of the same grid and timing more than once (before a
    // round, then again for the grid it put back): the last one timed is kept with its inputs.
    Eigen::VectorXd timed_grid, timed_x;
    double timed = 0.0;
    const auto remember = [&](const Eigen::VectorXd& s, const Eigen::VectorXd& xs, double total) {
        timed_grid = s;
        timed_x = xs;
        timed = total;
    };
    const auto duration_of = [&](const Eigen::VectorXd& s, const Eigen::VectorXd& xs) {
        const auto same = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
            return a.size() == b.size() &&
                   std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
        };
        if (same(s, timed_grid) && same(xs, timed_x)) return timed;
        double total = 0.0;
        for (Eigen::Index i = 0; i + 1 < s.size(); ++i) {
            const double taken = interval_time(s[i + 1] - s[i], xs[i], xs[i + 1]);
            if (std::isfinite(taken)) total += taken;
        }
        remember(s, xs, total);
        return total;
    };
    // The last slack summed the same times in the same order.
    if (slack_saw_grid) remember(grid, x, solver.slack_duration());
    const bool first_gate = first_loss > kFirstGate * kAccelerationSlackTolerance;
    const double unchecked_duration = first_gate ? duration_of(grid, x) : 0.0;
    if (!refine()) return false;
    // Where one path acceleration per interval overshoots (near a joint whose q' nearly
    // vanishes, or on a rough path), the check points and guards that hold the limits cost time,
    // and the rules that cut the grid, judged on the first, overshooting solution, saw little of
    // it. Judged again on the checked solution they may find much more (see kOvershootGate):
    // then cut the intervals they name and those that needed check points or guards, and solve
    // the finer grid afresh. Rest ends keep their grading. Should a finer grid find no timing,
    // the last one that did stands.
    const Eigen::Index initial_size = grid.size();
    std::vector<unsigned char> gained;  // per interval: its ends' x rose much in the last round
    const auto rounds_pay = [&]() {
        if (!first_gate) return false;
        if (path_->dof() == 1) return true;
        if (!(std::abs(duration_of(grid, x) / unchecked_duration - 1.0) <= kRefinementCost)) return true;
        const std::size_t checked = checked_intervals(check_count, guarded);
        if (static_cast<double>(checked) >= kCheckedShare * static_cast<double>(check_count.size())) return true;
        const Eigen::Index stride = std::max<Eigen::Index>(1, (grid.size() - 1) / kPlainSampledIntervals);
        return solver.sampled_acceleration_loss(grid, x, stride) > kPlainGate * kAccelerationSlackTolerance;
    };
    const int overshoot_rounds = rounds_pay() ? kMaxOvershootRounds : 0;
    // Set when a round's finer grid found no timing: the solver's samples and controllable
    // bounds are then that grid's, not those of the grid put back.
    bool samples_of_other_grid = false;
    for (int overshoot_round = 0; overshoot_round < overshoot_rounds; ++overshoot_round) {
        // The first look at the grid most paths end on is a sampled one; the rounds after it
        // need the slack in full anyway, and so does a grid short enough that the sample would
        // read all of it (the slack's own estimate is then judged by the same gate).
        const double gate = kOvershootGate * kAccelerationSlackTolerance;
        const Eigen::Index stride = (grid.size() - 1) / kSampledIntervals;
        if (overshoot_round == 0 && stride > 1 && !(solver.sampled_acceleration_loss(grid, x, stride) > gate)) break;
        solver.slack(grid, x, true, pieces, kOvershootSlackTolerance, kDriftTolerance);
        const bool measured = overshoot_round > 0;
        if (measured) {
            const double gain = duration_of(kept_grid, kept_x) / duration_of(grid, x) - 1.0;
            if (!(solver.estimated_loss() > gate) && !(gain > kRoundGain)) break;
        } else if (!(solver.estimated_loss() > gate)) {
            break;
        }
        Eigen::Index size = 1;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] < 0) pieces[i] = 1;
            if (check_count[i] > 0 || guarded[i]) pieces[i] = std::max(pieces[i], kOvershootPieces);
            if (measured && gained[i]) pieces[i] = std::max(pieces[i], 2);
            size += pieces[i];
        }
        const Eigen::Index cap = std::max({kMaxOvershootGrowth * initial_size, kOvershootPoints,
                                           kOvershootValues / static_cast<Eigen::Index>(path_->dof())});
        if (size > cap && measured) {
            // Too many for the estimate's cuts: only halve where the last round paid.
            size = 1;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                pieces[i] = gained[i] ? 2 : 1;
                size += pieces[i];
            }
        }
        if (size == grid.size() || size > cap) break;
        keep();
        cut_intervals(grid, guarded, check_points, check_count, pieces);
        if (!(solver.solve(grid, guarded, check_points, check_count, x, excess, where, true) && refine())) {
            put_back();
            samples_of_other_grid = true;
            break;
        }
        // Where x rose much at an old gridpoint, the finer grid paid: the new intervals
        // beside it are cut again next round.
        gained.assign(static_cast<std::size_t>(grid.size() - 1), 0);
        Eigen::Index at = 0;  // the old gridpoint's index in the new grid
        for (Eigen::Index i = 0; i + 1 < kept_grid.size(); ++i) {
            const Eigen::Index next = at + pieces[static_cast<std::size_t>(i)];
            const auto rose = [&](Eigen::Index old_index, Eigen::Index new_index) {
                return kept_x[old_index] > 0.0 && x[new_index] > kept_x[old_index] * (1.0 + kGainTolerance);
            };
            if (rose(i, at) || rose(i + 1, next)) {
                for (Eigen::Index k = at; k < next; ++k) gained[static_cast<std::size_t>(k)] = 1;
            }
            at = next;
        }
    }
    // Puts another grid in place (`regrid` also sets what its intervals carry) and solves it
    // afresh; the new timing is kept only if it is shorter, otherwise the grid and x before stand.
    const auto keep_if_shorter = [&](const auto& regrid) {
        const double before = duration_of(grid, x);
        keep();
        regrid();
        // A grid whose points repeat would read shorter by its empty intervals, and time nothing.
        const bool increasing = std::adjacent_find(grid.begin(), grid.end(), std::greater_equal<>()) == grid.end();
        if (!(increasing && solver.solve(grid, guarded, check_points, check_count, x, excess, where, true) && refine() &&
              duration_of(grid, x) < before)) {
            put_back();
        }
    };
    // The grid cut by `pieces`.
    const auto cut_if_shorter = [&] {
        keep_if_shorter([&] { cut_intervals(grid, guarded, check_points, check_count, pieces); });
    };
    // A path along a line, as one joint (see line_path and optimum_grid below).
    double line_velocity = velocity_limits[0], line_acceleration = acceleration_limits[0];
    std::optional<SplineInterpolator> line;
    if (path_->dof() > 1) {
        line = line_path(*path_, velocity_limits, acceleration_limits, line_velocity, line_acceleration);
    }
    // See kSmoothTurning.
    const bool smooth_cut = smooth_rough && first_loss > kPropagatedRoundGate * kAccelerationSlackTolerance && !line;
    const bool cut_again = first_gate && (path_->dof() == 1 || smooth_cut ||
                                          !(first_loss > kPropagatedRoundGate * kAccelerationSlackTolerance));
    // See kPropagatedWalkGate.
    const bool walk = path_->dof() > 1 && first_loss > kRoughGate * kAccelerationSlackTolerance &&
                      first_slowdown <= kRoughSlowdown && !smooth_rough;
    const auto carried_cut = [&] {
        pieces.assign(static_cast<std::size_t>(grid.size() - 1), 1);
        Eigen::Index size = 1;
        if (solver.propagated_cuts(grid, x, pieces, walk ? kPropagatedWalkGate : kPropagatedGate)) {
            for (const int p : pieces) size += p;
        }
        const Eigen::Index growth = smooth_cut ? kSmoothGrowth : kPropagatedGrowth;
        if (size > grid.size() && size <= growth * grid.size()) cut_if_shorter();
    };
    // The carried loss is judged from the solver's samples and bounds: never from another grid's.
    if (cut_again && !samples_of_other_grid) carried_cut();
    // See kRoughSlowdown: the even cut of the first grid, where the grid is still coarser than
    // it, kept if shorter and then given the carried-loss cut as well (on its own samples).
    if (!slowed_pieces.empty() && grid.size() < slowed_size) {
        const double before = duration_of(grid, x);
        keep();
        grid = std::move(first_grid);
        unmark();
        cut_intervals(grid, guarded, check_points, check_count, slowed_pieces, true);
        // The velocity limit's second look, as the slack rounds give it.
        const bool fine = !(first_loss > kFirstGate * kAccelerationSlackTolerance);
        bool solved = solver.solve(grid, guarded, check_points, check_count, x, excess, where, true);
        if (solved && solver.slack(grid, x, false, pieces, kAccelerationSlackTolerance, 0.0,
                                   fine ? kFineSlackTolerance : kSlackTolerance)) {
            cut_intervals(grid, guarded, check_points, check_count, pieces);
            solved = solver.solve(grid, guarded, check_points, check_count, x, excess, where, true);
        }
        if (solved && refine() && duration_of(grid, x) < before) {
            // A walk's cap is its budget of points: the carried-loss cut would go past it.
            if (!cap_tried) carried_cut();
        } else {
            put_back();
        }
    }
    if (path_->dof() == 1 && first_gate &&
        saddle_cuts(*path_, velocity_limits[0], acceleration_limits[0], grid, pieces)) {
        cut_if_shorter();
    }
    // See optimum_grid: a grid of its own, from the first one, solved afresh and kept if shorter.
    // A path along a line is one joint too (see line_path), whatever the first slack read: held
    // by the velocity limit, such paths read little there and ended up to 1.6 % over the closed
    // form on the grid the slack left.
    Eigen::VectorXd fastest_grid;
    const auto take_fastest_grid = [&] {
        grid = std::move(fastest_grid);
        unmark();
    };
    if ((path_->dof() == 1 || line) && optimum_grid(line ? *line : *path_, line_velocity, line_acceleration,
                                                    gridpoints_, path_->dof(), duration_of(grid, x), fastest_grid)) {
        keep_if_shorter(take_fastest_grid);
    }
    // Several joints, with their envelope (see envelope_grid): tried where the path's speed falls
    // far below its median somewhere (see kRoughSlowdown), not on the rough paths cut evenly,
    // whose joints share the pace at every bend and whose timing the envelope cannot lead.
    const double envelope_gate = first_slowdown > kStopSlowdown ? kStopGate : kEnvelopeGate;
    if (path_->dof() > 1 && !line && first_gate && first_slowdown > kRoughSlowdown &&
        envelope_grid(*path_, velocity_limits, acceleration_limits, gridpoints_, duration_of(grid, x), grid,
                      envelope_gate, fastest_grid)) {
        keep_if_shorter(take_fastest_grid);
    }
    const bool finite = square_roots(x, path_velocities);
    if (module_logs(spdlog::level::debug)) {
        logging::log().debug("TOPPRA: {} gridpoints after {} refinement rounds", grid.size(), round);
    }
    return finite;
}

std::optional<ParametrizeConstAccel> TOPPRA::compute_trajectory() const {
    Eigen::VectorXd grid, sd;
    if (!solve_fastest(grid, sd)) return std::nullopt;
    try {
        ParametrizeConstAccel result(path_, std::move(grid), std::move(sd));
        if (!std::isfinite(result.duration())) return std::nullopt;
        return result;
    } catch (const InvalidArgumentError&) {
        return std::nullopt;  // the path velocity vanishes inside the path: no timing reaches the end
    }
}

void TOPPRAsd::set_desired_duration(double duration) {
    if (!std::isfinite(duration)) {
        throw InvalidArgumentError("TOPPRAsd: desired duration must be finite, got " + py::repr(duration));
    }
    desired_duration_ = duration;
}

std::optional<ParametrizeConstAccel> TOPPRAsd::compute_trajectory() const {
    std::optional<ParametrizeConstAccel> fastest = TOPPRA::compute_trajectory();
    if (!fastest || !desired_duration_ || !(*desired_duration_ > fastest->duration())) return fastest;
    const double scale = fastest->duration() / *desired_duration_;
    return ParametrizeConstAccel(path_ptr(), fastest->gridpoints(), fastest->path_velocities() * scale);
}

}  // namespace tarvelkin::toppra

