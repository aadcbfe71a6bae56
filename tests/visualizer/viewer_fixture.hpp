// A viewer of the two-arm fixture on a free port with a hand-driven playback clock, and helpers that
// act on its panel the way a browser does (through the server's message entry).
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvelkin/visualizer/visualizer.hpp"

namespace tarvelkin::test_support {

inline std::string two_arms_urdf() { return std::string(TARVELKIN_TEST_FIXTURES) + "/visualizer/two_arms.urdf"; }

// Tests derive from this fixture, build a viewer with make_viewer, then act on its panel through
// click and set_widget. Both look up the widget's id by label and pass a JSON message to send,
// which waits for the callbacks, so a test can check the result straight after. Time moves only
// when advance_clock is called.
class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never let a test open a desktop browser.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }

    // The clock callback captures this, so the returned viewer must not outlive the fixture; a
    // local in the test body meets that.
    std::unique_ptr<RobotVisualizer> make_viewer(RobotVisualizerOptions options = {}, const std::string& urdf = two_arms_urdf()) {
        VisualizerRuntime runtime;
        runtime.server.port = 0;
        runtime.wall_clock = [this] { return clock_.load(); };
        return std::make_unique<RobotVisualizer>(urdf, options, runtime);
    }

    // Load and store are two separate steps, so advance from one thread only. From the start
    // value, advance_clock(0.5) gives 1000.5.
    void advance_clock(double seconds) { clock_.store(clock_.load() + seconds); }
    double now() const { return clock_.load(); }

    // Without a folder, the first widget with the label wins, wherever it sits. A miss records a
    // non-fatal failure and returns a default-constructed info, so the caller keeps running.
    static scene_server::GuiWidgetInfo widget(RobotVisualizer& viewer, const std::string& label, const std::string& folder = "") {
        const auto widgets = viewer.server().gui_widgets();
        std::string parent_id;
        if (!folder.empty()) {
            for (const auto& w : widgets)
                if (w.kind == scene_server::GuiKind::Folder && w.label == folder) parent_id = w.id;
            if (parent_id.empty()) ADD_FAILURE() << "no folder " << folder;
        }
        for (const auto& w : widgets)
            if (w.label == label && (folder.empty() || w.parent_id == parent_id)) return w;
        ADD_FAILURE() << "no widget " << label;
        return {};
    }

    // ASSERT_TRUE needs a void function and leaves only this one: after a timeout the calling test
    // goes on.
    static void send(RobotVisualizer& viewer, const nlohmann::json& message) {
        viewer.server().handle_client_message(message.dump(), 7);
        ASSERT_TRUE(viewer.server().wait_for_callbacks(std::chrono::seconds(60)));
    }
    static void click(RobotVisualizer& viewer, const std::string& label, const std::string& folder = "") {
        send(viewer, {{"type", "gui_click"}, {"id", widget(viewer, label, folder).id}});
    }
    static void set_widget(RobotVisualizer& viewer, const std::string& label, const nlohmann::json& value, const std::string& folder = "") {
        send(viewer, {{"type", "gui_value"}, {"id", widget(viewer, label, folder).id}, {"value", value}});
    }

    // The translation is rows 0 to 2 of the transform's last column.
    static Eigen::Vector3d link_position(const RobotVisualizer& viewer, const std::string& link) {
        return viewer.urdf().get_transform(link).topRightCorner<3, 1>();
    }

    // Atomic, so the viewer's clock callback may read it from another thread while a test advances
    // it.
    std::atomic<double> clock_{1000.0};
};

}  // namespace tarvelkin::test_support
