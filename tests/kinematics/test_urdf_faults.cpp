// Malformed robot descriptions: each fault is refused with the element and the cause named, and a
// file never loads with part of its collision geometry missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace kin = tarvelkin::kinematics;

namespace {

// Two links, four spheres; the arm's second collision element is the one most cases spoil.
const std::string kRobot = R"(<robot name="r">
  <link name="base"><collision><geometry><sphere radius="0.1"/></geometry></collision></link>
  <link name="arm">
    <collision><origin xyz="0 0 0.1"/><geometry><sphere radius="0.05"/></geometry></collision>
    <collision><origin xyz="0 0 0.2" rpy="0 0 0"/><geometry><sphere radius="0.04"/></geometry></collision>
    <collision><geometry><sphere radius="0.03"/></geometry></collision>
  </link>
  <joint name="shoulder" type="revolute">
    <parent link="base"/><child link="arm"/>
    <origin xyz="0 0 0.5" rpy="0 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="2" effort="3"/>
  </joint>
</robot>)";

// Changes the first occurrence and returns the edited copy. Throwing when the text is absent
// matters: a later edit to kRobot could otherwise leave a case running on the unspoiled robot,
// with nothing to show why.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture text has no '" + from + "'");
    return text.replace(at, from.size(), to);
}

// One edit to the sound robot plus the pieces of message it must produce. Since replaced() takes
// the first match, from has to be long enough to hit the intended element.
struct Fault {
    std::string label;
    std::string from, to;  // the change to kRobot
    std::vector<std::string> fragments;
};

// Passes when the load throws InvalidArgumentError with the right lead-in and all the fragments.
// Loading successfully, or throwing another standard exception, is recorded as a failure under the
// label, and the caller's loop goes on to its next case.
void expectRefused(const std::string& label, const std::string& xml, const std::vector<std::string>& fragments) {
    try {
        kin::buildModelsFromUrdfString(xml);
        ADD_FAILURE() << label << ": loaded";
    } catch (const tarvelkin::InvalidArgumentError& e) {
        const std::string message = e.what();
        // rfind with start position 0 can match nowhere but at the beginning, so this is a
        // starts-with test. The word (text) stands where a description given as a string has no
        // file name.
        EXPECT_EQ(message.rfind("Malformed URDF (text): ", 0), 0u) << label << ": " << message;
        // Fragments are searched one by one, so they may appear in any order and a case can leave
        // out the parts it does not care about.
        for (const auto& fragment : fragments) {
            EXPECT_NE(message.find(fragment), std::string::npos) << label << ": " << message;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": unexpected error kind: " << e.what();
    }
}

// The four spheres have different radii, 0.1, 0.05, 0.04 and 0.03, so this text occurs once in
// kRobot and picks out the arm's second collision. It has to stay identical to the text there,
// down to the blanks.
const std::string kSphere2 = R"(<sphere radius="0.04"/>)";
// Unique as well: the first collision's origin has no rpy, and the joint's origin has z 0.5.
const std::string kOrigin2 = R"(<origin xyz="0 0 0.2" rpy="0 0 0"/>)";
// Messages count elements from 1 within their link, whereas geometry names count from 0.
const std::string kSecond = "link 'arm', <collision> number 2: ";

}  // namespace

// The control for the cases below: if the unspoiled text did not load, their refusals would prove
// nothing about the single edit.
TEST(UrdfFaults, TheUnspoiledRobotLoadsWithAllItsGeometry) {
    const auto [model, geom] = kin::buildModelsFromUrdfString(kRobot);
    EXPECT_EQ(model.nq, 1);
    // One sphere on base and three on arm. They are stored in file order, so index 2 is the arm's
    // second one, the element that kSphere2 selects.
    ASSERT_EQ(geom.ngeoms(), 4u);
    EXPECT_EQ(std::get<kin::Sphere>(geom.geometryObjects[2].shape).radius, 0.04);
}

