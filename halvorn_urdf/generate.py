#!/usr/bin/env python3
"""Writes the robot descriptions of quilo-1, quilo-rc1 and quilo-rc2.

Every file under robots/humanoid/<entry>/ is generated from the compact descriptions below:
    python3 generate.py            write all files
    python3 generate.py --check    also print the design checks (clearance, pairs, reach)

The three models share one layout and differ in a few dimensions. Each entry gets
  quilo.urdf                    collision from boxes, cylinders and spheres
  quilo.collision_spheres.urdf  collision from a few spheres per link (the fast model)
  quilo.srdf                    link pairs whose collision checks are pointless

Frames: the root link `base_link` sits on the floor, x forward, y left, z up. Every joint frame
is parallel to the base frame at the zero configuration, so a joint's axis is its direction in
the base frame; the arms hang straight down at zero.

The right side is the mirror image of the left side in the x-z plane. A joint whose mirror sign
is -1 (arm joints 1, 2, 3, 5) takes the opposite value on the right for a mirror-image pose, one
whose sign is +1 (arm joints 4, 6, 7, the fingers) the same value. For rotation axes that means
a_right = -sign * M a_left with M = diag(1, -1, 1), and limits negated and swapped where sign is -1.

Pure Python standard library (no numpy), so it runs wherever the repository is checked out.
"""

from __future__ import annotations

import math
import random
import sys
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE / "robots" / "humanoid"

# ----------------------------------------------------------------------------------------------
# Small 3D algebra (rotations as 3x3 row tuples)


def mat_mul(a, b):
    return tuple(tuple(sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)) for i in range(3))


def mat_vec(a, v):
    return tuple(a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2] for i in range(3))


def transpose(a):
    return tuple(tuple(a[j][i] for j in range(3)) for i in range(3))


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    return math.sqrt(dot(a, a))


IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def axis_angle(axis, angle):
    x, y, z = axis
    c, s = math.cos(angle), math.sin(angle)
    t = 1.0 - c
    return (
        (c + x * x * t, x * y * t - z * s, x * z * t + y * s),
        (y * x * t + z * s, c + y * y * t, y * z * t - x * s),
        (z * x * t - y * s, z * y * t + x * s, c + z * z * t),
    )


def rpy_matrix(rpy):
    r, p, y = rpy
    return mat_mul(axis_angle((0, 0, 1), y), mat_mul(axis_angle((0, 1, 0), p), axis_angle((1, 0, 0), r)))


def log3(R):
    """Rotation vector of R (angle in [0, pi])."""
    tr = R[0][0] + R[1][1] + R[2][2]
    c = max(-1.0, min(1.0, (tr - 1.0) / 2.0))
    angle = math.acos(c)
    w = (R[2][1] - R[1][2], R[0][2] - R[2][0], R[1][0] - R[0][1])
    if angle < 1e-9:
        return scale(w, 0.5)
    if math.pi - angle < 1e-6:
        # Near a half turn: the axis from the diagonal.
        axis = [math.sqrt(max(0.0, (R[i][i] + 1.0) / 2.0)) for i in range(3)]
        k = max(range(3), key=lambda i: axis[i])
        for i in range(3):
            if i != k and R[k][i] + R[i][k] < 0:
                axis[i] = -axis[i]
        return scale(tuple(axis), angle)
    return scale(w, angle / (2.0 * math.sin(angle)))


MIRROR = (1.0, -1.0, 1.0)


def mirror_point(p):
    return (p[0], -p[1], p[2])


def mirror_rpy(rpy):
    # M R(rpy) M with M = diag(1, -1, 1) is Rz(-yaw) Ry(pitch) Rx(-roll).
    return (-rpy[0], rpy[1], -rpy[2])


def solve(A, b):
    """Solves A x = b (A square, list of lists) by Gaussian elimination with partial pivoting."""
    n = len(A)
    M = [list(A[i]) + [b[i]] for i in range(n)]
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(M[r][col]))
        M[col], M[piv] = M[piv], M[col]
        d = M[col][col]
        for r in range(col + 1, n):
            f = M[r][col] / d
            if f:
                for c in range(col, n + 1):
                    M[r][c] -= f * M[col][c]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (M[r][n] - sum(M[r][c] * x[c] for c in range(r + 1, n))) / M[r][r]
    return x


# ----------------------------------------------------------------------------------------------
# Model description


@dataclass
class Shape:
    kind: str  # "sphere", "box", "cylinder"
    size: tuple  # sphere (r,), box (sx, sy, sz), cylinder (r, length) along local z
    xyz: tuple = (0.0, 0.0, 0.0)
    rpy: tuple = (0.0, 0.0, 0.0)
    material: str = "grey"

    def mirrored(self):
        return Shape(self.kind, self.size, mirror_point(self.xyz), mirror_rpy(self.rpy), self.material)


@dataclass
class Link:
    name: str
    visuals: list = field(default_factory=list)
    collisions: list = field(default_factory=list)  # plain primitive shapes
    spheres: list = field(default_factory=list)  # (center xyz, radius)


@dataclass
class Joint:
    name: str
    kind: str  # "revolute", "prismatic", "fixed"
    parent: str
    child: str
    xyz: tuple
    rpy: tuple = (0.0, 0.0, 0.0)
    axis: tuple = (0.0, 0.0, 1.0)
    lower: float = 0.0
    upper: float = 0.0
    velocity: float = 0.0
    effort: float = 0.0


@dataclass
class Dims:
    """The dimensions that tell the models apart (metres)."""

    entry: str
    robot_type: str
    torso_j1_z: float  # hip-lift pitch joint above the floor
    knee: tuple  # torso_j2 from torso_j1 (x, z)
    hip: tuple  # torso_j3 from torso_j2 (x, z)
    shoulder: tuple  # L_arm_j1 from torso_j3 (x, y, z)
    shoulder_dy: float  # L_arm_j2 from L_arm_j1, outwards
    upper_arm: tuple  # (j2 -> j3, j3 -> j4), downwards
    forearm: tuple  # (j4 -> j5, j5 -> j6), downwards
    palm: float  # wrist (j6, j7) -> L_ee, downwards
    neck: float  # head_j1 above torso_j3
    chest_half_width: float
    arm_radius: float  # upper-arm sphere radius; the forearm is a little thinner
    initial: dict  # model's initial configuration (arms and torso)
    bench: list  # benchmark configurations 1 and 2 (0 is all zero)
    targets: dict  # global IK targets


