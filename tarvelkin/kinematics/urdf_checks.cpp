/*
 * Screens URDF text with tinyxml2 and throws at the first fault found; otherwise it returns the
 * joint order, the collision counts and, when needed, a rewritten text. checkUrdf parses the
 * document, walks the links, then the joints, and last checks that both form one tree; links come
 * first because joints refer to them by name. Checker holds the element checks, which read their
 * numbers through numbers() and so through numbersProblem. While reading, numbers() records
 * attributes with irregular white space; once every check has passed, checkUrdf writes these back
 * into the document and prints it for the URDF reader.
 */
#include "tarvelkin/kinematics/urdf_checks.hpp"

#include <tinyxml2.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::kinematics::detail {

namespace {

using tinyxml2::XMLElement;

// No robot has a length, an angle or a limit this large (metres, radians, m/s, rad/s, N, N m, or
// a mesh scale factor); finite values beyond it only overflow later, in the collision library.
constexpr double kMaxMagnitude = 1e6;

// Why `text` is not exactly `count` finite numbers separated by white space, or nothing when it is.
// `tokens` receives the numbers' texts joined by single blanks.
std::optional<std::string> numbersProblem(std::string_view text, std::size_t count, std::vector<double>& values,
                                          std::string& tokens) {
    values.clear();
    tokens.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == text.size()) break;
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view token = text.substr(pos, end - pos);
        pos = end;
        std::string_view digits = token;
        // std::from_chars takes a leading minus but no plus, so a plus is skipped for the parse
        // only: +0.5 reads as 0.5, while tokens keeps the plus.
        if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The parse must use up the whole token: 0.1m stops at the m and is refused. An
        // out-of-range result passes here, since its text is a well-formed number, and gets its
        // own message below.
        if (ptr != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            return py::quote(text) + " is not a number";
        }
        // std::from_chars reads inf and nan without an error, so the value itself is tested as
        // well; 1e999 is caught by the error code.
        if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return py::quote(text) + " is not finite";
        values.push_back(value);
        // The blank goes between tokens only: the text ' 1  2 ' becomes '1 2', which differs from
        // the text and so marks the attribute for rewriting in numbers().
        if (!tokens.empty()) tokens += ' ';
        tokens.append(token);
    }
    // Counted after the whole text is read: '1 2' for an xyz gives 'holds 2 numbers, 3 expected',
    // and a blank attribute holds 0 numbers.
    if (values.size() != count) {
        return py::quote(text) + " holds " + std::to_string(values.size()) + (values.size() == 1 ? " number" : " numbers") +
               ", " + std::to_string(count) + " expected";
    }
    return std::nullopt;
}

// Why the URDF reader would not keep `name` as written, or would confuse it with the root joint and
// frame "universe" of the model; nothing when it is sound. The reader drops a raw '&' and carriage
// returns where the screening keeps them, so such names are refused rather than read two ways.
std::optional<std::string> nameProblem(std::string_view name) {
    if (name == "universe") return std::string("the name 'universe' is the model's root joint and frame");
    for (const char c : name) {
        // tinyxml2 has already decoded the entities, so an ampersand written as an entity is
        // refused as well as a raw one.
        if (c == '&') return std::string("the name holds '&', which the URDF reader does not keep");
        // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from being negative where
        // char is signed and so counting as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::string("the name holds a control character, which the URDF reader does not keep");
    }
    return std::nullopt;
}

// Runs the element checks of one document. Each check throws through fail() or returns, and
// `where` names the element in the message. The recorded attributes point into the XMLDocument, so
// they are to be used while that document lives.
class Checker {
public:
    explicit Checker(std::string source) : source_(std::move(source)) {}

    // Declared noreturn because callers go on to use a pointer right after the null check that
    // calls this.
    [[noreturn]] void fail(const std::string& what) const {
        throw InvalidArgumentError("Malformed URDF (" + source_ + "): " + what);
    }

    // The `count` numbers of attribute `attribute` of `e`, or `fallback` when it is absent and allowed to be.
    std::vector<double> numbers(const XMLElement& e, const char* attribute, std::size_t count, const std::string& where,
                                const std::string& what, std::optional<std::vector<double>> fallback) const {
        // An absent attribute and an empty one differ: the first takes the fallback, or fails when
        // there is none; the second fails for holding 0 numbers. The fallback is returned without
        // being checked.
        const char* text = e.Attribute(attribute);
        if (text == nullptr) {
            if (!fallback) fail(where + ": " + what + " has no " + attribute + " attribute");
            return *fallback;
        }
        std::vector<double> values;
        std::string tokens;
        if (const auto problem = numbersProblem(text, count, values, tokens)) {
            fail(where + ": " + what + " " + attribute + " " + *problem);
        }
        // tokens has single blanks and no other white space, so a difference from the text is
        // spacing the URDF reader refuses. Recorded only after the numbers have passed.
        if (tokens != text) respaced_.push_back({&e, attribute, std::move(tokens)});
        return values;
    }

