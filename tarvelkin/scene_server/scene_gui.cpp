/*
 * Implements the program's side of the GUI panel: creating widgets, reading and writing their
 * values through handles, and listing them. A handle carries only a weak reference to the core and
 * an id, so each value access takes the core's mutex and looks the widget up afresh. A change is
 * stored and broadcast under one hold of that mutex, so browsers are told of changes in the order
 * in which they were made. Creation goes through add_widget, which assigns the id and links the
 * parent folder.
 */
#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <mutex>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/server_core.hpp"

namespace tarvelkin::scene_server {

using detail::append_json_string;

namespace {
// Calls f with the core locked and a pointer to the widget, or null when the id is not found. The
// pointer is meant for use under the lock only, so f must not keep it. `core` is declared before
// `lock`, so the mutex is released before what may be the last reference to the core goes away.
template <typename F>
auto with_widget(const std::weak_ptr<ServerCore>& weak, const std::string& id, F&& f) {
    auto core = weak.lock();
    if (!core) throw RuntimeError("The scene server of GUI widget '" + id + "' is gone");
    std::lock_guard lock(core->mutex);
    return f(*core, core->widgets.find(id));
}
}  // namespace

double GuiHandle::value() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + id_ + "' has no number value");
        return w ? w->value : 0.0;
    });
}

void GuiHandle::set_value(double value) const {
    // Tested before the lookup, so a non-finite value is refused even when the widget is gone.
    // JSON has no number form for NaN or infinity.
    if (!std::isfinite(value)) throw InvalidArgumentError("GUI value of '" + id_ + "' must be finite");
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        // The null test comes before the kind test: a write to a widget that is not found is
        // silently ignored, whatever type of value it carries.
        if (w == nullptr) return;
        if (w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + id_ + "' has no number value");
        // The program's value is kept as given: it may be the program's record of a state that
        // lies outside the widget's range (the page shows it at the nearest end).
        w->value = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

bool GuiHandle::checked() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Checkbox) throw TypeError("GUI widget '" + id_ + "' is not a checkbox");
        return w ? w->checked : false;
    });
}

void GuiHandle::set_checked(bool value) const {
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        if (w == nullptr) return;
        if (w->kind != GuiKind::Checkbox) throw TypeError("GUI widget '" + id_ + "' is not a checkbox");
        w->checked = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

std::string GuiHandle::text() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Text) throw TypeError("GUI widget '" + id_ + "' is not a text field");
        return w ? w->text : std::string();
    });
}

void GuiHandle::set_text(const std::string& value) const {
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        if (w == nullptr) return;
        if (w->kind != GuiKind::Text) throw TypeError("GUI widget '" + id_ + "' is not a text field");
        w->text = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

void GuiHandle::on_update(GuiCallback callback) const {
    // An empty std::function would throw std::bad_function_call when invoked, so it is not stored.
    if (!callback) return;
    with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        // Appended, so callbacks registered earlier stay in place. The widget's kind is not
        // checked here.
        if (w) w->callbacks.push_back(std::move(callback));
    });
}

void GuiHandle::remove() const {
    // Unlike the value accessors, this does not throw when the server is gone. The mutex is not
    // held at this point, as it is for the calls whose names end in _locked.
    if (auto core = core_.lock()) core->remove_widget(id_);
}

namespace {
// The caller must hold the core's mutex until the new widget is stored, or the folder could vanish
// between this check and the insertion.
std::string parent_id_of(ServerCore& core, const std::optional<GuiHandle>& parent) {
    if (!parent) return {};
    if (!core.widgets.contains(parent->id()) || core.widgets.at(parent->id()).kind != GuiKind::Folder) {
        throw InvalidArgumentError("GUI parent '" + parent->id() + "' is not a folder");
    }
    return parent->id();
}

GuiHandle add_widget(const std::shared_ptr<ServerCore>& core, Widget w, const std::optional<GuiHandle>& parent) {
    std::lock_guard lock(core->mutex);
    // Resolved first, so that a bad parent throws before an id is used up or anything is stored.
    w.parent = parent_id_of(*core, parent);
    // With next_widget at 7 the widget becomes w7 and the counter 8; removing w7 does not hand its
    // id to the next widget added here.
    w.id = fmt::format("w{}", core->next_widget++);
    const std::string id = w.id;
    const GuiKind kind = w.kind;
    // Serialised while w is still whole: the insertion below moves from it, which is also why id
    // and kind are copied out first.
    std::string msg = ServerCore::widget_json(w).dump();
    core->widgets.insert_or_assign(id, std::move(w));
    core->broadcast_locked(std::move(msg));
    return GuiHandle(core, id, kind);
}

void check_range(const std::string& label, std::optional<double> lo, std::optional<double> hi, double step, double initial) {
    // The initial value needs only to be finite, not inside the bounds: a 0 to 1 slider created
    // with 5 is accepted and keeps 5. Equal bounds pass too.
    if ((lo && !std::isfinite(*lo)) || (hi && !std::isfinite(*hi)) || !std::isfinite(initial) || !(std::isfinite(step) && step > 0.0)) {
        throw InvalidArgumentError("GUI widget '" + label + "' needs finite bounds, a finite initial value and a positive step");
    }
    if (lo && hi && *lo > *hi) throw InvalidArgumentError("GUI widget '" + label + "' has a minimum above its maximum");
}

Widget labelled(GuiKind kind, const std::string& label) {
    Widget w;
    w.kind = kind;
    w.label = label;
    return w;
}

// A slider and a number field hold the same kind of value; only the page shows them differently.
template <typename Options>
Widget number_widget(GuiKind kind, const std::string& label, const Options& o) {
    // One call fits both option types: a slider's plain doubles convert to filled optionals, while
    // a number field may leave a bound empty, which skips the finiteness test for that bound and
    // the comparison of the two.
    check_range(label, o.min, o.max, o.step, o.initial_value);
    Widget w = labelled(kind, label);
    w.min = o.min;
    w.max = o.max;
    w.step = o.step;
    w.value = o.initial_value;
    return w;
}
}  // namespace