ARM_SIGNS = {1: -1, 2: -1, 3: -1, 4: 1, 5: -1, 6: 1, 7: 1}

# Left-arm joints: axis, limits, velocity, effort. Positive j1 raises the arm forwards,
# positive j2 brings it inwards, negative j4 bends the elbow forwards.
ARM_JOINTS = {
    1: ((0.0, -1.0, 0.0), (-2.0, 3.0), 3.14, 80.0),
    2: ((-1.0, 0.0, 0.0), (-1.75, 0.6), 3.14, 80.0),
    3: ((0.0, 0.0, 1.0), (-2.0, 2.0), 3.84, 40.0),
    4: ((0.0, 1.0, 0.0), (-2.4, 0.1), 3.84, 40.0),
    5: ((0.0, 0.0, 1.0), (-2.9, 2.9), 3.84, 15.0),
    6: ((0.0, 1.0, 0.0), (-1.4, 1.4), 3.84, 15.0),
    7: ((1.0, 0.0, 0.0), (-0.8, 0.8), 3.84, 15.0),
}

ARM_JOINT_NAMES = [f"{s}_arm_j{i}" for s in "LR" for i in range(1, 8)]
TORSO_JOINT_NAMES = ["torso_j1", "torso_j2", "torso_j3"]
HEAD_JOINT_NAMES = ["head_j1", "head_j2", "head_j3"]
HAND_JOINTS = ["th_j0", "ff_j1", "mf_j1", "rf_j1", "lf_j1", "th_j1", "ff_j2", "mf_j2", "rf_j2", "lf_j2", "th_j2"]
HAND_JOINT_NAMES = [f"{s}_{j}" for s in "LR" for j in HAND_JOINTS]
WHEEL_JOINT_NAMES = ["B_wheel_j1", "R_wheel_j1", "L_wheel_j1", "B_wheel_j2", "R_wheel_j2", "L_wheel_j2"]
# Default locking of the motion manager: head, hands, torso and base; the 14 arm joints move.
DEFAULT_LOCKED = HEAD_JOINT_NAMES + HAND_JOINT_NAMES + TORSO_JOINT_NAMES + WHEEL_JOINT_NAMES
# The benchmark runner locks head, hands and base; the torso moves too.
BENCH_LOCKED = HEAD_JOINT_NAMES + HAND_JOINT_NAMES + WHEEL_JOINT_NAMES


def bench_config(vals):
    """Arm and torso configuration from the left-arm values j1..j7 and the torso values."""
    left, torso = vals
    q = {}
    for i, v in enumerate(left, start=1):
        q[f"L_arm_j{i}"] = v
        q[f"R_arm_j{i}"] = ARM_SIGNS[i] * v if v else 0.0
    for i, v in enumerate(torso, start=1):
        q[f"torso_j{i}"] = v
    return q


QUILO_1 = Dims(
    entry="quilo_1",
    robot_type="quilo-1",
    torso_j1_z=0.42,
    knee=(0.10, 0.28),
    hip=(-0.10, 0.30),
    shoulder=(0.0, 0.20, 0.30),
    shoulder_dy=0.06,
    upper_arm=(0.12, 0.18),
    forearm=(0.12, 0.16),
    palm=0.10,
    neck=0.45,
    chest_half_width=0.15,
    arm_radius=0.05,
    initial=bench_config(((0.064, 0, 0, 0, 0, 0, 0), (0, 0, 0))),
    bench=[
        bench_config(((0.2, 0.1, 0.0, -0.5, 0.0, 0.1, 0.0), (0.0, 0.0, 0.0))),
        bench_config(((0.5, 0.3, 0.2, -1.0, 0.1, 0.2, 0.0), (0.1, 0.0, 0.05))),
    ],
    targets={"L_ee": (0.4, 0.25, 1.0), "R_ee": (0.4, -0.25, 1.0)},
)

QUILO_RC1 = Dims(
    entry="quilo_rc1",
    robot_type="quilo-rc1",
    torso_j1_z=0.40,
    knee=(0.10, 0.27),
    hip=(-0.10, 0.30),
    shoulder=(0.0, 0.22, 0.29),
    shoulder_dy=0.07,
    upper_arm=(0.12, 0.19),
    forearm=(0.12, 0.18),
    palm=0.11,
    neck=0.44,
    chest_half_width=0.16,
    arm_radius=0.05,
    initial=bench_config(((0, 0, 0, 0, 0, 0, 0), (0, 0, 0))),
    bench=[
        bench_config(((0.3, 0.2, 0.1, -0.6, 0.0, 0.1, 0.0), (0.0, 0.0, 0.0))),
        bench_config(((0.6, 0.4, 0.3, -1.2, 0.2, 0.3, 0.0), (0.15, 0.0, 0.1))),
    ],
    targets={"L_ee": (0.45, 0.3, 0.95), "R_ee": (0.45, -0.3, 0.95)},
)

QUILO_RC2 = Dims(
    entry="quilo_rc2",
    robot_type="quilo-rc2",
    torso_j1_z=0.42,
    knee=(0.10, 0.28),
    hip=(-0.10, 0.30),
    shoulder=(0.0, 0.21, 0.29),
    shoulder_dy=0.065,
    upper_arm=(0.12, 0.19),
    forearm=(0.12, 0.17),
    palm=0.105,
    neck=0.45,
    chest_half_width=0.155,
    arm_radius=0.05,
    initial=bench_config(((0.064, -0.3, 0.0, -1.556, 1.271, 0.0, 0.0), (0, 0, 0))),
    bench=[
        bench_config(((0.25, 0.15, 0.05, -0.55, 0.0, 0.1, 0.0), (0.0, 0.0, 0.0))),
        bench_config(((0.55, 0.35, 0.25, -1.1, 0.15, 0.25, 0.0), (0.12, 0.0, 0.08))),
    ],
    targets={"L_ee": (0.42, 0.28, 0.98), "R_ee": (0.42, -0.28, 0.98)},
)

