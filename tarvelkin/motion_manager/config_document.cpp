#include "tarvelkin/motion_manager/config_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {
namespace {

using Kind = ConfigDocument::Kind;

// A scalar as an error message shows it: quoted, long ones cut.
std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 40;
    return text.size() > kShown ? py::quote(text.substr(0, kShown)) + "..." : py::quote(text);
}

[[noreturn]] void refuse(const YAML::Mark& mark, const std::string& why) { throw YAML::ParserException(mark, why); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const auto word : words)
        if (text == word) return true;
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The plain-scalar forms of the YAML 1.1 rules a safe loader applies, matched by hand: a regular
// expression engine recurses once per character and overflows the stack on a long scalar.

// [-+]?(0|[1-9][0-9_]*)
bool is_decimal_int(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size()) return false;
    if (t[i] == '0') return i + 1 == t.size();
    if (!is_digit(t[i])) return false;
    for (++i; i < t.size(); ++i)
        if (!is_digit(t[i]) && t[i] != '_') return false;
    return true;
}

// 0x[0-9a-fA-F_]+ with at least one digit
bool is_hex_int(std::string_view t) {
    if (t.size() < 3 || t[0] != '0' || t[1] != 'x') return false;
    bool digit = false;
    for (std::size_t i = 2; i < t.size(); ++i) {
        if (!is_hex_digit(t[i]) && t[i] != '_') return false;
        digit = digit || t[i] != '_';
    }
    return digit;
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)? or [-+]?[0-9][0-9_]*[eE][-+]?[0-9]+, with at
// least one digit before the exponent ("._" is text, not a number without digits).
bool is_float(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    if (i < t.size() && is_digit(t[i])) {
        for (; i < t.size() && (is_digit(t[i]) || t[i] == '_'); ++i) digits += is_digit(t[i]) ? 1 : 0;
    }
    const bool point = i < t.size() && t[i] == '.';
    if (point) {
        for (++i; i < t.size() && (is_digit(t[i]) || t[i] == '_'); ++i) digits += is_digit(t[i]) ? 1 : 0;
    }
    if (digits == 0) return false;
    bool exponent = false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == start) return false;
        exponent = true;
    }
    return i == t.size() && (point || exponent);
}

std::string fmt_byte(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("0x") + kHex[c >> 4] + kHex[c & 0xF];
}

std::string without_underscores(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (const char c : t)
        if (c != '_') out.push_back(c);
    if (!out.empty() && out.front() == '+') out.erase(0, 1);
    return out;
}

// A double by from_chars: denormals are numbers, values beyond the range of a double are refused.
double to_double(const std::string& digits, std::chars_format format, std::string_view text, const YAML::Mark& mark) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
    if (ec == std::errc::result_out_of_range)
        refuse(mark, "the number " + shown(text) + " is outside the range of a double");
    if (ec != std::errc() || end != digits.data() + digits.size()) refuse(mark, "the number " + shown(text) + " cannot be read");
    return value;
}

// The position of the first byte that starts no well-formed UTF-8 sequence (an overlong form, a
// surrogate or a code point past U+10FFFF included), none when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        else return i;
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char c = byte(i + k);
            if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return i;
        }
        i += length;
    }
    return std::nullopt;
}

