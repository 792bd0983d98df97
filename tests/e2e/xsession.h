// A virtual X display of one test's own, and what a person does with the windows on it: find
// them, move them, press keys in them and look at them.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

class VirtualDisplay {
  public:
    // Starts Xvfb on a display number that it picks itself among the free ones, so that tests
    // running side by side never share a display. Throws std::runtime_error when no display
    // comes up within a bounded wait.
    VirtualDisplay();
    // Ends Xvfb with SIGTERM, so that it removes its socket and lock file.
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", the value of DISPLAY for programs that are to show their windows here.
    const std::string& name() const { return name_; }

    // The id of the window titled exactly `title`, waiting up to `seconds` for it to appear;
    // empty when none did.
    std::string findwindow(const std::string& title, double seconds) const;
    // Moves `window` so that its top left corner is at (x, y) and waits until the display
    // reports it there. False when it did not get there.
    bool movewindow(const std::string& window, int x, int y) const;
    // Sends the key named `key` (an X key name such as Escape) to `window`. False on failure.
    bool presskey(const std::string& window, const std::string& key) const;
    // Sends the keys named in `keys` to `window` one after another, `delayms` apart, as a quick
    // hand types them. False on failure.
    bool presskeys(const std::string& window, const std::vector<std::string>& keys,
                   int delayms) const;
    // Asks the program that owns `window` to close it, as a window manager does when the user
    // clicks its close button (the WM_DELETE_WINDOW protocol). False when the request could not
    // be sent.
    bool closewindow(const std::string& window) const;
    // The picture `window` shows now, as 8-bit blue-green-red; empty when it cannot be had.
    cv::Mat screenshot(const std::string& window) const;

  private:
    // Runs one X client command with `arguments` against this display, bounded in time. True
    // when it ended with status 0; its output goes to `output` when that is given.
    bool run(const std::string& command, const std::vector<std::string>& arguments,
             std::string* output = nullptr) const;

    TempDir workdir_;  // where the commands run and screenshots are written
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};