    // The number attributes whose white space the URDF reader would refuse, with their numbers alone.
    struct Respaced {
        const XMLElement* element;
        const char* attribute;
        std::string text;
    };
    const std::vector<Respaced>& respaced() const { return respaced_; }

    // The same, each value at most kMaxMagnitude in magnitude.
    std::vector<double> bounded(const XMLElement& e, const char* attribute, std::size_t count, const std::string& where,
                                const std::string& what, std::optional<std::vector<double>> fallback) const {
        std::vector<double> values = numbers(e, attribute, count, where, what, std::move(fallback));
        for (const double value : values) {
            // Exactly 1e6 passes, in either sign. A fallback has to lie within the bound, because
            // the message quotes the attribute's text, which is null when the attribute is absent.
            if (std::abs(value) > kMaxMagnitude) {
                fail(where + ": " + what + " " + attribute + " " + py::quote(e.Attribute(attribute)) +
                     " is beyond 1e6 in magnitude, more than any robot has");
            }
        }
        return values;
    }

    double boundedNumber(const XMLElement& e, const char* attribute, const std::string& where, const std::string& what,
                         std::optional<double> fallback = std::nullopt) const {
        std::optional<std::vector<double>> fallbacks;
        if (fallback) fallbacks = std::vector<double>{*fallback};
        return bounded(e, attribute, 1, where, what, fallbacks)[0];
    }

    // Like boundedNumber() but without the 1e6 bound: masses, inertias, damping and the other
    // values read through it need only be one finite number.
    double number(const XMLElement& e, const char* attribute, const std::string& where, const std::string& what,
                  std::optional<double> fallback = std::nullopt) const {
        std::optional<std::vector<double>> fallbacks;
        if (fallback) fallbacks = std::vector<double>{*fallback};
        return numbers(e, attribute, 1, where, what, fallbacks)[0];
    }

    double nonNegative(const XMLElement& e, const char* attribute, const std::string& where, const std::string& what) const {
        const double value = boundedNumber(e, attribute, where, what);
        if (value < 0.0) fail(where + ": " + what + " " + attribute + " " + py::repr(value) + " is negative");
        return value;
    }

    // An optional <origin>: xyz and rpy, each three finite numbers when given.
    void origin(const XMLElement& parent, const std::string& where) const {
        // The numbers are read only for the checks, and their values are dropped. An origin
        // element lacking xyz or rpy takes zeros for it and passes.
        const XMLElement* origin = parent.FirstChildElement("origin");
        if (origin == nullptr) return;
        const std::vector<double> zero(3, 0.0);
        bounded(*origin, "xyz", 3, where, "<origin>", zero);
        bounded(*origin, "rpy", 3, where, "<origin>", zero);
    }

    // <inertial>: the URDF reader drops the link's collisions when it cannot read it.
    void inertial(const XMLElement& inertial, const std::string& where) const {
        origin(inertial, where);
        const XMLElement* mass = inertial.FirstChildElement("mass");
        if (mass == nullptr) fail(where + ": no <mass>");
        number(*mass, "value", where, "<mass>");
        const XMLElement* inertia = inertial.FirstChildElement("inertia");
        if (inertia == nullptr) fail(where + ": no <inertia>");
        for (const char* entry : {"ixx", "ixy", "ixz", "iyy", "iyz", "izz"}) number(*inertia, entry, where, "<inertia>");
    }

