// The viewer's scene, panel, joint display and controls, and coordinate frames, on the two-arm
// fixture (joints in file order j_b, j_a, j_free, j_c, j_d).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utility>
#include <vector>
#include <numbers>

#include "tarvelkin/core/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/visualizer/viewer_fixture.hpp"

namespace tarvelkin {
namespace {

using scene_server::GuiKind;
using test_support::ViewerTest;

// L_ee of the fixture: j_a turns link1 (1 m) about z at 0.5 m height, j_b turns link2 (0.5 m to L_ee).
Eigen::Vector3d expected_l_ee(double a, double b) {
    // The second term turns by a + b because link2 rides on link1, so j_a's angle adds to j_b's.
    // With both at zero the hand is at (1.5, 0, 0.5).
    return Eigen::Vector3d(std::cos(a) + 0.5 * std::cos(a + b), std::sin(a) + 0.5 * std::sin(a + b), 0.5);
}

TEST_F(ViewerTest, JointOrderIsFileOrderAndSlidersFollowTheLimitRules) {
    auto viewer = make_viewer();
    EXPECT_EQ(viewer->joint_names(), (std::vector<std::string>{"j_b", "j_a", "j_free", "j_c", "j_d"}));
    struct Case {
        const char* joint;
        double min, max, initial;
    };
    // The start value is the middle of the slider's range: j_b gets (-1.0 + 0.1) / 2 = -0.45 and
    // j_d gets (-2.0 - 0.5) / 2 = -1.25, so a range without zero still starts inside itself.
    const Case cases[] = {
        {"j_b", -1.0, 0.1, -0.45},                             // 0.1 is not above 0.1
        {"j_a", -0.1, 1.0, 0.45},                              // -0.1 is not below -0.1
        {"j_free", -std::numbers::pi, std::numbers::pi, 0.0},  // no limits
        {"j_c", 0.0, 1.0, 0.5},
        {"j_d", -2.0, -0.5, -1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joint);
        const auto w = widget(*viewer, c.joint, "Joint Control");
        EXPECT_EQ(w.kind, GuiKind::Slider);
        EXPECT_DOUBLE_EQ(w.min, c.min);
        EXPECT_DOUBLE_EQ(w.max, c.max);
        EXPECT_DOUBLE_EQ(w.step, DEFAULT_SLIDER_STEP);
        EXPECT_NEAR(w.value, c.initial, 1e-12);
    }
}

TEST_F(ViewerTest, ConstructionBuildsTheStaticSceneAndThePanelInOrder) {
    auto viewer = make_viewer({.dark_theme = false});
    auto& server = viewer->server();
    EXPECT_EQ(server.node_kind("/grid"), "grid");
    EXPECT_EQ(server.node_kind("/ground"), "box");
    EXPECT_EQ(server.node_pose("/ground")->position.z(), DEFAULT_GROUND_OFFSET);
    EXPECT_EQ(server.node_kind("/light1"), "point_light");
    EXPECT_EQ(server.node_pose("/light2")->position, Eigen::Vector3d(2.0, -2.0, 2.0));
    // Light names count from 1, so a node at index 0 would mean the numbering had shifted.
    EXPECT_FALSE(server.node_kind("/light0"));
    for (const char* link : {"base_link", "link1", "link2", "L_ee", "link3", "R_ee"}) {
        EXPECT_EQ(server.node_kind(std::string("/robot/") + link), "group") << link;
    }
    EXPECT_EQ(server.node_kind("/robot/link2/visual_0"), "mesh");
    EXPECT_EQ(server.node_kind("/robot/link1/visual_0"), "cylinder");
    // With default options the visual shapes are loaded and the collision shapes are not; the mesh
    // switch test below turns both around.
    EXPECT_FALSE(server.node_kind("/robot/base_link/collision_0"));

    std::vector<std::string> folders;
    // The suffix packs the open or closed state into the label, so a single list comparison checks
    // folder order and expansion together.
    for (const auto& w : server.gui_widgets())
        if (w.kind == GuiKind::Folder) folders.push_back(w.label + (w.expanded ? "+" : "-"));
    EXPECT_EQ(folders, (std::vector<std::string>{"Joint Control-", "Reset+", "Coordinate Frames-", "Theme+"}));
    std::vector<std::string> frame_buttons;
    // Matching on the parent's id keeps out widgets of other folders. The expected names follow on
    // to link4 and link5, which the scene check above does not look at.
    for (const auto& w : server.gui_widgets())
        if (w.parent_id == widget(*viewer, "Coordinate Frames").id) frame_buttons.push_back(w.label);
    EXPECT_EQ(frame_buttons, (std::vector<std::string>{"base_link", "link1", "link2", "L_ee", "link3", "R_ee", "link4", "link5"}));

    // Light theme at start; ticking "Dark Theme" switches the theme.
    EXPECT_FALSE(server.dark_mode());
    EXPECT_EQ(widget(*viewer, "Dark Theme", "Theme").value, 0.0);
    set_widget(*viewer, "Dark Theme", true, "Theme");
    EXPECT_TRUE(viewer->dark_theme());
    EXPECT_TRUE(server.dark_mode());
}

// The expected hand position is the one for zero angles, although the sliders start mid-range: a
// new viewer's model stays at zero until a pose is set. At the slider values 0.45 and -0.45 the
// hand's x would be about 1.40, not 1.5.
TEST_F(ViewerTest, MeshSwitchesChooseWhatTheRobotShows) {
    auto without = make_viewer({.load_meshes = false, .load_collision_meshes = true});
    EXPECT_FALSE(without->server().node_kind("/robot/link2/visual_0"));
    EXPECT_EQ(without->server().node_kind("/robot/base_link/collision_0"), "box");
    // Link transforms stay available without meshes.
    EXPECT_TRUE(link_position(*without, "L_ee").isApprox(expected_l_ee(0.0, 0.0)));
}

TEST_F(ViewerTest, SetJointPosPosesTheRobotAndTheSlidersAndRecordsTheHands) {
    auto viewer = make_viewer();
    Eigen::VectorXd q(5);
    // Values go in viewer order, with j_b ahead of j_a, while expected_l_ee takes j_a first; hence
    // the swapped arguments (0.7, -0.3) below.
    q << -0.3, 0.7, 1.0, 0.2, -1.0;  // j_b, j_a, j_free, j_c, j_d
    viewer->set_joint_pos(q);
    EXPECT_EQ(viewer->slider_values(), (std::vector<double>{-0.3, 0.7, 1.0, 0.2, -1.0}));
    EXPECT_TRUE(link_position(*viewer, "L_ee").isApprox(expected_l_ee(0.7, -0.3), 1e-12));
    // The link node in the scene carries the same pose.
    EXPECT_TRUE(viewer->server().node_pose("/robot/L_ee")->position.isApprox(expected_l_ee(0.7, -0.3), 1e-12));
    // R_ee hangs 0.3 m from the j_free axis, so 1 rad swings it to about (0.252, -0.162, 0.2). The
    // other joints do not enter into it.
    EXPECT_TRUE(link_position(*viewer, "R_ee").isApprox(Eigen::Vector3d(0.3 * std::sin(1.0), -0.3 * std::cos(1.0), 0.2), 1e-12));
    ASSERT_EQ(viewer->lee_positions().size(), 1u);
    EXPECT_TRUE(viewer->lee_positions()[0].isApprox(expected_l_ee(0.7, -0.3), 1e-12));

    // Passing false poses the robot without recording the hands, so the path keeps its single
    // point while the sliders still move.
    viewer->set_joint_pos(Eigen::VectorXd::Zero(5), false);
    EXPECT_EQ(viewer->lee_positions().size(), 1u);
    EXPECT_EQ(viewer->slider_values(), std::vector<double>(5, 0.0));
}

TEST_F(ViewerTest, BadConfigurationsChangeNothing) {
    auto viewer = make_viewer();
    const auto before = viewer->slider_values();
    Eigen::VectorXd nan = Eigen::VectorXd::Zero(5);
    nan(1) = std::nan("");
    // Too short, too long and non-finite vectors must be refused before anything is applied. The
    // zero vectors are wrapped in VectorXd because Zero() yields an expression type, and a braced
    // list needs one common element type.
    for (const Eigen::VectorXd& q : {Eigen::VectorXd(Eigen::VectorXd::Zero(3)), Eigen::VectorXd(Eigen::VectorXd::Zero(6)), nan}) {
        EXPECT_THROW(viewer->set_joint_pos(q), InvalidArgumentError);
    }
    EXPECT_EQ(viewer->slider_values(), before);
    EXPECT_TRUE(viewer->lee_positions().empty());

    // A map must hold every viewer joint; extra names are ignored.
    JointMap map{{"j_a", 0.5}, {"j_b", 0.0}, {"j_free", 0.0}, {"j_c", 0.0}, {"other", 9.0}};
    // A try block is used instead of EXPECT_THROW so that the message can be read: it has to name
    // the joint that is absent from the map.
    try {
        viewer->set_joint_positions(map);
        ADD_FAILURE() << "a missing joint was accepted";
    } catch (const KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("j_d"), std::string::npos);
    }
    // The four joints the map did hold must not have been applied before the missing one was
    // noticed.
    EXPECT_EQ(viewer->slider_values(), before);
    map.insert_or_assign("j_d", -0.7);
    viewer->set_joint_positions(map);
    EXPECT_EQ(viewer->slider_values(), (std::vector<double>{0.0, 0.5, 0.0, 0.0, -0.7}));
}

TEST_F(ViewerTest, SliderMovesPoseTheRobotAndZeroPositionZeroesEverything) {
    auto viewer = make_viewer();
    set_widget(*viewer, "j_a", 0.6, "Joint Control");
    // The pose is built from every slider: j_b still at its start value -0.45.
    EXPECT_TRUE(link_position(*viewer, "L_ee").isApprox(expected_l_ee(0.6, -0.45), 1e-12));
    EXPECT_TRUE(viewer->lee_positions().empty());  // a slider move records no path point
    // A browser value beyond the range is clamped to it.
    set_widget(*viewer, "j_a", 7.0, "Joint Control");
    // Index 1 is j_a, whose range ends at 1.0, so the 7.0 sent above arrives as 1.0.
    EXPECT_DOUBLE_EQ(viewer->slider_values()[1], 1.0);

    click(*viewer, "Zero Position", "Reset");
    // j_d's range (-2, -0.5) excludes zero; it is zeroed all the same, slider and pose.
    EXPECT_EQ(viewer->slider_values(), std::vector<double>(5, 0.0));
    EXPECT_TRUE(viewer->urdf().cfg().isZero());
    // Unlike a slider move, the button records the hands, which makes this the first path point.
    EXPECT_EQ(viewer->lee_positions().size(), 1u);
}

TEST_F(ViewerTest, FrameButtonsShowOneFollowingFrame) {
    auto viewer = make_viewer();
    auto& server = viewer->server();
    EXPECT_FALSE(viewer->current_frame());
    // Posing the robot while no frame is chosen must not create one.
    viewer->set_joint_pos(Eigen::VectorXd::Zero(5));
    EXPECT_FALSE(server.node_kind("/L_ee_frame"));

    click(*viewer, "L_ee", "Coordinate Frames");
    EXPECT_EQ(viewer->current_frame(), "L_ee");
    // This has to be an ASSERT, since the next lines dereference the node's pose and an absent
    // node would have none.
    ASSERT_EQ(server.node_kind("/L_ee_frame"), "frame");
    EXPECT_TRUE(server.node_pose("/L_ee_frame")->position.isApprox(expected_l_ee(0.0, 0.0)));
    EXPECT_TRUE(server.node_pose("/L_ee_frame")->wxyz.isApprox(Eigen::Vector4d(1, 0, 0, 0)));

    // A pose change moves the shown frame.
    Eigen::VectorXd q = Eigen::VectorXd::Zero(5);
    // A quarter turn of j_a with j_b at zero carries the hand from (1.5, 0, 0.5) to (0, 1.5, 0.5).
    q(1) = std::numbers::pi / 2;  // j_a
    viewer->set_joint_pos(q);
    EXPECT_TRUE(server.node_pose("/L_ee_frame")->position.isApprox(expected_l_ee(std::numbers::pi / 2, 0.0), 1e-12));
    // Quaternions are in w, x, y, z order and hold the cosine and sine of half the angle: a turn
    // of pi/2 gives about (0.707, 0, 0, 0.707).
    const Eigen::Vector4d half_turn_z(std::cos(std::numbers::pi / 4), 0, 0, std::sin(std::numbers::pi / 4));
    EXPECT_TRUE(server.node_pose("/L_ee_frame")->wxyz.isApprox(half_turn_z, 1e-12));

    click(*viewer, "R_ee", "Coordinate Frames");
    // Choosing another link removes the earlier frame's node, so at most one frame is in the
    // scene.
    EXPECT_FALSE(server.node_kind("/L_ee_frame"));
    EXPECT_EQ(server.node_kind("/R_ee_frame"), "frame");
    click(*viewer, "R_ee", "Coordinate Frames");  // no toggle: it stays shown
    EXPECT_EQ(viewer->shown_frames(), std::vector<std::string>{"R_ee"});
    EXPECT_EQ(server.node_kind("/R_ee_frame"), "frame");
}

TEST_F(ViewerTest, DisplayTestReadsDisplayThenWayland) {
    struct Case {
        const char* display;
        const char* wayland;
        bool expected;
    };
    // An empty variable counts as unset, and either variable with text in it is enough. The case
    // with an empty DISPLAY and a set WAYLAND_DISPLAY checks that the first does not end the
    // search.
    const Case cases[] = {{nullptr, nullptr, false}, {"", nullptr, false}, {":0", nullptr, true}, {nullptr, "wayland-0", true},
                          {"", "wayland-0", true},   {"", "", false}};
    for (const auto& c : cases) {
        // A null pointer stands for an unset variable and must not reach setenv, so it goes to
        // unsetenv. The final 1 overwrites what the previous case left.
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(RobotVisualizer::_can_show_gui(), c.expected) << (c.display ? c.display : "unset") << " / " << (c.wayland ? c.wayland : "unset");
    }
    // The environment belongs to the whole process, so values left here would reach tests that run
    // later in it.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

TEST_F(ViewerTest, BannerCarriesTheServedAddressAndABadUrdfFailsBeforeIt) {
    // Capture starts before construction because that is when the banner is printed. The url is
    // copied out, as the viewer ends with the inner block.
    testing::internal::CaptureStdout();
    std::string url;
    {
        auto viewer = make_viewer();
        url = viewer->url();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\x1b[1;33mOPEN THE FOLLOWING LINK IN YOUR BROWSER: " + url + " \x1b[0m\n"), std::string::npos) << out;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the port after it varies.
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);

    // A URDF that cannot be shown ends construction before the address is announced.
    testing::internal::CaptureStdout();
    EXPECT_THROW(make_viewer({}, "/nonexistent/robot.urdf"), FileNotFoundError);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("OPEN THE FOLLOWING LINK"), std::string::npos);
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tarvelkin_viewer_bad_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"empty.urdf", ""}, {"cut.urdf", "<robot name=\"r\"><link name=\"a\">"}, {"no_robot.urdf", "<thing/>"}}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the viewer reads it.
        std::ofstream(dir / name) << text;
        testing::internal::CaptureStdout();
        EXPECT_ANY_THROW(make_viewer({}, (dir / name).string())) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("OPEN THE FOLLOWING LINK"), std::string::npos) << name;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ViewerTest, QuiloOneShowsEveryLinkAndActuatedJoint) {
    auto viewer = make_viewer({}, std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/quilo.urdf");
    EXPECT_EQ(viewer->joint_names().size(), 48u);
    EXPECT_EQ(viewer->joint_names().front(), "B_wheel_j1");
    // A tree of 53 links has 52 joints, so four of them are not among the 48 joint names.
    EXPECT_EQ(viewer->urdf().link_map().size(), 53u);
    for (const auto& [name, link] : viewer->urdf().link_map()) EXPECT_TRUE(viewer->server().node_kind("/robot/" + name)) << name;
}

}  // namespace
}  // namespace tarvelkin