MODELS = [QUILO_1, QUILO_RC1, QUILO_RC2]


class Robot:
    def __init__(self, dims: Dims):
        self.dims = dims
        self.links: dict[str, Link] = {}
        self.joints: list[Joint] = []

    def link(self, name, visuals=(), collisions=(), spheres=()):
        if name in self.links:
            raise ValueError(f"link {name} defined twice")
        self.links[name] = Link(name, list(visuals), list(collisions), list(spheres))
        return self.links[name]

    def joint(self, *args, **kwargs):
        self.joints.append(Joint(*args, **kwargs))

    @property
    def moving_joints(self):
        return [j for j in self.joints if j.kind != "fixed"]


def cyl_between(a, b, r, material):
    """Cylinder from point a to point b (both in the link frame), in the x-z plane or along y."""
    d = sub(b, a)
    length = norm(d)
    mid = scale(add(a, b), 0.5)
    if abs(d[1]) > 1e-9 and abs(d[0]) < 1e-9 and abs(d[2]) < 1e-9:
        rpy = (math.pi / 2, 0.0, 0.0)
    else:
        rpy = (0.0, math.atan2(d[0], d[2]), 0.0)  # tilt the z axis towards x
    return Shape("cylinder", (r, length), mid, rpy, material)


def spheres_between(a, b, r, n):
    """n spheres of radius r spread evenly from a to b."""
    if n == 1:
        return [(scale(add(a, b), 0.5), r)]
    return [(add(a, scale(sub(b, a), i / (n - 1))), r) for i in range(n)]


def build(d: Dims) -> Robot:
    rb = Robot(d)
    # -- mobile base: a round body on three steerable wheels ------------------------------------
    base_r, base_lo, base_hi = 0.27, 0.09, 0.38
    rb.link(
        "base_link",
        visuals=[Shape("cylinder", (base_r, base_hi - base_lo), (0, 0, (base_lo + base_hi) / 2), material="dark")],
        collisions=[Shape("cylinder", (base_r, base_hi - base_lo), (0, 0, (base_lo + base_hi) / 2))],
        spheres=[((0.07, 0.09, 0.25), 0.15), ((0.07, -0.09, 0.25), 0.15), ((-0.1, 0.0, 0.25), 0.15)],
    )
    wheel_r, wheel_w, steer_z = 0.075, 0.045, 0.12
    wheels = {"B": (-0.17, 0.0), "L": (0.1, 0.16), "R": (0.1, -0.16)}
    for w, (x, y) in wheels.items():
        fork, wheel = f"{w}_wheel_l1", f"{w}_wheel_l2"
        rb.link(fork, visuals=[Shape("box", (0.03, 0.07, 0.05), (0, 0, 0.0), material="dark")])
        wheel_shape = Shape("cylinder", (wheel_r, wheel_w), (0, 0, 0), (math.pi / 2, 0, 0), "black")
        rb.link(wheel, visuals=[wheel_shape], collisions=[wheel_shape], spheres=[((0, 0, 0), wheel_r)])
        rb.joint(f"{w}_wheel_j1", "revolute", "base_link", fork, (x, y, steer_z), axis=(0, 0, 1),
                 lower=-2.618, upper=2.618, velocity=3.0, effort=30.0)
        rb.joint(f"{w}_wheel_j2", "revolute", fork, wheel, (0.0, 0.0, wheel_r - steer_z), axis=(0, 1, 0),
                 lower=-6.283, upper=6.283, velocity=20.0, effort=40.0)

    # -- torso: three pitch joints (ankle, knee, hip of a lifting leg) ------------------------
    kx, kz = d.knee
    hx, hz = d.hip
    rb.link(
        "torso_l1",
        visuals=[cyl_between((0, 0, 0), (kx, 0, kz), 0.08, "white")],
        collisions=[cyl_between((0, 0, 0), (kx, 0, kz), 0.08, "white")],
        spheres=spheres_between((0.01, 0, 0.03), (kx - 0.01, 0, kz - 0.03), 0.085, 2),
    )
    rb.link(
        "torso_l2",
        visuals=[cyl_between((0, 0, 0), (hx, 0, hz), 0.1, "white")],
        collisions=[cyl_between((0, 0, 0), (hx, 0, hz), 0.1, "white")],
        spheres=spheres_between((-0.01, 0, 0.04), (hx + 0.01, 0, hz - 0.04), 0.105, 2),
    )
    sx, sy, sz = d.shoulder
    cw = d.chest_half_width
    chest_top = sz + 0.08
    # Chest: wide at the shoulders, narrower below them so the upper arms can swing inwards.
    waist = sz - 0.15
    rb.link(
        "torso_l3",
        visuals=[Shape("box", (0.2, 2 * cw, chest_top - waist), (-0.02, 0, (chest_top + waist) / 2), material="white"),
                 Shape("box", (0.18, 2 * cw - 0.1, waist - 0.02), (-0.02, 0, (waist + 0.02) / 2), material="white")],
        collisions=[Shape("box", (0.2, 2 * cw, chest_top - waist), (-0.02, 0, (chest_top + waist) / 2)),
                    Shape("box", (0.18, 2 * cw - 0.1, waist - 0.02), (-0.02, 0, (waist + 0.02) / 2))],
        spheres=[
            ((-0.01, 0.0, 0.10), 0.11),
            ((-0.02, cw - 0.1, sz - 0.07), 0.1),
            ((-0.02, -(cw - 0.1), sz - 0.07), 0.1),
            ((-0.01, 0.0, sz + 0.01), 0.12),
        ],
    )
    rb.joint("torso_j1", "revolute", "base_link", "torso_l1", (0, 0, d.torso_j1_z), axis=(0, 1, 0),
             lower=-0.4, upper=0.9, velocity=1.0, effort=400.0)
    rb.joint("torso_j2", "revolute", "torso_l1", "torso_l2", (kx, 0, kz), axis=(0, 1, 0),
             lower=-1.2, upper=1.2, velocity=1.0, effort=400.0)
    rb.joint("torso_j3", "revolute", "torso_l2", "torso_l3", (hx, 0, hz), axis=(0, 1, 0),
             lower=-0.6, upper=0.6, velocity=1.0, effort=300.0)

    # -- head: yaw, pitch, roll ---------------------------------------------------------------
    rb.link("head_l1", visuals=[Shape("cylinder", (0.04, 0.06), (0, 0, 0.03), material="dark")])
    rb.link("head_l2")
    head_c, head_r = (0.02, 0.0, 0.12), 0.11
    rb.link(
        "head_l3",
        visuals=[Shape("sphere", (head_r,), head_c, material="white"),
                 Shape("box", (0.02, 0.16, 0.05), (head_c[0] + 0.095, 0, head_c[2] + 0.01), material="black")],
        collisions=[Shape("sphere", (head_r,), head_c)],
        spheres=[(head_c, head_r)],
    )
    rb.joint("head_j1", "revolute", "torso_l3", "head_l1", (0, 0, d.neck), axis=(0, 0, 1),
             lower=-1.4, upper=1.4, velocity=2.0, effort=8.0)
    rb.joint("head_j2", "revolute", "head_l1", "head_l2", (0, 0, 0.06), axis=(0, 1, 0),
             lower=-0.5, upper=0.8, velocity=2.0, effort=8.0)
    rb.joint("head_j3", "revolute", "head_l2", "head_l3", (0, 0, 0), axis=(1, 0, 0),
             lower=-0.4, upper=0.4, velocity=2.0, effort=8.0)

    # -- arms and hands -----------------------------------------------------------------------
    for side in "LR":
        add_arm(rb, d, side)
    return rb