// A plain scalar without a tag, typed by its form.
ConfigDocument resolve_plain(const std::string& text, const YAML::Mark& mark) {
    ConfigDocument doc;
    if (one_of(text, {"~", "null", "Null", "NULL", ""})) return doc;
    const bool is_true = one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
    if (is_true || one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        doc.kind = Kind::Bool;
        doc.bool_value = is_true;
    } else if (is_decimal_int(text) || is_hex_int(text)) {
        const bool hex = !is_decimal_int(text);
        const std::string digits = without_underscores(hex ? std::string_view(text).substr(2) : std::string_view(text));
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), doc.int_value, hex ? 16 : 10);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            doc.kind = Kind::Int;
        } else {  // beyond a long long: the nearest double, as long as there is one
            doc.kind = Kind::Float;
            doc.float_value = to_double(digits, hex ? std::chars_format::hex : std::chars_format::general, text, mark);
        }
    } else if (is_float(text)) {
        doc.kind = Kind::Float;
        doc.float_value = to_double(without_underscores(text), std::chars_format::general, text, mark);
    } else if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
        doc.kind = Kind::Float;
        doc.float_value = INFINITY;
    } else if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) {
        doc.kind = Kind::Float;
        doc.float_value = -INFINITY;
    } else if (one_of(text, {".nan", ".NaN", ".NAN"})) {
        doc.kind = Kind::Float;
        doc.float_value = NAN;
    } else {
        doc.kind = Kind::String;
        doc.string_value = text;
    }
    return doc;
}

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// The name of a standard tag ("str" for !!str), none for any other tag.
std::optional<std::string_view> standard_tag_name(std::string_view tag) {
    if (tag.substr(0, kStandardTagPrefix.size()) != kStandardTagPrefix) return std::nullopt;
    return tag.substr(kStandardTagPrefix.size());
}

// A safe loader constructs the standard types only: a node with another tag (an application
// object's, or a local one) is refused rather than read as if it had none.
[[noreturn]] void refuse_tag(const YAML::Mark& mark, std::string_view tag) {
    refuse(mark, "could not determine a constructor for the tag " + py::quote(tag));
}

[[noreturn]] void refuse_tagged_value(const YAML::Mark& mark, std::string_view name, std::string_view text) {
    refuse(mark, "the value " + shown(text) + " tagged !!" + std::string(name) + " is not of that type");
}

// A scalar as its tag says: "?" (plain, untagged) by its form, "!" (quoted, or the non-specific
// tag) as text, a standard tag as that type.
ConfigDocument classify(const std::string& text, const std::string& tag, const YAML::Mark& mark) {
    if (tag == "?") return resolve_plain(text, mark);
    ConfigDocument doc;
    if (tag == "!") {
        doc.kind = Kind::String;
        doc.string_value = text;
        return doc;
    }
    const std::optional<std::string_view> name = standard_tag_name(tag);
    if (!name) refuse_tag(mark, tag);
    if (one_of(*name, {"str", "binary", "timestamp"})) {  // binary and timestamps kept as written
        doc.kind = Kind::String;
        doc.string_value = text;
        return doc;
    }
    if (*name == "null") return doc;
    if (!one_of(*name, {"bool", "int", "float"})) refuse_tag(mark, tag);
    doc = resolve_plain(text, mark);
    if (*name == "bool" && doc.kind == Kind::Bool) return doc;
    if (*name == "int" && doc.kind == Kind::Int) return doc;
    if (*name == "int" && doc.kind == Kind::Float && (is_decimal_int(text) || is_hex_int(text))) return doc;  // beyond a long long
    if (*name == "float" && doc.kind == Kind::Float) return doc;
    if (*name == "float" && doc.kind == Kind::Int) {
        doc.kind = Kind::Float;
        doc.float_value = static_cast<double>(doc.int_value);
        return doc;
    }
    refuse_tagged_value(mark, *name, text);
}

// A list or map may carry the non-specific tag or a standard tag of its own kind.
void check_collection_tag(const YAML::Mark& mark, std::string_view tag, Kind kind) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    const std::optional<std::string_view> name = standard_tag_name(tag);
    const bool fits = name && (kind == Kind::List ? one_of(*name, {"seq", "omap", "pairs"}) : one_of(*name, {"map", "set"}));
    if (fits) return;
    if (name && one_of(*name, {"seq", "omap", "pairs", "map", "set", "str", "binary", "timestamp", "null", "bool", "int", "float"}))
        refuse(mark, "the tag !!" + std::string(*name) + " does not fit a " + (kind == Kind::List ? "list" : "map"));
    refuse_tag(mark, tag);
}