    // <visual> and <collision>: an optional origin and one shape (a visual may name a material).
    void shapeElement(const XMLElement& element, const std::string& where) const {
        origin(element, where);
        if (std::string_view(element.Name()) == "visual") {
            const XMLElement* material = element.FirstChildElement("material");
            if (material != nullptr && material->Attribute("name") == nullptr) fail(where + ": <material> has no name");
        }
        const XMLElement* geometry = element.FirstChildElement("geometry");
        if (geometry == nullptr) fail(where + ": no <geometry>");
        // The first child element of whatever name is taken, so an unknown shape reaches the last
        // branch and is named in its message.
        const XMLElement* shape = geometry->FirstChildElement();
        if (shape == nullptr) fail(where + ": <geometry> holds no shape");
        if (shape->NextSiblingElement() != nullptr) {
            fail(where + ": <geometry> holds more than one shape (<" + shape->Name() + "> and <" +
                 shape->NextSiblingElement()->Name() + ">)");
        }
        const std::string kind = shape->Name();
        if (kind == "sphere") {
            nonNegative(*shape, "radius", where, "<sphere>");
        } else if (kind == "cylinder") {
            nonNegative(*shape, "radius", where, "<cylinder>");
            nonNegative(*shape, "length", where, "<cylinder>");
        } else if (kind == "box") {
            const std::vector<double> size = bounded(*shape, "size", 3, where, "<box>", std::nullopt);
            for (const double s : size) {
                if (s < 0.0) fail(where + ": <box> size " + py::list(size) + " has a negative side");
            }
        } else if (kind == "mesh") {
            const char* filename = shape->Attribute("filename");
            if (filename == nullptr || *filename == '\0') fail(where + ": <mesh> has no filename");
            // Scale defaults to 1 for each axis and, unlike a box side, may be negative.
            bounded(*shape, "scale", 3, where, "<mesh>", std::vector<double>(3, 1.0));
        } else {
            fail(where + ": unsupported shape <" + kind + "> (sphere, box, cylinder or mesh expected)");
        }
    }

    // The joint's optional elements the URDF reader refuses the whole robot over.
    void jointExtras(const XMLElement& joint, const std::string& where) const {
        if (const XMLElement* dynamics = joint.FirstChildElement("dynamics")) {
            // One of the two is enough; the loop below tests for each again because number()
            // without a fallback would fail on the absent one.
            if (dynamics->Attribute("damping") == nullptr && dynamics->Attribute("friction") == nullptr) {
                fail(where + ": <dynamics> has neither damping nor friction");
            }
            for (const char* a : {"damping", "friction"}) {
                if (dynamics->Attribute(a) != nullptr) number(*dynamics, a, where, "<dynamics>");
            }
        }
        if (const XMLElement* safety = joint.FirstChildElement("safety_controller")) {
            // k_velocity is required; the other three fall back to 0 when absent but must still be
            // finite numbers when given.
            number(*safety, "k_velocity", where, "<safety_controller>");
            for (const char* a : {"soft_lower_limit", "soft_upper_limit", "k_position"}) number(*safety, a, where, "<safety_controller>", 0.0);
        }
        if (const XMLElement* calibration = joint.FirstChildElement("calibration")) {
            for (const char* a : {"rising", "falling"}) number(*calibration, a, where, "<calibration>", 0.0);
        }
        if (const XMLElement* mimic = joint.FirstChildElement("mimic")) {
            if (mimic->Attribute("joint") == nullptr) fail(where + ": <mimic> has no joint attribute");
            number(*mimic, "multiplier", where, "<mimic>", 1.0);
            number(*mimic, "offset", where, "<mimic>", 0.0);
        }
    }

private:
    std::string source_;
    // Mutable because the checks are const yet record attributes as they read; checkUrdf reads the
    // list after the last check.
    mutable std::vector<Respaced> respaced_;
};

// One joint with its links as indices into the links vector. Both are set before the joint is
// stored, so the tree checks never meet -1 in them.
struct JointInfo {
    std::string name;
    int parent = -1;  // link indices
    int child = -1;
};

}  // namespace

