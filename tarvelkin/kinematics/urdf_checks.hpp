// Screening of URDF text before urdfdom reads it.
//
// urdfdom rejects a malformed robot with no reason we can pass on, and worse, drops every collision
// of a link when one of them, one of its visuals or its inertial fails to parse, so a bad sphere
// radius silently removes geometry. This
// pass reads the same text with tinyxml2 and refuses every such fault itself, naming the element and
// the cause, so that a file loads with all its geometry or not at all.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace tarvelkin::kinematics::detail {

struct UrdfFacts {
    std::map<std::string, int> joint_order;               // file position of every joint
    std::map<std::string, std::size_t> collision_count;   // <collision> elements of every link
    // The text for the URDF reader when a number attribute had white space around or between its
    // numbers beyond single blanks ("0.1 ", "0.1\r"): the reader refuses those, so they are
    // rewritten as the numbers alone. Empty when the text can be read as it is.
    std::optional<std::string> reader_xml;
};

// Throws InvalidArgumentError "Malformed URDF (<source>): <element>: <cause>" for: XML that does not
// parse or has no <robot>; links or joints without a name or defined twice; an unknown joint type,
// a joint with more than one coordinate; a parent or child link that is missing or unknown; a link
// with two parent joints (a closed chain), joints forming a loop, more than one root link; origins,
// axes and limits that are not finite numbers or beyond 1e6 in magnitude (no robot has a length,
// angle or limit that large), a zero axis, a moving joint without a complete
// <limit>, a lower limit above the upper one, a negative velocity or effort limit; collision and
// visual elements whose origin or geometry is missing, not finite, beyond 1e6, negative or of an unsupported
// shape; an <inertial> the URDF reader cannot read (any of these makes it drop the link's
// collisions); and malformed <dynamics>, <safety_controller>, <calibration> or <mimic> elements.
UrdfFacts checkUrdf(const std::string& xml, const std::string& source);

}  // namespace tarvelkin::kinematics::detail