// Builds the document from the parser's events, without recursion, expanding each alias into a copy
// of the node it names. What the file writes out and what the aliases' copies add are charged to
// bounds of their own (config_document.hpp): a copy is charged at every use, so that nested
// aliases ("billion laughs") end in an error instead of exhausting time and memory, while a large
// plain document loads.
class DocumentBuilder : public YAML::EventHandler {
public:
    std::optional<ConfigDocument> result;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        scalar(mark, anchor, Scalar{true, "", "?"});
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
        scalar(mark, anchor, Scalar{false, value, tag});
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        mark_ = mark;
        for (const Frame& frame : stack_)
            if (frame.anchor == anchor)
                refuse(mark, "the alias *" + names_[anchor] + " is used inside the node it names (a recursive structure)");
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) refuse(mark, "an alias names an unknown anchor");
        const Anchored& named = it->second;
        charge(named.nodes, named.bytes, named.height, /*copied=*/true);
        if (named.scalar) {
            place_scalar(*named.scalar);
        } else {
            if (expecting_key()) refuse(mark, "a map key must be a scalar, not a " + kind_name(named.doc.kind));
            place(ConfigDocument(named.doc), named.height);
        }
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        check_collection_tag(mark, tag, Kind::List);
        open(mark, anchor, Kind::List);
    }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        check_collection_tag(mark, tag, Kind::Map);
        open(mark, anchor, Kind::Map);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapEnd() override { close(); }

private:
    struct Scalar {
        bool null = false;
        std::string text;
        std::string tag;
    };
    struct Frame {
        ConfigDocument doc;
        YAML::anchor_t anchor = 0;
        std::size_t nodes_before = 0, bytes_before = 0;
        std::size_t height = 1;
        std::optional<std::string> key;
        std::unordered_map<std::string, std::size_t> key_index;
    };
    struct Anchored {
        std::optional<Scalar> scalar;  // kept as written: it may serve as a key or be typed as a value
        ConfigDocument doc;
        std::size_t nodes = 0, bytes = 0, height = 0;
    };

    static std::string kind_name(Kind kind) { return kind == Kind::List ? "list" : "map"; }

    bool expecting_key() const {
        return !stack_.empty() && stack_.back().doc.kind == Kind::Map && !stack_.back().key;
    }

    // `copied`: the values of an alias's copy, else values the file writes out.
    void charge(std::size_t nodes, std::size_t bytes, std::size_t height, bool copied = false) {
        if (stack_.size() + height > kConfigMaxDepth)
            refuse(mark_, "the document nests deeper than " + std::to_string(kConfigMaxDepth) + " levels");
        if (copied) {
            if (nodes > kConfigMaxAliasNodes - alias_nodes_)
                refuse(mark_, "aliases add more than " + std::to_string(kConfigMaxAliasNodes) +
                                  " values to the document (each alias counted at every use)");
            if (bytes > kConfigMaxAliasTextBytes - alias_bytes_)
                refuse(mark_, "aliases add more than " + std::to_string(kConfigMaxAliasTextBytes) +
                                  " bytes of text to the document (each alias counted at every use)");
            alias_nodes_ += nodes;
            alias_bytes_ += bytes;
        } else {
            if (nodes > kConfigMaxNodes - written_nodes_)
                refuse(mark_, "the document writes out more than " + std::to_string(kConfigMaxNodes) + " values");
            if (bytes > kConfigMaxTextBytes - written_bytes_)
                refuse(mark_, "the document writes out more than " + std::to_string(kConfigMaxTextBytes) +
                                  " bytes of text");
            written_nodes_ += nodes;
            written_bytes_ += bytes;
        }
        // Totals, from which an anchored node's size (its copies included) is taken.
        nodes_ += nodes;
        bytes_ += bytes;
    }

    void remember(YAML::anchor_t anchor) {
        if (anchor != 0) names_[anchor] = anchor_name_;
        anchor_name_.clear();
    }

    void scalar(const YAML::Mark& mark, YAML::anchor_t anchor, Scalar value) {
        mark_ = mark;
        // The file is read as UTF-8 text: a value or key holding other bytes is no text.
        if (const auto bad = first_invalid_utf8(value.text))
            refuse(mark, "a scalar is not UTF-8 text: byte " + fmt_byte(static_cast<unsigned char>(value.text[*bad])) +
                             " at position " + std::to_string(*bad) + " of the scalar starts no UTF-8 character");
        remember(anchor);
        charge(1, value.text.size(), 0);
        if (anchor != 0) anchors_[anchor] = Anchored{value, {}, 1, value.text.size(), 0};
        place_scalar(value);
    }

    void place_scalar(const Scalar& value) {
        if (expecting_key()) {
            if (!value.null && value.tag != "?" && value.tag != "!" && !standard_tag_name(value.tag))
                refuse_tag(mark_, value.tag);
            stack_.back().key = value.text;  // keys stay as written
            return;
        }
        place(value.null ? ConfigDocument() : classify(value.text, value.tag, mark_));
    }

    void place(ConfigDocument doc, std::size_t height = 0) {
        if (stack_.empty()) {
            if (!result) result = std::move(doc);
            return;
        }
        Frame& parent = stack_.back();
        parent.height = std::max(parent.height, height + 1);
        if (parent.doc.kind == Kind::List) {
            parent.doc.items.push_back(std::move(doc));
            return;
        }
        std::string key = std::move(*parent.key);
        parent.key.reset();
        const auto [it, fresh] = parent.key_index.emplace(key, parent.doc.entries.size());
        if (fresh)
            parent.doc.entries.emplace_back(std::move(key), std::move(doc));
        else
            parent.doc.entries[it->second].second = std::move(doc);  // a repeated key: the later value wins
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, Kind kind) {
        mark_ = mark;
        remember(anchor);
        if (expecting_key()) refuse(mark, "a map key must be a scalar, not a " + kind_name(kind));
        Frame frame;
        frame.nodes_before = nodes_;
        frame.bytes_before = bytes_;
        charge(1, 0, 1);
        frame.doc.kind = kind;
        frame.anchor = anchor;
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.anchor != 0)
            anchors_[frame.anchor] = Anchored{std::nullopt, frame.doc, nodes_ - frame.nodes_before,
                                              bytes_ - frame.bytes_before, frame.height};
        place(std::move(frame.doc), frame.height);
    }

    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::unordered_map<YAML::anchor_t, std::string> names_;
    std::string anchor_name_;
    std::size_t nodes_ = 0, bytes_ = 0;
    std::size_t written_nodes_ = 0, written_bytes_ = 0;
    std::size_t alias_nodes_ = 0, alias_bytes_ = 0;
    YAML::Mark mark_ = YAML::Mark::null_mark();
};

}  // namespace

