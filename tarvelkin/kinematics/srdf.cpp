// Reading the disabled collision pairs of an SRDF file.
#include <tinyxml2.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace tarvelkin::kinematics {

namespace {

using LinkPair = std::pair<std::string, std::string>;

// Sorts the two names so a pair has one key whichever way round it is given: ("wrist", "arm") and
// ("arm", "wrist") both become ("arm", "wrist"). Insertion into the disabled set and lookup for a
// geometry pair must both go through here, or a match would depend on the order of link1 and
// link2.
LinkPair ordered(std::string a, std::string b) {
    if (b < a) std::swap(a, b);
    return {std::move(a), std::move(b)};
}

}  // namespace

void removeCollisionPairs(const Model& model, GeometryModel& geom_model, const std::filesystem::path& srdf_path) {
    // With an error_code, exists() returns false on a filesystem error instead of throwing, so a
    // path that cannot be examined is also reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(srdf_path, ec)) throw FileNotFoundError("File not found: " + srdf_path.string());

    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(srdf_path.c_str()) != tinyxml2::XML_SUCCESS) {
        const char* detail = doc.ErrorStr();
        throw InvalidArgumentError("Cannot read SRDF file " + srdf_path.string() + ": " +
                                   (detail != nullptr ? std::string(detail) : std::string("malformed XML")));
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || std::string(root->Name()) != "robot")
        throw InvalidArgumentError("SRDF file " + srdf_path.string() + " has no root element 'robot'" +
                                   (root != nullptr ? std::string(" (found '") + root->Name() + "')" : std::string()));

    std::set<LinkPair> disabled;
    // A name the model lacks disables nothing; most likely the SRDF belongs to another robot or
    // misspells a link, and then pairs the user meant to disable stay active.
    std::vector<std::string> unknown;
    for (const tinyxml2::XMLElement* e = root->FirstChildElement("disable_collisions"); e != nullptr;
         e = e->NextSiblingElement("disable_collisions")) {
        // Both pointers refer to text owned by doc, so they are valid only while it lives; the set
        // and the unknown list store string copies.
        const char* link1 = e->Attribute("link1");
        const char* link2 = e->Attribute("link2");
        if (link1 == nullptr || link2 == nullptr) {
            // Such an element disables nothing, so a pair its author meant to disable stays active.
            const char* missing = link1 == nullptr && link2 == nullptr ? "neither a link1 nor a link2 attribute"
                                  : link1 == nullptr                   ? "no link1 attribute"
                                                                       : "no link2 attribute";
            logging::log().warn("SRDF file " + srdf_path.string() + ": the disable_collisions element on line " +
                                std::to_string(e->GetLineNum()) + " has " + missing + " and disables nothing");
            continue;
        }
        for (const char* link : {link1, link2}) {
            // The lookup asks for a Body frame, so a joint frame with the same name does not make
            // the link known. The search in unknown keeps a name that recurs in many elements down
            // to one mention in the warning.
            if (!model.existFrame(link, FrameType::Body) && std::find(unknown.begin(), unknown.end(), link) == unknown.end()) {
                unknown.emplace_back(link);
            }
        }
        disabled.insert(ordered(link1, link2));
    }

    // Link of every geometry: the name of the frame it hangs on.
    std::vector<const std::string*> link_of(geom_model.ngeoms());
    // The range test has to come before the cast, since a negative parentFrame would turn into a
    // huge unsigned index. The stored pointers refer to names inside model.frames, which stays
    // unchanged here.
    for (std::size_t i = 0; i < geom_model.ngeoms(); ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        if (object.parentFrame < 0 || object.parentFrame >= model.nframes())
            throw InvalidArgumentError("Geometry '" + object.name + "' hangs on frame " +
                                       std::to_string(object.parentFrame) + ", but the model has " +
                                       std::to_string(model.nframes()) + " frames");
        link_of[i] = &model.frames[static_cast<std::size_t>(object.parentFrame)].name;
    }

    std::vector<CollisionPair> kept;
    kept.reserve(geom_model.collisionPairs.size());
    // Matching goes by link name, so one element covers every geometry of both links: with 2
    // geometries on one link and 3 on the other, up to 6 pairs go. Surviving pairs keep their
    // order.
    for (const CollisionPair& pair : geom_model.collisionPairs) {
        if (pair.first >= link_of.size() || pair.second >= link_of.size())
            throw InvalidArgumentError("Collision pair (" + std::to_string(pair.first) + ", " +
                                       std::to_string(pair.second) +
                                       ") refers to a geometry that does not exist: the collision model has " +
                                       std::to_string(link_of.size()) + " geometries");
        if (!disabled.contains(ordered(*link_of[pair.first], *link_of[pair.second]))) kept.push_back(pair);
    }
    // Every explicit throw lies above this assignment, which is what leaves the caller's list
    // untouched when a bad index turns up halfway through the pairs.
    geom_model.collisionPairs = std::move(kept);
    if (!unknown.empty()) {
        logging::log().warn("SRDF file " + srdf_path.string() + " disables collisions of links that model " +
                            py::quote(model.name) + " does not have: " + py::list(unknown));
    }
}

}  // namespace tarvelkin::kinematics