def add_arm(rb: Robot, d: Dims, side: str):
    left = side == "L"
    m = (lambda p: p) if left else mirror_point
    ms = (lambda s: s) if left else (lambda s: s.mirrored())
    r_up = d.arm_radius
    r_fore = d.arm_radius - 0.005
    u1, u2 = d.upper_arm
    f1, f2 = d.forearm
    p = f"{side}_arm"

    def arm_joint(i, parent, child, xyz):
        axis, (lo, hi), vel, eff = ARM_JOINTS[i]
        if not left:
            s = ARM_SIGNS[i]
            axis = tuple(-s * MIRROR[k] * axis[k] + 0.0 for k in range(3))
            if s < 0:
                lo, hi = -hi, -lo
        rb.joint(f"{p}_j{i}", "revolute", parent, child, m(xyz), axis=axis, lower=lo, upper=hi,
                 velocity=vel, effort=eff)

    dy = d.shoulder_dy
    # Shoulder pitch housing, sitting on the chest.
    rb.link(f"{p}_l1",
            visuals=[ms(cyl_between((0, 0.0, 0), (0, dy - 0.01, 0), 0.055, "dark"))],
            collisions=[ms(cyl_between((0, 0.0, 0), (0, dy - 0.01, 0), 0.055, "dark"))],
            spheres=[(m((0.0, dy / 2, 0.0)), 0.055)])
    # Shoulder roll housing.
    rb.link(f"{p}_l2",
            visuals=[ms(Shape("sphere", (0.055,), (0, 0, -0.01), material="white"))],
            collisions=[ms(Shape("sphere", (0.055,), (0, 0, -0.01)))],
            spheres=[(m((0.0, 0.0, -0.01)), 0.055)])
    # Upper arm below the yaw joint, down to the elbow.
    rb.link(f"{p}_l3",
            visuals=[ms(cyl_between((0, 0, 0.03), (0, 0, -u2 + 0.01), r_up - 0.005, "white"))],
            collisions=[ms(cyl_between((0, 0, 0.03), (0, 0, -u2 + 0.04), r_up - 0.005, "white"))],
            spheres=[(m((0.0, 0.0, -0.03)), r_up), (m((0.0, 0.0, -u2 + 0.07)), r_up)])
    # Elbow and the forearm part above the forearm roll joint.
    rb.link(f"{p}_l4",
            visuals=[ms(Shape("sphere", (r_up,), (0, 0, 0), material="dark")),
                     ms(cyl_between((0, 0, 0), (0, 0, -f1), r_fore, "white"))],
            collisions=[ms(cyl_between((0, 0, 0.02), (0, 0, -f1 + 0.02), r_up, "white"))],
            spheres=[(m((0.0, 0.0, 0.0)), r_up), (m((0.0, 0.0, -f1 + 0.03)), r_fore)])
    # Forearm below the roll joint, down to the wrist.
    rb.link(f"{p}_l5",
            visuals=[ms(cyl_between((0, 0, 0), (0, 0, -f2 + 0.02), r_fore - 0.005, "white"))],
            collisions=[ms(cyl_between((0, 0, -0.01), (0, 0, -f2 + 0.04), r_fore - 0.005, "white"))],
            spheres=[(m((0.0, 0.0, -0.04)), r_fore - 0.005), (m((0.0, 0.0, -f2 + 0.05)), r_fore - 0.005)])
    # Wrist pitch cross, too small to collide by itself.
    rb.link(f"{p}_l6", visuals=[ms(Shape("sphere", (0.03,), (0, 0, 0), material="dark"))])
    # The hand: palm with the extended fingers; the finger links share its collision shapes.
    palm_len = d.palm
    hand_len = palm_len + 0.09
    rb.link(f"{p}_l7",
            visuals=[ms(Shape("box", (0.08, 0.03, palm_len + 0.01), (0, 0, -(palm_len + 0.01) / 2 - 0.01),
                              material="dark"))],
            collisions=[ms(Shape("box", (0.085, 0.035, hand_len - 0.02), (0, 0, -(hand_len - 0.02) / 2 - 0.03)))],
            spheres=[(m((0.0, 0.0, -palm_len + 0.035)), 0.045), (m((0.0, 0.0, -hand_len + 0.045)), 0.04)])

    arm_joint(1, "torso_l3", f"{p}_l1", d.shoulder)
    arm_joint(2, f"{p}_l1", f"{p}_l2", (0, dy, 0))
    arm_joint(3, f"{p}_l2", f"{p}_l3", (0, 0, -u1))
    arm_joint(4, f"{p}_l3", f"{p}_l4", (0, 0, -u2))
    arm_joint(5, f"{p}_l4", f"{p}_l5", (0, 0, -f1))
    arm_joint(6, f"{p}_l5", f"{p}_l6", (0, 0, -f2))
    arm_joint(7, f"{p}_l6", f"{p}_l7", (0, 0, 0))

    # End effector at the grasp point in front of the palm. At zero the hand hangs down with the
    # palm towards the body; with the elbow bent by -pi/2 it reaches forward, thumb up, and the
    # frame is then parallel to the base frame.
    rb.link(f"{side}_ee")
    rb.joint(f"{side}_ee_joint", "fixed", f"{p}_l7", f"{side}_ee", m((0.0, 0.0, -palm_len)),
             rpy=(0.0, math.pi / 2, 0.0))

    # Fingers: index (ff), middle (mf), ring (rf), little (lf) side by side below the palm,
    # the index finger at the thumb's side (front at zero). Positive values curl them inwards.
    curl = (-1.0, 0.0, 0.0) if left else (1.0, 0.0, 0.0)
    flex = dict(lower=-0.1, upper=1.6, velocity=3.0, effort=2.0)
    for f, x in (("ff", 0.027), ("mf", 0.009), ("rf", -0.009), ("lf", -0.027)):
        l1, l2 = f"{side}_{f}_l1", f"{side}_{f}_l2"
        seg1, seg2 = (0.045, 0.035) if f != "lf" else (0.035, 0.03)
        rb.link(l1, visuals=[Shape("box", (0.016, 0.016, seg1), (0, 0, -seg1 / 2), material="grey")])
        rb.link(l2, visuals=[Shape("box", (0.015, 0.015, seg2), (0, 0, -seg2 / 2), material="grey")])
        rb.joint(f"{side}_{f}_j1", "revolute", f"{p}_l7", l1, m((x, 0.0, -palm_len - 0.01)), axis=curl, **flex)
        rb.joint(f"{side}_{f}_j2", "revolute", l1, l2, (0.0, 0.0, -seg1), axis=curl, **flex)
        if f == "mf":
            rb.link(f"{side}_mf_tip")
            rb.joint(f"{side}_mf_tip_joint", "fixed", l2, f"{side}_mf_tip", (0.0, 0.0, -seg2))
    # Thumb: j0 swings it about the hand's long axis (opposition), j1 and j2 curl it.
    th0, th1, th2 = f"{side}_th_l0", f"{side}_th_l1", f"{side}_th_l2"
    rb.link(th0, visuals=[Shape("box", (0.02, 0.02, 0.025), (0.005, 0, -0.012), material="grey")])
    rb.link(th1, visuals=[Shape("box", (0.018, 0.018, 0.035), (0, 0, -0.0175), material="grey")])
    rb.link(th2, visuals=[Shape("box", (0.016, 0.016, 0.03), (0, 0, -0.015), material="grey")])
    rb.joint(f"{side}_th_j0", "revolute", f"{p}_l7", th0, m((0.04, -0.01, -0.035)),
             axis=(0.0, 0.0, 1.0) if left else (0.0, 0.0, -1.0), lower=-0.2, upper=1.6, velocity=3.0, effort=2.0)
    rb.joint(f"{side}_th_j1", "revolute", th0, th1, m((0.01, 0.0, -0.025)), axis=curl, **flex)
    rb.joint(f"{side}_th_j2", "revolute", th1, th2, (0.0, 0.0, -0.035), axis=curl, **flex)