// Every one of these made the URDF library drop all of the arm's collisions without a word.
TEST(UrdfFaults, EveryBadCollisionElementIsRefusedNamingLinkAndElement) {
    // Most expectations include kSecond, so a message naming the wrong link or element fails the
    // case. Text that cannot be used is quoted as written, such as '0.04,', while a readable but
    // negative value is printed as a number. 1e999 is well-formed but overflows a double, which
    // puts it with the values that are not finite.
    const std::vector<Fault> faults = {
        {"trailing comma", kSphere2, R"(<sphere radius="0.04,"/>)", {kSecond + "<sphere> radius '0.04,' is not a number"}},
        {"nan radius", kSphere2, R"(<sphere radius="nan"/>)", {kSecond + "<sphere> radius 'nan' is not finite"}},
        {"inf radius", kSphere2, R"(<sphere radius="inf"/>)", {kSecond + "<sphere> radius 'inf' is not finite"}},
        {"huge radius", kSphere2, R"(<sphere radius="1e999"/>)", {kSecond + "<sphere> radius '1e999' is not finite"}},
        {"word radius", kSphere2, R"(<sphere radius="abc"/>)", {kSecond + "<sphere> radius 'abc' is not a number"}},
        {"two numbers", kSphere2, R"(<sphere radius="0.04 0.05"/>)", {kSecond + "<sphere> radius '0.04 0.05' holds 2 numbers, 1 expected"}},
        {"missing radius", kSphere2, R"(<sphere/>)", {kSecond + "<sphere> has no radius attribute"}},
        {"negative radius", kSphere2, R"(<sphere radius="-0.04"/>)", {kSecond + "<sphere> radius -0.04 is negative"}},
        {"empty geometry", "<geometry>" + kSphere2 + "</geometry>", "<geometry/>", {kSecond + "<geometry> holds no shape"}},
        {"no geometry", "<geometry>" + kSphere2 + "</geometry>", "", {kSecond + "no <geometry>"}},
        {"unsupported shape", kSphere2, R"(<capsule radius="0.04" length="0.1"/>)",
         {kSecond + "unsupported shape <capsule>"}},
        {"two shapes", kSphere2, kSphere2 + R"(<box size="1 1 1"/>)", {kSecond + "<geometry> holds more than one shape (<sphere> and <box>)"}},
        {"nan box", kSphere2, R"(<box size="nan 0.1 0.1"/>)", {kSecond + "<box> size 'nan 0.1 0.1' is not finite"}},
        {"short box", kSphere2, R"(<box size="0.1 0.1"/>)", {kSecond + "<box> size '0.1 0.1' holds 2 numbers, 3 expected"}},
        {"negative box", kSphere2, R"(<box size="0.1 -0.1 0.1"/>)", {kSecond + "<box> size [0.1, -0.1, 0.1] has a negative side"}},
        {"cylinder without length", kSphere2, R"(<cylinder radius="0.1"/>)", {kSecond + "<cylinder> has no length attribute"}},
        {"mesh without file", kSphere2, R"(<mesh scale="1 1 1"/>)", {kSecond + "<mesh> has no filename"}},
        {"mesh with a bad scale", kSphere2, R"(<mesh filename="m.stl" scale="2"/>)", {kSecond + "<mesh> scale '2' holds 1 number, 3 expected"}},
        {"nan origin", kOrigin2, R"(<origin xyz="0 nan 0.2" rpy="0 0 0"/>)", {kSecond + "<origin> xyz '0 nan 0.2' is not finite"}},
        {"bad origin rpy", kOrigin2, R"(<origin xyz="0 0 0.2" rpy="0 0 x"/>)", {kSecond + "<origin> rpy '0 0 x' is not a number"}},
        {"named element", "<collision><origin xyz=\"0 0 0.2\"", "<collision name=\"elbow_pad\"><origin xyz=\"0 0 0.2\"",
         {"link 'arm', <collision> number 2 ('elbow_pad'): "}},
    };
    for (const Fault& f : faults) {
        std::string xml = replaced(kRobot, f.from, f.to);
        // Adding a name is no fault in itself, so this case needs a second edit to provoke a
        // message. The bad radius gives the error, and the fragment checks that the element's name
        // appears beside its number.
        if (f.label == "named element") xml = replaced(xml, kSphere2, R"(<sphere radius="abc"/>)");
        expectRefused(f.label, xml, f.fragments);
    }
}

