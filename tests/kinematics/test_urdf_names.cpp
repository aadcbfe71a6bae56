// Link and joint names that the screening and the URDF reader would read two ways, or that would
// stand for the model's root joint, are refused; names both read alike load and are found by name.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace kin = tarvelkin::kinematics;

namespace {

// Both tests load this one-joint robot, whose single revolute joint hangs the named link from
// "base". The names are pasted in unescaped, so a caller picks the raw XML: "a&b" stays a bare
// ampersand, while "a&amp;b" reaches the parser as an entity. The link name appears twice, as
// declaration and as child, and both must match.
std::string robot(const std::string& link, const std::string& joint) {
    return "<robot name=\"r\">\n"
           "  <link name=\"base\"/>\n"
           "  <link name=\"" + link + "\"/>\n"
           "  <joint name=\"" + joint + "\" type=\"revolute\">\n"
           "    <parent link=\"base\"/><child link=\"" + link + "\"/>\n"
           "    <limit lower=\"-1\" upper=\"1\" velocity=\"2\" effort=\"3\"/>\n"
           "  </joint>\n"
           "</robot>\n";
}

TEST(UrdfNames, NamesReadTwoWaysOrTakenByTheRootAreRefused) {
    struct Case {
        std::string label, link, joint, fragment;
    };
    const std::string amp = "the name holds '&', which the URDF reader does not keep";
    const std::string control = "the name holds a control character, which the URDF reader does not keep";
    // The raw and the escaped ampersand expect the same quoted name, 'a&b', so the message must
    // show the name as decoded. The control character rows look for the reason alone.
    const std::vector<Case> cases = {
        {"raw ampersand in a joint", "arm", "a&b", "joint 'a&b': " + amp},
        {"raw ampersand in a link", "arm&", "shoulder", "link 'arm&': " + amp},
        {"escaped ampersand", "arm", "a&amp;b", "joint 'a&b': " + amp},
        {"raw carriage return", "arm\r", "shoulder", control},
        {"carriage return entity", "arm", "j&#13;1", control},
        {"tab", "arm", "j\t1", control},
        {"joint named universe", "arm", "universe", "joint 'universe': the name 'universe' is the model's root joint and frame"},
        {"link named universe", "universe", "shoulder", "link 'universe': the name 'universe' is the model's root joint and frame"},
    };
    for (const Case& c : cases) {
        try {
            kin::buildModelsFromUrdfString(robot(c.link, c.joint));
            ADD_FAILURE() << c.label << ": loaded";
        } catch (const tarvelkin::InvalidArgumentError& e) {
            const std::string message = e.what();
            // rfind with start position 0 can match only at index 0, which makes this a prefix
            // check.
            EXPECT_EQ(message.rfind("Malformed URDF (text): ", 0), 0u) << c.label << ": " << message;
            EXPECT_NE(message.find(c.fragment), std::string::npos) << c.label << ": " << message;
        }
    }
}

TEST(UrdfNames, NamesBothReadersKeepLoadUnderThoseNames) {
    // Each pair holds the name as written in the XML and as the model must report it. "Universe"
    // loads because the reserved name is compared with its case.
    for (const auto& [written, read] : std::vector<std::pair<std::string, std::string>>{
             {"c&quot;d", "c\"d"}, {"arm &lt;1&gt;", "arm <1>"}, {"Universe", "Universe"}, {"j.1-x_y", "j.1-x_y"}}) {
        const auto [model, geometry] = kin::buildModelsFromUrdfString(robot("arm", written));
        ASSERT_TRUE(model.existJointName(read)) << written;
        // Id 0 belongs to the root joint, so the robot's only joint gets 1.
        EXPECT_EQ(model.getJointId(read), 1) << written;
        EXPECT_EQ(model.names.at(1), read) << written;
    }
}

}  // namespace