# ----------------------------------------------------------------------------------------------
# Kinematics for the design checks


class Kin:
    """Forward kinematics and Jacobians of a Robot, joints addressed by name."""

    def __init__(self, rb: Robot):
        self.rb = rb
        self.by_child = {j.child: j for j in rb.joints}
        self.children: dict[str, list[Joint]] = {}
        for j in rb.joints:
            self.children.setdefault(j.parent, []).append(j)
        self.root = next(n for n in rb.links if n not in self.by_child)
        self.order = []  # joints parents first
        stack = [self.root]
        while stack:
            link = stack.pop()
            for j in self.children.get(link, []):
                self.order.append(j)
                stack.append(j.child)

    def fk(self, q: dict):
        """World pose (R, p) of every link."""
        poses = {self.root: (IDENTITY, (0.0, 0.0, 0.0))}
        for j in self.order:
            R, p = poses[j.parent]
            Rj = mat_mul(R, rpy_matrix(j.rpy)) if any(j.rpy) else R
            pj = add(p, mat_vec(R, j.xyz))
            v = q.get(j.name, 0.0)
            if j.kind == "revolute" and v:
                Rj = mat_mul(Rj, axis_angle(j.axis, v))
            elif j.kind == "prismatic" and v:
                pj = add(pj, mat_vec(Rj, scale(j.axis, v)))
            poses[j.child] = (Rj, pj)
        return poses

    def chain(self, link):
        """Moving joints from the root to link."""
        out = []
        while link in self.by_child:
            j = self.by_child[link]
            if j.kind != "fixed":
                out.append(j)
            link = j.parent
        return out[::-1]

    def joint_frames(self, q):
        """World axis and origin of every moving joint."""
        poses = self.fk(q)
        out = {}
        for j in self.rb.moving_joints:
            R, p = poses[j.parent]
            Rj = mat_mul(R, rpy_matrix(j.rpy)) if any(j.rpy) else R
            out[j.name] = (mat_vec(Rj, j.axis), add(p, mat_vec(R, j.xyz)))
        return poses, out