// A visual or an inertial that the URDF library cannot read makes it drop the link's collisions too.
TEST(UrdfFaults, VisualsAndInertialsThatWouldCostTheCollisionsAreRefused) {
    // Replacing this opening tag with itself plus more text inserts an element at the start of the
    // arm link, ahead of its collisions, which stay untouched.
    const std::string arm = R"(<link name="arm">)";
    // A complete inertia, so that the mass cases fail because of the mass and not because of a
    // second defect.
    const std::string inertia = R"(<inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/>)";
    const std::vector<Fault> faults = {
        {"bad visual radius", arm, arm + R"(<visual><geometry><sphere radius="abc"/></geometry></visual>)",
         {"link 'arm', <visual> number 1: <sphere> radius 'abc' is not a number"}},
        {"visual without geometry", arm, arm + "<visual/>", {"link 'arm', <visual> number 1: no <geometry>"}},
        {"nameless material", arm, arm + R"(<visual><geometry><sphere radius="1"/></geometry><material/></visual>)",
         {"link 'arm', <visual> number 1: <material> has no name"}},
        {"no mass", arm, arm + "<inertial>" + inertia + "</inertial>", {"link 'arm', <inertial>: no <mass>"}},
        {"nan mass", arm, arm + R"(<inertial><mass value="nan"/>)" + inertia + "</inertial>",
         {"link 'arm', <inertial>: <mass> value 'nan' is not finite"}},
        {"no inertia", arm, arm + R"(<inertial><mass value="1"/></inertial>)", {"link 'arm', <inertial>: no <inertia>"}},
        {"incomplete inertia", arm,
         arm + R"(<inertial><mass value="1"/><inertia ixx="1" ixz="0" iyy="1" iyz="0" izz="1"/></inertial>)",
         {"link 'arm', <inertial>: <inertia> has no ixy attribute"}},
        {"short inertial origin", arm,
         arm + R"(<inertial><origin xyz="1 2"/><mass value="1"/>)" + inertia + "</inertial>",
         {"link 'arm', <inertial>: <origin> xyz '1 2' holds 2 numbers, 3 expected"}},
    };
    // The arm's own shapes are sound in these cases; the refusal has to come from the visual or
    // the inertial alone.
    for (const Fault& f : faults) expectRefused(f.label, replaced(kRobot, f.from, f.to), f.fragments);
    // Sound ones load, with all the collisions.
    const auto [model, geom] = kin::buildModelsFromUrdfString(replaced(
        kRobot, arm,
        arm + R"(<inertial><mass value="2"/>)" + inertia +
            R"(</inertial><visual><geometry><box size="1 1 1"/></geometry><material name="grey"/></visual>)"));
    // Still four: the visual box must not be counted as collision geometry.
    EXPECT_EQ(geom.ngeoms(), 4u);
}