ConfigDocument::ConfigDocument() = default;
ConfigDocument::ConfigDocument(const ConfigDocument&) = default;
ConfigDocument::ConfigDocument(ConfigDocument&&) noexcept = default;
ConfigDocument& ConfigDocument::operator=(const ConfigDocument&) = default;
ConfigDocument& ConfigDocument::operator=(ConfigDocument&&) noexcept = default;
ConfigDocument::~ConfigDocument() = default;

const ConfigDocument& ConfigDocument::at(const std::string& key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    throw KeyError(py::quote(key));
}

bool ConfigDocument::contains(const std::string& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return true;
    return false;
}

double ConfigDocument::as_double() const {
    if (kind == Kind::Float) return float_value;
    if (kind == Kind::Int) return static_cast<double>(int_value);
    throw TypeError("Config value is not a number");
}

ConfigDocument load_config_document(const std::filesystem::path& file_path) {
    std::ifstream file(file_path, std::ios::binary);  // closed by its destructor on every path
    if (!file || std::filesystem::is_directory(file_path)) throw FileNotFoundError("File not found: " + file_path.string());
    try {
        YAML::Parser parser(file);
        DocumentBuilder builder;
        parser.HandleNextDocument(builder);
        return builder.result ? std::move(*builder.result) : ConfigDocument();
    } catch (const YAML::Exception& e) {
        throw InvalidArgumentError("Invalid YAML in " + file_path.string() + ": " + e.what());
    }
}

}  // namespace tarvelkin