def collapse_map(rb: Robot, locked: list[str]):
    """Link -> the moving joint that carries it after locking (None for the world)."""
    kin = Kin(rb)
    moving = {j.name for j in rb.moving_joints} - set(locked)
    carrier = {kin.root: None}
    for j in kin.order:
        carrier[j.child] = j.name if j.name in moving else carrier[j.parent]
    return carrier


# ----------------------------------------------------------------------------------------------
# Collision pairs and the SRDF


def geometry_links(rb: Robot):
    return [n for n, l in rb.links.items() if l.spheres or l.collisions]


def adjacent_pairs(rb: Robot):
    """Pairs of links with geometry that one joint connects, looking through links without geometry."""
    has_geom = set(geometry_links(rb))
    kin = Kin(rb)
    pairs = set()

    def geom_ancestor(link):
        while link in kin.by_child:
            link = kin.by_child[link].parent
            if link in has_geom:
                return link
        return None

    for link in has_geom:
        a = geom_ancestor(link)
        if a is not None:
            pairs.add(tuple(sorted((a, link))))
    return pairs


def sample_configuration(rb: Robot, rng: random.Random):
    return {j.name: rng.uniform(j.lower, j.upper) for j in rb.moving_joints}


# Links of one arm that the joint limits keep apart: their distance stays positive over the whole
# joint range, the limits included (sampling biased to the limits, then a local descent, on the
# sphere and on the primitive geometry of every model), but at the limits they come closer than the
# local IK solver's 2 cm collision margin, so a configuration there could not start that solver.
# Random samples inside the limits rarely reach those corners, hence the explicit list.
ARM_PAIRS_KEPT_APART_BY_LIMITS = (("l1", "l3"), ("l2", "l7"), ("l3", "l5"))


def never_pairs(rb: Robot, adjacent, samples=6000, margin=0.03, seed=7):
    """Link pairs whose spheres never come closer than `margin` in random configurations.

    The body (base, wheels, torso and head) moves as one block in every locking the system uses
    except for the torso, so pairs inside it count as never colliding."""
    kin = Kin(rb)
    links = geometry_links(rb)
    body = {n for n in links if not (n.startswith("L_") or n.startswith("R_")) or "wheel" in n}
    candidates = set()
    for i, a in enumerate(links):
        for b in links[i + 1:]:
            pair = tuple(sorted((a, b)))
            if pair in adjacent:
                continue
            if a in body and b in body:
                continue
            candidates.add(pair)
    body_pairs = {tuple(sorted((a, b))) for a in body for b in body if a < b} - adjacent
    rng = random.Random(seed)
    open_pairs = set(candidates)
    spheres_of = {n: rb.links[n].spheres for n in links}
    for _ in range(samples):
        if not open_pairs:
            break
        poses = kin.fk(sample_configuration(rb, rng))
        world = {}
        for n in links:
            R, p = poses[n]
            world[n] = [(add(p, mat_vec(R, c)), r) for c, r in spheres_of[n]]
        hit = []
        for a, b in open_pairs:
            for ca, ra in world[a]:
                for cb, rbr in world[b]:
                    if norm(sub(ca, cb)) - ra - rbr < margin:
                        hit.append((a, b))
                        break
                else:
                    continue
                break
        open_pairs.difference_update(hit)
    # A pair stays checked when it or its mirror image came close: both sides get the same list.
    open_pairs = {p for p in open_pairs if tuple(sorted(map(mirror_name, p))) in open_pairs}
    kept_apart = {tuple(sorted((f"{side}_arm_{a}", f"{side}_arm_{b}")))
                  for side in "LR" for a, b in ARM_PAIRS_KEPT_APART_BY_LIMITS} & candidates
    return open_pairs | body_pairs | kept_apart


def mirror_name(name):
    if name.startswith("L_"):
        return "R_" + name[2:]
    if name.startswith("R_"):
        return "L_" + name[2:]
    return name


def active_sphere_pairs(rb: Robot, locked, disabled):
    """Active sphere pairs after locking: different carrying joints, link pair not disabled."""
    carrier = collapse_map(rb, locked)
    geoms = [(n, i) for n in rb.links for i in range(len(rb.links[n].spheres))]
    out = []
    for i, (a, ia) in enumerate(geoms):
        for b, ib in geoms[i + 1:]:
            if carrier[a] == carrier[b]:
                continue
            if tuple(sorted((a, b))) in disabled:
                continue
            out.append(((a, ia), (b, ib)))
    return out


def active_plain_pairs(rb: Robot, locked, disabled):
    carrier = collapse_map(rb, locked)
    geoms = [(n, i) for n in rb.links for i in range(len(rb.links[n].collisions))]
    out = []
    for i, (a, ia) in enumerate(geoms):
        for b, ib in geoms[i + 1:]:
            if carrier[a] == carrier[b] or tuple(sorted((a, b))) in disabled:
                continue
            out.append(((a, ia), (b, ib)))
    return out


def sphere_distances(rb: Robot, q, pairs):
    poses = Kin(rb).fk(q)
    out = []
    for (a, ia), (b, ib) in pairs:
        Ra, pa = poses[a]
        Rb, pb = poses[b]
        ca, ra = rb.links[a].spheres[ia]
        cb, rbr = rb.links[b].spheres[ib]
        dist = norm(sub(add(pa, mat_vec(Ra, ca)), add(pb, mat_vec(Rb, cb)))) - ra - rbr
        out.append((dist, a, b))
    return out


# Lower bounds of distances between convex primitives (Frank-Wolfe on the Minkowski difference;
# the support value in the current direction certifies a separating plane).