// The fault as found on the real robot: one sphere radius of L_arm_l4 spoiled. Loaded, the arm link
// lost its two spheres and a configuration colliding by 23 mm passed as free.
TEST(UrdfFaults, QuiloWithOneSpoiledSphereIsRefusedAndIntactQuiloKeepsEveryGeometry) {
    const std::filesystem::path path =
        std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_1/quilo.collision_spheres.urdf";
    std::ifstream in(path);
    // Stops here when the robot file cannot be opened, since the searches below would otherwise
    // work on empty text.
    ASSERT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();

    // Counts the opening tags in the raw text, independently of any XML parser, and expects one
    // geometry for each. The count relies on the file writing the tag without attributes, as a
    // named collision would not match.
    std::size_t collisions = 0;
    for (auto at = xml.find("<collision>"); at != std::string::npos; at = xml.find("<collision>", at + 1)) ++collisions;
    EXPECT_EQ(kin::buildModelsFromUrdfString(xml).second.ngeoms(), collisions);

    // Must succeed before going on: the next searches start from this position and are meaningful
    // when the link was found.
    const auto link = xml.find("<link name=\"L_arm_l4\"");
    ASSERT_NE(link, std::string::npos);
    // The inner search moves to the first collision after the link's tag, the outer one to the
    // radius that follows it. This is why the message is expected to say number 1.
    const auto radius = xml.find("radius=\"", xml.find("<collision>", link));
    // The 8 skips the characters of radius=" itself, so the search begins at the value and stops
    // at its closing quote.
    const auto value_end = xml.find('"', radius + 8);
    std::string spoiled = xml;
    // Puts a comma just before the closing quote, turning a value such as 0.05 into 0.05, with the
    // rest of the file unchanged.
    spoiled.insert(value_end, 1, ',');
    // The message is matched in two pieces around the radius, so the test does not depend on which
    // value the robot file holds.
    expectRefused("quilo-1", spoiled, {"link 'L_arm_l4', <collision> number 1: <sphere> radius '", ",' is not a number"});
}