UrdfFacts checkUrdf(const std::string& xml, const std::string& source) {
    const Checker check(source);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) check.fail(doc.ErrorStr());
    const XMLElement* robot = doc.FirstChildElement("robot");
    if (robot == nullptr) check.fail("no <robot> root element");
    if (robot->Attribute("name") == nullptr) check.fail("the <robot> element has no name");

    UrdfFacts facts;
    std::vector<std::string> links;
    // Maps a name to its position in links. JointInfo, parent_joint, child_links and reached all
    // use these positions, so links is only appended to.
    std::map<std::string, int> link_index;
    for (const XMLElement* link = robot->FirstChildElement("link"); link != nullptr;
         link = link->NextSiblingElement("link")) {
        const char* name = link->Attribute("name");
        if (name == nullptr) check.fail("<link> number " + std::to_string(links.size() + 1) + " has no name");
        if (const auto problem = nameProblem(name)) check.fail("link " + py::quote(name) + ": " + *problem);
        // emplace leaves an existing entry alone and returns false, which shows the duplicate. The
        // index is the size before the name is appended below, so the two must stay in this order.
        if (!link_index.emplace(name, static_cast<int>(links.size())).second) {
            check.fail("link " + py::quote(name) + " is defined twice");
        }
        links.emplace_back(name);
        if (const XMLElement* inertial = link->FirstChildElement("inertial")) {
            check.inertial(*inertial, "link " + py::quote(name) + ", <inertial>");
        }
        // Keeps the count of the last kind in the list. collision has to stay last, or
        // collision_count would hold the visuals: with 2 visuals and 3 collisions, count goes from
        // 2 to 3.
        std::size_t count = 0;
        for (const char* kind : {"visual", "collision"}) {
            std::size_t number = 0;
            for (const XMLElement* element = link->FirstChildElement(kind); element != nullptr;
                 element = element->NextSiblingElement(kind)) {
                ++number;
                std::string where = "link " + py::quote(name) + ", <" + kind + "> number " + std::to_string(number);
                if (const char* label = element->Attribute("name")) where += " (" + py::quote(label) + ")";
                check.shapeElement(*element, where);
            }
            count = number;
        }
        facts.collision_count[name] = count;
    }
    if (links.empty()) check.fail("the robot has no <link>");

    std::vector<JointInfo> joints;
    for (const XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
         joint = joint->NextSiblingElement("joint")) {
        const char* name_attribute = joint->Attribute("name");
        if (name_attribute == nullptr) check.fail("<joint> number " + std::to_string(joints.size() + 1) + " has no name");
        const std::string name = name_attribute;
        const std::string where = "joint " + py::quote(name);
        if (const auto problem = nameProblem(name)) check.fail(where + ": " + *problem);
        // The stored position equals the joint's index in joints, because push_back ends the same
        // pass and each fault throws before it.
        if (!facts.joint_order.emplace(name, static_cast<int>(joints.size())).second) check.fail(where + " is defined twice");

        const char* type_attribute = joint->Attribute("type");
        if (type_attribute == nullptr) check.fail(where + " has no type");
        const std::string type = type_attribute;
        if (type == "floating" || type == "planar") check.fail(where + " has more than one coordinate (type " + py::quote(type) + ")");
        const bool moving = type == "revolute" || type == "continuous" || type == "prismatic";
        if (!moving && type != "fixed") {
            check.fail(where + " has the unknown type " + py::quote(type) +
                       " (revolute, continuous, prismatic or fixed expected)");
        }

        JointInfo info{name};
        // The same steps fill both ends; an absent element and one without a link attribute give
        // the same message. The lookup also finds links placed after the joint in the file, as all
        // links were read before.
        for (const char* role : {"parent", "child"}) {
            const XMLElement* element = joint->FirstChildElement(role);
            const char* link = element != nullptr ? element->Attribute("link") : nullptr;
            if (link == nullptr) check.fail(where + " has no <" + role + " link=\"...\"/>");
            const auto it = link_index.find(link);
            if (it == link_index.end()) check.fail(where + " names the unknown " + role + " link " + py::quote(link));
            (std::string_view(role) == "parent" ? info.parent : info.child) = it->second;
        }

        check.origin(*joint, where);
        if (moving) {
            if (const XMLElement* axis = joint->FirstChildElement("axis")) {
                // 1 0 0 is the URDF default axis. The length is free; only an axis of exactly zero
                // is refused, as it gives no direction.
                const std::vector<double> xyz = check.bounded(*axis, "xyz", 3, where, "<axis>", std::vector<double>{1, 0, 0});
                if (xyz[0] == 0.0 && xyz[1] == 0.0 && xyz[2] == 0.0) check.fail(where + " has a zero axis");
            }
            const XMLElement* limit = joint->FirstChildElement("limit");
            // A continuous joint turns without end and may omit its limit; when it has one,
            // velocity and effort are still required and checked.
            if (limit == nullptr && type != "continuous") check.fail(type + " " + where + " has no <limit> element");
            if (limit != nullptr) {
                // lower and upper default to 0, velocity and effort have no default. With upper -1
                // and no lower, 0 lies above -1 and the joint is refused.
                const double lower = check.boundedNumber(*limit, "lower", where, "<limit>", 0.0);
                const double upper = check.boundedNumber(*limit, "upper", where, "<limit>", 0.0);
                const double velocity = check.boundedNumber(*limit, "velocity", where, "<limit>");
                const double effort = check.boundedNumber(*limit, "effort", where, "<limit>");
                if (type != "continuous" && lower > upper) {
                    check.fail(where + " has its lower limit " + py::repr(lower) + " above its upper limit " + py::repr(upper));
                }
                if (velocity < 0.0) check.fail(where + " has the negative velocity limit " + py::repr(velocity));
                if (effort < 0.0) check.fail(where + " has the negative effort limit " + py::repr(effort));
            }
        }
        check.jointExtras(*joint, where);
        joints.push_back(info);
    }

    // Tree structure: one parent joint per link, exactly one root, every link reachable from it.
    std::vector<int> parent_joint(links.size(), -1);
    // parent_joint[l] is the index of the joint whose child is link l, or -1. The reference lets
    // the same slot be tested and then filled, so a second joint with this child finds the first
    // one's index.
    for (std::size_t j = 0; j < joints.size(); ++j) {
        int& parent = parent_joint[static_cast<std::size_t>(joints[j].child)];
        if (parent >= 0) {
            check.fail("link " + py::quote(links[static_cast<std::size_t>(joints[j].child)]) + " has two parent joints, " +
                       py::quote(joints[static_cast<std::size_t>(parent)].name) + " and " + py::quote(joints[j].name) +
                       ": closed chains are not supported");
        }
        parent = static_cast<int>(j);
    }
    std::vector<std::string> roots;
    int root = -1;
    // At most one root gets past the check below, so root, which keeps the last one found, is then
    // the only one. It stays -1 when every link has a parent.
    for (std::size_t l = 0; l < links.size(); ++l) {
        if (parent_joint[l] < 0) {
            roots.push_back(links[l]);
            root = static_cast<int>(l);
        }
    }
    if (roots.size() > 1) check.fail("more than one root link (links without a parent joint): " + py::list(roots));

    std::vector<std::vector<int>> child_links(links.size());
    for (const JointInfo& joint : joints) child_links[static_cast<std::size_t>(joint.parent)].push_back(joint.child);
    std::vector<bool> reached(links.size(), false);
    // Walks down from the root with an explicit stack rather than recursion, so a long chain does
    // not deepen the call stack. Without a root nothing is reached, and the loop search below
    // starts at link 0.
    if (root >= 0) {
        std::vector<int> stack{root};
        reached[static_cast<std::size_t>(root)] = true;
        while (!stack.empty()) {
            const int l = stack.back();
            stack.pop_back();
            for (const int c : child_links[static_cast<std::size_t>(l)]) {
                if (!reached[static_cast<std::size_t>(c)]) {
                    reached[static_cast<std::size_t>(c)] = true;
                    stack.push_back(c);
                }
            }
        }
    }
    for (std::size_t l = 0; l < links.size(); ++l) {
        // A link not reached has a parent that was not reached either, so the walk up never meets
        // the root and parent_joint is never -1 on the way.
        if (reached[l]) continue;
        // Every link off the tree has a parent joint, so walking up from it ends in a loop.
        std::vector<int> seen_at(links.size(), -1);
        std::vector<int> path;
        int link = static_cast<int>(l);
        while (seen_at[static_cast<std::size_t>(link)] < 0) {
            seen_at[static_cast<std::size_t>(link)] = static_cast<int>(path.size());
            path.push_back(link);
            link = joints[static_cast<std::size_t>(parent_joint[static_cast<std::size_t>(link)])].parent;
        }
        std::vector<std::string> loop;
        // Say D hangs from C, C from B and B from C. Starting at D the path is D, C, B and the
        // next link is C, first seen at position 1, so the loop is the path from 1 on and the
        // joint into D is left out.
        for (std::size_t k = static_cast<std::size_t>(seen_at[static_cast<std::size_t>(link)]); k < path.size(); ++k) {
            loop.push_back(joints[static_cast<std::size_t>(parent_joint[static_cast<std::size_t>(path[k])])].name);
        }
        check.fail("the joints " + py::list(loop) + " form a closed loop" +
                   (root < 0 ? std::string(", so the robot has no root link") : std::string()));
    }
    // Done last, since each check may still add a record. Without records reader_xml stays unset
    // and the text can be read as given.
    if (!check.respaced().empty()) {
        // The document is this function's own, so its elements may be changed.
        for (const auto& r : check.respaced()) const_cast<XMLElement*>(r.element)->SetAttribute(r.attribute, r.text.c_str());
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        // CStrSize() counts the terminating zero, which must not become part of the string.
        facts.reader_xml = std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
    }
    return facts;
}

}  // namespace tarvelkin::kinematics::detail