def support(shape: Shape, R, p, d):
    if shape.kind == "sphere":
        n = norm(d)
        return add(p, scale(d, shape.size[0] / n)) if n > 0 else p
    dl = mat_vec(transpose(R), d)
    if shape.kind == "box":
        h = scale(shape.size, 0.5)
        local = tuple(h[k] if dl[k] >= 0 else -h[k] for k in range(3))
    else:
        r, length = shape.size
        nxy = math.hypot(dl[0], dl[1])
        local = ((r * dl[0] / nxy, r * dl[1] / nxy) if nxy > 1e-12 else (0.0, 0.0)) + (
            length / 2 if dl[2] >= 0 else -length / 2,)
    return add(p, mat_vec(R, local))


def shape_pose(link_pose, shape: Shape):
    R, p = link_pose
    return mat_mul(R, rpy_matrix(shape.rpy)), add(p, mat_vec(R, shape.xyz))


def convex_distance(sa, pose_a, sb, pose_b, iters=400):
    Ra, pa = pose_a
    Rb, pb = pose_b
    x = sub(pa, pb)
    if norm(x) < 1e-12:
        x = (1e-6, 0.0, 0.0)
    lower = -math.inf
    for _ in range(iters):
        s = sub(support(sa, Ra, pa, scale(x, -1.0)), support(sb, Rb, pb, x))
        nx = norm(x)
        lower = max(lower, dot(x, s) / nx)
        if nx - lower < 2e-4:
            break
        dxs = sub(x, s)
        den = dot(dxs, dxs)
        if den < 1e-18:
            break
        gamma = max(0.0, min(1.0, dot(x, dxs) / den))
        x = sub(x, scale(dxs, gamma))
        if norm(x) < 1e-9:
            return -1.0  # overlapping
    return lower


def plain_distances(rb: Robot, q, pairs):
    poses = Kin(rb).fk(q)
    out = []
    for (a, ia), (b, ib) in pairs:
        sa, sb = rb.links[a].collisions[ia], rb.links[b].collisions[ib]
        dist = convex_distance(sa, shape_pose(poses[a], sa), sb, shape_pose(poses[b], sb))
        out.append((dist, a, b))
    return out


# ----------------------------------------------------------------------------------------------
# Damped least-squares reach of the benchmark targets


def reach(rb: Robot, start: dict, targets: dict, active: list[str], iters=300, damping=1e-3):
    kin = Kin(rb)
    limits = {j.name: (j.lower, j.upper) for j in rb.moving_joints}
    q = dict(start)
    idx = {n: k for k, n in enumerate(active)}
    frames = list(targets)

    def errors(poses):
        e = []
        for f in frames:
            R, p = poses[f]
            e += list(sub(targets[f], p))
            e += list(mat_vec(R, log3(mat_mul(transpose(R), IDENTITY))))
        return e

    for _ in range(iters):
        poses, jf = kin.joint_frames(q)
        e = errors(poses)
        if max(abs(v) for v in e) < 1e-6:
            break
        J = [[0.0] * len(active) for _ in range(6 * len(frames))]
        for fi, f in enumerate(frames):
            pf = poses[f][1]
            for j in kin.chain(f):
                if j.name not in idx:
                    continue
                a, o = jf[j.name]
                lin = cross(a, sub(pf, o))
                c = idx[j.name]
                for k in range(3):
                    J[6 * fi + k][c] = lin[k]
                    J[6 * fi + 3 + k][c] = a[k]
        m = len(J)
        A = [[sum(J[r][c] * J[s][c] for c in range(len(active))) + (damping if r == s else 0.0) for s in range(m)]
             for r in range(m)]
        y = solve(A, e)
        for n, c in idx.items():
            step = sum(J[r][c] * y[r] for r in range(m))
            lo, hi = limits[n]
            q[n] = min(hi, max(lo, q[n] + step))
    poses = kin.fk(q)
    res = {}
    for f in frames:
        R, p = poses[f]
        res[f] = (norm(sub(targets[f], p)), norm(log3(R)))
    return q, res


# ----------------------------------------------------------------------------------------------
# Writers


MATERIALS = {
    "white": (0.9, 0.9, 0.92, 1.0),
    "grey": (0.6, 0.6, 0.62, 1.0),
    "dark": (0.25, 0.25, 0.28, 1.0),
    "black": (0.08, 0.08, 0.08, 1.0),
}


def num(v, digits=6):
    s = f"{v:.{digits}f}".rstrip("0").rstrip(".")
    return "0" if s in ("-0", "", "-") else s


def vec(v, digits=6):
    return " ".join(num(x, digits) for x in v)


def origin(xyz, rpy):
    # Angles with all their digits: a quarter turn written as 1.570796 would tilt frames by 3e-7 rad.
    return f'<origin xyz="{vec(xyz)}" rpy="{vec(rpy, 15)}"/>'


def geometry_xml(shape: Shape):
    if shape.kind == "sphere":
        return f'<sphere radius="{num(shape.size[0])}"/>'
    if shape.kind == "box":
        return f'<box size="{vec(shape.size)}"/>'
    return f'<cylinder radius="{num(shape.size[0])}" length="{num(shape.size[1])}"/>'


def write_urdf(rb: Robot, spheres: bool) -> str:
    d = rb.dims
    kind = "collision spheres" if spheres else "primitive collision shapes"
    lines = [
        '<?xml version="1.0"?>',
        f"<!-- {d.robot_type}: wheeled dual-arm humanoid, {kind}. Generated by halvorn_urdf/generate.py;",
        "     edit the generator, not this file. -->",
        f'<robot name="{d.entry}">',
    ]
    for name, (r, g, b, a) in MATERIALS.items():
        lines.append(f'  <material name="{name}"><color rgba="{vec((r, g, b, a), 3)}"/></material>')
    for name, link in rb.links.items():
        collisions = ([Shape("sphere", (r,), c) for c, r in link.spheres] if spheres else link.collisions)
        if not link.visuals and not collisions:
            lines.append(f'  <link name="{name}"/>')
            continue
        lines.append(f'  <link name="{name}">')
        for v in link.visuals:
            lines.append(f"    <visual>{origin(v.xyz, v.rpy)}<geometry>{geometry_xml(v)}</geometry>"
                         f'<material name="{v.material}"/></visual>')
        for c in collisions:
            lines.append(f"    <collision>{origin(c.xyz, c.rpy)}<geometry>{geometry_xml(c)}</geometry></collision>")
        lines.append("  </link>")
    for j in rb.joints:
        lines.append(f'  <joint name="{j.name}" type="{j.kind}">')
        lines.append(f'    <parent link="{j.parent}"/>')
        lines.append(f'    <child link="{j.child}"/>')
        lines.append(f"    {origin(j.xyz, j.rpy)}")
        if j.kind != "fixed":
            lines.append(f'    <axis xyz="{vec(j.axis)}"/>')
            lines.append(f'    <limit lower="{num(j.lower, 3)}" upper="{num(j.upper, 3)}" '
                         f'velocity="{num(j.velocity, 3)}" effort="{num(j.effort, 3)}"/>')
        lines.append("  </joint>")
    lines.append("</robot>")
    return "\n".join(lines) + "\n"