// Covers faults in how links and joints connect and in the joints' own elements. Where several
// elements are to blame, the expected text also fixes the order in which they are listed.
TEST(UrdfFaults, StructuralFaultsNameTheElementAndTheCause) {
    const std::string shoulder_limit = R"(<limit lower="-1" upper="1" velocity="2" effort="3"/>)";
    const std::string joint_origin = R"(<origin xyz="0 0 0.5" rpy="0 0 0"/>)";
    // Replacing the closing tag with new elements plus the same tag appends them after the
    // existing links and joints, leaving those unchanged.
    const std::string end = "</robot>";
    // Two kinds of loop are kept apart. A joint from arm back to base gives both links a parent,
    // so no root remains. A loop between c and d leaves base as the root but cannot be reached
    // from it, so looking for a missing root would not reveal it.
    const std::vector<Fault> faults = {
        {"unknown parent", R"(<parent link="base"/>)", R"(<parent link="ghost"/>)",
         {"joint 'shoulder' names the unknown parent link 'ghost'"}},
        {"unknown child", R"(<child link="arm"/>)", R"(<child link="ghost"/>)",
         {"joint 'shoulder' names the unknown child link 'ghost'"}},
        {"no child", R"(<child link="arm"/>)", "", {"joint 'shoulder' has no <child link=\"...\"/>"}},
        {"closed chain", end,
         R"(<joint name="elbow" type="fixed"><parent link="base"/><child link="arm"/></joint></robot>)",
         {"link 'arm' has two parent joints, 'shoulder' and 'elbow': closed chains are not supported"}},
        {"loop to the root", end,
         R"(<joint name="back" type="fixed"><parent link="arm"/><child link="base"/></joint></robot>)",
         {"the joints ['back', 'shoulder'] form a closed loop, so the robot has no root link"}},
        {"loop off the tree", end,
         R"(<link name="c"/><link name="d"/><joint name="cd" type="fixed"><parent link="c"/><child link="d"/></joint>)"
         R"(<joint name="dc" type="fixed"><parent link="d"/><child link="c"/></joint></robot>)",
         {"the joints ['dc', 'cd'] form a closed loop"}},
        {"duplicate joint", end,
         R"(<link name="c"/><joint name="shoulder" type="fixed"><parent link="arm"/><child link="c"/></joint></robot>)",
         {"joint 'shoulder' is defined twice"}},
        {"duplicate link", end, R"(<link name="arm"/></robot>)", {"link 'arm' is defined twice"}},
        {"two roots", end, R"(<link name="loose"/></robot>)",
         {"more than one root link (links without a parent joint): ['base', 'loose']"}},
        {"nameless joint", R"(<joint name="shoulder" type="revolute">)", R"(<joint type="revolute">)",
         {"<joint> number 1 has no name"}},
        {"unknown type", R"(type="revolute")", R"(type="hinge")",
         {"joint 'shoulder' has the unknown type 'hinge'"}},
        {"nan origin", joint_origin, R"(<origin xyz="0 0 nan" rpy="0 0 0"/>)",
         {"joint 'shoulder': <origin> xyz '0 0 nan' is not finite"}},
        {"inf rpy", joint_origin, R"(<origin xyz="0 0 0.5" rpy="0 -inf 0"/>)",
         {"joint 'shoulder': <origin> rpy '0 -inf 0' is not finite"}},
        {"nan axis", R"(<axis xyz="0 0 1"/>)", R"(<axis xyz="nan 0 1"/>)",
         {"joint 'shoulder': <axis> xyz 'nan 0 1' is not finite"}},
        {"zero axis", R"(<axis xyz="0 0 1"/>)", R"(<axis xyz="0 0 0"/>)", {"joint 'shoulder' has a zero axis"}},
        {"nan limit", shoulder_limit, R"(<limit lower="nan" upper="1" velocity="2" effort="3"/>)",
         {"joint 'shoulder': <limit> lower 'nan' is not finite"}},
        {"inf velocity", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="inf" effort="3"/>)",
         {"joint 'shoulder': <limit> velocity 'inf' is not finite"}},
        {"no effort", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="2"/>)",
         {"joint 'shoulder': <limit> has no effort attribute"}},
        {"lower above upper", shoulder_limit, R"(<limit lower="1" upper="-1" velocity="2" effort="3"/>)",
         {"joint 'shoulder' has its lower limit 1.0 above its upper limit -1.0"}},
        {"negative velocity", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="-2" effort="3"/>)",
         {"joint 'shoulder' has the negative velocity limit -2.0"}},
        {"negative effort", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="2" effort="-3"/>)",
         {"joint 'shoulder' has the negative effort limit -3.0"}},
        {"negative velocity of a continuous joint", R"(type="revolute")", R"(type="continuous")", {}},
        {"empty dynamics", shoulder_limit, shoulder_limit + "<dynamics/>",
         {"joint 'shoulder': <dynamics> has neither damping nor friction"}},
        {"nan damping", shoulder_limit, shoulder_limit + R"(<dynamics damping="nan"/>)",
         {"joint 'shoulder': <dynamics> damping 'nan' is not finite"}},
        {"safety controller without gain", shoulder_limit, shoulder_limit + R"(<safety_controller soft_lower_limit="0"/>)",
         {"joint 'shoulder': <safety_controller> has no k_velocity attribute"}},
        {"bad calibration", shoulder_limit, shoulder_limit + R"(<calibration falling="x"/>)",
         {"joint 'shoulder': <calibration> falling 'x' is not a number"}},
        {"mimic of nothing", shoulder_limit, shoulder_limit + R"(<mimic multiplier="2"/>)",
         {"joint 'shoulder': <mimic> has no joint attribute"}},
        {"nameless link", R"(<link name="base">)", "<link>", {"<link> number 1 has no name"}},
        {"no links", kRobot, R"(<robot name="r"/>)", {"the robot has no <link>"}},
    };
    for (const Fault& f : faults) {
        std::string xml = replaced(kRobot, f.from, f.to);
        // Needs two edits: the type from the table and then a limit without lower and upper, which
        // a continuous joint does not use. The table entry has no fragments, so the expected
        // message is given here.
        if (f.label == "negative velocity of a continuous joint") {
            xml = replaced(xml, shoulder_limit, R"(<limit velocity="-2" effort="3"/>)");
            expectRefused(f.label, xml, {"joint 'shoulder' has the negative velocity limit -2.0"});
            // Skips the general check below, which would run with this case's empty fragment list.
            continue;
        }
        expectRefused(f.label, xml, f.fragments);
    }
    // Limits that are sound at their edges load: equal bounds, zero velocity and effort; so do
    // sound optional elements.
    const auto [model, geom] = kin::buildModelsFromUrdfString(
        replaced(kRobot, shoulder_limit,
                 R"(<limit lower="0.5" upper="0.5" velocity="0" effort="0"/><dynamics friction="0.1"/>)"
                 R"(<safety_controller k_velocity="1" soft_upper_limit="0.4"/><calibration rising="0.1"/>)"));
    // The bounds are both 0.5, which shows that the lower limit may equal the upper one; the
    // refused case has 1 above -1.
    EXPECT_EQ(model.lowerPositionLimit(0), 0.5);
    EXPECT_EQ(model.velocityLimit(0), 0.0);
}

