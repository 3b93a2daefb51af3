// The picker overlay as a record of what was asked of it, with a click a test can make.
#pragma once

#include <mutex>
#include <vector>

#include "platform/picker_overlay.h"

namespace tolva::platform {

class FakePickerOverlay final : public PickerOverlay {
public:
    void show(std::function<void(OverlayClick)> on_click) override {
        std::lock_guard lock(mu_);
        ++shown;
        up = true;
        on_click_ = std::move(on_click);
    }
    void hide() override {
        std::lock_guard lock(mu_);
        ++hidden;
        up = false;
    }
    void show_hover(const std::optional<OverlayHover> &hover) override {
        std::lock_guard lock(mu_);
        hovers.push_back(hover);
    }
    // Clicks as the shown overlay would report it (no effect when no overlay was ever shown).
    void click(OverlayClick where) {
        std::function<void(OverlayClick)> handler;
        {
            std::lock_guard lock(mu_);
            handler = on_click_;
        }
        if (handler) handler(where);
    }
    bool is_up() {
        std::lock_guard lock(mu_);
        return up;
    }
    std::vector<std::optional<OverlayHover>> hover_log() {
        std::lock_guard lock(mu_);
        return hovers;
    }

    int shown = 0;
    int hidden = 0;
    bool up = false;
    std::vector<std::optional<OverlayHover>> hovers;

private:
    std::mutex mu_;
    std::function<void(OverlayClick)> on_click_;
};

} // namespace tolva::platform