def write_srdf(rb: Robot, adjacent, never) -> str:
    d = rb.dims
    lines = [
        '<?xml version="1.0"?>',
        f"<!-- {d.robot_type}: link pairs whose collision checks are skipped. Adjacent: one joint joins them",
        "     (looking through links without geometry). Never: they never come within 3 cm of each other",
        "     in random configurations within the limits, both belong to the body block (base, wheels,",
        "     torso, head), or they are links of one arm that the joint limits keep apart.",
        "     Generated by halvorn_urdf/generate.py. -->",
        f'<robot name="{d.entry}">',
    ]
    for a, b in sorted(adjacent):
        lines.append(f'  <disable_collisions link1="{a}" link2="{b}" reason="Adjacent"/>')
    for a, b in sorted(never):
        lines.append(f'  <disable_collisions link1="{a}" link2="{b}" reason="Never"/>')
    lines.append("</robot>")
    return "\n".join(lines) + "\n"


# ----------------------------------------------------------------------------------------------


def validate(rb: Robot):
    names = [j.name for j in rb.joints] + list(rb.links)
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise ValueError(f"{rb.dims.entry}: names used twice: {sorted(dup)}")
    expected = set(ARM_JOINT_NAMES + DEFAULT_LOCKED)
    moving = {j.name for j in rb.moving_joints}
    if moving != expected or len(rb.moving_joints) != 48:
        raise ValueError(f"{rb.dims.entry}: joint set differs: {sorted(moving ^ expected)}")
    lim = {j.name: (j.lower, j.upper) for j in rb.moving_joints}
    for n, (lo, hi) in lim.items():
        if not lo < -0.035 or not hi > 0.035:
            raise ValueError(f"{rb.dims.entry}: {n} range [{lo}, {hi}] lacks a margin around 0")
    for q in [rb.dims.initial] + rb.dims.bench:
        for n, v in q.items():
            lo, hi = lim[n]
            if not (lo + 0.035 < v < hi - 0.035):
                raise ValueError(f"{rb.dims.entry}: {n} = {v} too close to its limits [{lo}, {hi}]")


def check(rb: Robot, adjacent, never):
    d = rb.dims
    disabled = adjacent | never
    kin = Kin(rb)
    print(f"== {d.entry}")
    poses, jf = kin.joint_frames({})
    print(f"   shoulder (L_arm_j2) at {vec(jf['L_arm_j2'][1], 3)}, elbow {vec(jf['L_arm_j4'][1], 3)}, "
          f"wrist {vec(jf['L_arm_j6'][1], 3)}, L_ee {vec(poses['L_ee'][1], 3)}, "
          f"head_l1 {vec(poses['head_l1'][1], 3)}")
    pairs = active_sphere_pairs(rb, DEFAULT_LOCKED, disabled)
    ppairs = active_plain_pairs(rb, DEFAULT_LOCKED, disabled)
    print(f"   active pairs after default locking: spheres {len(pairs)}, plain {len(ppairs)}")
    for label, q in [("initial", d.initial), ("bench0", {}), ("bench1", d.bench[0]), ("bench2", d.bench[1])]:
        locked = DEFAULT_LOCKED if label == "initial" else BENCH_LOCKED
        sp = sphere_distances(rb, q, active_sphere_pairs(rb, locked, disabled))
        pl = plain_distances(rb, q, active_plain_pairs(rb, locked, disabled))
        ms, mp = min(sp), min(pl)
        print(f"   {label:8s} min clearance spheres {ms[0]:.4f} ({ms[1]}-{ms[2]}), "
              f"plain >= {mp[0]:.4f} ({mp[1]}-{mp[2]})")
    active = ARM_JOINT_NAMES + TORSO_JOINT_NAMES
    start = {n: d.initial.get(n, 0.0) for n in active}
    for label, act in (("arms+torso", active), ("arms only", ARM_JOINT_NAMES)):
        q, res = reach(rb, start, d.targets, act)
        print(f"   reach {label:10s} " + ", ".join(f"{f}: pos {e:.2e} m rot {r:.2e} rad" for f, (e, r) in res.items()))
        if label == "arms+torso":
            sp = sphere_distances(rb, q, active_sphere_pairs(rb, BENCH_LOCKED, disabled))
            ms = min(sp)
            print(f"      solution clearance {ms[0]:.4f} ({ms[1]}-{ms[2]}); "
                  + " ".join(f"{n}={q[n]:.3f}" for n in active if abs(q[n]) > 1e-3))


def main(argv):
    do_check = "--check" in argv
    for d in MODELS:
        rb = build(d)
        validate(rb)
        adjacent = adjacent_pairs(rb)
        never = never_pairs(rb, adjacent)
        folder = OUT / d.entry
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "quilo.urdf").write_text(write_urdf(rb, spheres=False))
        (folder / "quilo.collision_spheres.urdf").write_text(write_urdf(rb, spheres=True))
        (folder / "quilo.srdf").write_text(write_srdf(rb, adjacent, never))
        if do_check:
            check(rb, adjacent, never)


if __name__ == "__main__":
    main(sys.argv[1:])