// Finite values no robot can have: they passed the finiteness checks, loaded, and the first
// distance query on such geometry aborted the process inside the collision library.
TEST(UrdfFaults, MagnitudesBeyondAnyRobotAreRefusedNamingTheElement) {
    // These two strings have to match kRobot character for character, or replaced() throws.
    const std::string shoulder_limit = R"(<limit lower="-1" upper="1" velocity="2" effort="3"/>)";
    const std::string joint_origin = R"(<origin xyz="0 0 0.5" rpy="0 0 0"/>)";
    // The common tail of the messages. It is appended to the quoted value, so a case checks both
    // the number as written and the reason.
    const std::string beyond = " is beyond 1e6 in magnitude, more than any robot has";
    // 1e300 fits in a double and so gets past a test for finiteness. Two cases probe the bound
    // more closely: 1000000.1 lies just above 1e6, and -1e7 shows that the magnitude counts and
    // not the sign.
    const std::vector<Fault> faults = {
        {"far collision origin", kOrigin2, R"(<origin xyz="0 0 1e300" rpy="0 0 0"/>)",
         {kSecond + "<origin> xyz '0 0 1e300'" + beyond}},
        {"huge collision rpy", kOrigin2, R"(<origin xyz="0 0 0.2" rpy="0 -1e7 0"/>)",
         {kSecond + "<origin> rpy '0 -1e7 0'" + beyond}},
        {"huge radius", kSphere2, R"(<sphere radius="1e300"/>)", {kSecond + "<sphere> radius '1e300'" + beyond}},
        {"just beyond", kSphere2, R"(<sphere radius="1000000.1"/>)", {kSecond + "<sphere> radius '1000000.1'" + beyond}},
        {"long cylinder", kSphere2, R"(<cylinder radius="0.1" length="1e300"/>)",
         {kSecond + "<cylinder> length '1e300'" + beyond}},
        {"huge box", kSphere2, R"(<box size="0.1 1e300 0.1"/>)", {kSecond + "<box> size '0.1 1e300 0.1'" + beyond}},
        {"huge mesh scale", kSphere2, R"(<mesh filename="m.stl" scale="1 1 1e300"/>)",
         {kSecond + "<mesh> scale '1 1 1e300'" + beyond}},
        {"far joint origin", joint_origin, R"(<origin xyz="-1e300 0 0.5" rpy="0 0 0"/>)",
         {"joint 'shoulder': <origin> xyz '-1e300 0 0.5'" + beyond}},
        {"huge axis", R"(<axis xyz="0 0 1"/>)", R"(<axis xyz="0 0 1e300"/>)",
         {"joint 'shoulder': <axis> xyz '0 0 1e300'" + beyond}},
        {"huge lower limit", shoulder_limit, R"(<limit lower="-1e300" upper="1" velocity="2" effort="3"/>)",
         {"joint 'shoulder': <limit> lower '-1e300'" + beyond}},
        {"huge upper limit", shoulder_limit, R"(<limit lower="-1" upper="1e300" velocity="2" effort="3"/>)",
         {"joint 'shoulder': <limit> upper '1e300'" + beyond}},
        {"huge velocity", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="1e300" effort="3"/>)",
         {"joint 'shoulder': <limit> velocity '1e300'" + beyond}},
        {"huge effort", shoulder_limit, R"(<limit lower="-1" upper="1" velocity="2" effort="1e300"/>)",
         {"joint 'shoulder': <limit> effort '1e300'" + beyond}},
        {"far inertial origin", R"(<link name="arm">)",
         R"(<link name="arm"><inertial><origin xyz="1e300 0 0"/><mass value="1"/>)"
         R"(<inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial>)",
         {"link 'arm', <inertial>: <origin> xyz '1e300 0 0'" + beyond}},
    };
    for (const Fault& f : faults) expectRefused(f.label, replaced(kRobot, f.from, f.to), f.fragments);

    // The bound itself loads.
    std::string edge = replaced(kRobot, shoulder_limit, R"(<limit lower="-1e6" upper="1e6" velocity="1e6" effort="1e6"/>)");
    // Edits the result of the previous replacement, so one robot carries the extreme limits and
    // the extreme origin together. The value -1e6 tests the negative side of the bound.
    edge = replaced(edge, kOrigin2, R"(<origin xyz="0 0 1e6" rpy="0 0 -1e6"/>)");
    const auto [model, geom] = kin::buildModelsFromUrdfString(edge);
    EXPECT_EQ(model.upperPositionLimit(0), 1e6);
    // The placement is measured from the shoulder joint, whose frame the arm link shares. The
    // joint's own 0.5 offset is therefore not part of it, and the value comes back as exactly 1e6.
    EXPECT_EQ(geom.geometryObjects[2].placement.translation.z(), 1e6);
}