GuiHandle SceneServer::add_folder(const std::string& label, const FolderOptions& o) {
    Widget w = labelled(GuiKind::Folder, label);
    w.expanded = o.expand_by_default;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_slider(const std::string& label, const SliderOptions& o) {
    return add_widget(core_, number_widget(GuiKind::Slider, label, o), o.parent);
}

GuiHandle SceneServer::add_number(const std::string& label, const NumberOptions& o) {
    return add_widget(core_, number_widget(GuiKind::Number, label, o), o.parent);
}

GuiHandle SceneServer::add_text(const std::string& label, const TextOptions& o) {
    Widget w = labelled(GuiKind::Text, label);
    w.text = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_button(const std::string& label, const ButtonOptions& o) {
    return add_widget(core_, labelled(GuiKind::Button, label), o.parent);
}

GuiHandle SceneServer::add_checkbox(const std::string& label, const CheckboxOptions& o) {
    Widget w = labelled(GuiKind::Checkbox, label);
    w.checked = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

std::vector<GuiWidgetInfo> SceneServer::gui_widgets() const {
    std::lock_guard lock(core_->mutex);
    std::vector<GuiWidgetInfo> out;
    for (const auto& [id, w] : core_->widgets) {
        GuiWidgetInfo info;
        info.id = id;
        info.kind = w.kind;
        info.label = w.label;
        info.parent_id = w.parent;
        info.value = w.kind == GuiKind::Checkbox ? (w.checked ? 1.0 : 0.0) : w.value;
        info.text = w.text;
        // An absent bound is reported as 0, so the result cannot tell an unbounded number field
        // from one whose bound really is 0.
        info.min = w.min.value_or(0.0);
        info.max = w.max.value_or(0.0);
        info.step = w.step;
        info.expanded = w.expanded;
        out.push_back(std::move(info));
    }
    return out;
}

void SceneServer::set_values(const std::vector<GuiHandle>& widgets, const std::vector<double>& values) {
    if (widgets.size() != values.size()) throw InvalidArgumentError("set_values needs one value per widget");
    for (double v : values)
        if (!std::isfinite(v)) throw InvalidArgumentError("GUI values must be finite");
    std::lock_guard lock(core_->mutex);
    // All handles are resolved and type-checked before the first write, so a checkbox in third
    // place throws with the first two widgets unchanged. The mutex stays held from here to the
    // broadcast, which keeps the collected pointers usable. A null entry marks a widget to skip.
    std::vector<Widget*> targets(widgets.size(), nullptr);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        Widget* w = core_->widgets.find(widgets[i].id());
        if (w == nullptr) continue;
        if (w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + w->id + "' has no number value");
        targets[i] = w;
    }
    std::string msg = R"({"type":"gui_values","values":[)";
    // The index cannot decide where commas go, because leading widgets may be skipped: if widget 0
    // is gone, the entry for widget 1 is the first and must have no comma before it.
    bool first = true;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (targets[i] == nullptr) continue;
        // A widget listed twice ends up with its later value, and the message carries both pairs
        // in the same order.
        targets[i]->value = values[i];
        if (!first) msg.push_back(',');
        first = false;
        msg.push_back('[');
        append_json_string(msg, targets[i]->id);
        fmt::format_to(std::back_inserter(msg), ",{}]", values[i]);
    }
    msg += "]}";
    core_->broadcast_locked(std::move(msg));
}

}  // namespace tarvelkin::scene_server