// White space around a number is no fault, though the URDF reader refused the robot over it "for a
// reason the screening does not know": the numbers load as written, on limits, geometry, origins
// and inertials alike, in a file with CRLF line ends too.
TEST(UrdfFaults, NumbersWithWhiteSpaceAroundThemLoadAsWritten) {
    // The limit as it stands in kRobot, used as the text to be replaced in the cases below.
    const std::string shoulder_limit = R"(<limit lower="-1" upper="1" velocity="2" effort="3"/>)";
    // Holds whole replacement elements for three places in kRobot. A case that leaves the sphere
    // or origin alone passes the original text, which makes that replacement change nothing.
    struct Case {
        std::string label, limit, sphere, origin;
    };
    // The kind of string literal matters. Ordinary literals turn \r, \n and \t into real control
    // characters inside the attribute, whereas the raw literal keeps &#13; as text for the XML
    // parser to decode.
    const std::vector<Case> cases = {
        {"trailing blank", R"(<limit lower="-1" upper="1" velocity="2" effort="0.1 "/>)", kSphere2, kOrigin2},
        {"trailing carriage return", "<limit lower=\"-1\" upper=\"0.1\r\" velocity=\"2\" effort=\"0.1\"/>", kSphere2, kOrigin2},
        {"escaped carriage return", R"(<limit lower="-1" upper="0.1&#13;" velocity="2" effort="0.1"/>)", kSphere2, kOrigin2},
        {"tabs and line feeds", "<limit lower=\"\t-1\" upper=\"0.1\n\" velocity=\" 2 \" effort=\"0.1\t\"/>",
         "<sphere radius=\"0.04 \"/>", "<origin xyz=\" 0  0\t0.2 \" rpy=\"0 0 0\r\n\"/>"},
    };
    for (const Case& c : cases) {
        // The three replacements touch separate pieces of text, so their nesting order does not
        // affect the result.
        std::string xml = replaced(replaced(replaced(kRobot, shoulder_limit, c.limit), kSphere2, c.sphere), kOrigin2, c.origin);
        // Adds an inertial to the arm in each case, with a blank after the mass and after ixx and
        // a carriage return after izz, so these numbers are tested along with the limits.
        xml = replaced(xml, R"(<link name="arm">)",
                       "<link name=\"arm\"><inertial><mass value=\"2.5 \"/>"
                       "<inertia ixx=\"1 \" ixy=\"0\" ixz=\"0\" iyy=\"1\" iyz=\"0\" izz=\"1\r\"/></inertial>");
        // Runs the same text twice, as built and with a carriage return before each line feed.
        for (const bool crlf : {false, true}) {
            std::string text = xml;
            // Inserting at the line feed pushes it one place on, so the search resumes two places
            // later; resuming at the same position would find that line feed again without end.
            // Line feeds inside attribute values are converted too.
            if (crlf)
                for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, 1, '\r');
            // The handler turns a refusal into a failure that carries the label and the line-end
            // variant, and the remaining combinations still run.
            try {
                const auto [model, geom] = kin::buildModelsFromUrdfString(text);
                // An ASSERT, because the limit vectors are indexed at 0 straight afterwards.
                ASSERT_EQ(model.nq, 1) << c.label;
                // The trailing blank case puts its 0.1 in effort and leaves upper at 1; the other
                // three set upper to 0.1. Effort is 0.1 in all four, so the next check needs no
                // such choice.
                EXPECT_EQ(model.upperPositionLimit(0), c.label == "trailing blank" ? 1.0 : 0.1) << c.label;
                EXPECT_EQ(model.effortLimit(0), 0.1) << c.label;
                EXPECT_EQ(model.velocityLimit(0), 2.0) << c.label;
                // Guards the access to index 2 below, and shows that no collision was lost over
                // the white space.
                ASSERT_EQ(geom.ngeoms(), 4u) << c.label;
                EXPECT_EQ(std::get<kin::Sphere>(geom.geometryObjects[2].shape).radius, 0.04) << c.label;
                // In the last case this value comes from a triple separated by two blanks and a
                // tab, so it also checks the splitting between numbers.
                EXPECT_EQ(geom.geometryObjects[2].placement.translation.z(), 0.2) << c.label;
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.label << (crlf ? " (CRLF)" : "") << ": " << e.what();
            }
        }
    }
}

// Faults the screening leaves to the URDF reader are refused with the reader's own words.
TEST(UrdfFaults, FaultsOnlyTheReaderKnowsAreRefusedWithItsMessage) {
    // Both colours are valid taken alone, so the first case is a clash between two materials and
    // not a bad value. The second breaks the XML itself, as a tag name has to follow the bracket
    // directly.
    const std::vector<Fault> faults = {
        {"material defined twice", R"(<link name="base">)",
         R"(<material name="red"><color rgba="1 0 0 1"/></material>)"
         R"(<material name="red"><color rgba="0.9 0 0 1"/></material><link name="base">)",
         {"the URDF reader refused it: ", "red", "not unique"}},
        {"blank after <", R"(<link name="arm">)", R"(< link name="arm">)", {"the URDF reader refused it: "}},
    };
    for (const Fault& f : faults) {
        const std::string xml = replaced(kRobot, f.from, f.to);
        expectRefused(f.label, xml, f.fragments);
        try {
            // Loads the same text again because expectRefused does not hand back the message. If
            // nothing is thrown here, expectRefused has already recorded the failure.
            kin::buildModelsFromUrdfString(xml);
        } catch (const tarvelkin::InvalidArgumentError& e) {
            // Something of the reader's own follows the lead-in.
            const std::string message = e.what();
            const std::string lead = "the URDF reader refused it: ";
            const std::size_t at = message.find(lead);
            // Has to stop the test when the lead-in is missing, since the next line calculates
            // with its position.
            ASSERT_NE(at, std::string::npos) << f.label << ": " << message;
            // Asks for at least six characters after the lead-in, so an empty or token reason does
            // not pass.
            EXPECT_GT(message.size(), at + lead.size() + 5) << f.label << ": " << message;
            // Rules out the stock phrase for a missing reason, which would be long enough to
            // satisfy the length check.
            EXPECT_EQ(message.find("it gave no reason"), std::string::npos) << f.label << ": " << message;
        }
    }
}
